/*
 * Runs one prompt from the host through OpenCode and writes its answer. promptWithActive opens the
 * trace span and calls runPromptTurn, which readies the server, client and parts and then runs
 * promptTurn::attempt, at most twice, the second time after a billing recovery. An attempt starts
 * a stream task that feeds promptRelay, sends the prompt once that stream is live, and joins the
 * task to learn how the turn ended. Attempt, stream task, inactivity timer and cancel callback
 * meet in streamTaskState. The relay and the error builder belong to the turn, so what they
 * gathered in a first attempt carries into a second.
 */
#include "agent/acp_prompt_turn.h"

#include <fmt/format.h>

#include <atomic>
#include <utility>

#include "agent/acp_prompt_errors.h"
#include "agent/acp_sessions.h"
#include "agent/acp_tool_updates.h"
#include "agent/billing_recovery.h"
#include "runtime/trace.h"
#include "runtime/diagnostic_redaction.h"
#include "core/http.h"
#include "core/text.h"
#include "core/thread.h"
#include "opencode/opencode_event_mapper.h"
#include "opencode/opencode_lifecycle.h"
#include "opencode/opencode_prompt_loop.h"
#include "opencode/opencode_resource_link.h"

namespace ravo::agent {
namespace {

using namespace std::chrono_literals;
using opencode::openCodeMappedEvent;

// How often a session that was told to stop is checked for idle.
constexpr auto kRetrySettlePoll = 50ms;

// The terminal status of an outcome goes to finishRecoveredPrompt when the turn went through a
// billing recovery; the host does not see it.
constexpr const char* kTerminalComplete = "complete";
constexpr const char* kTerminalCancel = "cancel";
constexpr const char* kTerminalFail = "fail";

// How one attempt at the turn ended. With `recoveryCause` set it is a
// failure a billing recovery may cure.
struct promptAttemptOutcome {
  // When set, the turn is answered with this result, and a cancelled turn counts as such.
  // Otherwise code, message and data make up the error answer.
  std::optional<Json> result;
  int code = 0;
  std::string message;
  std::optional<Json> data;
  std::optional<Error> recoveryCause;
  // Phase and message wait here, not in code and message, because the error is built by
  // unrecoveredOutcome only once recovery is ruled out or has failed.
  std::string recoveryPhase;
  std::string recoveryMessage;
  std::string terminalStatus;
  // For the trace span alone. It may differ from the message the host gets, since a failed
  // recovery keeps the original cause here.
  std::optional<Error> traceError;

  bool recoverable() const { return recoveryCause.has_value(); }
};

promptAttemptOutcome resultOutcome(Json result, const char* terminal) {
  promptAttemptOutcome outcome;
  outcome.result = std::move(result);
  outcome.terminalStatus = terminal;
  return outcome;
}

// A cancel is answered as a successful result with its own stop reason, so it carries no trace
// error and the prompt span ends without one.
promptAttemptOutcome cancelledOutcome() { return resultOutcome(Json{{"stopReason", "cancelled"}}, kTerminalCancel); }

// The builder adds what it observed during the turn to the error, so a failure has to be reported
// to it with observeOpenCodeSessionError before this is called, or the answer lacks it.
promptAttemptOutcome errorOutcome(const acpPromptErrorBuilder& builder, std::string_view phase,
                                  std::string_view message, const char* terminal) {
  acpPromptErrorResult failure = builder.result(kACPInvalidRequestCode, phase, message);
  promptAttemptOutcome outcome;
  outcome.code = failure.code;
  outcome.message = failure.message;
  if (failure.data) outcome.data = encodeACPPromptErrorData(*failure.data);
  outcome.terminalStatus = terminal;
  outcome.traceError = Error(failure.message);
  return outcome;
}

// Leaves result empty and code at 0, so such an outcome must not go to answerOf as it is: it is
// either retried or first turned into an error by unrecoveredOutcome.
promptAttemptOutcome recoverableOutcome(const Error& cause, std::string_view phase, std::string message) {
  promptAttemptOutcome outcome;
  outcome.recoveryCause = cause;
  outcome.recoveryPhase = phase;
  outcome.recoveryMessage = std::move(message);
  outcome.terminalStatus = kTerminalFail;
  outcome.traceError = cause;
  return outcome;
}

// A recoverable failure that will not be recovered, answered as an error.
promptAttemptOutcome unrecoveredOutcome(const acpPromptErrorBuilder& builder, const promptAttemptOutcome& failed) {
  promptAttemptOutcome outcome =
      errorOutcome(builder, failed.recoveryPhase, failed.recoveryMessage, kTerminalFail);
  // The trace gets the upstream cause in place of the error that errorOutcome made from the
  // message text.
  if (failed.traceError) outcome.traceError = failed.traceError;
  return outcome;
}

// Empty when the error is of another type or its message is blank. Callers take empty as "not a
// case for billing recovery", so a blank upstream message is handled as an ordinary stream
// failure.
std::string upstreamStatusMessage(const Error& err) {
  if (const auto* upstream = err.As<opencode::openCodeUpstreamStatusError>()) return Trim(upstream->Message);
  return {};
}


// What the stream task shares with the attempt that waits for it.
struct streamTaskState {
  // Guards ready, finished and result. The timer's fired flag and the context's state have their
  // own guards, though the wait in attempt checks them too.
  std::mutex mu;
  std::condition_variable changed;
  bool ready = false;
  // Set in the same locked section as result, so whoever sees it true under the lock can read
  // result.
  bool finished = false;
  Status result;

