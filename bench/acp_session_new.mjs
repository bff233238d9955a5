// What `session/new` costs beyond OpenCode itself: the time from sending
// `session/new` to `ravo agent run` until its answer (catalog fetch, the
// server's environment, its start, its health, the OpenCode session), beside
// the time `opencode serve` alone needs to answer its health route, started
// the way the runtime starts it. Runs are interleaved so that machine drift
// falls on both; the medians and their difference are printed.
//
//   RAVO_BIN=build/ravo node bench/acp_session_new.mjs [pairs]   (default 5)
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startFakePlatform } from '../tests/e2e/fake-platform.mjs';
import { makeHome, baseEnv } from '../tests/e2e/helpers.mjs';
import { startAgentRun } from '../tests/e2e/acp-host.mjs';
import { startOpenCode } from '../tests/e2e/opencode/harness.mjs';

const pairs = Number(process.argv[2] ?? 5);
const platform = await startFakePlatform({ riduPort: 0 });
const home = makeHome();
const cred = platform.addCredential();
home.writeConfig({ profiles: { local: { controlKey: cred.controlKey, runtimeKey: cred.runtimeKey, controlKeyId: cred.controlKeyId, apiUrl: platform.url, riduUrl: platform.ridu.url, user: cred.user } } });
const work = mkdtempSync(join(tmpdir(), 'ravo-bench-work-'));
const env = baseEnv(home, platform, process.env.RAVO_OPENCODE_BIN ? { RAVO_OPENCODE_BIN: process.env.RAVO_OPENCODE_BIN } : {});

// One answer line for request `id`, read from the run's recorded lines.
async function answer(run, id) {
  for (;;) {
    const line = run.lines.find((l) => l.includes(`"id":${id},`));
    if (line) return JSON.parse(line);
    await new Promise((r) => setTimeout(r, 1));
  }
}

async function sessionNewMs() {
  const run = startAgentRun(env);
  await run.sendRaw('{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1}}\n');
  await answer(run, 1);
  const started = performance.now();
  await run.sendRaw(`${JSON.stringify({ jsonrpc: '2.0', id: 2, method: 'session/new', params: { cwd: work, mcpServers: [] } })}\n`);
  const reply = await answer(run, 2);
  const ms = performance.now() - started;
  await run.closeInput();
  await run.exited;
  if (!reply.result) throw new Error(`session/new failed: ${JSON.stringify(reply)}\n${run.stderr}`);
  return ms;
}

async function serveAloneMs() {
  const oc = await startOpenCode({ platform, runtimeKey: cred.runtimeKey, cwd: work, password: 'bench' });
  const ms = oc.readyMs;
  await oc.stop();
  return ms;
}

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); const m = s.length >> 1; return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2; };
const ours = [];
const alone = [];
try {
  for (let i = 0; i < pairs; i++) {
    // Alternate which goes first.
    if (i % 2 === 0) { ours.push(await sessionNewMs()); alone.push(await serveAloneMs()); }
    else { alone.push(await serveAloneMs()); ours.push(await sessionNewMs()); }
    process.stderr.write(`pair ${i + 1}: session/new ${ours.at(-1).toFixed(0)} ms, opencode serve alone ${alone.at(-1).toFixed(0)} ms\n`);
  }
  console.log(`session/new median ${median(ours).toFixed(0)} ms; opencode serve to health median ${median(alone).toFixed(0)} ms; overhead ${(median(ours) - median(alone)).toFixed(0)} ms (${pairs} interleaved pairs)`);
} finally {
  home.cleanup();
  rmSync(work, { recursive: true, force: true });
  await platform.close();
}
