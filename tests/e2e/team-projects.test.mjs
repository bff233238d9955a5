// The `ravo team-projects` catalog commands against the emulated catalog:
// the requests each sends (bodies, escaped ids, workspace header), the
// records printed exactly as the platform answered them, the checks that
// come before any request, and hostile answers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { baseEnv, runRavo, signedInPlatform } from './helpers.mjs';

async function session(t, workspace = 'ws-1') {
  const { platform, home, cred } = await signedInPlatform(t);
  const env = (extra = {}) => baseEnv(home, platform, { RAVO_WORKSPACE_ID: workspace, ...extra });
  const ravo = (...args) => runRavo(['team-projects', ...args], env());
  const ravoIn = (extra, ...args) => runRavo(['team-projects', ...args], env(extra));
  const sent = () => platform.requests.filter((r) => r.path.startsWith('/api/v1/team-projects'));
  const member = platform.teamProjects.memberId(cred);
  // The record as the catalog answers it to the signed-in member.
  const answered = (ws, projectId) => platform.teamProjects.recordText(platform.teamProjects.project(ws, projectId), member);
  return { platform, home, cred, ravo, ravoIn, sent, member, answered };
}

const ok = (r) => assert.equal(r.code, 0, r.stderr);
const failed = (r, line) => {
  assert.equal(r.code, 1, r.stdout);
  assert.equal(r.stderr, `Error: ${line}\n`);
  assert.equal(r.stdout, '');
};
const RECORD_KEYS = ['id', 'workspaceId', 'projectId', 'resourceId', 'ownerMemberId', 'displayName', 'visibility', 'syncState',
  'lastSyncedVersionId', 'metadata', 'createdAt', 'updatedAt', 'access'];

test('the group prints its help with the subcommands in order', async (t) => {
  const { ravo } = await session(t);
  const help = await ravo();
  ok(help);
  assert.match(help.stdout, /^List and update the current workspace team project catalog using the signed-in Ravo session\./);
  const listed = [...help.stdout.matchAll(/^ {2}([a-z-]+) {2,}/gm)].map((m) => m[1]);
  assert.deepEqual(listed, ['list', 'get', 'pull', 'upsert', 'ensure-private', 'visibility', 'register-resource', 'remove']);
});

