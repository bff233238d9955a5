import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, writeFileSync, chmodSync } from 'node:fs';
import { join } from 'node:path';
import { startFakePlatform } from './fake-platform.mjs';
import { makeHome, baseEnv, runRavo, RAVO } from './helpers.mjs';

// A home signed in on `platform` (with its Ridu gateway) and one workspace, ws-1.
async function signedIn(t) {
  const platform = await startFakePlatform({ riduPort: 0 });
  const home = makeHome();
  const cred = platform.addCredential();
  home.writeConfig({ profiles: { local: { controlKey: cred.controlKey, runtimeKey: cred.runtimeKey, controlKeyId: cred.controlKeyId, apiUrl: platform.url, riduUrl: platform.ridu.url, user: cred.user } } });
  platform.billing.addWorkspace('ws-1', { balanceUsd: '90071992547422.43' });
  t.after(() => { home.cleanup(); return platform.close(); });
  const billingRequests = () => platform.requests.filter((r) => r.path.startsWith('/api/v1/billing/summary') || r.path.startsWith('/api/v1/workspaces/'));
  return { platform, home, cred, billingRequests, env: (extra = {}) => baseEnv(home, platform, extra) };
}

const billing = (args, env) => runRavo(['billing', ...args], env);
const failsWith = (r, message) => {
  assert.equal(r.stderr, `Error: ${message}\n`);
  assert.equal(r.code, 1);
  assert.equal(r.stdout, '');
};

test('billing summary prints the account as text and JSON, with the control key and no workspace header', async (t) => {
  const { platform, cred, env } = await signedIn(t);
  const free = await billing(['summary'], env({ RAVO_WORKSPACE_ID: 'ws-1' }));
  assert.equal(free.code, 0, free.stderr);
  assert.equal(free.stdout, 'Membership: Free\nSubscription: none\nBalance:\n  Included with subscription: 0.00\n  Non-subscription credits: 100.00\n  Total available: 100.00\nUpdated: 2027-01-04T09:30:00Z\n');
  const [request] = platform.requests.filter((r) => r.path === '/api/v1/billing/summary');
  assert.equal(request.headers.authorization, `Bearer ${cred.controlKey}`);
  assert.equal(request.headers['x-ravo-workspace-id'], undefined);

  platform.billing.subscribe({ tier: 'pro', interval: 'yearly', cancelAtPeriodEnd: true,
    pendingChange: { type: 'downgrade', targetMembershipTier: 'plus', targetBillingInterval: 'monthly', effectiveAt: '2027-02-01T00:00:00Z', stripeSubscriptionScheduleId: 'sub_sched_1', status: 'scheduled' } });
  const pro = await billing(['summary', '--format', 'text'], env());
  assert.equal(pro.stdout, 'Membership: pro\nSubscription: active yearly\nPeriod: 2027-01-01T00:00:00Z to 2027-02-01T00:00:00Z\nCancel at period end: yes\n'
    + 'Scheduled change: downgrade to plus monthly at 2027-02-01T00:00:00Z\nBalance:\n  Included with subscription: 20.00\n  Non-subscription credits: 100.00\n  Total available: 120.00\nUpdated: 2027-01-04T09:30:00Z\n');

  // Amounts stay strings as received; integers keep every digit (past what
  // a JavaScript number holds, so the answer is sent as text); unknown
  // members are dropped.
  Object.assign(platform.billing.account, { balanceUsd: '12345678901234567890.12', rechargeCount: 4242, extra: 'dropped' });
  const answer = await (await fetch(`${platform.url}/api/v1/billing/summary`, { headers: { authorization: `Bearer ${cred.controlKey}` } })).text();
  platform.override('GET', '/api/v1/billing/summary', { status: 200, body: answer.replace('"rechargeCount":4242', '"rechargeCount":9007199254740993') }, 1);
  const json = await billing(['summary', '--format', ' json '], env());
  assert.equal(json.code, 0, json.stderr);
  assert.equal(json.stdout, '{"balanceUsd":"12345678901234567890.12","creditsPerUsd":100,"balances":{"subscriptionCredits":"2000","rechargeCredits":"10000","totalAvailableCredits":"12000"},'
    + '"subscriptionCreditsUsd":"20.00","rechargeCreditsUsd":"100.00","totalAvailableCreditsUsd":"120.00","membershipTier":"pro","billingInterval":"yearly","subscriptionStatus":"active",'
    + '"subscriptionEntitlementStatus":"entitled","subscriptionCancelAtPeriodEnd":true,"subscriptionCurrentPeriodStart":"2027-01-01T00:00:00Z","subscriptionCurrentPeriodEnd":"2027-02-01T00:00:00Z",'
    + '"pendingSubscriptionChange":{"type":"downgrade","targetMembershipTier":"plus","targetBillingInterval":"monthly","effectiveAt":"2027-02-01T00:00:00Z","stripeSubscriptionScheduleId":"sub_sched_1","status":"scheduled"},'
    + '"firstMonthIntroEligible":false,"availableActions":["manage","recharge"],"totalRechargedUsd":"100.00","totalConsumedUsd":"0.00","todayConsumedUsd":"0.00","rechargeCount":9007199254740993,"usageCount":0,"updatedAt":"2027-01-04T09:30:00Z"}\n');

  const bad = await billing(['summary', '--format', 'yaml'], env());
  failsWith(bad, 'unsupported format "yaml"; expected text or json');
});

