// Small stand-ins for the OpenCode program, written to a directory for one
// test: a node script that serves "/global/health" behind the server
// password and answers `export`, and shell scripts for the failures.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace ravo::testing {

// Behaviour is chosen by variables of the child's environment:
//   FAKE_OPENCODE_IGNORE   "int", "int,term": signals to ignore
//   FAKE_OPENCODE_EXIT_MS  exit with status 4 (and a line on stderr) after this long
//   FAKE_OPENCODE_GRANDCHILD=S  start `sleep S` in a session and group of its own, as
//                               OpenCode starts its tools
//   FAKE_OPENCODE_ROUTES_MS     listen at once, but answer only requests that arrive
//                               this long after start (then print the listening line);
//                               GET /fake/early-requests counts the others
// It listens on the --port given, 0 meaning one of its own choosing.
//   FAKE_EXPORT_DOC        what `export` prints on stdout (after a log line)
// `export` of a session id starting with "missing" fails with status 2; of
// one starting with "leaky", prints the server password and fails with 3.
inline const char* kFakeOpenCodeScript = R"JS(#!/usr/bin/env node
const http = require('node:http');
const { spawn } = require('node:child_process');
const args = process.argv.slice(2);
const env = process.env;
if (args[0] === 'export') {
  process.stderr.write(`Exporting session: ${args[1]}\n`);
  if (args[1].startsWith('missing')) { process.stderr.write(`Session not found: ${args[1]}\n`); process.exit(2); }
  if (args[1].startsWith('leaky')) { process.stderr.write(`auth failed for ${env.OPENCODE_SERVER_PASSWORD}\n`); process.exit(3); }
  process.stdout.write('INFO some log line\n' + (env.FAKE_EXPORT_DOC ?? ''));
  return;
}
const ignore = (env.FAKE_OPENCODE_IGNORE ?? '').split(',');
if (ignore.includes('int')) process.on('SIGINT', () => {});
if (ignore.includes('term')) process.on('SIGTERM', () => {});
if (env.FAKE_OPENCODE_GRANDCHILD) spawn('sleep', [env.FAKE_OPENCODE_GRANDCHILD], { stdio: 'ignore', detached: true }).unref();
const port = Number(args[args.indexOf('--port') + 1]);
const expected = 'Basic ' + Buffer.from(`opencode:${env.OPENCODE_SERVER_PASSWORD}`).toString('base64');
const routesAt = Date.now() + Number(env.FAKE_OPENCODE_ROUTES_MS ?? 0);
let early = 0;
const server = http.createServer((req, res) => {
  if (Date.now() < routesAt) { early++; return; }  // never answered, as OpenCode before its routes
  if (!env.OPENCODE_SERVER_PASSWORD || req.headers.authorization !== expected) { res.writeHead(401); return res.end(); }
  if (req.url === '/global/health') { res.writeHead(200); return res.end('{"healthy":true}'); }
  if (req.url === '/fake/early-requests') { res.writeHead(200); return res.end(JSON.stringify({ early })); }
  res.writeHead(404); res.end();
});
server.listen(port, '127.0.0.1', () => {
  setTimeout(() => {
    console.log('sqlite-migration:done');
    console.log(`opencode server listening on http://127.0.0.1:${server.address().port}`);
    console.error('plugin loaded');
  }, Math.max(0, routesAt - Date.now()));
});
if (env.FAKE_OPENCODE_EXIT_MS) setTimeout(() => { console.error('fatal: database is locked'); process.exit(4); }, Number(env.FAKE_OPENCODE_EXIT_MS));
)JS";

inline void WriteProgram(const std::string& path, const std::string& text, mode_t mode = 0755) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

// The contents of a /proc file, or "" once the process is gone (a stream
// would throw on the read error of a process that exits meanwhile).
inline std::string ReadProcFile(const std::string& path) {
  std::string text;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  ::close(fd);
  return text;
}

// Live (not zombie) processes whose process group is `pgid`.
inline std::vector<int> LiveGroupMembers(int pgid) {
  std::vector<int> members;
  DIR* proc = ::opendir("/proc");
  if (!proc) return members;
  while (dirent* e = ::readdir(proc)) {
    int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::string text = ReadProcFile(std::string("/proc/") + e->d_name + "/stat");
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0, group = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %d %d", &state, &ppid, &group) == 3 && group == pgid &&
        state != 'Z')
      members.push_back(pid);
  }
  ::closedir(proc);
  return members;
}

// Live (not zombie) processes whose command line has `arg` as an argument:
// a unique one (`sleep 97.4242`) finds exactly what one test started.
inline std::vector<int> LiveProcessesWithArg(const std::string& arg) {
  std::vector<int> found;
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  while (dirent* e = ::readdir(proc)) {
    int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::string text = ReadProcFile(std::string("/proc/") + e->d_name + "/stat");
    auto close = text.rfind(')');
    if (close == std::string::npos || text.compare(close + 1, 3, " Z ") == 0) continue;
    std::string args = ReadProcFile(std::string("/proc/") + e->d_name + "/cmdline");
    if (args.find(std::string(1, '\0') + arg + std::string(1, '\0')) != std::string::npos) found.push_back(pid);
  }
  ::closedir(proc);
  return found;
}

// A number unique to this test process and call, for such an argument.
inline std::string UniqueSleepSeconds() {
  static int calls = 0;
  return std::to_string(1000 + ::getpid() % 1000) + "." + std::to_string(++calls) + std::to_string(::getpid());
}

}  // namespace ravo::testing
