// `ravo resource pull-batch` against the emulated hub: one transfer for the
// union of blobs, results per request in input order, hostile or failing
// items failing alone beside good ones, and a repeat that downloads nothing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { baseEnv, runRavo, signedInPlatform, treeSnapshot } from './helpers.mjs';

const digestOf = (data) => `sha256:${createHash('sha256').update(data).digest('hex')}`;

async function session(t) {
  const { platform, home } = await signedInPlatform(t);
  const work = join(home.dir, 'work');
  mkdirSync(work);
  // A temporary directory of the run's own, so leftovers there can be seen.
  const tmp = join(home.dir, 'tmp');
  mkdirSync(tmp);
  const env = { ...baseEnv(home, platform), TMPDIR: tmp };
  const batch = (requests, args = [], opts = {}) =>
    runRavo(['resource', 'pull-batch', '--requests-json', JSON.stringify({ requests }), ...args], env, { cwd: work, ...opts });
  return { platform, home, env, work, tmp, batch };
}

// Publishes `tree` (path -> { dir } | { file } | { link } | { missing }) as
// the next version of `resourceId`; a `missing` file names a blob the hub
// does not hold.
function seed(platform, resourceId, tree, ref = 'latest') {
  const blobs = new Map();
  const entries = Object.entries(tree).map(([path, e]) => {
    if (e.dir) return { path, type: 'dir', executable: false, blobDigest: null, symlinkTarget: null };
    if (e.link !== undefined) return { path, type: 'symlink', executable: false, blobDigest: null, symlinkTarget: e.link };
    const bytes = Buffer.from(e.file ?? e.missing);
    if (e.file !== undefined) blobs.set(digestOf(bytes), bytes);
    return { path, type: 'file', executable: false, blobDigest: digestOf(bytes), symlinkTarget: null };
  });
  return platform.hub.seedVersion(resourceId, entries, blobs, ref);
}

const snapshot = treeSnapshot;

const objectGets = (platform) => platform.objectStore.requests.filter((r) => r.method === 'GET').map((r) => r.path);
const shared = { 'common/a.txt': { file: 'shared a\n' }, 'common/b.txt': { file: 'shared b\n' } };

