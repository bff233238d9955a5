#include "resource/materialize.h"

#include <fcntl.h>
#include <dirent.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <unordered_set>
#include <thread>

#include "config/config.h"
#include "core/files.h"
#include "core/json_raw.h"
#include "core/random.h"
#include "core/sha256.h"
#include "core/text.h"
#include "resource/stage_tree.h"
#include "resource/tree_names.h"
#include "resource/worker_pool.h"

namespace ravo::resource {
namespace {

constexpr size_t kCopyBufferBytes = size_t(256) << 10;
constexpr int kReserveAttempts = 16;
constexpr size_t kMaxPathBytes = 4096;
constexpr size_t kMaxNameBytes = 255;
// The random part of a stage or backup name: 8 bytes as hex.
constexpr size_t kSiblingSuffixBytes = 8;
constexpr const char* kStageInfix = ".ravo-stage-";
constexpr const char* kBackupInfix = ".ravo-backup-";

using StagedWriter = std::function<bool(int fd, std::string_view data)>;

void Observe(const MaterializeObserver& observe, const char* name, Clock::time_point start) {
  if (observe) observe({name, Clock::now() - start});
}

// Reports a phase when the scope ends, whichever way it ends.
class PhaseTimer {
 public:
  // The observer is held by reference and the name as a bare pointer, so both must outlive the
  // timer. The callers pass the options' observer and string literals.
  PhaseTimer(const MaterializeObserver& observe, const char* name)
      : observe_(observe), name_(name), start_(Clock::now()) {}
  ~PhaseTimer() { Observe(observe_, name_, start_); }
  // A copy would report the same phase a second time.
  PhaseTimer(const PhaseTimer&) = delete;
  PhaseTimer& operator=(const PhaseTimer&) = delete;

 private:
  const MaterializeObserver& observe_;
  const char* name_;
  Clock::time_point start_;
};

// Returning std::unexpected rather than Status lets the same helper serve functions that return
// Status and those that return a Result.
std::unexpected<Error> UnsafePath(std::string_view path) {
  return Failf("unsafe path escapes destination: {}", path);
}

// Control characters, DEL and backslashes have no place in a tree path or
// link target, and neither has text that is not UTF-8.
bool HasForbiddenBytes(std::string_view s) {
  if (ValidUTF8Prefix(s) != s.size()) return true;
  return std::any_of(s.begin(), s.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up are negative and would compare below 0x20, so
    // without the cast every non-ASCII name would be refused.
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F || c == '\\';
  });
}

// Without a slash, find gives npos and substr returns the whole path.
std::string_view FirstSegment(std::string_view path) { return path.substr(0, path.find('/')); }

// Paths and names no file system takes (PATH_MAX and NAME_MAX of the
// platforms the tree lands on) are refused with their size, before any check
// whose cost grows with them. The text shown is cut short.
Status checkPathLength(std::string_view what, std::string_view path) {
  auto shown = [&] {
    std::string_view head = path.substr(0, ValidUTF8Prefix(path.substr(0, 48)));
    return Quote(head) + (head.size() < path.size() ? "…" : "");
  };
  if (path.size() > kMaxPathBytes)
    return Failf("{} {} is {} bytes long; a path may have at most {}", what, shown(), path.size(), kMaxPathBytes);
  for (size_t at = 0; at <= path.size();) {
    size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash - at > kMaxNameBytes)
      return Failf("{} {} has a name of {} bytes; a name may have at most {}", what, shown(), slash - at,
                   kMaxNameBytes);
    at = slash + 1;
  }
  return {};
}

// The parent of a manifest path, "." for a top-level one.
std::string ParentPath(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? "." : std::string(path.substr(0, slash));
}

}  // namespace

// Purely lexical apart from getcwd: links are not resolved and the path need not exist. An empty
// `dir` yields the working directory.
Result<std::string> AbsolutePath(const std::string& dir) {
  if (!dir.empty() && dir[0] == '/') return cleanPath(dir);
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return Unexpected(SysError("getwd", "", errno));
  return cleanPath(std::string(buf) + "/" + dir);
}

