// Runs the real OpenCode server the way the agent runtime does, against the
// fake platform's Ridu gateway, so tests can check that the fake speaks what
// OpenCode needs and see what OpenCode answers.
//
//   const oc = await startOpenCode({ platform });       // platform from startFakePlatform({ riduPort: 0 })
//   const session = await oc.request('POST', '/session', {});
//   const events = oc.events();                          // open /event before prompting
//   await events.connected;
//   await oc.request('POST', `/session/${session.id}/prompt_async`, { parts: [{ type: 'text', text: 'hi' }] });
//   await events.waitFor((e) => e.type === 'session.idle' && e.properties.sessionID === session.id);
//   const { document } = await oc.export(session.id);
//   await oc.stop();                                     // SIGTERM to the process group, then the temp dir
//
// What OpenCode 1.18.33 does, as seen here:
// - `serve` prints "Warning: OPENCODE_SERVER_PASSWORD is not set; server is unsecured." and then
//   "opencode server listening on http://127.0.0.1:PORT" on standard output.
// - With OPENCODE_SERVER_PASSWORD set, every route (/global/health and /event included) wants
//   HTTP Basic auth with the user name "opencode" (OPENCODE_SERVER_USERNAME changes it); a bad or
//   missing one gets 401 with `www-authenticate: Basic`. A query `auth_token=<base64 user:pass>`
//   is accepted too. Bearer is not.
// - It ignores SIGINT; SIGTERM ends it at once.
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, mkdirSync, readFileSync, rmSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

const modules = resolve(import.meta.dirname, '../../../node_modules');

// The installed program: the AVX2 build where the processor has it, else the baseline one
// (the choice opencode-ai's own launcher makes).
export function openCodeBinary() {
  if (process.env.RAVO_OPENCODE_BIN) return process.env.RAVO_OPENCODE_BIN;
  let avx2 = false;
  try { avx2 = /(^|\s)avx2(\s|$)/.test(readFileSync('/proc/cpuinfo', 'utf8')); } catch { /* not Linux */ }
  const pkg = avx2 ? 'opencode-linux-x64' : 'opencode-linux-x64-baseline';
  const path = join(modules, pkg, 'bin', 'opencode');
  if (!existsSync(path)) throw new Error(`${path} is missing: run scripts/setup.sh (npm ci)`);
  return path;
}

// The model catalog the runtime builds from the gateway's answer (only what
// OpenCode reads: name, modalities, attachment, limit).
export function catalogFromRidu(response) {
  const keep = ['text', 'pdf', 'audio', 'image', 'video'];
  const catalog = {};
  for (const m of response.data) {
    const id = m.id.trim();
    const norm = (list = []) => [...new Set(list.map((v) => v.trim().toLowerCase()).filter((v) => keep.includes(v)))];
    const input = norm(m.architecture?.input_modalities);
    const output = norm(m.architecture?.output_modalities);
    const entry = { name: id };
    if (input.length || output.length) entry.modalities = { ...(input.length ? { input } : {}), ...(output.length ? { output } : {}) };
    if ((m.architecture?.input_modalities ?? []).some((v) => ['file', 'pdf', 'audio', 'image', 'video'].includes(v))) entry.attachment = true;
    if (m.metadata?.context_budget) entry.limit = { context: m.metadata.context_budget, output: m.metadata.output_budget ?? 32000 };
    catalog[id] = entry;
    const alias = id.replaceAll('.', '-');
    if (alias !== id && !catalog[alias]) catalog[alias] = structuredClone({ ...entry, name: alias });
  }
  return catalog;
}

const sortKeys = (v) => (Array.isArray(v) ? v.map(sortKeys)
  : v && typeof v === 'object' ? Object.fromEntries(Object.keys(v).sort().map((k) => [k, sortKeys(v[k])])) : v);

