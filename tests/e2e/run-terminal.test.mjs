import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startFakePlatform } from './fake-platform.mjs';
import { makeHome, baseEnv, runRavo } from './helpers.mjs';

// A home signed in on `platform`.
function signedIn(platform) {
  const home = makeHome();
  const cred = platform.addCredential();
  home.writeConfig({ profiles: { local: { controlKey: cred.controlKey, runtimeKey: cred.runtimeKey, controlKeyId: cred.controlKeyId, apiUrl: platform.url, user: cred.user } } });
  return { home, cred };
}

const report = (runId, ...extra) =>
  ['run', 'terminal', '--run-id', runId, '--outcome', 'canceled', '--terminal-at', '2025-03-01T10:00:00.250+02:00', ...extra];

const terminalRequests = (platform) => platform.requests.filter((r) => r.path.startsWith('/api/v1/mirelo/runs/'));

test('a report is recorded and its receipt printed as text or JSON', async (t) => {
  const platform = await startFakePlatform();
  const { home, cred } = signedIn(platform);
  t.after(() => { home.cleanup(); return platform.close(); });

  const text = await runRavo(report('run-1'), baseEnv(home, platform));
  assert.equal(text.code, 0, text.stderr);
  assert.equal(text.stdout, 'Run run-1 recorded as canceled at 2025-03-01T10:00:00.25+02:00 (recorded=true).\n');
  assert.equal(text.stderr, '');
  assert.deepEqual(platform.runTerminals.get('run-1').outcome, 'canceled');
  const [request] = terminalRequests(platform);
  assert.equal(request.path, '/api/v1/mirelo/runs/run-1/terminal');
  assert.equal(request.headers.authorization, `Bearer ${cred.controlKey}`);
  assert.deepEqual(JSON.parse(request.body), { outcome: 'canceled', terminalAt: '2025-03-01T10:00:00.25+02:00' });

  const json = await runRavo(report('run-2', '--json'), baseEnv(home, platform));
  assert.equal(json.code, 0, json.stderr);
  assert.equal(json.stdout, '{"runId":"run-2","outcome":"canceled","terminalAt":"2025-03-01T10:00:00.25+02:00","recorded":true}\n');

  // A repeat is acknowledged, not recorded again.
  const again = await runRavo(report('run-2', '--json'), baseEnv(home, platform));
  assert.equal(again.code, 0, again.stderr);
  assert.equal(JSON.parse(again.stdout).recorded, false);
  for (const r of [text, json, again]) assert.ok(!(r.stdout + r.stderr).includes(cred.controlKey));
});

test('failures are one JSON line with a code and a retry hint, and exit 1', async (t) => {
  const platform = await startFakePlatform();
  const { home } = signedIn(platform);
  t.after(() => { home.cleanup(); return platform.close(); });
  const cases = [
    ['unavailable', { error: 'run_store_unavailable', retryable: true }, 'API request failed with status 503: run_store_unavailable'],
    ['unavailable-bare', { error: 'mirelo_run_terminal_request_failed', retryable: true }, 'API request failed with status 503'],
    ['not-found', { error: 'mirelo_run_terminal_unsupported', retryable: false }, 'API request failed with status 404: not_found'],
    ['method-not-allowed', { error: 'mirelo_run_terminal_unsupported', retryable: false }, 'API request failed with status 405: method_not_allowed'],
    ['other-run', { error: 'mirelo_run_terminal_transport_failed', retryable: false }, 'terminal receipt response runId does not match requested runId'],
    ['no-recorded', { error: 'mirelo_run_terminal_transport_failed', retryable: false }, 'terminal receipt response missing recorded'],
  ];
  for (const [script, line, error] of cases) {
    platform.scriptRunTerminal(script);
    const r = await runRavo(report(`run-${script}`, '--json'), baseEnv(home, platform));
    assert.equal(r.code, 1, script);
    assert.equal(r.stdout, `${JSON.stringify(line)}\n`, script);
    assert.equal(r.stderr, `Error: report run terminal state: ${error}\n`, script);
  }
  // Without --json only the error line is written.
  platform.scriptRunTerminal('unavailable');
  const plain = await runRavo(report('run-plain'), baseEnv(home, platform));
  assert.equal(plain.code, 1);
  assert.equal(plain.stdout, '');
  assert.equal(plain.stderr, 'Error: report run terminal state: API request failed with status 503: run_store_unavailable\n');
});

test('without a signed-in profile nothing is sent', async (t) => {
  const platform = await startFakePlatform();
  const home = makeHome();
  t.after(() => { home.cleanup(); return platform.close(); });
  const r = await runRavo(report('run-1', '--json'), baseEnv(home, platform));
  assert.equal(r.code, 1);
  assert.equal(r.stdout, '{"error":"control_profile_unavailable","retryable":false}\n');
  assert.equal(r.stderr, 'Error: profile "local" is not logged in; run `ravo login`\n');
  assert.equal(terminalRequests(platform).length, 0);
});

test('bad arguments are refused before any request', async (t) => {
  const platform = await startFakePlatform();
  const { home } = signedIn(platform);
  t.after(() => { home.cleanup(); return platform.close(); });
  const cases = [
    [[...report('run-1', '--json'), 'extra'], 'terminal command accepts no positional arguments'],
    [['run', 'terminal', '--json', '--run-id', 'r', '--outcome', 'cancelled', '--terminal-at', '2025-03-01T10:00:00Z'], '--outcome must be failed or canceled'],
    [['run', 'terminal', '--json', '--run-id', 'r', '--outcome', 'failed', '--terminal-at', '2025-03-01T10:00:00.1230Z'], '--terminal-at must have at most millisecond precision'],
  ];
  for (const [args, error] of cases) {
    const r = await runRavo(args, baseEnv(home, platform));
    assert.equal(r.code, 1, error);
    assert.equal(r.stdout, '{"error":"invalid_mirelo_run_terminal_state","retryable":false}\n');
    assert.equal(r.stderr, `Error: ${error}\n`);
  }
  assert.equal(terminalRequests(platform).length, 0);
});

test('a run id with "/" or dots reports that run and no other path', async (t) => {
  const platform = await startFakePlatform();
  const { home } = signedIn(platform);
  t.after(() => { home.cleanup(); return platform.close(); });
  const cases = [
    ['../../me', '/api/v1/mirelo/runs/..%2F..%2Fme/terminal'],
    ['..', '/api/v1/mirelo/runs/%2E%2E/terminal'],
    ['a/b', '/api/v1/mirelo/runs/a%2Fb/terminal'],
  ];
  for (const [runId, path] of cases) {
    const r = await runRavo(report(runId, '--json'), baseEnv(home, platform));
    assert.equal(r.code, 0, r.stderr);
    assert.equal(JSON.parse(r.stdout).runId, runId);
    assert.equal(terminalRequests(platform).at(-1).path, path);
    assert.ok(platform.runTerminals.has(runId), runId);
  }
  assert.equal(platform.requests.filter((r) => !r.path.startsWith('/api/v1/mirelo/runs/') && r.path !== '/api/v1/analytics/events').length, 0);
});
