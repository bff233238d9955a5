// `ravo share` against the emulated platform: a binding walked through its
// whole life, each command in both output forms, the failure codes of bind
// and resume, verified links, and hostile identities and answers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { startFakePlatform } from './fake-platform.mjs';
import { baseEnv, makeHome, runRavo } from './helpers.mjs';

const SLUG = '3f2b8c1e-9d4a-4b6e-8f10-2a3b4c5d6e7f';

async function session(t, { signedIn = true } = {}) {
  const platform = await startFakePlatform();
  const home = makeHome();
  t.after(async () => { home.cleanup(); await platform.close(); });
  const cred = platform.addCredential();
  if (signedIn) home.writeConfig({ profiles: { local: { controlKey: cred.controlKey, runtimeKey: cred.runtimeKey, apiUrl: platform.url, user: cred.user } } });
  const env = baseEnv(home, platform);
  const ravo = (...args) => runRavo(['share', ...args], env);
  const sent = (prefix = '/api/v1/') => platform.requests.filter((r) => r.path.startsWith(prefix));
  const version = platform.hub.seedVersion('r1', [], new Map(), 'published');
  return { platform, ravo, sent, version };
}

const ok = (r) => assert.equal(r.code, 0, r.stderr);
const failed = (r, line, stdout = '') => {
  assert.equal(r.code, 1, r.stdout);
  assert.equal(r.stderr, `Error: ${line}\n`);
  assert.equal(r.stdout, stdout);
};
const publishArgs = (extra = [], name = 'Doc') => ['publish', 'r1', '--project-id', 'p1', '--slug', SLUG, '--source-key', 'src-1',
  '--source-file-path', ' docs/a b.txt ', '--entry-path', 'a.txt', '--name', name, ...extra];
const link = `https://view.zuv.example/artifact/p1/${SLUG}`;

