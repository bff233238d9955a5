// Collaboration: per-project comment streams, presence and the member
// directory of a workspace. All in memory.
//   POST /api/v1/collab/projects/{id}/comments           append one comment (idempotent by key)
//   POST /api/v1/collab/projects/{id}/comments/batch     append several, one receipt each
//   GET  /api/v1/collab/projects/{id}/comments           legacy pull (sinceSeq, authorKinds) or one page (mode, …)
//   POST /api/v1/collab/projects/{id}/comments/align     compare a local set with the stream
//   POST /api/v1/collab/projects/{id}/presence/heartbeat GET .../presence   POST .../presence/leave
//   PUT  /api/v1/collab/members/me                       GET /api/v1/collab/members
// Needs identity (credentials). Comments and activity are kept as the JSON
// text they came in (numbers digit for digit) and answered as such.
//
// Knobs on platform.collab:
//   seedComments(projectId, n, make(i) -> object|raw JSON text, authorKind)
//   rebuild(projectId)              new stream epoch and scope: old cursors get 409 CURSOR_STALE / SCOPE_CHANGED
//   failItem(key, { status, errorCode, error })   the next batch receipt for `key` fails so
//   receipts(fn)                    fn(receipts, items) -> receipts: reorder, drop or corrupt the next batch answer
//   alignAnswer(body)               answer the next align with `body`
//   presenceTtlMs, advance(ms)      presence expiry and the fake's clock
//   setRole(workspaceId, memberId, role)
//   projects, requests()            state, and every collab request { method, path, query, headers, body }
import { randomUUID } from 'node:crypto';
import { json, fail } from './router.mjs';

const PROJECT = '/api/v1/collab/projects/(?<project>[^/]+)';
const SPACE = new Set([' ', '\t', '\n', '\r']);

// The end of the JSON value that starts at text[i] (text already valid).
function valueEnd(text, i) {
  let depth = 0;
  for (; i < text.length; i++) {
    const c = text[i];
    if (c === '"') {
      for (i++; text[i] !== '"'; i++) if (text[i] === '\\') i++;
      if (depth === 0) return i + 1;
    } else if (c === '{' || c === '[') {
      depth++;
    } else if (c === '}' || c === ']') {
      if (depth === 0) return i;
      depth--;
      if (depth === 0) return i + 1;
    } else if (depth === 0 && (c === ',' || SPACE.has(c))) {
      return i;
    }
  }
  return i;
}

const skipSpace = (text, i) => { while (SPACE.has(text[i])) i++; return i; };

// The members of a JSON object as raw text: { key: raw }. Throws on invalid JSON.
export function rawMembers(text) {
  if (typeof JSON.parse(text) !== 'object') throw new Error('not an object');
  const out = {};
  let i = skipSpace(text, 0);
  if (text[i] !== '{') throw new Error('not an object');
  i = skipSpace(text, i + 1);
  while (text[i] !== '}') {
    const keyEnd = valueEnd(text, i);
    const key = JSON.parse(text.slice(i, keyEnd));
    i = skipSpace(text, skipSpace(text, keyEnd) + 1);
    const end = valueEnd(text, i);
    out[key] = text.slice(i, end);
    i = skipSpace(text, end);
    if (text[i] === ',') i = skipSpace(text, i + 1);
  }
  return out;
}

// The elements of a JSON array as raw text.
export function rawElements(text) {
  const out = [];
  let i = skipSpace(text, 0);
  if (text[i] !== '[') throw new Error('not an array');
  i = skipSpace(text, i + 1);
  while (text[i] !== ']') {
    const end = valueEnd(text, i);
    out.push(text.slice(i, end));
    i = skipSpace(text, end);
    if (text[i] === ',') i = skipSpace(text, i + 1);
  }
  return out;
}

// One spelling per JSON value: no white space, strings re-encoded, numbers as written.
export function canonical(raw) {
  let out = '';
  for (let i = 0; i < raw.length;) {
    const c = raw[i];
    if (SPACE.has(c)) { i++; continue; }
    if (c === '"') {
      const end = valueEnd(raw, i);
      out += JSON.stringify(JSON.parse(raw.slice(i, end)));
      i = end;
      continue;
    }
    out += c;
    i++;
  }
  return out;
}

const isObjectText = (raw) => typeof raw === 'string' && raw.startsWith('{');
const token = (value) => Buffer.from(JSON.stringify(value)).toString('base64url');
const untoken = (text) => { try { return JSON.parse(Buffer.from(text, 'base64url').toString('utf8')); } catch { return null; } };

