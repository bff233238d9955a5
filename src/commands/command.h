// A small command tree over CLI11: each command is a CLI11 app (flags,
// positional checks, help) plus the handler run when it is the one selected.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "commands/output_line.h"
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
// The same where the positionals after the first `minimum` may be left out
// ("accepts between 1 and 2 arg(s), received 3"); the usage line shows
// those as [name].
void ExpectArgRange(CLI::App& app, std::vector<CLI::Option*> positionals, size_t minimum);

// The value of an integer flag as the decimal number typed: the parser's
// own reading takes "010" for octal eight and "0x10" for sixteen, and
// clamps a number past int64 to its largest value. Anything else throws
// the parser's conversion error ("invalid argument \"x\" for \"--seats\"
// flag: strconv.ParseInt: parsing \"x\": invalid syntax"), so it fails the
// parse as a bad flag value does.
int64_t ParseInt64Flag(std::string_view flag, const std::string& text);


}  // namespace ravo::commands
