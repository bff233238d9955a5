// `ravo agent`: the agent runtime the desktop app drives over ACP. The run
// commands resolve the runtime configuration, open the run's trace, hand
// everything to the ACP bridge and relay the trace when the bridge returns.
#pragma once

#include <memory>

#include "runtime/runtime_config.h"
#include "commands/command.h"
#include "commands/dependencies.h"

namespace ravo::commands {

std::unique_ptr<Command> newAgentCommand(const Dependencies& deps);

// One run of the bridge with `resolve` filling the configuration.
Status runAgentRuntime(const Context& ctx, const Dependencies& deps, const std::string& runtime,
                       const agent::RuntimeConfigResolver& resolve);

}  // namespace ravo::commands
