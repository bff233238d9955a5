// The analytics endpoint: keeps every envelope it receives.
//   POST /api/v1/analytics/events
import { json } from './router.mjs';

export function analytics(platform, router) {
  platform.analytics = []; // analytics envelopes received

  router.route('POST', '/api/v1/analytics/events', (req, res, body) => {
    try { platform.analytics.push(JSON.parse(body)); } catch { /* ignored */ }
    json(res, 202, { ok: true });
  });
}
