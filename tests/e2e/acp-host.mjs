// Drives `ravo agent run` as the desktop app does: the official ACP client
// SDK over the child's standard input and output. Every line the child
// writes is kept, so tests can check each one against ACP's schema, and
// every request the host sends is remembered by id, so a response can be
// matched to its method.
import { spawn } from 'node:child_process';
import { existsSync, readdirSync, readFileSync, readlinkSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { Writable } from 'node:stream';
import * as acp from '@agentclientprotocol/sdk';
import { RAVO, makeHome, baseEnv } from './helpers.mjs';
import { ACPSchema, checkAgentLines } from './acp-schema.mjs';

export const acpSchema = new ACPSchema();

// Starts one run. `env` is the child's whole environment; a marker variable
// is added so that every process the run starts can be found again.
export function startAgentRun(env, { args = ['agent', 'run'] } = {}) {
  const marker = randomUUID();
  const child = spawn(RAVO, args, { env: { ...env, RAVO_E2E_RUN_MARK: marker }, stdio: ['pipe', 'pipe', 'pipe'] });
  const lines = [];
  const methods = new Map();
  let stderr = '';
  let partial = '';
  child.stderr.on('data', (d) => { stderr += d; });
  child.stdin.on('error', () => { /* the run may end before we stop writing */ });
  const exited = new Promise((res) => child.on('close', (code, signal) => res({ code, signal })));

  const readable = new ReadableStream({
    start(controller) {
      child.stdout.on('data', (chunk) => {
        partial += chunk.toString('utf8');
        for (let i = partial.indexOf('\n'); i >= 0; i = partial.indexOf('\n')) {
          lines.push(partial.slice(0, i));
          partial = partial.slice(i + 1);
        }
        // After the SDK has let go, lines are still recorded.
        try { controller.enqueue(new Uint8Array(chunk)); } catch { /* closed */ }
      });
      child.stdout.on('end', () => {
        if (partial) lines.push(partial);
        try { controller.close(); } catch { /* already closed */ }
      });
    },
  });
  const stdin = Writable.toWeb(child.stdin).getWriter();
  const remember = (text) => {
    for (const line of text.split('\n')) {
      if (!line) continue;
      try {
        const m = JSON.parse(line);
        if (m.id !== undefined && m.method) methods.set(JSON.stringify(m.id), m.method);
      } catch { /* raw bytes a test sends on purpose */ }
    }
  };
  const writable = new WritableStream({
    async write(chunk) {
      remember(Buffer.from(chunk).toString('utf8'));
      await stdin.write(chunk);
    },
    // The SDK closes its side when a test's exchange is done; the run's
    // input stays open until the test ends it (closeInput or a signal).
    async close() {},
    async abort() {},
  });

  const run = {
    child,
    marker,
    lines,
    exited,
    get stderr() { return stderr; },
    stream: acp.ndJsonStream(writable, readable),
    // Raw bytes on standard input, outside the SDK.
    async sendRaw(text) {
      remember(text);
      await stdin.write(new TextEncoder().encode(text));
    },
    async closeInput() { await stdin.close().catch(() => {}); },
    // Ids of the requests sent so far with `method`, in order.
    requestIds(method) { return [...methods].filter(([, m]) => m === method).map(([id]) => JSON.parse(id)); },
    // Problems of the lines written so far against ACP's schema and our dialect.
    schemaProblems() {
      return checkAgentLines(acpSchema, lines, (id) => methods.get(JSON.stringify(id)));
    },
  };
  return run;
}

// Runs `op(ctx)` with the SDK's client connected to `run`.
export function withClient(run, op, { onUpdate } = {}) {
  const app = acp.client({ name: 'ravo-e2e-host' });
  // The catch-all handler gets each notification's params as sent: the
  // typed one hands over a context record instead, and drops our own
  // session updates (lifecycles, observability) as not in its schema.
  // Every line is checked against the schema on its own (schemaProblems).
  app.onNotification('*', ({ method, params }) => { if (method === 'session/update') onUpdate?.(params); });
  return app.connectWith(run.stream, op);
}

// The SDK's rejection as { code, message, data }.
export async function rpcError(promise) {
  try {
    const value = await promise;
    return { unexpectedResult: value };
  } catch (err) {
    return { code: err.code, message: err.message, data: err.data };
  }
}

// Live processes (zombies left out) whose environment carries `marker`.
export function processesMarked(marker) {
  const found = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      if (stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z')) continue;
      if (readFileSync(`/proc/${entry}/environ`, 'utf8').includes(`RAVO_E2E_RUN_MARK=${marker}`)) {
        let exe = '';
        try { exe = readlinkSync(`/proc/${entry}/exe`); } catch { /* gone */ }
        found.push({ pid: Number(entry), exe, cmdline: readFileSync(`/proc/${entry}/cmdline`, 'utf8').replaceAll('\0', ' ').trim() });
      }
    } catch { /* gone, or not ours to read */ }
  }
  return found;
}

