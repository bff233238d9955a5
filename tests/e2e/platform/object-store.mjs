// An object store behind presigned URLs, on a loopback port of its own (so a
// presigned request is cross-origin to the platform API, as in production).
// The hub hands out URLs with `presign`; a URL names one object, one method
// and an expiry, and is refused once expired or used for anything else.
// Bytes are kept as sent: checking them against the digest is the hub's job
// at commit time, as with a real store.
//
// Faults, scripted with `scriptFault(name, { times, digest })`:
//   'fail-upload'    the connection drops while the body is arriving
//   'reject-upload'  the PUT is answered 500
//   'fail-download'  the connection drops after half of the body
//   'wrong-bytes'    the GET serves bytes that are not the object's
//   'deny-download'  the GET is answered 403
//   'error-download' the GET is answered `status` (default 503)
//   'missing-download' the GET is answered 404 as if the object were gone
//   'stall-download' the GET sends half of the body, then holds the
//                    connection until the client leaves or `releaseStalls()`
// `downloadDelayMs` holds every GET that long before it is answered, and
// `downloadsServed` counts the GETs answered in full, so a test can stop a
// client part-way through a tree. Objects are served as
// application/octet-stream unless `put` gave them a content type.
import http from 'node:http';
import { randomBytes } from 'node:crypto';

const FAULTS = new Set(['fail-upload', 'reject-upload', 'fail-download', 'wrong-bytes', 'deny-download',
  'error-download', 'missing-download', 'stall-download']);

export function createObjectStore() {
  const grants = new Map(); // token -> { method, key, expiresAt }
  const stalled = new Set(); // responses held by 'stall-download'
  const store = {
    objects: new Map(),  // key (a blob digest) -> Buffer
    contentTypes: new Map(), // key -> the Content-Type its GET answers with
    requests: [],        // { method, path, headers, bytes }
    faults: [],          // { name, times, digest }
    downloadDelayMs: 0,
    downloadsServed: 0,

    // A URL allowing `method` on object `key` for `expiresInSeconds`.
    presign(method, key, expiresInSeconds = 900) {
      const token = randomBytes(16).toString('hex');
      grants.set(token, { method, key, expiresAt: Date.now() + expiresInSeconds * 1000 });
      return `${store.url}/bucket/${encodeURIComponent(key)}?X-Signature=${token}`;
    },

    // Stores an object as if it had been uploaded.
    put(key, bytes, { contentType } = {}) {
      store.objects.set(key, Buffer.from(bytes));
      if (contentType) store.contentTypes.set(key, contentType);
      else store.contentTypes.delete(key);
    },

    // `digest` limits the fault to one object key; `status` is the answer
    // of 'error-download'.
    scriptFault(name, { times = 1, digest, status } = {}) {
      if (!FAULTS.has(name)) throw new Error(`unknown object store fault ${name}`);
      store.faults.push({ name, times, digest, status });
    },

    // Ends every download held by 'stall-download'.
    releaseStalls() {
      for (const res of stalled) res.socket?.destroy();
      stalled.clear();
    },

    async listen(port = 0) {
      const server = http.createServer((req, res) => { handle(req, res); });
      await new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen(port, '127.0.0.1', resolve);
      });
      store.port = server.address().port;
      store.url = `http://127.0.0.1:${store.port}`;
      return { close: () => new Promise((resolve) => { store.releaseStalls(); server.closeAllConnections?.(); server.close(resolve); }) };
    },
  };

  const takeFault = (names, key) => {
    const fault = store.faults.find((f) => f.times > 0 && names.includes(f.name) && (!f.digest || f.digest === key));
    if (fault) fault.times -= 1;
    return fault;
  };

  const deny = (res, status, code) => {
    res.writeHead(status, { 'content-type': 'application/xml' });
    res.end(`<Error><Code>${code}</Code></Error>`);
  };

  async function handle(req, res) {
    const url = new URL(req.url, 'http://store');
    const key = decodeURIComponent(url.pathname.replace(/^\/bucket\//, ''));
    const grant = grants.get(url.searchParams.get('X-Signature') ?? '');
    const entry = { method: req.method, path: url.pathname, headers: req.headers, bytes: 0 };
    store.requests.push(entry);

    if (req.method === 'PUT') {
      const fault = takeFault(['fail-upload', 'reject-upload'], key)?.name;
      if (fault === 'fail-upload') {
        const drop = () => req.socket.destroy();
        req.once('data', drop);
        req.once('end', drop);  // an empty body
        return;
      }
      const chunks = [];
      for await (const chunk of req) chunks.push(chunk);
      const body = Buffer.concat(chunks);
      entry.bytes = body.length;
      if (!grant || grant.method !== 'PUT' || grant.key !== key || grant.expiresAt < Date.now()) {
        return deny(res, 403, 'SignatureDoesNotMatch');
      }
      if (fault === 'reject-upload') return deny(res, 500, 'InternalError');
      if (req.headers['content-length'] === undefined) return deny(res, 411, 'MissingContentLength');
      store.objects.set(key, body);
      res.writeHead(200, { etag: '"stored"' });
      return res.end();
    }

    if (req.method === 'GET') {
      req.resume();
      if (!grant || grant.method !== 'GET' || grant.key !== key || grant.expiresAt < Date.now()) {
        return deny(res, 403, 'SignatureDoesNotMatch');
      }
      const body = store.objects.get(key);
      if (!body) return deny(res, 404, 'NoSuchKey');
      if (store.downloadDelayMs > 0) await new Promise((r) => setTimeout(r, store.downloadDelayMs));
      const scripted = takeFault(['fail-download', 'wrong-bytes', 'deny-download', 'error-download',
        'missing-download', 'stall-download'], key);
      const fault = scripted?.name;
      if (fault === 'deny-download') return deny(res, 403, 'AccessDenied');
      if (fault === 'error-download') return deny(res, scripted.status ?? 503, 'ServiceUnavailable');
      if (fault === 'missing-download') return deny(res, 404, 'NoSuchKey');
      const contentType = store.contentTypes.get(key) ?? 'application/octet-stream';
      res.writeHead(200, { 'content-type': contentType, 'content-length': body.length });
      if (fault === 'stall-download') {
        stalled.add(res);
        res.on('close', () => stalled.delete(res));
        res.write(body.subarray(0, Math.floor(body.length / 2)));
        return;
      }
      if (fault === 'fail-download') {
        res.write(body.subarray(0, Math.floor(body.length / 2)), () => res.socket.destroy());
        return;
      }
      if (fault === 'wrong-bytes' && body.length > 0) {
        const forged = Buffer.from(body);
        forged[0] ^= 0xff;
        return res.end(forged);
      }
      return res.end(body, () => { store.downloadsServed += 1; });
    }

    req.resume();
    deny(res, 405, 'MethodNotAllowed');
  }

  return store;
}
