// What `ravo agent run` adds to a streaming answer. The fake gateway streams
// N small text deltas as fast as it can; in the same run we read OpenCode's
// own event stream directly (beside ravo, as a second subscriber) and time,
// from the gateway's first delta, the last delta OpenCode publishes and the
// last `agent_message_chunk` the host receives from ravo. Also ravo's CPU
// time over the turn per relayed notification, and its peak resident memory
// before and after the turn. Several turns; medians are printed.
//
//   RAVO_BIN=build/ravo node bench/acp_prompt_stream.mjs [turns] [deltas]   (default 3, 10000)
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startFakePlatform } from '../tests/e2e/fake-platform.mjs';
import { makeHome, baseEnv } from '../tests/e2e/helpers.mjs';
import { startAgentRun, processesMarked } from '../tests/e2e/acp-host.mjs';

const turns = Number(process.argv[2] ?? 3);
const deltas = Number(process.argv[3] ?? 10000);
const SESSION = 'ravo-opencode-1';
const TICKS_PER_SECOND = 100; // USER_HZ on Linux

const platform = await startFakePlatform({ riduPort: 0 });
const home = makeHome();
const cred = platform.addCredential();
home.writeConfig({ profiles: { local: { controlKey: cred.controlKey, runtimeKey: cred.runtimeKey, controlKeyId: cred.controlKeyId, apiUrl: platform.url, riduUrl: platform.ridu.url, user: cred.user } } });
const work = mkdtempSync(join(tmpdir(), 'ravo-bench-work-'));
const env = baseEnv(home, platform, process.env.RAVO_OPENCODE_BIN ? { RAVO_OPENCODE_BIN: process.env.RAVO_OPENCODE_BIN } : {});

const cpuSeconds = (pid) => {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / TICKS_PER_SECOND;
};
const peakRSSMiB = (pid) => Number(/VmHWM:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) / 1024;

// OpenCode's address and password, read off the server ravo started.
function openCodeEndpoint(marker) {
  const server = processesMarked(marker).find((p) => /\bserve\b/.test(p.cmdline));
  if (!server) throw new Error('no OpenCode server found');
  const port = /--port (\d+)/.exec(server.cmdline)[1];
  const environ = readFileSync(`/proc/${server.pid}/environ`, 'utf8').split('\0');
  const password = environ.find((e) => e.startsWith('OPENCODE_SERVER_PASSWORD=')).slice('OPENCODE_SERVER_PASSWORD='.length);
  return { url: `http://127.0.0.1:${port}`, auth: `Basic ${Buffer.from(`opencode:${password}`).toString('base64')}` };
}

