// Byte sources and a bounded line reader. A read takes a Context: it ends
// with the context, so a loop on standard input never outlives its caller
// and needs no thread to be abandoned.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/fd.h"

namespace ravo {

// Set by the entry point's signal handler (async-signal-safe) once the process
// has been asked to stop. A blocking call that a signal interrupts is then
// not restarted: retrying would wait again for what the user gave up on.
void MarkInterrupted() noexcept;
bool Interrupted() noexcept;

// A source of bytes read in pieces.
class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to `n` bytes, waiting for at least one; 0 means end of input.
  // Once `ctx` ends, or a stop signal cuts the read short, it fails with the
  // context's or the cancellation error instead of waiting.
  virtual Result<size_t> Read(const Context& ctx, char* buf, size_t n) = 0;
  // The same, ended only by the input or a stop signal.
  Result<size_t> Read(char* buf, size_t n) { return Read(Context::Background(), buf, n); }
};

// Reads a descriptor, waiting in poll(2) so that the context can end the
// wait. The descriptor's own flags are left alone (standard input is shared
// with the parent), so it may be blocking.
class FdReader : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}         // borrowed: the caller closes it
  explicit FdReader(Fd owned) : fd_(owned.get()), owned_(std::move(owned)) {}
  using Reader::Read;
  Result<size_t> Read(const Context& ctx, char* buf, size_t n) override;
  int fd() const { return fd_; }

 private:
  int fd_;
  Fd owned_;
};

class StringReader : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  using Reader::Read;
  Result<size_t> Read(const Context& ctx, char* buf, size_t n) override;

 private:
  std::mutex mu_;
  std::string data_;
  size_t pos_ = 0;
};

// One outcome of LineReader::ReadLine. Read failures, cancellation and
// deadlines are errors; everything the input itself can do is a kind here.
struct Line {
  enum class Kind {
    kLine,          // `text` is a whole line, without its "\n"
    kUnterminated,  // the input ended after `text`, which had no "\n"
    kEndOfInput,    // the input ended exactly at a line boundary
    kTooLong,       // the line reached the cap without a "\n"; `text` is empty
  };
  Kind kind;
  std::string text;
};

// Splits a Reader into lines, holding at most one line in memory.
class LineReader {
 public:
  // Reads `chunk` bytes at a time: 1 never takes anything past the line from
  // the source, for input that someone else reads after us.
  explicit LineReader(Reader& source, size_t chunk = 65536) : source_(source), chunk_(chunk ? chunk : 1) {}

  // Reads the next line of at most `maxBytes` bytes, "\n" included. A line
  // that reaches `maxBytes` bytes without its "\n" is reported as too long
  // at once, without reading to its end; a later call goes on from the
  // bytes that follow what was held.
  Result<Line> ReadLine(const Context& ctx, size_t maxBytes);

 private:
  Reader& source_;
  size_t chunk_;
  std::string buffer_;  // read but not yet returned
  bool ended_ = false;
};

}  // namespace ravo
