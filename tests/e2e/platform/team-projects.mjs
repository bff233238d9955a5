// The team-project catalog of each workspace: which hub resource holds a
// project's files, its owner, its visibility in the team space and its sync
// state. All in memory, keyed by the workspace of the request
// (x-ravo-workspace-id; "personal" without one).
//   GET    /api/v1/team-projects                      the caller's visible projects
//   GET    /api/v1/team-projects/{projectId}          PUT (upsert)   DELETE
//   POST   /api/v1/team-projects/{projectId}/ensure-private
//   PATCH  /api/v1/team-projects/{projectId}/visibility
//   POST   /api/v1/team-projects/{projectId}/resources
// Needs identity (credentials).
//
// Bodies are checked strictly: an unknown key, an empty string, a metadata
// value that is not an object or a visibility other than "private" or
// "team" answers 400 invalid_request. Metadata and "publishedVersionId" are
// kept as the JSON text they came in (numbers digit for digit) and answered
// as such. A project another member keeps private is not found for the
// caller. Upsert creates a project (owned by the caller, private,
// "pending_upload") or updates the given fields; ensure-private registers
// the project's identity as a private, resource-less entry when it is
// missing and otherwise answers it unchanged; visibility and resources
// answer 404 for an unknown project; delete answers {"ok":true,
// "project":null} for one already gone.
//
// For other modules and tests, platform.teamProjects:
//   seed(workspaceId, fields)           adds a record (fields override the defaults; metadata and
//                                       publishedVersionId as values); returns it
//   project(workspaceId, projectId)     the stored record, or undefined (its metadata and
//                                       publishedVersionId are JSON text, the latter undefined when absent;
//                                       `resources` lists the registered resource ids)
//   list(workspaceId)                   the workspace's records in creation order
//   memberId(cred)                      the member id of a credential ("member-<user id>")
//   recordText(record, memberId)        a record as the service answers it to that member
// Hostile answers are scripted per test with platform.override on the
// escaped path.
import { randomUUID } from 'node:crypto';
import { json, fail } from './router.mjs';
import { rawMembers } from './collab.mjs';

const BASE = '/api/v1/team-projects';
const PROJECT = `^${BASE}/(?<projectId>[^/]+)`;
const SYNC_STATES = new Set(['pending_upload', 'syncing', 'synced', 'failed']);
const UPSERT_KEYS = new Set(['resourceId', 'displayName', 'syncState', 'lastSyncedVersionId', 'metadata']);

const now = () => new Date().toISOString();
const nonEmptyString = (raw) => {
  if (raw === undefined || !raw.startsWith('"')) return false;
  return JSON.parse(raw).length > 0;
};

