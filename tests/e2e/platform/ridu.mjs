// The Ridu model gateway, on a port of its own.
//   GET  /v1/models              the model catalog (?include_internal=true adds internal models,
//                                ?all=true adds disabled ones)
//   POST /v1/chat/completions    OpenAI-compatible chat completions, streamed or not
// Both take the runtime key as bearer: keys the platform issued (identity's
// credentials, not revoked) and any key in `ridu.runtimeKeys`.
//
// Tests script the gateway through `platform.ridu`:
//   ridu.setCatalog(body)          serve this catalog (an object, or a raw string: invalid catalogs too)
//   ridu.failModels(status, times) answer the next `times` catalog calls (default every one) with `status`
//   ridu.reply(...answers)         queue answers for the next primary chat requests, one per request
//   ridu.replyAuxiliary(...answers) the same for auxiliary requests (model "opencode-auxiliary": titles)
//   ridu.clearReplies()            drop the answers still queued
//   ridu.chatRequests()            every chat request: { headers, body (parsed), role, model, dropped }
//                                  (`dropped`: the client went away before a streamed answer ended)
//   ridu.modelRequests()           every catalog request: { headers, query, url } (`url`: path and raw query)
//   ridu.setConcurrency(workspaceId, userId, { running, limit })   the in-flight count and limit
//                                  of one workspace member; without one the gateway answers "unknown"
//   ridu.concurrencyRequests()     every GET /billing/request-concurrency: { headers }
// An answer is a list of steps, played in order on one streamed response:
//   { text: 'Hello' }                       a content delta
//   { reasoning: 'thinking' }               a reasoning delta (reasoning_content)
//   { toolCall: { name, arguments, id? } }  a function call; arguments is an object or a JSON text
//   { usage: { input, output, reasoning?, cacheRead? } }  token usage, sent on the finishing chunk
//   { finish: 'stop' }                      the finish reason (default: "tool_calls" after a tool
//                                           call, else "stop"); a finish is always sent last
//   { delayMs: 200 }                        a pause before the next step
//   { cut: true }                           the connection ends here: no finish, no [DONE]
//   { end: true }                           the response ends here, cleanly: no finish, no [DONE]
//   { call: fn }                            calls fn() when reached (benchmarks take their times here)
// or an error answer, sent before any stream begins:
//   { error: { status: 429, code, message, type? } }   or one of `riduErrors` below.
// While the billing wallet is empty (platform/billing.mjs) a primary request
// gets `riduErrors.walletEmpty`, whatever is queued.
// With an empty queue a primary request gets `defaultPrimaryAnswer`, an
// auxiliary one `defaultAuxiliaryAnswer`.
import { randomBytes } from 'node:crypto';
import { json, bearerToken } from './router.mjs';

export const AUXILIARY_MODEL = 'opencode-auxiliary';

const model = (id, { inputs = ['text'], outputs = ['text'], context = 400000, output = 128000, internal = false, enabled = true } = {}) => ({
  id,
  object: 'model',
  created: 1767225600,
  owned_by: 'zuv',
  name: id,
  architecture: { input_modalities: inputs, output_modalities: outputs },
  metadata: { context_budget: context, output_budget: output, cost: 'standard', capability: 'general' },
  enabled,
  ...(internal ? { internal: true } : {}),
});

// A catalog every rule of the runtime accepts; "opencode-auxiliary" is
// internal, so only `?include_internal=true` lists it, as the runtime asks.
export const defaultCatalog = () => ({
  object: 'list',
  data: [
    model('gpt-5.4-mini', { inputs: ['text', 'image', 'file'] }),
    model('gpt-5.5', { inputs: ['text', 'image'], context: 1000000 }),
    model('claude-sonnet-4.6', { inputs: ['text', 'image', 'pdf'], context: 200000, output: 64000 }),
    model(AUXILIARY_MODEL, { context: 128000, output: 16000, internal: true }),
  ],
});

export const defaultPrimaryAnswer = [{ text: 'Hello from the fake Ridu gateway.' }, { usage: { input: 120, output: 8 } }];
export const defaultAuxiliaryAnswer = [{ text: 'Fake session title' }, { usage: { input: 40, output: 4 } }];

