// Byte readers for standard input, so a test can feed a command's stdin and a
// reader can be left blocked on its own thread.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "core/error.h"

namespace ravo {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to `n` bytes; 0 means end of input.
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
