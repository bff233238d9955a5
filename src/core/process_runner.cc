/*
 * Starts child programs and follows each one to its end. The runner creates the requested pipes,
 * gives their write ends to Spawn and wraps the pid and read ends in a process handle. Each child
 * is started as leader of its own group, which is why a signal can go to the negated pid.
 * Signalling and reaping share one mutex and one stored exit status; once that is set, the pid is
 * not signalled or waited for again. StopProcess drives a handle through its public methods, from
 * the caller's steps up to SIGKILL.
 */
#include "core/process_runner.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/files.h"
#include "core/process.h"
#include "core/wait.h"

namespace ravo {
namespace {

// An exit with code 2 gives {2, 0} and a death by SIGKILL gives {-1, 9}. Anything else gives the
// default {-1, 0}, which Success() does not count as success.
ExitStatus FromWaitStatus(int status) {
  if (WIFEXITED(status)) return {WEXITSTATUS(status), 0};
  if (WIFSIGNALED(status)) return {-1, WTERMSIG(status)};
  return {};
}

// A descriptor that becomes readable when the child exits, so a wait can
// poll it alongside the context's wake-up; invalid where the system has none.
Fd OpenPidFd(pid_t pid) {
#if defined(SYS_pidfd_open)
  // The pid still names our child here, because the handle is built before anything has waited for
  // it. Where the call fails, the invalid descriptor makes Wait fall back to timed pauses.
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) return Fd(int(fd));
#endif
  return Fd();
}

Error Finished() { return Error::WithPayload("process already finished", ProcessFinished{}); }

class PosixProcess : public Process {
 public:
  PosixProcess(pid_t pid, Fd stdoutRead, Fd stderrRead)
      : pid_(pid), pidFd_(OpenPidFd(pid)), stdout_(std::move(stdoutRead)), stderr_(std::move(stderrRead)) {}

  ~PosixProcess() override {
    std::lock_guard lock(mu_);
    if (status_) return;
    static_cast<void>(SignalLocked(SIGKILL));  // best effort: the child must not outlive its owner
    int status;
    // Blocks until the child is reaped; an interrupted wait is retried, so a stray signal does not
    // leave a zombie.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }

  pid_t Pid() const override { return pid_; }
  Fd TakeStdout() override { return std::move(stdout_); }
  Fd TakeStderr() override { return std::move(stderr_); }

  Status Signal(int signal) override {
    // The lock covers both the status check and the kill, so a TryWait on another thread cannot
    // reap the child in between and free its pid for reuse.
    std::lock_guard lock(mu_);
    return SignalLocked(signal);
  }

  std::optional<ExitStatus> TryWait() override {
    std::lock_guard lock(mu_);
    if (status_) return status_;
    int status = 0;
    pid_t got;
    while ((got = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    // While the child still runs waitpid returns 0, which matches neither branch and leaves
    // status_ empty.
    if (got == pid_) {
      status_ = FromWaitStatus(status);
    } else if (got < 0) {
      // Reaped behind our back (SIGCHLD ignored): gone, how is unknown.
      status_ = ExitStatus{};
    }
    return status_;
  }

  Result<ExitStatus> Wait(const Context& ctx) override {
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
      if (auto status = TryWait()) return *status;
      if (pidFd_) {
        auto ready = WaitForFd(ctx, pidFd_.get(), POLLIN);
        if (!ready) return Unexpected(ready.error());
        // A readable descriptor only tells that the child has exited; the next TryWait collects
        // the status.
        continue;
      }
      // No exit descriptor: look again after a pause that grows to 50 ms.
      if (!ctx.WaitFor(pause)) {
        if (auto err = ctx.Err()) return Unexpected(*err);
      }
      // The pauses run 1, 2, 4, 8, 16, 32 and then 50 ms, so a short-lived child is noticed
      // quickly.
      pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
  }

 private:
  Status SignalLocked(int signal) {
    // Once reaped, the pid may belong to someone else.
    if (status_) return Unexpected(Finished());
    if (::kill(-pid_, signal) == 0) return {};
    if (errno != ESRCH) return Unexpected(SysError("kill", "", errno));
    if (::kill(pid_, signal) == 0) return {};
    if (errno == ESRCH) return Unexpected(Finished());
    return Unexpected(SysError("kill", "", errno));
  }

  const pid_t pid_;
  const Fd pidFd_;
  Fd stdout_, stderr_;
  std::mutex mu_;
  // Empty until the child is reaped, then never changed; guarded by mu_.
  std::optional<ExitStatus> status_;
};

class PosixProcessRunner : public ProcessRunner {
 public:
  Result<std::unique_ptr<Process>> Start(const ProcessLaunch& launch) override {
    std::optional<Pipe> out, err;
    if (launch.pipeStdout) {
      auto p = MakePipe();
      if (!p) return Unexpected(p.error());
      out = std::move(*p);
    }
    if (launch.pipeStderr) {
      auto p = MakePipe();
      if (!p) return Unexpected(p.error());
      err = std::move(*p);
    }
    auto pid = Spawn({.argv = launch.argv,
                      .env = launch.env,
                      .workingDir = launch.workingDir,
                      .stdoutFd = out ? out->write.get() : -1,
                      .stderrFd = err ? err->write.get() : -1,
                      .newProcessGroup = true});
    if (!pid) return Unexpected(pid.error());
    // Our copies of the write ends close here, so the read ends see the end
    // of output when the child's side closes.
    return std::unique_ptr<Process>(
        new PosixProcess(*pid, out ? std::move(out->read) : Fd(), err ? std::move(err->read) : Fd()));
  }

  Status StartDetached(const ProcessLaunch& launch) override {
    auto pid = Spawn({.argv = launch.argv,
                      .env = launch.env,
                      .workingDir = launch.workingDir,
                      .newProcessGroup = true,
                      .detach = true});
    if (!pid) return Unexpected(pid.error());
    return {};
  }
};

}  // namespace

std::string ExitStatus::String() const {
  if (signal == 0) return fmt::format("exit status {}", code);
  std::string name = ::strsignal(signal);
  if (!name.empty()) name[0] = char(std::tolower(static_cast<unsigned char>(name[0])));
  return "signal: " + name;
}

std::shared_ptr<ProcessRunner> NewPosixProcessRunner() { return std::make_shared<PosixProcessRunner>(); }

Result<ExitStatus> StopProcess(Process& process, const std::vector<StopStep>& steps) {
  auto send = [&](int signal) -> Status {
    auto sent = process.Signal(signal);
    // Gone between the look and the signal: what is left is to reap it.
    if (!sent && !sent.error().As<ProcessFinished>()) return sent;
    return {};
  };
  for (const auto& step : steps) {
    if (auto status = process.TryWait()) return *status;
    if (auto s = send(step.signal); !s) return Unexpected(s.error());
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), step.grace);
    CancelScope scope(cancel);
    auto status = process.Wait(ctx);
    // Only an expired grace period leads to the next step; an exit or any other error is returned
    // at once.
    if (status || !status.error().Is(ErrorCode::kDeadlineExceeded)) return status;
  }
  // The child may have exited just after the last grace period ran out. With no steps given, this
  // is the first look at it.
  if (auto status = process.TryWait()) return *status;
  if (auto s = send(SIGKILL); !s) return Unexpected(s.error());
  return process.Wait(Context::Background());
}

}  // namespace ravo
