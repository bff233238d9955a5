// Accounts and their credentials, and the current-user endpoint.
//   GET /api/v1/me
import { randomUUID, randomBytes } from 'node:crypto';
import { json, bearerToken } from './router.mjs';

export function identity(platform, router) {
  platform.user = { id: 'user-1', authUserId: 'auth-1', email: 'ada@example.com', name: 'Ada' };
  platform.credentials = new Map(); // controlKey -> { user, controlKeyId, runtimeKey, revoked }
  platform.issuedSecrets = [];      // every secret handed out (for leak checks)

  platform.addCredential = ({ user = platform.user, controlKeyId = `ck_${randomUUID()}` } = {}) => {
    const controlKey = `zuv_ck_${randomBytes(12).toString('hex')}`;
    const runtimeKey = `zuv_rk_${randomBytes(12).toString('hex')}`;
    platform.credentials.set(controlKey, { user, controlKeyId, runtimeKey, revoked: false });
    platform.issuedSecrets.push(controlKey, runtimeKey);
    return { controlKey, controlKeyId, runtimeKey, user };
  };

  // The credential of a request's control key, revoked or not, or undefined.
  platform.controlCredential = (req) => {
    const token = bearerToken(req);
    return token === undefined ? undefined : platform.credentials.get(token);
  };

  // The live credential of a request's control key; without one, 401 has
  // been answered and the result is undefined.
  platform.liveCredential = (req, res) => {
    const cred = platform.controlCredential(req);
    if (cred && !cred.revoked) return cred;
    json(res, 401, { error: 'unauthorized', message: 'invalid control key' });
    return undefined;
  };

  router.route('GET', '/api/v1/me', (req, res) => {
    const cred = platform.liveCredential(req, res);
    if (!cred) return;
    json(res, 200, cred.user);
  });
}
