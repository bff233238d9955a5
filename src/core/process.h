// Child processes. Standard output is a protocol channel and our descriptors
// include the host's pipes and open sockets: a child gets only what it is
// handed (by default /dev/null on all three standard streams) and nothing else.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace ravo {

struct SpawnOptions {
  // argv[0] is looked up in PATH unless it contains a "/"; no shell is involved.
  std::vector<std::string> argv;
  // The child's whole environment, one NAME=value entry each; absent: ours.
  std::optional<std::vector<std::string>> env;
  // The child's working directory; empty: ours.
  std::string workingDir;
  // Descriptors that become the child's standard streams (e.g. the write end
  // of a pipe of ours); -1 gives /dev/null. They stay open in the caller.
  int stdinFd = -1;
  int stdoutFd = -1;
  int stderrFd = -1;
  // The child leads a process group of its own: a Ctrl-C at the terminal
  // reaches only us, and the group can be signalled as a whole.
  bool newProcessGroup = false;
  // The program runs as a grandchild that is never ours: an intermediate
  // child starts it and exits at once, so the system reaps it and nothing
  // of ours has to wait for it. Spawn then returns 0, not a pid.
  bool detach = false;
};

// `name` itself when it contains a "/", else the first executable regular
// file of that name in PATH; "exec: "name": executable file not found in
// $PATH" when there is none.
Result<std::string> LookPath(const std::string& name);

// Starts the child and returns its pid once it runs the program; a program
// that cannot be started is an error here, not an exit status later. The
// caller reaps the child (unless detached).
Result<pid_t> Spawn(const SpawnOptions& options);

}  // namespace ravo
