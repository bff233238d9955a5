/*
 * Checks how an SSE byte stream is turned into events and how an event source copes when that
 * stream goes quiet, breaks, is closed or is refused. The reader tests feed fixed text in pieces
 * and compare the events plus the final error. The source tests script a fake server, open a
 * source through a client with a chosen idle time-out, and read until an error comes back. After a
 * silence the source is expected to reconnect, replay the session's messages as synthetic events
 * and then carry on with the new connection. Results are judged by the event list, the recovery
 * count, the number of connections the server saw and the diagnostics text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <thread>

#include "opencode/opencode_client.h"
#include "opencode/opencode_event_source.h"
#include "opencode/opencode_sse.h"
#include "support/error_matchers.h"
#include "support/fake_opencode.h"
#include "support/piece_reader.h"

namespace ravo::opencode {
namespace {

using ravo::testing::PieceReader;
using namespace std::chrono_literals;
using ravo::testing::FailsWith;
using ravo::testing::FakeOpenCode;
using ravo::testing::IsOk;
using ravo::testing::SSEStep;

// Every event of `input`, then the text of the error that ended the stream
// ("EOF" for the end between events).
std::vector<std::string> ReadAll(const std::string& input, size_t piece, int64_t maxLine, int64_t maxEvent) {
  // The reader shares ownership of the input. The two limits are passed straight through, so a
  // case can also hand in zero or a negative number.
  openCodeSSEReader reader(std::make_shared<PieceReader>(input, piece), maxLine, maxEvent);
  std::vector<std::string> out;
  for (;;) {
    auto event = reader.readEvent(Context::Background());
    if (!event) {
      // The prefix keeps an error apart from an event with the same text, and lets one vector
      // comparison cover both the events and the way the stream ended.
      out.push_back("error: " + event.error().Message());
      return out;
    }
    out.push_back(*event);
  }
}

TEST(OpenCodeSSEReader, AssemblesEvents) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> want;
    // Cases that leave these two out run with the reader's default limits. In the shorter
    // initialisers the first extra number is the line limit and the second the event limit.
    int64_t maxLine = kOpenCodeSSEMaxLineBytes;
    int64_t maxEvent = kOpenCodeSSEMaxEventBytes;
  };
  std::string big(200000, 'x');
  // The line limit counts the line end: "data: 012345678" is 15 bytes plus "\n", which just fits
  // 16, and one more digit fails. The event limit counts the "\n" that joins data lines:
  // "1234\n567" is 8 bytes and passes, "1234\n5678" is 9 and fails. Zero or a negative limit
  // switches the check off. At the end of input an incomplete line is dropped if no event is
  // pending, but once a full data line has been read the missing blank line is an error.
  const Case cases[] = {
      {"two data lines", "data: {\ndata: }\n\n", {"{\n}", "error: EOF"}},
      {"value trimmed", "data:   {\"a\": 1} \t\n\n", {"{\"a\": 1}", "error: EOF"}},
      {"spaces only", "data:    \n\n", {"error: EOF"}},
      {"spaces then a value", "data:   \ndata: x\n\n", {"x", "error: EOF"}},
      {"empty lines between", "\n\n\ndata: a\n\n\n\ndata: b\n\n", {"a", "b", "error: EOF"}},
      {"other fields ignored", ": ping\nevent: message\nid: 7\nretry: 10\ndata: y\n\n", {"y", "error: EOF"}},
      {"ends inside an event", "data: x\n", {"error: opencode SSE ended with unterminated event"}},
      {"ends inside a data line", "data: x\ndata: y", {"error: opencode SSE ended with unterminated event"}},
      {"ends between events", "data: x\n\n", {"x", "error: EOF"}},
      {"ends with a partial line", "data: x\n\ndata: y", {"x", "error: EOF"}},
      {"empty stream", "", {"error: EOF"}},
      {"CRLF", "data: x\r\n\r\ndata: y\r\n\r\n", {"x", "y", "error: EOF"}},
      // "\r\r\n" keeps one "\r": the line is not empty, so it ends nothing.
      {"CR CR LF", "data: a\n\r\r\ndata: b\r\r\n\n", {"a\nb", "error: EOF"}},
      {"line at the limit", "data: 012345678\n\n", {"012345678", "error: EOF"}, 16},
      {"line over the limit", "data: 0123456789\n\n", {"error: opencode SSE line exceeds maximum size of 16 bytes"}, 16},
      {"event at the limit", "data: 1234\ndata: 567\n\n", {"1234\n567", "error: EOF"}, 0, 8},
      {"event over the limit", "data: 1234\ndata: 5678\n\n",
       {"error: opencode SSE event exceeds maximum size of 8 bytes"}, 0, 8},
      {"no limits", "data: " + big + "\n\n", {big, "error: EOF"}, 0, -1},
  };
  for (const auto& c : cases) {
    // The same input must give the same events however the bytes arrive. Pieces of 1 and 7 split
    // field names, values and CRLF pairs across reads, while the last size lets these short inputs
    // arrive whole.
    for (size_t piece : {size_t(1), size_t(7), kOpenCodeSSEBufferBytes}) {
      SCOPED_TRACE(std::string(c.name) + " in pieces of " + std::to_string(piece));
      EXPECT_EQ(ReadAll(c.input, piece, c.maxLine, c.maxEvent), c.want);
    }
  }
}

// A caller has to tell a normal end from a failure without comparing message text, so the end is
// checked here through the predicate and not through "EOF".
TEST(OpenCodeSSEReader, ReportsTheEndOfTheStreamByType) {
  openCodeSSEReader reader(std::make_shared<StringReader>("data: x\n\n"));
  ASSERT_THAT(reader.readEvent(Context::Background()), IsOk());
  auto end = reader.readEvent(Context::Background());
  ASSERT_FALSE(end);
  EXPECT_TRUE(isOpenCodeEndOfStream(end.error()));
}

// The event stream against the stand-in server.

constexpr const char* kConnected = R"({"type":"server.connected","properties":{}})";

// The client holds a raw pointer to the diagnostics stream, so the fixture must outlive each
// client and source made from it. Most tests open the source from a temporary client, which means
// a source has to keep working after that client object is gone.
struct StreamFixture {
  FakeOpenCode fake;
  std::ostringstream diagnostics;
  openCodeClient client(std::chrono::milliseconds idle) {
    auto c = newOpenCodeClient(fake.url());
    c.diagnostics = &diagnostics;
    c.eventIdleTimeout = idle;
    return c;
  }
};

// Returns the events read before the first failure and stores that failure in the out parameter.
// It has no bound of its own: the server script or the limit on reconnects must make a read fail,
// or the test hangs.
std::vector<std::string> ReadUntilError(openCodeEventSource& source, std::optional<Error>& error) {
  std::vector<std::string> events;
  for (;;) {
    auto event = source.readEvent();
    if (!event) {
      error = event.error();
      return events;
    }
    events.push_back(*event);
  }
}

TEST(OpenCodeEventSource, HeartbeatsKeepAQuietStreamAlive) {
  StreamFixture f;
  std::vector<SSEStep> script{SSEStep::Event(R"({"type":"a"})")};
  // Comments only, each well inside the idle time-out, adding up to several of it.
  for (int i = 0; i < 8; ++i) {
    // Eight pauses of 150ms add up to 1.2s, more than the 1s idle time-out used below. The stream
    // survives only if comment bytes restart the idle clock, although they never surface as
    // events.
    script.push_back(SSEStep::Pause(150ms));
    script.push_back(SSEStep::Write(": heartbeat\n\n"));
  }
  script.push_back(SSEStep::Event(R"({"type":"b"})"));
  script.push_back(SSEStep::End());
  f.fake.AddEventScript(script);
  auto source = f.client(1s).openEventSource(Context::Background(), "ses_1");
  ASSERT_THAT(source, IsOk());
  std::optional<Error> error;
  // The fake server sends the connected event by itself at the start of a connection, so it comes
  // first in the result without being in the script.
  EXPECT_EQ(ReadUntilError(**source, error), (std::vector<std::string>{kConnected, R"({"type":"a"})", R"({"type":"b"})"}));
  ASSERT_TRUE(error);
  EXPECT_TRUE(isOpenCodeEndOfStream(*error)) << error->Message();
  EXPECT_EQ((*source)->recoveries(), 0);
  EXPECT_EQ(f.fake.eventConnections(), 1);
  EXPECT_EQ(f.diagnostics.str(), "");
}

TEST(OpenCodeEventSource, SilenceReconnectsAndReplaysTheSession) {
  StreamFixture f;
  // The first connection goes silent after one event and triggers the recovery. The second ends at
  // once, which gives the read loop its final error.
  f.fake.AddEventScript({SSEStep::Event(R"({"type":"live"})"), SSEStep::Silence()});
  f.fake.AddEventScript({SSEStep::End()});
  // The first snapshot predates the end of the turn; an idle session is
  // replayed from the second.
  f.fake.SetMessages("ses_1", {
                                  R"([{"info":{"id":"msg_old"},"parts":[]}])",
                                  R"([{"info": {"id":"msg_1", "role":"user"},"parts":[{"id":"prt_u","type":"text","text":"hi"}]},
      {"info":{"id":"msg_2","role":"assistant"},"parts":[
        {"id":"prt_s1","type":"step-start"},
        {"id":"prt_c","type":"compaction","auto":true},
        {"id":"prt_t","type":"text","text":"caf\u00e9 <b>"},
        {"id":"prt_f1","type":"step-finish","reason":"stop"},
        {"id":"prt_s2","type":"step-start"}]}])",
                              });
  auto source = f.client(300ms).openEventSource(Context::Background(), "ses_1");
  ASSERT_THAT(source, IsOk());
  std::vector<std::string> seenByMapper;
  (*source)->bindMapper([&](const std::string& id) {
    // Returning true marks a step part as already handled, so the replay leaves it out. The mapper
    // must be bound before the read that runs into the silence, since the replay consults it.
    seenByMapper.push_back(id);
    return id == "prt_s1" || id == "prt_f1";
  });
  std::optional<Error> error;
  auto events = ReadUntilError(**source, error);
  EXPECT_EQ(events, (std::vector<std::string>{
                        kConnected,
                        R"({"type":"live"})",
                        R"({"properties":{"info":{"id":"msg_1", "role":"user"}},"type":"message.updated"})",
                        R"({"properties":{"part":{"id":"prt_u","type":"text","text":"hi"}},"type":"message.part.updated"})",
                        R"({"properties":{"info":{"id":"msg_2","role":"assistant"}},"type":"message.updated"})",
                        R"({"properties":{"part":{"id":"prt_t","type":"text","text":"caf\u00e9 <b>"}},"type":"message.part.updated"})",
                        R"({"properties":{"part":{"id":"prt_s2","type":"step-start"}},"type":"message.part.updated"})",
                        R"({"properties":{"sessionID":"ses_1"},"type":"session.idle"})",
                        kConnected,
                    }));
  ASSERT_TRUE(error);
  EXPECT_TRUE(isOpenCodeEndOfStream(*error)) << error->Message();
  // Just the three step parts reach the mapper; text and compaction parts are decided without
  // asking it.
  EXPECT_EQ(seenByMapper, (std::vector<std::string>{"prt_s1", "prt_f1", "prt_s2"}));
  EXPECT_EQ((*source)->recoveries(), 1);
  EXPECT_EQ(f.fake.eventConnections(), 2);
  // The count of 5 is two message events plus the parts prt_u, prt_t and prt_s2. The closing
  // session.idle event is not counted.
  EXPECT_EQ(f.diagnostics.str(),
            "opencode_event_stream_idle: session=ses_1 silent_for=300ms action=reconnect attempt=1\n"
            "opencode_event_stream_recovered: session=ses_1 session_idle=true replayed_events=5\n");
}

TEST(OpenCodeEventSource, ABusySessionIsReplayedFromTheFirstSnapshotWithoutIdle) {
  StreamFixture f;
  f.fake.AddEventScript({SSEStep::Silence()});
  f.fake.AddEventScript({SSEStep::End()});
  // The second snapshot would show up as msg_later if the source fetched again. For a busy session
  // it must not, because the turn is still running and the new connection will deliver the rest.
  f.fake.SetMessages("ses_1", {R"([{"info":{"id":"msg_1"},"parts":[{"id":"prt_s","type":"step-start"}]}])",
                               R"([{"info":{"id":"msg_later"}}])"});
  f.fake.SetStatus(R"({"ses_1":{"type":"busy"}})");
  // Without a mapper bound, step parts are replayed.
  auto source = f.client(300ms).openEventSource(Context::Background(), "ses_1");
  ASSERT_THAT(source, IsOk());
  std::optional<Error> error;
  EXPECT_EQ(ReadUntilError(**source, error),
            (std::vector<std::string>{
                kConnected,
                R"({"properties":{"info":{"id":"msg_1"}},"type":"message.updated"})",
                R"({"properties":{"part":{"id":"prt_s","type":"step-start"}},"type":"message.part.updated"})",
                kConnected,
            }));
  // Two replayed events are the message and its one part. No session.idle may be sent here, or a
  // consumer would take the running turn for finished.
  EXPECT_THAT(f.diagnostics.str(),
              ::testing::EndsWith("opencode_event_stream_recovered: session=ses_1 session_idle=false replayed_events=2\n"));
}

TEST(OpenCodeEventSource, AFourthSilenceEndsTheStream) {
  StreamFixture f;  // every connection stays silent after its first event
  f.fake.SetMessages("ses_1", {"[]"});
  f.fake.SetStatus(R"({"ses_1":{"type":"busy"}})");
  auto source = f.client(300ms).openEventSource(Context::Background(), "ses_1");
  ASSERT_THAT(source, IsOk());
  std::optional<Error> error;
  auto events = ReadUntilError(**source, error);
  // One connected event for the first connection and one for each of the three reconnects. Those
  // events do not reset the attempt count; otherwise a server that greets and then hangs would be
  // retried without end.
  EXPECT_EQ(events, std::vector<std::string>(4, kConnected));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->Message(), "opencode event stream stayed silent for 300ms after 3 reconnects");
  EXPECT_EQ((*source)->recoveries(), 3);
  EXPECT_EQ(f.fake.eventConnections(), 4);
  std::string log = f.diagnostics.str();
  for (int attempt = 1; attempt <= 3; ++attempt)
    EXPECT_THAT(log, ::testing::HasSubstr("silent_for=300ms action=reconnect attempt=" + std::to_string(attempt) +
                                          "\nopencode_event_stream_recovered: session=ses_1 session_idle=false "
                                          "replayed_events=0\n"));
  // The fourth silence goes straight to the error, without announcing another reconnect in the
  // diagnostics.
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("attempt=4")));
}

// A server stopped mid-turn (SIGSTOP) leaves the stream silent and takes
// the reconnect's requests without answering them: the recovery fails at
// the request deadline instead of waiting for ever.
TEST(OpenCodeEventSource, ARecoveryFromAStoppedServerEndsAtTheRequestDeadline) {
  StreamFixture f;  // the stream stays silent after its first event
  f.fake.SetMessages("ses_1", {"[]"});
  openCodeClient client = f.client(200ms);
  // The request deadline is separate from the idle time-out: 200ms of silence starts the recovery,
  // and its first request then has 300ms to be answered.
  client.requestTimeout = 300ms;
  auto source = client.openEventSource(Context::Background(), "ses_1");
  ASSERT_THAT(source, IsOk());
  // Takes the connected event while the server still answers, so that the next read is the one
  // that meets the silence.
  ASSERT_THAT((*source)->readEvent(), IsOk());
  f.fake.Suspend(true);
  // Only a safety net: without a deadline the read would end here, closed.
  std::atomic<bool> returned{false};
  std::thread guard([&] {
    // Polls for up to 1000 times 10ms, about 10s, and stops early once the read has returned.
    // Close runs in either case, by then without effect on the result already obtained.
    for (int i = 0; i < 1000 && !returned; ++i) std::this_thread::sleep_for(10ms);
    (*source)->Close();
  });
  auto failed = (*source)->readEvent();
  returned = true;
  // The thread must be joined before the test can leave this scope, since destroying a joinable
  // std::thread terminates the program. That is why the result is checked after the join and no
  // ASSERT stands in between.
  guard.join();
  f.fake.Suspend(false);
  EXPECT_THAT(failed, ravo::testing::FailsWithText(::testing::StartsWith(
                          "recover idle opencode event stream: opencode GET /session/ses_1/message: no answer "
                          "within 300ms")));
}

TEST(OpenCodeEventSource, AFailedRecoveryKeepsItsCauseTyped) {
  StreamFixture f;  // no messages: the session is unknown to the server
  // Opening succeeds even for an unknown session; the session is first looked up when a silence
  // forces the message request.
  auto source = f.client(300ms).openEventSource(Context::Background(), "ses_gone");
  ASSERT_THAT(source, IsOk());
  ASSERT_THAT((*source)->readEvent(), IsOk());
  auto failed = (*source)->readEvent();
  EXPECT_THAT(failed, FailsWith("recover idle opencode event stream: opencode GET /session/ses_gone/message: "
                                "session not found: "
                                R"({"name":"NotFoundError","data":{"message":"Session not found: ses_gone"}})"));
  // The recovery adds its own prefix to the message but must keep the typed payload, so callers
  // can still recognise a missing session and the path that was asked for.
  EXPECT_THAT(failed, ravo::testing::FailsWithPayload<openCodeSessionNotFoundError>(
                          ::testing::Field(&openCodeSessionNotFoundError::path, "/session/ses_gone/message")));
}

TEST(OpenCodeEventSource, ABrokenStreamIsNotRecovered) {
  struct Case {
    const char* name;
    std::vector<SSEStep> script;
    std::string error;  // empty: a transport error
  };
  const Case cases[] = {
      {"breaks mid-line", {SSEStep::Write("data: {\"type\":\"mess"), SSEStep::Break()}, ""},
      {"breaks mid-event", {SSEStep::Write("data: {}\n"), SSEStep::Break()}, ""},
      {"ends mid-event", {SSEStep::Write("data: {}\n"), SSEStep::End()}, "opencode SSE ended with unterminated event"},
  };
  // A break in the connection is reported as a transport error, while an orderly end inside an
  // event is reported by the SSE reader. Neither counts as silence, so there is no reconnect. The
  // 5s idle time-out keeps the idle path out of these quick scripts.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamFixture f;
    f.fake.AddEventScript(c.script);
    auto source = f.client(5s).openEventSource(Context::Background(), "ses_1");
    ASSERT_THAT(source, IsOk());
    ASSERT_THAT((*source)->readEvent(), IsOk());
    auto failed = (*source)->readEvent();
    ASSERT_FALSE(failed);
    if (c.error.empty())
      EXPECT_TRUE(failed.error().Is(ErrorCode::kTransport)) << failed.error().Message();
    else
      EXPECT_EQ(failed.error().Message(), c.error);
    EXPECT_EQ((*source)->recoveries(), 0);
    EXPECT_EQ(f.fake.eventConnections(), 1);
  }
}

TEST(OpenCodeEventSource, CloseAndCancellationEndABlockedRead) {
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancel" : "close");
    StreamFixture f;
    auto [ctx, stop] = Context::WithCancel(Context::Background());
    // An idle time-out far beyond the test: only the close can end the read.
    auto source = f.client(10min).openEventSource(ctx, "ses_1");
    ASSERT_THAT(source, IsOk());
    ASSERT_THAT((*source)->readEvent(), IsOk());
    // The init capture copies stop because a structured binding cannot be captured by reference in
    // a lambda before C++20. The 50ms wait gives the main thread time to block in its read.
    std::thread closer([&, stop = stop] {
      std::this_thread::sleep_for(50ms);
      if (cancel)
        stop();
      else
        (*source)->Close();
    });
    auto ended = (*source)->readEvent();
    // Joined before the first ASSERT after the read, so a failed check cannot destroy a running
    // thread.
    closer.join();
    ASSERT_FALSE(ended);
    if (cancel)
      EXPECT_TRUE(ended.error().Is(ErrorCode::kCanceled)) << ended.error().Message();
    else
      EXPECT_EQ(ended.error().Message(), "read on closed response body");
    // A deliberate stop must not be mistaken for a silent stream: the source neither recovers nor
    // opens a second connection.
    EXPECT_EQ((*source)->recoveries(), 0);
    EXPECT_EQ(f.fake.eventConnections(), 1);
  }
}

// A status other than success is reported by the open call itself, not by the first read, and the
// expected text names the status code without the response body.
TEST(OpenCodeEventSource, AnUnhealthyStreamFailsToOpen) {
  ravo::testing::FakeServer server;
  server.Reply("GET", "/event", 503, "starting");
  auto source = newOpenCodeClient(server.url()).openEventSource(Context::Background(), "ses_1");
  EXPECT_THAT(source, FailsWith("opencode event stream returned HTTP 503"));
}

}  // namespace
}  // namespace ravo::opencode