export function collab(platform, router) {
  let clockOffset = 0;
  const requests = [];
  const state = {
    projects: new Map(),     // id -> { epoch, scope, events: [{ seq, authorKind, raw }], keys: Map idempotencyKey -> receipt }
    directory: new Map(),    // workspace -> Map memberId -> member
    presence: new Map(),     // project -> Map memberId/clientId -> viewer
    itemFailures: new Map(), // batch key -> { status, errorCode, error }
    receiptScripts: [],
    alignAnswers: [],
    presenceTtlMs: 30000,
    now: () => Date.now() + clockOffset,
    advance(ms) { clockOffset += ms; },
    requests: () => requests,
    failItem(key, failure) { state.itemFailures.set(key, failure); },
    receipts(fn) { state.receiptScripts.push(fn); },
    alignAnswer(body) { state.alignAnswers.push(body); },
    setRole(workspace, memberId, role) { memberOf(workspace, memberId).role = role; },
    project(id) {
      if (!state.projects.has(id)) state.projects.set(id, { epoch: `epoch-${randomUUID()}`, scope: `scope-${randomUUID()}`, events: [], keys: new Map() });
      return state.projects.get(id);
    },
    rebuild(id) {
      const p = state.project(id);
      p.epoch = `epoch-${randomUUID()}`;
      p.scope = `scope-${randomUUID()}`;
    },
    seedComments(id, n, make = (i) => ({ id: `c${i}`, body: `comment ${i}` }), authorKind = 'member') {
      const p = state.project(id);
      for (let i = 0; i < n; i++) {
        const comment = make(i);
        append(p, typeof comment === 'string' ? comment : JSON.stringify(comment), 'member-seed', authorKind);
      }
    },
  };
  platform.collab = state;

  function memberOf(workspace, memberId, user) {
    if (!state.directory.has(workspace)) state.directory.set(workspace, new Map());
    const members = state.directory.get(workspace);
    if (!members.has(memberId)) members.set(memberId, { memberId, displayName: user?.name ?? memberId, role: 'member', avatarUrl: null });
    return members.get(memberId);
  }

  function append(p, raw, authorKey, authorKind = 'member') {
    const seq = p.events.length + 1;
    p.events.push({ seq, authorKind, raw: `{"seq":${seq},"authorKey":${JSON.stringify(authorKey)},"authorKind":"${authorKind}","comment":${raw}}` });
    return { seq, authorKey };
  }
  const latest = (p) => p.events.length;

  // Every route answers 401 without a live control key; `handler(req, res,
  // ctx)` gets the raw body, the query, the caller's member and workspace.
  const route = (method, path, handler) => router.route(method, new RegExp(`^${path}$`), (req, res, body, params) => {
    const url = new URL(req.url, 'http://fake');
    // The path as sent: URL() would resolve escaped dot segments.
    requests.push({ method, path: req.url.split('?')[0], query: url.search, headers: req.headers, body });
    const cred = platform.liveCredential(req, res);
    if (!cred) return;
    const workspace = req.headers['x-ravo-workspace-id'] ?? 'personal';
    const memberId = `member-${cred.user.id}`;
    return handler(req, res, { body, params, query: url.searchParams, cred, workspace, memberId });
  });

  route('POST', `${PROJECT}/comments`, (req, res, { body, params, workspace, memberId }) => {
    let members;
    try { members = rawMembers(body); } catch { return fail(res, 400, 'invalid_json'); }
    if (!isObjectText(members.comment)) return fail(res, 400, 'invalid_comment', 'comment must be an object');
    const p = state.project(params.project);
    const key = members.idempotencyKey && JSON.parse(members.idempotencyKey);
    if (key && p.keys.has(key)) return json(res, 200, p.keys.get(key));
    let authorKey = memberId;
    if (members.historicalAuthorMemberId) {
      if (memberOf(workspace, memberId).role !== 'owner') return fail(res, 403, 'historical_import_forbidden', 'only the project owner imports history');
      authorKey = JSON.parse(members.historicalAuthorMemberId);
    }
    const receipt = append(p, members.comment, authorKey);
    if (key) p.keys.set(key, receipt);
    json(res, 200, receipt);
  });

  route('POST', `${PROJECT}/comments/batch`, (req, res, { body, params, memberId }) => {
    let items;
    try { items = rawElements(rawMembers(body).comments).map(rawMembers); } catch { return fail(res, 400, 'invalid_json'); }
    const p = state.project(params.project);
    let receipts = items.map((item) => {
      const key = JSON.parse(item.key);
      const failure = state.itemFailures.get(key);
      if (failure) {
        state.itemFailures.delete(key);
        return { key, ok: false, ...failure };
      }
      const idem = JSON.parse(item.idempotencyKey);
      if (!isObjectText(item.comment)) return { key, ok: false, error: 'comment must be an object', errorCode: 'invalid_comment', status: 400 };
      if (!p.keys.has(idem)) p.keys.set(idem, append(p, item.comment, memberId));
      return { key, ok: true, authorKey: p.keys.get(idem).authorKey };
    });
    const script = state.receiptScripts.shift();
    if (script) receipts = script(receipts, items);
    json(res, 200, typeof receipts === 'string' ? receipts : { results: receipts });
  });

  route('GET', `${PROJECT}/comments`, (req, res, { params, query }) => {
    const p = state.project(params.project);
    const mode = query.get('mode');
    if (mode === null) {
      const since = Number(query.get('sinceSeq') ?? 0);
      const kinds = (query.get('authorKinds') ?? 'member,user').split(',');
      const events = p.events.filter((e) => e.seq > since && kinds.includes(e.authorKind)).map((e) => e.raw);
      return json(res, 200, `{"comments":[${events.join(',')}],"latestSeq":${latest(p)}}`);
    }
    return page(res, p, mode, query);
  });

  // One page of a snapshot or incremental round. Page tokens carry the
  // round (epoch, scope, watermark, position); a terminal page's resume
  // token carries the cursor of the next round.
  function page(res, p, mode, query) {
    if (query.get('authorKinds') !== 'member') return fail(res, 400, 'invalid_author_kinds');
    const limit = Number(query.get('limit'));
    if (!(limit >= 1 && limit <= 100)) return fail(res, 400, 'invalid_limit');
    let round;
    if (query.get('pageToken')) {
      round = untoken(query.get('pageToken'));
      if (!round || round.mode !== mode) return fail(res, 400, 'invalid_page_token');
      if (round.scope !== p.scope) return fail(res, 409, 'SCOPE_CHANGED', 'the stream was rebuilt; start from a snapshot');
    } else if (mode === 'snapshot') {
      round = { mode, epoch: p.epoch, scope: p.scope, after: 0, watermark: latest(p), snapshotAt: state.now() };
    } else {
      let since;
      let epoch;
      if (query.get('resumeToken')) {
        const cursor = untoken(query.get('resumeToken'));
        if (!cursor) return fail(res, 400, 'invalid_resume_token');
        ({ since, epoch } = cursor);
      } else {
        since = Number(query.get('sinceSeq'));
        epoch = query.get('streamEpoch') ?? p.epoch;
      }
      if (epoch !== p.epoch) return fail(res, 409, 'CURSOR_STALE', 'the cursor is from another stream epoch');
      round = { mode, epoch, scope: p.scope, after: since, watermark: latest(p), snapshotAt: null };
    }
    const inRound = p.events.filter((e) => e.seq > round.after && e.seq <= round.watermark && e.authorKind === 'member');
    const taken = inRound.slice(0, limit);
    const hasMore = inRound.length > taken.length;
    const scanThrough = hasMore ? taken.at(-1).seq : round.watermark;
    const resumeToken = hasMore ? null : token({ since: round.watermark, epoch: round.epoch });
    const text = [
      `{"mode":${JSON.stringify(mode)}`,
      `"comments":[${taken.map((e) => e.raw).join(',')}]`,
      `"hasMore":${hasMore}`,
      `"complete":${!hasMore}`,
      `"nextPageToken":${hasMore ? JSON.stringify(token({ ...round, after: scanThrough })) : null}`,
      `"resumeToken":${resumeToken ? JSON.stringify(resumeToken) : null}`,
      `"scopeToken":${JSON.stringify(round.scope)}`,
      `"watermarkSeq":${round.watermark}`,
      `"scanThroughSeq":${scanThrough}`,
      `"handoff":${!hasMore && mode === 'snapshot' ? JSON.stringify({ sinceSeq: round.watermark, resumeToken, scopeToken: round.scope }) : null}`,
      `"streamEpoch":${JSON.stringify(round.epoch)}`,
      `"latestSeq":${latest(p)}`,
      `"nextSeq":${hasMore ? null : round.watermark + 1}`,
      `"snapshotAt":${round.snapshotAt}}`,
    ].join(',');
    json(res, 200, text);
  }

  route('POST', `${PROJECT}/comments/align`, (req, res, { body, params }) => {
    const answer = state.alignAnswers.shift();
    if (answer !== undefined) return json(res, 200, answer);
    let members;
    try { members = rawMembers(body); } catch { return fail(res, 400, 'invalid_json'); }
    const p = state.project(params.project);
    const expected = Number(members.expectedLatestSeq);
    if (expected > latest(p)) return json(res, 200, { state: 'unknown', reason: 'history_incomplete', latestSeq: latest(p) });
    const local = rawElements(members.comments).map(canonical).sort();
    const ours = p.events.filter((e) => e.seq <= expected).map((e) => canonical(e.raw)).sort();
    const same = local.length === ours.length && local.every((c, i) => c === ours[i]);
    json(res, 200, { state: same ? 'aligned' : 'diverged', latestSeq: latest(p) });
  });

  const viewersOf = (project) => {
    const live = state.presence.get(project) ?? new Map();
    for (const [key, v] of live) if (v.seenAt + state.presenceTtlMs <= state.now()) live.delete(key);
    // The activity is answered as the JSON text it came as.
    const items = [...live.values()].map(({ seenAt, activity, ...v }) => {
      const text = JSON.stringify(v);
      return activity === undefined ? text : `${text.slice(0, -1)},"activity":${activity}}`;
    });
    return `[${items.join(',')}]`;
  };

  route('POST', `${PROJECT}/presence/heartbeat`, (req, res, { body, params, cred, workspace, memberId }) => {
    let members;
    try { members = rawMembers(body); } catch { return fail(res, 400, 'invalid_json'); }
    const field = (name) => (members[name] === undefined ? undefined : JSON.parse(members[name]));
    const member = memberOf(workspace, memberId, cred.user);
    if (field('displayName')) member.displayName = field('displayName');
    if (field('avatarUrl')) member.avatarUrl = field('avatarUrl');
    if (!state.presence.has(params.project)) state.presence.set(params.project, new Map());
    const now = state.now();
    state.presence.get(params.project).set(`${memberId}/${field('clientId') ?? ''}`, {
      memberId, displayName: member.displayName, role: member.role, avatarUrl: member.avatarUrl,
      filePath: field('filePath') ?? null, heartbeatAt: new Date(now).toISOString(), seenAt: now, activity: members.activity,
    });
    json(res, 200, `{"viewers":${viewersOf(params.project)}}`);
  });

  route('GET', `${PROJECT}/presence`, (req, res, { params }) => json(res, 200, `{"viewers":${viewersOf(params.project)}}`));

  route('POST', `${PROJECT}/presence/leave`, (req, res, { body, params, memberId }) => {
    let members;
    try { members = rawMembers(body); } catch { return fail(res, 400, 'invalid_json'); }
    const live = state.presence.get(params.project) ?? new Map();
    const clientId = members.clientId === undefined ? null : JSON.parse(members.clientId);
    for (const key of [...live.keys()]) if (clientId === null ? key.startsWith(`${memberId}/`) : key === `${memberId}/${clientId}`) live.delete(key);
    json(res, 200, `{"ok":true,"viewers":${viewersOf(params.project)}}`);
  });

  route('PUT', '/api/v1/collab/members/me', (req, res, { body, cred, workspace, memberId }) => {
    let input;
    try { input = JSON.parse(body); } catch { return fail(res, 400, 'invalid_json'); }
    if (typeof input.displayName !== 'string' || !input.displayName) return fail(res, 400, 'display_name_required');
    const member = memberOf(workspace, memberId, cred.user);
    // Privilege is the server's decision: nobody makes themselves owner.
    if (input.role === 'owner' && member.role !== 'owner') return fail(res, 403, 'forbidden_role', 'members cannot raise themselves to owner');
    if (input.role !== undefined && !['owner', 'admin', 'member'].includes(input.role)) return fail(res, 400, 'invalid_role');
    Object.assign(member, { displayName: input.displayName, ...(input.role ? { role: input.role } : {}), ...(input.avatarUrl ? { avatarUrl: input.avatarUrl } : {}) });
    json(res, 200, { member });
  });

  route('GET', '/api/v1/collab/members', (req, res, { workspace }) => {
    json(res, 200, { members: [...(state.directory.get(workspace) ?? new Map()).values()] });
  });
}