test('a good batch: one download per distinct blob, results in input order, a repeat downloads nothing', async (t) => {
  const { platform, work, batch, tmp, env, home } = await session(t);
  const v1 = seed(platform, 'r1', { ...shared, 'one.txt': { file: 'one\n' }, 'l': { link: 'common/a.txt' } });
  const v2 = seed(platform, 'r2', { ...shared, 'two.txt': { file: 'two\n' } }, 'main');
  mkdirSync(join(work, 'old'));
  writeFileSync(join(work, 'old', 'stale.txt'), 'stale');
  const requests = [
    { key: 'k1', kind: 'skill', resourceId: 'r1', dir: 'v/./x/' },
    { key: ' k2 ', kind: 'plugin', resourceId: 'r2', dir: join(work, 'y'), ref: ' main ' },
    { key: 'k3', kind: 'skill', resourceId: 'r1', dir: 'old', ref: '' },
  ];
  const r = await batch(requests, ['--json']);
  assert.equal(r.code, 0, r.stderr);
  const out = JSON.parse(r.stdout);
  assert.deepEqual(out, {
    results: [
      { key: 'k1', ok: true, kind: 'skill', resourceId: 'r1', ref: 'latest', dir: join(work, 'v/x'), version: 1, versionId: v1.id, manifestDigest: v1.manifestDigest },
      { key: 'k2', ok: true, kind: 'plugin', resourceId: 'r2', ref: 'main', dir: join(work, 'y'), version: 1, versionId: v2.id, manifestDigest: v2.manifestDigest },
      { key: 'k3', ok: true, kind: 'skill', resourceId: 'r1', ref: 'latest', dir: join(work, 'old'), version: 1, versionId: v1.id, manifestDigest: v1.manifestDigest },
    ],
    succeeded: 3,
    failed: 0,
  });
  assert.deepEqual(Object.keys(out.results[0]), ['key', 'ok', 'kind', 'resourceId', 'ref', 'dir', 'version', 'versionId', 'manifestDigest']);
  // Four distinct blobs, each fetched once though two resources and three
  // destinations use the shared ones.
  const gets = objectGets(platform);
  assert.equal(gets.length, 4);
  assert.equal(new Set(gets).size, 4);
  const tree1 = { common: 'dir', 'common/a.txt': 'file 644 shared a\n', 'common/b.txt': 'file 644 shared b\n', l: 'link common/a.txt', 'one.txt': 'file 644 one\n' };
  assert.deepEqual(snapshot(join(work, 'v/x')), tree1);
  assert.deepEqual(snapshot(join(work, 'old')), tree1);  // the previous tree replaced whole
  assert.deepEqual(snapshot(join(work, 'y')), { common: 'dir', 'common/a.txt': 'file 644 shared a\n', 'common/b.txt': 'file 644 shared b\n', 'two.txt': 'file 644 two\n' });
  assert.deepEqual(readdirSync(work).sort(), ['old', 'v', 'y']);
  assert.deepEqual(readdirSync(tmp), []);
  const batchCalls = platform.requests.filter((q) => q.path === '/api/v1/resources/blobs/downloads');
  assert.equal(batchCalls.length, 2);  // one authorisation, one membership re-check

  // Text form, from standard input, into fresh directories: the cache serves every blob.
  const again = requests.map((q, i) => ({ ...q, dir: `again${i}` }));
  const text = await runRavo(['resource', 'pull-batch', '--requests-file', '-'], env, { cwd: work, input: JSON.stringify({ requests: again }) });
  assert.equal(text.code, 0, text.stderr);
  assert.equal(text.stdout, [
    `Pulled r1 (ref latest) into ${join(work, 'again0')}`,
    `Pulled r2 (ref main) into ${join(work, 'again1')}`,
    `Pulled r1 (ref latest) into ${join(work, 'again2')}`,
  ].join('\n') + '\n');
  assert.equal(text.stderr, '');
  assert.equal(objectGets(platform).length, 4);
  assert.deepEqual(snapshot(join(work, 'again0')), tree1);
  // Each successful item has its derivation record.
  const derived = join(home.zuvHome, 'resource-derived');
  const records = readdirSync(derived).map((n) => JSON.parse(readFileSync(join(derived, n), 'utf8')));
  assert.equal(records.length, 6);
  assert.equal(records.filter((x) => x.versionId === v2.id && x.source === 'pull').length, 2);
});

