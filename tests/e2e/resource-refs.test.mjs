// The small `ravo resource` commands over the hub's records (head, versions,
// set-ref, shared, snapshot, snapshot-redact, remove) against the emulated
// hub: both output forms, the failures each wraps, identifiers sent as single
// path segments, and server text that cannot break a line.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { baseEnv, runRavo, signedInPlatform } from './helpers.mjs';

async function session(t) {
  const { platform, home } = await signedInPlatform(t);
  const env = baseEnv(home, platform);
  const ravo = (...args) => runRavo(['resource', ...args], env);
  // Requests to the hub's resource routes, as sent (path still escaped).
  const sent = () => platform.requests.filter((r) => r.path.startsWith('/api/v1/resources'));
  return { platform, ravo, sent };
}

// An empty version of `resourceId`, published as `ref`.
const publish = (platform, resourceId, ref = 'published') => platform.hub.seedVersion(resourceId, [], new Map(), ref);
const ok = (r) => assert.equal(r.code, 0, r.stderr);
const failed = (r, line) => {
  assert.equal(r.code, 1, r.stdout);
  assert.equal(r.stderr, `Error: ${line}\n`);
};

test('head reports the version a ref points at, a missing ref as an answer, and checks what the hub embeds', async (t) => {
  const { platform, ravo, sent } = await session(t);
  publish(platform, 'r1');
  const v2 = publish(platform, 'r1');

  const text = await ravo('head', ' r1 ');
  ok(text);
  assert.equal(text.stdout, 'r1 (ref published) -> version 2\n');
  const json = await ravo('head', 'r1', '--json');
  ok(json);
  assert.deepEqual(JSON.parse(json.stdout), v2);
  assert.deepEqual(Object.keys(JSON.parse(json.stdout)), ['id', 'resourceId', 'version', 'manifestDigest', 'createdByMemberId', 'createdAt']);

  // No such ref, or no such resource: exit 0 with the answer in either form.
  const missing = await ravo('head', 'r1', '--ref', 'latest');
  ok(missing);
  assert.equal(missing.stdout, 'r1 has no latest version\n');
  const missingJSON = await ravo('head', 'gone', '--json', '--ref', ' ');
  ok(missingJSON);
  assert.equal(missingJSON.stdout, '{"ref":"published","resourceId":"gone","version":null}\n');

  // Without the embedded version the version list answers.
  platform.hub.embedRefVersion = false;
  const before = sent().length;
  const listed = await ravo('head', 'r1');
  ok(listed);
  assert.equal(listed.stdout, 'r1 (ref published) -> version 2\n');
  assert.deepEqual(sent().slice(before).map((r) => `${r.method} ${r.path}`),
    ['GET /api/v1/resources/r1/refs/published', 'GET /api/v1/resources/r1/versions']);
  platform.hub.resources.get('r1').refs.set('stale', { versionId: 'ver_gone', updatedAt: '', updatedByMemberId: '' });
  failed(await ravo('head', 'r1', '--ref', 'stale'), 'ref stale points at unknown version ver_gone');

  platform.override('GET', '/api/v1/resources/r1/refs/published', { status: 200, body: { resourceId: 'r1', name: 'published', versionId: v2.id, version: { ...v2, id: 'ver_other' } } }, 1);
  failed(await ravo('head', 'r1'), 'ref published resolved inconsistent version ver_other');
  platform.override('GET', '/api/v1/resources/r1/refs/published', { status: 503, body: { error: 'unavailable', message: 'down' } }, 1);
  failed(await ravo('head', 'r1', '--json'), 'resolve ref: API request failed with status 503: unavailable');
  platform.override('GET', '/api/v1/resources/r1/versions', { status: 500, body: 'oops' }, 1);
  failed(await ravo('head', 'r1'), 'list versions: API request failed with status 500');
});

