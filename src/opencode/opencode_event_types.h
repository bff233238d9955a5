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

}  // namespace ravo::opencode
