// Billing recovery of a prompt stopped by an empty wallet, as the desktop
// app sees it: the official ACP client over `ravo agent run`, the real
// OpenCode, and the fake platform's wallet behind the Ridu gateway. The
// gateway refuses model calls with a 429 "insufficient_balance" while the
// wallet is empty; OpenCode reports that as a retry status, the run pauses
// the platform's recovery operation, polls it until the prompt may be
// retried, resumes it and tries the prompt once more.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync, readFileSync, writeFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { startFakePlatform } from './fake-platform.mjs';
import { agentScene, assertCleanEnd, withClient, rpcError, processesMarked, waitUntil, ephemeralHomes } from './acp-host.mjs';

const SESSION = 'ravo-opencode-1';
const INIT = { protocolVersion: 1, clientCapabilities: {} };

let platform;
before(async () => { platform = await startFakePlatform({ riduPort: 0 }); });
after(() => platform.close());
beforeEach(() => {
  platform.ridu.clearReplies();
  Object.assign(platform.billing.wallet, { balance: 100, autoTopup: null, manualTopupRequired: false });
  platform.billing.payAfterPolls(null);
});

function scene(t, extra = {}) {
  const s = agentScene(t, platform, extra);
  const replayPath = join(s.home.zuvHome, 'replay-context.json');
  const replay = () => (existsSync(replayPath) ? JSON.parse(readFileSync(replayPath, 'utf8')) : null);
  return { ...s, replayPath, replay };
}

async function openSession(ctx, cwd) {
  await ctx.request('initialize', INIT);
  await ctx.request('session/new', { cwd, mcpServers: [] });
  await ctx.request('session/set_model', { sessionId: SESSION, modelId: 'gpt-5.5' });
}
const prompt = (ctx, text) => ctx.request('session/prompt', { sessionId: SESSION, prompt: [{ type: 'text', text }] });
const textOf = (updates) => updates.filter((u) => u.update.sessionUpdate === 'agent_message_chunk').map((u) => u.update.content.text).join('');
const calls = (operationId) => platform.billing.log.filter((c) => c.operationId === operationId).map((c) => c.op);

const primaryRequests = () => platform.ridu.chatRequests().filter((c) => c.role === 'primary').length;

test('an empty wallet pauses the prompt; an automatic top-up after a few polls resumes it, the prompt is retried once and streams its answer, the operation is completed', async (t) => {
  const s = scene(t);
  platform.billing.wallet.balance = 0;
  platform.billing.wallet.autoTopup = { outcome: 'succeed', afterPolls: 2, amount: 50 };
  const run = s.start();
  const updates = [];
  await withClient(run, async (ctx) => {
    await openSession(ctx, s.work);
    // Registered at start-up, and mirrored on disk for a later run.
    const registered = s.replay();
    assert.equal(registered.status, 'armed');
    assert.equal(registered.userId, s.cred.user.id);
    assert.equal(registered.version, 1);
    const op = registered.operationId;

    platform.ridu.reply([{ text: 'Paid for, ' }, { text: 'and answered.' }, { usage: { input: 30, output: 5 } }]);
    const before = primaryRequests();
    const answer = await prompt(ctx, 'Say something costly.');
    assert.deepEqual(answer, { stopReason: 'end_turn', usage: { inputTokens: 30, outputTokens: 5, totalTokens: 35, thoughtTokens: 0, cachedReadTokens: 0 } });
    assert.equal(textOf(updates), 'Paid for, and answered.');
    // One refused call, then the one retry: OpenCode's own retries were stopped.
    assert.equal(primaryRequests() - before, 2);
    assert.deepEqual(calls(op), ['create', 'insufficient-balance', 'get', 'get', 'resume', 'complete']);
    const pause = platform.billing.log.find((c) => c.op === 'insufficient-balance');
    assert.match(pause.body.pauseRequestId, /^pause_[0-9a-f]{24}$/);
    assert.deepEqual(platform.billing.log.find((c) => c.op === 'resume').body, { retryToken: registered.retryToken, expectedVersion: 3 });
    assert.equal(platform.billing.recoveries.get(op).status, 'completed');
    // A fresh operation for the next time, and the file says so.
    const next = s.replay();
    assert.notEqual(next.operationId, op);
    assert.equal(next.status, 'armed');
    assert.equal(platform.billing.recoveries.get(next.operationId).status, 'armed');

    // The next prompt is an ordinary one.
    updates.length = 0;
    platform.ridu.reply([{ text: 'Again.' }]);
    assert.equal((await prompt(ctx, 'Once more.')).stopReason, 'end_turn');
    assert.equal(textOf(updates), 'Again.');
    assert.deepEqual(calls(next.operationId), ['create']);
  }, { onUpdate: (p) => updates.push(p) });
  await run.closeInput();
  await assertCleanEnd(run, s);
  assert.ok(!run.stderr.includes('warning: billing recovery'), run.stderr);
});

