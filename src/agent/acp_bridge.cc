#include "agent/acp_bridge.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "agent/acp_prompt_dispatch.h"
#include "agent/acp_sessions.h"
#include "agent/billing_recovery.h"
#include "core/thread.h"
#include "runtime/trace.h"
#include "opencode/opencode_env.h"
#include "opencode/opencode_server.h"

namespace ravo::agent {
namespace {

using namespace std::chrono_literals;

// The protocol channel of a run that was given no output.
class discardingLineSink : public LineSink {
 public:
  // Reports success, since a failure would end the bridge loop.
  Status Write(std::string_view) override { return {}; }
};

// The status returned is that of the write, not of the call: a refused request that was answered
// is a success here. Error data goes out only if withData is set, as it is for prompts and for
// session/new and session/load.
Status answer(acpRuntime& runtime, const acpMessage& message, const acpCallResult<Json>& result, bool withData) {
  if (result) return runtime.writer->writeResult(message.id, *result);
  const acpCallError& err = result.error();
  const Json* data = withData && err.data ? &*err.data : nullptr;
  return runtime.writer->writeErrorData(message.id, err.code, err.message, data);
}

// Reads the host's messages one ahead of the loop through a one-slot
// queue. The end of the input is handed over only once every message before
// it has been taken, and announced (`onInputEnd`) at that moment, so that
// the request still being handled, the host's last, can be given up.
class acpInputPump {
 public:
  // The reader gets a pointer with an empty deleter, so the pump does not own the input, which
  // must outlive it.
  acpInputPump(Reader& input, const Context& bridgeCtx, std::function<void()> onInputEnd)
      : reader_(std::shared_ptr<Reader>(&input, [](Reader*) {})), onInputEnd_(std::move(onInputEnd)) {
    // A child context lets the destructor stop the reading without cancelling the bridge.
    auto [ctx, cancel] = Context::WithCancel(bridgeCtx);
    ctx_ = ctx;
    cancel_ = cancel;
    // Both waits also test ctx_.Done(), a change the condition variable does not see by itself.
    // Taking the lock keeps the wake-up from falling between a waiter's test and its sleep.
    wake_ = ctx_.OnCancel([this] {
      std::lock_guard lock(mu_);
      changed_.notify_all();
    });
    // Started last, because run() uses the context and the queue at once.
    thread_ = std::thread([this] { run(); });
  }
  ~acpInputPump() {
    // Cancelling releases a thread blocked in a read or waiting for the slot, so the join can
    // finish. The callback uses this object's mutex and must be gone before the members are.
    cancel_();
    thread_.join();
    ctx_.RemoveCallback(wake_);
  }
  acpInputPump(const acpInputPump&) = delete;
  acpInputPump& operator=(const acpInputPump&) = delete;

  // The next read outcome, the failure of the output, or the cancellation
  // of the bridge.
  Result<acpMessage> next() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return slot_.has_value() || ctx_.Done() || outputFailure_; });
    if (outputFailure_) return Unexpected(*outputFailure_);
    if (!slot_) return Unexpected(ctx_.Err().value_or(Error::Canceled()));
    Result<acpMessage> out = std::move(*slot_);
    slot_.reset();
    changed_.notify_all();
    return out;
  }

  // The host can no longer hear us: nothing read from it could be
  // answered, so the loop ends at once.
  void outputFailed(const Error& err) {
    std::lock_guard lock(mu_);
    if (!outputFailure_) outputFailure_ = err;
    changed_.notify_all();
  }

 private:
  // Reading goes on while the loop works. With A being handled and B in the slot, C is read and
  // held here until B is taken.
  void run() {
    for (;;) {
      auto message = reader_.readMessage(ctx_);
      bool last = false;
      if (!message) {
        // Parse and invalid-request errors concern one message, so reading continues after them.
        // Anything else, the end of input included, is the final outcome.
        auto kind = acpReadErrorKindOf(message.error());
        last = kind != acpReadErrorKind::kParse && kind != acpReadErrorKind::kInvalidRequest;
      }
      std::unique_lock lock(mu_);
      changed_.wait(lock, [&] { return !slot_.has_value() || ctx_.Done(); });
      // The outcome just read is dropped; next() reports the cancellation instead.
      if (ctx_.Done()) return;
      if (last) {
        // The callback runs without the lock, so it cannot block next() or the cancel callback.
        // The slot stays empty meanwhile, as only this thread fills it. Calling before filling
        // means the runtime hears of the end before the loop does.
        lock.unlock();
        onInputEnd_();
        lock.lock();
      }
      slot_.emplace(std::move(message));
      changed_.notify_all();
      if (last) return;
    }
  }

  acpLineReader reader_;
  std::optional<Error> outputFailure_;
  std::function<void()> onInputEnd_;
  Context ctx_ = Context::Background();
  std::function<void()> cancel_;
  int wake_ = 0;
  std::mutex mu_;
  std::condition_variable changed_;
  std::optional<Result<acpMessage>> slot_;
  std::thread thread_;
};

