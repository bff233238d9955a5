// A scriptable stand-in for the Zuv platform API, on loopback only. Tests
// start it in-process; the README's main job runs it as the local platform
// emulator on the ports of the `local` profile.
import http from 'node:http';
import { randomUUID, randomBytes } from 'node:crypto';

const json = (res, status, body, headers = {}) => {
  const text = typeof body === 'string' ? body : JSON.stringify(body);
  res.writeHead(status, { 'content-type': 'application/json', ...headers });
  res.end(text);
};

const readBody = (req) =>
  new Promise((resolve) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', () => resolve(''));
  });

export async function startFakePlatform({ port = 0, autoApproveAfterMs = null, completionReceipt = true, pollIntervalSeconds = 1, expiresInMs = 10 * 60 * 1000 } = {}) {
  const platform = {
    requests: [],          // every request: { method, path, headers, body }
    analytics: [],         // analytics envelopes received
    authorizations: new Map(),
    credentials: new Map(), // controlKey -> { user, controlKeyId, revoked }
    overrides: [],          // { method, path, handler } checked before the built-in routes
    issuedSecrets: [],      // every secret handed out (for leak checks)
    completionReceipt,
    pollIntervalSeconds,
    autoApproveAfterMs,
    expiresInMs,
    user: { id: 'user-1', authUserId: 'auth-1', email: 'ada@example.com', name: 'Ada' },
  };

  // Replaces the answer of one route; `handler(req, res, body)` or a
  // `{ status, body }` object; `times` limits how often it applies.
  platform.override = (method, path, handler, times = Infinity) => {
    platform.overrides.push({ method, path, handler, times });
  };

  platform.addCredential = ({ user = platform.user, controlKeyId = `ck_${randomUUID()}` } = {}) => {
    const controlKey = `zuv_ck_${randomBytes(12).toString('hex')}`;
    const runtimeKey = `zuv_rk_${randomBytes(12).toString('hex')}`;
    platform.credentials.set(controlKey, { user, controlKeyId, runtimeKey, revoked: false });
    platform.issuedSecrets.push(controlKey, runtimeKey);
    return { controlKey, controlKeyId, runtimeKey, user };
  };

  // Moves a device authorization to `status`; "approved" issues credentials.
  platform.setStatus = (deviceId, status) => {
    const auth = platform.authorizations.get(deviceId);
    auth.status = status;
    if (status === 'approved' && !auth.credential) auth.credential = platform.addCredential();
  };

  platform.latestAuthorization = () => [...platform.authorizations.values()].at(-1);

  const routes = {
    'GET /api/v1/me': (req, res) => {
      const cred = bearer(req);
      if (!cred || cred.revoked) return json(res, 401, { error: 'unauthorized', message: 'invalid control key' });
      json(res, 200, cred.user);
    },
    'POST /api/v1/cli/device-authorizations': (req, res, body) => {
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
    },
    'POST /api/v1/cli/logout': (req, res, body) => {
      const cred = bearer(req);
      const { controlKeyId, expectedAppUserId } = JSON.parse(body || '{}');
      if (!cred) return json(res, 401, { error: 'unauthorized' });
      if (cred.controlKeyId !== controlKeyId || cred.user.id !== expectedAppUserId) return json(res, 409, { error: 'mismatch' });
      cred.revoked = true;
      json(res, 200, { revoked: true });
    },
    'POST /api/v1/analytics/events': (req, res, body) => {
      try { platform.analytics.push(JSON.parse(body)); } catch { /* ignored */ }
      json(res, 202, { ok: true });
    },
  };

  const deviceRoute = (method, path) => {
    const m = method === 'POST' && path.match(/^\/api\/v1\/cli\/device-authorizations\/([^/]+)\/(token|complete|cancel)$/);
    return m ? { deviceId: decodeURIComponent(m[1]), action: m[2] } : null;
  };

  const handleDevice = ({ deviceId, action }, res, body) => {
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
  };

  const bearer = (req) => {
    const h = req.headers.authorization || '';
    return h.startsWith('Bearer ') ? platform.credentials.get(h.slice(7)) : undefined;
  };

  const server = http.createServer(async (req, res) => {
    const body = await readBody(req);
    const path = req.url.split('?')[0];
    platform.requests.push({ method: req.method, path, headers: req.headers, body });
    const override = platform.overrides.find((o) => o.method === req.method && o.path === path && o.times > 0);
    if (override) {
      override.times -= 1;
      if (typeof override.handler === 'function') return override.handler(req, res, body);
      return json(res, override.handler.status, override.handler.body, override.handler.headers);
    }
    const device = deviceRoute(req.method, path);
    if (device) return handleDevice(device, res, body);
    const route = routes[`${req.method} ${path}`];
    if (route) return route(req, res, body);
    if (req.method === 'GET' && path === '/activate') { res.writeHead(200, { 'content-type': 'text/html' }); return res.end('<p>Approve this device.</p>'); }
    json(res, 404, { error: 'not_found', message: `no route for ${req.method} ${path}` });
  });
  server.keepAliveTimeout = 5000;

  await new Promise((resolve) => server.listen(port, '127.0.0.1', resolve));
  platform.port = server.address().port;
  platform.url = `http://127.0.0.1:${platform.port}`;
  platform.close = () => new Promise((resolve) => { server.closeAllConnections?.(); server.close(resolve); });
  return platform;
}

// Stand-alone: the local platform emulator.
if (import.meta.url === `file://${process.argv[1]}`) {
  const arg = (name, def) => { const i = process.argv.indexOf(name); return i > 0 ? process.argv[i + 1] : def; };
  const platform = await startFakePlatform({
    port: Number(arg('--port', '18080')),
    autoApproveAfterMs: Number(arg('--auto-approve-ms', '2000')),
  });
  // The Ridu gateway port answers too, so the local profile's endpoints are live.
  const ridu = http.createServer((req, res) => json(res, 404, { error: 'not_found' }));
  await new Promise((resolve) => ridu.listen(Number(arg('--ridu-port', '18081')), '127.0.0.1', resolve));
  process.stdout.write(`local platform emulator on ${platform.url}\n`);
  const stop = () => { ridu.close(); platform.close().then(() => process.exit(0)); };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}
