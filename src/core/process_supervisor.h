// The supervisor: our own executable, started between us and a child whose
// whole tree must end with it and with us. A process group is not enough:
// OpenCode runs every tool command in a group (and a session) of its own,
// and a tool whose parent died is adopted by init. So the supervisor
//   - is a child subreaper where the system has one (Linux), so orphans of
//     the tree become its children instead of init's;
//   - ends every descendant once the program exits, whatever the groups;
//   - watches a socket to us: when it reads end of input (we were killed,
//     even with SIGKILL), it stops the program, ends the tree and removes
//     the directory it was given, within about a second.
// It runs in the program's process group, so signals to the group reach the
// program as before; it forwards the ones sent to itself alone, and mirrors
// the program's exit status as its own.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace ravo {

// The first argument that makes our executable a supervisor:
//   <self> __ravo-supervise <orphan-dir or ""> <program path> <args...>
// with the control socket as standard input.
inline constexpr const char* kProcessSupervisorArg = "__ravo-supervise";

// What we send on the control socket: end the whole tree at once.
inline constexpr char kSupervisorKillNow = 'K';
// What the supervisor answers once the program runs; anything else on that
// first line is the error that kept it from starting.
inline constexpr const char* kSupervisorStarted = "started";

// Runs the supervisor when `argv` asks for it and returns its exit code;
// nothing otherwise. Every `main` of ours calls it first.
std::optional<int> RunProcessSupervisorIfAsked(int argc, char** argv);

// The path that starts our own executable again.
Result<std::string> SelfExecutablePath();

// A live process below `root` in the tree of parents.
struct DescendantProcess {
  pid_t pid;
  bool zombie;
};
// Every descendant of `root` (not `root` itself), read from the system's
// process table at this moment.
std::vector<DescendantProcess> DescendantProcesses(pid_t root);

}  // namespace ravo
