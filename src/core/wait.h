#pragma once

#include <functional>

#include "core/context.h"
#include "core/error.h"

namespace ravo {

// Runs `fn` on a thread of its own and waits until it returns or `ctx` ends,
// whichever is first; in the latter case the thread is left to finish on its
// own and the context's error is returned. `fn` must own what it touches.
Status RunInterruptible(const Context& ctx, std::function<void()> fn);

}  // namespace ravo
