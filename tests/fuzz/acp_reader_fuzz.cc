// Feeds arbitrary bytes through the ACP line reader and decoder in pieces of
// varying size, echoes every decoded id through the writer and checks that
// the written line decodes back to the same id.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "agent/acp_stdio.h"
#include "core/json_raw.h"
#include "support/piece_reader.h"
#include "fuzz_check.h"

namespace {

using ravo::testing::PieceReader;
using namespace ravo;
using namespace ravo::agent;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the piece size, from 1 to 7: a byte of 9 gives 9 % 7 + 1 = 3. Without the
  // + 1, a multiple of 7 would make every read return zero bytes.
  size_t piece = size_t(data[0] % 7) + 1;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  acpLineReader reader(std::make_shared<PieceReader>(std::string(input), piece));
  std::ostringstream out;
  OstreamLineSink sink(out);
  acpWriter writer(sink);
  for (;;) {
    auto msg = reader.readMessage();
    if (!msg) {
      auto kind = acpReadErrorKindOf(msg.error());
      // Aborts on an empty kind, so the dereferences below have a value.
      check(kind.has_value(), "every failure of an in-memory source is classified");
      if (*kind == acpReadErrorKind::kInvalidRequest) {
        const auto* partial = msg.error().As<acpReadError>();
        check(partial && partial->message, "an invalid request carries its message");
        continue;
      }
      // Invalid requests and parse errors cost only one message, so reading goes on; any other
      // kind ends the run.
      if (*kind == acpReadErrorKind::kParse) continue;
      break;
    }
    check(msg->jsonrpc == "2.0" && !msg->method.empty(), "a decoded message is valid");
    // Drops the previous response, which would otherwise fail the one-line check from the second
    // message on.
    out.str("");
    check(writer.writeResult(msg->id, Json::object()).has_value(), "an echoed id is written");
    std::string line = out.str();
    // The first newline must also be the last byte, which rules out one inside the response.
    check(!line.empty() && line.back() == '\n' && line.find('\n') == line.size() - 1, "one line");
    line.pop_back();
    auto members = SplitRawJSONObject(line);
    check(members.has_value(), "the response is JSON");
    std::string echoed;
    for (const auto& m : *members)
      if (m.key == "id") echoed = std::string(m.value);
    // A message without an id must be answered with a literal null.
    check(echoed == msg->id.value_or("null"), "the id is echoed byte for byte");
    if (msg->params) check(ValidateJSON(*msg->params).has_value(), "raw params are one JSON value");
  }
  return 0;
}
