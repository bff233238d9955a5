#include "core/process_supervisor.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/prctl.h>
#elif defined(__APPLE__)
#include <mach-o/dyld.h>
#include <sys/proc.h>
#include <sys/sysctl.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include "core/files.h"
#include "core/process.h"

namespace ravo {
namespace {

using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

#if defined(__linux__) && defined(PR_SET_CHILD_SUBREAPER)
constexpr bool kSubreaper = true;
#else
constexpr bool kSubreaper = false;
#endif

// After we are gone, how long the program gets to stop on SIGTERM (OpenCode
// then closes its database) before the whole tree is killed.
constexpr auto kOrphanGrace = 1000ms;
// How long killing the tree and reaping it may take at most.
constexpr auto kEndTreeLimit = 3000ms;

struct processEntry {
  pid_t pid;
  pid_t ppid;
  bool zombie;
};

std::vector<processEntry> processTable() {
  std::vector<processEntry> out;
#if defined(__APPLE__)
  int mib[3] = {CTL_KERN, KERN_PROC, KERN_PROC_ALL};
  for (int attempt = 0; attempt < 4; ++attempt) {
    size_t size = 0;
    if (::sysctl(mib, 3, nullptr, &size, nullptr, 0) != 0) return out;
    std::vector<kinfo_proc> procs(size / sizeof(kinfo_proc) + 32);
    size = procs.size() * sizeof(kinfo_proc);
    if (::sysctl(mib, 3, procs.data(), &size, nullptr, 0) != 0) {
      if (errno == ENOMEM) continue;  // the table grew between the two calls
      return out;
    }
    procs.resize(size / sizeof(kinfo_proc));
    for (const kinfo_proc& p : procs) out.push_back({p.kp_proc.p_pid, p.kp_eproc.e_ppid, p.kp_proc.p_stat == SZOMB});
    return out;
  }
#else
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    char path[64], buf[512];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    buf[n] = '\0';
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
    const char* close = std::strrchr(buf, ')');
    char state = 0;
    int ppid = 0;
    if (close && std::sscanf(close + 1, " %c %d", &state, &ppid) == 2) out.push_back({pid_t(pid), ppid, state == 'Z'});
  }
  ::closedir(proc);
#endif
  return out;
}

int wakePipe[2] = {-1, -1};

void onSignal(int signal) {
  int saved = errno;
  char b = char(signal);
  [[maybe_unused]] ssize_t n = ::write(wakePipe[1], &b, 1);
  errno = saved;
}

class supervisor {
 public:
  supervisor(int control, std::string orphanDir) : control_(control), orphanDir_(std::move(orphanDir)) {}

  int Run(const std::vector<std::string>& argv) {
    const pid_t parent = ::getppid();
#if defined(__linux__) && defined(PR_SET_CHILD_SUBREAPER)
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
#endif
    if (::pipe(wakePipe) != 0) return report(std::string("pipe: ") + std::strerror(errno)), 127;
    for (int fd : wakePipe) {
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      ::fcntl(fd, F_SETFL, O_NONBLOCK);
    }
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGCHLD, SIGINT, SIGTERM, SIGHUP}) ::sigaction(s, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    auto started = Spawn({.argv = argv, .stdoutFd = STDOUT_FILENO, .stderrFd = STDERR_FILENO});
    if (!started) {
      report(started.error().Message());
      return 127;
    }
    child_ = *started;
    report(kSupervisorStarted);

    bool parentGone = false;
    for (bool watching = true; watching;) {
      reap();
      if (childStatus_) break;
      pollfd fds[2] = {{wakePipe[0], POLLIN, 0}, {control_, POLLIN, 0}};
      int ready = ::poll(fds, 2, kSubreaper ? -1 : 250);
      if (ready < 0 && errno != EINTR) break;
      if (fds[0].revents & POLLIN) forwardSignals();
      if (fds[1].revents) {
        char b = 0;
        ssize_t n = ::read(control_, &b, 1);
        if (n == 1) {
          if (b == kSupervisorKillNow) watching = false;
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
          parentGone = true;
          watching = false;
        }
      }
      if (!kSubreaper) rememberGroups();
    }

    if (parentGone && !childStatus_) {
      // We were killed: the program may still stop in its own way first.
      signalTree(SIGTERM);
      const auto until = SteadyClock::now() + kOrphanGrace;
      while (!childStatus_ && SteadyClock::now() < until) {
        pollfd wake{wakePipe[0], POLLIN, 0};
        ::poll(&wake, 1, 20);
        drainWakePipe();
        reap();
      }
    }
    endTree();
    if (!parentGone) parentGone = controlClosed() || ::getppid() != parent;
    if (parentGone && !orphanDir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(orphanDir_, ec);
    }
    return mirror();
  }

 private:
  void report(const std::string& text) {
    std::string line = text;
    for (char& c : line)
      if (c == '\n' || c == '\r') c = ' ';
    line += '\n';
    [[maybe_unused]] ssize_t n = ::write(control_, line.data(), line.size());
  }