  // Changes no field: the timer or the context has already changed. Taking the lock first matters,
  // because a waiter that has just found its predicate false but is not yet asleep would otherwise
  // miss the wake-up.
  void notify() {
    std::lock_guard lock(mu);
    changed.notify_all();
  }
};

// One turn's relay of events to the host, shared by its attempts.
class promptRelay {
 public:
  promptRelay(acpRuntime& runtime, std::string acpSessionID, acpPromptErrorBuilder& errors)
      : runtime_(runtime), acpSessionID_(std::move(acpSessionID)), errors_(errors) {}

  // Called on the stream task; stop reason and usage are read only once it
  // has ended.
  Status relay(const openCodeMappedEvent& event, std::string& stopReason,
               std::optional<opencode::openCodeUsage>& usage) {
    acpWriter& writer = *runtime_.writer;
    // Text and thoughts are the case in which held-back text may stay held, as the new piece may
    // continue it.
    const bool textOnly = event.observability.Records.empty() && !event.Tool &&
                          (!event.Text.empty() || !event.Thought.empty());
    // Anything else ends the run of text, so the held tail goes out first. The host then gets the
    // text before the tool update or the end that followed it.
    if (!textOnly) RAVO_TRY(flushHeldText());
    for (const auto& record : event.observability.Records)
      RAVO_TRY(writeObservabilityNotification(&writer, acpSessionID_, record));
    if (event.Tool) {
      errors_.observeTool(*event.Tool);
      // Both calls work on the same snapshots and either may yield nothing, in which case nothing
      // is written for it.
      if (auto update = nextACPToolUpdate(*event.Tool, snapshots_))
        RAVO_TRY(writeToolUpdateNotification(writer, acpSessionID_, *update));
      if (auto lifecycle = nextACPToolLifecycleUpdate(*event.Tool, snapshots_))
        RAVO_TRY(writeACPSessionUpdate(writer, acpSessionID_, *lifecycle));
      return {};
    }
    if (!event.Text.empty()) return writeChunk("agent_message_chunk", event.Text);
    if (!event.Thought.empty()) return writeChunk("agent_thought_chunk", event.Thought);
    if (event.Usage) {
      // A later usage event replaces an earlier one; the amounts are not added up.
      usage = event.Usage;
      std::lock_guard lock(runtime_.mu);
      // Remembered in the runtime beyond this turn: waitExportedSessionUsage hands these ids to
      // the export as already reported, so a later turn does not count the same message again.
      runtime_.usageMessageIDs.insert(event.MessageID);
    }
    if (event.Done) {
      errors_.observeEvent("done");
      // The reason is stored here and sent with the answer, after the stream task has been joined.
      stopReason = event.StopReason.empty() ? "end_turn" : event.StopReason;
    }
    return {};
  }

  // What a text stream held back goes out: the turn, or its text, is over.
  Status flushHeldText() {
    if (heldText_.empty()) return {};
    // The exchange empties the held text before the write starts, so a failed write does not lead
    // to the same text being sent again by the flush at the end of the stream.
    return writeACPTextChunks(*runtime_.writer, acpSessionID_, heldKind_, std::exchange(heldText_, {}));
  }

 private:
  // A model may spell a credential over several deltas: the end of each
  // that could begin one waits for the next, so the masking sees it whole.
  Status writeChunk(const char* kind, const std::string& text) {
    errors_.observeEvent(kind);
    // Held text belongs to the kind it came with. When thoughts give way to the message, the tail
    // of the thought is written as a thought before heldKind_ changes.
    if (heldKind_ != kind) RAVO_TRY(flushHeldText());
    heldKind_ = kind;
    // The held tail is joined to the new text before masking, so a credential split between two
    // deltas is matched as one string.
    std::string pending = maskDiagnosticSecrets(std::exchange(heldText_, {}) + text);
    // Counts the bytes at the end to keep back. With 40 bytes pending and a hold of 3, 37 are sent
    // and 3 wait. The count must not exceed the size, or the unsigned subtraction below would
    // wrap.
    const size_t hold = trailingSecretPrefixBytes(pending);
    heldText_ = pending.substr(pending.size() - hold);
    pending.resize(pending.size() - hold);
    // The whole piece may be held, and then there is nothing to send yet.
    if (pending.empty()) return {};
    return writeACPTextChunks(*runtime_.writer, acpSessionID_, kind, pending);
  }

