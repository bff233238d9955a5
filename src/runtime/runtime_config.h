// What the agent runtime needs before the bridge starts, resolved once: the
// platform endpoints and keys (environment first, then the active profile),
// the signed-in user, where the CLI was launched from, and the host's run
// identity when the desktop app launched it. Also the runtime's options
// (streams and time limits) with their defaults.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "runtime/mirelo_trace.h"
#include "core/context.h"
#include "core/env.h"
#include "core/error.h"
#include "core/io.h"

namespace ravo::agent {

class TraceContext;
class LineSink;

struct RuntimeConfig {
  bool CompactionQA = false;         // set only by the compaction-QA resolver
  std::string ModelProviderID;       // set only by the evaluation resolver
  std::string ModelReasoningEffort;  // set only by the evaluation resolver
  std::string APIURL;                // may be empty
  std::string ControlKey;            // may be empty
  std::string RiduURL;
  std::string RuntimeKey;
  std::string UserID;        // empty when no profile was read
  std::string ClientSource;  // "standalone", "html_video" or "mirelo"
  std::string CLIVersion;
  MireloTrace Trace;
  MireloTraceDiagnostic TraceDiagnostic;
  std::shared_ptr<TraceContext> Tracing;
};

// Where the CLI was launched from: "html_video", "standalone" or "mirelo".
std::string ResolveClientSource();

// Fills a configuration; the three `run` commands differ only in this.
using RuntimeConfigResolver = std::function<Status(RuntimeConfig& out)>;

// Environment first, then the active profile for whatever is missing.
Result<RuntimeConfig> ResolveRuntimeConfig();

// The host's run identity from `lookup` (name -> value when set).
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
std::pair<MireloTrace, MireloTraceDiagnostic> parseMireloTraceFromEnv(const EnvLookup& lookup);

// A random version-4 UUID in its 36-character form.
Result<std::string> newRuntimeGenerationID();

Status validateRuntimeConfig(std::string_view riduURL, std::string_view runtimeKey);

// Zero or negative durations mean the default.
struct OpenCodeRuntimeOptions {
  std::shared_ptr<Reader> Stdin;   // the process's standard input when absent
  std::shared_ptr<LineSink> Stdout;  // discards everything when absent
  std::ostream* Stderr = nullptr;  // diagnostics are skipped when absent
  std::chrono::nanoseconds ReadinessTimeout{0};
  std::chrono::nanoseconds ReadinessInterval{0};
  std::chrono::nanoseconds ShutdownTimeout{0};
  std::chrono::nanoseconds AbortTimeout{0};
  std::chrono::nanoseconds SessionTimeout{0};
  std::chrono::nanoseconds PromptTimeout{0};
  std::chrono::nanoseconds RecoveryPollInterval{0};
  std::chrono::nanoseconds RecoveryPollTimeout{0};
  // Asks whether to retry a paused prompt after billing recovery; the
  // terminal question when absent.
  std::function<bool(const Context& ctx, const std::string& operationID)> ConfirmRecoveryRetry;
};

// The option with its default applied.
std::chrono::nanoseconds readinessTimeout(const OpenCodeRuntimeOptions& o);
std::chrono::nanoseconds readinessInterval(const OpenCodeRuntimeOptions& o);
std::chrono::nanoseconds shutdownTimeout(const OpenCodeRuntimeOptions& o);
std::chrono::nanoseconds abortTimeout(const OpenCodeRuntimeOptions& o);
std::chrono::nanoseconds sessionTimeout(const OpenCodeRuntimeOptions& o);
std::chrono::nanoseconds promptTimeout(const OpenCodeRuntimeOptions& o);
std::chrono::nanoseconds recoveryPollInterval(const OpenCodeRuntimeOptions& o);
// 5 min for runs the desktop app launched, else 30 min.
std::chrono::nanoseconds recoveryPollTimeout(const OpenCodeRuntimeOptions& o, std::string_view clientSource);

}  // namespace ravo::agent
