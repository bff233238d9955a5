// `ravo resource pull` against the emulated hub: whole trees land exactly,
// unchanged files are reused, the cache spares downloads, and no failure or
// kill ever leaves a mix of two versions in the destination.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { existsSync, lstatSync, mkdirSync, readdirSync, readFileSync, readlinkSync, renameSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { isDeepStrictEqual } from 'node:util';
import { manifestDigest } from './platform/hub.mjs';
import { baseEnv, runRavo, signedInPlatform, startRavo, treeSnapshot } from './helpers.mjs';

const digestOf = (data) => `sha256:${createHash('sha256').update(data).digest('hex')}`;

async function session(t) {
  const { platform, home } = await signedInPlatform(t);
  const work = join(home.dir, 'work');
  mkdirSync(work);
  const env = baseEnv(home, platform);
  const pull = (args, extraEnv = {}) => runRavo(['resource', 'pull', ...args], { ...env, ...extraEnv }, {});
  return { platform, home, env, work, pull };
}

// Publishes `tree` (path -> { dir } | { file, exec } | { link }) as the next
// version of `resourceId` straight into the emulator and moves `ref` to it.
function seed(platform, resourceId, tree, ref = 'latest') {
  const blobs = new Map();
  const entries = Object.entries(tree).map(([path, e]) => {
    if (e.dir) return { path, type: 'dir', executable: false, blobDigest: null, symlinkTarget: null };
    if (e.link !== undefined) return { path, type: 'symlink', executable: false, blobDigest: null, symlinkTarget: e.link };
    const bytes = Buffer.from(e.file);
    blobs.set(digestOf(bytes), bytes);
    return { path, type: 'file', executable: !!e.exec, blobDigest: digestOf(bytes), symlinkTarget: null };
  });
  return platform.hub.seedVersion(resourceId, entries, blobs, ref);
}

const snapshot = treeSnapshot;

const gets = (platform) => platform.objectStore.requests.filter((r) => r.method === 'GET').length;
const siblings = (work, name) => readdirSync(work).filter((n) => n !== name);

const treeV1 = {
  bin: { dir: true },
  'bin/run': { file: '#!/bin/sh\necho hi\n', exec: true },
  'docs/guide.md': { file: '# Guide\n' },
  'docs/copy.md': { file: '# Guide\n' },
  'bin/guide': { link: '../docs/guide.md' },
  empty: { dir: true },
};
const snapshotV1 = {
  bin: 'dir',
  'bin/guide': 'link ../docs/guide.md',
  'bin/run': 'file 755 #!/bin/sh\necho hi\n',
  docs: 'dir',
  'docs/copy.md': 'file 644 # Guide\n',
  'docs/guide.md': 'file 644 # Guide\n',
  empty: 'dir',
};

test('a pull into an empty directory writes the tree exactly and records where it came from', async (t) => {
  const { platform, home, work, pull } = await session(t);
  const v1 = seed(platform, 'r1', treeV1);
  const dest = join(work, 'skill');
  const r = await pull(['skill', 'r1', dest]);
  assert.equal(r.code, 0, r.stderr);
  assert.equal(r.stdout, `Pulled r1 (ref latest) into ${dest}\n`);
  assert.equal(r.stderr, '');
  assert.deepEqual(snapshot(dest), snapshotV1);
  assert.deepEqual(siblings(work, 'skill'), []);
  assert.equal(gets(platform), 2, 'one download per distinct content');

  const records = readdirSync(join(home.zuvHome, 'resource-derived'));
  assert.equal(records.length, 1);
  const record = JSON.parse(readFileSync(join(home.zuvHome, 'resource-derived', records[0]), 'utf8'));
  assert.deepEqual(Object.keys(record), ['resourceId', 'ref', 'dir', 'apiUrl', 'versionId', 'manifestDigest', 'recordedAt', 'source']);
  assert.equal(record.versionId, v1.id);
  assert.equal(record.source, 'pull');

  // A relative directory, another ref, JSON output; every blob from the cache.
  const v2 = seed(platform, 'r1', { 'a.txt': { file: '# Guide\n' } }, 'main');
  const json = await runRavo(['resource', 'pull', ' skill ', ' r1 ', 'rel/dir', '--ref', ' main ', '--json'], baseEnv(home, platform), { cwd: work });
  assert.equal(json.code, 0, json.stderr);
  assert.equal(json.stdout, `{"dir":"rel/dir","manifestDigest":"${v2.manifestDigest}","ref":"main","resourceId":"r1","version":2,"versionId":"${v2.id}"}\n`);
  assert.equal(gets(platform), 2);
});

