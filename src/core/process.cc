#include "core/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <thread>

#include "core/files.h"
#include "core/text.h"

extern char** environ;

namespace ravo {
namespace {

// Closes every descriptor from `from` up, except `keep`. Runs in a forked
// child, so only async-signal-safe calls.
void CloseDescriptorsFrom(int from, int keep, int maxFd) {
#if defined(SYS_close_range)
  bool ok = true;
  if (keep > from) ok = syscall(SYS_close_range, unsigned(from), unsigned(keep - 1), 0u) == 0;
  if (ok && syscall(SYS_close_range, unsigned(keep + 1), ~0u, 0u) == 0) return;
#endif
  for (int fd = from; fd < maxFd; ++fd)
    if (fd != keep) ::close(fd);
}

// Everything the child needs, prepared before fork: between fork and exec
// the child may only make async-signal-safe calls (no allocation, no locks).
struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  int streams[3];
  bool newProcessGroup;
  int errorFd;  // the child writes its errno here when it cannot exec
  int maxFd;
};

[[noreturn]] void RunChild(const ChildPlan& plan) {
  auto fail = [&](int err) {
    [[maybe_unused]] ssize_t n = ::write(plan.errorFd, &err, sizeof err);
    ::_exit(127);
  };
  // Our own handlers must not run here: a Ctrl-C now would cancel the parent
  // through its signal pipe. Signals stay blocked until just before exec.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGINT, &dfl, nullptr);
  ::sigaction(SIGTERM, &dfl, nullptr);
  if (plan.newProcessGroup && ::setpgid(0, 0) != 0) fail(errno);
  // Lift the streams above 2 first, so that one of them sitting on 0..2
  // (a parent started without a stdin) is not overwritten by another.
  int lifted[3];
  for (int i = 0; i < 3; ++i)
    if ((lifted[i] = ::fcntl(plan.streams[i], F_DUPFD_CLOEXEC, 3)) < 0) fail(errno);
  for (int i = 0; i < 3; ++i)
    if (::dup2(lifted[i], i) < 0) fail(errno);
  CloseDescriptorsFrom(3, plan.errorFd, plan.maxFd);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.path, plan.argv, plan.envp);
  fail(errno);
}

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  std::string path = Getenv("PATH");
  for (size_t start = 0; !path.empty() && start <= path.size();) {
    size_t colon = path.find(':', start);
    std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    std::string candidate = JoinPath(dir.empty() ? "." : dir, name);
    if (IsExecutableFile(candidate)) return candidate;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return Failf("exec: {}: executable file not found in $PATH", Quote(name));
}

// Owns a descriptor for the length of a call.
struct ScopedFd {
  int fd = -1;
  ~ScopedFd() {
    if (fd >= 0) ::close(fd);
  }
};

int MaxDescriptor() {
  long n = ::sysconf(_SC_OPEN_MAX);
  return n <= 0 || n > (1 << 20) ? (1 << 20) : int(n);
}

}  // namespace

Result<pid_t> Spawn(const SpawnOptions& options) {
  if (options.argv.empty()) return Fail("no program to start");
  auto path = LookPath(options.argv[0]);
  if (!path) return Unexpected(path.error());
  std::vector<char*> argv;
  for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  ScopedFd devNull{::open("/dev/null", O_RDWR | O_CLOEXEC)};
  if (devNull.fd < 0) return Unexpected(SysError("open", "/dev/null", errno));
  int errorPipe[2];
  if (::pipe2(errorPipe, O_CLOEXEC) != 0) return Unexpected(SysError("pipe", "", errno));
  ScopedFd errorRead{errorPipe[0]};
  ScopedFd errorWrite{errorPipe[1]};

  auto stream = [&](int fd) { return fd >= 0 ? fd : devNull.fd; };
  ChildPlan plan{path->c_str(),
                 argv.data(),
                 environ,
                 {stream(options.stdinFd), stream(options.stdoutFd), stream(options.stderrFd)},
                 options.newProcessGroup,
                 errorPipe[1],
                 MaxDescriptor()};

  // The child starts with every signal blocked and unblocks them only once
  // our handlers are gone.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  pid_t pid = ::fork();
  if (pid == 0) RunChild(plan);
  int forkErr = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return Unexpected(SysError("fork", "", forkErr));
  // Both sides set the group, so it exists whichever runs first.
  if (options.newProcessGroup) ::setpgid(pid, pid);

  ::close(errorWrite.fd);
  errorWrite.fd = -1;
  int childErr = 0;
  ssize_t got;
  do got = ::read(errorRead.fd, &childErr, sizeof childErr);
  while (got < 0 && errno == EINTR);
  if (got == ssize_t(sizeof childErr)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Unexpected(SysError("exec:", options.argv[0], childErr));
  }
  return pid;
}

Status StartDetached(const std::vector<std::string>& argv) {
  auto pid = Spawn({.argv = argv, .newProcessGroup = true});
  if (!pid) return Unexpected(pid.error());
  std::thread([pid = *pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace ravo
