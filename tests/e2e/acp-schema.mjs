// Checks what `ravo agent run` writes against ACP's own JSON schema (the one
// the official SDK ships, JSON Schema 2020-12), and against the records our
// host dialect adds to it.
//
// The validator knows exactly the keywords that schema uses and throws on
// any other, so a schema update cannot make a check pass by being ignored.
// Two modes:
// - open: standard JSON Schema; objects accept members their schema does
//   not name (ACP's schema is written that way), used for whole lines;
// - closed: every object must be fully described by its schema (as
//   `unevaluatedProperties: false` everywhere, `_meta` included), used for
//   results and notification params of known methods. Members our dialect
//   adds on purpose pass only when listed in `dialectAdditions` by name.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';

const schemaPath = resolve(import.meta.dirname, '../../node_modules/@agentclientprotocol/sdk/schema/v1/schema.json');

// Keywords that only describe: no effect on validity.
const annotations = new Set(['$schema', 'title', 'description', 'default', 'discriminator', 'x-docs-ignore', 'x-method',
  'x-side', 'x-deserialize-default-on-error', 'x-deserialize-default-on-null', 'x-deserialize-skip-invalid-items']);
const assertions = new Set(['$ref', '$defs', 'type', 'properties', 'required', 'additionalProperties', 'enum', 'const',
  'anyOf', 'oneOf', 'allOf', 'not', 'items', 'minimum', 'maximum', 'minLength', 'format', 'unevaluatedProperties']);

// Integer formats as ranges (doubles hold the int64 ends only approximately,
// which is all JSON.parse gives us anyway).
const formatRanges = {
  int32: [-(2 ** 31), 2 ** 31 - 1],
  uint16: [0, 65535],
  uint32: [0, 2 ** 32 - 1],
  int64: [-(2 ** 63), 2 ** 63],
  uint64: [0, 2 ** 64],
};

const jsonType = (v) => (v === null ? 'null' : Array.isArray(v) ? 'array' : typeof v === 'object' ? 'object' : typeof v);
const isObject = (v) => jsonType(v) === 'object';
const deepEqual = (a, b) => JSON.stringify(a) === JSON.stringify(b);

export class ACPSchema {
  constructor(schema = JSON.parse(readFileSync(schemaPath, 'utf8'))) {
    this.schema = schema;
  }

  // The sub-schema of `#/$defs/Name`.
  def(name) {
    const found = this.schema.$defs?.[name];
    if (!found) throw new Error(`the ACP schema has no $defs/${name}`);
    return found;
  }

  // Errors of `value` against `schema` (a schema object or a $defs name);
  // an empty list means valid. `allowed` lists dotted paths of members the
  // closed mode accepts although the schema does not name them.
  check(schema, value, { closed = false, allowed = [] } = {}) {
    const node = typeof schema === 'string' ? this.def(schema) : schema;
    const ctx = { closed, allowed: new Set(allowed) };
    const { errors } = this.#validatePosition(node, value, '$', ctx);
    return errors;
  }