namespace {

// Symbolic links resolved, or nothing when that fails.
std::optional<std::string> RealPath(const std::string& path) {
  // Given a null buffer, realpath allocates the result, which has to be freed here. It fails for a
  // path that does not exist, so callers need a fallback.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// With no slash, npos + 1 wraps to 0 and the whole string is returned.
std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// A fresh name "<dir>/.<base><infix><random>" made by creating a directory
// there (mode 0755 under the umask).
Result<std::string> MakeSiblingDir(const std::string& destination, std::string_view infix) {
  for (int attempt = 0;; ++attempt) {
    RAVO_ASSIGN_OR_RETURN(std::string suffix, RandomHex(kSiblingSuffixBytes));
    std::string path = JoinPath(DirName(destination), "." + BaseName(destination) + std::string(infix) + suffix);
    if (::mkdir(path.c_str(), 0755) == 0) return path;
    if (errno != EEXIST || attempt + 1 >= kReserveAttempts) return Unexpected(SysError("mkdir", path, errno));
  }
}

struct materializeTarget {
  std::string relPath;
  std::string path;
  bool executable = false;
  const StageTree* stage = nullptr;  // where `relPath` is created
};

mode_t TargetMode(const materializeTarget& t) { return t.executable ? 0755 : 0644; }

// Copies `source` (a regular file) to a new file at `target` and returns the
// digest of the bytes written. An existing target is replaced; the target is
// created exclusively and never through a link; a failed copy leaves nothing.
// The mode is set explicitly so that the umask does not apply.
Result<std::string> copyFile(const std::string& source, const materializeTarget& target,
                             const StagedWriter& write) {
  RAVO_ASSIGN_OR_RETURN(Fd in, OpenForInspection(source));
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return Unexpected(SysError("stat", source, errno));
  if (!S_ISREG(st.st_mode)) return Unexpected(NotRegularFileError(source, st.st_mode));
  RAVO_ASSIGN_OR_RETURN(Fd out, target.stage->CreateFile(target.relPath));

  thread_local std::string buffer(kCopyBufferBytes, '\0');
  SHA256Hasher hasher;
  auto fail = [&](Error err) -> std::unexpected<Error> {
    target.stage->Remove(target.relPath);
    return Unexpected(std::move(err));
  };
  for (;;) {
    ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(SysError("read", source, errno));
    }
    if (n == 0) break;
    std::string_view chunk(buffer.data(), size_t(n));
    if (!(write ? write(out.get(), chunk) : WriteFully(out.get(), chunk)))
      return fail(SysError("write", target.path, errno));
    hasher.Update(chunk);
  }
  if (::fchmod(out.get(), TargetMode(target)) != 0) return fail(SysError("chmod", target.path, errno));
  if (::close(out.release()) != 0) return fail(SysError("close", target.path, errno));
  return FormatDigest(hasher.Finish());
}

// The old tree under two spellings: `root` is used to build candidate paths, `resolvedRoot` to
// judge them once their links are resolved. On macOS a file under /tmp resolves to /private/tmp,
// so comparing it with the unresolved root would reject it.
struct reuseContext {
  std::string root;
  std::string resolvedRoot;
};

// Copies a verified blob file to each target. The bytes are hashed as they
// are copied, so a source that changed since it was checked is caught.
Status CopyToTargets(const std::string& digest, const std::string& source,
                     const std::vector<materializeTarget>& targets, const StagedWriter& write) {
  for (const auto& t : targets) {
    RAVO_ASSIGN_OR_RETURN(std::string copied, copyFile(source, t, write));
    if (copied != digest) {
      t.stage->Remove(t.relPath);
      return Failf("copied blob digest {} does not match requested digest {}", copied, digest);
    }
  }
  return {};
}

// A local file holding `digest` for one of `targets`, copied into place:
// the same relative path under the reuse root, a regular file that stays
// inside the root once its directories' links are resolved, with the right
// content. Returns whether the digest was served.
Result<bool> ReuseLocal(const std::string& digest, const std::vector<materializeTarget>& targets,
                        const reuseContext& reuse, const StagedWriter& write) {
  for (const auto& t : targets) {
    auto candidate = safeJoin(reuse.root, t.relPath);
    if (!candidate) continue;
    struct stat st;
    if (::lstat(candidate->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto resolved = RealPath(*candidate);
    if (!resolved || !assertContained(reuse.resolvedRoot, *resolved)) continue;
    auto hashed = digestFile(*resolved);
    if (!hashed || hashed->Digest != digest) continue;

    const auto& first = targets.front();
    RAVO_ASSIGN_OR_RETURN(std::string copied, copyFile(*resolved, first, write));
    if (copied != digest) {  // changed while we looked at it
      first.stage->Remove(first.relPath);
      return false;
    }
    std::vector<materializeTarget> rest(targets.begin() + 1, targets.end());
    RAVO_TRY(CopyToTargets(digest, first.path, rest, write));
    return true;
  }
  return false;
}

// Items are separated by single spaces: "a" and "b" give "[a b]", an empty list gives "[]".
std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? " " : "") + items[i];
  return out + "]";
}

// Writes every file of `byDigest`: reused from the local tree where it
// can, else from the cache or the hub.
Status materializeFiles(const Context& ctx, Hub& hub, const std::string& controlKey,
                        const std::map<std::string, std::vector<materializeTarget>>& byDigest,
                        const std::optional<reuseContext>& reuse, const MaterializeOptions& options) {
  std::vector<std::string> digests;
  digests.reserve(byDigest.size());
  for (const auto& [digest, targets] : byDigest) digests.push_back(digest);

  std::vector<std::string> pending;
  if (reuse) {
    std::mutex mu;
    RAVO_TRY(forEachLimit(digests, options.Concurrency, [&](const std::string& digest) -> Status {
      if (auto err = ctx.Err()) return Unexpected(*err);
      RAVO_ASSIGN_OR_RETURN(bool served, ReuseLocal(digest, byDigest.at(digest), *reuse, options.WriteStaged));
      if (!served) {
        std::lock_guard lock(mu);
        pending.push_back(digest);
      }
      return {};
    }));
    std::sort(pending.begin(), pending.end());
  } else {
    pending = digests;
  }

  // A cache entry whose bytes no longer match is a miss, not a failure:
  // it is dropped and the blob fetched again, once. A copy that failed on
  // the staging side (a full disk) says nothing against the entry: it is
  // reported as itself and the cache is left alone.
  for (int round = 0; round < 2 && !pending.empty(); ++round) {
    PrefetchOptions prefetchOptions{options.Concurrency, options.Cache, options.DownloadBlobToFile, options.Observe};
    RAVO_ASSIGN_OR_RETURN(PrefetchResult prefetched,
                          prefetchBatchBlobs(ctx, hub, controlKey, pending, prefetchOptions));
    struct Cleanup {
      const PrefetchResult& r;
      ~Cleanup() { r.Cleanup(); }
    } cleanup{prefetched};
    if (!prefetched.Missing.empty()) return Failf("resource blobs are missing: {}", FormatList(prefetched.Missing));
    RAVO_TRY(revalidatePreparedDownloadMembership(ctx, hub, controlKey, prefetched.BatchAuthorized));
    std::mutex mu;
    std::vector<std::string> stale;
    RAVO_TRY(forEachLimit(pending, options.Concurrency, [&](const std::string& digest) -> Status {
      if (auto err = ctx.Err()) return Unexpected(*err);
      auto it = prefetched.Paths.find(digest);
      if (it == prefetched.Paths.end()) return Failf("prefetched blob {} is unavailable", digest);
      Status copied = CopyToTargets(digest, it->second, byDigest.at(digest), options.WriteStaged);
      if (copied || round > 0 || !options.Cache || options.Cache->PathFor(digest) != it->second) return copied;
      if (auto held = digestFile(it->second); held && held->Digest == digest) return copied;
      options.Cache->Forget(digest);
      std::lock_guard lock(mu);
      stale.push_back(digest);
      return {};
    }));
    std::sort(stale.begin(), stale.end());
    pending = std::move(stale);
  }
  return {};
}

// Builds the tree of `entries` (validated, sorted) inside `staging`. Names
// are first checked as the stage's file system compares them; everything is
// then created through directory descriptors that follow no links.
Status materializeInto(const Context& ctx, Hub& hub, const std::string& controlKey,
                       const std::vector<ManifestEntry>& entries, const std::string& staging,
                       const std::optional<reuseContext>& reuse, const MaterializeOptions& options) {
  std::vector<std::string> joined;
  joined.reserve(entries.size());
  for (const auto& e : entries) {
    RAVO_ASSIGN_OR_RETURN(std::string path, safeJoin(staging, e.Path));
    joined.push_back(std::move(path));
  }
  RAVO_ASSIGN_OR_RETURN(StageTree stage, StageTree::Open(staging));
  RAVO_ASSIGN_OR_RETURN(NameFolding folding, options.ProbeNameFolding
                                                 ? options.ProbeNameFolding(stage.fd(), staging)
                                                 : ProbeNameFolding(stage.fd(), staging));
  // Exact names were checked with the manifest.
  if (folding.Any()) RAVO_TRY(checkTreeNames(entries, folding));

  for (const auto& e : entries)
    if (e.Type == "dir")
      if (auto made = stage.OpenDir(e.Path, true); !made) return Unexpected(made.error());

  std::map<std::string, std::vector<materializeTarget>> byDigest;
  std::vector<size_t> links;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].Type == "file")
      byDigest[*entries[i].BlobDigest].push_back({entries[i].Path, joined[i], entries[i].Executable, &stage});
    if (entries[i].Type == "symlink") links.push_back(i);
  }
  RAVO_TRY(materializeFiles(ctx, hub, controlKey, byDigest, reuse, options));

  // Links come last, so no file is copied while the stage holds a link.
  for (size_t i : links) {
    const auto& e = entries[i];
    RAVO_TRY(assertContained(staging, cleanPath(DirName(joined[i]) + "/" + *e.SymlinkTarget)));
    RAVO_TRY(stage.MakeLink(e.Path, *e.SymlinkTarget));
  }
  return {};
}

