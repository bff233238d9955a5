// `ravo resource push` against the fake platform: packing, creating the
// resource, uploading only what the hub lacks through the object store,
// publishing under the optimistic ref lock, and the local records it keeps.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync, readdirSync, readFileSync, existsSync, symlinkSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { startFakePlatform } from './fake-platform.mjs';
import { makeHome, baseEnv, runRavo } from './helpers.mjs';

async function signedIn(t) {
  const platform = await startFakePlatform();
  const home = makeHome();
  t.after(async () => { await platform.close(); home.cleanup(); });
  const cred = platform.addCredential();
  home.writeConfig({ profiles: { local: { controlKey: cred.controlKey, runtimeKey: cred.runtimeKey, controlKeyId: cred.controlKeyId, apiUrl: platform.url, user: cred.user } } });
  const env = baseEnv(home, platform);
  const push = (...args) => runRavo(['resource', 'push', ...args], env);
  return { platform, home, cred, env, push };
}

// A small project tree: nested files, a duplicate, an executable, a link.
function makeTree(home, name = 'tree', files = { 'README.md': '# kit\n', 'src/a.txt': 'alpha', 'src/b.txt': 'beta', 'copy.txt': 'alpha' }) {
  const dir = join(home.dir, name);
  for (const [path, content] of Object.entries(files)) {
    mkdirSync(join(dir, path, '..'), { recursive: true });
    writeFileSync(join(dir, path), content);
  }
  return dir;
}

const versionsCalls = (platform, id) => platform.requests.filter((r) => r.method === 'POST' && r.path === `/api/v1/resources/${id}/versions`);
const lastPublish = (platform, id) => JSON.parse(versionsCalls(platform, id).at(-1).body);
const storePuts = (platform) => platform.objectStore.requests.filter((r) => r.method === 'PUT');
const hubResource = (platform, id) => platform.hub.resources.get(id);

