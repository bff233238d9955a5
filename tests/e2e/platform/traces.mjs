// The trace relay endpoint: keeps every relay request it accepts.
//   POST /api/v1/traces/spans
import { json } from './router.mjs';

export function traces(platform, router) {
  platform.traceRelays = []; // { controlKeyId, body } of every accepted relay, oldest first

  // Every span relayed so far, in the order received.
  platform.relayedSpans = () => platform.traceRelays.flatMap((relay) => relay.body.spans ?? []);

  router.route('POST', '/api/v1/traces/spans', (req, res, body) => {
    const cred = platform.liveCredential(req, res);
    if (!cred) return;
    let parsed;
    try { parsed = JSON.parse(body); } catch { /* answered below */ }
    if (parsed === null || typeof parsed !== 'object' || typeof parsed.traceId !== 'string' || !Array.isArray(parsed.spans)) {
      return json(res, 400, { error: 'invalid_request', message: 'expected a trace relay request' });
    }
    platform.traceRelays.push({ controlKeyId: cred.controlKeyId, body: parsed });
    json(res, 202, { accepted: parsed.spans.length });
  });
}