// Error answers the platform's gateway gives.
export const riduErrors = {
  unauthorized: { error: { status: 401, code: 'invalid_api_key', type: 'authentication_error', message: 'invalid runtime key' } },
  rateLimited: { error: { status: 429, code: 'rate_limited', type: 'rate_limit_error', message: 'too many requests' } },
  upstream: { error: { status: 500, code: 'upstream_error', type: 'server_error', message: 'upstream model failed' } },
  // What the gateway answers while the wallet is empty (platform/billing.mjs).
  walletEmpty: {
    error: { status: 429, code: 'insufficient_balance', type: 'billing_error', message: 'insufficient_balance: wallet balance is too low for this request' },
  },
  insufficientBalance: {
    error: { status: 402, code: 'insufficient_balance', type: 'billing_error', message: 'insufficient_balance: wallet balance is too low for this request' },
  },
};

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const errorBody = ({ code, message, type }) => ({ error: { message, type: type ?? 'invalid_request_error', code: code ?? null } });

// The OpenAI usage record of a `usage` step.
function openAIUsage({ input = 0, output = 0, reasoning = 0, cacheRead = 0 }) {
  return {
    prompt_tokens: input,
    completion_tokens: output,
    total_tokens: input + output,
    prompt_tokens_details: { cached_tokens: cacheRead },
    completion_tokens_details: { reasoning_tokens: reasoning },
  };
}

export function ridu(platform, router) {
  const gateway = (platform.ridu ??= {});
  let catalog = defaultCatalog();
  let modelFailure = null; // { status, times }
  const primaryQueue = [];
  const auxiliaryQueue = [];
  const chats = [];
  const catalogs = [];

  Object.assign(gateway, {
    runtimeKeys: new Set(),
    setCatalog(body) { catalog = body; },
    failModels(status, times = Infinity) { modelFailure = { status, times }; },
    reply(...answers) { primaryQueue.push(...answers); },
    replyAuxiliary(...answers) { auxiliaryQueue.push(...answers); },
    chatRequests: () => chats,
    modelRequests: () => catalogs,
    pendingReplies: () => primaryQueue.length,
    clearReplies() { primaryQueue.length = 0; auxiliaryQueue.length = 0; },
    setConcurrency(workspaceId, userId, counts) { concurrency.set(`${workspaceId}\n${userId}`, counts); },
    concurrencyRequests: () => concurrencyRequests,
  });
  const concurrency = new Map(); // "workspaceId\nuserId" -> { running, limit }
  const concurrencyRequests = [];

  const authorized = (req) => {
    const key = bearerToken(req);
    if (key === undefined) return false;
    if (gateway.runtimeKeys.has(key)) return true;
    for (const cred of platform.credentials?.values() ?? []) if (cred.runtimeKey === key && !cred.revoked) return true;
    return false;
  };

  router.route('GET', '/v1/models', (req, res) => {
    const query = new URL(req.url, 'http://ridu').searchParams;
    catalogs.push({ headers: req.headers, query: Object.fromEntries(query), url: req.url });
    if (!authorized(req)) return json(res, 401, errorBody(riduErrors.unauthorized.error));
    if (modelFailure && modelFailure.times > 0) {
      modelFailure.times -= 1;
      return json(res, modelFailure.status, errorBody({ code: 'unavailable', type: 'server_error', message: `models unavailable (status ${modelFailure.status})` }));
    }
    if (typeof catalog === 'string' || !Array.isArray(catalog?.data)) return json(res, 200, catalog);
    const data = catalog.data.filter((m) => (query.get('include_internal') === 'true' || !m.internal) && (query.get('all') === 'true' || m.enabled !== false));
    json(res, 200, { ...catalog, data });
  });

  // The member's in-flight requests in the workspace of x-ravo-workspace-id.
  router.route('GET', '/billing/request-concurrency', (req, res) => {
    concurrencyRequests.push({ headers: req.headers });
    const key = bearerToken(req);
    const user = [...(platform.credentials?.values() ?? [])].find((c) => c.runtimeKey === key && !c.revoked)?.user;
    if (!user) return json(res, 401, errorBody(riduErrors.unauthorized.error));
    const workspaceId = (req.headers['x-ravo-workspace-id'] ?? '').trim();
    if (!workspaceId) return json(res, 400, errorBody({ code: 'workspace_required', message: 'x-ravo-workspace-id is required' }));
    const memberId = platform.billing?.memberOf(workspaceId, user.id);
    if (!memberId) return json(res, 403, errorBody({ code: 'not_workspace_member', type: 'permission_error', message: 'not a member of this workspace' }));
    const counts = concurrency.get(`${workspaceId}\n${user.id}`);
    const base = { workspaceId, workspaceMemberId: memberId, observedAt: new Date().toISOString() };
    if (!counts) return json(res, 200, { ...base, status: 'unknown' });
    json(res, 200, { ...base, status: counts.running >= counts.limit ? 'full' : 'available', running: counts.running, limit: counts.limit });
  });

  router.route('POST', '/v1/chat/completions', async (req, res, raw) => {
    let body;
    try { body = JSON.parse(raw); } catch { return json(res, 400, errorBody({ message: 'request body is not JSON' })); }
    const role = body.model === AUXILIARY_MODEL ? 'auxiliary' : 'primary';
    const chat = { headers: req.headers, body, role, model: body.model, dropped: false };
    chats.push(chat);
    if (!authorized(req)) return json(res, 401, errorBody(riduErrors.unauthorized.error));
    if (role === 'primary' && platform.billing?.empty()) return json(res, 429, errorBody(riduErrors.walletEmpty.error));
    const queue = role === 'auxiliary' ? auxiliaryQueue : primaryQueue;
    const answer = queue.length ? queue.shift() : role === 'auxiliary' ? defaultAuxiliaryAnswer : defaultPrimaryAnswer;
    if (!Array.isArray(answer)) return json(res, answer.error.status, errorBody(answer.error));
    if (body.stream) {
      res.on('close', () => { if (!res.writableFinished) chat.dropped = true; });
      return streamAnswer(res, body.model, answer);
    }
    json(res, 200, completeAnswer(body.model, answer));
  });
}

