/*
 * Turns POSIX file calls into Result and Status values whose errors name the operation and the
 * path, and builds atomic replacement, leftover cleanup and inter-process locking on top of them.
 * Failures are mostly phrased by SysError, which also marks a missing file so that callers can
 * branch on the code. A replacement is written to a temporary file beside the target, synced, then
 * renamed over it. RemoveLeftoverTempFiles takes the same kind of pattern and clears temporary
 * files that an interrupted write left behind. FileLock ties a lock to a path and deletes the file
 * while still holding it.
 */
#include "core/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "core/io.h"
#include "core/text.h"

namespace ravo {

// Gives texts such as "open /x: no such file or directory", with the system's reason lowercased to
// fit into a chain of prefixes. Only ENOENT gets a code of its own. Callers pass errno as an
// argument, so it is read before later calls can overwrite it.
Error SysError(std::string_view op, std::string_view path, int errnum) {
  std::string reason = std::strerror(errnum);
  if (!reason.empty()) reason[0] = char(std::tolower(static_cast<unsigned char>(reason[0])));
  std::string text = path.empty() ? fmt::format("{}: {}", op, reason) : fmt::format("{} {}: {}", op, path, reason);
  return Error(std::move(text), errnum == ENOENT ? ErrorCode::kNotExist : ErrorCode::kUnknown);
}

// An empty HOME counts as unset, since Getenv reads both as empty; the user database is then asked
// instead.
Result<std::string> HomeDir() {
  std::string home = Getenv("HOME");
  if (!home.empty()) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return std::string(pw->pw_dir);
  return Fail("$HOME is not defined");
}

// Only "~" itself and paths starting with "~/" are expanded; "~bob/x" comes back unchanged.
Result<std::string> ExpandHome(const std::string& path) {
  if (path != "~" && !path.starts_with("~/")) return path;
  auto home = HomeDir();
  if (!home) return Wrapped("resolve home directory", home.error());
  return path == "~" ? *home : JoinPath(*home, path.substr(2));
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  std::string out(a);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  // The loop above leaves a lone "/" intact, so "/" and "etc" give "/etc", and "/a//" and "b" give
  // "/a/b". Leading slashes in `b` are kept.
  if (out != "/") out += '/';
  out += b;
  return out;
}

// Purely textual: "/etc" gives "/", "name" gives "." and "a/b/" gives "a/b", because a trailing
// slash is not stripped first.
std::string DirName(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

Result<std::string> ReadFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Unexpected(SysError("open", path, errno));
  return ReadAtMost(fd.get(), path, SIZE_MAX);
}

// A directory gets the same wording as a failed read of one.
Error NotRegularFileError(const std::string& path, mode_t mode) {
  if (S_ISDIR(mode)) return SysError("read", path, EISDIR);
  return Error(fmt::format("{} is not a regular file", path));
}

Result<Fd> OpenForInspection(const std::string& path) {
  struct stat st;
  // A failing stat is left to the open below, which reports it as before.
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return Unexpected(NotRegularFileError(path, st.st_mode));
  // O_NONBLOCK keeps the open from hanging if the path has become a FIFO since the stat, and
  // O_NOCTTY keeps a terminal from becoming the controlling one.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Unexpected(SysError("open", path, errno));
  return Fd(fd);
}

Result<std::string> ReadAtMost(int fd, const std::string& path, size_t limit) {
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read cut short by a signal is retried unless Interrupted() returns true; then the EINTR
      // is reported, so a blocked read can be ended.
      if (errno == EINTR && !Interrupted()) continue;
      return Unexpected(SysError("read", path, errno));
    }
    if (n == 0) return data;
    // The data never exceeds `limit`, so the subtraction cannot wrap. With a limit of 10 and 8
    // bytes held, a read of 3 fails because only 2 fit; exactly 10 bytes pass.
    if (size_t(n) > limit - data.size()) return Failf("{} is larger than {} bytes", path, limit);
    data.append(buf, size_t(n));
  }
}

// Creates missing parents first by recursion. A directory that already exists keeps its mode.
Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Unexpected(SysError("mkdir", path, ENOTDIR));
  }
  std::string parent = DirName(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto s = MkdirAll(parent, mode); !s) return s;
  }
  // EEXIST is accepted because another process may create the directory after the stat. It also
  // covers "a/b/", whose parent step has already made "a/b".
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return Unexpected(SysError("mkdir", path, errno));
  return {};
}

// Continues after partial writes and retries each EINTR. On false, part of the data may already
// have been written.
bool WriteFully(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(size_t(n));
  }
  return true;
}