test('billing summary refuses answers that break its rules, and escapes what it prints', async (t) => {
  const { platform, env } = await signedIn(t);
  const good = async () => (await fetch(`${platform.url}/api/v1/billing/summary`, { headers: { authorization: `Bearer ${platform.addCredential().controlKey}` } })).json();
  const base = await good();
  const without = (key) => { const { [key]: _, ...rest } = base; return rest; };
  const cases = [
    [without('updatedAt'), 'billing summary response missing required field updatedAt'],
    [without('balances'), 'billing summary response missing required field balances'],
    [{ ...base, rechargeCreditsUsd: ' ' }, 'billing summary response missing required balance fields'],
    [{ ...base, creditsPerUsd: 0 }, 'billing summary response creditsPerUsd must be positive'],
    [{ ...base, balances: { ...base.balances, rechargeCredits: '' } }, 'billing summary response missing required credit balance fields'],
    [{ ...base, availableActions: null }, 'billing summary response missing availableActions'],
    [{ ...base, creditsPerUsd: '100' }, 'decode response JSON: json: cannot unmarshal string into field BillingSummaryResponse.creditsPerUsd of type int'],
    [{ ...base, rechargeCount: 1.5 }, 'decode response JSON: json: cannot unmarshal number into field BillingSummaryResponse.rechargeCount of type int'],
  ];
  for (const [body, message] of cases) {
    platform.override('GET', '/api/v1/billing/summary', { status: 200, body }, 1);
    failsWith(await billing(['summary'], env()), `fetch billing summary: ${message}`);
  }
  // null counts as present.
  platform.override('GET', '/api/v1/billing/summary', { status: 200, body: { ...base, updatedAt: null } }, 1);
  const nullUpdated = await billing(['summary'], env());
  assert.equal(nullUpdated.code, 0, nullUpdated.stderr);
  assert.doesNotMatch(nullUpdated.stdout, /Updated/);

  platform.override('GET', '/api/v1/billing/summary', { status: 200, body: { ...base, membershipTier: 'pro\x1b[2J', subscriptionStatus: 'active\rBalance: $999', rechargeCreditsUsd: '1\n  Total available: 999' } }, 1);
  const hostile = await billing(['summary'], env());
  assert.equal(hostile.code, 0, hostile.stderr);
  assert.equal(hostile.stdout, 'Membership: pro\\x1b[2J\nSubscription: active\\rBalance: $999\nBalance:\n  Included with subscription: 0.00\n  Non-subscription credits: 1\\n  Total available: 999\n  Total available: 100.00\nUpdated: 2027-01-04T09:30:00Z\n');

  platform.override('GET', '/api/v1/billing/summary', { status: 503, body: { error: 'billing_unavailable', message: 'down' } }, 1);
  failsWith(await billing(['summary'], env()), 'fetch billing summary: API request failed with status 503: billing_unavailable');
});

