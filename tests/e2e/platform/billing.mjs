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
//
// Billing information, on the same `platform.billing`:
//   GET  /api/v1/billing/summary                                   the account's summary
//   GET  /api/v1/workspaces/{ws}/wallet/balance                    a workspace wallet
//   GET  /api/v1/workspaces/{ws}/billing/snapshot                  the authoritative snapshot
//   GET  /api/v1/workspaces/{ws}/billing/team-subscription/catalog the team plan catalog
//   POST /api/v1/workspaces/{ws}/billing/team-subscription/checkout-sessions
//   GET  /api/v1/workspaces/{ws}/billing/preflight|funding-check   ?modelId= optional
// The workspace routes answer members only (401 without a valid control key,
// 404 "workspace_not_found", 403 "not_workspace_member").
//   billing.account            the summary's subscription and credits (fields below)
//   billing.subscribe({ tier, interval, status, periodStart, periodEnd,
//                      cancelAtPeriodEnd, pendingChange })   a subscription
//   billing.addWorkspace(id, { members, balanceUsd, planId, billingState,
//                      designPlanWindows, catalog, codingPlan })   a workspace
//                      (members: Map userId -> workspaceMemberId; the
//                      platform's user is a member unless `members` is given)
//   billing.setWalletBalance(id, '12.34')   a new balance: bumps the wallet revision
//   billing.setPlan(id, planId, billingState) bumps the billing revision
//   billing.snapshotUnsupported = null | 404 | 405 | 409   answer snapshots as missing
//   billing.checkouts          every checkout request: { workspaceId, body, headers }
// A workspace's `codingPlan` is { eligible, tier, windows: [{ policyId,
// durationSeconds, resetMode, usedCredits, limitCredits }], models: [...] }:
// preflight and funding-check derive `modelCovered` (a model in `models`) and
// `funding` ("coding_plan" while every window has credits left and the model
// is covered, else "wallet" while the wallet holds money, else "gateway").
// They echo the `modelId` they were asked, as received.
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
    const cred = platform.liveCredential(req, res);
    if (!cred) return null;
    const record = state.recoveries.get(params.op);
    if (!record || record.userId !== cred.user.id) {
      json(res, 404, { error: 'recovery_not_found', message: 'billing recovery not found' });
      return null;
    }
    return record;
  }
  const parse = (body) => { try { return JSON.parse(body || '{}'); } catch { return null; } };

  router.route('POST', '/api/v1/billing/recoveries', (req, res, body) => {
    const cred = platform.liveCredential(req, res);
    if (!cred) return;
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

  billingInformation(platform, router, state);
}

export const defaultTeamCatalog = (workspaceId) => ({
  workspaceId,
  plans: [
    { planId: 'team_plus', monthlyCreditsPerSeat: 2000, offers: [
      { billingInterval: 'monthly', stripePriceId: 'price_plus_m', seatUnitAmountCents: 1999, currency: 'usd', minSeats: 2, status: 'active',
        introOffer: { stripeCouponId: 'coupon_first_month', label: 'First month 50% off', discountPercent: 50, discountedSeatUnitAmountCents: 999, discountedMinSeatsAmountCents: 1998 } },
      { billingInterval: 'yearly', stripePriceId: 'price_plus_y', seatUnitAmountCents: 19990, currency: 'usd', minSeats: 2, status: 'active' },
    ] },
    { planId: 'team_pro', monthlyCreditsPerSeat: 6000, offers: [
      { billingInterval: 'monthly', stripePriceId: 'price_pro_m', seatUnitAmountCents: 4999, currency: 'usd', minSeats: 2, status: 'active' },
      { billingInterval: 'yearly', stripePriceId: 'price_pro_y', seatUnitAmountCents: 49990, currency: 'usd', minSeats: 2, status: 'disabled' },
    ] },
    { planId: 'team_max', monthlyCreditsPerSeat: 20000, offers: [
      { billingInterval: 'monthly', stripePriceId: 'price_max_m', seatUnitAmountCents: 14999, currency: 'usd', minSeats: 1, status: 'active' },
    ] },
  ],
});

function billingInformation(platform, router, state) {
  const stamp = () => new Date().toISOString();
  state.account = {
    membershipTier: null, billingInterval: null, subscriptionStatus: null, subscriptionEntitlementStatus: null,
    subscriptionCancelAtPeriodEnd: false, subscriptionCurrentPeriodStart: null, subscriptionCurrentPeriodEnd: null,
    pendingSubscriptionChange: null, firstMonthIntroEligible: true, availableActions: ['subscribe', 'recharge'],
    creditsPerUsd: 100, subscriptionCreditsUsd: '0.00', rechargeCreditsUsd: '100.00',
    totalRechargedUsd: '100.00', totalConsumedUsd: '0.00', todayConsumedUsd: '0.00', rechargeCount: 1, usageCount: 0,
    updatedAt: '2027-01-04T09:30:00Z',
  };
  state.subscribe = ({ tier, interval = 'monthly', status = 'active', periodStart = '2027-01-01T00:00:00Z', periodEnd = '2027-02-01T00:00:00Z', cancelAtPeriodEnd = false, pendingChange = null, subscriptionCreditsUsd = '20.00' }) => {
    Object.assign(state.account, {
      membershipTier: tier, billingInterval: interval, subscriptionStatus: status, subscriptionEntitlementStatus: 'entitled',
      subscriptionCurrentPeriodStart: periodStart, subscriptionCurrentPeriodEnd: periodEnd, subscriptionCancelAtPeriodEnd: cancelAtPeriodEnd,
      pendingSubscriptionChange: pendingChange, firstMonthIntroEligible: false, availableActions: ['manage', 'recharge'], subscriptionCreditsUsd,
    });
  };
  // Credits are the dollar amounts in hundredths, kept as exact decimal strings.
  const credits = (usd) => {
    const [whole, frac = ''] = String(usd).split('.');
    return (BigInt(whole) * BigInt(state.account.creditsPerUsd) + BigInt((frac + '00').slice(0, 2)) * BigInt(state.account.creditsPerUsd) / 100n).toString();
  };
  const addCents = (a, b) => {
    const cents = (v) => { const [w, f = ''] = String(v).split('.'); return BigInt(w) * 100n + BigInt((f + '00').slice(0, 2)); };
    const sum = cents(a) + cents(b);
    return `${sum / 100n}.${String(sum % 100n).padStart(2, '0')}`;
  };
  const summary = () => {
    const a = state.account;
    const total = a.totalAvailableCreditsUsd ?? addCents(a.subscriptionCreditsUsd, a.rechargeCreditsUsd);
    return {
      balanceUsd: a.balanceUsd ?? total, creditsPerUsd: a.creditsPerUsd,
      balances: { subscriptionCredits: credits(a.subscriptionCreditsUsd), rechargeCredits: credits(a.rechargeCreditsUsd), totalAvailableCredits: credits(total) },
      subscriptionCreditsUsd: a.subscriptionCreditsUsd, rechargeCreditsUsd: a.rechargeCreditsUsd, totalAvailableCreditsUsd: total,
      membershipTier: a.membershipTier, billingInterval: a.billingInterval, subscriptionStatus: a.subscriptionStatus,
      subscriptionEntitlementStatus: a.subscriptionEntitlementStatus, subscriptionCancelAtPeriodEnd: a.subscriptionCancelAtPeriodEnd,
      subscriptionCurrentPeriodStart: a.subscriptionCurrentPeriodStart, subscriptionCurrentPeriodEnd: a.subscriptionCurrentPeriodEnd,
      pendingSubscriptionChange: a.pendingSubscriptionChange, firstMonthIntroEligible: a.firstMonthIntroEligible,
      availableActions: a.availableActions, totalRechargedUsd: a.totalRechargedUsd, totalConsumedUsd: a.totalConsumedUsd,
      todayConsumedUsd: a.todayConsumedUsd, rechargeCount: a.rechargeCount, usageCount: a.usageCount, updatedAt: a.updatedAt,
    };
  };

  state.workspaces = new Map();
  state.checkouts = [];
  state.snapshotUnsupported = null;
  let epoch = randomBytes(4).toString('hex');
  state.addWorkspace = (id, { members, balanceUsd = '25.00', expiresAt = null, planId = null, billingState = null, designPlanWindows, catalog, codingPlan } = {}) => {
    const ws = {
      id, members: members ?? new Map([[platform.user.id, `wm_${id}_1`]]), balanceUsd, expiresAt, walletUpdatedAt: stamp(),
      planId, billingState, designPlanWindows, catalog: catalog ?? defaultTeamCatalog(id),
      codingPlan: codingPlan ?? { eligible: false, tier: null, windows: [], models: [] },
      clocks: { billing: 1, wallet: 1 },
    };
    state.workspaces.set(id, ws);
    return ws;
  };
  state.setWalletBalance = (id, balanceUsd) => {
    const ws = state.workspaces.get(id);
    Object.assign(ws, { balanceUsd, walletUpdatedAt: stamp() });
    ws.clocks.wallet += 1;
  };
  state.setPlan = (id, planId, billingState = 'active') => {
    const ws = state.workspaces.get(id);
    Object.assign(ws, { planId, billingState });
    ws.clocks.billing += 1;
  };
  state.resetRevisionEpoch = () => { epoch = randomBytes(4).toString('hex'); };
  // The workspace member a Ridu runtime key or a control key belongs to.
  state.memberOf = (workspaceId, userId) => state.workspaces.get(workspaceId)?.members.get(userId);

  // The workspace of the path and the caller's member id in it, or an answer already sent.
  const member = (req, res, params) => {
    const cred = platform.liveCredential(req, res);
    if (!cred) return null;
    const ws = state.workspaces.get(params.ws);
    if (!ws) { json(res, 404, { error: 'workspace_not_found', message: `workspace ${params.ws} not found` }); return null; }
    const memberId = ws.members.get(cred.user.id);
    if (!memberId) { json(res, 403, { error: 'not_workspace_member', message: 'not a member of this workspace' }); return null; }
    return { ws, memberId };
  };
  const wsRoute = (suffix) => new RegExp(`^/api/v1/workspaces/(?<ws>[^/]+)${suffix}$`);
  const revision = (kind, ws) => `${kind}_${epoch}_${ws.clocks[kind]}`;

  router.route('GET', '/api/v1/billing/summary', (req, res) => {
    if (!platform.liveCredential(req, res)) return;
    json(res, 200, summary());
  });

  router.route('GET', wsRoute('/wallet/balance'), (req, res, _body, params) => {
    const m = member(req, res, params);
    if (!m) return;
    json(res, 200, { balanceUsd: m.ws.balanceUsd, expiresAt: m.ws.expiresAt, updatedAt: m.ws.walletUpdatedAt, billingScopeVersion: 2, workspaceId: m.ws.id, workspaceMemberId: m.memberId });
  });

  router.route('GET', wsRoute('/billing/snapshot'), (req, res, _body, params) => {
    if (state.snapshotUnsupported === 409) return json(res, 409, { error: 'billing_workspace_snapshot_unsupported', message: 'snapshots are not enabled' });
    if (state.snapshotUnsupported) return json(res, state.snapshotUnsupported, { error: 'not_found', message: 'no route' });
    const m = member(req, res, params);
    if (!m) return;
    const { ws } = m;
    json(res, 200, {
      ...(ws.designPlanWindows !== undefined ? { designPlanWindows: ws.designPlanWindows } : {}),
      schemaVersion: 1, workspaceId: ws.id, workspaceMemberId: m.memberId, billingScopeVersion: 2,
      billing: { billingState: ws.billingState, planId: ws.planId },
      wallet: { balanceUsd: ws.balanceUsd, expiresAt: ws.expiresAt, updatedAt: ws.walletUpdatedAt },
      revisions: { billing: revision('billing', ws), wallet: revision('wallet', ws) },
      revisionClocks: {
        billing: { epoch, counter: String(ws.clocks.billing) },
        wallet: { epoch, counter: String(ws.clocks.wallet) },
      },
    });
  });

  router.route('GET', wsRoute('/billing/team-subscription/catalog'), (req, res, _body, params) => {
    const m = member(req, res, params);
    if (!m) return;
    json(res, 200, m.ws.catalog);
  });

  router.route('POST', wsRoute('/billing/team-subscription/checkout-sessions'), (req, res, raw, params) => {
    let body = null;
    try { body = JSON.parse(raw); } catch { /* recorded as null */ }
    state.checkouts.push({ workspaceId: params.ws, body, headers: req.headers });
    const m = member(req, res, params);
    if (!m) return;
    if (!body) return json(res, 400, { error: 'invalid_request', message: 'request body is not JSON' });
    const plan = m.ws.catalog.plans?.find((p) => p.planId === body.planId);
    const offer = plan?.offers.find((o) => o.billingInterval === body.billingInterval && o.status === 'active');
    if (!offer) return json(res, 400, { error: 'invalid_plan', message: `no active ${body.billingInterval} offer for ${body.planId}` });
    if (!Number.isInteger(body.seats) || body.seats < offer.minSeats) return json(res, 400, { error: 'invalid_seats', message: `at least ${offer.minSeats} seats` });
    const id = `cs_test_${randomBytes(12).toString('hex')}`;
    json(res, 201, { checkoutSessionId: id, checkoutUrl: `https://checkout.stripe.test/c/pay/${id}` });
  });

  const big = (v) => BigInt(v);
  for (const kind of ['preflight', 'funding-check']) {
    router.route('GET', wsRoute(`/billing/${kind}`), (req, res, _body, params) => {
      const m = member(req, res, params);
      if (!m) return;
      const { ws } = m;
      const query = new URL(req.url, 'http://platform').searchParams;
      const modelId = query.has('modelId') ? query.get('modelId') : null;
      const plan = ws.codingPlan;
      const at = stamp();
      const windows = plan.windows.map((w) => ({
        policyId: w.policyId, durationSeconds: w.durationSeconds, resetMode: w.resetMode ?? 'rolling',
        usedCredits: w.usedCredits, limitCredits: w.limitCredits,
        remainingCredits: String(big(w.limitCredits) > big(w.usedCredits) ? big(w.limitCredits) - big(w.usedCredits) : 0n),
        windowStart: w.windowStart ?? null, resetsAt: w.resetsAt ?? null,
      }));
      const modelCovered = modelId === null ? null : plan.models.includes(modelId);
      const planFunds = plan.eligible && modelCovered !== false && windows.every((w) => big(w.remainingCredits) > 0n);
      const walletFunds = Number(ws.balanceUsd) > 0;
      const funding = planFunds ? 'coding_plan' : walletFunds ? 'wallet' : 'gateway';
      json(res, 200, {
        billingMode: 'workspace',
        schemaVersion: 1, workspaceId: ws.id, workspaceMemberId: m.memberId, modelId, generatedAt: at, balanceUsd: ws.balanceUsd,
        codingPlan: { workspaceId: ws.id, generatedAt: at, eligible: plan.eligible, tier: plan.tier, windows },
        modelCovered, funding,
        ...(kind === 'funding-check' ? { fundingCheck: funding === 'gateway' ? 'insufficient' : 'sufficient' } : {}),
      });
    });
  }
}
