#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "commands/dependencies.h"
#include "core/io.h"
#include "core/process.h"
#include "core/process_runner.h"
#include "core/process_supervisor.h"
#include "support/error_matchers.h"
#include "support/fake_opencode_program.h"
#include "support/recording_process_runner.h"
#include "support/test_env.h"

namespace ravo {
namespace {

using namespace std::chrono_literals;
using testing::FailsWith;
using testing::FailsWithCode;
using testing::IsOk;

int Reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Runs `argv` with its standard output on a pipe of ours; returns what it wrote.
std::string OutputOf(const std::vector<std::string>& argv) {
  int out[2];
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  auto pid = Spawn({.argv = argv, .stdoutFd = out[1]});
  close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  close(out[0]);
  EXPECT_THAT(pid, IsOk());
  if (pid) Reap(*pid);
  return text;
}

TEST(Spawn, TheChildGetsOnlyTheStreamsItIsHanded) {
  // Descriptors of ours without close-on-exec, as a library may leave them.
  int stray[2];
  ASSERT_EQ(pipe(stray), 0);
  std::string listing = OutputOf({"ls", "-l", "/proc/self/fd"});
  close(stray[0]);
  close(stray[1]);
  // "lrwx------ 1 root root 64 Dec 14 09:19 0 -> /dev/null"; ls's own
  // descriptor on the directory it lists is not one of ours.
  std::map<std::string, std::string> fds;
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) {
    auto arrow = line.find(" -> ");
    if (arrow == std::string::npos || line.compare(arrow + 4, 6, "/proc/") == 0) continue;
    fds[line.substr(line.rfind(' ', arrow - 1) + 1, arrow - line.rfind(' ', arrow - 1) - 1)] = line.substr(arrow + 4);
  }
  ASSERT_EQ(fds.size(), 3u) << listing;
  EXPECT_EQ(fds["0"], "/dev/null");
  EXPECT_TRUE(fds["1"].starts_with("pipe:")) << listing;
  EXPECT_EQ(fds["2"], "/dev/null");
}

TEST(Spawn, ProcessGroupOnRequest) {
  for (bool own : {false, true}) {
    auto pid = Spawn({.argv = {"sleep", "30"}, .newProcessGroup = own});
    ASSERT_THAT(pid, IsOk());
    EXPECT_EQ(getpgid(*pid), own ? *pid : getpgrp());
    kill(*pid, SIGKILL);
    Reap(*pid);
  }
}

// An agent run ignores SIGPIPE so that a closed output is a failed write; an ignored
// signal survives exec, and a program started with it ignored would never
// stop when its reader goes away.
TEST(Spawn, TheChildGetsTheDefaultActionOfSIGPIPEBack) {
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &previous);
  std::string status = OutputOf({"grep", "^SigIgn:", "/proc/self/status"});
  sigaction(SIGPIPE, &previous, nullptr);
  auto hex = status.substr(status.find(':') + 1);
  uint64_t ignored = std::stoull(hex, nullptr, 16);
  EXPECT_EQ(ignored & (uint64_t(1) << (SIGPIPE - 1)), 0u) << status;
}

TEST(Spawn, AProgramThatCannotStartIsAnError) {
  testing::TempDir dir;
  std::ofstream(dir / "plain") << "#!/bin/sh\n";
  chmod((dir / "plain").c_str(), 0644);
  struct Case {
    std::vector<std::string> argv;
    std::string error;
  } cases[] = {
      {{"ravo-no-such-program"}, "exec: \"ravo-no-such-program\": executable file not found in $PATH"},
      {{dir / "plain"}, "exec: " + (dir / "plain") + ": permission denied"},
      {{dir / "missing"}, "exec: " + (dir / "missing") + ": no such file or directory"},
      {{}, "no program to start"},
  };
  for (const auto& c : cases) EXPECT_THAT(Spawn({.argv = c.argv}), FailsWith(c.error));
  EXPECT_THAT(Spawn({.argv = {"true"}, .workingDir = dir / "nope"}),
              FailsWith("chdir " + (dir / "nope") + ": no such file or directory"));
  EXPECT_THAT(Spawn({.argv = {dir / "missing"}, .detach = true}),
              FailsWith("exec: " + (dir / "missing") + ": no such file or directory"));
}

