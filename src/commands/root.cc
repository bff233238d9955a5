#include "commands/root.h"

#include <CLI/CLI.hpp>

#include <algorithm>

#include "commands/agent.h"
#include "commands/analytics.h"
#include "commands/audio.h"
#include "commands/billing.h"
#include "commands/builtin.h"
#include "commands/collab.h"
#include "commands/control.h"
#include "commands/image.h"
#include "commands/login.h"
#include "commands/logout.h"
#include "commands/media.h"
#include "commands/model.h"
#include "commands/resource.h"
#include "commands/run_terminal.h"
#include "commands/share.h"
#include "commands/team_projects.h"
#include "commands/video.h"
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

// CLI11 reads "--name=" as "--name" without a value and then takes the next
// argument as the value ("--expected-app-user-id= --json" would swallow
// "--json"), or fails when there is none. Every option that takes a value is
// given its empty value explicitly instead: "--name" "". The walk follows the
// subcommands named so far, so each option is looked up where CLI11 will.
std::vector<std::string> SpellOutEmptyValues(const Command& root, const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size() + 1);
  const Command* cmd = &root;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      out.insert(out.end(), args.begin() + i, args.end());
      break;
    }
    if (arg.starts_with("--") && arg.size() > 2) {
      auto eq = arg.find('=');
      std::string name = arg.substr(0, eq);
      const CLI::Option* opt = cmd->app->get_option_no_throw(name);
      bool takesValue = opt && opt->get_items_expected_max() > 0;
      if (takesValue && eq == arg.size() - 1) {
        out.push_back(name);
        out.emplace_back();
        continue;
      }
      out.push_back(arg);
      // A separate value is passed on as it is: it must not be taken for a subcommand.
      if (takesValue && eq == std::string::npos && i + 1 < args.size()) out.push_back(args[++i]);
      continue;
    }
    for (const auto& child : cmd->children)
      if (!arg.starts_with("-") && child->Name() == arg) {
        cmd = child.get();
        break;
      }
    out.push_back(arg);
  }
  return out;
}

// Joined errors keep one line each; inside a line, control characters are
// escaped so that a server's text cannot start a line of its own.
std::string TerminalLines(const Error& err) {
  const auto& causes = err.Causes();
  if (causes.size() > 1) {
    std::string joined, lines;
    for (size_t i = 0; i < causes.size(); ++i) {
      if (i > 0) joined += '\n', lines += '\n';
      joined += causes[i].Message();
      lines += TerminalLines(causes[i]);
    }
    if (joined == err.Message()) return lines;
  }
  return EscapeControls(err.Message());
}

}  // namespace

std::string ErrorLine(const Error& err) { return "Error: " + TerminalLines(err) + "\n"; }

std::unique_ptr<Command> NewRootCommand(const Dependencies& deps) {
  auto root = NewCommand("ravo", "Ravo CLI");
  root->app->add_flag("-v,--version", root->versionValue, "version for Ravo CLI");
  root->app->require_subcommand(0, 1);
  root->showHelp = [deps](Command& cmd) { *deps.Stdout << cmd.HelpText(); };
  root->onVersion = [deps] { *deps.Stdout << deps.Version << "\n"; };

  // The one list of commands. Help lists them in the order added: keep it
  // by name.
  Command& r = *root;
  r.AddCommand(newAgentCommand(deps));
  r.AddCommand(newAudioCommand(deps));
  r.AddCommand(newAuthCommand(deps));
  r.AddCommand(newBillingCommand(deps));
  r.AddCommand(newCollabCommand(deps));
  r.AddCommand(newCompletionCommand(deps, r));
  r.AddCommand(newHelpCommand(deps, r));
  r.AddCommand(newImageCommand(deps));
  r.AddCommand(newLoginCommand(deps));
  r.AddCommand(newLogoutCommand(deps));
  r.AddCommand(newMediaCommand(deps));
  r.AddCommand(newModelCommand(deps));
  r.AddCommand(newModelsCommand(deps));
  r.AddCommand(newResourceCommand(deps));
  r.AddCommand(newRunCommand(deps));
  r.AddCommand(newShareCommand(deps));
  r.AddCommand(newTeamProjectsCommand(deps));
  r.AddCommand(newVideoCommand(deps));
  r.AddCommand(newWhoamiCommand(deps));
  wrapAnalytics(r, deps);
  return root;
}

Status ExecuteCommand(Command& root, const Context& ctx, std::vector<std::string> args) {
  args = SpellOutEmptyValues(root, args);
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
    Command* selected = SelectedCommand(root);
    if (selected->onParseError) return Unexpected(selected->onParseError(Error(e.what())));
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