test('a binding through its whole life: publish, bind, stop, resume, project status, resume-existing, republish', async (t) => {
  const { platform, ravo, sent, version } = await session(t);
  const binding = () => ({ ...platform.shares.binding('p1', SLUG) });
  const identity = (v, extra = []) => ['--project-id', 'p1', '--resource-id', 'r1', '--source-file-path', ' docs/a b.txt ',
    '--version-id', version.id, '--version', String(v), ...extra];

  const published = await ravo(...publishArgs());
  ok(published);
  assert.equal(published.stdout, `Published share ${SLUG} (version 1)\nRidu: ${link}\n`);
  assert.deepEqual(JSON.parse(sent('/api/v1/resources/r1/shares').at(-1).body), {
    slug: SLUG, sourceKey: 'src-1', entryPath: 'a.txt', name: 'Doc', ref: 'published', projectId: 'p1', sourceFilePath: ' docs/a b.txt ',
  });
  assert.equal(binding().status, 'preparing');

  const status = await ravo('status', SLUG, '--project-id', 'p1');
  ok(status);
  assert.equal(status.stdout, `Share ${SLUG}: preparing\n`);

  failed(await ravo('bind', SLUG, ...identity(2)), 'SHARE_GENERATION_MISMATCH');
  const mismatchJSON = await ravo('bind', SLUG, ...identity(2, ['--json']));
  failed(mismatchJSON, 'SHARE_GENERATION_MISMATCH', '{"errorCode":"SHARE_GENERATION_MISMATCH"}\n');

  const bound = await ravo('bind', SLUG, ...identity(1));
  ok(bound);
  assert.equal(bound.stdout, `Bound share ${SLUG} (version 1)\nRidu: ${link}\n`);
  assert.deepEqual(JSON.parse(sent('/api/v1/collab/shares/complete').at(-1).body), {
    sourceFilePath: ' docs/a b.txt ', projectId: 'p1', slug: SLUG, expectedVersion: 1, expectedVersionId: version.id, expectedResourceId: 'r1',
  });
  assert.equal(binding().status, 'active');
  const activeJSON = await ravo('status', SLUG, '--project-id', 'p1', '--json');
  ok(activeJSON);
  assert.deepEqual(JSON.parse(activeJSON.stdout), { projectId: 'p1', slug: SLUG, status: 'active', verifiedVersion: 1, verifiedVersionId: version.id, url: link });

  const stopped = await ravo('stop', SLUG, '--project-id', 'p1');
  ok(stopped);
  assert.equal(stopped.stdout, `Stopped share ${SLUG}\n`);
  assert.equal(binding().status, 'stopped');
  // The platform still sends the URL; a stopped binding shows none.
  const stoppedStatus = await ravo('status', SLUG, '--project-id', 'p1');
  ok(stoppedStatus);
  assert.equal(stoppedStatus.stdout, `Share ${SLUG}: stopped\n`);
  failed(await ravo('bind', SLUG, ...identity(1)), 'SHARE_BINDING_STOPPED');
  assert.equal(binding().status, 'stopped');

  failed(await ravo('resume', SLUG, ...identity(2)), 'SHARE_GENERATION_MISMATCH');
  const resumed = await ravo('resume', SLUG, ...identity(1, ['--json']));
  ok(resumed);
  assert.deepEqual(JSON.parse(resumed.stdout), { projectId: 'p1', slug: SLUG, status: 'active', verifiedVersion: 1, verifiedVersionId: version.id, url: link });
  // The path is sent exactly as given, also by resume.
  assert.equal(JSON.parse(sent(`/api/v1/collab/shares/${SLUG}/resume`).at(-1).body).sourceFilePath, ' docs/a b.txt ');

  const project = await ravo('project-status', 'p1');
  ok(project);
  assert.equal(project.stdout, 'Project p1: 1 share bindings\n');
  const projectJSON = await ravo('project-status', 'p1', '--json');
  ok(projectJSON);
  assert.deepEqual(JSON.parse(projectJSON.stdout), { projectId: 'p1', bindingExists: true,
    publications: [{ sourceFilePath: ' docs/a b.txt ', slug: SLUG, status: 'active', url: link }] });

  const existing = await ravo('resume-existing', SLUG, '--project-id', 'p1', '--source-file-path', ' docs/a b.txt ');
  ok(existing);
  assert.equal(existing.stdout, `Resumed share ${SLUG} (version 1)\n`);

  const again = await ravo(...publishArgs(['--json']));
  ok(again);
  const result = JSON.parse(again.stdout);
  assert.equal(result.version, 2);
  assert.equal(result.status, 'published');
  assert.deepEqual(result.receipt, { slug: SLUG, publishedAt: result.publishedAt, version: 2, versionId: version.id, entryPath: 'a.txt' });
  assert.equal(result.url, link);
  failed(await ravo('bind', SLUG, ...identity(1)), 'SHARE_GENERATION_MISMATCH');
  ok(await ravo('bind', SLUG, ...identity(2)));
  assert.equal(binding().status, 'active');

  const got = await ravo('get', 'r1', SLUG);
  ok(got);
  assert.equal(got.stdout, `Share ${SLUG} (version 2)\n`);
  const gotJSON = await ravo('get', 'r1', SLUG, '--json');
  ok(gotJSON);
  assert.deepEqual(Object.keys(JSON.parse(gotJSON.stdout)), ['slug', 'version', 'entryPath', 'publishedAt', 'snapshot']);
});

