#include "commands/command.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

namespace ravo::commands {

namespace {

// CLI11's help, shaped like a polished CLI's: the description stands apart
// from the usage line, positional arguments read <name> (each command checks
// its own argument count), and the parser's internal notes about flags that
// exclude or need each other stay out of the option list (the parser still
// enforces them, and the flag's own help says what it does).
class helpFormatter : public CLI::Formatter {
 public:
  std::string make_description(const CLI::App* app) const override {
    std::string text = CLI::Formatter::make_description(app);
    return text.empty() ? text : text + "\n";
  }

  std::string make_option_usage(const CLI::Option* opt) const override {
    std::string usage = "<" + opt->get_name(true, false) + ">";
    if (opt->get_expected_max() >= CLI::detail::expected_max_vector_size) usage += "...";
    return usage;
  }

  std::string make_option_opts(const CLI::Option* opt) const override {
    std::string text;
    if (!opt->get_option_text().empty()) return " " + opt->get_option_text();
    if (opt->get_type_size() != 0) {
      if (!opt->get_type_name().empty()) text += " " + get_label(opt->get_type_name());
      if (!opt->get_default_str().empty()) text += "=" + opt->get_default_str();
      if (opt->get_expected_max() == CLI::detail::expected_max_vector_size) text += " ...";
      if (opt->get_required()) text += " " + get_label("REQUIRED");
    }
    return text;
  }
};

}  // namespace

std::unique_ptr<Command> NewCommand(const std::string& name, const std::string& summary) {
  static const auto formatter = std::make_shared<helpFormatter>();
  auto cmd = std::make_unique<Command>();
  cmd->app = std::make_shared<CLI::App>(summary, name);
  cmd->app->formatter(formatter);
  return cmd;
}

void ExpectExactArgs(CLI::App& app, std::vector<CLI::Option*> positionals) {
  app.allow_extras();
  app.parse_complete_callback([&app, positionals] {
    // Extras are what the positionals could not take; after "--" they are
    // arguments even when they look like flags.
    size_t given = 0;
    bool afterDashes = false;
    for (const std::string& arg : app.remaining()) {
      if (arg == "--" && !afterDashes) {
        afterDashes = true;
        continue;
      }
      if (!afterDashes && arg.size() > 1 && arg[0] == '-') throw CLI::ExtrasError({arg});
      ++given;
    }
    for (const CLI::Option* opt : positionals) given += opt->count();
    if (given != positionals.size()) {
      throw CLI::ValidationError(fmt::format("accepts {} arg(s), received {}", positionals.size(), given));
    }
  });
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
