// Child processes.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace ravo {

// Starts `argv[0]` (looked up in PATH) with exactly these arguments, without a
// shell, and returns once it has started. The child is reaped in the
// background so it never lingers as a zombie.
Status StartDetached(const std::vector<std::string>& argv);

}  // namespace ravo