// The inline configuration, as the runtime writes it into OPENCODE_CONFIG_CONTENT.
export function openCodeConfig({ baseURL, runtimeKey, catalog, headers = {}, clientSource = 'standalone' }) {
  const providerHeaders = (role) => ({ 'X-ZUV-Request-Role': role, 'X-ZUV-Client-Source': clientSource, ...headers });
  const hasAux = AUX in catalog;
  const config = {
    model: 'zuv/gpt-5.4-mini',
    ...(hasAux ? { small_model: `zuv-aux/${AUX}` } : {}),
    compaction: { auto: true },
    permission: { '*': 'allow' },
    provider: {
      zuv: {
        npm: '@ai-sdk/openai-compatible', name: 'ZUV',
        options: { baseURL, apiKey: runtimeKey, headers: providerHeaders('primary'), chunkTimeout: 180000 },
        ...(Object.keys(catalog).length ? { models: catalog } : {}),
      },
      ...(hasAux ? {
        'zuv-aux': {
          npm: '@ai-sdk/openai-compatible', name: 'ZUV Auxiliary',
          options: { baseURL, apiKey: runtimeKey, headers: providerHeaders('auxiliary') },
          models: { [AUX]: catalog[AUX] },
        },
      } : {}),
    },
    attachment: { image: { auto_resize: true, max_width: 512, max_height: 512, max_base64_bytes: 1048576 }, max_history_base64_bytes: 3145728 },
  };
  return JSON.stringify(sortKeys(config));
}
const AUX = 'opencode-auxiliary';