test('billing workspace-balance and workspace-snapshot: one explicit workspace, checked against the answer', async (t) => {
  const { platform, billingRequests, env } = await signedIn(t);
  const refused = await billing(['workspace-balance'], env({ RAVO_WORKSPACE_ID: 'ws-1' }));
  failsWith(refused, '--workspace-id is required');
  assert.equal(billingRequests().length, 0);

  const balance = await billing(['workspace-balance', '--workspace-id', ' ws-1 '], env());
  assert.equal(balance.code, 0, balance.stderr);
  const updated = platform.billing.workspaces.get('ws-1').walletUpdatedAt;
  assert.equal(balance.stdout, `Workspace: ws-1\nBalance: $90071992547422.43\nUpdated: ${updated}\n`);
  assert.equal(billingRequests().at(-1).path, '/api/v1/workspaces/ws-1/wallet/balance');
  assert.equal(billingRequests().at(-1).headers['x-ravo-workspace-id'], undefined);
  const json = await billing(['workspace-balance', '--workspace-id', 'ws-1', '--format', 'json'], env());
  assert.equal(json.stdout, `{"balanceUsd":"90071992547422.43","expiresAt":null,"updatedAt":"${updated}","billingScopeVersion":2,"workspaceId":"ws-1","workspaceMemberId":"wm_ws-1_1"}\n`);

  // The id is one path segment.
  failsWith(await billing(['workspace-balance', '--workspace-id', 'a/b?c'], env()), 'fetch workspace wallet balance: API request failed with status 404: workspace_not_found');
  assert.equal(billingRequests().at(-1).path, '/api/v1/workspaces/a%2Fb%3Fc/wallet/balance');

  const path = '/api/v1/workspaces/ws-1/wallet/balance';
  const answer = { balanceUsd: '1.00', expiresAt: null, updatedAt: null, billingScopeVersion: 2, workspaceId: 'ws-1', workspaceMemberId: 'wm' };
  for (const [body, message] of [
    [{ ...answer, workspaceId: 'ws-2' }, 'workspace wallet balance response is not scoped to ws-1'],
    [{ ...answer, billingScopeVersion: 1 }, 'workspace wallet balance response is not scoped to ws-1'],
    [{ ...answer, workspaceMemberId: '' }, 'workspace wallet balance response is not scoped to ws-1'],
    [{ ...answer, balanceUsd: '' }, 'workspace wallet balance response missing balanceUsd'],
  ]) {
    platform.override('GET', path, { status: 200, body }, 1);
    failsWith(await billing(['workspace-balance', '--workspace-id', 'ws-1'], env()), `fetch workspace wallet balance: ${message}`);
  }

  platform.billing.setPlan('ws-1', 'team_pro', 'active');
  platform.billing.setWalletBalance('ws-1', '12.50');
  const snapshot = await billing(['workspace-snapshot', '--workspace-id', 'ws-1'], env());
  assert.equal(snapshot.code, 0, snapshot.stderr);
  assert.match(snapshot.stdout, /^Workspace: ws-1\nPlan: team_pro\nBilling state: active\nBalance: \$12\.50\nBilling revision: billing_\w+_2\nWallet revision: wallet_\w+_2\n$/);
});

test('billing workspace-snapshot keeps valid design plan windows, drops a bad list, and names an unsupported server', async (t) => {
  const { platform, env } = await signedIn(t);
  const window = { kind: '5h', windowStart: '2028-02-29T10:00:00+0530', resetsAt: null, remainingCredits: '0', limitCredits: '12345678901234567890' };
  const ws = platform.billing.workspaces.get('ws-1');
  ws.designPlanWindows = [window, { ...window, kind: '7d', windowStart: '2027-12-31T23:59:59.5Z', resetsAt: '2028-01-07T00:00:00-08:00' }];
  const kept = JSON.parse((await billing(['workspace-snapshot', '--workspace-id', 'ws-1', '--format', 'json'], env())).stdout);
  assert.deepEqual(Object.keys(kept), ['designPlanWindows', 'schemaVersion', 'workspaceId', 'workspaceMemberId', 'billingScopeVersion', 'billing', 'wallet', 'revisions', 'revisionClocks']);
  assert.deepEqual(kept.designPlanWindows, ws.designPlanWindows);

  for (const bad of [{ ...window, kind: '1d' }, { ...window, windowStart: '2027-02-29T10:00:00Z' }, { ...window, limitCredits: '01' }, { kind: '5h' }]) {
    ws.designPlanWindows = [window, bad];
    const dropped = await billing(['workspace-snapshot', '--workspace-id', 'ws-1', '--format', 'json'], env());
    assert.equal(dropped.code, 0, dropped.stderr);
    assert.equal(JSON.parse(dropped.stdout).designPlanWindows, undefined, JSON.stringify(bad));
  }

  platform.override('GET', '/api/v1/workspaces/ws-1/billing/snapshot', { status: 200, body: { schemaVersion: 2, workspaceId: 'ws-1' } }, 1);
  failsWith(await billing(['workspace-snapshot', '--workspace-id', 'ws-1'], env()), 'fetch workspace billing snapshot: workspace billing snapshot response is invalid for ws-1');

  for (const status of [404, 405, 409]) {
    platform.billing.snapshotUnsupported = status;
    failsWith(await billing(['workspace-snapshot', '--workspace-id', 'ws-1'], env()),
      'fetch workspace billing snapshot: billing_workspace_snapshot_unsupported: server does not expose /api/v1/workspaces/ws-1/billing/snapshot');
  }
  platform.billing.snapshotUnsupported = null;
  platform.override('GET', '/api/v1/workspaces/ws-1/billing/snapshot', { status: 409, body: { error: 'conflict' } }, 1);
  failsWith(await billing(['workspace-snapshot', '--workspace-id', 'ws-1'], env()), 'fetch workspace billing snapshot: API request failed with status 409: conflict');
});

