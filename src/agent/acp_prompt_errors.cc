#include "agent/acp_prompt_errors.h"

#include <fmt/format.h>

#include "runtime/diagnostic_redaction.h"
#include "core/text.h"
#include "opencode/opencode_event_mapper.h"
#include "opencode/opencode_prompt_loop.h"

namespace ravo::agent {

Json encodeOpenCodeContinuation(const opencode::openCodeContinuation& cursor) {
  Json out = Json::object();
  out["version"] = cursor.version;
  out["userMessageId"] = cursor.userMessageId;
  out["assistantMessageId"] = cursor.assistantMessageId;
  out["toolResultsCommitted"] = cursor.toolResultsCommitted;
  return out;
}

// Kind, phase and runtime are written even when empty. Empty texts and zero counts are dropped, so
// a missing `statusCode` means that none is known.
Json encodeACPPromptErrorData(const acpPromptErrorData& d) {
  Json out = Json::object();
  auto text = [&](const char* key, const std::string& value) {
    if (!value.empty()) out[key] = value;
  };
  auto count = [&](const char* key, int64_t value) {
    if (value != 0) out[key] = value;
  };
  out["kind"] = d.kind;
  out["phase"] = d.phase;
  out["runtime"] = d.runtime;
  text("code", d.code);
  text("accountAction", d.accountAction);
  text("openCodeSessionId", d.openCodeSessionId);
  text("modelId", d.modelId);
  count("statusCode", d.statusCode);
  // Tests whether a value is set, not the value itself, so an explicit false still reaches the
  // host.
  if (d.retryable) out["retryable"] = *d.retryable;
  count("retryAttempts", d.retryAttempts);
  count("totalAttempts", d.totalAttempts);
  text("requestId", d.requestId);
  if (!d.userActions.empty()) out["userActions"] = d.userActions;
  text("lastEventType", d.lastEventType);
  text("lastToolCallId", d.lastToolCallId);
  text("lastToolStatus", d.lastToolStatus);
  text("lastToolKind", d.lastToolKind);
  if (d.continuation) out["continuation"] = encodeOpenCodeContinuation(*d.continuation);
  return out;
}

// Starts with the general kind; a later session error may replace it with a more specific one. No
// lock is needed, as no other task can hold the object yet.
acpPromptErrorBuilder::acpPromptErrorBuilder(std::string openCodeSessionID) {
  data_.kind = kPromptErrorKind;
  data_.runtime = "opencode";
  data_.openCodeSessionId = std::move(openCodeSessionID);
}

void acpPromptErrorBuilder::observeEvent(std::string_view eventType) {
  if (eventType.empty()) return;
  std::lock_guard lock(mu_);
  data_.lastEventType = eventType;
}

// All tool fields are replaced together, empty ones included, so the record never mixes two tools.
// The event type is set as well, because a tool report is also the latest event.
void acpPromptErrorBuilder::observeTool(const opencode::openCodeMappedToolEvent& tool) {
  std::lock_guard lock(mu_);
  data_.lastEventType = tool.Update ? "tool_call_update" : "tool_call";
  data_.lastToolCallId = tool.ID;
  data_.lastToolStatus = tool.Status;
  data_.lastToolKind = tool.Kind;
}

// An incomplete continuation is looked for first and ends the call, so exhausted retries are
// considered only when the error carries no cursor. Each case writes its fields under one lock, so
// a concurrent snapshot sees all of them or none.
void acpPromptErrorBuilder::observeOpenCodeSessionError(const Error* err, std::string_view modelID) {
  if (!err) return;
  if (const auto* incomplete = err->As<opencode::openCodeContinuationIncomplete>()) {
    std::lock_guard lock(mu_);
    data_.kind = kContinuationIncompleteKind;
    data_.code = kContinuationIncompleteCode;
    data_.retryable = false;
    data_.continuation = incomplete->Continuation;
    return;
  }
  const auto* diagnostic = err->As<opencode::openCodeEventStreamDiagnosticError>();
  // A diagnostic error counts only if it carries session details that say the retries ran out.
  // Anything else leaves the record as it was.
  if (!diagnostic || !diagnostic->SessionError || !diagnostic->SessionError->RetryExhausted) return;
  const auto& details = *diagnostic->SessionError;
  std::lock_guard lock(mu_);
  data_.kind = kRetryExhaustedKind;
  data_.modelId = modelID;
  data_.statusCode = details.StatusCode;
  data_.retryable = false;
  data_.retryAttempts = details.RetryAttempts;
  data_.totalAttempts = details.TotalAttempts;
  data_.requestId = details.RequestID;
  data_.userActions = {"switch_model", "retry_later", "new_session"};
}

// Returns a copy made under the lock, which the caller can then read or change without holding it.
acpPromptErrorData acpPromptErrorBuilder::snapshot() const {
  std::lock_guard lock(mu_);
  return data_;
}

namespace {

// Text of only whitespace counts as no message, so the host does not receive an empty error.
std::string messageOrFallback(std::string_view message) {
  std::string trimmed = Trim(message);
  if (trimmed.empty()) return std::string(kPromptErrorFallbackMessage);
  return trimmed;
}

bool endsWithColon(std::string_view text) { return !text.empty() && text.back() == ':'; }

}  // namespace

// Takes its copy through `snapshot()`, which locks the mutex itself; holding the lock here would
// deadlock, since `std::mutex` is not recursive. The phase and billing changes stay in the copy.
// With a cursor whose tool results are committed, the phase becomes "post_tool_resume" whatever
// the caller passed.
acpPromptErrorResult acpPromptErrorBuilder::result(int code, std::string_view phase, std::string_view message) const {
  acpPromptErrorData data = snapshot();
  data.phase = phase;
  // A turn that stopped with tool work outstanding is reported by how far
  // the tools got, whichever step noticed it.
  if (data.continuation) data.phase = data.continuation->toolResultsCommitted ? "post_tool_resume" : "tool_outstanding";
  // Looks at the message as passed in, before any fallback replaces it. A match overrides a code
  // set earlier, such as that of an incomplete continuation, but leaves the kind alone.
  if (isInsufficientBalanceMessage(message)) {
    data.code = "insufficient_balance";
    data.accountAction = "recharge";
  }
  return {code, messageOrFallback(message), std::move(data)};
}

acpPromptErrorResult promptErrorResult(const acpPromptErrorBuilder* builder, int code, std::string_view phase,
                                       std::string_view message) {
  if (builder) return builder->result(code, phase, message);
  return {code, messageOrFallback(message), std::nullopt};
}

bool isInsufficientBalanceMessage(std::string_view text) {
  // The needles are lower case and are sought in lowered text, so "Insufficient Balance" matches
  // anywhere in a longer message. A new needle must be lower case too.
  std::string lower = ToLower(text);
  for (std::string_view needle : {"insufficient_balance", "insufficient wallet balance", "insufficient balance"})
    if (lower.find(needle) != std::string::npos) return true;
  return false;
}

bool isInsufficientBalanceError(const Error& err) {
  // When the error carries an upstream status, only that message decides; the outer text is not
  // searched as well.
  if (const auto* upstream = err.As<opencode::openCodeUpstreamStatusError>())
    return isInsufficientBalanceMessage(upstream->Message);
  return isInsufficientBalanceMessage(err.Message());
}

// The colon test runs on trimmed text, so "request failed: " yields nothing, while "reset" with
// the prefix "stream" yields "stream: reset". Callers treat the empty result as a sign to use
// their own fallback.
std::string promptErrorMessage(std::string_view prefix, const Error* err) {
  if (!err) return "";
  std::string text = Trim(err->Message());
  if (text.empty() || endsWithColon(text)) return "";
  if (prefix.empty()) return text;
  return fmt::format("{}: {}", prefix, text);
}

// Text and details are gathered separately, so either may be missing. A `session.error` for
// session "s1" with text "boom" and no request id gives "opencode event stream: boom
// (event=session.error, session=s1)". With no text the fixed sentence takes its place, still
// followed by the details there are.
std::string openCodeEventStreamPromptErrorMessage(const Error& err) {
  const auto* diagnostic = err.As<opencode::openCodeEventStreamDiagnosticError>();
  if (!diagnostic) {
    std::string message = promptErrorMessage("opencode event stream", &err);
    return message.empty() ? std::string(kEventStreamNoMessage) : message;
  }
  std::vector<std::string> details;
  if (std::string eventType = Trim(diagnostic->EventType); !eventType.empty()) details.push_back("event=" + eventType);
  if (std::string session = Trim(diagnostic->SessionID); !session.empty()) details.push_back("session=" + session);
  if (std::string request = extractOpenCodeDiagnosticRequestID(diagnostic->Raw); !request.empty())
    details.push_back("request=" + request);

  std::string message;
  // For this event the text comes from the sanitizer, which also receives the raw payload; other
  // events use the error's own message.
  if (diagnostic->EventType == "session.error") {
    std::string text = sanitizedOpenCodeDiagnosticMessage(&err, diagnostic->Raw, kRuntimeLogErrorMessageBytes);
    if (!text.empty() && !endsWithColon(text)) message = "opencode event stream: " + text;
  } else {
    message = promptErrorMessage("opencode event stream", &err);
  }
  std::string joined = fmt::format("{}", fmt::join(details, ", "));
  if (!message.empty()) return details.empty() ? message : fmt::format("{} ({})", message, joined);
  if (!details.empty()) return fmt::format("{} ({})", kEventStreamNoMessage, joined);
  return std::string(kEventStreamNoMessage);
}

// Works in two independent steps: the log record needs a logger, the printed line needs a stream.
// A null stream therefore still leaves the failure logged, and a null logger still allows the line
// to be printed, with its log shown as "unavailable".
void writeOpenCodeEventStreamFailureDiagnostic(std::ostream* diagnostics, const agentRuntimeLogger* logger,
                                               const std::string& acpSessionID,
                                               const std::string& openCodeSessionID, std::string_view phase,
                                               const Error& err) {
  const auto* diagnostic = err.As<opencode::openCodeEventStreamDiagnosticError>();
  if (!diagnostic) return;
  // The session named by the error wins; the caller's id is used only when the error has none.
  const std::string& session = diagnostic->SessionID.empty() ? openCodeSessionID : diagnostic->SessionID;
  streamFailureLogResult logged;
  if (logger) {
    eventStreamDiagnosticDetails details{.eventType = diagnostic->EventType, .raw = diagnostic->Raw};
    logged = logger->logOpenCodeEventStreamFailure(acpSessionID, session, phase, &err, diagnostic->Raw, &details);
  } else {
    // Without a logger the summary is made here, limited by `kStreamFailureSummaryBytes`, so the
    // printed line can still show the payload.
    logged.summary = sanitizeDiagnosticPayload(diagnostic->Raw, kStreamFailureSummaryBytes);
  }
  if (!diagnostics) return;
  // The message is sanitized and quoted, and the other values have control characters escaped, so
  // upstream text cannot break the record into several lines.
  std::string message = sanitizedOpenCodeDiagnosticMessage(&err, diagnostic->Raw, kRuntimeLogErrorMessageBytes);
  *diagnostics << fmt::format("opencode_event_stream_failure: phase={} session={} error={} log={} raw={}\n",
                              EscapeControls(phase), EscapeControls(session), Quote(message),
                              logged.logPath.empty() ? "unavailable" : EscapeControls(logged.logPath),
                              logged.summary.empty() ? "<empty>" : EscapeControls(logged.summary));
  // Pushes the line out at once, so it is not left in the buffer if the process ends soon after
  // the failure.
  diagnostics->flush();
}

}  // namespace ravo::agent
