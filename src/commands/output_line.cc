/*
 * Builds the whole line in one buffer first, and tests the stream only after the flush, where
 * buffered write errors surface.
 */
#include "commands/output_line.h"

#include <string>

namespace ravo::commands {

Status writeOutputLine(std::ostream& out, std::string_view line) {
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line).push_back('\n');
  out.write(whole.data(), std::streamsize(whole.size()));
  out.flush();
  if (!out) return Fail("write standard output failed");
  return {};
}

}  // namespace ravo::commands