test('a failed automatic top-up fails the turn as an insufficient balance; a retry that fails again is not retried a second time and fails the operation', async (t) => {
  const s = scene(t);
  const run = s.start();
  await withClient(run, async (ctx) => {
    await openSession(ctx, s.work);
    const op = s.replay().operationId;
    platform.billing.wallet.balance = 0;
    platform.billing.wallet.autoTopup = { outcome: 'fail', afterPolls: 1 };
    const failed = await rpcError(prompt(ctx, 'Spend money.'));
    assert.equal(failed.code, -32600);
    assert.equal(failed.message, 'insufficient_balance: wallet balance is too low for this request');
    assert.equal(failed.data.code, 'insufficient_balance');
    assert.equal(failed.data.accountAction, 'recharge');
    assert.equal(failed.data.phase, 'event_stream');
    assert.equal(failed.data.kind, 'opencode_prompt_error');
    // The platform failed the operation: nothing to resume, and no file of it.
    assert.deepEqual(calls(op), ['create', 'insufficient-balance', 'get']);
    assert.equal(platform.billing.recoveries.get(op).status, 'failed');
    assert.equal(s.replay(), null);

  });
  await run.closeInput();
  await assertCleanEnd(run, s);

  // A top-up that brings nothing: the retry is refused again, and that is the end.
  platform.billing.wallet.autoTopup = { outcome: 'succeed', afterPolls: 1, amount: 0 };
  const run2 = s.start();
  await withClient(run2, async (ctx) => {
    await openSession(ctx, s.work);
    const op = s.replay().operationId;
    const before = primaryRequests();
    const again = await rpcError(prompt(ctx, 'Spend more money.'));
    assert.equal(again.code, -32600);
    assert.equal(again.data.code, 'insufficient_balance');
    assert.equal(primaryRequests() - before, 2);
    assert.deepEqual(calls(op), ['create', 'insufficient-balance', 'get', 'resume', 'fail']);
    assert.equal(platform.billing.recoveries.get(op).status, 'failed');
    assert.notEqual(s.replay().operationId, op);
  });
  await run2.closeInput();
  await assertCleanEnd(run2, s);
});

test('the host cancels while the prompt waits for a payment: the answer is cancelled and so is the operation; a payment later makes the next prompt work', async (t) => {
  const s = scene(t);
  const run = s.start();
  await withClient(run, async (ctx) => {
    await openSession(ctx, s.work);
    const op = s.replay().operationId;
    platform.billing.wallet.balance = 0;
    const pending = prompt(ctx, 'Wait for my card.');
    await waitUntil(() => calls(op).filter((c) => c === 'get').length >= 1, 60000, 'the first poll');
    assert.equal(s.replay().status, 'waiting_payment');
    await ctx.notify('session/cancel', { sessionId: SESSION });
    assert.deepEqual(await pending, { stopReason: 'cancelled' });
    assert.equal(platform.billing.recoveries.get(op).status, 'canceled');
    assert.equal(calls(op).at(-1), 'cancel');
    assert.notEqual(s.replay().operationId, op);

    platform.billing.topUp(100);
    platform.ridu.reply([{ text: 'Funded.' }]);
    assert.equal((await prompt(ctx, 'Now?')).stopReason, 'end_turn');
  });
  await run.closeInput();
  await assertCleanEnd(run, s);
});

test('a run whose input ends while its prompt waits for a payment leaves the operation paused for the next run', async (t) => {
  const s = scene(t);
  const run = s.start();
  let op;
  let answer;
  await withClient(run, async (ctx) => {
    await openSession(ctx, s.work);
    op = s.replay().operationId;
    platform.billing.wallet.balance = 0;
    const pending = prompt(ctx, 'Wait for my card.').then((r) => { answer = r; }, (e) => { answer = e; });
    await waitUntil(() => calls(op).includes('get'), 60000, 'the first poll');
    await run.closeInput();
    await pending;
  });
  await assertCleanEnd(run, s);
  assert.deepEqual(answer, { stopReason: 'cancelled' });
  assert.equal(platform.billing.recoveries.get(op).status, 'waiting_payment');
  assert.ok(!calls(op).includes('cancel'), calls(op).join());
  assert.equal(s.replay().operationId, op);
  assert.equal(s.replay().status, 'waiting_payment');
});

