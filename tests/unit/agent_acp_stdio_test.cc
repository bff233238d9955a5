/*
 * Exercises newline-delimited JSON-RPC in both directions. On the way in, a line reader gathers
 * bytes from a Reader into lines of bounded length, and a decoder turns a line into a message or
 * an error whose payload tells end of input, an oversized line, a parse error and an invalid
 * request apart. On the way out, a writer frames results, errors and notifications as single lines
 * and passes them to a sink. In-memory sources and sinks cover the exact bytes and failures, while
 * real pipes cover blocking, cancellation and concurrent writers.
 */
#include "agent/acp_stdio.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "support/error_matchers.h"
#include "support/piece_reader.h"

namespace ravo::agent {
namespace {

using ravo::testing::PieceReader;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::Optional;
using ravo::testing::FailsWith;
using ravo::testing::FailsWithPayload;
using ravo::testing::IsOk;

// Hands out its initial bytes, then fails each further read as canceled, so the failure reaches
// the line reader in the middle of a line.
class FailingReader : public Reader {
 public:
  explicit FailingReader(std::string first) : first_(std::move(first)) {}
  using Reader::Read;
  Result<size_t> Read(const Context&, char* buf, size_t n) override {
    if (!first_.empty()) {
      size_t take = std::min(n, first_.size());
      std::memcpy(buf, first_.data(), take);
      // What did not fit into the buffer stays for the next read; the failure starts once
      // everything has been handed out.
      first_.erase(0, take);
      return take;
    }
    return Unexpected(Error::Canceled());
  }

 private:
  std::string first_;
};

// The default piece of 1 MiB delivers short inputs in one read; tests pass a smaller one to force
// refills inside a line.
acpLineReader readerOf(std::string data, size_t chunk = 1 << 20) {
  return acpLineReader(std::make_shared<PieceReader>(std::move(data), chunk));
}

// Matches an error that carries an acpReadError of this kind, whatever its message says.
auto readErrorKind(acpReadErrorKind kind) { return FailsWithPayload<acpReadError>(Field(&acpReadError::kind, kind)); }

// With one-byte pieces each line is put together across several reads. Only "\n" ends a line: the
// "\r" stays in the text, and an empty line is returned as an empty string, distinct from the end
// of input.
TEST(ACPLineReader, SplitsLinesKeepingCarriageReturnsAndEndsAtALineBoundary) {
  for (size_t chunk : {size_t(1), size_t(3), size_t(1 << 20)}) {
    SCOPED_TRACE(chunk);
    auto reader = readerOf("a\r\n\nlast\n", chunk);
    EXPECT_EQ(reader.readLine(), "a\r");
    EXPECT_EQ(reader.readLine(), "");
    EXPECT_EQ(reader.readLine(), "last");
    EXPECT_THAT(reader.readLine(), readErrorKind(acpReadErrorKind::kEndOfInput));
  }
}

// The object is complete JSON, but without the newline there is no telling whether the line was
// cut off, so it is refused. Input that ends with no pending bytes is an ordinary end instead.
TEST(ACPLineReader, RefusesAnUnterminatedLastLine) {
  auto reader = readerOf(R"({"jsonrpc":"2.0","method":"x"})");
  EXPECT_THAT(reader.readMessage(), FailsWith("ACP input line is not newline terminated"));
  EXPECT_THAT(readerOf("").readLine(), readErrorKind(acpReadErrorKind::kEndOfInput));
}

// The newline counts towards the limit, so the longest text is one byte shorter. "next" checks
// that bytes read beyond the first newline are kept for the following call.
TEST(ACPLineReader, AcceptsLinesUpToFourMebibytesIncludingTheNewline) {
  const std::string atLimit(kACPMaxInputLineBytes - 1, 'x');
  for (size_t chunk : {size_t(65536), size_t(100000), size_t(1 << 23)}) {
    SCOPED_TRACE(chunk);
    auto reader = readerOf(atLimit + "\nnext\n", chunk);
    auto line = reader.readLine();
    ASSERT_THAT(line, IsOk());
    EXPECT_EQ(line->size(), kACPMaxInputLineBytes - 1);
    EXPECT_EQ(reader.readLine(), "next");
  }
}

TEST(ACPLineReader, RefusesALongerLineWithoutReadingItToItsEnd) {
  const std::string overLimit(kACPMaxInputLineBytes, 'x');  // plus the newline: one byte too many
  auto source = std::make_shared<PieceReader>(overLimit + "\n", 65536);
  acpLineReader reader(source);
  EXPECT_THAT(reader.readLine(), FailsWith("ACP input line exceeds maximum size"));

  // Three times the limit with no newline before the end: a reader that looked for the newline
  // first would have to buffer all of it.
  auto endless = std::make_shared<PieceReader>(std::string(3 * kACPMaxInputLineBytes, 'x') + "\n", 65536);
  acpLineReader endlessReader(endless);
  EXPECT_THAT(endlessReader.readLine(), readErrorKind(acpReadErrorKind::kLineTooLarge));
  // One piece of 65536 bytes is allowed on top of the limit, because the excess may only show
  // after a read has returned.
  EXPECT_LE(endless->consumed(), kACPMaxInputLineBytes + 65536);
}

// The source's own error comes out unchanged, without an acpReadError payload, so a caller can
// tell a failed or canceled read from bad input. The half line already received is not reported as
// unterminated.
TEST(ACPLineReader, PassesReadFailuresThrough) {
  acpLineReader reader(std::make_shared<FailingReader>("{\"jsonrpc\""));
  auto line = reader.readLine();
  ASSERT_FALSE(line);
  EXPECT_TRUE(line.error().Is(ErrorCode::kCanceled));
  EXPECT_EQ(acpReadErrorKindOf(line.error()), std::nullopt);
}

TEST(ACPLineReader, ReadsFromAPipe) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  // Writing needs its own thread: the second line has 200000 spaces in front, more than a pipe
  // holds by default, so the write blocks until the reader drains it. The spaces are legal JSON
  // whitespace and the message still decodes.
  std::thread writer([fd = fds[1]] {
    std::string data = std::string(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})") + "\n";
    data += std::string(200000, ' ') + R"({"jsonrpc":"2.0","method":"session/cancel"})" + "\n";
    for (size_t off = 0; off < data.size();) off += size_t(::write(fd, data.data() + off, data.size() - off));
    ::close(fd);
  });
  acpLineReader reader(std::make_shared<FdReader>(fds[0]));
  auto first = reader.readMessage();
  auto second = reader.readMessage();
  auto end = reader.readMessage();
  // Joined before the first ASSERT, since a failing one returns from the test and destroying a
  // joinable thread terminates the process.
  writer.join();
  ::close(fds[0]);
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ(first->method, "initialize");
  ASSERT_THAT(second, IsOk());
  EXPECT_TRUE(second->IsNotification());
  EXPECT_THAT(end, readErrorKind(acpReadErrorKind::kEndOfInput));
}

