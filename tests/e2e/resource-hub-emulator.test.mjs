// The emulator's resource hub speaks the protocol ravo's push and pull rely
// on: these drive it over HTTP the way the client does, so a fault in the
// fake shows up here rather than as a puzzling command failure.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { startFakePlatform } from './fake-platform.mjs';
import { manifestDigest } from './platform/hub.mjs';

const digestOf = (data) => `sha256:${createHash('sha256').update(data).digest('hex')}`;

async function session(t) {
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
  return { platform, call };
}

// Uploads and commits `blobs` (Buffers) the way a push does.
async function pushBlobs(call, blobs) {
  const descriptors = blobs.map((b) => ({ digest: digestOf(b), size: b.length }));
  const { body: found } = await call('POST', '/api/v1/resources/blobs/find-missing', { digests: descriptors.map((d) => d.digest) });
  const missing = descriptors.filter((d) => found.missing.includes(d.digest));
  if (missing.length === 0) return { uploaded: 0 };
  const { body: prepared } = await call('POST', '/api/v1/resources/blobs/uploads', { blobs: missing });
  for (const upload of prepared.uploads) {
    const bytes = blobs.find((b) => digestOf(b) === upload.digest);
    const put = await fetch(upload.url, { method: upload.method, body: bytes });
    assert.equal(put.status, 200);
  }
  const commit = await call('POST', '/api/v1/resources/blobs/uploads/commit', { blobs: missing });
  assert.equal(commit.status, 200, JSON.stringify(commit.body));
  return { uploaded: prepared.uploads.length };
}

test('a pushed tree comes back from its ref byte for byte, and the ref lock holds', async (t) => {
  const { platform, call } = await session(t);
  const content = Buffer.from([0, 1, 2, 255, 10, 13]);
  const entries = [
    { path: 'a', type: 'dir' },
    { path: 'a/link', type: 'symlink', symlinkTarget: '../bin' },
    { path: 'bin', type: 'file', executable: true, blobDigest: digestOf(content) },
  ];
  // The emulator computes the digest of the worked example as the client does.
  assert.equal(manifestDigest([
    { path: 'a.txt', type: 'file', executable: true, blobDigest: digestOf('abc') },
    { path: 'a', type: 'dir' },
    { path: 'a/ridu', type: 'symlink', symlinkTarget: '../a.txt' },
  ]), 'sha256:ca438fe91c3ddc7ce2b5caf81d728fa16041cd547b8553be8f5aa672be656454');

  assert.equal((await call('POST', '/api/v1/resources', { kind: 'skill', resourceId: 'r1' })).status, 201);
  assert.equal((await call('POST', '/api/v1/resources', { kind: 'skill', resourceId: 'r1' })).status, 200);
  assert.deepEqual(await pushBlobs(call, [content]), { uploaded: 1 });
  assert.deepEqual(await pushBlobs(call, [content]), { uploaded: 0 });

  const publish = (expectedVersionId, list = entries) => call('POST', '/api/v1/resources/r1/versions', {
    manifestDigest: manifestDigest(list), entries: list, ref: 'latest', ...(expectedVersionId !== undefined ? { expectedVersionId } : {}),
  });
  const v1 = await publish(null);
  assert.equal(v1.status, 201, JSON.stringify(v1.body));
  assert.equal((await publish(null)).body.error, 'ref_conflict');
  assert.equal((await publish('ver_other')).body.error, 'ref_conflict');
  assert.equal((await publish(v1.body.id, [])).body.error, 'empty_publish_blocked');
  const v2 = await publish(v1.body.id);
  assert.equal(v2.body.version, 2);

  const ref = await call('GET', '/api/v1/resources/r1/refs/latest');
  assert.equal(ref.body.version.id, v2.body.id);
  platform.hub.embedRefVersion = false;
  assert.equal((await call('GET', '/api/v1/resources/r1/refs/latest')).body.version, undefined);
  assert.equal((await call('GET', '/api/v1/resources/r1/refs/main')).status, 404);

  const manifest = await call('GET', `/api/v1/resources/manifests/${encodeURIComponent(v2.body.manifestDigest)}`);
  assert.deepEqual(manifest.body.entries[0], { path: 'a', type: 'dir', executable: false, blobDigest: null, symlinkTarget: null });
  assert.equal(manifestDigest(manifest.body.entries), v2.body.manifestDigest);

  const absent = digestOf('absent');
  const batch = await call('POST', '/api/v1/resources/blobs/downloads', { digests: [digestOf(content), absent] });
  assert.deepEqual(batch.body.missing, [absent]);
  const got = await fetch(batch.body.downloads[0].url);
  assert.deepEqual(Buffer.from(await got.arrayBuffer()), content);
  // No platform credential ever reaches the store.
  assert.ok(platform.objectStore.requests.every((r) => r.headers.authorization === undefined));

  // A presigned URL is good for its own object and method only.
  const single = await call('GET', `/api/v1/resources/blobs/${digestOf(content)}/download`);
  assert.equal((await fetch(single.body.url, { method: 'PUT', body: 'x' })).status, 403);
  platform.hub.batchDownloads = false;
  assert.equal((await call('POST', '/api/v1/resources/blobs/downloads', { digests: [] })).status, 405);
});

test('the commit refuses what the store does not hold, and scripted faults fire once', async (t) => {
  const { platform, call } = await session(t);
  const data = Buffer.from('payload');
  const digest = digestOf(data);
  const { body: prepared } = await call('POST', '/api/v1/resources/blobs/uploads', { blobs: [{ digest, size: data.length }] });
  await fetch(prepared.uploads[0].url, { method: 'PUT', body: 'forged!' });
  const forged = await call('POST', '/api/v1/resources/blobs/uploads/commit', { blobs: [{ digest, size: data.length }] });
  assert.equal(forged.body.error, 'blob_digest_mismatch');
  assert.deepEqual((await call('POST', '/api/v1/resources/blobs/find-missing', { digests: [digest] })).body.missing, [digest]);

  platform.hub.scriptCommit('lost-answer');
  await fetch(prepared.uploads[0].url, { method: 'PUT', body: data });
  const lost = await call('POST', '/api/v1/resources/blobs/uploads/commit', { blobs: [{ digest, size: data.length }] });
  assert.equal(lost.status, 503);
  assert.deepEqual((await call('POST', '/api/v1/resources/blobs/find-missing', { digests: [digest] })).body.missing, []);

  const { body: batch } = await call('POST', '/api/v1/resources/blobs/downloads', { digests: [digest] });
  const url = batch.downloads[0].url;
  platform.objectStore.scriptFault('wrong-bytes');
  assert.notEqual(digestOf(Buffer.from(await (await fetch(url)).arrayBuffer())), digest);
  assert.equal(digestOf(Buffer.from(await (await fetch(url)).arrayBuffer())), digest);
  platform.objectStore.scriptFault('deny-download', { digest });
  assert.equal((await fetch(url)).status, 403);
  platform.objectStore.scriptFault('fail-download');
  await assert.rejects(async () => (await fetch(url)).arrayBuffer());
  assert.equal((await call('GET', '/api/v1/resources')).status, 200);
  assert.equal((await fetch(`${platform.url}/api/v1/resources`)).status, 401);
});