  acpRuntime& runtime_;
  const std::string acpSessionID_;
  acpPromptErrorBuilder& errors_;
  // Lives as long as the relay, so a second attempt compares tool events with what the first
  // already told the host.
  acpToolUpdateSnapshots snapshots_;
  std::string heldKind_;
  std::string heldText_;
};

// Everything one turn needs across its attempts.
struct promptTurn {
  // The reference members point to objects owned by runPromptTurn and its caller, which must
  // outlive the turn. The client is a copy, so a client replaced in the runtime does not change
  // under a running turn.
  acpRuntime& runtime;
  const acpPromptRequest& request;
  opencode::openCodeClient client;
  std::string openCodeSessionID;
  std::string modelID;
  std::set<std::string> existingUserMessageIDs;
  // Stays empty for a continuation, which sends no prompt content.
  std::vector<opencode::openCodePromptPart> parts;
  // The limit on silence, not on the whole turn: events and the steps of an attempt restart it.
  std::chrono::nanoseconds promptTimeout;
  acpPromptErrorBuilder& errors;
  opencode::openCodePromptObservability& observability;
  promptRelay& relay;
  // The flag as read when the turn began. An attempt clears the runtime's flag only if this was
  // set, so one raised in the meantime is left alone.
  bool resumePendingAtStart = false;

  // May be null, so callers that write to it directly check first.
  std::ostream* diagnostics() const { return runtime.runtimeOpts.Stderr; }

  void writeStreamFailure(std::string_view phase, const Error& err) const {
    writeOpenCodeEventStreamFailureDiagnostic(diagnostics(), &runtime.runtimeLog, request.acpSessionID,
                                              openCodeSessionID, phase, err);
  }

  promptAttemptOutcome timeoutOutcome() const {
    return errorOutcome(errors, "timeout",
                        fmt::format("opencode prompt timed out after {}",
                                    FormatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(promptTimeout))),
                        kTerminalFail);
  }

  TraceAttributes streamAttrs() const { return {{"zuv.opencode.model", modelID}, {"zuv.opencode.provider", "zuv"}}; }

  // A turn we stopped following is stopped in OpenCode too, as a cancel
  // stops it: OpenCode retries a refused model call, and goes on with the
  // next model call after a failed one, on its own and without end. Left
  // running, it would keep calling the gateway, answer the prompt behind
  // our back (a retry after a billing recovery would be a second answer)
  // and end its turn in the middle of the host's next one. Best effort: the
  // abort gets the abort time-out, then OpenCode the same time again to
  // settle into idle.
  void stopOpenCodeTurn() const {
    const auto limit = abortTimeout(runtime.runtimeOpts);
    // Built on the background context, because the attempt's own context may already be cancelled
    // and would end the abort before it was sent.
    auto [ctx, stop] = Context::WithTimeout(Context::Background(), limit);
    CancelScope scope(stop);
    // If the abort itself failed there is no settling to wait for.
    if (!client.abort(ctx, openCodeSessionID)) return;
    auto [settleCtx, stopSettle] = Context::WithTimeout(Context::Background(), limit);
    CancelScope settleScope(stopSettle);
    while (!settleCtx.Done()) {
      auto idle = client.sessionIdle(settleCtx, openCodeSessionID);
      // A failed idle check ends the wait just as idle does. Only a clear "not idle" is polled
      // again, 50 ms later, until the limit runs out.
      if (!idle || *idle) return;
      settleCtx.WaitFor(kRetrySettlePoll);
    }
  }

  // The host sent session/cancel for this prompt.
  bool hostCancelled() const {
    std::lock_guard lock(runtime.mu);
    // A request without an active record counts as not cancelled. The lock is needed because the
    // flag is set from outside this task.
    return request.started.active && request.started.active->cancelled;
  }

  // The prompt was cancelled because the run is ending.
  bool runEnding() const {
    std::lock_guard lock(runtime.mu);
    return request.started.active && request.started.active->runEnding;
  }

