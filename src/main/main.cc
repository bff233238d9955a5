// Process entry: signals, the root command, exit codes.
#include <fcntl.h>
#include <cerrno>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <pthread.h>

#include <functional>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "commands/analytics.h"
#include "commands/root.h"
#include "commands/warm_up.h"
#include "core/env.h"
#include "core/io.h"
#include "core/process_supervisor.h"
#include "runtime/diagnostic_redaction.h"

namespace {

int signalPipe[2] = {-1, -1};

void OnSignal(int) {
  ravo::MarkInterrupted();
  // Later signals take the default action: a second Ctrl-C ends the process.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGINT, &dfl, nullptr);
  sigaction(SIGTERM, &dfl, nullptr);
  char b = 1;
  [[maybe_unused]] ssize_t n = write(signalPipe[1], &b, 1);
}

// Starts the thread that turns the first SIGINT or SIGTERM into cancelling
// the root context. It first does the one-time start-up work, so that it
// overlaps with the command's own.
bool StartSignalWatcher(std::function<void()> cancel) {
  static std::function<void()> cancelRoot;
  cancelRoot = std::move(cancel);
  if (pipe2(signalPipe, O_CLOEXEC) != 0) return false;
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // The watcher itself never takes the signal, so it lands on a thread that
  // may be blocked in a system call and must be woken by it.
  sigset_t stop, previous;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, &previous);
  // A small stack keeps the thread's start cheap.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t watcher;
  int rc = pthread_create(
      &watcher, &attr,
      [](void*) -> void* {
        ravo::commands::WarmUp();
        char b;
        while (read(signalPipe[0], &b, 1) < 0 && errno == EINTR) {
        }
        cancelRoot();
        return nullptr;
      },
      nullptr);
  pthread_attr_destroy(&attr);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return rc == 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ravo;
  // Our executable also supervises the OpenCode server's process tree.
  if (auto code = RunProcessSupervisorIfAsked(argc, argv)) return *code;
  // Started with a standard stream closed, the next descriptor we open would
  // take its number and be handed to children as their output.
  for (int fd = 0; fd <= 2; ++fd)
    if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      int devNull = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (devNull >= 0 && devNull != fd) close(devNull);
    }
  // Every thread reads this one snapshot of the environment from here on.
  Environment::Capture();
  std::cout << std::unitbuf;
  std::cerr << std::unitbuf;
  // The run's credentials are masked in everything written to standard error.
  std::cerr.rdbuf(new agent::secretMaskingStreambuf(std::cerr.rdbuf()));

  auto [root, cancel] = Context::WithCancel(Context::Background());
  if (!StartSignalWatcher(cancel)) commands::WarmUp();

  commands::Dependencies deps = commands::DefaultDependencies();
  auto command = commands::NewRootCommand(deps);
  std::vector<std::string> args(argv + 1, argv + argc);
  Status result = commands::ExecuteCommand(*command, root, args);

  // After a signal, whatever the command was waiting on was cut short on the
  // user's request: a read that failed with "interrupted system call" is as
  // much a cancellation as a request that ended with the context.
  int code = 0;
  if (!result) {
    if (Interrupted() || (root.Done() && result.error().Is(ErrorCode::kCanceled))) {
      code = 130;
    } else {
      std::cerr << commands::ErrorLine(result.error());
      code = 1;
    }
  }
  command.reset();
  commands::FlushCLIAnalytics();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
  __lsan_do_leak_check();
#endif
  // Best-effort deliveries may still be running: end the process without
  // tearing down library state under them.
  std::_Exit(code);
}
