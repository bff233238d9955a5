// The profile store as separate ravo processes meet it: sign-ins and
// sign-outs racing on one state directory, and state files that are not
// what they seem.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync, mkdirSync, chmodSync, existsSync, readdirSync, symlinkSync, readFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { startFakePlatform } from './fake-platform.mjs';
import { makeHome, baseEnv, runRavo, startRavo, sleep } from './helpers.mjs';

// An environment whose URL opener does nothing.
function quietEnv(home, platform) {
  const bin = join(home.dir, 'bin');
  mkdirSync(bin, { recursive: true });
  writeFileSync(join(bin, 'xdg-open'), '#!/bin/sh\nexit 0\n');
  chmodSync(join(bin, 'xdg-open'), 0o755);
  return baseEnv(home, platform, { PATH: `${bin}:${process.env.PATH}` });
}

// Every control key the file still holds: the profiles and what their pending
// sign-ins would restore.
function keysInFile(home) {
  if (!home.hasConfig()) return { held: new Set(), queued: new Set() };
  const file = home.readConfig();
  const held = new Set();
  for (let p of Object.values(file.profiles)) {
    while (p) {
      if (p.controlKey) held.add(p.controlKey);
      p = p.pendingLogin?.previous;
    }
  }
  return { held, queued: new Set((file.pendingRevocations || []).map((r) => r.controlKey)) };
}

// No credential the platform issued may be live and forgotten: it is in the
// file, queued for revocation, or revoked.
function assertNoCredentialLost(platform, home, round, except = []) {
  const { held, queued } = keysInFile(home);
  for (const [key, cred] of platform.credentials) {
    if (except.includes(key)) continue;
    assert.ok(held.has(key) || queued.has(key) || cred.revoked, `round ${round}: ${cred.controlKeyId} is live but forgotten`);
  }
  assert.deepEqual(home.leftovers(), [], `round ${round}: temp files left`);
  assert.ok(!existsSync(`${home.config}.lock`), `round ${round}: lock file left`);
}

test('two sign-ins at once: one wins, neither loses a credential or fails after the server completed it', { timeout: 120000 }, async () => {
  for (let round = 0; round < 4; round++) {
    // Approved on the second poll, a second after each started: both have
    // read the empty profile by then, and their saves meet.
    const platform = await startFakePlatform({ autoApproveAfterMs: 300 });
    const home = makeHome();
    const env = quietEnv(home, platform);
    const results = await Promise.all([runRavo(['login'], env), runRavo(['login'], env)]);

    const succeeded = results.filter((r) => r.code === 0);
    assert.ok(succeeded.length >= 1, results.map((r) => r.stderr).join('\n'));
    for (const r of results.filter((x) => x.code !== 0)) {
      assert.equal(r.code, 1);
      assert.equal(r.stderr, 'Error: credentials were issued but could not be saved: another login saved its credentials first\n');
    }
    const completed = [...platform.authorizations.values()].filter((a) => a.completed);
    assert.equal(completed.length, succeeded.length, `round ${round}: a sign-in failed after the server completed it`);
    assertNoCredentialLost(platform, home, round);
    // The winner is signed in and nothing waits for confirmation.
    const profile = home.readConfig().profiles.local;
    assert.ok(profile.controlKey && !profile.pendingLogin);
    assert.equal(platform.credentials.get(profile.controlKey).revoked, false);
    await platform.close();
    home.cleanup();
  }
});

test('a sign-out landing on a sign-in loses no credential', { timeout: 120000 }, async () => {
  for (let round = 0; round < 8; round++) {
    const platform = await startFakePlatform({ autoApproveAfterMs: 0 });
    const home = makeHome();
    const env = quietEnv(home, platform);
    const old = platform.addCredential();
    home.writeConfig({ profiles: { local: { controlKeyId: old.controlKeyId, controlKey: old.controlKey, runtimeKey: old.runtimeKey, apiUrl: platform.url, user: old.user } } });

    const login = runRavo(['login'], env);
    await sleep(round * 10);
    // Pinned to the old credential: it succeeds only by signing that one out.
    const logout = await runRavo(['logout', '--expected-app-user-id', old.user.id, '--control-key-id', old.controlKeyId], env);
    const signIn = await login;
    assert.equal(signIn.code, 0, signIn.stderr);
    assert.ok(logout.code === 0 || logout.stderr === 'Error: logout target changed\n', logout.stderr);
    // A sign-in that completes over a profile drops what it replaced; only a
    // sign-out that lost to the sign-in leaves the old key to that.
    const replacedBySignIn = logout.code !== 0;
    assertNoCredentialLost(platform, home, round, replacedBySignIn ? [old.controlKey] : []);
    await platform.close();
    home.cleanup();
  }
});

