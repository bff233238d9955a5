/*
 * Runs one prompt's turn as a single read loop: each raw event is mapped, checked against the
 * session, used to answer requests, matched to the prompt's messages and then emitted, held or
 * dropped. Message updates decide ownership by recording user and assistant ids, and later parts
 * are let through by those ids. Step results drive the failure count, the holding of text and the
 * continuation flag. The turn ends on an emitted `Done`, on an error, or on a stream end that an
 * earlier finished step can stand in for. Lifecycle records queue in the tracker and leave with
 * the next emitted event.
 */
#include "opencode/opencode_prompt_loop.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/text.h"
#include "opencode/opencode_event_mapper.h"
#include "opencode/opencode_sse.h"

namespace ravo::opencode {

bool openCodeModelStepFailed(std::string_view reason) {
  // OpenCode writes "unknown" for a model stream that ended without a finish
  // reason (cut short, or not a stream of the model's answer) and goes on
  // with the next call; "other" and "error" say as little.
  return reason.empty() || reason == "unknown" || reason == "other" || modelStepTerminalStatus(reason) == "failed";
}

Error newOpenCodeContinuationIncompleteError(std::string sessionID, openCodeContinuation cursor) {
  return Error::WithPayload(std::string(kOpenCodeContinuationIncompleteText),
                            openCodeContinuationIncomplete{std::move(sessionID), std::move(cursor)});
}

namespace {

constexpr std::string_view kCompactionRecordKind = "opencode_compaction";

// The phase of the event's compaction record; the first one decides.
const openCodeObservabilityRecord* compactionRecord(const openCodeMappedEvent& ev) {
  // The pointer refers into `ev`, so it is good only until the event is moved on.
  for (const auto& r : ev.observability.Records)
    if (r.Kind == kCompactionRecordKind) return &r;
  return nullptr;
}

bool carriesNothing(const openCodeMappedEvent& ev) {
  return !ev.Tool && ev.Role.empty() && ev.Text.empty() && ev.Thought.empty() && !ev.Done && !ev.stepStart &&
         !ev.stepDone && !ev.partEvent && !ev.activity && ev.retryAttempt <= 0;
}

// One run of the loop: the state that decides which events are this
// prompt's and when its turn is over.
class promptLoop {
 public:
  promptLoop(const Context& ctx, openCodeEventSource& source, const openCodePromptStreamOptions& options,
             const openCodeRequestHandlers& handlers)
      : ctx_(ctx),
        source_(source),
        options_(options),
        handlers_(handlers),
        mapper_(options.sessionID),
        tracker_(options.now ? options.now : openCodeClockMs(openCodeSystemNowMs)) {
    filter_ = !options.promptUserMessageID.empty() || options.continuation.has_value();
    // With the next-message marker `target_` stays empty, which lets `matchMessage` adopt the
    // first user message not listed as existing.
    if (options.promptUserMessageID != kOpenCodeNextUserMessage) target_ = options.promptUserMessageID;
    // Without filtering no message is ever matched, so both flags start true to keep the checks on
    // them from blocking the turn's end.
    outputSeen_ = !filter_;
    userSeen_ = !filter_;
    // A resumed turn starts with its messages already known, so their events pass without a new
    // user message. The pending flag starts true: if the turn stops before the tracked message
    // finishes a step that needs no continuation, the caller gets a cursor again.
    if (const auto& cursor = options.continuation) {
      target_ = cursor->userMessageId;
      promptAssistants_.insert(cursor->assistantMessageId);
      parents_[cursor->assistantMessageId] = cursor->userMessageId;
      userSeen_ = true;
      tracked_ = cursor->assistantMessageId;
      continuationPending_ = true;
    }
  }

  Status run() {
    // Lets the source ask, while it reads, which step parts this run has already mapped. The
    // callback captures `this`, so it has to be unbound before the run ends.
    source_.bindMapper([this](const std::string& partID) { return mapper_.hasSeenStepPart(partID); });
    Status result = readUntilTurnEnds();
    // The mapper dies with this run; a source that outlives it must not ask it.
    source_.bindMapper(nullptr);
    if (!result) return result;
    return finishTurn();
  }

