/*
 * Sends a packed tree to the hub and words its refusals. PushTree asks which blobs are missing,
 * passes them batch by batch through pushBatch, and publishes only after the last batch is
 * committed. It calls neither validatePushTree nor resolvePushRefGuard: the caller runs those
 * first and hands the guard's text over as PushOptions::ExpectedVersionID. describePushFailure
 * then turns an error of PushTree into the message for the user.
 */
#include "resource/push.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "client/api_error.h"
#include "core/json.h"
#include "core/files.h"
#include "core/text.h"
#include "resource/derivation.h"
#include "resource/materialize.h"
#include "resource/tree_names.h"
#include "resource/worker_pool.h"

namespace ravo::resource {
namespace {

// The missing blobs that belong to the tree, in the hub's order, each once.
std::vector<BlobDescriptor> missingDescriptors(const PackedTree& tree, const std::vector<std::string>& missing) {
  std::vector<BlobDescriptor> out;
  std::unordered_set<std::string> seen;
  for (const auto& digest : missing) {
    auto it = tree.Blobs.find(digest);
    // Digests the tree does not hold are dropped without an error: for a tree of a and b, the
    // answer [b, x, b, a] gives [b, a].
    if (it == tree.Blobs.end() || !seen.insert(digest).second) continue;
    out.push_back({digest, it->second.Size});
  }
  return out;
}

// The order matters: a failed upload returns before the commit, and the cache is filled only with
// blobs whose commit succeeded.
Status pushBatch(const Context& ctx, Hub& hub, const std::string& controlKey, const PackedTree& tree,
                 const std::vector<BlobDescriptor>& batch, int workers, const BlobCache* cache) {
  RAVO_ASSIGN_OR_RETURN(PrepareUploadResult prepared, hub.PrepareUpload(ctx, controlKey, batch));
  // Blobs the hub already holds come back under "present" and are not sent.
  RAVO_TRY(forEachLimit(prepared.Uploads, workers, [&](const PreparedUpload& upload) -> Status {
    auto it = tree.Blobs.find(upload.Digest);
    // Path and size of the local file come from the tree, so an upload for a digest outside it
    // cannot be served and ends the batch uncommitted.
    if (it == tree.Blobs.end()) return Failf("prepared upload references unknown blob {}", upload.Digest);
    return hub.UploadFile(ctx, upload, it->second.Path, it->second.Size);
  }));
  // The commit names the whole batch, including the blobs that needed no upload.
  RAVO_TRY(hub.CommitUpload(ctx, controlKey, batch));
  if (cache) {
    // Seeding the cache is a convenience for a later pull; its failures are
    // the cache's own business.
    (void)forEachLimit(batch, workers, [&](const BlobDescriptor& blob) -> Status {
      // The lookup cannot fail, since missingDescriptors lets only digests of this tree into a
      // batch.
      cache->PutFile(blob.Digest, tree.Blobs.at(blob.Digest).Path);
      return {};
    });
  }
  return {};
}

}  // namespace

Status validatePushTree(const PackedTree& tree) {
  std::vector<ManifestEntry> entries;
  entries.reserve(tree.Entries.size());
  for (const auto& e : tree.Entries)
    entries.push_back({e.Path, e.Type, e.Executable.value_or(false), e.BlobDigest, e.SymlinkTarget});
  // Entries are checked in path order, so the one reported is the first bad path, however the tree
  // was ordered.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const ManifestEntry& a, const ManifestEntry& b) { return a.Path < b.Path; });
  for (const auto& e : entries) {
    Status valid = validateManifestEntry(e);
    // The pull's join guard also refuses a top-level name such as "..data",
    // and a link that leads to one.
    if (valid)
      if (auto joined = safeJoin("/", e.Path); !joined) valid = Unexpected(joined.error());
    // The target is read only after the entry has passed validateManifestEntry. It is resolved as
    // text from the link's own directory: link a/b with target ../c becomes /a/../c, that is /c.
    if (valid && e.Type == "symlink")
      valid = assertContained("/", cleanPath(DirName("/" + e.Path) + "/" + *e.SymlinkTarget));
    if (!valid) return Wrapped(fmt::format("{} cannot be pulled", Quote(e.Path)), valid.error());
  }
  return checkTreeNames(entries, NameFolding{});
}

Result<VersionRecord> PushTree(const Context& ctx, Hub& hub, const std::string& controlKey,
                               const std::string& resourceID, const PackedTree& tree, const PushOptions& options) {
  std::vector<std::string> digests;
  digests.reserve(tree.Blobs.size());
  for (const auto& [digest, source] : tree.Blobs) digests.push_back(digest);  // the map keeps them sorted

  RAVO_ASSIGN_OR_RETURN(std::vector<std::string> missing, hub.FindMissingBlobs(ctx, controlKey, digests));
  std::vector<BlobDescriptor> toUpload = missingDescriptors(tree, missing);

  int concurrency = options.Concurrency < 1 ? kDefaultConcurrency : options.Concurrency;
  // A batch is as large as the worker count, so all its blobs can travel at once: 20 missing blobs
  // at a concurrency of 8 go as 8, 8 and 4. With nothing missing the size is 0, but the loop below
  // is then never entered.
  size_t batchSize = std::min(toUpload.size(), size_t(concurrency));
  // One batch at a time, so at most one commit is ever in flight and a
  // failure leaves later batches unstarted.
  for (size_t start = 0; start < toUpload.size(); start += batchSize) {
    size_t end = std::min(start + batchSize, toUpload.size());
    std::vector<BlobDescriptor> batch(toUpload.begin() + start, toUpload.begin() + end);
    RAVO_TRY(pushBatch(ctx, hub, controlKey, tree, batch, int(batchSize), options.Cache));
  }

  // Reached also when no blob was missing, since a version can differ in paths or flags alone. The
  // entries sent are those of the full tree, not just the uploaded part.
  PublishVersionInput input;
  input.PublicUploadKey = options.PublicUploadKey;
  input.ManifestDigest = tree.ManifestDigest;
  input.Entries = tree.Entries;
  input.Ref = options.Ref;
  input.ExpectedVersionID = options.ExpectedVersionID;
  input.AllowEmpty = options.AllowEmpty;
  return hub.PublishVersion(ctx, controlKey, resourceID, input);
}

// The result is JSON text, not a bare version ID: v7 comes back with its quotes. The hub is asked
// only when neither the flags nor the derivation record decide.
Result<std::string> resolvePushRefGuard(const Context& ctx, Hub& hub, const std::string& controlKey,
                                        const pushRefGuardRequest& request, std::ostream& warnings) {
  if (request.Force) return std::string();
  std::string pinned = Trim(request.ExpectedVersionID);
  if (!pinned.empty()) return EncodeJSON(Json(pinned));
  // The record names the version this directory was based on, so a version published by someone
  // else since then shows up as a conflict instead of being replaced.
  if (auto record = loadResourceDerivation(request.APIURL, request.ResourceID, request.Ref, request.Dir))
    return EncodeJSON(Json(record->VersionID));

  auto head = hub.GetRef(ctx, controlKey, request.ResourceID, request.Ref);
  if (!head) {
    const client::APIError* apiError = head.error().As<client::APIError>();
    // The text null is not the same as an empty string: it still locks, so a ref created between
    // this call and the publish is not overwritten. Errors other than 404 end the push rather than
    // drop the lock.
    if (apiError && apiError->StatusCode == 404) return std::string("null");
    return Unexpected(Error::Wrap(fmt::format("resolve current {} ref", Quote(request.Ref)), head.error()));
  }
  // The version ID comes from the hub, so its control characters are escaped before it is printed.
  warnings << fmt::format(
                  "warning: no local derivation record for this directory; using the current {} head ({}) as the "
                  "optimistic base — a version published since this tree was last synced cannot be detected. Pass "
                  "--expected-version-id to pin the exact base version.\n",
                  Quote(request.Ref), EscapeControls(head->VersionID))
           << std::flush;
  return EncodeJSON(Json(head->VersionID));
}

// The choice rests on the code of the API error inside err, not on its message. Without such an
// error the code stays empty and the general wording at the end applies.
Error describePushFailure(const Error& err, const std::string& ref, const std::string& resourceID) {
  const client::APIError* apiError = err.As<client::APIError>();
  std::string code = apiError ? apiError->Code : std::string();
  if (code == "ref_conflict")
    return Error::WrapText(
        fmt::format("push rejected: ref {} of {} moved while this push was running, so the publish no longer "
                    "replaces the version it was based on — pull the latest content and push again, or re-run with "
                    "--force to overwrite: {}",
                    Quote(ref), resourceID, err.Message()),
        err);
  if (code == "empty_publish_blocked")
    return Error::WrapText(
        fmt::format("push rejected: this would replace the non-empty published content of {} with an EMPTY "
                    "directory — re-run with --allow-empty if clearing the project is intentional: {}",
                    resourceID, err.Message()),
        err);
  return Error::Wrap("push tree", err);
}

}  // namespace ravo::resource
