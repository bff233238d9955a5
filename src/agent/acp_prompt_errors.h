// What the host learns when a prompt turn fails: a readable message and a
// structured record of where the turn failed, what the agent was doing
// last, whether a retry makes sense, what the user could do about it, and,
// for a compaction that stopped half way, the cursor to resume it with. Also
// the one standard-error line written for event-stream failures, with its
// runtime-log record; every text that comes from upstream is redacted.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "agent/runtime_log.h"
#include "core/error.h"
#include "core/json.h"
#include "opencode/opencode_client.h"
#include "opencode/opencode_event_types.h"

namespace ravo::agent {

inline constexpr std::string_view kPromptErrorKind = "opencode_prompt_error";
inline constexpr std::string_view kContinuationIncompleteKind = "opencode_continuation_incomplete";
inline constexpr std::string_view kRetryExhaustedKind = "opencode_retry_exhausted";
inline constexpr std::string_view kContinuationIncompleteCode = "OPENCODE_COMPACTION_CONTINUATION_INCOMPLETE";
inline constexpr std::string_view kPromptErrorFallbackMessage =
    "opencode prompt failed before returning a structured error";
inline constexpr std::string_view kEventStreamNoMessage =
    "opencode event stream failed without a structured error message";

// The `data` of an error answered during a prompt turn. Empty members are
// left out of the JSON; `retryable` only when set.
struct acpPromptErrorData {
  std::string kind;
  std::string phase;
  std::string runtime;
  std::string code;
  std::string accountAction;
  std::string openCodeSessionId;
  std::string modelId;
  int64_t statusCode = 0;
  std::optional<bool> retryable;
  int64_t retryAttempts = 0;
  int64_t totalAttempts = 0;
  std::string requestId;
  std::vector<std::string> userActions;
  std::string lastEventType;
  std::string lastToolCallId;
  std::string lastToolStatus;
  std::string lastToolKind;
  std::optional<opencode::openCodeContinuation> continuation;
};
Json encodeACPPromptErrorData(const acpPromptErrorData& data);
// The cursor as the host sends it back with `_session/continue`.
Json encodeOpenCodeContinuation(const opencode::openCodeContinuation& cursor);

// An ACP error of a failed turn; `data` is absent without a builder.
struct acpPromptErrorResult {
  int code = 0;
  std::string message;
  std::optional<acpPromptErrorData> data;
};

// Gathers the error record over a turn: the stream task reports events and
// tools, the prompt task reports errors and takes results.
class acpPromptErrorBuilder {
 public:
  explicit acpPromptErrorBuilder(std::string openCodeSessionID);

  // The ACP update type last sent ("agent_message_chunk", "done", …); an
  // empty type changes nothing.
  void observeEvent(std::string_view eventType);
  void observeTool(const opencode::openCodeMappedToolEvent& tool);
  // Picks up the continuation cursor or the exhausted retries a stream
  // error carries; other errors change nothing.
  void observeOpenCodeSessionError(const Error* err, std::string_view modelID);

  // The error to answer with. Works on a copy: later updates do not change
  // a result already taken.
  acpPromptErrorResult result(int code, std::string_view phase, std::string_view message) const;

  acpPromptErrorData snapshot() const;

 private:
  mutable std::mutex mu_;
  acpPromptErrorData data_;
};

// `builder` may be null: then the result has the code and message only.
acpPromptErrorResult promptErrorResult(const acpPromptErrorBuilder* builder, int code, std::string_view phase,
                                       std::string_view message);

// Billing failures: the upstream status message an error carries, or else
// its text, names an insufficient balance.
bool isInsufficientBalanceMessage(std::string_view text);
bool isInsufficientBalanceError(const Error& err);

// "prefix: text" of the error's trimmed text; the text alone for an empty
// prefix; empty without an error, for an empty text, or for a text ending
// in ":" (a wrapper with nothing behind it says nothing).
std::string promptErrorMessage(std::string_view prefix, const Error* err);

// The host-facing message of an event-stream failure, with the event type,
// session and upstream request id when the error knows them.
std::string openCodeEventStreamPromptErrorMessage(const Error& err);

// For an event-stream diagnostic error: records the failure in the runtime
// log and, when `diagnostics` is given, writes the one-line
// "opencode_event_stream_failure:" summary. Other errors write nothing.
void writeOpenCodeEventStreamFailureDiagnostic(std::ostream* diagnostics, const agentRuntimeLogger* logger,
                                               const std::string& acpSessionID,
                                               const std::string& openCodeSessionID, std::string_view phase,
                                               const Error& err);

}  // namespace ravo::agent
