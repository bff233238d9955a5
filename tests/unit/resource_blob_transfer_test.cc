/*
 * Checks blob transfers, upload commits and the hub's JSON endpoints from both ends: the result
 * the caller gets and the requests the other side saw. The transfer tests share a fixture where
 * one loopback server plays hub and object store, with a client pointed at it. The commit and
 * endpoint tests mostly script a recording transport that hands out replies in the order they were
 * queued, so the order of replies must match the order of calls. The last test runs against a
 * server that can act on a request and then lose the answer, which separates what is resent from
 * what is not.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "core/sha256.h"
#include "resource/blob_transfer.h"
#include "resource/hub.h"
#include "support/error_matchers.h"
#include "support/fake_server.h"
#include "support/gzip_bomb.h"
#include "support/lossy_server.h"
#include "support/recording_transport.h"
#include "support/test_env.h"

namespace ravo::resource {
namespace {

using client::APIError;
using ravo::testing::FailsWith;
using ravo::testing::FailsWithPayload;
using ravo::testing::FakeServer;
using ravo::testing::IsOk;
using ravo::testing::RecordingTransport;
using ravo::testing::TempDir;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::Field;

// Expected digests are computed from the content here, so a test can change its data without a
// literal hash going stale.
std::string DigestOf(std::string_view data) { return FormatDigest(SHA256(data)); }

// Overwrites an existing file and returns the path, so a call can stand where a path is wanted.
// The stream is a temporary: it is flushed and closed at the end of its statement, before the path
// is handed out. The parent directory must exist, since opening a stream does not create it.
std::string WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
  return path;
}

// Follows links, so a dangling link counts as absent.
bool Exists(const std::string& path) { return std::filesystem::exists(path); }

// An object store on loopback: PUT keeps the bytes, GET returns them.
class ObjectStore {
 public:
  // Both handlers run on the server's threads while the test body calls Put and Get, so access to
  // objects_ goes through mu_. They capture this, which ties the routes to this object's address.
  ObjectStore() {
    server_.server().Put(R"(/obj/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      // The key is what the pattern captured after /obj/. A second PUT to the same key overwrites
      // the first, which lets UploadFailures reuse the key "k" for several uploads.
      objects_[req.matches[1]] = req.body;
      res.status = 200;
    });
    server_.server().Get(R"(/obj/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      auto it = objects_.find(req.matches[1]);
      if (it == objects_.end()) {
        // An unknown key gets a 404 with an XML body, in contrast to the JSON errors the hub
        // sends, so a test can tell how the client words a failure that came from the store.
        res.status = 404;
        res.set_content("<Error>NoSuchKey</Error>", "application/xml");
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
  }
  std::string URL(const std::string& key) { return server_.url() + "/obj/" + key; }
  // Places an object without a request, so it does not show up in the server's list of received
  // requests.
  void Put(const std::string& key, std::string bytes) {
    std::lock_guard lock(mu_);
    objects_[key] = std::move(bytes);
  }
  // An unknown key reads as an empty string and is created by operator[], so a later GET of that
  // key answers 200 with no bytes instead of 404.
  std::string Get(const std::string& key) {
    std::lock_guard lock(mu_);
    return objects_[key];
  }
  FakeServer& server() { return server_; }

 private:
  FakeServer server_;
  std::mutex mu_;
  std::map<std::string, std::string> objects_;
};

// Members are built in order of declaration: the store has to be listening before the client can
// be given its URL. The workspace ID is set so that its absence from store requests means
// something.
class BlobTransfer : public ::testing::Test {
 protected:
  ObjectStore store_;
  Client client_ = Client::New(store_.server().url()).WithWorkspaceID("ws-1");
  TempDir dir_;
};

// The presigned URL carries its own authority, so the PUT must hold neither the bearer key nor the
// workspace header, nor a content type the file's owner did not ask for.
TEST_F(BlobTransfer, UploadStreamsTheFileWithoutPlatformHeaders) {
  std::string data(300000, 'z');
  std::string path = WriteFile(dir_ / "blob", data);
  // The third field is the method; left empty here to reach the default, which the check on the
  // received request expects to be PUT.
  PreparedUpload upload{DigestOf(data), store_.URL("k1"), "", 900};
  ASSERT_THAT(UploadFile(Context::Background(), client_, upload, path, int64_t(data.size())), IsOk());
  EXPECT_EQ(store_.Get("k1"), data);
  auto received = store_.server().received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "PUT");  // the default when "method" is empty
  // An exact length shows that the body was announced up front, with the size passed by the
  // caller, rather than sent in chunks of unknown total.
  EXPECT_EQ(received[0].Header("Content-Length"), std::to_string(data.size()));
  EXPECT_FALSE(received[0].HasHeader("Authorization"));
  EXPECT_FALSE(received[0].HasHeader("x-ravo-workspace-id"));
  EXPECT_FALSE(received[0].HasHeader("Content-Type"));
}

TEST_F(BlobTransfer, UploadFailures) {
  // The text is 21 bytes long, and the sizes passed below are measured against that: 21 covers the
  // whole file, 7 covers just "changed", and 100 asks for more than there is.
  std::string path = WriteFile(dir_ / "blob", "changed after packing");
  Context ctx = Context::Background();

  // The store took the bytes, but they are not the packed content.
  PreparedUpload stale{DigestOf("packed content"), store_.URL("k"), "PUT", 0};
  // The digest is taken over the bytes as they are sent and compared once the store has accepted
  // them, so the mismatch shows up although the PUT itself got a 200.
  EXPECT_THAT(UploadFile(ctx, client_, stale, path, 21),
              FailsWith("verify uploaded blob: digest mismatch: got " + DigestOf("changed after packing") + ", want " +
                        stale.Digest));
  // Only the announced size is sent and hashed: a grown file is caught too.
  EXPECT_THAT(UploadFile(ctx, client_, {DigestOf("changed"), store_.URL("k"), "", 0}, path, 7), IsOk());
  // The 14 bytes after the announced 7 neither reach the store nor enter the digest, which is why
  // the upload above matches the digest of "changed".
  EXPECT_EQ(store_.Get("k"), "changed");
  // A file that shrank ends the upload rather than leaving the server waiting.
  EXPECT_THAT(UploadFile(ctx, client_, {DigestOf("x"), store_.URL("k"), "", 0}, path, 100),
              FailsWith("upload blob to object store: request body ended after 21 of 100 bytes"));
  // The source is missing here, and the error carries the path and the system's reason instead of
  // a digest or transport message.
  EXPECT_THAT(UploadFile(ctx, client_, stale, dir_ / "gone", 1),
              FailsWith("open blob source: open " + dir_ / "gone" + ": no such file or directory"));
  // The path exists and could be read, so the refusal comes from the URL: a prepared upload has to
  // name a full HTTP address, as there is no base to resolve it against.
  EXPECT_THAT(UploadFile(ctx, client_, {stale.Digest, "/relative", "", 0}, path, 1),
              FailsWith("build blob upload request: invalid absolute HTTP URL"));

  // A fixed reply for one path outside /obj/, so the store's own routes stay as they are.
  store_.server().Reply("PUT", "/denied", 403, "<Error>AccessDenied</Error>", "application/xml");
  // A refusal by the store takes precedence over the digest check: stale.Digest does not match
  // this file either, yet the 403 is what gets reported.
  auto denied = UploadFile(ctx, client_, {stale.Digest, store_.server().url() + "/denied", "", 0}, path, 21);
  EXPECT_THAT(denied, FailsWith("API request failed with status 403: blob_upload_failed"));
  // The payload keeps the store's raw XML in Body for diagnosis, while the message names just the
  // status and a fixed code.
  EXPECT_THAT(denied, FailsWithPayload<APIError>(AllOf(Field(&APIError::StatusCode, 403),
                                                       Field(&APIError::Message, "PUT to object store failed (403)"),
                                                       Field(&APIError::Body, "<Error>AccessDenied</Error>"))));
}

// The steps share one destination path and build on each other: the first leaves a good file
// there, and the failing ones after it must leave nothing.
TEST_F(BlobTransfer, DownloadVerifiesWhileStreamingAndLeavesNothingOnFailure) {
  std::string data(200000, 'q');
  std::string digest = DigestOf(data);
  store_.Put("good", data);
  store_.Put("wrong", "tampered bytes");
  // Neither sub nor sub/dir exists yet, so success also shows that the download creates the parent
  // directories.
  std::string dest = dir_ / "sub/dir/blob";
  Context ctx = Context::Background();

  // An empty digest in the prepared download is accepted; the bytes are then checked against the
  // requested digest alone. A filled-in one has to agree, as the last step of this test shows.
  ASSERT_THAT(DownloadPreparedBlobToFile(ctx, client_, {"", store_.URL("good"), "", 0}, digest, dest), IsOk());
  std::ifstream in(dest, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), data);
  // The mask drops bits outside the permission set, leaving exactly owner read and write to
  // compare.
  EXPECT_EQ(std::filesystem::status(dest).permissions() & std::filesystem::perms::all, std::filesystem::perms(0600));
  EXPECT_EQ(store_.server().received().back().method, "GET");

  // The bytes arrive with a 200 and fail just the digest comparison at the end, after they were
  // streamed to disk.
  EXPECT_THAT(DownloadPreparedBlobToFile(ctx, client_, {digest, store_.URL("wrong"), "GET", 0}, digest, dest),
              FailsWith("verify downloaded blob: digest mismatch: got " + DigestOf("tampered bytes") + ", want " +
                        digest));
  // The good file from the first download stood at this path, so its absence shows that a failed
  // download removes what was there before too, not merely its own bytes.
  EXPECT_FALSE(Exists(dest));

  // With a 404 the answer's body is an error document, so it must not be written to the
  // destination as if it were the blob.
  auto missing = DownloadPreparedBlobToFile(ctx, client_, {digest, store_.URL("absent"), "", 0}, digest, dest);
  EXPECT_THAT(missing, FailsWith("API request failed with status 404: blob_download_failed"));
  EXPECT_THAT(missing, FailsWithPayload<APIError>(Field(&APIError::Message, "GET from object store failed (404)")));
  EXPECT_FALSE(Exists(dest));

  // A prepared URL for another blob is refused before anything is fetched.
  size_t before = store_.server().received().size();
  // The URL would serve the right bytes, so the refusal rests on the stated digest alone. The
  // unchanged request count below proves that it happens before the fetch.
  EXPECT_THAT(DownloadPreparedBlobToFile(ctx, client_, {DigestOf("other"), store_.URL("good"), "", 0}, digest, dest),
              FailsWith("prepared blob download digest " + DigestOf("other") + " does not match requested digest " +
                        digest));
  EXPECT_EQ(store_.server().received().size(), before);
  EXPECT_FALSE(Exists(dest));
}

// The transfer starts with a good status and a full length, then breaks, so the failure comes
// after the destination has been opened and partly written.
TEST_F(BlobTransfer, DownloadCutMidStreamRemovesThePartialFile) {
  std::string data(100000, 'c');
  store_.server().server().Get("/cut", [&](const httplib::Request&, httplib::Response& res) {
    // The provider is called again with the offset reached so far. The answer announces 100000
    // bytes; the first call sends 4096, the second arrives with offset 4096 and returns false,
    // which closes the connection 95904 bytes short.
    res.set_content_provider(data.size(), "application/octet-stream",
                             [&](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset > 0) return false;  // the connection drops after the first piece
                               sink.write(data.data(), 4096);
                               return true;
                             });
  });
  std::string dest = dir_ / "blob";
  auto result = DownloadPreparedBlobToFile(Context::Background(), client_, {"", store_.server().url() + "/cut", "", 0},
                                           DigestOf(data), dest);
  // The prefix is compared and not the whole text, because the rest is the HTTP layer's wording of
  // a cut connection.
  EXPECT_THAT(result, ::ravo::testing::FailsWithText(::testing::StartsWith("download blob from object store: ")));
  EXPECT_FALSE(Exists(dest));
}

// A blob is the bytes the store holds. A store that labels them with a
// content coding gets neither a request for one nor a decoder: a small
// compressed answer never turns into a huge file, and a blob that is itself
// gzip data arrives as stored.
TEST_F(BlobTransfer, ContentCodingsAreNeitherAskedForNorDecoded) {
  // 64 << 20 is 67108864 zero bytes before compression. What travels is the much smaller gzip
  // form, so a decoder anywhere in the path would be obvious from the byte count.
  const std::string wire = testing::GzipOfZeros(64 << 20);
  store_.server().server().Get("/gz", [&](const httplib::Request&, httplib::Response& res) {
    // The header is set although the client did not ask for a coding, which is the situation the
    // download has to leave alone.
    res.set_header("Content-Encoding", "gzip");
    res.set_content(wire, "application/octet-stream");
  });
  const PreparedDownload prepared{"", store_.server().url() + "/gz", "", 0};
  Context ctx = Context::Background();

  size_t received = 0;
  // The requested digest is that of the inflated zeros, so a client that decoded the answer would
  // succeed here. The expected mismatch names the digest of the compressed bytes instead.
  auto inflated = downloadPreparedBlob(ctx, client_, prepared, DigestOf(std::string(64 << 20, '\0')),
                                       [&](std::string_view chunk) -> Status {
                                         received += chunk.size();
                                         return {};
                                       });
  EXPECT_THAT(inflated, ::ravo::testing::FailsWithText(::testing::StartsWith("verify downloaded blob: digest mismatch: got " +
                                                        DigestOf(wire))));
  // The callback saw exactly the compressed size, so nothing was inflated on the way to it, even
  // temporarily.
  EXPECT_EQ(received, wire.size());

  std::string dest = dir_ / "blob.gz";
  // The same answer is accepted once the requested digest is that of the stored bytes: the label
  // alone is no reason to refuse it.
  ASSERT_THAT(DownloadPreparedBlobToFile(ctx, client_, prepared, DigestOf(wire), dest), IsOk());
  EXPECT_EQ(std::filesystem::file_size(dest), wire.size());
  // Covers both downloads above. An HTTP library may add this header by itself, which would invite
  // the store to compress.
  for (const auto& r : store_.server().received()) EXPECT_FALSE(r.HasHeader("Accept-Encoding")) << r.path;

  std::string path = WriteFile(dir_ / "up", "upload");
  ASSERT_THAT(UploadFile(ctx, client_, {DigestOf("upload"), store_.URL("u"), "", 0}, path, 6), IsOk());
  EXPECT_FALSE(store_.server().received().back().HasHeader("Accept-Encoding"));
}

// The hub and the store are the same server here, so its list of received requests shows both
// steps in order, and the headers tell which of them carried the key.
TEST_F(BlobTransfer, PerBlobAuthorisationThenTransferWithObservations) {
  std::string digest = DigestOf("blob");
  store_.Put("b", "blob");
  store_.server().Reply("GET", "/api/v1/resources/blobs/" + digest + "/download", 200,
                        R"({"digest":")" + digest + R"(","url":")" + store_.URL("b") + R"(","method":"GET"})");
  std::mutex mu;
  std::vector<std::string> observed;
  // Returns a client with the observer added and leaves client_ as it was. The lock is there
  // because the callback may run on whatever thread reports the observation.
  Client observing = client_.WithResourceTransferObserver([&](const client::ResourceTransferObservation& o) {
    std::lock_guard lock(mu);
    observed.push_back(o.Name);
  });
  ClientHub hub(observing);
  // The key is passed with a space on either side, and the header check below expects it trimmed
  // to "Bearer ck-1".
  ASSERT_THAT(hub.DownloadBlobToFile(Context::Background(), " ck-1 ", digest, dir_ / "blob"), IsOk());
  EXPECT_THAT(observed, ElementsAre("download_authorization", "object_store_download"));
  auto received = store_.server().received();
  // One request for the authorisation and one for the bytes; more would mean that a step was
  // repeated.
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].target, "/api/v1/resources/blobs/" + digest + "/download");  // the colon stays literal
  EXPECT_EQ(received[0].Header("Authorization"), "Bearer ck-1");
  EXPECT_EQ(received[0].Header("x-ravo-workspace-id"), "ws-1");
  // The second request goes to the store's URL, and the bearer key must not travel there.
  EXPECT_FALSE(received[1].HasHeader("Authorization"));
  // The client the observer was added to is unchanged.
  observed.clear();
  ASSERT_THAT(DownloadPreparedBlobToFile(Context::Background(), client_, {"", store_.URL("b"), "", 0}, digest,
                                         dir_ / "again"),
              IsOk());
  EXPECT_TRUE(observed.empty());
}

// One way a commit can end. The script queues the replies first: the first answers the commit, the
// second the probe if one is made.
struct CommitCase {
  const char* name;
  std::function<void(RecordingTransport&)> script;
  size_t requests;  // commit, plus the probe when one is made
  std::string error;  // empty = success
};

// A timeout, a dropped connection or a 503 leaves open whether the commit took effect, so the
// client asks find-missing about the same digests. Nothing missing means success; something
// missing returns the commit's own error; a failed probe returns the probe's error. A 200 or a 400
// is a definite answer and is not probed.
TEST(CommitUpload, ProbesOnlyWhenTheOutcomeMayHaveLanded) {
  const std::string d1 = DigestOf("1"), d2 = DigestOf("2");
  const std::vector<CommitCase> cases = {
      {"committed", [](RecordingTransport& t) { t.Reply(200, {}, "{}"); }, 1, ""},
      {"timed out but landed",
       [](RecordingTransport& t) {
         t.FailWith(Error::DeadlineExceeded("Client.Timeout exceeded while awaiting headers"));
         t.Reply(200, {}, R"({"missing":[]})");
       },
       2, ""},
      {"unavailable and still missing",
       [&](RecordingTransport& t) {
         t.Reply(503, {}, R"({"error":"unavailable"})");
         t.Reply(200, {}, R"({"missing":[")" + d2 + R"("]})");
       },
       2, "blob upload commit (result may be unconfirmed): API request failed with status 503: unavailable"},
      {"probe failed",
       [](RecordingTransport& t) {
         t.FailWith(Error("connection reset by peer", ErrorCode::kTransport));
         t.Reply(500, {}, R"({"error":"boom"})");
       },
       2, "upload verification result unconfirmed: API request failed with status 500: boom"},
      {"rejected", [](RecordingTransport& t) { t.Reply(400, {}, R"({"error":"bad_digest"})"); }, 1,
       "blob upload commit (result may be unconfirmed): API request failed with status 400: bad_digest"},
  };
  for (const auto& c : cases) {
    // A fresh transport for each case, so the request count and the unused replies of one do not
    // carry over into the next.
    auto transport = std::make_shared<RecordingTransport>();
    c.script(*transport);
    Client client = Client::New("http://hub.test", transport);
    Status s = CommitUpload(Context::Background(), client, "ck", {{d1, 1}, {d2, 1}});
    if (c.error.empty())
      EXPECT_THAT(s, IsOk()) << c.name;
    else
      EXPECT_THAT(s, FailsWith(c.error)) << c.name;
    auto requests = transport->Requests();
    ASSERT_EQ(requests.size(), c.requests) << c.name;
    EXPECT_EQ(requests[0].url, "http://hub.test/api/v1/resources/blobs/uploads/commit");
    // The blobs appear in the order the caller gave them, and so do the digests of the probe
    // below, so the probe covers the whole commit.
    EXPECT_EQ(*requests[0].body, R"({"blobs":[{"digest":")" + d1 + R"(","size":1},{"digest":")" + d2 +
                                     R"(","size":1}]})");
    if (c.requests == 2) {
      EXPECT_EQ(requests[1].url, "http://hub.test/api/v1/resources/blobs/find-missing");
      EXPECT_EQ(*requests[1].body, R"({"digests":[")" + d1 + R"(",")" + d2 + R"("]})");
    }
  }

  // A context that ended is not probed: the caller gave up.
  auto transport = std::make_shared<RecordingTransport>();
  // The cancel happens while the commit is in flight, just before the transport error. The same
  // error without the cancel is probed, as the "probe failed" case shows, so the single request at
  // the end is due to the ended context.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  transport->Answer([&](const HttpRequest&) -> Result<HttpResponse> {
    cancel();
    return Unexpected(Error("connection reset by peer", ErrorCode::kTransport));
  });
  EXPECT_THAT(CommitUpload(ctx, Client::New("http://hub.test", transport), "ck", {{d1, 1}}),
              FailsWith("blob upload commit (result may be unconfirmed): perform request POST "
                        "/api/v1/resources/blobs/uploads/commit: connection reset by peer"));
  EXPECT_EQ(transport->Requests().size(), 1u);
}

// The replies are queued first and the calls made in the same sequence, so requests[i] below
// belongs to the i-th call. The bodies are compared as text, which pins field order and which
// fields are left out.
TEST(HubEndpoints, SendTheDocumentedRequests) {
  auto transport = std::make_shared<RecordingTransport>();
  // The base URL ends in a slash and the expected URLs have a single one before "api", so joining
  // must not double it.
  Client c = Client::New("http://hub.test/", transport).WithWorkspaceID("ws");
  Context ctx = Context::Background();
  const std::string version = R"({"id":"v2","resourceId":"r/1","version":2,"manifestDigest":"sha256:m",)"
                              R"("createdByMemberId":"m1","createdAt":"2024-01-01T00:00:00Z"})";
  // Three replies for the three PublishVersion calls, followed by one each for FindMissingBlobs,
  // GetRef and ListVersions.
  for (int i = 0; i < 3; ++i) transport->Reply(200, {}, version);
  transport->Reply(200, {}, R"({"missing":[]})");
  transport->Reply(200, {}, R"({"resourceId":"r/1","name":"a b","versionId":"v2","updatedAt":"t",)"
                            R"("updatedByMemberId":"m1","version":)" + version + "}");
  transport->Reply(200, {}, R"({"versions":[)" + version + "]}");

  // ExpectedVersionID holds raw JSON, not a plain string: null goes out as a JSON null, and the
  // quoted "v1" further down goes out with its quotes. Left empty, the field is omitted, as the
  // third publish shows. These are three different requests to the hub.
  PublishVersionInput input{.ManifestDigest = "sha256:m", .Ref = "latest", .ExpectedVersionID = "null"};
  ASSERT_THAT(PublishVersion(ctx, c, "ck", "r/1", input), IsOk());
  input.ExpectedVersionID = R"("v1")";
  input.AllowEmpty = true;
  input.PublicUploadKey = "pk";
  ASSERT_THAT(PublishVersion(ctx, c, "ck", "r/1", input), IsOk());
  // With just the digest set, ref, expectedVersionId, allowEmpty and publicUploadKey disappear
  // from the body, while entries stays as an empty array.
  auto published = PublishVersion(ctx, c, "ck", "r/1", {.ManifestDigest = "sha256:m"});
  ASSERT_THAT(published, IsOk());
  EXPECT_EQ(published->Version, 2);
  EXPECT_EQ(published->CreatedByMemberID, "m1");
  // No digests must still encode as [] and not as null or a missing field.
  ASSERT_THAT(FindMissingBlobs(ctx, c, "ck", {}), IsOk());
  auto ref = GetRef(ctx, c, "ck", "r/1", "a b");
  ASSERT_THAT(ref, IsOk());
  ASSERT_TRUE(ref->Version.has_value());
  EXPECT_EQ(ref->Version->ID, "v2");
  auto versions = ListVersions(ctx, c, "ck", "r/1");
  ASSERT_THAT(versions, IsOk());
  EXPECT_EQ(versions->size(), 1u);

  auto requests = transport->Requests();
  ASSERT_EQ(requests.size(), 6u);
  // The slash inside the resource ID is escaped, so "r/1" stays one path segment. The space in the
  // ref "a b" becomes %20 in the same way.
  EXPECT_EQ(requests[0].url, "http://hub.test/api/v1/resources/r%2F1/versions");
  EXPECT_EQ(*requests[0].body,
            R"({"manifestDigest":"sha256:m","entries":[],"ref":"latest","expectedVersionId":null})");
  EXPECT_EQ(*requests[1].body, R"({"publicUploadKey":"pk","manifestDigest":"sha256:m","entries":[],"ref":"latest",)"
                               R"("expectedVersionId":"v1","allowEmpty":true})");
  EXPECT_EQ(*requests[2].body, R"({"manifestDigest":"sha256:m","entries":[]})");
  EXPECT_EQ(*requests[3].body, R"({"digests":[]})");
  EXPECT_EQ(requests[4].url, "http://hub.test/api/v1/resources/r%2F1/refs/a%20b");
  EXPECT_EQ(requests[4].method, "GET");
  EXPECT_EQ(requests[5].url, "http://hub.test/api/v1/resources/r%2F1/versions");
  for (const auto& r : requests) {
    EXPECT_EQ(HeaderGet(r.headers, "Authorization"), "Bearer ck");
    EXPECT_EQ(HeaderGet(r.headers, "x-ravo-workspace-id"), "ws");
  }

  // Errors come back as the client words them.
  transport->Reply(409, {}, R"({"error":"ref_conflict","message":"moved"})");
  // The hub's code from the JSON body is kept in the payload, so a caller can recognise a ref
  // conflict without parsing the message.
  EXPECT_THAT(PublishVersion(ctx, c, "ck", "r", input),
              FailsWithPayload<APIError>(Field(&APIError::Code, "ref_conflict")));
  transport->Reply(200, {}, R"({"missing":"sha256:x"})");
  // The reply is valid JSON with a string where an array belongs. The decoder has to refuse it and
  // name the field, since treating it as empty would read as "nothing is missing".
  EXPECT_THAT(FindMissingBlobs(ctx, c, "ck", {"sha256:x"}),
              FailsWith("decode response JSON: json: cannot unmarshal string into field "
                        "FindMissingBlobsResponse.missing of type array"));
  transport->Reply(200, {}, R"({"digest":"sha256:m","entries":[{"path":"a","type":"file","executable":"yes"}]})");
  EXPECT_THAT(GetManifest(ctx, c, "ck", "sha256:m"),
              FailsWith("decode response JSON: json: cannot unmarshal string into field "
                        "ManifestEntry.executable of type bool"));
}

// The hub acts on a request and its answer is lost on a connection the
// client had reused: an idempotent read may be sent again, a request that
// changes the hub never is.
TEST(HubEndpoints, RequestsThatChangeTheHubAreSentAtMostOnce) {
  const std::string version = R"({"id":"v2","resourceId":"r","version":2,"manifestDigest":"sha256:m",)"
                              R"("createdByMemberId":"m1","createdAt":"2024-01-01T00:00:00Z"})";
  const std::string ref = R"({"resourceId":"r","name":"latest","versionId":"v2","updatedAt":"t",)"
                          R"("updatedByMemberId":"m1"})";
  std::mutex mu;
  // Set by the test body and read on the server's threads, hence the lock. Empty means that no
  // answer is lost.
  std::string lose;  // the next request to this path acts, and its answer is lost
  testing::LossyServer server([&](const testing::LossyRequest& r) -> std::optional<std::string> {
    {
      std::lock_guard lock(mu);
      if (r.path == lose) {
        // Cleared on the first match, so a resend of the same request would be answered. Without
        // that, the replayed read below could not succeed.
        lose.clear();
        // Returning no response makes the server drop the answer after the request has been
        // recorded as received.
        return std::nullopt;
      }
    }
    if (r.path.ends_with("/find-missing")) return testing::LossyServer::JSONResponse(200, R"({"missing":[]})");
    if (r.path.ends_with("/refs/latest")) return testing::LossyServer::JSONResponse(200, ref);
    if (r.path.ends_with("/snapshots"))
      return testing::LossyServer::JSONResponse(
          200, R"({"slug":"s","name":"n","kind":"skill","versionId":"v2","createdAt":"t"})");
    if (r.path == "/api/v1/resources")
      return testing::LossyServer::JSONResponse(
          200, R"({"id":"r","teamId":"t","kind":"skill","ownerMemberId":"m","createdAt":"t","deletedAt":null})");
    if (r.path.ends_with("/public-uploads") || r.path.ends_with("/commit"))
      return testing::LossyServer::JSONResponse(200, R"({"ok":true})");
    // Answers a publish, and also the GET that lists versions: that object has no "versions"
    // field, and the listing is still expected to succeed.
    return testing::LossyServer::JSONResponse(200, version);
  });
  Client c = Client::New(server.url());
  Context ctx = Context::Background();
  // Counts what reached the server, including the request whose answer was lost. The method is
  // part of the key because a publish and a listing share one path.
  auto count = [&](const std::string& method, const std::string& path) {
    size_t n = 0;
    for (const auto& r : server.received()) n += r.method == method && r.path == path;
    return n;
  };
  // One answered read leaves a connection in the pool; then the next
  // request to `path` loses its answer.
  auto warmUp = [&](const std::string& path) {
    // The read has to finish before lose is set: one case loses the very path this read uses, and
    // the other order would spend the loss on the warm-up.
    ASSERT_THAT(GetRef(ctx, c, "ck", "r", "latest"), IsOk());
    std::lock_guard lock(mu);
    lose = path;
  };

  // The read whose answer was lost is sent again on a fresh connection and
  // succeeds: the setting reproduces the transport's replay.
  warmUp("/api/v1/resources/r/versions");
  ASSERT_THAT(ListVersions(ctx, c, "ck", "r"), IsOk());
  // Two arrivals: the one that was lost and its replay. This shows that the replay does happen in
  // this setting, so the single arrivals below are not simply a transport that never retries.
  EXPECT_EQ(count("GET", "/api/v1/resources/r/versions"), 2u);

  // One request that changes the hub. The path serves both to choose which answer is lost and to
  // count arrivals.
  struct Case {
    const char* name;
    std::string path;
    std::function<Status()> call;
  };
  const std::string d = DigestOf("blob");
  const std::vector<Case> cases = {
      {"publish", "/api/v1/resources/r/versions",
       [&]() -> Status {
         RAVO_TRY(PublishVersion(ctx, c, "ck", "r", {.ManifestDigest = "sha256:m", .Ref = "latest"}));
         return {};
       }},
      {"create", "/api/v1/resources",
       [&]() -> Status {
         RAVO_TRY(CreateResource(ctx, c, "ck", {"skill", "r", std::nullopt}));
         return {};
       }},
      {"public upload", "/api/v1/resources/r/public-uploads",
       [&] { return BeginPublicUpload(ctx, c, "ck", "r", {.PublicUploadKey = "pk", .ManifestDigest = "sha256:m"}, {}); }},
      {"locked ref move", "/api/v1/resources/r/refs/latest",
       [&]() -> Status {
         RAVO_TRY(SetRef(ctx, c, "ck", "r", "latest", {"v2", "v1"}));
         return {};
       }},
      {"snapshot", "/api/v1/resources/r/snapshots",
       [&]() -> Status {
         RAVO_TRY(PublishSnapshot(ctx, c, "ck", "r", {.Name = "n"}));
         return {};
       }},
  };
  for (const auto& kase : cases) {
    warmUp(kase.path);
    Status s = kase.call();
    // Moving a ref is the PUT among these cases; the others are POST. The warm-up's GET to the
    // same ref path is thus left out of the count.
    const std::string method = kase.path.ends_with("/refs/latest") ? "PUT" : "POST";
    // The caller gets the transport error and has to decide for itself, since the hub may already
    // have acted.
    EXPECT_THAT(s, ::ravo::testing::FailsWithText(::testing::StartsWith("perform request " + method + " " + kase.path + ": "))) << kase.name;
    EXPECT_EQ(count(method, kase.path), 1u) << kase.name;
  }

  // A commit whose answer was lost is settled by the probe, not resent.
  warmUp("/api/v1/resources/blobs/uploads/commit");
  // "blob" is 4 bytes. The commit loses its answer, the probe reports nothing missing, and the
  // call ends in success with one request of each kind.
  EXPECT_THAT(CommitUpload(ctx, c, "ck", {{d, 4}}), IsOk());
  EXPECT_EQ(count("POST", "/api/v1/resources/blobs/uploads/commit"), 1u);
  EXPECT_EQ(count("POST", "/api/v1/resources/blobs/find-missing"), 1u);
}

}  // namespace
}  // namespace ravo::resource