test('a first push creates the resource, uploads each distinct blob once, moves the ref and records the base', async (t) => {
  const { platform, home, cred, push } = await signedIn(t);
  const dir = makeTree(home);
  const out = await push('skill', 'kit-1', dir, '--ref', 'latest', '--metadata-json', '{"title":"Kit"}');
  assert.equal(out.code, 0, out.stderr);
  assert.equal(out.stderr, '');

  const resource = hubResource(platform, 'kit-1');
  assert.equal(resource.record.kind, 'skill');
  assert.deepEqual(resource.record.metadata, { title: 'Kit' });
  const [version] = resource.versions;
  assert.equal(resource.refs.get('latest').versionId, version.id);
  assert.equal(out.stdout, `Published kit-1 version 1\nVersion ID: ${version.id}\nManifest: ${version.manifestDigest}\nEntries: 5  Blobs: 3\n`);

  // A ref that does not exist yet must still not exist when the publish lands.
  const body = lastPublish(platform, 'kit-1');
  assert.ok(Object.hasOwn(body, 'expectedVersionId'));
  assert.equal(body.expectedVersionId, null);
  assert.equal(body.ref, 'latest');
  assert.equal(storePuts(platform).length, 3);

  // The derivation record of this directory and ref, owner-only.
  const store = join(home.zuvHome, 'resource-derived');
  const [file] = readdirSync(store);
  const record = JSON.parse(readFileSync(join(store, file), 'utf8'));
  assert.deepEqual(Object.keys(record), ['resourceId', 'ref', 'dir', 'apiUrl', 'versionId', 'manifestDigest', 'recordedAt', 'source']);
  assert.equal(record.versionId, version.id);
  assert.equal(record.source, 'push');
  assert.equal(record.dir, dir);
  assert.match(record.recordedAt, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
  // Pushing seeds the blob cache, so a pull of the same content downloads nothing.
  assert.ok(existsSync(join(home.zuvHome, 'cache', 'resource-blobs')));
  assert.ok(!(out.stdout + out.stderr).includes(cred.controlKey));
});

test('a second push of the same tree uploads nothing and is locked to the recorded version', async (t) => {
  const { platform, home, push } = await signedIn(t);
  const dir = makeTree(home);
  assert.equal((await push('skill', 'kit-1', dir, '--ref', 'latest')).code, 0);
  const first = hubResource(platform, 'kit-1').versions[0];
  const putsBefore = storePuts(platform).length;
  const refReadsBefore = platform.requests.filter((r) => r.method === 'GET' && r.path.includes('/refs/')).length;

  const out = await push('skill', 'kit-1', dir, '--ref', 'latest', '--json');
  assert.equal(out.code, 0, out.stderr);
  assert.equal(storePuts(platform).length, putsBefore);
  assert.equal(platform.requests.filter((r) => r.path.startsWith('/api/v1/resources/blobs/uploads')).length, 2);  // the first push's prepare and commit
  assert.equal(platform.requests.filter((r) => r.method === 'GET' && r.path.includes('/refs/')).length, refReadsBefore);
  assert.equal(lastPublish(platform, 'kit-1').expectedVersionId, first.id);

  const line = JSON.parse(out.stdout);
  assert.deepEqual(Object.keys(line), ['id', 'resourceId', 'version', 'manifestDigest', 'createdByMemberId', 'createdAt']);
  assert.equal(line.version, 2);
  assert.equal(line.manifestDigest, first.manifestDigest);
  assert.equal(out.stdout.split('\n').length, 2);
});

test('a plain publish neither reads nor moves refs nor writes records', async (t) => {
  const { platform, home, push } = await signedIn(t);
  const out = await push('skill', 'kit-1', makeTree(home));
  assert.equal(out.code, 0, out.stderr);
  const body = lastPublish(platform, 'kit-1');
  assert.ok(!Object.hasOwn(body, 'ref') && !Object.hasOwn(body, 'expectedVersionId'));
  assert.equal(hubResource(platform, 'kit-1').refs.size, 0);
  assert.ok(!existsSync(join(home.zuvHome, 'resource-derived')));
});

test('a ref moved by someone else since this directory was synced is not overwritten', async (t) => {
  const { platform, home, push } = await signedIn(t);
  const mine = makeTree(home, 'mine');
  const theirs = makeTree(home, 'theirs', { 'README.md': 'their edit\n' });
  assert.equal((await push('skill', 'kit-1', mine, '--ref', 'latest')).code, 0);
  // Another directory (no record of its own) publishes over the same ref.
  const other = await push('skill', 'kit-1', theirs, '--ref', 'latest');
  assert.equal(other.code, 0);
  const head = hubResource(platform, 'kit-1').refs.get('latest').versionId;
  assert.match(other.stderr, /^warning: no local derivation record for this directory; using the current "latest" head \(ver_[^)]+\) as the optimistic base/);

  writeFileSync(join(mine, 'README.md'), '# kit, my edit\n');
  const refused = await push('skill', 'kit-1', mine, '--ref', 'latest');
  assert.equal(refused.code, 1);
  assert.equal(refused.stderr, 'Error: push rejected: ref "latest" of kit-1 moved while this push was running, so the publish no longer replaces the version it was based on — pull the latest content and push again, or re-run with --force to overwrite: API request failed with status 409: ref_conflict\n');
  assert.equal(refused.stdout, '');
  assert.equal(hubResource(platform, 'kit-1').refs.get('latest').versionId, head);

  // Pinning the current head as the base is accepted.
  const pinned = await push('skill', 'kit-1', mine, '--ref', 'latest', '--expected-version-id', head);
  assert.equal(pinned.code, 0, pinned.stderr);
  assert.equal(lastPublish(platform, 'kit-1').expectedVersionId, head);

  // --force moves the ref with no expectation at all.
  writeFileSync(join(theirs, 'README.md'), 'their second edit\n');
  const forced = await push('skill', 'kit-1', theirs, '--ref', 'latest', '--force');
  assert.equal(forced.code, 0, forced.stderr);
  assert.equal(forced.stderr, '');
  assert.ok(!Object.hasOwn(lastPublish(platform, 'kit-1'), 'expectedVersionId'));
  assert.equal(hubResource(platform, 'kit-1').versions.length, 4);
});

test('a ref moved between reading the head and publishing gives the conflict', async (t) => {
  const { platform, home, push } = await signedIn(t);
  const seed = makeTree(home, 'seed', { 'a.txt': 'seed' });
  assert.equal((await push('skill', 'kit-1', seed, '--ref', 'latest')).code, 0);
  const resource = hubResource(platform, 'kit-1');
  const seeded = resource.refs.get('latest').versionId;
  // The head is read as it is, and a publish from elsewhere lands just after.
  platform.override('GET', '/api/v1/resources/kit-1/refs/latest', (req, res) => {
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ resourceId: 'kit-1', name: 'latest', versionId: seeded, updatedAt: '', updatedByMemberId: '' }));
    const moved = { ...resource.versions[0], id: 'ver_elsewhere', version: 2 };
    resource.versions.push(moved);
    resource.refs.set('latest', { versionId: moved.id, updatedAt: '', updatedByMemberId: '' });
  }, 1);
  const out = await push('skill', 'kit-1', makeTree(home, 'fresh', { 'a.txt': 'fresh' }), '--ref', 'latest');
  assert.equal(out.code, 1);
  assert.match(out.stderr, /^warning: no local derivation record .*\nError: push rejected: ref "latest" of kit-1 moved while this push was running/s);
  assert.equal(resource.refs.get('latest').versionId, 'ver_elsewhere');
});

