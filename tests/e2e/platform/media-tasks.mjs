// The media API's generation tasks: image, video and audio submissions under
// idempotency keys, tasks that move along scripted statuses, and results.
//   POST   /api/v1/media/images/generations | /images/edits    -> an image task
//   POST   /api/v1/media/videos/tasks                          -> a video task
//   POST   /api/v1/media/audio/speech | /audio/music           -> an audio task
//   GET    /api/v1/media/{images,videos,audio}/tasks/{id}      -> the task, one step further along its statuses
//   DELETE /api/v1/media/images/tasks/{id}                     -> {task_id, status: "cancelled"}
//   GET    /api/v1/media/videos/tasks/{id}/content             -> the video, or a redirect to the object store
// A submission needs `Idempotency-Key`. The first one with a key creates the
// task and remembers key -> (body bytes, task); a repeat with the same bytes
// is answered with that task in its current state, a repeat with other bytes
// with 409 idempotency_key_reused and `original_task_id`, and a repeat while
// the first is still being answered (held) with 409 request_in_progress.
// Image and audio results are assets of the media module (media.mjs).
//
// Tests script it through `platform.mediaTasks`:
//   script(kind, statuses, { error })  the next task of kind ("image", "video",
//       "audio") answers its submission with statuses[0] and moves one step per
//       poll; `error` is the task's error once it fails (default: provider_error)
//   tasks                 Map id -> task ({ id, kind, endpoint, statuses, step, ... })
//   submissions           every submission: { endpoint, key, body, headers }
//   created()             the number of tasks created (paid for)
//   complete(id)          moves a task to its last status at once
//   fault(endpoint, f)    the next submission to `endpoint` (times: f.times, default 1):
//       { create: true, status, body }   the task is created, the answer is `status` with `body`
//       { create: false, status, body }  answered with `status`, nothing created or remembered
//       { drop: true, create }           the connection is dropped (after creating the task unless create is false)
//       { holdMs }                       the answer waits; a repeat meanwhile gets request_in_progress
//       { redirect: 307 }                answered with a redirect to another submission path
//   videoContent          { bytes, contentType, redirect (null, 302 or 307) } for every video's content
import { randomBytes } from 'node:crypto';
import { json } from './router.mjs';

const SUBMISSIONS = {
  '/api/v1/media/images/generations': 'image',
  '/api/v1/media/images/edits': 'image',
  '/api/v1/media/videos/tasks': 'video',
  '/api/v1/media/audio/speech': 'audio',
  '/api/v1/media/audio/music': 'audio',
};
const DEFAULT_STATUSES = ['queued', 'running', 'succeeded'];

const mediaError = (res, status, code, message, extra = {}) => json(res, status, { error: { code, message }, ...extra });

