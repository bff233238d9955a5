import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { startFakePlatform } from './fake-platform.mjs';
import { makeHome, baseEnv, runRavo } from './helpers.mjs';

// A home signed in on `platform`, with the profile's API URL `apiUrl`.
function signedIn(platform, { apiUrl = platform.url, controlKeyId } = {}) {
  const home = makeHome();
  const cred = platform.addCredential(controlKeyId === undefined ? {} : { controlKeyId });
  const profile = { controlKey: cred.controlKey, runtimeKey: cred.runtimeKey, apiUrl, user: cred.user };
  if (cred.controlKeyId) profile.controlKeyId = cred.controlKeyId;
  home.writeConfig({ profiles: { local: profile } });
  return { home, cred };
}

test('logout revokes at once when the server answers', async () => {
  const platform = await startFakePlatform();
  const { home, cred } = signedIn(platform);
  const r = await runRavo(['logout'], baseEnv(home, platform));
  assert.equal(r.code, 0, r.stderr);
  assert.equal(r.stdout, 'Signed out.\n');
  assert.equal(r.stderr, '');
  assert.equal(platform.credentials.get(cred.controlKey).revoked, true);
  const config = home.readConfig();
  assert.deepEqual(config.profiles.local, { apiUrl: platform.url });
  assert.equal(config.pendingRevocations, undefined);
  home.cleanup();
  await platform.close();
});

test('logout with the server down queues the revocation; a later retry drains it', async () => {
  const platform = await startFakePlatform();
  // The credential was issued by a server that is gone.
  const { home, cred } = signedIn(platform, { apiUrl: 'http://127.0.0.1:1' });
  const down = await runRavo(['logout'], baseEnv(home, platform));
  assert.equal(down.code, 0, down.stderr);
  assert.equal(down.stdout, 'Signed out.\n');
  assert.equal(down.stderr, 'Remote revocation is pending and will retry on the next login or logout.\n');
  assert.equal(home.readConfig().pendingRevocations.length, 1);

  // Back up (at its new address): the queue is retried and emptied.
  const config = home.readConfig();
  config.pendingRevocations[0].apiUrl = platform.url;
  home.writeConfig(config);
  const json = await runRavo(['logout', '--retry-pending', '--json'], baseEnv(home, platform));
  const plain = await runRavo(['logout', '--retry-pending'], baseEnv(home, platform));
  assert.equal(json.stdout, '{"ok":true,"revocationPending":false}\n');
  assert.equal(plain.stdout, json.stdout);
  assert.equal(home.readConfig().pendingRevocations, undefined);
  assert.equal(platform.credentials.get(cred.controlKey).revoked, true);
  home.cleanup();
  await platform.close();
});

test('an unconfirmed revocation stays queued', async () => {
  const platform = await startFakePlatform();
  platform.override('POST', '/api/v1/cli/logout', { status: 200, body: { revoked: false } });
  const { home } = signedIn(platform);
  const r = await runRavo(['logout', '--json'], baseEnv(home, platform));
  assert.equal(r.code, 0);
  assert.equal(r.stdout, '{"legacyCredentialNotRevoked":false,"ok":true,"revocationPending":true}\n');
  assert.equal(home.readConfig().pendingRevocations.length, 1);
  home.cleanup();
  await platform.close();
});

test('an older credential without identity is only signed out locally', async () => {
  const platform = await startFakePlatform();
  const { home } = signedIn(platform, { controlKeyId: '' });
  const r = await runRavo(['logout'], baseEnv(home, platform));
  assert.equal(r.code, 0);
  assert.equal(r.stdout, 'Signed out.\n');
  assert.equal(r.stderr, 'This older credential cannot be revoked individually; only local sign-out was completed.\n');
  assert.equal(platform.requests.filter((q) => q.path === '/api/v1/cli/logout').length, 0);
  home.cleanup();
  await platform.close();
});

test('a host pinning another account changes nothing', async () => {
  const platform = await startFakePlatform();
  const { home } = signedIn(platform);
  const before = home.readConfig();
  const r = await runRavo(['logout', '--expected-app-user-id', 'someone-else'], baseEnv(home, platform));
  assert.equal(r.code, 1);
  assert.equal(r.stderr, 'Error: logout target changed\n');
  assert.deepEqual(home.readConfig(), before);
  home.cleanup();
  await platform.close();
});

test('logging out when signed out succeeds and still retries the queue', async () => {
  const platform = await startFakePlatform();
  const home = makeHome();
  const stale = platform.addCredential();
  home.writeConfig({ pendingRevocations: [{ apiUrl: platform.url, appUserId: stale.user.id, controlKeyId: stale.controlKeyId, controlKey: stale.controlKey }], profiles: {} });
  const r = await runRavo(['logout', '--json'], baseEnv(home, platform));
  assert.equal(r.code, 0, r.stderr);
  assert.equal(r.stdout, '{"legacyCredentialNotRevoked":false,"ok":true,"revocationPending":false}\n');
  assert.equal(platform.credentials.get(stale.controlKey).revoked, true);
  home.cleanup();
  await platform.close();
});

test('whoami emits no analytics', async () => {
  const platform = await startFakePlatform();
  const { home } = signedIn(platform);
  const capture = join(home.dir, 'capture.jsonl');
  const r = await runRavo(['whoami'], baseEnv(home, platform, { RAVO_ANALYTICS_CAPTURE_PATH: capture }));
  assert.equal(r.code, 0, r.stderr);
  assert.equal(existsSync(capture), false);
  assert.equal(platform.requests.filter((q) => q.path === '/api/v1/analytics/events').length, 0);
  home.cleanup();
  await platform.close();
});

test('an empty expectation is no expectation and the next flag stays a flag', async () => {
  for (const args of [['--expected-app-user-id=', '--json'], ['--expected-app-user-id', '', '--json'], ['--control-key-id=', '--json']]) {
    const platform = await startFakePlatform();
    const { home, cred } = signedIn(platform);
    const r = await runRavo(['logout', ...args], baseEnv(home, platform));
    assert.equal(r.code, 0, r.stderr);
    assert.equal(r.stdout, '{"legacyCredentialNotRevoked":false,"ok":true,"revocationPending":false}\n');
    assert.equal(platform.credentials.get(cred.controlKey).revoked, true);
    home.cleanup();
    await platform.close();
  }
});