// Starts `opencode serve` on a free loopback port with an isolated home and
// waits until /global/health answers. Options: `platform` (with a Ridu
// gateway), `runtimeKey` (default: a key added to the gateway), `cwd` (default:
// a fresh work directory), `password` (sets OPENCODE_SERVER_PASSWORD),
// `headers` (extra provider headers: traceparent, X-Mirelo-*), `env` (more
// variables), `readinessTimeoutMs`.
export async function startOpenCode({ platform, runtimeKey, cwd, password, headers, env: extra = {}, readinessTimeoutMs = 30000 } = {}) {
  const root = mkdtempSync(join(tmpdir(), 'ravo-opencode-'));
  const dirs = Object.fromEntries(['home', 'xdg-config', 'data', 'state', 'cache', 'opencode-config', 'work']
    .map((name) => [name, join(root, name)]));
  for (const d of Object.values(dirs)) mkdirSync(d, { recursive: true, mode: 0o700 });
  const workdir = cwd ?? dirs.work;

  if (!runtimeKey) {
    runtimeKey = `zuv_rk_harness_${process.pid}`;
    platform.ridu.runtimeKeys.add(runtimeKey);
  }
  const baseURL = `${platform.ridu.url}/v1`;
  const catalog = catalogFromRidu(await fetchCatalog(baseURL, runtimeKey));
  const port = await freePort();
  const env = {
    PATH: process.env.PATH,
    HOME: dirs.home,
    XDG_CONFIG_HOME: dirs['xdg-config'],
    XDG_DATA_HOME: dirs.data,
    XDG_STATE_HOME: dirs.state,
    XDG_CACHE_HOME: dirs.cache,
    OPENCODE_CONFIG_DIR: dirs['opencode-config'],
    OPENCODE_CONFIG_CONTENT: openCodeConfig({ baseURL, runtimeKey, catalog, headers }),
    OPENCODE_EXPERIMENTAL_OUTPUT_TOKEN_MAX: '128000',
    OPENCODE_DISABLE_PROJECT_CONFIG: 'true',
    OPENCODE_CLIENT: 'acp',
    OPENCODE_DISABLE_DEFAULT_PLUGINS: '1',
    OPENCODE_DISABLE_EXTERNAL_SKILLS: '1',
    OPENCODE_DISABLE_MODELS_FETCH: '1',
    OPENAI_BASE_URL: baseURL,
    OPENAI_API_KEY: runtimeKey,
    RAVO_RIDU_URL: platform.ridu.url,
    RAVO_RUNTIME_KEY: runtimeKey,
    ...(password ? { OPENCODE_SERVER_PASSWORD: password } : {}),
    ...extra,
  };
  const binary = openCodeBinary();
  const started = Date.now();
  const child = spawn(binary, ['serve', '--hostname', '127.0.0.1', '--port', String(port), '--mdns=false'], {
    cwd: workdir, env, stdio: ['ignore', 'pipe', 'pipe'], detached: true,
  });
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  const exited = new Promise((res) => child.on('exit', (code, signal) => res({ code, signal })));
  let stopped = false;
  const killGroup = (signal) => { try { process.kill(-child.pid, signal); } catch { /* already gone */ } };
  // A test runner that dies must not leave the server behind.
  const onExit = () => killGroup('SIGKILL');
  process.once('exit', onExit);

  const auth = password ? `Basic ${Buffer.from(`opencode:${password}`).toString('base64')}` : undefined;
  const url = `http://127.0.0.1:${port}`;
  const oc = {
    url, port, env, binary, cwd: workdir, root, child, runtimeKey, catalog,
    get output() { return output; },
    exited,

    // One JSON request; resolves { status, body } (body parsed when it is JSON).
    request(method, path, body, { headers: extraHeaders = {}, timeoutMs = 10000 } = {}) {
      return httpRequest(`${url}${path}`, { method, body, headers: { ...(auth ? { authorization: auth } : {}), ...extraHeaders }, timeoutMs });
    },

    // Opens /event; `connected` resolves on the server's first event.
    events({ headers: extraHeaders } = {}) {
      return openEventStream(`${url}/event`, { ...(auth ? { authorization: auth } : {}), ...extraHeaders });
    },

    // `opencode export <id>` with the server's environment.
    export(sessionId) {
      return new Promise((res, rej) => {
        const run = spawn(binary, ['export', sessionId], { cwd: workdir, env, stdio: ['ignore', 'pipe', 'pipe'] });
        let stdout = '';
        let stderr = '';
        run.stdout.on('data', (d) => { stdout += d; });
        run.stderr.on('data', (d) => { stderr += d; });
        run.on('error', rej);
        run.on('close', (code) => {
          const brace = stdout.indexOf('{');
          let document;
          try { document = brace >= 0 ? JSON.parse(stdout.slice(brace)) : undefined; } catch { /* left undefined */ }
          res({ code, stdout, stderr, preamble: brace >= 0 ? stdout.slice(0, brace) : stdout, document });
        });
      });
    },

    // SIGTERM to the process group, SIGKILL after 5 s; then the temp dir goes.
    async stop() {
      if (!stopped) {
        stopped = true;
        killGroup('SIGTERM');
        const timer = setTimeout(() => killGroup('SIGKILL'), 5000);
        await exited;
        clearTimeout(timer);
        killGroup('SIGKILL'); // anything the server started in its group
        process.removeListener('exit', onExit);
      }
      rmSync(root, { recursive: true, force: true });
    },
  };

  try {
    await waitHealthy(oc, auth, readinessTimeoutMs, exited);
  } catch (err) {
    await oc.stop();
    throw new Error(`${err.message}\nopencode output:\n${output}`);
  }
  oc.readyMs = Date.now() - started;
  return oc;
}

async function fetchCatalog(baseURL, runtimeKey) {
  const { status, body } = await httpRequest(`${baseURL}/models?include_internal=true`, { method: 'GET', headers: { authorization: `Bearer ${runtimeKey}` } });
  if (status !== 200) throw new Error(`catalog: status ${status}`);
  return body;
}

// Polls /global/health every 10 ms, each probe bounded to 100 ms: the port
// is bound before the routes are in place, and a request that arrives in
// between is never answered, so a longer probe would hide when the server
// became ready.
async function waitHealthy(oc, auth, timeoutMs, exited) {
  const deadline = Date.now() + timeoutMs;
  let exit = null;
  exited.then((e) => { exit = e; });
  let last = 'none';
  while (Date.now() < deadline) {
    if (exit) throw new Error(`opencode exited before readiness (code ${exit.code}, signal ${exit.signal})`);
    try {
      const { status } = await httpRequest(`${oc.url}/global/health`, { method: 'GET', headers: auth ? { authorization: auth } : {}, timeoutMs: 100 });
      if (status >= 200 && status < 300) return;
      last = `status ${status}`;
    } catch (err) { last = err.message; }
    await new Promise((r) => setTimeout(r, 10));
  }
  throw new Error(`opencode readiness timed out after ${timeoutMs} ms; last health check: ${last}`);
}