test('a project goes through the catalog: upsert, list, get, visibility, ensure-private, register-resource, remove', async (t) => {
  const { platform, ravo, sent, member, answered } = await session(t);

  const created = await ravo('upsert', ' a b/c ', '--resource-id', ' res-1 ', '--display-name', ' Deck <one> ', '--sync-state', 'syncing',
    '--last-synced-version-id', ' ', '--metadata-json', ' {"cover": "c.png", "big": 18446744073709551617, "ratio": 1.50} ');
  ok(created);
  const put = sent().at(-1);
  assert.equal(`${put.method} ${put.path}`, 'PUT /api/v1/team-projects/a%20b%2Fc');
  assert.equal(put.headers['x-ravo-workspace-id'], 'ws-1');
  assert.equal(put.body, '{"resourceId":"res-1","displayName":"Deck \\u003cone\\u003e","syncState":"syncing",'
    + '"metadata":{"cover":"c.png","big":18446744073709551617,"ratio":1.50}}');
  // Printed as it was answered, digits included, "<" and ">" escaped.
  const record = platform.teamProjects.project('ws-1', 'a b/c');
  assert.equal(created.stdout, `${answered('ws-1', 'a b/c').replaceAll('<', '\\u003c').replaceAll('>', '\\u003e')}\n`);
  assert.deepEqual(Object.keys(JSON.parse(created.stdout)), RECORD_KEYS);
  assert.equal(record.ownerMemberId, member);

  // An update sends only what was given; metadata null sends none.
  ok(await ravo('upsert', 'a b/c', '--resource-id', 'res-1', '--sync-state', 'synced', '--metadata-json', 'null'));
  assert.equal(sent().at(-1).body, '{"resourceId":"res-1","syncState":"synced"}');
  assert.equal(record.metadata, '{"cover":"c.png","big":18446744073709551617,"ratio":1.50}');

  const list = await ravo('list');
  ok(list);
  assert.equal(list.stdout, `{"workspaceId":"ws-1","projects":[${answered('ws-1', 'a b/c').replaceAll('<', '\\u003c').replaceAll('>', '\\u003e')}]}\n`);

  const got = await ravo('get', 'a b/c', '--json');
  ok(got);
  assert.equal(got.stdout, list.stdout.slice('{"workspaceId":"ws-1","projects":['.length, -3) + '\n');
  assert.equal(`${sent().at(-1).method} ${sent().at(-1).path}`, 'GET /api/v1/team-projects/a%20b%2Fc');

  const shared = await ravo('visibility', 'a b/c', ' team ');
  ok(shared);
  assert.equal(sent().at(-1).body, '{"visibility":"team"}');
  assert.equal(`${sent().at(-1).method} ${sent().at(-1).path}`, 'PATCH /api/v1/team-projects/a%20b%2Fc/visibility');
  assert.equal(JSON.parse(shared.stdout).visibility, 'team');

  // A new project's identity, registered private; its resources after it.
  const ensured = await ravo('ensure-private', 'p/2');
  ok(ensured);
  const ensure = sent().at(-1);
  assert.equal(`${ensure.method} ${ensure.path} ${ensure.body}`, 'POST /api/v1/team-projects/p%2F2/ensure-private ');
  assert.equal(ensure.headers['content-type'], undefined);
  assert.equal(JSON.parse(ensured.stdout).visibility, 'private');
  const registered = await ravo('register-resource', 'p/2', ' res/2 ');
  ok(registered);
  assert.equal(registered.stdout, '{"ok":true}\n');
  assert.equal(sent().at(-1).path, '/api/v1/team-projects/p%2F2/resources');
  assert.equal(sent().at(-1).body, '{"resourceId":"res/2"}');
  assert.deepEqual(platform.teamProjects.project('ws-1', 'p/2').resources, ['res/2']);

  const before = answered('ws-1', 'p/2');
  const removed = await ravo('remove', 'p/2');
  ok(removed);
  assert.equal(removed.stdout, `{"ok":true,"project":${before}}\n`);
  assert.equal(platform.teamProjects.project('ws-1', 'p/2'), undefined);
  const again = await ravo('remove', 'p/2');
  ok(again);
  assert.equal(again.stdout, '{"ok":true,"project":null}\n');

  // Gone: each command's failure as it wraps it, or not at all.
  failed(await ravo('get', 'p/2'), 'get team project: API request failed with status 404: team_project_not_found');
  failed(await ravo('visibility', 'p/2', 'private'), 'API request failed with status 404: team_project_not_found');
  failed(await ravo('register-resource', 'p/2', 'r'), 'API request failed with status 404: team_project_not_found');
});

test('the catalog is the workspace of RAVO_WORKSPACE_ID, and another member sees only what is shared', async (t) => {
  const { platform, ravoIn, sent } = await session(t);
  ok(await ravoIn({}, 'upsert', 'p1', '--resource-id', 'r1'));
  ok(await ravoIn({}, 'upsert', 'p2', '--resource-id', 'r2'));
  ok(await ravoIn({}, 'visibility', 'p2', 'team'));

  const other = await ravoIn({ RAVO_WORKSPACE_ID: ' ws-2 ' }, 'list');
  ok(other);
  assert.equal(other.stdout, '{"workspaceId":"ws-2","projects":[]}\n');
  assert.equal(sent().at(-1).headers['x-ravo-workspace-id'], 'ws-2');
  // Blank means no workspace header at all.
  const personal = await ravoIn({ RAVO_WORKSPACE_ID: '  ' }, 'list');
  ok(personal);
  assert.equal(personal.stdout, '{"workspaceId":"personal","projects":[]}\n');
  assert.equal('x-ravo-workspace-id' in sent().at(-1).headers, false);

  // A second member of ws-1: the private project is not theirs to see.
  platform.teamProjects.seed('ws-1', { projectId: 'p3', ownerMemberId: 'member-someone', visibility: 'team', resourceId: 'r3',
    publishedVersionId: 'ver-3' });
  platform.teamProjects.seed('ws-1', { projectId: 'p4', ownerMemberId: 'member-someone', resourceId: 'r4' });
  const mine = await ravoIn({}, 'list');
  ok(mine);
  const projects = JSON.parse(mine.stdout).projects;
  assert.deepEqual(projects.map((p) => [p.projectId, p.access.canEdit]), [['p1', true], ['p2', true], ['p3', false]]);
  // A published version id, where the catalog has one, sits after the last synced one.
  assert.deepEqual(Object.keys(projects[2]), [...RECORD_KEYS.slice(0, 9), 'publishedVersionId', ...RECORD_KEYS.slice(9)]);
  assert.equal(projects[2].publishedVersionId, 'ver-3');
  assert.equal('publishedVersionId' in projects[0], false);
  failed(await ravoIn({}, 'remove', 'p3'), 'remove team project: API request failed with status 403: forbidden');
  failed(await ravoIn({}, 'get', 'p4'), 'get team project: API request failed with status 404: team_project_not_found');
  failed(await ravoIn({}, 'upsert', 'p4', '--resource-id', 'r'),
    'upsert team project: API request failed with status 404: team_project_not_found');
  failed(await ravoIn({}, 'upsert', 'p3', '--resource-id', 'r'), 'upsert team project: API request failed with status 403: forbidden');
});