namespace {

// Makes a rename in `dir` durable. File systems that cannot sync a directory
// say so with EINVAL; there is nothing more to do on them.
Status SyncDir(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Unexpected(SysError("open", dir, errno));
  if (::fsync(fd.get()) != 0 && errno != EINVAL && errno != ENOTSUP) return Unexpected(SysError("sync", dir, errno));
  return {};
}

}  // namespace

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode, std::string_view pattern,
                       std::string_view label) {
  return WriteFileAtomic(path, data, mode, pattern,
                         AtomicWriteTexts{fmt::format("create temp {} file", label),
                                          fmt::format("set temp {} permissions", label),
                                          fmt::format("write temp {}", label), fmt::format("sync temp {}", label),
                                          fmt::format("close temp {}", label), fmt::format("rename temp {}", label),
                                          fmt::format("sync {} directory", label),
                                          fmt::format("set {} file permissions", label)});
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode, std::string_view pattern,
                       const AtomicWriteTexts& texts) {
  std::string dir = DirName(path);
  auto star = pattern.find('*');
  std::string prefix(pattern.substr(0, star));
  // The star marks the random part: "cfg-*.tmp" becomes "cfg-XXXXXX.tmp". Without a star the whole
  // pattern is the prefix.
  std::string suffix(star == std::string_view::npos ? "" : pattern.substr(star + 1));
  // mkstemps replaces the six X's before the suffix with random characters.
  std::string tmpl = JoinPath(dir, prefix + "XXXXXX" + suffix);
  int fd = ::mkostemps(tmpl.data(), int(suffix.size()), O_CLOEXEC);
  if (fd < 0) return Wrapped(texts.create, SysError("open", tmpl, errno));
  const std::string tmp = tmpl;
  bool closed = false;
  // Every failure up to the rename goes through here, so the temporary file is removed and the
  // target keeps its old content.
  auto fail = [&](const std::string& step, Error cause) -> Status {
    if (!closed) ::close(fd);
    ::unlink(tmp.c_str());
    return Wrapped(step, cause);
  };
  // The mode is set before any data is written, so the content is never readable under other
  // permissions.
  if (::fchmod(fd, mode) != 0) return fail(texts.secureTemp, SysError("chmod", tmp, errno));
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(texts.write, SysError("write", tmp, errno));
    }
    off += size_t(n);
  }
  // Synced before the rename; otherwise a crash could leave the new name pointing at incomplete
  // data.
  if (::fsync(fd) != 0) return fail(texts.sync, SysError("sync", tmp, errno));
  // Set before the call because a failing close may still have released the descriptor, and `fail`
  // must not close that number again.
  closed = true;
  if (::close(fd) != 0) return fail(texts.close, SysError("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(texts.replace, SysError("rename", tmp, errno));
  // From here on the new content is already in place, so an error no longer means the old file
  // survived.
  if (auto s = SyncDir(dir); !s) return Wrapped(texts.syncDir, s.error());
  if (::chmod(path.c_str(), mode) != 0) return Wrapped(texts.secure, SysError("chmod", path, errno));
  return {};
}

void RemoveLeftoverTempFiles(const std::string& dir, std::string_view pattern, std::chrono::seconds minAge) {
  auto star = pattern.find('*');
  if (star == std::string_view::npos) return;
  std::string_view prefix = pattern.substr(0, star), suffix = pattern.substr(star + 1);
  Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd) return;
  // closedir closes the descriptor it was given, so the listing uses a duplicate and dirFd stays
  // open for the checks and deletions below.
  int listFd = ::fcntl(dirFd.get(), F_DUPFD_CLOEXEC, 0);
  if (listFd < 0) return;
  DIR* entries = ::fdopendir(listFd);
  if (!entries) {
    ::close(listFd);
    return;
  }
  std::vector<std::string> leftovers;
  while (const dirent* e = ::readdir(entries)) {
    std::string_view name = e->d_name;
    // The strict comparison demands at least one character for the star: "cfg-*.tmp" matches
    // "cfg-x.tmp" but not "cfg-.tmp".
    if (name.size() > prefix.size() + suffix.size() && name.starts_with(prefix) && name.ends_with(suffix))
      leftovers.emplace_back(name);
  }
  ::closedir(entries);
  const auto now = std::chrono::system_clock::now();
  for (const auto& name : leftovers) {
    struct stat st;
    // Relative to the directory and without following links: a link named
    // like a temp file is left alone, and so is anything but a plain file.
    if (::fstatat(dirFd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    auto modified = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
    // Recent files are spared, as another process may still be writing them.
    if (now - modified < minAge) continue;
    ::unlinkat(dirFd.get(), name.c_str(), 0);
  }
}

// Polls with a non-blocking flock, reopening the path each round because the name may by then
// refer to a new file. The deadline is checked after an attempt, so a zero timeout still tries
// once.
Result<FileLock> FileLock::Acquire(const std::string& path, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::milliseconds(2);
  for (;;) {
    // No link is followed and nothing but a plain file is locked, so a planted
    // name cannot make us create or lock a file elsewhere.
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd) return Unexpected(SysError("open", path, errno));
    struct stat held;
    if (::fstat(fd.get(), &held) != 0) return Unexpected(SysError("stat", path, errno));
    if (!S_ISREG(held.st_mode)) return Unexpected(NotRegularFileError(path, held.st_mode));
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
      // The previous holder may have deleted the file between our open and
      // our lock; then the lock guards nothing and we start over.
      struct stat current;
      if (::stat(path.c_str(), &current) == 0 && current.st_dev == held.st_dev && current.st_ino == held.st_ino)
        return FileLock(path, std::move(fd));
      continue;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) return Unexpected(SysError("lock", path, errno));
    if (std::chrono::steady_clock::now() >= deadline)
      return Failf("{} is held by another process; retry the command", path);
    std::this_thread::sleep_for(pause);
    // Waits grow 2, 4, 8, 16 and then stay at 25 ms.
    pause = std::min(pause * 2, std::chrono::milliseconds(25));
  }
}

// The descriptor member is destroyed after this body, so the unlink comes before the lock is
// released. An object holding no descriptor deletes nothing.
FileLock::~FileLock() {
  // Deleted while still locked, so no one can lock this file after us.
  if (fd_) ::unlink(path_.c_str());
}

}  // namespace ravo