test('a pull over an older tree replaces it, reusing what is unchanged', async (t) => {
  const { platform, home, work, pull } = await session(t);
  seed(platform, 'r1', { keep: { file: 'same' }, change: { file: 'old' }, gone: { file: 'bye' } });
  const dest = join(work, 'proj');
  assert.equal((await pull(['skill', 'r1', dest])).code, 0);
  writeFileSync(join(dest, 'untracked'), 'local');
  seed(platform, 'r1', { keep: { file: 'same' }, change: { file: 'new' }, 'sub/also': { file: 'same' } });
  const before = gets(platform);
  // No cache: what is not downloaded must come from the destination.
  rmSync(join(home.zuvHome, 'cache'), { recursive: true });
  const fresh = await pull(['skill', 'r1', dest]);
  assert.equal(fresh.code, 0, fresh.stderr);
  assert.deepEqual(snapshot(dest), { change: 'file 644 new', keep: 'file 644 same', sub: 'dir', 'sub/also': 'file 644 same' });
  assert.equal(gets(platform) - before, 1, 'only the changed content is downloaded');
  assert.deepEqual(siblings(work, 'proj'), []);

  // The same version again: nothing downloaded. Elsewhere, only what the
  // cache did not get (the reused content) is fetched, and only once.
  assert.equal((await pull(['skill', 'r1', dest])).code, 0);
  assert.equal(gets(platform) - before, 1);
  assert.equal((await pull(['skill', 'r1', join(work, 'copy')])).code, 0);
  assert.equal((await pull(['skill', 'r1', join(work, 'copy2')])).code, 0);
  assert.deepEqual(snapshot(join(work, 'copy2')), snapshot(dest));
  assert.equal(gets(platform) - before, 2);
});

test('bad refs, arguments and manifests fail cleanly, with the profile when asked', async (t) => {
  const { platform, work, pull, env } = await session(t);
  seed(platform, 'r1', { f: { file: 'x' } });
  const dest = join(work, 'd');
  const cases = [
    [['skill', 'r1', dest, '--ref', 'nope'], /^Error: pull resource: API request failed with status 404: ref_not_found\n$/],
    [['skill', 'r-none', dest], /^Error: pull resource: API request failed with status 404: resource_not_found\n$/],
    [['skill', ' ', dest], /^Error: resourceId is required\n$/],
    [['skill', 'r1'], /accepts 3 arg\(s\), received 2/],
    [['skill', 'r1', dest, 'extra'], /^Error: accepts 3 arg\(s\), received 4\n$/],
    [['skill', 'r1', dest, '--bogus'], /^Error: The following argument was not expected: --bogus\n$/],
  ];
  for (const [args, pattern] of cases) {
    const r = await pull(args);
    assert.equal(r.code, 1, args.join(' '));
    assert.match(r.stderr, pattern, args.join(' '));
    assert.equal(r.stdout, '');
  }
  assert.equal(existsSync(dest), false);

  // A ref record without its version resolves through the version list.
  platform.hub.embedRefVersion = false;
  const profiled = await pull(['skill', 'r1', dest], { RAVO_RESOURCE_PULL_PROFILE: ' TRUE ' });
  assert.equal(profiled.code, 0, profiled.stderr);
  const profile = JSON.parse(profiled.stderr);
  assert.deepEqual(Object.keys(profile), ['event', 'finishedAt', 'kind', 'phases', 'ref', 'resourceId', 'schemaVersion', 'startedAt', 'success', 'totalMs']);
  assert.equal(profile.success, true);
  const names = profile.phases.map((p) => p.name);
  for (const n of ['load_profile', 'resolve_cache', 'resolve_ref', 'list_versions_fallback', 'get_manifest', 'validate_manifest', 'download_authorization', 'object_store_download', 'download_blob', 'materialize_snapshot', 'replace_snapshot']) {
    assert.ok(names.includes(n), n);
  }
  assert.deepEqual(Object.keys(profile.phases[0]), ['count', 'maxMs', 'name', 'totalMs']);
  assert.equal(names[0], 'load_profile');

  // A hostile manifest: refused, the destination as it was, the profile says so.
  const before = snapshot(dest);
  const entries = [{ path: 'a', type: 'dir', executable: false, blobDigest: null, symlinkTarget: null },
    { path: 'a/l', type: 'symlink', executable: false, blobDigest: null, symlinkTarget: '../../outside' }];
  platform.hub.seedVersion('r1', entries, new Map(), 'evil');
  const evil = await pull(['skill', 'r1', dest, '--ref', 'evil'], { RAVO_RESOURCE_PULL_PROFILE: 'on' });
  assert.equal(evil.code, 1);
  const [profileLine, errorLine] = evil.stderr.trim().split('\n');
  assert.equal(JSON.parse(profileLine).success, false);
  assert.equal(errorLine, 'Error: pull resource: unsafe path escapes destination: ../../outside');
  assert.deepEqual(snapshot(dest), before);
  assert.deepEqual(siblings(work, 'd'), []);

  // The working directory inside the destination: refused, nothing written.
  mkdirSync(join(dest, 'sub'));
  const inside = await runRavo(['resource', 'pull', 'skill', 'r1', '..'], env, { cwd: join(dest, 'sub') });
  assert.equal(inside.code, 1);
  assert.equal(inside.stderr, `Error: pull resource: refusing to replace destination ${dest} because it contains the current working directory; run the pull from its parent\n`);
  assert.deepEqual(siblings(work, 'd'), []);
});

