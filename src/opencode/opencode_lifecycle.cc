/*
 * Turns the signals of a prompt into start and end records for its messages and steps, and sums up
 * steps, retries and input tokens as span attributes. In the tracker, a signal reaches
 * ensureMessage, which creates the message on first sight and opens its first step; the records
 * pile up in queued_ until the caller takes them. The tracker has no lock, so its calls must not
 * overlap. The prompt observability is shared between tasks: its public methods lock mu_, and the
 * private count helpers rely on that lock being held.
 */
#include "opencode/opencode_lifecycle.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include <re2/re2.h>

#include "core/text.h"
#include "opencode/opencode_event_mapper.h"

namespace ravo::opencode {
namespace {

// Below this a time is taken as seconds (it would be March 1973 in ms).
constexpr int64_t kSecondsBelow = 100000000000;

constexpr const char* kMessageKind = "assistant_message_lifecycle";
constexpr const char* kStepKind = "model_step_lifecycle";

// An unknown start (0 or less) or an end before the start gives no duration instead of a
// misleading number: 1000 to 1500 gives 500, while 0 to 1500 gives nothing.
std::optional<int64_t> duration(int64_t start, int64_t end) {
  if (start <= 0 || end < start) return std::nullopt;
  return end - start;
}

// A sum overflows only when both operands have the same sign, so the sign of b alone tells which
// limit to return.
int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t sum;
  if (__builtin_add_overflow(a, b, &sum))
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return sum;
}

}  // namespace

