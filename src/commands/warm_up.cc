/*
 * Hands the start-up work to the client library's own warm-up.
 */
#include "commands/warm_up.h"

#include "client/patterns.h"

namespace ravo::commands {

void WarmUp() { client::WarmUp(); }

}  // namespace ravo::commands
