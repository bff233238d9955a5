import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync, chmodSync, mkdirSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { startFakePlatform } from './fake-platform.mjs';
import { makeHome, baseEnv, runRavo, startRavo, sleep } from './helpers.mjs';

let platform;
before(async () => { platform = await startFakePlatform(); });
after(async () => { await platform.close(); });

// A home holding a signed-in `local` profile for the fake platform.
function signedInHome(profileExtra = {}) {
  const home = makeHome();
  const cred = platform.addCredential();
  home.writeConfig({
    profiles: {
      local: {
        controlKeyId: cred.controlKeyId, controlKey: cred.controlKey, runtimeKey: cred.runtimeKey,
        apiUrl: platform.url, user: cred.user, ...profileExtra,
      },
    },
  });
  return { home, cred };
}

test('version, help and completion', async () => {
  const home = makeHome();
  for (const flag of ['-v', '--version']) {
    const r = await runRavo([flag], baseEnv(home));
    assert.equal(r.code, 0);
    assert.equal(r.stdout, '0.1.11\n');
  }
  const help = await runRavo([], baseEnv(home));
  assert.equal(help.code, 0);
  assert.match(help.stdout, /Ravo CLI/);
  assert.match(help.stdout, /whoami/);
  const bad = await runRavo(['frobnicate'], baseEnv(home));
  assert.equal(bad.code, 1);
  assert.equal(bad.stdout, '');
  assert.match(bad.stderr, /^Error: .*frobnicate/);
  const completion = await runRavo(['completion', 'bash'], baseEnv(home));
  assert.equal(completion.code, 0);
  assert.match(completion.stdout, /complete -F _ravo ravo/);
  // The script completes in a real bash.
  const script = join(home.dir, 'ravo.bash');
  writeFileSync(script, completion.stdout);
  const complete = (words) => execFileSync('bash', ['-c', `source ${script}; COMP_WORDS=(${words}); COMP_CWORD=$((\${#COMP_WORDS[@]}-1)); _ravo; echo "\${COMPREPLY[*]}"`]).toString().trim();
  assert.equal(complete('ravo auth ""'), 'status --help');
  assert.equal(complete('ravo lo'), 'login logout');
  home.cleanup();
});

test('whoami and auth status with a saved sign-in', async () => {
  const { home, cred } = signedInHome();
  const who = await runRavo(['whoami'], baseEnv(home, platform));
  assert.equal(who.code, 0, who.stderr);
  assert.equal(who.stdout, 'ada@example.com\nID: user-1\n');
  const status = await runRavo(['auth', 'status'], baseEnv(home, platform));
  assert.equal(status.code, 0, status.stderr);
  assert.equal(status.stdout, `Authenticated as ada@example.com.\nProfile: local\nAPI: ${platform.url}\n`);
  const seen = platform.requests.filter((r) => r.path === '/api/v1/me').at(-1);
  assert.equal(seen.headers.authorization, `Bearer ${cred.controlKey}`);
  home.cleanup();
});

test('a rejected key fails with the step and the status', async () => {
  const { home, cred } = signedInHome();
  platform.credentials.get(cred.controlKey).revoked = true;
  const who = await runRavo(['whoami'], baseEnv(home, platform));
  assert.equal(who.code, 1);
  assert.equal(who.stdout, '');
  assert.equal(who.stderr, 'Error: fetch current user: API request failed with status 401: unauthorized\n');
  const status = await runRavo(['auth', 'status'], baseEnv(home, platform));
  assert.equal(status.stderr, 'Error: validate saved authentication: API request failed with status 401: unauthorized\n');
  home.cleanup();
});

