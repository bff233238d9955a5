#include "commands/command.h"

#include <CLI/CLI.hpp>

namespace ravo::commands {

std::unique_ptr<Command> NewCommand(const std::string& name, const std::string& summary) {
  auto cmd = std::make_unique<Command>();
  cmd->app = std::make_shared<CLI::App>(summary, name);
  return cmd;
}

Command* Command::AddCommand(std::unique_ptr<Command> child) {
  child->parent = this;
  app->add_subcommand(child->app);
  children.push_back(std::move(child));
  return children.back().get();
}

std::string Command::Name() const { return app->get_name(); }

std::string Command::Path() const { return parent ? parent->Path() + " " + Name() : Name(); }

// Usage lines name the whole path ("ravo auth status"), not just the leaf.
std::string Command::HelpText() const {
  if (longHelp.empty()) return app->help(parent ? parent->Path() : "");
  // The parent's list shows the summary; the command's own help the long text.
  std::string summary = app->get_description();
  app->description(longHelp);
  std::string text = app->help(parent ? parent->Path() : "");
  app->description(summary);
  return text;
}

}  // namespace ravo::commands