test('signing out of a pending sign-in revokes its credential and the one it would restore', { timeout: 120000 }, async () => {
  const platform = await startFakePlatform();
  const home = makeHome();
  const env = quietEnv(home, platform);
  const before = platform.addCredential();
  const pending = platform.addCredential();
  const profile = (c) => ({ controlKeyId: c.controlKeyId, controlKey: c.controlKey, runtimeKey: c.runtimeKey, apiUrl: platform.url, user: c.user });
  home.writeConfig({ profiles: { local: { pendingLogin: { deviceId: 'dev-1', deviceSecret: 'secret', expiresAt: new Date(Date.now() + 600000).toISOString(), previous: profile(before) }, ...profile(pending) } } });

  const r = await runRavo(['logout', '--json'], env);
  assert.equal(r.code, 0, r.stderr);
  assert.equal(r.stdout, '{"legacyCredentialNotRevoked":false,"ok":true,"revocationPending":false}\n');
  assert.equal(platform.credentials.get(pending.controlKey).revoked, true);
  assert.equal(platform.credentials.get(before.controlKey).revoked, true);
  assert.deepEqual(home.readConfig(), { profiles: { local: { apiUrl: platform.url } } });
  await platform.close();
  home.cleanup();
});

test('a sign-in another ravo login resumed and completed is not undone by the one that started it', { timeout: 120000 }, async () => {
  const platform = await startFakePlatform({ autoApproveAfterMs: 0 });
  const home = makeHome();
  const env = quietEnv(home, platform);
  // The host's sign-in saves its credential pending and waits for the host.
  const host = startRavo(['login', '--completion-receipt', 'stdin-v1'], env);
  await host.waitForLine((l) => l === 'MIRELO_ZUV_AUTH_COMPLETION\tcredentials_persisted');
  // Meanwhile a sign-in at a terminal resumes it and completes it.
  const terminal = await runRavo(['login'], env);
  assert.equal(terminal.code, 0, terminal.stderr);
  assert.match(terminal.stdout, /^Login successful for ada@example\.com\.\n$/);
  // Then the host refuses: its roll-back must leave the completed sign-in.
  host.child.stdin.end('no\n');
  const refused = await host.exited;
  assert.equal(refused.code, 1);
  const { credential } = platform.latestAuthorization();
  const config = home.readConfig();
  const { revoked } = platform.credentials.get(credential.controlKey);
  await platform.close();
  home.cleanup();
  assert.equal(config.profiles.local?.controlKey, credential.controlKey);
  assert.equal(config.profiles.local.pendingLogin, undefined);
  assert.equal(revoked, false);
  assert.equal(config.pendingRevocations, undefined);
});

test('state files that are not what they seem: clear errors, no hang, no leftovers', { timeout: 120000 }, async () => {
  const home = makeHome();
  mkdirSync(home.zuvHome, { recursive: true, mode: 0o700 });
  const env = baseEnv(home, null);

  // A FIFO nobody writes to and a link to a device are refused before reading.
  execFileSync('mkfifo', ['-m', '600', home.config]);
  let r = await runRavo(['logout'], env);
  assert.equal(r.code, 1);
  assert.equal(r.stderr, `Error: read config: ${home.config} is not a regular file\n`);
  execFileSync('rm', [home.config]);
  symlinkSync('/dev/zero', home.config);
  r = await runRavo(['logout'], env);
  assert.equal(r.stderr, `Error: read config: ${home.config} is not a regular file\n`);
  execFileSync('rm', [home.config]);

  // A document followed by a NUL and garbage is not silently truncated.
  const signedIn = { profiles: { local: { controlKeyId: 'ck-1', controlKey: 'k1', runtimeKey: 'r1', user: { id: 'u-1', email: 'ada@example.com' } } } };
  home.writeConfig(`${JSON.stringify(signedIn)}\u0000garbage`);
  r = await runRavo(['logout'], env);
  assert.equal(r.stderr, `Error: parse config JSON: invalid JSON at offset ${JSON.stringify(signedIn).length + 1}\n`);
  assert.ok(readFileSync(home.config, 'utf8').endsWith('garbage'));

  // A save interrupted by a kill left a temp file holding a key; the next save removes it.
  home.writeConfig(signedIn);
  writeFileSync(join(home.zuvHome, 'config-Xy12ab.tmp'), JSON.stringify(signedIn), { mode: 0o600 });
  r = await runRavo(['logout'], env);
  assert.equal(r.code, 0, r.stderr);
  assert.deepEqual(readdirSync(home.zuvHome), ['config.json']);
  home.cleanup();
});