test('an object store failing mid-download leaves the previous tree in place', async (t) => {
  const { platform, work, pull } = await session(t);
  seed(platform, 'r1', treeV1);
  const dest = join(work, 'd');
  assert.equal((await pull(['skill', 'r1', dest])).code, 0);
  const next = {};
  for (let i = 0; i < 20; i++) next[`f${i}`] = { file: `content ${i}` };
  seed(platform, 'r1', next);
  platform.objectStore.scriptFault('fail-download', { digest: digestOf('content 7') });
  const r = await pull(['skill', 'r1', dest]);
  assert.equal(r.code, 1);
  assert.match(r.stderr, /^Error: pull resource: download blob from object store: /);
  assert.deepEqual(snapshot(dest), snapshotV1);
  assert.deepEqual(siblings(work, 'd'), []);
  // The retry fetches only what did not make it into the cache the first time.
  const before = gets(platform);
  assert.equal((await pull(['skill', 'r1', dest])).code, 0);
  assert.ok(gets(platform) - before < 20);
  assert.equal(Object.keys(snapshot(dest)).length, 20);
});

// Waits until `ready()` holds (polled without blocking the emulator), or the run ends.
async function until(run, ready) {
  let done = false;
  run.exited.then(() => { done = true; });
  while (!done && !ready()) await new Promise((r) => setImmediate(r));
  return !done;
}

