import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync, mkdirSync, chmodSync, existsSync, statSync, readdirSync, readlinkSync } from 'node:fs';
import { join } from 'node:path';
import { startFakePlatform } from './fake-platform.mjs';
import { makeHome, baseEnv, runRavo, startRavo, sleep } from './helpers.mjs';

const ATTEMPT = '0f8fad5b-d9cb-469f-a165-70867728950e';
const PERSISTED = 'MIRELO_ZUV_AUTH_COMPLETION\tcredentials_persisted';

// A stand-in for the system URL opener that records its arguments.
function fakeOpener(home) {
  const bin = join(home.dir, 'bin');
  mkdirSync(bin, { recursive: true });
  const log = join(home.dir, 'opened.log');
  writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\nfor a in "$@"; do printf '%s\\n' "$a" >> '${log}'; done\necho --- >> '${log}'\n`);
  chmodSync(join(bin, 'xdg-open'), 0o755);
  return {
    path: `${bin}:${process.env.PATH}`,
    calls() { return existsSync(log) ? readFileSync(log, 'utf8').split('---\n').filter(Boolean).map((c) => c.trimEnd().split('\n')) : []; },
  };
}

// The environment of a sign-in, with the recording URL opener on PATH.
function loginEnv(home, platform, extra = {}) {
  return baseEnv(home, platform, { PATH: fakeOpener(home).path, ...extra });
}

// A home already signed in with `cred` (the profile a failed attempt must restore).
function withPrevious(home, platform) {
  const cred = platform.addCredential();
  home.writeConfig({ profiles: { local: { controlKeyId: cred.controlKeyId, controlKey: cred.controlKey, runtimeKey: cred.runtimeKey, apiUrl: platform.url, user: cred.user } } });
  return cred;
}

async function waitFor(predicate, what) {
  for (let i = 0; i < 500; i++) { if (predicate()) return; await sleep(10); }
  throw new Error(`timed out waiting for ${what}`);
}

test('sign-in approved after a few polls', async () => {
  const platform = await startFakePlatform({ autoApproveAfterMs: 2200 });
  const home = makeHome();
  const opener = fakeOpener(home);
  const capture = join(home.dir, 'analytics.jsonl');
  const env = baseEnv(home, platform, {
    PATH: opener.path, RAVO_ANALYTICS_CAPTURE_PATH: capture,
    MIRELO_ZUV_AUTH_STAGE_FORMAT: 'jsonl-v1', MIRELO_ZUV_AUTH_ATTEMPT_ID: ATTEMPT,
  });
  const r = await runRavo(['login'], env);
  assert.equal(r.code, 0, r.stderr);
  const auth = platform.latestAuthorization();
  assert.ok(auth.polls >= 3, `polls: ${auth.polls}`);
  assert.equal(auth.completed, true);
  assert.deepEqual(auth.request, { capabilities: { completionReceipt: true }, cliVersion: '0.1.11', host: auth.request.host, profile: 'local' });

  const url = `${platform.url}/activate?code=ABCD-EFGH`;
  const human = r.stdout.split('\n').filter((l) => !l.startsWith('MIRELO_ZUV_AUTH_STAGE\t')).join('\n');
  assert.equal(human, `Open this URL to continue:\n${url}\n\nCode: ABCD-EFGH\nLogin successful for ada@example.com.\n`);
  const stages = r.stdout.split('\n').filter((l) => l.startsWith('MIRELO_ZUV_AUTH_STAGE\t')).map((l) => JSON.parse(l.slice(22)));
  assert.deepEqual(stages.map((s) => `${s.stage}/${s.result}`), [
    'attempt_started/started', 'device_auth_create_result/success', 'activation_ready/success', 'browser_open_result/success',
    'device_authorization_result/success', 'token_exchange_result/success', 'credential_persist_result/success',
  ]);
  assert.ok(stages.every((s) => s.schema_version === 1 && s.auth_attempt_id === ATTEMPT));
  await waitFor(() => opener.calls().length === 1, 'the browser');
  assert.deepEqual(opener.calls(), [[url]]);

  const profile = home.readConfig().profiles.local;
  assert.equal(profile.pendingLogin, undefined);
  assert.equal(profile.user.email, 'ada@example.com');
  assert.equal(statSync(home.config).mode & 0o777, 0o600);

  const events = readFileSync(capture, 'utf8').trim().split('\n').map((l) => JSON.parse(l).events[0]);
  assert.deepEqual(events.map((e) => e.common.eventName), ['cli_command', 'oauth_result', 'cli_command_result']);
  assert.equal(events[1].payload.result, 'success');
  assert.equal(events[2].payload.command, 'oauth_login');
  // The sign-in result is delivered to the platform before the process exits.
  assert.ok(platform.analytics.some((e) => e.events[0].common.eventName === 'oauth_result'));
  home.cleanup();
  await platform.close();
});

test('denied and expired authorizations fail with their messages', async () => {
  for (const [status, message] of [['cancelled', 'device authorization was cancelled'], ['expired', 'device authorization expired']]) {
    const platform = await startFakePlatform();
    const home = makeHome();
    const before = withPrevious(home, platform);
    const original = readFileSync(home.config, 'utf8');
    const run = startRavo(['login'], loginEnv(home, platform));
    run.child.stdin.end();
    await waitFor(() => platform.latestAuthorization()?.polls >= 1, 'the first poll');
    platform.setStatus(platform.latestAuthorization().deviceId, status);
    const r = await run.exited;
    assert.equal(r.code, 1);
    assert.equal(r.stderr.split('\n').filter((l) => l.startsWith('Error:')).join('\n'), `Error: ${message}`);
    assert.equal(platform.latestAuthorization().cancelled, true);
    assert.equal(readFileSync(home.config, 'utf8'), original, 'the previous profile is untouched');
    assert.equal(platform.credentials.get(before.controlKey).revoked, false);
    home.cleanup();
    await platform.close();
  }
});

test('the host accepts the saved credentials over standard input', async () => {
  const platform = await startFakePlatform({ autoApproveAfterMs: 0 });
  const home = makeHome();
  const run = startRavo(['login', '--completion-receipt', 'stdin-v1'], loginEnv(home, platform));
  await run.waitForLine((l) => l === 'MIRELO_ZUV_AUTH_COMPLETION\tstdin-v1');
  await run.waitForLine((l) => l === PERSISTED);
  // Until the host answers, the profile is pending and unusable.
  assert.ok(home.readConfig().profiles.local.pendingLogin);
  assert.equal(platform.latestAuthorization().completed, false);
  run.child.stdin.write('credentials_accepted\n');
  const r = await run.exited;
  assert.equal(r.code, 0, r.stderr);
  assert.match(r.stdout, /Login successful for ada@example.com\.\n$/);
  assert.equal(platform.latestAuthorization().completed, true);
  assert.equal(home.readConfig().profiles.local.pendingLogin, undefined);
  home.cleanup();
  await platform.close();
});

test('a host refusal rolls back to the previous profile and revokes the new credential', async () => {
  const platform = await startFakePlatform({ autoApproveAfterMs: 0 });
  const home = makeHome();
  const previous = withPrevious(home, platform);
  const run = startRavo(['login', '--completion-receipt', 'stdin-v1'], loginEnv(home, platform));
  await run.waitForLine((l) => l === PERSISTED);
  run.child.stdin.write('credentials_rejected\n');
  const r = await run.exited;
  assert.equal(r.code, 1);
  assert.equal(r.stderr, 'Error: daemon did not accept the saved credentials\n');
  const auth = platform.latestAuthorization();
  assert.equal(auth.cancelled, true);
  assert.equal(platform.credentials.get(auth.credential.controlKey).revoked, true);
  const config = home.readConfig();
  assert.equal(config.profiles.local.controlKey, previous.controlKey);
  assert.equal(config.pendingRevocations, undefined, 'the revocation went through at once');
  home.cleanup();
  await platform.close();
});

test('a host that never answers lets the attempt time out', async () => {
  const platform = await startFakePlatform({ autoApproveAfterMs: 0, expiresInMs: 2500 });
  const home = makeHome();
  const run = startRavo(['login', '--completion-receipt', 'stdin-v1'], loginEnv(home, platform));
  await run.waitForLine((l) => l === PERSISTED);
  const r = await run.exited;
  assert.equal(r.code, 1);
  assert.equal(r.stderr, 'Error: daemon credential acceptance timed out\n');
  assert.equal(home.hasConfig() ? home.readConfig().profiles.local : undefined, undefined);
  home.cleanup();
  await platform.close();
});

test('Ctrl-C after the credentials were saved restores the profile and queues the revocation', async () => {
  const platform = await startFakePlatform({ autoApproveAfterMs: 0 });
  platform.override('POST', '/api/v1/cli/logout', { status: 503, body: { error: 'unavailable' } });
  const home = makeHome();
  const previous = withPrevious(home, platform);
  const run = startRavo(['login', '--completion-receipt', 'stdin-v1'], loginEnv(home, platform));
  await run.waitForLine((l) => l === PERSISTED);
  run.child.kill('SIGINT');
  const r = await run.exited;
  assert.equal(r.code, 130);
  assert.equal(r.stderr, '');
  const auth = platform.latestAuthorization();
  assert.equal(auth.cancelled, true);
  const config = home.readConfig();
  assert.equal(config.profiles.local.controlKey, previous.controlKey);
  assert.deepEqual(config.pendingRevocations.map((p) => p.controlKeyId), [auth.credential.controlKeyId]);
  home.cleanup();
  await platform.close();
});

test('a second Ctrl-C during the roll-back ends the process at once', async () => {
  const platform = await startFakePlatform();
  let cancelArrived;
  const cancelSeen = new Promise((r) => { cancelArrived = r; });
  const home = makeHome();
  const run = startRavo(['login'], loginEnv(home, platform));
  run.child.stdin.end();
  await waitFor(() => platform.latestAuthorization()?.polls >= 1, 'the first poll');
  const { deviceId } = platform.latestAuthorization();
  platform.override('POST', `/api/v1/cli/device-authorizations/${deviceId}/cancel`, () => cancelArrived());
  run.child.kill('SIGINT');
  await cancelSeen; // the roll-back is waiting on a cancellation that never answers
  run.child.kill('SIGINT');
  const r = await run.exited;
  assert.equal(r.signal, 'SIGINT');
  home.cleanup();
  await platform.close();
});

test('an analytics endpoint that never answers does not hold the exit', async () => {
  const platform = await startFakePlatform({ autoApproveAfterMs: 0 });
  const pending = [];
  platform.override('POST', '/api/v1/analytics/events', (req, res) => { pending.push(res); });
  const home = makeHome();
  const r = await runRavo(['login'], loginEnv(home, platform));
  assert.equal(r.code, 0, r.stderr);
  // The process is gone while its sign-in result still waits for an answer.
  assert.ok(pending.length >= 1);
  for (const res of pending) res.destroy();
  home.cleanup();
  await platform.close();
});

test('secrets never leave config.json', async () => {
  const platform = await startFakePlatform({ autoApproveAfterMs: 0 });
  const home = makeHome();
  const capture = join(home.dir, 'analytics.jsonl');
  const env = loginEnv(home, platform, { RAVO_ANALYTICS_CAPTURE_PATH: capture, MIRELO_ZUV_AUTH_STAGE_FORMAT: 'jsonl-v1', MIRELO_ZUV_AUTH_ATTEMPT_ID: ATTEMPT });
  const outputs = [];
  const run = startRavo(['login', '--completion-receipt', 'stdin-v1'], env);
  await run.waitForLine((l) => l === PERSISTED);
  run.child.stdin.write('credentials_accepted\n');
  outputs.push(await run.exited);
  outputs.push(await runRavo(['auth', 'status'], env));
  outputs.push(await runRavo(['logout'], env));
  const produced = [...outputs.flatMap((o) => [o.stdout, o.stderr]), readFileSync(capture, 'utf8'),
    ...platform.requests.filter((q) => q.path === '/api/v1/analytics/events').map((q) => q.body)].join('\n');
  assert.ok(platform.issuedSecrets.length >= 3);
  for (const secret of platform.issuedSecrets) assert.equal(produced.includes(secret), false, 'a secret leaked');
  home.cleanup();
  await platform.close();
});

test('an activation URL that is not a web address is shown but not opened', async () => {
  const platform = await startFakePlatform({ autoApproveAfterMs: 0 });
  const home = makeHome();
  const opener = fakeOpener(home);
  platform.override('POST', '/api/v1/cli/device-authorizations', (req, res) => {
    const deviceId = 'dev-hostile';
    platform.authorizations.set(deviceId, { deviceId, deviceSecret: 's', status: 'approved', credential: platform.addCredential(), expiresAt: new Date(Date.now() + 60000).toISOString(), polls: 0 });
    res.writeHead(201, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ capabilities: { completionReceipt: true }, deviceId, userCode: 'C', deviceSecret: 's', activationUrl: '--help file:///etc/passwd', pollIntervalSeconds: 1, status: 'pending', expiresAt: new Date(Date.now() + 60000).toISOString() }));
  }, 1);
  const r = await runRavo(['login'], baseEnv(home, platform, { PATH: opener.path }));
  assert.equal(r.code, 0, r.stderr);
  assert.match(r.stdout, /^Open this URL to continue:\n--help file:\/\/\/etc\/passwd\n/);
  assert.match(r.stderr, /^Warning: could not open browser automatically: open browser: /);
  await sleep(200);
  assert.deepEqual(opener.calls(), []);
  home.cleanup();
  await platform.close();
});

test('malformed or hostile answers leave config.json as it was', async () => {
  const create = '/api/v1/cli/device-authorizations';
  const cases = [
    { path: create, answer: { status: 201, body: { deviceId: 'd', userCode: 'u', deviceSecret: 's', pollIntervalSeconds: 1 } }, err: 'Error: start device authorization: device authorization response missing required fields' },
    { path: create, answer: { status: 201, body: { deviceId: 'd', userCode: 'u', deviceSecret: 's', activationUrl: 'https://x', pollIntervalSeconds: 0 } }, err: 'Error: start device authorization: device authorization response pollIntervalSeconds must be positive' },
    { path: create, answer: { status: 201, body: { deviceId: 7 } }, err: 'Error: start device authorization: decode response JSON: json: cannot unmarshal number into field CreateDeviceAuthorizationResponse.deviceId of type string' },
    { path: create, answer: { status: 201, body: `{"deviceId":"${'x'.repeat(4 * 1024 * 1024)}` }, err: 'Error: start device authorization: decode response JSON: unexpected end of JSON input' },
    { path: create, answer: { status: 500, body: '<html>oops</html>' }, err: 'Error: start device authorization: API request failed with status 500' },
    { token: { status: 200, body: { status: 'approved', controlKey: 'k', runtimeKey: 'r', controlKeyId: 'i' } }, err: 'Error: approved token response missing user' },
    { token: { status: 200, body: { status: 'approved', controlKey: 'k', runtimeKey: 'r', controlKeyId: 'i', user: { id: 'u', email: 'e' }, apiUrl: 'not a url' } }, err: 'Error: approved token response apiUrl: is invalid' },
    { token: { status: 200, body: { status: 'approved', controlKey: 'k', runtimeKey: 'r', user: { id: 'u', email: 'e' } } }, err: 'Error: device credentials missing their revocation identity' },
    { token: { status: 200, body: { status: ['approved'] } }, err: 'Error: poll device authorization token: decode response JSON: json: cannot unmarshal array into field TokenResponse.status of type string' },
  ];
  for (const c of cases) {
    const platform = await startFakePlatform();
    const home = makeHome();
    withPrevious(home, platform);
    const original = readFileSync(home.config, 'utf8');
    if (c.path) platform.override('POST', c.path, c.answer, 1);
    if (c.token) {
      // Polls after the first (pending) one get the scripted answer.
      const run = startRavo(['login'], loginEnv(home, platform));
      run.child.stdin.end();
      await waitFor(() => platform.latestAuthorization(), 'the authorization');
      platform.override('POST', `/api/v1/cli/device-authorizations/${platform.latestAuthorization().deviceId}/token`, c.token);
      const r = await run.exited;
      assert.equal(r.code, 1);
      assert.equal(r.stderr.split('\n').filter((l) => l.startsWith('Error:')).join('\n'), c.err);
    } else {
      const r = await runRavo(['login'], loginEnv(home, platform));
      assert.equal(r.code, 1);
      assert.equal(r.stderr, `${c.err}\n`);
    }
    assert.equal(readFileSync(home.config, 'utf8'), original, c.err);
    assert.deepEqual(home.leftovers(), []);
    home.cleanup();
    await platform.close();
  }
});