 private:
  Status readUntilTurnEnds() {
    bool first = true;
    for (;;) {
      if (auto err = ctx_.Err()) return Unexpected(*err);
      auto raw = source_.readEvent();
      if (!raw) return streamEnded(raw.error());
      if (first) {
        first = false;
        // Comes before the empty check, so even an empty first event reports the stream as ready.
        if (options_.ready) options_.ready();
      }
      if (raw->empty()) continue;

      auto mapped = mapper_.mapEvent(*raw);
      if (!mapped) {
        // An error that already carries the diagnostic type passes through unchanged; others are
        // wrapped together with the raw event.
        if (mapped.error().As<openCodeEventStreamDiagnosticError>()) return Unexpected(mapped.error());
        return Unexpected(newOpenCodeEventStreamDiagnosticError(
            mapped.error(), {.SessionID = options_.sessionID, .Raw = std::move(*raw)}));
      }
      openCodeMappedEvent& ev = *mapped;
      if (!ev.SessionID.empty() && ev.SessionID != options_.sessionID) continue;
      // Recorded before any message filter, because `continuationError` later looks up the user
      // message behind `tracked_` here.
      if (ev.Role == "assistant" && !ev.MessageID.empty() && !ev.ParentID.empty())
        parents_[ev.MessageID] = ev.ParentID;

      // Requests are answered ahead of the message filters, so one whose event names no adopted
      // message still gets its reply.
      RAVO_TRY(answerRequests(ev));

      if (const auto* record = compactionRecord(ev)) {
        if (!acceptCompaction(ev, record->Phase)) continue;
        if (ev.assistantSignal) tracker_.observeAssistant(*ev.assistantSignal);
        RAVO_TRY(emit(std::move(ev)));
        continue;
      }

      if (carriesNothing(ev)) continue;
      // An event with a role only settles ownership and feeds the tracker; it isn't relayed
      // itself. A match also withdraws a pending end, since the turn is evidently still moving.
      if (!ev.Role.empty()) {
        if (!matchMessage(ev)) continue;
        if (ev.assistantSignal) tracker_.observeAssistant(*ev.assistantSignal);
        pendingDone_.reset();
        continue;
      }

      if (filter_) {
        // Events without a message id, such as the session going idle, can't be matched and pass
        // on to the checks below.
        if (!ev.MessageID.empty() && !promptAssistants_.contains(ev.MessageID)) continue;
        if (ev.Done && ev.StopReason == "end_turn") {
          if (!outputSeen_) {
            // An idle before this prompt's user message ends an earlier turn.
            if (!userSeen_ && promptAssistants_.empty()) continue;
            return Fail(std::string(kOpenCodeSSEEndedBeforeCompletion));
          }
          // Going idle while the continued message still owes a step isn't a normal end: the
          // caller gets an error with a resume cursor.
          if (continuationPending_) return Unexpected(continuationError());
        }
      }

      if (ev.Usage) {
        // Adds up over the steps of the turn. The final `Done` takes this total only when it
        // brings no usage of its own.
        if (!usage_) usage_.emplace();
        *usage_ += *ev.Usage;
      }
      if (ev.stepSignal) tracker_.observeStep(*ev.stepSignal);
      if (ev.retryAttempt > 0) tracker_.noteRetry(ev.retryAttempt, ev.retryMessage);
      if (ev.stepFinished) {
        if (options_.observe) options_.observe(ev);
        // Only the tracked message's steps may set or clear the flag; `tracked_` is empty in a
        // turn with neither a cursor nor a compaction, so the flag stays false there.
        if (!tracked_.empty() && ev.MessageID == tracked_)
          continuationPending_ = openCodeStepRequiresContinuation(ev.stepReason);
        RAVO_TRY(settleStep(ev.stepReason));
      }

      if (ev.stepDone) {
        // The step says the turn is over; the session going idle confirms
        // it, or the stream ends and this stands in for the idle.
        openCodeMappedEvent done;
        done.SessionID = options_.sessionID;
        done.MessageID = ev.MessageID;
        done.Done = true;
        done.StopReason = ev.StopReason;
        // Kept back instead of emitted: later output, a part event or a matched message update
        // clears it, and `streamEnded` uses it if nothing did.
        pendingDone_ = std::move(done);
        continue;
      }

      if (!ev.stepStart && !ev.partEvent) {
        if (!ev.activity) {
          // The latest status per tool id wins; `continuationError` reads the map to tell whether
          // tool results are committed.
          if (ev.Tool) toolStatuses_[ev.Tool->ID] = ev.Tool->Status;
          if (ev.Tool || !ev.Text.empty() || !ev.Thought.empty()) {
            pendingDone_.reset();
            outputSeen_ = true;
          }
          bool done = ev.Done;
          if (done && !ev.Usage) ev.Usage = usage_;
          // Only text and reasoning wait for the step's result. Tool events go out at once, even
          // while holding.
          if (holding_ && !ev.Tool && (!ev.Text.empty() || !ev.Thought.empty())) {
            held_.push_back(std::move(ev));
            continue;
          }
          // Held text has to leave before `Done`, or the host would receive it after the end of
          // the turn.
          if (done) RAVO_TRY(releaseHeld());
          RAVO_TRY(emit(std::move(ev)));
          if (done) return {};
          continue;
        }
        // A retry notice goes to the observer and isn't relayed from here.
        if (ev.retryAttempt > 0 && options_.observe) options_.observe(ev);
      }
      // Reached by step starts, part events and activity, which show that the turn goes on after a
      // step that had seemed final.
      pendingDone_.reset();
    }
  }