// Both paths must already be clean. The slash test keeps "/ab" from counting as below "/a". The
// root needs its own case because it already ends in the slash that the test expects after it.
bool IsSameOrBelow(const std::string& root, const std::string& path) {
  if (path == root) return true;
  if (root == "/") return true;
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

}  // namespace

// Works on the text alone and never looks at the disk. "a/./b//../c" becomes "a/c", "/../x"
// becomes "/x", "../x" stays as it is and an empty path becomes ".".
std::string cleanPath(std::string_view path) {
  bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string_view> segments;
  size_t at = 0;
  // The bound includes size() so that the last segment is handled like the others; `at` then
  // becomes size() + 1 and the loop ends. A trailing slash only adds an empty segment, which is
  // skipped.
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(at, slash - at);
    at = slash + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." removes a preceding real name. With none to remove it is dropped in a rooted path
      // and kept in a relative one, and a kept ".." is not cancelled by the next, so "../../x"
      // survives whole.
      if (!segments.empty() && segments.back() != "..")
        segments.pop_back();
      else if (!rooted)
        segments.push_back(seg);
      continue;
    }
    segments.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i) out += '/';
    out += segments[i];
  }
  if (out.empty()) return ".";
  return out;
}

Status validateManifestPath(std::string_view path) {
  RAVO_TRY(checkPathLength("manifest path", path));
  if (path.empty() || path == "." || HasForbiddenBytes(path) || path[0] == '/' || cleanPath(path) != path)
    return UnsafePath(path);
  for (size_t at = 0; at <= path.size();) {
    size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    if (path.substr(at, slash - at) == "..") return UnsafePath(path);
    at = slash + 1;
  }
  if (FirstSegment(path).find(':') != std::string_view::npos) return UnsafePath(path);
  return {};
}

