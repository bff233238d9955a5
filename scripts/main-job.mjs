// The main job's agent turn: a small desktop-app stand-in that drives
// `ravo agent run` over ACP with the official client SDK, as Mirelo does.
// It opens a session in a scratch directory, sends one prompt, streams the
// answer to the terminal as it arrives, shows the tool calls OpenCode runs,
// then the stop reason, the token usage and the file the tool wrote.
//
//   node scripts/main-job.mjs [path/to/ravo]      (default build/ravo)
//
// The environment names the signed-in profile (ZUV_HOME, RAVO_PROFILE).
import { spawn } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { Readable } from 'node:stream';
import * as acp from '@agentclientprotocol/sdk';

const ravo = resolve(process.argv[2] ?? 'build/ravo');
const model = process.env.MAIN_JOB_MODEL ?? 'gpt-5.5';
const scratch = mkdtempSync(join(tmpdir(), 'ravo-main-job-'));
const out = (text) => process.stdout.write(text);

// ravo's diagnostics go to our standard error; its standard output is ACP.
const child = spawn(ravo, ['agent', 'run'], { stdio: ['pipe', 'pipe', 'inherit'] });
const exited = new Promise((res) => child.on('close', (code, signal) => res({ code, signal })));
const stream = acp.ndJsonStream(
  // The SDK closes its writer when the exchange is done; the input is ended below.
  new WritableStream({ write: (chunk) => new Promise((res, rej) => child.stdin.write(chunk, (e) => (e ? rej(e) : res()))) }),
  Readable.toWeb(child.stdout),
);

let lastKind = '';
const onUpdate = ({ update }) => {
  switch (update.sessionUpdate) {
    case 'agent_message_chunk':
      if (lastKind !== 'text') out('\nagent: ');
      out(update.content.text);
      lastKind = 'text';
      break;
    case 'agent_thought_chunk':
      if (lastKind !== 'thought') out('\nthinking: ');
      out(update.content.text);
      lastKind = 'thought';
      break;
    case 'tool_call':
    case 'tool_call_update': {
      const input = update.rawInput?.command ? ` $ ${update.rawInput.command}` : '';
      out(`\ntool ${update.kind ?? ''} [${update.status}]${input}`);
      lastKind = 'tool';
      break;
    }
    default: // lifecycle and observability updates: not shown
  }
};

// The SDK checks each notification against ACP's schema and logs the ones
// it does not know; the runtime's lifecycle and observability updates are
// such, and a host that shows nothing of them need not hear about it.
const consoleError = console.error;
console.error = (...args) => {
  if (args[0] === 'Error handling notification' && args[1]?.method === 'session/update') return;
  consoleError(...args);
};

let failed = false;
try {
  const app = acp.client({ name: 'ravo-main-job' });
  app.onNotification('*', ({ method, params }) => { if (method === 'session/update') onUpdate(params); });
  await app.connectWith(stream, async (ctx) => {
    await ctx.request('initialize', { protocolVersion: 1, clientCapabilities: {} });
    const session = await ctx.request('session/new', { cwd: scratch, mcpServers: [] });
    await ctx.request('session/set_model', { sessionId: session.sessionId, modelId: model });
    const text = 'Write a short greeting to hello.txt in this directory with bash, then tell me what you did.';
    out(`session ${session.sessionId} (OpenCode ${session.openCodeSessionId}), model ${model}, in ${scratch}\n`);
    out(`you: ${text}`);
    const answer = await ctx.request('session/prompt', { sessionId: session.sessionId, prompt: [{ type: 'text', text }] });
    out(`\n\nstop reason: ${answer.stopReason}\n`);
    if (answer.usage) {
      const u = answer.usage;
      out(`usage: ${u.inputTokens} input, ${u.outputTokens} output, ${u.thoughtTokens} reasoning, ${u.cachedReadTokens} cached, ${u.totalTokens} total tokens\n`);
    }
  });
  out(`\nfiles in the scratch directory: ${readdirSync(scratch).join(', ') || '(none)'}\n`);
  out(`hello.txt: ${readFileSync(join(scratch, 'hello.txt'), 'utf8')}`);
} catch (err) {
  failed = true;
  process.stderr.write(`\nmain job failed: ${err.message ?? err}${err.data ? ` ${JSON.stringify(err.data)}` : ''}\n`);
} finally {
  child.stdin.end();
  const exit = await exited;
  rmSync(scratch, { recursive: true, force: true });
  if (exit.code !== 0) {
    process.stderr.write(`ravo agent run exited with ${exit.code ?? exit.signal}\n`);
    failed = true;
  }
}
process.exit(failed ? 1 : 0);