TEST(ACPLineReader, ACancelledContextEndsAWaitForInput) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  ASSERT_EQ(::write(fds[1], "{\"jsonrpc\"", 11), 11);  // half a line, then nothing
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The write end stays open until the read is over, so neither a newline nor an end of input can
  // arrive. Only this cancellation, 50 ms later, can end the wait.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel();
  });
  acpLineReader reader(std::make_shared<FdReader>(fds[0]));
  auto line = reader.readLine(ctx);
  canceller.join();
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_FALSE(line);
  EXPECT_TRUE(line.error().Is(ErrorCode::kCanceled));
  EXPECT_EQ(acpReadErrorKindOf(line.error()), std::nullopt);
}

// Ids are kept as raw text because parsing and encoding them again could alter them: 1.50 could
// lose its zero and the 23-digit number its last digits.
TEST(DecodeACPMessage, KeepsIdsOfEveryJSONTypeByteForByte) {
  const char* ids[] = {"1", "-0", "1.50", "1e3", R"("abc")", R"("\u00e9<&>")", "true", "false", R"([1, "a" ,{}])",
                       R"({"k" : [null]})", "12345678901234567890123"};
  for (const char* id : ids) {
    SCOPED_TRACE(id);
    // The spaces around the id are not part of it, while those inside an array or object id are.
    // Doubled braces are literal ones to fmt.
    auto msg = decodeACPMessage(fmt::format(R"({{"jsonrpc":"2.0","id": {} ,"method":"m"}})", id));
    ASSERT_THAT(msg, IsOk());
    EXPECT_THAT(msg->id, Optional(std::string(id)));
  }
}

