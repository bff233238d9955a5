/*
 * Generates shell completion scripts from the command tree and finds the command a help request
 * names. The tree is read when a handler runs, not when the command is built, so commands added to
 * the root later are included. Bash and zsh share a flattened table of paths and candidate words,
 * while fish gets its rules from a walk of its own. Both commands keep a plain pointer to the
 * root, which must outlive them.
 */
#include "commands/builtin.h"

#include <CLI/CLI.hpp>

#include <functional>

namespace ravo::commands {
namespace {

// Adds an entry for `cmd` and then for each descendant, parents first. The root's prefix is empty
// and its name never appears: a root holding `auth` with a child `status` gives the paths "",
// "auth" and "auth status".
void CollectPaths(const Command& cmd, const std::string& prefix, std::vector<std::pair<std::string, std::string>>& out) {
  std::string names;
  for (const auto& child : cmd.children) names += (names.empty() ? "" : " ") + child->Name();
  std::string flags;
  // Positional arguments are in this list too but have no long names, so they add nothing. Short
  // flags are left out.
  for (const CLI::Option* opt : cmd.app->get_options()) {
    for (const auto& l : opt->get_lnames()) flags += (flags.empty() ? "--" : " --") + l;
  }
  std::string words = names;
  if (!flags.empty()) words += (words.empty() ? "" : " ") + flags;
  out.emplace_back(prefix, words);
  for (const auto& child : cmd.children)
    CollectPaths(*child, prefix.empty() ? child->Name() : prefix + " " + child->Name(), out);
}

std::string BashScript(const Command& root) {
  std::vector<std::pair<std::string, std::string>> paths;
  CollectPaths(root, "", paths);
  std::string cases;
  // Each entry becomes one case arm, such as `"auth") words="status --help" ;;`. In the template
  // below, doubled braces come out as single ones and the lone pair takes these arms; an unmatched
  // path offers no words.
  for (const auto& [path, words] : paths) cases += fmt::format("    \"{}\") words=\"{}\" ;;\n", path, words);
  return fmt::format(R"(# bash completion for ravo
_ravo() {{
  local cur cmdpath word words
  cur="${{COMP_WORDS[COMP_CWORD]}}"
  cmdpath=""
  for word in "${{COMP_WORDS[@]:1:COMP_CWORD-1}}"; do
    case "$word" in -*) ;; *) cmdpath="${{cmdpath:+$cmdpath }}$word" ;; esac
  done
  case "$cmdpath" in
{}    *) words="" ;;
  esac
  COMPREPLY=( $(compgen -W "$words" -- "$cur") )
}}
complete -F _ravo ravo
)",
                     cases);
}

std::string ZshScript(const Command& root) {
  std::vector<std::pair<std::string, std::string>> paths;
  CollectPaths(root, "", paths);
  std::string cases;
  // The words go unquoted between parentheses, so zsh splits them into array elements; quoted,
  // they would be a single candidate.
  for (const auto& [path, words] : paths) cases += fmt::format("    \"{}\") candidates=({}) ;;\n", path, words);
  // `words` and `CURRENT` are zsh's own completion state; ours is `candidates`.
  return fmt::format(R"(#compdef ravo
_ravo() {{
  local cmdpath="" word
  local -a candidates
  for word in ${{words[2,CURRENT-1]}}; do
    [[ "$word" == -* ]] || cmdpath="${{cmdpath:+$cmdpath }}$word"
  done
  case "$cmdpath" in
{}    *) candidates=() ;;
  esac
  compadd -- $candidates
}}
compdef _ravo ravo
)",
                     cases);
}

// Offers subcommands with their summaries but no flags. The `-f` in the first rule turns off file
// name completion.
std::string FishScript(const Command& root) {
  std::string out = "# fish completion for ravo\ncomplete -c ravo -f\n";
  // A std::function because the walk calls itself by name. Children of the root are offered while
  // no subcommand has been typed, deeper ones once their immediate parent has been seen.
  std::function<void(const Command&, const std::string&)> walk = [&](const Command& cmd, const std::string& cond) {
    for (const auto& child : cmd.children) {
      out += fmt::format("complete -c ravo -n '{}' -a {} -d '{}'\n", cond, child->Name(), child->app->get_description());
      walk(*child, "__fish_seen_subcommand_from " + child->Name());
    }
  };
  walk(root, "__fish_use_subcommand");
  return out;
}

}  // namespace

std::unique_ptr<Command> newCompletionCommand(const Dependencies& deps, Command& root) {
  auto cmd = NewCommand("completion", "Generate the autocompletion script for the specified shell");
  cmd->builtin = true;
  auto shell = std::make_shared<std::string>();
  // The parser refuses a missing or unknown shell before the handler runs, so exactly one of the
  // tests there matches.
  cmd->app->add_option("shell", *shell, "bash, zsh or fish")->required()->check(CLI::IsMember({"bash", "zsh", "fish"}));
  Command* rootPtr = &root;
  cmd->run = [deps, shell, rootPtr](const Context&) -> Status {
    if (*shell == "bash") *deps.Stdout << BashScript(*rootPtr);
    if (*shell == "zsh") *deps.Stdout << ZshScript(*rootPtr);
    if (*shell == "fish") *deps.Stdout << FishScript(*rootPtr);
    return {};
  };
  return cmd;
}

std::unique_ptr<Command> newHelpCommand(const Dependencies&, Command& root) {
  auto cmd = NewCommand("help", "Help about any command");
  cmd->builtin = true;
  auto path = std::make_shared<std::vector<std::string>>();
  cmd->app->add_option("command", *path, "the command to describe");
  Command* rootPtr = &root;
  cmd->run = [path, rootPtr](const Context&) -> Status {
    Command* target = rootPtr;
    // Descends one level per name: `help auth status` goes from the root to `auth` to `status`.
    // With no names the target stays the root.
    for (const auto& name : *path) {
      Command* next = nullptr;
      for (auto& child : target->children)
        if (child->Name() == name) next = child.get();
      // The message shows the whole request, not just the name that failed, as in "[auth nope]".
      if (!next) return Failf("unknown help topic {}", fmt::format("[{}]", fmt::join(*path, " ")));
      target = next;
    }
    // Goes through the root's hook as it stands at run time, so a replacement such as the
    // analytics wrapper sees this display although the command itself is builtin.
    rootPtr->showHelp(*target);
    return {};
  };
  return cmd;
}

}  // namespace ravo::commands
