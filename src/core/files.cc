#include "core/files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/text.h"

namespace ravo {

Error SysError(std::string_view op, std::string_view path, int errnum) {
  std::string reason = std::strerror(errnum);
  if (!reason.empty()) reason[0] = char(std::tolower(static_cast<unsigned char>(reason[0])));
  std::string text = path.empty() ? fmt::format("{}: {}", op, reason) : fmt::format("{} {}: {}", op, path, reason);
  return Error(std::move(text), errnum == ENOENT ? ErrorCode::kNotExist : ErrorCode::kUnknown);
}

Result<std::string> HomeDir() {
  std::string home = Getenv("HOME");
  if (!home.empty()) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return std::string(pw->pw_dir);
  return Fail("$HOME is not defined");
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  std::string out(a);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (out != "/") out += '/';
  out += b;
  return out;
}

std::string DirName(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Unexpected(SysError("open", path, errno));
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Unexpected(SysError("read", path, e));
    }
    if (n == 0) break;
    data.append(buf, size_t(n));
  }
  ::close(fd);
  return data;
}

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
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return Unexpected(SysError("mkdir", path, errno));
  return {};
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode, std::string_view pattern,
                       std::string_view label) {
  std::string dir = DirName(path);
  auto star = pattern.find('*');
  std::string prefix(pattern.substr(0, star));
  std::string suffix(star == std::string_view::npos ? "" : pattern.substr(star + 1));
  // mkstemps replaces the six X's before the suffix with random characters.
  std::string tmpl = JoinPath(dir, prefix + "XXXXXX" + suffix);
  int fd = ::mkstemps(tmpl.data(), int(suffix.size()));
  if (fd < 0) return Wrapped(fmt::format("create temp {} file", label), SysError("open", tmpl, errno));
  const std::string tmp = tmpl;
  bool closed = false;
  auto fail = [&](std::string step, Error cause) -> Status {
    if (!closed) ::close(fd);
    ::unlink(tmp.c_str());
    return Wrapped(step, cause);
  };
  if (::fchmod(fd, mode) != 0) return fail(fmt::format("set temp {} permissions", label), SysError("chmod", tmp, errno));
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fmt::format("write temp {}", label), SysError("write", tmp, errno));
    }
    off += size_t(n);
  }
  if (::fsync(fd) != 0) return fail(fmt::format("sync temp {}", label), SysError("sync", tmp, errno));
  closed = true;
  if (::close(fd) != 0) return fail(fmt::format("close temp {}", label), SysError("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0)
    return fail(fmt::format("rename temp {}", label), SysError("rename", tmp, errno));
  if (::chmod(path.c_str(), mode) != 0)
    return Wrapped(fmt::format("set {} file permissions", label), SysError("chmod", path, errno));
  return {};
}

}  // namespace ravo