export function teamProjects(platform, router) {
  const workspaces = new Map(); // workspaceId -> Map projectId -> record
  const state = {
    workspaces,
    memberId: (cred) => `member-${cred.user.id}`,
    project: (workspaceId, projectId) => workspaces.get(workspaceId)?.get(projectId),
    list: (workspaceId) => [...(workspaces.get(workspaceId)?.values() ?? [])],
    seed(workspaceId, { metadata, publishedVersionId, ...fields } = {}) {
      const projectId = fields.projectId ?? `proj_${randomUUID()}`;
      const record = { ...newRecord(workspaceId, projectId, fields.ownerMemberId ?? 'member-user-1'), ...fields };
      if (metadata !== undefined) record.metadata = JSON.stringify(metadata);
      if (publishedVersionId !== undefined) record.publishedVersionId = JSON.stringify(publishedVersionId);
      store(record);
      return record;
    },
    recordText,
  };
  platform.teamProjects = state;

  function newRecord(workspaceId, projectId, ownerMemberId) {
    const at = now();
    return {
      id: `tp_${randomUUID()}`, workspaceId, projectId, resourceId: '', ownerMemberId, displayName: null,
      visibility: 'private', syncState: 'pending_upload', lastSyncedVersionId: null, publishedVersionId: undefined,
      metadata: '{}', createdAt: at, updatedAt: at, resources: [],
    };
  }
  function store(record) {
    if (!workspaces.has(record.workspaceId)) workspaces.set(record.workspaceId, new Map());
    workspaces.get(record.workspaceId).set(record.projectId, record);
  }
  const isOwner = (record, memberId) => record.ownerMemberId === memberId;
  const visibleTo = (record, memberId) => isOwner(record, memberId) || record.visibility === 'team';

  // The record's JSON text; metadata and publishedVersionId go out as they came.
  function recordText(record, memberId) {
    const owner = isOwner(record, memberId);
    const access = { canView: true, canComment: true, canEdit: owner, frozen: false };
    const str = JSON.stringify;
    const members = [
      `"id":${str(record.id)}`, `"workspaceId":${str(record.workspaceId)}`, `"projectId":${str(record.projectId)}`,
      `"resourceId":${str(record.resourceId)}`, `"ownerMemberId":${str(record.ownerMemberId)}`,
      `"displayName":${str(record.displayName)}`, `"visibility":${str(record.visibility)}`,
      `"syncState":${str(record.syncState)}`, `"lastSyncedVersionId":${str(record.lastSyncedVersionId)}`,
      ...(record.publishedVersionId === undefined ? [] : [`"publishedVersionId":${record.publishedVersionId}`]),
      `"metadata":${record.metadata}`, `"createdAt":${str(record.createdAt)}`, `"updatedAt":${str(record.updatedAt)}`,
      `"access":${str(access)}`,
    ];
    return `{${members.join(',')}}`;
  }

  const invalid = (res, message) => fail(res, 400, 'invalid_request', message);

  // Every route answers 401 without a live control key; `handler(req, res,
  // ctx)` gets the raw body, the project id, the workspace and the member.
  const route = (method, path, handler) => router.route(method, new RegExp(`${path}$`), (req, res, body, params) => {
    const cred = platform.liveCredential(req, res);
    if (!cred) return;
    const workspace = req.headers['x-ravo-workspace-id'] ?? 'personal';
    return handler(req, res, { body, projectId: params.projectId, workspace, memberId: state.memberId(cred) });
  });
  // The members of a JSON object body, or undefined once a 400 has been answered.
  const objectBody = (res, body) => {
    try {
      return rawMembers(body);
    } catch {
      invalid(res, 'body must be a JSON object');
      return undefined;
    }
  };
  // The caller's visible record, or undefined once a 404 has been answered.
  const visibleOr404 = (res, workspace, projectId, memberId) => {
    const record = state.project(workspace, projectId);
    if (!record || !visibleTo(record, memberId)) {
      fail(res, 404, 'team_project_not_found', `no team project ${projectId}`);
      return undefined;
    }
    return record;
  };
  const answer = (res, record, memberId) => json(res, 200, recordText(record, memberId));

  route(`GET`, `^${BASE}`, (req, res, { workspace, memberId }) => {
    const projects = state.list(workspace).filter((r) => visibleTo(r, memberId)).map((r) => recordText(r, memberId));
    json(res, 200, `{"workspaceId":${JSON.stringify(workspace)},"projects":[${projects.join(',')}]}`);
  });

  route('GET', PROJECT, (req, res, { workspace, projectId, memberId }) => {
    const record = visibleOr404(res, workspace, projectId, memberId);
    if (record) answer(res, record, memberId);
  });

  route('PUT', PROJECT, (req, res, { body, workspace, projectId, memberId }) => {
    const members = objectBody(res, body);
    if (!members) return;
    const unknown = Object.keys(members).find((k) => !UPSERT_KEYS.has(k));
    if (unknown) return invalid(res, `unknown field ${unknown}`);
    for (const key of ['displayName', 'syncState', 'lastSyncedVersionId'])
      if (key in members && !nonEmptyString(members[key])) return invalid(res, `${key} must be a non-empty string`);
    if (!nonEmptyString(members.resourceId)) return invalid(res, 'resourceId is required');
    if ('syncState' in members && !SYNC_STATES.has(JSON.parse(members.syncState))) return invalid(res, 'unknown syncState');
    if ('metadata' in members && !members.metadata.startsWith('{')) return invalid(res, 'metadata must be an object');

    let record = state.project(workspace, projectId);
    if (record && !visibleTo(record, memberId)) return fail(res, 404, 'team_project_not_found', `no team project ${projectId}`);
    if (record && !isOwner(record, memberId)) return fail(res, 403, 'forbidden', 'only the owner edits a team project');
    if (!record) {
      record = newRecord(workspace, projectId, memberId);
      store(record);
    }
    record.resourceId = JSON.parse(members.resourceId);
    for (const key of ['displayName', 'syncState', 'lastSyncedVersionId'])
      if (key in members) record[key] = JSON.parse(members[key]);
    if ('metadata' in members) record.metadata = members.metadata;
    record.updatedAt = now();
    answer(res, record, memberId);
  });

  route('POST', `${PROJECT}/ensure-private`, (req, res, { body, workspace, projectId, memberId }) => {
    if (body !== '') return invalid(res, 'ensure-private takes no body');
    let record = state.project(workspace, projectId);
    if (record && !visibleTo(record, memberId)) return fail(res, 404, 'team_project_not_found', `no team project ${projectId}`);
    if (!record) {
      record = newRecord(workspace, projectId, memberId);
      store(record);
    }
    answer(res, record, memberId);
  });

  route('PATCH', `${PROJECT}/visibility`, (req, res, { body, workspace, projectId, memberId }) => {
    const members = objectBody(res, body);
    if (!members) return;
    const keys = Object.keys(members);
    const value = members.visibility?.startsWith('"') ? JSON.parse(members.visibility) : undefined;
    if (keys.length !== 1 || (value !== 'private' && value !== 'team')) return invalid(res, 'visibility must be private or team');
    const record = visibleOr404(res, workspace, projectId, memberId);
    if (!record) return;
    if (!isOwner(record, memberId)) return fail(res, 403, 'forbidden', 'only the owner changes visibility');
    record.visibility = value;
    record.updatedAt = now();
    answer(res, record, memberId);
  });

  route('POST', `${PROJECT}/resources`, (req, res, { body, workspace, projectId, memberId }) => {
    const members = objectBody(res, body);
    if (!members) return;
    if (Object.keys(members).length !== 1 || !nonEmptyString(members.resourceId)) return invalid(res, 'resourceId is required');
    const record = visibleOr404(res, workspace, projectId, memberId);
    if (!record) return;
    const resourceId = JSON.parse(members.resourceId);
    if (!record.resources.includes(resourceId)) record.resources.push(resourceId);
    if (record.resourceId === '') record.resourceId = resourceId;
    json(res, 200, { ok: true });
  });

  route('DELETE', PROJECT, (req, res, { workspace, projectId, memberId }) => {
    const record = state.project(workspace, projectId);
    if (!record) return json(res, 200, { ok: true, project: null });
    if (!visibleTo(record, memberId)) return fail(res, 404, 'team_project_not_found', `no team project ${projectId}`);
    if (!isOwner(record, memberId)) return fail(res, 403, 'forbidden', 'only the owner removes a team project');
    workspaces.get(workspace).delete(projectId);
    json(res, 200, `{"ok":true,"project":${recordText(record, memberId)}}`);
  });
}
