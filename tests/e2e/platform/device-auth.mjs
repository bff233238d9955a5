// Device-authorization sign-in and credential revocation.
//   POST /api/v1/cli/device-authorizations
//   POST /api/v1/cli/device-authorizations/{deviceId}/token|complete|cancel
//   POST /api/v1/cli/logout
//   GET  /activate (the page the activation URL opens)
// Needs identity (credentials) installed first.
import { randomUUID, randomBytes } from 'node:crypto';
import { json } from './router.mjs';

export function deviceAuth(platform, router, { autoApproveAfterMs = null, completionReceipt = true, pollIntervalSeconds = 1, expiresInMs = 10 * 60 * 1000 } = {}) {
  Object.assign(platform, { autoApproveAfterMs, completionReceipt, pollIntervalSeconds, expiresInMs });
  platform.authorizations = new Map();

  // Moves a device authorization to `status`; "approved" issues credentials.
  platform.setStatus = (deviceId, status) => {
    const auth = platform.authorizations.get(deviceId);
    auth.status = status;
    if (status === 'approved' && !auth.credential) auth.credential = platform.addCredential();
  };

  platform.latestAuthorization = () => [...platform.authorizations.values()].at(-1);

  router.route('POST', '/api/v1/cli/device-authorizations', (req, res, body) => {
    const deviceId = `dev_${randomUUID()}`;
    const deviceSecret = `ds_${randomBytes(12).toString('hex')}`;
    platform.issuedSecrets.push(deviceSecret);
    const auth = {
      deviceId, deviceSecret, userCode: 'ABCD-EFGH', status: 'pending', request: JSON.parse(body || '{}'),
      expiresAt: new Date(Date.now() + platform.expiresInMs).toISOString(), completed: false, cancelled: false, polls: 0,
    };
    platform.authorizations.set(deviceId, auth);
    if (platform.autoApproveAfterMs === 0) platform.setStatus(deviceId, 'approved');
    else if (platform.autoApproveAfterMs != null) setTimeout(() => auth.status === 'pending' && platform.setStatus(deviceId, 'approved'), platform.autoApproveAfterMs);
    json(res, 201, {
      capabilities: { completionReceipt: platform.completionReceipt },
      deviceId, userCode: auth.userCode, deviceSecret,
      activationUrl: `http://127.0.0.1:${platform.port}/activate?code=${auth.userCode}`,
      pollIntervalSeconds: platform.pollIntervalSeconds, status: 'pending', expiresAt: auth.expiresAt,
    });
  });

  router.route('POST', /^\/api\/v1\/cli\/device-authorizations\/(?<deviceId>[^/]+)\/(?<action>token|complete|cancel)$/, (req, res, body, { deviceId, action }) => {
    const auth = platform.authorizations.get(deviceId);
    const { deviceSecret } = JSON.parse(body || '{}');
    if (!auth || auth.deviceSecret !== deviceSecret) return json(res, 404, { error: 'device_not_found' });
    if (action === 'cancel') { auth.cancelled = true; return json(res, 200, { status: 'cancelled' }); }
    if (action === 'complete') {
      if (auth.status !== 'approved') return json(res, 409, { error: 'not_approved' });
      auth.completed = true;
      auth.status = 'consumed';
      return json(res, 200, { status: 'completed' });
    }
    auth.polls += 1;
    if (auth.status !== 'approved') return json(res, 200, { status: auth.status });
    const c = auth.credential;
    json(res, 200, {
      status: 'approved', controlKey: c.controlKey, controlKeyId: c.controlKeyId, runtimeKey: c.runtimeKey,
      user: c.user, apiUrl: platform.url, riduUrl: '', expiresAt: auth.expiresAt,
    });
  });

  router.route('POST', '/api/v1/cli/logout', (req, res, body) => {
    const cred = platform.controlCredential(req);
    const { controlKeyId, expectedAppUserId } = JSON.parse(body || '{}');
    if (!cred) return json(res, 401, { error: 'unauthorized' });
    if (cred.controlKeyId !== controlKeyId || cred.user.id !== expectedAppUserId) return json(res, 409, { error: 'mismatch' });
    cred.revoked = true;
    json(res, 200, { revoked: true });
  });

  router.route('GET', '/activate', (req, res) => {
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end('<p>Approve this device.</p>');
  });
}
