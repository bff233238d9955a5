// The media API's assets, uploads, model list and stock search.
//   POST   /api/v1/media/uploads                  {size_bytes, mime_type} -> {asset_id, upload_url, upload_expires_in_seconds}
//   PUT    <upload_url>                           the bytes, on the object store (presigned, no credential)
//   POST   /api/v1/media/uploads/{id}/commit      -> the asset, ready once the bytes are in
//   GET    /api/v1/media/assets/{id}              -> the asset; a ready one carries a fresh presigned url
//   DELETE /api/v1/media/assets/{id}              -> {asset_id, deleted}
//   GET    /api/v1/media/models?include_audio=true -> {models: [...]}
//   POST   /api/v1/media/stock/search             any JSON object -> {slots: [...]}
// Every route takes the control key as bearer. Errors are
// {"error":{"code","message"}} with the media API's codes.
//
// Tests script it through `platform.media`:
//   addAsset({kind, mime_type, bytes, status, asset_id, url_expires_in_seconds, content_type, url})
//       an asset with content on the object store (ready unless `status` says
//       otherwise); `content_type` is what its download answers with (default
//       `mime_type`), `url` replaces the presigned URL (for hostile values).
//       Returns the record (also for the task module: task results are assets).
//   assetResponse(id)       the record as GET answers it (fresh url when ready)
//   setAsset(id, patch)     changes fields of a stored asset (status, url_expires_in_seconds, ...)
//   assets, uploads         Maps of the stored records
//   deleted                 asset ids deleted, in order
//   setModels(body)         the models answer (an object, or a raw string: invalid bodies too)
//   stockRequests           every stock search: { body (raw text), headers }
//   setStockAnswer(body)    the stock answer (object, raw string, or fn(rawBody) -> object)
// Download faults (5xx, a cut body, a stall, 404) are the object store's:
//   platform.objectStore.scriptFault('error-download', { digest: platform.media.objectKey(id) })
import { randomBytes } from 'node:crypto';
import { json } from './router.mjs';

const MAX_UPLOAD_BYTES = 2 * 1024 * 1024;
const UPLOAD_TYPES = new Set(['image/webp', 'image/png', 'image/jpeg']);
const UPLOAD_EXPIRES_IN_SECONDS = 900;

export const defaultMediaModels = () => ({
  models: [
    {
      model: 'gpt-image-2',
      kind: 'image',
      capabilities: {
        max_input_images: 16,
        quality: { values: ['low', 'medium', 'high'] },
        profiles: {
          generations: { profiles: [{ aspect_ratio: '1:1', resolution: '1K' }, { aspect_ratio: '16:9', resolution: '2K' }] },
          edits: { profiles: [{ aspect_ratio: '1:1', resolution: '1K' }] },
        },
        typical_latency_seconds: [20, 90],
      },
    },
    { model: 'flux-kontext', kind: 'image', capabilities: { max_input_images: 4, typical_latency_seconds: [5, 15] } },
    { model: 'veo-3', kind: 'video', capabilities: { durations: [4, 8], ratios: ['16:9', '9:16'], generate_audio: true } },
    { model: 'wan-2.7', kind: 'video', capabilities: { durations: [5, 10], ratios: ['16:9'] } },
    { model: 'eleven-v3', kind: 'audio', capabilities: { operations: ['speech'], voices: ['aria', 'roger'] } },
    { model: 'lyria-2', kind: 'audio', capabilities: { operations: ['music'], max_music_length_ms: 120000 } },
  ],
});

const mediaError = (res, status, code, message) => json(res, status, { error: { code, message } });