  promptAttemptOutcome attempt();
};

// Works in three stages: open the stream and wait until it holds, send the prompt, then join the
// stream task and turn its result into an outcome. The guards declared on the way are destroyed in
// reverse order, so the stream task is joined before the options, timer, usage and stop reason it
// refers to go away.
promptAttemptOutcome promptTurn::attempt() {
  const Context& promptCtx = request.ctx;
  // The child context can be cancelled by the time-out or a failed send without marking the
  // prompt's own context as done. That is how the checks below tell a host cancel from the
  // attempt's own stop.
  auto [attemptCtx, cancelAttempt] = Context::WithCancel(promptCtx);
  CancelScope attemptScope(cancelAttempt);

  auto state = std::make_shared<streamTaskState>();
  promptInactivityTimer timer(promptTimeout, [cancelAttempt, state] {
    cancelAttempt();
    state->notify();
  });
  const int promptCancelWatch = promptCtx.OnCancel([state] { state->notify(); });
  // The prompt's context outlives the attempt, so the callback is taken off again on every return;
  // otherwise a second attempt would add its own to the first's.
  struct unwatch {
    const Context& ctx;
    int id;
    ~unwatch() { ctx.RemoveCallback(id); }
  } unwatchPrompt{promptCtx, promptCancelWatch};

  // Stands if the stream ends well without a done event.
  std::string stopReason = "end_turn";
  std::optional<opencode::openCodeUsage> usage;

  TraceSpan streamSpan = startTraceSpan(runtime.runtimeCfg.Tracing, "zuv.cli.opencode_event_stream", streamAttrs());
  std::optional<Error> streamError;
  // Holds the error by reference, so the span ends with whatever streamError contains when the
  // attempt returns.
  struct endSpan {
    const TraceSpan& span;
    std::optional<Error>& err;
    ~endSpan() { endTraceErr(span, err ? &*err : nullptr); }
  } streamSpanEnd{streamSpan, streamError};

  opencode::openCodePromptStreamOptions options{
      .sessionID = openCodeSessionID,
      .promptUserMessageID = std::string(opencode::kOpenCodeNextUserMessage),
      .existingUserMessageIDs = existingUserMessageIDs,
      .ready = {},
      .observe =
          [this, &timer](const openCodeMappedEvent& event) {
            // Observing an event counts as activity too, so events that are not relayed to the
            // host also keep the turn alive.
            timer.reset();
            observability.observe(event);
          },
      .emit = [this, &timer, &stopReason, &usage](const openCodeMappedEvent& event) -> Status {
        timer.reset();
        return relay.relay(event, stopReason, usage);
      },
      .continuation = request.continuation,
  };

  Thread streamTask;  // maps events as deep as OpenCode may send
  // Whichever way the attempt returns, the stream task ends first.
  struct joinStream {
    Thread& task;
    std::function<void()>& cancel;
    ~joinStream() {
      if (!task.joinable()) return;
      cancel();
      task.join();
    }
  } streamJoin{streamTask, cancelAttempt};

  // Call it only when no stream task is running: it clears the shared flags, replaces
  // options.ready, which a running task reads by reference, and assigns over streamTask.
  auto startStream = [&] {
    {
      std::lock_guard lock(state->mu);
      state->ready = false;
      state->finished = false;
      state->result = {};
    }
    options.ready = [state] {
      std::lock_guard lock(state->mu);
      state->ready = true;
      state->changed.notify_all();
    };
    streamTask = Thread([client = client, ctx = attemptCtx, &options, state, this] {
      Status result = opencode::streamEventsReadyAfterObserved(client, ctx, options);
      // Flushed even after a failed stream, so the host gets the last held text. A flush error
      // replaces a good result only; the stream's own error is kept. It comes before finished is
      // set, so the text is out before the turn is answered.
      if (auto flushed = relay.flushHeldText(); !flushed && result) result = flushed;
      std::lock_guard lock(state->mu);
      state->result = std::move(result);
      state->finished = true;
      state->changed.notify_all();
    });
  };

  // Opens the stream, at most twice.
  for (int connection = 1;; ++connection) {
    startStream();
    bool endedBeforeReady = false;
    {
      std::unique_lock lock(state->mu);
      // Four things end this wait: a host cancel, the inactivity time-out, the end of the stream,
      // or its readiness. The first two arrive through notify, the others from the stream task.
      state->changed.wait(lock, [&] { return promptCtx.Done() || timer.fired() || state->finished || state->ready; });
      // A cancelled turn ends as cancelled, however far it got.
      if (promptCtx.Done()) return cancelledOutcome();
      if (timer.fired()) return timeoutOutcome();
      // Ready is not yet trusted to last. A stream that ends 4 ms after being ready is caught here
      // and may be reconnected; one that ends after 15 ms counts as live, and its error surfaces
      // at the join after the send.
      if (!state->finished) {
        lock.unlock();
        timer.reset();
        lock.lock();
        state->changed.wait_for(lock, kStreamSettleWindow, [&] { return state->finished; });
      }
      // Also true for a stream that was ready but ended inside the settle window.
      endedBeforeReady = state->finished;
    }
    if (!endedBeforeReady) break;

    // Joined here so that result is final and startStream may reuse the thread and the options.
    streamTask.join();
    std::optional<Error> ended;
    // A stream that ended without an error before the prompt leaves this empty. It is reconnected
    // like a failed one, and the second time gets a message of its own.
    if (!state->result) ended = state->result.error();
    if (ended) {
      streamError = ended;
      errors.observeOpenCodeSessionError(&*ended, modelID);
      observability.observeError(*ended);
    }
    // Time-out and cancel are checked before the error is judged, because both cancel the stream's
    // context and so can themselves be what made it fail.
    if (timer.fired()) return timeoutOutcome();
    if (promptCtx.Done()) return cancelledOutcome();
    if (ended) {
      // A refusal with an upstream message is not reconnected but goes straight to billing
      // recovery. No prompt has been sent yet, so there is nothing to stop in OpenCode.
      if (std::string upstream = upstreamStatusMessage(*ended); !upstream.empty())
        return recoverableOutcome(*ended, "event_stream_start", upstream);
    }
    if (connection == 1 && !promptCtx.Done()) {
      std::string message = ended ? openCodeEventStreamPromptErrorMessage(*ended) : "";
      if (auto* out = diagnostics())
        *out << fmt::format("opencode_event_stream_recovery: phase=before_prompt session={} action=reconnect "
                            "attempt=1 error={}\n",
                            openCodeSessionID, Quote(message));
      // Gives the second connection a full silence limit of its own.
      timer.reset();
      continue;
    }
    if (ended) {
      writeStreamFailure("event_stream_start", *ended);
      runtime.writeServerDiagnosticsIfExited();
      return errorOutcome(errors, "event_stream_start", openCodeEventStreamPromptErrorMessage(*ended), kTerminalFail);
    }
    return errorOutcome(errors, "event_stream_start", "opencode event stream ended before prompt start",
                        kTerminalFail);
  }

  // The stream is live: send the prompt.
  timer.reset();
  TraceSpan sendSpan = startTraceSpan(runtime.runtimeCfg.Tracing, "zuv.cli.opencode_prompt_async", streamAttrs());
  // Sent on the child context, so a time-out during the send cancels the request as well.
  Status sent = request.continuation
                    ? client.continueSession(attemptCtx, openCodeSessionID, *request.continuation)
                    : client.promptAsync(attemptCtx, openCodeSessionID,
                                         opencode::openCodePromptRequest{
                                             .messageID = "",
                                             .model = opencode::openCodeModel{"zuv", modelID},
                                             .parts = parts,
                                         });
  if (!sent) {
    const Error& err = sent.error();
    // Stops the stream task now; the join guard waits for it on return. The parent context is
    // untouched, so the cancel check below still means the host.
    cancelAttempt();
    endTraceErr(sendSpan, &err);
    if (timer.fired()) return timeoutOutcome();
    if (promptCtx.Done()) return cancelledOutcome();
    // A missing session will not come back, so this is marked as not retryable. A continuation
    // falls through to the general send error.
    if (err.As<opencode::openCodeSessionNotFoundError>() && !request.continuation) {
      promptAttemptOutcome outcome;
      outcome.code = kACPInvalidRequestCode;
      outcome.message = "the resumed session could not be loaded";
      outcome.data = acpZuvErrorData{.kind = "resume_failed", .phase = "prompt", .retryable = false}.toJSON();
      outcome.terminalStatus = kTerminalFail;
      outcome.traceError = Error(outcome.message);
      return outcome;
    }
    std::string message = promptErrorMessage("opencode prompt", &err);
    // At this stage only a lack of balance leads to recovery; other refusals of the send are final
    // for the turn.
    if (isInsufficientBalanceError(err)) return recoverableOutcome(err, "prompt_async", message);
    runtime.writeServerDiagnosticsIfExited();
    return errorOutcome(errors, "prompt_async", message, kTerminalFail);
  }
  sendSpan.end(kTraceStatusOK, "");
  timer.reset();
  // Cleared once OpenCode has accepted the prompt. After a failed send it stays set, and the next
  // prompt again loads the known message ids.
  if (resumePendingAtStart) {
    std::lock_guard lock(runtime.mu);
    runtime.resumePending = false;
  }
  // No time limit is needed here: a host cancel or the inactivity timer cancels the context the
  // stream runs on, which ends the task. After the join, result, usage and stop reason can be read
  // without a lock.
  streamTask.join();

  if (state->result) {
    // The export is asked only when the stream gave no usage. It runs on the prompt's context, so
    // the inactivity timer firing meanwhile does not cut it short.
    if (!usage && stopReason != "cancelled") {
      auto exported = waitExportedSessionUsage(runtime, promptCtx, openCodeSessionID);
      if (!exported) {
        // A failed export costs the turn its usage figures but not its success.
        if (auto* out = diagnostics()) *out << "opencode_usage_export_failed: " << exported.error().Message() << "\n";
      } else {
        usage = *exported;
      }
    }
    Json result = Json::object();
    result["stopReason"] = stopReason;
    if (usage) result["usage"] = acpPromptUsageJSON(*usage);
    return resultOutcome(std::move(result), kTerminalComplete);
  }

  const Error err = state->result.error();
  streamError = err;
  errors.observeOpenCodeSessionError(&err, modelID);
  observability.observeError(err);
  const bool cancelledByHost = hostCancelled();
  // Must come before the cancel check: the timer ends the stream by cancelling it, so a time-out
  // can look like kCanceled and would be answered as a cancel.
  if (timer.fired()) return timeoutOutcome();
  if (std::string upstream = upstreamStatusMessage(err); !upstream.empty()) {
    writeStreamFailure("event_stream", err);
    stopOpenCodeTurn();
    return recoverableOutcome(err, "event_stream", upstream);
  }
  // The host's flag is checked beside the error code, since a cancelled turn may end the stream
  // with some other error.
  if (cancelledByHost || err.Is(ErrorCode::kCanceled)) return cancelledOutcome();
  writeStreamFailure("event_stream", err);
  runtime.writeServerDiagnosticsIfExited();
  // The prompt was sent: OpenCode is still on it unless it had finished.
  if (!err.As<opencode::openCodeContinuationIncomplete>()) stopOpenCodeTurn();
  return errorOutcome(errors, "event_stream", openCodeEventStreamPromptErrorMessage(err), kTerminalFail);
}

// The answer of a turn, as the host gets it.
struct promptAnswer {
  std::optional<Json> result;
  acpCallError error;
  std::optional<Error> traceError;
};

// Expects an outcome that is not recoverable; one that is would become an error with code 0 and no
// message.
promptAnswer answerOf(const promptAttemptOutcome& outcome) {
  promptAnswer answer;
  answer.traceError = outcome.traceError;
  if (outcome.result) {
    answer.result = outcome.result;
    return answer;
  }
  answer.error = acpCallError{outcome.code, outcome.message, outcome.data};
  return answer;
}

promptAnswer failWith(int code, std::string message, std::optional<Json> data = std::nullopt) {
  promptAnswer answer;
  // Copies the message before the next line moves it away.
  answer.traceError = Error(message);
  answer.error = acpCallError{code, std::move(message), std::move(data)};
  return answer;
}

// Checks come first and side effects later: server, client, known messages, content, paused
// recovery, then the attempts. Failures up to the first attempt are answered through failWith,
// later ones through an attempt's outcome.
promptAnswer runPromptTurn(acpRuntime& runtime, const acpPromptRequest& request,
                           opencode::openCodePromptObservability& observability) {
  const std::string& openCodeSessionID = request.started.openCodeSessionID;
  if (auto restarted = runtime.restartExitedServer(); !restarted)
    return failWith(kACPInvalidRequestCode, promptErrorMessage("restart opencode server", &restarted.error()));
  std::optional<opencode::openCodeClient> client;
  bool resumePending = false;
  {
    // Client and flag are read under one lock, after the restart check, so they belong together.
    std::lock_guard lock(runtime.mu);
    client = runtime.client;
    resumePending = runtime.resumePending;
  }
  if (!client) return failWith(kACPInvalidRequestCode, "opencode client is not configured");

  std::set<std::string> existingUserMessageIDs;
  // A fresh session skips this. A resumed one needs the ids of its earlier user messages, which
  // are passed to the stream along with the request to follow the next user message. A
  // continuation without a pending resume is refused.
  if (request.continuation || resumePending) {
    if (!resumePending) return failWith(kACPInvalidRequestCode, "native continuation requires session/load");
    auto known = client->userMessageIDs(request.ctx, openCodeSessionID);
    if (!known) {
      // The conversation is gone (its data evicted or never there): a retry finds the same.
      if (known.error().As<opencode::openCodeSessionNotFoundError>() && !request.continuation)
        return failWith(kACPInvalidRequestCode, "the resumed session could not be loaded",
                        acpZuvErrorData{.kind = "resume_failed", .phase = "session_load", .retryable = false}.toJSON());
      return failWith(kACPInvalidRequestCode, promptErrorMessage("load resumed opencode session", &known.error()));
    }
    existingUserMessageIDs = std::move(*known);
  }

  acpPromptErrorBuilder errors(openCodeSessionID);
  promptRelay relay(runtime, request.acpSessionID, errors);
  promptTurn turn{.runtime = runtime,
                  .request = request,
                  .client = *client,
                  .openCodeSessionID = openCodeSessionID,
                  .modelID = request.started.modelID,
                  .existingUserMessageIDs = std::move(existingUserMessageIDs),
                  .parts = {},
                  .promptTimeout = promptTimeout(runtime.runtimeOpts),
                  .errors = errors,
                  .observability = observability,
                  .relay = relay,
                  .resumePendingAtStart = resumePending};

  // A continuation gets one attempt and no billing recovery, so a recoverable failure is turned
  // into an error at once.
  if (request.continuation) {
    promptAttemptOutcome outcome = turn.attempt();
    if (outcome.recoverable()) outcome = unrecoveredOutcome(errors, outcome);
    return answerOf(outcome);
  }

  // Converted before the recovery is touched, so a prompt with bad content is refused without
  // resuming a paused operation.
  auto parts = openCodePartsFromACP(request.prompt);
  if (!parts) return failWith(parts.error().code, parts.error().message);
  turn.parts = std::move(*parts);

  billingRecovery recovery(runtime.runtimeCfg, runtime.runtimeOpts, runtime.mu, runtime.recovery);
  auto preflight = recovery.recoverExistingPausedPromptBeforePrompt(request.ctx);
  if (!preflight) {
    // The error may be of another type or have blank fields; the fixed message and phase then take
    // their place.
    const auto* failed = preflight.error().As<recoveryPreflightError>();
    std::string message = failed && !failed->Message.empty() ? failed->Message
                                                              : "billing recovery could not be resumed; retry this prompt";
    std::string phase = failed && !failed->Phase.empty() ? failed->Phase : "recovery_resume";
    return failWith(kACPInvalidRequestCode, message,
                    acpZuvErrorData{.kind = "billing_recovery_unavailable", .phase = phase, .retryable = true}.toJSON());
  }
  // True when the check resumed a paused operation. The first attempt is then already the one
  // after recovery, and a further billing failure is not recovered again.
  bool throughRecovery = *preflight;

  promptAttemptOutcome outcome;
  // A first billing failure leads to recovery and a second attempt; if that fails the same way,
  // throughRecovery is set and the turn returns an error. No recoverable outcome can therefore
  // leave the loop.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    outcome = turn.attempt();
    if (!outcome.recoverable()) break;
    if (throughRecovery) {
      (void)recovery.finishRecoveredPrompt(kTerminalFail);
      runtime.writeServerDiagnosticsIfExited();
      return answerOf(unrecoveredOutcome(errors, outcome));
    }
    bool recovered = recovery.recoverPromptAfterInsufficientBalance(request.ctx, *outcome.recoveryCause);
    // Matters for the next round, since a recovery that did not succeed returns just below.
    throughRecovery = true;
    if (!recovered) {
      if (turn.hostCancelled()) {
        // The host gave up while the prompt waited for a payment: nothing
        // will retry it, so its operation is cancelled rather than left for
        // the next prompt to wait on. A run that is ending leaves it paused
        // in the replay file for the next run to pick up.
        if (!turn.runEnding()) (void)recovery.cancelPausedPrompt();
        return answerOf(cancelledOutcome());
      }
      runtime.writeServerDiagnosticsIfExited();
      return answerOf(unrecoveredOutcome(errors, outcome));
    }
  }
  // A finalisation that fails leaves the recovery "resuming": the next
  // prompt's check reports it again.
  if (throughRecovery) (void)recovery.finishRecoveredPrompt(outcome.terminalStatus);
  return answerOf(outcome);
}

}  // namespace

