#include "commands/command.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <mutex>
#include <set>

namespace ravo::commands {

namespace {

// Positionals whose count the command checks itself (ExpectExactArgs): the
// parser sees them as optional, the usage line shows them as required.
std::mutex countedMu;
std::set<const CLI::Option*> countedPositionals;

bool IsCounted(const CLI::Option* opt) {
  std::lock_guard lock(countedMu);
  return countedPositionals.contains(opt);
}

// CLI11's help, shaped like a polished CLI's: the description stands apart
// from the usage line, which shows required arguments as <name> and optional
// ones as [name] (hidden ones not at all), and the parser's internal notes
// about flags that exclude or need each other stay out of the option list
// (the parser still enforces them; the flag's own help says what it does).
class helpFormatter : public CLI::Formatter {
 public:
  std::string make_description(const CLI::App* app) const override {
    std::string text = CLI::Formatter::make_description(app);
    return text.empty() ? text : text + "\n";
  }

  std::string make_usage(const CLI::App* app, std::string name) const override {
    std::string out = get_label("Usage") + ":" + (name.empty() ? "" : " " + name);
    if (!app->get_options([](const CLI::Option* opt) { return opt->nonpositional(); }).empty())
      out += " [" + get_label("OPTIONS") + "]";
    for (const CLI::Option* opt : app->get_options([](const CLI::Option* opt) {
           return opt->get_positional() && !opt->get_group().empty();
         }))
      out += " " + make_option_usage(opt);
    auto subcommands = app->get_subcommands(
        [](const CLI::App* sub) { return !sub->get_disabled() && !sub->get_name().empty(); });
    if (!subcommands.empty()) {
      bool optional = app->get_require_subcommand_min() == 0;
      out += std::string(" ") + (optional ? "[" : "") + get_label("SUBCOMMAND") + (optional ? "]" : "");
    }
    return out + "\n";
  }

  std::string make_option_usage(const CLI::Option* opt) const override {
    std::string name = opt->get_name(true, false);
    if (opt->get_expected_max() >= CLI::detail::expected_max_vector_size) name += "...";
    return opt->get_required() || IsCounted(opt) ? "<" + name + ">" : "[" + name + "]";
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
  {
    std::lock_guard lock(countedMu);
    countedPositionals.insert(positionals.begin(), positionals.end());
  }
  // A hidden last positional takes whatever the named ones leave, "--" and
  // what follows it included, so too many arguments are counted rather than
  // passed back to the parent command's parser.
  auto overflow = std::make_shared<std::vector<std::string>>();
  CLI::Option* rest = app.add_option("args", *overflow)->group("");
  app.parse_complete_callback([positionals, rest, overflow] {
    size_t given = rest->count();
    for (const CLI::Option* opt : positionals) given += opt->count();
    if (given != positionals.size()) {
      throw CLI::ValidationError(fmt::format("accepts {} arg(s), received {}", positionals.size(), given));
    }
  });
}

Status writeOutputLine(std::ostream& out, std::string_view line) {
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line).push_back('\n');
  out.write(whole.data(), std::streamsize(whole.size()));
  out.flush();
  if (!out) return Fail("write standard output failed");
  return {};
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