test('versions lists the hub order in both forms, "No versions." for none, one line per version whatever the hub wrote', async (t) => {
  const { platform, ravo } = await session(t);
  const v1 = publish(platform, 'r1');
  const v2 = publish(platform, 'r1', 'latest');
  const text = await ravo('versions', 'r1');
  ok(text);
  assert.equal(text.stdout, [v1, v2].map((v) => `${v.version}\t${v.id}\t${v.manifestDigest}\t${v.createdAt}\t${v.createdByMemberId}\n`).join(''));
  const json = await ravo('versions', 'r1', '--json');
  ok(json);
  assert.deepEqual(JSON.parse(json.stdout), { versions: [v1, v2] });

  platform.hub.seedResources(1, () => ({ id: 'fresh' }));
  const none = await ravo('versions', 'fresh');
  ok(none);
  assert.equal(none.stdout, 'No versions.\n');
  const noneJSON = await ravo('versions', 'fresh', '--json');
  assert.equal(noneJSON.stdout, '{"versions":[]}\n');

  v2.createdByMemberId = 'm\x1b[2J\r\nforged\x85';
  v2.id = 'ver\nb';
  const hostile = await ravo('versions', 'r1');
  ok(hostile);
  assert.deepEqual(hostile.stdout.split('\n'), [
    `1\t${v1.id}\t${v1.manifestDigest}\t${v1.createdAt}\t${v1.createdByMemberId}`,
    `2\tver\\nb\t${v2.manifestDigest}\t${v2.createdAt}\tm\\x1b[2J\\r\\nforged\\u0085`,
    '',
  ]);
  failed(await ravo('versions', 'nope'), 'list versions: API request failed with status 404: resource_not_found');
});

test('set-ref moves a ref, locks only on a given base, and sends identifiers as single path segments', async (t) => {
  const { platform, ravo, sent } = await session(t);
  const v1 = publish(platform, 'a b/c', 'team/main');
  const v2 = publish(platform, 'a b/c', 'team/main');
  const ref = () => platform.hub.resources.get('a b/c').refs.get('team/main').versionId;

  const moved = await ravo('set-ref', 'a b/c', ' team/main ', '--version-id', ` ${v1.id} `);
  ok(moved);
  assert.equal(moved.stdout, `Moved a b/c ref "team/main" to version ${v1.id}\n`);
  const put = sent().at(-1);
  assert.equal(`${put.method} ${put.path}`, 'PUT /api/v1/resources/a%20b%2Fc/refs/team%2Fmain');
  assert.deepEqual(JSON.parse(put.body), { versionId: v1.id });
  assert.equal(ref(), v1.id);

  // Someone moved the ref meanwhile: refused, and the ref stays where they left it.
  failed(await ravo('set-ref', 'a b/c', 'team/main', '--version-id', v2.id, '--expected-version-id', v2.id),
    'set ref: API request failed with status 409: ref_conflict');
  assert.deepEqual(JSON.parse(sent().at(-1).body), { versionId: v2.id, expectedVersionId: v2.id });
  assert.equal(ref(), v1.id);

  const json = await ravo('set-ref', 'a b/c', 'team/main', '--version-id', v2.id, '--expected-version-id', v1.id, '--json');
  ok(json);
  const record = JSON.parse(json.stdout);
  assert.deepEqual(Object.keys(record), ['resourceId', 'name', 'versionId', 'updatedAt', 'updatedByMemberId', 'version']);
  assert.deepEqual(record.version, v2);
  assert.equal(ref(), v2.id);

  // Argument checks come before anything is sent.
  const count = sent().length;
  failed(await ravo('set-ref', 'a b/c', 'team/main', '--version-id='), '--version-id is required');
  failed(await ravo('set-ref', 'a b/c', 'team/main'), '--version-id is required');
  failed(await ravo('set-ref', 'a b/c', ' ', '--version-id', 'v'), 'ref is required');
  failed(await ravo('set-ref', 'a b/c', '--version-id', 'v'), 'accepts 2 arg(s), received 1');
  assert.equal(sent().length, count);
  failed(await ravo('set-ref', 'a b/c', 'team/main', '--version-id', 'ver_unknown'),
    'set ref: API request failed with status 404: version_not_found');
});