export function mediaTasks(platform, router) {
  const tasks = new Map();     // id -> task
  const byKey = new Map();     // idempotency key -> { body, taskId, inProgress }
  const scripts = { image: [], video: [], audio: [] };
  const faults = [];           // { endpoint, fault, times }
  let created = 0;

  const state = {
    tasks,
    submissions: [],
    created: () => created,
    videoContent: { bytes: Buffer.from('fake mp4 bytes'), contentType: 'video/mp4; codecs="avc1"', redirect: null },
    script(kind, statuses, { error } = {}) { scripts[kind].push({ statuses, error }); },
    complete(id) { const t = tasks.get(id); t.step = t.statuses.length - 1; },
    fault(endpoint, fault) { faults.push({ endpoint, fault, times: fault.times ?? 1 }); },
  };
  platform.mediaTasks = state;

  const status = (t) => t.statuses[Math.min(t.step, t.statuses.length - 1)];

  // Results come into being when the task first reports success.
  const ensureResult = (t) => {
    if (status(t) !== 'succeeded' || t.assetId || t.kind === 'video') return;
    const asset = t.kind === 'audio'
      ? platform.media.addAsset({ kind: 'audio', mime_type: 'audio/mpeg', bytes: Buffer.from(`ID3 audio of ${t.id}`) })
      : platform.media.addAsset({ kind: 'image', mime_type: 'image/png', bytes: Buffer.from(`PNG result of ${t.id}`) });
    t.assetId = asset.asset_id;
  };

  const record = (t) => {
    ensureResult(t);
    const s = status(t);
    const assets = t.assetId ? [platform.media.assetResponse(t.assetId)].filter(Boolean) : [];
    const failed = s === 'failed' ? { error: t.error } : {};
    if (t.kind === 'image') {
      return { task_id: t.id, status: s, model: t.model, request_id: s === 'succeeded' ? `req_${t.id}` : '', assets, ...failed };
    }
    if (t.kind === 'video') {
      return { task_id: t.id, status: s, progress: s === 'succeeded' ? 100 : 0, ...failed,
        ...(s === 'succeeded' ? { content: { url: `/api/v1/media/videos/tasks/${t.id}/content` } } : {}) };
    }
    return { task_id: t.id, status: s, model: t.model, request_id: `req_${t.id}`, assets, ...failed };
  };

  const createTask = (kind, endpoint, body) => {
    const script = scripts[kind].shift() ?? { statuses: DEFAULT_STATUSES };
    let model = '';
    try { model = JSON.parse(body)?.model ?? ''; } catch { /* the body is the client's business */ }
    const t = {
      id: `${kind}_task_${randomBytes(6).toString('hex')}`, kind, endpoint, model, statuses: script.statuses, step: 0,
      error: script.error ?? { code: 'provider_error', message: 'the provider refused the prompt' },
    };
    tasks.set(t.id, t);
    created += 1;
    return t;
  };

  const takeFault = (endpoint) => {
    const f = faults.find((x) => x.endpoint === endpoint && x.times > 0);
    if (!f) return undefined;
    f.times -= 1;
    return f.fault;
  };

  for (const [endpoint, kind] of Object.entries(SUBMISSIONS)) {
    router.route('POST', endpoint, async (req, res, body) => {
      if (!platform.liveCredential(req, res)) return;
      const key = req.headers['idempotency-key'];
      state.submissions.push({ endpoint, key, body, headers: req.headers });
      if (!key) return mediaError(res, 400, 'invalid_request', 'Idempotency-Key is required');
      const seen = byKey.get(key);
      if (seen) {
        if (seen.inProgress) return mediaError(res, 409, 'request_in_progress', 'the same request is still in progress');
        if (seen.body !== body) {
          return mediaError(res, 409, 'idempotency_key_reused', 'the key was used with another request',
            { original_task_id: seen.taskId });
        }
        return json(res, 200, record(tasks.get(seen.taskId)));
      }
      const fault = takeFault(endpoint);
      if (fault?.redirect) {
        res.writeHead(fault.redirect, { location: `${platform.url}/api/v1/media/images/generations` });
        return res.end();
      }
      if (fault && fault.create === false) {
        if (fault.drop) return req.socket.destroy();
        return json(res, fault.status, fault.body ?? {});
      }
      const t = createTask(kind, endpoint, body);
      const entry = { body, taskId: t.id, inProgress: true };
      byKey.set(key, entry);
      if (fault?.holdMs) await new Promise((r) => setTimeout(r, fault.holdMs));
      entry.inProgress = false;
      if (fault?.drop) return req.socket.destroy();
      if (fault?.status) return json(res, fault.status, fault.body ?? {});
      json(res, 200, record(t));
    });
  }

  const taskRoute = (kind, plural) => {
    router.route('GET', new RegExp(`^/api/v1/media/${plural}/tasks/(?<id>[^/]+)$`), (req, res, _body, { id }) => {
      if (!platform.liveCredential(req, res)) return;
      const t = tasks.get(id);
      if (!t || t.kind !== kind) return mediaError(res, 404, `${kind}_task_not_found`, 'no such task');
      t.step = Math.min(t.step + 1, t.statuses.length - 1);
      json(res, 200, record(t));
    });
  };
  taskRoute('image', 'images');
  taskRoute('video', 'videos');
  taskRoute('audio', 'audio');

  router.route('DELETE', /^\/api\/v1\/media\/images\/tasks\/(?<id>[^/]+)$/, (req, res, _body, { id }) => {
    if (!platform.liveCredential(req, res)) return;
    const t = tasks.get(id);
    if (!t || t.kind !== 'image') return mediaError(res, 404, 'image_task_not_found', 'no such task');
    t.statuses = [...t.statuses.slice(0, t.step), 'cancelled'];
    t.step = t.statuses.length - 1;
    json(res, 200, { task_id: id, status: 'cancelled' });
  });

  router.route('GET', /^\/api\/v1\/media\/videos\/tasks\/(?<id>[^/]+)\/content$/, (req, res, _body, { id }) => {
    if (!platform.liveCredential(req, res)) return;
    const t = tasks.get(id);
    if (!t || t.kind !== 'video') return mediaError(res, 404, 'video_task_not_found', 'no such task');
    if (status(t) !== 'succeeded') return mediaError(res, 409, 'invalid_request', 'the video is not ready');
    const { bytes, contentType, redirect } = state.videoContent;
    if (redirect) {
      const key = `videos/${id}`;
      platform.objectStore.put(key, bytes, { contentType });
      res.writeHead(redirect, { location: platform.objectStore.presign('GET', key, 60) });
      return res.end();
    }
    res.writeHead(200, { 'content-type': contentType, 'content-length': bytes.length });
    res.end(bytes);
  });
}
