// How soon `ravo agent run` answers `initialize` while the platform API
// never answers: billing recovery registration (a POST to the API) hangs
// for the whole run. Prints the median time from sending `initialize` to
// its answer, and from starting the process to that answer.
//
//   RAVO_BIN=build/ravo node bench/acp_initialize.mjs [runs]   (default 10)
import { startFakePlatform } from '../tests/e2e/fake-platform.mjs';
import { makeHome, baseEnv } from '../tests/e2e/helpers.mjs';
import { startAgentRun } from '../tests/e2e/acp-host.mjs';

const runs = Number(process.argv[2] ?? 10);
const platform = await startFakePlatform({ riduPort: 0 });
// The API takes the request and never answers it.
const hanging = [];
platform.override('POST', '/api/v1/billing/recoveries', (req, res) => { hanging.push(res); });
const home = makeHome();
const cred = platform.addCredential();
home.writeConfig({ profiles: { local: { controlKey: cred.controlKey, runtimeKey: cred.runtimeKey, controlKeyId: cred.controlKeyId, apiUrl: platform.url, riduUrl: platform.ridu.url, user: cred.user } } });
const env = baseEnv(home, platform);

async function answered(run, id) {
  for (;;) {
    const line = run.lines.find((l) => l.includes(`"id":${id},`));
    if (line) return JSON.parse(line);
    await new Promise((r) => setTimeout(r, 0.2));
  }
}

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); const m = s.length >> 1; return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2; };
const fromRequest = [];
const fromStart = [];
try {
  for (let i = 0; i < runs; i++) {
    const started = performance.now();
    const run = startAgentRun(env);
    await new Promise((r) => run.child.once('spawn', r));
    const sent = performance.now();
    await run.sendRaw('{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1}}\n');
    const reply = await answered(run, 1);
    const done = performance.now();
    if (!reply.result) throw new Error(`initialize failed: ${JSON.stringify(reply)}\n${run.stderr}`);
    fromRequest.push(done - sent);
    fromStart.push(done - started);
    await run.closeInput();
    await run.exited;
    process.stderr.write(`run ${i + 1}: initialize answered ${fromRequest.at(-1).toFixed(1)} ms after sending it, ${fromStart.at(-1).toFixed(1)} ms after the start\n`);
  }
  if (hanging.length === 0) throw new Error('no run tried to register a billing recovery');
  console.log(`initialize with a hanging API: median ${median(fromRequest).toFixed(1)} ms from the request, ${median(fromStart).toFixed(1)} ms from the process start (${runs} runs)`);
} finally {
  for (const res of hanging) res.destroy();
  home.cleanup();
  await platform.close();
}
