// A Reader over a string that hands out at most `piece` bytes per read, as a
// pipe does, so readers are exercised across every refill boundary.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "core/io.h"

namespace ravo::testing {

class PieceReader : public Reader {
 public:
  PieceReader(std::string data, size_t piece) : data_(std::move(data)), piece_(piece) {}
  using Reader::Read;
  Result<size_t> Read(const Context&, char* buf, size_t n) override {
    size_t take = std::min({n, piece_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, take);
    pos_ += take;
    ++reads_;
    return take;
  }
  // Bytes handed out so far, and how many reads asked for them.
  size_t consumed() const { return pos_; }
  size_t reads() const { return reads_; }

 private:
  std::string data_;
  size_t piece_;
  size_t pos_ = 0;
  size_t reads_ = 0;
};

}  // namespace ravo::testing