test('shared lists the team resources, one line each whatever the hub wrote, and a listing of 100,000 whole', async (t) => {
  const { platform, ravo } = await session(t);
  const empty = await ravo('shared');
  ok(empty);
  assert.equal(empty.stdout, 'No shared resources.\n');
  assert.equal((await ravo('shared', '--json')).stdout, '{"resources":[]}\n');

  platform.hub.seedResources(3, (i) => [{}, { kind: 'plug\rin', ownerMemberId: 'm\x1b]0;title\x07' }, { id: 'x\u009bz\ny' }][i]);
  const text = await ravo('shared');
  ok(text);
  assert.equal(text.stdout, [
    'res_000000\tskill\towner=member-user-1',
    'res_000001\tplug\\rin\towner=m\\x1b]0;title\\a',
    'x\\u009bz\\ny\tskill\towner=member-user-1',
    '',
  ].join('\n'));
  const json = await ravo('shared', '--json');
  ok(json);
  const listed = JSON.parse(json.stdout).resources;
  assert.deepEqual(Object.keys(listed[0]), ['id', 'teamId', 'kind', 'ownerMemberId', 'metadata', 'createdAt', 'deletedAt']);
  assert.equal(listed[2].id, 'x\u009bz\ny');

  platform.hub.resources.clear();
  platform.hub.seedResources(100_000, (i) => ({ metadata: { title: `Design system ${i}`, tags: ['brand', 'web'] } }));
  const big = await ravo('shared');
  ok(big);
  const lines = big.stdout.split('\n');
  assert.equal(lines.length, 100_001);
  assert.equal(lines[0], 'res_000000\tskill\towner=member-user-1');
  assert.equal(lines[99_999], 'res_099999\tskill\towner=member-user-1');

  // An answer past the client's body cap is refused in words, not a crash.
  platform.override('GET', '/api/v1/resources', (req, res) => {
    res.writeHead(200, { 'content-type': 'application/json' });
    const chunk = Buffer.alloc(1 << 20, 0x20);
    res.write('{"resources":[');
    for (let i = 0; i < 65; i += 1) res.write(chunk);
    res.end(']}');
  }, 1);
  const capped = await ravo('shared');
  assert.equal(capped.code, 1);
  assert.match(capped.stderr, /^Error: list resources: .*response body exceeds 64 MiB\n$/);
  assert.equal(capped.stdout, '');
});

test('snapshot publishes a ref or an explicit version, snapshot-redact redacts it', async (t) => {
  const { platform, ravo, sent } = await session(t);
  const v1 = publish(platform, 'r1');
  const v2 = publish(platform, 'r1');
  const snapshots = () => [...platform.hub.resources.get('r1').snapshots.values()];

  const byRef = await ravo('snapshot', 'r1');
  ok(byRef);
  const [first] = snapshots();
  assert.equal(byRef.stdout, `Published snapshot ${first.slug}\nName: r1\nVersion ID: ${v2.id}\n`);
  assert.deepEqual(JSON.parse(sent().at(-1).body), { name: 'r1', ref: 'published' });

  // An explicit version wins: only it is sent.
  const byVersion = await ravo('snapshot', 'r1', '--ref', 'latest', '--version-id', ` ${v1.id} `, '--name', ' Launch ', '--json');
  ok(byVersion);
  assert.deepEqual(JSON.parse(sent().at(-1).body), { name: 'Launch', versionId: v1.id });
  const record = JSON.parse(byVersion.stdout);
  assert.deepEqual(record, snapshots()[1]);
  assert.deepEqual(Object.keys(record), ['slug', 'name', 'kind', 'versionId', 'createdAt']);
  failed(await ravo('snapshot', 'r1', '--ref', 'nope'), 'publish snapshot: API request failed with status 404: version_not_found');

  const redacted = await ravo('snapshot-redact', 'r1', ` ${first.slug} `);
  ok(redacted);
  assert.equal(redacted.stdout, `Redacted snapshot ${first.slug}\n`);
  assert.ok(snapshots()[0].redactedAt);
  assert.equal(snapshots()[1].redactedAt, undefined);
  const again = await ravo('snapshot-redact', 'r1', first.slug, '--json');
  ok(again);
  assert.deepEqual(JSON.parse(again.stdout), { slug: first.slug, name: 'r1', kind: 'skill', versionId: v2.id, redactedAt: snapshots()[0].redactedAt });
  assert.equal(sent().at(-1).path, `/api/v1/resources/r1/snapshots/${first.slug}`);

  failed(await ravo('snapshot-redact', 'r1', ' '), 'slug is required');
  failed(await ravo('snapshot-redact', 'r1', 'no/such'), 'redact snapshot: API request failed with status 404: snapshot_not_found');
  assert.equal(sent().at(-1).path, '/api/v1/resources/r1/snapshots/no%2Fsuch');
});

