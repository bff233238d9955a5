// Byte readers for standard input, so a test can feed a command's stdin and a
// reader can be left blocked on its own thread.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "core/error.h"

namespace ravo {

// Set by the entry point's signal handler (async-signal-safe) once the process
// has been asked to stop. A blocking call that a signal interrupts is then
// not restarted: retrying would wait again for what the user gave up on.
void MarkInterrupted() noexcept;
bool Interrupted() noexcept;

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to `n` bytes; 0 means end of input. A read cut short by the
  // stop signal fails with the cancellation error.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

class FdReader : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  int fd_;
};

class StringReader : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::mutex mu_;
  std::string data_;
  size_t pos_ = 0;
};

}  // namespace ravo
