// Prompt turns of `ravo agent run` as the desktop app drives them: the
// official ACP client over the child's standard input and output, the real
// OpenCode behind it, the fake platform's Ridu gateway answering the model
// calls. Every line the run writes is checked against ACP's schema and our
// dialect, and every run must leave no process and no ephemeral home.
//
// Runs are slow (OpenCode starts, and waits a few seconds before its first
// model call on a fresh home), so each test drives several turns through
// one run, and the tests share one platform: they run one after another and
// each starts with the gateway's queue empty.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, readFileSync, writeFileSync, chmodSync, readdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { startFakePlatform } from './fake-platform.mjs';
import { riduErrors } from './platform/ridu.mjs';
import { RAVO } from './helpers.mjs';
import { agentScene, assertCleanEnd, withClient, rpcError, processesMarked, waitUntil, ephemeralHomes } from './acp-host.mjs';

const SESSION = 'ravo-opencode-1';
const INIT = { protocolVersion: 1, clientCapabilities: {} };

let platform;
before(async () => { platform = await startFakePlatform({ riduPort: 0 }); });
after(() => platform.close());
beforeEach(() => platform.ridu.clearReplies());

const scene = (t, extra = {}) => agentScene(t, platform, extra);

// Starts a session in `cwd` with `model` and returns its OpenCode id.
async function openSession(ctx, cwd, model = 'gpt-5.5') {
  await ctx.request('initialize', INIT);
  const { openCodeSessionId } = await ctx.request('session/new', { cwd, mcpServers: [] });
  await ctx.request('session/set_model', { sessionId: SESSION, modelId: model });
  return openCodeSessionId;
}

const prompt = (ctx, text) => ctx.request('session/prompt', { sessionId: SESSION, prompt: [{ type: 'text', text }] });
const kinds = (updates) => updates.map((u) => u.update.sessionUpdate);
const textOf = (updates, kind) => updates.filter((u) => u.update.sessionUpdate === kind).map((u) => u.update.content.text).join('');
const primaryRequests = () => platform.ridu.chatRequests().filter((c) => c.role === 'primary');
// A streamed answer that takes `steps` × 300 ms: long enough to act on mid-turn.
const slowAnswer = (steps = 40) => [{ text: 'Counting:' }, ...Array.from({ length: steps }, (_, i) => ({ delayMs: 300, text: ` ${i + 1}` })), { usage: { input: 10, output: steps } }];
const openCodePid = (run) => processesMarked(run.marker).find((p) => /opencode/.test(p.exe) && /\bserve\b/.test(p.cmdline))?.pid;
// Lines written after the response to request `id`.
const linesAfterAnswer = (run, id) => {
  const at = run.lines.findIndex((l) => { const m = JSON.parse(l); return m.id === id && !m.method; });
  return at < 0 ? null : run.lines.slice(at + 1);
};

