// The line-oriented reader of OpenCode's server-sent events: "data:" lines
// are collected into one event until an empty line, everything else is
// ignored. Works over any byte source, so the parsing can be measured and
// fuzzed without a server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/io.h"

namespace ravo::opencode {

inline constexpr size_t kOpenCodeSSEBufferBytes = 65536;
// Large message snapshots (tool outputs, attachments) arrive as one event.
inline constexpr int64_t kOpenCodeSSEMaxLineBytes = 67108864;
inline constexpr int64_t kOpenCodeSSEMaxEventBytes = 67108864;

// Payload of the error that reports the end of the stream at an event
// boundary; its text is "EOF".
struct openCodeEndOfStream {};
Error errOpenCodeEndOfStream();
bool isOpenCodeEndOfStream(const Error& err);

class openCodeSSEReader {
 public:
  // Limits of zero or less mean none.
  openCodeSSEReader(std::shared_ptr<Reader> source, int64_t maxLineBytes = kOpenCodeSSEMaxLineBytes,
                    int64_t maxEventBytes = kOpenCodeSSEMaxEventBytes);

  // The data of the next event, its lines joined by "\n". Fails with
  // errOpenCodeEndOfStream when the stream ends between events, with
  // "opencode SSE ended with unterminated event" when it ends inside one,
  // and with the source's own error otherwise.
  Result<std::string> readEvent(const Context& ctx);

 private:
  // One line without "\n" and one "\r" before it. `ended` is set when the
  // stream ended after a last line that had no "\n"; with nothing read at
  // all the result is errOpenCodeEndOfStream.
  Status readLine(const Context& ctx, std::string& line, bool& ended);
  Status fill(const Context& ctx);

  std::shared_ptr<Reader> source_;
  size_t maxLine_;
  size_t maxEvent_;
  std::unique_ptr<char[]> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
};

}  // namespace ravo::opencode
