// Turns each event of OpenCode's "/event" stream, live or replayed, into one
// openCodeMappedEvent for the prompt event loop. The mapper keeps the state
// of one prompt stream: what each part has already shown (so repeated
// snapshots become deltas), which parts are text, reasoning or tools, the
// open permission requests, and where a compaction stands.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "core/error.h"
#include "core/json.h"
#include "opencode/opencode_event_types.h"

namespace ravo::opencode {

// Retry bookkeeping OpenCode attaches to a session error once it gave up.
struct openCodeSessionErrorDetails {
  int64_t StatusCode = 0;
  bool RetryExhausted = false;
  int64_t RetryAttempts = 0;
  int64_t TotalAttempts = 0;
  std::string RequestID;

  bool operator==(const openCodeSessionErrorDetails&) const = default;
};

// Payload of an error that ends the event stream. The error's cause, when it
// has one, is the failure itself; its text is that cause's text.
struct openCodeEventStreamDiagnosticError {
  std::string SessionID;
  std::string EventType;
  std::string Raw;  // the event's bytes
  std::optional<openCodeSessionErrorDetails> SessionError;
};

// Payload of a retry status OpenCode should not keep retrying (billing,
// authentication): its text is the status message.
struct openCodeUpstreamStatusError {
  std::string Message;
};

// An error carrying openCodeEventStreamDiagnosticError: with a cause, the
// text is the cause's and the cause stays in the chain; without one it is
// "opencode event stream error".
Error newOpenCodeEventStreamDiagnosticError(const std::optional<Error>& cause, openCodeEventStreamDiagnosticError diag);

// The retry details of a session error's `properties`, present only when
// OpenCode reports its retries exhausted with well-formed counts.
std::optional<openCodeSessionErrorDetails> decodeOpenCodeSessionErrorDetails(const Json& properties);

// "rate_limited", "timeout", "upstream_error", "other", or empty for no error.
std::string classifyOpenCodeError(std::string_view text);
// The end status of an assistant message from its finish value and raw error text.
std::string assistantMessageTerminalStatus(std::string_view finish, std::string_view errorText);
// "cancelled", "failed" or "completed" from a step's finish reason.
std::string modelStepTerminalStatus(std::string_view reason);
// A step that ended to run tools: the turn goes on after it.
bool openCodeStepRequiresContinuation(std::string_view reason);
// Retry messages that no retry can fix (billing, credentials, access).
bool shouldFailFastOpenCodeRetryStatus(std::string_view message);
// "completed", "cancelled", "failed", or `fallback` for anything else.
std::string normalizeLifecycleStatus(std::string_view value, std::string_view fallback);

// A tool part (`part` is the part object) as a tool call update; fails on a
// missing call id or an unknown status.
Result<openCodeMappedToolEvent> mapOpenCodeToolPart(const Json& part);

class openCodeEventMapper {
 public:
  explicit openCodeEventMapper(std::string sessionID) : sessionID_(std::move(sessionID)) {}

  // One event's bytes; an event with nothing for the bridge maps to an empty event.
  Result<openCodeMappedEvent> mapEvent(std::string_view event);

  // Whether a step-start or step-finish part was already handled, so a
  // replay after a reconnect does not report the step twice.
  bool hasSeenStepPart(const std::string& partID) const { return seenStepParts_.contains(partID); }

  // The part of `text` not yet shown for `partID`; remembers `text` as shown.
  std::string snapshotDelta(const std::string& partID, const std::string& text);

 private:
  enum class partKind { text, thought, tool };

  Result<openCodeMappedEvent> mapSessionStatus(const Json& props, std::string_view event);
  Result<openCodeMappedEvent> mapSessionError(const Json& props, std::string_view event);
  Result<openCodeMappedEvent> mapMessageUpdated(const Json& props);
  Result<openCodeMappedEvent> mapPartUpdated(const Json& props);
  Result<openCodeMappedEvent> mapPartDelta(const Json& props);
  Result<openCodeMappedEvent> mapPermissionAsked(const Json& props);
  Result<openCodeMappedEvent> mapPermissionUpdated(const Json& props);
  Result<openCodeMappedEvent> mapPermissionReplied(const Json& props);
  Result<openCodeMappedEvent> mapQuestionAsked(const Json& props);
  openCodeMappedEvent storePermission(openCodePermissionRequest request);
  // Event text for a reasoning or text part: the delta when given, else
  // what the full text adds.
  std::string partText(const std::string& partID, const std::string& delta, const std::string& text);
  bool otherSession(const std::string& sessionID) const { return !sessionID.empty() && sessionID != sessionID_; }

  std::string sessionID_;
  bool compacted_ = false;
  std::unordered_set<std::string> assistantMessageIDs_;
  std::string compactionContinuationAssistantMessageID_;
  std::unordered_map<std::string, partKind> partKinds_;
  std::unordered_map<std::string, std::string> partSnapshots_;
  std::unordered_set<std::string> seenStepParts_;
  std::unordered_map<std::string, openCodePermissionRequest> permissionRequests_;
  std::unordered_set<std::string> summaryReported_;
};

}  // namespace ravo::opencode