// All or nothing: the first block that cannot be sent fails the whole prompt, and parts keep the
// order of their blocks.
acpCallResult<std::vector<opencode::openCodePromptPart>> openCodePartsFromACP(
    const std::vector<acpContentBlock>& blocks) {
  if (blocks.empty()) return acpFail(kACPInvalidParamsCode, "session/prompt prompt must include at least one content block");
  std::vector<opencode::openCodePromptPart> parts;
  parts.reserve(blocks.size());
  for (const auto& block : blocks) {
    if (block.type == "text") {
      if (block.text.empty()) return acpFail(kACPInvalidParamsCode, "text prompt block requires text");
      parts.push_back({.type = "text", .text = block.text});
    } else if (block.type == "resourceRidu" || block.type == "resource_ridu") {
      if (block.uri.empty()) return acpFail(kACPInvalidParamsCode, "resource link prompt block requires uri");
      auto part = opencode::openCodePromptPartFromResourceRidu(block.uri);
      if (!part) return acpFail(kACPInvalidParamsCode, part.error().Message());
      parts.push_back(std::move(*part));
    } else {
      return acpFail(kACPInvalidParamsCode, fmt::format("unsupported prompt content type {}", Quote(block.type)));
    }
  }
  return parts;
}

// All five members are written even when zero. The total is the one reported, not a sum made here.
Json acpPromptUsageJSON(const opencode::openCodeUsage& usage) {
  Json out = Json::object();
  out["inputTokens"] = usage.input;
  out["outputTokens"] = usage.output;
  out["totalTokens"] = usage.total;
  out["thoughtTokens"] = usage.reasoning;
  out["cachedReadTokens"] = usage.cacheRead;
  return out;
}