// A line is a parse error if it is not exactly one JSON object or a field has the wrong type. It
// is an invalid request if it parses but lacks version "2.0" or a method. A null id counts as no
// id, the last of two "method" keys wins, and a trailing "\r", which the line reader leaves in
// place, is accepted.
TEST(DecodeACPMessage, ClassifiesLines) {
  struct Case {
    const char* line;
    std::optional<acpReadErrorKind> kind;
    const char* method;
    bool hasID;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"session/new","params":{"cwd":"/"}})", std::nullopt, "session/new", true},
      {R"( {"jsonrpc":"2.0","id":null,"method":"session/cancel"} )", std::nullopt, "session/cancel", false},
      {R"({"jsonrpc":"2.0","method":"x"})" "\r", std::nullopt, "x", false},
      {R"({"jsonrpc":"2.0","method":"a","method":"b"})", std::nullopt, "b", false},
      {R"({"jso\u006erpc":"2.0","method":"m\u00e9"})", std::nullopt, "m\u00e9", false},
      {"", acpReadErrorKind::kParse, "", false},
      {"  ", acpReadErrorKind::kParse, "", false},
      {"null", acpReadErrorKind::kParse, "", false},
      {R"([{"jsonrpc":"2.0","method":"x"}])", acpReadErrorKind::kParse, "", false},
      {R"({"jsonrpc":"2.0","method":"x"} {})", acpReadErrorKind::kParse, "", false},
      {R"({"jsonrpc":2,"method":"x"})", acpReadErrorKind::kParse, "", false},
      {R"({"jsonrpc":"2.0","method":["x"]})", acpReadErrorKind::kParse, "", false},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"\xff\"}", acpReadErrorKind::kParse, "", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"x","params":{"a":})", acpReadErrorKind::kParse, "", false},
      {R"({"jsonrpc":"1.0","id":3,"method":"x"})", acpReadErrorKind::kInvalidRequest, "x", true},
      {R"({"jsonrpc":"2.0","id":"r1","result":{}})", acpReadErrorKind::kInvalidRequest, "", true},
      {R"({"jsonrpc":"2.0","result":{}})", acpReadErrorKind::kInvalidRequest, "", false},
      {R"({"jsonrpc":"2.0","id":4,"method":null})", acpReadErrorKind::kInvalidRequest, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto msg = decodeACPMessage(c.line);
    if (!c.kind) {
      ASSERT_THAT(msg, IsOk());
      EXPECT_EQ(msg->method, c.method);
      EXPECT_EQ(msg->id.has_value(), c.hasID);
      continue;
    }
    ASSERT_FALSE(msg);
    EXPECT_EQ(acpReadErrorKindOf(msg.error()), c.kind);
    // An invalid request still carries what was decoded, so a reply can name its id: the "1.0"
    // line yields method "x" and an id. A parse error is checked by its message alone.
    if (*c.kind == acpReadErrorKind::kInvalidRequest) {
      EXPECT_EQ(msg.error().Message(), "invalid request");
      const auto* partial = msg.error().As<acpReadError>();
      ASSERT_TRUE(partial && partial->message);
      EXPECT_EQ(partial->message->method, c.method);
      EXPECT_EQ(partial->message->id.has_value(), c.hasID);
    } else {
      EXPECT_EQ(msg.error().Message(), "parse error");
    }
  }
}

// Params keep their inner spacing and key order, without the space before them.
TEST(DecodeACPMessage, KeepsParamsRawAndRefusesHostileNesting) {
  auto msg = decodeACPMessage(R"({"jsonrpc":"2.0","id":1,"method":"m","params": {"b": 1, "a": [true]} })");
  ASSERT_THAT(msg, IsOk());
  EXPECT_THAT(msg->params, Optional(std::string(R"({"b": 1, "a": [true]})")));

  // 200000 nested arrays have to end in an ordinary parse error; a decoder that recursed once per
  // level could run out of stack.
  std::string deep = R"({"jsonrpc":"2.0","method":"m","params":)" + std::string(200000, '[') +
                     std::string(200000, ']') + "}";
  EXPECT_THAT(decodeACPMessage(deep), FailsWith("parse error"));
}

// Fails each write and counts the attempts, which shows whether a writer tries a broken output
// again.
class FailingSink : public LineSink {
 public:
  Status Write(std::string_view) override {
    ++writes;
    return Fail("write /dev/stdout: broken pipe");
  }
  std::atomic<int> writes{0};
};