// Plays the steps as server-sent chat.completion.chunk events.
async function streamAnswer(res, modelId, steps) {
  const id = `chatcmpl-${randomBytes(8).toString('hex')}`;
  const created = Math.floor(Date.now() / 1000);
  res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache', connection: 'keep-alive' });
  const send = (delta, finish = null, extra = {}) => {
    const chunk = { id, object: 'chat.completion.chunk', created, model: modelId, choices: [{ index: 0, delta, finish_reason: finish }], ...extra };
    res.write(`data: ${JSON.stringify(chunk)}\n\n`);
  };
  send({ role: 'assistant', content: '' });
  let toolIndex = 0;
  let usage = null;
  let finish = null;
  for (const step of steps) {
    if (step.delayMs) await sleep(step.delayMs);
    if (res.destroyed) return;
    if (step.cut) { res.destroy(); return; }
    if (step.end) { res.end(); return; }
    if (step.call) step.call();
    if (step.text !== undefined) send({ content: step.text });
    if (step.reasoning !== undefined) send({ reasoning_content: step.reasoning });
    if (step.toolCall) {
      const { name, arguments: args, id: callId } = step.toolCall;
      const text = typeof args === 'string' ? args : JSON.stringify(args ?? {});
      // The name first, then the arguments in two pieces, as real gateways split them.
      const call = { index: toolIndex, id: callId ?? `call_${randomBytes(6).toString('hex')}`, type: 'function', function: { name, arguments: '' } };
      send({ tool_calls: [call] });
      const half = Math.ceil(text.length / 2);
      for (const piece of [text.slice(0, half), text.slice(half)]) if (piece) send({ tool_calls: [{ index: toolIndex, function: { arguments: piece } }] });
      toolIndex += 1;
    }
    if (step.usage) usage = openAIUsage(step.usage);
    if (step.finish) finish = step.finish;
  }
  send({}, finish ?? (toolIndex > 0 ? 'tool_calls' : 'stop'), usage ? { usage } : {});
  res.end('data: [DONE]\n\n');
}

// The same answer as one chat.completion object.
function completeAnswer(modelId, steps) {
  const text = steps.filter((s) => s.text !== undefined).map((s) => s.text).join('');
  const reasoning = steps.filter((s) => s.reasoning !== undefined).map((s) => s.reasoning).join('');
  const toolCalls = steps.filter((s) => s.toolCall).map(({ toolCall: { name, arguments: args, id } }) => ({
    id: id ?? `call_${randomBytes(6).toString('hex')}`, type: 'function',
    function: { name, arguments: typeof args === 'string' ? args : JSON.stringify(args ?? {}) },
  }));
  const usage = steps.findLast((s) => s.usage)?.usage;
  const finish = steps.findLast((s) => s.finish)?.finish ?? (toolCalls.length ? 'tool_calls' : 'stop');
  return {
    id: `chatcmpl-${randomBytes(8).toString('hex')}`, object: 'chat.completion', created: Math.floor(Date.now() / 1000), model: modelId,
    choices: [{
      index: 0, finish_reason: finish,
      message: { role: 'assistant', content: text || null, ...(reasoning ? { reasoning_content: reasoning } : {}), ...(toolCalls.length ? { tool_calls: toolCalls } : {}) },
    }],
    ...(usage ? { usage: openAIUsage(usage) } : {}),
  };
}
