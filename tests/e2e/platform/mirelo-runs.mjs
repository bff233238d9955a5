// Terminal reports of Mirelo runs.
//   POST /api/v1/mirelo/runs/{run}/terminal
// Needs identity (credentials) installed first.
import { json } from './router.mjs';

const OUTCOMES = new Set(['failed', 'canceled']);
const RFC3339 = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2})$/;

// Scripted answers, by name (see scriptRunTerminal). Failures answer before
// anything is recorded; the others alter the receipt of a recorded report.
const FAILURES = {
  'not-found': (res) => json(res, 404, { error: 'not_found', message: 'no such route' }),
  'method-not-allowed': (res) => json(res, 405, { error: 'method_not_allowed' }),
  'unavailable': (res) => json(res, 503, { error: { code: 'run_store_unavailable', message: 'try again' } }),
  'unavailable-bare': (res) => json(res, 503, '<html>Service Unavailable</html>', { 'content-type': 'text/html' }),
};
const RECEIPTS = {
  'other-run': (receipt) => ({ ...receipt, runId: `${receipt.runId}-other` }),
  'no-recorded': ({ recorded, ...rest }) => rest,
};

export function mireloRuns(platform, router) {
  platform.runTerminals = new Map(); // runId -> { outcome, terminalAt, at } as first recorded
  platform.runTerminalScripts = [];  // { name, times } applied before the real answer

  // Makes the next `times` reports answer as `name`, a key of FAILURES or RECEIPTS.
  platform.scriptRunTerminal = (name, times = 1) => {
    if (!FAILURES[name] && !RECEIPTS[name]) throw new Error(`unknown run terminal script ${name}`);
    platform.runTerminalScripts.push({ name, times });
  };

  const nextScript = () => {
    const script = platform.runTerminalScripts.find((s) => s.times > 0);
    if (script) script.times -= 1;
    return script?.name;
  };

  router.route('POST', /^\/api\/v1\/mirelo\/runs\/(?<runId>[^/]+)\/terminal$/, (req, res, body, { runId }) => {
    const script = nextScript();
    if (FAILURES[script]) return FAILURES[script](res);
    const cred = platform.liveCredential(req, res);
    if (!cred) return;
    let report;
    try { report = JSON.parse(body || '{}'); } catch { return json(res, 400, { error: 'invalid_json' }); }
    const { outcome, terminalAt } = report ?? {};
    if (!OUTCOMES.has(outcome) || typeof terminalAt !== 'string' || !RFC3339.test(terminalAt)) {
      return json(res, 400, { error: 'invalid_terminal_report', message: 'outcome or terminalAt is invalid' });
    }
    // The first report of a run is the one kept; repeats are acknowledged.
    const kept = platform.runTerminals.get(runId);
    const recorded = !kept;
    if (recorded) platform.runTerminals.set(runId, { outcome, terminalAt, at: new Date().toISOString() });
    const receipt = { runId, outcome: (kept ?? report).outcome, terminalAt: (kept ?? report).terminalAt, recorded };
    json(res, 200, RECEIPTS[script] ? RECEIPTS[script](receipt) : receipt);
  });
}
