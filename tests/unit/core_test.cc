/*
 * Checks the core building blocks one by one: typed errors, cancellable contexts, the shared
 * worker pool, descriptor ownership, JSON, text escaping, times, URLs and atomic file writes. Each
 * test builds its own input, and the larger ones walk a table of cases, passing the case to the
 * failure message. Error texts are mostly compared in full, so rewording a message in the library
 * shows up here. The pool tests work on threads that outlive a single call, which is why they
 * sleep to let workers park and why one of them forks. The descriptor and file tests use real
 * pipes and temporary directories.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "core/context.h"
#include "core/error.h"
#include "core/files.h"
#include "core/json.h"
#include "core/text.h"
#include "core/url.h"
#include "core/worker_threads.h"
#include "core/fd.h"
#include "support/error_matchers.h"
#include "support/test_env.h"

namespace ravo {
namespace {

using testing::FailsWith;
using testing::IsOk;

// A payload type private to this test, so a match by As<Marker>() can only come from the value
// attached here.
struct Marker {
  int value;
};

TEST(Error, WrapKeepsTextAndFindsTypedCauses) {
  // The payload sits on the innermost error, two wraps down. Both the text and the typed lookup
  // have to travel the whole chain: each Wrap puts its own words and a colon in front, and As
  // looks past it.
  Error inner = Error::WithPayload("API request failed with status 401: unauthorized", Marker{7});
  Error outer = Error::Wrap("fetch current user", Error::Wrap("perform", inner));
  EXPECT_EQ(outer.Message(), "fetch current user: perform: API request failed with status 401: unauthorized");
  ASSERT_NE(outer.As<Marker>(), nullptr);
  EXPECT_EQ(outer.As<Marker>()->value, 7);
  EXPECT_FALSE(outer.Is(ErrorCode::kCanceled));

  // Join puts its messages on separate lines. The cancellation is inside a wrap inside the second
  // member, so Is must search every joined error as well as the causes beneath it.
  Error joined = Error::Join({Error("first"), Error::Wrap("second", Error::Canceled())});
  EXPECT_EQ(joined.Message(), "first\nsecond: context canceled");
  EXPECT_TRUE(joined.Is(ErrorCode::kCanceled));
}

TEST(Context, CancelPropagatesToChildrenAndWakesWaiters) {
  auto [parent, cancelParent] = Context::WithCancel(Context::Background());
  auto [child, cancelChild] = Context::WithTimeout(parent, std::chrono::hours(1));
  bool callbackRan = false;
  // The callback is registered on the child although only the parent gets cancelled. A plain bool
  // is enough: if the callback runs on the cancelling thread, the join below orders its write
  // before the read.
  child.OnCancel([&] { callbackRan = true; });
  std::thread canceller([cancel = cancelParent] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel();
  });
  EXPECT_FALSE(child.WaitFor(std::chrono::hours(1)));  // woken by the parent's cancel, not the hour
  canceller.join();
  EXPECT_TRUE(callbackRan);
  // The child has a deadline of its own an hour away, so its error must name the parent's
  // cancellation and not a time-out.
  ASSERT_TRUE(child.Err());
  EXPECT_TRUE(child.Err()->Is(ErrorCode::kCanceled));
  // The child is already cancelled by now, so this also shows that a late cancel does no harm. It
  // comes after the checks, which therefore cannot owe their result to it.
  cancelChild();
}

TEST(Context, DeadlineEndsWaitsWithDeadlineError) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(10));
  // The wait asks for an hour but the context expires after 10 ms. False means that the context
  // ended first; true would mean that the full wait had passed.
  EXPECT_FALSE(ctx.WaitFor(std::chrono::hours(1)));
  ASSERT_TRUE(ctx.Err());
  EXPECT_TRUE(ctx.Err()->Is(ErrorCode::kDeadlineExceeded));
}

TEST(CancelScope, CancelsOnceWhenTheScopeEnds) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  int calls = 0;
  {
    CancelScope scope([&, cancel = cancel] {
      ++calls;
      cancel();
    });
    // The move hands over the duty to cancel. Both objects are alive here and neither has fired;
    // at the closing brace both destructors run, and just one of them may call the function.
    CancelScope moved(std::move(scope));
    EXPECT_FALSE(ctx.Done());
  }
  EXPECT_EQ(calls, 1);  // the moved-from scope does not cancel again
  EXPECT_TRUE(ctx.Done());
  {
    // An explicit Cancel calls the function at once, and the destructor that follows must not call
    // it again: one call from the first block plus one from here makes 2.
    CancelScope early([&] { ++calls; });
    early.Cancel();
  }
  EXPECT_EQ(calls, 2);
}

// Every run of a round must be under way at the same time: each waits for
// the others to arrive (a pool that ran them one after another would leave
// the first waiting; it gives up after a while instead of hanging the test).
TEST(RunConcurrently, RunsAllAtOnceReusesThreadsAndAllowsNesting) {
  // Runs one batch and returns how many of its runs saw all the others present. The locals are
  // shared by reference with every run, so this relies on RunConcurrently returning only after the
  // last run has ended; the final read of the count needs no lock for the same reason.
  auto round = [](size_t count, std::set<std::thread::id>& threads) {
    std::mutex mu;
    std::condition_variable arrived;
    size_t present = 0, together = 0;
    RunConcurrently(count, [&] {
      std::unique_lock lock(mu);
      threads.insert(std::this_thread::get_id());
      ++present;
      arrived.notify_all();
      // The predicate is tested before sleeping, so the last run to arrive passes straight through
      // and an earlier notification cannot be missed. A run that times out leaves uncounted, and
      // the result then falls below count. The wait returns with the lock held, which guards the
      // increment.
      if (arrived.wait_for(lock, std::chrono::seconds(10), [&] { return present == count; })) ++together;
    });
    return together;
  };
  std::set<std::thread::id> first, second;
  EXPECT_EQ(round(8, first), 8u);
  // A run blocks its thread until all eight have arrived, so no thread can serve two of them and
  // eight different ids must turn up.
  EXPECT_EQ(first.size(), 8u);
  EXPECT_TRUE(first.contains(std::this_thread::get_id()));  // the caller takes a share
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the workers park
  EXPECT_EQ(round(8, second), 8u);
  // Adds 1 for each thread id found in both rounds. The caller accounts for one, so a total of 2
  // needs at least one worker; asking for all of them would make the test depend on how many had
  // parked in time.
  size_t reused = 0;
  for (auto id : second) reused += first.contains(id);
  EXPECT_GE(reused, 2u);  // besides the caller, parked workers serve the next round

  // Jobs that themselves run jobs never wait for a thread that is busy.
  std::atomic<int> leaves{0};
  // Four outer runs each start four inner ones, 16 in all. If inner calls waited for pool threads
  // that were themselves busy with outer runs, this line could block for good.
  RunConcurrently(4, [&] { RunConcurrently(4, [&] { ++leaves; }); });
  EXPECT_EQ(leaves.load(), 16);
  // A count of zero must return without running the job, so the total stays at 16.
  RunConcurrently(0, [&] { ++leaves; });
  EXPECT_EQ(leaves.load(), 16);
}

// A child forked while workers are parked has none of them: its parallel
// steps must still run (an alarm ends the child if they hang).
TEST(RunConcurrently, WorksInAForkedChildAfterWorkersParked) {
  std::atomic<int> runs{0};
  RunConcurrently(4, [&] { ++runs; });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the workers park
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports through its exit status, because a failed expectation recorded in its copy
  // of memory would never reach the parent. Leaving through _exit also skips exit handlers and the
  // flushing of output buffers copied from the parent.
  if (child == 0) {
    ::alarm(10);
    std::atomic<int> inChild{0};
    // Two rounds, since the second one also has to cope with whatever workers the first started in
    // the child: 4 + 4 gives the 8 that is checked below.
    RunConcurrently(4, [&] { ++inChild; });
    RunConcurrently(4, [&] { ++inChild; });
    ::_exit(inChild.load() == 8 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child ended by the alarm died of a signal and fails WIFEXITED; one whose count was wrong
  // exits normally with status 1. The raw status is printed to tell the two apart.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  RunConcurrently(4, [&] { ++runs; });  // the parent's pool is untouched
  EXPECT_EQ(runs.load(), 8);
}

TEST(Fd, OwnsItsDescriptor) {
  auto pipe = MakePipe();
  ASSERT_THAT(pipe, testing::IsOk());
  // The number is noted before the move, because the source no longer holds it afterwards.
  int readEnd = pipe->read.get();
  Fd moved = std::move(pipe->read);
  EXPECT_FALSE(pipe->read.valid());
  EXPECT_EQ(moved.get(), readEnd);
  // After release the number belongs to the test. From here on fcntl with F_GETFD serves as a
  // probe: it returns -1 when the number is not open. The probes must follow the close directly,
  // since a descriptor opened in between could take the same number.
  int released = moved.release();
  EXPECT_FALSE(moved.valid());
  EXPECT_NE(fcntl(released, F_GETFD), -1);  // release does not close
  moved.reset(released);
  moved.reset();
  EXPECT_EQ(fcntl(released, F_GETFD), -1);  // reset closes
  // Move assignment is a separate path from the move construction above and has to transfer
  // ownership just the same.
  Fd assigned;
  assigned = std::move(pipe->write);
  int writeEnd = assigned.get();
  { Fd scoped = std::move(assigned); }
  EXPECT_EQ(fcntl(writeEnd, F_GETFD), -1);  // destruction closes
}

TEST(Json, CompactOutputEscapesHtmlAndKeepsDeclarationOrder) {
  // Members must come out in the order they were added, so zeta precedes alpha. The inner object
  // lists a before b only because std::map iterates in sorted order while it is being filled.
  Json record = Json::object();
  record["zeta"] = "<a href=\"x\">&</a>";
  record["alpha"] = 1;
  std::map<std::string, int> map{{"b", 2}, {"a", 1}};
  Json m = Json::object();
  for (const auto& [k, v] : map) m[k] = v;
  record["map"] = m;
  record["sep"] = "\u2028";
  EXPECT_EQ(EncodeJSON(record),
            R"({"zeta":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e","alpha":1,"map":{"a":1,"b":2},"sep":"\u2028"})");
  EXPECT_EQ(EncodeJSONIndented(Json::object({{"a", 1}})), "{\n  \"a\": 1\n}");
}

TEST(Json, DecodingIgnoresUnknownKeysAndRejectsWrongTypes) {
  auto doc = ParseJSON(R"({"name":"x","extra":[1,2],"count":3,"flag":null})");
  ASSERT_TRUE(doc);
  // The second argument is the type name used in messages; together with the key it gives
  // "Thing.count" in the mismatch checked below.
  auto r = JsonObjectReader::Open(*doc, "Thing");
  ASSERT_TRUE(r);
  std::string name;
  int64_t count = 0;
  // Starts as true so that a reader which treated null as false would be noticed.
  bool flag = true;
  EXPECT_TRUE(r->String("name", name));
  EXPECT_TRUE(r->Int64("count", count));
  EXPECT_TRUE(r->Bool("flag", flag));  // null leaves the value alone
  EXPECT_EQ(name, "x");
  EXPECT_EQ(count, 3);
  EXPECT_TRUE(flag);
  EXPECT_THAT(r->String("count", name),
              FailsWith("json: cannot unmarshal number into field Thing.count of type string"));

  EXPECT_THAT(ParseJSON(""), FailsWith("unexpected end of JSON input"));
  EXPECT_THAT(ParseJSON("{\"a\":"), FailsWith("unexpected end of JSON input"));
  // Offsets count from 1, so a bad first byte is reported at 1.
  EXPECT_THAT(ParseJSON("<html>"), FailsWith("invalid JSON at offset 1"));
  EXPECT_THAT(JsonObjectReader::Open(Json::array(), "Thing"),
              FailsWith("json: cannot unmarshal array into value of type Thing"));
}

TEST(Json, HostileDocumentsFailCleanly) {
  // Builds depth copies of open, then inner, then depth copies of close, so it serves for both
  // arrays and objects.
  auto nested = [](size_t depth, std::string_view open, std::string_view close, std::string_view inner = "") {
    std::string out;
    for (size_t i = 0; i < depth; ++i) out += open;
    out += inner;
    for (size_t i = 0; i < depth; ++i) out += close;
    return out;
  };
  // The text is a std::string because some cases contain a NUL byte. Offsets point at the
  // offending byte, counted from 1: with a limit of 10000 levels, the 10001st bracket fails. The
  // error body spends 9 bytes and one level on its outer object, so its 10000th bracket fails, at
  // 9 + 10000 = 10009. Each deep object opens with 5 bytes, which puts the failing one at 10000 *
  // 5 + 1 = 50001.
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"NUL and garbage after the value", std::string("{\"a\":1}") + '\0' + "garbage", "invalid JSON at offset 8"},
      {"text after the value", "{\"a\":1} x", "invalid JSON at offset 9"},
      {"NUL inside a string", std::string("[\"a") + '\0' + "\"]", "invalid JSON at offset 4"},
      {"one level too deep", nested(kMaxJSONDepth + 1, "[", "]"), "invalid JSON at offset 10001: exceeded max depth"},
      {"server error body 100,000 deep", "{\"error\":" + nested(100000, "[", "]") + "}",
       "invalid JSON at offset 10009: exceeded max depth"},
      {"deep objects", nested(20000, "{\"a\":", "}", "1"), "invalid JSON at offset 50001: exceeded max depth"},
      {"50 MB of brackets, unclosed", std::string(50 << 20, '['), "invalid JSON at offset 10001: exceeded max depth"},
  };
  for (const auto& c : cases) {
    auto parsed = ParseJSON(c.text);
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_EQ(parsed.error().Message(), c.want) << c.name;
  }

  // At the limit a document still parses and encodes back, and brackets or
  // escaped quotes inside strings are not structure.
  auto deepest = ParseJSON(nested(kMaxJSONDepth, "[", "]"));
  ASSERT_TRUE(deepest);
  EXPECT_EQ(EncodeJSON(*deepest), nested(kMaxJSONDepth, "[", "]"));
  // A string holding an escaped quote and then 20000 brackets. A depth count that took the escaped
  // quote for the end of the string would see the brackets as nesting and refuse the document.
  std::string brackets = "\"\\\"" + std::string(20000, '[') + "\"";
  auto inString = ParseJSON("[" + brackets + "] \n");
  ASSERT_TRUE(inString);
  // The escape decodes to a single quote character: 1 + 20000 = 20001.
  EXPECT_EQ((*inString)[0].get<std::string>().size(), 20001u);
}

// A string cut between the two halves of a character (OpenCode cuts long
// lines at a character count) carries an unpaired surrogate escape; it
// reads as U+FFFD, as other decoders read it, in values and keys alike.
TEST(Json, LoneSurrogateEscapesReadAsReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {R"("\ud83d")", fffd},
      {R"("half an emoji \uD83D")", "half an emoji " + fffd},
      {R"("\ude00 low first")", fffd + " low first"},
      {R"("\ud83d\ud83d\ude00")", fffd + "\xF0\x9F\x98\x80"},
      {R"("\ud83dx\ude00")", fffd + "x" + fffd},
      {R"("\\ud83d")", "\\ud83d"},  // an escaped backslash, then plain text
  };
  for (const auto& c : cases) {
    auto parsed = ParseJSON(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().Message();
    EXPECT_EQ(parsed->get<std::string>(), c.want) << c.text;
  }
  auto keyed = ParseJSON(R"({"k\udc00":{"text":"cut \ud83d"}})");
  ASSERT_TRUE(keyed);
  EXPECT_EQ((*keyed)["k" + fffd]["text"], "cut " + fffd);
  // Offsets of later errors still count the bytes that were sent.
  EXPECT_THAT(ParseJSON(R"(["\ud83d",x])"), FailsWith("invalid JSON at offset 11"));
  // The bad x is byte 6 here and byte 11 in the document above, whose escape takes six bytes
  // instead of one. The three bytes of the replacement character must not enter into the count.
  EXPECT_THAT(ParseJSON(R"(["x",x])"), FailsWith("invalid JSON at offset 6"));
}

// Documents are built as nlohmann's own parser builds them: member order,
// a repeated key keeping its first place and its last value, number types.
TEST(Json, ParsesLikeTheLibraryParser) {
  // Forty members over 25 names, so k0 to k14 occur twice; k3 then comes a third time with an
  // object that itself repeats a key. The closing member also follows the loop's last comma, which
  // keeps the text valid.
  std::string wideWithRepeats = "{";
  for (int i = 0; i < 40; ++i) wideWithRepeats += fmt::format("\"k{}\":{},", i % 25, i);
  wideWithRepeats += "\"k3\":{\"z\":1,\"a\":2,\"z\":[3]}}";
  // The long numbers sit on both sides of the 64-bit limits: the largest unsigned and smallest
  // signed values stay integers, while their neighbours beyond become floating point.
  const char* cases[] = {
      R"({"b":1,"a":2,"b":3})",
      R"({"x":{"y":1},"x":[2],"w":null})",
      R"([{"b":1,"a":{"d":true,"c":false,"d":null}},[],{}])",
      R"([0,-1,18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809,1.5,1e3,-0.0])",
      R"("caf\u00e9 \ud83d\ude00")",
      R"(  {"":1,"":2}  )",
      "17",
  };
  std::vector<std::string> texts(std::begin(cases), std::end(cases));
  texts.push_back(wideWithRepeats);
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    auto parsed = ParseJSON(text);
    ASSERT_TRUE(parsed);
    // The library's own parser gives the expected value, so no results are written out by hand.
    // The dump compares order and content; the type check adds what the dump of a top-level number
    // cannot show, such as signed against unsigned.
    Json want = Json::parse(text);
    EXPECT_EQ(parsed->dump(), want.dump());
    EXPECT_EQ(parsed->type(), want.type());
  }
  auto repeated = ParseJSON(R"({"b":1,"a":2,"b":{"c":3}})");
  ASSERT_TRUE(repeated);
  EXPECT_EQ(EncodeJSON(*repeated), R"({"b":{"c":3},"a":2})");
  EXPECT_TRUE((*ParseJSON("[18446744073709551615]"))[0].is_number_unsigned());
  EXPECT_THAT(ParseJSON("[1e500]"), FailsWith("[json.exception.out_of_range.406] number overflow parsing '1e500'"));
}

// An object of very many members (a directory listing, a 4 MiB ACP line)
// is built in linear time; the old builder searched the members per key.
TEST(Json, ParsesAnObjectOfVeryManyMembers) {
  constexpr int kMembers = 100000;
  std::string text = "{";
  for (int i = 0; i < kMembers; ++i) text += fmt::format("\"f{}\":{},", i, i);
  // Repeats f7 as the very last member. The size must stay at 100000, with the new value in the
  // eighth place, where f7 first appeared.
  text += "\"f7\":\"again\"}";
  auto parsed = ParseJSON(text);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->size(), size_t(kMembers));
  // The members in document order.
  const std::vector<std::pair<const std::string, Json>>& members = parsed->get_ref<const Json::object_t&>();
  EXPECT_EQ(members.front().first, "f0");
  EXPECT_EQ(members.back().first, fmt::format("f{}", kMembers - 1));
  EXPECT_EQ(members[7].first, "f7");
  EXPECT_EQ(members[7].second, "again");
}

TEST(Text, QuoteMatchesGoPercentQ) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"staging", "\"staging\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\n", R"("tab\there\n")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xff", R"("\xff")"},
      // C1 controls: a terminal may take U+009B as the start of a command.
      {"\xc2\x9b" "2J\xc2\x85", R"("\u009b2J\u0085")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.in;
}

TEST(Text, EscapesForUrls) {
  EXPECT_EQ(PathEscape("a/b c?d;e,f@g=h$+:~"), "a%2Fb%20c%3Fd%3Be%2Cf@g=h$+:~");
  // Dot segments would be resolved away; dots inside a segment are kept.
  EXPECT_EQ(PathEscape(".."), "%2E%2E");
  EXPECT_EQ(PathEscape("."), "%2E");
  EXPECT_EQ(PathEscape("..."), "...");
  EXPECT_EQ(PathEscape("../a"), "..%2Fa");
  // Differs from the path form in that a space becomes a plus, and @-style exceptions do not
  // matter here; the accented letter is escaped as its two UTF-8 bytes.
  EXPECT_EQ(QueryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(*QueryUnescape("a+b%26c"), "a b&c");
  EXPECT_THAT(QueryUnescape("%zz"), FailsWith("invalid URL escape \"%zz\""));
  // The message quotes from the percent sign on, here the cut-off "%4", and not the whole input.
  EXPECT_THAT(QueryUnescape("abc%4"), FailsWith("invalid URL escape \"%4\""));
}

TEST(Text, Rfc3339RoundTripTrimsFraction) {
  // Formatting drops trailing zeros from the fraction (.120000 becomes .12), leaves the point out
  // when there is no fraction, and keeps the offset as it was given.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"2026-12-14T05:00:00Z", "2026-12-14T05:00:00Z"},
      {"2026-12-14T05:00:00.120000Z", "2026-12-14T05:00:00.12Z"},
      {"2026-12-14T05:00:00.000000001+02:00", "2026-12-14T05:00:00.000000001+02:00"},
      {"2024-02-29T23:59:59-07:30", "2024-02-29T23:59:59-07:30"},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(FormatRFC3339(*t), c.out);
  }
  auto utc = ParseRFC3339("2026-12-14T07:00:00+02:00");
  // Equality compares instants, not spelling: 07:00 at +02:00 is 05:00 UTC.
  EXPECT_EQ(*utc, *ParseRFC3339("2026-12-14T05:00:00Z"));
  // Far-off times, as a hostile or careless server may send, stay exact and clamp when converted.
  auto far = ParseRFC3339("9999-12-31T23:59:59.999999999Z");
  ASSERT_TRUE(far);
  EXPECT_EQ(FormatRFC3339(*far), "9999-12-31T23:59:59.999999999Z");
  // A signed 64-bit count of nanoseconds from 1970 ends in the year 2262, so the year 9999 must
  // stop at the maximum and not wrap round to a wrong date.
  EXPECT_EQ(far->ToSystem(), std::chrono::system_clock::time_point::max());
  EXPECT_EQ(far->UnixNano(), INT64_MAX);
  // Two kinds of failure with different texts: input of the wrong shape, and well-formed input
  // naming a moment that does not exist, such as 29 February in 2023 or hour 25.
  struct Bad {
    std::string in, error;
  } bad[] = {
      {"2026-12-14", "parsing time \"2026-12-14\" as RFC 3339: invalid format"},
      {"2026-12-14T05:00:00", "parsing time \"2026-12-14T05:00:00\" as RFC 3339: invalid format"},
      {"2023-02-29T00:00:00Z", "parsing time \"2023-02-29T00:00:00Z\": field out of range"},
      {"2026-12-14T25:00:00Z", "parsing time \"2026-12-14T25:00:00Z\": field out of range"},
      {"2026-12-14T05:00:00.Z", "parsing time \"2026-12-14T05:00:00.Z\" as RFC 3339: invalid format"},
      {"2026-12-14T05:00:00Zjunk", "parsing time \"2026-12-14T05:00:00Zjunk\" as RFC 3339: invalid format"},
  };
  for (const auto& b : bad) EXPECT_THAT(ParseRFC3339(b.in), FailsWith(b.error)) << b.in;
}

TEST(Url, ParsesLikeALenientClient) {
  // Only the scheme is lower-cased. The host keeps its case and port, the path stays
  // percent-encoded, and the user part is left out of host yet returns in String().
  auto u = Url::Parse("HTTPS://user@Example.com:8443/a%2Fb?x=1#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "Example.com:8443");
  EXPECT_EQ(u->Hostname(), "Example.com");
  EXPECT_EQ(u->path, "/a%2Fb");
  EXPECT_EQ(u->rawQuery, "x=1");
  EXPECT_EQ(u->String(), "https://user@Example.com:8443/a%2Fb?x=1#frag");

  // Parse but lack scheme or host.
  for (const char* noHost : {"example.com", "localhost:8080", "/path", "mailto:a@b"}) {
    // Success does not promise an absolute URL, so a caller that needs one must check both fields.
    auto p = Url::Parse(noHost);
    ASSERT_TRUE(p) << noHost;
    EXPECT_TRUE(p->scheme.empty() || p->host.empty()) << noHost;
  }
  struct Bad {
    std::string in, error;
  } bad[] = {
      {":foo", "parse \":foo\": missing protocol scheme"},
      {"http://host:port/", "parse \"http://host:port/\": invalid port \":port\" after host"},
      {"http://a b\x01", "parse \"http://a b\\x01\": net/url: invalid control character in URL"},
  };
  for (const auto& b : bad) EXPECT_THAT(Url::Parse(b.in), FailsWith(b.error)) << b.in;
  EXPECT_THAT(Url::Parse("http://host/%zz"),
              testing::FailsWithCode(ErrorCode::kUnknown, ::testing::StartsWith("parse \"http://host/%zz\": invalid URL escape")));
}

TEST(Url, QueryReencodesInKeyOrder) {
  // Keys are sorted on output, but values under one key keep their order, so a=x+y stays ahead of
  // a=2.
  auto q = ParseQuery("z=1&a=x+y&a=2");
  ASSERT_TRUE(q);
  EXPECT_EQ(EncodeQuery(*q), "a=x+y&a=2&z=1");
}

TEST(Files, AtomicWriteReplacesWholeFileOwnerOnly) {
  testing::TempDir dir;
  std::string path = dir / "config.json";
  // The first call creates the file and the second replaces it, so both paths leave their mark on
  // the checks that follow.
  ASSERT_TRUE(WriteFileAtomic(path, "old\n", 0600, "config-*.tmp", "config"));
  ASSERT_TRUE(WriteFileAtomic(path, "new\n", 0600, "config-*.tmp", "config"));
  EXPECT_EQ(*ReadFile(path), "new\n");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);  // no temp file left behind
}

TEST(Files, FailedAtomicWriteLeavesPreviousFileAndNoTemp) {
  testing::TempDir dir;
  std::string path = dir / "config.json";
  ASSERT_TRUE(WriteFileAtomic(path, "keep\n", 0600, "config-*.tmp", "config"));
  // A directory in the way makes the final rename fail.
  std::string blocked = dir / "sub";
  // The target name is taken by a directory that is not empty, which a rename cannot replace. The
  // write gets as far as its last step, and the temp file then has to be removed.
  std::filesystem::create_directories(blocked + "/config.json/inner");
  auto s = WriteFileAtomic(blocked + "/config.json", "x", 0600, "config-*.tmp", "config");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Message().starts_with("rename temp config: rename ")) << s.error().Message();
  // The prefix with the dash matches temp names only; the blocking config.json has a dot in that
  // place.
  int temps = 0;
  for (auto& e : std::filesystem::directory_iterator(blocked))
    if (e.path().filename().string().starts_with("config-")) ++temps;
  EXPECT_EQ(temps, 0);
  EXPECT_EQ(*ReadFile(path), "keep\n");

  // Without its directory the write fails one step sooner, when the temp file is created, and the
  // message names that step.
  auto missingDir = WriteFileAtomic(dir / "nope/config.json", "x", 0600, "config-*.tmp", "config");
  ASSERT_FALSE(missingDir);
  EXPECT_TRUE(missingDir.error().Message().starts_with("create temp config file: open ")) << missingDir.error().Message();
}

}  // namespace
}  // namespace ravo