test('a run killed while its prompt is paused: the next run of the same user picks the operation up from the replay file and finishes it; another user\'s file is not reused', async (t) => {
  const s = scene(t);
  platform.billing.wallet.balance = 0;
  // The top-up is still pending when the run dies.
  platform.billing.wallet.autoTopup = { outcome: 'succeed', afterPolls: 1000, amount: 50 };
  const first = s.start();
  let op;
  await withClient(first, async (ctx) => {
    await openSession(ctx, s.work);
    op = s.replay().operationId;
    prompt(ctx, 'Paused forever.').catch(() => {});
    await waitUntil(() => calls(op).includes('get'), 60000, 'the first poll');
    for (const p of processesMarked(first.marker)) { try { process.kill(p.pid, 'SIGKILL'); } catch { /* gone */ } }
  });
  await first.exited;
  // Nothing of a killed run can tidy up after it.
  for (const home of ephemeralHomes(s.tmp)) rmSync(join(s.tmp, home), { recursive: true, force: true });
  const left = s.replay();
  assert.equal(left.operationId, op);
  assert.equal(left.status, 'waiting_auto_topup');

  // The next run reuses it without creating another; its first prompt waits
  // for the top-up, resumes the operation and completes it.
  platform.billing.wallet.autoTopup.afterPolls = 2;
  const created = platform.billing.log.filter((c) => c.op === 'create').length;
  const second = s.start();
  const updates = [];
  await withClient(second, async (ctx) => {
    await openSession(ctx, s.work);
    assert.equal(platform.billing.log.filter((c) => c.op === 'create').length, created);
    platform.ridu.reply([{ text: 'Picked up.' }]);
    assert.equal((await prompt(ctx, 'Go on.')).stopReason, 'end_turn');
    assert.equal(textOf(updates), 'Picked up.');
    assert.equal(platform.billing.recoveries.get(op).status, 'completed');
    assert.deepEqual(calls(op).slice(-2), ['resume', 'complete']);
  }, { onUpdate: (p) => updates.push(p) });
  await second.closeInput();
  await assertCleanEnd(second, s);

  // A paused operation of someone else in the file: left alone, and replaced.
  const stranger = platform.billing.addRecovery({ userId: 'user-2', status: 'waiting_payment', version: 2 });
  writeFileSync(s.replayPath, JSON.stringify({ operationId: stranger.operationId, retryToken: stranger.retryToken, status: 'waiting_payment', version: 2, userId: 'user-2' }));
  const third = s.start();
  await withClient(third, async (ctx) => { await ctx.request('initialize', INIT); });
  await waitUntil(() => { try { return s.replay()?.userId === s.cred.user.id; } catch { return false; } }, 10000, 'the replay file to be replaced');
  const mine = s.replay();
  assert.notEqual(mine.operationId, stranger.operationId);
  assert.equal(mine.userId, s.cred.user.id);
  assert.deepEqual(calls(stranger.operationId), []);
  await third.closeInput();
  await assertCleanEnd(third, s);
});

test('a corrupt replay file is replaced at start-up; a registration the platform refuses is a warning and the run goes on', async (t) => {
  const s = scene(t);
  s.home.writeConfig(s.home.readConfig());
  writeFileSync(s.replayPath, '{"operationId": "brc_x", "version": "one"');
  const run = s.start();
  await withClient(run, async (ctx) => { await ctx.request('initialize', INIT); });
  // Registration runs beside the bridge: `initialize` does not wait for it.
  await waitUntil(() => { try { return s.replay()?.status === 'armed'; } catch { return false; } }, 10000, 'the replay file to be replaced');
  const replaced = s.replay();
  assert.equal(replaced.status, 'armed');
  assert.ok(platform.billing.recoveries.has(replaced.operationId));
  await run.closeInput();
  await assertCleanEnd(run, s);

  platform.override('POST', '/api/v1/billing/recoveries', { status: 503, body: { error: 'unavailable', message: 'billing is down' } }, 1);
  writeFileSync(s.replayPath, 'not json at all');
  const refused = s.start();
  await withClient(refused, async (ctx) => {
    await openSession(ctx, s.work);
    platform.ridu.reply([{ text: 'Still here.' }]);
    assert.equal((await prompt(ctx, 'Hello?')).stopReason, 'end_turn');
  });
  await refused.closeInput();
  await assertCleanEnd(refused, s);
  assert.match(refused.stderr, /^warning: billing recovery registration failed: create billing recovery: API request failed with status 503/m);
  assert.equal(s.replay(), null);
});

test('launched by the desktop app, a prompt that needs a payment fails at once for the app to take the user through it; the next prompt after the payment runs', async (t) => {
  const s = scene(t, { ZUV_CLIENT_SOURCE: 'mirelo' });
  const run = s.start();
  await withClient(run, async (ctx) => {
    await openSession(ctx, s.work);
    const op = s.replay().operationId;
    platform.billing.wallet.balance = 0;
    const failed = await rpcError(prompt(ctx, 'Needs a card.'));
    assert.equal(failed.code, -32600);
    assert.equal(failed.data.code, 'insufficient_balance');
    assert.equal(failed.data.accountAction, 'recharge');
    // Paused, but never polled: the app owns the payment.
    assert.deepEqual(calls(op), ['create', 'insufficient-balance']);
    assert.equal(s.replay().status, 'waiting_payment');

    platform.billing.topUp(100);
    platform.ridu.reply([{ text: 'Thanks for paying.' }]);
    assert.equal((await prompt(ctx, 'Again, paid.')).stopReason, 'end_turn');
    assert.deepEqual(calls(op), ['create', 'insufficient-balance']);
  });
  await run.closeInput();
  await assertCleanEnd(run, s);
});
