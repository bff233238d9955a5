// `ravo resource`: the resource hub's command group.
#pragma once

#include <memory>

#include "commands/command.h"
#include "commands/dependencies.h"

namespace ravo::commands {

std::unique_ptr<Command> newResourceCommand(const Dependencies& deps);

}  // namespace ravo::commands