test('the browser opener gets none of our streams or descriptors', async () => {
  const platform = await startFakePlatform({ autoApproveAfterMs: 0 });
  const home = makeHome();
  const bin = join(home.dir, 'bin');
  mkdirSync(bin, { recursive: true });
  const pidFile = join(home.dir, 'leftover.pid');
  // An opener that talks and leaves a process behind, as real ones do.
  writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\necho opener-stdout\necho opener-stderr >&2\nsleep 600 &\necho $! > '${pidFile}'\n`);
  chmodSync(join(bin, 'xdg-open'), 0o755);
  const env = baseEnv(home, platform, { PATH: `${bin}:${process.env.PATH}`, MIRELO_ZUV_AUTH_STAGE_FORMAT: 'jsonl-v1', MIRELO_ZUV_AUTH_ATTEMPT_ID: ATTEMPT });
  const run = startRavo(['login'], env);
  run.child.stdin.end();
  const exit = new Promise((r) => run.child.on('exit', r));
  assert.equal(await exit, 0);
  await waitFor(() => existsSync(pidFile) && readFileSync(pidFile, 'utf8').endsWith('\n'), 'the opener');
  const leftover = Number(readFileSync(pidFile, 'utf8'));
  const fds = Object.fromEntries(readdirSync(`/proc/${leftover}/fd`).map((fd) => [fd, readlinkSync(`/proc/${leftover}/fd/${fd}`)]));
  process.kill(leftover);
  // Our stdout and stderr pipes or a socket here would hold the host's end of file open.
  assert.deepEqual({ 0: fds[0], 1: fds[1], 2: fds[2] }, { 0: '/dev/null', 1: '/dev/null', 2: '/dev/null' });
  assert.deepEqual(Object.values(fds).filter((t) => /^(pipe|socket):/.test(t)), []);
  const r = await run.exited;
  assert.doesNotMatch(r.stdout, /opener/);
  assert.doesNotMatch(r.stderr, /opener/);
  assert.match(r.stdout, /Login successful for ada@example.com\.\n$/);
  home.cleanup();
  await platform.close();
});

test('an empty completion receipt is the interactive sign-in, in either spelling', async () => {
  for (const args of [['--completion-receipt='], ['--completion-receipt', '']]) {
    const platform = await startFakePlatform({ autoApproveAfterMs: 0 });
    const home = makeHome();
    const r = await runRavo(['login', ...args], loginEnv(home, platform));
    assert.equal(r.code, 0, r.stderr);
    assert.doesNotMatch(r.stdout, /MIRELO_ZUV_AUTH_COMPLETION/);
    assert.match(r.stdout, /Login successful for ada@example.com\.\n$/);
    home.cleanup();
    await platform.close();
  }
});

test('Ctrl-C while a poll is in flight is a cancellation, not a network error', async () => {
  for (const completionReceipt of [false, true]) {
    const platform = await startFakePlatform({ completionReceipt });
    const home = makeHome();
    const capture = join(home.dir, 'analytics.jsonl');
    const run = startRavo(['login'], loginEnv(home, platform, {
      RAVO_ANALYTICS_CAPTURE_PATH: capture, MIRELO_ZUV_AUTH_STAGE_FORMAT: 'jsonl-v1', MIRELO_ZUV_AUTH_ATTEMPT_ID: ATTEMPT,
    }));
    run.child.stdin.end();
    await waitFor(() => platform.latestAuthorization(), 'the authorization');
    let arrived;
    const inFlight = new Promise((r) => { arrived = r; });
    platform.override('POST', `/api/v1/cli/device-authorizations/${platform.latestAuthorization().deviceId}/token`, () => arrived());
    await inFlight;
    run.child.kill('SIGINT');
    const r = await run.exited;
    assert.equal(r.code, 130, r.stderr);
    assert.equal(r.stderr, '');
    const stages = r.stdout.split('\n').filter((l) => l.startsWith('MIRELO_ZUV_AUTH_STAGE\t')).map((l) => JSON.parse(l.slice(22)).stage);
    assert.deepEqual(stages, ['attempt_started', 'device_auth_create_result', 'activation_ready', 'browser_open_result']);
    const events = readFileSync(capture, 'utf8').trim().split('\n').map((l) => JSON.parse(l).events[0]);
    assert.deepEqual(events.map((e) => e.common.eventName), ['cli_command', 'cli_command_result']);
    assert.equal(events[1].payload.errorMessage, 'context canceled');
    home.cleanup();
    await platform.close();
  }
});
