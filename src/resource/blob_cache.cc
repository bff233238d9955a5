#include "resource/blob_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <set>

#include <re2/re2.h>

#include "config/config.h"
#include "core/env.h"
#include "core/files.h"
#include "core/json.h"
#include "core/sha256.h"
#include "core/text.h"
#include "resource/worker_pool.h"

namespace ravo::resource {
namespace {

constexpr size_t kPrefetchChunk = 64;
constexpr size_t kMaxStampBytes = 4096;
constexpr size_t kCopyBufferBytes = size_t(256) << 10;

const RE2& CacheDigestAlgorithm() {
  static const RE2 re("^[a-z0-9][a-z0-9_-]*$");
  return re;
}
// Four digits at least, so that PathFor's two-digit directory and the file name below it are both
// non-empty: "abcd" becomes ab/cd.
const RE2& CacheDigestHex() {
  static const RE2 re("^[0-9a-f]{4,}$");
  return re;
}

// Seconds and nanoseconds as one integer: 2 s and 5 ns give 2000000005.
int64_t ModTimeNs(const struct stat& st) {
#ifdef __APPLE__
  return int64_t(st.st_mtimespec.tv_sec) * 1000000000 + st.st_mtimespec.tv_nsec;
#else
  return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
#endif
}

// Sits beside the blob; the dot keeps it from colliding with a blob name, which is hex digits
// alone.
std::string StampPath(const std::string& blobPath) { return blobPath + ".verified"; }

// A stamp that decodes and still describes the file `st` was taken of.
bool StampMatches(const std::string& blobPath, const struct stat& st) {
  auto fd = OpenForInspection(StampPath(blobPath));
  if (!fd) return false;
  auto text = ReadAtMost(fd->get(), StampPath(blobPath), kMaxStampBytes);
  if (!text) return false;
  auto json = ParseJSON(*text);
  if (!json) return false;
  auto r = JsonObjectReader::Open(*json, "cacheStamp");
  if (!r || !json->is_object()) return false;
  int64_t size = -1, mtimeNs = -1;
  if (!r->Int64("size", size) || !r->Int64("mtimeNs", mtimeNs)) return false;
  if (!r->Member("size") || !r->Member("mtimeNs")) return false;
  return size == int64_t(st.st_size) && mtimeNs == ModTimeNs(st);
}

// A temporary file "<prefix>XXXXXX.tmp" in `dir`, open for writing.
Result<std::pair<Fd, std::string>> CreateTemp(const std::string& dir, const char* prefix) {
  std::string tmpl = JoinPath(dir, std::string(prefix) + "XXXXXX.tmp");
  // The 4 is the length of ".tmp". mkostemps fills in the Xs in place, so tmpl afterwards holds
  // the real name.
  int fd = ::mkostemps(tmpl.data(), 4, O_CLOEXEC);
  if (fd < 0) return Unexpected(SysError("open", tmpl, errno));
  return std::pair<Fd, std::string>(Fd(fd), tmpl);
}

// Silent on failure: a missing stamp only costs a hash next time.
void writeCacheStamp(const std::string& blobPath, const struct stat& st) {
  Json stamp = Json::object();
  stamp["size"] = int64_t(st.st_size);
  stamp["mtimeNs"] = ModTimeNs(st);
  auto tmp = CreateTemp(DirName(blobPath), ".stamp-");
  if (!tmp) return;
  auto& [fd, tmpPath] = *tmp;
  bool written = WriteFully(fd.get(), EncodeJSON(stamp));
  bool closed = ::close(fd.release()) == 0;
  std::string target = StampPath(blobPath);
  if (written && closed && ::rename(tmpPath.c_str(), target.c_str()) == 0) return;
  // Second try for a target that could not be replaced: the old stamp is removed first, and losing
  // it costs no more than a hash.
  if (written && closed) {
    ::unlink(target.c_str());
    if (::rename(tmpPath.c_str(), target.c_str()) == 0) return;
  }
  ::unlink(tmpPath.c_str());
}

// Copies `source` into `fd`, hashing exactly the bytes written.
bool CopyHashing(const std::string& source, int fd, SHA256Hasher& hasher) {
  auto in = OpenForInspection(source);
  if (!in) return false;
  struct stat st;
  if (::fstat(in->get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  thread_local std::string buffer(kCopyBufferBytes, '\0');
  for (;;) {
    ssize_t n = ::read(in->get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    std::string_view chunk(buffer.data(), size_t(n));
    if (!WriteFully(fd, chunk)) return false;
    hasher.Update(chunk);
  }
}

}  // namespace

std::optional<std::string> BlobCache::PathFor(const std::string& digest) const {
  if (IsBlank(root_)) return std::nullopt;
  auto colon = digest.find(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string algorithm = digest.substr(0, colon), hex = digest.substr(colon + 1);
  // Neither pattern admits a slash or dot, so the parts cannot lead out of root_. A second colon
  // lands in the hex part and fails there.
  if (!RE2::FullMatch(algorithm, CacheDigestAlgorithm()) || !RE2::FullMatch(hex, CacheDigestHex()))
    return std::nullopt;
  // With "sha256:abcdef" this gives root_/sha256/ab/cdef.
  return JoinPath(JoinPath(JoinPath(root_, algorithm), hex.substr(0, 2)), hex.substr(2));
}

bool BlobCache::Has(const std::string& digest) const {
  auto path = PathFor(digest);
  if (!path) return false;
  struct stat st;
  if (::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (StampMatches(*path, st)) return true;
  // `st` was taken before the hash, so a later write that changes size or time leaves a stamp that
  // no longer matches. A file that cannot be hashed is dropped like one with wrong content.
  auto hashed = digestFile(*path);
  if (hashed && hashed->Digest == digest) {
    writeCacheStamp(*path, st);
    return true;
  }
  ::unlink(path->c_str());
  ::unlink(StampPath(*path).c_str());
  return false;
}

bool BlobCache::PutFile(const std::string& digest, const std::string& source) const {
  auto path = PathFor(digest);
  if (!path) return false;
  if (Has(digest)) return true;
  std::string shard = DirName(*path);
  if (!MkdirAll(shard, 0700)) return false;
  // In the shard itself, so the rename stays within one directory and readers see the whole blob
  // or none.
  auto tmp = CreateTemp(shard, ".blob-");
  if (!tmp) return false;
  auto& [fd, tmpPath] = *tmp;
  SHA256Hasher hasher;
  bool copied = CopyHashing(source, fd.get(), hasher);
  // The calls stand left of && so that they run even after a failed copy; the descriptor is closed
  // either way.
  copied = ::fchmod(fd.get(), 0600) == 0 && copied;
  copied = ::close(fd.release()) == 0 && copied;
  // Only content that hashes to its digest ever gets the blob's name.
  if (!copied || FormatDigest(hasher.Finish()) != digest) {
    ::unlink(tmpPath.c_str());
    return false;
  }
  if (::rename(tmpPath.c_str(), path->c_str()) != 0) {
    if (Has(digest)) {  // another writer won the race
      ::unlink(tmpPath.c_str());
      return true;
    }
    ::unlink(path->c_str());
    if (::rename(tmpPath.c_str(), path->c_str()) != 0) {
      ::unlink(tmpPath.c_str());
      return false;
    }
  }
  // The content under the blob's name is the copy just verified.
  struct stat st;
  if (::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  writeCacheStamp(*path, st);
  return true;
}

void BlobCache::Forget(const std::string& digest) const {
  auto path = PathFor(digest);
  if (!path) return;
  ::unlink(path->c_str());
  ::unlink(StampPath(*path).c_str());
}

Result<std::optional<BlobCache>> resourceBlobCache() {
  auto dir = config::DirPath();
  if (!dir) return Wrapped("resolve resource cache", dir.error());
  if (IsBlank(*dir)) return std::optional<BlobCache>();
  return std::optional<BlobCache>(BlobCache(JoinPath(JoinPath(*dir, "cache"), "resource-blobs")));
}

// Clearing path_ makes a repeat call, such as the destructor's after an explicit one, do nothing.
// The error_code form of remove_all reports filesystem errors instead of throwing them, which
// matters in a destructor.
void PrefetchDir::Cleanup() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  path_.clear();
}

namespace {

// These two statuses are taken to mean that the hub does not offer the batch request, and callers
// carry on rather than fail. An error that is not an API error gives null here and counts as a
// real failure.
bool IsBatchUnsupported(const Error& err) {
  const auto* api = err.As<client::APIError>();
  return api && (api->StatusCode == 404 || api->StatusCode == 405);
}

std::string SystemTempDir() {
  std::string dir = Getenv("TMPDIR");
  return dir.empty() ? "/tmp" : dir;
}

}  // namespace

Result<PrefetchResult> prefetchBatchBlobs(const Context& ctx, Hub& hub, const std::string& controlKey,
                                          const std::vector<std::string>& digests, const PrefetchOptions& options) {
  // The digest names a file below the temporary directory: only the strict
  // form may do that.
  for (const auto& d : digests)
    if (!validSHA256Digest(d)) return Failf("invalid blob digest {}", Quote(d));

  std::string tmpl = JoinPath(SystemTempDir(), "ravo-resource-pull-batch-XXXXXX");
  if (!::mkdtemp(tmpl.data())) return Unexpected(SysError("mkdtemp", tmpl, errno));
  PrefetchResult result;
  result.Dir = std::make_shared<PrefetchDir>(tmpl);
  const std::string dir = tmpl;

  auto observe = [&](const char* name, Clock::time_point start) {
    if (options.Observe) options.Observe({name, Clock::now() - start});
  };

  std::vector<std::string> pending;
  std::set<std::string> seen;
  for (const auto& d : digests) {
    if (!seen.insert(d).second) continue;
    if (options.Cache) {
      auto start = Clock::now();
      bool hit = options.Cache->Has(d);
      observe("blob_cache_lookup", start);
      if (hit) {
        result.Paths[d] = *options.Cache->PathFor(d);
        continue;
      }
    }
    pending.push_back(d);
  }

  auto* batchHub = options.DownloadBlobToFile ? nullptr : dynamic_cast<PreparedDownloadHub*>(&hub);
  bool batchUnsupported = false;
  std::map<std::string, PreparedDownload> prepared;
  std::set<std::string> missing;
  std::mutex mu;  // guards result.Paths while workers run

  auto fetchOne = [&](const std::string& digest) -> Status {
    const std::string destination = JoinPath(dir, digest.substr(digest.find(':') + 1));
    auto start = Clock::now();
    Status downloaded = [&]() -> Status {
      if (auto it = prepared.find(digest); it != prepared.end() && batchHub)
        return batchHub->DownloadPreparedBlobToFile(ctx, it->second, digest, destination);
      if (options.DownloadBlobToFile) return options.DownloadBlobToFile(ctx, digest, destination);
      return hub.DownloadBlobToFile(ctx, controlKey, digest, destination);
    }();
    observe("download_blob", start);
    RAVO_TRY(downloaded);

    start = Clock::now();
    auto hashed = digestFile(destination);
    observe("verify_downloaded_blob", start);
    if (!hashed) return Unexpected(hashed.error());
    if (hashed->Digest != digest)
      return Failf("downloaded blob digest {} does not match requested digest {}", hashed->Digest, digest);

    std::string local = destination;
    if (options.Cache) {
      start = Clock::now();
      if (options.Cache->PutFile(digest, destination)) local = *options.Cache->PathFor(digest);
      observe("store_blob_cache", start);
    }
    std::lock_guard lock(mu);
    result.Paths[digest] = local;
    return {};
  };

  for (size_t at = 0; at < pending.size(); at += kPrefetchChunk) {
    std::vector<std::string> chunk(pending.begin() + at,
                                   pending.begin() + std::min(pending.size(), at + kPrefetchChunk));
    if (batchHub && !batchUnsupported) {
      auto answer = batchHub->PrepareDownloads(ctx, controlKey, chunk);
      if (!answer) {
        if (options.ChargeFailures && !IsBatchUnsupported(answer.error())) {
          for (const auto& d : chunk) result.Failed.emplace(d, answer.error());
          continue;
        }
        if (!IsBatchUnsupported(answer.error())) {
          result.Cleanup();
          return Unexpected(answer.error());
        }
        batchUnsupported = true;
      } else {
        for (auto& p : answer->Downloads) prepared[p.Digest] = std::move(p);
        for (auto& m : answer->Missing)
          if (missing.insert(m).second) result.Missing.push_back(m);
        result.BatchAuthorized = true;
      }
    }
    std::vector<std::string> transfer;
    for (const auto& d : chunk)
      if (!missing.contains(d)) transfer.push_back(d);
    if (options.ChargeFailures) {
      // Never stops the pool: each failure is kept against its own digest.
      (void)forEachLimit(transfer, options.Concurrency, [&](const std::string& digest) -> Status {
        if (Status s = fetchOne(digest); !s) {
          std::lock_guard lock(mu);
          result.Failed.emplace(digest, s.error());
        }
        return {};
      });
      continue;
    }
    if (auto s = forEachLimit(transfer, options.Concurrency, fetchOne); !s) {
      result.Cleanup();
      return Unexpected(s.error());
    }
  }
  return result;
}

Status revalidatePreparedDownloadMembership(const Context& ctx, Hub& hub, const std::string& controlKey,
                                            bool batchAuthorized) {
  if (!batchAuthorized) return {};
  auto* batchHub = dynamic_cast<PreparedDownloadHub*>(&hub);
  if (!batchHub) return {};
  auto answer = batchHub->PrepareDownloads(ctx, controlKey, {});
  if (answer || IsBatchUnsupported(answer.error())) return {};
  return Unexpected(answer.error());
}

}  // namespace ravo::resource