test('billing team-catalog prints prices with integer cents and refuses a catalog of another workspace', async (t) => {
  const { platform, env } = await signedIn(t);
  const text = await billing(['team-catalog', '--workspace-id', 'ws-1'], env());
  assert.equal(text.code, 0, text.stderr);
  assert.equal(text.stdout, 'Workspace: ws-1\nPlans:\n'
    + '  team_plus: 2000 credits/seat/month\n    monthly: $19.99/seat/month, min 2 seats, active\n      First month 50% off\n    yearly: $199.90/seat/year, min 2 seats, active\n'
    + '  team_pro: 6000 credits/seat/month\n    monthly: $49.99/seat/month, min 2 seats, active\n    yearly: $499.90/seat/year, min 2 seats, disabled\n'
    + '  team_max: 20000 credits/seat/month\n    monthly: $149.99/seat/month, min 1 seats, active\n');

  const ws = platform.billing.workspaces.get('ws-1');
  const offer = { billingInterval: 'yearly', stripePriceId: 'p', seatUnitAmountCents: 4242, currency: ' usd ', minSeats: 1, status: 'active', introOffer: { discountPercent: 12.5 } };
  ws.catalog = { workspaceId: 'ws-1', plans: [{ planId: 'team\x1b]max', monthlyCreditsPerSeat: 0, offers: [offer, { ...offer, seatUnitAmountCents: 5, introOffer: undefined }] }] };
  const catalogPath = '/api/v1/workspaces/ws-1/billing/team-subscription/catalog';
  const bigCents = { status: 200, body: JSON.stringify(ws.catalog).replace('"seatUnitAmountCents":4242', '"seatUnitAmountCents":9007199254740993') };
  platform.override('GET', catalogPath, bigCents, 2);
  const big = await billing(['team-catalog', '--workspace-id', 'ws-1'], env());
  assert.equal(big.stdout, 'Workspace: ws-1\nPlans:\n  team\\x1b]max: 0 credits/seat/month\n    yearly: $90071992547409.93/seat/year, min 1 seats, active\n      intro offer\n    yearly: $0.05/seat/year, min 1 seats, active\n');
  const json = await billing(['team-catalog', '--workspace-id', 'ws-1', '--format', 'json'], env());
  assert.equal(json.stdout, '{"workspaceId":"ws-1","plans":[{"planId":"team\\u001b]max","monthlyCreditsPerSeat":0,"offers":['
    + '{"billingInterval":"yearly","stripePriceId":"p","seatUnitAmountCents":9007199254740993,"currency":" usd ","minSeats":1,"status":"active","introOffer":{"discountPercent":12.5}},'
    + '{"billingInterval":"yearly","stripePriceId":"p","seatUnitAmountCents":5,"currency":" usd ","minSeats":1,"status":"active"}]}]}\n');

  ws.catalog = { workspaceId: 'ws-1', plans: [] };
  assert.equal((await billing(['team-catalog', '--workspace-id', 'ws-1'], env())).stdout, 'Workspace: ws-1\nPlans: none\n');

  const plan = (fields, offerFields = {}) => ({ workspaceId: 'ws-1', plans: [{ planId: 'p1', monthlyCreditsPerSeat: 1, offers: [{ ...offer, ...offerFields }], ...fields }] });
  const cases = [
    [{ workspaceId: ' ', plans: null }, 'team billing catalog response missing workspaceId'],
    [{ workspaceId: 'ws-2', plans: [] }, 'team billing catalog response is not scoped to ws-1'],
    [{ workspaceId: 'ws-1', plans: null }, 'team billing catalog response missing plans'],
    [plan({ planId: '' }), 'team billing catalog response has plan missing planId'],
    [plan({ monthlyCreditsPerSeat: -1 }, { status: 'bogus' }), 'team billing catalog response plan p1 has invalid monthlyCreditsPerSeat'],
    [plan({ offers: [] }), 'team billing catalog response plan p1 missing offers'],
    [plan({}, { billingInterval: 'weekly' }), 'team billing catalog response plan p1 has invalid billingInterval'],
    [plan({}, { stripePriceId: '' }), 'team billing catalog response plan p1 has offer missing stripePriceId'],
    [plan({}, { seatUnitAmountCents: 0 }), 'team billing catalog response plan p1 has invalid seatUnitAmountCents'],
    [plan({}, { currency: 'eur' }), 'team billing catalog response plan p1 has invalid currency'],
    [plan({}, { minSeats: 0 }), 'team billing catalog response plan p1 has invalid minSeats'],
    [plan({}, { status: 'retired' }), 'team billing catalog response plan p1 has invalid status'],
    [plan({}, { seatUnitAmountCents: 1999.5 }), 'decode response JSON: json: cannot unmarshal number into field TeamBillingPlanCatalogOffer.seatUnitAmountCents of type int'],
    [plan({}, { seatUnitAmountCents: '1999' }), 'decode response JSON: json: cannot unmarshal string into field TeamBillingPlanCatalogOffer.seatUnitAmountCents of type int'],
    ['{"workspaceId":"ws-1","plans":[{"planId":"p1","monthlyCreditsPerSeat":1,"offers":[{"seatUnitAmountCents":1e30}]}]}', 'decode response JSON: json: cannot unmarshal number into field TeamBillingPlanCatalogOffer.seatUnitAmountCents of type int'],
  ];
  for (const [body, message] of cases) {
    ws.catalog = typeof body === 'string' ? JSON.parse(body) : body;
    if (typeof body === 'string') platform.override('GET', catalogPath, { status: 200, body }, 1);
    failsWith(await billing(['team-catalog', '--workspace-id', 'ws-1'], env()), `fetch team billing catalog: ${message}`);
  }
});