  // A position is where a value's whole schema applies: the root, a property
  // value, an array item. In closed mode, object members no part of the
  // schema evaluated are errors there.
  #validatePosition(schema, value, path, ctx) {
    const result = this.#validate(schema, value, path, ctx);
    // A schema that says nothing about members ({} for any value) leaves the object open.
    if (ctx.closed && isObject(value) && result.errors.length === 0 && result.described) {
      for (const key of Object.keys(value)) {
        const member = `${path}.${key}`;
        if (!result.evaluated.has(key) && !ctx.allowed.has(member)) result.errors.push(`${member}: not described by the schema`);
      }
    }
    return result;
  }

  #validate(schema, value, path, ctx) {
    const errors = [];
    const evaluated = new Set();
    if (schema === true) return { errors, evaluated: new Set(isObject(value) ? Object.keys(value) : []), described: true };
    if (schema === false) return { errors: [`${path}: no value is allowed here`], evaluated, described: true };
    let described = ['properties', 'additionalProperties', 'unevaluatedProperties'].some((k) => k in schema);
    for (const key of Object.keys(schema)) {
      if (!annotations.has(key) && !assertions.has(key)) throw new Error(`unknown schema keyword "${key}" at ${path}`);
    }
    const merge = (r) => { errors.push(...r.errors); for (const k of r.evaluated) evaluated.add(k); described ||= r.described; };

    if (schema.$ref !== undefined) {
      const m = /^#\/\$defs\/([^/]+)$/.exec(schema.$ref);
      if (!m) throw new Error(`unsupported $ref ${schema.$ref}`);
      merge(this.#validate(this.def(m[1]), value, path, ctx));
    }
    if (schema.type !== undefined) {
      const types = Array.isArray(schema.type) ? schema.type : [schema.type];
      const actual = jsonType(value);
      const ok = types.some((t) => t === actual || (t === 'integer' && Number.isInteger(value)) || (t === 'number' && actual === 'number'));
      if (!ok) return { errors: [`${path}: expected ${types.join(' or ')}, got ${actual}`], evaluated, described };
    }
    if (schema.const !== undefined && !deepEqual(value, schema.const)) errors.push(`${path}: expected ${JSON.stringify(schema.const)}`);
    if (schema.enum !== undefined && !schema.enum.some((e) => deepEqual(e, value))) errors.push(`${path}: not one of ${JSON.stringify(schema.enum)}`);
    if (typeof value === 'number') {
      if (schema.minimum !== undefined && value < schema.minimum) errors.push(`${path}: below ${schema.minimum}`);
      if (schema.maximum !== undefined && value > schema.maximum) errors.push(`${path}: above ${schema.maximum}`);
    }
    if (schema.minLength !== undefined && typeof value === 'string' && [...value].length < schema.minLength) errors.push(`${path}: shorter than ${schema.minLength}`);
    if (schema.format !== undefined) {
      const f = schema.format;
      if (f in formatRanges) {
        if (typeof value === 'number') {
          const [lo, hi] = formatRanges[f];
          if (!Number.isInteger(value) || value < lo || value > hi) errors.push(`${path}: not a ${f}`);
        }
      } else if (f === 'double') {
        // any JSON number
      } else if (f === 'uri') {
        if (typeof value === 'string' && !URL.canParse(value)) errors.push(`${path}: not a URI`);
      } else {
        throw new Error(`unsupported format "${f}" at ${path}`);
      }
    }
    if (isObject(value)) {
      for (const key of schema.required ?? []) if (!(key in value)) errors.push(`${path}: missing required "${key}"`);
      for (const [key, sub] of Object.entries(schema.properties ?? {})) {
        evaluated.add(key);
        if (key in value) errors.push(...this.#validatePosition(sub, value[key], `${path}.${key}`, ctx).errors);
      }
      if (schema.additionalProperties !== undefined) {
        for (const key of Object.keys(value)) {
          if (schema.properties && key in schema.properties) continue;
          evaluated.add(key);
          if (schema.additionalProperties === false) errors.push(`${path}.${key}: not allowed`);
          else if (schema.additionalProperties !== true) errors.push(...this.#validatePosition(schema.additionalProperties, value[key], `${path}.${key}`, ctx).errors);
        }
      }
      if (schema.unevaluatedProperties !== undefined) {
        // The schema only ever says `true`: whatever is left is allowed.
        if (schema.unevaluatedProperties !== true) throw new Error(`unsupported unevaluatedProperties at ${path}`);
        for (const key of Object.keys(value)) evaluated.add(key);
      }
    }
    if (Array.isArray(value) && schema.items !== undefined) {
      value.forEach((item, i) => errors.push(...this.#validatePosition(schema.items, item, `${path}[${i}]`, ctx).errors));
    }
    for (const sub of schema.allOf ?? []) merge(this.#validate(sub, value, path, ctx));
    if (schema.anyOf) {
      const results = schema.anyOf.map((sub) => this.#validate(sub, value, path, ctx));
      const passing = results.filter((r) => r.errors.length === 0);
      if (passing.length === 0) errors.push(`${path}: matches no branch of anyOf (${results.map((r) => r.errors[0]).join('; ')})`);
      for (const r of passing) { for (const k of r.evaluated) evaluated.add(k); described ||= r.described; }
    }
    if (schema.oneOf) {
      const results = schema.oneOf.map((sub) => this.#validate(sub, value, path, ctx));
      const passing = results.filter((r) => r.errors.length === 0);
      if (passing.length !== 1) errors.push(`${path}: matches ${passing.length} branches of oneOf (${results.map((r) => r.errors[0] ?? 'ok').join('; ')})`);
      else { for (const k of passing[0].evaluated) evaluated.add(k); described ||= passing[0].described; }
    }
    if (schema.not !== undefined && this.#validate(schema.not, value, path, { ...ctx, closed: false }).errors.length === 0) errors.push(`${path}: matches a schema it must not`);
    return { errors, evaluated, described };
  }
}

// What our host dialect adds to ACP on purpose, each by name: the members
// closed checks accept beyond the schema, and the methods ACP does not have.
export const dialectAdditions = {
  // The prompt content the runtime takes: text blocks and our own resource links.
  initializePromptCapabilities: ['$.agentCapabilities.promptCapabilities.text', '$.agentCapabilities.promptCapabilities.resourceRidu'],
  // Session results also name the OpenCode session behind the ACP one.
  openCodeSessionId: ['$.openCodeSessionId'],
  // A loaded session is answered with its ACP id too, as a new one is.
  loadSessionId: ['$.sessionId'],
};

// Session updates of our dialect: the lifecycle and observability records
// beside ACP's own updates, with the type of each member they may carry.
const int = (v) => Number.isInteger(v);
const str = (v) => typeof v === 'string';
const observabilityMembers = {
  phase: str, status: str, reason: str, provider: str, model: str, errorClass: str, timingEvidence: str,
  assistantMessageIndex: int, stepIndex: int, startedAtMs: int, endedAtMs: int, attempt: int, durationMs: int,
  usage: (v) => isObject(v) && deepEqual(Object.keys(v).sort(), ['cacheReadTokens', 'cacheWriteTokens', 'inputTokens', 'outputTokens', 'reasoningTokens', 'totalTokens'])
    && Object.values(v).every((n) => int(n) && n >= 0),
};
export const dialectUpdates = {
  assistant_message_lifecycle: observabilityMembers,
  model_step_lifecycle: observabilityMembers,
  model_retry: observabilityMembers,
  opencode_compaction: observabilityMembers,
  tool_execution_lifecycle: {
    schema: (v) => v === 'ravo.tool_execution_lifecycle', version: (v) => v === 1, toolCallId: str, status: str, phase: str,
    execution: () => true, toolTerminal: () => true,
  },
};
const dialectRequired = { tool_execution_lifecycle: ['schema', 'version', 'toolCallId', 'status'] };

function checkDialectUpdate(params) {
  const errors = [];
  if (!isObject(params) || !str(params.sessionId)) return ['params.sessionId: must be a string'];
  const { sessionUpdate, ...members } = params.update;
  for (const key of Object.keys(params)) if (!['sessionId', 'update'].includes(key)) errors.push(`params.${key}: not described`);
  for (const [key, value] of Object.entries(members)) {
    const ok = dialectUpdates[sessionUpdate][key];
    if (!ok) errors.push(`update.${key}: not part of ${sessionUpdate}`);
    else if (!ok(value)) errors.push(`update.${key}: ${JSON.stringify(value)} is not valid here`);
  }
  for (const key of dialectRequired[sessionUpdate] ?? []) if (!(key in members)) errors.push(`update.${key}: missing`);
  return errors;
}

// The token usage of a prompt result.
const usageKeys = ['cachedReadTokens', 'inputTokens', 'outputTokens', 'thoughtTokens', 'totalTokens'];
function checkPromptUsage(usage) {
  if (!isObject(usage) || !deepEqual(Object.keys(usage).sort(), usageKeys)) return [`result.usage: must have exactly ${usageKeys.join(', ')}`];
  return Object.entries(usage).filter(([, n]) => !int(n) || n < 0).map(([k]) => `result.usage.${k}: must be a non-negative integer`);
}

// The `data` of errors during a prompt turn (acpPromptErrorData).
const promptErrorMembers = {
  kind: (v) => ['opencode_prompt_error', 'opencode_continuation_incomplete', 'opencode_retry_exhausted'].includes(v),
  phase: (v) => str(v) && v !== '', runtime: (v) => v === 'opencode', code: str, accountAction: str, openCodeSessionId: str, modelId: str,
  statusCode: int, retryable: (v) => typeof v === 'boolean', retryAttempts: int, totalAttempts: int, requestId: str,
  userActions: (v) => Array.isArray(v) && v.every(str), lastEventType: str, lastToolCallId: str, lastToolStatus: str, lastToolKind: str,
  continuation: isObject,
};
export function checkPromptErrorData(data) {
  const errors = [];
  if (!isObject(data)) return ['error.data: not an object'];
  for (const [key, value] of Object.entries(data)) {
    if (!promptErrorMembers[key]) errors.push(`error.data.${key}: not part of acpPromptErrorData`);
    else if (!promptErrorMembers[key](value)) errors.push(`error.data.${key}: ${JSON.stringify(value)} is not valid here`);
  }
  for (const key of ['kind', 'phase', 'runtime']) if (!(key in data)) errors.push(`error.data.${key}: missing`);
  return errors;
}

// The `data` of start-up and recovery errors (acpZuvErrorData).
export function checkZuvErrorData(data) {
  const errors = [];
  if (!isObject(data)) return ['error.data: not an object'];
  for (const key of Object.keys(data)) if (!['kind', 'phase', 'retryable', 'cause', 'cause_kind'].includes(key)) errors.push(`error.data.${key}: not part of acpZuvErrorData`);
  for (const key of ['kind', 'phase']) if (typeof data[key] !== 'string' || data[key] === '') errors.push(`error.data.${key}: must be a non-empty string`);
  if (typeof data.retryable !== 'boolean') errors.push('error.data.retryable: must be a boolean, always written');
  for (const key of ['cause', 'cause_kind']) if (key in data && (typeof data[key] !== 'string' || data[key] === '')) errors.push(`error.data.${key}: a non-empty string when present`);
  return errors;
}

// Checks every line an agent wrote. `methodOf(id)` names the method of the
// request a response answers. Returns the list of problems, each naming the
// line.
export function checkAgentLines(schema, lines, methodOf) {
  const problems = [];
  const agentMessage = schema.schema.anyOf.find((branch) => branch.title === 'Agent');
  lines.forEach((line, n) => {
    const where = `line ${n + 1} ${line.slice(0, 200)}`;
    let message;
    try { message = JSON.parse(line); } catch (e) { problems.push(`${where}: not JSON (${e.message})`); return; }
    for (const e of schema.check(agentMessage, message)) problems.push(`${where}: ${e}`);
    if ('error' in message) {
      if ('result' in message) problems.push(`${where}: both result and error`);
      for (const e of schema.check('Error', message.error, { closed: true, allowed: ['$.data'] })) problems.push(`${where}: ${e}`);
      // Errors of a running turn carry the prompt error record; start-up and
      // recovery errors (a turn's resume_failed included) the shorter one.
      const data = message.error?.data;
      const check = str(data?.kind) && data.kind.startsWith('opencode_') ? checkPromptErrorData : checkZuvErrorData;
      if (data !== undefined) for (const e of check(data)) problems.push(`${where}: ${e}`);
      return;
    }
    if ('result' in message) {
      const method = methodOf(message.id);
      const typed = {
        initialize: ['InitializeResponse', dialectAdditions.initializePromptCapabilities],
        'session/new': ['NewSessionResponse', dialectAdditions.openCodeSessionId],
        'session/load': ['LoadSessionResponse', [...dialectAdditions.openCodeSessionId, ...dialectAdditions.loadSessionId]],
      }[method];
      if (typed) {
        for (const e of schema.check(typed[0], message.result, { closed: true, allowed: typed[1] })) problems.push(`${where}: ${e}`);
        if (method !== 'initialize') {
          for (const key of ['sessionId', 'openCodeSessionId']) if (typeof message.result[key] !== 'string') problems.push(`${where}: ${key} must be a string`);
        }
      } else if (method === 'session/prompt' || method === '_session/continue') {
        // ACP's prompt response, with the turn's token usage beside the stop reason.
        const { usage, ...response } = message.result ?? {};
        for (const e of schema.check('PromptResponse', response, { closed: true })) problems.push(`${where}: ${e}`);
        if (usage !== undefined) for (const e of checkPromptUsage(usage)) problems.push(`${where}: ${e}`);
      } else if (method === 'session/set_model') {
        // Not an ACP v1 method: our dialect answers it with an empty object.
        if (!deepEqual(message.result, {})) problems.push(`${where}: session/set_model must answer {}`);
      } else {
        problems.push(`${where}: a result for ${method ?? 'an unknown request'}, which this check does not know`);
      }
      return;
    }
    if (message.method === 'session/update') {
      const update = message.params?.update;
      if (isObject(update) && Object.hasOwn(dialectUpdates, update.sessionUpdate)) {
        for (const e of checkDialectUpdate(message.params)) problems.push(`${where}: ${e}`);
        return;
      }
      // A tool's kind is the OpenCode tool's own name ("bash", "apply_patch"),
      // which the host shows; ACP's closed list of kinds does not name them.
      let params = message.params;
      if (isObject(update) && ['tool_call', 'tool_call_update'].includes(update.sessionUpdate) && 'kind' in update) {
        if (!str(update.kind) || update.kind === '') problems.push(`${where}: update.kind: must be a non-empty string`);
        params = { ...params, update: { ...update, kind: 'other' } };
      }
      for (const e of schema.check('SessionNotification', params, { closed: true })) problems.push(`${where}: ${e}`);
      return;
    }
    problems.push(`${where}: neither a response nor a session/update notification`);
  });
  return problems;
}
