import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { makeHome, baseEnv, RAVO, signedInPlatform } from './helpers.mjs';

// A home signed in on a fresh emulator.
async function signedIn(t) {
  const { platform, home, cred } = await signedInPlatform(t);
  const file = (name, text) => { const path = join(home.dir, name); writeFileSync(path, text); return path; };
  return { platform, home, cred, file, env: (extra = {}) => baseEnv(home, platform, extra) };
}

// Runs ravo; standard output is kept byte for byte.
function run(args, env, input) {
  const child = spawn(RAVO, args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
  const out = [];
  let stderr = '';
  child.stdout.on('data', (d) => out.push(d));
  child.stderr.on('data', (d) => { stderr += d; });
  child.stdin.end(input ?? '');
  const exited = new Promise((resolve) => child.on('close', (code, signal) => resolve({ code, signal, stdout: Buffer.concat(out).toString('utf8'), stderr })));
  return Object.assign(exited, { child });
}

// The requests the collab service answered itself (scripted overrides are not among them).
const collabRequests = (platform, path) => platform.collab.requests().filter((r) => !path || r.path.endsWith(path));

test('the collab groups print their help', async (t) => {
  const { env } = await signedIn(t);
  for (const [args, listed] of [[['collab'], ['comment', 'member', 'presence']], [['collab', 'comment'], ['align', 'pull', 'push', 'push-batch']],
    [['collab', 'member'], ['list', 'register']], [['collab', 'presence'], ['heartbeat', 'leave', 'list']]]) {
    const r = await run(args, env());
    assert.equal(r.code, 0, r.stderr);
    for (const name of listed) assert.match(r.stdout, new RegExp(`^\\s+${name}\\s`, 'm'), `${args.join(' ')} lists ${name}`);
  }
});

test('comment push: digits kept, idempotent retries, file and stdin input, workspace header', async (t) => {
  const { platform, cred, file, env } = await signedIn(t);
  const comment = '{"body":"<b>&","big":18446744073709551617,"neg":-9223372036854775809,"f":1.50}';
  const first = await run(['collab', 'comment', 'push', 'p1', '--comment-json', comment, '--idempotency-key', ' k1 '], env({ RAVO_WORKSPACE_ID: ' ws-1 ' }));
  assert.equal(first.code, 0, first.stderr);
  assert.equal(first.stdout, `{"seq":1,"authorKey":"member-${cred.user.id}"}\n`);
  const [sent] = collabRequests(platform);
  assert.equal(sent.method, 'POST');
  assert.equal(sent.path, '/api/v1/collab/projects/p1/comments');
  assert.equal(sent.body, '{"comment":{"body":"\\u003cb\\u003e\\u0026","big":18446744073709551617,"neg":-9223372036854775809,"f":1.50},"idempotencyKey":"k1"}');
  assert.equal(sent.headers['x-ravo-workspace-id'], 'ws-1');
  assert.equal(sent.headers.authorization, `Bearer ${cred.controlKey}`);

  // The same key again: the first seq, nothing appended.
  const retry = await run(['collab', 'comment', 'push', 'p1', '--comment-file', '-', '--idempotency-key', 'k1'], env({ RAVO_WORKSPACE_ID: '  ' }), comment);
  assert.equal(retry.stdout, first.stdout);
  assert.equal(collabRequests(platform).at(-1).headers['x-ravo-workspace-id'], undefined);
  const other = await run(['collab', 'comment', 'push', 'p1', '--comment-file', file('c.json', ' {"x" : 1} ')], env());
  assert.equal(other.stdout, `{"seq":2,"authorKey":"member-${cred.user.id}"}\n`);
  assert.equal(collabRequests(platform).at(-1).body, '{"comment":{"x":1}}');

  const pulled = await run(['collab', 'comment', 'pull', 'p1'], env());
  assert.equal(pulled.code, 0, pulled.stderr);
  assert.equal(pulled.stdout, `{"comments":[{"seq":1,"authorKey":"member-${cred.user.id}","authorKind":"member","comment":{"body":"\\u003cb\\u003e\\u0026","big":18446744073709551617,"neg":-9223372036854775809,"f":1.50}},`
    + `{"seq":2,"authorKey":"member-${cred.user.id}","authorKind":"member","comment":{"x":1}}],"latestSeq":2}\n`);
  assert.equal(collabRequests(platform).at(-1).query, '?authorKinds=member&sinceSeq=0');
});

test('comment push failures: the envelope on stdout, then the error; argument errors before any request', async (t) => {
  const { platform, file, env } = await signedIn(t);
  platform.override('POST', '/api/v1/collab/projects/p1/comments', { status: 409, body: { error: 'duplicate_comment', message: 'seen\u001b[2J' } }, 1);
  const r = await run(['collab', 'comment', 'push', 'p1', '--comment-json', '{}'], env());
  assert.equal(r.code, 1);
  assert.equal(r.stdout, '{"error":"API request failed with status 409: duplicate_comment","errorCode":"duplicate_comment","status":409}\n');
  assert.equal(r.stderr, 'Error: push collab comment: API request failed with status 409: duplicate_comment\n');

  // A 5xx is reported, not retried: the caller retries with the same key.
  platform.override('POST', '/api/v1/collab/projects/p1/comments', { status: 503, body: 'down' }, 1);
  const sent = () => platform.requests.filter((q) => q.path === '/api/v1/collab/projects/p1/comments').length;
  const before = sent();
  const down = await run(['collab', 'comment', 'push', 'p1', '--comment-json', '{}', '--idempotency-key', 'k'], env());
  assert.equal(down.stdout, '{"error":"API request failed with status 503","status":503}\n');
  assert.equal(sent(), before + 1);

  const cases = [
    [['p1'], 'Error: --comment-json or --comment-file is required\n'],
    [['p1', '--comment-json', '{}', '--comment-file', 'x'], 'Error: --comment-json and --comment-file are mutually exclusive\n'],
    [['p1', '--comment-json', '[1]'], 'Error: parse comment JSON: json: cannot unmarshal array into an object\n'],
    [['p1', '--comment-file', file('deep.json', `${'['.repeat(100000)}${']'.repeat(100000)}`)], 'Error: parse comment JSON: exceeded maximum nesting depth\n'],
    [[' ', '--comment-json', '{}'], 'Error: projectId is required\n'],
    [[], 'Error: accepts 1 arg(s), received 0\n'],
  ];
  const count = collabRequests(platform).length;
  for (const [args, stderr] of cases) {
    const bad = await run(['collab', 'comment', 'push', ...args], env());
    assert.equal(bad.code, 1, args.join(' '));
    assert.equal(bad.stderr, stderr);
    assert.equal(bad.stdout, '');
  }
  assert.equal(collabRequests(platform).length, count);
});

test('project ids are one escaped path segment; dot segments are never resolved', async (t) => {
  const { platform, env } = await signedIn(t);
  const shapes = [['a/b c', 'a%2Fb%20c'], ['%2F', '%252F'], ['.', '%2E'], ['..', '%2E%2E']];
  for (const [id, segment] of shapes) {
    const r = await run(['collab', 'comment', 'push', id, '--comment-json', '{}'], env());
    assert.equal(r.code, 0, r.stderr);
    assert.equal(collabRequests(platform).at(-1).path, `/api/v1/collab/projects/${segment}/comments`);
    await run(['collab', 'presence', 'list', id], env());
    assert.equal(collabRequests(platform).at(-1).path, `/api/v1/collab/projects/${segment}/presence`);
  }
  assert.deepEqual([...platform.collab.projects.keys()], shapes.map(([id]) => id));
});

test('push-batch: one request, per-item receipts in input order, failed items after the full list', async (t) => {
  const { platform, cred, file, env } = await signedIn(t);
  const items = ['a', 'b', 'c'].map((key, i) => ({ key: ` ${key} `, idempotencyKey: `i-${key}`, comment: { n: i } }));
  const batch = file('batch.json', JSON.stringify({ comments: items }).replace('"n":0', '"n":18446744073709551617'));
  platform.collab.failItem('b', { status: 409, errorCode: 'duplicate_comment', error: 'already there' });
  platform.collab.receipts((receipts) => receipts.reverse());
  const r = await run(['collab', 'comment', 'push-batch', 'p1', '--comment-file', batch, '--json'], env());
  assert.equal(r.code, 1);
  const author = `member-${cred.user.id}`;
  assert.equal(r.stdout, `{"results":[{"key":"a","ok":true,"authorKey":"${author}"},`
    + '{"key":"b","ok":false,"error":"API request failed with status 409: duplicate_comment","errorCode":"duplicate_comment","status":409},'
    + `{"key":"c","ok":true,"authorKey":"${author}"}]}\n`);
  assert.equal(r.stderr, 'Error: 1 comment pushes failed\n');
  const sent = collabRequests(platform, '/comments/batch');
  assert.equal(sent.length, 1);
  assert.equal(sent[0].body, '{"comments":[{"key":"a","comment":{"n":18446744073709551617},"idempotencyKey":"i-a"},{"key":"b","comment":{"n":1},"idempotencyKey":"i-b"},{"key":"c","comment":{"n":2},"idempotencyKey":"i-c"}]}');

  // Retrying the same items with the same keys appends only the one that failed.
  const again = await run(['collab', 'comment', 'push-batch', 'p1', '--comment-file', '-'], env(), JSON.stringify({ comments: items }));
  assert.equal(again.code, 0, again.stderr);
  assert.equal(platform.collab.project('p1').events.length, 3);

  for (const [script, error] of [[(rs) => rs.slice(1), 'incomplete comment batch receipt'], [(rs) => [...rs, rs[0]], 'invalid comment batch receipt'],
    // A receipt of the wrong type fails the answer itself: every item carries that error.
    [(rs) => rs.map((x) => ({ ...x, ok: String(x.ok) })), 'decode response JSON: json: cannot unmarshal string into field CollabCommentPushBatchReceipt.ok of type bool']]) {
    platform.collab.receipts(script);
    const broken = await run(['collab', 'comment', 'push-batch', 'p1', '--comment-file', batch], env());
    assert.equal(broken.code, 1);
    assert.equal(broken.stdout, `{"results":[${['a', 'b', 'c'].map((k) => `{"key":"${k}","ok":false,"error":"${error}"}`).join(',')}]}\n`);
    assert.equal(broken.stderr, 'Error: 3 comment pushes failed\n');
  }

  platform.override('POST', '/api/v1/collab/projects/p1/comments/batch', { status: 500, body: { error: 'upstream' } }, 1);
  const failed = await run(['collab', 'comment', 'push-batch', 'p1', '--comment-file', batch], env());
  assert.equal(failed.stdout, `{"results":[${['a', 'b', 'c'].map((k) => `{"key":"${k}","ok":false,"error":"API request failed with status 500: upstream","errorCode":"upstream","status":500}`).join(',')}]}\n`);

  const count = collabRequests(platform).length;
  const refused = await run(['collab', 'comment', 'push-batch', 'p1', '--comment-file', batch, '--mode', 'append'], env());
  assert.equal(refused.stderr, 'Error: unsupported --mode "append"; expected align\n');
  const many = file('many.json', JSON.stringify({ comments: Array.from({ length: 501 }, (_, i) => ({ key: `k${i}`, idempotencyKey: `i${i}`, comment: {} })) }));
  assert.equal((await run(['collab', 'comment', 'push-batch', 'p1', '--comment-file', many], env())).stderr, 'Error: comment push batch contains 501 comments; maximum is 500\n');
  assert.equal(collabRequests(platform).length, count);
});

test('paged pull: a snapshot round, its handoff to incremental rounds, and CURSOR_STALE after a rebuild', async (t) => {
  const { platform, env } = await signedIn(t);
  platform.collab.seedComments('p1', 5, (i) => `{"i":${i},"big":1${'0'.repeat(25)}}`);
  const pages = [];
  let args = ['--snapshot', '--limit', '2'];
  for (;;) {
    const r = await run(['collab', 'comment', 'pull', 'p1', ...args], env());
    assert.equal(r.code, 0, r.stderr);
    const page = JSON.parse(r.stdout);
    pages.push(page);
    assert.match(r.stdout, /"big":10000000000000000000000000/);
    if (!page.hasMore) break;
    args = ['--mode', 'snapshot', '--limit', '2', '--page-token', page.nextPageToken];
  }
  assert.deepEqual(pages.map((p) => p.comments.map((c) => c.seq)), [[1, 2], [3, 4], [5]]);
  const last = pages.at(-1);
  assert.deepEqual(Object.keys(last), ['mode', 'comments', 'hasMore', 'complete', 'nextPageToken', 'resumeToken', 'scopeToken', 'watermarkSeq', 'scanThroughSeq', 'handoff', 'streamEpoch', 'latestSeq', 'nextSeq', 'snapshotAt']);
  assert.equal(last.handoff.resumeToken, last.resumeToken);
  const queries = collabRequests(platform).map((r) => r.query);
  assert.equal(queries[0], '?authorKinds=member&limit=2&mode=snapshot');
  assert.equal(queries[1], `?authorKinds=member&limit=2&mode=snapshot&pageToken=${pages[0].nextPageToken}`);

  platform.collab.seedComments('p1', 1);
  const next = await run(['collab', 'comment', 'pull', 'p1', '--mode', 'incremental', '--resume-token', last.resumeToken], env());
  assert.deepEqual(JSON.parse(next.stdout).comments.map((c) => c.seq), [6]);
  // --limit alone, at its default, selects the paged form from seq 0.
  const all = await run(['collab', 'comment', 'pull', 'p1', '--limit', '100'], env());
  assert.equal(JSON.parse(all.stdout).comments.length, 6);
  assert.equal(collabRequests(platform).at(-1).query, '?authorKinds=member&limit=100&mode=incremental&sinceSeq=0');

  platform.collab.rebuild('p1');
  const stale = await run(['collab', 'comment', 'pull', 'p1', '--since-seq', '6', '--stream-epoch', last.streamEpoch, '--json'], env());
  assert.equal(stale.code, 1);
  assert.equal(stale.stdout, '{"error":"pull collab comment page: API request failed with status 409: CURSOR_STALE","errorCode":"CURSOR_STALE","status":409}\n');
  assert.equal(stale.stderr, 'Error: pull collab comment page: API request failed with status 409: CURSOR_STALE\n');
  const scope = await run(['collab', 'comment', 'pull', 'p1', '--snapshot', '--page-token', pages[0].nextPageToken], env());
  assert.equal(scope.stdout, '');
  assert.equal(scope.stderr, 'Error: pull collab comment page: API request failed with status 409: SCOPE_CHANGED\n');
});

test('pull failures: plain argument errors, invalid pages and issue details in the envelope', async (t) => {
  const { platform, env } = await signedIn(t);
  const count = collabRequests(platform).length;
  for (const [args, stderr] of [[['--limit', '0', '--json'], '--limit must be between 1 and 100'], [['--since-seq', '-1', '--json'], '--since-seq must be non-negative'],
    [['--snapshot', '--since-seq', '5'], 'a snapshot starts without a cursor and continues with --page-token only'],
    [['--author-kinds', 'member,bot'], 'invalid --author-kinds value "bot"; expected member and/or user'],
    [['--author-kinds', 'member,user', '--limit', '5'], 'paged pulls support --author-kinds member only']]) {
    const r = await run(['collab', 'comment', 'pull', 'p1', ...args], env());
    assert.equal(r.code, 1);
    assert.equal(r.stdout, '');
    assert.equal(r.stderr, `Error: ${stderr}\n`);
  }
  assert.equal(collabRequests(platform).length, count);

  const path = '/api/v1/collab/projects/p1/comments';
  platform.override('GET', path, { status: 200, body: { mode: 'incremental', comments: [], hasMore: 'false' } }, 1);
  const wrongType = await run(['collab', 'comment', 'pull', 'p1', '--limit', '5', '--json'], env());
  assert.equal(wrongType.stdout, '{"error":"pull collab comment page: decode response JSON: json: cannot unmarshal string into field CollabCommentPageResponse.hasMore of type bool"}\n');
  platform.override('GET', path, { status: 200, body: { mode: 'snapshot', comments: [], hasMore: false, complete: true, resumeToken: 'r', scopeToken: 's', streamEpoch: 'e', watermarkSeq: 3, nextSeq: 4, handoff: { sinceSeq: 2, resumeToken: 'r', scopeToken: 's' } } }, 1);
  const invalid = await run(['collab', 'comment', 'pull', 'p1', '--snapshot', '--json'], env());
  assert.equal(invalid.stdout, '{"error":"pull collab comment page: invalid collab comment page response"}\n');
  assert.equal(invalid.stderr, 'Error: pull collab comment page: invalid collab comment page response\n');

  platform.override('GET', path, { status: 422, body: { error: 'invalid_query', issues: [{ path: 'sinceSeq', message: 'too large' }, { path: 'x', message: '<y>' }] } }, 1);
  const issues = await run(['collab', 'comment', 'pull', 'p1', '--json'], env());
  assert.equal(issues.stdout, '{"error":"pull collab comments: API request failed with status 422: invalid_query (sinceSeq: too large; x: \\u003cy\\u003e)","errorCode":"invalid_query","status":422}\n');
  assert.equal(issues.stderr, 'Error: pull collab comments: API request failed with status 422: invalid_query\n');

  platform.override('GET', path, { status: 200, body: `{"comments":[${'['.repeat(100000)}${']'.repeat(100000)}],"latestSeq":1}` }, 1);
  const deep = await run(['collab', 'comment', 'pull', 'p1'], env());
  assert.equal(deep.code, 1);
  assert.equal(deep.stdout, '');
  assert.equal(deep.stderr, 'Error: pull collab comments: decode response JSON: exceeded maximum nesting depth\n');
});

test('legacy pull prints a 100,000-comment answer whole, once, in order; an answer over the size cap is an error', async (t) => {
  const { platform, env } = await signedIn(t);
  platform.collab.seedComments('big', 100000, (i) => `{"id":"c${i}","text":"${'x'.repeat(100)}","n":${i}}`);
  const r = await run(['collab', 'comment', 'pull', 'big'], env());
  assert.equal(r.code, 0, r.stderr);
  assert.equal(r.stdout.split('\n').length, 2);
  const seqs = [...r.stdout.matchAll(/"seq":(\d+)/g)].map((m) => Number(m[1]));
  assert.equal(seqs.length, 100000);
  assert.ok(seqs.every((s, i) => s === i + 1));

  platform.override('GET', '/api/v1/collab/projects/huge/comments', (req, res) => {
    res.writeHead(200, { 'content-type': 'application/json' });
    const chunk = `{"a":"${'y'.repeat(1 << 20)}"},`;
    res.write('{"comments":[');
    let sent = 0;
    const more = () => { while (sent < 70) { sent++; if (!res.write(chunk)) return res.once('drain', more); } res.end('{}],"latestSeq":1}'); };
    res.on('error', () => {});
    more();
  }, 1);
  const huge = await run(['collab', 'comment', 'pull', 'huge', '--json'], env());
  assert.equal(huge.code, 1);
  assert.equal(huge.stderr, 'Error: pull collab comments: read response body: response body exceeds 64 MiB\n');
  assert.equal(huge.stdout, '{"error":"pull collab comments: read response body: response body exceeds 64 MiB"}\n');
});

test('align: aligned, diverged and unknown answers; every failure as an envelope', async (t) => {
  const { platform, file, env } = await signedIn(t);
  const push = (c) => run(['collab', 'comment', 'push', 'p1', '--comment-json', c], env());
  await push('{"n":18446744073709551617,"s":"<a>"}');
  await push('{"n":2}');
  const events = JSON.parse((await run(['collab', 'comment', 'pull', 'p1'], env())).stdout.replace(/18446744073709551617/, '"BIG"')).comments;
  const asSent = (list) => JSON.stringify(list).replace('"BIG"', '18446744073709551617');
  const align = (body, ...flags) => run(['collab', 'comment', 'align', 'p1', '--comment-file', file('align.json', body), ...flags], env());

  const aligned = await align(`{"comments":${asSent(events)},"expectedLatestSeq":2}`);
  assert.equal(aligned.code, 0, aligned.stderr);
  assert.equal(aligned.stdout, '{"state":"aligned","latestSeq":2}\n');
  assert.match(collabRequests(platform, '/align').at(-1).body, /^\{"comments":\[\{"seq":1,.*"n":18446744073709551617,"s":"\\u003ca\\u003e"\}\}.*\],"expectedLatestSeq":2\}$/);
  assert.equal((await align(`{"comments":${asSent(events.slice(1))},"expectedLatestSeq":2}`)).stdout, '{"state":"diverged","latestSeq":2}\n');
  assert.equal((await align('{"comments":[],"expectedLatestSeq":9}', '--json')).stdout, '{"state":"unknown","reason":"history_incomplete","latestSeq":2}\n');

  platform.collab.alignAnswer({ state: 'aligned', reason: 'unavailable', latestSeq: 2 });
  const invalid = await align('{"comments":[],"expectedLatestSeq":2}');
  assert.equal(invalid.code, 1);
  assert.equal(invalid.stdout, '{"error":"align collab comments: invalid comment alignment response"}\n');
  assert.equal(invalid.stderr, 'Error: align collab comments: invalid comment alignment response\n');

  const count = collabRequests(platform).length;
  const required = 'comments array and safe nonnegative expectedLatestSeq are required';
  for (const [args, error] of [
    [['--comment-file', file('a.json', '{"comments":[],"expectedLatestSeq":-1}')], required],
    [['--comment-file', file('b.json', '{"comments":[],"expectedLatestSeq":9007199254740992}')], required],
    [['--comment-file', ' '], '--comment-file is required'],
    [['--comment-file', '-', 'extra'], 'accepts 1 arg(s), received 2'],
    [['--bogus'], 'The following argument was not expected: --bogus'],
  ]) {
    const r = await run(['collab', 'comment', 'align', 'p1', ...args], env());
    assert.equal(r.code, 1, error);
    assert.equal(r.stdout, `{"error":"align collab comments: ${error}"}\n`);
    assert.equal(r.stderr, `Error: align collab comments: ${error}\n`);
  }
  assert.equal(collabRequests(platform).length, count);
});