test('remove takes the resource off the index, and with --json reports a failure as an error object first', async (t) => {
  const { platform, ravo, sent } = await session(t);
  publish(platform, 'a b/c');
  await ravo('snapshot', 'a b/c');

  const removed = await ravo('remove', 'a b/c');
  ok(removed);
  assert.equal(removed.stdout, 'Removed a b/c from team resources\n');
  assert.equal(sent().at(-1).path, '/api/v1/resources/a%20b%2Fc');
  assert.equal((await ravo('shared')).stdout, 'No shared resources.\n');
  assert.ok([...platform.hub.resources.get('a b/c').snapshots.values()].every((s) => s.redactedAt));

  // An exact retry succeeds with the same record.
  const retry = await ravo('remove', 'a b/c', '--json');
  ok(retry);
  const out = JSON.parse(retry.stdout);
  assert.equal(out.ok, true);
  assert.equal(out.resource.id, 'a b/c');
  assert.equal(typeof out.resource.deletedAt, 'string');
  assert.deepEqual(Object.keys(out), ['ok', 'resource']);

  // Not the owner's: the error object on stdout, the error on stderr.
  platform.hub.seedResources(1, () => ({ id: 'theirs', ownerMemberId: 'member-someone' }));
  const refused = await ravo('remove', 'theirs', '--json');
  failed(refused, 'remove resource: API request failed with status 403: not_resource_owner');
  assert.equal(refused.stdout, '{"error":"remove resource: API request failed with status 403: not_resource_owner","errorCode":"not_resource_owner","status":403}\n');
  const refusedText = await ravo('remove', 'theirs');
  failed(refusedText, 'remove resource: API request failed with status 403: not_resource_owner');
  assert.equal(refusedText.stdout, '');

  // The hub's validation issues reach the error object, not the error line.
  const issues = [1, 2, 3, 4, 5].map((i) => ({ path: `field${i}`, message: `bad <${i}>` }));
  platform.override('DELETE', '/api/v1/resources/theirs', { status: 422, body: { error: 'invalid_request', message: 'invalid', issues } }, 1);
  const invalid = await ravo('remove', 'theirs', '--json');
  failed(invalid, 'remove resource: API request failed with status 422: invalid_request');
  assert.equal(invalid.stdout, '{"error":"remove resource: API request failed with status 422: invalid_request (field1: bad \\u003c1\\u003e; field2: bad \\u003c2\\u003e; field3: bad \\u003c3\\u003e; 2 more issues)","errorCode":"invalid_request","status":422}\n');

  // No answer at all: the object has the error alone.
  platform.override('DELETE', '/api/v1/resources/theirs', (req, res) => { res.socket.destroy(); }, 1);
  const lost = await ravo('remove', 'theirs', '--json');
  assert.equal(lost.code, 1);
  assert.deepEqual(Object.keys(JSON.parse(lost.stdout)), ['error']);
  assert.match(JSON.parse(lost.stdout).error, /^remove resource: perform request DELETE \/api\/v1\/resources\/theirs: /);
});
