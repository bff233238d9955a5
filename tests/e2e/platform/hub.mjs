// The resource hub: resources, content-addressed blobs (bytes in the object
// store, committed here once verified), manifests, versions and refs with
// the optimistic lock, snapshots. All in memory.
//   GET    /api/v1/resources                          POST /api/v1/resources
//   DELETE /api/v1/resources/{id}
//   POST   /api/v1/resources/blobs/find-missing       POST /api/v1/resources/blobs/uploads
//   POST   /api/v1/resources/blobs/uploads/commit     POST /api/v1/resources/blobs/downloads
//   GET    /api/v1/resources/blobs/{digest}/download  GET  /api/v1/resources/manifests/{digest}
//   POST   /api/v1/resources/{id}/public-uploads      POST /api/v1/resources/{id}/versions
//   GET    /api/v1/resources/{id}/versions
//   GET|PUT /api/v1/resources/{id}/refs/{ref}
//   POST   /api/v1/resources/{id}/snapshots           DELETE /api/v1/resources/{id}/snapshots/{slug}
//   POST   /api/v1/resources/{id}/shares/bound        GET  /api/v1/resources/{id}/shares/{slug}
// Needs identity (credentials) and platform.objectStore; the bound share
// publish also starts the slug's binding in collab-shares (platform.shares).
//
// Knobs on platform.hub: `batchDownloads` (false answers 405 to the batch
// download authorisation), `embedRefVersion` (false leaves "version" out of
// ref records), `refuseMembershipRecheck` (true answers 403 to a batch
// download authorisation with no digests, the re-check of membership that
// follows batch downloads), `scriptCommit(name, times)` with 'lost-answer' (the commit
// takes effect, the answer is a 503) or 'unavailable' (503, nothing done).
// `seedVersion(resourceId, entries, blobs, ref)` publishes a version straight
// into memory (blobs: Map digest -> Buffer), as a push would have left it;
// `seedResources(count, make)` adds `count` resources at once (make(i) may
// override fields of the i-th record), for listings of any size.
//
// Each bound publish of a slug is a new generation ("version") of its share,
// answered with the viewer URL on `shareViewerOrigin`.
//
// Removal is the owner's only, takes effect once (an exact retry answers the
// same record) and redacts every snapshot of the resource; versions stay,
// and a later create revives the resource with its snapshots still redacted.
// A redacted snapshot stays on record (`redactedAt`); redacting it again
// answers the same redaction.
import { createHash, randomUUID } from 'node:crypto';
import { json, fail } from './router.mjs';

const DIGEST = /^sha256:[0-9a-f]{64}$/;
const TYPES = new Set(['dir', 'file', 'symlink']);

// The manifest digest: SHA-256 over the entries sorted by path (bytes), one
// line per entry of type, executable, blob digest, link target and path.
export function manifestDigest(entries) {
  const sorted = [...entries].sort((a, b) => Buffer.compare(Buffer.from(a.path), Buffer.from(b.path)));
  const text = sorted
    .map((e) => [e.type, e.executable ? '1' : '0', e.blobDigest ?? '', e.symlinkTarget ?? '', e.path].join('\t'))
    .join('\n');
  return `sha256:${createHash('sha256').update(text).digest('hex')}`;
}

const sha256 = (buffer) => `sha256:${createHash('sha256').update(buffer).digest('hex')}`;

