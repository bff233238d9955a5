// Billing recovery of paused prompts, over a scriptable wallet.
//   POST /api/v1/billing/recoveries                          create
//   GET  /api/v1/billing/recoveries/{op}                     get
//   POST /api/v1/billing/recoveries/{op}/insufficient-balance pause ({ pauseRequestId })
//   POST /api/v1/billing/recoveries/{op}/resume              resume ({ retryToken, expectedVersion })
//   POST /api/v1/billing/recoveries/{op}/complete|fail|cancel
// All take the control key as bearer; a user sees only their own recoveries
// (anyone else's, or an unknown one, is 404 "recovery_not_found").
//
// The wallet, on `platform.billing.wallet`:
//   balance              the Ridu gateway refuses primary model calls with a 429
//                        "insufficient_balance" while it is 0 or less
//   autoTopup            null (pausing waits for a payment) or
//                        { outcome: 'succeed' | 'fail', afterPolls, amount }: pausing
//                        starts an automatic top-up that ends after `afterPolls` polls
//   manualTopupRequired  what a pause waiting for a payment reports
// Hooks: `billing.topUp(amount)` (a payment: the balance grows and every
// recovery waiting for one becomes "retry_available"), `billing.payAfterPolls(n)`
// (the same, made by the user after `n` polls of a waiting recovery),
// `billing.recoveries` (Map operationId -> record), `billing.addRecovery(fields)`
// (a recovery as an earlier run left it on the platform), `billing.log`
// (every call: { op, operationId, body }).
import { randomBytes } from 'node:crypto';
import { json } from './router.mjs';

const TERMINAL = new Set(['completed', 'failed', 'canceled']);
const FINISH = { complete: 'completed', fail: 'failed', cancel: 'canceled' };
const now = () => new Date().toISOString();
const token = (prefix) => `${prefix}_${randomBytes(10).toString('hex')}`;

export function billing(platform, router) {
  const state = {
    wallet: { balance: 100, autoTopup: null, manualTopupRequired: false },
    recoveries: new Map(),
    log: [],
    payAfter: null, // polls before the user pays, or null
    empty: () => state.wallet.balance <= 0,
    topUp(amount) {
      state.wallet.balance += amount;
      for (const r of state.recoveries.values()) if (r.status === 'waiting_payment') bump(r, { status: 'retry_available' });
    },
    payAfterPolls(n) { state.payAfter = n; },
    addRecovery(fields) {
      const record = { ...newRecord(fields.userId ?? platform.user.id), ...fields };
      state.recoveries.set(record.operationId, record);
      return record;
    },
  };
  platform.billing = state;

  function newRecord(userId) {
    const at = now();
    return { operationId: token('brc'), retryToken: token('brt'), status: 'armed', version: 1, manualTopupRequired: false, createdAt: at, updatedAt: at, userId, polls: 0 };
  }
  function bump(record, fields) {
    Object.assign(record, fields, { version: record.version + 1, updatedAt: now() });
  }
  const view = ({ userId, polls, ...record }) => record;

  // The caller's recovery named in the path, or an answer already sent.
  function owned(req, res, params) {
    const cred = platform.controlCredential(req);
    if (!cred || cred.revoked) { json(res, 401, { error: 'unauthorized', message: 'invalid control key' }); return null; }
    const record = state.recoveries.get(params.op);
    if (!record || record.userId !== cred.user.id) {
      json(res, 404, { error: 'recovery_not_found', message: 'billing recovery not found' });
      return null;
    }
    return record;
  }
  const parse = (body) => { try { return JSON.parse(body || '{}'); } catch { return null; } };

  router.route('POST', '/api/v1/billing/recoveries', (req, res, body) => {
    const cred = platform.controlCredential(req);
    if (!cred || cred.revoked) return json(res, 401, { error: 'unauthorized', message: 'invalid control key' });
    const record = newRecord(cred.user.id);
    state.recoveries.set(record.operationId, record);
    state.log.push({ op: 'create', operationId: record.operationId, body: parse(body) });
    json(res, 201, view(record));
  });

  router.route('GET', /^\/api\/v1\/billing\/recoveries\/(?<op>[^/]+)$/, (req, res, _body, params) => {
    const record = owned(req, res, params);
    if (!record) return;
    state.log.push({ op: 'get', operationId: record.operationId });
    record.polls += 1;
    const topup = state.wallet.autoTopup;
    if (record.status === 'waiting_auto_topup' && topup && record.autoTopupAttemptStatus === 'pending' && record.polls >= (topup.afterPolls ?? 1)) {
      if (topup.outcome === 'fail') {
        bump(record, { status: 'failed', autoTopupAttemptStatus: 'failed', autoTopupFailureReason: 'card_declined' });
      } else {
        state.wallet.balance += topup.amount ?? 100;
        bump(record, { autoTopupAttemptStatus: 'succeeded' });
      }
    }
    if (record.status === 'waiting_payment' && state.payAfter != null && record.polls >= state.payAfter) {
      state.payAfter = null;
      state.topUp(100);
    }
    json(res, 200, view(record));
  });

  router.route('POST', /^\/api\/v1\/billing\/recoveries\/(?<op>[^/]+)\/(?<action>insufficient-balance|resume|complete|fail|cancel)$/, (req, res, body, params) => {
    const record = owned(req, res, params);
    if (!record) return;
    const request = parse(body);
    state.log.push({ op: params.action, operationId: record.operationId, body: request });
    if (request === null) return json(res, 400, { error: 'invalid_request', message: 'request body is not JSON' });
    if (TERMINAL.has(record.status)) return json(res, 409, { error: 'recovery_terminal', message: `billing recovery is ${record.status}` });

    if (params.action === 'insufficient-balance') {
      if (typeof request.pauseRequestId !== 'string' || !request.pauseRequestId) return json(res, 400, { error: 'invalid_request', message: 'pauseRequestId is required' });
      record.polls = 0;
      if (state.wallet.autoTopup) {
        bump(record, { status: 'waiting_auto_topup', pauseRequestId: request.pauseRequestId, autoTopupAttemptId: token('atu'), autoTopupAttemptStatus: 'pending', manualTopupRequired: false });
      } else {
        bump(record, { status: 'waiting_payment', pauseRequestId: request.pauseRequestId, manualTopupRequired: state.wallet.manualTopupRequired });
      }
      return json(res, 200, view(record));
    }
    if (params.action === 'resume') {
      if (request.retryToken !== record.retryToken) return json(res, 403, { error: 'invalid_retry_token', message: 'retry token does not match' });
      if (request.expectedVersion !== record.version) return json(res, 409, { error: 'version_conflict', message: `expected version ${request.expectedVersion}, have ${record.version}` });
      const ready = record.status === 'retry_available' || (record.status === 'waiting_auto_topup' && record.autoTopupAttemptStatus === 'succeeded');
      if (!ready) return json(res, 409, { error: 'recovery_not_ready', message: `billing recovery is ${record.status}` });
      bump(record, { status: 'resuming' });
      return json(res, 200, view(record));
    }
    bump(record, { status: FINISH[params.action] });
    json(res, 200, view(record));
  });
}