test('an object store failure mid-upload publishes nothing, and a retry sends only what is still missing', async (t) => {
  const { platform, home, push } = await signedIn(t);
  const files = {};
  for (let i = 0; i < 12; i++) files[`f${String(i).padStart(2, '0')}.txt`] = `file ${i}`;
  const dir = makeTree(home, 'tree', files);

  for (const fault of ['fail-upload', 'reject-upload']) {
    platform.objectStore.scriptFault(fault);
    const out = await push('skill', 'kit-1', dir, '--ref', 'latest');
    assert.equal(out.code, 1, `${fault}: ${out.stdout}`);
    assert.match(out.stderr, /^Error: push tree: /, fault);
    assert.equal(hubResource(platform, 'kit-1').versions.length, 0, fault);
    assert.ok(!existsSync(join(home.zuvHome, 'resource-derived')), fault);
  }
  // Batches of 8 and 4: the first batch failed before its commit each time.
  assert.equal(platform.hub.blobs.size, 0);

  const putsBefore = storePuts(platform).length;
  const retried = await push('skill', 'kit-1', dir, '--ref', 'latest');
  assert.equal(retried.code, 0, retried.stderr);
  assert.equal(platform.hub.blobs.size, 12);
  assert.equal(storePuts(platform).length - putsBefore, 12);
  const commits = platform.requests.filter((r) => r.path === '/api/v1/resources/blobs/uploads/commit').slice(-2);
  assert.deepEqual(commits.map((c) => JSON.parse(c.body).blobs.length), [8, 4]);
});

test('publishing an empty directory over published content needs --allow-empty', async (t) => {
  const { platform, home, push } = await signedIn(t);
  const dir = makeTree(home);
  assert.equal((await push('project', 'proj-1', dir, '--ref', 'latest')).code, 0);
  rmSync(dir, { recursive: true });
  mkdirSync(dir);
  const blocked = await push('project', 'proj-1', dir, '--ref', 'latest');
  assert.equal(blocked.code, 1);
  assert.equal(blocked.stderr, 'Error: push rejected: this would replace the non-empty published content of proj-1 with an EMPTY directory — re-run with --allow-empty if clearing the project is intentional: API request failed with status 409: empty_publish_blocked\n');
  const allowed = await push('project', 'proj-1', dir, '--ref', 'latest', '--allow-empty');
  assert.equal(allowed.code, 0, allowed.stderr);
  assert.match(allowed.stdout, /Entries: 0 {2}Blobs: 0\n$/);
  assert.equal(hubResource(platform, 'proj-1').versions.length, 2);
});

test('exclusions leave names out of the published tree', async (t) => {
  const { platform, home, push } = await signedIn(t);
  const dir = makeTree(home, 'tree', { 'keep.txt': 'k', 'dist/out.js': 'x', 'Dist.txt': 'file named like the dir', '.DS_Store': 'junk', 'DerivedData-1/x': 'y' });
  const out = await push('plugin', 'plug-1', dir, '--exclude', 'dist/,.DS_Store', '--exclude-prefix', 'deriveddata-/');
  assert.equal(out.code, 0, out.stderr);
  assert.deepEqual(lastPublish(platform, 'plug-1').entries.map((e) => e.path), ['Dist.txt', 'keep.txt']);
});

test('a public upload announces the whole tree and cannot move a ref', async (t) => {
  const { platform, home, push } = await signedIn(t);
  const dir = makeTree(home);
  const refused = await push('skill', 'kit-1', dir, '--public-upload-key', 'pub-1', '--ref', 'latest');
  assert.equal(refused.code, 1);
  assert.equal(refused.stderr, 'Error: public upload cannot move a resource ref\n');
  assert.ok(hubResource(platform, 'kit-1'), 'the resource is created first');
  assert.ok(!platform.requests.some((r) => r.path.startsWith('/api/v1/resources/blobs')));

  const out = await push('skill', 'kit-1', dir, '--public-upload-key', 'pub-1');
  assert.equal(out.code, 0, out.stderr);
  const [begun] = platform.hub.publicUploads;
  assert.equal(begun.publicUploadKey, 'pub-1');
  assert.equal(begun.blobs.length, 3);
  assert.equal(begun.entries.length, 5);
  assert.equal(lastPublish(platform, 'kit-1').publicUploadKey, 'pub-1');
});

