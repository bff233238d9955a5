// The two authorisations of a team-project pull, built from the catalog
// (platform.teamProjects) and the hub's state (platform.hub):
//   POST /api/v1/team-projects/{projectId}/pull-plan     {"expectedVersion": n, "ref": "published"}
//   POST /api/v1/team-projects/{projectId}/pull-receipt  the plan's binding (ten keys)
// Needs identity (credentials), hub, team-projects and the object store.
//
// A plan is schema 1, for the caller (the viewer) in the request's
// workspace (x-ravo-workspace-id; "personal" without one), for a project the
// caller can see: its resource, the version the ref points at (which must
// be the expected one: 409 version_mismatch otherwise), that version's
// manifest and a presigned object-store GET per distinct file blob. It is
// valid for `validityMs` (2000) from the moment it is issued. A receipt
// re-derives the binding from the current state and answers 409
// binding_changed when the one sent differs (the ref moved meanwhile);
// otherwise it is the same binding with a fresh window and no manifest.
// The workspace's lifecycle state is "active" unless set in `lifecycle`.
//
// Knobs on platform.teamProjectPulls, each keyed by route ("plan" or "receipt"):
//   overrides[route]  an object merged into the answer (a member set to
//                     undefined is left out) or a function (answer, body) ->
//                     answer; applies to every answer of the route
//   delayMs[route]    holds the answer that long
//   onRequest[route]  async (body) => {} run when the request arrives,
//                     before the delay: the place to stage a race
//   forbid[route]     true answers 403 not_team_member
//   lifecycle         Map workspaceId -> lifecycle state
//   requests          every request of both routes { route, headers, body }
//   seedProject(workspaceId, { projectId, resourceId, entries, blobs, ownerMemberId })
//                     publishes `entries` (blobs: Map digest -> Buffer) as the next
//                     version of the resource, owned by the workspace's team, moves
//                     its "published" ref there and lists the project in the catalog,
//                     visible to the team and owned by another member; returns
//                     { project, version }
import { json, fail } from './router.mjs';

const BASE = '^/api/v1/team-projects/(?<projectId>[^/]+)';
const BINDING_KEYS = ['workspaceId', 'resourceTeamId', 'viewerMemberId', 'ownerMemberId', 'projectId', 'resourceId', 'ref', 'version', 'versionId', 'manifestDigest'];

