// `ravo agent run` driven as the desktop app drives it: the official ACP
// client SDK over the child's standard input and output, the real OpenCode
// behind it, the fake platform's Ridu gateway in front of that. Every line
// the run writes is checked against ACP's schema and our dialect; every run
// must leave no OpenCode process and no ephemeral OpenCode home behind.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync, chmodSync } from 'node:fs';
import { join } from 'node:path';
import { startFakePlatform } from './fake-platform.mjs';
import { agentScene, assertCleanEnd, startAgentRun, withClient, rpcError, processesMarked, waitUntil } from './acp-host.mjs';

const SESSION = 'ravo-opencode-1';
const INIT = { protocolVersion: 1, clientCapabilities: {} };

const scene = agentScene;

const openCodeRunning = (run) => processesMarked(run.marker).some((p) => /opencode/.test(p.exe) || /\bserve\b/.test(p.cmdline));

test('a session over the real OpenCode: new, the checks of every method, set_model, then load in a second run', async (t) => {
  const platform = await startFakePlatform({ riduPort: 0 });
  t.after(() => platform.close());
  const s = scene(t, platform, { MIRELO_RUN_ID: 'run-e2e', MIRELO_SESSION_ID: 'conv-e2e' });

  const first = startAgentRun(s.env);
  let openCodeSessionId;
  await withClient(first, async (ctx) => {
    const before = await rpcError(ctx.request('session/new', { cwd: s.work, mcpServers: [] }));
    assert.deepEqual(before, { code: -32600, message: 'initialize must be called before session methods', data: undefined });
    assert.equal((await rpcError(ctx.request('_zuv/unknown', {}))).code, -32600);

    const init = await ctx.request('initialize', INIT);
    assert.equal(init.protocolVersion, 1);
    assert.deepEqual(init.agentInfo, { name: 'Ravo OpenCode', version: '0.0.0' });
    assert.equal(init.agentCapabilities.loadSession, true);
    assert.equal((await ctx.request('initialize', { protocolVersion: 7, clientCapabilities: {} })).protocolVersion, 1);
    assert.deepEqual(await rpcError(ctx.request('initialize', { protocolVersion: -1 })), { code: -32602, message: 'Invalid params', data: undefined });
    assert.deepEqual(await rpcError(ctx.request('_zuv/unknown', {})), { code: -32601, message: 'Method not found', data: undefined });
    assert.equal((await rpcError(ctx.request('session/set_config_option', { sessionId: SESSION, configId: 'x', value: 'y' }))).code, -32601);

    const checks = [
      ['session/set_model', { sessionId: SESSION, modelId: 'gpt-5.5' }, -32600, 'session/new must be called before session methods'],
      ['session/prompt', { sessionId: SESSION, prompt: [{ type: 'text', text: 'hi' }] }, -32600, 'session/new must be called before session methods'],
      ['session/new', { cwd: 'relative/dir', mcpServers: [] }, -32602, 'session/new cwd must be an absolute path'],
      ['session/new', { cwd: s.work, mcpServers: [{ name: 'fs', command: '/bin/true', args: [], env: [] }] }, -32602, 'session/new mcpServers is not supported'],
    ];
    for (const [method, params, code, message] of checks) {
      assert.deepEqual(await rpcError(ctx.request(method, params)), { code, message, data: undefined }, `${method} ${JSON.stringify(params)}`);
    }
    // Malformed and out-of-order messages that do not end the run.
    await first.sendRaw('{"jsonrpc":"1.0","method":"session/new"}\n');
    await first.sendRaw('{"jsonrpc":"2.0","id":null,"method":"session/new","params":{"cwd":"/"}}\n');
    await first.sendRaw('{"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"ravo-opencode-1"}}\n');

    const started = performance.now();
    const created = await ctx.request('session/new', { cwd: s.work, mcpServers: [] });
    t.diagnostic(`session/new over the real OpenCode: ${Math.round(performance.now() - started)} ms`);
    assert.equal(created.sessionId, SESSION);
    assert.match(created.openCodeSessionId, /^ses_[A-Za-z0-9]+$/);
    openCodeSessionId = created.openCodeSessionId;
    assert.ok(openCodeRunning(first), JSON.stringify(processesMarked(first.marker)));

    const afterSession = [
      ['session/new', 'not even params', -32600, 'only one ACP session is supported'],
      ['session/load', { sessionId: openCodeSessionId, cwd: s.work, mcpServers: [] }, -32600, 'only one ACP session is supported'],
      ['session/prompt', { sessionId: SESSION, prompt: [{ type: 'text', text: 'hi' }] }, -32600, 'session/set_model must be called before session/prompt'],
      ['session/set_model', { sessionId: 'ravo-opencode-2', modelId: 'gpt-5.5' }, -32602, 'unknown sessionId'],
      ['session/set_model', { sessionId: SESSION, modelId: ' gpt-5.5' }, -32602, 'session/set_model modelId is not available'],
      ['session/set_model', { sessionId: SESSION, modelId: '' }, -32602, 'session/set_model modelId is required'],
      ['session/prompt', { sessionId: SESSION, prompt: [], continuation: { version: 1, userMessageId: 'msg_u', assistantMessageId: 'msg_a', toolResultsCommitted: true } }, -32602, 'invalid native continuation cursor'],
      ['_session/continue', { sessionId: SESSION, prompt: [{ type: 'text', text: 'x' }], continuation: { version: 1, userMessageId: 'msg_u', assistantMessageId: 'msg_a', toolResultsCommitted: true } }, -32602, 'invalid native continuation cursor'],
    ];
    for (const [method, params, code, message] of afterSession) {
      assert.deepEqual(await rpcError(ctx.request(method, params)), { code, message, data: undefined }, `${method} ${JSON.stringify(params)}`);
    }
    // Aliases of the catalog count as models too.
    assert.deepEqual(await ctx.request('session/set_model', { sessionId: SESSION, modelId: 'gpt-5-5' }), {});
    assert.deepEqual(await ctx.request('session/set_model', { sessionId: SESSION, modelId: 'gpt-5.5' }), {});
  });
  await first.closeInput();
  await assertCleanEnd(first, s, 0);

  // The host comes back to the same conversation in a new run.
  const second = startAgentRun(s.env);
  await withClient(second, async (ctx) => {
    await ctx.request('initialize', INIT);
    for (const [params, message] of [
      [{ sessionId: '', cwd: s.work, mcpServers: [] }, 'session/load sessionId is required'],
      [{ sessionId: '--help', cwd: s.work, mcpServers: [] }, 'session/load sessionId is not a valid OpenCode session id'],
      [{ sessionId: openCodeSessionId, cwd: 'work', mcpServers: [] }, 'session/load cwd must be an absolute path'],
    ]) assert.deepEqual(await rpcError(ctx.request('session/load', params)), { code: -32602, message, data: undefined });
    const loaded = await ctx.request('session/load', { sessionId: openCodeSessionId, cwd: s.work, mcpServers: [] });
    assert.deepEqual(loaded, { sessionId: SESSION, openCodeSessionId });
    assert.deepEqual(await ctx.request('session/set_model', { sessionId: SESSION, modelId: 'claude-sonnet-4.6' }), {});
  });
  // This time the host goes away with a signal, the server still running.
  assert.ok(openCodeRunning(second));
  second.child.kill('SIGTERM');
  await assertCleanEnd(second, s, 130);
});