Status validateSymlinkTarget(std::string_view linkPath, std::string_view target) {
  RAVO_TRY(checkPathLength("symlink target", target));
  if (HasForbiddenBytes(target) || (!target.empty() && target[0] == '/')) return UnsafePath(target);
  std::string resolved = cleanPath(ParentPath(linkPath) + "/" + std::string(target));
  if (resolved == ".." || resolved.starts_with("../") || FirstSegment(resolved).find(':') != std::string_view::npos)
    return UnsafePath(target);
  return {};
}

// Compares text only, so a link inside either path goes unnoticed. To judge where a file really
// lies, pass resolved paths for both, as ReuseLocal does.
Status assertContained(const std::string& root, const std::string& path) {
  std::string cleanRoot = cleanPath(root), cleanTarget = cleanPath(path);
  if (!IsSameOrBelow(cleanRoot, cleanTarget)) return UnsafePath(path);
  if (cleanTarget == cleanRoot) return {};
  // Strips the root and its slash: "/a/b" under "/a" leaves "b". For the root "/" there is just
  // one character to drop.
  std::string rel = cleanTarget.substr(cleanRoot == "/" ? 1 : cleanRoot.size() + 1);
  // Refused even as the start of a longer name such as "..data".
  if (rel.starts_with("..") || rel.starts_with("/")) return UnsafePath(path);
  return {};
}

// An absolute `rel` is not placed under the root but taken as it stands, so it succeeds only if it
// already lies there. The result is clean.
Result<std::string> safeJoin(const std::string& root, std::string_view rel) {
  std::string joined = !rel.empty() && rel[0] == '/' ? cleanPath(rel) : cleanPath(root + "/" + std::string(rel));
  if (auto s = assertContained(root, joined); !s) return UnsafePath(joined);
  return joined;
}

namespace {

// The rules of an entry's type, metadata and link target.
Status validateEntryKind(const ManifestEntry& e) {
  if (e.Type == "dir") {
    if (e.Executable || e.BlobDigest || e.SymlinkTarget)
      return Failf("directory {} contains file or symlink metadata", Quote(e.Path));
  } else if (e.Type == "file") {
    if (!e.BlobDigest || !validSHA256Digest(*e.BlobDigest))
      return Failf("file {} has an invalid blob digest", Quote(e.Path));
    if (e.SymlinkTarget) return Failf("file {} contains symlink metadata", Quote(e.Path));
  } else if (e.Type == "symlink") {
    if (e.Executable || !e.SymlinkTarget || e.SymlinkTarget->empty())
      return Failf("symlink {} has an empty target", Quote(e.Path));
    RAVO_TRY(validateSymlinkTarget(e.Path, *e.SymlinkTarget));
    if (e.BlobDigest) return Failf("symlink {} contains file metadata", Quote(e.Path));
  } else {
    return Failf("manifest path {} has unsupported type {}", Quote(e.Path), Quote(e.Type));
  }
  return {};
}

}  // namespace