test('members: register with trimmed fields, list in server order, a raise to owner refused by the server', async (t) => {
  const { platform, cred, env } = await signedIn(t);
  const me = `member-${cred.user.id}`;
  const r = await run(['collab', 'member', 'register', '--display-name', ' Ada ', '--role', ' admin ', '--avatar-url', ' '], env({ RAVO_WORKSPACE_ID: 'team-1' }));
  assert.equal(r.code, 0, r.stderr);
  assert.equal(r.stdout, `{"member":{"memberId":"${me}","displayName":"Ada","role":"admin","avatarUrl":null}}\n`);
  const sent = collabRequests(platform).at(-1);
  assert.equal(sent.method, 'PUT');
  assert.equal(sent.body, '{"displayName":"Ada","role":"admin"}');

  platform.collab.setRole('team-1', 'member-zed', 'owner');
  const list = await run(['collab', 'member', 'list'], env({ RAVO_WORKSPACE_ID: 'team-1' }));
  assert.equal(list.stdout, `{"members":[{"memberId":"${me}","displayName":"Ada","role":"admin","avatarUrl":null},{"memberId":"member-zed","displayName":"member-zed","role":"owner","avatarUrl":null}]}\n`);
  assert.equal((await run(['collab', 'member', 'list'], env())).stdout, '{"members":[]}\n');

  const owner = await run(['collab', 'member', 'register', '--display-name', 'Ada', '--role', 'owner'], env({ RAVO_WORKSPACE_ID: 'team-1' }));
  assert.equal(owner.code, 1);
  assert.equal(owner.stdout, '');
  assert.equal(owner.stderr, 'Error: register collab member: API request failed with status 403: forbidden_role\n');

  const count = collabRequests(platform).length;
  const blank = await run(['collab', 'member', 'register', '--display-name', '  '], baseEnv(makeHome(), platform));
  assert.equal(blank.stderr, 'Error: --display-name is required\n');
  assert.equal(collabRequests(platform).length, count);
});