test('turns of one session: text, reasoning, a tool call OpenCode runs, usage without a usage record; then a turn after session/load in a new run', async (t) => {
  // The host's conversation id keeps OpenCode's data between runs, so a
  // later run can load the session.
  const s = scene(t, { MIRELO_RUN_ID: 'run-prompt-e2e', MIRELO_SESSION_ID: 'conv-prompt-e2e' });
  const first = s.start();
  let updates = [];
  let openCodeSessionId;
  await withClient(first, async (ctx) => {
    openCodeSessionId = await openSession(ctx, s.work);

    platform.ridu.reply([{ text: 'Hello ' }, { text: 'from ' }, { text: 'the gateway.' }, { usage: { input: 120, output: 8, cacheRead: 3 } }]);
    const hello = await prompt(ctx, 'Say hello.');
    // OpenCode counts cached input apart: 120 sent, 3 of them read from the cache.
    assert.deepEqual(hello, { stopReason: 'end_turn', usage: { inputTokens: 117, outputTokens: 8, totalTokens: 128, thoughtTokens: 0, cachedReadTokens: 3 } });
    assert.equal(textOf(updates, 'agent_message_chunk'), 'Hello from the gateway.');
    // The first turn also asked the gateway for a title, on its own model.
    assert.ok(platform.ridu.chatRequests().some((c) => c.role === 'auxiliary'));

    updates = [];
    platform.ridu.reply([{ reasoning: 'The user wants ' }, { reasoning: 'a number.' }, { text: 'Forty-two.' }, { usage: { input: 200, output: 30, reasoning: 12 } }]);
    const thought = await prompt(ctx, 'Think, then answer.');
    assert.equal(thought.stopReason, 'end_turn');
    assert.equal(thought.usage.thoughtTokens, 12);
    assert.equal(textOf(updates, 'agent_thought_chunk'), 'The user wants a number.');
    assert.equal(textOf(updates, 'agent_message_chunk'), 'Forty-two.');
    assert.ok(kinds(updates).indexOf('agent_thought_chunk') < kinds(updates).indexOf('agent_message_chunk'), kinds(updates).join());

    // OpenCode runs its bash tool in the session's directory, then asks the
    // model again with the result.
    updates = [];
    const before = primaryRequests().length;
    platform.ridu.reply(
      [{ toolCall: { name: 'bash', id: 'call_write', arguments: { command: 'printf "made by a tool" > tool-output.txt', description: 'Write a file' } } }, { usage: { input: 50, output: 5 } }],
      [{ text: 'Wrote tool-output.txt.' }, { usage: { input: 70, output: 4 } }],
    );
    const tooled = await prompt(ctx, 'Write a file with bash.');
    assert.equal(readFileSync(join(s.work, 'tool-output.txt'), 'utf8'), 'made by a tool');
    // Both model steps count.
    assert.deepEqual(tooled, { stopReason: 'end_turn', usage: { inputTokens: 120, outputTokens: 9, totalTokens: 129, thoughtTokens: 0, cachedReadTokens: 0 } });
    assert.equal(primaryRequests().length - before, 2);
    const toolUpdates = updates.filter((u) => ['tool_call', 'tool_call_update'].includes(u.update.sessionUpdate)).map((u) => u.update);
    assert.equal(toolUpdates[0].sessionUpdate, 'tool_call');
    assert.ok(toolUpdates.slice(1).length >= 1 && toolUpdates.slice(1).every((u) => u.sessionUpdate === 'tool_call_update'), JSON.stringify(toolUpdates));
    assert.ok(toolUpdates.every((u) => u.toolCallId === 'call_write' && u.kind === 'bash'));
    const done = toolUpdates.at(-1);
    assert.equal(done.status, 'completed');
    assert.deepEqual(done.rawInput, { command: 'printf "made by a tool" > tool-output.txt', description: 'Write a file' });
    assert.ok(kinds(updates).lastIndexOf('tool_call_update') < kinds(updates).indexOf('agent_message_chunk'), kinds(updates).join());
    assert.equal(textOf(updates, 'agent_message_chunk'), 'Wrote tool-output.txt.');
    // What the tool printed went back to the model.
    assert.ok(JSON.stringify(primaryRequests().at(-1).body.messages).includes('call_write'));

    // A gateway that reports no usage: OpenCode still writes its step's
    // token counts, all zero, on the stream, and those are the turn's usage.
    updates = [];
    platform.ridu.reply([{ text: 'No usage here.' }]);
    const bare = await prompt(ctx, 'Answer without usage.');
    assert.deepEqual(bare, { stopReason: 'end_turn', usage: { inputTokens: 0, outputTokens: 0, totalTokens: 0, thoughtTokens: 0, cachedReadTokens: 0 } });
    assert.equal(textOf(updates, 'agent_message_chunk'), 'No usage here.');
  }, { onUpdate: (p) => updates.push(p) });
  await first.closeInput();
  await assertCleanEnd(first, s, 0);
  assert.ok(!first.stderr.includes('opencode_usage_export_failed'), first.stderr);

  // The host comes back to the conversation in a new run: the first turn
  // after session/load answers the new prompt only.
  const second = s.start();
  updates = [];
  await withClient(second, async (ctx) => {
    await ctx.request('initialize', INIT);
    await ctx.request('session/load', { sessionId: openCodeSessionId, cwd: s.work, mcpServers: [] });
    await ctx.request('session/set_model', { sessionId: SESSION, modelId: 'claude-sonnet-4.6' });
    // This OpenCode has no continue route (it answers with its web page):
    // the continuation fails at once and does not hold the next prompt up.
    const continued = await rpcError(ctx.request('_session/continue', { sessionId: SESSION, prompt: [], continuation: { version: 1, userMessageId: 'msg_u', assistantMessageId: 'msg_a', toolResultsCommitted: true } }));
    assert.equal(continued.code, -32600);
    assert.equal(continued.message, `opencode prompt: opencode POST /session/${openCodeSessionId}/continue returned HTTP 200 with a web page, not JSON: the server has no such route`);
    assert.equal(continued.data.phase, 'prompt_async');
    platform.ridu.reply([{ text: 'Welcome back.' }, { usage: { input: 300, output: 3 } }]);
    const resumed = await prompt(ctx, 'Are you still there?');
    assert.deepEqual(resumed, { stopReason: 'end_turn', usage: { inputTokens: 300, outputTokens: 3, totalTokens: 303, thoughtTokens: 0, cachedReadTokens: 0 } });
    assert.equal(textOf(updates, 'agent_message_chunk'), 'Welcome back.');
    // The model saw the earlier conversation.
    const history = JSON.stringify(primaryRequests().at(-1).body.messages);
    assert.ok(history.includes('Say hello.') && history.includes('Are you still there?'), history);
    assert.equal(primaryRequests().at(-1).model, 'claude-sonnet-4.6');
  }, { onUpdate: (p) => updates.push(p) });
  await second.closeInput();
  await assertCleanEnd(second, s, 0);
});

