/*
 * Tests how lines are read from byte sources and how waits on descriptors end: by data, hang-up,
 * deadline or cancellation. String and endless in-memory sources check splitting and the length
 * cap, while real pipes check blocking behaviour. A pipe's write end acts as the switch in those
 * tests: left open and silent it makes a read block, and closed it makes the read see the end of
 * input. The last tests run the daemon acceptance wait over the same pipe readers and check its
 * error texts.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "commands/dependencies.h"
#include "commands/signin.h"
#include "core/fd.h"
#include "core/io.h"
#include "core/wait.h"
#include "support/error_matchers.h"

namespace ravo {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::FailsWith;
using testing::FailsWithCode;
using testing::IsOk;

// Linux lists one entry per live thread of the process in this directory, so counting entries
// gives the thread count.
size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

Pipe NewPipe() {
  auto p = MakePipe();
  EXPECT_THAT(p, IsOk());
  return std::move(*p);
}

// Loops because write may take only part of the data; empty data writes nothing. The fatal
// assertion needs a void function, and it leaves only this helper, so a caller carries on after a
// failure.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    ASSERT_GT(n, 0);
    data.remove_prefix(size_t(n));
  }
}

// Reads every line of `input` through a reader that hands out `chunk` bytes at a time.
std::vector<Line> ReadAll(const std::string& input, size_t maxBytes, size_t chunk) {
  StringReader source(input);
  LineReader lines(source, chunk);
  std::vector<Line> out;
  for (;;) {
    auto line = lines.ReadLine(Context::Background(), maxBytes);
    // A fatal assertion can't be used in a function that returns a value, so a failed read is
    // recorded here and the loop then ends with the lines gathered so far.
    EXPECT_THAT(line, IsOk());
    if (!line) break;
    out.push_back(*line);
    // The closing entry is kept in the result. A too-long entry doesn't stop the loop, since later
    // calls go on with the rest of that line.
    if (line->kind == Line::Kind::kEndOfInput || line->kind == Line::Kind::kUnterminated) break;
  }
  return out;
}

TEST(LineReader, SplitsLinesAndReportsHowTheInputEnds) {
  using K = Line::Kind;
  // Only the newline is stripped, so a carriage return stays in the text. With a cap of 4,
  // "abcdefgh" gives two too-long entries and then plain end of input, because no bytes remain to
  // form an unterminated line.
  struct Case {
    std::string input;
    size_t maxBytes;
    std::vector<std::pair<K, std::string>> want;
  } cases[] = {
      {"a\nbc\n", 8, {{K::kLine, "a"}, {K::kLine, "bc"}, {K::kEndOfInput, ""}}},
      {"a\nbc", 8, {{K::kLine, "a"}, {K::kUnterminated, "bc"}}},
      {"", 8, {{K::kEndOfInput, ""}}},
      {"\n\r\n", 8, {{K::kLine, ""}, {K::kLine, "\r"}, {K::kEndOfInput, ""}}},
      // The cap counts the newline: 4 bytes fit, 5 do not, and the rest of
      // the long line is what the next call reads.
      {"abc\nabcd\nx\n", 4, {{K::kLine, "abc"}, {K::kTooLong, ""}, {K::kLine, ""}, {K::kLine, "x"}, {K::kEndOfInput, ""}}},
      {"abcdefgh", 4, {{K::kTooLong, ""}, {K::kTooLong, ""}, {K::kEndOfInput, ""}}},
  };
  for (const auto& c : cases) {
    // The result must not depend on how the bytes arrive: singly, in threes so that newlines fall
    // inside a chunk, or all in one read.
    for (size_t chunk : {size_t(1), size_t(3), size_t(65536)}) {
      std::vector<std::pair<K, std::string>> got;
      for (auto& l : ReadAll(c.input, c.maxBytes, chunk)) got.emplace_back(l.kind, l.text);
      EXPECT_EQ(got, c.want) << c.input << " chunk " << chunk;
    }
  }
}

TEST(LineReader, ByteAtATimeLeavesTheRestOfTheInputUnread) {
  StringReader source("credentials_accepted\nnext");
  // With a chunk of 1 the reader takes nothing past the newline, so whoever reads the source next
  // starts exactly at "next".
  LineReader lines(source, 1);
  ASSERT_THAT(lines.ReadLine(Context::Background(), 128), IsOk());
  char rest[8];
  auto n = source.Read(rest, sizeof rest);
  ASSERT_THAT(n, IsOk());
  EXPECT_EQ(std::string(rest, *n), "next");
}

// Input without end, counting what was taken from it.
class EndlessReader : public Reader {
 public:
  using Reader::Read;
  Result<size_t> Read(const Context&, char* buf, size_t n) override {
    std::fill(buf, buf + n, 'x');
    handedOut += n;
    return n;
  }
  size_t handedOut = 0;
};

TEST(LineReader, ALineLongerThanTheCapIsNotReadToItsEnd) {
  EndlessReader source;
  LineReader lines(source);
  auto line = lines.ReadLine(Context::Background(), 1 << 20);
  ASSERT_THAT(line, IsOk());
  EXPECT_EQ(line->kind, Line::Kind::kTooLong);
  // An exact match, not an upper bound: 1,048,576 bytes are taken and no read-ahead goes past the
  // cap.
  EXPECT_EQ(source.handedOut, size_t(1) << 20);
}

TEST(FdReader, ABlockedReadEndsPromptlyWhenTheContextIsCancelled) {
  Pipe p = NewPipe();  // the write end stays open and silent
  FdReader source(p.read.get());
  LineReader lines(source);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([cancel = cancel] {
    // The pause gives the main thread time to block in ReadLine before the cancellation comes.
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto line = lines.ReadLine(ctx, 4 << 20);
  // Must come before the thread object goes out of scope, as destroying a joinable thread
  // terminates the process.
  canceller.join();
  EXPECT_THAT(line, FailsWithCode(ErrorCode::kCanceled, "context canceled"));
  // Once cancelled, a read fails at once even with data waiting.
  WriteAll(p.write.get(), "late\n");
  EXPECT_THAT(lines.ReadLine(ctx, 4 << 20), FailsWithCode(ErrorCode::kCanceled, "context canceled"));
  // The same reader serves a live context afterwards.
  auto line2 = lines.ReadLine(Context::Background(), 4 << 20);
  ASSERT_THAT(line2, IsOk());
  // Getting the whole word shows that the cancelled read consumed nothing from the pipe.
  EXPECT_EQ(line2->text, "late");
}

TEST(FdReader, DeadlinesAndReadFailuresAreErrors) {
  Pipe p = NewPipe();
  FdReader source(p.read.get());
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 30ms);
  CancelScope scope(cancel);
  char c;
  // Has to run while the write end is still open; once that is closed, the read would see end of
  // input instead of waiting out the 30ms.
  EXPECT_THAT(source.Read(ctx, &c, 1), FailsWithCode(ErrorCode::kDeadlineExceeded, HasSubstr("deadline")));

  // A descriptor that is not open: the read's own error, not a hang.
  int stale = p.write.release();
  close(stale);
  FdReader closed(stale);
  EXPECT_THAT(closed.Read(&c, 1), FailsWith("read: bad file descriptor"));
  // poll ignores negative descriptors, so a wait on -1 alone would never wake; the read has to
  // report the error itself.
  FdReader none(-1);
  EXPECT_THAT(none.Read(&c, 1), FailsWith("read: bad file descriptor"));
}

TEST(WaitForFd, ReportsReadinessAndHangUp) {
  Pipe p = NewPipe();
  WriteAll(p.write.get(), "x");
  auto ready = WaitForFd(Context::Background(), p.read.get(), POLLIN);
  ASSERT_THAT(ready, IsOk());
  EXPECT_TRUE(*ready & POLLIN);
  Pipe q = NewPipe();
  q.write.reset();
  auto hungUp = WaitForFd(Context::Background(), q.read.get(), POLLIN);
  ASSERT_THAT(hungUp, IsOk());
  // poll reports a hang-up even though only POLLIN was asked for. Testing the bit allows for
  // others being set with it.
  EXPECT_TRUE(*hungUp & POLLHUP);
}

TEST(Waits, RepeatedCancelledWaitsStartNoThreads) {
  Pipe p = NewPipe();
  FdReader source(p.read.get());
  commands::Dependencies deps = commands::DefaultDependencies();
  // Taken after the dependencies are built, so threads they might start don't count against the
  // waits.
  size_t before = ThreadCount();
  for (int i = 0; i < 200; ++i) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    CancelScope scope(cancel);
    if (i % 2) {
      scope.Cancel();
    } else {
      // Cancelled from another thread while blocked, every tenth time; the
      // rest are cancelled before they start.
      if (i % 10 == 0) {
        std::thread([cancel = cancel] {
          std::this_thread::sleep_for(1ms);
          cancel();
        }).join();
      } else {
        cancel();
      }
    }
    char c;
    EXPECT_THAT(source.Read(ctx, &c, 1), FailsWithCode(ErrorCode::kCanceled, "context canceled"));
    // A false result means the sleep was cut short. The one-hour limits here and below can't
    // expire during the test, so only cancellation can end these waits.
    EXPECT_FALSE(deps.Sleep(ctx, 1h));
    EXPECT_THAT(commands::waitForDaemonAcceptance(ctx, std::make_shared<FdReader>(p.read.get()), Clock::now() + 1h),
                FailsWithCode(ErrorCode::kCanceled, "context canceled"));
  }
  EXPECT_EQ(ThreadCount(), before);
}

TEST(DaemonAcceptance, NeedsTheAcceptanceLineBeforeTheDeadline) {
  // Spaces and a carriage return around the word are tolerated, but the newline is required: the
  // right word cut off by end of input is refused. The padded case is 127 + 20 + 1 = 148 bytes and
  // is refused although its trimmed text would match.
  struct Case {
    std::string input;
    bool closeInput;
    std::string error;  // empty: accepted
  } cases[] = {
      {"credentials_accepted\n", false, ""},
      {"  credentials_accepted \r\n", false, ""},
      {"credentials_accepted", true, "daemon did not accept the saved credentials"},
      {"credentials_refused\n", false, "daemon did not accept the saved credentials"},
      {"", true, "daemon did not accept the saved credentials"},
      {std::string(127, ' ') + "credentials_accepted\n", false, "daemon did not accept the saved credentials"},
      {"credentials_acc", false, "daemon credential acceptance timed out"},
  };
  for (const auto& c : cases) {
    Pipe p = NewPipe();
    WriteAll(p.write.get(), c.input);
    // Where the input stays open, a partial line such as "credentials_acc" could still be
    // completed, so the wait runs to its 100ms deadline and reports a timeout rather than a
    // refusal.
    if (c.closeInput) p.write.reset();
    auto stdin = std::make_shared<FdReader>(p.read.get());
    auto s = commands::waitForDaemonAcceptance(Context::Background(), stdin, Clock::now() + 100ms);
    if (c.error.empty())
      EXPECT_THAT(s, IsOk()) << c.input;
    else
      EXPECT_THAT(s, FailsWith(c.error)) << c.input;
  }
  // A null reader gives its own error at once instead of being read from.
  EXPECT_THAT(commands::waitForDaemonAcceptance(Context::Background(), nullptr, Clock::now() + 1s),
              FailsWith("daemon completion input is unavailable"));
}

}  // namespace
}  // namespace ravo