test('presence: heartbeats, expiry the server controls, leave at once, one request each', async (t) => {
  const { platform, cred, env } = await signedIn(t);
  const me = `member-${cred.user.id}`;
  const beat = await run(['collab', 'presence', 'heartbeat', 'p1', '--client-id', ' c1 ', '--file-path', ' a/b.ts ', '--activity-json', ' {"cursor":18446744073709551617,"sel":"<"} ', '--display-name', ' ', '--avatar-url', 'https://a/x.png'], env());
  assert.equal(beat.code, 0, beat.stderr);
  assert.equal(collabRequests(platform).at(-1).body, '{"clientId":"c1","filePath":"a/b.ts","activity":{"cursor":18446744073709551617,"sel":"\\u003c"},"avatarUrl":"https://a/x.png"}');
  const viewer = JSON.parse(beat.stdout.replace('18446744073709551617', '0')).viewers[0];
  assert.match(beat.stdout, /^\{"viewers":\[\{"memberId":"[^"]+","displayName":"Ada","role":"member","avatarUrl":"https:\/\/a\/x.png","filePath":"a\/b.ts","activity":\{"cursor":18446744073709551617,"sel":"\\u003c"\},"heartbeatAt":"[^"]+"\}\]\}\n$/);
  assert.equal(viewer.memberId, me);

  await run(['collab', 'presence', 'heartbeat', 'p1', '--client-id', 'c2', '--activity-json', '42'], env());
  assert.equal(collabRequests(platform).at(-1).body, '{"clientId":"c2","activity":42}');
  await run(['collab', 'presence', 'heartbeat', 'p1', '--client-id', 'c2', '--activity-json', 'null'], env());
  assert.equal(collabRequests(platform).at(-1).body, '{"clientId":"c2"}');
  const listed = JSON.parse((await run(['collab', 'presence', 'list', 'p1'], env())).stdout).viewers;
  assert.deepEqual(listed.map((v) => v.filePath), ['a/b.ts', null]);

  // Heartbeats stop: the server lets the viewer go.
  platform.collab.advance(platform.collab.presenceTtlMs + 1);
  assert.equal((await run(['collab', 'presence', 'list', 'p1'], env())).stdout, '{"viewers":[]}\n');

  await run(['collab', 'presence', 'heartbeat', 'p1', '--client-id', 'c1'], env());
  await run(['collab', 'presence', 'heartbeat', 'p1', '--client-id', 'c2'], env());
  const left = await run(['collab', 'presence', 'leave', 'p1', '--client-id', ' c1 '], env());
  assert.equal(collabRequests(platform).at(-1).body, '{"clientId":"c1"}');
  assert.deepEqual(JSON.parse(left.stdout).viewers.map((v) => v.activity), [undefined]);
  const all = await run(['collab', 'presence', 'leave', 'p1'], env());
  assert.equal(collabRequests(platform).at(-1).body, '{}');
  assert.equal(all.stdout, '{"ok":true,"viewers":[]}\n');

  platform.override('POST', '/api/v1/collab/projects/p1/presence/heartbeat', { status: 503, body: { error: 'busy' } }, 1);
  const count = platform.requests.length;
  const busy = await run(['collab', 'presence', 'heartbeat', 'p1'], env());
  assert.equal(busy.stderr, 'Error: heartbeat collab presence: API request failed with status 503: busy\n');
  assert.equal(platform.requests.length, count + 1);

  const noProfile = makeHome();
  t.after(() => noProfile.cleanup());
  const badActivity = await run(['collab', 'presence', 'heartbeat', 'p1', '--activity-json', '{nope'], baseEnv(noProfile, platform));
  assert.equal(badActivity.stderr, "Error: parse --activity-json: invalid character 'n' at offset 1\n");
  for (const cmd of ['list', 'leave']) assert.equal((await run(['collab', 'presence', cmd, ' '], env())).stderr, 'Error: projectId is required\n');
  assert.equal((await run(['collab', 'presence', 'list', 'p1'], baseEnv(noProfile, platform))).stderr, 'Error: profile "local" is not logged in; run `ravo login`\n');
  assert.equal(platform.requests.length, count + 1);
});