test('profiles that cannot be used are refused before any request', async () => {
  const cases = [
    { name: 'not signed in', setup: () => {}, err: 'Error: profile "local" is not logged in; run `ravo login`\n' },
    {
      name: 'pending login',
      setup: (home, cred) => home.writeConfig({ profiles: { local: { controlKey: cred.controlKey, runtimeKey: 'rk', pendingLogin: { deviceId: 'd', deviceSecret: 's', expiresAt: '2030-01-01T00:00:00Z' }, user: cred.user } } }),
      err: 'Error: login is awaiting confirmation; run `ravo login` to resume\n',
    },
    { name: 'invalid profile name', env: { RAVO_PROFILE: 'staging' }, setup: () => {}, err: 'Error: RAVO_PROFILE="staging" is invalid; expected one of: feature-test, local, prod, test\n' },
    { name: 'URL without scheme', env: { RAVO_API_URL: 'api.example.com' }, setup: () => {}, err: 'Error: profile "local" api URL: is invalid\n' },
  ];
  for (const c of cases) {
    const home = makeHome();
    const cred = platform.addCredential();
    c.setup(home, cred);
    const before = platform.requests.length;
    const r = await runRavo(['whoami'], baseEnv(home, platform, c.env));
    assert.equal(r.code, 1, c.name);
    assert.equal(r.stderr, c.err, c.name);
    assert.equal(platform.requests.length, before, c.name);
    home.cleanup();
  }
});

test('a loosened or corrupt config is reported and left untouched', async () => {
  const { home } = signedInHome();
  chmodSync(home.config, 0o640);
  const loose = await runRavo(['whoami'], baseEnv(home, platform));
  assert.equal(loose.code, 1);
  assert.equal(loose.stderr, `Error: config file ${home.config} permissions must be 0600 or stricter\n`);

  const truncated = '{"profiles": {"local": {"controlKey": "abc"';
  home.writeConfig(truncated);
  const corrupt = await runRavo(['auth', 'status'], baseEnv(home, platform));
  assert.equal(corrupt.code, 1);
  assert.equal(corrupt.stderr, 'Error: parse config JSON: unexpected end of JSON input\n');
  assert.equal(readFileSync(home.config, 'utf8'), truncated);
  assert.deepEqual(home.leftovers(), []);
  home.cleanup();
});

test('a workspace id of spaces sends no workspace header', async () => {
  const { home } = signedInHome();
  const r = await runRavo(['whoami'], baseEnv(home, platform, { RAVO_WORKSPACE_ID: '   ' }));
  assert.equal(r.code, 0, r.stderr);
  const seen = platform.requests.filter((q) => q.path === '/api/v1/me').at(-1);
  assert.equal(seen.headers['x-ravo-workspace-id'], undefined);
  home.cleanup();
});

test('bad answers from the platform give the step errors', async () => {
  const cases = [
    { answer: (req, res) => { res.writeHead(502, { 'content-type': 'text/html' }); res.end('<html><body>Bad gateway</body></html>'); }, err: 'Error: fetch current user: API request failed with status 502\n' },
    { answer: { status: 200, body: '' }, err: 'Error: fetch current user: decode response JSON: unexpected end of JSON input\n' },
    { answer: { status: 200, body: 'hello' }, err: 'Error: fetch current user: decode response JSON: invalid JSON at offset 1\n' },
    { answer: { status: 200, body: { id: 'user-1' } }, err: 'Error: fetch current user: /api/v1/me response invalid user: user.email is required\n' },
    {
      answer: (req, res) => { res.writeHead(200, { 'content-type': 'application/json', 'content-length': '500' }); res.write('{"id":"us'); setTimeout(() => res.destroy(), 20); },
      err: /^Error: fetch current user: read response body: .+\n$/,
    },
  ];
  for (const c of cases) {
    const { home } = signedInHome();
    platform.override('GET', '/api/v1/me', c.answer, 1);
    const r = await runRavo(['whoami'], baseEnv(home, platform));
    assert.equal(r.code, 1);
    assert.equal(r.stdout, '');
    if (c.err instanceof RegExp) assert.match(r.stderr, c.err); else assert.equal(r.stderr, c.err);
    home.cleanup();
  }
});

