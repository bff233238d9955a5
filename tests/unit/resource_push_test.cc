/*
 * Runs pushes of packed trees against an in-memory hub that records its calls and can be scripted
 * to fail. A push asks which digests the hub lacks, then prepares, uploads and commits them batch
 * by batch, and publishes the version last. Around that flow, the tests cover how the expected
 * head of a ref is chosen, how failures are worded, how metadata is parsed and which trees are
 * refused because pulls would refuse them. The trees are real files on disk, since the hub rereads
 * and rehashes what is uploaded.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "client/api_error.h"
#include "commands/resource_push.h"
#include "core/sha256.h"
#include "resource/blob_cache.h"
#include "resource/derivation.h"
#include "resource/push.h"
#include "support/error_matchers.h"
#include "support/test_env.h"

namespace ravo::resource {
namespace {

using ravo::testing::FailsWith;
using ravo::testing::IsOk;
using ravo::testing::StateDir;
using ravo::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

// Written in the same form as the digests of a packed tree, so a test can also make up one that no
// file in the tree has.
std::string DigestOf(std::string_view data) { return FormatDigest(SHA256(data)); }

// A hub in memory that records every call in order, as "Name:detail".
class RecordingHub : public Hub {
 public:
  // Guards calls and uploaded, the two lists that UploadFile appends to, as uploads of one batch
  // may run at the same time. The other lists are written without it and so rely on prepare,
  // commit and publish coming one at a time.
  std::mutex mu;
  std::vector<std::string> calls;
  std::vector<std::vector<std::string>> prepared;   // digests of each PrepareUpload
  std::vector<std::vector<std::string>> committed;  // digests of each CommitUpload
  std::vector<std::string> uploaded;                 // digests, as UploadFile was called
  // Set only when a publish is accepted. After a scripted publishError it stays empty although the
  // call is in the record.
  std::optional<PublishVersionInput> published;
  // Scripting.
  std::optional<std::vector<std::string>> missingAnswer;  // default: every digest asked
  std::set<std::string> reportPresent;                     // PrepareUpload puts these under "present"
  std::vector<std::string> extraUploads;                   // PrepareUpload adds these digests
  // Empty by default, which matches no digest, so uploads succeed unless a test names one.
  std::string failUploadOf;
  std::optional<Error> commitError, publishError, getRefError;
  // Must be set before a test lets GetRef run without getRefError, because GetRef dereferences it
  // unchecked.
  std::optional<RefRecord> ref;

  void Record(std::string call) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
  }
  // Cuts each entry at its first colon, so "GetRef:res-1/latest" gives "GetRef". It reads without
  // the lock and is meant for use after the push has returned.
  std::vector<std::string> CallNames() {
    std::vector<std::string> names;
    for (const auto& c : calls) names.push_back(c.substr(0, c.find(':')));
    return names;
  }

  Result<std::vector<std::string>> FindMissingBlobs(const Context&, const std::string&,
                                                    const std::vector<std::string>& digests) override {
    Record("FindMissingBlobs:" + std::to_string(digests.size()));
    asked = digests;
    // An unset answer and an empty one mean opposite things: unset reports every digest asked as
    // missing, an empty list reports none.
    return missingAnswer ? *missingAnswer : digests;
  }
  Result<PrepareUploadResult> PrepareUpload(const Context&, const std::string&,
                                            const std::vector<BlobDescriptor>& blobs) override {
    // The digests kept in prepared are the ones asked for, including those answered as present.
    // The extra uploads are left out, so prepared shows what the push requested and not what the
    // hub replied.
    Record("PrepareUpload:" + std::to_string(blobs.size()));
    PrepareUploadResult out;
    std::vector<std::string> digests;
    for (const auto& b : blobs) {
      digests.push_back(b.Digest);
      if (reportPresent.count(b.Digest))
        out.Present.push_back(b.Digest);
      else
        out.Uploads.push_back({b.Digest, "http://store.invalid/" + b.Digest, "PUT", 900});
    }
    for (const auto& d : extraUploads) out.Uploads.push_back({d, "http://store.invalid/" + d, "PUT", 900});
    prepared.push_back(digests);
    return out;
  }
  Status UploadFile(const Context&, const PreparedUpload& upload, const std::string& path, int64_t size) override {
    // Recorded before any check, so a failed upload still shows up in calls but not in uploaded.
    Record("UploadFile:" + upload.Digest);
    std::ifstream in(path, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), {});
    // Rehashing the file catches a push that pairs a digest with the wrong path or size, which a
    // count of calls would not reveal.
    if (DigestOf(data) != upload.Digest || int64_t(data.size()) != size) return Fail("uploaded the wrong bytes");
    if (upload.Digest == failUploadOf) return Unexpected(client::MakeError({500, "blob_upload_failed", "", ""}));
    // Record has released the mutex by now. Holding it across that call would deadlock, as
    // std::mutex cannot be locked twice by one thread.
    std::lock_guard lock(mu);
    uploaded.push_back(upload.Digest);
    return {};
  }
  Status CommitUpload(const Context&, const std::string&, const std::vector<BlobDescriptor>& blobs) override {
    Record("CommitUpload:" + std::to_string(blobs.size()));
    // A scripted failure returns before the digests are noted, so an empty committed list means
    // that no commit succeeded.
    if (commitError) return Unexpected(*commitError);
    std::vector<std::string> digests;
    for (const auto& b : blobs) digests.push_back(b.Digest);
    committed.push_back(digests);
    return {};
  }
  Result<VersionRecord> PublishVersion(const Context&, const std::string&, const std::string& resourceID,
                                       const PublishVersionInput& input) override {
    Record("PublishVersion:" + resourceID);
    if (publishError) return Unexpected(*publishError);
    published = input;
    // The fixed ID tells a version answered by the publish itself from one found through a ref,
    // which the tests call "ver-7".
    return VersionRecord{"ver-new", resourceID, 3, input.ManifestDigest, "m", "t"};
  }
  Result<RefRecord> GetRef(const Context&, const std::string&, const std::string& resourceID,
                           const std::string& name) override {
    Record("GetRef:" + resourceID + "/" + name);
    if (getRefError) return Unexpected(*getRefError);
    return *ref;
  }
  // This call and the two after it read from the hub, which a push has no need to do. They answer
  // with an error so that a push which depended on them could not succeed.
  Status DownloadBlobToFile(const Context&, const std::string&, const std::string&, const std::string&) override {
    return Fail("unexpected download");
  }
  Result<Manifest> GetManifest(const Context&, const std::string&, const std::string&) override {
    return Fail("unexpected manifest read");
  }
  Result<std::vector<VersionRecord>> ListVersions(const Context&, const std::string&, const std::string&) override {
    return Fail("unexpected version listing");
  }

  // The digests of the latest FindMissingBlobs call. A later call replaces them, so the number of
  // calls has to be read from the call record.
  std::vector<std::string> asked;
};

class Push : public ::testing::Test {
 protected:
  // Holds the tree and the cache as separate subdirectories, so cached blobs are not packed along
  // with the files.
  TempDir dir_;
  RecordingHub hub_;
  Context ctx_ = Context::Background();

  // A tree of `files` distinct files plus `duplicates` copies of the first.
  PackedTree Tree(int files, int duplicates = 0) {
    std::filesystem::create_directories(dir_ / "tree");
    // Numbering starts at 100 so that the names sort in the order of i: with 12 files, f100 to
    // f111. Each stream is a temporary that closes at the end of its statement, so the content is
    // on disk before packing starts.
    for (int i = 0; i < files; ++i) std::ofstream(dir_ / ("tree/f" + std::to_string(100 + i))) << "content " << i;
    for (int i = 0; i < duplicates; ++i) std::ofstream(dir_ / ("tree/dup" + std::to_string(i))) << "content 0";
    auto tree = PackTreeWithOptions(dir_ / "tree", {});
    // EXPECT and not ASSERT, because ASSERT returns from the function without a value and would
    // not compile here.
    EXPECT_THAT(tree, IsOk());
    return *tree;
  }
  // Lists the digests in the iteration order of Blobs, which is also the order in which a push
  // asks the hub. An index into the result can therefore pick a blob from a certain batch.
  static std::vector<std::string> Digests(const PackedTree& tree) {
    std::vector<std::string> out;
    for (const auto& [d, s] : tree.Blobs) out.push_back(d);
    return out;
  }
};

// Fifteen files hold twelve distinct contents, so twelve blobs travel, in groups of at most eight.
// The expected calls also fix that the first group is committed before the second is prepared, and
// that the publish waits for both commits.
TEST_F(Push, TwelveMissingBlobsGoInBatchesOfEightThenFour) {
  PackedTree tree = Tree(12, 3);
  BlobCache cache(dir_ / "cache");
  PushOptions options;
  options.Ref = "latest";
  // This is JSON text, not a bare ID: null demands that the ref does not exist yet, a quoted ID
  // that it still points at that version. An empty string sets no condition.
  options.ExpectedVersionID = "null";
  options.Cache = &cache;
  auto version = PushTree(ctx_, hub_, "ck", "res-1", tree, options);
  ASSERT_THAT(version, IsOk());
  EXPECT_EQ(version->ID, "ver-new");

  // Distinct digests only, sorted, asked once.
  EXPECT_EQ(hub_.asked, Digests(tree));
  EXPECT_THAT(hub_.CallNames(), ElementsAreArray<std::string>({
                                    "FindMissingBlobs", "PrepareUpload", "UploadFile", "UploadFile", "UploadFile",
                                    "UploadFile", "UploadFile", "UploadFile", "UploadFile", "UploadFile",
                                    "CommitUpload", "PrepareUpload", "UploadFile", "UploadFile", "UploadFile",
                                    "UploadFile", "CommitUpload", "PublishVersion"}));
  ASSERT_EQ(hub_.prepared.size(), 2u);
  EXPECT_EQ(hub_.prepared[0].size(), 8u);
  EXPECT_EQ(hub_.prepared[1].size(), 4u);
  EXPECT_EQ(hub_.committed, hub_.prepared);
  // Compared without order, since uploads within a batch may finish in any sequence.
  EXPECT_THAT(hub_.uploaded, UnorderedElementsAreArray(Digests(tree)));

  ASSERT_TRUE(hub_.published.has_value());
  EXPECT_EQ(hub_.published->ManifestDigest, tree.ManifestDigest);
  // The entries include the duplicate files, although their shared content is uploaded once.
  EXPECT_EQ(hub_.published->Entries.size(), tree.Entries.size());
  EXPECT_EQ(hub_.published->Ref, "latest");
  EXPECT_EQ(hub_.published->ExpectedVersionID, "null");
  // Every committed blob seeds the local cache.
  for (const auto& d : Digests(tree)) EXPECT_TRUE(cache.Has(d)) << d;
}

TEST_F(Push, OnlyWhatTheHubLacksIsSent) {
  PackedTree tree = Tree(5);
  auto digests = Digests(tree);
  // The hub's order is kept; a digest the tree lacks is ignored; one the hub
  // names twice is sent once; one it reports present at preparation is not sent.
  hub_.missingAnswer = {digests[3], DigestOf("not in the tree"), digests[1], digests[3], digests[0]};
  // Digest 0 is thus missing in the first answer and present in the second, as when somebody else
  // sends the same content in between.
  hub_.reportPresent = {digests[0]};
  ASSERT_THAT(PushTree(ctx_, hub_, "ck", "res-1", tree, {}), IsOk());
  ASSERT_EQ(hub_.prepared.size(), 1u);
  EXPECT_THAT(hub_.prepared[0], ElementsAre(digests[3], digests[1], digests[0]));
  EXPECT_THAT(hub_.uploaded, UnorderedElementsAreArray({digests[3], digests[1]}));
  // The blob that was already present is still committed with its batch: the commit covers what
  // was prepared, not just what was uploaded.
  EXPECT_THAT(hub_.committed[0], ElementsAre(digests[3], digests[1], digests[0]));
  // Without a ref in the options the field stays unset, which is distinct from sending an empty
  // name.
  EXPECT_FALSE(hub_.published->Ref.has_value());
  EXPECT_EQ(hub_.published->ExpectedVersionID, "");
}

// The publish still has to happen when the hub holds all the content, because a new version can
// arrange known blobs under other names.
TEST_F(Push, NothingMissingMeansNoUploadCalls) {
  PackedTree tree = Tree(3);
  hub_.missingAnswer = std::vector<std::string>{};
  ASSERT_THAT(PushTree(ctx_, hub_, "ck", "res-1", tree, {}), IsOk());
  EXPECT_THAT(hub_.CallNames(), ElementsAre("FindMissingBlobs", "PublishVersion"));
}

TEST_F(Push, EmptyTreePublishesWithoutUploads) {
  std::filesystem::create_directories(dir_ / "empty");
  auto tree = PackTreeWithOptions(dir_ / "empty", {});
  ASSERT_THAT(tree, IsOk());
  PushOptions options;
  // The permission travels in the publish input, so the hub learns that the empty tree is
  // intended. The question about missing blobs is still asked, with no digests in it.
  options.AllowEmpty = true;
  ASSERT_THAT(PushTree(ctx_, hub_, "ck", "res-1", *tree, options), IsOk());
  EXPECT_THAT(hub_.CallNames(), ElementsAre("FindMissingBlobs", "PublishVersion"));
  EXPECT_TRUE(hub_.published->AllowEmpty);
}

TEST_F(Push, FirstFailureStopsThePush) {
  // Ten blobs make batches of eight and two. A single recorded prepare therefore proves that the
  // second batch was never started.
  PackedTree tree = Tree(10);
  auto digests = Digests(tree);
  {
    SCOPED_TRACE("an upload of the first batch fails");
    RecordingHub hub;
    // The third digest falls in the first batch. With four uploads at a time, others may already
    // have gone through, so the test makes no claim about uploaded.
    hub.failUploadOf = digests[2];
    PushOptions options;
    options.Concurrency = 4;
    auto version = PushTree(ctx_, hub, "ck", "res-1", tree, options);
    EXPECT_THAT(version, FailsWith("API request failed with status 500: blob_upload_failed"));
    EXPECT_EQ(hub.prepared.size(), 1u);
    EXPECT_TRUE(hub.committed.empty());
    EXPECT_FALSE(hub.published.has_value());
  }
  {
    SCOPED_TRACE("the commit of the first batch fails");
    RecordingHub hub;
    hub.commitError = Error("commit blobs: unavailable");
    auto version = PushTree(ctx_, hub, "ck", "res-1", tree, {.Concurrency = 4});
    EXPECT_THAT(version, FailsWith("commit blobs: unavailable"));
    EXPECT_EQ(hub.prepared.size(), 1u);
    EXPECT_FALSE(hub.published.has_value());
  }
  {
    SCOPED_TRACE("the hub prepares a blob the tree does not have");
    RecordingHub hub;
    // The push has no local file for this digest, so it must give up instead of committing a batch
    // with an upload left undone.
    hub.extraUploads = {DigestOf("stranger")};
    auto version = PushTree(ctx_, hub, "ck", "res-1", tree, {});
    EXPECT_THAT(version, FailsWith("prepared upload references unknown blob " + DigestOf("stranger")));
    EXPECT_TRUE(hub.committed.empty());
    EXPECT_FALSE(hub.published.has_value());
  }
}

// The hub published, and the answer was lost on the way back.
TEST_F(Push, APublishWhoseAnswerWasLostIsSettledByTheRefAlone) {
  PackedTree tree = Tree(2);
  // A transport error leaves the outcome open: the request may have been carried out before the
  // connection failed. An API refusal such as a 409 is definite.
  const Error lost("perform request POST /api/v1/resources/res-1/versions: Empty reply from server",
                   ErrorCode::kTransport);
  const std::string unconfirmed =
      "publish version (result may be unconfirmed; check the resource's versions before pushing again): " +
      lost.Message();
  // Builds a ref head together with its version, as the push compares that version's manifest
  // digest with the digest of its own tree.
  auto refAt = [&](const std::string& id, const std::string& manifest) {
    return RefRecord{"res-1", "latest", id, "t", "m", VersionRecord{id, "res-1", 7, manifest, "m", "t"}};
  };
  struct Case {
    const char* name;
    std::optional<std::string> ref;
    std::string expected;  // the lock, as sent
    std::optional<RefRecord> head;
    Error error;
    std::string failure;  // empty: the push succeeds with the ref's version
  };
  // A lost publish counts as done only if a lock was sent, the ref has left the locked version and
  // it now holds this tree's manifest. With lock "ver-1", a head at ver-7 with the same manifest
  // passes. A head still at ver-1 proves nothing, as the content may have been there before.
  // Without a lock there is no earlier state to compare with. The 409 case has a matching head
  // too, yet it must fail because the refusal is final.
  const std::vector<Case> cases = {
      {"locked, the ref moved to this tree", "latest", R"("ver-1")", refAt("ver-7", tree.ManifestDigest), lost, ""},
      {"new ref, now at this tree", "latest", "null", refAt("ver-7", tree.ManifestDigest), lost, ""},
      {"locked, the ref did not move", "latest", R"("ver-1")", refAt("ver-1", tree.ManifestDigest), lost, unconfirmed},
      {"locked, the ref moved to other content", "latest", R"("ver-1")", refAt("ver-7", "sha256:other"), lost,
       unconfirmed},
      {"forced: the ref proves nothing", "latest", "", refAt("ver-7", tree.ManifestDigest), lost, unconfirmed},
      {"no ref", std::nullopt, "", std::nullopt, lost, unconfirmed},
      {"a gateway gave up", "latest", R"("ver-1")", refAt("ver-1", tree.ManifestDigest),
       client::MakeError({504, "", "", ""}),
       "publish version (result may be unconfirmed; check the resource's versions before pushing again): API request "
       "failed with status 504"},
      {"refused: nothing was published", "latest", R"("ver-1")", refAt("ver-7", tree.ManifestDigest),
       client::MakeError({409, "ref_conflict", "moved", ""}), "API request failed with status 409: ref_conflict"},
  };
  for (const auto& c : cases) {
    RecordingHub hub;
    // Nothing is missing, so the run goes straight to the publish and no upload can interfere with
    // the case.
    hub.missingAnswer = std::vector<std::string>{};
    hub.publishError = c.error;
    hub.ref = c.head;
    auto version = PushTree(ctx_, hub, "ck", "res-1", tree, {.Ref = c.ref, .ExpectedVersionID = c.expected});
    if (c.failure.empty()) {
      ASSERT_THAT(version, IsOk()) << c.name;
      // The publish would have answered "ver-new", so this ID shows that the version was taken
      // from the ref.
      EXPECT_EQ(version->ID, "ver-7") << c.name;
    } else {
      EXPECT_THAT(version, FailsWith(c.failure)) << c.name;
    }
    // The publish itself is never repeated.
    auto names = hub.CallNames();
    EXPECT_EQ(std::count(names.begin(), names.end(), "PublishVersion"), 1) << c.name;
  }

  // Cancelled while the publish was on the way: just as open, and nothing
  // more is asked of the hub.
  RecordingHub hub;
  hub.missingAnswer = std::vector<std::string>{};
  hub.publishError = Error::Canceled();
  // This head would confirm the publish if it were asked for. That makes the absence of a GetRef
  // call meaningful.
  hub.ref = refAt("ver-7", tree.ManifestDigest);
  // The context is cancelled before the push begins. The fake hub ignores contexts, so the run
  // still reaches the publish, which then reports the cancellation.
  auto [cancelled, cancel] = Context::WithCancel(ctx_);
  cancel();
  EXPECT_THAT(PushTree(cancelled, hub, "ck", "res-1", tree, {.Ref = "latest", .ExpectedVersionID = R"("ver-1")"}),
              FailsWith("publish version (result may be unconfirmed; check the resource's versions before pushing "
                        "again): " +
                        Error::Canceled().Message()));
  EXPECT_EQ(hub.CallNames().back(), "PublishVersion");
}

class RefGuard : public ::testing::Test {
 protected:
  StateDir state_;
  TempDir work_;
  RecordingHub hub_;
  std::ostringstream warnings_;
  Context ctx_ = Context::Background();
  // The baseline has neither a pinned version nor force. Tests change one field of a copy, so each
  // result can be traced to that field.
  pushRefGuardRequest Request() { return {"https://api.test", "res-1", "latest", work_.path(), "", false}; }
  // The result is the lock in the JSON form that a push sends: empty for none, null for a ref that
  // must not exist, or a quoted version ID. Advice for the user goes to warnings_ instead.
  Result<std::string> Resolve(const pushRefGuardRequest& request) {
    return resolvePushRefGuard(ctx_, hub_, "ck", request, warnings_);
  }
};

TEST_F(RefGuard, FirstMatchWins) {
  // Saved before the first lookup, so force and the pinned version have to win against a record
  // that exists. The server, resource, ref and directory match those of Request(), or the record
  // would not be found.
  ASSERT_THAT(saveResourceDerivation("https://api.test", "res-1", "latest", work_.path(), "ver-recorded",
                                     DigestOf("m"), "pull"),
              IsOk());
  auto forced = Request();
  forced.Force = true;
  EXPECT_EQ(Resolve(forced).value(), "");
  auto pinned = Request();
  pinned.ExpectedVersionID = " ver-<pinned> ";
  EXPECT_EQ(Resolve(pinned).value(), "\"ver-\\u003cpinned\\u003e\"");
  EXPECT_EQ(Resolve(Request()).value(), "\"ver-recorded\"");
  EXPECT_THAT(hub_.calls, IsEmpty());
  EXPECT_EQ(warnings_.str(), "");
}

TEST_F(RefGuard, WithoutRecordTheCurrentHeadIsTheBase) {
  // The record carries no version details, which shows that the ID alone is enough to form the
  // lock.
  hub_.ref = RefRecord{"res-1", "latest", "ver-head", "", "", std::nullopt};
  EXPECT_EQ(Resolve(Request()).value(), "\"ver-head\"");
  EXPECT_THAT(hub_.calls, ElementsAre("GetRef:res-1/latest"));
  EXPECT_EQ(warnings_.str(),
            "warning: no local derivation record for this directory; using the current \"latest\" head (ver-head) as "
            "the optimistic base — a version published since this tree was last synced cannot be detected. Pass "
            "--expected-version-id to pin the exact base version.\n");
}

TEST_F(RefGuard, MissingRefMustStayMissingAndOtherFailuresStop) {
  // A missing ref turns into the lock null, so the publish fails if somebody creates the ref in
  // the meantime. There is no warning, since no existing head is taken as the base.
  hub_.getRefError = client::MakeError({404, "ref_not_found", "ref latest not found", ""});
  EXPECT_EQ(Resolve(Request()).value(), "null");
  EXPECT_EQ(warnings_.str(), "");

  // This failure does not say whether the ref exists. Treating it as missing would send a lock
  // that rests on a guess, so the error is passed up.
  hub_.getRefError = client::MakeError({503, "unavailable", "try again", ""});
  auto failed = Resolve(Request());
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(), ::testing::StartsWith("resolve current \"latest\" ref: "));
  // The added text must not hide the cause: callers can still reach the API error and its status
  // through the wrapper.
  EXPECT_NE(failed.error().As<client::APIError>(), nullptr);
}

TEST(PushFailure, NamesWhatToDo) {
  Error conflict = client::MakeError({409, "ref_conflict", "ref moved", ""});
  // The conflict is wrapped first to show that its code is found beneath other messages, as it
  // would be after a failed publish.
  Error described = describePushFailure(Error::Wrap("publish version", conflict), "latest", "res-1");
  EXPECT_EQ(described.Message(),
            "push rejected: ref \"latest\" of res-1 moved while this push was running, so the publish no longer "
            "replaces the version it was based on — pull the latest content and push again, or re-run with --force "
            "to overwrite: publish version: " +
                conflict.Message());
  EXPECT_NE(described.As<client::APIError>(), nullptr);

  // The same status as the conflict above, so the advice has to be chosen by the error code and
  // not by the number 409.
  Error empty = client::MakeError({409, "empty_publish_blocked", "empty", ""});
  EXPECT_EQ(describePushFailure(empty, "latest", "res-1").Message(),
            "push rejected: this would replace the non-empty published content of res-1 with an EMPTY directory — "
            "re-run with --allow-empty if clearing the project is intentional: " +
                empty.Message());

  // Errors without a known code get a plain prefix and no advice.
  EXPECT_EQ(describePushFailure(Error("boom"), "latest", "res-1").Message(), "push tree: boom");
  // The code decides, never the words.
  EXPECT_EQ(describePushFailure(Error("ref_conflict"), "latest", "res-1").Message(), "push tree: ref_conflict");
}

TEST(ResourceMetadata, OnlyAnObjectOrNothing) {
  using commands::parseResourceMetadataJSON;
  // Blank input is a success that holds no metadata, which callers can tell apart from an error.
  EXPECT_EQ(parseResourceMetadataJSON("  ").value(), std::nullopt);
  // The keys come back in the order they were written, b before a, and not sorted.
  EXPECT_EQ(parseResourceMetadataJSON(R"( {"b":1,"a":[true]} )").value()->dump(), R"({"b":1,"a":[true]})");
  // null is valid JSON but is neither an object nor an absent value, so it gets a message of its
  // own.
  EXPECT_THAT(parseResourceMetadataJSON("null"), FailsWith("--metadata-json must be a JSON object"));
  // The last sample is a complete object followed by another: text left over after the first value
  // is refused, not ignored.
  for (const char* bad : {"[1]", "\"text\"", "3", "{", "{} {}"}) {
    auto parsed = parseResourceMetadataJSON(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_THAT(parsed.error().Message(), ::testing::StartsWith("parse --metadata-json: ")) << bad;
  }
}

// A tree that every pull would refuse is refused where it is packed, so it
// never reaches the hub.
TEST(ValidatePushTree, RefusesWhatPullsRefuse) {
  // The link cases depend on where a link leads once other links are followed. With d/up pointing
  // to "..", the path up/.. seen from d looks like d itself, but it climbs from the root to the
  // root's parent and is refused. The target up/d goes through the root back into d and is
  // accepted.
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;  // name -> content
    std::vector<std::pair<std::string, std::string>> links;  // name -> target
    std::string error;                                     // empty: accepted
  } cases[] = {
      {{}, {{"abs", "/etc"}}, "\"abs\" cannot be pulled: unsafe path escapes destination: /etc"},
      {{}, {{"d/up", "../../x"}}, "\"d/up\" cannot be pulled: unsafe path escapes destination: ../../x"},
      {{}, {{"l", "..x"}}, "\"l\" cannot be pulled: unsafe path escapes destination: /..x"},
      {{{"a\tb", "x"}}, {}, "\"a\\tb\" cannot be pulled: unsafe path escapes destination: a\tb"},
      {{{"back\\slash", "x"}}, {}, "\"back\\\\slash\" cannot be pulled: unsafe path escapes destination: back\\slash"},
      {{{"c:x", "x"}}, {}, "\"c:x\" cannot be pulled: unsafe path escapes destination: c:x"},
      {{{"..data", "x"}}, {}, "\"..data\" cannot be pulled: unsafe path escapes destination: /..data"},
      // Two names that are not UTF-8 would reach the hub as one.
      {{{"a\xfe", "x"}, {"a\xff", "y"}}, {}, "\"a\\xfe\" cannot be pulled: unsafe path escapes destination: a\xfe"},
      {{}, {{"d/up", ".."}, {"d/x", "up/.."}},
       "unsafe path escapes destination: symlink \"d/x\" -> \"up/..\" leads outside the tree through its links"},
      // Case twins are a Linux tree like any other.
      {{{"xt_DSCP.c", "x"}, {"xt_dscp.c", "y"}}, {{"d/up", ".."}, {"d/ok", "up/d"}}, ""},
      // So are links that loop, which resolve nowhere.
      {{}, {{"a", "b"}, {"b", "a"}, {"me", "me"}}, ""},
  };
  for (const auto& c : cases) {
    // A new directory for each case keeps the files and links of one from turning up in the tree
    // of the next.
    TempDir root;
    for (const auto& [name, content] : c.files) {
      std::filesystem::create_directories(std::filesystem::path(root / name).parent_path());
      std::ofstream(root / name) << content;
    }
    for (const auto& [name, target] : c.links) {
      std::filesystem::create_directories(std::filesystem::path(root / name).parent_path());
      // The target is stored as written and need not exist, which is what allows dangling, looping
      // and escaping links to be set up.
      std::filesystem::create_symlink(target, root / name);
    }
    auto tree = PackTreeWithOptions(root.path(), {});
    // Packing has to succeed even for the bad trees, so that the refusal checked below comes from
    // validatePushTree itself.
    ASSERT_THAT(tree, IsOk());
    if (c.error.empty())
      EXPECT_THAT(validatePushTree(*tree), IsOk());
    else
      EXPECT_THAT(validatePushTree(*tree), FailsWith(c.error)) << c.error;
  }
}

}  // namespace
}  // namespace ravo::resource