test('server start-up failures are answered with their message and data, and the run goes on', async (t) => {
  const platform = await startFakePlatform({ riduPort: 0 });
  t.after(() => platform.close());
  const s = scene(t, platform);
  const run = startAgentRun(s.env);
  const newSession = (ctx) => rpcError(ctx.request('session/new', { cwd: s.work, mcpServers: [] }));
  await withClient(run, async (ctx) => {
    await ctx.request('initialize', INIT);

    platform.ridu.override('GET', '/v1/models', { status: 403, body: { error: { code: 'user_banned', message: 'banned' } } }, 1);
    const suspended = await newSession(ctx);
    assert.equal(suspended.code, -32600);
    assert.match(suspended.message, /^Account temporarily suspended\nWe detected abnormal payment risk on this account and have temporarily suspended account access\. If you believe this is a mistake, please contact \S+@\S+ and we will help investigate\.$/);
    assert.deepEqual(suspended.data, { kind: 'account_suspended', phase: 'session_new', retryable: false });

    platform.ridu.setCatalog({ object: 'list', data: [] });
    assert.deepEqual(await newSession(ctx), { code: -32600, message: 'No models are available for this account.', data: { kind: 'no_models_available', phase: 'session_new', retryable: false } });

    platform.ridu.failModels(503, 4);
    const unavailable = await newSession(ctx);
    assert.equal(unavailable.message, 'ZUV model catalog is temporarily unavailable. Please retry.');
    assert.deepEqual({ ...unavailable.data, cause: undefined }, { kind: 'model_catalog_unavailable', phase: 'session_new', retryable: true, cause: undefined, cause_kind: 'http_status' });
    assert.match(unavailable.data.cause, /unexpected status 503/);

    platform.ridu.failModels(400, 1);
    const refused = await newSession(ctx);
    assert.equal(refused.message, 'ZUV model catalog is unavailable.');
    assert.equal(refused.data.retryable, false);
    assert.equal(refused.data.kind, 'model_catalog_unavailable');

    // Still answering, and still without a session.
    assert.equal((await ctx.request('initialize', INIT)).protocolVersion, 1);
    assert.equal((await rpcError(ctx.request('session/set_model', { sessionId: SESSION, modelId: 'gpt-5.5' }))).message, 'session/new must be called before session methods');
  });
  await run.closeInput();
  await assertCleanEnd(run, s, 0);
  assert.ok(!JSON.stringify(run.lines).includes(s.cred.runtimeKey));
});