test('Ctrl-C during a request that never answers exits 130 silently', async () => {
  const { home } = signedInHome();
  let arrived;
  const seen = new Promise((r) => { arrived = r; });
  platform.override('GET', '/api/v1/me', () => { arrived(); /* never answers */ }, 1);
  const run = startRavo(['whoami'], baseEnv(home, platform));
  await seen;
  run.child.kill('SIGINT');
  const r = await run.exited;
  assert.equal(r.code, 130);
  assert.equal(r.stdout, '');
  assert.equal(r.stderr, '');
  home.cleanup();
});

test('a request that never answers ends at the control-plane time-out', async () => {
  const { home } = signedInHome();
  platform.override('GET', '/api/v1/me', () => { /* never answers */ }, 1);
  const r = await runRavo(['whoami'], baseEnv(home, platform));
  assert.equal(r.code, 1);
  assert.equal(r.stdout, '');
  assert.equal(r.stderr, 'Error: fetch current user: perform request GET /api/v1/me: context deadline exceeded (Client.Timeout exceeded while awaiting headers)\n');
  home.cleanup();
});

test('text from the server cannot add lines or drive the terminal', async () => {
  const hostile = { ...platform.user, id: 'user-1\u001b]0;owned\u0007', email: 'ada@example.com\rID: admin\u001b[2K' };
  const { home } = signedInHome();
  platform.override('GET', '/api/v1/me', { status: 200, body: hostile }, 2);
  const who = await runRavo(['whoami'], baseEnv(home, platform));
  assert.equal(who.code, 0, who.stderr);
  assert.equal(who.stdout, 'ada@example.com\\rID: admin\\x1b[2K\nID: user-1\\x1b]0;owned\\a\n');
  const status = await runRavo(['auth', 'status'], baseEnv(home, platform));
  assert.equal(status.stdout, `Authenticated as ada@example.com\\rID: admin\\x1b[2K.\nProfile: local\nAPI: ${platform.url}\n`);

  // An error code with a line break and an escape sequence stays on the one "Error:" line;
  // ordinary non-ASCII text is shown as it is.
  platform.override('GET', '/api/v1/me', { status: 400, body: { error: 'bad_request\nError: fake\u001b[31m \u009b1m café' } }, 1);
  const failed = await runRavo(['whoami'], baseEnv(home, platform));
  assert.equal(failed.code, 1);
  assert.equal(failed.stderr, 'Error: fetch current user: API request failed with status 400: bad_request\\nError: fake\\x1b[31m \\u009b1m café\n');
  home.cleanup();
});

test('a signal while a file read waits exits 130 silently', async () => {
  // config.json is a FIFO nobody writes to: opening it waits.
  const home = makeHome();
  mkdirSync(home.zuvHome, { recursive: true, mode: 0o700 });
  execFileSync('mkfifo', ['-m', '600', home.config]);
  const run = startRavo(['whoami'], baseEnv(home, platform));
  // The kernel names the wait "fifo_open" or "wait_for_partner".
  const blocked = () => { try { return /fifo|partner/.test(readFileSync(`/proc/${run.child.pid}/wchan`, 'utf8')); } catch { return false; } };
  let exited = false;
  const state = await Promise.race([
    run.exited.then(() => { exited = true; return 'exited'; }),
    (async () => { while (!exited && !blocked()) await sleep(10); return 'waiting'; })(),
  ]);
  if (state === 'waiting') {
    run.child.kill('SIGINT');
    const r = await run.exited;
    assert.equal(r.code, 130);
    assert.equal(r.stderr, '');
    assert.equal(r.stdout, '');
  } else {
    // A store that refuses a FIFO without opening it has nothing to interrupt.
    const r = await run.exited;
    assert.equal(r.code, 1);
    assert.match(r.stderr, /^Error: .*\n$/);
  }
  home.cleanup();
});
