#include "core/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "core/fd.h"
#include "core/files.h"
#include "core/text.h"

extern char** environ;

namespace ravo {
namespace {

// Closes every descriptor from `from` up, except `keep`. Runs in a forked
// child, so only async-signal-safe calls.
void CloseDescriptorsFrom(int from, int keep, int maxFd) {
#if defined(SYS_close_range)
  bool ok = true;
  if (keep > from) ok = syscall(SYS_close_range, unsigned(from), unsigned(keep - 1), 0u) == 0;
  if (ok && syscall(SYS_close_range, unsigned(keep + 1), ~0u, 0u) == 0) return;
#endif
  for (int fd = from; fd < maxFd; ++fd)
    if (fd != keep) ::close(fd);
}

// The step a child failed at before it could run the program.
enum class ChildStep : int { kFork, kProcessGroup, kStreams, kWorkingDir, kExec };

struct ChildFailure {
  ChildStep step;
  int err;
};

// Everything the child needs, prepared before fork: between fork and exec
// the child may only make async-signal-safe calls (no allocation, no locks).
struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* workingDir;  // null: stay where we are
  int streams[3];
  bool newProcessGroup;
  bool detach;
  int errorFd;  // the child writes a ChildFailure here when it cannot exec
  int maxFd;
};

[[noreturn]] void FailChild(int errorFd, ChildStep step, int err) {
  ChildFailure failure{step, err};
  [[maybe_unused]] ssize_t n = ::write(errorFd, &failure, sizeof failure);
  ::_exit(127);
}

[[noreturn]] void RunChild(const ChildPlan& plan) {
  auto fail = [&](ChildStep step, int err) { FailChild(plan.errorFd, step, err); };
  // Our own handlers must not run here: a Ctrl-C now would cancel the parent
  // through its signal pipe. Signals stay blocked until just before exec.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGINT, &dfl, nullptr);
  ::sigaction(SIGTERM, &dfl, nullptr);
  // An agent run ignores SIGPIPE; a program expects the default action.
  ::sigaction(SIGPIPE, &dfl, nullptr);
  if (plan.detach) {
    // This child only starts the program and exits; the parent reaps it at
    // once and the program, orphaned, is reaped by the system.
    pid_t grandchild = ::fork();
    if (grandchild < 0) fail(ChildStep::kFork, errno);
    if (grandchild > 0) ::_exit(0);
  }
  if (plan.newProcessGroup && ::setpgid(0, 0) != 0) fail(ChildStep::kProcessGroup, errno);
  // Lift the streams above 2 first, so that one of them sitting on 0..2
  // (a parent started without a stdin) is not overwritten by another.
  int lifted[3];
  for (int i = 0; i < 3; ++i)
    if ((lifted[i] = ::fcntl(plan.streams[i], F_DUPFD_CLOEXEC, 3)) < 0) fail(ChildStep::kStreams, errno);
  for (int i = 0; i < 3; ++i)
    if (::dup2(lifted[i], i) < 0) fail(ChildStep::kStreams, errno);
  CloseDescriptorsFrom(3, plan.errorFd, plan.maxFd);
  if (plan.workingDir && ::chdir(plan.workingDir) != 0) fail(ChildStep::kWorkingDir, errno);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.path, plan.argv, plan.envp);
  FailChild(plan.errorFd, ChildStep::kExec, errno);
}

Error ChildError(const ChildFailure& failure, const SpawnOptions& options) {
  switch (failure.step) {
    case ChildStep::kFork:
      return SysError("fork", "", failure.err);
    case ChildStep::kProcessGroup:
      return SysError("setpgid", "", failure.err);
    case ChildStep::kStreams:
      return SysError("dup2", "", failure.err);
    case ChildStep::kWorkingDir:
      return SysError("chdir", options.workingDir, failure.err);
    case ChildStep::kExec:
      break;
  }
  return SysError("exec:", options.argv[0], failure.err);
}

void Reap(pid_t pid) {
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

int MaxDescriptor() {
  long n = ::sysconf(_SC_OPEN_MAX);
  return n <= 0 || n > (1 << 20) ? (1 << 20) : int(n);
}

}  // namespace

Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  std::string path = Getenv("PATH");
  for (size_t start = 0; !path.empty() && start <= path.size();) {
    size_t colon = path.find(':', start);
    std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    std::string candidate = JoinPath(dir.empty() ? "." : dir, name);
    if (IsExecutableFile(candidate)) return candidate;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return Failf("exec: {}: executable file not found in $PATH", Quote(name));
}

Result<pid_t> Spawn(const SpawnOptions& options) {
  if (options.argv.empty()) return Fail("no program to start");
  auto path = LookPath(options.argv[0]);
  if (!path) return Unexpected(path.error());
  std::vector<char*> argv;
  for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (options.env) {
    for (const auto& e : *options.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }

  Fd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devNull) return Unexpected(SysError("open", "/dev/null", errno));
  auto errorPipe = MakePipe();
  if (!errorPipe) return Unexpected(errorPipe.error());

  auto stream = [&](int fd) { return fd >= 0 ? fd : devNull.get(); };
  ChildPlan plan{path->c_str(),
                 argv.data(),
                 options.env ? envp.data() : environ,
                 options.workingDir.empty() ? nullptr : options.workingDir.c_str(),
                 {stream(options.stdinFd), stream(options.stdoutFd), stream(options.stderrFd)},
                 options.newProcessGroup,
                 options.detach,
                 errorPipe->write.get(),
                 MaxDescriptor()};

  // The child starts with every signal blocked and unblocks them only once
  // our handlers are gone.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  pid_t pid = ::fork();
  if (pid == 0) RunChild(plan);
  int forkErr = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return Unexpected(SysError("fork", "", forkErr));
  // Both sides set the group, so it exists whichever runs first.
  if (options.newProcessGroup && !options.detach) ::setpgid(pid, pid);

  // The pipe reads end of input once the program runs (close-on-exec) or
  // every child holding it has exited.
  errorPipe->write.reset();
  ChildFailure failure{};
  ssize_t got;
  do got = ::read(errorPipe->read.get(), &failure, sizeof failure);
  while (got < 0 && errno == EINTR);
  if (options.detach) Reap(pid);  // the intermediate child, gone already or about to be
  if (got == ssize_t(sizeof failure)) {
    if (!options.detach) Reap(pid);
    return Unexpected(ChildError(failure, options));
  }
  return options.detach ? 0 : pid;
}

}  // namespace ravo