function freePort() {
  return new Promise((res, rej) => {
    const server = http.createServer();
    server.once('error', rej);
    server.listen(0, '127.0.0.1', () => { const { port } = server.address(); server.close(() => res(port)); });
  });
}

export function httpRequest(url, { method = 'GET', body, headers = {}, timeoutMs = 10000 } = {}) {
  return new Promise((res, rej) => {
    const payload = body === undefined ? undefined : JSON.stringify(body);
    const req = http.request(url, {
      method,
      headers: { ...(payload !== undefined ? { 'content-type': 'application/json', 'content-length': Buffer.byteLength(payload) } : {}), ...headers },
      timeout: timeoutMs,
    }, (response) => {
      const chunks = [];
      response.on('data', (c) => chunks.push(c));
      response.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        let parsed = text;
        try { parsed = text ? JSON.parse(text) : undefined; } catch { /* not JSON */ }
        res({ status: response.statusCode, headers: response.headers, body: parsed });
      });
      response.on('error', rej);
    });
    req.on('timeout', () => req.destroy(new Error(`${method} ${url}: no answer in ${timeoutMs} ms`)));
    req.on('error', rej);
    if (payload !== undefined) req.write(payload);
    req.end();
  });
}

// A reader of OpenCode's server-sent events: `all` holds every decoded
// event; `waitFor(predicate, timeoutMs)` resolves with the first match (seen
// or coming); `close()` ends the stream.
export function openEventStream(url, headers = {}) {
  const all = [];
  const waiters = [];
  let failure = null;
  let request;
  const stream = {
    all,
    status: undefined,
    waitFor(predicate, timeoutMs = 60000) {
      const seen = all.find(predicate);
      if (seen) return Promise.resolve(seen);
      if (failure) return Promise.reject(failure);
      return new Promise((res, rej) => {
        const w = { predicate, res, rej };
        w.timer = setTimeout(() => {
          waiters.splice(waiters.indexOf(w), 1);
          rej(new Error(`no matching event in ${timeoutMs} ms; seen: ${all.map((e) => e.type).join(', ')}`));
        }, timeoutMs);
        waiters.push(w);
      });
    },
    close() { request?.destroy(); for (const w of waiters.splice(0)) clearTimeout(w.timer); },
  };
  const fail = (err) => {
    failure = err;
    for (const w of waiters.splice(0)) { clearTimeout(w.timer); w.rej(err); }
  };
  stream.connected = new Promise((resolveConnected, rejectConnected) => {
    request = http.get(url, { headers: { accept: 'text/event-stream', ...headers } }, (response) => {
      stream.status = response.statusCode;
      if (response.statusCode !== 200) {
        response.resume();
        const err = new Error(`/event answered ${response.statusCode}`);
        rejectConnected(err);
        return fail(err);
      }
      let buffer = '';
      response.setEncoding('utf8');
      response.on('data', (chunk) => {
        buffer += chunk;
        let end;
        while ((end = buffer.indexOf('\n\n')) >= 0) {
          const block = buffer.slice(0, end);
          buffer = buffer.slice(end + 2);
          const data = block.split('\n').filter((l) => l.startsWith('data:')).map((l) => l.slice(5).trimStart()).join('\n');
          if (!data) continue;
          let event;
          try { event = JSON.parse(data); } catch { continue; }
          all.push(event);
          if (event.type === 'server.connected') resolveConnected();
          for (const w of [...waiters]) {
            if (w.predicate(event)) { waiters.splice(waiters.indexOf(w), 1); clearTimeout(w.timer); w.res(event); }
          }
        }
      });
      response.on('end', () => fail(new Error('/event ended')));
      response.on('error', (err) => fail(err));
    });
    request.on('error', (err) => { rejectConnected(err); fail(err); });
  });
  stream.connected.catch(() => {});
  return stream;
}