test('a signal during a collab request exits 130 at once, silently, sending nothing more', async (t) => {
  const { platform, env } = await signedIn(t);
  for (const [method, path, args] of [['POST', '/api/v1/collab/projects/p1/presence/heartbeat', ['collab', 'presence', 'heartbeat', 'p1']],
    ['POST', '/api/v1/collab/projects/p1/comments', ['collab', 'comment', 'push', 'p1', '--comment-json', '{}']],
    ['POST', '/api/v1/collab/projects/p1/comments/align', ['collab', 'comment', 'align', 'p1', '--comment-file', '-']]]) {
    let arrived;
    const held = new Promise((resolve) => { arrived = resolve; });
    platform.override(method, path, () => arrived(), 1);  // never answers
    const count = collabRequests(platform).length;
    platform.requests.length = 0;
    const r = run(args, env(), '{"comments":[],"expectedLatestSeq":0}');
    await held;
    const signalled = Date.now();
    r.child.kill('SIGTERM');
    const done = await r;
    assert.equal(done.code, 130, done.stderr);
    assert.ok(Date.now() - signalled < 2000);
    assert.equal(done.stdout, '');
    assert.equal(done.stderr, '');
    assert.equal(platform.requests.filter((q) => q.path === path).length, 1);
    assert.equal(collabRequests(platform).length, count);
  }
});