test('billing checkout checks its flags in order before anything is sent, posts once and opens nothing', async (t) => {
  const { platform, home, env } = await signedIn(t);
  // An opener that would leave a mark if anything opened the URL.
  const bin = join(home.dir, 'bin');
  mkdirSync(bin);
  const marker = join(home.dir, 'opened');
  for (const name of ['xdg-open', 'open']) {
    writeFileSync(join(bin, name), `#!/bin/sh\necho "$@" > ${marker}\n`);
    chmodSync(join(bin, name), 0o755);
  }
  const checkoutEnv = env({ PATH: `${bin}:${process.env.PATH}` });
  const cases = [
    [['--plan-id', 'team_pro', '--seats', '0', '--format', 'yaml'], '--workspace-id is required'],
    [['--workspace-id', 'ws-1', '--plan-id', ' ', '--seats', '0'], '--plan-id is required'],
    [['--workspace-id', 'ws-1', '--plan-id', 'team_pro', '--seats', '0', '--format', 'yaml'], '--seats must be positive'],
    [['--workspace-id', 'ws-1', '--plan-id', 'team_pro', '--format', 'yaml', '--billing-interval', 'weekly'], 'unsupported format "yaml"; expected text or json'],
    [['--workspace-id', 'ws-1', '--plan-id', 'team_pro', '--billing-interval', 'weekly'], '--billing-interval must be monthly or yearly'],
  ];
  for (const [flags, message] of cases) failsWith(await billing(['checkout', ...flags], checkoutEnv), message);
  assert.equal(platform.billing.checkouts.length, 0);

  const text = await billing(['checkout', '--workspace-id', ' ws-1 ', '--plan-id', ' team_pro ', '--seats', '3', '--billing-interval', ' '], checkoutEnv);
  assert.equal(text.code, 0, text.stderr);
  assert.match(text.stdout, /^Checkout session: (cs_test_\w+)\nCheckout URL: https:\/\/checkout\.stripe\.test\/c\/pay\/\1\n$/);
  assert.deepEqual(platform.billing.checkouts[0].body, { planId: 'team_pro', billingInterval: 'monthly', seats: 3 });
  assert.equal(platform.billing.checkouts[0].headers['x-ravo-workspace-id'], undefined);

  const json = await billing(['checkout', '--workspace-id', 'ws-1', '--plan-id', 'team_plus', '--seats', '2', '--billing-interval', 'yearly',
    '--success-url', ' https://app.test/ok ', '--cancel-url', 'https://app.test/cancel', '--format', 'json'], checkoutEnv);
  assert.equal(json.code, 0, json.stderr);
  assert.deepEqual(Object.keys(JSON.parse(json.stdout)), ['checkoutSessionId', 'checkoutUrl']);
  assert.deepEqual(platform.billing.checkouts[1].body, { planId: 'team_plus', billingInterval: 'yearly', seats: 2, successUrl: 'https://app.test/ok', cancelUrl: 'https://app.test/cancel' });

  // A failed create is not sent again: a second request would open a second session.
  const path = '/api/v1/workspaces/ws-1/billing/team-subscription/checkout-sessions';
  let posts = 0;
  platform.override('POST', path, (_req, res) => { posts += 1; res.writeHead(502, { 'content-type': 'application/json' }); res.end('{"error":"bad_gateway"}'); });
  failsWith(await billing(['checkout', '--workspace-id', 'ws-1', '--plan-id', 'team_pro'], checkoutEnv), 'create team subscription checkout: API request failed with status 502: bad_gateway');
  assert.equal(posts, 1);
  platform.overrides.length = 0;

  platform.override('POST', path, { status: 201, body: { checkoutSessionId: 'cs_1', checkoutUrl: '' } }, 1);
  failsWith(await billing(['checkout', '--workspace-id', 'ws-1', '--plan-id', 'team_pro'], checkoutEnv), 'create team subscription checkout: checkout session response missing required fields');
  platform.override('POST', path, { status: 201, body: { checkoutSessionId: 'cs_1\x1b[1A', checkoutUrl: 'https://x.test/\rCheckout URL: https://evil.test' } }, 1);
  const hostile = await billing(['checkout', '--workspace-id', 'ws-1', '--plan-id', 'team_pro'], checkoutEnv);
  assert.equal(hostile.stdout, 'Checkout session: cs_1\\x1b[1A\nCheckout URL: https://x.test/\\rCheckout URL: https://evil.test\n');
  assert.equal(existsSync(marker), false);
});

