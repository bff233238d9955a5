/*
 * Feeds OpenCode event lines to openCodeEventMapper and checks the openCodeMappedEvent or error
 * that comes out. The replay tests send a whole fixture through one mapper, because the result of
 * a line depends on what the mapper kept from earlier ones: text already shown, the kinds of
 * parts, open permission requests and the progress of a compaction. Play collects such a run into
 * a Replay. The table tests instead mostly use a new mapper per row, so that rows stay
 * independent. The remaining tests call the classification helpers and the tool lifecycle filter
 * directly, with one passing lifecycle data through a tool event.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/opencode_fixtures.h"

#include <fstream>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/text.h"
#include "opencode/opencode_event_mapper.h"
#include "opencode/opencode_tool_lifecycle.h"
#include "support/error_matchers.h"

namespace ravo::opencode {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ravo::testing::FailsWith;
using ravo::testing::FailsWithText;
using ravo::testing::IsOk;

using ravo::testing::FixtureLines;

// The session of a recorded turn: the first session id in it.
std::string FixtureSession(const std::vector<std::string>& lines) {
  for (const auto& line : lines) {
    Json event = Json::parse(line);
    // Lines about the server as a whole carry no session id and are passed over.
    if (event["properties"].contains("sessionID")) return event["properties"]["sessionID"];
  }
  // When no line names a session the caller gets an empty id, not a failure.
  return {};
}

// What a replay showed, gathered the way the bridge would see it.
struct Replay {
  // Pieces are joined in the order of the events, across parts and messages, so the expected
  // strings run the text of several messages together.
  std::string text, thought;
  std::vector<openCodeMappedToolEvent> tools;
  std::vector<openCodeObservabilityRecord> records;
  std::vector<openCodeMappedEvent> steps;  // step starts and finishes
  std::vector<openCodeAssistantMessageSignal> assistants;
  std::vector<openCodeMappedEvent> retries;
  std::vector<openCodePermissionRequest> permissions;
  std::vector<openCodeQuestionRequest> questions;
  // done counts the events that end the turn; mapped counts those that differ from an empty event,
  // that is, those not ignored.
  int done = 0, mapped = 0;
  std::optional<Error> failure;
  // An index into the replayed lines, meaningful only when failure is set.
  size_t failedAt = 0;
};

// The mapper is passed by reference, so a test can go on asking it about its state afterwards. The
// first failure stops the replay; what was gathered up to then is kept.
Replay Play(openCodeEventMapper& mapper, const std::vector<std::string>& lines) {
  Replay r;
  for (size_t i = 0; i < lines.size(); ++i) {
    auto ev = mapper.mapEvent(lines[i]);
    if (!ev) {
      r.failure = ev.error();
      r.failedAt = i;
      return r;
    }
    // An ignored event comes back as a default-constructed one, so comparing with that tells
    // whether the line produced anything.
    if (*ev != openCodeMappedEvent{}) r.mapped++;
    r.text += ev->Text;
    r.thought += ev->Thought;
    if (ev->Tool) r.tools.push_back(*ev->Tool);
    for (const auto& rec : ev->observability.Records) r.records.push_back(rec);
    // The whole event is kept because the tests also read its usage, stop reason and signal.
    if (ev->stepStart || ev->stepFinished) r.steps.push_back(*ev);
    if (ev->assistantSignal) r.assistants.push_back(*ev->assistantSignal);
    // Attempts count from 1, so 0 means that the event announced no retry.
    if (ev->retryAttempt > 0) r.retries.push_back(*ev);
    if (ev->permission) r.permissions.push_back(*ev->permission);
    if (ev->question) r.questions.push_back(*ev->question);
    if (ev->Done) r.done++;
  }
  return r;
}

std::vector<std::string> Statuses(const std::vector<openCodeMappedToolEvent>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.Status);
  return out;
}

// Joins both fields into one string such as "summary/completed", so a test can compare the whole
// sequence at once.
std::vector<std::string> Phases(const std::vector<openCodeObservabilityRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.Phase + "/" + r.Status);
  return out;
}

TEST(OpenCodeEventMapperReplay, RecordedTurnWithReasoningToolAndText) {
  auto lines = FixtureLines("text-reasoning-tool.jsonl");
  openCodeEventMapper mapper(FixtureSession(lines));
  Replay r = Play(mapper, lines);
  ASSERT_FALSE(r.failure) << r.failure->Message();

  // Deltas are shown once; the final full-text snapshots add nothing. The
  // user's own text part maps too: the event loop drops it by message.
  EXPECT_EQ(r.thought, "The user wants a listing; bash can do it.");
  EXPECT_EQ(r.text, "List the files here.The command printed one two.");

  // All five events concern one call: it is announced, updated while it runs and then completed.
  EXPECT_THAT(Statuses(r.tools), ElementsAre("pending", "in_progress", "in_progress", "in_progress", "completed"));
  const auto& done = r.tools.back();
  EXPECT_EQ(done.ID, "call_7e5dadccb9b7");
  EXPECT_EQ(done.Kind, "bash");
  EXPECT_EQ(done.Title, "echo one two");
  EXPECT_EQ(done.Content, "one two\n");
  EXPECT_TRUE(done.Update);
  // The input is compared as parsed JSON, so spacing and key order do not matter.
  EXPECT_EQ(*done.RawInput, Json::parse(R"({"command":"echo one two","description":"Print two words"})"));
  EXPECT_EQ(done.Lifecycle, Json::object());  // bash's own metadata is not lifecycle
  EXPECT_EQ(r.tools.front().Title, "bash");   // no title yet: the tool name

  // Two steps: the first ran tools (the turn goes on), the second ends it.
  ASSERT_EQ(r.steps.size(), 4u);
  // The steps alternate between start and finish, so indexes 1 and 3 are the two finishes.
  EXPECT_TRUE(r.steps[0].stepStart);
  EXPECT_TRUE(r.steps[1].stepFinished);
  // The reason "tool-calls" means that the model goes on after its tools have run, so this finish
  // must not end the turn.
  EXPECT_FALSE(r.steps[1].stepDone);
  EXPECT_TRUE(r.steps[1].partEvent);
  EXPECT_EQ(r.steps[1].stepReason, "tool-calls");
  EXPECT_EQ(r.steps[1].stepSignal->Status, "completed");
  // The total includes the reasoning tokens: 300 + 8 + 12 = 320. In the second step it includes
  // the cached ones: 140 + 6 + 200 = 346.
  EXPECT_EQ(r.steps[1].Usage, (openCodeUsage{.input = 300, .output = 8, .total = 320, .reasoning = 12}));
  EXPECT_TRUE(r.steps[3].stepDone);
  EXPECT_EQ(r.steps[3].StopReason, "end_turn");
  EXPECT_EQ(r.steps[3].Usage, (openCodeUsage{.input = 140, .output = 6, .total = 346, .cacheRead = 200}));
  // The mapper remembers the ids of step parts; the reasoning part checked next shows that other
  // kinds are not recorded as such.
  EXPECT_TRUE(mapper.hasSeenStepPart("prt_275145adc001g1YQ7VWv5uU2Fn"));
  EXPECT_FALSE(mapper.hasSeenStepPart("prt_275145b1a001j1HXK712DRwmnZ"));  // a reasoning part

  // Each assistant message starts with OpenCode's time and ends completed.
  ASSERT_GE(r.assistants.size(), 4u);
  EXPECT_EQ(r.assistants.front().Phase, "start");
  EXPECT_EQ(r.assistants.front().TimingSource, "source_timestamp");
  EXPECT_EQ(r.assistants.front().Provider, "zuv");
  EXPECT_EQ(r.assistants.front().Model, "gpt-5.4-mini");
  EXPECT_EQ(r.assistants.back().Phase, "end");
  EXPECT_EQ(r.assistants.back().Status, "completed");
  // Strictly greater, so a missing end time or one copied from the start would be noticed.
  EXPECT_GT(r.assistants.back().EndedAtMs, r.assistants.back().StartedAtMs);

  // The idle status and session.idle both end the turn; plugin and catalog
  // events are ignored.
  EXPECT_EQ(r.done, 2);
  EXPECT_TRUE(r.records.empty());
}

// The replay stops at the session error, so failedAt is the index of the line that carried it.
TEST(OpenCodeEventMapperReplay, RecordedGatewayRefusalFailsTheStreamWithTheSessionError) {
  auto lines = FixtureLines("session-error.jsonl");
  std::string session = FixtureSession(lines);
  openCodeEventMapper mapper(session);
  Replay r = Play(mapper, lines);
  ASSERT_TRUE(r.failure);
  // The message quotes the event's own JSON after the prefix, which keeps the gateway's reason
  // readable in it.
  EXPECT_THAT(r.failure->Message(), StartsWith(R"(opencode session error: {"sessionID":")"));
  EXPECT_THAT(r.failure->Message(), HasSubstr("invalid runtime key"));
  const auto* diag = r.failure->As<openCodeEventStreamDiagnosticError>();
  ASSERT_NE(diag, nullptr);
  EXPECT_EQ(diag->SessionID, session);
  EXPECT_EQ(diag->EventType, "session.error");
  // The diagnostic keeps the complete line as it was received, not the decoded part alone.
  EXPECT_EQ(diag->Raw, lines[r.failedAt]);
  EXPECT_FALSE(diag->SessionError);  // OpenCode did not retry a 401
  // The diagnostic is the one cause attached to the error.
  EXPECT_EQ(r.failure->Causes().size(), 1u);
}

TEST(OpenCodeEventMapperReplay, RecordedRateLimitAnnouncesARetryThenAnswers) {
  auto lines = FixtureLines("retry-then-text.jsonl");
  openCodeEventMapper mapper(FixtureSession(lines));
  Replay r = Play(mapper, lines);
  ASSERT_FALSE(r.failure) << r.failure->Message();
  // The rate limit shows up as a single retry event and not as a failure, so the replay runs on to
  // the answer.
  ASSERT_EQ(r.retries.size(), 1u);
  EXPECT_EQ(r.retries[0].retryAttempt, 1);
  EXPECT_EQ(r.retries[0].retryMessage, "too many requests");
  EXPECT_TRUE(r.retries[0].activity);
  EXPECT_FALSE(r.retries[0].SessionID.empty());
  EXPECT_EQ(r.text, "Hello again.Back now.");  // the prompt's own part, then the answer
}

TEST(OpenCodeEventMapperReplay, CompactionMidTurnIsFollowedToItsContinuation) {
  openCodeEventMapper mapper("ses_main");
  auto lines = FixtureLines("compaction-mid-turn.jsonl");
  Replay r = Play(mapper, lines);
  ASSERT_FALSE(r.failure) << r.failure->Message();
  // The summary ends twice but is reported once.
  EXPECT_THAT(Phases(r.records),
              ElementsAre("requested/running", "summary/completed", "compacted/completed", "continuation/completed"));
  // The first record is the request for the compaction; the three after it follow its summary, its
  // end and the message that resumes the work.
  EXPECT_EQ(r.records[0].Reason, "automatic");
  EXPECT_EQ(r.records[0].Kind, "opencode_compaction");
  // A delta for a part whose kind is not known yet is not shown; its full
  // text is, once the part arrives.
  EXPECT_EQ(r.text, "Reading the repo.Summary of the work so far.The README says readme.");

  // Only the first new non-summary assistant after the compaction continues it.
  openCodeEventMapper again("ses_main");
  // A second mapper is needed because the first has already seen the compaction and its
  // continuation. Every line is checked, so the flag must also be absent wherever it does not
  // belong.
  for (size_t i = 0; i < lines.size(); ++i) {
    auto ev = again.mapEvent(lines[i]);
    ASSERT_THAT(ev, IsOk());
    bool continuationMessage = ev->MessageID == "msg_a3" && ev->Role == "assistant";
    EXPECT_EQ(ev->compactionContinuation, continuationMessage) << lines[i];
  }
}

// One mapper sees the lines from before and after the reconnect. What it remembers about each part
// is what keeps repeated text from being shown twice.
TEST(OpenCodeEventMapperReplay, ReplayAfterReconnectShowsOnlyWhatIsNew) {
  openCodeEventMapper mapper("ses_main");
  std::vector<std::string> shown;
  for (const auto& line : FixtureLines("replay-after-reconnect.jsonl")) {
    auto ev = mapper.mapEvent(line);
    ASSERT_THAT(ev, IsOk());
    // Gathers one entry per line, the text or else the thought. An empty string stands for a line
    // that showed nothing, such as a step event or a repeat.
    shown.push_back(ev->Text.empty() ? ev->Thought : ev->Text);
  }
  EXPECT_THAT(shown, ElementsAre("", "", "", "Think ", "", "Hello, ", "", "first.", "world.", "", "Goodbye.", "", ""));
  EXPECT_TRUE(mapper.hasSeenStepPart("prt_s1"));
  EXPECT_TRUE(mapper.hasSeenStepPart("prt_f1"));
}

// The session has to be compared before an event's content is judged; otherwise an error in
// another session would end this stream.
TEST(OpenCodeEventMapperReplay, EventsOfAnotherSessionAreIgnoredEvenWhenTheyWouldFail) {
  openCodeEventMapper mapper("ses_main");
  Replay r = Play(mapper, FixtureLines("other-session.jsonl"));
  ASSERT_FALSE(r.failure) << r.failure->Message();
  EXPECT_EQ(r.text, "ours");
  EXPECT_EQ(r.done, 1);
  EXPECT_TRUE(r.records.empty());
  // Permission requests are passed on whatever their session: the event
  // loop, not the mapper, decides which belong to the prompt.
  ASSERT_EQ(r.permissions.size(), 1u);
  EXPECT_EQ(r.permissions[0].SessionID, "ses_other");
  // Our text, the end of our turn and the foreign permission request account for the three.
  EXPECT_EQ(r.mapped, 3);
}

TEST(OpenCodeEventMapperReplay, PermissionsArePairedWithTheirReplies) {
  openCodeEventMapper mapper("ses_main");
  // Holds one entry per fixture line, so the indexes below are line positions counted from 0.
  std::vector<openCodeMappedEvent> events;
  for (const auto& line : FixtureLines("permissions.jsonl")) {
    auto ev = mapper.mapEvent(line);
    ASSERT_THAT(ev, IsOk()) << line;
    events.push_back(*ev);
  }
  // Asked with a tool call: granted once, shown as a pending call.
  const auto& asked = events[1];
  ASSERT_TRUE(asked.permission);
  // The mapper itself settles the answer: "once" for a request tied to a tool call, "reject" for
  // the one without a tool further down.
  EXPECT_EQ(asked.permission->Reply, "once");
  EXPECT_EQ(asked.permission->RequestID, "per_1");
  EXPECT_EQ(asked.permission->MessageID, "msg_a1");
  // The message id is repeated on the event itself, where other kinds of events carry it too.
  EXPECT_EQ(asked.MessageID, "msg_a1");
  ASSERT_TRUE(asked.Tool);
  // The whole struct is compared, so fields not named here must keep their defaults: no content
  // yet, and Update false because this is the first sight of the call.
  EXPECT_EQ(*asked.Tool, (openCodeMappedToolEvent{.ID = "call_b1", .Title = "Permission required", .Kind = "bash",
                                                  .Status = "pending",
                                                  .RawInput = Json::parse(R"({"messageID":"msg_a1"})")}));
  // A request shown as a tool call does not set activity; the rejected one without a tool does.
  EXPECT_FALSE(asked.activity);
  // Its reply updates that call.
  ASSERT_TRUE(events[2].Tool);
  EXPECT_EQ(events[2].Tool->Status, "in_progress");
  EXPECT_EQ(events[2].Tool->Content, "Permission granted");
  EXPECT_TRUE(events[2].Tool->Update);
  EXPECT_EQ(events[2].SessionID, "ses_main");

  // Without a tool: rejected, no tool call shown, and its reply shows nothing.
  EXPECT_EQ(events[3].permission->Reply, "reject");
  EXPECT_FALSE(events[3].Tool);
  EXPECT_TRUE(events[3].activity);
  // Equal to an empty event, so the reply leaves nothing to display.
  EXPECT_EQ(events[4], openCodeMappedEvent{});

  // The older form, replied with the older field names.
  EXPECT_EQ(events[5].Tool->Title, "Edit src/app.ts");
  EXPECT_EQ(events[5].Tool->Kind, "edit");
  EXPECT_EQ(events[5].Tool->ID, "call_e1");
  EXPECT_EQ(events[5].permission->Reply, "once");
  // The mapper had chosen "once" for this request, yet the call fails: its status follows the
  // reply that OpenCode reports, not the one chosen earlier.
  EXPECT_EQ(events[6].Tool->Status, "failed");
  EXPECT_EQ(events[6].Tool->Content, "Permission rejected by ACP auto-reject policy");
  EXPECT_EQ(*events[6].Tool->RawOutput, Json::parse(R"({"reply":"reject"})"));

  // A reply the policy never gives is still shown, quoted.
  EXPECT_EQ(events[8].Tool->Status, "failed");
  EXPECT_EQ(events[8].Tool->Content, R"(Permission reply "sometimes")");
  EXPECT_EQ(*events[8].Tool->RawOutput, Json::parse(R"({"reply":"sometimes"})"));

  // The session and the request id are all that is kept of a question.
  EXPECT_EQ(events[9].question, (openCodeQuestionRequest{.SessionID = "ses_main", .RequestID = "que_1"}));
  EXPECT_TRUE(events[9].activity);
  // A second reply to an answered request finds nothing.
  EXPECT_EQ(events[10], openCodeMappedEvent{});
}

// Wraps a part, given as JSON text, in an update event for ses_main. extra is spliced in ahead of
// the part, so it must be empty or end in a comma, as in "delta":"!", below.
std::string PartUpdated(const std::string& part, const std::string& extra = "") {
  return R"({"type":"message.part.updated","properties":{"sessionID":"ses_main",)" + extra + R"("part":)" + part +
         "}}";
}

TEST(OpenCodeEventMapper, SnapshotDeltaShowsOnlyWhatIsNew) {
  openCodeEventMapper mapper("s");
  // The rows share one mapper and depend on their order, since each is compared with what part p
  // showed before. "Hello, world" extends "Hello" by ", world", so that tail is returned; "Bye"
  // does not start with the earlier text and is returned whole. With an empty part id there is
  // nothing to compare with.
  struct Case {
    std::string part, text, want;
  } cases[] = {
      {"p", "", ""},                       // nothing
      {"", "loose", "loose"},              // no part: all of it
      {"p", "Hello", "Hello"},             // first sight
      {"p", "Hello", ""},                  // unchanged
      {"p", "Hello, world", ", world"},    // grown
      {"p", "Bye", "Bye"},                 // rewritten: all again
      {"p", "Bye", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(mapper.snapshotDelta(c.part, c.text), c.want) << c.part << " " << c.text;
}

TEST(OpenCodeEventMapper, DeltasFollowTheRememberedKindOfTheirPart) {
  openCodeEventMapper mapper("ses_main");
  // Builds a delta event for one part. The arguments go into the JSON unescaped, so they must not
  // contain quotes or backslashes.
  auto delta = [&](const std::string& part, const std::string& field, const std::string& text) {
    auto ev = mapper.mapEvent(R"({"type":"message.part.delta","properties":{"sessionID":"ses_main","messageID":"m",)"
                              R"("partID":")" + part + R"(","field":")" + field + R"(","delta":")" + text + R"("}})");
    EXPECT_THAT(ev, IsOk());
    return *ev;
  };
  // A delta does not say what kind its part is, so these updates come first and teach the mapper
  // the kinds. "thinking" leads to thoughts and "assistant-text" to text; the updates carry no
  // text of their own.
  ASSERT_THAT(mapper.mapEvent(PartUpdated(R"({"id":"tool1","type":"tool","callID":"c","tool":"bash","state":{"status":"pending"}})")), IsOk());
  ASSERT_THAT(mapper.mapEvent(PartUpdated(R"({"id":"th","type":"thinking"})")), IsOk());
  ASSERT_THAT(mapper.mapEvent(PartUpdated(R"({"id":"tx","type":"assistant-text"})")), IsOk());
  ASSERT_THAT(mapper.mapEvent(PartUpdated(R"({"id":"fx","type":"file"})")), IsOk());

  // A delta for a tool part is acknowledged through partEvent but not shown as text.
  auto tool = delta("tool1", "text", "ls");
  EXPECT_TRUE(tool.partEvent);
  EXPECT_TRUE(tool.Text.empty());
  EXPECT_EQ(delta("th", "text", "hmm").Thought, "hmm");
  // An empty field name is taken as text, while a field such as "metadata" is not shown.
  EXPECT_EQ(delta("tx", "", "Hi").Text, "Hi");
  EXPECT_TRUE(delta("tx", "metadata", "x").partEvent);
  EXPECT_TRUE(delta("tx", "text", "").partEvent);
  EXPECT_TRUE(delta("fx", "text", "x").partEvent);   // a kind forgotten
  EXPECT_TRUE(delta("new", "text", "x").partEvent);  // never seen
  // Without a part id no kind can be looked up, and the delta is shown as text.
  auto loose = delta("", "text", "free");
  EXPECT_EQ(loose.Text, "free");
  // Deltas extend the snapshot, so the full text later adds only its tail.
  auto full = mapper.mapEvent(PartUpdated(R"({"id":"tx","type":"assistant-text","text":"Hi there"})"));
  // The delta already showed "Hi", so of "Hi there" just " there" is left.
  EXPECT_EQ(full->Text, " there");
  // When an update brings its own delta, that delta is shown and the part's full text is not
  // compared.
  auto withDelta = mapper.mapEvent(PartUpdated(R"({"id":"tx","type":"text","text":"ignored"})", R"("delta":"!",)"));
  EXPECT_EQ(withDelta->Text, "!");
  // Empty because the remembered text had grown from "Hi there" by "!" to exactly this. Had the
  // text "ignored" been remembered instead, everything would be shown again.
  EXPECT_EQ(mapper.mapEvent(PartUpdated(R"({"id":"tx","type":"text","text":"Hi there!"})"))->Text, "");
}

TEST(OpenCodeEventMapper, StepFinishReasons) {
  // Whether a finish ends the turn and how the step itself ended are separate results. Of these
  // reasons stop, end_turn and done end the turn; "length" completes the step without ending it,
  // and so do the cancelled and failed ones, with their own status.
  struct Case {
    std::string reason;
    bool done;
    std::string status;
  } cases[] = {
      {"STOP", true, "completed"},    {" end_turn ", true, "completed"}, {"done", true, "completed"},
      {"tool-calls", false, "completed"}, {"length", false, "completed"},  {"aborted", false, "cancelled"},
      {"user_cancel", false, "cancelled"}, {"error", false, "failed"},     {"content-filter-fail", false, "failed"},
  };
  for (const auto& c : cases) {
    // A new mapper per row, because all rows use the same part id and the mapper remembers step
    // parts.
    openCodeEventMapper mapper("ses_main");
    auto ev = mapper.mapEvent(PartUpdated(R"({"id":"f","messageID":"m","type":"step-finish","reason":")" + c.reason +
                                          R"("})"));
    ASSERT_THAT(ev, IsOk());
    EXPECT_EQ(ev->stepDone, c.done) << c.reason;
    EXPECT_TRUE(ev->stepFinished);
    // A finish that does not end the turn is an ordinary part event, so the two flags are
    // opposites here.
    EXPECT_EQ(ev->partEvent, !c.done) << c.reason;
    EXPECT_EQ(ev->StopReason, c.done ? "end_turn" : "") << c.reason;
    EXPECT_EQ(ev->stepSignal->Status, c.status) << c.reason;
    EXPECT_EQ(ev->stepSignal->Phase, "end");
    EXPECT_FALSE(ev->Usage);  // no tokens reported
    // The reason is kept trimmed and in lower case: " end_turn " becomes "end_turn" and "STOP"
    // becomes "stop".
    EXPECT_EQ(ev->stepReason, ToLower(Trim(c.reason)));
  }
}

TEST(OpenCodeEventMapper, SessionStatusDecoding) {
  // A status is either a plain string or an object naming its state under type, state or status.
  // When they disagree the cancelled one wins over idle, and a type that is not a string is passed
  // over in favour of state. The attempt is cut to a whole number, 2.9 to 2, and becomes 1 when it
  // is missing, zero or not a number.
  struct Case {
    std::string status;
    bool done;
    std::string stop;
    int attempt;
    std::string message;
  } cases[] = {
      {R"("idle")", true, "end_turn", 0, ""},
      {R"({"type":"done"})", true, "end_turn", 0, ""},
      {R"({"state":"canceled"})", true, "cancelled", 0, ""},
      {R"({"status":"cancelled","type":"idle"})", true, "cancelled", 0, ""},
      {R"("Idle")", false, "", 0, ""},  // names are compared exactly
      {R"({"type":"busy"})", false, "", 0, ""},
      {R"({"type":"retry","attempt":2.9,"message":"overloaded"})", false, "", 2, "overloaded"},
      {R"({"type":"retry","attempt":0})", false, "", 1, ""},
      {R"({"type":"retry"})", false, "", 1, ""},
      {R"({"type":" Retry ","attempt":3,"message":"Unauthorized"})", false, "", 3, "Unauthorized"},
      {R"({"type":7,"state":"retry","attempt":"4"})", false, "", 1, ""},
  };
  for (const auto& c : cases) {
    openCodeEventMapper mapper("ses_main");
    auto ev = mapper.mapEvent(R"({"type":"session.status","properties":{"sessionID":"ses_main","status":)" + c.status +
                              "}}");
    ASSERT_THAT(ev, IsOk()) << c.status;
    EXPECT_EQ(ev->Done, c.done) << c.status;
    EXPECT_EQ(ev->StopReason, c.stop) << c.status;
    EXPECT_EQ(ev->retryAttempt, c.attempt) << c.status;
    EXPECT_EQ(ev->retryMessage, c.message) << c.status;
    // A turn-ending status names no session; any other carries it.
    EXPECT_EQ(ev->SessionID, c.done ? "" : "ses_main") << c.status;
    // A status that does not end the turn counts as a sign of life from the session, even one the
    // mapper does not know.
    EXPECT_EQ(ev->activity, !c.done) << c.status;
  }
}

TEST(OpenCodeEventMapper, RetryStatusThatNoRetryCanFixFailsTheStream) {
  openCodeEventMapper mapper("ses_main");
  // The event carries its fields under payload instead of properties, and the mapper has to read
  // them there as well.
  std::string raw =
      R"({"type":"session.status","payload":{"sessionID":"ses_main","status":{"type":"retry","attempt":1,)"
      R"("message":"Insufficient Wallet Balance for this request"}}})";
  auto ev = mapper.mapEvent(raw);
  // The error text is the upstream message alone, without a prefix; the surrounding facts are in
  // the payloads checked next.
  EXPECT_THAT(ev, FailsWith("Insufficient Wallet Balance for this request"));
  const auto* diag = ev.error().As<openCodeEventStreamDiagnosticError>();
  ASSERT_NE(diag, nullptr);
  EXPECT_EQ(diag->EventType, "session.status");
  EXPECT_EQ(diag->SessionID, "ses_main");
  EXPECT_EQ(diag->Raw, raw);
  // Both payload types are found through the same error, the diagnostic about the event and the
  // status reported from upstream.
  const auto* upstream = ev.error().As<openCodeUpstreamStatusError>();
  ASSERT_NE(upstream, nullptr);
  EXPECT_EQ(upstream->Message, "Insufficient Wallet Balance for this request");
}

TEST(OpenCodeEventMapper, SessionErrorCarriesExhaustedRetries) {
  openCodeEventMapper mapper("ses_main");
  // Header name and values are padded and in mixed case, and the counts are strings. All of it has
  // to be normalised: " X-Request-ID " is still found, " TRUE " counts as true and "4" becomes 4.
  auto ev = mapper.mapEvent(
      R"({"type":"session.error","properties":{"error":{"name":"APIError","data":{"statusCode":503,)"
      R"("responseHeaders":{" X-Request-ID ":" req-9 "},)"
      R"("metadata":{"retryExhausted":" TRUE ","retryAttempts":"4","totalAttempts":"5"}}}}})");
  ASSERT_FALSE(ev);
  const auto* diag = ev.error().As<openCodeEventStreamDiagnosticError>();
  ASSERT_NE(diag, nullptr);
  EXPECT_EQ(diag->SessionID, "ses_main");  // the event named none
  ASSERT_TRUE(diag->SessionError);
  // The retries and the total are kept as two separate numbers; here 4 retries belong to 5
  // attempts.
  EXPECT_EQ(*diag->SessionError, (openCodeSessionErrorDetails{.StatusCode = 503, .RetryExhausted = true,
                                                              .RetryAttempts = 4, .TotalAttempts = 5,
                                                              .RequestID = "req-9"}));
  // Wrapped further up, the details are still found.
  Error outer = Error::Wrap("prompt", ev.error());
  EXPECT_NE(outer.As<openCodeEventStreamDiagnosticError>(), nullptr);
}

TEST(OpenCodeEventMapper, SessionErrorDetailsNeedWellFormedRetryCounts) {
  // Takes the metadata as raw JSON text, so that values which are not objects can be tried too.
  auto details = [](const std::string& metadata) {
    return decodeOpenCodeSessionErrorDetails(
        Json::parse(R"({"error":{"data":{"statusCode":429,"metadata":)" + metadata + "}}}"));
  };
  // The smallest accepted pair: no retry and a single attempt.
  EXPECT_TRUE(details(R"({"retryExhausted":"true","retryAttempts":"0","totalAttempts":"1"})"));
  // A flaw in one field discards all the details, status code included. The flag has to be the
  // string "true", not a JSON boolean, and the counts have to be whole numbers, the retries at
  // least 0 and the total at least 1.
  EXPECT_FALSE(details(R"({"retryExhausted":"false","retryAttempts":"2","totalAttempts":"3"})"));
  EXPECT_FALSE(details(R"({"retryExhausted":"true","retryAttempts":"-1","totalAttempts":"3"})"));
  EXPECT_FALSE(details(R"({"retryExhausted":"true","retryAttempts":"2","totalAttempts":"0"})"));
  EXPECT_FALSE(details(R"({"retryExhausted":"true","retryAttempts":"2.5","totalAttempts":"3"})"));
  EXPECT_FALSE(details(R"({"retryExhausted":true,"retryAttempts":"2","totalAttempts":"3"})"));
  EXPECT_FALSE(details(R"("exhausted")"));
  // An error given as plain text has no data to read, which yields no details rather than an
  // exception.
  EXPECT_FALSE(decodeOpenCodeSessionErrorDetails(Json::parse(R"({"error":"boom"})")));
}

TEST(OpenCodeEventMapper, MalformedOrCriticalEventsEndTheStream) {
  // The messages name the event type and, where one field is at fault, the full path to it, such
  // as messageUpdated.info.time.created, so that a change in OpenCode's format can be located from
  // the error alone.
  struct Case {
    std::string event, error;
  } cases[] = {
      {"not json", "parse opencode event: invalid JSON at offset 2"},
      {"[1]", "parse opencode event: json: cannot unmarshal array into value of type opencodeEvent"},
      {R"({"type":5})", "parse opencode event: json: cannot unmarshal number into field opencodeEvent.type of type string"},
      {R"({"type":"session.idle","properties":{"sessionID":1}})",
       "parse opencode session.idle: json: cannot unmarshal number into field sessionIdle.sessionID of type string"},
      {R"({"type":"session.idle","properties":"x"})",
       "parse opencode session.idle: json: cannot unmarshal string into value of type sessionIdle"},
      {R"({"type":"session.status","properties":{"status":[]}})",
       "parse opencode session.status: json: cannot unmarshal array into field sessionStatus.status of type object"},
      {R"({"type":"message.updated","properties":{"info":{"time":{"created":"soon"}}}})",
       "parse opencode message.updated: json: cannot unmarshal string into field messageUpdated.info.time.created "
       "of type int"},
      {R"({"type":"message.part.updated","properties":{"part":{"type":"text","text":["a"]}}})",
       "parse opencode message.part.updated: json: cannot unmarshal array into field messagePartUpdated.part.text of "
       "type string"},
      {R"({"type":"message.part.updated","properties":{"part":{"type":"step-finish","tokens":{"cache":3}}}})",
       "parse opencode message.part.updated: json: cannot unmarshal number into value of type tokens.cache"},
      {R"({"type":"message.part.delta","properties":{"delta":{}}})",
       "parse opencode message.part.delta: json: cannot unmarshal object into field messagePartDelta.delta of type "
       "string"},
      {R"({"type":"permission.asked","properties":{"tool":"call"}})",
       "parse opencode permission.asked: json: cannot unmarshal string into value of type permissionAsked.tool"},
      {R"({"type":"permission.updated","properties":{"title":false}})",
       "parse opencode permission.updated: json: cannot unmarshal bool into field permissionUpdated.title of type "
       "string"},
      {R"({"type":"permission.replied","properties":{"requestID":1,"permissionID":2}})",
       "parse opencode permission.replied: json: cannot unmarshal number into field permissionReplied.requestID of "
       "type string"},
      {R"({"type":"question.asked","properties":{"id":" "}})", "opencode question.asked missing id"},
      {R"({"type":"question.asked","properties":{"id":[]}})",
       "parse opencode question.asked: json: cannot unmarshal array into field questionAsked.id of type string"},
      {R"({"type":"session.compacted","properties":{"sessionID":{}}})",
       "parse opencode session.compacted: json: cannot unmarshal object into field sessionCompacted.sessionID of type "
       "string"},
      {PartUpdated(R"({"type":"tool","tool":"bash","state":{"status":"running"}})"), "opencode tool part missing callID"},
      {PartUpdated(R"({"type":"tool","callID":"c","tool":"bash","state":{"status":"queued"}})"),
       R"(unsupported opencode tool status "queued")"},
      {PartUpdated(R"({"type":"tool","callID":"c","tool":"bash"})"), R"(unsupported opencode tool status "")"},
      // An unknown event about this session that names a tool or an error.
      {R"({"type":"tool.execute.before","properties":{"sessionID":"ses_main"}})",
       R"(unsupported critical opencode event "tool.execute.before")"},
      {R"({"type":"provider.error","properties":{"sessionID":"ses_main","error":{}}})",
       R"(unsupported critical opencode event "provider.error")"},
      {R"({"type":"message.tool.failed","properties":{"part":{"sessionID":"ses_main"}}})",
       R"(unsupported critical opencode event "message.tool.failed")"},
  };
  for (const auto& c : cases) {
    // Starting afresh shows that one line is enough to cause the error, with no earlier event
    // needed.
    openCodeEventMapper mapper("ses_main");
    EXPECT_THAT(mapper.mapEvent(c.event), FailsWith(c.error)) << c.event;
  }
  // Unknown types without tool or error in their name, and the known
  // harmless ones, are ignored.
  openCodeEventMapper mapper("ses_main");
  // None of these names a session. The doubled braces in the format string stand for single ones,
  // so a line reads {"type":"plugin.added","properties":{"x":1}}.
  for (const char* type : {"plugin.added", "catalog.updated", "server.heartbeat", "session.diff", "TOOL.x"}) {
    auto ev = mapper.mapEvent(fmt::format(R"({{"type":"{}","properties":{{"x":1}}}})", type));
    ASSERT_THAT(ev, IsOk()) << type;
    EXPECT_EQ(*ev, openCodeMappedEvent{}) << type;
  }
  // Server-wide notices that name a tool or an error but no session (what
  // OpenCode 1.18.33 publishes when an MCP server's tools change or its
  // connection closes), and such events of another session, are ignored too.
  for (const char* event : {R"({"type":"mcp.tools.changed","properties":{"server":"zuv-search"}})",
                            R"({"type":"mcp.tools.changed","properties":{}})",
                            R"({"type":"provider.error","properties":{"message":"x"}})",
                            R"({"type":"tool.execute.before","properties":{"sessionID":"ses_other"}})"}) {
    // An unknown tool or error event ends the stream only if it can be tied to ses_main. These
    // name no session or a different one, and so produce nothing.
    auto ev = mapper.mapEvent(event);
    ASSERT_THAT(ev, IsOk()) << event;
    EXPECT_EQ(*ev, openCodeMappedEvent{}) << event;
  }
}

TEST(OpenCodeEventMapper, AssistantMessageEndStatusAndTiming) {
  // A message has ended once it has a finish, a completion time or an error with content; an empty
  // or null error and a blank finish do not count. The source is source_timestamp when OpenCode
  // gave the times needed: created for a start, both created and completed for an end. A finish
  // with created alone, or completed alone, is therefore bridge_observed.
  struct Case {
    std::string info;
    std::string phase, status, source, errorClass;
  } cases[] = {
      {R"("time":{"created":1700000000})", "start", "running", "source_timestamp", ""},
      {R"("time":{})", "start", "running", "bridge_observed", ""},
      {R"("finish":"stop","time":{"created":5})", "end", "completed", "bridge_observed", ""},
      {R"("finish":"weird","time":{"created":5,"completed":9})", "end", "completed", "source_timestamp", ""},
      {R"("time":{"completed":9})", "end", "completed", "bridge_observed", ""},
      {R"("error":{"name":"MessageAbortedError"})", "end", "cancelled", "bridge_observed", "other"},
      {R"("error":{"name":"APIError","data":{"message":"429 Too Many Requests"}})", "end", "failed",
       "bridge_observed", "rate_limited"},
      {R"("error":{})", "start", "running", "bridge_observed", ""},
      {R"("error":null,"finish":" ")", "start", "running", "bridge_observed", ""},
  };
  for (const auto& c : cases) {
    openCodeEventMapper mapper("ses_main");
    // The row's members are spliced in after the role, so each one must be valid as the rest of a
    // JSON object.
    auto ev = mapper.mapEvent(R"({"type":"message.updated","properties":{"info":{"id":"a","role":"assistant",)" +
                              c.info + "}}}");
    ASSERT_THAT(ev, IsOk()) << c.info;
    ASSERT_TRUE(ev->assistantSignal) << c.info;
    EXPECT_EQ(ev->assistantSignal->Phase, c.phase) << c.info;
    EXPECT_EQ(ev->assistantSignal->Status, c.status) << c.info;
    EXPECT_EQ(ev->assistantSignal->TimingSource, c.source) << c.info;
    // The class comes from the error's text: "429 Too Many Requests" gives rate_limited, while an
    // aborted message matches no specific class and becomes "other".
    EXPECT_EQ(ev->assistantSignal->ErrorClass, c.errorClass) << c.info;
  }
  // User messages carry their identity only.
  openCodeEventMapper mapper("ses_main");
  auto user = mapper.mapEvent(R"({"type":"message.updated","properties":{"info":{"id":"u","role":"user","sessionID":"ses_main"}}})");
  // The whole event is compared, which also shows that a user message has no assistant signal.
  EXPECT_EQ(*user, (openCodeMappedEvent{.SessionID = "ses_main", .MessageID = "u", .Role = "user"}));
}

TEST(OpenCodeEventClassification, Functions) {
  // Nothing, null and {} mean that there is no error and give an empty class; unrecognised text
  // gives "other". The timeout wording takes precedence over the gateway one: "gateway timeout" is
  // a timeout, "Bad Gateway" an upstream_error.
  struct {
    std::string text, want;
  } classes[] = {{"", ""},         {" NULL ", ""},       {"{}", ""},          {"HTTP 429", "rate_limited"},
                 {"Rate limit hit", "rate_limited"},   {"request timed out", "timeout"},
                 {"No data received for 180s", "timeout"}, {"Bad Gateway", "upstream_error"},
                 {"gateway timeout", "timeout"},       {"boom", "other"}};
  for (const auto& c : classes) EXPECT_EQ(classifyOpenCodeError(c.text), c.want) << c.text;

  // Synonyms are folded into completed, cancelled and failed after trimming and ignoring case.
  // Other words, "running" and the empty string among them, return the caller's fallback
  // unchanged.
  struct {
    std::string value, want;
  } statuses[] = {{" Succeeded ", "completed"}, {"end_turn", "completed"}, {"ABORT", "cancelled"},
                  {"canceled", "cancelled"},    {"failure", "failed"},     {"running", "fallback"},
                  {"", "fallback"}};
  for (const auto& c : statuses) EXPECT_EQ(normalizeLifecycleStatus(c.value, "fallback"), c.want) << c.value;

  // With neither a finish nor an error the message counts as completed.
  EXPECT_EQ(assistantMessageTerminalStatus("", ""), "completed");
  EXPECT_EQ(assistantMessageTerminalStatus("error", ""), "failed");
  // The error outweighs the finish: "stop" would mean completed, but the error's name turns it
  // into cancelled or, in the next line, failed.
  EXPECT_EQ(assistantMessageTerminalStatus("stop", R"({"name":"Cancelled"})"), "cancelled");
  EXPECT_EQ(assistantMessageTerminalStatus("stop", R"({"name":"APIError"})"), "failed");

  EXPECT_TRUE(openCodeStepRequiresContinuation(" Tool-Calls "));
  // Blanks and case are forgiven, but the underscore spelling is not the same reason.
  EXPECT_FALSE(openCodeStepRequiresContinuation("tool_calls"));

  // Problems of balance, quota or credentials, which waiting does not cure. The spellings vary in
  // case, blanks and underscores.
  for (const char* message : {"insufficient_balance", "  Usage limit reached ", "Invalid API key", "403 Forbidden",
                              "GoUsageLimitError", "OAuth token expired"})
    EXPECT_TRUE(shouldFailFastOpenCodeRetryStatus(message)) << message;
  // A passing overload may clear up, so the retries go on; a message with no content is no ground
  // for giving up either.
  for (const char* message : {"", "   ", "too many requests", "overloaded"})
    EXPECT_FALSE(shouldFailFastOpenCodeRetryStatus(message)) << message;
}

// Takes JSON text, so a test can also pass metadata that is not an object. The parser gets a
// pointer to the local value and returns a Json of its own.
Json Lifecycle(const std::string& metadata) {
  Json parsed = Json::parse(metadata);
  return parseOpenCodeToolLifecycle(&parsed);
}

TEST(OpenCodeToolLifecycle, ExecutionKeepsTheNewestEventsAndOnlyKnownValues) {
  Json events = Json::array();
  // The position is stored in at_ms, which lets the checks tell which events survived; the last
  // one gets a phase that the filter does not know.
  for (int i = 0; i < 100; ++i) events.push_back({{"phase", i == 99 ? "bogus" : "spawn"}, {"at_ms", i}});
  Json metadata = {{"execution",
                    {{"version", 1}, {"dropped_events", 5}, {"events", events}, {"terminal", "returned"},
                     {"trigger", "exit"}, {"requested_timeout_ms", nullptr}, {"effective_timeout_ms", 1.5},
                     {"force_kill_after_ms", -1}, {"output", "secret text"}}},
                   {"output", "tool output"}};
  Json lc = parseOpenCodeToolLifecycle(&metadata);
  const Json& exec = lc["execution"];
  EXPECT_EQ(exec["version"], 1);
  // At most 64 events are examined, so 100 - 64 = 36 are cut, and 5 + 36 = 41. The event with the
  // unknown phase is not added to this count.
  EXPECT_EQ(exec["dropped_events"], 41);  // 5 + the 36 oldest cut off
  ASSERT_EQ(exec["events"].size(), 63u);  // 64 examined, the unknown phase dropped
  // The events 36 to 99 are the ones examined, so the oldest left has at_ms 36.
  EXPECT_EQ(exec["events"][0]["at_ms"], 36);
  // A null timeout is a value of its own and is kept, while a fraction or a negative number
  // removes just its own field.
  EXPECT_TRUE(exec["requested_timeout_ms"].is_null());
  EXPECT_FALSE(exec.contains("effective_timeout_ms"));
  EXPECT_FALSE(exec.contains("force_kill_after_ms"));
  // Fields that are not on the list of known ones are dropped, which keeps the command's output
  // out of the lifecycle data.
  EXPECT_FALSE(exec.contains("output"));
  EXPECT_FALSE(lc.contains("toolTerminal"));
  // The output beside execution in the metadata is not carried over either.
  EXPECT_EQ(lc.size(), 1u);
}

TEST(OpenCodeToolLifecycle, EventFieldsAreCheckedOneByOne) {
  // Bad values remove their own field and leave the rest of the event. A pid must lie between 1
  // and 2147483647, so 0 and 2147483648 go; the code -2147483649 is one below the 32-bit range;
  // 9007199254740992 is one above the largest integer that a double counts exactly; and 1e3 is not
  // written as an integer.
  Json lc = Lifecycle(R"({"execution":{"version":1,"events":[
    {"phase":"kill_sent","pid":0,"signal":null,"code":null,"target":"group","mechanism":"process_group","stdout_closed":true},
    {"phase":"exit","pid":4242,"signal":"SIGBOGUS","code":-2147483649,"outcome":"failure","stderr_closed":"yes","elapsed_ms":9007199254740992},
    {"phase":"exit","pid":2147483648,"signal":"SIGKILL","code":137,"at_ms":1e3,"target":"thread","error":[
      {"type":"SystemError","code":"ESRCH","errno":-3},
      {"type":"EvilError","code":"EVIL","errno":99999999999},
      "not an object",
      {"code":"SQLITE_BUSY"},
      {"type":"TypeError"},
      {"type":"RangeError"}]},
    "not an event", {"pid":5}]}})");
  // The two entries without a valid phase are gone. In the error chain an unknown or missing type
  // becomes UnknownError, a bad code or errno is removed, and the entry that is no object is
  // skipped. The chain is cut short, so TypeError and RangeError at its end do not appear.
  Json want = Json::parse(R"([
    {"phase":"kill_sent","stdout_closed":true,"code":null,"signal":null,"target":"group","mechanism":"process_group"},
    {"phase":"exit","pid":4242,"outcome":"failure"},
    {"phase":"exit","code":137,"signal":"SIGKILL","error":[
      {"type":"SystemError","code":"ESRCH","errno":-3},
      {"type":"UnknownError"},
      {"type":"UnknownError","code":"SQLITE_BUSY"}]}])");
  EXPECT_EQ(lc["execution"]["events"], want) << lc.dump();
}

TEST(OpenCodeToolLifecycle, WholeObjectsAreDroppedWhenTheirKeyFieldsAreWrong) {
  // The version decides whether the rest can be read at all, so anything but the integer 1
  // discards the whole execution object; 1.0 is refused as well.
  EXPECT_EQ(Lifecycle(R"({"execution":{"version":2,"terminal":"returned"}})"), Json::object());
  EXPECT_EQ(Lifecycle(R"({"execution":{"version":1.0}})"), Json::object());
  EXPECT_EQ(Lifecycle(R"({"execution":"v1"})"), Json::object());
  // A toolTerminal needs both a real boolean in confirmed and a known source, or it is left out
  // entirely.
  EXPECT_EQ(Lifecycle(R"({"toolTerminal":{"source":"tool_result","confirmed":"true"}})"), Json::object());
  EXPECT_EQ(Lifecycle(R"({"toolTerminal":{"source":"elsewhere","confirmed":true}})"), Json::object());
  EXPECT_EQ(Lifecycle(R"("metadata")"), Json::object());
  // Null events are kept as an empty list, whereas an object in their place removes the field. The
  // unknown terminal value goes without affecting the rest.
  EXPECT_EQ(Lifecycle(R"({"execution":{"version":1,"events":null,"terminal":"gone"}})"),
            Json::parse(R"({"execution":{"version":1,"events":[]}})"));
  EXPECT_EQ(Lifecycle(R"({"execution":{"version":1,"events":{}}})"), Json::parse(R"({"execution":{"version":1}})"));
  // With its key fields in order the object is kept, confirmed being false included, and just the
  // unknown member extra is removed.
  EXPECT_EQ(Lifecycle(R"({"toolTerminal":{"confirmed":false,"source":"processor_cleanup","at_ms":12,"extra":1,
                          "error":[{"type":"AbortError","code":"ABORT_ERR"}]}})"),
            Json::parse(R"({"toolTerminal":{"source":"processor_cleanup","confirmed":false,"at_ms":12,
                            "error":[{"type":"AbortError","code":"ABORT_ERR"}]}})"));
}

TEST(OpenCodeToolLifecycle, ReachesTheToolEventAndDroppedCountsSaturate) {
  openCodeEventMapper mapper("ses_main");
  Json events = Json::array();
  // Six more events than the 64 that are kept, which is enough to push the count below over its
  // limit.
  for (int i = 0; i < 70; ++i) events.push_back({{"phase", "spawn"}});
  Json part = {{"id", "p"}, {"type", "tool"}, {"tool", "bash"}, {"callID", "c"},
               {"state", {{"status", "error"}, {"error", {{"message", "boom"}}},
                          {"metadata", {{"execution", {{"version", 1}, {"dropped_events", 9007199254740990},
                                                       {"events", events}}}}}}}};
  auto ev = mapper.mapEvent(PartUpdated(part.dump()));
  ASSERT_THAT(ev, IsOk());
  // OpenCode's status "error" is reported as failed.
  EXPECT_EQ(ev->Tool->Status, "failed");
  // An error that is an object rather than a string is shown as its JSON text.
  EXPECT_EQ(ev->Tool->Content, R"({"message":"boom"})");
  // Adding the 6 cut events to 9007199254740990 would give 9007199254740996; the sum stops at
  // 9007199254740991, the largest integer that a double counts exactly.
  EXPECT_EQ(ev->Tool->Lifecycle["execution"]["dropped_events"], 9007199254740991);
  EXPECT_EQ(ev->Tool->Lifecycle["execution"]["events"].size(), 64u);
}

}  // namespace
}  // namespace ravo::opencode
