// The stage of an authorised team-project pull: an empty directory the
// caller made beside the project's live directory, which the pull replaces
// with the staged tree for the host to promote. The live directory is only
// looked at, never written. Every step re-verifies that the stage and its
// parent are still the very directories that were validated (device and
// inode, examined without following links, through a descriptor of the
// parent), and a failed pull removes the stage only while it is provably
// its own.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/fd.h"
#include "resource/materialize.h"

namespace ravo::resource {

// The infix a stage's name carries after "." and the live directory's name.
inline constexpr std::string_view kAuthorizedStageInfix = ".mz-pull-stage-";

struct authorizedPullStage {
  std::string stageDir;         // cleaned absolute path
  std::string liveDir;          // cleaned absolute path
  std::string canonicalParent;  // their parent, links resolved
  FileIdentity parentIdentity;
  FileIdentity identity;         // the stage's; the staged tree's once swapped in
  bool containsSnapshot = false;  // a version was swapped into the stage
  // Runs right after the stage was moved to its quarantine name: a seam
  // for tests, to change what another process could change just then.
  std::function<void(const std::string& quarantinePath)> afterQuarantine;

  // The parent still resolves to `canonicalParent` and is the same real
  // directory; `phase` ("before replace", "before cleanup") goes into the
  // texts. On success the parent is returned opened, for what follows.
  Result<Fd> revalidateParent(std::string_view phase) const;
  // Before staging and before the swap: `destination` is still the stage,
  // its parent and the live directory pass again, and the stage is the same
  // real directory, still empty. Returns the stage's status.
  Result<struct stat> revalidateBeforeReplace(const std::string& destination) const;
  // The materialiser put a new tree in place of the stage.
  void adoptReplaced(const struct stat& replaced);
  // Before the pull reports the stage as ready for promotion: the parent
  // passes again and the stage is still the tree that was swapped in (a
  // directory another party put in its place while the receipt was being
  // fetched is not the authorised version).
  Status revalidateStaged() const;
  // After a failure: removes the stage through a quarantine rename, unless
  // the parent or the stage changed, or (before any swap) the stage gained
  // content; each refusal says so. A stage already gone needs nothing.
  Status removeIfOwned() const;
};

// The stage argument and --live-dir checked in order, first failure wins:
// both given and absolute; the live directory not a root; siblings; their
// parent a real directory; the stage named ".<live>.mz-pull-stage-…"; the
// live directory, when it exists, a real directory; the stage an existing,
// empty real directory.
Result<authorizedPullStage> validateAuthorizedPullStage(const std::string& stageDir, const std::string& liveDir);

// The live directory (the entry `liveDir` names in the open `parentFd`) is
// missing, or a real directory: "inspect --live-dir: …" or "--live-dir must
// be a real directory".
Status validateAuthorizedPullLiveDir(int parentFd, const std::string& liveDir);

}  // namespace ravo::resource
