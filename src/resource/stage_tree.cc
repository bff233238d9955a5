#include "resource/stage_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/files.h"

namespace ravo::resource {
namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The parent of `rel` and its last name ("" and `rel` at the top).
std::pair<std::string_view, std::string_view> SplitLast(std::string_view rel) {
  auto slash = rel.rfind('/');
  if (slash == std::string_view::npos) return {{}, rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

// Why `name` in `dirFd` could not be opened as a directory.
Error NotADirectory(int dirFd, const std::string& name, const std::string& path, int openErrno) {
  struct stat st;
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    return Error(fmt::format("unsafe path escapes destination: {} is a symbolic link", path));
  return SysError("open", path, openErrno);
}

}  // namespace

Result<StageTree> StageTree::Open(const std::string& root) {
  Fd fd(::open(root.c_str(), kDirFlags));
  if (!fd) return Unexpected(SysError("open", root, errno));
  return StageTree(root, std::move(fd));
}

Result<Fd> StageTree::OpenDir(std::string_view rel, bool create) const {
  RAVO_ASSIGN_OR_RETURN(Fd dir, walk(rel, create));
  if (dir) return dir;
  Fd root(::openat(fd_.get(), ".", kDirFlags));
  if (!root) return Unexpected(SysError("open", root_, errno));
  return root;
}

// The directory `rel`, or no descriptor at all for the root itself (the
// caller uses fd_), which saves a system call for every top-level file.
// Directories are usually there already: opened first, made only when missing.
Result<Fd> StageTree::walk(std::string_view rel, bool create) const {
  Fd dir;
  size_t at = 0;
  while (at < rel.size()) {
    size_t slash = rel.find('/', at);
    if (slash == std::string_view::npos) slash = rel.size();
    std::string name(rel.substr(at, slash - at));
    at = slash + 1;
    if (name.empty() || name == ".") continue;
    int parent = dir ? dir.get() : fd_.get();
    auto path = [&] { return root_ + "/" + std::string(rel.substr(0, slash)); };
    if (name == "..") return Unexpected(Error(fmt::format("unsafe path escapes destination: {}", path())));
    Fd next(::openat(parent, name.c_str(), kDirFlags));
    if (!next && errno == ENOENT && create) {
      if (::mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST)
        return Unexpected(SysError("mkdir", path(), errno));
      next = Fd(::openat(parent, name.c_str(), kDirFlags));
    }
    if (!next) return Unexpected(NotADirectory(parent, name, path(), errno));
    dir = std::move(next);
  }
  return dir;
}

Status StageTree::MakeLink(std::string_view rel, const std::string& target) const {
  auto [parent, name] = SplitLast(rel);
  RAVO_ASSIGN_OR_RETURN(Fd dir, walk(parent, true));
  if (::symlinkat(target.c_str(), dir ? dir.get() : fd_.get(), std::string(name).c_str()) != 0)
    return Unexpected(SysError("symlink", root_ + "/" + std::string(rel), errno));
  return {};
}

Result<Fd> StageTree::CreateFile(std::string_view rel) const {
  auto [parent, nameView] = SplitLast(rel);
  std::string name(nameView);
  RAVO_ASSIGN_OR_RETURN(Fd parentDir, walk(parent, true));
  int dir = parentDir ? parentDir.get() : fd_.get();
  // Staged targets are almost always new: try the exclusive create first and
  // remove what is in the way only when something is.
  auto create = [&] {
    return Fd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  };
  Fd out = create();
  if (!out && errno == EEXIST) {
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT)
      return Unexpected(SysError("remove", root_ + "/" + std::string(rel), errno));
    out = create();
  }
  if (!out) return Unexpected(SysError("create", root_ + "/" + std::string(rel), errno));
  return out;
}

void StageTree::Remove(std::string_view rel) const {
  auto [parent, name] = SplitLast(rel);
  if (auto dir = walk(parent, false)) ::unlinkat(*dir ? dir->get() : fd_.get(), std::string(name).c_str(), 0);
}

}  // namespace ravo::resource