Status validateManifestEntry(const ManifestEntry& e) {
  RAVO_TRY(validateManifestPath(e.Path));
  return validateEntryKind(e);
}

Result<std::vector<ManifestEntry>> validateManifest(const std::string& requestedDigest, const Manifest& manifest) {
  std::vector<ManifestEntry> entries = manifest.Entries;
  std::stable_sort(entries.begin(), entries.end(),
                   [](const ManifestEntry& a, const ManifestEntry& b) { return a.Path < b.Path; });
  std::unordered_set<std::string_view> seen;
  seen.reserve(entries.size());
  for (const auto& e : entries) {
    RAVO_TRY(validateManifestPath(e.Path));
    if (!seen.insert(e.Path).second) return Failf("manifest contains duplicate path {}", Quote(e.Path));
    RAVO_TRY(validateEntryKind(e));
  }
  // Parents, and links followed through the tree's own links, with names
  // compared exactly; the stage's file system may fold them too (checked
  // once the stage exists).
  RAVO_TRY(checkTreeNames(entries, NameFolding{}));
  if (manifest.Digest != requestedDigest)
    return Failf("manifest response digest {} does not match requested digest {}", manifest.Digest, requestedDigest);
  std::vector<ManifestEntryInput> inputs;
  inputs.reserve(entries.size());
  for (const auto& e : entries) inputs.push_back(ToManifestEntryInput(e));
  std::string computed = ComputeManifestDigest(inputs);
  if (computed != requestedDigest)
    return Failf("manifest content digest {} does not match requested digest {}", computed, requestedDigest);
  return entries;
}

Status ensureDestinationIsReplaceable(const std::string& destination) {
  // Both sides are resolved so that a link cannot hide that they are the same place. A destination
  // that does not exist yet cannot be resolved and is compared as given. For "/w/tree", a working
  // directory of "/w/tree/src" is refused and "/w" is accepted.
  std::string resolvedDestination = RealPath(destination).value_or(destination);
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return Unexpected(SysError("getwd", "", errno));
  std::string cwd = RealPath(buf).value_or(buf);
  if (IsSameOrBelow(cleanPath(resolvedDestination), cleanPath(cwd)))
    return Failf(
        "refusing to replace destination {} because it contains the current working directory; run the pull from "
        "its parent",
        destination);
  return {};
}

namespace {

// `path` (absolute) with the links of its deepest existing ancestor
// resolved, the rest appended as written: what it names once it exists.
std::string ResolvedForm(const std::string& path) {
  std::string existing = path, rest;
  for (;;) {
    if (auto resolved = RealPath(existing)) return cleanPath(*resolved + rest);
    std::string parent = DirName(existing);
    if (parent == existing) return path;
    rest = "/" + BaseName(existing) + rest;
    existing = parent;
  }
}

}  // namespace

