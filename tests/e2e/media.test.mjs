// `ravo media`: asset get and delete, the models list and stock search,
// against the emulator's media module and object store.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { baseEnv, runRavo, signedInPlatform } from './helpers.mjs';
import { startFakePlatform } from './fake-platform.mjs';

// Files a download may leave behind under `dir` (none, after any ending).
const leftovers = (dir) => (existsSync(dir) ? readdirSync(dir).filter((f) => f.startsWith('.ravo-media-')) : []);

// Each test has its own platform and home; two of them wait out real time
// limits (the 5 s wait for the state lock, a stock budget's 5 s allowance),
// so they run side by side.
describe('ravo media', { concurrency: true }, () => {

  test('asset get writes the asset where the output flags, the environment or the default say', async (t) => {
    const { platform, home } = await signedInPlatform(t);
    const png = Buffer.from('\x89PNG\r\n\x1a\nnot really a picture', 'latin1');
    const image = platform.media.addAsset({ kind: 'image', mime_type: 'image/png', bytes: png });
    const speech = platform.media.addAsset({ kind: 'audio', mime_type: 'audio/mpeg; charset=binary', bytes: Buffer.from('ID3 speech') });
    const envDir = join(home.dir, 'from-env');
    const cases = [
      { name: 'default', args: [image.asset_id], path: join(home.dir, '.mirelo', 'images', `${image.asset_id}.png`), bytes: png },
      { name: 'audio kind', args: [speech.asset_id], path: join(home.dir, '.mirelo', 'audio', `${speech.asset_id}.mp3`), bytes: Buffer.from('ID3 speech') },
      // -o is used as given ("~" expanded), whatever the asset's type.
      { name: '-o', args: [image.asset_id, '-o', '~/pic.webp'], path: join(home.dir, 'pic.webp'), bytes: png },
      { name: '--out-dir', args: [image.asset_id, '--out-dir', join(home.dir, 'out')], path: join(home.dir, 'out', 'images', `${image.asset_id}.png`), bytes: png },
      { name: 'RAVO_MEDIA_OUTPUT_DIR', args: [image.asset_id], env: { RAVO_MEDIA_OUTPUT_DIR: envDir }, path: join(envDir, 'images', `${image.asset_id}.png`), bytes: png },
      { name: '--out-dir over the environment', args: [`  ${image.asset_id} `, '--out-dir', join(home.dir, 'flag')], env: { RAVO_MEDIA_OUTPUT_DIR: envDir }, path: join(home.dir, 'flag', 'images', `${image.asset_id}.png`), bytes: png },
    ];
    for (const c of cases) {
      const r = await runRavo(['media', 'asset', 'get', ...c.args], baseEnv(home, platform, c.env));
      assert.equal(r.code, 0, `${c.name}: ${r.stderr}`);
      assert.equal(r.stdout, `${c.path}\n`, c.name);
      assert.deepEqual(readFileSync(c.path), c.bytes, c.name);
      assert.equal(statSync(c.path).mode & 0o777, 0o600, c.name);
      assert.deepEqual(leftovers(join(c.path, '..')), [], c.name);
    }

    // --json prints the asset record with exactly its members, in order.
    const r = await runRavo(['media', 'asset', 'get', image.asset_id, '--json', '--out-dir', join(home.dir, 'json')], baseEnv(home, platform));
    assert.equal(r.code, 0, r.stderr);
    const line = JSON.parse(r.stdout);
    assert.deepEqual(Object.keys(line), ['asset_id', 'status', 'kind', 'mime_type', 'size_bytes', 'url', 'url_expires_in_seconds', 'created_at', 'expires_at']);
    assert.equal(line.asset_id, image.asset_id);
    assert.equal(line.expires_at, null);
    assert.equal(r.stdout.split('\n').length, 2);

    // The asset is fetched with the control key; its bytes without it.
    const gets = platform.objectStore.requests.filter((q) => q.method === 'GET');
    assert.ok(gets.length >= cases.length);
    for (const q of gets) assert.equal(q.headers.authorization, undefined);
  });

  test('asset get fails on a blank id, an asset not ready or gone, and reports a failed download', async (t) => {
    const { platform, home } = await signedInPlatform(t);
    const env = baseEnv(home, platform);
    const pending = platform.media.addAsset({ status: 'processing', bytes: Buffer.from('x') });
    const cases = [
      { args: ['  '], error: 'asset_id is required' },
      { args: [pending.asset_id], error: `media asset ${pending.asset_id} is not ready (status processing)` },
      { args: ['asset_missing'], error: 'the media asset does not exist or is not accessible (asset_not_found, HTTP 404)' },
      { args: [], error: 'accepts 1 arg(s), received 0' },
    ];
    for (const c of cases) {
      const r = await runRavo(['media', 'asset', 'get', ...c.args], env);
      assert.equal(r.code, 1, c.error);
      assert.equal(r.stdout, '', c.error);
      assert.match(r.stderr, new RegExp(`^Error: ${c.error.replace(/[()]/g, '\\$&')}\n`), c.error);
    }
    assert.equal(platform.objectStore.requests.length, 0);
    assert.equal(existsSync(join(home.dir, '.mirelo')), false);

    // A URL from the server that is not absolute http(s) is never fetched.
    const hostile = platform.media.addAsset({ bytes: Buffer.from('x'), url: 'file:///etc/passwd' });
    let r = await runRavo(['media', 'asset', 'get', hostile.asset_id], env);
    assert.equal(r.code, 1);
    assert.equal(r.stderr, `Error: download media asset ${hostile.asset_id} failed: build media download request: invalid absolute HTTP URL; recover with: ravo media asset get ${hostile.asset_id}\n`);
    assert.equal(existsSync(join(home.dir, '.mirelo', 'images', `${hostile.asset_id}.png`)), false);

    // A 404 from the presigned URL is not retried; --json reports it on stdout.
    const gone = platform.media.addAsset({ bytes: Buffer.from('bytes') });
    platform.objectStore.scriptFault('missing-download', { digest: platform.media.objectKey(gone.asset_id) });
    r = await runRavo(['media', 'asset', 'get', gone.asset_id, '--json'], env);
    assert.equal(r.code, 1, r.stderr);
    const report = JSON.parse(r.stdout);
    assert.equal(report.error, 'media_download_failed');
    assert.equal(report.asset_id, gone.asset_id);
    assert.equal(report.recovery_command, `ravo media asset get ${gone.asset_id}`);
    assert.match(r.stderr, new RegExp(`^Error: download media asset ${gone.asset_id} failed: .*; recover with: ravo media asset get ${gone.asset_id}\n`));
    assert.equal(platform.objectStore.requests.filter((q) => q.method === 'GET').length, 1);
    assert.deepEqual(leftovers(join(home.dir, '.mirelo', 'images')), []);
    assert.equal(existsSync(join(home.dir, '.mirelo', 'images', `${gone.asset_id}.png`)), false);
  });

  test('asset delete deletes remotely, forgets the asset locally, and only warns when the state is locked', async (t) => {
    const { platform, home } = await signedInPlatform(t);
    const env = baseEnv(home, platform);
    const stateDir = join(home.zuvHome, 'media');
    const statePath = join(stateDir, 'state.json');
    const digest = (c) => `sha256:${c.repeat(64)}`;
    const a = platform.media.addAsset({ bytes: Buffer.from('a') });
    const b = platform.media.addAsset({ bytes: Buffer.from('b') });
    mkdirSync(stateDir, { recursive: true, mode: 0o700 });
    const state = {
      version: 1,
      assets: { [digest('a')]: { asset_id: a.asset_id, saved_at: '2026-01-01T00:00:00Z' }, [digest('b')]: { asset_id: b.asset_id, saved_at: '2026-01-01T00:00:00Z' } },
      recoveries: {
        [digest('c')]: { fingerprint: digest('c'), endpoint: '/api/v1/media/images/edits', idempotency_key: 'ravo_k', payload: { images: [a.asset_id] }, asset_ids: [a.asset_id], expires_at: '2999-01-01T00:00:00Z' },
      },
    };
    writeFileSync(statePath, JSON.stringify(state, null, 2), { mode: 0o600 });

    let r = await runRavo(['media', 'asset', 'delete', ` ${a.asset_id} `], baseEnv(home, platform, { RAVO_WORKSPACE_ID: ' ws-1 ' }));
    assert.equal(r.code, 0, r.stderr);
    assert.equal(r.stdout, `Deleted ${a.asset_id}\n`);
    assert.equal(r.stderr, '');
    assert.deepEqual(platform.media.deleted, [a.asset_id]);
    const deletion = platform.requests.find((q) => q.method === 'DELETE');
    assert.equal(deletion.path, `/api/v1/media/assets/${a.asset_id}`);
    assert.equal(deletion.headers['x-ravo-workspace-id'], 'ws-1');
    const after = JSON.parse(readFileSync(statePath, 'utf8'));
    assert.deepEqual(Object.keys(after.assets), [digest('b')]);
    assert.deepEqual(after.recoveries, {});

    // A fresh lock held by someone else: the asset is still deleted remotely,
    // the local state is left for later, with a warning.
    writeFileSync(`${statePath}.lock`, '');
    r = await runRavo(['media', 'asset', 'delete', b.asset_id, '--json'], env);
    assert.equal(r.code, 0, r.stderr);
    assert.equal(r.stdout, `{"asset_id":"${b.asset_id}","deleted":true}\n`);
    assert.equal(r.stderr, `warning: could not remove local media state for ${b.asset_id}: media state is busy; retry the command\n`);
    assert.deepEqual(platform.media.deleted, [a.asset_id, b.asset_id]);
    assert.ok(existsSync(`${statePath}.lock`), 'the lock is not ours to remove');

    r = await runRavo(['media', 'asset', 'delete', b.asset_id], env);
    assert.equal(r.code, 1);
    assert.equal(r.stderr, 'Error: the media asset does not exist or is not accessible (asset_not_found, HTTP 404)\n');
  });

  test('models prints sorted compact capabilities, JSON, and refuses a list without models', async (t) => {
    const { platform, home } = await signedInPlatform(t);
    const env = baseEnv(home, platform);
    platform.media.setModels({
      models: [
        { model: 'gpt-image-2', kind: 'image', capabilities: { quality: { values: ['low', 'high'] }, max_input_images: 16, a: { z: 1, b: '<&>' } } },
        { model: 'eleven-v3', kind: 'audio', capabilities: {} },
      ],
    });
    let r = await runRavo(['media', 'models'], env);
    assert.equal(r.code, 0, r.stderr);
    assert.equal(r.stdout, 'gpt-image-2\timage\t{"a":{"b":"\\u003c\\u0026\\u003e","z":1},"max_input_images":16,"quality":{"values":["low","high"]}}\n'
      + 'eleven-v3\taudio\t{}\n');
    const listed = platform.requests.filter((q) => q.path === '/api/v1/media/models');
    assert.equal(listed.length, 1);

    r = await runRavo(['media', 'models', '--json'], env);
    assert.equal(r.code, 0, r.stderr);
    // Capabilities keep the server's member order in JSON.
    assert.equal(r.stdout, '{"models":[{"model":"gpt-image-2","kind":"image","capabilities":{"quality":{"values":["low","high"]},"max_input_images":16,"a":{"z":1,"b":"\\u003c\\u0026\\u003e"}}},'
      + '{"model":"eleven-v3","kind":"audio","capabilities":{}}]}\n');

    const cases = [
      { body: { models: [] }, code: 0, stdout: 'No media models available.\n' },
      { body: {}, code: 1, stderr: 'Error: media models response missing models\n' },
      { body: { models: [{ model: 'm', kind: 'image', capabilities: {} }, { model: 'm2', kind: 'image' }] }, code: 1, stderr: 'Error: media models response has invalid model at index 1\n' },
    ];
    for (const c of cases) {
      platform.media.setModels(c.body);
      r = await runRavo(['media', 'models'], env);
      assert.equal(r.code, c.code, JSON.stringify(c.body));
      if (c.stdout !== undefined) assert.equal(r.stdout, c.stdout);
      if (c.stderr !== undefined) assert.equal(r.stderr, c.stderr);
    }
    platform.override('GET', '/api/v1/media/models', { status: 429, body: { error: { code: 'tier_limit_exceeded', message: 'slow down' } } }, 1);
    r = await runRavo(['media', 'models'], env);
    assert.equal(r.stderr, 'Error: the workspace media rate or concurrency limit was reached (tier_limit_exceeded, HTTP 429)\n');
  });

  test('stock-search sends the request byte for byte from a file or standard input, within its bounds', async (t) => {
    const { platform, home } = await signedInPlatform(t);
    const env = baseEnv(home, platform);
    const file = join(home.dir, 'request.json');
    const request = '{\n  "slots": [ {"id": "hero"}, {"id": "team"} ],\n  "budget_ms": 4000 }\n';
    writeFileSync(file, request);

    // The flag's value is trimmed, as every input value is.
    let r = await runRavo(['media', 'stock-search', '--request-file', ` ${file} `], env);
    assert.equal(r.code, 0, r.stderr);
    assert.equal(r.stdout, 'hero\tfilled\nteam\tfilled\n');
    r = await runRavo(['media', 'stock-search', '--request-file', ' - ', '--json'], env, { input: request });
    assert.equal(r.code, 0, r.stderr);
    const answer = JSON.parse(r.stdout);
    assert.deepEqual(answer.slots.map((s) => s.id), ['hero', 'team']);
    assert.equal(r.stdout.split('\n').length, 2);
    assert.deepEqual(platform.media.stockRequests.map((q) => q.body), [request, request]);
    for (const q of platform.media.stockRequests) assert.equal(q.headers['content-type'], 'application/json');

    // Exactly 64 KiB passes; one byte more is refused before any request.
    const sized = (n) => {
      const head = '{"slots":[],"pad":"';
      return `${head}${'x'.repeat(n - head.length - 2)}"}`;
    };
    writeFileSync(file, sized(65536));
    r = await runRavo(['media', 'stock-search', '--request-file', file], env);
    assert.equal(r.code, 0, r.stderr);
    assert.equal(r.stdout, '');
    assert.equal(platform.media.stockRequests.at(-1).body, sized(65536));
    const sent = platform.media.stockRequests.length;

    const refused = [
      { input: sized(65537), error: 'stock request must be valid JSON under 64 KiB' },
      { input: '{"slots": [', error: 'stock request must be valid JSON under 64 KiB' },
      { input: '', error: 'stock request must be valid JSON under 64 KiB' },
      { input: '[{"budget_ms": 1}]', error: 'stock request must be an object' },
      { input: '{"budget_ms": 1.5}', error: 'stock request must be an object' },
      { input: '{"budget_ms": "1000"}', error: 'stock request must be an object' },
      { input: '{"budget_ms": 200000}', error: 'stock budget must be between 1 and 180000 milliseconds' },
      { input: '{"budget_ms": -1}', error: 'stock budget must be between 1 and 180000 milliseconds' },
    ];
    for (const c of refused) {
      r = await runRavo(['media', 'stock-search', '--request-file', '-'], env, { input: c.input });
      assert.equal(r.code, 1, c.input.slice(0, 40));
      assert.equal(r.stderr, `Error: ${c.error}\n`, c.input.slice(0, 40));
    }
    r = await runRavo(['media', 'stock-search', '--request-file', join(home.dir, 'missing.json')], env);
    assert.equal(r.stderr, `Error: open ${join(home.dir, 'missing.json')}: no such file or directory\n`);
    r = await runRavo(['media', 'stock-search'], env);
    assert.equal(r.code, 1);
    assert.equal(r.stderr, 'Error: --request-file is required\n');
    assert.equal(platform.media.stockRequests.length, sent, 'nothing refused reaches the server');

    // The budget bounds the whole search: a search that overruns it plus its
    // allowance of 5 s ends with the time-out.
    platform.override('POST', '/api/v1/media/stock/search', async () => {}, 1);  // never answers
    const started = Date.now();
    r = await runRavo(['media', 'stock-search', '--request-file', '-'], env, { input: '{"budget_ms": 1}' });
    const elapsed = Date.now() - started;
    assert.equal(r.code, 1);
    assert.equal(r.stderr, 'Error: perform media request POST /api/v1/media/stock/search: context deadline exceeded\n');
    assert.ok(elapsed >= 4900 && elapsed < 30000, `ended after ${elapsed} ms`);
  });

  // The emulator's uploads speak what the input-image upload relies on, and
  // its downloads serve the faults the download tests script.
  test('the emulator uploads through the object store and serves assets with their faults', async (t) => {
    const platform = await startFakePlatform();
    t.after(() => platform.close());
    const { controlKey } = platform.addCredential();
    const call = async (method, path, body) => {
      const res = await fetch(platform.url + path, {
        method,
        headers: { authorization: `Bearer ${controlKey}`, ...(body ? { 'content-type': 'application/json' } : {}) },
        body: body ? JSON.stringify(body) : undefined,
      });
      return { status: res.status, body: await res.json() };
    };
    const bytes = Buffer.from('RIFF....WEBPVP8 ');
    assert.equal((await call('POST', '/api/v1/media/uploads', { size_bytes: 3 * 1024 * 1024, mime_type: 'image/webp' })).body.error.code, 'asset_too_large');
    assert.equal((await call('POST', '/api/v1/media/uploads', { size_bytes: 3, mime_type: 'image/gif' })).body.error.code, 'unsupported_media_type');
    const created = await call('POST', '/api/v1/media/uploads', { size_bytes: bytes.length, mime_type: 'image/webp' });
    assert.equal(created.status, 200);
    assert.ok(created.body.upload_expires_in_seconds > 0);
    const early = await call('POST', `/api/v1/media/uploads/${created.body.asset_id}/commit`);
    assert.deepEqual([early.status, early.body.error.code], [409, 'upload_incomplete']);
    assert.equal((await fetch(created.body.upload_url, { method: 'PUT', headers: { 'content-type': 'image/webp' }, body: bytes })).status, 200);
    const committed = await call('POST', `/api/v1/media/uploads/${created.body.asset_id}/commit`);
    assert.equal(committed.status, 200);
    assert.deepEqual(Object.keys(committed.body), ['asset_id', 'status', 'kind', 'mime_type', 'size_bytes', 'url', 'url_expires_in_seconds', 'created_at', 'expires_at']);
    assert.equal(committed.body.status, 'ready');
    const served = await fetch(committed.body.url);
    assert.equal(served.headers.get('content-type'), 'image/webp');
    assert.deepEqual(Buffer.from(await served.arrayBuffer()), bytes);

    // Faults of one asset's downloads, each once; then it is served again.
    const key = platform.media.objectKey(created.body.asset_id);
    platform.objectStore.scriptFault('error-download', { digest: key, status: 502 });
    platform.objectStore.scriptFault('missing-download', { digest: key });
    assert.equal((await fetch(committed.body.url)).status, 502);
    assert.equal((await fetch(committed.body.url)).status, 404);
    assert.equal((await fetch(committed.body.url)).status, 200);
    platform.objectStore.scriptFault('fail-download', { digest: key });
    await assert.rejects((await fetch(committed.body.url)).arrayBuffer());
    platform.objectStore.scriptFault('stall-download', { digest: key });
    const stalled = await fetch(committed.body.url);
    setTimeout(() => platform.objectStore.releaseStalls(), 50);
    await assert.rejects(stalled.arrayBuffer());

    // An asset that is not ready has no URL; a URL lives as long as asked.
    const pending = platform.media.addAsset({ status: 'processing', bytes });
    assert.equal((await call('GET', `/api/v1/media/assets/${pending.asset_id}`)).body.url, undefined);
    const brief = platform.media.addAsset({ bytes, url_expires_in_seconds: 1 });
    await new Promise((r) => setTimeout(r, 1100));
    assert.equal((await fetch(brief.url)).status, 403);
  });
});
