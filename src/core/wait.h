// Waiting on descriptors under a Context, without a thread per wait: poll(2)
// on the descriptor together with a wake-up pipe that the context's cancel
// writes to; deadlines become the poll time-out.
#pragma once

#include <poll.h>

#include "core/context.h"
#include "core/error.h"

namespace ravo {

// Waits until `fd` reports one of `events` (POLLIN, POLLOUT) or an error or
// hang-up condition, and returns the reported events. Ends early with the
// context's error once `ctx` is cancelled or its deadline passes, and with
// the cancellation error when a stop signal interrupts the wait; a context
// that has already ended fails at once, ready descriptor or not.
Result<short> WaitForFd(const Context& ctx, int fd, short events);

}  // namespace ravo
