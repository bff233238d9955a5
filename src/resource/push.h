// Publishing a packed tree: upload what the hub lacks in sequential batches
// (each prepared, uploaded in parallel, committed, and copied into the local
// blob cache), then publish the version, optionally moving a ref under the
// hub's optimistic lock. Also the lock base of a ref-moving push and the
// words a refused publish is reported with.
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "resource/blob_cache.h"
#include "resource/hub.h"
#include "resource/tree_pack.h"

namespace ravo::resource {

struct PushOptions {
  std::string PublicUploadKey;     // empty unless this is a public upload
  std::optional<std::string> Ref;  // the ref to move; absent for a plain publish
  // Raw JSON: empty = no lock, a JSON string = the version the ref must still
  // point at, null = the ref must not exist yet.
  std::string ExpectedVersionID;
  bool AllowEmpty = false;
  int Concurrency = 0;              // below 1: 8
  const BlobCache* Cache = nullptr;  // when set, every committed blob is also cached
};

// Refuses a tree that no pull would accept: every entry must pass the pull's
// rules for paths, types and link targets ("\"<path>\" cannot be pulled: …"),
// and every link, followed through the tree's other links, must stay inside.
// Names are compared exactly: twins differing only in letter case are left
// for pulls onto file systems that fold names to refuse.
Status validatePushTree(const PackedTree& tree);

// Uploads the blobs of `tree` that the hub reports missing, then publishes
// the tree. The first failure ends the push and nothing is published; blobs
// committed by earlier batches stay on the hub.
Result<VersionRecord> PushTree(const Context& ctx, Hub& hub, const std::string& controlKey,
                               const std::string& resourceID, const PackedTree& tree, const PushOptions& options);

struct pushRefGuardRequest {
  std::string APIURL;
  std::string ResourceID;
  std::string Ref;  // trimmed, non-empty
  std::string Dir;  // the directory as the user named it
  std::string ExpectedVersionID;  // --expected-version-id
  bool Force = false;
};

// The ExpectedVersionID of a ref-moving push, first match wins: --force (no
// lock, ""), --expected-version-id, this directory's derivation record for
// the ref, else the ref's current head (with a warning on `warnings`), or
// null when the ref does not exist yet.
Result<std::string> resolvePushRefGuard(const Context& ctx, Hub& hub, const std::string& controlKey,
                                        const pushRefGuardRequest& request, std::ostream& warnings);

// The user-facing error of a failed PushTree: a moved ref and a blocked
// empty publish say what to do about them; anything else is "push tree: …".
Error describePushFailure(const Error& err, const std::string& ref, const std::string& resourceID);

}  // namespace ravo::resource