test('bad arguments fail before anything is sent', async (t) => {
  const { platform, home, push } = await signedIn(t);
  const dir = makeTree(home);
  const cases = [
    [['skill', 'kit-1', dir, '--force', '--expected-version-id', 'v1'], /^Error: .*--force.*--expected-version-id|^Error: .*--expected-version-id.*--force/],
    [['skill', 'kit-1'], /^Error: accepts 3 arg\(s\), received 2\n$/],
    [['skill', 'kit-1', dir, 'extra'], /^Error: accepts 3 arg\(s\), received 4\n$/],
    [['  ', 'kit-1', dir], /^Error: kind is required\n$/],
    [['skill', ' ', dir], /^Error: resourceId is required\n$/],
    [['skill', 'kit-1', dir, '--metadata-json', '[1]'], /^Error: parse --metadata-json: /],
    [['skill', 'kit-1', dir, '--metadata-json', 'null'], /^Error: --metadata-json must be a JSON object\n$/],
    [['skill', 'kit-1', join(home.dir, 'missing')], /^Error: pack tree: /],
    [['skill', 'kit-1', dir, '--bogus'], /^Error: The following argument was not expected: --bogus\n$/],
    [['skill', 'kit-1', '--', dir, '-x'], /^Error: accepts 3 arg\(s\), received 4\n$/],
    [['skill', 'kit-1', dir, '--', 'extra'], /^Error: accepts 3 arg\(s\), received 4\n$/],
    [['skill', 'kit-1', dir, '--', '--help'], /^Error: accepts 3 arg\(s\), received 4\n$/],
    [['skill', 'kit-1', dir, '--', '--ref', 'x'], /^Error: accepts 3 arg\(s\), received 5\n$/],
  ];
  for (const [args, expected] of cases) {
    const out = await push(...args);
    assert.equal(out.code, 1, args.join(' '));
    assert.match(out.stderr, expected, args.join(' '));
    assert.equal(out.stdout, '', args.join(' '));
  }
  assert.equal(platform.requests.length, 0);
});

test('a tree that no pull would accept is refused before anything is sent', async (t) => {
  const { platform, home, push } = await signedIn(t);
  const cases = [
    [{ 'abs': '/etc' }, {}, /^Error: check tree: "abs" cannot be pulled: unsafe path escapes destination: \/etc\n$/],
    [{ 'd/up': '..', 'd/x': 'up/..' }, {}, /^Error: check tree: unsafe path escapes destination: symlink "d\/x" -> "up\/\.\." leads outside the tree through its links\n$/],
    [{}, { 'a\x01b': 'x' }, /^Error: check tree: "a\\x01b" cannot be pulled: unsafe path escapes destination: /],
  ];
  for (const [i, [links, files, expected]] of cases.entries()) {
    const dir = makeTree(home, `bad-${i}`, { 'ok.txt': 'fine', ...files });
    for (const [name, target] of Object.entries(links)) {
      mkdirSync(join(dir, name, '..'), { recursive: true });
      symlinkSync(target, join(dir, name));
    }
    const out = await push('skill', 'kit-1', dir, '--ref', 'latest');
    assert.equal(out.code, 1, String(expected));
    assert.match(out.stderr, expected);
  }
  assert.equal(platform.requests.length, 0);
  assert.equal(storePuts(platform).length, 0);
});

test('a directory reached through a link shares the record of its real path', async (t) => {
  const { platform, home, push } = await signedIn(t);
  const dir = makeTree(home);
  const link = join(home.dir, 'link');
  symlinkSync(dir, link);
  assert.equal((await push('skill', 'kit-1', link, '--ref', 'latest')).code, 0);
  const out = await push('skill', 'kit-1', dir, '--ref', 'latest');
  assert.equal(out.code, 0, out.stderr);
  assert.equal(out.stderr, '');
  assert.equal(lastPublish(platform, 'kit-1').expectedVersionId, hubResource(platform, 'kit-1').versions[0].id);
});

test('push and the group show their help', async (t) => {
  const { home, env } = await signedIn(t);
  const group = await runRavo(['resource', '--help'], env);
  assert.equal(group.code, 0);
  assert.match(group.stdout, /Identity is your signed-in Ravo session; run `ravo login` first\./);
  assert.match(group.stdout, /push\s+Pack a directory and publish it as a new resource version/);
  const help = await runRavo(['resource', 'push', '--help'], env);
  assert.equal(help.code, 0);
  for (const text of ['Optionally move a ref (e.g. --ref latest) to the new version.', 'or --force to overwrite unconditionally.',
    '--expected-version-id', 'skip the optimistic ref lock', 'output machine-readable JSON', 'kind', 'resourceId', 'dir',
    'unconditionally.\n\nUsage: ravo resource push [OPTIONS] <kind> <resourceId> <dir>\n']) {
    assert.ok(help.stdout.includes(text), text);
  }
  // The parser's note on flags that exclude each other is not help text.
  assert.ok(!help.stdout.includes('Excludes'), help.stdout);
  assert.ok(!existsSync(join(home.zuvHome, 'resource-derived')));
});
