// Records real OpenCode event streams into tests/fixtures/opencode-events/
// for the event mapper's replay tests. Run by hand (not by the suite) after
// scripts/setup.sh, when OpenCode is upgraded or a new turn shape is needed:
//
//   node tests/e2e/opencode/record-events.mjs [name ...]
//
// Each fixture is one turn in a fresh session: every event the server
// published from the prompt up to the session going idle, one JSON object a
// line, as read from /event (heartbeats left out: they carry nothing).
//
// Not recordable here, so written by hand beside these: permission requests
// (the runtime's configuration allows every permission, and OpenCode 1.18.33
// then asks nothing, not even for a read outside the project directory),
// compaction in the middle of a turn, replays after a reconnect, and events
// of other sessions.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { startFakePlatform } from '../fake-platform.mjs';
import { riduErrors } from '../platform/ridu.mjs';
import { startOpenCode } from './harness.mjs';

const out = resolve(import.meta.dirname, '../../fixtures/opencode-events');

// name -> { prompt, answers (queued on the gateway), setup? (oc) }
const turns = {
  // Reasoning, a tool call the model makes, its result, then the answer.
  'text-reasoning-tool': {
    prompt: 'List the files here.',
    answers: [
      [{ reasoning: 'The user wants a listing; ' }, { reasoning: 'bash can do it.' },
        { toolCall: { name: 'bash', arguments: { command: 'echo one two', description: 'Print two words' } } },
        { usage: { input: 300, output: 20, reasoning: 12 } }],
      [{ text: 'The command printed ' }, { text: 'one two.' }, { usage: { input: 340, output: 6, cacheRead: 200 } }],
    ],
  },
  // The gateway refuses the runtime key: session.error, then idle.
  'session-error': {
    prompt: 'Hello?',
    answers: [riduErrors.unauthorized],
  },
  // A rate limit first: OpenCode announces a retry, then answers.
  'retry-then-text': {
    prompt: 'Hello again.',
    answers: [riduErrors.rateLimited, [{ text: 'Back now.' }, { usage: { input: 90, output: 3 } }]],
  },
};

const wanted = process.argv.slice(2);
for (const name of wanted) if (!turns[name]) throw new Error(`unknown turn ${name}; known: ${Object.keys(turns).join(', ')}`);

const platform = await startFakePlatform({ riduPort: 0 });
const oc = await startOpenCode({ platform });
try {
  mkdirSync(out, { recursive: true });
  for (const [name, turn] of Object.entries(turns)) {
    if (wanted.length && !wanted.includes(name)) continue;
    const created = await oc.request('POST', '/session', {});
    if (created.status !== 200) throw new Error(`create session: ${created.status}`);
    const sessionID = created.body.id;
    platform.ridu.reply(...turn.answers);
    const events = oc.events();
    await events.connected;
    const start = events.all.length;
    const sent = await oc.request('POST', `/session/${sessionID}/prompt_async`, { parts: [{ type: 'text', text: turn.prompt }] });
    if (sent.status !== 204) throw new Error(`prompt: ${sent.status}`);
    await events.waitFor((e) => e.type === 'session.idle' && e.properties.sessionID === sessionID, 120000);
    // Late events of the turn (titles, diffs) arrive just after idle.
    await new Promise((r) => setTimeout(r, 500));
    events.close();
    const lines = events.all.slice(start).filter((e) => e.type !== 'server.heartbeat').map((e) => JSON.stringify(e));
    writeFileSync(join(out, `${name}.jsonl`), `${lines.join('\n')}\n`);
    console.log(`${name}: ${lines.length} events (${[...new Set(events.all.slice(start).map((e) => e.type))].join(', ')})`);
  }
} finally {
  await oc.stop();
  await platform.close();
}
