// A small command tree over CLI11: each command is a CLI11 app (flags,
// positional checks, help) plus the handler run when it is the one selected.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace CLI {
class App;
class Option;
}

namespace ravo::commands {

struct Command {
  std::shared_ptr<CLI::App> app;
  // Absent for groups, which print their help.
  std::function<Status(const Context&)> run;
  std::vector<std::unique_ptr<Command>> children;
  Command* parent = nullptr;
  // The name this command's start and result are reported under ("command"
  // of the analytics payload); empty for commands analytics leaves out.
  std::string analyticsName;
  // Shown at the top of the command's own help in place of the summary.
  std::string longHelp;
  // The shell's own commands (help, completion): never wrapped by analytics.
  bool builtin = false;
  // When set, a failed parse of this command's flags or arguments goes
  // through it (a command that reports every outcome on stdout reports this
  // one too); it returns the error the command fails with.
  std::function<Error(const Error& parseError)> onParseError;

  // Root only: shows help for `cmd` (replaceable, e.g. to report analytics).
  std::function<void(Command& cmd)> showHelp;
  // Root only: the raw value of --version/-v, and what printing it does.
  std::string versionValue;
  std::function<void()> onVersion;

  Command* AddCommand(std::unique_ptr<Command> child);
  std::string Name() const;
  // "ravo auth status"
  std::string Path() const;
  std::string HelpText() const;
};

std::unique_ptr<Command> NewCommand(const std::string& name, const std::string& summary);

// Requires exactly the given positional arguments, refusing too few and too
// many alike with "accepts N arg(s), received M" before the command runs;
// unknown flags stay refused as such.
void ExpectExactArgs(CLI::App& app, std::vector<CLI::Option*> positionals);

// Writes `line` and its newline in one write (standard output is
// unbuffered, and a reader must never see half a line); fails with "write
// standard output failed" when the stream did.
Status writeOutputLine(std::ostream& out, std::string_view line);

}  // namespace ravo::commands
