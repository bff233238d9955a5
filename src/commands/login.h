// `ravo login`: device-authorization sign-in of the active profile.
#pragma once

#include <memory>

#include "commands/command.h"
#include "commands/dependencies.h"

namespace ravo::commands {

std::unique_ptr<Command> newLoginCommand(const Dependencies& deps);

}  // namespace ravo::commands