test('an OpenCode program that is missing or dies at once fails session/new; the run goes on', async (t) => {
  const platform = await startFakePlatform({ riduPort: 0 });
  t.after(() => platform.close());
  const s = scene(t, platform);
  const dying = join(s.work, 'opencode-dies');
  writeFileSync(dying, '#!/bin/sh\necho "fatal: cannot open database" >&2\nexit 3\n');
  chmodSync(dying, 0o755);
  const cases = [
    ['/nonexistent/opencode', /^start opencode server: RAVO_OPENCODE_BIN "\/nonexistent\/opencode" is not accessible: /],
    [dying, /^start opencode server: opencode exited before readiness: exit status 3$/],
  ];
  for (const [program, message] of cases) {
    const run = startAgentRun({ ...s.env, RAVO_OPENCODE_BIN: program });
    await withClient(run, async (ctx) => {
      await ctx.request('initialize', INIT);
      const failed = await rpcError(ctx.request('session/new', { cwd: s.work, mcpServers: [] }));
      assert.equal(failed.code, -32600);
      assert.match(failed.message, message);
      assert.equal(failed.data, undefined);
      assert.equal((await ctx.request('initialize', INIT)).protocolVersion, 1);
    });
    await run.closeInput();
    await assertCleanEnd(run, s, 0);
  }
});

