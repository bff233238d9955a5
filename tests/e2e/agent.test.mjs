import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startFakePlatform } from './fake-platform.mjs';
import { makeHome, baseEnv, runRavo } from './helpers.mjs';

// A home signed in on `platform`, its gateway the platform's fake Ridu.
function signedIn(platform) {
  const home = makeHome();
  const cred = platform.addCredential();
  home.writeConfig({ profiles: { local: { controlKey: cred.controlKey, runtimeKey: cred.runtimeKey, controlKeyId: cred.controlKeyId, apiUrl: platform.url, riduUrl: platform.ridu?.url ?? 'http://127.0.0.1:1', user: cred.user } } });
  return { home, cred };
}

test('agent capabilities prints the evaluation controls line', async () => {
  const home = makeHome();
  try {
    const r = await runRavo(['agent', 'capabilities'], baseEnv(home));
    assert.equal(r.code, 0, r.stderr);
    assert.equal(r.stdout, '{"evaluationModelControls":"v1","fields":["provider_id","reasoningEffort"],"scope":"agent-eval-primary-models"}\n');
    assert.equal(r.stderr, '');

    const help = await runRavo(['agent', '--help'], baseEnv(home));
    assert.equal(help.code, 0);
    assert.match(help.stdout, /^Run the Ravo agent runtime\.\n/);
    for (const sub of ['run', 'eval', 'qa', 'capabilities']) assert.match(help.stdout, new RegExp(`\\n\\s+${sub}\\s`));
    const root = await runRavo(['--help'], baseEnv(home));
    assert.match(root.stdout, /agent\s+Run the Ravo agent runtime\n/);

    const extra = await runRavo(['agent', 'capabilities', 'now'], baseEnv(home));
    assert.equal(extra.code, 1);
    assert.equal(extra.stdout, '');
  } finally {
    home.cleanup();
  }
});

test('a run that cannot resolve its configuration starts nothing and relays nothing', async (t) => {
  const platform = await startFakePlatform();
  const home = makeHome();
  t.after(() => { home.cleanup(); return platform.close(); });
  const cases = [
    [['agent', 'run', '--runtime', 'claude'], {}, 'Error: unsupported agent runtime "claude"; only opencode is supported\n'],
    [['agent', 'run'], {}, 'Error: missing runtime key; run `ravo login` or set RAVO_RUNTIME_KEY\n'],
    [['agent', 'eval', 'run'], { RAVO_RIDU_URL: 'localhost:18081', RAVO_RUNTIME_KEY: 'rk' }, 'Error: invalid Ridu URL\n'],
    [['agent', 'run'], { RAVO_RIDU_URL: 'http://127.0.0.1:1', RAVO_RUNTIME_KEY: 'rk', MIRELO_WORKSPACE_ID: 'ws-1' },
      'Error: MIRELO_WORKSPACE_ID requires a valid Mirelo Run context\n'],
    [['agent', 'eval', 'run'], { RAVO_RIDU_URL: 'http://127.0.0.1:1', RAVO_RUNTIME_KEY: 'rk', RAVO_MODEL_PROVIDER_ID: 'open ai' },
      'Error: RAVO_MODEL_PROVIDER_ID must be a non-empty identifier without whitespace or control characters\n'],
    [['agent', 'qa', 'run'], { RAVO_RIDU_URL: 'https://ridu.zuv.design', RAVO_RUNTIME_KEY: 'rk' },
      'Error: compaction QA requires a test or loopback Ridu endpoint\n'],
  ];
  for (const [args, extra, stderr] of cases) {
    const r = await runRavo(args, baseEnv(home, platform, extra));
    assert.equal(r.code, 1, args.join(' '));
    assert.equal(r.stderr, stderr, args.join(' '));
    assert.equal(r.stdout, '');
  }
  assert.equal(platform.traceRelays.length, 0);
});

test('every run relays its spans once the bridge returns, with the host run identity', async (t) => {
  const platform = await startFakePlatform({ riduPort: 0 });
  const { home, cred } = signedIn(platform);
  t.after(() => { home.cleanup(); return platform.close(); });
  const env = baseEnv(home, platform, { MIRELO_RUN_ID: 'run-7', MIRELO_RUN_ATTEMPT: '3', MIRELO_SESSION_ID: 'host-s', MZ_INSTALLATION_ID: 'inst' });
  const r = await runRavo(['agent', 'run'], env, { input: '' });
  assert.equal(platform.traceRelays.length, 1, r.stderr);
  const relay = platform.traceRelays[0];
  assert.equal(relay.controlKeyId, cred.controlKeyId);
  const { traceId, resourceAttributes, spans } = relay.body;
  assert.match(traceId, /^[0-9a-f]{32}$/);
  assert.equal(resourceAttributes['service.name'], 'ravo-cli');
  const byName = Object.fromEntries(spans.map((s) => [s.name, s]));
  const root = byName['zuv.cli.agent_run'];
  const resolve = byName['zuv.cli.runtime_resolve'];
  assert.ok(root && resolve, JSON.stringify(spans));
  assert.equal(root.parentSpanId, undefined);
  assert.equal(resolve.parentSpanId, root.spanId);
  assert.equal(resolve.status.code, 'ok');
  assert.equal(resolve.attributes['zuv.client.source'], 'mirelo');
  assert.equal(root.attributes['zuv.cli.host_platform'], 'darwin');
  assert.equal(root.attributes['zuv.cli.success'], r.code === 0);
  assert.equal(root.status.code, r.code === 0 ? 'ok' : 'error');
  for (const span of spans) {
    assert.equal(span.attributes['mirelo.run_id'], 'run-7');
    assert.equal(span.attributes['mirelo.run_attempt'], 3);
    assert.match(span.attributes['mirelo.runtime_generation_id'], /^[0-9a-f-]{36}$/);
    assert.ok(BigInt(span.endTimeUnixNano) >= BigInt(span.startTimeUnixNano));
  }
  assert.ok(!JSON.stringify(relay.body).includes(cred.runtimeKey));
});

test('a relay the platform refuses is reported on one line and does not change the result', async (t) => {
  const platform = await startFakePlatform();
  const { home } = signedIn(platform);
  t.after(() => { home.cleanup(); return platform.close(); });
  const ok = await runRavo(['agent', 'run'], baseEnv(home, platform), { input: '' });
  home.writeConfig({ profiles: { local: { ...home.readConfig().profiles.local, controlKey: 'ck-unknown' } } });
  const refused = await runRavo(['agent', 'run'], baseEnv(home, platform), { input: '' });
  assert.equal(refused.code, ok.code);
  assert.match(refused.stderr, /^trace_relay_failed: API request failed with status 401[^\n]*\n/m);
  assert.ok(!refused.stderr.includes('ck-unknown'));
});
