#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "core/io.h"
#include "core/process.h"
#include "support/test_env.h"

namespace ravo {
namespace {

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
  EXPECT_TRUE(pid) << pid.error().Message();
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
    ASSERT_TRUE(pid) << pid.error().Message();
    EXPECT_EQ(getpgid(*pid), own ? *pid : getpgrp());
    kill(*pid, SIGKILL);
    Reap(*pid);
  }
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
  for (const auto& c : cases) {
    auto pid = Spawn({.argv = c.argv});
    ASSERT_FALSE(pid);
    EXPECT_EQ(pid.error().Message(), c.error);
  }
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

}  // namespace
}  // namespace ravo