test('bad content blocks and a second prompt are refused; session/cancel ends a streaming turn at once and the session goes on', async (t) => {
  const s = scene(t);
  const run = s.start();
  const updates = [];
  await withClient(run, async (ctx) => {
    await openSession(ctx, s.work);
    const refused = [
      [[], 'session/prompt prompt must include at least one content block'],
      [[{ type: 'text', text: '' }], 'text prompt block requires text'],
      [[{ type: 'text', text: 'fine' }, { type: 'image', data: 'aGk=', mimeType: 'image/png' }], 'unsupported prompt content type "image"'],
      [[{ type: 'resource_ridu' }], 'resource link prompt block requires uri'],
      [[{ type: 'resourceRidu', uri: '' }], 'resource link prompt block requires uri'],
    ];
    const requestsBeforeRefused = primaryRequests().length;
    for (const [blocks, message] of refused) {
      assert.deepEqual(await rpcError(ctx.request('session/prompt', { sessionId: SESSION, prompt: blocks })), { code: -32602, message, data: undefined }, JSON.stringify(blocks));
    }
    // None of them reached the model.
    assert.equal(primaryRequests().length, requestsBeforeRefused);

    platform.ridu.reply(slowAnswer());
    const requestsBefore = primaryRequests().length;
    const slow = ctx.request('session/prompt', { sessionId: SESSION, prompt: [{ type: 'text', text: 'Count slowly.' }] });
    await waitUntil(() => textOf(updates, 'agent_message_chunk').includes(' 2'), 60000, 'the slow answer to stream');
    assert.deepEqual(await rpcError(prompt(ctx, 'Me too.')), { code: -32600, message: 'another prompt is already active', data: undefined });
    // A cancel for another session does nothing.
    await ctx.notify('session/cancel', { sessionId: 'ravo-opencode-2' });
    await ctx.notify('session/cancel', { sessionId: SESSION });
    assert.deepEqual(await slow, { stopReason: 'cancelled' });
    const promptId = run.requestIds('session/prompt').at(-2);
    // OpenCode's session was aborted: the gateway's answer was dropped half way.
    await waitUntil(() => primaryRequests()[requestsBefore]?.dropped, 10000, 'the gateway request to be dropped');
    assert.ok(!textOf(updates, 'agent_message_chunk').includes(' 40'));
    await new Promise((r) => setTimeout(r, 500));
    assert.deepEqual(linesAfterAnswer(run, promptId), [], 'nothing may follow the answer of a cancelled turn');

    platform.ridu.reply([{ text: 'Still here.' }, { usage: { input: 20, output: 3 } }]);
    const next = await prompt(ctx, 'Still there?');
    assert.equal(next.stopReason, 'end_turn');
    assert.ok(textOf(updates, 'agent_message_chunk').endsWith('Still here.'));
  }, { onUpdate: (p) => updates.push(p) });
  await run.closeInput();
  await assertCleanEnd(run, s, 0);
});

