// Share bindings of the collab service: the authoritative binding of each
// project and slug. All in memory.
//   GET  /api/v1/collab/shares/{slug}?projectId=  POST /api/v1/collab/shares/complete
//   POST /api/v1/collab/shares/{slug}/stop        POST /api/v1/collab/shares/{slug}/resume
//   POST /api/v1/collab/shares/{slug}/resume-existing
//   GET  /api/v1/collab/projects/{projectId}/share-status
// Needs identity (credentials) and the hub (platform.hub.shares, for the
// published share that resume-existing reports).
//
// The hub's bound publish calls `prepare`: the slug's binding becomes
// "preparing" at the share's new generation. Complete makes it "active", but
// an Owner-stopped binding stays stopped; stop makes it "stopped"; resume
// brings a stopped one back; resume-existing reactivates it without a
// publish. A wrong generation, version, resource or source path answers 409.
// Every answer carries the viewer URL on `viewerOrigin`, whatever the
// binding's state. Hostile answers are scripted with platform.override.
import { json, fail } from './router.mjs';

export function collabShares(platform, router) {
  const state = {
    viewerOrigin: 'https://view.zuv.example',
    bindings: new Map(),  // `${projectId}\n${slug}` -> binding
    viewerURL(projectId, slug) {
      return `${state.viewerOrigin}/artifact/${encodeURIComponent(projectId)}/${encodeURIComponent(slug)}`;
    },
    binding(projectId, slug) { return state.bindings.get(`${projectId}\n${slug}`); },
    // A publish of generation `generation`: the binding waits for its complete.
    prepare({ projectId, slug, generation, versionId, resourceId, sourceFilePath }) {
      state.bindings.set(`${projectId}\n${slug}`, { projectId, slug, status: 'preparing', generation, versionId, resourceId, sourceFilePath });
    },
  };
  platform.shares = state;

  const route = (method, path, handler) => router.route(method, path, (req, res, body, params) => {
    const cred = platform.liveCredential(req, res);
    if (!cred) return;
    let parsed;
    try { parsed = JSON.parse(body || '{}'); } catch { return fail(res, 400, 'invalid_json'); }
    const query = new URL(req.url, 'http://x').searchParams;
    return handler(req, res, parsed ?? {}, params, query);
  });
  const bindingRecord = (b) => ({
    projectId: b.projectId, slug: b.slug, status: b.status,
    ...(b.status === 'active' ? { verifiedVersion: b.generation, verifiedVersionId: b.versionId } : {}),
    url: state.viewerURL(b.projectId, b.slug),
  });

  route('GET', /^\/api\/v1\/collab\/shares\/(?<slug>[^/]+)$/, (req, res, body, { slug }, query) => {
    const projectId = query.get('projectId') ?? '';
    const binding = state.binding(projectId, slug) ?? { projectId, slug, status: 'none' };
    json(res, 200, bindingRecord(binding));
  });

  // The binding a write names, or undefined once a 404 or 409 has been answered.
  const boundOr404 = (res, projectId, slug) => {
    const binding = state.binding(projectId, slug);
    if (!binding) fail(res, 404, 'share_not_found', `no share binding for ${slug}`);
    return binding;
  };
  const matches = (res, binding, body) => {
    const same = body.expectedVersion === binding.generation && body.expectedVersionId === binding.versionId
      && body.expectedResourceId === binding.resourceId && body.sourceFilePath === binding.sourceFilePath;
    if (!same) fail(res, 409, 'share_generation_mismatch', 'the binding is at another generation');
    return same;
  };

  route('POST', '/api/v1/collab/shares/complete', (req, res, body) => {
    const binding = boundOr404(res, body.projectId, body.slug);
    if (!binding || !matches(res, binding, body)) return;
    if (binding.status !== 'stopped') binding.status = 'active';
    // A stopped binding answers its identity, unverified.
    json(res, 200, { ...bindingRecord(binding), verifiedVersion: binding.generation, verifiedVersionId: binding.versionId });
  });

  route('POST', /^\/api\/v1\/collab\/shares\/(?<slug>[^/]+)\/stop$/, (req, res, body, { slug }) => {
    const binding = boundOr404(res, body.projectId, slug);
    if (!binding) return;
    binding.status = 'stopped';
    json(res, 200, { status: 'stopped' });
  });

  route('POST', /^\/api\/v1\/collab\/shares\/(?<slug>[^/]+)\/resume$/, (req, res, body, { slug }) => {
    const binding = boundOr404(res, body.projectId, slug);
    if (!binding || !matches(res, binding, { ...body, slug })) return;
    binding.status = 'active';
    json(res, 200, bindingRecord(binding));
  });

  route('POST', /^\/api\/v1\/collab\/shares\/(?<slug>[^/]+)\/resume-existing$/, (req, res, body, { slug }) => {
    const binding = boundOr404(res, body.projectId, slug);
    if (!binding) return;
    if (body.sourceFilePath !== binding.sourceFilePath) return fail(res, 409, 'source_path_mismatch');
    const share = platform.hub.shares.get(`${binding.resourceId}\n${slug}`);
    binding.status = 'active';
    json(res, 200, {
      status: 'active', projectId: binding.projectId, slug, resourceId: binding.resourceId, version: binding.generation,
      versionId: binding.versionId, entryPath: share.entryPath, publishedAt: share.publishedAt,
    });
  });

  route('GET', /^\/api\/v1\/collab\/projects\/(?<projectId>[^/]+)\/share-status$/, (req, res, body, { projectId }) => {
    const publications = [...state.bindings.values()]
      .filter((b) => b.projectId === projectId && (b.status === 'active' || b.status === 'stopped'))
      .map((b) => ({ sourceFilePath: b.sourceFilePath, slug: b.slug, status: b.status, url: state.viewerURL(b.projectId, b.slug) }));
    json(res, 200, { projectId, bindingExists: publications.length > 0, publications });
  });
}