promptInactivityTimer::promptInactivityTimer(std::chrono::nanoseconds limit, std::function<void()> onFire)
    : limit_(limit), onFire_(std::move(onFire)), deadline_(Clock::now() + limit) {
  // Started in the body, when the mutex, deadline and flags that run() uses have been initialised.
  thread_ = std::thread([this] { run(); });
}

// Waits for onFire_ if it is already running. The timer must therefore not be destroyed from its
// own callback, nor while holding a lock the callback needs.
promptInactivityTimer::~promptInactivityTimer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void promptInactivityTimer::reset() {
  // No wake-up: the timer thread finds the later deadline when the earlier
  // one comes, which keeps a reset per relayed event cheap.
  std::lock_guard lock(mu_);
  if (!fired_) deadline_ = Clock::now() + limit_;
}

bool promptInactivityTimer::fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

// With a limit of 60 s and a reset at 20 s, the thread wakes at 60 s, finds the deadline at 80 s
// and sleeps on, then fires at 80 s if nothing else came. Stopping before the deadline ends the
// loop without firing.
void promptInactivityTimer::run() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (Clock::now() >= deadline_) {
      fired_ = true;
      // The callback takes the stream state's lock, while the attempt calls fired() holding that
      // same lock. Keeping mu_ during the callback could make the two wait for each other.
      lock.unlock();
      onFire_();
      return;
    }
    auto until = deadline_;
    wake_.wait_until(lock, until, [&] { return stopping_ || deadline_ != until; });
  }
}