test('upstream failures: a refused key fails the turn with its message and data, OpenCode retries 429, 500 and a cut stream; the run serves the next prompt', async (t) => {
  const s = scene(t);
  const run = s.start();
  const updates = [];
  await withClient(run, async (ctx) => {
    const openCodeSessionId = await openSession(ctx, s.work);

    // 401 is final: OpenCode reports a session error, which ends the turn.
    platform.ridu.reply(riduErrors.unauthorized);
    const refused = await rpcError(prompt(ctx, 'Hello?'));
    assert.equal(refused.code, -32600);
    assert.match(refused.message, /^opencode event stream: \{.*"type":"session\.error".*"message":"invalid runtime key".*"statusCode":401.*\} \(event=session\.error, session=ses_\w+\)$/s);
    assert.deepEqual(refused.data, { kind: 'opencode_prompt_error', phase: 'event_stream', runtime: 'opencode', openCodeSessionId });
    assert.match(run.stderr, /opencode_event_stream_failure: phase=event_stream session=ses_\w+ error=".*invalid runtime key.*" log=\S+agent-runtime\.jsonl raw=/);

    // OpenCode retries these on its own; the host sees one turn that ends
    // with the answer that finally came.
    const cases = [
      ['429', riduErrors.rateLimited],
      ['500', riduErrors.upstream],
      ['cut', [{ text: 'Partial' }, { delayMs: 50 }, { cut: true }]],
    ];
    for (const [name, failure] of cases) {
      updates.length = 0;
      const before = primaryRequests().length;
      platform.ridu.reply(failure, [{ text: `Recovered from ${name}.` }, { usage: { input: 9, output: 2 } }]);
      const answer = await prompt(ctx, `Try ${name}.`);
      assert.deepEqual(answer, { stopReason: 'end_turn', usage: { inputTokens: 9, outputTokens: 2, totalTokens: 11, thoughtTokens: 0, cachedReadTokens: 0 } }, name);
      assert.equal(primaryRequests().length - before, 2, name);
      assert.ok(textOf(updates, 'agent_message_chunk').endsWith(`Recovered from ${name}.`), name);
    }

    // A gateway whose answers stop after a few deltas, without a finish:
    // OpenCode calls the model again and again on its own, at once; the
    // turn ends with an error after a few failed calls, and their partial
    // text reaches the host once.
    updates.length = 0;
    const beforeCuts = primaryRequests().length;
    platform.ridu.reply(...Array.from({ length: 20 }, () => [{ text: 'Partial' }, { delayMs: 50 }, { end: true }]));
    const cut = await rpcError(prompt(ctx, 'Try a gateway that keeps failing.'));
    assert.equal(cut.code, -32600);
    assert.match(cut.message, /model call failed 3 times in a row without an answer/);
    assert.equal(cut.data.phase, 'event_stream');
    assert.equal(cut.data.kind, 'opencode_prompt_error');
    assert.equal(textOf(updates, 'agent_message_chunk'), 'Partial');
    // The failed turn was stopped in OpenCode: no more model calls follow
    // (one or two may have started while the third failure was handled).
    const cutCalls = primaryRequests().length - beforeCuts;
    t.diagnostic(`model calls of the failing turn: ${cutCalls}`);
    assert.ok(cutCalls >= 3 && cutCalls <= 6, `${cutCalls} model calls`);
    await new Promise((r) => setTimeout(r, 1500));
    assert.equal(primaryRequests().length - beforeCuts, cutCalls);
    platform.ridu.clearReplies();

    updates.length = 0;
    platform.ridu.reply([{ text: 'All good.' }, { usage: { input: 5, output: 2 } }]);
    assert.equal((await prompt(ctx, 'And now?')).stopReason, 'end_turn');
    assert.equal(textOf(updates, 'agent_message_chunk'), 'All good.');
  }, { onUpdate: (p) => updates.push(p) });
  await run.closeInput();
  await assertCleanEnd(run, s, 0);
});