// In a child of the test: a read waiting on a silent pipe while signals keep
// arriving after the stop was requested. Exits 0 when it ends as cancelled.
[[noreturn]] void ReadThroughSignalsAfterStop() {
  struct sigaction sa {};
  sa.sa_handler = [](int) {};  // no SA_RESTART: the read is interrupted
  sigaction(SIGALRM, &sa, nullptr);
  int fds[2];
  if (pipe(fds) != 0) _exit(2);  // the write end stays open: the read waits
  MarkInterrupted();
  itimerval every{{0, 10000}, {0, 10000}};
  setitimer(ITIMER_REAL, &every, nullptr);
  char c;
  auto got = FdReader(fds[0]).Read(&c, 1);
  _exit(!got && got.error().Is(ErrorCode::kCanceled) ? 0 : 1);
}

TEST(FdReader, AReadCutShortAfterTheStopSignalIsACancellation) {
  EXPECT_EXIT(ReadThroughSignalsAfterStop(), ::testing::ExitedWithCode(0), "");
}

// Everything `fd` yields until its end, or what came before `ctx` ended.
std::string ReadToEnd(const Context& ctx, Fd fd) {
  FdReader reader(std::move(fd));
  std::string text;
  char buf[4096];
  for (;;) {
    auto n = reader.Read(ctx, buf, sizeof buf);
    EXPECT_THAT(n, IsOk());
    if (!n || *n == 0) return text;
    text.append(buf, *n);
  }
}

TEST(ProcessRunner, RunsWithTheChosenEnvironmentDirectoryAndPipes) {
  testing::TempDir dir;
  auto runner = NewPosixProcessRunner();
  auto child = runner->Start({.argv = {"sh", "-c", "echo \"$GREETING\"; pwd; echo oops >&2; exit 3"},
                              .env = std::vector<std::string>{"GREETING=hello there", "PATH=/usr/bin:/bin"},
                              .workingDir = dir.path(),
                              .pipeStdout = true,
                              .pipeStderr = true});
  ASSERT_THAT(child, IsOk());
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
  CancelScope scope(cancel);
  EXPECT_EQ(ReadToEnd(ctx, (*child)->TakeStdout()), "hello there\n" + dir.path() + "\n");
  EXPECT_EQ(ReadToEnd(ctx, (*child)->TakeStderr()), "oops\n");
  EXPECT_FALSE((*child)->TakeStdout().valid());  // taken once
  auto status = (*child)->Wait(ctx);
  ASSERT_THAT(status, IsOk());
  EXPECT_EQ(status->String(), "exit status 3");
  EXPECT_EQ((*child)->Wait(ctx)->code, 3);  // the same answer again
  EXPECT_THAT((*child)->Signal(SIGTERM), FailsWith("process already finished"));
  EXPECT_THAT((*child)->Signal(SIGTERM), testing::FailsWithPayload<ProcessFinished>(::testing::_));
}

TEST(ProcessRunner, SignallingTheGroupEndsTheChildAndItsChildren) {
  auto runner = NewPosixProcessRunner();
  // The shell starts a grandchild that shares its output pipe and reports
  // its pid; the pipe ends only when both are gone.
  auto child = runner->Start({.argv = {"sh", "-c", "sleep 60 & echo $!; wait"}, .pipeStdout = true});
  ASSERT_THAT(child, IsOk());
  EXPECT_EQ(getpgid((*child)->Pid()), (*child)->Pid());
  FdReader out((*child)->TakeStdout());
  LineReader lines(out);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
  CancelScope scope(cancel);
  auto pidLine = lines.ReadLine(ctx, 64);
  ASSERT_THAT(pidLine, IsOk());
  ASSERT_EQ(pidLine->kind, Line::Kind::kLine);
  EXPECT_EQ(getpgid(std::stoi(pidLine->text)), (*child)->Pid());

  // A wait under a context that ends leaves the child running.
  auto [shortCtx, shortCancel] = Context::WithTimeout(Context::Background(), 50ms);
  CancelScope shortScope(shortCancel);
  EXPECT_THAT((*child)->Wait(shortCtx), FailsWithCode(ErrorCode::kDeadlineExceeded, ::testing::_));
  EXPECT_FALSE((*child)->TryWait());

  ASSERT_THAT((*child)->Signal(SIGTERM), IsOk());
  auto status = (*child)->Wait(ctx);
  ASSERT_THAT(status, IsOk());
  EXPECT_EQ(status->String(), "signal: terminated");
  auto end = lines.ReadLine(ctx, 64);  // the grandchild is gone too
  ASSERT_THAT(end, IsOk());
  EXPECT_EQ(end->kind, Line::Kind::kEndOfInput);
}

