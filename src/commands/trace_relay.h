// Sending an agent run's spans to the platform once the run is over, and the
// host-facing line when that fails. A failed relay never changes the run's
// own result.
#pragma once

#include <memory>
#include <ostream>

#include "runtime/trace.h"
#include "commands/dependencies.h"
#include "core/context.h"
#include "core/error.h"

namespace ravo::commands {

// Time a relay may take, counted from when it starts.
inline constexpr std::chrono::seconds kTraceRelayTimeout{5};

// Relays every span of `trace` with the active profile's control key. Runs
// under `ctx` while it is live; a run that was interrupted still relays,
// under a fresh context. Without a trace there is nothing to do.
Status relayTraceSpans(const Context& ctx, const Dependencies& deps,
                       const std::shared_ptr<agent::TraceContext>& trace);

// Writes "trace_relay_failed: <diagnostic>" on one line to `stderrStream`,
// when there is one.
void writeTraceRelayFailure(std::ostream* stderrStream, const Error& err);

}  // namespace ravo::commands
