/*
 * Builds JSON Lines records about an agent run and appends them to the log at the logger's path.
 * The log methods fill an agentRuntimeLogEvent, encodeAgentRuntimeLogEvent turns it into JSON, and
 * appendJSONL masks and writes the line. Failure text is cut to its byte limits before it enters
 * the event, while masking runs later over the encoded line. An empty path switches writing off,
 * and a failed append is not raised to the caller.
 */
#include "agent/runtime_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/diagnostic_redaction.h"
#include "config/config.h"
#include "core/files.h"
#include "core/text.h"

namespace ravo::agent {

Json encodeAgentRuntimeLogEvent(const agentRuntimeLogEvent& e) {
  Json out = Json::object();
  out["ts"] = e.ts;
  out["level"] = e.level;
  out["event"] = e.event;
  out["runtime"] = e.runtime;
  out["acpSessionId"] = e.acpSessionId;
  out["opencodeSessionId"] = e.opencodeSessionId;
  // Leaves the key out when the value is empty. The six fields above are written even when empty,
  // so a reader of the log can count on them.
  auto optional = [&](const char* key, const std::string& value) {
    if (!value.empty()) out[key] = value;
  };
  optional("mireloRunId", e.mireloRunId);
  optional("mireloSessionId", e.mireloSessionId);
  optional("mireloRunAttempt", e.mireloRunAttempt);
  optional("phase", e.phase);
  optional("opencodeEventType", e.opencodeEventType);
  optional("requestId", e.requestId);
  optional("errorMessage", e.errorMessage);
  optional("rawPayload", e.rawPayload);
  if (e.payloadTruncated) out["payloadTruncated"] = true;
  return out;
}

bool appendJSONL(const std::string& path, const Json& record) {
  // Masking works on the encoded text, so it sees every field of the record; the newline comes
  // afterwards and ends the record.
  std::string line = maskDiagnosticSecretsInJSON(EncodeJSON(record)) + "\n";
  if (!MkdirAll(DirName(path), 0700)) return false;
  // A link planted in place of the log is not followed.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  // The mode passed to open applies only to a file it creates. An existing 0644 log leaves 044
  // under this mask, so it is set to 0600 before anything is appended.
  if (ok && (st.st_mode & 077) != 0) ok = ::fchmod(fd, 0600) == 0;
  if (ok) {
    ssize_t n;
    do {
      n = ::write(fd, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    // A short write counts as failure and is not continued, since the rest could land behind
    // another run's line.
    ok = n == ssize_t(line.size());
  }
  ::close(fd);
  return ok;
}

agentRuntimeLogger::agentRuntimeLogger(std::string path, Clock now) : path_(std::move(path)), now_(std::move(now)) {}

std::string agentRuntimeLogger::now() const { return FormatRFC3339(Timestamp::FromSystem(now_(), true)); }

void agentRuntimeLogger::logOpenCodeSessionCreated(const std::string& acpSessionID,
                                                   const std::string& openCodeSessionID,
                                                   const runtimeLogHostRun& run) const {
  if (path_.empty()) return;
  agentRuntimeLogEvent e;
  e.ts = now();
  e.level = "info";
  e.event = "opencode_session_created";
  e.acpSessionId = acpSessionID;
  e.opencodeSessionId = openCodeSessionID;
  if (!run.runID.empty()) {
    e.mireloRunId = run.runID;
    e.mireloSessionId = run.sessionID;
    e.mireloRunAttempt = run.runAttempt;
  }
  (void)appendJSONL(path_, encodeAgentRuntimeLogEvent(e));
}

streamFailureLogResult agentRuntimeLogger::logOpenCodeEventStreamFailure(
    const std::string& acpSessionID, const std::string& openCodeSessionID, std::string_view phase, const Error* err,
    std::string_view raw, const eventStreamDiagnosticDetails* diagnostic) const {
  streamFailureLogResult result;
  // Made before the path check, so the caller gets a summary even when logging is off.
  result.summary = sanitizeDiagnosticPayload(raw, kStreamFailureSummaryBytes);
  if (path_.empty()) return result;
  agentRuntimeLogEvent e;
  e.ts = now();
  e.level = "error";
  e.event = "opencode_event_stream_failure";
  e.acpSessionId = acpSessionID;
  e.opencodeSessionId = openCodeSessionID;
  e.phase = std::string(phase);
  e.errorMessage = sanitizedOpenCodeDiagnosticMessage(err, raw, kRuntimeLogErrorMessageBytes);
  boundedDiagnostic payload = boundedDiagnosticPayload(raw, kRuntimeLogRawPayloadBytes);
  e.rawPayload = std::move(payload.text);
  e.payloadTruncated = payload.truncated;
  if (diagnostic) {
    e.opencodeEventType = Trim(diagnostic->eventType);
    e.requestId = extractOpenCodeDiagnosticRequestID(diagnostic->raw);
  }
  // The host is told where to look only when the record is really there.
  if (appendJSONL(path_, encodeAgentRuntimeLogEvent(e))) result.logPath = path_;
  return result;
}

agentRuntimeLogger newDefaultAgentRuntimeLogger() {
  auto dir = config::DirPath();
  if (!dir) return agentRuntimeLogger("");
  return agentRuntimeLogger(JoinPath(JoinPath(*dir, "logs"), "agent-runtime.jsonl"));
}

}  // namespace ravo::agent
