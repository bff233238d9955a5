// Token counts of a turn or of one message, as OpenCode reports them.
#pragma once

#include <cstdint>

namespace ravo::opencode {

struct openCodeUsage {
  int64_t input = 0;
  int64_t output = 0;
  int64_t total = 0;
  int64_t reasoning = 0;
  int64_t cacheRead = 0;
  int64_t cacheWrite = 0;

  openCodeUsage& operator+=(const openCodeUsage& o) {
    input += o.input;
    output += o.output;
    total += o.total;
    reasoning += o.reasoning;
    cacheRead += o.cacheRead;
    cacheWrite += o.cacheWrite;
    return *this;
  }
  bool operator==(const openCodeUsage&) const = default;
};

}  // namespace ravo::opencode