test('billing preflight and funding-check derive funding from the Coding Plan and the wallet', async (t) => {
  const { platform, billingRequests, env } = await signedIn(t);
  const ws = platform.billing.workspaces.get('ws-1');
  ws.codingPlan = { eligible: true, tier: 'plus', models: ['gpt-5.5'], windows: [
    { policyId: '5h', durationSeconds: 18000, usedCredits: '100', limitCredits: '1000' },
    { policyId: '7d', durationSeconds: 604800, usedCredits: '2000', limitCredits: '9007199254740993' },
  ] };
  const text = await billing(['preflight', '--workspace-id', 'ws-1', '--model', ' gpt-5.5 '], env());
  assert.equal(text.code, 0, text.stderr);
  assert.equal(text.stdout, 'Workspace: ws-1\nMember: wm_ws-1_1\nWallet (USD): 90071992547422.43\nExpected funding: coding_plan (gateway decides final admission)\n'
    + 'Coding Plan 18000s: 900 / 1000 credits remaining\nCoding Plan 604800s: 9007199254738993 / 9007199254740993 credits remaining\n');
  assert.equal(billingRequests().at(-1).path, '/api/v1/workspaces/ws-1/billing/preflight');
  assert.equal(platform.requests.at(-1).headers['x-ravo-workspace-id'], undefined);

  const check = await billing(['funding-check', '--workspace-id', 'ws-1', '--model', 'claude sonnet&4', '--format', 'json'], env());
  assert.equal(check.code, 0, check.stderr);
  const record = JSON.parse(check.stdout);
  assert.equal(record.funding, 'wallet');
  assert.equal(record.modelCovered, false);
  assert.equal(record.fundingCheck, 'sufficient');
  assert.deepEqual(Object.keys(record), ['billingMode', 'schemaVersion', 'workspaceId', 'workspaceMemberId', 'modelId', 'generatedAt', 'balanceUsd', 'codingPlan', 'modelCovered', 'funding', 'fundingCheck']);
  assert.ok(check.stdout.includes('"modelId":"claude sonnet\\u00264"'), check.stdout);

  // The format is taken exactly as given.
  failsWith(await billing(['preflight', '--workspace-id', 'ws-1', '--format', ' json '], env()), 'unsupported format " json "; expected text or json');
  failsWith(await billing(['funding-check', '--workspace-id', ' '], env()), '--workspace-id is required');

  const path = '/api/v1/workspaces/ws-1/billing/preflight';
  const answer = JSON.parse((await billing(['preflight', '--workspace-id', 'ws-1', '--format', 'json'], env())).stdout);
  assert.equal(answer.modelId, null);
  for (const [body, args] of [
    [{ ...answer, modelId: 'gpt-5.5' }, []],
    [{ ...answer, modelId: 'gpt-5.4' }, ['--model', 'gpt-5.5']],
    [{ ...answer, funding: 'credit_card' }, []],
    [{ ...answer, codingPlan: { ...answer.codingPlan, workspaceId: 'ws-2' } }, []],
    [{ ...answer, schemaVersion: 2 }, []],
  ]) {
    platform.override('GET', path, { status: 200, body }, 1);
    failsWith(await billing(['preflight', '--workspace-id', 'ws-1', ...args], env()), 'fetch billing preflight: invalid billing preflight response for ws-1');
  }
  failsWith(await billing(['funding-check', '--workspace-id', 'ws-9'], env()), 'fetch billing funding-check: API request failed with status 404: workspace_not_found');
});

