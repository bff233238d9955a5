// The ACP schema check used by the agent end-to-end tests: it must accept a
// message ACP allows, refuse one it does not, hold objects closed where
// asked, and refuse to run on a keyword it does not implement.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { ACPSchema, checkAgentLines } from './acp-schema.mjs';

const schema = new ACPSchema();
const methods = { 1: 'initialize', 2: 'session/new', 3: 'session/set_model' };
const check = (...lines) => checkAgentLines(schema, lines, (id) => methods[id]);

test('a valid exchange passes and each kind of fault is named', () => {
  assert.deepEqual(check(
    '{"jsonrpc":"2.0","id":1,"result":{"protocolVersion":1,"agentInfo":{"name":"Ravo OpenCode","version":"0.0.0"},"agentCapabilities":{"loadSession":true,"promptCapabilities":{"text":true,"resourceRidu":true}}}}',
    '{"jsonrpc":"2.0","id":2,"result":{"sessionId":"ravo-opencode-1","openCodeSessionId":"ses_1"}}',
    '{"jsonrpc":"2.0","id":3,"result":{}}',
    '{"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}}',
    '{"jsonrpc":"2.0","id":2,"error":{"code":-32600,"message":"No models","data":{"kind":"no_models_available","phase":"session_new","retryable":false}}}',
    '{"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"}}}}',
  ), []);

  const faults = [
    ['{"jsonrpc":"2.0","id":1,"result":{"protocolVersion":70000}}', /protocolVersion: above 65535/],
    ['{"jsonrpc":"2.0","id":1,"result":{"protocolVersion":1,"agentInfo":{"name":"x"}}}', /missing required "version"/],
    ['{"jsonrpc":"2.0","id":1,"result":{"protocolVersion":1,"extra":true}}', /\$\.extra: not described by the schema/],
    ['{"jsonrpc":"2.0","id":2,"result":{"sessionId":"s"}}', /openCodeSessionId must be a string/],
    ['{"jsonrpc":"2.0","id":3,"result":{"ok":true}}', /session\/set_model must answer \{\}/],
    ['{"jsonrpc":"2.0","id":1.5,"error":{"code":-32600,"message":"x"}}', /matches no branch/],
    ['{"jsonrpc":"2.0","id":2,"error":{"code":-32600,"message":"x","data":{"kind":"k","phase":"p"}}}', /retryable: must be a boolean/],
    ['{"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":"bogus"}}}', /oneOf/],
    ['{"jsonrpc":"1.0","id":3,"result":{}}', /not one of/],
    ['not json', /not JSON/],
  ];
  for (const [line, problem] of faults) {
    const problems = check(line);
    assert.ok(problems.some((p) => problem.test(p)), `${line}: ${problems.join(' | ')}`);
  }
});

test('a keyword the validator does not implement stops the check', () => {
  assert.throws(() => schema.check({ type: 'string', pattern: '^a' }, 'a'), /unknown schema keyword "pattern"/);
  assert.throws(() => schema.check({ type: 'integer', format: 'int8' }, 1), /unsupported format "int8"/);
});