test('arguments are checked before anything is sent', async (t) => {
  const { ravo, sent } = await session(t);
  failed(await ravo('visibility', 'p', 'Team'), 'visibility must be private or team');
  failed(await ravo('visibility', ' ', 'team'), 'projectId is required');
  failed(await ravo('register-resource', 'p', ' '), 'resourceId is required');
  failed(await ravo('ensure-private', ''), 'projectId is required');
  failed(await ravo('get', ' '), 'projectId is required');
  failed(await ravo('remove', ' '), 'projectId is required');
  failed(await ravo('upsert', 'p', '--resource-id='), '--resource-id is required');
  failed(await ravo('upsert', 'p', '--resource-id', 'r', '--metadata-json', '["a"]'),
    '--metadata-json must be a JSON object: json: cannot unmarshal array into value of type object');
  const malformed = await ravo('upsert', 'p', '--resource-id', 'r', '--metadata-json', '{"a":');
  assert.equal(malformed.code, 1);
  assert.match(malformed.stderr, /^Error: --metadata-json must be a JSON object: .+\n$/);
  assert.deepEqual(sent(), []);
});

test('hostile answers: server text stays inside its JSON line, wrong shapes and oversized bodies fail in words', async (t) => {
  const { platform, ravo } = await session(t);
  const base = platform.teamProjects.seed('ws-1', { projectId: 'p', resourceId: 'r', ownerMemberId: 'member-user-1' });
  const hostile = { ...JSON.parse(platform.teamProjects.recordText(base, 'member-user-1')),
    displayName: 'evil\x1b[2J\r\nforged\u0085\u2028', ownerMemberId: 'm\u009b31m', publishedVersionId: null };
  platform.override('GET', '/api/v1/team-projects/p', { status: 200, body: hostile }, 1);
  const shown = await ravo('get', 'p');
  ok(shown);
  assert.equal(shown.stdout.indexOf('\n'), shown.stdout.length - 1);
  assert.equal(shown.stdout.includes('\r') || shown.stdout.includes('\x1b') || shown.stdout.includes('\u2028'), false);
  const printed = JSON.parse(shown.stdout);
  assert.equal(printed.displayName, hostile.displayName);
  assert.equal(printed.ownerMemberId, hostile.ownerMemberId);
  // A null published version id is kept; an absent one stays absent.
  assert.deepEqual(Object.keys(printed), [...RECORD_KEYS.slice(0, 9), 'publishedVersionId', ...RECORD_KEYS.slice(9)]);
  assert.equal(printed.publishedVersionId, null);

  platform.override('GET', '/api/v1/team-projects', { status: 200, body: { workspaceId: 'ws-1', projects: 'x' } }, 1);
  failed(await ravo('list'),
    'list team projects: decode response JSON: json: cannot unmarshal string into field TeamProjectListResponse.projects of type array');
  platform.override('GET', '/api/v1/team-projects/p', { status: 200, body: `{"metadata":${'['.repeat(100_000)}${']'.repeat(100_000)}}` }, 1);
  const deep = await ravo('get', 'p');
  assert.equal(deep.code, 1);
  assert.match(deep.stderr, /^Error: get team project: decode response JSON: .+\n$/);

  platform.override('GET', '/api/v1/team-projects', (req, res) => {
    res.writeHead(200, { 'content-type': 'application/json' });
    const chunk = Buffer.alloc(1 << 20, 0x20);
    res.write('{"projects":[');
    for (let i = 0; i < 65; i += 1) res.write(chunk);
    res.end(']}');
  }, 1);
  const capped = await ravo('list');
  assert.equal(capped.code, 1);
  assert.match(capped.stderr, /^Error: list team projects: .*response body exceeds 64 MiB\n$/);
  assert.equal(capped.stdout, '');
});