// Reads OpenCode's event stream, remembering when each text delta of
// `sessionId` came.
function watchOpenCode({ url, auth }, sessionId) {
  const controller = new AbortController();
  const seen = { deltas: 0, last: 0 };
  const done = (async () => {
    const res = await fetch(`${url}/event`, { headers: { authorization: auth }, signal: controller.signal });
    const decoder = new TextDecoder();
    let buffer = '';
    try {
      for await (const chunk of res.body) {
        buffer += decoder.decode(chunk, { stream: true });
        for (let i = buffer.indexOf('\n\n'); i >= 0; i = buffer.indexOf('\n\n')) {
          const event = buffer.slice(0, i);
          buffer = buffer.slice(i + 2);
          if (!event.includes('message.part.delta') || !event.includes(sessionId)) continue;
          seen.deltas += 1;
          seen.last = performance.now();
        }
      }
    } catch { /* aborted */ }
  })();
  return { seen, stop: () => { controller.abort(); return done; } };
}

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); const m = s.length >> 1; return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2; };
const results = [];
// The host speaks raw JSON-RPC lines here, so that the time measured is
// ravo's and not a client library's parsing; lines are timed as they arrive.
let onLine = () => {};
const answers = new Map();
let nextId = 1;
async function request(method, params) {
  const id = nextId++;
  const reply = new Promise((resolve) => answers.set(id, resolve));
  await run.sendRaw(`${JSON.stringify({ jsonrpc: '2.0', id, method, params })}\n`);
  const message = await reply;
  if (message.error) throw new Error(`${method}: ${JSON.stringify(message.error)}\n${run.stderr}`);
  return message.result;
}
const run = startAgentRun(env);
let partial = '';
run.child.stdout.on('data', (chunk) => {
  partial += chunk.toString('utf8');
  for (let i = partial.indexOf('\n'); i >= 0; i = partial.indexOf('\n')) {
    const line = partial.slice(0, i);
    onLine(line);
    if (line.startsWith('{"jsonrpc":"2.0","id":')) {
      const message = JSON.parse(line);
      answers.get(message.id)?.(message);
    }
    partial = partial.slice(i + 1);
  }
});
try {
  {
    await request('initialize', { protocolVersion: 1, clientCapabilities: {} });
    const created = await request('session/new', { cwd: work, mcpServers: [] });
    await request('session/set_model', { sessionId: SESSION, modelId: 'gpt-5.5' });
    // A first short turn: OpenCode's own first-prompt start-up stays out of the figures.
    await request('session/prompt', { sessionId: SESSION, prompt: [{ type: 'text', text: 'warm up' }] });
    const endpoint = openCodeEndpoint(run.marker);
    const pid = run.child.pid;

    for (let turn = 0; turn < turns; turn++) {
      const marks = { firstByte: 0, lastChunk: 0, chunks: 0, notifications: 0 };
      onLine = (line) => {
        if (!line.includes('"session/update"')) return;
        marks.notifications += 1;
        if (line.includes('"sessionUpdate":"agent_message_chunk"')) { marks.chunks += 1; marks.lastChunk = performance.now(); }
      };
      const steps = [{ call: () => { marks.firstByte = performance.now(); } }];
      for (let i = 0; i < deltas; i++) steps.push({ text: `w${i % 10} ` });
      steps.push({ usage: { input: 100, output: deltas } });
      platform.ridu.reply(steps);
      const watcher = watchOpenCode(endpoint, created.openCodeSessionId);
      await new Promise((r) => setTimeout(r, 200)); // the direct subscriber is connected
      const peakBefore = peakRSSMiB(pid);
      const cpuBefore = cpuSeconds(pid);
      const answer = await request('session/prompt', { sessionId: SESSION, prompt: [{ type: 'text', text: `stream ${turn}` }] });
      const cpu = cpuSeconds(pid) - cpuBefore;
      await new Promise((r) => setTimeout(r, 100));
      await watcher.stop();
      if (answer.stopReason !== 'end_turn') throw new Error(`turn ended ${JSON.stringify(answer)}`);
      const direct = watcher.seen.last - marks.firstByte;
      const relayed = marks.lastChunk - marks.firstByte;
      const r = { direct, relayed, overhead: (relayed - direct) / direct, cpuPerEvent: (cpu * 1000) / marks.notifications, chunks: marks.chunks, openCodeDeltas: watcher.seen.deltas, notifications: marks.notifications, peakBefore, peakAfter: peakRSSMiB(pid) };
      results.push(r);
      process.stderr.write(`turn ${turn + 1}: OpenCode's stream ${direct.toFixed(0)} ms, host's last chunk ${relayed.toFixed(0)} ms (${(r.overhead * 100).toFixed(1)}%), ${r.chunks} chunks of ${r.openCodeDeltas} OpenCode deltas, ${r.notifications} notifications, ravo CPU ${(cpu * 1000).toFixed(0)} ms = ${r.cpuPerEvent.toFixed(3)} ms/notification, peak RSS ${r.peakBefore.toFixed(1)} -> ${r.peakAfter.toFixed(1)} MiB\n`);
    }
  }
} finally {
  await run.closeInput();
  await run.exited;
  home.cleanup();
  rmSync(work, { recursive: true, force: true });
  await platform.close();
}
console.log(`${deltas} deltas, ${turns} turns: OpenCode's own stream median ${median(results.map((r) => r.direct)).toFixed(0)} ms; ` +
  `host's last agent_message_chunk median ${median(results.map((r) => r.relayed)).toFixed(0)} ms; ` +
  `added ${(median(results.map((r) => r.overhead)) * 100).toFixed(1)}%; ravo CPU ${median(results.map((r) => r.cpuPerEvent)).toFixed(3)} ms per notification; ` +
  `ravo peak RSS ${Math.max(...results.map((r) => r.peakAfter)).toFixed(1)} MiB`);
