// `ravo billing summary` and `ravo billing request-concurrency` (which the
// desktop app may run before each agent run) beside curl doing the same GET
// with the same headers, against the loopback emulator: runs interleaved
// (ravo, curl, ravo, curl, …) so machine drift falls on all alike; medians
// and ratios. Usage: RAVO_BIN=build/ravo node bench/billing.mjs [runs]
//
// ravo runs from a copy of RAVO_BIN, as an installed program would: a file
// the linker has just written sits in the page cache in small pieces, and
// mapping it costs a start-up some more page faults (a few per cent here)
// than the same bytes copied, or read back from disk, do. curl is an
// installed program too. RAVO_BENCH_IN_PLACE=1 times RAVO_BIN itself.
import { spawn } from 'node:child_process';
import { chmodSync, copyFileSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { startFakePlatform } from '../tests/e2e/fake-platform.mjs';

const runs = Number(process.argv[2] || 100);

const platform = await startFakePlatform({ riduPort: 0 });
const cred = platform.addCredential();
platform.billing.addWorkspace('ws-bench');
platform.ridu.setConcurrency('ws-bench', cred.user.id, { running: 1, limit: 4 });
const home = mkdtempSync(join(tmpdir(), 'ravo-bench-billing-'));
let RAVO = resolve(process.env.RAVO_BIN || 'build/ravo');
if (process.env.RAVO_BENCH_IN_PLACE !== '1') {
  copyFileSync(RAVO, join(home, 'ravo'));
  chmodSync(join(home, 'ravo'), 0o755);
  RAVO = join(home, 'ravo');
}
writeFileSync(join(home, 'config.json'), JSON.stringify({ profiles: { local: {
  controlKey: cred.controlKey, runtimeKey: cred.runtimeKey, controlKeyId: cred.controlKeyId,
  apiUrl: platform.url, riduUrl: platform.ridu.url, user: cred.user } } }), { mode: 0o600 });
// As the desktop app runs it (it reports analytics itself).
const env = { PATH: process.env.PATH, HOME: home, ZUV_HOME: home, RAVO_PROFILE: 'local', RAVO_INVOCATION_SOURCE: 'mirelo' };

const commands = [
  { name: 'ravo billing summary', argv: [RAVO, 'billing', 'summary'] },
  { name: 'curl GET summary', argv: ['curl', '-sf', '-o', '/dev/null', '-H', `Authorization: Bearer ${cred.controlKey}`, `${platform.url}/api/v1/billing/summary`] },
  { name: 'ravo request-concurrency', argv: [RAVO, 'billing', 'request-concurrency', '--workspace-id', 'ws-bench'] },
  { name: 'curl GET concurrency', argv: ['curl', '-sf', '-o', '/dev/null', '-H', `Authorization: Bearer ${cred.runtimeKey}`, '-H', 'x-ravo-workspace-id: ws-bench', `${platform.ridu.url}/billing/request-concurrency`] },
];

// Asynchronous, so the emulator in this process keeps answering.
const timed = (argv) => new Promise((done, fail) => {
  const start = process.hrtime.bigint();
  spawn(argv[0], argv.slice(1), { env, stdio: 'ignore' }).on('close', (code) => {
    if (code !== 0) fail(new Error(`${argv.join(' ')} exited with ${code}`));
    else done(Number(process.hrtime.bigint() - start) / 1e6);
  });
});

const times = commands.map(() => []);
for (let r = 0; r <= runs; r++) {
  for (const [i, c] of commands.entries()) {
    const ms = await timed(c.argv);
    if (r > 0) times[i].push(ms); // the first round warms caches
  }
}
await platform.close();
rmSync(home, { recursive: true, force: true });

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
const medians = times.map(median);
commands.forEach((c, i) => console.log(`${c.name.padEnd(26)} median ${medians[i].toFixed(2)} ms over ${runs} runs (interleaved)`));
console.log(`summary ratio ravo/curl ${(medians[0] / medians[1]).toFixed(2)}x; request-concurrency ratio ravo/curl ${(medians[2] / medians[3]).toFixed(2)}x`);