acpCallResult<Json> notInitialized() {
  return acpFail(kACPInvalidRequestCode, "initialize must be called before session methods");
}

// The flag is set only when initialization succeeds, so a failed attempt can be repeated. Before
// that, even an unknown method gets the "initialize" error rather than "method not found".
acpCallResult<Json> handleRequest(acpRuntime& runtime, const acpMessage& message) {
  if (message.method == "initialize") {
    auto result = initializeAgent(message.params);
    if (result) runtime.initialized = true;
    return result;
  }
  if (!runtime.initialized) return notInitialized();
  if (message.method == "session/set_model") return setModel(runtime, message.params);
  return acpFail(kACPMethodNotFoundCode, kACPMethodNotFoundMessage);
}

}  // namespace

Status handleMessage(acpRuntime& runtime, const acpMessage& message) {
  // Notifications get no answer, and those other than session/cancel are ignored.
  if (message.IsNotification()) {
    if (message.method == "session/cancel") return runtime.cancelPrompt(message.params);
    return {};
  }
  if (message.method == kACPPromptMethod || message.method == kACPContinueMethod) {
    // A value here means refusal, which is answered at once. Otherwise nothing is written here and
    // the loop is free to read on, for instance a session/cancel for this prompt.
    if (auto refused = dispatchPrompt(runtime, message))
      return answer(runtime, message, std::unexpected(*refused), true);
    return {};
  }
  if (message.method == "session/new" || message.method == "session/load") {
    if (!runtime.initialized) return answer(runtime, message, notInitialized(), true);
    auto result =
        message.method == "session/new" ? newSession(runtime, message.params) : loadSession(runtime, message.params);
    return answer(runtime, message, result, true);
  }
  return answer(runtime, message, handleRequest(runtime, message), false);
}

Status runACPBridgeWithRuntime(acpRuntime& runtime, Reader& input) {
  struct stopServer {
    acpRuntime& runtime;
    ~stopServer() { static_cast<void>(runtime.closeServer()); }
  } stopOnExit{runtime};
  // Declared after the guard: the reading stops before the server does.
  acpInputPump pump(input, runtime.bridgeCtx, [&runtime] { runtime.inputEnded(); });
  runtime.writer->onFailure([&pump](const Error& err) { pump.outputFailed(err); });
  struct unlisten {
    acpWriter& writer;
    ~unlisten() { writer.onFailure(nullptr); }
  } stopListening{*runtime.writer};

  for (;;) {
    auto message = pump.next();
    if (!message) {
      const Error& err = message.error();
      const auto kind = acpReadErrorKindOf(err);
      if (kind == acpReadErrorKind::kEndOfInput) {
        runtime.shutdownActivePrompt(kPromptShutdownGrace);
        return {};
      }
      runtime.shutdownActivePrompt(0ns);
      if (kind == acpReadErrorKind::kParse)
        return runtime.writer->writeErrorData(std::nullopt, kACPParseErrorCode, kACPParseErrorMessage);
      if (kind == acpReadErrorKind::kInvalidRequest) {
        const auto* partial = err.As<acpReadError>();
        if (partial && partial->message && partial->message->id)
          return runtime.writer->writeErrorData(partial->message->id, kACPInvalidRequestCode,
                                                kACPInvalidRequestMessage);
        continue;
      }
      // A failed write (its text names it) ends the run as it is.
      if (auto failed = runtime.writer->failure()) return Unexpected(*failed);
      return Wrapped("read ACP message", err);
    }
    if (auto handled = handleMessage(runtime, *message); !handled) {
      runtime.shutdownActivePrompt(0ns);
      return handled;
    }
  }
}

