// The command tree and running the command the arguments name.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "commands/command.h"
#include "commands/dependencies.h"

namespace ravo::commands {

std::unique_ptr<Command> NewRootCommand(const Dependencies& deps);
// Parses `args` (without the program name) and runs the selected command.
Status ExecuteCommand(Command& root, const Context& ctx, std::vector<std::string> args);
// The line the entry point prints for a failed command: "Error: <text>\n",
// with what came from outside escaped so that it stays on its lines.
std::string ErrorLine(const Error& err);

}  // namespace ravo::commands
