/*
 * Feeds hand-made and recorded OpenCode event streams to the prompt loop and checks what the
 * bridge would get out of it. RunLoop wires a FakeEventSource, the option callbacks and the
 * request handlers together, runs the loop to its end on the calling thread and gathers the
 * outcome in a Turn, which the tests then query. Recorded streams come from FixtureLines; the
 * others are assembled from small JSON builders that use the session ses_main, which is also the
 * default of LoopSetup. The last test drops the fake source and goes through a fake HTTP server,
 * so that opening the stream and answering requests are exercised as well.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/opencode_fixtures.h"

#include <fmt/format.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "opencode/opencode_event_mapper.h"
#include "opencode/opencode_prompt_loop.h"
#include "opencode/opencode_sse.h"
#include "support/error_matchers.h"
#include "support/fake_opencode.h"

namespace ravo::opencode {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ravo::testing::FailsWith;
using ravo::testing::FailsWithCode;
using ravo::testing::IsOk;

using ravo::testing::FixtureLines;

// The events of a recorded or hand-made stream, then its end (or `end`).
class FakeEventSource : public openCodeEventSource {
 public:
  // An empty `end` means a regular end of stream; a set one is the read error the loop meets after
  // the last event.
  FakeEventSource(std::vector<std::string> events, std::optional<Error> end)
      : events_(std::move(events)), end_(std::move(end)) {}

  // Hands out the events in order and never blocks. Once they are used up, each further read
  // returns the same error again, because `end_` is copied and not moved out.
  Result<std::string> readEvent() override {
    if (next_ < events_.size()) return events_[next_++];
    ++readsAfterEnd;
    return Unexpected(end_ ? *end_ : errOpenCodeEndOfStream());
  }
  // Keeps only whether a callable was passed: an empty std::function converts to false. A loop
  // that binds its mapper and later releases it therefore leaves true, false.
  void bindMapper(std::function<bool(const std::string&)> seenStep) override {
    bindings.push_back(static_cast<bool>(seenStep));
  }

  std::vector<bool> bindings;  // whether each binding had a mapper
  int readsAfterEnd = 0;

 private:
  std::vector<std::string> events_;
  std::optional<Error> end_;
  size_t next_ = 0;
};

// The inputs of one run. The defaults describe a prompt whose user message ID is not known
// beforehand, sent to a session without earlier user messages, over a stream that ends regularly
// and with callbacks that succeed.
struct LoopSetup {
  std::string sessionID = "ses_main";
  std::string promptUserMessageID = std::string(kOpenCodeNextUserMessage);
  // User messages the session already held. The loop must not take one of them for the message of
  // this prompt.
  std::set<std::string> existing;
  std::optional<openCodeContinuation> continuation;
  std::optional<Error> end;
  // When set, these two make the permission handler and the emit callback fail on every call.
  std::optional<Error> permissionError;
  std::optional<Error> emitError;
  Context ctx = Context::Background();
};

// What a run of the loop did, as the bridge would see it.
struct Turn {
  Status status;
  // `emitted` holds what was relayed to the host, `observed` what went to the separate observe
  // callback. An event whose emit failed is not in `emitted`.
  std::vector<openCodeMappedEvent> emitted, observed;
  std::vector<openCodePermissionRequest> permissions;
  std::vector<openCodeQuestionRequest> questions;
  int ready = 0;
  std::vector<bool> bindings;

  // Joins the text of the emitted events without a separator, so text relayed twice shows up
  // doubled and the tests can compare one string.
  std::string text() const {
    std::string out;
    for (const auto& e : emitted) out += e.Text;
    return out;
  }
  std::string thought() const {
    std::string out;
    for (const auto& e : emitted) out += e.Thought;
    return out;
  }
  // One entry per emitted tool event, such as "c1:completed". A call that is reported several
  // times appears several times, with its latest state last.
  std::vector<std::string> toolStatuses() const {
    std::vector<std::string> out;
    for (const auto& e : emitted)
      if (e.Tool) out.push_back(e.Tool->ID + ":" + e.Tool->Status);
    return out;
  }
  // Collects the records of one kind across all emitted events, in the order they were emitted. It
  // reads `emitted` only, so records on events that were merely observed are not found here.
  std::vector<openCodeObservabilityRecord> records(std::string_view kind) const {
    std::vector<openCodeObservabilityRecord> out;
    for (const auto& e : emitted)
      for (const auto& r : e.observability.Records)
        if (r.Kind == kind) out.push_back(r);
    return out;
  }
  // Adds up the Done flags, each counting as 0 or 1. The tests expect 1 for a turn that ended
  // normally and 0 for one that failed.
  int dones() const {
    int n = 0;
    for (const auto& e : emitted) n += e.Done;
    return n;
  }
};

// The callbacks capture `turn`, `setup` and `clock` by reference. That holds because the loop is
// finished when readOpenCodeEventsAfterObserved returns, before any of these locals goes away.
Turn RunLoop(std::vector<std::string> events, LoopSetup setup = {}) {
  FakeEventSource source(std::move(events), setup.end);
  Turn turn;
  // Each call of `now` moves this clock on by 10, so the first one yields 1797260000010. Times
  // rise strictly and do not depend on the machine.
  int64_t clock = 1797260000000;
  // Designated initializers must follow the order in which the struct declares its members; an
  // option added here has to go into its proper place.
  openCodePromptStreamOptions options{
      .sessionID = setup.sessionID,
      .promptUserMessageID = setup.promptUserMessageID,
      .existingUserMessageIDs = setup.existing,
      .ready = [&] { ++turn.ready; },
      .observe = [&](const openCodeMappedEvent& e) { turn.observed.push_back(e); },
      .emit = [&](const openCodeMappedEvent& e) -> Status {
        // Fails before recording, so with emitError set `emitted` stays empty.
        if (setup.emitError) return Unexpected(*setup.emitError);
        turn.emitted.push_back(e);
        return {};
      },
      .continuation = setup.continuation,
      .now = [&] { return clock += 10; },
  };
  openCodeRequestHandlers handlers{
      .permission = [&](const Context&, const openCodePermissionRequest& r) -> Status {
        // Recorded before the possible failure, so a request whose reply fails is still visible to
        // the test.
        turn.permissions.push_back(r);
        if (setup.permissionError) return Unexpected(*setup.permissionError);
        return {};
      },
      .question = [&](const Context&, const openCodeQuestionRequest& r) -> Status {
        turn.questions.push_back(r);
        return {};
      },
  };
  turn.status = readOpenCodeEventsAfterObserved(setup.ctx, source, options, handlers);
  // Copied out because the source dies with this function. It has to come after the loop has run,
  // when the final release of the mapper is on the list as well.
  turn.bindings = source.bindings;
  return turn;
}

// Hand-made events of the session "ses_main" unless named otherwise.
std::string UserMessage(std::string_view id, std::string_view session = "ses_main") {
  // In these templates doubled braces stand for literal ones and the numbers pick the argument, so
  // the session can be used twice. Arguments go in without JSON escaping: IDs and texts must not
  // contain quotes or backslashes.
  return fmt::format(
      R"({{"type":"message.updated","properties":{{"sessionID":"{1}","info":{{"id":"{0}","sessionID":"{1}","role":"user","time":{{"created":1797260586088}}}}}}}})",
      id, session);
}
// Without `finish` the message is still being written and has neither a finish reason nor a
// completion time. With "stop" it gains both, so sending the same ID first without and then with a
// reason plays a message from start to end.
std::string AssistantMessage(std::string_view id, std::string_view parent, std::string_view finish = "") {
  std::string end = finish.empty() ? "" : fmt::format(R"(,"finish":"{}")", finish);
  std::string completed = finish.empty() ? "" : R"(,"completed":1797260591000)";
  return fmt::format(
      R"({{"type":"message.updated","properties":{{"sessionID":"ses_main","info":{{"id":"{}","sessionID":"ses_main","role":"assistant","parentID":"{}","providerID":"zuv","modelID":"gpt-5.4-mini"{}, "time":{{"created":1797260587000{}}}}}}}}})",
      id, parent, end, completed);
}
// `text` is placed in the JSON as it is, so a quote or backslash in it would break the event.
std::string TextPart(std::string_view message, std::string_view part, std::string_view text,
                     std::string_view session = "ses_main") {
  return fmt::format(
      R"({{"type":"message.part.updated","properties":{{"sessionID":"{3}","part":{{"id":"{1}","messageID":"{0}","sessionID":"{3}","type":"text","text":"{2}"}}}}}})",
      message, part, text, session);
}
std::string StepStart(std::string_view message, std::string_view part) {
  return fmt::format(
      R"({{"type":"message.part.updated","properties":{{"sessionID":"ses_main","part":{{"id":"{1}","messageID":"{0}","sessionID":"ses_main","type":"step-start"}}}}}})",
      message, part);
}
// The total is derived from the other two: input 10 and output 2 give 12. Reasoning and cache
// counts are 0, which keeps the usage the tests expect easy to add up.
std::string StepFinish(std::string_view message, std::string_view part, std::string_view reason, int input,
                       int output) {
  return fmt::format(
      R"({{"type":"message.part.updated","properties":{{"sessionID":"ses_main","part":{{"id":"{1}","messageID":"{0}","sessionID":"ses_main","type":"step-finish","reason":"{2}","tokens":{{"total":{5},"input":{3},"output":{4},"reasoning":0,"cache":{{"read":0,"write":0}}}}}}}}}})",
      message, part, reason, input, output, input + output);
}
// The part ID is built from the call ID, c1 giving prt_c1. Two events for the same call thus
// update one part, while different calls get parts of their own.
std::string ToolPart(std::string_view message, std::string_view call, std::string_view status) {
  return fmt::format(
      R"({{"type":"message.part.updated","properties":{{"sessionID":"ses_main","part":{{"id":"prt_{1}","messageID":"{0}","sessionID":"ses_main","type":"tool","tool":"bash","callID":"{1}","state":{{"status":"{2}","input":{{"command":"ls"}}}}}}}}}})",
      message, call, status);
}
std::string Idle(std::string_view session = "ses_main") {
  return fmt::format(R"({{"type":"session.idle","properties":{{"sessionID":"{}"}}}})", session);
}

TEST(OpenCodePromptLoop, RecordedTurnRelaysAnswerToolsAndTotalUsage) {
  auto lines = FixtureLines("text-reasoning-tool.jsonl");
  LoopSetup setup;
  // A recording carries the session ID of the run it was taken from, so it is read from the first
  // event instead of being repeated here.
  setup.sessionID = Json::parse(lines.front())["properties"]["sessionID"];
  Turn turn = RunLoop(lines, setup);
  ASSERT_THAT(turn.status, IsOk());

  EXPECT_EQ(turn.ready, 1);
  EXPECT_THAT(turn.bindings, ElementsAre(true, false));  // bound, then let go
  // The user's own text is not the agent's answer.
  EXPECT_EQ(turn.text(), "The command printed one two.");
  // Reasoning is relayed apart from the answer; if it leaked into the text, the comparison above
  // would fail.
  EXPECT_EQ(turn.thought(), "The user wants a listing; bash can do it.");
  // The last tool event decides: earlier entries may show the same call in states it has since
  // left.
  EXPECT_EQ(turn.toolStatuses().back(), "call_7e5dadccb9b7:completed");

  // The turn ends with one Done, last, carrying the usage of both steps.
  ASSERT_EQ(turn.dones(), 1);
  // Reading the last element is sound only because the assertion above has proved that at least
  // one event was emitted.
  const auto& done = turn.emitted.back();
  EXPECT_TRUE(done.Done);
  EXPECT_EQ(done.StopReason, "end_turn");
  // The parts add up to the total: 440 input + 14 output + 12 reasoning + 200 cache reads = 666.
  // Usage taken from the last step alone would fall short of these sums.
  EXPECT_EQ(done.Usage, (openCodeUsage{.input = 440, .output = 14, .total = 666, .reasoning = 12, .cacheRead = 200}));

  // Both finished steps were observed; the lifecycle records travel with
  // the events and every assistant message that started also ended.
  ASSERT_EQ(turn.observed.size(), 2u);
  // The first step ended in order to run the tool; its result is what the second step answers
  // from.
  EXPECT_EQ(turn.observed[0].stepReason, "tool-calls");
  auto lifecycle = turn.records("assistant_message_lifecycle");
  ASSERT_FALSE(lifecycle.empty());
  int started = 0, ended = 0;
  // Any phase other than "start" is counted as an end, so the two numbers match only if no message
  // was left open.
  for (const auto& r : lifecycle) (r.Phase == "start" ? started : ended)++;
  EXPECT_EQ(started, ended);
  EXPECT_EQ(lifecycle.back().Status, "completed");
}

TEST(OpenCodePromptLoop, RecordedSessionErrorEndsTheLoopWithItsDiagnostic) {
  auto lines = FixtureLines("session-error.jsonl");
  LoopSetup setup;
  setup.sessionID = Json::parse(lines.front())["properties"]["sessionID"];
  Turn turn = RunLoop(lines, setup);
  ASSERT_FALSE(turn.status);
  // `As` gives a null pointer when the error is of another type, hence the assertion before the
  // fields are read.
  const auto* diag = turn.status.error().As<openCodeEventStreamDiagnosticError>();
  ASSERT_NE(diag, nullptr);
  EXPECT_EQ(diag->EventType, "session.error");
  EXPECT_EQ(diag->SessionID, setup.sessionID);
  EXPECT_THAT(turn.status.error().Message(), HasSubstr("opencode session error"));
  // A failed turn must not also be reported as done, or the host would see two endings.
  EXPECT_EQ(turn.dones(), 0);
}

TEST(OpenCodePromptLoop, RecordedRetriesAreObservedAndTheAnswerFollows) {
  auto lines = FixtureLines("retry-then-text.jsonl");
  LoopSetup setup;
  // The recording holds an earlier turn of another session and of this one.
  std::string session;
  // Takes the session of the last event that mentions a retry, since a later match overwrites an
  // earlier one. The first line will not do here, as it may belong to another session.
  for (const auto& line : lines)
    if (line.find("\"retry\"") != std::string::npos) session = Json::parse(line)["properties"]["sessionID"];
  setup.sessionID = session;
  Turn turn = RunLoop(lines, setup);
  ASSERT_THAT(turn.status, IsOk());
  std::vector<int> attempts;
  // Observed events that are no retry, such as finished steps, have the attempt number 0 and are
  // left out.
  for (const auto& e : turn.observed)
    if (e.retryAttempt > 0) attempts.push_back(e.retryAttempt);
  EXPECT_FALSE(attempts.empty());
  EXPECT_FALSE(turn.records("model_retry").empty());
  EXPECT_FALSE(turn.text().empty());
  EXPECT_EQ(turn.dones(), 1);
}

TEST(OpenCodePromptLoop, PermissionsAreAnsweredAndQuestionsRejectedBeforeAnyFiltering) {
  // No user message of this prompt ever shows up: the requests are still answered.
  Turn turn = RunLoop(FixtureLines("permissions.jsonl"));
  std::vector<std::string> answered;
  for (const auto& p : turn.permissions) answered.push_back(p.RequestID + ":" + p.Reply);
  // A superset match: both replies must be there, in any order, and further requests in the
  // recording do no harm.
  EXPECT_THAT(answered, ::testing::IsSupersetOf({"per_1:once", "per_2:reject"}));
  ASSERT_EQ(turn.questions.size(), 1u);
  EXPECT_EQ(turn.questions[0].RequestID, "que_1");
  // The requests were handled, yet no turn of this prompt was ever seen to finish, so the end of
  // the stream is still an error.
  EXPECT_THAT(turn.status, FailsWith("opencode SSE ended before prompt completion"));
  EXPECT_TRUE(turn.emitted.empty());

  LoopSetup failing;
  // An error from the handler is not swallowed. It ends the loop and comes back with the failed
  // action put in front of it.
  failing.permissionError = Error("HTTP 500");
  EXPECT_THAT(RunLoop(FixtureLines("permissions.jsonl"), failing).status,
              FailsWith("reply opencode permission: HTTP 500"));
}

TEST(OpenCodePromptLoop, OtherSessionsAreIgnoredEntirely) {
  LoopSetup unfiltered;
  unfiltered.promptUserMessageID = "";
  Turn turn = RunLoop(FixtureLines("other-session.jsonl"), unfiltered);
  ASSERT_THAT(turn.status, IsOk());
  EXPECT_TRUE(turn.permissions.empty());
  EXPECT_EQ(turn.text(), "ours");
  EXPECT_EQ(turn.dones(), 1);
  // The text alone would not reveal an event of the other session that carries no text, so the
  // session of each emitted event is checked too.
  for (const auto& e : turn.emitted) EXPECT_NE(e.SessionID, "ses_other");
}

TEST(OpenCodePromptLoop, ReplayAfterReconnectShowsTextOnce) {
  LoopSetup unfiltered;
  unfiltered.promptUserMessageID = "";
  Turn turn = RunLoop(FixtureLines("replay-after-reconnect.jsonl"), unfiltered);
  ASSERT_THAT(turn.status, IsOk());
  // Two texts joined without a separator. If the replay were relayed again, either of them would
  // appear a second time.
  EXPECT_EQ(turn.text(), "Hello, world.Goodbye.");
  EXPECT_EQ(turn.thought(), "Think first.");
  ASSERT_EQ(turn.observed.size(), 1u);  // one step, reported once
  EXPECT_EQ(turn.dones(), 1);
}

TEST(OpenCodePromptLoop, CompactionMidTurnFollowsTheContinuationMessage) {
  LoopSetup setup;
  Turn turn = RunLoop(FixtureLines("compaction-mid-turn.jsonl"), setup);
  ASSERT_THAT(turn.status, IsOk());
  // The summary written for the compaction is not part of the answer; the
  // continuation message is.
  EXPECT_EQ(turn.text(), "Reading the repo.The README says readme.");
  std::vector<std::string> phases;
  for (const auto& r : turn.records("opencode_compaction")) phases.push_back(r.Phase);
  // The order matters: the continuation message can only be followed once the summary is written
  // and the session compacted.
  EXPECT_THAT(phases, ElementsAre("requested", "summary", "compacted", "continuation"));
  EXPECT_EQ(turn.dones(), 1);
  // The total is 199000 + 550 = 199550.
  EXPECT_EQ(turn.emitted.back().Usage, (openCodeUsage{.input = 199000, .output = 550, .total = 199550}));
}

TEST(OpenCodePromptLoop, PicksThisPromptOutOfTheSessionHistory) {
  std::vector<std::string> earlierTurn = {
      Idle(),  // left over from the turn before: skipped
      AssistantMessage("msg_old_a", "msg_old"),
      TextPart("msg_old_a", "prt_old", "stale answer"),
  };
  std::vector<std::string> thisTurn = {
      UserMessage("msg_u"),
      TextPart("msg_u", "prt_u", "the question"),
      AssistantMessage("msg_a", "msg_u"),
      StepStart("msg_a", "prt_s"),
      TextPart("msg_a", "prt_t", "the answer"),
      StepFinish("msg_a", "prt_f", "stop", 10, 2),
      AssistantMessage("msg_a", "msg_u", "stop"),
      Idle(),
  };
  // The order is the point here: the old idle, answer and user message all arrive before msg_u. An
  // idle accepted too early would end the turn with no answer at all.
  std::vector<std::string> events = earlierTurn;
  events.push_back(UserMessage("msg_old"));  // existed before the prompt
  events.insert(events.end(), thisTurn.begin(), thisTurn.end());
  LoopSetup setup;
  // msg_old is the first user message in the stream, ahead of msg_u. This entry is what marks it
  // as not belonging to the prompt.
  setup.existing = {"msg_old"};
  Turn turn = RunLoop(events, setup);
  ASSERT_THAT(turn.status, IsOk());
  EXPECT_EQ(turn.text(), "the answer");
  EXPECT_EQ(turn.dones(), 1);
  // Only the step of msg_a counts: 10 + 2 = 12.
  EXPECT_EQ(turn.emitted.back().Usage, (openCodeUsage{.input = 10, .output = 2, .total = 12}));
}

TEST(OpenCodePromptLoop, HowTheTurnEnds) {
  struct Case {
    const char* name;
    std::vector<std::string> events;
    std::optional<Error> end;
    // Also selects the branch of the loop below: with a failure set, `doneUsage` is not looked at.
    const char* failure;  // nullptr: the turn ends normally
    // Left empty for the cancelled turn, which ends with a Done that has no usage because no step
    // was finished.
    std::optional<openCodeUsage> doneUsage;
  };
  std::string user = UserMessage("msg_u"), assistant = AssistantMessage("msg_a", "msg_u");
  // The first step ends with "tool-calls" in the second case, so the turn goes on, and the usage
  // is summed over both: input 5 + 7 = 12, output 1 + 3 = 4, total 16. The third case also has a
  // stop step, but text follows it, so the end of the stream no longer counts as the end of the
  // turn.
  std::vector<Case> cases = {
      {"idle after the user message but before output", {user, assistant, Idle()}, {},
       "opencode SSE ended before prompt completion"},
      {"a stop step then the end of the stream stands in for the idle",
       {user, assistant, StepStart("msg_a", "s1"), ToolPart("msg_a", "c1", "completed"),
        StepFinish("msg_a", "f1", "tool-calls", 5, 1), StepStart("msg_a", "s2"), TextPart("msg_a", "t", "ok"),
        StepFinish("msg_a", "f2", "stop", 7, 3)},
       {}, nullptr, openCodeUsage{.input = 12, .output = 4, .total = 16}},
      {"text after a stop step cancels the pending end",
       {user, assistant, TextPart("msg_a", "t", "a"), StepFinish("msg_a", "f1", "stop", 1, 1),
        TextPart("msg_a", "t2", "more")},
       {}, "opencode SSE ended before prompt completion"},
      {"end of stream with nothing pending", {user, assistant, TextPart("msg_a", "t", "a")}, {},
       "opencode SSE ended before prompt completion"},
      {"a broken read", {user}, Error("connection reset"), "read opencode SSE: connection reset"},
      {"cancelled by OpenCode",
       {user, assistant, TextPart("msg_a", "t", "a"),
        R"({"type":"session.status","properties":{"sessionID":"ses_main","status":{"type":"cancelled"}}})"},
       {}, nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopSetup setup;
    setup.end = c.end;
    Turn turn = RunLoop(c.events, setup);
    if (c.failure) {
      EXPECT_THAT(turn.status, FailsWith(c.failure));
      EXPECT_EQ(turn.dones(), 0);
      // A failed turn may have emitted nothing, as with the broken read, and the checks below read
      // the last emitted event.
      continue;
    }
    ASSERT_THAT(turn.status, IsOk());
    ASSERT_EQ(turn.dones(), 1);
    EXPECT_EQ(turn.emitted.back().Usage, c.doneUsage);
  }
}

// A gateway that cuts its stream short (or answers garbage) ends OpenCode's
// step with the reason "unknown", and OpenCode calls the model again at
// once, each call a new assistant message of the same user message, without
// end. The host gets the partial text once and, after a few failed calls in
// a row, an error; a call that then succeeds is relayed as the answer.
TEST(OpenCodePromptLoop, FailedModelStepsEndTheTurnAndTheirTextIsNotRepeated) {
  // The five events of one failed call. `n` makes the message and part IDs new each time, msg_a1
  // and msg_a1_t, then msg_a2 and msg_a2_t, so the repeated text cannot be recognised by its ID.
  auto failedStep = [](int n, std::string_view reason = "unknown") {
    std::string id = fmt::format("msg_a{}", n);
    return std::vector<std::string>{AssistantMessage(id, "msg_u"), StepStart(id, id + "_s"),
                                    TextPart(id, id + "_t", "Partial answer"), StepFinish(id, id + "_f", reason, 9, 2),
                                    AssistantMessage(id, "msg_u", std::string(reason))};
  };
  // Puts the user message in front once. All calls name it as their parent, which ties them to the
  // same prompt.
  auto join = [](std::vector<std::vector<std::string>> pieces) {
    std::vector<std::string> out{UserMessage("msg_u")};
    for (auto& p : pieces) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  {
    SCOPED_TRACE("every call fails");
    std::vector<std::vector<std::string>> steps;
    // Ten calls are scripted although the third failure already ends the turn. The error thus
    // comes from the count and not from running out of events.
    for (int n = 1; n <= 10; ++n) steps.push_back(failedStep(n));
    Turn turn = RunLoop(join(steps));
    EXPECT_THAT(turn.status, FailsWith("opencode model call failed 3 times in a row without an answer (finish reason "
                                       "\"unknown\")"));
    // Three calls wrote this text before the error, but the host got it once.
    EXPECT_EQ(turn.text(), "Partial answer");
    EXPECT_EQ(turn.dones(), 0);
  }
  {
    SCOPED_TRACE("a failed call, then the answer");
    std::vector<std::string> answer{AssistantMessage("msg_ok", "msg_u"), StepStart("msg_ok", "s"),
                                    TextPart("msg_ok", "t", "The answer."), StepFinish("msg_ok", "f", "stop", 7, 3),
                                    Idle()};
    // Two failures stay one below the limit of three. The text of the first is shown, that of the
    // second held back, and the answer follows.
    Turn turn = RunLoop(join({failedStep(1, "error"), failedStep(2, "other"), answer}));
    ASSERT_THAT(turn.status, IsOk());
    EXPECT_EQ(turn.text(), "Partial answerThe answer.");
    ASSERT_EQ(turn.dones(), 1);
  }
  {
    SCOPED_TRACE("a successful tool step in between starts the count again");
    std::vector<std::string> tool{AssistantMessage("msg_tool", "msg_u"), ToolPart("msg_tool", "c1", "completed"),
                                  StepFinish("msg_tool", "f", "tool-calls", 5, 1)};
    std::vector<std::string> answer{AssistantMessage("msg_ok", "msg_u"), TextPart("msg_ok", "t", "Done."),
                                    StepFinish("msg_ok", "f2", "stop", 7, 3), Idle()};
    // Four failures in all, but never more than two in a row: the tool step between the second and
    // third sets the count back. Without that the third would end the turn.
    Turn turn = RunLoop(join({failedStep(1), failedStep(2), tool, failedStep(3), failedStep(4), answer}));
    ASSERT_THAT(turn.status, IsOk());
    // The first failure after progress is shown, as the very first one is.
    EXPECT_EQ(turn.text(), "Partial answerPartial answerDone.");
  }
  // A step cut off by length or cancelled is over, but it does not count as a failed model call.
  for (const char* reason : {"stop", "tool-calls", "length", "cancelled"}) EXPECT_FALSE(openCodeModelStepFailed(reason));
  for (const char* reason : {"unknown", "other", "error", ""}) EXPECT_TRUE(openCodeModelStepFailed(reason));
}

TEST(OpenCodePromptLoop, ToolStepInTheTrackedAssistantLeavesAContinuation) {
  // Starts with toolResultsCommitted set although the second case expects false. The value in the
  // result must therefore come from the tools seen in this run and cannot be handed through from
  // the cursor.
  openCodeContinuation cursor{.version = 1, .userMessageId = "msg_u2", .assistantMessageId = "msg_a3",
                              .toolResultsCommitted = true};
  struct Case {
    const char* name;
    std::vector<std::string> tools;
    bool committed;
    bool idle;
  };
  // A tool that ended in an error has delivered its result just as a completed one has; only the
  // running one leaves the results uncommitted.
  std::vector<Case> cases = {
      {"all tools finished, then idle", {ToolPart("msg_a3", "c1", "completed"), ToolPart("msg_a3", "c2", "error")},
       true, true},
      {"a tool still running, then the stream ends", {ToolPart("msg_a3", "c1", "running")}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No user message is sent: a resumed run knows it from the cursor and accepts the assistant
    // message through its parent, msg_u2.
    std::vector<std::string> events = {AssistantMessage("msg_a3", "msg_u2"), StepStart("msg_a3", "s1")};
    events.insert(events.end(), c.tools.begin(), c.tools.end());
    // "tool-calls" means that the model still has to be called with the results, so neither an
    // idle nor the end of the stream makes this a finished turn.
    events.push_back(StepFinish("msg_a3", "f1", "tool-calls", 5, 1));
    if (c.idle) events.push_back(Idle());
    LoopSetup setup;
    setup.continuation = cursor;
    Turn turn = RunLoop(events, setup);
    EXPECT_THAT(turn.status, FailsWith("opencode compaction continuation ended before prompt completion"));
    // The expectation above does not stop the test, so the error is only asked for when there is
    // one.
    const auto* incomplete = turn.status ? nullptr : turn.status.error().As<openCodeContinuationIncomplete>();
    ASSERT_NE(incomplete, nullptr);
    EXPECT_EQ(incomplete->SessionID, "ses_main");
    EXPECT_EQ(incomplete->Continuation.version, 1);
    EXPECT_EQ(incomplete->Continuation.userMessageId, "msg_u2");
    EXPECT_EQ(incomplete->Continuation.assistantMessageId, "msg_a3");
    EXPECT_EQ(incomplete->Continuation.toolResultsCommitted, c.committed);
    EXPECT_EQ(turn.dones(), 0);
  }
}

TEST(OpenCodePromptLoop, ResumedContinuationThatFinishesEndsNormally) {
  LoopSetup setup;
  setup.continuation = openCodeContinuation{.version = 1, .userMessageId = "msg_u2", .assistantMessageId = "msg_a3",
                                            .toolResultsCommitted = true};
  // msg_a4 is not the tracked assistant message but has the same parent, so it continues the turn.
  // msg_other was never announced with a parent, and its text is dropped.
  Turn turn = RunLoop({AssistantMessage("msg_a4", "msg_u2"), TextPart("msg_a4", "t", "done now"),
                   TextPart("msg_other", "t2", "not ours"), StepFinish("msg_a4", "f", "stop", 3, 1), Idle()},
                  setup);
  ASSERT_THAT(turn.status, IsOk());
  EXPECT_EQ(turn.text(), "done now");
  EXPECT_EQ(turn.dones(), 1);
}

TEST(OpenCodePromptLoop, FailuresStopTheLoopWithoutAnotherEmit) {
  // An event that cannot be read becomes a diagnostic error with the raw bytes.
  std::string broken = R"({"type":"message.updated","properties":{"info":"nope"}})";
  Turn turn = RunLoop({UserMessage("msg_u"), broken});
  ASSERT_FALSE(turn.status);
  const auto* diag = turn.status.error().As<openCodeEventStreamDiagnosticError>();
  ASSERT_NE(diag, nullptr);
  // The broken event names no session; the ID in the diagnostic is that of the run.
  EXPECT_EQ(diag->SessionID, "ses_main");
  EXPECT_EQ(diag->Raw, broken);

  LoopSetup emitFails;
  // An emit error comes back word for word, unlike read and permission errors, which get a prefix.
  emitFails.emitError = Error("write stdout: broken pipe");
  EXPECT_THAT(RunLoop({UserMessage("msg_u"), AssistantMessage("msg_a", "msg_u"), TextPart("msg_a", "t", "x")}, emitFails)
                  .status,
              FailsWith("write stdout: broken pipe"));

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Cancelled before the loop starts, so it must stop without reporting that it is ready.
  cancel();
  LoopSetup cancelled;
  cancelled.ctx = ctx;
  Turn stopped = RunLoop({UserMessage("msg_u")}, cancelled);
  EXPECT_THAT(stopped.status, FailsWithCode(ErrorCode::kCanceled, ::testing::_));
  EXPECT_EQ(stopped.ready, 0);
}

TEST(OpenCodePromptStream, AnswersRequestsThroughTheServerAndEndsWithTheTurn) {
  ravo::testing::FakeOpenCode fake;
  // The real client posts its replies here. Without these routes the answers to the recorded
  // requests would have nowhere to go.
  fake.server().Reply("POST", R"(/session/ses_main/permissions/(.+))", 200, "true");
  fake.server().Reply("POST", R"(/question/(.+)/reject)", 200, "true");
  std::vector<ravo::testing::SSEStep> script;
  for (const auto& e : FixtureLines("permissions.jsonl")) script.push_back(ravo::testing::SSEStep::Event(e));
  for (const auto& e : {UserMessage("msg_u"), AssistantMessage("msg_a", "msg_u"), TextPart("msg_a", "t", "hi"),
                        Idle()})
    script.push_back(ravo::testing::SSEStep::Event(e));
  // With the stream held open the call can return only because the idle event ends the turn. A
  // loop that waited for the end of the stream would hang here.
  script.push_back(ravo::testing::SSEStep::Silence());  // the server keeps the stream open
  fake.AddEventScript(script);

  int ready = 0;
  std::string text;
  // No request handlers are passed on this path; the replies are made through the client and
  // checked on the server side below.
  openCodePromptStreamOptions options{
      .sessionID = "ses_main",
      .promptUserMessageID = std::string(kOpenCodeNextUserMessage),
      .ready = [&] { ++ready; },
      .emit = [&](const openCodeMappedEvent& e) -> Status {
        text += e.Text;
        return {};
      },
  };
  ASSERT_THAT(streamEventsReadyAfterObserved(newOpenCodeClient(fake.url()), Context::Background(), options), IsOk());
  EXPECT_EQ(ready, 1);
  EXPECT_EQ(text, "hi");

  std::vector<std::string> answers;
  // The server also saw the request for the event stream; the method filter leaves only the
  // replies.
  for (const auto& r : fake.server().received())
    if (r.method == "POST") answers.push_back(r.path + " " + r.body);
  EXPECT_THAT(answers, ::testing::IsSupersetOf({
                           R"(/session/ses_main/permissions/per_1 {"response":"once"})",
                           R"(/session/ses_main/permissions/per_2 {"response":"reject"})",
                           R"(/question/que_1/reject {})",
                       }));

  // A stream that cannot be opened fails at once, before anything is read.
  auto closed = newOpenCodeClient("http://127.0.0.1:1");
  // Uses the same options again, so `ready` goes on from the first run. Still being 1 below shows
  // that the failed attempt never reported readiness.
  EXPECT_THAT(streamEventsReadyAfterObserved(closed, Context::Background(), options),
              FailsWithCode(ErrorCode::kTransport, HasSubstr("Couldn't connect")));
  EXPECT_EQ(ready, 1);
}

}  // namespace
}  // namespace ravo::opencode