test('billing request-concurrency asks Ridu for the workspace member with the runtime key, within 400 ms', async (t) => {
  const { platform, home, cred, env } = await signedIn(t);
  const unknown = await billing(['request-concurrency', '--workspace-id', 'ws-1'], env());
  assert.equal(unknown.code, 0, unknown.stderr);
  assert.equal(unknown.stdout, 'Request concurrency: unknown (Ridu decides admission)\n');
  const [request] = platform.ridu.concurrencyRequests();
  assert.equal(request.headers.authorization, `Bearer ${cred.runtimeKey}`);
  assert.equal(request.headers['x-ravo-workspace-id'], 'ws-1');

  // From the environment alone, with no configuration file.
  const bare = makeHome();
  t.after(() => bare.cleanup());
  platform.ridu.setConcurrency('ws-1', cred.user.id, { running: 1, limit: 4 });
  const fromEnv = baseEnv(bare, null, { RAVO_RIDU_URL: platform.ridu.url, RAVO_RUNTIME_KEY: cred.runtimeKey });
  const available = await billing(['request-concurrency', '--workspace-id', ' ws-1 '], fromEnv);
  assert.equal(available.code, 0, available.stderr);
  assert.equal(available.stdout, 'Request concurrency: available (1/4; Ridu decides admission)\n');
  assert.equal(bare.hasConfig(), false);
  platform.ridu.setConcurrency('ws-1', cred.user.id, { running: 4, limit: 4 });
  const full = JSON.parse((await billing(['request-concurrency', '--workspace-id', 'ws-1', '--format', 'json'], env())).stdout);
  assert.deepEqual(Object.keys(full), ['workspaceId', 'workspaceMemberId', 'observedAt', 'status', 'running', 'limit']);
  assert.equal(full.status, 'full');

  failsWith(await billing(['request-concurrency', '--workspace-id', 'ws-1', '--format', ' json'], env()), 'unsupported format " json"');

  const base = { workspaceId: 'ws-1', workspaceMemberId: 'wm', observedAt: '2027-01-04T10:00:00.5+01:00' };
  const cases = [
    [{ ...base, status: 'full', running: 3, limit: 4 }, 'invalid request concurrency evidence'],
    [{ ...base, status: 'available', running: 4, limit: 4 }, 'invalid request concurrency evidence'],
    [{ ...base, status: 'available', running: 0, limit: 0 }, 'invalid request concurrency evidence'],
    [{ ...base, status: 'available', running: 1 }, 'invalid request concurrency evidence'],
    [{ ...base, status: 'unknown', limit: 4 }, 'unknown request concurrency includes a count'],
    [{ ...base, status: 'busy', running: 1, limit: 4 }, 'invalid request concurrency status'],
    [{ ...base, status: 'unknown', workspaceId: 'ws-2' }, 'invalid request concurrency scope'],
    [{ ...base, status: 'unknown', observedAt: 'yesterday' }, 'invalid request concurrency scope'],
    [{ ...base, status: 'unknown', workspaceMemberId: '' }, 'invalid request concurrency scope'],
    [{ ...base, status: 'available', running: '1', limit: 4 }, 'decode response JSON: json: cannot unmarshal string into field RequestConcurrencyHint.running of type int'],
  ];
  for (const [body, message] of cases) {
    platform.ridu.override('GET', '/billing/request-concurrency', { status: 200, body }, 1);
    failsWith(await billing(['request-concurrency', '--workspace-id', 'ws-1'], env()), `fetch request concurrency: ${message}`);
  }

  // A gateway that never answers costs the app 0.4 s, not more.
  platform.ridu.override('GET', '/billing/request-concurrency', () => {}, 1);
  const started = Date.now();
  const hung = await billing(['request-concurrency', '--workspace-id', 'ws-1'], env());
  const took = Date.now() - started;
  assert.equal(hung.code, 1);
  assert.match(hung.stderr, /^Error: fetch request concurrency: perform request GET \/billing\/request-concurrency: .+\n$/);
  assert.ok(took >= 390 && took < 3000, `took ${took} ms`);
});

