// The real OpenCode against the fake Ridu gateway: proves the fake speaks
// what OpenCode needs (streamed text, reasoning, tool calls, usage, errors)
// and pins down what OpenCode sends and emits. One server serves every test,
// each in a session of its own; it runs with a server password, as the
// runtime starts it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startFakePlatform } from './fake-platform.mjs';
import { riduErrors } from './platform/ridu.mjs';
import { startOpenCode, httpRequest } from './opencode/harness.mjs';

const TRACEPARENT = '00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01';
const MIRELO = { 'X-Mirelo-Run-Id': 'run-7', 'X-Mirelo-Workspace-Id': 'ws-3', 'x-ravo-workspace-id': 'ws-3', 'X-Mirelo-Session-Id': 'conv-9' };

let platform;
let oc;

before(async () => {
  platform = await startFakePlatform({ riduPort: 0 });
  oc = await startOpenCode({ platform, password: 'per-run-secret', headers: { traceparent: TRACEPARENT, ...MIRELO } });
});

after(async () => {
  await oc?.stop();
  await platform?.close();
});

// Creates a session, sends `text` once /event is listening, and resolves with
// the session id and the events of that session up to session.idle.
async function turn(text) {
  const created = await oc.request('POST', '/session', {});
  assert.equal(created.status, 200, JSON.stringify(created.body));
  const sessionID = created.body.id;
  const events = oc.events();
  await events.connected;
  try {
    const sent = await oc.request('POST', `/session/${sessionID}/prompt_async`, { parts: [{ type: 'text', text }] });
    assert.equal(sent.status, 204);
    await events.waitFor((e) => e.type === 'session.idle' && e.properties.sessionID === sessionID, 90000);
    return { sessionID, events: events.all.filter((e) => e.properties?.sessionID === sessionID) };
  } finally {
    events.close();
  }
}

const parts = (events, type) => events.filter((e) => e.type === 'message.part.updated' && e.properties.part.type === type).map((e) => e.properties.part);
const deltas = (events) => events.filter((e) => e.type === 'message.part.delta').map((e) => e.properties);

test('the server wants the per-run password on every route, the event stream included', async () => {
  for (const path of ['/global/health', '/event']) {
    const anonymous = await httpRequest(`${oc.url}${path}`, { timeoutMs: 3000 });
    assert.equal(anonymous.status, 401, path);
    assert.match(anonymous.headers['www-authenticate'], /^Basic/);
  }
  const health = await oc.request('GET', '/global/health');
  assert.deepEqual(health.body, { healthy: true, version: '1.18.33' });
});

test('a plain text turn streams the fake answer and ends idle with its usage', async () => {
  const before = platform.ridu.chatRequests().length;
  platform.ridu.reply([{ text: 'Hello ' }, { text: 'from Ridu.' }, { usage: { input: 200, output: 12 } }]);
  const { events } = await turn('Say hello');

  const [text] = parts(events, 'text').filter((p) => p.text === 'Hello from Ridu.');
  assert.ok(text, 'the finished text part');
  assert.equal(deltas(events).filter((d) => d.partID === text.id).map((d) => d.delta).join(''), 'Hello from Ridu.');
  const [finish] = parts(events, 'step-finish');
  assert.equal(finish.reason, 'stop');
  assert.deepEqual(finish.tokens, { total: 212, input: 200, output: 12, reasoning: 0, cache: { write: 0, read: 0 } });
  const idleAt = events.findIndex((e) => e.type === 'session.idle');
  assert.ok(events.findIndex((e) => e.properties.part?.id === finish.id) < idleAt);

  const requests = platform.ridu.chatRequests().slice(before);
  const primary = requests.find((r) => r.role === 'primary');
  assert.equal(primary.model, 'gpt-5.4-mini');
  assert.equal(primary.body.stream, true);
  assert.equal(primary.headers.authorization, `Bearer ${oc.runtimeKey}`);
  assert.equal(primary.headers['x-zuv-request-role'], 'primary');
  assert.equal(primary.headers['x-zuv-client-source'], 'standalone');
  assert.equal(primary.headers.traceparent, TRACEPARENT);
  for (const [name, value] of Object.entries(MIRELO)) assert.equal(primary.headers[name.toLowerCase()], value, name);
  // The small model (the internal auxiliary entry of the catalog) writes the title.
  const title = requests.find((r) => r.role === 'auxiliary');
  assert.equal(title?.model, 'opencode-auxiliary');
  assert.equal(title.headers['x-zuv-request-role'], 'auxiliary');
});

