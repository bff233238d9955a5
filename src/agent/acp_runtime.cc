/*
 * Keeps one OpenCode server and at most one active prompt for an ACP bridge. ensureClient starts
 * the server and publishes it with its client, models and budgets under mu; closeServer takes them
 * out again, and restartExitedServer does both for a dead process. A turn claims the active slot
 * in startPrompt, then runs on a thread of startPromptTask, which waits for recovery registration,
 * calls the runner and ends in finishPrompt. Host cancels, signals and shutdown all go through
 * abortActivePrompt, which cancels the turn locally before asking OpenCode.
 */
#include "agent/acp_runtime.h"

#include "agent/acp_prompt_turn.h"
#include "core/json.h"
#include "core/text.h"

namespace ravo::agent {
namespace {

using namespace std::chrono_literals;

// The home a dead server left for the next one; removed with the starter
// when no server took it.
struct keptOpenCodeHome {
  std::mutex mu;
  std::optional<opencode::openCodeHomeEnv> home;
  // Runs when the last holder lets go, since the starter function and its handles share this
  // object. A failed cleanup is dropped because a destructor has no caller to tell.
  ~keptOpenCodeHome() {
    if (home && home->cleanup) static_cast<void>(home->cleanup());
  }
};

// What the bridge holds of the private OpenCode server.
class privateServerHandle : public acpOpenCodeServer {
 public:
  privateServerHandle(std::unique_ptr<opencode::privateOpenCodeServer> server, std::shared_ptr<keptOpenCodeHome> kept)
      : server_(std::move(server)), kept_(std::move(kept)) {}

  opencode::openCodeClient client() const override { return server_->client(); }
  std::optional<std::set<std::string>> availableModelIDs() const override { return server_->availableModelIDs(); }
  std::map<std::string, int64_t> contextBudgets() const override { return server_->contextBudgets(); }
  Status Close() override { return server_->Close(); }
  void writeDiagnostics(std::ostream* out) override { server_->output().WriteDiagnostics(out); }
  bool writeOutputDiagnosticsIfExited(std::ostream* out, std::chrono::nanoseconds wait) override {
    return server_->writeOutputDiagnosticsIfExited(out, wait);
  }
  bool exited() override { return server_->exited(); }
  // At most one home is kept, so an earlier one is cleaned up before it is replaced; overwriting
  // it would lose its cleanup. A server with no home to release leaves the kept one as it was.
  void keepHomeForRestart() override {
    auto home = server_->releaseHome();
    if (!home) return;
    std::lock_guard lock(kept_->mu);
    if (kept_->home && kept_->home->cleanup) static_cast<void>(kept_->home->cleanup());
    kept_->home = std::move(home);
  }
  Result<std::optional<opencode::exportedSessionUsage>> exportSessionUsage(
      const Context& ctx, const std::string& sessionID, const std::set<std::string>& seen) const override {
    return server_->exportSessionUsage(ctx, sessionID, seen);
  }

