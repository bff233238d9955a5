// A tiny method+path router over node:http for the fake platform services:
// routes by exact path or by pattern, scripted overrides that tests put in
// front of them, JSON helpers and a log of every request received.
import http from 'node:http';

export const json = (res, status, body, headers = {}) => {
  const text = typeof body === 'string' ? body : JSON.stringify(body);
  res.writeHead(status, { 'content-type': 'application/json', ...headers });
  res.end(text);
};

export const readBody = (req) =>
  new Promise((resolve) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', () => resolve(''));
  });

// The platform API's error answer: {"error": code, "message"}.
export const fail = (res, status, code, message = code) => json(res, status, { error: code, message });

// The bearer token of a request, or undefined.
export const bearerToken = (req) => {
  const h = req.headers.authorization || '';
  return h.startsWith('Bearer ') ? h.slice(7) : undefined;
};

export function createRouter() {
  const routes = []; // { method, path (string or RegExp), handler }
  const router = {
    requests: [],  // every request: { method, path, headers, body }
    overrides: [], // { method, path, handler, times }, checked before the routes

    // `handler(req, res, body, params)`; a RegExp path passes its named
    // groups, URI-decoded, as `params`.
    route(method, path, handler) {
      routes.push({ method, path, handler });
      return router;
    },

    // Replaces the answer of one exact path: `handler(req, res, body)` or a
    // `{ status, body, headers }` object; `times` limits how often it applies.
    override(method, path, handler, times = Infinity) {
      router.overrides.push({ method, path, handler, times });
    },

    async handle(req, res) {
      const body = await readBody(req);
      const path = req.url.split('?')[0];
      router.requests.push({ method: req.method, path, headers: req.headers, body });
      try {
        const override = router.overrides.find((o) => o.method === req.method && o.path === path && o.times > 0);
        if (override) {
          override.times -= 1;
          if (typeof override.handler === 'function') return await override.handler(req, res, body);
          return json(res, override.handler.status, override.handler.body, override.handler.headers);
        }
        for (const r of routes) {
          if (r.method !== req.method) continue;
          if (typeof r.path === 'string') {
            if (r.path === path) return await r.handler(req, res, body, {});
            continue;
          }
          const m = path.match(r.path);
          if (m) {
            const params = Object.fromEntries(Object.entries(m.groups || {}).map(([k, v]) => [k, decodeURIComponent(v)]));
            return await r.handler(req, res, body, params);
          }
        }
        json(res, 404, { error: 'not_found', message: `no route for ${req.method} ${path}` });
      } catch (err) {
        // A malformed request body or path answers 500 instead of ending the emulator.
        if (!res.headersSent) json(res, 500, { error: 'internal', message: String(err?.message ?? err) });
        else res.destroy();
      }
    },

    // Serves the routes on 127.0.0.1:`port` (0 picks a free one).
    async listen(port = 0) {
      const server = http.createServer((req, res) => { router.handle(req, res); });
      server.keepAliveTimeout = 5000;
      await new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen(port, '127.0.0.1', resolve);
      });
      const bound = server.address().port;
      return {
        server,
        port: bound,
        url: `http://127.0.0.1:${bound}`,
        close: () => new Promise((resolve) => { server.closeAllConnections?.(); server.close(resolve); }),
      };
    },
  };
  return router;
}