export function teamProjectPulls(platform, router) {
  const state = {
    validityMs: 2000,
    overrides: { plan: null, receipt: null },
    delayMs: { plan: 0, receipt: 0 },
    onRequest: { plan: null, receipt: null },
    forbid: { plan: false, receipt: false },
    lifecycle: new Map(),
    requests: [],
    seedProject(workspaceId, { projectId, resourceId = `res_${projectId}`, entries, blobs = new Map(), ownerMemberId = 'member-owner-2' }) {
      const version = platform.hub.seedVersion(resourceId, entries, blobs, 'published');
      platform.hub.resources.get(resourceId).record.teamId = workspaceId;
      const existing = platform.teamProjects.project(workspaceId, projectId);
      const project = existing ?? platform.teamProjects.seed(workspaceId, { projectId, resourceId, ownerMemberId, visibility: 'team', syncState: 'synced' });
      project.lastSyncedVersionId = version.id;
      return { project, version };
    },
  };
  platform.teamProjectPulls = state;

  const parse = (body) => { try { return JSON.parse(body || 'null'); } catch { return undefined; } };

  // The binding of a pull of `ref` at `expectedVersion`, from the current
  // state, or { status, code, message } when there is none to give.
  function currentBinding(workspace, viewerMemberId, projectId, ref, expectedVersion) {
    const project = platform.teamProjects.project(workspace, projectId);
    if (!project || (project.ownerMemberId !== viewerMemberId && project.visibility !== 'team')) {
      return { status: 404, code: 'team_project_not_found', message: `no team project ${projectId}` };
    }
    const resource = platform.hub.resources.get(project.resourceId);
    if (!resource || resource.record.deletedAt) return { status: 404, code: 'resource_not_found', message: `resource ${project.resourceId} not found` };
    const pointer = resource.refs.get(ref);
    if (!pointer) return { status: 404, code: 'ref_not_found', message: `ref ${ref} not found` };
    const version = resource.versions.find((v) => v.id === pointer.versionId);
    if (version.version !== expectedVersion) {
      return { status: 409, code: 'version_mismatch', message: `ref ${ref} is at version ${version.version}, not ${expectedVersion}` };
    }
    return {
      binding: {
        workspaceId: workspace, resourceTeamId: resource.record.teamId, viewerMemberId, ownerMemberId: project.ownerMemberId,
        projectId, resourceId: resource.record.id, ref, version: version.version, versionId: version.id, manifestDigest: version.manifestDigest,
      },
    };
  }

  function authorization(workspace, binding) {
    const issued = Date.now();
    return {
      schemaVersion: 1, ...binding, lifecycleState: state.lifecycle.get(workspace) ?? 'active',
      authorizedAt: new Date(issued).toISOString(), expiresAt: new Date(issued + state.validityMs).toISOString(),
    };
  }

  function applyOverride(route, answer, body) {
    const override = state.overrides[route];
    if (!override) return answer;
    if (typeof override === 'function') return override(answer, body);
    const merged = { ...answer, ...override };
    for (const [key, value] of Object.entries(override)) if (value === undefined) delete merged[key];
    return merged;
  }

  const route = (name, handler) => router.route('POST', new RegExp(`${BASE}/pull-${name}$`), async (req, res, raw, { projectId }) => {
    const body = parse(raw);
    state.requests.push({ route: name, headers: req.headers, body });
    const cred = platform.liveCredential(req, res);
    if (!cred) return;
    await state.onRequest[name]?.(body);
    if (state.delayMs[name] > 0) await new Promise((resolve) => setTimeout(resolve, state.delayMs[name]));
    if (state.forbid[name]) return fail(res, 403, 'not_team_member', 'the caller may not pull this project');
    if (body === undefined || body === null || typeof body !== 'object' || Array.isArray(body)) return fail(res, 400, 'invalid_request', 'body must be a JSON object');
    const workspace = req.headers['x-ravo-workspace-id'] ?? 'personal';
    return handler(res, { body, projectId, workspace, viewerMemberId: platform.teamProjects.memberId(cred) });
  });

  route('plan', (res, { body, projectId, workspace, viewerMemberId }) => {
    const keys = Object.keys(body).sort().join(',');
    if (keys !== 'expectedVersion,ref' || !Number.isInteger(body.expectedVersion) || body.expectedVersion < 0 || typeof body.ref !== 'string') {
      return fail(res, 400, 'invalid_request', 'body must be {"expectedVersion": integer, "ref": string}');
    }
    const found = currentBinding(workspace, viewerMemberId, projectId, body.ref, body.expectedVersion);
    if (!found.binding) return fail(res, found.status, found.code, found.message);
    const entries = platform.hub.manifests.get(found.binding.manifestDigest);
    const digests = [...new Set(entries.filter((e) => e.type === 'file').map((e) => e.blobDigest))];
    const plan = {
      ...authorization(workspace, found.binding),
      manifest: { digest: found.binding.manifestDigest, entries },
      downloads: digests.map((digest) => ({ digest, url: platform.objectStore.presign('GET', digest), method: 'GET', expiresInSeconds: 900 })),
    };
    json(res, 200, applyOverride('plan', plan, body));
  });

  route('receipt', (res, { body, projectId, workspace, viewerMemberId }) => {
    const keys = Object.keys(body);
    const wellFormed = keys.length === BINDING_KEYS.length && BINDING_KEYS.every((k, i) => keys[i] === k)
      && BINDING_KEYS.every((k) => (k === 'version' ? Number.isInteger(body[k]) : typeof body[k] === 'string'));
    if (!wellFormed) return fail(res, 400, 'invalid_request', `body must be the binding: ${BINDING_KEYS.join(', ')}`);
    if (body.projectId !== projectId || body.workspaceId !== workspace || body.viewerMemberId !== viewerMemberId) {
      return fail(res, 409, 'binding_changed', 'the binding is not this caller\'s pull of this project');
    }
    const found = currentBinding(workspace, viewerMemberId, projectId, body.ref, body.version);
    if (!found.binding) return fail(res, found.status, found.code, found.message);
    if (BINDING_KEYS.some((k) => found.binding[k] !== body[k])) return fail(res, 409, 'binding_changed', 'the project moved since the plan');
    json(res, 200, applyOverride('receipt', authorization(workspace, found.binding), body));
  });
}