 private:
  std::unique_ptr<opencode::privateOpenCodeServer> server_;
  // Shared with the starter, so that a handle can still leave its home here after the starter
  // function is destroyed.
  std::shared_ptr<keptOpenCodeHome> kept_;
};

}  // namespace

// The returned function may be called many times, and the calls share `kept`: that is how a home
// passes from one server to the next. On each call the kept home, or none, replaces whatever
// `deps` holds in that field.
openCodeServerStarter privateOpenCodeServerStarter(opencode::privateOpenCodeServerDeps deps) {
  auto kept = std::make_shared<keptOpenCodeHome>();
  return [kept, deps](const Context& ctx, const std::string& cwd, const RuntimeConfig& config,
                      const OpenCodeRuntimeOptions& options) -> Result<std::unique_ptr<acpOpenCodeServer>> {
    opencode::privateOpenCodeServerDeps startDeps = deps;
    {
      std::lock_guard lock(kept->mu);
      startDeps.home = kept->home;
    }
    // A failed start returns here, before the reset below, so the home stays kept for the next
    // attempt.
    RAVO_ASSIGN_OR_RETURN(auto server, opencode::startPrivateOpenCodeServer(ctx, cwd, config, options, startDeps));
    if (startDeps.home) {
      // The new server owns it now.
      std::lock_guard lock(kept->mu);
      // Otherwise the destructor of `kept`, or the next keepHomeForRestart, would clean up a home
      // that is in use.
      kept->home.reset();
    }
    return std::make_unique<privateServerHandle>(std::move(server), kept);
  };
}

void acpWaitGroup::add() {
  std::lock_guard lock(mu_);
  ++count_;
}

void acpWaitGroup::done() {
  std::lock_guard lock(mu_);
  // Notified with the lock held, so a waiter cannot see zero, return and destroy the group while
  // notify_all is still running.
  if (--count_ <= 0) zero_.notify_all();
}

bool acpWaitGroup::waitFor(std::chrono::nanoseconds limit) {
  std::unique_lock lock(mu_);
  if (limit <= 0ns) return count_ <= 0;
  // The predicate is tested once more at the deadline, so a count that reaches zero just then
  // still gives true.
  return zero_.wait_for(lock, limit, [&] { return count_ <= 0; });
}

void acpWaitGroup::wait() {
  std::unique_lock lock(mu_);
  zero_.wait(lock, [&] { return count_ <= 0; });
}

// Nothing sets done_ back, so a waitDone that comes after this returns true at once, and a second
// call changes nothing.
void activeACPPrompt::markDone() {
  std::lock_guard lock(doneMu_);
  done_ = true;
  doneCV_.notify_all();
}

bool activeACPPrompt::waitDone(std::chrono::nanoseconds limit) {
  std::unique_lock lock(doneMu_);
  return doneCV_.wait_for(lock, limit, [&] { return done_; });
}

// An empty startServer or runPrompt selects the default: the private server starter or
// promptWithActive. In the initialisers the name inside std::move is the parameter, not the member
// it shadows.
acpRuntime::acpRuntime(Context bridgeCtx, std::shared_ptr<acpWriter> writer, RuntimeConfig runtimeCfg,
                       OpenCodeRuntimeOptions runtimeOpts, agentRuntimeLogger runtimeLog,
                       std::shared_ptr<activeRecoveryContext> recovery, openCodeServerStarter startServer,
                       acpPromptRunner runPrompt)
    : bridgeCtx(std::move(bridgeCtx)),
      writer(std::move(writer)),
      runtimeCfg(std::move(runtimeCfg)),
      runtimeOpts(std::move(runtimeOpts)),
      runtimeLog(std::move(runtimeLog)),
      recovery(std::move(recovery)),
      startServer_(startServer ? std::move(startServer) : privateOpenCodeServerStarter()),
      runPrompt_(runPrompt ? std::move(runPrompt) : promptWithActive) {}

acpRuntime::~acpRuntime() {
  // Tasks hold `this` and may be using the server, so they are joined before the server is closed
  // and before members are destroyed.
  joinPromptTasks();
  // A server still running here belongs to a bridge that never ended its
  // loop (a test driving the handlers directly): it must not outlive us.
  static_cast<void>(closeServer());
}

// mu is free during the slow start, which lets inputEnded reach cancelStart_. The new state is
// published in one locked step after everything has been read from the server, so a reader under
// mu sees all of it or none. Calls must not overlap: two that both found no client would each
// start a server.
Status acpRuntime::ensureClient(const Context& ctx, const std::string& cwd) {
  {
    std::lock_guard lock(mu);
    if (client) return {};
  }
  // The server's own context: it ends with `ctx`, or when the host goes
  // away while the server is still starting; after a successful start only
  // closeServer ends it.
  auto [serverCtx, cancelServerCtx] = Context::WithCancel(ctx);
  {
    std::lock_guard lock(mu);
    // Covers input that ended before this lock was taken: inputEnded then found no cancelStart_ to
    // call and left only the flag. Whichever side locks second does the cancelling.
    if (inputClosed_) cancelServerCtx();
    cancelStart_ = cancelServerCtx;
  }
  auto started = startServer_(serverCtx, cwd, runtimeCfg, runtimeOpts);
  {
    std::lock_guard lock(mu);
    // The start is over, so an inputEnded from now on must not cancel the context of a server that
    // is running.
    cancelStart_ = nullptr;
  }
  if (!started) {
    // After a failed start no member refers to this context, so it is ended here; after a good one
    // closeServer ends it through cancelServerCtx_.
    cancelServerCtx();
    return Unexpected(started.error());
  }
  std::shared_ptr<acpOpenCodeServer> running = std::move(*started);
  opencode::openCodeClient newClient = running->client();
  newClient.diagnostics = runtimeOpts.Stderr;
  auto models = running->availableModelIDs();
  auto budgets = running->contextBudgets();
  std::lock_guard lock(mu);
  server = std::move(running);
  cancelServerCtx_ = cancelServerCtx;
  clientCWD = cwd;
  client = std::move(newClient);
  availableModelIDs = std::move(models);
  contextBudgets = std::move(budgets);
  return {};
}

void acpRuntime::inputEnded() {
  std::function<void()> cancel;
  {
    std::lock_guard lock(mu);
    inputClosed_ = true;
    cancel = cancelStart_;
  }
  // Called without mu, because cancelling can run callbacks that lock it, as the one in
  // waitRecoveryRegistration does.
  if (cancel) cancel();
}

// The exchange hands the server to one caller only; a second or concurrent call finds null and
// returns success. The client goes in the same step, which makes the next ensureClient start a
// server. clientCWD and modelID stay, so a restart can use them.
Status acpRuntime::closeServer() {
  std::shared_ptr<acpOpenCodeServer> stopping;
  std::function<void()> cancelServerCtx;
  {
    std::lock_guard lock(mu);
    stopping = std::exchange(server, nullptr);
    cancelServerCtx = std::exchange(cancelServerCtx_, nullptr);
    client.reset();
    availableModelIDs.reset();
    contextBudgets.clear();
  }
  if (!stopping) return {};
  // Close comes before the cancel: ending the context also ends the server, and Close should be
  // what stops it and reports how that went.
  auto closed = stopping->Close();
  if (!closed) stopping->writeDiagnostics(runtimeOpts.Stderr);
  if (cancelServerCtx) cancelServerCtx();
  return closed;
}

bool acpRuntime::serverAlive() {
  std::shared_ptr<acpOpenCodeServer> running;
  {
    std::lock_guard lock(mu);
    running = server;
  }
  // The copied pointer keeps the object alive through this call even if closeServer drops the
  // member meanwhile.
  return running && !running->exited();
}

Result<bool> acpRuntime::restartExitedServer() {
  std::shared_ptr<acpOpenCodeServer> running;
  std::string cwd;
  bool owed = false;
  {
    std::lock_guard lock(mu);
    running = server;
    cwd = clientCWD;
    owed = restartOwed;
  }
  // With a server, only its exit leads to a restart. Without one, only a restart that failed
  // earlier does: server null and restartOwed true tries again, server null and restartOwed false
  // returns false.
  if (running ? !running->exited() : !owed) return false;
  if (auto* out = runtimeOpts.Stderr) *out << "opencode_server_restart: reason=exited action=start\n";
  if (running) {
    // Its exit was reported with the prompt it ended; what is left of it
    // goes, but not its home: the session to load is there.
    running->keepHomeForRestart();
    static_cast<void>(closeServer());
    std::lock_guard lock(mu);
    // Set before the start is tried. closeServer has emptied `server`, so if ensureClient fails,
    // this flag is all that tells the next call to try again.
    restartOwed = true;
  }
  RAVO_TRY(ensureClient(bridgeCtx, cwd));
  std::lock_guard lock(mu);
  restartOwed = false;
  // The new process has not loaded the session yet, the same state loadSession leaves behind.
  resumePending = true;
  return true;
}

void acpRuntime::writeServerDiagnosticsIfExited() {
  std::shared_ptr<acpOpenCodeServer> running;
  {
    std::lock_guard lock(mu);
    running = server;
  }
  if (running) running->writeOutputDiagnosticsIfExited(runtimeOpts.Stderr, 100ms);
}

void acpRuntime::beginRecoveryRegistration() {
  std::lock_guard lock(mu);
  registeringRecovery_ = true;
}

void acpRuntime::endRecoveryRegistration(std::shared_ptr<activeRecoveryContext> registered) {
  std::lock_guard lock(mu);
  // A null `registered` leaves the present recovery in place. The flag is cleared either way, so a
  // failed registration does not hold prompts back.
  if (registered) recovery = std::move(registered);
  registeringRecovery_ = false;
  recoveryRegistered_.notify_all();
}

void acpRuntime::waitRecoveryRegistration(const Context& ctx) {
  {
    std::lock_guard lock(mu);
    if (!registeringRecovery_) return;
  }
  // Registered outside the lock: it runs at once when `ctx` has ended.
  const int wake = ctx.OnCancel([this] {
    // The lock is taken although nothing guarded changes: without it the notification could fall
    // between the waiter's test of ctx.Done() and its sleep, and be lost.
    std::lock_guard lock(mu);
    recoveryRegistered_.notify_all();
  });
  {
    std::unique_lock lock(mu);
    recoveryRegistered_.wait(lock, [&] { return !registeringRecovery_ || ctx.Done(); });
  }
  // finishPrompt cancels a prompt's context later, and by then this callback has no waiter to
  // wake; it also holds `this`, which the context may outlive.
  ctx.RemoveCallback(wake);
}

// The checks and the claim of the slot share one lock, so two callers cannot both get through. The
// ids in the result are copies: a session/set_model during the turn takes effect with the next
// prompt.
acpCallResult<startedACPPrompt> acpRuntime::startPrompt(const std::string& acpSessionID,
                                                        std::function<void()> cancel) {
  std::lock_guard lock(mu);
  if (openCodeSessionID.empty()) return acpFail(kACPInvalidRequestCode, "opencode session is not initialized");
  if (modelID.empty()) return acpFail(kACPInvalidRequestCode, "session/set_model must be called before session/prompt");
  if (activePrompt) return acpFail(kACPInvalidRequestCode, "another prompt is already active");
  auto active = std::make_shared<activeACPPrompt>();
  active->acpSessionID = acpSessionID;
  active->openCodeSessionID = openCodeSessionID;
  active->cancel = std::move(cancel);
  activePrompt = active;
  return startedACPPrompt{active, openCodeSessionID, modelID};
}

void acpRuntime::finishPrompt(const startedACPPrompt& started) {
  const auto& active = started.active;
  if (!active) return;
  if (active->cancel) active->cancel();
  active->markDone();
  std::lock_guard lock(mu);
  // A prompt may be finished twice, by its runner and then by its task. If the runner finishes A
  // and the host sends B before A's task gets here, the slot holds B, and the comparison keeps A
  // from clearing it.
  if (activePrompt == active) activePrompt.reset();
}

void acpRuntime::startPromptTask(acpPromptRequest request) {
  // Counted before the thread exists, so a shutdown that looks right away cannot find zero and
  // miss this task.
  promptWG.add();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(tasksMu_);
  // Tasks of earlier prompts that have returned are reaped here, so a long
  // session does not keep a thread per prompt.
  std::erase_if(tasks_, [](promptTask& task) {
    // The flag is set near the end of a task, so the join has only promptWG.done and the thread's
    // exit to wait for.
    if (!task.finished->load()) return false;
    task.thread.join();
    return true;
  });
  tasks_.push_back({Thread([this, finished, request = std::move(request)] {
                      waitRecoveryRegistration(request.ctx);
                      runPrompt_(*this, request);
                      finishPrompt(request.started);
                      finished->store(true);
                      // Comes last, so that whoever waits for zero also finds the prompt's slot
                      // released.
                      promptWG.done();
                    }),
                    finished});
}

void acpRuntime::joinPromptTasks() {
  std::vector<promptTask> tasks;
  {
    std::lock_guard lock(tasksMu_);
    // The list is swapped out so that the joins, which may take long, run without tasksMu_.
    tasks.swap(tasks_);
  }
  for (auto& task : tasks)
    if (task.thread.joinable()) task.thread.join();
}

Status acpRuntime::cancelPrompt(const std::optional<std::string>& params) {
  std::string wanted;
  if (params) {
    // Params that do not decode cancel nothing.
    auto doc = ParseJSON(*params);
    if (!doc) return {};
    auto reader = JsonObjectReader::Open(*doc, "acpSessionCancelParams");
    if (!reader || !reader->String("sessionId", wanted)) return {};
  }
  std::shared_ptr<activeACPPrompt> active;
  {
    std::lock_guard lock(mu);
    active = activePrompt;
  }
  // Having nothing to cancel is a success. With absent params `wanted` stays empty and the active
  // prompt is aborted; with an id that differs from the prompt's, it is left running.
  if (!active || (!wanted.empty() && wanted != active->acpSessionID)) return {};
  return abortActivePrompt(active);
}

Status acpRuntime::abortActivePrompt(const std::shared_ptr<activeACPPrompt>& active, bool keepSlowServer) {
  std::optional<opencode::openCodeClient> running;
  std::function<void()> cancel;
  {
    std::lock_guard lock(mu);
    // The prompt may have finished, and another begun, since the caller copied the pointer; only
    // the one still in the slot is aborted.
    if (!active || activePrompt != active) return {};
    active->cancelled = true;
    cancel = active->cancel;
    running = client;
  }
  // Outside the lock: cancelling runs the prompt's own callbacks.
  if (cancel) cancel();
  if (!running) return {};
  // Not under the bridge's context: an abort on the way out must still
  // reach OpenCode.
  auto [ctx, stop] = Context::WithTimeout(Context::Background(), abortTimeout(runtimeOpts));
  CancelScope scope(stop);
  auto aborted = running->abort(ctx, active->openCodeSessionID);
  if (aborted) return {};
  // A busy server can take longer than the time-out to answer an abort.
  // The prompt is cancelled on our side already; while the server lives,
  // stopping it would end the whole conversation for one slow answer.
  if (keepSlowServer && aborted.error().Is(ErrorCode::kDeadlineExceeded) && serverAlive()) {
    if (auto* out = runtimeOpts.Stderr)
      *out << "opencode_abort_slow: session=" << active->openCodeSessionID
           << " action=keep_server error=" << Quote(aborted.error().Message()) << "\n";
    return {};
  }
  // The abort's error is returned even when the server then closes well; if closing fails too,
  // both errors are joined, the abort's first.
  std::vector<Error> failures{aborted.error()};
  if (auto closed = closeServer(); !closed) failures.push_back(closed.error());
  return Unexpected(failures.size() == 1 ? failures.front() : Error::Join(failures));
}

// Goes up in steps. With 250 ms of grace, tasks that end after 100 ms return at the first wait;
// otherwise the prompt is aborted, given the abort time-out, and at last the server is closed
// under it.
void acpRuntime::shutdownActivePrompt(std::chrono::nanoseconds grace) {
  if (promptWG.waitFor(grace)) return;
  std::shared_ptr<activeACPPrompt> active;
  bool abortedForRunEnd = false;
  {
    std::lock_guard lock(mu);
    active = activePrompt;
    if (active) {
      // A signal's abort (abortForRunEnd) went out already: once is enough.
      abortedForRunEnd = active->runEnding && active->cancelled;
      // Set only after the test above has read it; the other way round, a prompt the host had
      // cancelled would look like one a signal had aborted.
      active->runEnding = true;
    }
  }
  if (active) {
    if (!abortedForRunEnd) static_cast<void>(abortActivePrompt(active, /*keepSlowServer=*/false));
    if (!promptWG.waitFor(abortTimeout(runtimeOpts))) static_cast<void>(closeServer());
    return;
  }
  // No prompt holds the slot, but a task may still be counted: a runner can finish its prompt
  // before it writes the answer. That remainder is waited for without a limit.
  promptWG.wait();
}

void acpRuntime::abortForRunEnd() {
  std::shared_ptr<activeACPPrompt> active;
  {
    std::lock_guard lock(mu);
    active = activePrompt;
    // Marked before the abort, so that code woken by the cancellation can tell the end of the run
    // from a host's cancel.
    if (active) active->runEnding = true;
  }
  if (!active) return;
  static_cast<void>(abortActivePrompt(active, /*keepSlowServer=*/false));
  promptWG.waitFor(abortTimeout(runtimeOpts));
}

bool acpRuntime::inputHasEnded() {
  std::lock_guard lock(mu);
  return inputClosed_;
}

}  // namespace ravo::agent
