/*
 * Turns a byte stream into event payloads in three layers: readEvent gathers data lines, readLine
 * cuts lines out of the buffer, and fill replaces the buffer once it is used up. Lines and events
 * may span several reads, since the buffer positions persist between calls. Both size limits are
 * checked before bytes are appended, so the strings being built stay within them.
 */
#include "opencode/opencode_sse.h"

#include <cstring>
#include <string_view>

#include <fmt/format.h>

namespace ravo::opencode {

namespace {

bool IsSpaceByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view TrimView(std::string_view s) {
  while (!s.empty() && IsSpaceByte(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpaceByte(s.back())) s.remove_suffix(1);
  return s;
}

// No limit becomes SIZE_MAX, so the size checks need no special case for it.
size_t Limit(int64_t v) { return v > 0 ? size_t(v) : SIZE_MAX; }

}  // namespace

Error errOpenCodeEndOfStream() { return Error::WithPayload("EOF", openCodeEndOfStream{}); }
bool isOpenCodeEndOfStream(const Error& err) { return err.As<openCodeEndOfStream>() != nullptr; }

openCodeSSEReader::openCodeSSEReader(std::shared_ptr<Reader> source, int64_t maxLineBytes, int64_t maxEventBytes)
    : source_(std::move(source)),
      maxLine_(Limit(maxLineBytes)),
      maxEvent_(Limit(maxEventBytes)),
      buf_(new char[kOpenCodeSSEBufferBytes]) {}

// Overwrites the buffer, so it may run only once start_ has reached end_; otherwise unread bytes
// are lost. A read of zero bytes marks the end, after which readLine stops asking the source.
Status openCodeSSEReader::fill(const Context& ctx) {
  RAVO_ASSIGN_OR_RETURN(size_t n, source_->Read(ctx, buf_.get(), kOpenCodeSSEBufferBytes));
  start_ = 0;
  end_ = n;
  if (n == 0) eof_ = true;
  return {};
}

Status openCodeSSEReader::readLine(const Context& ctx, std::string& line, bool& ended) {
  line.clear();
  ended = false;
  for (;;) {
    if (start_ == end_) {
      if (eof_) {
        if (line.empty()) return Unexpected(errOpenCodeEndOfStream());
        ended = true;
        return {};
      }
      RAVO_TRY(fill(ctx));
      continue;
    }
    const char* from = buf_.get() + start_;
    const char* nl = static_cast<const char*>(std::memchr(from, '\n', end_ - start_));
    // The count includes the "\n", and so does the limit: with a limit of 10, "data:abcd\n" just
    // fits and one more character fails.
    size_t take = nl ? size_t(nl - from) + 1 : end_ - start_;
    // Checked before the bytes are kept, so a hostile line never grows past the cap.
    if (take > maxLine_ - line.size())
      return Failf("opencode SSE line exceeds maximum size of {} bytes", maxLine_);
    line.append(from, take);
    start_ += take;
    if (nl) {
      line.pop_back();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return {};
    }
  }
}

Result<std::string> openCodeSSEReader::readEvent(const Context& ctx) {
  // An event is pending once a data line has contributed a byte; values
  // that trim to nothing alone dispatch nothing.
  std::string data;
  std::string line;
  for (;;) {
    bool ended = false;
    if (auto st = readLine(ctx, line, ended); !st) {
      if (isOpenCodeEndOfStream(st.error()) && !data.empty()) return Fail("opencode SSE ended with unterminated event");
      return Unexpected(st.error());
    }
    if (ended) {
      // A last line without "\n" is dropped; only what it ends matters.
      if (!data.empty()) return Fail("opencode SSE ended with unterminated event");
      return Unexpected(errOpenCodeEndOfStream());
    }
    if (line.empty()) {
      if (!data.empty()) return data;
      continue;
    }
    if (!line.starts_with("data:")) continue;
    std::string_view value = TrimView(std::string_view(line).substr(5));
    // Joining costs one byte: with "ab" held, adding "cd" needs 3 more and gives 5 in total. An
    // empty value between two others still adds its newline, so "a", "" and "b" give "a\n\nb".
    size_t separator = data.empty() ? 0 : 1;
    if (separator + value.size() > maxEvent_ - data.size())
      return Failf("opencode SSE event exceeds maximum size of {} bytes", maxEvent_);
    if (separator) data.push_back('\n');
    data.append(value);
  }
}

}  // namespace ravo::opencode