// The host may go away at any moment, even while the server is starting.
test('closing the input or a signal during session/new stops the starting server and ends the run', async (t) => {
  const platform = await startFakePlatform({ riduPort: 0 });
  t.after(() => platform.close());
  const s = scene(t, platform);
  // A program that never becomes healthy and leaves a child in its group.
  const hanging = join(s.work, 'opencode-hangs');
  writeFileSync(hanging, '#!/bin/sh\nsleep 1000 &\nexec sleep 1000\n');
  chmodSync(hanging, 0o755);
  const cases = [
    { name: 'never healthy, input closed', program: hanging, end: (run) => run.closeInput(), code: 0 },
    { name: 'never healthy, SIGTERM', program: hanging, end: (run) => run.child.kill('SIGTERM'), code: 130 },
    { name: 'real OpenCode starting, input closed', program: undefined, end: (run) => run.closeInput(), code: 0 },
    { name: 'real OpenCode starting, SIGINT', program: undefined, end: (run) => run.child.kill('SIGINT'), code: 130 },
  ];
  for (const c of cases) {
    const run = startAgentRun(c.program ? { ...s.env, RAVO_OPENCODE_BIN: c.program } : s.env);
    await run.sendRaw(`${JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'initialize', params: INIT })}\n`);
    await run.sendRaw(`${JSON.stringify({ jsonrpc: '2.0', id: 2, method: 'session/new', params: { cwd: s.work, mcpServers: [] } })}\n`);
    await waitUntil(() => processesMarked(run.marker).some((p) => p.pid !== run.child.pid), 20000, `${c.name}: the server to start`);
    const ending = Date.now();
    await c.end(run);
    await run.exited;
    t.diagnostic(`${c.name}: ended ${Date.now() - ending} ms after the host let go`);
    assert.ok(Date.now() - ending < 10000, `${c.name}: the run took ${Date.now() - ending} ms to end`);
    await assertCleanEnd(run, s, c.code);
    if (c.code === 0) {
      // The host left before the start finished: its request is answered as given up.
      assert.match(run.lines.at(-1), /"id":2,"error":\{"code":-32600,"message":"start opencode server: /, c.name);
    }
  }
});

test('bytes that are not messages get their JSON-RPC errors and end the run as the protocol says', async (t) => {
  const platform = await startFakePlatform({ riduPort: 0 });
  t.after(() => platform.close());
  const s = scene(t, platform);
  const init = JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'initialize', params: INIT });
  const cases = [
    { name: 'parse error', input: `${init}\n{"jsonrpc":\n${init}\n`, last: '{"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}}', code: 0 },
    { name: 'a response from the host', input: `${init}\n{"jsonrpc":"2.0","id":"h1","result":{}}\n${init}\n`, last: '{"jsonrpc":"2.0","id":"h1","error":{"code":-32600,"message":"Invalid request"}}', code: 0 },
    { name: 'oversized line', input: `${init}\n${' '.repeat(4194304)}\n${init}\n`, stderr: 'Error: run ACP bridge: read ACP message: ACP input line exceeds maximum size\n', code: 1 },
    { name: 'unterminated line', input: `${init}\n${init}`, stderr: 'Error: run ACP bridge: read ACP message: ACP input line is not newline terminated\n', code: 1 },
  ];
  for (const c of cases) {
    const run = startAgentRun(s.env);
    await run.sendRaw(c.input);
    await run.closeInput();
    await assertCleanEnd(run, s, c.code);
    if (c.last) assert.equal(run.lines.at(-1), c.last, c.name);
    if (c.stderr) assert.equal(run.stderr, c.stderr, c.name);
    assert.equal(run.lines.length, c.last ? 2 : 1, `${c.name}: ${run.lines.join('\n')}`);
  }
});

// A host that stops reading (it crashed, or closed its end of the pipe)
// makes the next write fail: the run must end as a failed write does, with
// its server stopped and its files gone, not be killed by the broken pipe.
test('a host that stops reading ends the run with the failed write and leaves nothing behind', async (t) => {
  const platform = await startFakePlatform({ riduPort: 0 });
  t.after(() => platform.close());
  const s = scene(t, platform);
  const run = startAgentRun(s.env);
  await withClient(run, async (ctx) => {
    await ctx.request('initialize', INIT);
    await ctx.request('session/new', { cwd: s.work, mcpServers: [] });
  });
  assert.ok(openCodeRunning(run));
  run.child.stdout.destroy();
  await run.sendRaw(`${JSON.stringify({ jsonrpc: '2.0', id: 9, method: 'initialize', params: INIT })}\n`);
  // Whichever comes first: the hang-up on the idle output ends the run as
  // the end of input does (nothing was lost), or the answer to the request
  // cannot be written and the run fails with that write.
  const { code } = await run.exited;
  await assertCleanEnd(run, s, code);
  if (code === 0) assert.equal(run.stderr, '');
  else {
    assert.equal(code, 1);
    assert.match(run.stderr, /Error: run ACP bridge: write ACP (response: write \/dev\/stdout: broken pipe|output: the host closed \/dev\/stdout)\n$/);
  }
});