int64_t openCodeSystemNowMs() {
  using namespace std::chrono;
  // This is the wall clock, which can be set back between two readings; duration() then leaves the
  // value out.
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t normalizeOpenCodeTimestampMs(int64_t value, int64_t nowMs) {
  if (value <= 0) return nowMs;
  // 1700000000 is below the limit and becomes 1700000000000, while 1700000000000 passes unchanged.
  // The product cannot overflow, as the value is below 10^11 here.
  if (value < kSecondsBelow) return value * 1000;
  return value;
}

// Finds or creates the state of a message; null means a blank id. The pointer stays good while
// other messages are added, because std::map does not move its nodes and nothing here erases one.
openCodeLifecycleTracker::messageState* openCodeLifecycleTracker::ensureMessage(const std::string& rawID,
                                                                                int64_t startMs,
                                                                                const std::string& evidence,
                                                                                const std::string& provider,
                                                                                const std::string& model) {
  std::string id = Trim(rawID);
  if (id.empty()) return nullptr;
  if (auto it = messages_.find(id); it != messages_.end()) {
    messageState& m = it->second;
    // A known message keeps its first start time and evidence; a later signal can just fill in a
    // provider or model that was blank.
    if (m.provider.empty()) m.provider = Trim(provider);
    if (m.model.empty()) m.model = Trim(model);
    return &m;
  }
  messageState& m = messages_[id];
  m.index = nextMessageIndex_++;
  if (startMs > 0) {
    m.startedAtMs = startMs;
    m.startEvidence = evidence;
  } else {
    m.startedAtMs = now_();
    m.startEvidence = "bridge_observed";
  }
  m.provider = Trim(provider);
  m.model = Trim(model);

  openCodeObservabilityRecord r;
  r.Kind = kMessageKind;
  r.Phase = "start";
  r.Status = "running";
  r.Provider = m.provider;
  r.Model = m.model;
  r.AssistantMessageIndex = m.index;
  r.StartedAtMs = m.startedAtMs;
  r.TimingEvidence = m.startEvidence;
  queued_.push_back(std::move(r));
  // The first step opens together with the message, so output that comes before a step-start
  // signal already has a step to belong to. The message record is queued first, which keeps the
  // parent ahead of its step.
  openStep(m, m.startedAtMs, "assistant_message_start");
  return &m;
}

// Callers make sure that no step is open: a second call would overwrite the active step, which
// would then get no end record. Steps count from 1 within their message, since 0 stands for no
// open step.
void openCodeLifecycleTracker::openStep(messageState& m, int64_t atMs, const std::string& evidence) {
  m.activeStepIndex = m.nextStepIndex++;
  m.activeStepStartMs = atMs;
  m.activeStepEvidence = evidence;
  openCodeObservabilityRecord r;
  r.Kind = kStepKind;
  r.Phase = "start";
  r.Status = "running";
  r.AssistantMessageIndex = m.index;
  r.StepIndex = m.activeStepIndex;
  r.StartedAtMs = atMs;
  r.TimingEvidence = evidence;
  queued_.push_back(std::move(r));
}

void openCodeLifecycleTracker::finishStep(messageState& m, int64_t endMs, const std::string& status,
                                          const std::string& reason, const std::optional<openCodeUsage>& usage) {
  // Without an open step there is nothing to end, so a repeated end signal queues no second
  // record.
  if (m.activeStepIndex == 0) return;
  openCodeObservabilityRecord r;
  r.Kind = kStepKind;
  r.Phase = "end";
  r.Status = status;
  r.Reason = Trim(reason);
  r.AssistantMessageIndex = m.index;
  r.StepIndex = m.activeStepIndex;
  r.StartedAtMs = m.activeStepStartMs;
  r.EndedAtMs = endMs;
  r.DurationMs = duration(m.activeStepStartMs, endMs);
  r.TimingEvidence = m.activeStepEvidence;
  r.Usage = usage;
  queued_.push_back(std::move(r));
  // Cleared last, because the record above still needs the index; from here on openStep may be
  // called again.
  m.activeStepIndex = 0;
}

// An end signal for a message not seen before still goes through ensureMessage, so its start
// record is queued ahead of its end record. A second end is ignored through the ended flag.
void openCodeLifecycleTracker::observeAssistant(const openCodeAssistantMessageSignal& signal) {
  if (IsBlank(signal.MessageID)) return;
  // An absent time stays 0 here, so that ensureMessage takes its own clock and labels the start as
  // observed by the bridge.
  int64_t start = signal.StartedAtMs > 0 ? normalizeOpenCodeTimestampMs(signal.StartedAtMs, 0) : 0;
  const std::string source = signal.TimingSource.empty() ? "bridge_observed" : signal.TimingSource;
  messageState* m = ensureMessage(signal.MessageID, start, source, signal.Provider, signal.Model);
  if (!m || signal.Phase != "end" || m->ended) return;

  // A missing completion time becomes the current time; for the end there is no separate "unknown"
  // value.
  int64_t end = normalizeOpenCodeTimestampMs(signal.EndedAtMs, now_());
  std::string status = normalizeLifecycleStatus(signal.Status, "completed");
  // The step is closed before the message, so the records nest: message start, step start, step
  // end, message end. Token usage is not known here and arrives with step signals.
  finishStep(*m, end, status, "assistant_message_end", std::nullopt);
  m->ended = true;

  openCodeObservabilityRecord r;
  r.Kind = kMessageKind;
  r.Phase = "end";
  r.Status = status;
  r.Provider = m->provider;
  r.Model = m->model;
  r.ErrorClass = signal.ErrorClass;
  r.AssistantMessageIndex = m->index;
  r.StartedAtMs = m->startedAtMs;
  r.EndedAtMs = end;
  r.DurationMs = duration(m->startedAtMs, end);
  if (m->startEvidence == "source_timestamp" && signal.TimingSource == "source_timestamp")
    r.TimingEvidence = "source_timestamp";
  else
    r.TimingEvidence = m->startEvidence.empty() ? signal.TimingSource : m->startEvidence;
  queued_.push_back(std::move(r));
}

// Step signals carry no time, so both ends use the tracker's clock. A signal for an unseen message
// creates it first, without provider or model; ensureMessage fills those in when an assistant
// signal brings them.
void openCodeLifecycleTracker::observeStep(const openCodeModelStepSignal& signal) {
  if (IsBlank(signal.MessageID)) return;
  messageState* m = ensureMessage(signal.MessageID, now_(), "bridge_observed", "", "");
  if (!m) return;
  if (signal.Phase == "start") {
    // The first start signal after a new message finds step 1 already open and adds nothing. Once
    // step 1 has ended, the next start opens step 2. An ended message gets no further steps.
    if (!m->ended && m->activeStepIndex == 0) openStep(*m, now_(), "bridge_observed_step_boundary");
  } else if (signal.Phase == "end") {
    finishStep(*m, now_(), normalizeLifecycleStatus(signal.Status, "completed"), signal.Reason, signal.Usage);
  }
}

// Covers output that arrives after a step ended and before a new one was announced. Unlike
// observeStep it creates no message: output of an unknown id is ignored.
void openCodeLifecycleTracker::noteModelOutput(const std::string& messageID) {
  auto it = messages_.find(Trim(messageID));
  if (it == messages_.end()) return;
  messageState& m = it->second;
  if (!m.ended && m.activeStepIndex == 0) openStep(m, now_(), "first_output_fallback");
}

void openCodeLifecycleTracker::noteRetry(int attempt, const std::string& message) {
  openCodeObservabilityRecord r;
  r.Kind = "model_retry";
  r.Reason = Trim(message);
  r.ErrorClass = classifyOpenCodeError(message);
  // Attempts count from 1, so a caller passing 0 or less is recorded as the first attempt.
  r.RetryAttempt = attempt > 0 ? attempt : 1;
  queued_.push_back(std::move(r));
}

// Calling this again is harmless: messages ended earlier are skipped, so each gets one end record.
void openCodeLifecycleTracker::closeAll(const std::string& rawStatus) {
  std::string status = normalizeLifecycleStatus(rawStatus, "failed");
  std::vector<messageState*> open;
  for (auto& [id, m] : messages_)
    if (!m.ended) open.push_back(&m);
  // The map is ordered by message id, which need not follow the order of arrival; the index does.
  std::sort(open.begin(), open.end(), [](auto* a, auto* b) { return a->index < b->index; });
  for (messageState* m : open) {
    int64_t now = now_();
    finishStep(*m, now, status, "session_terminal", std::nullopt);
    m->ended = true;
    openCodeObservabilityRecord r;
    r.Kind = kMessageKind;
    r.Phase = "end";
    r.Status = status;
    r.Provider = m->provider;
    r.Model = m->model;
    r.AssistantMessageIndex = m->index;
    r.StartedAtMs = m->startedAtMs;
    r.EndedAtMs = now;
    r.DurationMs = duration(m->startedAtMs, now);
    r.TimingEvidence = m->startEvidence;
    queued_.push_back(std::move(r));
  }
}

agent::TraceAttributes openCodePromptObservability::spanBase() const {
  return {{"zuv.opencode.model", modelID_}, {"zuv.opencode.provider", "zuv"}, {"zuv.request.role", "primary"}};
}

// One event may count as both a retry and a step. The lock is taken here once, as std::mutex must
// not be locked again by the same thread in the helpers.
void openCodePromptObservability::observe(const openCodeMappedEvent& event) {
  std::lock_guard lock(mu_);
  if (event.retryAttempt > 0) countRetry(event.retryAttempt, event.retryMessage);
  if (event.stepFinished) countStep(event.stepReason, event.Usage);
}

// Tracks the longest run of the same message, ignoring case and outer blanks: "Overloaded",
// "overloaded " and "timeout" give runs of 1, 2 and 1, so the maximum is 2. A blank message always
// starts a new run.
void openCodePromptObservability::countRetry(int attempt, const std::string& message) {
  retryCount_ += 1;
  std::string fingerprint = ToLower(Trim(message));
  if (!fingerprint.empty() && fingerprint == lastRetryFingerprint_) {
    consecutiveSameError_ += 1;
  } else {
    lastRetryFingerprint_ = fingerprint;
    consecutiveSameError_ = 1;
  }
  maxConsecutiveSameError_ = std::max(maxConsecutiveSameError_, consecutiveSameError_);
  // The counters are updated before this check, so traceAttrs is right even without a trace.
  if (!trace_) return;

  static const RE2 codeMarker(R"((?i)\[code=([a-z0-9._-]{1,64})\])");
  std::string code;
  // A message holding "[code=Rate_Limit]" gives "rate_limit"; one without such a marker gets the
  // general code.
  std::string errorCode = RE2::PartialMatch(message, codeMarker, &code) ? ToLower(code) : "retryable_upstream_error";
  auto attrs = spanBase();
  attrs.emplace_back("zuv.opencode.retry_attempt", attempt);
  attrs.emplace_back("zuv.opencode.error_code", errorCode);
  attrs.emplace_back("zuv.opencode.request_outcome", "retry");
  // The span is started and ended in one go: it marks that a retry happened and does not measure
  // how long it took.
  trace_->startChild("zuv.cli.opencode_retry", attrs).end(agent::kTraceStatusError, errorCode);
}

void openCodePromptObservability::countStep(const std::string& reason, const std::optional<openCodeUsage>& usage) {
  stepCount_ += 1;
  // A finished step breaks the run of equal errors, so the same error after it counts from 1
  // again; the maximum reached so far stays.
  lastRetryFingerprint_.clear();
  consecutiveSameError_ = 0;
  if (usage) {
    // The first positive input size is the baseline for the growth factor, so steps reporting zero
    // input do not fix it.
    if (firstInputTokens_ <= 0 && usage->input > 0) firstInputTokens_ = usage->input;
    maxInputTokens_ = std::max(maxInputTokens_, usage->input);
    cumulativeInputTokens_ = saturatingAdd(cumulativeInputTokens_, usage->input);
  }
  if (!trace_) return;
  auto attrs = spanBase();
  attrs.emplace_back("zuv.opencode.step_index", stepCount_);
  attrs.emplace_back("zuv.opencode.stop_reason", reason);
  attrs.emplace_back("zuv.opencode.request_outcome", "success");
  if (usage) {
    attrs.emplace_back("zuv.opencode.input_tokens", usage->input);
    attrs.emplace_back("zuv.opencode.output_tokens", usage->output);
    attrs.emplace_back("zuv.opencode.total_tokens", usage->total);
    attrs.emplace_back("zuv.opencode.reasoning_tokens", usage->reasoning);
    attrs.emplace_back("zuv.opencode.cache_read_tokens", usage->cacheRead);
    attrs.emplace_back("zuv.opencode.cache_write_tokens", usage->cacheWrite);
  }
  trace_->startChild("zuv.cli.opencode_step", attrs).end(agent::kTraceStatusOK, "");
}

// Any other error leaves the counts alone; just a session error with exhausted retries carries
// totals worth taking.
void openCodePromptObservability::observeError(const Error& err) {
  const auto* diag = err.As<openCodeEventStreamDiagnosticError>();
  if (!diag || !diag->SessionError || !diag->SessionError->RetryExhausted) return;
  std::lock_guard lock(mu_);
  retryExhausted_ = true;
  totalAttempts_ = diag->SessionError->TotalAttempts;
  statusCode_ = diag->SessionError->StatusCode;
  // The larger count wins instead of the sum, because the same retries may already have been
  // counted one by one from events.
  retryCount_ = std::max(retryCount_, diag->SessionError->RetryAttempts);
}

agent::TraceAttributes openCodePromptObservability::traceAttrs() const {
  std::lock_guard lock(mu_);
  // Each finished step and each retry stands for one model request. With 3 steps, 2 retries and 4
  // total attempts, the sums are 5 and 7, and 7 is reported.
  int64_t requests = saturatingAdd(stepCount_, retryCount_);
  if (totalAttempts_ > 0) requests = std::max(requests, saturatingAdd(stepCount_, totalAttempts_));
  agent::TraceAttributes attrs{
      {"zuv.opencode.model_request_count", requests},
      {"zuv.opencode.primary_model_request_count", requests},
      {"zuv.opencode.step_count", stepCount_},
      {"zuv.opencode.retry_count", retryCount_},
      {"zuv.opencode.max_consecutive_same_error", maxConsecutiveSameError_},
  };
  if (retryExhausted_) {
    attrs.emplace_back("zuv.opencode.retry_exhausted", true);
    attrs.emplace_back("zuv.opencode.total_attempts", totalAttempts_);
    attrs.emplace_back("zuv.opencode.status_code", statusCode_);
  }
  // This check also protects the division below. Inputs of 1000, 3000 and 2000 give a growth
  // factor of 3 and, further down, a replay factor of 6000 / 3000 = 2.
  if (firstInputTokens_ > 0) {
    attrs.emplace_back("zuv.opencode.first_generation_input_tokens", firstInputTokens_);
    attrs.emplace_back("zuv.opencode.max_generation_input_tokens", maxInputTokens_);
    attrs.emplace_back("zuv.opencode.cumulative_generation_input_tokens", cumulativeInputTokens_);
    attrs.emplace_back("zuv.opencode.input_growth_factor", double(maxInputTokens_) / double(firstInputTokens_));
  }
  if (maxInputTokens_ > 0)
    attrs.emplace_back("zuv.opencode.input_replay_factor", double(cumulativeInputTokens_) / double(maxInputTokens_));
  return attrs;
}

}  // namespace ravo::opencode