export function hub(platform, router) {
  const state = {
    resources: new Map(),  // id -> { record, versions: [VersionRecord], refs: Map name -> ref, snapshots: Map }
    blobs: new Map(),      // committed digest -> size
    manifests: new Map(),  // digest -> [ManifestEntry]
    publicUploads: [],     // bodies of begun public uploads
    batchDownloads: true,
    embedRefVersion: true,
    refuseMembershipRecheck: false,
    commitScripts: [],     // { name, times }
    shares: new Map(),     // `${resourceId}\n${slug}` -> ShareRecord plus resourceId
    shareViewerOrigin: 'https://view.zuv.example',
    nextSharePublishedAt: 1767225600000,
    scriptCommit(name, times = 1) {
      if (!['lost-answer', 'unavailable'].includes(name)) throw new Error(`unknown commit script ${name}`);
      state.commitScripts.push({ name, times });
    },
  };
  platform.hub = state;

  const addResource = (record) => {
    const resource = { record, versions: [], refs: new Map(), snapshots: new Map() };
    state.resources.set(record.id, resource);
    return resource;
  };
  const seededRecord = (id) => ({ id, teamId: 'team-1', kind: 'skill', ownerMemberId: 'member-user-1', metadata: {}, createdAt: now(), deletedAt: null });

  state.seedResources = (count, make = () => ({})) => {
    for (let i = 0; i < count; i += 1) {
      const record = { ...seededRecord(`res_${String(i).padStart(6, '0')}`), ...make(i) };
      addResource(record);
    }
  };

  state.seedVersion = (resourceId, entries, blobs = new Map(), ref = 'latest') => {
    if (!state.resources.has(resourceId)) addResource(seededRecord(resourceId));
    const resource = state.resources.get(resourceId);
    for (const [digest, bytes] of blobs) {
      platform.objectStore.objects.set(digest, bytes);
      state.blobs.set(digest, bytes.length);
    }
    const digest = manifestDigest(entries);
    state.manifests.set(digest, entries);
    const version = { id: `ver_${randomUUID()}`, resourceId, version: resource.versions.length + 1, manifestDigest: digest, createdByMemberId: 'member-user-1', createdAt: now() };
    resource.versions.push(version);
    resource.record.publishedVersion = version;
    if (ref) resource.refs.set(ref, { versionId: version.id, updatedAt: now(), updatedByMemberId: 'member-user-1' });
    return version;
  };

  const now = () => new Date().toISOString();
  const parse = (body) => { try { return JSON.parse(body || 'null'); } catch { return undefined; } };

  // Every route answers 401 without a live control key; `handler(req, res,
  // body, params, cred)` gets the parsed body (undefined when malformed).
  const route = (method, path, handler) => router.route(method, path, (req, res, body, params) => {
    const cred = platform.liveCredential(req, res);
    if (!cred) return;
    const parsed = parse(body);
    if (body && parsed === undefined) return fail(res, 400, 'invalid_json');
    return handler(req, res, parsed ?? {}, params, cred);
  });
  const memberId = (cred) => `member-${cred.user.id}`;
  const digestList = (value) => Array.isArray(value) && value.every((d) => typeof d === 'string');
  const blobList = (value) => Array.isArray(value) && value.every((b) => typeof b?.digest === 'string' && Number.isInteger(b?.size));
  // The live resource, or undefined once a 404 has been answered.
  const resourceOr404 = (res, id) => {
    const resource = state.resources.get(id);
    if (resource && !resource.record.deletedAt) return resource;
    fail(res, 404, 'resource_not_found', `resource ${id} not found`);
    return undefined;
  };
  const refRecord = (resource, name) => {
    const ref = resource.refs.get(name);
    const out = { resourceId: resource.record.id, name, versionId: ref.versionId, updatedAt: ref.updatedAt, updatedByMemberId: ref.updatedByMemberId };
    if (state.embedRefVersion) out.version = resource.versions.find((v) => v.id === ref.versionId);
    return out;
  };
  const prepared = (method, digest) => ({ digest, url: platform.objectStore.presign(method, digest), method, expiresInSeconds: 900 });
  // The ref lock: `expected` absent moves unconditionally, null requires
  // no ref, a string requires the ref to point there.
  const lockHolds = (resource, name, hasExpected, expected) => {
    if (!hasExpected) return true;
    const current = resource.refs.get(name)?.versionId ?? null;
    return expected === current;
  };

  // Blob routes first: their paths would otherwise match /resources/{id}/….
  route('POST', '/api/v1/resources/blobs/find-missing', (req, res, body) => {
    if (!digestList(body.digests)) return fail(res, 400, 'invalid_request', 'digests must be an array of strings');
    json(res, 200, { missing: body.digests.filter((d) => !state.blobs.has(d)) });
  });

  route('POST', '/api/v1/resources/blobs/uploads', (req, res, body) => {
    if (!blobList(body.blobs)) return fail(res, 400, 'invalid_request', 'blobs must be an array of {digest,size}');
    if (body.blobs.some((b) => !DIGEST.test(b.digest) || b.size < 0)) return fail(res, 400, 'invalid_digest');
    const uploads = [];
    const present = [];
    for (const b of body.blobs) (state.blobs.has(b.digest) ? present.push(b.digest) : uploads.push(prepared('PUT', b.digest)));
    json(res, 200, { uploads, present, storeLive: true });
  });

  route('POST', '/api/v1/resources/blobs/uploads/commit', (req, res, body) => {
    if (!blobList(body.blobs)) return fail(res, 400, 'invalid_request', 'blobs must be an array of {digest,size}');
    const script = state.commitScripts.find((s) => s.times > 0);
    if (script) script.times -= 1;
    if (script?.name === 'unavailable') return fail(res, 503, 'unavailable', 'try again');
    // The hub checks the stored objects before it commits any of them.
    for (const b of body.blobs) {
      const bytes = platform.objectStore.objects.get(b.digest);
      if (!bytes) return fail(res, 400, 'blob_not_uploaded', `blob ${b.digest} was not uploaded`);
      if (sha256(bytes) !== b.digest || bytes.length !== b.size) {
        platform.objectStore.objects.delete(b.digest);
        return fail(res, 400, 'blob_digest_mismatch', `blob ${b.digest} does not match its content`);
      }
    }
    for (const b of body.blobs) state.blobs.set(b.digest, b.size);
    if (script?.name === 'lost-answer') return fail(res, 503, 'unavailable', 'answer lost');
    json(res, 200, { committed: body.blobs.map((b) => b.digest) });
  });

  route('POST', '/api/v1/resources/blobs/downloads', (req, res, body) => {
    if (!state.batchDownloads) return fail(res, 405, 'method_not_allowed');
    if (!digestList(body.digests)) return fail(res, 400, 'invalid_request', 'digests must be an array of strings');
    if (state.refuseMembershipRecheck && body.digests.length === 0) return fail(res, 403, 'not_workspace_member', 'caller is no longer a member');
    const downloads = [];
    const missing = [];
    for (const d of body.digests) (state.blobs.has(d) ? downloads.push(prepared('GET', d)) : missing.push(d));
    json(res, 200, { downloads, missing, storeLive: true });
  });

  route('GET', /^\/api\/v1\/resources\/blobs\/(?<digest>[^/]+)\/download$/, (req, res, body, { digest }) => {
    if (!state.blobs.has(digest)) return fail(res, 404, 'blob_not_found', `blob ${digest} not found`);
    json(res, 200, prepared('GET', digest));
  });

  route('GET', /^\/api\/v1\/resources\/manifests\/(?<digest>[^/]+)$/, (req, res, body, { digest }) => {
    const entries = state.manifests.get(digest);
    if (!entries) return fail(res, 404, 'manifest_not_found', `manifest ${digest} not found`);
    json(res, 200, { digest, entries });
  });

  route('GET', '/api/v1/resources', (req, res) => {
    json(res, 200, { resources: [...state.resources.values()].filter((r) => !r.record.deletedAt).map((r) => r.record) });
  });

  route('POST', '/api/v1/resources', (req, res, body, params, cred) => {
    if (typeof body.kind !== 'string' || !body.kind.trim()) return fail(res, 400, 'invalid_request', 'kind is required');
    if (body.metadata !== undefined && (typeof body.metadata !== 'object' || body.metadata === null || Array.isArray(body.metadata))) {
      return fail(res, 400, 'invalid_request', 'metadata must be an object');
    }
    const id = typeof body.resourceId === 'string' && body.resourceId ? body.resourceId : `res_${randomUUID()}`;
    const existing = state.resources.get(id);
    if (existing && !existing.record.deletedAt) {
      if (existing.record.kind !== body.kind) return fail(res, 409, 'resource_kind_mismatch');
      if (body.metadata) existing.record.metadata = body.metadata;
      return json(res, 200, existing.record);
    }
    const record = { id, teamId: 'team-1', kind: body.kind, ownerMemberId: memberId(cred), metadata: body.metadata ?? {}, createdAt: now(), deletedAt: null };
    if (existing) {
      // Revived: the versions were never lost, the redacted snapshots stay redacted.
      existing.record = { ...record, ...(existing.record.publishedVersion ? { publishedVersion: existing.record.publishedVersion } : {}) };
      return json(res, 201, existing.record);
    }
    addResource(record);
    json(res, 201, record);
  });

  route('DELETE', /^\/api\/v1\/resources\/(?<id>[^/]+)$/, (req, res, body, { id }, cred) => {
    const resource = state.resources.get(id);
    if (!resource) return fail(res, 404, 'resource_not_found', `resource ${id} not found`);
    if (resource.record.ownerMemberId !== memberId(cred)) return fail(res, 403, 'not_resource_owner', 'only the owner can remove a resource');
    if (!resource.record.deletedAt) {
      resource.record.deletedAt = now();
      for (const snapshot of resource.snapshots.values()) snapshot.redactedAt ??= resource.record.deletedAt;
    }
    json(res, 200, { resource: resource.record });
  });

  route('POST', /^\/api\/v1\/resources\/(?<id>[^/]+)\/public-uploads$/, (req, res, body, { id }) => {
    if (!resourceOr404(res, id)) return;
    if (typeof body.publicUploadKey !== 'string' || !body.publicUploadKey) return fail(res, 400, 'invalid_request', 'publicUploadKey is required');
    if (!blobList(body.blobs)) return fail(res, 400, 'invalid_request', 'blobs must be an array of {digest,size}');
    state.publicUploads.push({ resourceId: id, ...body });
    json(res, 200, { ok: true });
  });

  route('POST', /^\/api\/v1\/resources\/(?<id>[^/]+)\/versions$/, (req, res, body, { id }, cred) => {
    const resource = resourceOr404(res, id);
    if (!resource) return;
    const { entries, ref } = body;
    if (!Array.isArray(entries)) return fail(res, 400, 'invalid_request', 'entries must be an array');
    if (typeof body.manifestDigest !== 'string' || !DIGEST.test(body.manifestDigest)) return fail(res, 400, 'invalid_digest');
    for (const e of entries) {
      if (typeof e?.path !== 'string' || !TYPES.has(e.type)) return fail(res, 400, 'invalid_manifest', 'entry path or type is invalid');
      if (e.type === 'file' && !state.blobs.has(e.blobDigest)) return fail(res, 400, 'blob_missing', `blob ${e.blobDigest} is not committed`);
    }
    if (manifestDigest(entries) !== body.manifestDigest) return fail(res, 400, 'manifest_digest_mismatch');
    if (ref !== undefined && (typeof ref !== 'string' || !ref)) return fail(res, 400, 'invalid_request', 'ref must be a non-empty string');
    const hasExpected = Object.hasOwn(body, 'expectedVersionId');
    if (ref && !lockHolds(resource, ref, hasExpected, body.expectedVersionId)) {
      return fail(res, 409, 'ref_conflict', `ref ${ref} no longer points at the expected version`);
    }
    // Clearing published content takes an explicit allowEmpty.
    const headId = resource.refs.get(ref ?? 'latest')?.versionId;
    const head = resource.versions.find((v) => v.id === headId);
    if (entries.length === 0 && head && state.manifests.get(head.manifestDigest)?.length && !body.allowEmpty) {
      return fail(res, 409, 'empty_publish_blocked', 'publishing an empty tree over non-empty content');
    }
    // Stored as the hub returns them: every optional field present.
    state.manifests.set(body.manifestDigest, entries.map((e) => ({
      path: e.path, type: e.type, executable: e.executable === true, blobDigest: e.blobDigest ?? null, symlinkTarget: e.symlinkTarget ?? null,
    })));
    const version = {
      id: `ver_${randomUUID()}`, resourceId: id, version: resource.versions.length + 1, manifestDigest: body.manifestDigest,
      createdByMemberId: memberId(cred), createdAt: now(),
    };
    resource.versions.push(version);
    resource.record.publishedVersion = version;
    if (ref) resource.refs.set(ref, { versionId: version.id, updatedAt: now(), updatedByMemberId: memberId(cred) });
    json(res, 201, version);
  });

  route('GET', /^\/api\/v1\/resources\/(?<id>[^/]+)\/versions$/, (req, res, body, { id }) => {
    const resource = resourceOr404(res, id);
    if (resource) json(res, 200, { versions: resource.versions });
  });

  route('GET', /^\/api\/v1\/resources\/(?<id>[^/]+)\/refs\/(?<ref>[^/]+)$/, (req, res, body, { id, ref }) => {
    const resource = resourceOr404(res, id);
    if (!resource) return;
    if (!resource.refs.has(ref)) return fail(res, 404, 'ref_not_found', `ref ${ref} not found`);
    json(res, 200, refRecord(resource, ref));
  });

  route('PUT', /^\/api\/v1\/resources\/(?<id>[^/]+)\/refs\/(?<ref>[^/]+)$/, (req, res, body, { id, ref }, cred) => {
    const resource = resourceOr404(res, id);
    if (!resource) return;
    if (!resource.versions.some((v) => v.id === body.versionId)) return fail(res, 404, 'version_not_found');
    if (!lockHolds(resource, ref, Object.hasOwn(body, 'expectedVersionId'), body.expectedVersionId)) {
      return fail(res, 409, 'ref_conflict', `ref ${ref} no longer points at the expected version`);
    }
    resource.refs.set(ref, { versionId: body.versionId, updatedAt: now(), updatedByMemberId: memberId(cred) });
    json(res, 200, refRecord(resource, ref));
  });

  route('POST', /^\/api\/v1\/resources\/(?<id>[^/]+)\/snapshots$/, (req, res, body, { id }) => {
    const resource = resourceOr404(res, id);
    if (!resource) return;
    if (typeof body.name !== 'string' || !body.name) return fail(res, 400, 'invalid_request', 'name is required');
    const versionId = body.versionId ?? resource.refs.get(body.ref ?? 'latest')?.versionId;
    if (!resource.versions.some((v) => v.id === versionId)) return fail(res, 404, 'version_not_found');
    const snapshot = { slug: randomUUID(), name: body.name, kind: resource.record.kind, versionId, createdAt: now() };
    resource.snapshots.set(snapshot.slug, snapshot);
    json(res, 201, { ...snapshot });
  });

  route('DELETE', /^\/api\/v1\/resources\/(?<id>[^/]+)\/snapshots\/(?<slug>[^/]+)$/, (req, res, body, { id, slug }) => {
    const resource = resourceOr404(res, id);
    if (!resource) return;
    const snapshot = resource.snapshots.get(slug);
    if (!snapshot) return fail(res, 404, 'snapshot_not_found', `snapshot ${slug} not found`);
    snapshot.redactedAt ??= now();
    json(res, 200, { slug, name: snapshot.name, kind: snapshot.kind, versionId: snapshot.versionId, redactedAt: snapshot.redactedAt });
  });

  const shareRecord = (s) => ({ slug: s.slug, version: s.version, entryPath: s.entryPath, publishedAt: s.publishedAt, snapshot: { ...s.snapshot } });
  const text = (v) => typeof v === 'string' && v.trim() !== '';

  route('POST', /^\/api\/v1\/resources\/(?<id>[^/]+)\/shares\/bound$/, (req, res, body, { id }) => {
    const resource = resourceOr404(res, id);
    if (!resource) return;
    for (const key of ['slug', 'sourceKey', 'entryPath', 'name', 'projectId', 'sourceFilePath']) {
      if (!text(body[key])) return fail(res, 400, 'invalid_request', `${key} is required`);
    }
    if ((body.ref === undefined) === (body.versionId === undefined)) return fail(res, 400, 'invalid_request', 'one of ref and versionId');
    const versionId = body.versionId ?? resource.refs.get(body.ref)?.versionId;
    if (!resource.versions.some((v) => v.id === versionId)) return fail(res, 404, 'version_not_found');
    const key = `${id}\n${body.slug}`;
    const share = {
      resourceId: id, slug: body.slug, version: (state.shares.get(key)?.version ?? 0) + 1, entryPath: body.entryPath,
      publishedAt: state.nextSharePublishedAt++,
      snapshot: { slug: body.slug, versionId, name: body.name, kind: resource.record.kind },
    };
    state.shares.set(key, share);
    platform.shares.prepare({
      projectId: body.projectId, slug: body.slug, generation: share.version, versionId, resourceId: id, sourceFilePath: body.sourceFilePath,
    });
    const url = `${state.shareViewerOrigin}/artifact/${encodeURIComponent(body.projectId)}/${encodeURIComponent(body.slug)}`;
    json(res, 201, { ...shareRecord(share), url });
  });

  route('GET', /^\/api\/v1\/resources\/(?<id>[^/]+)\/shares\/(?<slug>[^/]+)$/, (req, res, body, { id, slug }) => {
    const share = state.shares.get(`${id}\n${slug}`);
    if (!share) return fail(res, 404, 'share_not_found', `share ${slug} not found`);
    json(res, 200, shareRecord(share));
  });
}
