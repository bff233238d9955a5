// Prompt turns of `ravo agent run` as the desktop app drives them: the
// official ACP client over the child's standard input and output, the real
// OpenCode behind it, the fake platform's Ridu gateway answering the model
// calls. Every line the run writes is checked against ACP's schema.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startFakePlatform } from './fake-platform.mjs';
import { makeHome, baseEnv } from './helpers.mjs';
import { startAgentRun, withClient, rpcError, processesMarked, waitUntil, ephemeralHomes } from './acp-host.mjs';

const SESSION = 'ravo-opencode-1';
const INIT = { protocolVersion: 1, clientCapabilities: {} };

function scene(t, platform, extra = {}) {
  const home = makeHome();
  const cred = platform.addCredential();
  home.writeConfig({ profiles: { local: { controlKey: cred.controlKey, runtimeKey: cred.runtimeKey, controlKeyId: cred.controlKeyId, apiUrl: platform.url, riduUrl: platform.ridu.url, user: cred.user } } });
  const tmp = mkdtempSync(join(tmpdir(), 'ravo-acp-tmp-'));
  const work = mkdtempSync(join(tmpdir(), 'ravo-acp-work-'));
  t.after(() => { home.cleanup(); rmSync(tmp, { recursive: true, force: true }); rmSync(work, { recursive: true, force: true }); });
  const env = baseEnv(home, platform, { TMPDIR: tmp, ...extra });
  return { home, cred, tmp, work, env };
}

async function assertCleanEnd(run, { tmp, cred }, expectedCode) {
  const exit = await run.exited;
  assert.equal(exit.code, expectedCode, `exit ${JSON.stringify(exit)}; stderr:\n${run.stderr}`);
  await waitUntil(() => processesMarked(run.marker).length === 0, 3000, 'the run\'s processes to be gone').catch(() => {});
  assert.deepEqual(processesMarked(run.marker), []);
  assert.deepEqual(ephemeralHomes(tmp), []);
  assert.deepEqual(run.schemaProblems(), []);
  if (cred) assert.ok(!run.stderr.includes(cred.runtimeKey), run.stderr);
}

test('a text turn streams its chunks in order and answers end_turn with usage', async (t) => {
  const platform = await startFakePlatform({ riduPort: 0 });
  t.after(() => platform.close());
  const s = scene(t, platform);
  platform.ridu.reply([{ text: 'Hello ' }, { text: 'from ' }, { text: 'the gateway.' }, { usage: { input: 120, output: 8, cacheRead: 3 } }]);
  const run = startAgentRun(s.env);
  const updates = [];
  await withClient(run, async (ctx) => {
    await ctx.request('initialize', INIT);
    await ctx.request('session/new', { cwd: s.work, mcpServers: [] });
    await ctx.request('session/set_model', { sessionId: SESSION, modelId: 'gpt-5.5' });
    const answer = await ctx.request('session/prompt', { sessionId: SESSION, prompt: [{ type: 'text', text: 'Say hello.' }] });
    assert.equal(answer.stopReason, 'end_turn');
    // OpenCode counts cached input apart: 120 sent, 3 of them read from the cache.
    assert.deepEqual(answer.usage, { inputTokens: 117, outputTokens: 8, totalTokens: 128, thoughtTokens: 0, cachedReadTokens: 3 });
  }, { onUpdate: (p) => updates.push(p) });
  const text = updates.filter((u) => u.update.sessionUpdate === 'agent_message_chunk').map((u) => u.update.content.text).join('');
  assert.equal(text, 'Hello from the gateway.');
  await run.closeInput();
  await assertCleanEnd(run, s, 0);
});
