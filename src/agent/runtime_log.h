// The agent runtime log: JSON Lines records in logs/agent-runtime.jsonl under
// the state directory, kept so that an event-stream failure can be examined
// after the run and matched to the host's run. Every credential is redacted
// before a record is written; logging never fails the runtime.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace ravo::agent {

inline constexpr int64_t kRuntimeLogErrorMessageBytes = 1024;
inline constexpr int64_t kRuntimeLogRawPayloadBytes = 4096;
inline constexpr int64_t kStreamFailureSummaryBytes = 512;

// One record; empty optional members are left out.
struct agentRuntimeLogEvent {
  std::string ts;
  std::string level;  // "info" or "error"
  std::string event;
  std::string runtime = "opencode";
  std::string acpSessionId;
  std::string opencodeSessionId;
  std::string mireloRunId;
  std::string mireloSessionId;
  std::string mireloRunAttempt;
  std::string phase;
  std::string opencodeEventType;
  std::string requestId;
  std::string errorMessage;
  std::string rawPayload;
  bool payloadTruncated = false;
};
Json encodeAgentRuntimeLogEvent(const agentRuntimeLogEvent& event);

// Appends `record` and a newline with one write to a file opened for
// appending (0600, in a 0700 directory), so concurrent runs interleave whole
// lines. Reports whether the line was written.
bool appendJSONL(const std::string& path, const Json& record);

// The host's run identity as the session record carries it.
struct runtimeLogHostRun {
  std::string runID;
  std::string sessionID;
  std::string runAttempt;
};

// What a failure record takes from an event-stream diagnostic error.
struct eventStreamDiagnosticDetails {
  std::string eventType;
  std::string raw;  // the raw event
};

struct streamFailureLogResult {
  std::string logPath;  // empty when nothing was written
  std::string summary;  // the raw payload sanitised to 512 bytes, for standard error
};

class agentRuntimeLogger {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // An empty path logs nothing.
  explicit agentRuntimeLogger(std::string path, Clock now = std::chrono::system_clock::now);

  const std::string& path() const { return path_; }

  void logOpenCodeSessionCreated(const std::string& acpSessionID, const std::string& openCodeSessionID,
                                 const runtimeLogHostRun& run) const;
  // `diagnostic` is given when the failure is an event-stream diagnostic error.
  streamFailureLogResult logOpenCodeEventStreamFailure(const std::string& acpSessionID,
                                                       const std::string& openCodeSessionID, std::string_view phase,
                                                       const Error* err, std::string_view raw,
                                                       const eventStreamDiagnosticDetails* diagnostic = nullptr) const;

 private:
  std::string now() const;

  std::string path_;
  Clock now_;
};

// The logger of the state directory; without one, a logger with no path.
agentRuntimeLogger newDefaultAgentRuntimeLogger();

}  // namespace ravo::agent
