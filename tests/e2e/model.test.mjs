import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { startFakePlatform } from './fake-platform.mjs';
import { makeHome, baseEnv, runRavo, RAVO } from './helpers.mjs';

// A home signed in on `platform`, its gateway the platform's fake Ridu.
async function signedIn(t) {
  const platform = await startFakePlatform({ riduPort: 0 });
  const home = makeHome();
  const cred = platform.addCredential();
  home.writeConfig({ profiles: { local: { controlKey: cred.controlKey, runtimeKey: cred.runtimeKey, controlKeyId: cred.controlKeyId, apiUrl: platform.url, riduUrl: platform.ridu.url, user: cred.user } } });
  t.after(() => { home.cleanup(); return platform.close(); });
  return { platform, home, cred, env: (extra = {}) => baseEnv(home, platform, extra) };
}

// Runs ravo and keeps its standard output byte for byte.
function runRaw(args, env) {
  return new Promise((resolve) => {
    const child = spawn(RAVO, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    const out = [];
    const err = [];
    child.stdout.on('data', (d) => out.push(d));
    child.stderr.on('data', (d) => err.push(d));
    child.on('close', (code) => resolve({ code, stdout: Buffer.concat(out).toString('utf8'), stderr: Buffer.concat(err).toString('utf8') }));
  });
}

const SUSPENDED = 'Error: Account temporarily suspended\nWe detected abnormal payment risk on this account and have temporarily suspended account access. If you believe this is a mistake, please contact support@zuv.design and we will help investigate.\n';

const PRESET_IDS = ['gpt-5.5', 'gpt-5.4-mini', 'claude-opus-4.8', 'claude-sonnet-4.6', 'gemini-3.1-pro-preview', 'gemini-3-flash-preview',
  'deepseek-v4-flash', 'deepseek-v4-pro', 'glm-5.1', 'kimi-k2.6', 'minimax-m2.7'];

test('model list prints the gateway catalog under host-facing names, sorted, as text and JSON', async (t) => {
  const { platform, cred, env } = await signedIn(t);
  const text = await runRaw(['model', 'list'], env());
  assert.equal(text.code, 0, text.stderr);
  assert.equal(text.stdout, 'claude-sonnet-4.6\tMirelo ZUV\ngpt-5.4-mini\tMirelo ZUV\ngpt-5.5\tMirelo ZUV\n');
  assert.equal(text.stderr, '');

  const json = await runRaw(['model', 'list', '--format', 'json'], env());
  assert.equal(json.code, 0, json.stderr);
  const entry = (id) => `{"id":"${id}","object":"model","created":1767225600,"owned_by":"Mirelo ZUV","metadata":{"cost":"standard","capability":"general"},"enabled":true}`;
  assert.equal(json.stdout, `{"object":"list","source":"remote","data":[${['claude-sonnet-4.6', 'gpt-5.4-mini', 'gpt-5.5'].map(entry).join(',')}]}\n`);

  const [first] = platform.ridu.modelRequests();
  assert.equal(first.url, '/v1/models');
  assert.equal(first.headers.authorization, `Bearer ${cred.runtimeKey}`);
  assert.equal(first.headers['x-ravo-workspace-id'], undefined);

  // Equal ids keep ascending `created`; names never reach the host.
  platform.ridu.setCatalog({ object: 'list', data: [
    { id: 'b', object: 'model', created: 9, owned_by: 'zuv', name: 'B late' },
    { id: 'a', object: 'model', created: 3, owned_by: 'zuv' },
    { id: 'b', object: 'model', created: 2, owned_by: 'zuv', name: 'B early' },
  ] });
  const dup = await runRaw(['model', 'list', '--format', ' json '], env());
  assert.equal(dup.code, 0, dup.stderr);
  assert.deepEqual(JSON.parse(dup.stdout).data, [
    { id: 'a', object: 'model', created: 3, owned_by: 'Mirelo ZUV' },
    { id: 'b', object: 'model', created: 2, owned_by: 'Mirelo ZUV' },
    { id: 'b', object: 'model', created: 9, owned_by: 'Mirelo ZUV' },
  ]);

  platform.ridu.setCatalog({ object: 'list', data: [] });
  assert.equal((await runRaw(['model', 'list'], env())).stdout, 'No models available.\n');
  assert.equal((await runRaw(['model', 'list', '--format=json'], env())).stdout, '{"object":"list","source":"remote","data":[]}\n');
});

test('model list scopes the gateway to a workspace and passes --all and --include-internal', async (t) => {
  const { platform, env } = await signedIn(t);
  const cases = [
    [['--workspace-id', ' ws-flag '], { RAVO_WORKSPACE_ID: 'ws-env' }, 'ws-flag'],
    [[], { RAVO_WORKSPACE_ID: ' ws-env ' }, 'ws-env'],
    [[], { RAVO_WORKSPACE_ID: '   ' }, undefined],
  ];
  for (const [flags, extra, workspace] of cases) {
    const r = await runRavo(['model', 'list', ...flags], env(extra));
    assert.equal(r.code, 0, r.stderr);
    assert.equal(platform.ridu.modelRequests().at(-1).headers['x-ravo-workspace-id'], workspace, JSON.stringify(extra));
  }

  const r = await runRavo(['model', 'list', '--include-internal', '--all'], env());
  assert.equal(r.code, 0, r.stderr);
  assert.equal(platform.ridu.modelRequests().at(-1).url, '/v1/models?all=true&include_internal=true');
  assert.match(r.stdout, /^opencode-auxiliary\tMirelo ZUV$/m);
});

test('model list refuses a bad format before any request, and an invalid catalog before any output', async (t) => {
  const { platform, env } = await signedIn(t);
  const refused = await runRavo(['model', 'list', '--format', 'JSON'], env());
  assert.equal(refused.code, 1);
  assert.equal(refused.stderr, 'Error: unsupported format "JSON"; expected text or json\n');
  assert.equal(platform.ridu.modelRequests().length, 0);

  const good = { id: 'ok', object: 'model', owned_by: 'zuv' };
  const cases = [
    [{ object: 'catalog', data: [] }, 'response object must be list'],
    [{ object: 'list' }, 'response missing data'],
    [{ object: 'list', data: [good, { id: '  ', object: 'model', owned_by: 'zuv' }] }, 'response data[1].id is required'],
    [{ object: 'list', data: [{ id: 'x', object: 'Model', owned_by: 'zuv' }] }, 'response data[0].object must be model'],
    [{ object: 'list', data: [good, good, { id: 'x', object: 'model' }] }, 'response data[2].owned_by is required'],
  ];
  for (const [catalog, message] of cases) {
    platform.ridu.setCatalog(catalog);
    const r = await runRavo(['model', 'list', '--format', 'json'], env());
    assert.equal(r.code, 1, message);
    assert.equal(r.stderr, `Error: list Ridu models: /v1/models ${message}\n`);
    assert.equal(r.stdout, '');
  }
});

test('model list failures: a rejected key, a gateway outage and a suspended account', async (t) => {
  const { platform, env } = await signedIn(t);
  const rejected = await runRavo(['model', 'list'], env({ RAVO_RIDU_URL: platform.ridu.url, RAVO_RUNTIME_KEY: 'zuv_rk_unknown' }));
  assert.equal(rejected.code, 1);
  assert.equal(rejected.stderr, 'Error: list Ridu models: API request failed with status 401: invalid_api_key\n');
  assert.equal(rejected.stdout, '');

  platform.ridu.failModels(503, 1);
  const down = await runRavo(['model', 'list'], env());
  assert.equal(down.code, 1);
  assert.equal(down.stderr, 'Error: list Ridu models: API request failed with status 503: unavailable\n');

  platform.ridu.override('GET', '/v1/models', { status: 403, body: { error: { code: 'user_banned', message: 'banned' } } }, 1);
  const suspended = await runRavo(['model', 'list'], env());
  assert.equal(suspended.code, 1);
  assert.equal(suspended.stderr, SUSPENDED);
  assert.equal(suspended.stdout, '');
});

test('model preset prints the bundled list byte for byte in both formats, with no profile at all', async () => {
  const home = makeHome();
  try {
    const text = await runRaw(['model', 'preset'], baseEnv(home));
    assert.equal(text.code, 0, text.stderr);
    assert.equal(text.stdout, PRESET_IDS.map((id) => `${id}\tMirelo ZUV\n`).join(''));
    assert.equal(text.stderr, '');

    const json = await runRaw(['model', 'preset', '--format', 'json', 'ignored'], baseEnv(home));
    assert.equal(json.code, 0, json.stderr);
    assert.equal(json.stdout, `{"object":"list","source":"preset","data":[${PRESET_IDS.map((id) => `{"id":"${id}","object":"model","created":0,"owned_by":"Mirelo ZUV"}`).join(',')}]}\n`);

    const bad = await runRaw(['model', 'preset', '--format', 'yaml'], baseEnv(home));
    assert.equal(bad.code, 1);
    assert.equal(bad.stderr, 'Error: unsupported format "yaml"; expected text or json\n');
    assert.equal(bad.stdout, '');
    assert.equal(home.hasConfig(), false);
  } finally {
    home.cleanup();
  }
});

test('models prints the platform API list as returned, with the control key', async (t) => {
  const { platform, cred, env } = await signedIn(t);
  const r = await runRaw(['models'], env({ RAVO_WORKSPACE_ID: 'ws-ignored' }));
  assert.equal(r.code, 0, r.stderr);
  assert.equal(r.stdout, 'gpt-5.5\tzuv\nclaude-sonnet-4.6\tanthropic\n');
  assert.equal(r.stderr, '');
  const [request] = platform.models.requests();
  assert.equal(request.headers.authorization, `Bearer ${cred.controlKey}`);
  assert.equal(request.headers['x-ravo-workspace-id'], undefined);

  platform.models.setCatalog({ object: 'list', data: [{ id: 'x', object: 'model', owned_by: '' }] });
  const invalid = await runRavo(['models'], env());
  assert.equal(invalid.code, 1);
  assert.equal(invalid.stderr, 'Error: list models: /api/v1/models response data[0].owned_by is required\n');

  platform.models.fail(500, 1);
  const down = await runRavo(['models'], env());
  assert.equal(down.code, 1);
  assert.equal(down.stderr, 'Error: list models: API request failed with status 500: models_unavailable\n');

  platform.override('GET', '/api/v1/models', { status: 403, body: { error: 'forbidden_api_key', message: 'api key owner banned' } }, 1);
  const suspended = await runRavo(['models'], env());
  assert.equal(suspended.code, 1);
  assert.equal(suspended.stderr, SUSPENDED);

  const home = makeHome();
  t.after(() => home.cleanup());
  const signedOut = await runRavo(['models'], baseEnv(home, platform));
  assert.equal(signedOut.code, 1);
  assert.equal(signedOut.stderr, 'Error: profile "local" is not logged in; run `ravo login`\n');
});

test('help shows the model commands with their own texts', async () => {
  const home = makeHome();
  try {
    const root = await runRavo(['--help'], baseEnv(home));
    assert.match(root.stdout, /\n\s+model\s+Discover ZUV models\n/);
    assert.match(root.stdout, /\n\s+models\s+List remote ZUV public models \(deprecated legacy; use `ravo model list`\)\n/);
    const group = await runRavo(['model'], baseEnv(home));
    assert.equal(group.code, 0);
    assert.match(group.stdout, /^Discover ZUV models\. Use `ravo model list` for the authoritative remote catalog/);
    assert.match(group.stdout, /\n\s+list\s+List remote ZUV public models\n/);
    assert.match(group.stdout, /\n\s+preset\s+List bundled Mirelo ZUV model presets\n/);
    const list = await runRavo(['model', 'list', '--help'], baseEnv(home));
    assert.ok(list.stdout.includes('Pass --workspace-id or set RAVO_WORKSPACE_ID so Ridu receives x-ravo-workspace-id;'), list.stdout);
    for (const flag of ['--format', '--all', '--include-internal', '--workspace-id']) assert.ok(list.stdout.includes(flag), flag);
  } finally {
    home.cleanup();
  }
});
