// The local cache of verified blobs, shared by every resource and profile of
// a user, and blob prefetch: each wanted digest as a verified local file,
// from the cache first, else downloaded (authorised in batches where the hub
// allows). The cache only ever holds content whose digest was just checked,
// moved into place by rename; any doubt about an entry makes it a miss.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "resource/hub.h"

namespace ravo::resource {

class BlobCache {
 public:
  explicit BlobCache(std::string root) : root_(std::move(root)) {}
  const std::string& Root() const { return root_; }

  // root/<algorithm>/<first two hex digits>/<the rest>, or nothing for a
  // digest the cache does not take (uppercase hex among them).
  std::optional<std::string> PathFor(const std::string& digest) const;
  // True only for a cached file known to hold the digest's content: a
  // ".verified" stamp matching its size and modification time, or a fresh
  // hash (which renews the stamp). Wrong content is removed.
  bool Has(const std::string& digest) const;
  // Stores a copy of `source` if it hashes to `digest`. Best effort: a
  // failure leaves the cache as it was. Returns what Has would answer right
  // after: whether the cache now holds the digest's content.
  bool PutFile(const std::string& digest, const std::string& source) const;
  // Drops the entry and its stamp: its bytes were found not to match.
  void Forget(const std::string& digest) const;

 private:
  std::string root_;
};

// The user's cache under the state directory: <state>/cache/resource-blobs.
// Nothing (no cache) when that root is blank; "resolve resource cache: …"
// when the state directory cannot be resolved.
Result<std::optional<BlobCache>> resourceBlobCache();

// One phase timing of a materialisation or prefetch.
struct MaterializeObservation {
  std::string Name;
  std::chrono::nanoseconds Duration{0};
};
using MaterializeObserver = std::function<void(const MaterializeObservation&)>;
using BlobDownloader =
    std::function<Status(const Context& ctx, const std::string& digest, const std::string& destination)>;

struct PrefetchOptions {
  int Concurrency = 0;                    // 0 or less: 8
  const BlobCache* Cache = nullptr;       // optional
  BlobDownloader DownloadBlobToFile;      // optional; replaces hub downloads
  MaterializeObserver Observe;            // optional; called from workers
  // Keep going past a digest that cannot be had: its error goes to
  // PrefetchResult::Failed and the other digests are still fetched. Only
  // what concerns every digest (the temporary directory) fails the prefetch.
  bool ChargeFailures = false;
};

// The temporary directory of a prefetch, removed by Cleanup() or, as a
// safety net, when the last owner lets go.
class PrefetchDir {
 public:
  explicit PrefetchDir(std::string path) : path_(std::move(path)) {}
  ~PrefetchDir() { Cleanup(); }
  PrefetchDir(const PrefetchDir&) = delete;
  PrefetchDir& operator=(const PrefetchDir&) = delete;
  const std::string& Path() const { return path_; }
  void Cleanup();

 private:
  std::string path_;
};

struct PrefetchResult {
  std::map<std::string, std::string> Paths;  // digest -> verified local file
  std::shared_ptr<PrefetchDir> Dir;          // run Dir->Cleanup() once the blobs are copied out
  bool BatchAuthorized = false;
  std::vector<std::string> Missing;  // digests the hub does not hold (not downloaded)
  std::map<std::string, Error> Failed;  // with ChargeFailures: digest -> why it is not here
  void Cleanup() const {
    if (Dir) Dir->Cleanup();
  }
};

// Digests are expected well-formed; one that is not fails the prefetch.
Result<PrefetchResult> prefetchBatchBlobs(const Context& ctx, Hub& hub, const std::string& controlKey,
                                          const std::vector<std::string>& digests, const PrefetchOptions& options);

// After batch-authorised downloads, asks the hub (an empty batch request)
// whether the caller may still download; 404 and 405 pass.
Status revalidatePreparedDownloadMembership(const Context& ctx, Hub& hub, const std::string& controlKey,
                                            bool batchAuthorized);

}  // namespace ravo::resource
