// Materialising one version of a resource tree into a local directory.
// Manifests come from the network and are hostile until proven otherwise:
// every path and link target is checked before a byte is written, the tree
// is built in a hidden staging directory beside the destination, and only a
// complete, verified tree takes the destination's place, by rename, with the
// previous content kept under a backup name until the swap has succeeded.
// Unchanged files already in the destination are copied instead of fetched.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "resource/blob_cache.h"
#include "resource/hub.h"
#include "resource/name_fold.h"
#include "resource/tree_pack.h"

namespace ravo::resource {

// Same device and inode, as lstat reports them: the directory a caller
// authorised is still the one being replaced.
struct FileIdentity {
  dev_t Device = 0;
  ino_t Inode = 0;
  static FileIdentity Of(const struct stat& st) { return {st.st_dev, st.st_ino}; }
  bool operator==(const FileIdentity&) const = default;
};

struct MaterializeOptions {
  int Concurrency = 0;                 // 0 or less: 8
  const BlobCache* Cache = nullptr;    // optional verified blob cache
  std::optional<resource::Manifest> Manifest;  // already fetched: no GetManifest call
  BlobDownloader DownloadBlobToFile;   // optional; replaces hub downloads (and batch authorisation)
  // Called with the absolute destination before anything is staged.
  std::function<Status(const std::string& destination)> BeforeStage;
  // Called after staging, before the swap; an identity it returns must still
  // be the destination's when the destination is moved aside.
  std::function<Result<std::optional<FileIdentity>>(const std::string& destination)> BeforeReplace;
  // Called right after the new tree is in place, with its status.
  std::function<void(const struct stat& newDestination)> AfterReplace;
  MaterializeObserver Observe;  // optional; called from workers too
  // How the staging directory's file system compares names; by default a
  // probe file in the stage finds out. Tests stand in a folding one here.
  std::function<Result<NameFolding>(int stageFd, const std::string& stagePath)> ProbeNameFolding;
  // Told, one line at a time, what was done about the leftovers of earlier
  // pulls into the same destination that were killed mid-way.
  std::function<void(const std::string& line)> Notice;
  // Writes one piece of a staged file: false with errno set when it fails.
  // Absent: WriteFully. A seam for tests (a full disk).
  std::function<bool(int fd, std::string_view data)> WriteStaged;
  // The clock a batch spaces its membership re-checks by. Absent: the
  // steady clock. A seam for tests.
  std::function<Clock::time_point()> Now;
};

struct MaterializeRefResult {
  std::string VersionID;
  int64_t Version = 0;
  std::string ManifestDigest;
};

// Resolves `ref` of `resourceID` to its version and materialises that
// version's tree into `dir`.
Result<MaterializeRefResult> MaterializeRefWithResult(const Context& ctx, Hub& hub, const std::string& controlKey,
                                                      const std::string& resourceID, const std::string& ref,
                                                      const std::string& dir, const MaterializeOptions& options);

// Materialises the tree named by `manifestDigest` into `dir`.
Status MaterializeTreeWithOptions(const Context& ctx, Hub& hub, const std::string& controlKey,
                                  const std::string& manifestDigest, const std::string& dir,
                                  const MaterializeOptions& options);

// The version a ref points at: embedded in the ref record, or else found in
// the resource's version list.
Result<MaterializeRefResult> resolveMaterializeRef(const Context& ctx, Hub& hub, const std::string& controlKey,
                                                   const std::string& resourceID, const std::string& ref,
                                                   const MaterializeObserver& observe);

// The manifest's entries sorted by path, once every path, type, link target,
// parent and the digest itself have been checked.
Result<std::vector<ManifestEntry>> validateManifest(const std::string& requestedDigest, const Manifest& manifest);

// One entry on its own: its path, and its type with the metadata and link
// target that type allows (the rules of validateManifest that need neither
// the other entries nor the digest).
Status validateManifestEntry(const ManifestEntry& e);

// A path or link target longer than 4096 bytes, or with a name longer than
// 255, is refused with its size. Then:
// "unsafe path escapes destination: <path>" unless `path` is a clean,
// relative path that stays inside the tree.
Status validateManifestPath(std::string_view path);
// The same for the target of the link at `linkPath`: relative, and inside
// the tree once resolved against the link's own directory.
Status validateSymlinkTarget(std::string_view linkPath, std::string_view target);

// Lexical clean of a "/"-separated path: repeated slashes collapsed, "."
// segments dropped, each ".." taken with the segment before it, no trailing
// slash; "." for an empty result.
std::string cleanPath(std::string_view path);
// `dir` made absolute against the working directory, and lexically clean.
Result<std::string> AbsolutePath(const std::string& dir);
// `rel` joined to `root` ("unsafe path escapes destination: …" when the
// result leaves `root`). `root` is absolute and clean.
Result<std::string> safeJoin(const std::string& root, std::string_view rel);
// Fails unless the absolute path `path` is `root` or lies below it.
Status assertContained(const std::string& root, const std::string& path);

// Refuses a destination that is, or holds, the current working directory.
Status ensureDestinationIsReplaceable(const std::string& destination);

// Refuses, before anything is asked of the hub, a destination whose
// replacement would lose what cannot be fetched again: the file-system
// root, the home directory or a directory holding it, a directory holding
// the state directory (credentials, cache), and anything that exists and is
// not a directory.
Status ensureDestinationIsSafe(const std::string& dir);

// Settles what pulls into `destination` that were killed mid-way left beside
// it: stages and backups under this destination's own names, owned by this
// user, on the parent's device, and not held by a pull still running. With
// the destination missing, the newest backup takes its place again; the
// rest is removed. Each action is told to `notice`. Best effort: what
// cannot be settled is told too and left in place.
void recoverInterruptedPulls(const std::string& destination, const std::function<void(const std::string&)>& notice);

// Moves the destination aside under a backup name, puts `staging` in its
// place and removes the backup; on a failed swap the previous content is put
// back. With `expected`, the destination moved aside must have that identity.
Status replaceSnapshotWithExpectedIdentity(const std::string& destination, const std::string& staging,
                                           const std::optional<FileIdentity>& expected,
                                           const std::function<void(const struct stat&)>& afterReplace);

}  // namespace ravo::resource
