// `ravo logout`: local sign-out and revocation of the saved credential.
#pragma once

#include <memory>

#include "commands/command.h"
#include "commands/dependencies.h"

namespace ravo::commands {

std::unique_ptr<Command> newLogoutCommand(const Dependencies& deps);

}  // namespace ravo::commands