  std::string drainWakePipe() {
    std::string got;
    char buf[64];
    for (ssize_t n; (n = ::read(wakePipe[0], buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
    return got;
  }

  // A signal sent to us alone goes on to the program (one sent to the group
  // reaches it anyway; a second copy changes nothing).
  void forwardSignals() {
    for (char s : drainWakePipe())
      if (s != SIGCHLD && !childStatus_) ::kill(child_, s);
  }

  void reap() {
    int status = 0;
    for (pid_t got; (got = ::waitpid(-1, &status, WNOHANG)) > 0;)
      if (got == child_) childStatus_ = status;
  }

  void signalTree(int signal) {
    for (const DescendantProcess& d : DescendantProcesses(::getpid()))
      if (!d.zombie) ::kill(d.pid, signal);
  }

  // Without a subreaper an orphan leaves our tree for init: what we can
  // still reach then is the process groups we saw it in.
  void rememberGroups() {
    const pid_t own = ::getpgrp();
    for (const DescendantProcess& d : DescendantProcesses(::getpid())) {
      pid_t group = ::getpgid(d.pid);
      if (group > 1 && group != own) groups_.insert(group);
    }
  }

  // Kills every descendant until none is left and all are reaped.
  void endTree() {
    const auto until = SteadyClock::now() + kEndTreeLimit;
    for (;;) {
      reap();
      auto left = DescendantProcesses(::getpid());
      for (const DescendantProcess& d : left)
        if (!d.zombie) ::kill(d.pid, SIGKILL);
      if (left.empty() || SteadyClock::now() >= until) break;
      pollfd wake{wakePipe[0], POLLIN, 0};
      ::poll(&wake, 1, 5);
      drainWakePipe();
    }
    for (pid_t group : groups_) ::kill(-group, SIGKILL);
    if (!childStatus_) {
      int status = 0;
      if (::waitpid(child_, &status, WNOHANG) == child_) childStatus_ = status;
    }
  }

  bool controlClosed() {
    pollfd p{control_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char b;
    return ::read(control_, &b, 1) == 0;
  }

  // Ends as the program ended: its exit code, or its signal.
  int mirror() {
    if (!childStatus_) return 1;
    int status = *childStatus_;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (!WIFSIGNALED(status)) return 1;
    int signal = WTERMSIG(status);
    struct rlimit noCore {0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(signal, &dfl, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal);
    return 128 + signal;
  }

  const int control_;
  const std::string orphanDir_;
  pid_t child_ = -1;
  std::optional<int> childStatus_;
  std::set<pid_t> groups_;
};

}  // namespace

std::vector<DescendantProcess> DescendantProcesses(pid_t root) {
  std::multimap<pid_t, const processEntry*> children;
  auto table = processTable();
  for (const processEntry& e : table) children.emplace(e.ppid, &e);
  std::vector<DescendantProcess> out;
  std::vector<pid_t> todo{root};
  std::set<pid_t> seen{root};
  while (!todo.empty()) {
    pid_t parent = todo.back();
    todo.pop_back();
    auto [first, last] = children.equal_range(parent);
    for (auto it = first; it != last; ++it) {
      if (!seen.insert(it->second->pid).second) continue;
      out.push_back({it->second->pid, it->second->zombie});
      todo.push_back(it->second->pid);
    }
  }
  return out;
}

Result<std::string> SelfExecutablePath() {
#if defined(__APPLE__)
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string path(size, '\0');
  if (_NSGetExecutablePath(path.data(), &size) != 0) return Fail("own executable path is unknown");
  path.resize(std::strlen(path.c_str()));
  return path;
#else
  // The running image itself, even if its file has been replaced since.
  struct stat st;
  if (::stat("/proc/self/exe", &st) != 0) return Unexpected(SysError("stat", "/proc/self/exe", errno));
  return std::string("/proc/self/exe");
#endif
}

namespace {

// Whether `fd` is a socket whose other end our parent made: what only a
// runner of ours hands a supervisor. The argument alone is not enough: a
// user's command line or a host could pass it, and the supervisor removes
// the directory it names once its input ends.
bool controlSocketFromParent(int fd) {
  int type = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return false;
  sockaddr_storage addr{};
  len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.ss_family != AF_UNIX) return false;
  uid_t uid = 0;
  pid_t peer = 0;
#if defined(SO_PEERCRED)
  ucred cred{};
  len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  uid = cred.uid;
  peer = cred.pid;
#elif defined(__APPLE__)
  gid_t gid = 0;
  if (::getpeereid(fd, &uid, &gid) != 0) return false;
  len = sizeof peer;
  if (::getsockopt(fd, SOL_LOCAL, LOCAL_PEERPID, &peer, &len) != 0) return false;
#else
  return false;
#endif
  if (uid != ::geteuid()) return false;
  return peer > 0 && peer == ::getppid();
}

}  // namespace

std::optional<int> RunProcessSupervisorIfAsked(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], kProcessSupervisorArg) != 0) return std::nullopt;
  // Anything else is an ordinary command line, refused by the parser.
  if (!controlSocketFromParent(STDIN_FILENO)) return std::nullopt;
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s %s ORPHAN-DIR PROGRAM [ARG...]\n", argv[0], kProcessSupervisorArg);
    return 2;
  }
  std::vector<std::string> program(argv + 3, argv + argc);
  return supervisor(STDIN_FILENO, argv[2]).Run(program);
}

}  // namespace ravo