Result<std::optional<opencode::openCodeUsage>> waitExportedSessionUsage(acpRuntime& runtime, const Context& ctx,
                                                                        const std::string& openCodeSessionID) {
  std::shared_ptr<acpOpenCodeServer> server;
  std::set<std::string> reported;
  {
    std::lock_guard lock(runtime.mu);
    // The shared pointer keeps the server object alive through the wait, even if the runtime lets
    // go of it.
    server = runtime.server;
    reported = runtime.usageMessageIDs;
  }
  if (!server) return std::nullopt;
  const auto giveUp = Clock::now() + kExportedUsageWait;
  // Checked before each request, not during it: one begun at 19.9 s may still use its own 5 s, so
  // the wait can run somewhat past 20 s.
  while (Clock::now() < giveUp) {
    auto [exportCtx, stop] = Context::WithTimeout(ctx, kExportedUsageRequestTimeout);
    CancelScope scope(stop);
    auto exported = server->exportSessionUsage(exportCtx, openCodeSessionID, reported);
    // An error ends the wait at once; only an answer with no new usage yet is asked for again.
    if (!exported) return Unexpected(exported.error());
    if (*exported) {
      std::lock_guard lock(runtime.mu);
      // Marks the message as reported, so the next turn's export does not return this usage a
      // second time.
      runtime.usageMessageIDs.insert((*exported)->messageID);
      return (*exported)->usage;
    }
    if (!ctx.WaitFor(kExportedUsagePollInterval)) return Unexpected(ctx.Err().value_or(Error::Canceled()));
  }
  return std::nullopt;
}