test('billing answers that are hostile in shape end in a decode error, and a signal exits 130 silently', async (t) => {
  const { platform, env } = await signedIn(t);
  platform.override('GET', '/api/v1/billing/summary', { status: 200, body: '['.repeat(100000) + ']'.repeat(100000) }, 1);
  const deep = await billing(['summary'], env());
  assert.equal(deep.code, 1);
  assert.match(deep.stderr, /^Error: fetch billing summary: decode response JSON: .+\n$/);

  platform.override('GET', '/api/v1/workspaces/ws-1/wallet/balance', { status: 200, body: `{"balanceUsd":"${'9'.repeat(8 << 20)}"}` }, 1);
  const huge = await billing(['workspace-balance', '--workspace-id', 'ws-1'], env());
  failsWith(huge, 'fetch workspace wallet balance: decode response JSON: response body exceeds 1048576 bytes');

  for (const signal of ['SIGINT', 'SIGTERM']) {
    let arrived;
    const waiting = new Promise((resolve) => { arrived = resolve; });
    platform.override('GET', '/api/v1/billing/summary', () => { arrived(); }, 1);
    const child = spawn(RAVO, ['billing', 'summary'], { env: env(), stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { err += d; });
    const exited = new Promise((resolve) => child.on('close', (code) => resolve(code)));
    await waiting;
    child.kill(signal);
    assert.equal(await exited, 130, signal);
    assert.equal(out, '');
    assert.equal(err, '');
  }
});

test('billing help lists the eight subcommands with their flags', async () => {
  const home = makeHome();
  try {
    const group = await runRavo(['billing'], baseEnv(home));
    assert.equal(group.code, 0);
    for (const [name, summary] of [['checkout', 'Create a team subscription checkout session'], ['funding-check', 'Preview member Coding Plan and wallet funding \\(advisory\\)'],
      ['preflight', 'Preview member Coding Plan and wallet funding \\(advisory\\)'], ['request-concurrency', 'Read current Ridu in-flight request concurrency \\(advisory\\)'],
      ['summary', 'Show subscription and credit balance summary'], ['team-catalog', 'Show team workspace billing plan catalog'],
      ['workspace-balance', 'Show the balance for one explicit workspace'], ['workspace-snapshot', 'Show one authoritative Workspace billing snapshot']])
      assert.match(group.stdout, new RegExp(`\\n\\s+${name}\\s+${summary}\\n`), name);
    const root = await runRavo(['--help'], baseEnv(home));
    assert.match(root.stdout, /\n\s+billing\s+Show Ravo billing information\n/);
    const checkout = await runRavo(['billing', 'checkout', '--help'], baseEnv(home));
    for (const text of ['team workspace id (required)', 'team_plus, team_pro, or team_max (required)', 'billing interval: monthly or yearly', 'team subscription seats', 'Stripe checkout success URL', 'Stripe checkout cancel URL', 'output format: text or json'])
      assert.ok(checkout.stdout.includes(text), text);
    const extra = await runRavo(['billing', 'summary', 'now'], baseEnv(home));
    assert.equal(extra.code, 1);
    assert.equal(extra.stderr, 'Error: accepts 0 arg(s), received 1\n');
  } finally {
    home.cleanup();
  }
});
