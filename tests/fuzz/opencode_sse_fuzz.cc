// Feeds arbitrary bytes through the OpenCode event-stream reader in pieces
// of varying size and under small or no limits, and compares every event
// and the final error with a plain model of the format worked out on the
// whole input at once.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fuzz_check.h"
#include "opencode/opencode_sse.h"
#include "support/piece_reader.h"

namespace {

using ravo::testing::PieceReader;
using namespace ravo;
using namespace ravo::opencode;

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The events of `input` followed by the text of the error that ends it.
std::vector<std::string> Model(std::string_view input, int64_t maxLine, int64_t maxEvent) {
  std::vector<std::string> out;
  std::string data;
  size_t pos = 0;
  for (;;) {
    size_t nl = input.find('\n', pos);
    size_t length = nl == std::string_view::npos ? input.size() - pos : nl - pos + 1;
    if (maxLine > 0 && length > size_t(maxLine)) {
      out.push_back(fmt::format("opencode SSE line exceeds maximum size of {} bytes", maxLine));
      return out;
    }
    if (nl == std::string_view::npos) {  // the end, after a partial line or none
      out.push_back(data.empty() ? "EOF" : "opencode SSE ended with unterminated event");
      return out;
    }
    std::string_view line = input.substr(pos, nl - pos);
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      if (!data.empty()) out.push_back(std::exchange(data, ""));
      continue;
    }
    if (!line.starts_with("data:")) continue;
    std::string_view value = TrimSpace(line.substr(5));
    size_t grown = data.size() + (data.empty() ? 0 : 1) + value.size();
    if (maxEvent > 0 && grown > size_t(maxEvent)) {
      out.push_back(fmt::format("opencode SSE event exceeds maximum size of {} bytes", maxEvent));
      return out;
    }
    if (!data.empty()) data += '\n';
    data.append(value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t piece = size_t(data[0] % 9) + 1;
  // Small limits reach the size errors; a zero or negative one means none.
  int64_t maxLine = int64_t(data[1] & 0x0f) * 8 - 8;
  int64_t maxEvent = int64_t(data[1] >> 4) * 8 - 8;
  std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);

  openCodeSSEReader reader(std::make_shared<PieceReader>(std::string(input), piece), maxLine, maxEvent);
  std::vector<std::string> got;
  for (;;) {
    auto event = reader.readEvent(Context::Background());
    if (!event) {
      check(isOpenCodeEndOfStream(event.error()) == (event.error().Message() == "EOF"), "the end is typed");
      got.push_back(event.error().Message());
      break;
    }
    check(!event->empty(), "an event carries data");
    check(maxEvent <= 0 || event->size() <= size_t(maxEvent), "an event keeps to its limit");
    got.push_back(*event);
  }
  check(got == Model(input, maxLine, maxEvent), "the reader agrees with the model");
  return 0;
}
