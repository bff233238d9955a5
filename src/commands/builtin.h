// The shell's own commands: help and shell completion scripts. Both read the
// finished tree through `root`, and neither is reported to analytics.
#pragma once

#include <memory>

#include "commands/command.h"
#include "commands/dependencies.h"

namespace ravo::commands {

std::unique_ptr<Command> newCompletionCommand(const Dependencies& deps, Command& root);
std::unique_ptr<Command> newHelpCommand(const Dependencies& deps, Command& root);

}  // namespace ravo::commands
