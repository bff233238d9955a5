// The state of one ACP bridge: whether the host has initialised it, its one
// session and the private OpenCode server behind it, the chosen model, and
// the prompt that is running. One mutex guards what the prompt task shares
// with the bridge loop; it is never held across a network call or a server
// start.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/acp_stdio.h"
#include "runtime/runtime_config.h"
#include "agent/runtime_log.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/thread.h"
#include "opencode/opencode_client.h"
#include "opencode/opencode_server.h"

namespace ravo::agent {

// The id of the one ACP session a runtime serves.
inline constexpr const char* kACPSessionID = "ravo-opencode-1";
// What end of input leaves a running prompt before it is aborted.
inline constexpr std::chrono::milliseconds kPromptShutdownGrace{250};

// A JSON-RPC error answer: code, message and, for start-up and recovery
// failures, a `data` record.
struct acpCallError {
  int code = kACPInvalidRequestCode;
  std::string message;
  std::optional<Json> data;
};
template <class T>
using acpCallResult = std::expected<T, acpCallError>;

inline std::unexpected<acpCallError> acpFail(int code, std::string message, std::optional<Json> data = std::nullopt) {
  return std::unexpected<acpCallError>(acpCallError{code, std::move(message), std::move(data)});
}

// The billing recovery the runtime registered at start-up; defined with
// billing recovery itself.
struct activeRecoveryContext;

// What the runtime needs of a running OpenCode server.
class acpOpenCodeServer {
 public:
  virtual ~acpOpenCodeServer() = default;
  virtual opencode::openCodeClient client() const = 0;
  // Model ids the server's catalog offers; none when unknown.
  virtual std::optional<std::set<std::string>> availableModelIDs() const = 0;
  virtual std::map<std::string, int64_t> contextBudgets() const = 0;
  // Stops the server; its exit error when it had already died.
  virtual Status Close() = 0;
  // Writes the server's captured output once.
  virtual void writeDiagnostics(std::ostream* out) = 0;
  virtual bool writeOutputDiagnosticsIfExited(std::ostream* out, std::chrono::nanoseconds wait) = 0;
  // Whether the server process has gone.
  virtual bool exited() = 0;
  // Leaves the server's home, and the sessions in it, to the next server
  // its starter starts.
  virtual void keepHomeForRestart() {}
  virtual Result<std::optional<opencode::exportedSessionUsage>> exportSessionUsage(
      const Context& ctx, const std::string& sessionID, const std::set<std::string>& seen) const = 0;
};

// Starts a server in `cwd`; it lives until closed or until `ctx` ends.
using openCodeServerStarter = std::function<Result<std::unique_ptr<acpOpenCodeServer>>(
    const Context& ctx, const std::string& cwd, const RuntimeConfig& config, const OpenCodeRuntimeOptions& options)>;
// The private OpenCode server of the OpenCode engine.
openCodeServerStarter privateOpenCodeServerStarter(opencode::privateOpenCodeServerDeps deps = {});

// Counts running prompt tasks.
class acpWaitGroup {
 public:
  void add();
  void done();
  // Whether the count reached zero within `limit` (zero or less: only looks).
  bool waitFor(std::chrono::nanoseconds limit);
  void wait();

 private:
  std::mutex mu_;
  std::condition_variable zero_;
  int count_ = 0;
};

// The running prompt.
struct activeACPPrompt {
  std::string acpSessionID;
  std::string openCodeSessionID;
  std::function<void()> cancel;  // cancels the prompt's context
  bool cancelled = false;        // the host cancelled it; guarded by the runtime's mu
  bool runEnding = false;        // cancelled because the run is ending; guarded by the runtime's mu

  // Closed once the prompt has finished.
  void markDone();
  bool waitDone(std::chrono::nanoseconds limit);

 private:
  std::mutex doneMu_;
  std::condition_variable doneCV_;
  bool done_ = false;
};

// What `startPrompt` hands the prompt task.
struct startedACPPrompt {
  std::shared_ptr<activeACPPrompt> active;
  std::string openCodeSessionID;
  std::string modelID;
};

// A content block of a prompt.
struct acpContentBlock {
  std::string type;
  std::string text;
  std::string uri;
};

// One prompt turn as the bridge hands it to the prompt task.
struct acpPromptRequest {
  std::optional<std::string> id;  // the request's raw id
  std::string method;             // "session/prompt" or "_session/continue"
  std::string acpSessionID;
  std::vector<acpContentBlock> prompt;
  std::optional<opencode::openCodeContinuation> continuation;
  Context ctx = Context::Background();  // the prompt's context
  startedACPPrompt started;
};

class acpRuntime;
// Runs one prompt turn on the prompt task and writes the request's answer.
using acpPromptRunner = std::function<void(acpRuntime& runtime, const acpPromptRequest& request)>;

class acpRuntime {
 public:
  acpRuntime(Context bridgeCtx, std::shared_ptr<acpWriter> writer, RuntimeConfig runtimeCfg,
             OpenCodeRuntimeOptions runtimeOpts, agentRuntimeLogger runtimeLog,
             std::shared_ptr<activeRecoveryContext> recovery, openCodeServerStarter startServer,
             acpPromptRunner runPrompt);
  // Waits for every prompt task; the bridge stops them first.
  ~acpRuntime();
  acpRuntime(const acpRuntime&) = delete;
  acpRuntime& operator=(const acpRuntime&) = delete;

