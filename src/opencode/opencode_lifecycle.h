// How the model worked during one prompt. The lifecycle tracker turns the
// mapper's assistant-message and model-step signals into ordered
// observability records that travel with the mapped events; the prompt
// observability counts steps, retries and input growth over the whole
// prompt, with one trace span per step and per retry.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/trace.h"
#include "core/error.h"
#include "opencode/opencode_event_types.h"

namespace ravo::opencode {

// Milliseconds since the Unix epoch.
using openCodeClockMs = std::function<int64_t()>;
int64_t openCodeSystemNowMs();

// OpenCode's own times: 0 or less is unknown (now), small values are
// seconds, the rest milliseconds.
int64_t normalizeOpenCodeTimestampMs(int64_t value, int64_t nowMs);

class openCodeLifecycleTracker {
 public:
  explicit openCodeLifecycleTracker(openCodeClockMs now = openCodeSystemNowMs) : now_(std::move(now)) {}

  void observeAssistant(const openCodeAssistantMessageSignal& signal);
  void observeStep(const openCodeModelStepSignal& signal);
  void noteModelOutput(const std::string& messageID);
  void noteRetry(int attempt, const std::string& message);
  // Ends every message still open (the turn is over), in the order they began.
  void closeAll(const std::string& status);

  // The records made since the last call, in the order they were made.
  std::vector<openCodeObservabilityRecord> takeQueued() { return std::exchange(queued_, {}); }
  bool hasQueued() const { return !queued_.empty(); }

 private:
  struct messageState {
    int index = 0;
    int64_t startedAtMs = 0;
    std::string startEvidence;
    std::string provider;
    std::string model;
    bool ended = false;
    int nextStepIndex = 1;
    int activeStepIndex = 0;  // 0: no step open
    int64_t activeStepStartMs = 0;
    std::string activeStepEvidence;
  };

  messageState* ensureMessage(const std::string& id, int64_t startMs, const std::string& evidence,
                              const std::string& provider, const std::string& model);
  void openStep(messageState& m, int64_t atMs, const std::string& evidence);
  void finishStep(messageState& m, int64_t endMs, const std::string& status, const std::string& reason,
                  const std::optional<openCodeUsage>& usage);

  openCodeClockMs now_;
  std::map<std::string, messageState> messages_;
  int nextMessageIndex_ = 1;
  std::vector<openCodeObservabilityRecord> queued_;
};

// Counts of one prompt request, its continuation attempts included. Safe
// to use from the event loop's task and the prompt's task at once.
class openCodePromptObservability {
 public:
  // `trace` may be null: then nothing is recorded as spans.
  openCodePromptObservability(std::shared_ptr<agent::TraceContext> trace, std::string modelID)
      : trace_(std::move(trace)), modelID_(std::move(modelID)) {}

  // A retry attempt above 0 counts a retry, a finished step counts a step.
  void observe(const openCodeMappedEvent& event);
  // Takes the retry totals of a session error that exhausted its retries.
  void observeError(const Error& err);
  // Attributes for the end of the prompt span.
  agent::TraceAttributes traceAttrs() const;

 private:
  void countRetry(int attempt, const std::string& message);
  void countStep(const std::string& reason, const std::optional<openCodeUsage>& usage);
  agent::TraceAttributes spanBase() const;

  mutable std::mutex mu_;
  std::shared_ptr<agent::TraceContext> trace_;
  std::string modelID_;
  int64_t stepCount_ = 0;
  int64_t retryCount_ = 0;
  int64_t firstInputTokens_ = 0;
  int64_t maxInputTokens_ = 0;
  int64_t cumulativeInputTokens_ = 0;
  std::string lastRetryFingerprint_;
  int64_t consecutiveSameError_ = 0;
  int64_t maxConsecutiveSameError_ = 0;
  bool retryExhausted_ = false;
  int64_t totalAttempts_ = 0;
  int64_t statusCode_ = 0;
};

}  // namespace ravo::opencode