TEST(ProcessRunner, AWaitEndsWhenItsContextIsCancelled) {
  auto runner = NewPosixProcessRunner();
  auto child = runner->Start({.argv = {"sleep", "60"}});
  ASSERT_THAT(child, IsOk());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(30ms);
    cancel();
  });
  EXPECT_THAT((*child)->Wait(ctx), FailsWithCode(ErrorCode::kCanceled, "context canceled"));
  canceller.join();
  // Dropping the handle kills and reaps the child.
  pid_t pid = (*child)->Pid();
  child->reset();
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(StopProcess, EscalatesFromInterruptToKill) {
  auto runner = NewPosixProcessRunner();
  struct Case {
    const char* script;
    std::string ended;
  } cases[] = {
      // exec: the shell waiting on a child may outlive an interrupt by a race
      // of its own; the process that gets the signal is the one measured.
      {"echo ready; exec sleep 60", "signal: interrupt"},
      {"trap '' INT; echo ready; while :; do sleep 0.05; done", "signal: terminated"},
      {"trap '' INT TERM; echo ready; while :; do sleep 0.05; done", "signal: killed"},
      {"echo ready", "exit status 0"},
  };
  for (const auto& c : cases) {
    auto child = runner->Start({.argv = {"sh", "-c", c.script}, .pipeStdout = true});
    ASSERT_THAT(child, IsOk());
    FdReader out((*child)->TakeStdout());
    LineReader lines(out);
    ASSERT_EQ(lines.ReadLine(Context::Background(), 64)->text, "ready");  // the traps are set
    if (std::string(c.script) == "echo ready") {
      ASSERT_THAT((*child)->Wait(Context::Background()), IsOk());
    }
    // Graces long enough for a loaded machine to deliver and act on each signal.
    auto status = StopProcess(**child, {{SIGINT, 3000ms}, {SIGTERM, 3000ms}});
    ASSERT_THAT(status, IsOk()) << c.script;
    EXPECT_EQ(status->String(), c.ended) << c.script;
  }
}

TEST(ProcessRunner, ADetachedChildIsNeverOursToReap) {
  testing::TempDir dir;
  std::string out = dir / "fds";
  auto runner = NewPosixProcessRunner();
  // The shell records its own descriptors, then renames the record into place.
  ASSERT_THAT(runner->StartDetached({.argv = {"sh", "-c", "ls -l /proc/$$/fd > '" + out + ".tmp'; mv '" + out +
                                                            ".tmp' '" + out + "'"}}),
              IsOk());
  int status;
  EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);  // no child of ours, not even a zombie
  EXPECT_EQ(errno, ECHILD);
  std::string listing;
  for (int i = 0; i < 500 && listing.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    std::ifstream in(out);
    listing.assign(std::istreambuf_iterator<char>(in), {});
  }
  int descriptors = 0;
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) {
    auto arrow = line.find(" -> ");
    // The shell's own redirection of the listing is not something we gave it.
    if (arrow == std::string::npos || line.ends_with(out + ".tmp")) continue;
    ++descriptors;
    EXPECT_EQ(line.substr(arrow + 4), "/dev/null") << listing;
  }
  EXPECT_EQ(descriptors, 3) << listing;
}

// ---- children whose whole tree is ours ----