// Waits until `predicate()` holds, checking every 20 ms, for at most `ms`.
export async function waitUntil(predicate, ms, what) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    if (predicate()) return;
    await new Promise((r) => setTimeout(r, 20));
  }
  throw new Error(`timed out after ${ms} ms waiting for ${what}`);
}

// Ephemeral OpenCode homes left in `tmpdir`.
export function ephemeralHomes(tmpdir) {
  return existsSync(tmpdir) ? readdirSync(tmpdir).filter((name) => name.startsWith('ravo-opencode-')) : [];
}

// A home signed in to `platform` and the scratch directories of one test
// (`tmp` for the run's temporary files, `work` for its sessions); `start()`
// begins a run there. A run the test did not end is killed with the test.
export function agentScene(t, platform, extra = {}) {
  const home = makeHome();
  const cred = platform.addCredential();
  home.writeConfig({ profiles: { local: { controlKey: cred.controlKey, runtimeKey: cred.runtimeKey, controlKeyId: cred.controlKeyId, apiUrl: platform.url, riduUrl: platform.ridu.url, user: cred.user } } });
  const tmp = mkdtempSync(join(tmpdir(), 'ravo-acp-tmp-'));
  const work = mkdtempSync(join(tmpdir(), 'ravo-acp-work-'));
  const runs = [];
  t.after(() => {
    for (const run of runs) if (run.child.exitCode === null && run.child.signalCode === null) run.child.kill('SIGKILL');
    home.cleanup(); rmSync(tmp, { recursive: true, force: true }); rmSync(work, { recursive: true, force: true });
  });
  const env = baseEnv(home, platform, { TMPDIR: tmp, ...(process.env.RAVO_OPENCODE_BIN ? { RAVO_OPENCODE_BIN: process.env.RAVO_OPENCODE_BIN } : {}), ...extra });
  const start = () => { const run = startAgentRun(env); runs.push(run); return run; };
  return { home, cred, tmp, work, env, start };
}

// What every run must leave: its exit status, no process of its own, no
// ephemeral home, only lines ACP and our dialect allow, and no key of the
// scene's credential on stderr or stdout.
export async function assertCleanEnd(run, { tmp, cred }, expectedCode = 0) {
  const exit = await run.exited;
  assert.equal(exit.code, expectedCode, `exit ${JSON.stringify(exit)}; stderr:\n${run.stderr}`);
  // The server's group is stopped before ravo exits; give the kernel a moment to reap.
  await waitUntil(() => processesMarked(run.marker).length === 0, 3000, 'the run\'s processes to be gone').catch(() => {});
  assert.deepEqual(processesMarked(run.marker), []);
  assert.deepEqual(ephemeralHomes(tmp), []);
  assert.deepEqual(run.schemaProblems(), []);
  if (cred) {
    const written = run.stderr + run.lines.join('\n');
    for (const key of [cred.runtimeKey, cred.controlKey]) assert.ok(!written.includes(key), 'a key leaked');
  }
}