  Status answerRequests(const openCodeMappedEvent& ev) {
    if (ev.permission && handlers_.permission) {
      if (auto st = handlers_.permission(ctx_, *ev.permission); !st)
        return Wrapped("reply opencode permission", st.error());
    }
    if (ev.question && handlers_.question) {
      if (auto st = handlers_.question(ctx_, *ev.question); !st) return Wrapped("reply opencode question", st.error());
    }
    return {};
  }

  bool acceptCompaction(const openCodeMappedEvent& ev, const std::string& phase) {
    if (!filter_) return true;
    if (phase == "requested") {
      // A compaction counts only once this prompt's user message has been seen and when its own
      // message is new; a replayed one from an earlier turn is turned away.
      if (!userSeen_ || ev.MessageID.empty() || options_.existingUserMessageIDs.contains(ev.MessageID)) return false;
      compactionUser_ = ev.MessageID;
      // Clearing `tracked_` while the compaction is active is what lets `matchMessage` adopt a new
      // user message in mid-turn.
      tracked_.clear();
      continuationPending_ = false;
      pendingDone_.reset();
      compactionActive_ = true;
      return true;
    }
    // The summary must answer the message that requested the compaction, if that id is known.
    if (phase == "summary") return compactionActive_ && (compactionUser_.empty() || ev.ParentID == compactionUser_);
    if (phase == "compacted") return compactionActive_;
    if (phase == "continuation") {
      if (!compactionActive_) return false;
      if (ev.compactionContinuation && !ev.MessageID.empty()) adoptContinuationMessage(ev);
      compactionUser_.clear();
      compactionActive_ = false;
      return true;
    }
    return false;
  }

  // The assistant message that carries the turn on after a compaction, and
  // the user message it answers, become the prompt's.
  void adoptContinuationMessage(const openCodeMappedEvent& ev) {
    tracked_ = ev.MessageID;
    promptAssistants_.insert(ev.MessageID);
    if (!ev.ParentID.empty()) {
      target_ = ev.ParentID;
      userSeen_ = true;
    }
  }

  // Whether a message update belongs to this prompt; adopts its user
  // message and its assistant messages as they appear.
  bool matchMessage(const openCodeMappedEvent& ev) {
    if (!filter_) return true;
    const std::string& id = ev.MessageID;
    if (ev.compactionContinuation && compactionActive_ && !id.empty()) {
      adoptContinuationMessage(ev);
      return true;
    }
    // A user message is adopted in two cases: none is known yet, or a compaction is running and no
    // continued assistant message has been picked.
    if (ev.Role == "user" && (target_.empty() || (compactionActive_ && tracked_.empty())) && !id.empty() &&
        !options_.existingUserMessageIDs.contains(id)) {
      target_ = id;
      userSeen_ = true;
      return true;
    }
    if (!target_.empty() && id == target_) {
      userSeen_ = true;
      return true;
    }
    if (ev.Role == "assistant" && !target_.empty() && ev.ParentID == target_ && !id.empty()) {
      // Once a message is being tracked, tracking moves to each new assistant message of the same
      // user message. An update for one already known doesn't move it back.
      if (!tracked_.empty() && !promptAssistants_.contains(id)) tracked_ = id;
      promptAssistants_.insert(id);
      return true;
    }
    return false;
  }

  Status streamEnded(const Error& err) {
    // Cancelling can surface as a read error, so the context is asked first and its error wins.
    if (auto ctxErr = ctx_.Err()) return Unexpected(*ctxErr);
    if (!isOpenCodeEndOfStream(err)) return Wrapped("read opencode SSE", err);
    if (continuationPending_) return Unexpected(continuationError());
    // A clean end of stream counts as success only if a finished step left its `Done` behind and,
    // when filtering, some output was seen.
    if (!pendingDone_ || (filter_ && !outputSeen_)) return Fail(std::string(kOpenCodeSSEEndedBeforeCompletion));
    openCodeMappedEvent done = *std::exchange(pendingDone_, std::nullopt);
    if (!done.Usage) done.Usage = usage_;
    RAVO_TRY(releaseHeld());
    return emit(std::move(done));
  }

  // A model step ended. A failed one drops what it showed while held and
  // counts towards giving the turn up; one that brought an answer relays
  // it and ends the holding.
  Status settleStep(const std::string& reason) {
    // With a limit of 3, the first and second failures in a row drop the held text and return
    // success; the third ends the turn. One step with an answer resets the count to 0.
    if (!openCodeModelStepFailed(reason)) {
      failedSteps_ = 0;
      holding_ = false;
      return releaseHeld();
    }
    held_.clear();
    holding_ = true;
    if (++failedSteps_ < kOpenCodeMaxFailedModelSteps) return {};
    return Failf("opencode model call failed {} times in a row without an answer (finish reason {})", failedSteps_,
                 Quote(reason));
  }