test('hostile and failing items fail alone beside good ones', async (t) => {
  const { platform, work, batch, tmp, home } = await session(t);
  seed(platform, 'good', { ...shared, 'g.txt': { file: 'good\n' } });
  seed(platform, 'escape', { '../outside.txt': { file: 'evil\n' } });
  seed(platform, 'corrupt', { 'c.txt': { file: 'corrupt me\n' }, 'common/a.txt': { file: 'shared a\n' } });
  seed(platform, 'missing', { 'm.txt': { missing: 'not on the hub\n' } });
  seed(platform, 'good2', { 'h.txt': { file: 'good too\n' } });
  platform.objectStore.scriptFault('wrong-bytes', { digest: digestOf('corrupt me\n'), times: 5 });
  mkdirSync(join(work, 'kept'));
  writeFileSync(join(work, 'kept', 'mine.txt'), 'mine');
  const requests = [
    { key: 'a', kind: 'skill', resourceId: 'good', dir: 'a' },
    { key: 'b', kind: 'skill', resourceId: 'escape', dir: 'b' },
    { key: 'c', kind: 'skill', resourceId: 'corrupt', dir: 'kept' },
    { key: 'd', kind: 'skill', resourceId: 'good', dir: 'd', ref: 'nope' },
    { key: 'e', kind: 'skill', resourceId: 'missing', dir: 'e' },
    { key: 'f', kind: 'skill', resourceId: 'good2', dir: 'f' },
  ];
  const r = await batch(requests, ['--json']);
  assert.equal(r.code, 0, r.stderr);
  const out = JSON.parse(r.stdout);
  assert.equal(out.succeeded, 2);
  assert.equal(out.failed, 4);
  const byKey = Object.fromEntries(out.results.map((x) => [x.key, x]));
  assert.deepEqual(out.results.map((x) => x.key), ['a', 'b', 'c', 'd', 'e', 'f']);
  assert.equal(byKey.a.ok, true);
  assert.equal(byKey.f.ok, true);
  assert.equal(byKey.b.error, 'unsafe path escapes destination: ../outside.txt');
  assert.match(byKey.c.error, new RegExp(`^verify downloaded blob: digest mismatch: got sha256:[0-9a-f]{64}, want ${digestOf('corrupt me\n')}$`));
  assert.equal(byKey.d.errorCode, 'ref_not_found');
  assert.equal(byKey.d.error, 'API request failed with status 404: ref_not_found');
  assert.equal(byKey.d.version, undefined);
  assert.equal(byKey.e.error, `resource blob is missing: ${digestOf('not on the hub\n')}`);
  for (const k of ['b', 'c', 'e']) assert.equal(byKey[k].errorCode, undefined, k);

  assert.deepEqual(snapshot(join(work, 'a')), { common: 'dir', 'common/a.txt': 'file 644 shared a\n', 'common/b.txt': 'file 644 shared b\n', 'g.txt': 'file 644 good\n' });
  assert.deepEqual(snapshot(join(work, 'f')), { 'h.txt': 'file 644 good too\n' });
  assert.deepEqual(snapshot(join(work, 'kept')), { 'mine.txt': 'file 644 mine' });
  assert.deepEqual(readdirSync(work).sort(), ['a', 'f', 'kept']);
  assert.equal(existsSync(join(home.dir, 'outside.txt')), false);
  assert.deepEqual(readdirSync(tmp), []);
  // The corrupt bytes never reached the cache: a later batch fetches them again and succeeds.
  platform.objectStore.faults.length = 0;
  const retry = await batch([{ key: 'c', kind: 'skill', resourceId: 'corrupt', dir: 'kept' }]);
  assert.equal(retry.code, 0, retry.stderr);
  assert.deepEqual(snapshot(join(work, 'kept')), { 'c.txt': 'file 644 corrupt me\n', common: 'dir', 'common/a.txt': 'file 644 shared a\n' });

  // The text form: good lines on standard output, failures on standard error, the count as the error.
  const text = await batch([
    { key: 'x', kind: 'skill', resourceId: 'good2', dir: 'x' },
    { key: 'y', kind: 'skill', resourceId: 'good', dir: 'y', ref: 'nope' },
  ]);
  assert.equal(text.code, 1);
  assert.equal(text.stdout, `Pulled good2 (ref latest) into ${join(work, 'x')}\n`);
  assert.equal(text.stderr, 'Failed to pull good: API request failed with status 404: ref_not_found\nError: 1 resource pulls failed\n');
});

test('a refused membership re-check stops every replacement; bad input fetches nothing', async (t) => {
  const { platform, work, batch } = await session(t);
  seed(platform, 'r1', { 'one.txt': { file: 'one\n' } });
  seed(platform, 'r2', { 'two.txt': { file: 'two\n' } });
  mkdirSync(join(work, 'b'));
  writeFileSync(join(work, 'b', 'mine.txt'), 'mine');
  platform.hub.refuseMembershipRecheck = true;
  const r = await batch([
    { key: 'a', kind: 'skill', resourceId: 'r1', dir: 'a' },
    { key: 'b', kind: 'skill', resourceId: 'r2', dir: 'b' },
  ], ['--json']);
  assert.equal(r.code, 0, r.stderr);
  const out = JSON.parse(r.stdout);
  assert.equal(out.failed, 2);
  for (const item of out.results) {
    assert.equal(item.ok, false);
    assert.equal(item.errorCode, 'not_workspace_member');
  }
  assert.deepEqual(readdirSync(work).sort(), ['b']);
  assert.deepEqual(snapshot(join(work, 'b')), { 'mine.txt': 'file 644 mine' });

  const before = platform.requests.length;
  const overlap = await batch([
    { key: 'a', kind: 'skill', resourceId: 'r1', dir: 'v/x' },
    { key: 'b', kind: 'skill', resourceId: 'r2', dir: 'v/./x/' },
  ]);
  assert.equal(overlap.code, 1);
  assert.equal(overlap.stderr, `Error: resource pull batch destinations overlap: ${join(work, 'v/x')} and ${join(work, 'v/x')}\n`);
  const tooMany = await batch(Array.from({ length: 129 }, (_, i) => ({ key: `k${i}`, kind: 'skill', resourceId: 'r1', dir: `d${i}` })));
  assert.equal(tooMany.stderr, 'Error: resource pull batch contains 129 requests; maximum is 128\n');
  assert.equal(platform.requests.length, before);
});