// With a conversation home the session outlives the run; without one it
// lives in the run's temporary home, which the restarted server must get.
for (const [home, runIdentity] of [
  ['a conversation home', { MIRELO_RUN_ID: 'run-prompt-kill', MIRELO_SESSION_ID: 'conv-prompt-kill' }],
  ['a temporary home', {}],
]) test(`OpenCode killed mid-turn with ${home}: the prompt fails with a structured error and the server's diagnostics; the next prompt starts it again on the same session; the run ends cleanly`, async (t) => {
  // The real program, behind a wrapper that writes one line of output of its
  // own: what a dying server said is what the run must pass on.
  const real = process.env.RAVO_OPENCODE_BIN ?? join(dirname(RAVO), 'libexec/opencode/opencode');
  const wrapperDir = mkdtempSync(join(tmpdir(), 'ravo-acp-opencode-'));
  t.after(() => rmSync(wrapperDir, { recursive: true, force: true }));
  const wrapper = join(wrapperDir, 'opencode');
  writeFileSync(wrapper, `#!/bin/sh\necho "opencode wrapper: serving for the kill test" >&2\nexec '${real}' "$@"\n`);
  chmodSync(wrapper, 0o755);
  const s = scene(t, { RAVO_OPENCODE_BIN: wrapper, ...runIdentity });
  const run = s.start();
  const updates = [];
  await withClient(run, async (ctx) => {
    await openSession(ctx, s.work);
    platform.ridu.reply(slowAnswer());
    const slow = rpcError(prompt(ctx, 'Count slowly.'));
    await waitUntil(() => textOf(updates, 'agent_message_chunk').includes(' 1'), 60000, 'the slow answer to stream');
    const pid = openCodePid(run);
    assert.ok(pid, JSON.stringify(processesMarked(run.marker)));
    const homes = ephemeralHomes(s.tmp);
    process.kill(pid, 'SIGKILL');
    const failed = await slow;
    assert.equal(failed.code, -32600);
    assert.equal(failed.data.kind, 'opencode_prompt_error');
    assert.equal(failed.data.phase, 'event_stream');
    assert.equal(failed.data.lastEventType, 'agent_message_chunk');
    assert.ok(failed.message.length > 0 && !failed.message.includes('\n'), failed.message);
    t.diagnostic(`after SIGKILL: ${failed.message}`);
    // The host is still served, and the next prompt gets a new server with
    // the same session.
    assert.equal((await ctx.request('initialize', INIT)).protocolVersion, 1);
    updates.length = 0;
    platform.ridu.clearReplies();
    platform.ridu.reply([{ text: 'Back again.' }, { usage: { input: 30, output: 3 } }]);
    const again = await prompt(ctx, 'Are you back?');
    assert.equal(again.stopReason, 'end_turn');
    assert.equal(textOf(updates, 'agent_message_chunk'), 'Back again.');
    const restarted = openCodePid(run);
    assert.ok(restarted && restarted !== pid, `server ${restarted} after ${pid}`);
    assert.match(run.stderr, /opencode_server_restart: reason=exited action=start\n/);
    assert.deepEqual(ephemeralHomes(s.tmp), homes);
    // The model saw the conversation before the crash.
    assert.ok(JSON.stringify(primaryRequests().at(-1).body.messages).includes('Count slowly.'));
  }, { onUpdate: (p) => updates.push(p) });
  assert.match(run.stderr, /opencode wrapper: serving for the kill test\n/);
  await run.closeInput();
  await assertCleanEnd(run, s, 0);
});

