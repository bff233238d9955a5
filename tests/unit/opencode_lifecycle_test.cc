/*
 * Feeds hand-made observations to the lifecycle tracker and the prompt observability object and
 * compares what comes out. The tracker queues start and end records for assistant messages and
 * their steps, and each tracker test drains that queue with takeQueued, where order matters
 * because a step has to close before its message. Times in those records come either from the
 * source or from a clock moved by hand, so they can be checked exactly. The observability object
 * keeps running totals over mapped events and errors, reported by traceAttrs, and writes retry and
 * step spans when it has a trace.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/trace.h"
#include "opencode/opencode_event_mapper.h"
#include "opencode/opencode_lifecycle.h"
#include "support/error_matchers.h"

namespace ravo::opencode {
namespace {

using ::testing::ElementsAre;
using ravo::testing::IsOk;
using Record = openCodeObservabilityRecord;

// A clock the test moves by hand.
struct FakeClock {
  int64_t now = 1'800'000'000'000;
  // The returned function captures this, so the clock must outlive the tracker and stay at the
  // same address. The tests declare it before the tracker, so it is destroyed after it.
  openCodeClockMs fn() {
    return [this] { return now; };
  }
};

Record MessageStart(int index, int64_t at, std::string evidence, std::string provider = "", std::string model = "") {
  return {.Kind = "assistant_message_lifecycle", .Phase = "start", .Status = "running", .Provider = provider,
          .Model = model, .AssistantMessageIndex = index, .StartedAtMs = at, .TimingEvidence = evidence};
}
Record StepStart(int index, int step, int64_t at, std::string evidence) {
  return {.Kind = "model_step_lifecycle", .Phase = "start", .Status = "running", .AssistantMessageIndex = index,
          .StepIndex = step, .StartedAtMs = at, .TimingEvidence = evidence};
}
// The expected duration follows from the two times: equal times give 0, which is still a present
// value, while a zero start or an end before the start gives no duration.
Record StepEnd(int index, int step, int64_t start, int64_t end, std::string status, std::string reason,
               std::string evidence, std::optional<openCodeUsage> usage = std::nullopt) {
  return {.Kind = "model_step_lifecycle", .Phase = "end", .Status = status, .Reason = reason,
          .AssistantMessageIndex = index, .StepIndex = step, .StartedAtMs = start, .EndedAtMs = end,
          .DurationMs = start > 0 && end >= start ? std::optional<int64_t>(end - start) : std::nullopt,
          .TimingEvidence = evidence, .Usage = usage};
}

// A step finish for an unseen message has to supply what came before it: message 1 and its step 1
// open at the current time, then the step closes at that same time, so one call gives three
// records. Status "stop" becomes "completed" and the reason comes out trimmed.
TEST(OpenCodeLifecycleTracker, MessageFirstSeenThroughAStepFinish) {
  FakeClock clock;
  openCodeLifecycleTracker tracker(clock.fn());
  openCodeUsage usage{.input = 100, .output = 7, .total = 107};
  tracker.observeStep({.MessageID = " m1 ", .Phase = "end", .Status = "stop", .Reason = " tool-calls ", .Usage = usage});
  int64_t t = clock.now;
  EXPECT_THAT(tracker.takeQueued(),
              ElementsAre(MessageStart(1, t, "bridge_observed"), StepStart(1, 1, t, "assistant_message_start"),
                          StepEnd(1, 1, t, t, "completed", "tool-calls", "assistant_message_start", usage)));
  EXPECT_FALSE(tracker.hasQueued());
}

// Step 1 opens with the message and takes its start time, step 2 opens on output that arrives
// ahead of its boundary, and step 3 opens on the boundary itself. The timing evidence tells the
// three apart. An opening signal for a step that is already open adds no record.
TEST(OpenCodeLifecycleTracker, StepsOpenAtBoundariesOrAtFirstOutput) {
  FakeClock clock;
  openCodeLifecycleTracker tracker(clock.fn());
  // Created in seconds: reported in milliseconds.
  tracker.observeAssistant({.MessageID = "m1", .Phase = "start", .Status = "running", .Provider = " zuv ",
                            .Model = "gpt-5.4-mini", .StartedAtMs = 1700000000, .TimingSource = "source_timestamp"});
  tracker.noteModelOutput("m1");  // step 1 is open already
  tracker.observeStep({.MessageID = "m1", .Phase = "start"});  // so is this
  clock.now += 50;
  tracker.observeStep({.MessageID = "m1", .Phase = "end", .Status = "", .Reason = "tool-calls"});
  clock.now += 10;
  // Step 1 has closed, so this output opens step 2, and the step-start after it neither opens a
  // third step nor changes the recorded evidence.
  tracker.noteModelOutput("m1");  // text before the next step-start
  tracker.observeStep({.MessageID = "m1", .Phase = "start"});
  clock.now += 10;
  tracker.observeStep({.MessageID = "m1", .Phase = "end", .Status = "aborted", .Reason = "abort"});
  clock.now += 10;
  tracker.observeStep({.MessageID = "m1", .Phase = "start"});
  tracker.noteModelOutput("unknown");  // not created here

  // Takes back the four advances of 50, 10, 10 and 10, so t is the clock's first value and t + 60
  // the moment of the early output.
  int64_t t = clock.now - 80;
  EXPECT_THAT(tracker.takeQueued(),
              ElementsAre(MessageStart(1, 1700000000000, "source_timestamp", "zuv", "gpt-5.4-mini"),
                          StepStart(1, 1, 1700000000000, "assistant_message_start"),
                          StepEnd(1, 1, 1700000000000, t + 50, "completed", "tool-calls", "assistant_message_start"),
                          StepStart(1, 2, t + 60, "first_output_fallback"),
                          StepEnd(1, 2, t + 60, t + 70, "cancelled", "abort", "first_output_fallback"),
                          StepStart(1, 3, t + 80, "bridge_observed_step_boundary")));
}

// In the second row the completion time is missing, so the clock supplies the end, yet the
// evidence stays "source_timestamp" as for the start. In the third the start comes from the clock,
// and the evidence is "bridge_observed" although the end came from the source.
TEST(OpenCodeLifecycleTracker, MessageEndKeepsSourceTimingOnlyWhenBothEndsCameFromOpenCode) {
  struct Case {
    int64_t created, completed;
    std::string startSource, endSource, want;
  } cases[] = {
      {1700000000000, 1700000005000, "source_timestamp", "source_timestamp", "source_timestamp"},
      {1700000000000, 0, "source_timestamp", "bridge_observed", "source_timestamp"},
      {0, 1700000005000, "bridge_observed", "source_timestamp", "bridge_observed"},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    openCodeLifecycleTracker tracker(clock.fn());
    tracker.observeAssistant({.MessageID = "m", .Phase = "start", .StartedAtMs = c.created, .TimingSource = c.startSource});
    // Step 1 is still open here, so this call first queues a step end with the message's status
    // and the reason "assistant_message_end", then the message end.
    tracker.observeAssistant({.MessageID = "m", .Phase = "end", .Status = "failed", .Provider = "zuv",
                              .ErrorClass = "timeout", .StartedAtMs = c.created, .EndedAtMs = c.completed,
                              .TimingSource = c.endSource});
    tracker.observeAssistant({.MessageID = "m", .Phase = "end", .Status = "completed"});  // ended already
    auto records = tracker.takeQueued();
    // Message start, step start, step end and message end: the repeated end added nothing.
    // Asserting the size stops the test before the indexed reads could run past the vector.
    ASSERT_EQ(records.size(), 4u);
    int64_t start = c.created > 0 ? c.created : clock.now;
    int64_t end = c.completed > 0 ? c.completed : clock.now;
    EXPECT_EQ(records[2], StepEnd(1, 1, start, end, "failed", "assistant_message_end", "assistant_message_start"));
    Record want{.Kind = "assistant_message_lifecycle", .Phase = "end", .Status = "failed", .Provider = "zuv",
                .ErrorClass = "timeout", .AssistantMessageIndex = 1, .StartedAtMs = start, .EndedAtMs = end,
                .TimingEvidence = c.want};
    // In the third row the clock's start of 1800000000000 lies after the end of 1700000005000, so
    // the duration must be absent, not negative. The first row gives 5000.
    want.DurationMs = end >= start ? std::optional<int64_t>(end - start) : std::nullopt;
    EXPECT_EQ(records[3], want) << c.created << " " << c.completed;
  }
}

// The end is the first the tracker hears of this message, so it queues both starts as well, four
// records in all. From then on the message stays closed, and closeAll finds nothing left to end.
TEST(OpenCodeLifecycleTracker, AnEndedMessageIgnoresLaterStepsAndOutput) {
  FakeClock clock;
  openCodeLifecycleTracker tracker(clock.fn());
  tracker.observeAssistant({.MessageID = "m", .Phase = "end", .Status = "weird", .TimingSource = "bridge_observed"});
  auto records = tracker.takeQueued();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[3].Status, "completed");  // the fallback of an unknown status
  tracker.observeStep({.MessageID = "m", .Phase = "start"});
  tracker.noteModelOutput("m");
  tracker.observeStep({.MessageID = "m", .Phase = "end", .Status = "stop"});
  // A blank or empty message ID must not create a message, or a start record would be waiting at
  // the final check.
  tracker.observeAssistant({.MessageID = " ", .Phase = "start"});
  tracker.observeStep({.MessageID = "", .Phase = "start"});
  tracker.closeAll("completed");
  EXPECT_FALSE(tracker.hasQueued());
}

// Sorting by ID would put "aa" first, but the expected order follows the message index. An unknown
// terminal status becomes "failed" here, whereas an unknown status on a message end becomes
// "completed".
TEST(OpenCodeLifecycleTracker, CloseAllEndsOpenMessagesInTheOrderTheyBegan) {
  for (auto [status, want] : {std::pair{"completed", "completed"}, {"cancelled", "cancelled"}, {"odd", "failed"}}) {
    FakeClock clock;
    openCodeLifecycleTracker tracker(clock.fn());
    tracker.observeAssistant({.MessageID = "zz", .Phase = "start", .Provider = "zuv"});  // index 1
    tracker.observeAssistant({.MessageID = "aa", .Phase = "start"});                     // index 2
    tracker.observeStep({.MessageID = "aa", .Phase = "end", .Status = "completed"});    // no step open after
    (void)tracker.takeQueued();
    clock.now += 25;
    tracker.closeAll(status);
    int64_t t = clock.now;
    Record end1{.Kind = "assistant_message_lifecycle", .Phase = "end", .Status = want, .Provider = "zuv",
                .AssistantMessageIndex = 1, .StartedAtMs = t - 25, .EndedAtMs = t, .DurationMs = 25,
                .TimingEvidence = "bridge_observed"};
    Record end2 = end1;
    end2.Provider = "";
    end2.AssistantMessageIndex = 2;
    // Only message 1 still has an open step, and that step's end comes directly before the end of
    // its own message.
    EXPECT_THAT(tracker.takeQueued(),
                ElementsAre(StepEnd(1, 1, t - 25, t, want, "session_terminal", "assistant_message_start"), end1, end2))
        << status;
  }
}

// Attempt 0 is recorded as 1, while 3 is kept. The reason is trimmed but keeps its case, and the
// error class is derived from its text.
TEST(OpenCodeLifecycleTracker, RetriesAreRecordedWithTheirClass) {
  openCodeLifecycleTracker tracker;
  tracker.noteRetry(0, "  Rate limit exceeded ");
  tracker.noteRetry(3, "upstream gone");
  EXPECT_THAT(tracker.takeQueued(),
              ElementsAre(Record{.Kind = "model_retry", .Reason = "Rate limit exceeded", .ErrorClass = "rate_limited",
                                 .RetryAttempt = 1},
                          Record{.Kind = "model_retry", .Reason = "upstream gone", .ErrorClass = "upstream_error",
                                 .RetryAttempt = 3}));
}

std::shared_ptr<agent::TraceContext> NewTrace() {
  auto trace = agent::TraceContext::New("0.1.11", {});
  EXPECT_THAT(trace, IsOk());
  return *trace;
}

// Holding the request in a local keeps the array alive during the loop. Matches stay in request
// order, which callers rely on when they index the result.
std::vector<Json> Spans(const std::shared_ptr<agent::TraceContext>& trace, const std::string& name) {
  std::vector<Json> out;
  Json request = trace->RelayRequest();
  for (const auto& span : request["spans"])
    if (span["name"] == name) out.push_back(span);
  return out;
}

Json AttrMap(const agent::TraceAttributes& attrs) {
  Json out = Json::object();
  for (const auto& [k, v] : attrs) out[k] = v;
  return out;
}

openCodeMappedEvent Retry(int attempt, std::string message) {
  return {.activity = true, .retryAttempt = attempt, .retryMessage = std::move(message)};
}
openCodeMappedEvent Step(std::string reason, std::optional<openCodeUsage> usage = std::nullopt) {
  return {.stepFinished = true, .stepReason = std::move(reason), .Usage = usage};
}

// Messages count as the same after trimming and ignoring case. The step splits the retries into
// runs of 2 and 3, so the maximum is 3, not 5. Requests are 5 retries plus 1 step, and the bare
// activity event adds to neither.
TEST(OpenCodePromptObservability, ConsecutiveSameRetriesAndStepsBetweenThem) {
  openCodePromptObservability obs(nullptr, "gpt-5.4-mini");
  obs.observe(Retry(1, "Overloaded"));
  obs.observe(Retry(2, "  overloaded "));
  obs.observe(Step("tool-calls"));
  obs.observe(Retry(1, "OVERLOADED"));
  obs.observe(Retry(2, "overloaded"));
  obs.observe(Retry(3, "overloaded"));
  obs.observe(openCodeMappedEvent{.activity = true});
  Json attrs = AttrMap(obs.traceAttrs());
  EXPECT_EQ(attrs["zuv.opencode.max_consecutive_same_error"], 3);
  EXPECT_EQ(attrs["zuv.opencode.retry_count"], 5);
  EXPECT_EQ(attrs["zuv.opencode.step_count"], 1);
  EXPECT_EQ(attrs["zuv.opencode.model_request_count"], 6);
  EXPECT_FALSE(attrs.contains("zuv.opencode.retry_exhausted"));
  EXPECT_FALSE(attrs.contains("zuv.opencode.first_generation_input_tokens"));
}

// A code in a [code=...] marker is lower-cased and becomes both the error_code attribute and the
// span's status message. An empty marker counts as none and gets the general code.
TEST(OpenCodePromptObservability, RetryAndStepSpansCarryTheirAttributes) {
  auto trace = NewTrace();
  openCodePromptObservability obs(trace, "gpt-5.5");
  obs.observe(Retry(2, "gateway said [code=Upstream_Timeout] after 30s"));
  obs.observe(Retry(3, "no marker [code=]"));
  obs.observe(Step("stop", openCodeUsage{.input = 10, .output = 2, .total = 12, .reasoning = 1, .cacheRead = 3,
                                         .cacheWrite = 4}));

  auto retries = Spans(trace, "zuv.cli.opencode_retry");
  ASSERT_EQ(retries.size(), 2u);
  EXPECT_EQ(retries[0]["parentSpanId"], trace->RootSpanID());
  EXPECT_EQ(retries[0]["status"], Json::parse(R"({"code":"error","message":"upstream_timeout"})"));
  const Json& a = retries[0]["attributes"];
  EXPECT_EQ(a["zuv.opencode.error_code"], "upstream_timeout");
  EXPECT_EQ(a["zuv.opencode.retry_attempt"], 2);
  EXPECT_EQ(a["zuv.opencode.model"], "gpt-5.5");
  EXPECT_EQ(a["zuv.opencode.provider"], "zuv");
  EXPECT_EQ(a["zuv.request.role"], "primary");
  EXPECT_EQ(a["zuv.opencode.request_outcome"], "retry");
  EXPECT_EQ(retries[1]["attributes"]["zuv.opencode.error_code"], "retryable_upstream_error");

  auto steps = Spans(trace, "zuv.cli.opencode_step");
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0]["status"], Json::parse(R"({"code":"ok"})"));
  const Json& s = steps[0]["attributes"];
  EXPECT_EQ(s["zuv.opencode.step_index"], 1);
  EXPECT_EQ(s["zuv.opencode.stop_reason"], "stop");
  EXPECT_EQ(s["zuv.opencode.request_outcome"], "success");
  EXPECT_EQ(s["zuv.opencode.input_tokens"], 10);
  EXPECT_EQ(s["zuv.opencode.output_tokens"], 2);
  EXPECT_EQ(s["zuv.opencode.total_tokens"], 12);
  EXPECT_EQ(s["zuv.opencode.reasoning_tokens"], 1);
  EXPECT_EQ(s["zuv.opencode.cache_read_tokens"], 3);
  EXPECT_EQ(s["zuv.opencode.cache_write_tokens"], 4);
}

// The step with zero input does not count as the first generation, so first is 1000, the largest
// 4000 and the sum 5000. Growth is 4000 / 1000 = 4.0 and replay 5000 / 4000 = 1.25. Requests are 3
// steps plus the 5 total attempts the error reports.
TEST(OpenCodePromptObservability, ExhaustedRetriesAndInputGrowthReachThePromptSpan) {
  openCodePromptObservability obs(nullptr, "m");
  obs.observe(Step("tool-calls", openCodeUsage{.input = 0}));
  obs.observe(Step("tool-calls", openCodeUsage{.input = 1000}));
  obs.observe(Retry(1, "slow"));
  obs.observe(Step("stop", openCodeUsage{.input = 4000}));

  // The mapper returns this session error as a failed result carrying its details, converted from
  // strings in the metadata. Its 3 retry attempts outweigh the single retry observed, so
  // retry_count is 3.
  openCodeEventMapper mapper("s");
  auto failed = mapper.mapEvent(
      R"({"type":"session.error","properties":{"sessionID":"s","error":{"data":{"statusCode":529,)"
      R"("metadata":{"retryExhausted":"true","retryAttempts":"3","totalAttempts":"5"}}}}})");
  ASSERT_FALSE(failed);
  // The details must be found through the wrapping layer, and the unrelated error that follows
  // must not clear them.
  obs.observeError(Error::Wrap("prompt", failed.error()));
  obs.observeError(Error("unrelated"));

  Json attrs = AttrMap(obs.traceAttrs());
  // Comparing the dumps catches an extra or missing attribute and also tells 4.0 from an integer
  // 4.
  EXPECT_EQ(attrs.dump(), Json::parse(R"({
    "zuv.opencode.model_request_count": 8,
    "zuv.opencode.primary_model_request_count": 8,
    "zuv.opencode.step_count": 3,
    "zuv.opencode.retry_count": 3,
    "zuv.opencode.max_consecutive_same_error": 1,
    "zuv.opencode.retry_exhausted": true,
    "zuv.opencode.total_attempts": 5,
    "zuv.opencode.status_code": 529,
    "zuv.opencode.first_generation_input_tokens": 1000,
    "zuv.opencode.max_generation_input_tokens": 4000,
    "zuv.opencode.cumulative_generation_input_tokens": 5000,
    "zuv.opencode.input_growth_factor": 4.0,
    "zuv.opencode.input_replay_factor": 1.25})").dump());
}

// The count is steps plus the larger of retries seen and total attempts: 2 + max(1, 5) = 7. The
// reported RetryAttempts of 0 does not lower the observed retry count of 1.
TEST(OpenCodePromptObservability, RequestCountUsesTotalAttemptsWhenLarger) {
  openCodePromptObservability obs(nullptr, "m");
  obs.observe(Step("tool-calls"));
  obs.observe(Step("stop"));
  obs.observe(Retry(1, "x"));
  openCodeEventStreamDiagnosticError diag{.SessionError = openCodeSessionErrorDetails{
                                              .StatusCode = 503, .RetryExhausted = true, .RetryAttempts = 0,
                                              .TotalAttempts = 5}};
  obs.observeError(newOpenCodeEventStreamDiagnosticError(std::nullopt, diag));
  Json attrs = AttrMap(obs.traceAttrs());
  EXPECT_EQ(attrs["zuv.opencode.model_request_count"], 7);
  EXPECT_EQ(attrs["zuv.opencode.retry_count"], 1);
}

}  // namespace
}  // namespace ravo::opencode