Status ensureDestinationIsSafe(const std::string& dir) {
  RAVO_ASSIGN_OR_RETURN(std::string destination, AbsolutePath(dir));
  if (DirName(destination) == destination) return Failf("refusing to replace filesystem root {}", destination);
  // Checked whether or not the destination exists now: a pull killed inside
  // its swap leaves it missing, and the next pull puts its backup back first.
  std::string resolved = ResolvedForm(destination);
  auto resolvedOf = [](const std::string& path) {
    auto absolute = AbsolutePath(path);
    return absolute ? ResolvedForm(*absolute) : path;
  };
  if (auto home = HomeDir(); home && !IsBlank(*home) && IsSameOrBelow(resolved, resolvedOf(*home)))
    return Failf("refusing to replace destination {} because it contains the home directory {}", destination, *home);
  if (auto state = config::DirPath(); state && !IsBlank(*state) && IsSameOrBelow(resolved, resolvedOf(*state)))
    return Failf("refusing to replace destination {} because it contains the state directory {}", destination,
                 *state);
  struct stat st;
  if (::lstat(destination.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};  // nothing there to lose
    return Unexpected(SysError("lstat", destination, errno));
  }
  // A link to a directory is replaced as a link; a link to anything else, or
  // to nothing, is not ours to replace any more than a file is.
  if (::stat(destination.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Failf("refusing to replace destination {} because it exists and is not a directory", destination);
  return {};
}

namespace {

// A name this destination's stages or backups take: "." + base + infix +
// the random suffix in lowercase hex.
bool IsSiblingName(std::string_view name, const std::string& base, std::string_view infix) {
  std::string prefix = "." + base + std::string(infix);
  if (!name.starts_with(prefix) || name.size() != prefix.size() + 2 * kSiblingSuffixBytes) return false;
  return std::all_of(name.begin() + prefix.size(), name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A running pull holds an exclusive lock on its stage, and on the previous
// tree while that sits under a backup name; a killed one holds nothing.
// Held until the scope ends; a directory that cannot be locked is left as
// it is.
class SiblingLock {
 public:
  // Locks the directory at `path` (never through a link); false when it is
  // in use, gone, or cannot be opened (errno tells which: EWOULDBLOCK,
  // ENOENT, another). A directory that moved away from `path` while it was
  // being locked counts as gone: a stage becomes the destination and then a
  // backup under the same lock, and a lock taken through an old name would
  // hold the wrong one.
  bool Acquire(const std::string& path) {
    fd_ = Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd_) return false;
    struct stat held, named;
    if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) {
      if (::fstat(fd_.get(), &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
          FileIdentity::Of(held) == FileIdentity::Of(named))
        return true;
      errno = ENOENT;
    }
    int err = errno;
    fd_ = Fd();
    errno = err;
    return false;
  }

 private:
  Fd fd_;
};

// A new stage beside `destination`, locked by `lock`. Between its creation
// and its lock another pull settling leftovers may take it for a killed
// pull's (it is locked by that pull, or gone): it is left to that pull and
// another name is made.
Result<std::string> MakeLockedStage(const std::string& destination, SiblingLock& lock) {
  for (int attempt = 0;; ++attempt) {
    RAVO_ASSIGN_OR_RETURN(std::string staging, MakeSiblingDir(destination, kStageInfix));
    if (lock.Acquire(staging)) return staging;
    if (errno != EWOULDBLOCK && errno != ENOENT) return staging;  // cannot be locked at all: staged unguarded
    if (attempt + 1 >= kReserveAttempts)
      return Failf("create staging directory beside {}: taken by another pull", destination);
  }
}

// When the entry last changed; a rename counts, so for a backup this is
// when its pull moved it aside.
int64_t ChangeTimeNs(const struct stat& st) {
#ifdef __APPLE__
  return int64_t(st.st_ctimespec.tv_sec) * 1000000000 + st.st_ctimespec.tv_nsec;
#else
  return int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
#endif
}

struct Leftover {
  std::string path;
  struct stat st;
  bool backup = false;
};

void RemoveLeftover(const Leftover& leftover, const std::function<void(const std::string&)>& notice) {
  std::error_code ec;
  std::filesystem::remove_all(leftover.path, ec);
  if (ec)
    notice(fmt::format("warning: could not remove {} left by an interrupted pull: {}", leftover.path,
                       SysError("remove", leftover.path, ec.value()).Message()));
  else
    notice(fmt::format("warning: removed {} left by an interrupted pull", leftover.path));
}

}  // namespace

void recoverInterruptedPulls(const std::string& destination, const std::function<void(const std::string&)>& notice) {
  const std::string parent = DirName(destination), base = BaseName(destination);
  struct stat parentStat;
  if (::stat(parent.c_str(), &parentStat) != 0) return;
  std::vector<Leftover> stages, backups;
  if (DIR* dir = ::opendir(parent.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      std::string_view name = entry->d_name;
      bool stage = IsSiblingName(name, base, kStageInfix), backup = IsSiblingName(name, base, kBackupInfix);
      if (!stage && !backup) continue;
      Leftover leftover{JoinPath(parent, name), {}, backup};
      if (::lstat(leftover.path.c_str(), &leftover.st) != 0) continue;
      // Made by this user's pulls in this very directory: a stage is a real
      // directory, a backup the previous destination (a directory or a link).
      if (leftover.st.st_uid != ::geteuid() || leftover.st.st_dev != parentStat.st_dev) continue;
      if (!S_ISDIR(leftover.st.st_mode) && !(backup && S_ISLNK(leftover.st.st_mode))) continue;
      (backup ? backups : stages).push_back(std::move(leftover));
    }
    ::closedir(dir);
  }
  if (stages.empty() && backups.empty()) return;
  std::vector<SiblingLock> locks;
  auto idle = [&](const Leftover& leftover) {
    if (S_ISLNK(leftover.st.st_mode)) return true;  // a link cannot be locked; the stages vouch for it
    return locks.emplace_back().Acquire(leftover.path);
  };
  // A pull still running keeps its stage locked until its swap is over, and
  // the previous tree while it sits under a backup name; another pull
  // settling locks what it settles. While either is at work, the leftovers
  // are left to it: settling beside it could put an older backup back in
  // place of the newest.
  for (const auto& leftover : stages)
    if (!idle(leftover)) return;
  for (const auto& leftover : backups)
    if (!idle(leftover)) return;

  struct stat current;
  bool missing = ::lstat(destination.c_str(), &current) != 0 && errno == ENOENT;
  if (missing && !backups.empty()) {
    // The newest backup holds what the destination held last.
    auto newest = std::max_element(backups.begin(), backups.end(), [](const Leftover& a, const Leftover& b) {
      return ChangeTimeNs(a.st) < ChangeTimeNs(b.st);
    });
    if (::rename(newest->path.c_str(), destination.c_str()) == 0) {
      notice(fmt::format("warning: restored {} from {} left by an interrupted pull", destination, newest->path));
      backups.erase(newest);
    } else {
      // Without the previous content in place, no backup may go.
      notice(fmt::format("warning: could not restore {} from {} left by an interrupted pull: {}", destination,
                         newest->path, SysError("rename", newest->path, errno).Message()));
      backups.clear();
    }
  }
  for (const auto& stage : stages) RemoveLeftover(stage, notice);
  for (const auto& backup : backups) RemoveLeftover(backup, notice);
}

Status replaceSnapshotWithExpectedIdentity(const std::string& destination, const std::string& staging,
                                           const std::optional<FileIdentity>& expected,
                                           const std::function<void(const struct stat&)>& afterReplace) {
  struct stat staged;
  if (::lstat(staging.c_str(), &staged) != 0)
    return Wrapped("inspect staged snapshot", SysError("lstat", staging, errno));
  struct stat current;
  if (::lstat(destination.c_str(), &current) != 0) {
    if (errno != ENOENT) return Unexpected(SysError("lstat", destination, errno));
    if (expected) return Fail("replace destination: authorized directory disappeared");
    if (::rename(staging.c_str(), destination.c_str()) != 0)
      return Unexpected(SysError("rename", destination, errno));
    if (afterReplace) afterReplace(staged);
    return {};
  }

  // While the previous content sits under the backup name it is locked, so
  // a later pull never takes it for a leftover of a killed one.
  // Another pull may hold it for a moment (its own swap, or a settling
  // that locked it through an old name and lets go): wait that out, within
  // bounds.
  SiblingLock previousHeld;
  if (S_ISDIR(current.st_mode))
    for (int attempt = 0; !previousHeld.Acquire(destination) && errno == EWOULDBLOCK && attempt < 200; ++attempt)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // A free name beside the destination for the previous content.
  RAVO_ASSIGN_OR_RETURN(std::string backup, MakeSiblingDir(destination, kBackupInfix));
  if (::rmdir(backup.c_str()) != 0) return Unexpected(SysError("remove", backup, errno));
  if (::rename(destination.c_str(), backup.c_str()) != 0) return Unexpected(SysError("rename", destination, errno));

  auto restore = [&]() -> Status {
    if (::rename(backup.c_str(), destination.c_str()) != 0) return Unexpected(SysError("rename", backup, errno));
    return {};
  };
  if (expected) {
    struct stat moved;
    bool inspected = ::lstat(backup.c_str(), &moved) == 0;
    int inspectErrno = errno;
    if (!inspected || FileIdentity::Of(moved) != *expected) {
      if (auto restored = restore(); !restored)
        return Failf("replace destination: authorized directory identity changed; restore: {}; caller directory "
                     "retained at {}",
                     restored.error().Message(), backup);
      if (!inspected)
        return Failf("replace destination: inspect moved authorized directory: {}",
                     SysError("lstat", backup, inspectErrno).Message());
      return Fail("replace destination: authorized directory identity changed");
    }
  }
  if (::rename(staging.c_str(), destination.c_str()) != 0) {
    Error renameError = SysError("rename", staging, errno);
    if (auto restored = restore(); !restored)
      return Unexpected(Error::WrapText(fmt::format("replace destination: {}; restore previous snapshot: {}; previous "
                                                    "snapshot retained at {}",
                                                    renameError.Message(), restored.error().Message(), backup),
                                        renameError));
    return Wrapped("replace destination", renameError);
  }
  if (afterReplace) afterReplace(staged);
  std::error_code ec;
  std::filesystem::remove_all(backup, ec);
  if (ec) return Wrapped("remove previous snapshot backup", SysError("remove", backup, ec.value()));
  return {};
}

Status MaterializeTreeWithOptions(const Context& ctx, Hub& hub, const std::string& controlKey,
                                  const std::string& manifestDigest, const std::string& dir,
                                  const MaterializeOptions& options) {
  RAVO_TRY(ensureDestinationIsSafe(dir));
  Manifest fetched;
  {
    PhaseTimer timer(options.Observe, "get_manifest");
    if (options.Manifest) {
      fetched = *options.Manifest;
    } else {
      RAVO_ASSIGN_OR_RETURN(fetched, hub.GetManifest(ctx, controlKey, manifestDigest));
    }
  }
  std::vector<ManifestEntry> entries;
  {
    PhaseTimer timer(options.Observe, "validate_manifest");
    RAVO_ASSIGN_OR_RETURN(entries, validateManifest(manifestDigest, fetched));
  }
  fetched = {};

  RAVO_ASSIGN_OR_RETURN(std::string destination, AbsolutePath(dir));
  std::string parent = DirName(destination);
  if (parent == destination) return Failf("refusing to replace filesystem root {}", destination);
  if (options.BeforeStage) RAVO_TRY(options.BeforeStage(destination));
  RAVO_TRY(ensureDestinationIsReplaceable(destination));
  RAVO_TRY(MkdirAll(parent, 0755));
  recoverInterruptedPulls(destination, options.Notice ? options.Notice : [](const std::string&) {});
  RAVO_TRY(ensureDestinationIsSafe(destination));  // what a restored backup put there, too

  // Held until the pull ends: a stage that is locked belongs to a live pull.
  SiblingLock stageHeld;
  RAVO_ASSIGN_OR_RETURN(std::string staging, MakeLockedStage(destination, stageHeld));
  // Gone on every path; after a successful swap there is nothing left to remove.
  struct RemoveStaging {
    const std::string& path;
    ~RemoveStaging() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } removeStaging{staging};

  std::optional<reuseContext> reuse;
  struct stat st;
  if (::lstat(destination.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    if (auto resolved = RealPath(destination)) reuse = reuseContext{destination, *resolved};
  }
  {
    PhaseTimer timer(options.Observe, "materialize_snapshot");
    RAVO_TRY(materializeInto(ctx, hub, controlKey, entries, staging, reuse, options));
  }
  PhaseTimer timer(options.Observe, "replace_snapshot");
  std::optional<FileIdentity> expected;
  if (options.BeforeReplace) {
    RAVO_ASSIGN_OR_RETURN(expected, options.BeforeReplace(destination));
  }
  return replaceSnapshotWithExpectedIdentity(destination, staging, expected, options.AfterReplace);
}

Result<MaterializeRefResult> resolveMaterializeRef(const Context& ctx, Hub& hub, const std::string& controlKey,
                                                   const std::string& resourceID, const std::string& ref,
                                                   const MaterializeObserver& observe) {
  auto start = Clock::now();
  auto record = hub.GetRef(ctx, controlKey, resourceID, ref);
  // Reported before the error check, so failed calls are timed as well.
  Observe(observe, "resolve_ref", start);
  if (!record) return Unexpected(record.error());
  // A version embedded in the ref record saves the second request, but it must carry the ID the
  // ref points at.
  if (record->Version) {
    const VersionRecord& v = *record->Version;
    if (v.ID != record->VersionID) return Failf("ref {} resolved inconsistent version {}", ref, v.ID);
    return MaterializeRefResult{v.ID, v.Version, v.ManifestDigest};
  }
  start = Clock::now();
  auto versions = hub.ListVersions(ctx, controlKey, resourceID);
  Observe(observe, "list_versions_fallback", start);
  if (!versions) return Unexpected(versions.error());
  // Searches the listed versions for the one the ref named; if it is not among them, the ref
  // cannot be materialized.
  for (const auto& v : *versions)
    if (v.ID == record->VersionID) return MaterializeRefResult{v.ID, v.Version, v.ManifestDigest};
  return Failf("ref {} points at unknown version {}", ref, record->VersionID);
}

Result<MaterializeRefResult> MaterializeRefWithResult(const Context& ctx, Hub& hub, const std::string& controlKey,
                                                      const std::string& resourceID, const std::string& ref,
                                                      const std::string& dir, const MaterializeOptions& options) {
  RAVO_TRY(ensureDestinationIsSafe(dir));
  RAVO_ASSIGN_OR_RETURN(MaterializeRefResult result,
                        resolveMaterializeRef(ctx, hub, controlKey, resourceID, ref, options.Observe));
  RAVO_TRY(MaterializeTreeWithOptions(ctx, hub, controlKey, result.ManifestDigest, dir, options));
  return result;
}

}  // namespace ravo::resource
