// What one OpenCode event means to the agent bridge: the tool call updates
// and the observability records the event mapper and the lifecycle tracker
// produce, and the ACP notifications are built from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "opencode/opencode_usage.h"

namespace ravo::opencode {

// One state of a tool call, or of a permission request tied to one.
struct openCodeMappedToolEvent {
  std::string ID;      // tool call id
  std::string Title;
  std::string Kind;    // tool name, or permission name
  std::string Status;  // "pending", "in_progress", "completed" or "failed"
  std::optional<Json> RawInput;
  std::optional<Json> RawOutput;
  std::string Content;
  bool Update = false;  // an outcome or a change of an earlier call
  // The sanitised lifecycle object ("execution", "toolTerminal"); an empty
  // object when the call reported none.
  Json Lifecycle = Json::object();

  bool operator==(const openCodeMappedToolEvent&) const = default;
};

struct openCodeObservabilityRecord {
  std::string Kind;    // "assistant_message_lifecycle", "model_step_lifecycle", "model_retry", "opencode_compaction"
  std::string Phase;
  std::string Status;  // "running", "completed", "failed" or "cancelled"
  std::string Reason;
  std::string Provider;
  std::string Model;
  std::string ErrorClass;
  int AssistantMessageIndex = 0;
  int StepIndex = 0;
  int64_t StartedAtMs = 0;
  int64_t EndedAtMs = 0;
  std::optional<int64_t> DurationMs;
  std::string TimingEvidence;
  int RetryAttempt = 0;
  std::optional<openCodeUsage> Usage;

  bool operator==(const openCodeObservabilityRecord&) const = default;
};

struct openCodeObservabilityBatch {
  std::vector<openCodeObservabilityRecord> Records;

  bool empty() const { return Records.empty(); }
  bool operator==(const openCodeObservabilityBatch&) const = default;
};

// A permission request of OpenCode and the reply the auto-policy gives it:
// "once" for a request tied to a tool call, "reject" for any other.
struct openCodePermissionRequest {
  std::string SessionID;
  std::string RequestID;
  std::string MessageID;
  std::string Reply;
  std::optional<openCodeMappedToolEvent> Tool;  // the pending tool call it holds up

  bool operator==(const openCodePermissionRequest&) const = default;
};

// A question OpenCode asks the user; the runtime rejects every one.
struct openCodeQuestionRequest {
  std::string SessionID;
  std::string RequestID;

  bool operator==(const openCodeQuestionRequest&) const = default;
};

// An assistant message starting or ending, with OpenCode's raw times.
struct openCodeAssistantMessageSignal {
  std::string MessageID;
  std::string Phase;   // "start" or "end"
  std::string Status;  // "running", "completed", "failed" or "cancelled"
  std::string Provider;
  std::string Model;
  std::string ErrorClass;
  int64_t StartedAtMs = 0;  // time.created as OpenCode wrote it, 0 when absent
  int64_t EndedAtMs = 0;    // time.completed likewise
  std::string TimingSource;  // "source_timestamp" or "bridge_observed"

  bool operator==(const openCodeAssistantMessageSignal&) const = default;
};

// A model step starting or ending.
struct openCodeModelStepSignal {
  std::string MessageID;
  std::string Phase;  // "start" or "end"
  std::string Status;
  std::string Reason;
  std::optional<openCodeUsage> Usage;

  bool operator==(const openCodeModelStepSignal&) const = default;
};

// One OpenCode event as the agent bridge sees it: what to show, what to do
// and what to record. Everything is empty unless the event says otherwise.
struct openCodeMappedEvent {
  std::string SessionID;  // empty on the turn-ending events of session.idle and session.status
  std::string MessageID;
  std::string ParentID;
  std::string Role;     // "user" or "assistant", from message updates only
  std::string Text;     // new answer text
  std::string Thought;  // new reasoning text
  std::optional<openCodeMappedToolEvent> Tool;
  std::optional<openCodePermissionRequest> permission;
  std::optional<openCodeQuestionRequest> question;
  std::optional<openCodeAssistantMessageSignal> assistantSignal;
  std::optional<openCodeModelStepSignal> stepSignal;
  openCodeObservabilityBatch observability;
  bool compactionContinuation = false;
  bool stepStart = false;
  bool stepDone = false;      // the step's reason ends the turn
  bool stepFinished = false;
  std::string stepReason;     // lower-cased and trimmed
  bool partEvent = false;     // part activity with nothing to show
  bool activity = false;      // session activity with nothing to show
  int retryAttempt = 0;
  std::string retryMessage;
  bool Done = false;
  std::string StopReason;  // "end_turn" or "cancelled" with Done or stepDone
  std::optional<openCodeUsage> Usage;

  bool operator==(const openCodeMappedEvent&) const = default;
};

}  // namespace ravo::opencode