test('a pull killed at any point leaves the old tree, the new one, or the old one restorable from its backup', async (t) => {
  const { platform, work, env } = await session(t);
  // A large old tree (one shared content) makes the swap's clean-up last.
  const old = {};
  for (let i = 0; i < 1500; i++) old[`d${i % 10}/old${i}`] = { file: 'old' };

  const points = {
    'after the first download': () => platform.objectStore.downloadsServed >= 1,
    'after 60 downloads': () => platform.objectStore.downloadsServed >= 60,
    'before any download': (name) => readdirSync(work).some((n) => n.startsWith(`.${name}.ravo-stage-`)),
    'during the swap': (name) => readdirSync(work).some((n) => n.startsWith(`.${name}.ravo-backup-`)),
  };
  let n = 0;
  for (const [point, ready] of Object.entries(points)) {
    const name = `dest${n++}`;
    const dest = join(work, name);
    const resourceId = `r-${name}`;
    platform.objectStore.downloadDelayMs = 0;
    seed(platform, resourceId, old);
    const first = await runRavo(['resource', 'pull', 'skill', resourceId, dest], env, {});
    assert.equal(first.code, 0, first.stderr);
    const oldSnapshot = snapshot(dest);
    // Contents of its own, so the cache of earlier rounds serves none of them.
    const next = {};
    for (let i = 0; i < 120; i++) next[`d${i % 10}/new${i}`] = { file: `new ${name} ${i}` };
    seed(platform, resourceId, next);
    const newSnapshot = Object.fromEntries(Object.entries(next).map(([p, e]) => [p, `file 644 ${e.file}`]));
    for (let d = 0; d < 10; d++) newSnapshot[`d${d}`] = 'dir';

    platform.objectStore.downloadsServed = 0;
    platform.objectStore.downloadDelayMs = point === 'during the swap' ? 0 : 5;
    const run = startRavo(['resource', 'pull', 'skill', resourceId, dest], env);
    run.child.stdin.end();
    const killed = await until(run, () => ready(name)) && run.child.kill('SIGKILL');
    await run.exited;

    const backups = readdirSync(work).filter((s) => s.startsWith(`.${name}.ravo-backup-`));
    if (existsSync(dest)) {
      const now = snapshot(dest);
      assert.ok(isDeepStrictEqual(now, oldSnapshot) || isDeepStrictEqual(now, newSnapshot), `${point}: a mix of two trees`);
    } else {
      assert.equal(backups.length, 1, `${point}: destination gone without a backup`);
      assert.deepEqual(snapshot(join(work, backups[0])), oldSnapshot, `${point}: the backup is not the old tree`);
      renameSync(join(work, backups[0]), dest);
    }
    t.diagnostic(`${point}: ${killed ? 'killed' : 'finished first'}`);

    // A later pull completes the update.
    platform.objectStore.downloadDelayMs = 0;
    const again = await runRavo(['resource', 'pull', 'skill', resourceId, dest], env, {});
    assert.equal(again.code, 0, again.stderr);
    assert.deepEqual(snapshot(dest), newSnapshot);
  }
});

test('a pushed tree pulled into another directory comes back exactly, and the pull becomes the push base', async (t) => {
  const { platform, home, work, env, pull } = await session(t);
  const src = join(work, 'src');
  mkdirSync(join(src, 'bin'), { recursive: true });
  mkdirSync(join(src, 'empty'));
  writeFileSync(join(src, 'bin/tool'), '#!/bin/sh\nexit 0\n', { mode: 0o755 });
  writeFileSync(join(src, 'data.bin'), Buffer.from([0, 1, 2, 255, 10, 13]));
  writeFileSync(join(src, 'same.txt'), 'twice');
  writeFileSync(join(src, 'again.txt'), 'twice');
  symlinkSync('../data.bin', join(src, 'bin/data'));
  symlinkSync('bin', join(src, 'tools'));
  // Names this file system keeps apart, and a link that loops: all of it is
  // a tree like any other here.
  writeFileSync(join(src, 'xt_DSCP.c'), 'upper');
  writeFileSync(join(src, 'xt_dscp.c'), 'lower');
  writeFileSync(join(src, 'caf\u00e9'), 'composed');
  writeFileSync(join(src, 'cafe\u0301'), 'decomposed');
  symlinkSync('loop', join(src, 'loop'));
  const pushed = await runRavo(['resource', 'push', 'skill', 'kit', src, '--ref', 'latest'], env, {});
  assert.equal(pushed.code, 0, pushed.stderr);

  // Another home: nothing cached, every blob comes from the store.
  rmSync(join(home.zuvHome, 'cache'), { recursive: true, force: true });
  const dest = join(work, 'dest');
  const r = await pull(['skill', 'kit', dest]);
  assert.equal(r.code, 0, r.stderr);
  assert.deepEqual(snapshot(dest), snapshot(src));

  // A push from the pulled directory is locked to the version it was pulled from.
  writeFileSync(join(dest, 'new.txt'), 'new');
  const again = await runRavo(['resource', 'push', 'skill', 'kit', dest, '--ref', 'latest'], env, {});
  assert.equal(again.code, 0, again.stderr);
  assert.equal(again.stderr, '', 'no fallback warning: the pull left a derivation record');
  const [first] = platform.hub.resources.get('kit').versions;
  const publish = platform.requests.filter((q) => q.method === 'POST' && q.path === '/api/v1/resources/kit/versions').at(-1);
  assert.equal(JSON.parse(publish.body).expectedVersionId, first.id);
});
