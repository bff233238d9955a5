/*
 * Checks the trace of one CLI run: spans are started on a shared TraceContext, ended through
 * TraceSpan handles, and read back as the JSON request sent to the relay. The context holds the
 * recorded spans, so a handle may be dropped after its span ends and the span is still relayed.
 * Attributes and messages are filtered and shortened on the way, and the run identity is added to
 * every span. Later tests cover absent traces, ends racing on several threads, and the batches
 * that keep a long run from holding on to every span.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <re2/re2.h>

#include <set>
#include <thread>

#include "runtime/trace.h"
#include "support/error_matchers.h"

namespace ravo::agent {
namespace {

using ::testing::ElementsAre;
using ravo::testing::IsOk;

// Uses EXPECT because the fatal ASSERT macros cannot be used in a function that returns a value.
// The defaults give a trace without run identity.
std::shared_ptr<TraceContext> NewTrace(const MireloTrace& identity = {}, std::string_view version = "0.1.11") {
  auto trace = TraceContext::New(version, identity);
  EXPECT_THAT(trace, IsOk());
  return *trace;
}

// The relayed span of that name; fails the test when there is none.
Json RelayedSpan(const Json& request, std::string_view name) {
  // Returns the first match, so a test that looks a span up by name should give that name to one
  // span only.
  for (const auto& span : request.at("spans"))
    if (span.at("name") == name) return span;
  ADD_FAILURE() << "no span " << name << " in " << request.dump();
  return Json::object();
}

// Keeps the order in which the object yields its members, which lets the ElementsAre checks cover
// order as well as presence.
std::vector<std::string> Keys(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Times travel as decimal strings: nanoseconds since 1970 are around 1.7e18, beyond the 2^53 up to
// which a double holds every integer. The pattern also rejects zero, signs and leading zeros.
int64_t Nanos(const Json& decimal) {
  const std::string& text = decimal.get_ref<const std::string&>();
  EXPECT_TRUE(RE2::FullMatch(text, "[1-9][0-9]*")) << text;
  return std::stoll(text);
}

// Passes the version with white space around it to show that it is trimmed. In the traceparent,
// the leading 00 is the W3C format version and the trailing 01 the sampled flag.
TEST(TraceContext, IdsAndTraceparentFollowTheW3CShape) {
  auto trace = NewTrace({}, "  0.1.11 \n");
  EXPECT_TRUE(RE2::FullMatch(trace->TraceID(), "[0-9a-f]{32}")) << trace->TraceID();
  EXPECT_TRUE(RE2::FullMatch(trace->RootSpanID(), "[0-9a-f]{16}")) << trace->RootSpanID();
  EXPECT_EQ(trace->Traceparent(), "00-" + trace->TraceID() + "-" + trace->RootSpanID() + "-01");
  EXPECT_EQ(trace->Tracestate(), "");
  EXPECT_EQ(trace->CLIVersion(), "0.1.11");

  auto other = NewTrace();
  EXPECT_NE(other->TraceID(), trace->TraceID());
  EXPECT_NE(other->RootSpanID(), trace->RootSpanID());
  EXPECT_NE(trace->startChild("a").spanID(), trace->startChild("b").spanID());
}

TEST(TraceContext, RelayRequestHasTheRelayShape) {
  auto trace = NewTrace();
  // The root is started with an empty parent and the id the trace had already announced in its
  // traceparent, so work done elsewhere under that header attaches to this span.
  TraceSpan root = trace->start("zuv.cli.agent_run", "", trace->RootSpanID(), {{"zuv.cli.version", "0.1.11"}});
  // Names no parent, and the expected parentSpanId below shows that it falls under the root span.
  TraceSpan child = startTraceSpan(trace, "zuv.cli.runtime_resolve");
  child.end(kTraceStatusOK, "");
  root.end(kTraceStatusError, "bridge failed", {{"zuv.cli.success", false}});

  Json request = trace->RelayRequest();
  EXPECT_THAT(Keys(request), ElementsAre("traceId", "resourceAttributes", "spans"));
  EXPECT_EQ(request["traceId"], trace->TraceID());
  EXPECT_EQ(request["resourceAttributes"], Json::parse(R"({"service.name":"ravo-cli","service.version":"0.1.11"})"));
  ASSERT_EQ(request["spans"].size(), 2u);

  // The root comes first although it ended last: spans are relayed in the order they were started.
  Json rootOut = request["spans"][0];
  // There is no parentSpanId member at all for the root; an empty parent is left out and not sent
  // as an empty string.
  EXPECT_THAT(Keys(rootOut),
              ElementsAre("name", "spanId", "startTimeUnixNano", "endTimeUnixNano", "attributes", "status"));
  EXPECT_EQ(rootOut["name"], "zuv.cli.agent_run");
  EXPECT_EQ(rootOut["spanId"], trace->RootSpanID());
  EXPECT_LE(Nanos(rootOut["startTimeUnixNano"]), Nanos(rootOut["endTimeUnixNano"]));
  EXPECT_EQ(rootOut["status"], Json::parse(R"({"code":"error","message":"bridge failed"})"));
  // The start and end attributes are merged, and the status is repeated as the two otel
  // attributes. Comparing the dumped text fixes the sorted key order too.
  EXPECT_EQ(rootOut["attributes"].dump(),
            R"({"otel.status_code":"error","otel.status_description":"bridge failed",)"
            R"("zuv.cli.success":false,"zuv.cli.version":"0.1.11"})");

  Json childOut = request["spans"][1];
  EXPECT_THAT(Keys(childOut), ElementsAre("name", "spanId", "parentSpanId", "startTimeUnixNano", "endTimeUnixNano",
                                          "attributes", "status"));
  EXPECT_EQ(childOut["parentSpanId"], trace->RootSpanID());
  // An "ok" without a message has no message and no description.
  EXPECT_EQ(childOut["status"], Json::parse(R"({"code":"ok"})"));
  EXPECT_EQ(childOut["attributes"], Json::parse(R"({"otel.status_code":"ok"})"));

  // Without a version only the service name is left.
  auto unversioned = NewTrace({}, " ");
  EXPECT_EQ(unversioned->RelayRequest()["resourceAttributes"], Json::parse(R"({"service.name":"ravo-cli"})"));
  EXPECT_EQ(unversioned->RelayRequest()["spans"], Json::array());
}

TEST(TraceSpan, OnlyTheFirstEndCounts) {
  auto trace = NewTrace();
  TraceSpan span = trace->startChild("zuv.cli.acp_prompt");
  // Ends the span with an error first, because a later success is the case that must not cover it
  // up.
  span.end(kTraceStatusError, "first", {{"zuv.opencode.stop_reason", "cancelled"}});
  Json first = RelayedSpan(trace->RelayRequest(), "zuv.cli.acp_prompt");

  // Lets the clock move on, so that a second end which overwrote the end time would make the two
  // relayed spans differ.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  span.end(kTraceStatusOK, "second", {{"zuv.opencode.stop_reason", "end_turn"}, {"zuv.cli.success", true}});
  // A null error normally ends a span as ok; on a span that has already ended it must change
  // nothing, just like a direct second end().
  endTraceErr(span, nullptr);
  Json again = RelayedSpan(trace->RelayRequest(), "zuv.cli.acp_prompt");
  EXPECT_EQ(again, first);
  EXPECT_EQ(again["status"], Json::parse(R"({"code":"error","message":"first"})"));
  EXPECT_EQ(again["attributes"]["zuv.opencode.stop_reason"], "cancelled");
}

TEST(TraceSpan, AnUnendedSpanIsRelayedAsEndingNowWithoutStatus) {
  auto trace = NewTrace();
  TraceSpan span = trace->startChild("zuv.cli.opencode_event_stream", {{"zuv.opencode.model", "gpt"}});
  // A running span still gets an end time, taken when the request is built, so the relayed span is
  // complete in shape. The missing status is what marks it as unfinished.
  Json before = RelayedSpan(trace->RelayRequest(), "zuv.cli.opencode_event_stream");
  EXPECT_FALSE(before.contains("status"));
  EXPECT_LE(Nanos(before["startTimeUnixNano"]), Nanos(before["endTimeUnixNano"]));
  EXPECT_EQ(before["attributes"], Json::parse(R"({"zuv.opencode.model":"gpt"})"));

  // The relay only reads: the span can still be ended afterwards.
  span.end(kTraceStatusOK, "");
  EXPECT_EQ(RelayedSpan(trace->RelayRequest(), "zuv.cli.opencode_event_stream")["status"]["code"], "ok");
}

TEST(TraceSpan, EndWithoutCodeMergesAttributesButSetsNoStatus) {
  auto trace = NewTrace();
  TraceSpan span = trace->startChild("zuv.cli.opencode_step", {{"zuv.opencode.step_index", 1}});
  // An empty code means no verdict, so the message is dropped along with it and no otel attributes
  // appear. The attributes still count, and the end value 2 replaces the start value 1 for the
  // same key.
  span.end("", "ignored", {{"zuv.opencode.step_index", 2}, {"zuv.opencode.total_tokens", 40}});
  Json out = RelayedSpan(trace->RelayRequest(), "zuv.cli.opencode_step");
  EXPECT_FALSE(out.contains("status"));
  EXPECT_EQ(out["attributes"], Json::parse(R"({"zuv.opencode.step_index":2,"zuv.opencode.total_tokens":40})"));
}

TEST(TraceSpan, AttributesPassTheAllowlistAndTheValueFilter) {
  auto trace = NewTrace();
  // Of these 15 entries 6 survive. Keys must match the allowlist exactly, including case. Lists,
  // objects, null and blank text are dropped, as are numbers the relay cannot carry: an unsigned
  // value above the signed 64-bit range, NaN and infinity.
  TraceAttributes attrs = {
      {"zuv.opencode.model", std::string(600, 'm')},
      {"zuv.opencode.provider", "  ridu \n\t gateway "},
      {"zuv.opencode.error_code", " \n "},                     // blank text
      {"zuv.opencode.stop_reason", Json::array({"a", "b"})},   // a list
      {"zuv.opencode.request_outcome", Json::object({{"k", 1}})},
      {"zuv.opencode.retry_attempt", nullptr},
      {"prompt.text", "secret prompt"},                        // off the allowlist
      {"ZUV.OPENCODE.MODEL", "upper"},
      {"zuv.cli.success", true},
      {"zuv.opencode.input_tokens", int64_t{-7}},
      {"zuv.opencode.output_tokens", uint64_t{9}},
      {"zuv.opencode.total_tokens", std::numeric_limits<uint64_t>::max()},
      {"zuv.opencode.input_replay_factor", 1.5},
      {"zuv.opencode.input_growth_factor", std::numeric_limits<double>::quiet_NaN()},
      {"zuv.runtime.context_budget", std::numeric_limits<double>::infinity()},
  };
  // Ends without code or message so that no otel attributes join the result and the key list below
  // shows the filter alone.
  trace->startChild("zuv.cli.opencode_step", attrs).end("", "");

  Json got = RelayedSpan(trace->RelayRequest(), "zuv.cli.opencode_step")["attributes"];
  EXPECT_THAT(Keys(got), ElementsAre("zuv.cli.success", "zuv.opencode.input_replay_factor",
                                     "zuv.opencode.input_tokens", "zuv.opencode.model", "zuv.opencode.output_tokens",
                                     "zuv.opencode.provider"));
  // 600 characters are cut to 511 plus the ellipsis, 512 code points in total.
  EXPECT_EQ(got["zuv.opencode.model"], std::string(511, 'm') + "\u2026");
  EXPECT_EQ(got["zuv.opencode.provider"], "ridu gateway");
  EXPECT_EQ(got["zuv.cli.success"], true);
  EXPECT_EQ(got["zuv.opencode.input_tokens"], -7);
  EXPECT_EQ(got["zuv.opencode.output_tokens"], 9);
  EXPECT_EQ(got["zuv.opencode.input_replay_factor"], 1.5);
}

TEST(TraceSpan, StatusMessageIsNormalisedAndCut) {
  auto trace = NewTrace();
  // After the white space is collapsed the text is 18 characters followed by 700 x, 718 in total,
  // so this message exercises both steps at once.
  std::string longMessage = "line one\n\n  line two " + std::string(700, 'x');
  trace->startChild("zuv.cli.acp_prompt").end(kTraceStatusError, longMessage);
  Json out = RelayedSpan(trace->RelayRequest(), "zuv.cli.acp_prompt");
  // The expected text comes from the function under test in TruncateTraceText; the prefix check on
  // the next line makes sure by itself that the collapsing took place.
  std::string want = truncateTraceText(longMessage);
  EXPECT_TRUE(want.starts_with("line one line two xxx"));
  EXPECT_EQ(out["status"]["message"], want);
  EXPECT_EQ(out["attributes"]["otel.status_description"], want);

  // A message of white space only leaves no message and no description.
  trace->startChild("zuv.cli.acp_session").end(kTraceStatusError, " \n ");
  Json blank = RelayedSpan(trace->RelayRequest(), "zuv.cli.acp_session");
  EXPECT_EQ(blank["status"], Json::parse(R"({"code":"error"})"));
  EXPECT_FALSE(blank["attributes"].contains("otel.status_description"));
}

// The identity hangs on the run id: without one nothing is added, whatever else is set. The
// workspace id is accepted but does not appear among the expected attributes. An attempt is sent
// as a number, so "+4" becomes 4, while "three" and a value beyond 64 bits are left out without
// affecting the run id.
TEST(TraceContext, RunIdentityIsAddedToEverySpan) {
  struct Case {
    MireloTrace identity;
    std::string wantAttributes;
  } cases[] = {
      {{.RunID = "run-1", .WorkspaceID = "ws-1", .SessionID = "host-1", .RunAttempt = "3",
        .RuntimeGenerationID = "gen-1"},
       R"({"mirelo.run_attempt":3,"mirelo.run_id":"run-1","mirelo.runtime_generation_id":"gen-1",)"
       R"("mirelo.session_id":"host-1","zuv.cli.success":true})"},
      // Only what is set, and an attempt only when it reads as an integer.
      {{.RunID = "run-2", .RunAttempt = "three"}, R"({"mirelo.run_id":"run-2","zuv.cli.success":true})"},
      {{.RunID = "run-3", .RunAttempt = "+4"}, R"({"mirelo.run_attempt":4,"mirelo.run_id":"run-3","zuv.cli.success":true})"},
      {{.RunID = "run-4", .RunAttempt = "99999999999999999999"}, R"({"mirelo.run_id":"run-4","zuv.cli.success":true})"},
      // Without a run id there is no identity at all.
      {{.WorkspaceID = "ws-1", .SessionID = "host-1", .RunAttempt = "3", .RuntimeGenerationID = "gen-1"},
       R"({"zuv.cli.success":true})"},
  };
  for (const auto& c : cases) {
    auto trace = NewTrace();
    // Starts both spans before the identity is known, one through start() and one through
    // startChild(), since the identity has to reach either kind.
    TraceSpan root = trace->start("zuv.cli.agent_run", "", trace->RootSpanID(), {{"zuv.cli.success", true}});
    TraceSpan child = trace->startChild("zuv.cli.runtime_resolve", {{"zuv.cli.success", true}});
    // The identity resolved after the spans started still reaches them.
    trace->WithMireloTrace(c.identity);
    // The stored identity is returned as given, even when its run id is empty and the relay
    // therefore ignores it.
    EXPECT_EQ(trace->Trace().RunID, c.identity.RunID);
    Json request = trace->RelayRequest();
    for (const auto& span : request["spans"]) EXPECT_EQ(span["attributes"].dump(), c.wantAttributes);
  }
}

// The limit is 512 code points, ellipsis included, and it applies after white space is collapsed.
// So 510 characters, a joining space and "y" just fit, while "yz" makes 513 and is cut to 511 plus
// the ellipsis.
TEST(TruncateTraceText, CollapsesWhiteSpaceAndCutsAtCodePoints) {
  // 512 of these are 1024 bytes and must be kept whole, which a limit counted in bytes would not
  // do.
  std::string e = "\u00e9";  // two bytes, one code point
  auto repeat = [](const std::string& s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" \t\n ", ""},
      {"  a \t\n b  ", "a b"},
      {"a\u00a0\u3000\u2028b\u200ac", "a b c"},
      {"caf\u00e9 \u2713", "caf\u00e9 \u2713"},
      {std::string(512, 'x'), std::string(512, 'x')},
      {std::string(513, 'x'), std::string(511, 'x') + "\u2026"},
      {repeat(e, 512), repeat(e, 512)},
      {repeat(e, 600), repeat(e, 511) + "\u2026"},
      // The joining space counts: 512 characters and one more word.
      {std::string(512, 'x') + " y", std::string(511, 'x') + "\u2026"},
      {std::string(510, 'x') + "   y", std::string(510, 'x') + " y"},
      {std::string(510, 'x') + "   yz", std::string(510, 'x') + " \u2026"},
      // Bytes that are not UTF-8 become U+FFFD, one each.
      {"a\xff\xc0\x80z", "a\ufffd\ufffd\ufffdz"},
      {"\xed\xa0\x80", "\ufffd\ufffd\ufffd"},
      {"\xe2\x82", "\ufffd\ufffd"},
  };
  // Prints only the start of the input on failure, because the long cases would fill the output
  // and differ only near their end.
  for (const auto& c : cases) EXPECT_EQ(truncateTraceText(c.in), c.want) << c.in.substr(0, 40);
}

TEST(TraceSpan, AbsentSpansAndTracesDoNothing) {
  // Without a trace the caller gets an empty handle that tests false. Code under trace can
  // therefore start and end spans without asking whether tracing is on.
  TraceSpan absent = startTraceSpan(nullptr, "zuv.cli.acp_prompt");
  EXPECT_FALSE(absent);
  EXPECT_EQ(absent.spanID(), "");
  absent.end(kTraceStatusOK, "", {{"zuv.cli.success", true}});
  Error err("boom");
  // Both forms of endTraceErr, the error pointer and the Status, have to accept an empty handle;
  // reaching the next lines without a crash is what is checked.
  endTraceErr(absent, &err);
  endTraceErr(TraceSpan(), Status(Unexpected(err)));

  auto trace = NewTrace();
  TraceSpan present = startTraceSpan(trace, "zuv.cli.acp_prompt");
  EXPECT_TRUE(present);
  EXPECT_TRUE(RE2::FullMatch(present.spanID(), "[0-9a-f]{16}"));
}

TEST(EndTraceErr, ErrorsEndWithTheirTextAndSuccessWithOk) {
  auto trace = NewTrace();
  // Wrapping joins the context and the cause with a colon, and the relayed message has to contain
  // both parts.
  Error err = Error::Wrap("start opencode", Error("exit status 1"));
  // The handles in these four calls are temporaries that are gone after each line. The spans stay
  // readable because the trace, not the handle, owns their data.
  endTraceErr(trace->startChild("a"), &err, {{"zuv.cli.success", false}});
  endTraceErr(trace->startChild("b"), nullptr);
  endTraceErr(trace->startChild("c"), Status(Unexpected(err)));
  endTraceErr(trace->startChild("d"), Status());

  Json request = trace->RelayRequest();
  EXPECT_EQ(RelayedSpan(request, "a")["status"], Json::parse(R"({"code":"error","message":"start opencode: exit status 1"})"));
  EXPECT_EQ(RelayedSpan(request, "a")["attributes"]["zuv.cli.success"], false);
  EXPECT_EQ(RelayedSpan(request, "b")["status"], Json::parse(R"({"code":"ok"})"));
  EXPECT_EQ(RelayedSpan(request, "c")["status"]["message"], "start opencode: exit status 1");
  EXPECT_EQ(RelayedSpan(request, "d")["status"], Json::parse(R"({"code":"ok"})"));
}

// Six workers start 60 spans each while another thread relays and sets the identity, and every
// span is ended by two threads at once. The checks after the joins look for lost spans, duplicate
// ids and ends that were mixed together.
TEST(TraceContext, SpansFromManyThreadsAreAllRecorded) {
  auto trace = NewTrace({.RunID = "run-1", .RunAttempt = "2"});
  constexpr int kThreads = 6, kSpansEach = 60;
  std::atomic<bool> done{false};
  // A relay and identity changes running beside the spans must see whole spans.
  std::thread reader([&] {
    // Keeps reading until the workers have finished, so that requests are built while spans are
    // half way through starting or ending.
    while (!done.load()) {
      Json request = trace->RelayRequest();
      for (const auto& span : request["spans"]) ASSERT_TRUE(span.contains("endTimeUnixNano"));
      // Sets the same identity again and again: the write competes with the readers, but the value
      // checked at the end stays predictable.
      trace->WithMireloTrace({.RunID = "run-1", .RunAttempt = "2"});
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    // Takes t by copy because the loop goes on changing it while the thread runs; the shared
    // objects are taken by reference and outlive the workers, which are joined below.
    workers.emplace_back([&, t] {
      for (int i = 0; i < kSpansEach; ++i) {
        TraceSpan span = startTraceSpan(trace, fmt::format("span-{}-{}", t, i), {{"zuv.opencode.step_index", i}});
        // Two tasks may end the same span; one end wins whole.
        std::thread other([&] { span.end(kTraceStatusError, "other"); });
        span.end(kTraceStatusOK, "", {{"zuv.opencode.step_count", t}});
        // Has to happen before the span goes out of scope, since the other thread refers to it.
        other.join();
      }
    });
  }
  // The workers are joined before the flag is set, so the reader overlaps their whole run, and the
  // counts below are taken with no other thread left.
  for (auto& w : workers) w.join();
  done = true;
  reader.join();

  Json spans = trace->RelayRequest()["spans"];
  ASSERT_EQ(spans.size(), size_t{kThreads * kSpansEach});
  std::set<std::string> ids;
  for (const auto& span : spans) {
    ids.insert(span["spanId"].get<std::string>());
    const std::string code = span["status"]["code"];
    // The code is stored in two places, the status and an attribute. If parts of both ends were
    // applied to one span, the two could disagree.
    EXPECT_EQ(span["attributes"]["otel.status_code"], code);
    // Only the ok end carries a step count, so its presence has to follow the winner: an error
    // span with a count, or an ok span without one, would be a mix.
    EXPECT_EQ(span["attributes"].contains("zuv.opencode.step_count"), code == "ok");
    EXPECT_EQ(span["attributes"]["mirelo.run_attempt"], 2);
  }
  EXPECT_EQ(ids.size(), spans.size());
}

// A long run must not keep every span of every turn: once the ended spans
// pass the limit they leave as one relay request, and only running spans
// and the newest ended ones stay.
TEST(TraceContext, EndedSpansLeaveInBatchesOncePastTheLimit) {
  const MireloTrace identity{.RunID = "run-1", .RunAttempt = "2"};
  // The encoded size of one ended prompt span.
  auto probe = NewTrace(identity);
  // Ends a span with the same identity, name, model and status as the prompts below, because the
  // limit is counted in encoded bytes and every one of these adds to them.
  probe->startChild("zuv.cli.acp_prompt", {{"zuv.opencode.model", "gpt-5.5"}}).end(kTraceStatusOK, "");
  const size_t one = EncodeJSON(probe->RelayRequest()["spans"][0]).size();

  auto trace = NewTrace(identity);
  // Stays open for the whole test, to show that a batch leaves running spans behind.
  TraceSpan root = trace->start("zuv.cli.agent_run", "", trace->RootSpanID(), {});
  std::vector<Json> batches;
  // The limit is three times the size of one ended prompt span, so the third end is the one that
  // triggers a batch. The callback takes each request over, and here it just stores it for the
  // checks.
  trace->relayInBatches(3 * one, [&](Json request) { batches.push_back(std::move(request)); });
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    TraceSpan prompt = trace->startChild("zuv.cli.acp_prompt", {{"zuv.opencode.model", "gpt-5.5"}});
    ids.push_back(prompt.spanID());
    prompt.end(kTraceStatusOK, "");
    // The batch leaves during the end() call itself: after the first and second prompt there is
    // none, and right after the third there is one.
    EXPECT_EQ(batches.size(), i < 2 ? 0u : 1u) << i;
  }
  // Started after the batch has left, so what remains covers a span older than the batch and a
  // newer one.
  TraceSpan running = trace->startChild("zuv.cli.opencode_event_stream");

  ASSERT_EQ(batches.size(), 1u);
  // A batch is a complete relay request with the trace id and resource attributes of its own, so
  // it can be sent without waiting for the rest of the run.
  EXPECT_EQ(batches[0]["traceId"], trace->TraceID());
  EXPECT_EQ(batches[0]["resourceAttributes"]["service.name"], "ravo-cli");
  std::vector<std::string> batched;
  for (const auto& span : batches[0]["spans"]) {
    batched.push_back(span["spanId"]);
    // The run identity has to be in the batch as well, since these spans are gone from the later
    // request.
    EXPECT_EQ(span["attributes"]["mirelo.run_attempt"], 2);
    EXPECT_EQ(span["status"]["code"], "ok");
  }
  // The batch holds exactly the three prompts, in order, and not the open root that was started
  // before them.
  EXPECT_EQ(batched, ids);
  // What stays: the running spans, in creation order.
  std::vector<std::string> left;
  // Kept in a named variable because the loop refers to a member of it, which a temporary would
  // not keep alive.
  const Json rest = trace->RelayRequest();
  for (const auto& span : rest["spans"]) left.push_back(span["name"]);
  EXPECT_THAT(left, ElementsAre("zuv.cli.agent_run", "zuv.cli.opencode_event_stream"));
  // A span ended twice is counted once.
  running.end(kTraceStatusOK, "");
  running.end(kTraceStatusOK, "");
  EXPECT_EQ(batches.size(), 1u);
}

}  // namespace
}  // namespace ravo::agent