// A tree as OpenCode makes one: a tool in a session (so a group) of its
// own, and one whose parent has exited, left to whoever adopts orphans.
std::string TreeScript(const testing::TempDir& dir, const std::string& orphan, const std::string& ownGroup,
                       const std::string& rest) {
  std::string path = dir / "tree";
  std::ofstream(path) << "#!/bin/sh\n" << rest.substr(0, rest.find('|')) << "( setsid sleep " << orphan
                      << " & )\nsetsid sleep " << ownGroup << " &\necho started\n"
                      << rest.substr(rest.find('|') + 1);
  chmod(path.c_str(), 0755);
  return path;
}

// Waits until every one of `args` names a live process.
bool AllRunning(const std::vector<std::string>& args) {
  for (int i = 0; i < 500; ++i) {
    bool all = true;
    for (const auto& a : args) all = all && !testing::LiveProcessesWithArg(a).empty();
    if (all) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(SupervisedProcess, TheWholeTreeEndsWithTheChildWhateverItsGroups) {
  testing::TempDir dir;
  const std::string orphan = testing::UniqueSleepSeconds(), ownGroup = testing::UniqueSleepSeconds();
  auto runner = NewPosixProcessRunner();
  auto child = runner->Start({.argv = {TreeScript(dir, orphan, ownGroup, "|sleep 0.3\nexit 3\n")}, .ownTree = true});
  ASSERT_THAT(child, IsOk());
  ASSERT_TRUE(AllRunning({orphan, ownGroup}));
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
  CancelScope scope(cancel);
  auto status = (*child)->Wait(ctx);
  ASSERT_THAT(status, IsOk());
  EXPECT_EQ(status->String(), "exit status 3");  // the program's own status
  EXPECT_THAT(testing::LiveProcessesWithArg(orphan), ::testing::IsEmpty());
  EXPECT_THAT(testing::LiveProcessesWithArg(ownGroup), ::testing::IsEmpty());
}

TEST(SupervisedProcess, AKillEndsEveryGroupOfTheTree) {
  testing::TempDir dir;
  const std::string orphan = testing::UniqueSleepSeconds(), ownGroup = testing::UniqueSleepSeconds();
  auto runner = NewPosixProcessRunner();
  auto child = runner->Start({.argv = {TreeScript(dir, orphan, ownGroup, "|exec sleep 1000\n")}, .ownTree = true});
  ASSERT_THAT(child, IsOk());
  ASSERT_TRUE(AllRunning({orphan, ownGroup}));
  EXPECT_EQ(getpgid((*child)->Pid()), (*child)->Pid());
  ASSERT_THAT((*child)->Signal(SIGKILL), IsOk());
  auto status = (*child)->Wait(Context::Background());
  ASSERT_THAT(status, IsOk());
  EXPECT_EQ(status->String(), "signal: killed");
  EXPECT_THAT(testing::LiveProcessesWithArg(orphan), ::testing::IsEmpty());
  EXPECT_THAT(testing::LiveProcessesWithArg(ownGroup), ::testing::IsEmpty());
}

// We stand for a parent that was killed: the supervisor reads the end of
// its socket. The program ignores SIGTERM, so it is killed after its grace.
TEST(SupervisedProcess, OurDeathEndsTheTreeAndRemovesTheChildsDirectory) {
  testing::TempDir dir;
  const std::string home = dir / "home";
  ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
  std::ofstream(home + "/native.so") << "x";
  const std::string orphan = testing::UniqueSleepSeconds(), ownGroup = testing::UniqueSleepSeconds();
  std::string script = TreeScript(dir, orphan, ownGroup, "trap '' TERM\n|exec sleep 1000\n");
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  auto self = SelfExecutablePath();
  ASSERT_THAT(self, IsOk());
  auto pid = Spawn({.argv = {*self, kProcessSupervisorArg, home, script}, .stdinFd = sv[1], .newProcessGroup = true});
  close(sv[1]);
  ASSERT_THAT(pid, IsOk());
  char started[16] = {};
  ASSERT_GT(read(sv[0], started, sizeof started - 1), 0);
  EXPECT_STREQ(started, "started\n");
  ASSERT_TRUE(AllRunning({orphan, ownGroup}));
  close(sv[0]);
  int status = Reap(*pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_THAT(testing::LiveProcessesWithArg(orphan), ::testing::IsEmpty());
  EXPECT_THAT(testing::LiveProcessesWithArg(ownGroup), ::testing::IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(home));
}

// The supervisor's argument on a command line of anyone's (a user, a host)
// must not make our executable remove the directory it names: the mode
// needs a socket that the parent made. The tests that follow the
// argument only make the test binary run none if the mode is refused.
TEST(SupervisedProcess, OnlyItsParentsSocketMakesTheExecutableASupervisor) {
  testing::TempDir dir;
  auto self = SelfExecutablePath();
  ASSERT_THAT(self, IsOk());
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  int pipeFds[2];
  ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
  close(pipeFds[1]);
  struct Case {
    std::string name;
    std::vector<std::string> argv;
    int stdinFd;
  };
  const std::string sh = "\"$0\" \"$@\"; exit $?";  // sh stays the parent, the socket is ours
  const std::vector<Case> cases = {
      {"no input", {*self}, -1},
      {"a pipe", {*self}, pipeFds[0]},
      {"a socket its parent did not make", {"/bin/sh", "-c", sh, *self}, sv[1]},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string victim = dir / ("victim-" + std::to_string(&c - cases.data()));
    ASSERT_EQ(mkdir(victim.c_str(), 0700), 0);
    std::vector<std::string> argv = c.argv;
    for (const char* a : {kProcessSupervisorArg, "", "/bin/true", "--gtest_filter=-*"}) argv.push_back(a);
    argv[argv.size() - 3] = victim;
    auto pid = Spawn({.argv = argv, .stdinFd = c.stdinFd});
    ASSERT_THAT(pid, IsOk());
    Reap(*pid);
    EXPECT_TRUE(std::filesystem::exists(victim));
  }
  close(sv[0]);
  close(sv[1]);
  close(pipeFds[0]);
}

TEST(SupervisedProcess, AProgramThatCannotStartIsAnErrorAtStart) {
  testing::TempDir dir;
  std::ofstream(dir / "plain") << "#!/bin/sh\n";
  chmod((dir / "plain").c_str(), 0644);
  auto runner = NewPosixProcessRunner();
  EXPECT_THAT(runner->Start({.argv = {dir / "plain"}, .ownTree = true}),
              FailsWith("exec: " + (dir / "plain") + ": permission denied"));
  EXPECT_THAT(runner->Start({.argv = {"ravo-no-such-program"}, .ownTree = true}),
              FailsWith("exec: \"ravo-no-such-program\": executable file not found in $PATH"));
  EXPECT_THAT(runner->Start({.argv = {"true"}, .workingDir = dir / "nope", .ownTree = true}),
              FailsWith("chdir " + (dir / "nope") + ": no such file or directory"));
}

TEST(OpenBrowser, StartsTheSystemOpenerDetachedForWebAddressesOnly) {
  testing::RecordingProcessRunner runner;
  ASSERT_THAT(commands::defaultOpenBrowser(runner, "https://zuv.example/activate?code=A-1"), IsOk());
  ASSERT_EQ(runner.Detached().size(), 1u);
  EXPECT_EQ(runner.Detached()[0].argv, (std::vector<std::string>{"xdg-open", "https://zuv.example/activate?code=A-1"}));
  EXPECT_FALSE(runner.Detached()[0].env);
  EXPECT_TRUE(runner.Started().empty());

  for (const char* refused : {"file:///etc/passwd", "-a", "zuv.example/activate", "https://"})
    EXPECT_THAT(commands::defaultOpenBrowser(runner, refused),
                FailsWith("open browser: refusing to open a URL that is not an absolute http(s) URL"))
        << refused;
  EXPECT_EQ(runner.Detached().size(), 1u);

  runner.FailWith(Error("exec: \"xdg-open\": executable file not found in $PATH"));
  EXPECT_THAT(commands::defaultOpenBrowser(runner, "https://zuv.example/"),
              FailsWith("open browser: exec: \"xdg-open\": executable file not found in $PATH"));
}

}  // namespace
}  // namespace ravo
