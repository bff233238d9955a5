// The platform API's model list, which the legacy `ravo models` reads.
//   GET /api/v1/models   the catalog, with the control key as bearer
// Tests script it through `platform.models`:
//   models.setCatalog(body)         serve this body (an object, or a raw string: invalid bodies too)
//   models.fail(status, times)      answer the next `times` calls (default every one) with `status`
//   models.requests()               every request: { headers }
import { json } from './router.mjs';

export const defaultModelList = () => ({
  object: 'list',
  data: [
    { id: 'gpt-5.5', object: 'model', created: 1767225600, owned_by: 'zuv' },
    { id: 'claude-sonnet-4.6', object: 'model', created: 1767225600, owned_by: 'anthropic' },
  ],
});

export function models(platform, router) {
  let catalog = defaultModelList();
  let failure = null; // { status, times }
  const requests = [];
  platform.models = {
    setCatalog(body) { catalog = body; },
    fail(status, times = Infinity) { failure = { status, times }; },
    requests: () => requests,
  };

  router.route('GET', '/api/v1/models', (req, res) => {
    requests.push({ headers: req.headers });
    const cred = platform.liveCredential(req, res);
    if (!cred) return;
    if (failure && failure.times > 0) {
      failure.times -= 1;
      return json(res, failure.status, { error: 'models_unavailable', message: `models unavailable (status ${failure.status})` });
    }
    json(res, 200, catalog);
  });
}
