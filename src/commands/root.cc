#include "commands/root.h"

#include <CLI/CLI.hpp>

#include <algorithm>

#include "commands/analytics.h"
#include "core/text.h"

namespace ravo::commands {
namespace {

Command* SelectedCommand(Command& cmd) {
  for (auto& child : cmd.children)
    if (child->app->parsed()) return SelectedCommand(*child);
  return &cmd;
}

// The boolean spellings a version flag accepts.
std::optional<bool> ParseBoolFlag(const std::string& v) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"})
    if (v == t) return true;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"})
    if (v == f) return false;
  return std::nullopt;
}

}  // namespace

std::unique_ptr<Command> NewRootCommand(const Dependencies& deps) {
  auto root = NewCommand("ravo", "Ravo CLI");
  root->app->add_flag("-v,--version", root->versionValue, "version for Ravo CLI");
  root->app->require_subcommand(0, 1);
  root->showHelp = [deps](Command& cmd) { *deps.Stdout << cmd.HelpText(); };
  root->onVersion = [deps] { *deps.Stdout << deps.Version << "\n"; };

  // Help lists subcommands in the order added: keep it by name. The shell's
  // own help and completion commands are marked so analytics leaves them be.
  Command& r = *root;
  r.AddCommand(newAuthCommand(deps));
  r.AddCommand(newCompletionCommand(deps, r))->builtin = true;
  r.AddCommand(newHelpCommand(deps, r))->builtin = true;
  r.AddCommand(newLoginCommand(deps));
  r.AddCommand(newLogoutCommand(deps));
  r.AddCommand(newWhoamiCommand(deps));
  wrapAnalytics(r, deps);
  return root;
}

Status ExecuteCommand(Command& root, const Context& ctx, std::vector<std::string> args) {
  std::reverse(args.begin(), args.end());
  try {
    root.app->parse(args);
  } catch (const CLI::CallForHelp&) {
    root.showHelp(*SelectedCommand(root));
    return {};
  } catch (const CLI::CallForAllHelp&) {
    root.showHelp(*SelectedCommand(root));
    return {};
  } catch (const CLI::ParseError& e) {
    return Fail(e.what());
  }
  if (!root.versionValue.empty()) {
    auto on = ParseBoolFlag(root.versionValue);
    if (!on)
      return Failf("invalid argument {} for \"-v, --version\" flag: strconv.ParseBool: parsing {}: invalid syntax",
                   Quote(root.versionValue), Quote(root.versionValue));
    if (*on && root.onVersion) {
      root.onVersion();
      return {};
    }
  }
  Command* selected = SelectedCommand(root);
  if (!selected->run) {
    root.showHelp(*selected);
    return {};
  }
  return selected->run(ctx);
}

}  // namespace ravo::commands