test('publish checks its flags before the network, keeps a 64-bit publishedAt exact and never shows a foreign link', async (t) => {
  const { platform, ravo, sent } = await session(t);
  const before = sent().length;
  assert.equal((await ravo('publish', 'r1', '--slug', SLUG)).code, 1); // the group demands the other flags
  assert.equal((await ravo(...publishArgs(['--ref', 'a', '--version-id', 'b']))).code, 1);
  failed(await ravo(...publishArgs([], ' \u3000')), 'name is required');
  failed(await ravo('publish', 'r1', '--project-id', 'p1', '--slug', SLUG, '--source-key', 's', '--entry-path', 'a', '--name', 'n'),
    'source-file-path is required');
  assert.equal(sent().length, before);

  const path = '/api/v1/resources/r1/shares/bound';
  const answer = (url, extra = '') => (req, res) => {
    res.writeHead(201, { 'content-type': 'application/json' });
    res.end(`{"slug":"${SLUG}","version":3,"entryPath":"a.txt","publishedAt":9007199254740993123,"snapshot":{"slug":"${SLUG}","versionId":"ver-x","name":"Doc","kind":"file"}${url ? `,"url":${JSON.stringify(url)}` : ''}${extra}}`);
  };
  platform.override('POST', path, answer(`https://view.zuv.example@evil.example/artifact/p1/${SLUG}`), 2);
  const foreign = await ravo(...publishArgs());
  ok(foreign);
  assert.equal(foreign.stdout, `Published share ${SLUG} (version 3)\nRidu unavailable [PUBLIC_SHARE_WEB_URL_UNAVAILABLE]\n`);
  const foreignJSON = await ravo(...publishArgs(['--version-id', 'ver-x', '--json']));
  ok(foreignJSON);
  assert.match(foreignJSON.stdout, /"publishedAt":9007199254740993123,/);
  assert.match(foreignJSON.stdout, /"receipt":\{"slug":"[^"]+","publishedAt":9007199254740993123,"version":3,"versionId":"ver-x","entryPath":"a.txt"\},"ridu":\{"status":"unavailable","code":"PUBLIC_SHARE_WEB_URL_UNAVAILABLE"\}\}\n$/);
  const body = JSON.parse(sent(path).at(-1).body);
  assert.equal(body.versionId, 'ver-x');
  assert.equal('ref' in body, false);

  // Another https origin the platform names is its own to choose.
  platform.override('POST', path, answer(`https://cdn.other.example:8443/artifact/p1/${SLUG}`), 1);
  assert.match((await ravo(...publishArgs())).stdout, /\nRidu: https:\/\/cdn\.other\.example:8443\/artifact\/p1\//);
  // The platform's own identity code is kept.
  platform.override('POST', path, answer('', ',"ridu":{"status":"unavailable","code":"PUBLIC_SHARE_IDENTITY_INVALID"}'), 1);
  assert.match((await ravo(...publishArgs())).stdout, /\nRidu unavailable \[PUBLIC_SHARE_IDENTITY_INVALID\]\n$/);
});

test('share errors: the action prefix, the issue details, and with --json the error object first', async (t) => {
  const { platform, ravo } = await session(t);
  platform.override('POST', '/api/v1/resources/r1/shares/bound', { status: 422, body: {
    error: 'invalid_request', message: 'invalid request', issues: [{ path: 'entryPath', message: 'is not a file' }, { path: 'name', message: 'too long' }],
  } });
  const text = await ravo(...publishArgs());
  assert.equal(text.code, 1);
  assert.match(text.stderr, /^Error: publish share: API request failed with status 422/);
  const json = await ravo(...publishArgs(['--json']));
  assert.equal(json.code, 1);
  const payload = JSON.parse(json.stdout);
  assert.equal(payload.errorCode, 'invalid_request');
  assert.equal(payload.status, 422);
  assert.match(payload.error, /^publish share: API request failed with status 422: .*\(entryPath: is not a file; name: too long\)$/);

  const missingText = await ravo('get', 'r1', SLUG);
  assert.equal(missingText.code, 1);
  assert.equal(missingText.stdout, '');
  assert.match(missingText.stderr, /^Error: get share: API request failed with status 404/);
  const missing = await ravo('get', 'r1', SLUG, '--json');
  assert.equal(missing.code, 1);
  assert.equal(JSON.parse(missing.stdout).status, 404);
  assert.match(missing.stderr, /^Error: get share: /);
});

test('profile failures: through the error object for status and project-status, unchanged elsewhere', async (t) => {
  const { ravo } = await session(t, { signedIn: false });
  const status = await ravo('status', SLUG, '--project-id', 'p1', '--json');
  assert.equal(status.code, 1);
  assert.match(status.stderr, /^Error: get share binding: /);
  assert.equal(JSON.parse(status.stdout).error, status.stderr.slice('Error: '.length, -1));
  const project = await ravo('project-status', 'p1', '--json');
  assert.match(project.stderr, /^Error: get project share status: /);
  assert.ok(JSON.parse(project.stdout).error);
  for (const args of [publishArgs(['--json']), ['stop', SLUG, '--project-id', 'p1', '--json'],
    ['bind', SLUG, '--project-id', 'p1', '--resource-id', 'r1', '--source-file-path', 'a', '--version-id', 'v', '--version', '1', '--json'],
    ['resume-existing', SLUG, '--project-id', 'p1', '--source-file-path', 'a', '--json']]) {
    const r = await ravo(...args);
    assert.equal(r.code, 1, args.join(' '));
    assert.equal(r.stdout, '', args.join(' '));
    assert.doesNotMatch(r.stderr, /share/, args.join(' '));
  }
  // Checks that come before the profile.
  failed(await ravo('status', SLUG), 'get share binding: project-id and slug are required');
});

test('bind and resume map every failure and guard every identity field of the answer', async (t) => {
  const { platform, ravo, sent } = await session(t);
  const args = (cmd) => [cmd, SLUG, '--project-id', 'p1', '--resource-id', 'r1', '--source-file-path', 'a', '--version-id', 'v1', '--version', '1'];
  const before = sent().length;
  failed(await ravo(...args('bind').slice(0, -1), '0'), 'slug, project-id, resource-id, positive version and version-id are required');
  failed(await ravo(...args('resume').slice(0, -2)), 'slug, project-id, source-file-path, resource-id, positive version and version-id are required');
  assert.equal(sent().length, before);

  const record = { projectId: 'p1', slug: SLUG, status: 'active', verifiedVersion: 1, verifiedVersionId: 'v1', url: link };
  const routes = { bind: '/api/v1/collab/shares/complete', resume: `/api/v1/collab/shares/${SLUG}/resume` };
  for (const cmd of ['bind', 'resume']) {
    for (const [status, code] of [[401, 'UNAUTHENTICATED'], [403, 'FORBIDDEN'], [404, 'SHARE_NOT_FOUND'], [409, 'SHARE_GENERATION_MISMATCH'], [500, 'SHARE_BINDING_UNAVAILABLE']]) {
      platform.override('POST', routes[cmd], { status, body: { error: 'x' } }, 1);
      failed(await ravo(...args(cmd), '--json'), code, `{"errorCode":"${code}"}\n`);
    }
    platform.override('POST', routes[cmd], (req, res) => { res.writeHead(200); res.end('not json'); }, 1);
    failed(await ravo(...args(cmd)), 'SHARE_BINDING_UNAVAILABLE');
    for (const field of [{ verifiedVersion: 2 }, { verifiedVersionId: 'v2' }, { slug: SLUG.replace('3f', '4f') }, { projectId: 'p2' }]) {
      platform.override('POST', routes[cmd], { status: 200, body: { ...record, ...field } }, 1);
      failed(await ravo(...args(cmd)), 'SHARE_BINDING_GUARD_UNAVAILABLE');
    }
    for (const status of ['preparing', 'stopped']) {
      platform.override('POST', routes[cmd], { status: 200, body: { ...record, status } }, 1);
      failed(await ravo(...args(cmd)), cmd === 'bind' ? 'SHARE_BINDING_STOPPED' : 'SHARE_BINDING_GUARD_UNAVAILABLE');
    }
    // Each write reached the platform once.
    assert.equal(sent(routes[cmd]).length, 5 + 1 + 4 + 2);
  }
});

test('status and resume-existing refuse answers that do not match what was asked', async (t) => {
  const { platform, ravo } = await session(t);
  const statusPath = `/api/v1/collab/shares/${SLUG}`;
  for (const [body, error] of [
    [{ projectId: 'p2', slug: SLUG, status: 'active' }, 'invalid share binding response identity'],
    [{ projectId: 'p1', slug: SLUG, status: 'gone' }, 'invalid share binding response status'],
  ]) {
    platform.override('GET', statusPath, { status: 200, body }, 2);
    failed(await ravo('status', SLUG, '--project-id', 'p1'), `get share binding: ${error}`);
    const json = await ravo('status', SLUG, '--project-id', 'p1', '--json');
    assert.equal(json.code, 1);
    assert.deepEqual(JSON.parse(json.stdout), { error: `get share binding: ${error}` });
  }
  const none = await ravo('status', SLUG, '--project-id', 'p1', '--json');
  ok(none);
  assert.equal(JSON.parse(none.stdout).status, 'none');

  const good = { status: 'active', projectId: 'p1', slug: SLUG, resourceId: 'r1', version: 1, versionId: 'v1', entryPath: 'a', publishedAt: 5 };
  const path = `/api/v1/collab/shares/${SLUG}/resume-existing`;
  for (const key of Object.keys(good)) {
    const body = { ...good };
    delete body[key];
    platform.override('POST', path, { status: 200, body }, 1);
    failed(await ravo('resume-existing', SLUG, '--project-id', 'p1', '--source-file-path', 'a'), 'invalid resume-existing share response');
  }
  platform.override('POST', path, { status: 200, body: good }, 1);
  const resumed = await ravo('resume-existing', SLUG, '--project-id', 'p1', '--source-file-path', 'a', '--json');
  ok(resumed);
  assert.deepEqual(JSON.parse(resumed.stdout), good);
});

test('hostile identities stay one path segment and one query value; server text is escaped', async (t) => {
  const { platform, ravo, sent } = await session(t);
  await ravo('stop', '..', '--project-id', 'p1');
  assert.equal(sent('/api/v1/collab/').at(-1).path, '/api/v1/collab/shares/%2E%2E/stop');
  let asked;
  platform.override('GET', '/api/v1/collab/shares/a%2Fb%3Fx=1%23f', (req, res) => {
    asked = new URL(req.url, 'http://x');
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ projectId: 'p&projectId=evil x', slug: 'a/b?x=1#f', status: 'none' }));
  }, 1);
  const hostile = await ravo('status', 'a/b?x=1#f', '--project-id', 'p&projectId=evil x');
  ok(hostile);
  assert.deepEqual([...asked.searchParams], [['projectId', 'p&projectId=evil x']]);

  platform.override('GET', `/api/v1/resources/r1/shares/${SLUG}`, { status: 200, body: { slug: 'x\u001b[31m\r\nforged', version: 1, entryPath: 'a', publishedAt: 1, snapshot: {} } }, 1);
  const got = await ravo('get', 'r1', SLUG);
  ok(got);
  assert.equal(got.stdout.split('\n').length, 2);
  assert.doesNotMatch(got.stdout, /\u001b|\r/);
});

test('a redirect loop ends in the error object; a redirect to another host carries no bearer', async (t) => {
  const { platform, ravo } = await session(t);
  const path = `/api/v1/resources/r1/shares/${SLUG}`;
  platform.override('GET', path, (req, res) => { res.writeHead(302, { location: path }); res.end(); });
  const loop = await ravo('get', 'r1', SLUG, '--json');
  assert.equal(loop.code, 1);
  assert.match(loop.stderr, /^Error: get share: /);
  assert.equal(JSON.parse(loop.stdout).error, loop.stderr.slice('Error: '.length, -1));
  platform.overrides.length = 0;

  let seen;
  const other = http.createServer((req, res) => {
    seen = req.headers;
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ slug: SLUG, version: 1, entryPath: 'a', publishedAt: 1, snapshot: {} }));
  });
  await new Promise((r) => other.listen(0, '127.0.0.1', r));
  t.after(() => new Promise((r) => other.close(r)));
  platform.override('GET', path, (req, res) => {
    res.writeHead(302, { location: `http://localhost:${other.address().port}/elsewhere` });
    res.end();
  });
  await ravo('get', 'r1', SLUG);
  assert.ok(seen, 'the redirect was followed');
  assert.equal(seen.authorization, undefined);
});
