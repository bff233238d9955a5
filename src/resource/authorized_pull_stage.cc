#include "resource/authorized_pull_stage.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "core/files.h"
#include "core/random.h"
#include "core/text.h"

namespace ravo::resource {
namespace {

constexpr const char* kCleanupInfix = ".cleanup-";
constexpr size_t kCleanupSuffixBytes = 8;
constexpr int kReserveAttempts = 16;

std::string BaseOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

bool IsRealDirectory(const struct stat& st) { return S_ISDIR(st.st_mode); }  // lstat never reports a link as one

Result<std::string> ResolveLinks(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return Unexpected(SysError("realpath", path, errno));
  std::string out(resolved);
  std::free(resolved);
  return out;
}

Fd OpenDirectoryAt(int parentFd, const std::string& name) {
  return Fd(::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The names in the open directory `dirFd`, "." and ".." left out; at most
// `limit` of them are collected.
Result<std::vector<std::string>> ListNames(int dirFd, const std::string& path, size_t limit = SIZE_MAX) {
  int listFd = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (listFd < 0) return Unexpected(SysError("open", path, errno));
  DIR* dir = ::fdopendir(listFd);
  if (!dir) {
    int err = errno;
    ::close(listFd);
    return Unexpected(SysError("open", path, err));
  }
  ::rewinddir(dir);  // the descriptor's offset is shared with every duplicate
  std::vector<std::string> names;
  errno = 0;
  while (names.size() < limit) {
    const dirent* entry = ::readdir(dir);
    if (!entry) break;
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  int err = errno;
  ::closedir(dir);
  if (err != 0) return Unexpected(SysError("readdir", path, err));
  return names;
}

// Whether the stage `name` in `parentFd` holds anything; opened without
// following a link and checked to be `expected` before it is read.
enum class StageContent { kEmpty, kNonEmpty, kReplaced };
Result<StageContent> ReadStage(int parentFd, const std::string& name, const std::string& path,
                               const FileIdentity& expected) {
  Fd stage = OpenDirectoryAt(parentFd, name);
  if (!stage) {
    if (errno == ELOOP || errno == ENOTDIR || errno == ENOENT) return StageContent::kReplaced;
    return Unexpected(SysError("open", path, errno));
  }
  struct stat st;
  if (::fstat(stage.get(), &st) != 0) return Unexpected(SysError("fstat", path, errno));
  if (FileIdentity::Of(st) != expected) return StageContent::kReplaced;
  RAVO_ASSIGN_OR_RETURN(auto names, ListNames(stage.get(), path, 1));
  return names.empty() ? StageContent::kEmpty : StageContent::kNonEmpty;
}

// Removes everything below the open directory `dirFd`, never following a
// link: each directory is opened relative to its parent with O_NOFOLLOW.
Status RemoveContents(int dirFd, const std::string& path) {
  RAVO_ASSIGN_OR_RETURN(auto names, ListNames(dirFd, path));
  for (const auto& name : names) {
    std::string child = JoinPath(path, name);
    struct stat st;
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return Unexpected(SysError("lstat", child, errno));
    }
    if (S_ISDIR(st.st_mode)) {
      Fd sub = OpenDirectoryAt(dirFd, name);
      if (!sub) return Unexpected(SysError("open", child, errno));
      RAVO_TRY(RemoveContents(sub.get(), child));
    }
    if (::unlinkat(dirFd, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT)
      return Unexpected(SysError("remove", child, errno));
  }
  return {};
}

// A free name in the parent for the stage on its way out, reserved by
// making it and removing it again.
Result<std::string> ReserveQuarantineName(int parentFd, const std::string& parentPath, const std::string& stageBase) {
  for (int attempt = 0;; ++attempt) {
    auto suffix = RandomHex(kCleanupSuffixBytes);
    if (!suffix) return Wrapped("create stage cleanup quarantine", suffix.error());
    std::string name = "." + stageBase + kCleanupInfix + *suffix;
    if (::mkdirat(parentFd, name.c_str(), 0700) != 0) {
      if (errno == EEXIST && attempt + 1 < kReserveAttempts) continue;
      return Wrapped("create stage cleanup quarantine", SysError("mkdir", JoinPath(parentPath, name), errno));
    }
    if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0)
      return Wrapped("prepare stage cleanup quarantine", SysError("remove", JoinPath(parentPath, name), errno));
    return name;
  }
}

}  // namespace

Status validateAuthorizedPullLiveDir(int parentFd, const std::string& liveDir) {
  struct stat st;
  if (::fstatat(parentFd, BaseOf(liveDir).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};  // not there yet: nothing to keep apart from
    return Wrapped("inspect --live-dir", SysError("lstat", liveDir, errno));
  }
  if (!IsRealDirectory(st)) return Fail("--live-dir must be a real directory");
  return {};
}

Result<authorizedPullStage> validateAuthorizedPullStage(const std::string& stageDirArg,
                                                        const std::string& liveDirArg) {
  std::string stageDir = Trim(stageDirArg), liveDir = Trim(liveDirArg);
  if (stageDir.empty() || liveDir.empty()) return Fail("stageDir and --live-dir are required");
  if (stageDir[0] != '/' || liveDir[0] != '/') return Fail("stageDir and --live-dir must be absolute");
  stageDir = cleanPath(stageDir);
  liveDir = cleanPath(liveDir);
  if (DirName(liveDir) == liveDir) return Fail("--live-dir must not be a filesystem root");
  std::string parent = DirName(liveDir);
  if (DirName(stageDir) != parent) return Fail("stageDir must be a sibling of --live-dir");

  auto canonicalParent = ResolveLinks(parent);
  if (!canonicalParent) return Wrapped("resolve project parent", canonicalParent.error());
  struct stat parentStat;
  if (::lstat(canonicalParent->c_str(), &parentStat) != 0)
    return Wrapped("inspect project parent", SysError("lstat", *canonicalParent, errno));
  if (!IsRealDirectory(parentStat)) return Fail("project parent must be a real directory");
  Fd parentFd(::open(canonicalParent->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat opened;
  if (!parentFd || ::fstat(parentFd.get(), &opened) != 0 || FileIdentity::Of(opened) != FileIdentity::Of(parentStat))
    return Fail("project parent must be a real directory");

  std::string prefix = "." + BaseOf(liveDir) + std::string(kAuthorizedStageInfix);
  if (!BaseOf(stageDir).starts_with(prefix)) return Failf("stageDir must start with {}", Quote(prefix));
  RAVO_TRY(validateAuthorizedPullLiveDir(parentFd.get(), liveDir));

  struct stat stageStat;
  if (::fstatat(parentFd.get(), BaseOf(stageDir).c_str(), &stageStat, AT_SYMLINK_NOFOLLOW) != 0)
    return Wrapped("inspect stageDir", SysError("lstat", stageDir, errno));
  if (!IsRealDirectory(stageStat)) return Fail("stageDir must be a real directory");
  auto content = ReadStage(parentFd.get(), BaseOf(stageDir), stageDir, FileIdentity::Of(stageStat));
  if (!content) return Wrapped("read stageDir", content.error());
  if (*content == StageContent::kReplaced) return Fail("stageDir must be a real directory");
  if (*content == StageContent::kNonEmpty) return Fail("stageDir must be empty");

  authorizedPullStage stage;
  stage.stageDir = std::move(stageDir);
  stage.liveDir = std::move(liveDir);
  stage.canonicalParent = std::move(*canonicalParent);
  stage.parentIdentity = FileIdentity::Of(parentStat);
  stage.identity = FileIdentity::Of(stageStat);
  return stage;
}

Result<Fd> authorizedPullStage::revalidateParent(std::string_view phase) const {
  auto resolved = ResolveLinks(DirName(stageDir));
  if (!resolved) return Wrapped(fmt::format("resolve project parent {}", phase), resolved.error());
  if (*resolved != canonicalParent) return Fail("project parent path changed");
  struct stat st;
  if (::lstat(canonicalParent.c_str(), &st) != 0)
    return Wrapped(fmt::format("inspect project parent {}", phase), SysError("lstat", canonicalParent, errno));
  if (!IsRealDirectory(st) || FileIdentity::Of(st) != parentIdentity) return Fail("project parent identity changed");
  // What follows works through this descriptor, so the parent cannot be
  // swapped between this check and the steps it guards.
  Fd parent(::open(canonicalParent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!parent) {
    if (errno == ELOOP || errno == ENOTDIR || errno == ENOENT) return Fail("project parent identity changed");
    return Wrapped(fmt::format("inspect project parent {}", phase), SysError("open", canonicalParent, errno));
  }
  if (::fstat(parent.get(), &st) != 0)
    return Wrapped(fmt::format("inspect project parent {}", phase), SysError("fstat", canonicalParent, errno));
  if (FileIdentity::Of(st) != parentIdentity) return Fail("project parent identity changed");
  return parent;
}

Result<struct stat> authorizedPullStage::revalidateBeforeReplace(const std::string& destination) const {
  if (cleanPath(destination) != stageDir) return Fail("materializer destination changed");
  RAVO_ASSIGN_OR_RETURN(Fd parent, revalidateParent("before replace"));
  RAVO_TRY(validateAuthorizedPullLiveDir(parent.get(), liveDir));
  struct stat st;
  if (::fstatat(parent.get(), BaseOf(stageDir).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return Wrapped("inspect stageDir before replace", SysError("lstat", stageDir, errno));
  if (!IsRealDirectory(st) || FileIdentity::Of(st) != identity) return Fail("stageDir identity changed");
  auto content = ReadStage(parent.get(), BaseOf(stageDir), stageDir, identity);
  if (!content) return Wrapped("read stageDir before replace", content.error());
  if (*content == StageContent::kReplaced) return Fail("stageDir identity changed");
  if (*content == StageContent::kNonEmpty) return Fail("stageDir became non-empty");
  return st;
}

Status authorizedPullStage::revalidateStaged() const {
  RAVO_ASSIGN_OR_RETURN(Fd parent, revalidateParent("before output"));
  struct stat st;
  if (::fstatat(parent.get(), BaseOf(stageDir).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return Wrapped("inspect stageDir before output", SysError("lstat", stageDir, errno));
  if (!containsSnapshot || !IsRealDirectory(st) || FileIdentity::Of(st) != identity)
    return Fail("stageDir identity changed");
  return {};
}

void authorizedPullStage::adoptReplaced(const struct stat& replaced) {
  identity = FileIdentity::Of(replaced);
  containsSnapshot = true;
}

Status authorizedPullStage::removeIfOwned() const {
  auto parent = revalidateParent("before cleanup");
  if (!parent) return Unexpected(Error::WrapText(parent.error().Message() + "; refusing cleanup", parent.error()));
  const int parentFd = parent->get();
  const std::string base = BaseOf(stageDir);
  struct stat st;
  if (::fstatat(parentFd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return Wrapped("inspect stageDir before cleanup", SysError("lstat", stageDir, errno));
  }
  if (!IsRealDirectory(st) || FileIdentity::Of(st) != identity) return Fail("stageDir identity changed; refusing cleanup");
  if (!containsSnapshot) {
    auto content = ReadStage(parentFd, base, stageDir, identity);
    if (!content) return Wrapped("read stageDir before cleanup", content.error());
    if (*content == StageContent::kReplaced) return Fail("stageDir identity changed; refusing cleanup");
    if (*content == StageContent::kNonEmpty) return Fail("stageDir became non-empty; refusing cleanup");
  }

  RAVO_ASSIGN_OR_RETURN(std::string quarantine, ReserveQuarantineName(parentFd, canonicalParent, base));
  const std::string quarantinePath = JoinPath(canonicalParent, quarantine);
  if (::renameat(parentFd, base.c_str(), parentFd, quarantine.c_str()) != 0)
    return Wrapped("quarantine stage for cleanup", SysError("rename", stageDir, errno));
  if (afterQuarantine) afterQuarantine(quarantinePath);
  // Puts the stage back under its own name, then reports `problem`, or
  // where the stage was left when it could not be put back.
  auto restoreAndFail = [&](const std::string& problem, const std::string& unrestoredProblem) -> Status {
    if (::renameat(parentFd, quarantine.c_str(), parentFd, base.c_str()) != 0)
      return Failf("{}; restore: {}; directory retained at {}", unrestoredProblem,
                   SysError("rename", quarantinePath, errno).Message(), quarantinePath);
    return Fail(problem);
  };
  constexpr const char* kIdentityChanged = "stage identity changed during cleanup";

  // What was moved must be what was checked, and is opened as such for
  // removal.
  struct stat moved;
  if (::fstatat(parentFd, quarantine.c_str(), &moved, AT_SYMLINK_NOFOLLOW) != 0)
    return restoreAndFail(fmt::format("inspect quarantined stage: {}", SysError("lstat", quarantinePath, errno).Message()),
                          kIdentityChanged);
  Fd held = IsRealDirectory(moved) ? OpenDirectoryAt(parentFd, quarantine) : Fd();
  struct stat heldStat;
  if (!held || ::fstat(held.get(), &heldStat) != 0 || FileIdentity::Of(heldStat) != identity ||
      FileIdentity::Of(moved) != identity)
    return restoreAndFail(kIdentityChanged, kIdentityChanged);

  if (containsSnapshot) {
    if (auto removed = RemoveContents(held.get(), quarantinePath); !removed)
      return Wrapped("remove quarantined stage", removed.error());
  }
  // Before a swap the stage is removed only as the empty directory it was:
  // a file dropped in since the check above stays, and so does the stage.
  if (::unlinkat(parentFd, quarantine.c_str(), AT_REMOVEDIR) != 0) {
    if (!containsSnapshot && (errno == ENOTEMPTY || errno == EEXIST))
      return restoreAndFail("stageDir became non-empty; refusing cleanup", "stageDir became non-empty; refusing cleanup");
    return Wrapped("remove quarantined stage", SysError("remove", quarantinePath, errno));
  }
  return {};
}

}  // namespace ravo::resource