  Status releaseHeld() {
    // The queue is emptied before the first emit, so events left over after an emit error aren't
    // sent again.
    for (auto& ev : std::exchange(held_, {})) RAVO_TRY(emit(std::move(ev)));
    return {};
  }

  // The event goes out with the lifecycle records the tracker made for it.
  Status emit(openCodeMappedEvent ev) {
    // Both tracker calls must come before `takeQueued`, so that the records they make travel with
    // this same event.
    if (!ev.Text.empty() || !ev.Thought.empty()) tracker_.noteModelOutput(ev.MessageID);
    if (ev.Done) tracker_.closeAll(ev.StopReason == "cancelled" ? "cancelled" : "completed");
    for (auto& record : tracker_.takeQueued()) ev.observability.Records.push_back(std::move(record));
    return options_.emit(ev);
  }

  // A turn that ended normally closes what the tracker still has open, so
  // every message the host saw start is also seen to end.
  Status finishTurn() {
    tracker_.closeAll(ctx_.Done() ? "cancelled" : "completed");
    // After a `Done` the tracker has usually been closed and drained, and then no extra event is
    // sent.
    if (!tracker_.hasQueued()) return {};
    openCodeMappedEvent closing;
    closing.SessionID = options_.sessionID;
    closing.observability.Records = tracker_.takeQueued();
    return options_.emit(closing);
  }

  Error continuationError() const {
    openCodeContinuation cursor;
    cursor.version = 1;
    cursor.assistantMessageId = tracked_;
    if (auto it = parents_.find(tracked_); it != parents_.end()) cursor.userMessageId = it->second;
    // True only if at least one tool was seen and each has an id and ended as "completed" or
    // "failed". The emptiness test is needed because `all_of` holds for an empty map.
    cursor.toolResultsCommitted =
        !toolStatuses_.empty() && std::ranges::all_of(toolStatuses_, [](const auto& entry) {
          return !entry.first.empty() && (entry.second == "completed" || entry.second == "failed");
        });
    return newOpenCodeContinuationIncompleteError(options_.sessionID, std::move(cursor));
  }

  const Context& ctx_;
  openCodeEventSource& source_;
  const openCodePromptStreamOptions& options_;
  const openCodeRequestHandlers& handlers_;
  openCodeEventMapper mapper_;
  openCodeLifecycleTracker tracker_;

  bool filter_ = false;
  std::string target_;
  std::unordered_set<std::string> promptAssistants_;
  std::unordered_map<std::string, std::string> parents_;
  std::map<std::string, std::string> toolStatuses_;
  bool outputSeen_ = false;
  bool userSeen_ = false;
  std::string tracked_;
  bool continuationPending_ = false;
  bool compactionActive_ = false;
  std::string compactionUser_;
  std::optional<openCodeMappedEvent> pendingDone_;
  std::optional<openCodeUsage> usage_;
  int failedSteps_ = 0;                   // in a row
  bool holding_ = false;                  // a step failed: hold output until one succeeds
  std::vector<openCodeMappedEvent> held_;  // text and reasoning of the current step
};

}  // namespace

Status readOpenCodeEventsAfterObserved(const Context& ctx, openCodeEventSource& source,
                                       const openCodePromptStreamOptions& options,
                                       const openCodeRequestHandlers& handlers) {
  // `emit` is the one callback the loop calls without testing it, so it is required up front.
  if (!options.emit) return Fail("opencode prompt event loop has no emit callback");
  // The loop object keeps references to all four arguments and lives just for this call.
  return promptLoop(ctx, source, options, handlers).run();
}

Status streamEventsReadyAfterObserved(const openCodeClient& client, const Context& ctx,
                                      const openCodePromptStreamOptions& options) {
  RAVO_ASSIGN_OR_RETURN(auto source, client.openEventSource(ctx, options.sessionID));
  openCodeRequestHandlers handlers{
      .permission = [&client](const Context& c, const openCodePermissionRequest& request) -> Status {
        // No reply chosen means the request is left unanswered, and the loop carries on.
        if (request.Reply.empty()) return {};
        return client.replyPermission(c, request.SessionID, request.RequestID, request.Reply);
      },
      .question = [&client](const Context& c, const openCodeQuestionRequest& request) -> Status {
        return client.rejectQuestion(c, request.RequestID);
      },
  };
  Status result = readOpenCodeEventsAfterObserved(ctx, *source, options, handlers);
  // Closed on success and failure alike, after the loop has unbound its mapper from the source.
  source->Close();
  return result;
}

}  // namespace ravo::opencode
