// The collaboration commands against the platform emulator, each beside
// curl doing the same request, run interleaved so drift hits both alike:
//   heartbeat: `ravo collab presence heartbeat` beside curl posting the same
//              body with the same headers;
//   pull:      the legacy `ravo collab comment pull` of a 100,000-comment
//              project (about 16 MB) beside `curl -s … | jq -c .` of the
//              same answer, with ravo's peak RSS (GNU time).
// Reports medians and ratios.
//   node bench/collab_bench.mjs [runs]     (default 11)
//   RAVO_BIN (default build/ravo, the release build), RAVO_BENCH_COMMENTS
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { startFakePlatform } from '../tests/e2e/fake-platform.mjs';
import { signedInEnv, timedRun } from './pull_bench_setup.mjs';

const runs = Number(process.argv[2] ?? 11);
const comments = Number(process.env.RAVO_BENCH_COMMENTS ?? 100000);
const ravo = process.env.RAVO_BIN ?? resolve('build/ravo');
const root = mkdtempSync(join(tmpdir(), 'ravo-collab-bench-'));

const platform = await startFakePlatform();
// Comments of the shape the desktop app sends (an id, a file anchor, the
// text), about 160 bytes each with the stream's envelope.
platform.collab.seedComments('bench', comments, (i) => ({
  id: `c${String(i).padStart(7, '0')}`, file: `src/s${i % 50}.tsx`, line: i % 400, body: `Note ${i}: <Button> & spacing`,
}));
const { cred, env } = signedInEnv(platform, root, { RAVO_WORKSPACE_ID: 'ws-bench' });

const run = (cmd, args) => timedRun(cmd, args, env);
const timed = async (cmd, args) => {
  // GNU time's %M: the child's peak resident set in KiB, on the last line.
  const r = await run('/usr/bin/time', ['-f', '%M', cmd, ...args]);
  return { ms: r.ms, rssKiB: Number(r.stderr.trim().split('\n').pop()) };
};

const heartbeatBody = '{"clientId":"desktop-1","filePath":"src/App.tsx","activity":{"state":"viewing"}}';
const headers = ['-H', 'Content-Type: application/json', '-H', `Authorization: Bearer ${cred.controlKey}`, '-H', 'x-ravo-workspace-id: ws-bench'];
const projectURL = `${platform.url}/api/v1/collab/projects/bench`;
const benches = {
  heartbeat: {
    ravo: () => run(ravo, ['collab', 'presence', 'heartbeat', 'bench', '--client-id', 'desktop-1', '--file-path', 'src/App.tsx', '--activity-json', '{"state":"viewing"}']),
    curl: () => run('curl', ['-s', '-f', '-o', '/dev/null', '-X', 'POST', ...headers, '--data-binary', heartbeatBody, `${projectURL}/presence/heartbeat`]),
  },
  pull: {
    ravo: () => timed(ravo, ['collab', 'comment', 'pull', 'bench']),
    curl: () => run('sh', ['-c', `curl -s -f ${headers.map((h) => `'${h}'`).join(' ')} '${projectURL}/comments?sinceSeq=0&authorKinds=member' | jq -c . >/dev/null`]),
  },
};

const median = (v) => { const s = [...v].sort((a, b) => a - b); const m = s.length >> 1; return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2; };
const answerBytes = (await (await fetch(`${projectURL}/comments?sinceSeq=0`, { headers: { authorization: `Bearer ${cred.controlKey}` } })).arrayBuffer()).byteLength;
console.log(`${ravo}, ${runs} interleaved runs each; pull answer ${comments} comments, ${(answerBytes / 1e6).toFixed(1)} MB`);
for (const [name, sides] of Object.entries(benches)) {
  const results = { ravo: [], curl: [] };
  for (const side of Object.values(sides)) await side();  // warm up
  for (let i = 0; i < runs; i++) for (const [s, fn] of Object.entries(sides)) results[s].push(await fn());
  const ravoMs = median(results.ravo.map((r) => r.ms));
  const curlMs = median(results.curl.map((r) => r.ms));
  const rss = results.ravo[0].rssKiB ? `  peak RSS ${(Math.max(...results.ravo.map((r) => r.rssKiB)) / 1024).toFixed(1)} MB (${(Math.max(...results.ravo.map((r) => r.rssKiB)) * 1024 / answerBytes).toFixed(2)}x the answer)` : '';
  console.log(`${name.padEnd(10)} ravo median ${ravoMs.toFixed(1).padStart(7)} ms  ${name === 'pull' ? 'curl|jq' : 'curl   '} median ${curlMs.toFixed(1).padStart(7)} ms  ratio ${(ravoMs / curlMs).toFixed(2)}x${rss}`);
}
await platform.close();
rmSync(root, { recursive: true, force: true });
