// The one way a command writes a line of its output: standard output is a
// protocol channel the desktop app parses line by line.
#pragma once

#include <ostream>
#include <string_view>

#include "core/error.h"

namespace ravo::commands {

// Writes `line` and a newline in one write and flushes (standard output is
// unbuffered, and a reader must never see half a line); fails when standard
// output did.
Status writeOutputLine(std::ostream& out, std::string_view line);

}  // namespace ravo::commands
