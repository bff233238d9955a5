/*
 * Turns a prompt or continuation message into a running prompt task, or into an error to answer at
 * once. The params are decoded, then checked against the method, then against the runtime's
 * sessions, and only after that is the prompt started, so a rejected message starts nothing. The
 * first failing step decides the error. Once the task has been started, the answer belongs to it
 * and the dispatcher reports no error.
 */
#include "agent/acp_prompt_dispatch.h"

#include "agent/acp_sessions.h"
#include "core/json.h"

namespace ravo::agent {
namespace {

Status decodeContentBlock(const Json& value, acpContentBlock& out) {
  RAVO_ASSIGN_OR_RETURN(auto reader, JsonObjectReader::Open(value, "acpContentBlock"));
  RAVO_TRY(reader.String("type", out.type));
  RAVO_TRY(reader.String("text", out.text));
  RAVO_TRY(reader.String("uri", out.uri));
  return {};
}

Status decodeContinuation(const Json& value, opencode::openCodeContinuation& out) {
  RAVO_ASSIGN_OR_RETURN(auto reader, JsonObjectReader::Open(value, "openCodeContinuation"));
  RAVO_TRY(reader.Int64("version", out.version));
  RAVO_TRY(reader.String("userMessageId", out.userMessageId));
  RAVO_TRY(reader.String("assistantMessageId", out.assistantMessageId));
  RAVO_TRY(reader.Bool("toolResultsCommitted", out.toolResultsCommitted));
  return {};
}

// Fills `out` as it goes, so after a failure it may be partly filled; the caller then drops it.
Status decodePromptParams(const Json& doc, acpSessionPromptParams& out) {
  RAVO_ASSIGN_OR_RETURN(auto reader, JsonObjectReader::Open(doc, "acpSessionPromptParams"));
  RAVO_TRY(reader.String("sessionId", out.sessionId));
  // The prompt may be left out here. Whether an empty one is acceptable depends on the method,
  // which this decoder does not know.
  if (const Json* blocks = reader.Member("prompt")) {
    if (!blocks->is_array()) return Fail("prompt is not a list");
    for (const Json& block : *blocks) {
      // JSON null in a list of records decodes as an empty record.
      acpContentBlock decoded;
      if (!block.is_null()) RAVO_TRY(decodeContentBlock(block, decoded));
      out.prompt.push_back(std::move(decoded));
    }
  }
  if (const Json* cursor = reader.Member("continuation")) {
    opencode::openCodeContinuation decoded;
    RAVO_TRY(decodeContinuation(*cursor, decoded));
    out.continuation = std::move(decoded);
  }
  return {};
}

}  // namespace

// Absent params are an error, but a literal JSON null decodes as an empty record. Every failure
// gives the same code and message; the decoder's own error text is not passed on.
acpCallResult<acpSessionPromptParams> decodeACPSessionPromptParams(const std::optional<std::string>& params) {
  auto invalid = [] { return acpFail(kACPInvalidParamsCode, kACPInvalidParamsMessage); };
  if (!params) return invalid();
  auto doc = ParseJSON(*params);
  if (!doc) return invalid();
  acpSessionPromptParams out;
  if (!doc->is_null() && !decodePromptParams(*doc, out)) return invalid();
  return out;
}

std::optional<acpCallError> checkNativeContinuation(std::string_view method, const acpSessionPromptParams& params) {
  const bool continuing = method == kACPContinueMethod;
  // Cursor and method must agree both ways: a cursor sent with `session/prompt` is refused just as
  // its absence from `_session/continue` is.
  bool valid = params.continuation.has_value() == continuing;
  if (valid && continuing) {
    const auto& cursor = *params.continuation;
    // A continuation needs both message ids and committed tool results, and it must bring no
    // prompt blocks. A version 1 cursor with ids "u1" and "a1" passes when its results are
    // committed, but fails once a single block is added.
    valid = cursor.version == 1 && cursor.toolResultsCommitted && !cursor.userMessageId.empty() &&
            !cursor.assistantMessageId.empty() && params.prompt.empty();
  }
  if (valid) return std::nullopt;
  return acpCallError{kACPInvalidParamsCode, "invalid native continuation cursor", std::nullopt};
}

std::optional<acpCallError> dispatchPrompt(acpRuntime& runtime, const acpMessage& message) {
  // Comes first, so before `initialize` even malformed params get the invalid-request error.
  if (!runtime.initialized)
    return acpCallError{kACPInvalidRequestCode, "initialize must be called before session methods", std::nullopt};
  auto params = decodeACPSessionPromptParams(message.params);
  if (!params) return params.error();
  if (auto wrong = checkNativeContinuation(message.method, *params)) return wrong;
  if (auto wrong = checkACPSessionID(runtime, params->sessionId)) return wrong;

  // Derived from the bridge's context, so the end of the bridge also ends the prompt, while
  // `cancel` ends this prompt alone.
  auto [promptCtx, cancel] = Context::WithCancel(runtime.bridgeCtx);
  auto started = runtime.startPrompt(params->sessionId, cancel);
  if (!started) {
    // No task will own this context, so it is cancelled here before the error is returned.
    cancel();
    return started.error();
  }
  // The session id is copied, while the prompt and cursor are moved; `params` must not be read for
  // them afterwards. The task receives the same context that `cancel` ends.
  runtime.startPromptTask(acpPromptRequest{.id = message.id,
                                           .method = message.method,
                                           .acpSessionID = params->sessionId,
                                           .prompt = std::move(params->prompt),
                                           .continuation = std::move(params->continuation),
                                           .ctx = promptCtx,
                                           .started = std::move(*started)});
  // No error means that the task now owes the host the answer; answering here too would reply
  // twice to one id.
  return std::nullopt;
}

}  // namespace ravo::agent