test('end of input during a turn: the turn is answered, then the run exits 0 with nothing left', async (t) => {
  const s = scene(t);
  const run = s.start();
  const updates = [];
  let promptId;
  await withClient(run, async (ctx) => {
    await openSession(ctx, s.work);
    platform.ridu.reply(slowAnswer());
    // Not awaited: the host goes away without waiting for the answer.
    prompt(ctx, 'Count slowly.').catch(() => {});
    await waitUntil(() => textOf(updates, 'agent_message_chunk').includes(' 1'), 60000, 'the slow answer to stream');
    promptId = run.requestIds('session/prompt').at(-1);
  }, { onUpdate: (p) => updates.push(p) });
  await run.closeInput();
  await assertCleanEnd(run, s, 0);
  const answer = JSON.parse(run.lines.findLast((l) => { const m = JSON.parse(l); return m.id === promptId; }));
  assert.ok(answer.result?.stopReason === 'cancelled' || answer.error?.data?.kind === 'opencode_prompt_error', JSON.stringify(answer));
  assert.deepEqual(linesAfterAnswer(run, promptId), []);
});

// Live processes whose command line contains `text`, wherever they run.
const processesRunning = (text) => readdirSync('/proc').filter((e) => /^\d+$/.test(e)).filter((pid) => {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return !stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z') && readFileSync(`/proc/${pid}/cmdline`, 'utf8').replaceAll('\0', ' ').includes(text);
  } catch { return false; }
});

test('a signal while OpenCode runs a tool command: the turn is aborted in OpenCode first, the command is gone when the run exits 130', async (t) => {
  const s = scene(t);
  const run = s.start();
  // A unique argument: only this test's command can match it.
  const command = `sleep 97.${process.pid}${Date.now() % 100000}`;
  let answer;
  await withClient(run, async (ctx) => {
    await openSession(ctx, s.work);
    platform.ridu.reply([{ toolCall: { name: 'bash', id: 'call_sleep', arguments: { command, description: 'Wait a while' } } }, { usage: { input: 5, output: 1 } }]);
    answer = prompt(ctx, 'Wait a while.').catch((err) => ({ error: err.message }));
    await waitUntil(() => processesRunning(command).length > 0, 60000, 'the tool command to start');
    run.child.kill('SIGTERM');
    assert.deepEqual(await answer, { stopReason: 'cancelled' });
  });
  await assertCleanEnd(run, s, 130);
  await waitUntil(() => processesRunning(command).length === 0, 3000, 'the tool command to end').catch(() => {});
  assert.deepEqual(processesRunning(command), [], 'the tool command outlived the run');
});

test('ravo SIGKILLed while OpenCode\'s bash tool sleeps: within a couple of seconds nothing of the run is left', async (t) => {
  const s = scene(t);
  const run = s.start();
  // A unique argument finds the tool's process; OpenCode runs it in a
  // process group of its own, out of reach of a signal to the server's.
  const seconds = `97.${process.pid}${Date.now() % 100000}`;
  let homes;
  await withClient(run, async (ctx) => {
    await openSession(ctx, s.work);
    platform.ridu.reply(
      [{ toolCall: { name: 'bash', id: 'call_sleep', arguments: { command: `sleep ${seconds}`, description: 'Wait' } } }, { usage: { input: 10, output: 2 } }],
      [{ text: 'Done.' }, { usage: { input: 12, output: 1 } }],
    );
    prompt(ctx, 'Sleep with bash.').catch(() => {});
    await waitUntil(() => processesMarked(run.marker).some((p) => p.cmdline === `sleep ${seconds}`), 60000, 'the tool to run');
    homes = ephemeralHomes(s.tmp);
    assert.equal(homes.length, 1);
    run.child.kill('SIGKILL');
    await run.exited;
  }).catch((err) => { if (!run.child.killed) throw new Error(`${err.message}; stderr:\n${run.stderr}`); });
  const killed = Date.now();
  await waitUntil(() => processesMarked(run.marker).length === 0 && ephemeralHomes(s.tmp).length === 0, 3000,
    'the run\'s processes and home to be gone').catch(() => {});
  t.diagnostic(`after SIGKILL: nothing left after ${Date.now() - killed} ms`);
  assert.deepEqual(processesMarked(run.marker), []);
  assert.deepEqual(ephemeralHomes(s.tmp), []);
  // Nor anything else of OpenCode's in the temporary directory.
  assert.deepEqual(readdirSync(s.tmp), []);
});