  // Written by the bridge loop alone, before any prompt task exists.
  bool initialized = false;
  std::string sessionID;
  std::string openCodeSessionID;
  std::string sessionLifecycle;  // "new" or "load"

  const Context bridgeCtx;
  const std::shared_ptr<acpWriter> writer;
  const RuntimeConfig runtimeCfg;
  const OpenCodeRuntimeOptions runtimeOpts;
  const agentRuntimeLogger runtimeLog;

  // Guarded by mu.
  std::mutex mu;
  bool resumePending = false;
  // The server died and starting it again failed: the next prompt tries again.
  bool restartOwed = false;
  std::string modelID;
  std::optional<std::set<std::string>> availableModelIDs;
  std::map<std::string, int64_t> contextBudgets;
  std::optional<opencode::openCodeClient> client;
  std::string clientCWD;
  std::shared_ptr<acpOpenCodeServer> server;
  std::shared_ptr<activeACPPrompt> activePrompt;
  std::shared_ptr<activeRecoveryContext> recovery;
  std::set<std::string> usageMessageIDs;

  acpWaitGroup promptWG;

  // Starts the server in `cwd` unless one runs; its failure comes back
  // unchanged. The server lives until closeServer or until `ctx` ends; a
  // start still in progress when the host's input ends is given up.
  Status ensureClient(const Context& ctx, const std::string& cwd);
  // The host's input has ended (or failed): nobody waits for a server that
  // is still starting.
  void inputEnded();
  // Stops the server; when that fails, its output goes to standard error.
  // Stops the server and forgets its client; when stopping fails, the
  // server's output goes to standard error.
  Status closeServer();
  void writeServerDiagnosticsIfExited();
  // A server runs and its process has not exited.
  bool serverAlive();
  // The server is kept for the whole run: one whose process has died is
  // started again in the session's directory, and the session is loaded
  // into it as after `session/load`. Says whether it restarted one; fails
  // with the start's error.
  Result<bool> restartExitedServer();

  // Billing recovery is registered beside the bridge, so that the host's
  // first messages are answered at once; a prompt waits for it, since its
  // recovery steps need the registered operation.
  void beginRecoveryRegistration();
  // Makes `registered` the runtime's recovery (none when registration
  // failed) and lets waiting prompts go on.
  void endRecoveryRegistration(std::shared_ptr<activeRecoveryContext> registered);
  // Returns once registration is over, or when `ctx` ends.
  void waitRecoveryRegistration(const Context& ctx);

  // Makes a new prompt the active one, or says why it cannot run.
  acpCallResult<startedACPPrompt> startPrompt(const std::string& acpSessionID, std::function<void()> cancel);
  // Runs `request` on a prompt task of its own; the task answers it.
  void startPromptTask(acpPromptRequest request);
  // Ends a prompt: cancels its context, closes its done signal and clears
  // it as the active prompt. The task does it when it returns; a runner
  // does it before writing its answer, so that the host may send the next
  // prompt as soon as it has the answer.
  void finishPrompt(const startedACPPrompt& started);

  // `session/cancel`: aborts the active prompt when the id matches (empty
  // matches any). Fails only when OpenCode could not abort it.
  Status cancelPrompt(const std::optional<std::string>& params);
  // An abort that merely times out while the server lives keeps the server
  // unless `keepSlowServer` is false (shutdown stops it in its own time).
  Status abortActivePrompt(const std::shared_ptr<activeACPPrompt>& active, bool keepSlowServer = true);
  // Gives running prompts `grace` to end, then aborts them; with no grace,
  // only looks before aborting.
  void shutdownActivePrompt(std::chrono::nanoseconds grace);
  // The run ends at once (a signal): the running turn is aborted in
  // OpenCode and given the abort time-out to end. Waits for nothing else.
  void abortForRunEnd();
  // The host's input has ended.
  bool inputHasEnded();

 private:
  void joinPromptTasks();

  // Guarded by mu.
  bool inputClosed_ = false;
  bool registeringRecovery_ = false;
  std::condition_variable recoveryRegistered_;
  std::function<void()> cancelStart_;      // the server start in progress
  std::function<void()> cancelServerCtx_;  // the running server's context

  openCodeServerStarter startServer_;
  acpPromptRunner runPrompt_;
  struct promptTask {
    Thread thread;  // a prompt handles JSON as deep as the host may send
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::mutex tasksMu_;
  std::vector<promptTask> tasks_;
};

}  // namespace ravo::agent
