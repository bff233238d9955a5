// The private OpenCode server: the OpenCode program started as a child on a
// loopback port it chooses and announces, with an environment of our making, guarded by a
// password of its own, watched until it answers its health route and
// stopped with its whole process group. Also `opencode export`, read for a
// finished turn's token usage.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "runtime/runtime_config.h"
#include "runtime/trace.h"
#include "core/context.h"
#include "core/error.h"
#include "core/http.h"
#include "core/process_runner.h"
#include "opencode/model_catalog.h"
#include "opencode/opencode_client.h"
#include "opencode/opencode_env.h"
#include "opencode/opencode_output.h"
#include "opencode/opencode_usage.h"

namespace ravo::opencode {

// The user name of the server's HTTP basic authentication.
inline constexpr const char* kOpenCodeServerUser = "opencode";
// After the interrupt, how long the child gets before it is terminated:
// `opencode serve` ignores SIGINT and stops cleanly on SIGTERM, and a kill
// would cut its database writes short.
inline constexpr std::chrono::milliseconds kOpenCodeInterruptGrace{300};
inline constexpr std::chrono::milliseconds kOpenCodeReadinessProbeLimit{2000};
// The first health probe's limit, doubled after each that times out.
inline constexpr std::chrono::milliseconds kOpenCodeFirstProbeLimit{100};

// Payload of the readiness time-out error.
struct openCodeReadinessTimeoutError {};

// "unsupported agent runtime %q; only opencode is supported"
struct UnsupportedRuntimeError {
  std::string runtime;
};
Error unsupportedRuntimeError(std::string_view runtime);

// Writes "mirelo_trace_dropped field=%s reason=%s\n" when both are set.
void writeMireloTraceDiagnostic(std::ostream* out, std::string_view field, std::string_view reason);

// The OpenCode program to run: RAVO_OPENCODE_BIN (`override`, trimmed), else
// libexec/opencode/opencode beside the running executable, else "opencode"
// on PATH when that one does not exist.
Result<std::string> resolveOpenCodeBinary(std::string_view override,
                                          const std::function<Result<std::string>()>& executablePath);
// The running executable's path as the system reports it.
Result<std::string> currentExecutablePath();

// Usage of one exported assistant message.
struct exportedSessionUsage {
  openCodeUsage usage;
  std::string messageID;
};
// The newest assistant message of an `opencode export` document that is not
// in `seen` and has token counts. Text before the first "{" is skipped.
Result<std::optional<exportedSessionUsage>> openCodeUsageFromExport(std::string_view stdoutText,
                                                                    const std::set<std::string>& seen);

// What the start-up reaches the outside through; absent members get the
// real thing.
struct privateOpenCodeServerDeps {
  std::shared_ptr<ProcessRunner> processes;
  std::shared_ptr<HTTPClient> catalogHTTP;
  std::optional<std::vector<std::string>> parentEnv;  // NAME=value entries
  std::function<Result<std::string>()> executablePath;
  modelCatalogFetchOptions catalogOptions;
  // The home of an earlier server of this run (see releaseHome); a failed
  // start leaves it in place.
  std::optional<openCodeHomeEnv> home;
};

class privateOpenCodeServer {
 public:
  ~privateOpenCodeServer();
  privateOpenCodeServer(const privateOpenCodeServer&) = delete;
  privateOpenCodeServer& operator=(const privateOpenCodeServer&) = delete;

  const std::string& baseURL() const { return baseURL_; }
  const std::string& binary() const { return binary_; }
  // The child's whole environment (it holds the runtime key and the server
  // password: never to be printed).
  const std::vector<std::string>& env() const { return env_; }
  const std::set<std::string>& availableModelIDs() const { return availableModelIDs_; }
  const std::map<std::string, int64_t>& contextBudgets() const { return contextBudgets_; }
  pid_t pid() const;
  privateOpenCodeServerOutput& output() { return state_->output; }

  // A client of this server, authenticating every request.
  openCodeClient client() const;

  // Stops the child and its process group (interrupt, terminate after a
  // short grace, kill at the shutdown time-out), removes an ephemeral home
  // and ends the process span. Returns the child's exit error when it had
  // already exited on its own, a signalling error, or nothing. Only the
  // first call does anything.
  Status Close();

  // Whether the child has exited with an error, looking up to `wait`; when
  // it has, its diagnostics are written to `out` (once per server).
  bool writeOutputDiagnosticsIfExited(std::ostream* out, std::chrono::nanoseconds wait);
  // Whether the child has exited, without waiting.
  bool exited();

  // Hands the home over to the server started after this one, whose
  // sessions live there; Close then leaves it in place.
  std::optional<openCodeHomeEnv> releaseHome();

  // The usage of the newest assistant message of `sessionID` not in `seen`,
  // read with `opencode export`; nothing for a blank session id.
  Result<std::optional<exportedSessionUsage>> exportSessionUsage(const Context& ctx, const std::string& sessionID,
                                                                 const std::set<std::string>& seen) const;

 private:
  friend Result<std::unique_ptr<privateOpenCodeServer>> startPrivateOpenCodeServer(
      const Context&, const std::string&, const agent::RuntimeConfig&, const agent::OpenCodeRuntimeOptions&,
      privateOpenCodeServerDeps);
  privateOpenCodeServer() = default;

  // What the waiter thread shares with the server.
  struct State {
    std::mutex mu;
    std::condition_variable changed;
    std::optional<Status> exit;  // the child's exit result, once known
    std::atomic<bool> ready{false};
    std::atomic<bool> closing{false};
    std::atomic<bool> portAnnounced{false};  // the listening line has arrived
    privateOpenCodeServerOutput output;
    std::ostream* stderrOut = nullptr;
  };

  Status waitReady(const Context& ctx, std::chrono::nanoseconds timeout, std::chrono::nanoseconds interval);
  // The exit result once known by `until`, left in place for others.
  std::optional<Status> peekExit(std::optional<Clock::time_point> until);
  Status signalGroup(int signal);

  std::string baseURL_;
  std::string binary_;
  std::string workingDir_;
  std::vector<std::string> env_;
  std::string password_;
  std::set<std::string> availableModelIDs_;
  std::map<std::string, int64_t> contextBudgets_;
  std::chrono::nanoseconds shutdownTimeout_{0};
  std::shared_ptr<ProcessRunner> processes_;
  std::shared_ptr<Process> process_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::thread waiter_;
  openCodeHomeEnv home_;
  bool ownsHome_ = true;
  agent::TraceSpan traceSpan_;
  bool closed_ = false;
};

// Starts the server in `workingDir` and returns it once it answers its
// health route. The child lives until Close or until `ctx` ends.
Result<std::unique_ptr<privateOpenCodeServer>> startPrivateOpenCodeServer(const Context& ctx,
                                                                          const std::string& workingDir,
                                                                          const agent::RuntimeConfig& config,
                                                                          const agent::OpenCodeRuntimeOptions& options,
                                                                          privateOpenCodeServerDeps deps = {});

// As the member, and nothing without a server.
Result<std::optional<exportedSessionUsage>> exportSessionUsage(const Context& ctx, const privateOpenCodeServer* server,
                                                               const std::string& sessionID,
                                                               const std::set<std::string>& seen);

}  // namespace ravo::opencode