test('a tool call is executed by OpenCode and its result goes back in a second step', async () => {
  const before = platform.ridu.chatRequests().length;
  platform.ridu.reply(
    [{ reasoning: 'I will run a command.' }, { toolCall: { name: 'bash', arguments: { command: 'echo marker-$((40+2))', description: 'Print a marker' } } }, { usage: { input: 300, output: 20 } }],
    [{ text: 'It printed marker-42.' }, { usage: { input: 350, output: 10, reasoning: 3, cacheRead: 50 } }],
  );
  const { sessionID, events } = await turn('Run the marker command');

  assert.ok(parts(events, 'reasoning').some((p) => p.text === 'I will run a command.'));
  const tool = parts(events, 'tool').filter((p) => p.tool === 'bash');
  assert.deepEqual([...new Set(tool.map((p) => p.state.status))], ['pending', 'running', 'completed']);
  const done = tool.at(-1);
  assert.equal(done.state.output.trim(), 'marker-42');
  assert.deepEqual(parts(events, 'step-finish').map((p) => p.reason), ['tool-calls', 'stop']);
  assert.ok(parts(events, 'text').some((p) => p.text === 'It printed marker-42.'));

  // The second request carries the call and its output.
  const primary = platform.ridu.chatRequests().slice(before).filter((r) => r.role === 'primary');
  assert.equal(primary.length, 2);
  const toolMessage = primary[1].body.messages.find((m) => m.role === 'tool');
  assert.equal(toolMessage.tool_call_id, done.callID);
  assert.match(JSON.stringify(toolMessage.content), /marker-42/);

  // `opencode export` prints the session; the last assistant message holds
  // the usage of the second step (cached input and reasoning split out).
  const exported = await oc.export(sessionID);
  assert.equal(exported.code, 0, exported.stderr);
  assert.equal(exported.preamble, '');
  assert.equal(exported.stderr.trim(), `Exporting session: ${sessionID}`);
  const assistant = exported.document.messages.filter((m) => m.info.role === 'assistant');
  assert.equal(assistant.length, 2);
  const steps = assistant.at(-1).parts.filter((p) => p.type === 'step-finish');
  assert.deepEqual(steps.map((p) => p.tokens), [{ total: 360, input: 300, output: 7, reasoning: 3, cache: { write: 0, read: 50 } }]);
  assert.deepEqual(assistant.at(-1).info.tokens, steps[0].tokens);
});

test('an error answer of the gateway ends the turn with a session error', async () => {
  platform.ridu.reply(riduErrors.insufficientBalance);
  const { events } = await turn('Anything');
  const error = events.find((e) => e.type === 'session.error');
  assert.ok(error, 'a session.error event');
  assert.equal(error.properties.error.name, 'APIError');
  assert.equal(error.properties.error.data.statusCode, 402);
  assert.equal(error.properties.error.data.isRetryable, false);
  assert.match(error.properties.error.data.message, /insufficient_balance/);
  const failed = events.filter((e) => e.type === 'message.updated' && e.properties.info.role === 'assistant').at(-1);
  assert.equal(failed.properties.info.error.name, 'APIError');
  assert.ok(events.indexOf(error) < events.findIndex((e) => e.type === 'session.idle'));
});
