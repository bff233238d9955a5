/*
 * Checks how mapped tool events become ACP session/update lines. An event is first turned into an
 * update snapshot; the next functions compare it with a snapshot table kept by the caller and
 * return nothing when nothing changed; the write functions then put the update, shortened when it
 * is too large, on one line through an acpWriter. A capturing sink stands in for the host, so
 * tests can read back both the raw bytes and the parsed updates. Size limits apply at several
 * stages: payload, content text, replacement field and whole line. The payload metadata setting
 * comes from the environment, so tests that depend on it pin it first.
 */
#include "agent/acp_tool_updates.h"
#include "runtime/diagnostic_redaction.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "core/json_raw.h"
#include "runtime/acp_payload.h"
#include "support/error_matchers.h"
#include "support/test_env.h"

namespace ravo::agent {
namespace {

using opencode::openCodeMappedToolEvent;
using opencode::openCodeObservabilityRecord;
using opencode::openCodeUsage;
using ravo::testing::IsOk;
using ravo::testing::ScopedEnv;

// Stands in for the host's end of the connection: it stores each line as written and reports
// success, so a failing write status in these tests comes from the code that builds or bounds the
// line, not from the sink.
class CapturingSink : public LineSink {
 public:
  Status Write(std::string_view line) override {
    lines.emplace_back(line);
    return {};
  }
  // The `update` of each written session/update line.
  std::vector<Json> updates() const {
    // Parses every line again on each call, so the result reflects what has been written so far.
    // The checks on method and session id do not stop the test; a line with the wrong envelope is
    // reported and its update is still returned.
    std::vector<Json> out;
    for (const std::string& line : lines) {
      Json msg = Json::parse(line);
      EXPECT_EQ(msg["method"], "session/update");
      EXPECT_EQ(msg["params"]["sessionId"], "ses_1");
      out.push_back(msg["params"]["update"]);
    }
    return out;
  }
  // Lines are kept with their closing newline, so size() here counts that byte too, and the
  // comparisons with the line limit rely on it.
  std::vector<std::string> lines;
};

// Leaves input, output, content and lifecycle unset, so a test adds just the payload it is about.
// Two calls with the same arguments give equal events, which the repeat steps below depend on.
openCodeMappedToolEvent toolEvent(std::string id, std::string status, bool update = false) {
  openCodeMappedToolEvent e;
  e.ID = std::move(id);
  e.Title = "Read file";
  e.Kind = "read";
  e.Status = std::move(status);
  e.Update = update;
  return e;
}

TEST(ACPToolUpdate, BuildsTheUpdateWithOnlyThePresentMembers) {
  ScopedEnv env({{"RAVO_ACP_TOOL_PAYLOAD_META", nullptr}});
  openCodeMappedToolEvent full = toolEvent("call_1", "completed", true);
  full.RawInput = Json{{"path", "a.txt"}};
  full.RawOutput = Json("hello");
  full.Content = "hello";
  // The content text is wrapped twice, in a content item and in a text block inside it, while
  // rawOutput stays a plain JSON value.
  EXPECT_EQ(buildACPToolUpdateSnapshot(full).update, Json::parse(R"({
    "sessionUpdate":"tool_call_update","toolCallId":"call_1","status":"completed","title":"Read file","kind":"read",
    "rawInput":{"path":"a.txt"},"rawOutput":"hello",
    "content":[{"type":"content","content":{"type":"text","text":"hello"}}]})"));

  // Title and kind are empty here and drop out of the update, but the empty id is still sent as
  // "toolCallId":"". With Update left false the event is announced as tool_call.
  openCodeMappedToolEvent bare;
  bare.Status = "pending";
  EXPECT_EQ(buildACPToolUpdateSnapshot(bare).update,
            Json::parse(R"({"sessionUpdate":"tool_call","toolCallId":"","status":"pending"})"));

  // A null input is still an input.
  bare.RawInput = Json(nullptr);
  EXPECT_EQ(buildACPToolUpdateSnapshot(bare).update["rawInput"], nullptr);
}

// The steps run in order against one snapshot table, so each result depends on the steps before
// it. For an event with an id, the table decides between tool_call and tool_call_update: b is
// flagged as an update but was never seen, so it goes out as tool_call. Without an id nothing is
// remembered, so repeats are sent again and the event's own flag decides.
TEST(ACPToolUpdate, SendsEachRealChangeOnceAndLetsTheTableDecideTheKind) {
  ScopedEnv env({{"RAVO_ACP_TOOL_PAYLOAD_META", nullptr}});
  // Used to move a byte between title and kind: "ab" with "c" and "a" with "bc" both join to
  // "abc". The second must still count as a change, so the comparison has to keep the boundary
  // between the two fields.
  auto withTitle = [](openCodeMappedToolEvent e, std::string title, std::string kind) {
    e.Title = std::move(title);
    e.Kind = std::move(kind);
    return e;
  };
  auto withOutput = [](openCodeMappedToolEvent e, Json output) {
    e.RawOutput = std::move(output);
    return e;
  };
  // 300000 characters encode to 300002 bytes with the quotes, over the 262144-byte payload limit,
  // so the update carries a shortened form. Two outputs of this size that differ only at the end
  // must still be told apart.
  std::string big(300000, 'o');
  struct Step {
    const char* name;
    openCodeMappedToolEvent event;
    const char* want;  // the sessionUpdate sent, or nullptr for nothing
  } steps[] = {
      {"first event of a", toolEvent("a", "pending"), "tool_call"},
      {"identical repeat", toolEvent("a", "pending"), nullptr},
      {"only the update flag differs", toolEvent("a", "pending", true), nullptr},
      {"new status, not flagged", toolEvent("a", "in_progress"), "tool_call_update"},
      {"flagged, but b never seen", toolEvent("b", "completed", true), "tool_call"},
      {"title and kind regrouped", withTitle(toolEvent("a", "in_progress"), "ab", "c"), "tool_call_update"},
      {"same bytes, other split", withTitle(toolEvent("a", "in_progress"), "a", "bc"), "tool_call_update"},
      {"large output", withOutput(toolEvent("a", "completed"), big), "tool_call_update"},
      {"same large output", withOutput(toolEvent("a", "completed"), big), nullptr},
      // The change is past the preview: only the digest of the whole payload sees it.
      {"large output changed at its end", withOutput(toolEvent("a", "completed"), big + "!"), "tool_call_update"},
      {"no id, flagged", toolEvent("", "pending", true), "tool_call_update"},
      {"no id, repeated", toolEvent("", "pending", true), "tool_call_update"},
      {"no id, not flagged", toolEvent("", "pending"), "tool_call"},
  };
  // Declared outside the loop because the table is the memory under test; a fresh one per step
  // would turn every event into a first event.
  acpToolUpdateSnapshots snapshots;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    std::optional<Json> update = nextACPToolUpdate(s.event, snapshots);
    // A step without a wanted kind expects no update at all. The unexpected update is dumped in
    // the failure text so that the changed member can be seen.
    if (!s.want) {
      EXPECT_FALSE(update) << update->dump();
      continue;
    }
    ASSERT_TRUE(update);
    EXPECT_EQ((*update)["sessionUpdate"], s.want);
    EXPECT_EQ((*update)["toolCallId"], s.event.ID);
  }
}

// Runs one oversized event under three settings. Only the value "1" turns the metadata form on;
// "true" behaves like the unset variable. In metadata form the payload members are left out and
// described by rawInputMeta and rawOutputMeta; otherwise they stay and carry a short placeholder
// text.
TEST(ACPToolUpdate, BoundsLargePayloadsAndTheirContentText) {
  std::string output(300000, 'x');
  // The preview holds the first bytes of the text itself, without the opening quote of its JSON
  // encoding, which is why a plain run of x is expected in both the content and the metadata.
  std::string preview(kACPPreviewBytes, 'x');
  struct Case {
    const char* name;
    const char* metaSetting;
    bool expectMeta;
  } cases[] = {{"metadata enabled", "1", true}, {"metadata disabled", nullptr, false}, {"other value", "true", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env({{"RAVO_ACP_TOOL_PAYLOAD_META", c.metaSetting}});
    openCodeMappedToolEvent e = toolEvent("call_1", "completed", true);
    // Just one field of the input is oversized: 270000 characters plus two quotes make 270002
    // bytes. Without metadata that field alone is replaced and "cwd" keeps its value, so the
    // reader still sees where the command ran.
    e.RawInput = Json{{"command", std::string(270000, 'i')}, {"cwd", "/w"}};
    e.RawOutput = Json(output);
    e.Content = output;
    Json update = buildACPToolUpdateSnapshot(e).update;

    // The content text is cut to the preview in either mode; the setting affects the raw members
    // only.
    EXPECT_EQ(update["content"][0]["content"]["text"], preview);
    if (c.expectMeta) {
      EXPECT_FALSE(update.contains("rawOutput"));
      EXPECT_FALSE(update.contains("rawInput"));
      EXPECT_EQ(update["rawOutputMeta"], Json::parse(R"({"omitted":true,"reason":"payload_too_large","bytes":300002,
                                                          "limitBytes":262144,"preview":")" + preview + "\"}"));
      // With the input left out, its key names are still sent, so the host can tell which fields
      // it had.
      EXPECT_EQ(update["rawInputMeta"]["topLevelKeys"], Json::array({"command", "cwd"}));
    } else {
      EXPECT_FALSE(update.contains("rawOutputMeta"));
      EXPECT_EQ(update["rawOutput"], "[omitted large tool output: bytes=300002 limitBytes=262144]");
      EXPECT_EQ(update["rawInput"],
                Json::parse(R"({"command":"[omitted large tool input field: bytes=270002 limitBytes=262144]",
                                "cwd":"/w"})"));
    }
  }

  // Content text alone: kept up to the payload limit, cut to the preview past it.
  ScopedEnv env({{"RAVO_ACP_TOOL_PAYLOAD_META", nullptr}});
  openCodeMappedToolEvent e = toolEvent("call_2", "completed");
  // Content is measured in raw bytes: a text of exactly the limit is kept whole, although its JSON
  // encoding would be two bytes longer with the quotes.
  e.Content = std::string(kACPToolPayloadLimitBytes, 'c');
  EXPECT_EQ(buildACPToolUpdateSnapshot(e).update["content"][0]["content"]["text"], e.Content);
  // The leading character takes two bytes, so the text is two bytes over the limit. The cut is
  // counted in bytes as well, hence the plain substr in the expectation.
  e.Content = "\u00e9" + std::string(kACPToolPayloadLimitBytes, 'c');
  EXPECT_EQ(buildACPToolUpdateSnapshot(e).update["content"][0]["content"]["text"],
            e.Content.substr(0, kACPPreviewBytes));
}

// Lifecycle updates have their own repeat rule: an event without a lifecycle sends nothing, the
// same lifecycle with the same status is sent once, and a change of either is sent again. The
// steps share one table and must stay in this order.
TEST(ACPToolLifecycleUpdate, FollowsTheLastExecutionEventAndSuppressesRepeats) {
  Json terminal = {{"exitCode", 0}};
  // Builds the full shape, with execution and toolTerminal. The argument need not be a list, so
  // that the "events not a list" step can pass a string.
  auto lifecycleOf = [&](Json events) {
    return Json{{"execution", {{"events", std::move(events)}, {"attempt", 1}}}, {"toolTerminal", terminal}};
  };
  auto withLifecycle = [](openCodeMappedToolEvent e, Json lifecycle) {
    e.Lifecycle = std::move(lifecycle);
    return e;
  };
  Json started = lifecycleOf(Json::parse(R"([{"phase":"started"}])"));
  // The last event has no phase while the one before it does. No phase may be sent then; falling
  // back to "started" would describe an older event as the current one.
  Json unnamed = lifecycleOf(Json::parse(R"([{"phase":"started"},{"at":5}])"));
  // 512 bytes is the longest id accepted for a lifecycle update. One more byte and nothing is
  // sent, although the lifecycle itself is new for that id.
  std::string id512(512, 'i');
  struct Step {
    const char* name;
    openCodeMappedToolEvent event;
    bool sent;
    std::optional<std::string> phase;
  } steps[] = {
      {"no lifecycle", toolEvent("a", "in_progress"), false, std::nullopt},
      {"started", withLifecycle(toolEvent("a", "in_progress"), started), true, "started"},
      {"repeat", withLifecycle(toolEvent("a", "in_progress"), started), false, std::nullopt},
      {"new status, same lifecycle", withLifecycle(toolEvent("a", "completed"), started), true, "started"},
      {"last event has no phase", withLifecycle(toolEvent("a", "completed"), unnamed), true, std::nullopt},
      {"empty phase", withLifecycle(toolEvent("a", "completed"), lifecycleOf(Json::parse(R"([{"phase":""}])"))), true,
       std::nullopt},
      {"events not a list", withLifecycle(toolEvent("a", "completed"), lifecycleOf("x")), true, std::nullopt},
      {"id of 512 bytes", withLifecycle(toolEvent(id512, "in_progress"), started), true, "started"},
      {"id of 513 bytes", withLifecycle(toolEvent(id512 + "i", "in_progress"), started), false, std::nullopt},
      {"no id", withLifecycle(toolEvent("", "in_progress"), started), true, "started"},
      {"no id, repeated", withLifecycle(toolEvent("", "in_progress"), started), true, "started"},
  };
  acpToolUpdateSnapshots snapshots;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    std::optional<Json> update = nextACPToolLifecycleUpdate(s.event, snapshots);
    // Stops the test on a mismatch, since later steps compare against a table that would no longer
    // hold what they expect.
    ASSERT_EQ(update.has_value(), s.sent);
    if (!update) continue;
    Json want = {{"sessionUpdate", "tool_execution_lifecycle"},
                 {"schema", "ravo.tool_execution_lifecycle"},
                 {"version", 1},
                 {"toolCallId", s.event.ID},
                 {"status", s.event.Status}};
    // Phase is added only when the last event names a non-empty one. A missing phase, an empty one
    // and a malformed event list give the same update without the member.
    if (s.phase) want["phase"] = *s.phase;
    // The execution object is passed on whole, including "attempt" and a malformed "events" value,
    // and is not rebuilt from the parts that were understood.
    want["execution"] = s.event.Lifecycle["execution"];
    want["toolTerminal"] = terminal;
    EXPECT_EQ(*update, want);
  }

  // Only the members present are copied.
  std::optional<Json> onlyTerminal =
      nextACPToolLifecycleUpdate(withLifecycle(toolEvent("t", "failed"), {{"toolTerminal", terminal}}), snapshots);
  ASSERT_TRUE(onlyTerminal);
  EXPECT_FALSE(onlyTerminal->contains("execution"));
  EXPECT_FALSE(onlyTerminal->contains("phase"));
  EXPECT_EQ((*onlyTerminal)["toolTerminal"], terminal);
}

// An update whose notification line is exactly `lineBytes` long.
Json updateOfLineSize(size_t lineBytes) {
  Json update = {{"sessionUpdate", "tool_call"}, {"toolCallId", "call_1"}, {"status", "completed"}, {"title", ""},
                 {"kind", "bash"},               {"rawOutput", "[omitted]"}};
  Json params = {{"sessionId", "ses_1"}, {"update", update}};
  // Measures the line with an empty title, then fills the title to reach the target. This works
  // because each 't' encodes to exactly one byte. lineBytes must not be smaller than the base, or
  // the unsigned subtraction wraps around.
  size_t base = *acpNotificationLineBytes("session/update", &params);
  update["title"] = std::string(lineBytes - base, 't');
  return update;
}

TEST(WriteToolUpdateNotification, ReplacesAnUpdateOverOneMebibyte) {
  // The cast gives both list elements the type const char*; a bare nullptr would have its own type
  // and the list could not be deduced.
  for (const char* meta : {"1", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(meta ? "metadata enabled" : "metadata disabled");
    ScopedEnv env({{"RAVO_ACP_TOOL_PAYLOAD_META", meta}});
    CapturingSink sink;
    acpWriter writer(sink);

    // The limit is inclusive: a line of exactly 1048576 bytes, newline counted, passes through
    // unchanged.
    Json atLimit = updateOfLineSize(kACPNotificationLineLimitBytes);
    ASSERT_THAT(writeToolUpdateNotification(writer, "ses_1", atLimit), IsOk());
    ASSERT_EQ(sink.lines.size(), 1u);
    EXPECT_EQ(sink.lines[0].size(), kACPNotificationLineLimitBytes);
    EXPECT_EQ(sink.updates()[0], atLimit);

    // One byte more, 1048577, and the update is replaced. Its id, kind and status survive, the
    // title is cut, and placeholders fill the payload members.
    Json over = updateOfLineSize(kACPNotificationLineLimitBytes + 1);
    ASSERT_THAT(writeToolUpdateNotification(writer, "ses_1", over), IsOk());
    ASSERT_EQ(sink.lines.size(), 2u);
    std::string placeholder = "[omitted large tool update: bytes=1048577 limitBytes=1048576]";
    // The placeholder also appears in rawInput, which the original update did not have: the
    // replacement has a fixed shape and does not mirror the members it removes.
    Json want = {{"sessionUpdate", "tool_call"},
                 {"toolCallId", "call_1"},
                 {"status", "completed"},
                 {"rawInput", placeholder},
                 {"rawOutput", placeholder},
                 {"content",
                  Json::array({{{"type", "content"}, {"content", {{"type", "text"}, {"text", placeholder}}}}})}};
    // Unlike the payload metadata above, notificationMeta comes in addition to the placeholders
    // and does not take their place.
    if (meta)
      want["notificationMeta"] = {
          {"omitted", true}, {"reason", "acp_tool_update_too_large"}, {"bytes", 1048577}, {"limitBytes", 1048576}};
    want["kind"] = "bash";
    want["title"] = std::string(kACPReplacementFieldBytes, 't');
    EXPECT_EQ(sink.updates()[1], want);
  }
}

TEST(WriteToolUpdateNotification, BoundsTheIdentityOfTheReplacement) {
  ScopedEnv env({{"RAVO_ACP_TOOL_PAYLOAD_META", nullptr}});
  CapturingSink sink;
  acpWriter writer(sink);
  // Neither member exceeds the line limit alone, but 600000 bytes of id and 600000 of output
  // together do. The id has to be cut as well, because a replacement that copied it whole would
  // still be very large.
  Json update = {{"sessionUpdate", "tool_call_update"},
                 {"toolCallId", std::string(600000, 'i')},
                 {"status", "completed"},
                 {"title", ""},
                 {"rawOutput", std::string(600000, 'o')}};
  ASSERT_THAT(writeToolUpdateNotification(writer, "ses_1", update), IsOk());
  Json sent = sink.updates().at(0);
  EXPECT_EQ(sent["toolCallId"], std::string(kACPReplacementFieldBytes, 'i'));
  EXPECT_EQ(sent["sessionUpdate"], "tool_call_update");
  EXPECT_FALSE(sent.contains("title"));  // empty
  EXPECT_FALSE(sent.contains("kind"));   // absent
  // The id accounts for one field limit; the bound leaves two more for the envelope and
  // placeholders, so a copied output or a full id would fail it.
  EXPECT_LT(sink.lines[0].size(), 3 * kACPReplacementFieldBytes);
}

// The limit is compared with the encoded size, but an oversized string is cut by its raw bytes:
// 4094 characters encode to 4096 and are kept, while 5000 are cut to 4096 characters. Values that
// are not strings cannot be cut and remain valid, so a long array becomes a placeholder text and
// small values pass unchanged.
TEST(BoundedACPReplacementField, KeepsCutsOrReplaces) {
  Json wideArray = Json::array();
  for (int i = 0; i < 2000; ++i) wideArray.push_back(i);
  size_t arrayBytes = EncodeJSON(wideArray).size();
  ASSERT_GT(arrayBytes, kACPReplacementFieldBytes);
  // With one 'a' in front, each two-byte character starts at an odd offset, so a cut at 4096 would
  // keep half of the one starting at 4095. The expected result backs up to 4095 bytes: the 'a' and
  // 4094 bytes of accents.
  std::string accents;
  for (int i = 0; i < 3000; ++i) accents += "\u00e9";
  struct Case {
    const char* name;
    Json value;
    Json want;
  } cases[] = {
      {"short string", "read", "read"},
      {"string encoding to the limit", std::string(4094, 's'), std::string(4094, 's')},
      {"longer string", std::string(5000, 's'), std::string(4096, 's')},
      {"cut inside a character", "a" + accents, "a" + accents.substr(0, 4094)},
      // Invalid UTF-8 is repaired before the cut: the run becomes one U+FFFD.
      {"invalid UTF-8", "a" + std::string(3000, '\xc3'), "a\uFFFD"},
      {"long array", wideArray, fmt::format("[omitted large tool update kind: bytes={} limitBytes=4096]", arrayBytes)},
      {"number", 42, 42},
      {"null", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The label is inserted into the placeholder text, as the long array case shows; it has no
    // effect on values that are kept or cut.
    EXPECT_EQ(boundedACPReplacementField(c.value, "tool update kind"), c.want);
  }
}

// Kind becomes sessionUpdate and RetryAttempt is sent as "attempt". Which values count as absent
// differs by member: negative indices, times and attempts are dropped, but a duration is sent once
// it is set, even when zero or negative, and usage is sent once it is set, even when all its
// counts are zero.
TEST(ACPObservabilityUpdate, SendsOnlyTheMembersThatCarryAValue) {
  openCodeObservabilityRecord full;
  full.Kind = "model_step_lifecycle";
  full.Phase = "finish";
  full.Status = "completed";
  full.Reason = "stop";
  full.Provider = "ridu";
  full.Model = "m-large";
  full.ErrorClass = "none";
  full.AssistantMessageIndex = 2;
  full.StepIndex = 3;
  full.StartedAtMs = 1700000000000;
  full.EndedAtMs = 1700000000250;
  full.DurationMs = 250;
  full.TimingEvidence = "stream";
  full.RetryAttempt = 1;
  // Filled by position, so the six counts are all different: two swapped fields would show up in
  // the expected JSON.
  full.Usage = openCodeUsage{10, 20, 30, 4, 5, 6};

  // Starts from a default record and changes only what the case names, so the defaults of the
  // other members are tested along with it: they must not appear in the update.
  auto record = [](std::string kind, auto change) {
    openCodeObservabilityRecord r;
    r.Kind = std::move(kind);
    change(r);
    return r;
  };
  struct Case {
    const char* name;
    openCodeObservabilityRecord record;
    const char* want;
  } cases[] = {
      {"every member", full,
       R"({"sessionUpdate":"model_step_lifecycle","phase":"finish","status":"completed","reason":"stop",
           "provider":"ridu","model":"m-large","errorClass":"none","assistantMessageIndex":2,"stepIndex":3,
           "startedAtMs":1700000000000,"endedAtMs":1700000000250,"durationMs":250,"timingEvidence":"stream",
           "attempt":1,"usage":{"inputTokens":10,"outputTokens":20,"totalTokens":30,"reasoningTokens":4,
           "cacheReadTokens":5,"cacheWriteTokens":6}})"},
      {"nothing set", record("model_retry", [](auto&) {}), R"({"sessionUpdate":"model_retry"})"},
      {"zero duration", record("model_retry", [](auto& r) { r.DurationMs = 0; }),
       R"({"sessionUpdate":"model_retry","durationMs":0})"},
      {"negative duration", record("model_retry", [](auto& r) { r.DurationMs = -7; }),
       R"({"sessionUpdate":"model_retry","durationMs":-7})"},
      {"negative indices and times", record("model_retry", [](auto& r) {
         r.AssistantMessageIndex = -1;
         r.StepIndex = -1;
         r.StartedAtMs = -1;
         r.EndedAtMs = -1;
         r.RetryAttempt = -1;
       }),
       R"({"sessionUpdate":"model_retry"})"},
      {"zero usage", record("opencode_compaction", [](auto& r) { r.Usage = openCodeUsage{}; }),
       R"({"sessionUpdate":"opencode_compaction","usage":{"inputTokens":0,"outputTokens":0,"totalTokens":0,
           "reasoningTokens":0,"cacheReadTokens":0,"cacheWriteTokens":0}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturingSink sink;
    acpWriter writer(sink);
    ASSERT_THAT(writeObservabilityNotification(&writer, "ses_1", c.record), IsOk());
    ASSERT_EQ(sink.lines.size(), 1u);
    EXPECT_EQ(sink.updates()[0], Json::parse(c.want));
  }
  // A missing writer is accepted and gives success, so callers without a host connection need no
  // check of their own.
  EXPECT_THAT(writeObservabilityNotification(nullptr, "ses_1", full), IsOk());
}

TEST(WriteToolUpdateNotification, WritesOneSessionUpdateLine) {
  ScopedEnv env({{"RAVO_ACP_TOOL_PAYLOAD_META", nullptr}});
  CapturingSink sink;
  acpWriter writer(sink);
  acpToolUpdateSnapshots snapshots;
  openCodeMappedToolEvent e = toolEvent("call_<1>", "pending");
  std::optional<Json> update = nextACPToolUpdate(e, snapshots);
  ASSERT_TRUE(update);
  ASSERT_THAT(writeToolUpdateNotification(writer, "ses_1", *update), IsOk());
  EXPECT_THAT(sink.lines, ::testing::ElementsAre(
                              R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"ses_1","update":)"
                              R"({"sessionUpdate":"tool_call","toolCallId":"call_\u003c1\u003e","status":"pending",)"
                              R"("title":"Read file","kind":"read"}}})"
                              "\n"));
}

// A delta of many megabytes reaches the host as several chunks whose lines
// stay within 1 MiB, cut between characters, and add up to the text.
TEST(WriteACPTextChunks, SplitsLargeTextIntoLinesWithinTheLimit) {
  struct Case {
    const char* name;
    std::string text;
    // A lower bound on the lines needed. The mixed text repeats 10 raw bytes that encode to 17, so
    // 3 MiB grows to about 5.1 MiB and needs at least 6 lines; splitting by raw size would make
    // too few lines, each over the limit.
    size_t minChunks;
  } cases[] = {
      {"8 MiB of plain text", std::string(8 << 20, 'a'), 8},
      // "<" takes six bytes once escaped, "é" two and "😀" four unescaped.
      {"escapes and multi-byte characters", [] {
         std::string s;
         while (s.size() < (3 << 20)) s += "<é😀\n\"x";
         return s;
       }(), 6},
      {"a short delta", "hello <world>", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturingSink sink;
    acpWriter writer(sink);
    ASSERT_THAT(writeACPTextChunks(writer, "ses_1", "agent_thought_chunk", c.text), IsOk());
    EXPECT_GE(sink.lines.size(), c.minChunks);
    std::string joined;
    // Measured on the finished line, so envelope, escapes and newline count towards the limit
    // along with the text.
    for (const std::string& line : sink.lines) EXPECT_LE(line.size(), kACPNotificationLineLimitBytes);
    for (const Json& update : sink.updates()) {
      EXPECT_EQ(update["sessionUpdate"], "agent_thought_chunk");
      EXPECT_EQ(update["content"]["type"], "text");
      const std::string& piece = update["content"]["text"].get_ref<const std::string&>();
      // The valid prefix covers the whole piece only if no character was cut in two at its end.
      EXPECT_EQ(ValidUTF8Prefix(piece), piece.size());
      joined += piece;
    }
    // Compares inside EXPECT_TRUE so that a failure does not print megabytes of text.
    EXPECT_TRUE(joined == c.text);
  }
  CapturingSink sink;
  acpWriter writer(sink);
  ASSERT_THAT(writeACPTextChunks(writer, "ses_1", "agent_message_chunk", "hi"), IsOk());
  EXPECT_THAT(sink.lines, ::testing::ElementsAre(
                              R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"ses_1","update":)"
                              R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"}}}})"
                              "\n"));
}

// A credential in a large delta is masked before the delta is cut: a cut
// inside it would leave each line half of it, which no line's masking sees.
TEST(WriteACPTextChunks, ACredentialACutFallsInIsMaskedWhole) {
  const std::string key = "zuv_rk_chunk_5e4d3c2b1a09f8e7";
  // Has to come before the write: masking can only find secrets that are already registered.
  registerDiagnosticSecret(key);
  std::string text, expected;
  // Even after masking the text must need several lines. About 104858 repeats of "<redacted> ", 21
  // bytes each once escaped, come to roughly 2.2 million bytes, enough for the check on two or
  // more lines below.
  while (text.size() < (3 << 20)) {
    text += key + " ";
    expected += "<redacted> ";
  }
  CapturingSink sink;
  acpWriter writer(sink);
  ASSERT_THAT(writeACPTextChunks(writer, "ses_1", "agent_message_chunk", text), IsOk());
  ASSERT_GE(sink.lines.size(), 2u);
  std::string joined;
  for (const Json& update : sink.updates()) {
    const std::string& piece = update["content"]["text"].get_ref<const std::string&>();
    // Finds a whole key or the front half of one. The back half of a split key would escape this
    // search but make the joined text differ from the expected one.
    EXPECT_EQ(piece.find("zuv_rk_"), std::string::npos);
    joined += piece;
  }
  EXPECT_TRUE(joined == expected);
}

}  // namespace
}  // namespace ravo::agent