namespace {

// Gives up on the output at a point in time, unless destroyed first.
class outputDeadline {
 public:
  explicit outputDeadline(std::shared_ptr<acpWriter> writer) : writer_(std::move(writer)) {}
  ~outputDeadline() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
      changed_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }
  outputDeadline(const outputDeadline&) = delete;
  outputDeadline& operator=(const outputDeadline&) = delete;

  void arm(Clock::time_point at) {
    if (thread_.joinable()) return;
    thread_ = std::thread([this, at] {
      std::unique_lock lock(mu_);
      if (changed_.wait_until(lock, at, [&] { return done_; })) return;
      lock.unlock();
      if (!writer_->failure()) writer_->abandon();
    });
  }

 private:
  std::shared_ptr<acpWriter> writer_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace

Status RunOpenCodeAgent(const Context& ctx, const RuntimeConfig& config, OpenCodeRuntimeOptions options,
                        acpBridgeDeps deps) {
  RAVO_TRY(validateRuntimeConfig(config.RiduURL, config.RuntimeKey));

  std::function<void()> evict = deps.evictStaleSessions
                                    ? deps.evictStaleSessions
                                    : [&config] {
                                        opencode::evictStaleOpenCodeSessions(config, std::chrono::system_clock::now());
                                      };
  std::thread evictor(std::move(evict));
  struct joinOnExit {
    std::thread& thread;
    ~joinOnExit() { thread.join(); }
  } joinEvictor{evictor};

  opencode::writeMireloTraceDiagnostic(options.Stderr, config.TraceDiagnostic.Field, config.TraceDiagnostic.Reason);

  // Billing recovery: its terminal question and its registration.
  if (!options.ConfirmRecoveryRetry) {
    options.ConfirmRecoveryRetry = deps.confirmRecoveryRetry
                                       ? deps.confirmRecoveryRetry
                                       : [stderrStream = options.Stderr](const Context& c, const std::string& op) {
                                           return confirmRecoveryRetryOnTerminal(c, op, stderrStream);
                                         };
  }
  auto registration = deps.registerBillingRecovery ? deps.registerBillingRecovery : registerBillingRecovery;

  TraceSpan span = startTraceSpan(config.Tracing, "zuv.cli.acp_bridge",
                                  {{"zuv.runtime.name", "opencode"},
                                   {"zuv.cli.version", config.CLIVersion},
                                   {"zuv.cli.host_platform", "darwin"},
                                   {"zuv.client.source", config.ClientSource}});

  std::shared_ptr<LineSink> sink = options.Stdout ? options.Stdout : std::make_shared<discardingLineSink>();
  auto writer = std::make_shared<acpWriter>(sink);
  std::shared_ptr<Reader> input = options.Stdin ? options.Stdin : std::make_shared<FdReader>(0);
  agentRuntimeLogger runtimeLog = deps.runtimeLog ? *deps.runtimeLog : newDefaultAgentRuntimeLogger();

  // The bridge's context is not a child of `ctx`: a signal must first stop
  // the running turn inside OpenCode (whose tools run in process groups of
  // their own) before anything under the bridge is cut short.
  auto [bridgeCtx, cancelBridge] = Context::WithCancel(Context::Background());
  CancelScope bridgeScope(cancelBridge);
  Status bridged;
  std::atomic<bool> outputHungUp{false};
  // Armed once the bridge is done: its prompt task may still be writing
  // its last lines while the runtime winds down, and a host that stopped
  // reading must not hold that up past the shutdown time-out either.
  outputDeadline giveUpOutput(writer);
  {
    acpRuntime runtime(bridgeCtx, writer, config, options, std::move(runtimeLog), nullptr,
                       std::move(deps.startServer), std::move(deps.runPrompt));

    // Registration runs beside the bridge: `initialize` must not wait for a
    // platform that is slow to answer. A prompt waits for it.
    runtime.beginRecoveryRegistration();
    // The platform's answers and the host's messages may be JSON at the
    // nesting limit, which only a thread of ours has the stack for.
    Thread registering([&runtime, &registration, &config, &options, ctx = bridgeCtx] {
      auto registered = registration(ctx, config);
      if (!registered && options.Stderr && !(ctx.Done() && registered.error().Is(ErrorCode::kCanceled))) {
        // The platform's words are in the error: they must not drive the terminal.
        *options.Stderr << "warning: billing recovery registration failed: "
                        << EscapeControls(registered.error().Message()) << "\n";
        options.Stderr->flush();
      }
      runtime.endRecoveryRegistration(registered ? std::move(*registered) : nullptr);
    });

    // A host that closes our output but keeps its input open would leave
    // the run waiting for messages it can never answer.
    std::thread watchOutput([sink, writer, &outputHungUp, ctx = bridgeCtx] {
      if (auto gone = sink->waitClosed(ctx); !gone && !ctx.Done()) {
        outputHungUp = true;
        writer->closed(gone.error());
      }
    });

    std::mutex doneMu;
    std::condition_variable doneCV;
    bool bridgeDone = false;
    const int signalled = ctx.OnCancel([&] {
      std::lock_guard lock(doneMu);
      doneCV.notify_all();
    });
    Thread bridge([&] {
      Status loopResult = runACPBridgeWithRuntime(runtime, *input);
      std::lock_guard lock(doneMu);
      bridged = std::move(loopResult);
      bridgeDone = true;
      doneCV.notify_all();
    });
    // The first signal or the end of input ends the run in order within
    // the shutdown time-out, whatever a write to a host that stopped
    // reading is doing: past it, the output is given up, which frees every
    // task waiting to write.
    const auto shutdownBudget = shutdownTimeout(options);
    std::optional<Clock::time_point> endingSince;
    bool signalHandled = false;
    for (;;) {
      {
        std::unique_lock lock(doneMu);
        doneCV.wait_for(lock, std::chrono::milliseconds(20),
                        [&] { return bridgeDone || (ctx.Done() && !signalHandled); });
        if (bridgeDone) break;
      }
      if (ctx.Done() && !signalHandled) {
        signalHandled = true;
        endingSince = endingSince.value_or(Clock::now());
        // As end of input and session/cancel do: the turn is aborted in
        // OpenCode within the abort time-out; then the loop is stopped,
        // which stops the server.
        runtime.abortForRunEnd();
        bridgeScope.Cancel();
        continue;
      }
      if (!endingSince && runtime.inputHasEnded()) endingSince = Clock::now();
      if (endingSince && Clock::now() - *endingSince >= shutdownBudget && !writer->failure()) writer->abandon();
    }
    giveUpOutput.arm(endingSince.value_or(Clock::now()) + shutdownBudget);
    bridgeScope.Cancel();
    bridge.join();
    watchOutput.join();
    ctx.RemoveCallback(signalled);
    registering.join();
  }

  Status result;
  const bool cancelledBridge =
      !bridged && (bridged.error().Is(ErrorCode::kCanceled) || bridged.error().Is(ErrorCode::kDeadlineExceeded));
  if (ctx.Done() && (bridged || cancelledBridge)) {
    // A signal came before the bridge was done: the run ends with the
    // signal's cancellation, whether it cut a read short or the bridge was
    // already winding down after the end of its input.
    result = Unexpected(ctx.Err().value_or(Error::Canceled()));
  } else if (!bridged && outputHungUp && !writer->lostLines() && writer->failure() &&
             writer->failure()->Message() == bridged.error().Message()) {
    // The host closed our output while nothing was on its way to it (an ACP
    // client closes its reader once it is done): it has left, as at the end
    // of input, and nothing it asked for was lost.
  } else if (!bridged) {
    result = Wrapped("run ACP bridge", bridged.error());
  }
  endTraceErr(span, result);
  return result;
}

}  // namespace ravo::agent