TEST(ACPWriter, WritesCompactLinesEchoingTheRawId) {
  std::ostringstream out;
  OstreamLineSink sink(out);
  acpWriter writer(sink);
  EXPECT_THAT(writer.writeResult(std::string(R"([1, "a"])"), Json{{"stopReason", "end_turn"}}), IsOk());
  EXPECT_THAT(writer.writeErrorData(std::nullopt, kACPParseErrorCode, kACPParseErrorMessage), IsOk());
  Json data = {{"kind", "<x>"}};
  EXPECT_THAT(writer.writeErrorData(std::string("\"r\""), kACPInvalidParamsCode, "bad\nthing", &data), IsOk());
  Json params = {{"sessionId", "s1"}, {"update", {{"text", "a\nb"}}}};
  EXPECT_THAT(writer.writeNotification("session/update", &params), IsOk());
  EXPECT_THAT(writer.writeNotification("ping", nullptr), IsOk());
  EXPECT_EQ(out.str(),
            R"({"jsonrpc":"2.0","id":[1, "a"],"result":{"stopReason":"end_turn"}})"
            "\n"
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"
            "\n"
            R"({"jsonrpc":"2.0","id":"r","error":{"code":-32602,"message":"bad\nthing","data":{"kind":"\u003cx\u003e"}}})"
            "\n"
            R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s1","update":{"text":"a\nb"}}})"
            "\n"
            R"({"jsonrpc":"2.0","method":"ping"})"
            "\n");
  // The size is worked out from the same method and params without a sink, and the one byte added
  // to the expected text is the newline.
  auto bytes = acpNotificationLineBytes("session/update", &params);
  ASSERT_THAT(bytes, IsOk());
  EXPECT_EQ(*bytes, std::string(R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s1","update":{"text":"a\nb"}}})").size() + 1);
}

TEST(ACPWriter, RefusesLinesItCannotFrameAndReportsWriteFailures) {
  std::ostringstream out;
  OstreamLineSink sink(out);
  acpWriter writer(sink);
  // The id is copied in raw, so a newline in it would split the message into two lines.
  EXPECT_THAT(writer.writeResult(std::string("1\n"), Json::object()),
              FailsWith("marshal ACP response: response contains newline"));
  EXPECT_THAT(writer.writeErrorData(std::string("{"), kACPInvalidRequestCode, "x"),
              FailsWith("marshal ACP response: json: invalid raw id: unexpected end of JSON input"));
  // Both refusals happen before anything reaches the sink. The second call also reports its own
  // error rather than the first one, so a message that cannot be framed does not disable the
  // writer as a failed write does.
  EXPECT_EQ(out.str(), "");

  FailingSink failing;
  acpWriter broken(failing);
  EXPECT_THAT(broken.writeNotification("session/update", nullptr),
              FailsWith("write ACP notification: write /dev/stdout: broken pipe"));
  // A broken output is not tried again: every later line gets the first failure.
  EXPECT_THAT(broken.writeResult(std::nullopt, nullptr),
              FailsWith("write ACP notification: write /dev/stdout: broken pipe"));
  EXPECT_EQ(failing.writes, 1);
}

TEST(ACPWriter, NeverInterleavesLinesFromConcurrentWriters) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  FdLineSink sink(fds[1], "pipe");
  acpWriter writer(sink);
  std::string collected;
  // Reads while the writers run, since they would block for good once the pipe was full.
  std::thread drain([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) collected.append(buf, size_t(n));
  });
  const Json big = {{"text", std::string(150000, 'z')}};  // larger than a pipe's buffer
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Every fifth notification is the big one, so each thread sends 10 big and 40 small lines.
      for (int i = 0; i < 50; ++i) {
        Json small = {{"t", t}, {"i", i}};
        EXPECT_THAT(writer.writeNotification("session/update", i % 5 == 0 ? &big : &small), IsOk());
      }
    });
  }
  // The order matters: once all writers are done, closing the write end lets the drain thread see
  // the end and finish. Without the close, joining it would hang.
  for (auto& th : threads) th.join();
  ::close(fds[1]);
  drain.join();
  ::close(fds[0]);
  // No lock is needed for the collected text, because the thread that filled it has been joined.
  std::istringstream lines(collected);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    ASSERT_THAT(decodeACPMessage(line), IsOk()) << line.substr(0, 80);
  }
  // 4 threads with 50 lines each. Mixed lines would fail to decode above, and the count catches
  // lost ones.
  EXPECT_EQ(count, 200);
}

}  // namespace
}  // namespace ravo::agent
