/*
 * Exercises a blob cache, a bounded worker pool and a batch prefetcher against real files in
 * temporary directories. The cache tests write source files, store them under their digests, then
 * damage the stored files or stamps and look at what a lookup does. The prefetch tests drive the
 * whole chain: an in-memory hub authorises digests in batches, workers download and verify the
 * blobs, and the results land in the cache or in a temporary directory. The fake hub logs its
 * calls under a mutex, and tests clear those logs between runs so that counts belong to one
 * prefetch.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/sha256.h"
#include "core/files.h"
#include "resource/blob_cache.h"
#include "resource/worker_pool.h"
#include "support/error_matchers.h"
#include "support/test_env.h"

namespace ravo::resource {
namespace {

using ravo::testing::FailsWith;
using ravo::testing::IsOk;
using ravo::testing::ScopedEnv;
using ravo::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

// The result starts with the seven characters "sha256:" followed by hex. Tests use substr(7) to
// get the bare hex, and substr(9) to drop the two shard digits as well, which leaves the blob's
// file name.
std::string DigestOf(std::string_view data) { return FormatDigest(SHA256(data)); }

// A file that cannot be opened reads as an empty string, so a missing blob shows up as a failed
// comparison and not as an exception.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces any earlier content. The temporary stream closes at the end of the statement, so the
// bytes are in the file before the caller goes on. The parent directory must exist already.
void WriteFile(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

// Sorted because directory iteration has no defined order. Tests can then use ElementsAre, which
// also catches leftover files.
std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The cache root lies two levels below the temporary directory and is not created here, so a test
// can tell whether the cache made it. The directory member comes first because the cache's
// initializer uses it.
class Cache : public ::testing::Test {
 protected:
  TempDir dir_;
  BlobCache cache_{dir_ / "cache/resource-blobs"};
  // Names the file after its own content, so two different contents in one test do not overwrite
  // each other, while the same content reuses its path.
  std::string Source(const std::string& data) {
    std::string path = dir_ / ("src-" + HexDigest(SHA256(data)).substr(0, 8));
    WriteFile(path, data);
    return path;
  }
};

TEST_F(Cache, LayoutAndWhatItTakes) {
  std::string digest = DigestOf("hello");
  std::string hex = digest.substr(7);
  // The first two hex digits become a directory and the rest the file name: the digest of "hello"
  // begins 2cf24d, so its blob lies at sha256/2c/f24d and so on.
  EXPECT_EQ(cache_.PathFor(digest), cache_.Root() + "/sha256/" + hex.substr(0, 2) + "/" + hex.substr(2));
  std::string upper = "sha256:" + std::string(64, 'A');
  // Rejected in turn: upper-case hex, no colon, too few digits for sha256, an upper-case
  // algorithm, an algorithm with a leading dash, and a value that would climb out of the root if
  // used as a path.
  for (const std::string& bad : {upper, std::string("sha256"), std::string("sha256:abc"), std::string("SHA:abcd"),
                                 std::string("-x:abcd"), std::string("sha256:../../etc")})
    EXPECT_EQ(cache_.PathFor(bad), std::nullopt) << bad;
  // The 64-digit length is tied to sha256. Another algorithm name passes with four digits and gets
  // the same two-digit split.
  EXPECT_EQ(cache_.PathFor("blake3:abcd"), cache_.Root() + "/blake3/ab/cd");
  // A blank root yields no path even for a valid digest, so such a cache holds nothing.
  EXPECT_EQ(BlobCache("  ").PathFor(digest), std::nullopt);

  // Uppercase hex is never cached, even with the right content.
  EXPECT_FALSE(cache_.PutFile(upper, Source("hello")));
  // The refusal comes before any directory is made.
  EXPECT_FALSE(std::filesystem::exists(cache_.Root()));
  EXPECT_FALSE(cache_.Has(upper));
}

TEST_F(Cache, StoresOnlyVerifiedContentOwnerOnly) {
  std::string digest = DigestOf("hello");
  // The digest is that of "hello" but the file holds other bytes, so the store has to hash what it
  // reads and cannot take the caller's word.
  EXPECT_FALSE(cache_.PutFile(digest, Source("not hello")));  // a source that changed
  EXPECT_FALSE(cache_.Has(digest));
  EXPECT_FALSE(cache_.PutFile(digest, dir_ / "no-such-file"));
  EXPECT_FALSE(cache_.Has(digest));

  EXPECT_TRUE(cache_.PutFile(digest, Source("hello")));
  ASSERT_TRUE(cache_.Has(digest));
  // Storing it again finds it present.
  EXPECT_TRUE(cache_.PutFile(digest, Source("hello")));
  // The optional can be dereferenced without a check because a well-formed digest under a
  // non-blank root has a path.
  std::string path = *cache_.PathFor(digest);
  EXPECT_EQ(Slurp(path), "hello");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The stamp records the size and modification time at which the content was verified. Seconds
  // are widened to 64 bits before the multiplication: 12 s and 5 ns give 12000000005. Doubled
  // braces are how fmt writes a literal brace.
  EXPECT_EQ(Slurp(path + ".verified"),
            fmt::format(R"({{"size":5,"mtimeNs":{}}})", int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec));
  struct stat shard;
  ASSERT_EQ(::stat(DirName(path).c_str(), &shard), 0);
  EXPECT_EQ(shard.st_mode & 0777, 0700u);
  // No temporary file is left beside the blob and its stamp.
  EXPECT_THAT(ListDir(DirName(path)), ElementsAre(digest.substr(9), digest.substr(9) + ".verified"));
}

TEST_F(Cache, DoubtfulEntriesBecomeMisses) {
  std::string digest = DigestOf("hello");
  cache_.PutFile(digest, Source("hello"));
  std::string path = *cache_.PathFor(digest);

  // A lost stamp costs one hash and is written again.
  std::filesystem::remove(path + ".verified");
  // With no stamp to compare, the lookup has to hash the blob again. The content is still right,
  // so the entry survives.
  EXPECT_TRUE(cache_.Has(digest));
  EXPECT_TRUE(std::filesystem::exists(path + ".verified"));
  // A garbled stamp likewise.
  WriteFile(path + ".verified", "{\"size\":");
  EXPECT_TRUE(cache_.Has(digest));

  // Edited in place: same size, new time, wrong bytes. The stamp no longer
  // matches, the hash fails, and the entry goes.
  WriteFile(path, "jello");
  // The first entry sets the access time to now, the second the modification time to 12345 s and
  // 678 ns. A fixed old time guarantees a mismatch with the stamp even where the rewrite falls
  // within the file system's clock resolution. The size cannot reveal the edit, as "jello" and
  // "hello" are both five bytes.
  struct timespec times[2] = {{0, UTIME_NOW}, {12345, 678}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_FALSE(cache_.Has(digest));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists(path + ".verified"));

  // A directory where the blob should be is a miss and is left alone.
  std::filesystem::create_directories(path);
  // The bad blob above was deleted, but removal must not extend to a directory, which could hold
  // something the cache did not write.
  EXPECT_FALSE(cache_.Has(digest));
  EXPECT_TRUE(std::filesystem::is_directory(path));
}

TEST_F(Cache, ConcurrentWritersLeaveOneValidEntry) {
  // One mebibyte makes each write long enough for the writers to overlap.
  std::string data(1 << 20, 'w');
  std::string digest = DigestOf(data);
  std::string source = Source(data);
  // Several processes, each with several threads, store the same blob.
  std::vector<pid_t> children;
  for (int p = 0; p < 3; ++p) {
    // Forked before this test starts any threads, because a child process gets a copy of the
    // calling thread alone. The source file is already written, so the children just read it.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::vector<std::thread> threads;
      // Three processes with four threads each make twelve writers. Their return values are
      // ignored; the lookup after the joins decides the child's exit status.
      for (int t = 0; t < 4; ++t) threads.emplace_back([&] { cache_.PutFile(digest, source); });
      for (auto& t : threads) t.join();
      // _exit skips destructors and the rest of the test run. A normal return would let the child
      // destroy its copy of the fixture, whose temporary directory the parent and the other
      // children still use.
      _exit(cache_.Has(digest) ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The exit code has a meaning only if the child ended normally, so that is checked first. A
    // child killed by a signal fails here too.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_TRUE(cache_.Has(digest));
  std::string path = *cache_.PathFor(digest);
  EXPECT_EQ(Slurp(path), data);
  EXPECT_THAT(ListDir(DirName(path)), ElementsAre(digest.substr(9), digest.substr(9) + ".verified"));
}

TEST(ResourceBlobCache, LivesUnderTheStateDirectory) {
  TempDir state;
  ScopedEnv env{{"ZUV_HOME", state.path().c_str()}};
  // Success and presence are separate: the call can succeed and still hold no cache, so both
  // layers are checked before the double dereference.
  auto cache = resourceBlobCache();
  ASSERT_THAT(cache, IsOk());
  ASSERT_TRUE(cache->has_value());
  EXPECT_EQ((*cache)->Root(), state / "cache/resource-blobs");
}

TEST(ForEachLimit, BoundsWorkersAndStopsStartingAfterAnError) {
  std::vector<int> items(50);
  for (int i = 0; i < 50; ++i) items[i] = i;
  std::atomic<int> running{0}, peak{0};
  EXPECT_THAT(forEachLimit(items, 3,
                           [&](int) -> Status {
                             int now = ++running;
                             // Raises the peak to the current count without a lock. If peak is 2
                             // and now is 3, the exchange stores 3. If another thread got in
                             // first, the failed exchange reloads seen, and the loop ends once the
                             // recorded peak is at least now.
                             for (int seen = peak; now > seen && !peak.compare_exchange_weak(seen, now);) {
                             }
                             // Holds the slot for a moment so that workers overlap and the peak
                             // means something.
                             std::this_thread::sleep_for(std::chrono::milliseconds(1));
                             --running;
                             return {};
                           }),
              IsOk());
  // An upper bound alone, because a busy machine may never run three at once.
  EXPECT_LE(peak.load(), 3);

  // Items after the failing one take a moment each, so a pool that kept
  // starting work after the error would start all of them; one that stops
  // starts only what its other workers had already claimed. (No exact bound:
  // on a loaded machine the failing worker may be descheduled for a while.)
  std::vector<int> many(2000);
  for (int i = 0; i < 2000; ++i) many[i] = i;
  std::mutex mu;
  std::vector<int> started;
  // A limit of 0 is accepted and still runs the items.
  auto failing = forEachLimit(many, 0, [&](int i) -> Status {
    {
      std::lock_guard lock(mu);
      started.push_back(i);
    }
    // Items below 20 return at once and later ones sleep, so the failure comes early while the
    // other workers are held up.
    if (i == 20) return Fail("item 20 failed");
    if (i > 20) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return {};
  });
  EXPECT_THAT(failing, FailsWith("item 20 failed"));
  // Every item before the failing one ran; most after it never started.
  std::sort(started.begin(), started.end());
  // Relies on items being handed out in list order: once 20 has been claimed, 0 to 19 have been
  // claimed as well.
  for (int i = 0; i <= 20; ++i) EXPECT_TRUE(std::binary_search(started.begin(), started.end(), i)) << i;
  EXPECT_LT(started.size(), many.size() / 2);
  // With no items the callback is not called, so its failure cannot surface.
  EXPECT_THAT(forEachLimit(std::vector<int>{}, 8, [](int) -> Status { return Fail("never"); }), IsOk());
}

// An in-memory hub: blobs by digest, batch authorisation that can be
// scripted to fail, and a log of what was asked.
class FakeHub : public Hub, public PreparedDownloadHub {
 public:
  std::map<std::string, std::string> blobs;
  // When set, PrepareDownloads fails with this error, after logging the batch size.
  std::optional<client::APIError> batchError;
  std::map<std::string, std::string> wrongBytes;  // digest -> what the store sends instead
  // Guards the three logs below, since prefetch workers call in from several threads. The maps
  // above are read without it, so a test may change them only while no prefetch is running.
  std::mutex mu;
  std::vector<size_t> batchSizes;
  std::vector<std::string> perBlob, prepared;

  // Operations a prefetch has no need of fail, so an unexpected call shows up as an error in the
  // test.
  Status CommitUpload(const Context&, const std::string&, const std::vector<BlobDescriptor>&) override {
    return Fail("unused");
  }
  // Logs the digest before writing, so a failed download counts as asked for too.
  Status DownloadBlobToFile(const Context&, const std::string&, const std::string& digest,
                            const std::string& destination) override {
    {
      std::lock_guard lock(mu);
      perBlob.push_back(digest);
    }
    return Write(digest, destination);
  }
  Result<std::vector<std::string>> FindMissingBlobs(const Context&, const std::string&,
                                                    const std::vector<std::string>&) override {
    return Fail("unused");
  }
  Result<Manifest> GetManifest(const Context&, const std::string&, const std::string&) override {
    return Fail("unused");
  }
  Result<RefRecord> GetRef(const Context&, const std::string&, const std::string&, const std::string&) override {
    return Fail("unused");
  }
  Result<std::vector<VersionRecord>> ListVersions(const Context&, const std::string&, const std::string&) override {
    return Fail("unused");
  }
  Result<PrepareUploadResult> PrepareUpload(const Context&, const std::string&,
                                            const std::vector<BlobDescriptor>&) override {
    return Fail("unused");
  }
  Result<VersionRecord> PublishVersion(const Context&, const std::string&, const std::string&,
                                       const PublishVersionInput&) override {
    return Fail("unused");
  }
  Status UploadFile(const Context&, const PreparedUpload&, const std::string&, int64_t) override {
    return Fail("unused");
  }
  Status DownloadPreparedBlobToFile(const Context&, const PreparedDownload& p, const std::string& digest,
                                    const std::string& destination) override {
    // The URL must be the one PrepareDownloads issued for this digest, which catches a caller that
    // pairs an authorisation with the wrong blob.
    if (p.URL != "mem://" + digest) return Fail("wrong prepared download");
    {
      std::lock_guard lock(mu);
      prepared.push_back(digest);
    }
    return Write(digest, destination);
  }
  Result<PrepareDownloadResult> PrepareDownloads(const Context&, const std::string&,
                                                 const std::vector<std::string>& digests) override {
    std::lock_guard lock(mu);
    // Logged ahead of the error check, so a refused batch is counted too. An empty batch logs 0
    // and succeeds with two empty lists.
    batchSizes.push_back(digests.size());
    if (batchError) return Unexpected(client::MakeError(*batchError));
    PrepareDownloadResult r;
    for (const auto& d : digests) {
      if (blobs.contains(d))
        r.Downloads.push_back({d, "mem://" + d, "GET", 60});
      else
        r.Missing.push_back(d);
    }
    return r;
  }

 private:
  // An entry in wrongBytes takes effect only for a digest that is also in blobs; an unknown digest
  // fails first.
  Status Write(const std::string& digest, const std::string& destination) {
    auto it = blobs.find(digest);
    if (it == blobs.end()) return Fail("no such blob " + digest);
    auto wrong = wrongBytes.find(digest);
    WriteFile(destination, wrong == wrongBytes.end() ? it->second : wrong->second);
    return {};
  }
};

class Prefetch : public ::testing::Test {
 protected:
  // Points TMPDIR at tmp_ before any prefetch runs, so its working directories land where tests
  // can list them. The cache lives in state_, so its files are not mistaken for leftovers.
  void SetUp() override {
    env_.Set("TMPDIR", tmp_.path().c_str());
    // 130 blobs need three batches of at most 64: 64, 64 and 2.
    for (int i = 0; i < 130; ++i) {
      std::string data = "blob " + std::to_string(i);
      hub_.blobs[DigestOf(data)] = data;
      digests_.push_back(DigestOf(data));
    }
  }
  ScopedEnv env_;
  TempDir tmp_, state_;
  BlobCache cache_{state_ / "blobs"};
  FakeHub hub_;
  std::vector<std::string> digests_;
};

TEST_F(Prefetch, AuthorisesInBatchesOf64AndFillsTheCache) {
  std::string absent = DigestOf("absent");
  auto withAbsent = digests_;
  // Index 70 falls in the second batch, so a missing blob must be picked out between present ones.
  // The total becomes 131, which splits into 64, 64 and 3.
  withAbsent.insert(withAbsent.begin() + 70, absent);
  std::mutex mu;
  std::map<std::string, int> phases;
  PrefetchOptions options{.Cache = &cache_, .Observe = [&](const MaterializeObservation& o) {
                            // Observations may come from several workers at once.
                            std::lock_guard lock(mu);
                            ++phases[o.Name];
                          }};
  auto result = prefetchBatchBlobs(Context::Background(), hub_, "ck", withAbsent, options);
  ASSERT_THAT(result, IsOk());
  EXPECT_THAT(hub_.batchSizes, ElementsAre(64, 64, 3));
  EXPECT_TRUE(result->BatchAuthorized);
  EXPECT_THAT(result->Missing, ElementsAre(absent));
  EXPECT_THAT(hub_.prepared, UnorderedElementsAreArray(digests_));
  EXPECT_THAT(hub_.perBlob, IsEmpty());
  ASSERT_EQ(result->Paths.size(), 130u);
  for (const auto& d : digests_) {
    EXPECT_EQ(result->Paths.at(d), *cache_.PathFor(d));
    EXPECT_EQ(Slurp(result->Paths.at(d)), hub_.blobs[d]);
  }
  // The absent blob is looked up in the cache like the others but goes no further, hence 131
  // lookups against 130 downloads.
  EXPECT_EQ(phases["blob_cache_lookup"], 131);
  EXPECT_EQ(phases["download_blob"], 130);
  EXPECT_EQ(phases["verify_downloaded_blob"], 130);
  EXPECT_EQ(phases["store_blob_cache"], 130);
  result->Cleanup();
  EXPECT_THAT(ListDir(tmp_.path()), IsEmpty());

  // Everything is cached now: a second prefetch downloads nothing.
  hub_.prepared.clear();
  hub_.batchSizes.clear();
  auto again = prefetchBatchBlobs(Context::Background(), hub_, "ck", digests_, options);
  ASSERT_THAT(again, IsOk());
  // Full cache hits leave nothing to authorise, so the hub gets no batch request and
  // BatchAuthorized stays false.
  EXPECT_THAT(hub_.batchSizes, IsEmpty());
  EXPECT_FALSE(again->BatchAuthorized);
  EXPECT_EQ(again->Paths.size(), 130u);
}

TEST_F(Prefetch, FallsBackToPerBlobAuthorisationOn404And405Only) {
  for (int status : {404, 405}) {
    hub_.batchError = client::APIError{status, "method_not_allowed", "", ""};
    hub_.batchSizes.clear();
    hub_.perBlob.clear();
    // Empty options mean no cache and no override.
    auto result = prefetchBatchBlobs(Context::Background(), hub_, "ck", digests_, {});
    ASSERT_THAT(result, IsOk());
    EXPECT_THAT(hub_.batchSizes, ElementsAre(64));  // asked once, then never again
    EXPECT_FALSE(result->BatchAuthorized);
    EXPECT_EQ(hub_.perBlob.size(), 130u);
    // Without a cache the blobs stay in the prefetch directory until cleanup.
    std::string first = result->Paths.at(digests_[0]);
    EXPECT_TRUE(first.starts_with(tmp_.path() + "/ravo-resource-pull-batch-"));
    EXPECT_EQ(Slurp(first), hub_.blobs[digests_[0]]);
    result->Cleanup();
    EXPECT_FALSE(std::filesystem::exists(first));
    // The re-check is skipped: batch authorisation was never used.
    EXPECT_THAT(revalidatePreparedDownloadMembership(Context::Background(), hub_, "ck", result->BatchAuthorized),
                IsOk());
    EXPECT_THAT(hub_.batchSizes, ElementsAre(64));
  }

  // A 403 is a real refusal, so it ends the prefetch and does not lead to per-blob requests.
  hub_.batchError = client::APIError{403, "member_revoked", "", ""};
  EXPECT_THAT(prefetchBatchBlobs(Context::Background(), hub_, "ck", digests_, {}),
              FailsWith("API request failed with status 403: member_revoked"));
  EXPECT_THAT(ListDir(tmp_.path()), IsEmpty());
}

TEST_F(Prefetch, WrongBytesAreNeitherCachedNorKept) {
  std::string victim = digests_[5];
  // The hub authorises the blob as usual but delivers other bytes, so only the check after the
  // download can notice.
  hub_.wrongBytes[victim] = "forged";
  auto result = prefetchBatchBlobs(Context::Background(), hub_, "ck", digests_, {.Cache = &cache_});
  EXPECT_THAT(result, FailsWith("downloaded blob digest " + DigestOf("forged") + " does not match requested digest " +
                                victim));
  EXPECT_FALSE(cache_.Has(victim));
  EXPECT_FALSE(std::filesystem::exists(*cache_.PathFor(victim)));
  EXPECT_THAT(ListDir(tmp_.path()), IsEmpty());

  // A corrupted cache entry is replaced by a fresh download.
  hub_.wrongBytes.clear();
  // The lambda runs at once: it writes the true bytes to a source file and passes its path on, so
  // the entry is valid whatever the failed prefetch managed to store.
  cache_.PutFile(digests_[0], [&] {
    std::string p = state_ / "src";
    WriteFile(p, hub_.blobs[digests_[0]]);
    return p;
  }());
  std::string cached = *cache_.PathFor(digests_[0]);
  // Eight bytes replace the six of "blob 0", so the entry no longer matches its stamp.
  WriteFile(cached, "corrupt!");
  hub_.prepared.clear();
  auto healed = prefetchBatchBlobs(Context::Background(), hub_, "ck", {digests_[0]}, {.Cache = &cache_});
  ASSERT_THAT(healed, IsOk());
  EXPECT_THAT(hub_.prepared, ElementsAre(digests_[0]));
  EXPECT_EQ(Slurp(cached), hub_.blobs[digests_[0]]);
}

TEST_F(Prefetch, AnOverrideReplacesHubDownloadsAndBatchAuthorisation) {
  std::vector<std::string> asked;
  std::mutex mu;
  PrefetchOptions options{.Concurrency = 2,
                          .DownloadBlobToFile = [&](const Context&, const std::string& d, const std::string& dest) {
                            // Two workers may call the override at the same time, and asked is a
                            // plain vector.
                            std::lock_guard lock(mu);
                            asked.push_back(d);
                            WriteFile(dest, hub_.blobs[d]);
                            return Status{};
                          }};
  std::vector<std::string> some(digests_.begin(), digests_.begin() + 3);
  auto result = prefetchBatchBlobs(Context::Background(), hub_, "ck", some, options);
  ASSERT_THAT(result, IsOk());
  EXPECT_THAT(asked, UnorderedElementsAreArray(some));
  EXPECT_THAT(hub_.batchSizes, IsEmpty());
  // The override does not bypass digest checking: a malformed digest still fails the prefetch.
  EXPECT_THAT(prefetchBatchBlobs(Context::Background(), hub_, "ck", {"sha256:../../x"}, options),
              FailsWith("invalid blob digest \"sha256:../../x\""));
}

TEST_F(Prefetch, MembershipRecheckAsksWithAnEmptyBatch) {
  EXPECT_THAT(revalidatePreparedDownloadMembership(Context::Background(), hub_, "ck", true), IsOk());
  EXPECT_THAT(hub_.batchSizes, ElementsAre(0));
  // A hub without the batch endpoint passes the re-check, while the 403 below is returned to the
  // caller.
  hub_.batchError = client::APIError{404, "", "", ""};
  EXPECT_THAT(revalidatePreparedDownloadMembership(Context::Background(), hub_, "ck", true), IsOk());
  hub_.batchError = client::APIError{403, "member_revoked", "", ""};
  EXPECT_THAT(revalidatePreparedDownloadMembership(Context::Background(), hub_, "ck", true),
              FailsWith("API request failed with status 403: member_revoked"));
}

}  // namespace
}  // namespace ravo::resource
