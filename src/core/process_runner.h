// The seam for child programs: start one in a process group of its own with
// the arguments, environment, directory and output streams chosen, signal
// the group, wait for the exit under a Context. Tests replace the runner.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/fd.h"

namespace ravo {

struct ProcessLaunch {
  // argv[0] is looked up in PATH unless it contains a "/"; no shell is involved.
  std::vector<std::string> argv;
  // The child's whole environment, one NAME=value entry each; absent: ours.
  std::optional<std::vector<std::string>> env;
  // The child's working directory; empty: ours.
  std::string workingDir;
  // Standard input is always /dev/null. Standard output and error go to
  // /dev/null or to a pipe whose read end the caller takes from the Process.
  bool pipeStdout = false;
  bool pipeStderr = false;
  // The child and everything it starts, in whatever process group, end
  // together: when the child exits, when it is killed, and within about a
  // second when we are (a supervisor of ours stands between; see
  // core/process_supervisor.h). Signals to the group still reach the child.
  bool ownTree = false;
  // With ownTree: a directory of the child's that the supervisor removes
  // when we die before it (empty: none).
  std::string orphanDir;
};

// How a child ended.
struct ExitStatus {
  int code = -1;   // the exit code, or -1 when a signal ended it
  int signal = 0;  // the signal that ended it, or 0
  bool Success() const { return code == 0; }
  // "exit status 2" or "signal: killed", as callers print it.
  std::string String() const;
};

// Payload of the error for a signal sent to a child that is already gone.
struct ProcessFinished {};

// A started child, leading its own process group. Destroying a child that
// has not been waited for kills its group and reaps it: the handle owns it.
class Process {
 public:
  virtual ~Process() = default;
  virtual pid_t Pid() const = 0;

  // The read ends of the output pipes (invalid when not piped); each can be
  // taken once. End of input on them means every holder of the write end,
  // grandchildren included, has exited or closed it.
  virtual Fd TakeStdout() = 0;
  virtual Fd TakeStderr() = 0;

  // Sends `signal` to the whole group; to the child alone when the group is
  // gone. A child already reaped fails with "process already finished"
  // (payload ProcessFinished) and nothing is signalled.
  virtual Status Signal(int signal) = 0;

  // Waits for the child to exit and reaps it; later calls return the same
  // status. Fails with the context's error once `ctx` ends, leaving the
  // child running.
  virtual Result<ExitStatus> Wait(const Context& ctx) = 0;
  // The exit status when the child has exited, without waiting.
  virtual std::optional<ExitStatus> TryWait() = 0;
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Starts the program in a process group of its own; a program that cannot
  // be started is an error here.
  virtual Result<std::unique_ptr<Process>> Start(const ProcessLaunch& launch) = 0;
  // Starts the program and lets go of it: no handle, nothing to reap, no
  // output (the launch's pipe choices are ignored).
  virtual Status StartDetached(const ProcessLaunch& launch) = 0;
};

// The real runner, on fork and exec.
std::shared_ptr<ProcessRunner> NewPosixProcessRunner();

// One step of stopping a child: send `signal` to its group, then wait up to
// `grace` for it to exit.
struct StopStep {
  int signal;
  std::chrono::milliseconds grace;
};

// Stops the child: each step in turn until it has exited, then a kill to the
// group and a wait without limit. A child that has already exited is only
// reaped. Returns how it ended.
Result<ExitStatus> StopProcess(Process& process, const std::vector<StopStep>& steps);

}  // namespace ravo
