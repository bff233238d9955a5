/*
 * Turns many ref requests into local trees while sharing one blob prefetch among them. Concurrent
 * workers first resolve each request and validate its manifest. The distinct file digests of the
 * requests that succeeded are then fetched together, and a digest that fails is charged to the
 * items that use it. Finally the trees are built one after another in request order, with file
 * contents copied from the prefetched set. Errors stay in the per-item records, so results[i]
 * always answers requests[i].
 */
#include "resource/materialize_batch.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>

#include "core/files.h"
#include "resource/blob_cache.h"
#include "resource/worker_pool.h"

namespace ravo::resource {
namespace {

// One request once resolved: its version and validated manifest, or why not.
struct resolvedBatchMaterialize {
  MaterializeRefResult result;
  Manifest manifest;
  std::vector<ManifestEntry> entries;
  std::optional<Error> err;
};

// Gives the caller its own 0600 copy, leaving the shared blob in place for other items or paths
// with the same digest. If the copy or the mode change fails, the partial destination is removed.
Status copyPrefetched(const PrefetchResult& shared, const std::string& digest, const std::string& destination) {
  auto it = shared.Paths.find(digest);
  if (it == shared.Paths.end()) return Failf("prefetched blob {} is unavailable", digest);
  std::error_code ec;
  std::filesystem::copy_file(it->second, destination, std::filesystem::copy_options::overwrite_existing, ec);
  if (!ec) std::filesystem::permissions(destination, std::filesystem::perms(0600), ec);
  if (ec) {
    std::filesystem::remove(destination);
    return Unexpected(SysError("copy prefetched blob", destination, ec.value()));
  }
  return {};
}

}  // namespace

std::vector<MaterializeRefBatchResult> MaterializeRefsBatch(const Context& ctx, Hub& hub,
                                                            const std::string& controlKey,
                                                            const std::vector<MaterializeRefRequest>& requests,
                                                            const MaterializeOptions& options) {
  std::vector<resolvedBatchMaterialize> items(requests.size());
  std::vector<size_t> indexes(requests.size());
  for (size_t i = 0; i < indexes.size(); ++i) indexes[i] = i;

  // Workers never stop each other: every failure stays with its item.
  (void)forEachLimit(indexes, options.Concurrency, [&](size_t i) -> Status {
    // The vector is sized up front and each index is handed out once, so workers write to separate
    // elements and need no lock.
    auto& item = items[i];
    const auto& request = requests[i];
    item.err = [&]() -> std::optional<Error> {
      if (auto err = ctx.Err()) return *err;
      // As a single pull: a destination that must never be replaced asks nothing of the hub.
      if (Status safe = ensureDestinationIsSafe(request.DestDir); !safe) return safe.error();
      auto resolved = resolveMaterializeRef(ctx, hub, controlKey, request.ResourceID, request.Ref, options.Observe);
      if (!resolved) return resolved.error();
      // Stored before the manifest is fetched, so an item that fails later still reports the
      // version it resolved to.
      item.result = *resolved;
      auto manifest = hub.GetManifest(ctx, controlKey, item.result.ManifestDigest);
      if (!manifest) return manifest.error();
      auto entries = validateManifest(item.result.ManifestDigest, *manifest);
      if (!entries) return entries.error();
      item.manifest = std::move(*manifest);
      item.entries = std::move(*entries);
      return std::nullopt;
    }();
    return {};
  });

  std::map<std::string, std::vector<size_t>> users;  // digest -> items using it
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].err) continue;
    for (const auto& e : items[i].entries) {
      if (e.Type != "file") continue;
      auto& list = users[e.BlobDigest.value_or("")];
      // Items are visited in ascending order, so looking at the last index is enough to avoid
      // duplicates. If item 0 uses a digest twice and item 2 once, the list is {0, 2}.
      if (list.empty() || list.back() != i) list.push_back(i);
    }
  }
  std::vector<std::string> digests;
  digests.reserve(users.size());
  for (const auto& [digest, _] : users) digests.push_back(digest);

  PrefetchOptions prefetchOptions{options.Concurrency, options.Cache, options.DownloadBlobToFile, options.Observe,
                                  /*ChargeFailures=*/true};
  // Only the first error charged to an item is kept; missing blobs are charged before failed ones.
  auto charge = [&](const std::string& digest, const Error& err) {
    for (size_t i : users[digest])
      if (!items[i].err) items[i].err = err;
  };
  std::optional<PrefetchResult> shared;
  if (!digests.empty()) {
    auto prefetched = prefetchBatchBlobs(ctx, hub, controlKey, digests, prefetchOptions);
    if (!prefetched) {
      // A prefetch that fails as a whole fails every item still without an error, even one whose
      // tree has no files.
      for (auto& item : items)
        if (!item.err) item.err = prefetched.error();
    } else {
      shared = std::move(*prefetched);
      for (const auto& digest : shared->Missing) charge(digest, Error(fmt::format("resource blob is missing: {}", digest)));
      for (const auto& [digest, err] : shared->Failed) charge(digest, err);
    }
  }
  // Declared after shared, so it is destroyed first and can still read it. The prefetched files
  // must outlast the loop below, which copies from them.
  struct Cleanup {
    const std::optional<PrefetchResult>& r;
    ~Cleanup() {
      if (r) r->Cleanup();
    }
  } cleanup{shared};

  const bool batchAuthorized = shared && shared->BatchAuthorized;
  auto now = [&options] { return options.Now ? options.Now() : Clock::now(); };
  std::optional<Clock::time_point> lastRecheck;
  std::optional<Error> recheckFailed;
  std::vector<MaterializeRefBatchResult> results(requests.size());
  for (size_t i = 0; i < items.size(); ++i) {
    auto& item = items[i];
    results[i].Materialized = item.result;
    // Once a membership re-check has failed, the remaining items take that error without being
    // staged; items already finished keep their results.
    if (!item.err && recheckFailed) item.err = *recheckFailed;
    if (item.err) {
      results[i].Err = item.err;
      continue;
    }
    MaterializeOptions itemOptions = options;
    itemOptions.Manifest = std::move(item.manifest);
    itemOptions.DownloadBlobToFile = [&shared](const Context&, const std::string& digest,
                                              const std::string& destination) -> Status {
      if (!shared) return Failf("prefetched blob {} is unavailable", digest);
      return copyPrefetched(*shared, digest, destination);
    };
    // Runs once the tree is staged, so a refusal here leaves the destination untouched. The
    // caller's hook goes first, and its error skips the re-check.
    itemOptions.BeforeReplace = [&](const std::string& destination) -> Result<std::optional<FileIdentity>> {
      std::optional<FileIdentity> expected;
      if (options.BeforeReplace) {
        RAVO_ASSIGN_OR_RETURN(expected, options.BeforeReplace(destination));
      }
      // With lastRecheck empty, the first swap to get here always re-checks; later ones do so only
      // when more than the interval has passed since the last success.
      if (batchAuthorized && (!lastRecheck || now() - *lastRecheck > kMembershipRecheckInterval)) {
        if (Status s = revalidatePreparedDownloadMembership(ctx, hub, controlKey, true); !s) {
          recheckFailed = s.error();
          return Unexpected(s.error());
        }
        lastRecheck = now();
      }
      return expected;
    };
    if (Status s = MaterializeTreeWithOptions(ctx, hub, controlKey, item.result.ManifestDigest,
                                              requests[i].DestDir, itemOptions);
        !s)
      results[i].Err = s.error();
  }
  return results;
}

}  // namespace ravo::resource