export function media(platform, router) {
  const assets = new Map();  // asset_id -> stored asset (record fields plus objectKey, urlOverride, contentType)
  const uploads = new Map(); // asset_id -> { size_bytes, mime_type, committed }
  let models = defaultMediaModels();
  let stockAnswer = (raw) => {
    let request;
    try { request = JSON.parse(raw); } catch { request = {}; }
    const slots = Array.isArray(request?.slots) ? request.slots : [];
    return {
      slots: slots.map((slot, i) => {
        const id = typeof slot?.id === 'string' ? slot.id : `slot-${i + 1}`;
        return { id, status: 'filled', photos: [{ id: `${id}-photo-1`, url: `https://stock.example/${encodeURIComponent(id)}/1.jpg` }] };
      }),
    };
  };

  const objectKey = (id) => `media/${id}`;
  const newAssetID = () => `asset_${randomBytes(8).toString('hex')}`;

  const assetResponse = (id) => {
    const a = assets.get(id);
    if (!a) return undefined;
    // A ready asset carries a URL of its own lifetime (at least a second, so
    // a lifetime of 0 or less still gives a URL the client may try once).
    const url = a.status === 'ready'
      ? a.urlOverride ?? platform.objectStore.presign('GET', a.objectKey, Math.max(a.url_expires_in_seconds, 1))
      : undefined;
    return {
      asset_id: a.asset_id,
      status: a.status,
      kind: a.kind,
      mime_type: a.mime_type,
      size_bytes: a.size_bytes,
      ...(url !== undefined ? { url } : {}),
      url_expires_in_seconds: a.url_expires_in_seconds,
      created_at: a.created_at,
      expires_at: a.expires_at,
    };
  };

  platform.media = {
    assets,
    uploads,
    deleted: [],
    stockRequests: [],
    objectKey,
    assetResponse,

    addAsset({ kind = 'image', mime_type = 'image/png', bytes = Buffer.alloc(0), status = 'ready', asset_id = newAssetID(),
      url_expires_in_seconds = 900, content_type, url } = {}) {
      const data = Buffer.from(bytes);
      platform.objectStore.put(objectKey(asset_id), data, { contentType: content_type ?? mime_type });
      assets.set(asset_id, {
        asset_id, status, kind, mime_type, size_bytes: data.length, url_expires_in_seconds,
        created_at: new Date().toISOString(), expires_at: null, objectKey: objectKey(asset_id), urlOverride: url,
      });
      return assetResponse(asset_id);
    },

    setAsset(id, patch) {
      const a = assets.get(id);
      if (!a) throw new Error(`no media asset ${id}`);
      const { url, ...fields } = patch;
      Object.assign(a, fields);
      if ('url' in patch) a.urlOverride = url;
    },

    setModels(body) { models = body; },
    setStockAnswer(body) { stockAnswer = typeof body === 'function' ? body : () => body; },
  };

  router.route('POST', '/api/v1/media/uploads', (req, res, body) => {
    if (!platform.liveCredential(req, res)) return;
    let input;
    try { input = JSON.parse(body); } catch { return mediaError(res, 400, 'invalid_request', 'body must be JSON'); }
    const { size_bytes: size, mime_type: mimeType } = input ?? {};
    if (!Number.isInteger(size) || size <= 0 || typeof mimeType !== 'string') {
      return mediaError(res, 400, 'invalid_request', 'size_bytes and mime_type are required');
    }
    if (size > MAX_UPLOAD_BYTES) return mediaError(res, 413, 'asset_too_large', 'uploads are limited to 2 MiB');
    if (!UPLOAD_TYPES.has(mimeType)) return mediaError(res, 415, 'unsupported_media_type', `${mimeType} is not accepted`);
    const id = newAssetID();
    uploads.set(id, { size_bytes: size, mime_type: mimeType, committed: false });
    json(res, 200, {
      asset_id: id,
      upload_url: platform.objectStore.presign('PUT', objectKey(id), UPLOAD_EXPIRES_IN_SECONDS),
      upload_expires_in_seconds: UPLOAD_EXPIRES_IN_SECONDS,
    });
  });

  router.route('POST', /^\/api\/v1\/media\/uploads\/(?<id>[^/]+)\/commit$/, (req, res, _body, { id }) => {
    if (!platform.liveCredential(req, res)) return;
    const upload = uploads.get(id);
    if (!upload) return mediaError(res, 404, 'asset_not_found', 'no such upload');
    const bytes = platform.objectStore.objects.get(objectKey(id));
    if (!bytes || bytes.length !== upload.size_bytes) {
      return mediaError(res, 409, 'upload_incomplete', 'the object upload did not complete');
    }
    if (!upload.committed) {
      upload.committed = true;
      platform.objectStore.contentTypes.set(objectKey(id), upload.mime_type);
      assets.set(id, {
        asset_id: id, status: 'ready', kind: 'image', mime_type: upload.mime_type, size_bytes: bytes.length,
        url_expires_in_seconds: 900, created_at: new Date().toISOString(), expires_at: null, objectKey: objectKey(id),
      });
    }
    json(res, 200, assetResponse(id));
  });

  router.route('GET', /^\/api\/v1\/media\/assets\/(?<id>[^/]+)$/, (req, res, _body, { id }) => {
    if (!platform.liveCredential(req, res)) return;
    const record = assetResponse(id);
    if (!record) return mediaError(res, 404, 'asset_not_found', 'the media asset does not exist');
    json(res, 200, record);
  });

  router.route('DELETE', /^\/api\/v1\/media\/assets\/(?<id>[^/]+)$/, (req, res, _body, { id }) => {
    if (!platform.liveCredential(req, res)) return;
    const a = assets.get(id);
    if (!a) return mediaError(res, 404, 'asset_not_found', 'the media asset does not exist');
    assets.delete(id);
    platform.objectStore.objects.delete(a.objectKey);
    platform.media.deleted.push(id);
    json(res, 200, { asset_id: id, deleted: true });
  });

  router.route('GET', '/api/v1/media/models', (req, res) => {
    if (!platform.liveCredential(req, res)) return;
    if (typeof models === 'string') {
      res.writeHead(200, { 'content-type': 'application/json' });
      return res.end(models);
    }
    const includeAudio = new URL(req.url, 'http://media').searchParams.get('include_audio') === 'true';
    const list = Array.isArray(models?.models) && !includeAudio
      ? { ...models, models: models.models.filter((m) => m?.kind !== 'audio') }
      : models;
    json(res, 200, list);
  });

  router.route('POST', '/api/v1/media/stock/search', (req, res, body) => {
    if (!platform.liveCredential(req, res)) return;
    platform.media.stockRequests.push({ body, headers: req.headers });
    let request;
    try { request = JSON.parse(body); } catch { return mediaError(res, 400, 'invalid_request', 'body must be JSON'); }
    if (typeof request !== 'object' || request === null || Array.isArray(request)) {
      return mediaError(res, 400, 'invalid_request', 'body must be a JSON object');
    }
    const answer = stockAnswer(body);
    if (typeof answer === 'string') {
      res.writeHead(200, { 'content-type': 'application/json' });
      return res.end(answer);
    }
    json(res, 200, answer);
  });
}
