// Token counts of a turn or of one message, as OpenCode reports them.
#pragma once

#include <cstdint>
#include <limits>

namespace ravo::opencode {

struct openCodeUsage {
  int64_t input = 0;
  int64_t output = 0;
  int64_t total = 0;
  int64_t reasoning = 0;
  int64_t cacheRead = 0;
  int64_t cacheWrite = 0;

  // Counts come from OpenCode's output: a sum that would overflow stops at
  // the limit instead.
  openCodeUsage& operator+=(const openCodeUsage& o) {
    for (auto field : {&openCodeUsage::input, &openCodeUsage::output, &openCodeUsage::total,
                       &openCodeUsage::reasoning, &openCodeUsage::cacheRead, &openCodeUsage::cacheWrite}) {
      int64_t& mine = this->*field;
      if (__builtin_add_overflow(mine, o.*field, &mine))
        mine = o.*field > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    return *this;
  }
  bool operator==(const openCodeUsage&) const = default;
};

}  // namespace ravo::opencode