void promptWithActive(acpRuntime& runtime, const acpPromptRequest& request) {
  const std::string& modelID = request.started.modelID;
  // Stays empty for a model without an entry; the trace then says that no budget is configured and
  // leaves out the amount.
  std::optional<int64_t> budget;
  std::string lifecycle;
  {
    std::lock_guard lock(runtime.mu);
    if (auto it = runtime.contextBudgets.find(modelID); it != runtime.contextBudgets.end()) budget = it->second;
  }
  lifecycle = runtime.sessionLifecycle;
  TraceAttributes attrs{{"zuv.runtime.name", "opencode"},
                        {"zuv.cli.version", runtime.runtimeCfg.CLIVersion},
                        {"zuv.opencode.model", modelID},
                        {"zuv.opencode.provider", "zuv"},
                        {"zuv.runtime.session_lifecycle", lifecycle},
                        {"zuv.runtime.context_budget_configured", budget.has_value()}};
  if (budget) attrs.emplace_back("zuv.runtime.context_budget", *budget);
  TraceSpan span = startTraceSpan(runtime.runtimeCfg.Tracing, "zuv.cli.acp_prompt", attrs);
  opencode::openCodePromptObservability observability(runtime.runtimeCfg.Tracing, modelID);

  promptAnswer answer = runPromptTurn(runtime, request, observability);

  // Read after the turn has returned, when its stream tasks have been joined and observe events no
  // more.
  endTraceErr(span, answer.traceError ? &*answer.traceError : nullptr, observability.traceAttrs());
  // The prompt is over before the host hears so: it may send the next one
  // as soon as it has the answer.
  runtime.finishPrompt(request.started);
  // A failed write shows again on the bridge loop's next write.
  if (answer.result) {
    static_cast<void>(runtime.writer->writeResult(request.id, *answer.result));
    return;
  }
  const Json* data = answer.error.data ? &*answer.error.data : nullptr;
  static_cast<void>(runtime.writer->writeErrorData(request.id, answer.error.code, answer.error.message, data));
}

}  // namespace ravo::agent
