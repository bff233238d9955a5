/*
 * Exercises the media client from both sides: what a call puts on the wire, and which result or
 * error text it makes of the answer. Most tests load a canned answer into a recording transport,
 * make one call and then read back the last request, so the answer has to be set before the call
 * and the request read before the next one. Tests about connections and real uploads use local
 * servers instead. The last two parts test functions that send nothing: the rewording of API
 * errors for users and the reading of a stock request's time budget. Most error texts are compared
 * in full, so rewording a message in the client means changing it here too.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "client/api_error.h"
#include "client/media_api.h"
#include "commands/media_stock.h"
#include "media/media_errors.h"
#include "support/error_matchers.h"
#include "support/fake_server.h"
#include "support/lossy_server.h"
#include "support/recording_transport.h"
#include "support/test_env.h"

namespace ravo::client {
namespace {

using ravo::testing::FailsWith;
using ravo::testing::FakeServer;
using ravo::testing::IsOk;
using ravo::testing::RecordingTransport;

// Besides being an answer of its own, this text is spliced into task answers and served by the
// lossy server. It carries a URL because a ready asset without one is refused. Its id need not
// match the id asked for: the calls below ask for "a/1" or ".." and still accept "a1".
constexpr const char* kReadyAsset =
    R"({"asset_id":"a1","status":"ready","kind":"image","mime_type":"image/png","size_bytes":3,)"
    R"("url":"https://store.example/a1","url_expires_in_seconds":900,"created_at":"2026-01-01T00:00:00Z"})";

// The transport has to stay declared before the client, because members are initialised in
// declaration order and the client's initialiser uses it. The base URL ends in a slash on purpose:
// the expected URLs have a single slash after the host, so joining must not double it.
struct MediaFixture {
  std::shared_ptr<RecordingTransport> transport = std::make_shared<RecordingTransport>();
  Client client = Client::NewMedia("http://media.test/", transport).WithWorkspaceID("ws-1");
  Context ctx = Context::Background();
  // Call this before the request it answers. A test that makes two calls in a row sets two answers
  // first, as the video and audio status loop does.
  RecordingTransport& Reply(int status, std::string body) {
    return transport->Reply(status, {{"Content-Type", "application/json"}}, std::move(body));
  }
  // Valid only once a request has been sent, since back() on an empty container is undefined.
  // Tests that expect nothing to be sent check Requests() instead. Returning by value keeps the
  // request usable after later calls.
  HttpRequest Last() const { return transport->Requests().back(); }
};

// Drops the value and keeps the error, so calls with different result types fit the same
// std::function<Status()> column of a test table.
template <class T>
Status statusOf(const Result<T>& r) {
  if (!r) return Unexpected(r.error());
  return {};
}

// An identifier must stay one path segment whatever it contains. "a/1" becomes a%2F1, as a bare
// slash would address a different route, and ".." becomes %2E%2E, as plain dots could be resolved
// away and turn /assets/.. into the parent path.
TEST(MediaAPI, EveryCallUsesItsPathWithEscapedIdentifiers) {
  MediaFixture f;
  // Also answers the video and audio cases, since an id and a known status are enough for all
  // three task kinds. The id is unescaped here: escaping applies to the path, not to the JSON.
  const std::string imageTask = R"({"task_id":"t/1","status":"queued"})";
  // The calls capture the fixture by reference, so a table must not outlive the fixture it was
  // built from.
  struct Case {
    std::string method, path, answer;
    std::function<Status()> call;
  };
  // Deleting an asset succeeds on an empty body, whereas cancelling a task needs an answer that
  // repeats the task's id, which is why that row has its own JSON.
  const std::vector<Case> cases = {
      {"POST", "/api/v1/media/uploads/a%2F1/commit", kReadyAsset,
       [&] { return statusOf(CommitMediaUpload(f.ctx, f.client, "ck", "a/1")); }},
      {"GET", "/api/v1/media/assets/a%2F1", kReadyAsset,
       [&] { return statusOf(GetMediaAsset(f.ctx, f.client, "ck", "a/1")); }},
      {"GET", "/api/v1/media/assets/%2E%2E", kReadyAsset,
       [&] { return statusOf(GetMediaAsset(f.ctx, f.client, "ck", "..")); }},
      {"DELETE", "/api/v1/media/assets/a%2F1", "", [&] { return DeleteMediaAsset(f.ctx, f.client, "ck", "a/1"); }},
      {"GET", "/api/v1/media/images/tasks/t%2F1", imageTask,
       [&] { return statusOf(GetMediaImageTask(f.ctx, f.client, "ck", "t/1")); }},
      {"DELETE", "/api/v1/media/images/tasks/t%2F1", R"({"task_id":"t/1","status":"cancelled"})",
       [&] { return CancelMediaTask(f.ctx, f.client, "ck", "image", "t/1"); }},
      {"GET", "/api/v1/media/videos/tasks/t%2F1", imageTask,
       [&] { return statusOf(GetMediaVideoTask(f.ctx, f.client, "ck", "t/1")); }},
      {"GET", "/api/v1/media/audio/tasks/t%2F1", imageTask,
       [&] { return statusOf(GetMediaAudioTask(f.ctx, f.client, "ck", "t/1")); }},
      {"GET", "/api/v1/media/models?include_audio=true", R"({"models":[]})",
       [&] { return statusOf(ListMediaModels(f.ctx, f.client, "ck")); }},
  };
  for (const Case& c : cases) {
    // All rows share one fixture, so the answer is loaded just before the call and the request
    // copied right after it.
    f.Reply(200, c.answer);
    EXPECT_THAT(c.call(), IsOk()) << c.path;
    HttpRequest sent = f.Last();
    EXPECT_EQ(sent.method, c.method) << c.path;
    EXPECT_EQ(sent.url, "http://media.test" + c.path);
    EXPECT_EQ(HeaderGet(sent.headers, "Authorization"), "Bearer ck") << c.path;
    EXPECT_EQ(HeaderGet(sent.headers, "x-ravo-workspace-id"), "ws-1") << c.path;
    // The absence matters as much as the presence elsewhere: the key belongs to submissions, and
    // even the commit, which is a POST, goes out without one.
    EXPECT_FALSE(HeaderGet(sent.headers, "Idempotency-Key")) << c.path;
  }
}

// The key is passed with spaces around it and must arrive trimmed: " ravo_k1 " is sent as
// "ravo_k1". The payload gets no such treatment, not even for its inner spaces.
TEST(MediaAPI, SubmissionsSendTheirPayloadByteForByteUnderTheKeyAtMostOnce) {
  MediaFixture f;
  // White space and member order as stored: nothing re-encodes the payload.
  const std::string payload = R"({"prompt":"a <cat> & \u00e9", "model":"m" ,"n":1.50})";
  const std::string imageTask = R"({"task_id":"t1","status":"queued"})";
  struct Case {
    std::string path;
    std::function<Status()> call;
  };
  // Speech and music go through the same function, and the operation name picks the last path
  // segment.
  const std::vector<Case> cases = {
      {"/api/v1/media/images/generations",
       [&] { return statusOf(GenerateMediaImage(f.ctx, f.client, "ck", payload, " ravo_k1 ")); }},
      {"/api/v1/media/images/edits",
       [&] { return statusOf(EditMediaImage(f.ctx, f.client, "ck", payload, " ravo_k1 ")); }},
      {"/api/v1/media/videos/tasks",
       [&] { return statusOf(CreateMediaVideoTask(f.ctx, f.client, "ck", payload, " ravo_k1 ")); }},
      {"/api/v1/media/audio/speech",
       [&] { return statusOf(CreateMediaAudioTask(f.ctx, f.client, "ck", "speech", payload, " ravo_k1 ")); }},
      {"/api/v1/media/audio/music",
       [&] { return statusOf(CreateMediaAudioTask(f.ctx, f.client, "ck", "music", payload, " ravo_k1 ")); }},
  };
  for (const Case& c : cases) {
    f.Reply(200, imageTask);
    EXPECT_THAT(c.call(), IsOk()) << c.path;
    HttpRequest sent = f.Last();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.url, "http://media.test" + c.path);
    EXPECT_EQ(sent.body, payload) << c.path;
    EXPECT_EQ(HeaderGet(sent.headers, "Content-Type"), "application/json");
    EXPECT_EQ(HeaderGet(sent.headers, "Idempotency-Key"), "ravo_k1");
    // This mark on the request is what tells the HTTP layer not to send the body again. The test
    // after this one checks the effect on a real connection.
    EXPECT_TRUE(sent.bodyNotResendable) << c.path;
  }
  // The count is taken first so that the refusal can be shown to happen before sending: five
  // requests were recorded by the loop, and there must still be five after the "sfx" call.
  size_t sent = f.transport->Requests().size();
  EXPECT_THAT(CreateMediaAudioTask(f.ctx, f.client, "ck", "sfx", payload, "k"), FailsWith("invalid audio operation"));
  EXPECT_EQ(f.transport->Requests().size(), sent);
}

// The platform acts on a request whose answer is then lost on a connection
// the client had reused: a submission, an upload's creation or its commit
// is never sent a second time by the HTTP layer (a second one would pay for
// a second generation or create a second upload).
TEST(MediaAPI, RequestsThatCreateSomethingAreNotReplayedAfterALostAnswer) {
  // Guards `lose`, which the test sets and the server's handler reads and clears.
  std::mutex mu;
  std::string lose;
  // Returning no response makes the server drop the answer. The path is cleared on the first
  // match, so the loss happens once: a repeated request would be answered and so be visible in
  // both the count and the error.
  testing::LossyServer server([&](const testing::LossyRequest& r) -> std::optional<std::string> {
    {
      std::lock_guard lock(mu);
      if (r.path == lose) {
        lose.clear();
        return std::nullopt;
      }
    }
    if (r.path.starts_with("/api/v1/media/assets/")) return testing::LossyServer::JSONResponse(200, kReadyAsset);
    // A repeated submission would land here and the call would fail with a status 500 error, which
    // does not match the "perform media request POST" text expected below.
    return testing::LossyServer::JSONResponse(500, "{}");
  });
  // No transport is passed in, so this client opens real connections, which the recording
  // transport could not imitate.
  Client c = Client::NewMedia(server.url());
  Context ctx = Context::Background();
  // The server also records the request whose answer it drops, so the right count for a lost
  // request is one, not zero. Adding the comparison adds 1 for a match and 0 otherwise.
  auto count = [&](const std::string& path) {
    size_t n = 0;
    for (const auto& r : server.received()) n += r.path == path;
    return n;
  };
  struct Case {
    std::string path;
    std::function<Status()> call;
  };
  const std::string payload = R"({"model":"m"})";
  const std::vector<Case> cases = {
      {"/api/v1/media/uploads", [&] { return statusOf(CreateMediaUpload(ctx, c, "ck", 3, "image/webp")); }},
      {"/api/v1/media/uploads/a1/commit", [&] { return statusOf(CommitMediaUpload(ctx, c, "ck", "a1")); }},
      {"/api/v1/media/images/generations", [&] { return statusOf(GenerateMediaImage(ctx, c, "ck", payload, "k")); }},
      {"/api/v1/media/videos/tasks", [&] { return statusOf(CreateMediaVideoTask(ctx, c, "ck", payload, "k")); }},
      {"/api/v1/media/audio/music",
       [&] { return statusOf(CreateMediaAudioTask(ctx, c, "ck", "music", payload, "k")); }},
  };
  for (const Case& kase : cases) {
    ASSERT_THAT(GetMediaAsset(ctx, c, "ck", "a1"), IsOk());  // leaves a connection in the pool
    {
      // The lock is confined to this block because the handler takes the same mutex. Holding it
      // during the call would leave the handler waiting for the test and the test waiting for the
      // answer.
      std::lock_guard lock(mu);
      lose = kase.path;
    }
    // Just the beginning is compared, because the rest of the text depends on how the connection
    // failed.
    EXPECT_THAT(kase.call(), ravo::testing::FailsWithText(::testing::StartsWith("perform media request POST ")))
        << kase.path;
    EXPECT_EQ(count(kase.path), 1u) << kase.path;
  }
}

// The answers here come with status 200, so what is refused is refused for its content alone. Each
// row gets a fresh fixture, which keeps a leftover answer from reaching the next row.
TEST(MediaAPI, AnswersAreValidated) {
  const std::string ready = kReadyAsset;
  // The prefix already holds "size_bytes":3, so the "negative size" row produces the member twice,
  // first 3 and then -1. Its expected refusal therefore also shows that the later of two equal
  // members wins.
  auto asset = [](const std::string& members) {
    return R"({"asset_id":"a1","status":"ready","kind":"image","mime_type":"image/png","size_bytes":3,)" + members +
           "}";
  };
  struct Case {
    std::string name;
    std::string answer;
    std::string error;  // empty: accepted
  };
  // Assets (GET /assets/{id}).
  const std::vector<Case> assets = {
      {"ready", ready, ""},
      {"pending without url", R"({"asset_id":"a1","status":"pending","kind":"image","mime_type":"image/png"})", ""},
      {"blank id", R"({"asset_id":" ","status":"ready","kind":"image","mime_type":"image/png","url":"u"})",
       "media asset response missing required fields"},
      {"no kind", R"({"asset_id":"a1","status":"ready","mime_type":"image/png","url":"u"})",
       "media asset response missing required fields"},
      {"no mime type", R"({"asset_id":"a1","status":"ready","kind":"image","url":"u"})",
       "media asset response missing required fields"},
      {"negative size", asset(R"("size_bytes":-1,"url":"u")"), "media asset response missing required fields"},
      {"ready without url", asset(R"("url":"  ")"), "ready media asset response missing URL"},
      {"null", "null", "media asset response missing required fields"},
      {"wrong type", asset(R"("url":5)"),
       "decode media response JSON: json: cannot unmarshal number into field client.MediaAsset.url of type string"},
      {"empty body", "", "decode media response JSON: unexpected end of JSON input"},
  };
  // A URL is required of ready assets but not of pending ones, and one made of blanks counts as
  // missing. The text "null" decodes to a record with nothing in it and fails on its required
  // fields, while an empty body already fails in the parser.
  for (const Case& c : assets) {
    MediaFixture f;
    f.Reply(200, c.answer);
    auto got = GetMediaAsset(f.ctx, f.client, "ck", "a1");
    if (c.error.empty())
      EXPECT_THAT(got, IsOk()) << c.name;
    else
      EXPECT_THAT(got, FailsWith(c.error)) << c.name;
  }

  // Image tasks.
  const std::vector<Case> images = {
      {"queued", R"({"task_id":"t1","status":"queued"})", ""},
      {"failed", R"({"task_id":"t1","status":"failed","error":{"code":"provider_error"}})", ""},
      {"succeeded", R"({"task_id":"t1","status":"succeeded","request_id":"r1","assets":[)" + ready + "]}", ""},
      {"blank id", R"({"task_id":" ","status":"queued"})", "media image task response missing task_id"},
      {"cancelled", R"({"task_id":"t1","status":"cancelled"})",
       R"(media image task response has invalid status "cancelled")"},
      {"no request id", R"({"task_id":"t1","status":"succeeded","assets":[)" + ready + "]}",
       "media image task response has invalid result shape"},
      {"two assets", R"({"task_id":"t1","status":"succeeded","request_id":"r1","assets":[)" + ready + "," + ready + "]}",
       "media image task response has invalid result shape"},
      {"invalid asset",
       R"({"task_id":"t1","status":"succeeded","request_id":"r1","assets":[{"asset_id":"a1","status":"ready"}]})",
       "media asset response missing required fields"},
      {"asset not ready",
       R"({"task_id":"t1","status":"succeeded","request_id":"r1","assets":[)"
       R"({"asset_id":"a1","status":"pending","kind":"image","mime_type":"image/png"}]})",
       "media image task response asset is not ready"},
  };
  // A succeeded task needs a request id, and two assets are one too many. Its asset must first
  // pass the same checks as an asset fetched alone, then also be ready, which is why an incomplete
  // asset and a pending one give different errors. Queued and failed tasks need none of this.
  // "cancelled" is refused here although video and audio tasks accept it.
  for (const Case& c : images) {
    MediaFixture f;
    f.Reply(200, c.answer);
    auto got = GetMediaImageTask(f.ctx, f.client, "ck", "t1");
    if (c.error.empty())
      EXPECT_THAT(got, IsOk()) << c.name;
    else
      EXPECT_THAT(got, FailsWith(c.error)) << c.name;
  }

  // Video and audio tasks share the five statuses; their texts differ.
  struct StatusCase {
    // The text expected from each decoder for the same answer; an empty one means that decoder
    // accepts it.
    std::string answer, video, audio;
  };
  const std::vector<StatusCase> statuses = {
      {R"({"task_id":"t1","status":"cancelled"})", "", ""},
      {R"({"task_id":"t1","status":"succeeded"})", "", ""},
      {R"({"task_id":"t1","status":"done"})", R"(media video task response has invalid status "done")",
       R"(invalid audio task status "done")"},
      {R"({"task_id":"","status":"queued"})", "media video task response missing task_id",
       "audio task response missing task_id"},
      // Audio only refuses an empty id; a blank one passes as it came.
      {R"({"task_id":" ","status":"queued"})", "media video task response missing task_id", ""},
  };
  for (const StatusCase& c : statuses) {
    MediaFixture f;
    // One answer for each of the two calls below.
    f.Reply(200, c.answer);
    f.Reply(200, c.answer);
    auto video = GetMediaVideoTask(f.ctx, f.client, "ck", "t1");
    auto audio = GetMediaAudioTask(f.ctx, f.client, "ck", "t1");
    if (c.video.empty())
      EXPECT_THAT(video, IsOk()) << c.answer;
    else
      EXPECT_THAT(video, FailsWith(c.video)) << c.answer;
    if (c.audio.empty())
      EXPECT_THAT(audio, IsOk()) << c.answer;
    else
      EXPECT_THAT(audio, FailsWith(c.audio)) << c.answer;
  }

  // Uploads.
  const std::vector<Case> uploads = {
      {"complete", R"({"asset_id":"a1","upload_url":"https://s/u","upload_expires_in_seconds":60})", ""},
      {"no url", R"({"asset_id":"a1","upload_expires_in_seconds":60})", "media upload response missing required fields"},
      {"expired", R"({"asset_id":"a1","upload_url":"https://s/u","upload_expires_in_seconds":0})",
       "media upload response missing required fields"},
      {"blank id", R"({"asset_id":"  ","upload_url":"https://s/u","upload_expires_in_seconds":60})",
       "media upload response missing required fields"},
  };
  // An upload lifetime of 0 seconds is treated like a missing one, so a caller is not handed an
  // upload URL that has already run out.
  for (const Case& c : uploads) {
    MediaFixture f;
    f.Reply(200, c.answer);
    auto got = CreateMediaUpload(f.ctx, f.client, "ck", 1234, "image/webp");
    if (c.error.empty())
      EXPECT_THAT(got, IsOk()) << c.name;
    else
      EXPECT_THAT(got, FailsWith(c.error)) << c.name;
    // Checked for refused answers too, because the request has been sent by the time its answer is
    // judged. The member order is part of the expectation.
    EXPECT_EQ(f.Last().body, R"({"size_bytes":1234,"mime_type":"image/webp"})");
  }

  // The models list.
  const std::vector<Case> models = {
      {"empty", R"({"models":[]})", ""},
      {"one", R"({"models":[{"model":"m","kind":"image","capabilities":{}}]})", ""},
      {"missing", "{}", "media models response missing models"},
      {"null", R"({"models":null})", "media models response missing models"},
      {"no capabilities", R"({"models":[{"model":"m","kind":"image","capabilities":{}},{"model":"n","kind":"image"}]})",
       "media models response has invalid model at index 1"},
      {"null capabilities", R"({"models":[{"model":"m","kind":"image","capabilities":null}]})",
       "media models response has invalid model at index 0"},
      {"blank kind", R"({"models":[{"model":"m","kind":" ","capabilities":{}}]})",
       "media models response has invalid model at index 0"},
      {"blank model", R"({"models":[{"kind":"image","capabilities":{}}]})",
       "media models response has invalid model at index 0"},
  };
  // An empty list is a valid answer, but a missing or null one is not. The index in the error
  // counts from zero: with a complete first model and a second one lacking capabilities, the text
  // names index 1. Null capabilities are refused just as absent ones are.
  for (const Case& c : models) {
    MediaFixture f;
    f.Reply(200, c.answer);
    auto got = ListMediaModels(f.ctx, f.client, "ck");
    if (c.error.empty())
      EXPECT_THAT(got, IsOk()) << c.name;
    else
      EXPECT_THAT(got, FailsWith(c.error)) << c.name;
  }
}

// Decoded answers are copied and encoded again, which recurses: a document
// nested thousands of levels deep is refused with an error, not a crash.
TEST(MediaAPI, DeeplyNestedAnswersAreRefused) {
  // Builds nested empty arrays: deep(2) gives "[[]]".
  const auto deep = [](size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  {
    MediaFixture f;
    // Capabilities are kept as free-form JSON, so their depth is set by the server. The four
    // levels around them bring this document to 9004, and it must fail while being decoded, before
    // anything walks it recursively.
    f.Reply(200, R"({"models":[{"model":"m","kind":"image","capabilities":{"a":)" + deep(9000) + "}}]}");
    EXPECT_THAT(ListMediaModels(f.ctx, f.client, "ck"),
                FailsWith("decode media response JSON: exceeded maximum nesting depth"));
  }
  {
    MediaFixture f;
    // The content of a video task is free-form as well and has to meet the same limit.
    f.Reply(200, R"({"task_id":"t1","status":"running","content":)" + deep(9000) + "}");
    EXPECT_THAT(GetMediaVideoTask(f.ctx, f.client, "ck", "t1"),
                FailsWith("decode media response JSON: exceeded maximum nesting depth"));
  }
  // Capability documents of any real shape pass.
  MediaFixture f;
  // At 104 levels in all, this pins the limit from below, so that tightening it too far would fail
  // here.
  f.Reply(200, R"({"models":[{"model":"m","kind":"image","capabilities":{"a":)" + deep(100) + "}}]}");
  EXPECT_THAT(ListMediaModels(f.ctx, f.client, "ck"), IsOk());
}

// A cancellation counts as done only if the answer names the same task and says "cancelled". The
// answers tried break one condition each, then both.
TEST(MediaAPI, CancellationMustRepeatTheTaskAndSayCancelled) {
  MediaFixture f;
  EXPECT_THAT(CancelMediaTask(f.ctx, f.client, "ck", "video", "t1"), FailsWith(R"(invalid media task type "video")"));
  // The unsupported task type is refused before anything is sent, so no server answer is involved.
  EXPECT_TRUE(f.transport->Requests().empty());
  for (const char* answer : {R"({"task_id":"t2","status":"cancelled"})", R"({"task_id":"t1","status":"queued"})",
                             R"({})"}) {
    f.Reply(200, answer);
    EXPECT_THAT(CancelMediaTask(f.ctx, f.client, "ck", "image", "t1"), FailsWith("invalid media cancellation response"))
        << answer;
  }
  // An error status is reported as an API error with its code, and the cancellation check does not
  // get to replace it with its own text.
  f.Reply(409, R"({"error":{"code":"request_in_progress","message":"started"}})");
  EXPECT_THAT(CancelMediaTask(f.ctx, f.client, "ck", "image", "t1"),
              FailsWith("API request failed with status 409: request_in_progress"));
}

// The encoded text is compared as a whole, so member order, the treatment of unset members and
// escaping are all fixed by this test.
TEST(MediaAPI, RecordsEncodeExactlyTheirDeclaredMembersInOrder) {
  MediaAsset asset{.AssetID = "a1", .Status = "ready", .Kind = "image", .MIMEType = "image/png", .SizeBytes = 3,
                   .URL = "https://s/a1?x=<&>", .URLExpiresInSeconds = 60, .CreatedAt = "2026-01-01T00:00:00Z"};
  const std::string assetJSON =
      R"({"asset_id":"a1","status":"ready","kind":"image","mime_type":"image/png","size_bytes":3,)"
      R"("url":"https://s/a1?x=\u003c\u0026\u003e","url_expires_in_seconds":60,"created_at":"2026-01-01T00:00:00Z",)"
      R"("expires_at":null})";
  EXPECT_EQ(EncodeJSON(EncodeMediaAsset(asset)), assetJSON);
  MediaAsset expiring = asset;
  expiring.ExpiresAt = "2026-01-02T00:00:00Z";
  // The text without an expiry ends in "null}", which is 5 characters. Cutting at its size minus 5
  // therefore leaves just what took the place of the null, plus the closing brace.
  EXPECT_EQ(EncodeJSON(EncodeMediaAsset(expiring)).substr(assetJSON.size() - 5), R"("2026-01-02T00:00:00Z"})");

  // Decoding keeps what the server sent and drops members no record declares.
  auto decoded = DecodeMediaAsset(*ParseJSON(R"({"status":"ready","asset_id":"a1","extra":1,"url":"u"})"));
  // Decoding alone does not check required fields: this record has no kind or MIME type and still
  // decodes, though GetMediaAsset refuses such an answer. The assertion has to stop the test here
  // because the next lines dereference the result.
  ASSERT_THAT(decoded, IsOk());
  EXPECT_EQ(decoded->URL, "u");
  EXPECT_FALSE(decoded->ExpiresAt);

  // An image task writes its model, request id and assets even when they are empty. Quality and
  // error appear only once set, and quality then takes its place before the assets.
  MediaImageTask image{.TaskID = "t1", .Status = "queued"};
  EXPECT_EQ(EncodeJSON(EncodeMediaImageTask(image)),
            R"({"task_id":"t1","status":"queued","model":"","request_id":"","assets":[]})");
  image.Quality = "high";
  image.Error = *ParseJSON(R"({"code":"x","message":"y"})");
  image.Assets = {asset};
  EXPECT_EQ(EncodeJSON(EncodeMediaImageTask(image)),
            R"({"task_id":"t1","status":"queued","model":"","request_id":"","quality":"high","assets":[)" +
                assetJSON + R"(],"error":{"code":"x","message":"y"}})");

  // Unlike an image task, a video task leaves out what is unset, so just the id and the status
  // remain.
  MediaVideoTask video{.TaskID = "v1", .Status = "running"};
  EXPECT_EQ(EncodeJSON(EncodeMediaVideoTask(video)), R"({"task_id":"v1","status":"running"})");
  video.Progress = Json(0.5);
  // Free-form JSON keeps its own member order: "b" stays before "a" in the output.
  video.Content = *ParseJSON(R"({"b":1,"a":2})");
  EXPECT_EQ(EncodeJSON(EncodeMediaVideoTask(video)),
            R"({"task_id":"v1","status":"running","progress":0.5,"content":{"b":1,"a":2}})");

  MediaAudioTask audio{.TaskID = "s1", .Status = "succeeded"};
  EXPECT_EQ(EncodeJSON(EncodeMediaAudioTask(audio)), R"({"task_id":"s1","status":"succeeded"})");
  audio.Model = "m";
  audio.RequestID = "r";
  audio.Assets = {asset};
  // A result set to JSON null counts as set and is written as "result":null, while the unset
  // result above was left out.
  audio.Result = Json(nullptr);
  audio.Error = *ParseJSON(R"("boom")");
  EXPECT_EQ(EncodeJSON(EncodeMediaAudioTask(audio)),
            R"({"task_id":"s1","status":"succeeded","model":"m","request_id":"r","assets":[)" + assetJSON +
                R"(],"result":null,"error":"boom"})");

  MediaFixture f;
  // The members arrive as kind, then model, and are written as model, then kind, because the
  // record's order decides. Inside the capabilities "z" stays before "a". The undeclared "extra"
  // and "next" are gone.
  f.Reply(200, R"({"models":[{"kind":"image","model":"m","capabilities":{"z":1,"a":[true]},"extra":0}],"next":1})");
  auto listed = ListMediaModels(f.ctx, f.client, "ck");
  ASSERT_THAT(listed, IsOk());
  EXPECT_EQ(EncodeJSON(EncodeMediaModelsResponse(*listed)),
            R"({"models":[{"model":"m","kind":"image","capabilities":{"z":1,"a":[true]}}]})");
  // Members the platform writes as null are absent from a task.
  f.Reply(200, R"({"task_id":"v1","status":"queued","progress":null,"error":null})");
  auto task = GetMediaVideoTask(f.ctx, f.client, "ck", "v1");
  ASSERT_THAT(task, IsOk());
  EXPECT_EQ(EncodeJSON(EncodeMediaVideoTask(*task)), R"({"task_id":"v1","status":"queued"})");
}

// The answer comes back as the text received, not as a decoded value. The number in it is beyond a
// signed 64-bit integer and has more digits than a double can hold, so decoding and writing it
// again could change it.
TEST(MediaAPI, StockSearchSendsTheRequestAsItIsAndKeepsTheAnswer) {
  MediaFixture f;
  const std::string request = "{ \"slots\" : [ {\"id\":\"hero\"} ],\n \"budget_ms\": 5000 }\n";
  f.Reply(200, R"({"slots":[{"id":"hero","status":"filled"}],"n":12345678901234567890})");
  auto answer = SearchMediaStock(f.ctx, f.client, "ck", request);
  ASSERT_THAT(answer, IsOk());
  EXPECT_EQ(*answer, R"({"slots":[{"id":"hero","status":"filled"}],"n":12345678901234567890})");
  EXPECT_EQ(f.Last().url, "http://media.test/api/v1/media/stock/search");
  EXPECT_EQ(f.Last().body, request);
  // The text is handed on unchanged, but it still has to parse as JSON.
  f.Reply(200, "not json");
  EXPECT_THAT(SearchMediaStock(f.ctx, f.client, "ck", request),
              ravo::testing::FailsWithText(::testing::StartsWith("decode media response JSON: ")));
}

TEST(PutMediaUpload, RefusesAnyURLButAbsoluteHTTPBeforeSending) {
  MediaFixture f;
  for (const char* url : {"file:///etc/passwd", "ftp://host/x", "/relative/path", "https://", "gopher://h/x",
                          "dict://127.0.0.1:11211/", "scp://host/x", "not a url\n"}) {
    EXPECT_THAT(PutMediaUpload(f.ctx, f.client, url, "image/webp", "bytes"),
                FailsWith("build media upload request: invalid absolute HTTP URL"))
        << url;
  }
  EXPECT_TRUE(f.transport->Requests().empty());
}

TEST(PutMediaUpload, SendsOnlyTheContentTypeAndReadsABoundedErrorBody) {
  FakeServer store;
  std::string received;
  store.server().Put("/bucket/a1", [&](const httplib::Request& req, httplib::Response& res) {
    received = req.body;
    res.status = 200;
  });
  // This body is 1,048,576 bytes long, far more than the 65,536 that the error is expected to keep
  // below.
  store.Reply("PUT", "/bucket/full", 507, std::string(1 << 20, 'x'), "application/xml");
  store.Reply("PUT", "/bucket/coded", 403, R"({"error":"upload_expired","message":"late"})");
  // The media client carries a credential and a workspace: neither reaches the store.
  Client c = Client::NewMedia("http://media.test").WithWorkspaceID("ws-1");
  Context ctx = Context::Background();
  // The length is given because the text contains a zero byte: "RIFF", the zero and "x" make 6
  // bytes, and without the length the string would end after 4. The upload goes to the URL passed
  // in, not to the client's own base URL.
  ASSERT_THAT(PutMediaUpload(ctx, c, store.url() + "/bucket/a1?X-Signature=s", "image/webp", std::string("RIFF\0x", 6)),
              IsOk());
  EXPECT_EQ(received, std::string("RIFF\0x", 6));
  auto got = store.received();
  // Shows that the upload was sent once, and guards the indexing that follows.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Header("Content-Type"), "image/webp");
  for (const char* h : {"Authorization", "x-ravo-workspace-id", "Idempotency-Key", "X-Source-Product",
                        "X-Kinora-Job-Id"})
    EXPECT_FALSE(got[0].HasHeader(h)) << h;

  // The body is not JSON, so the message ends after the status. The 403 answer further down has a
  // code, which is appended.
  auto full = PutMediaUpload(ctx, c, store.url() + "/bucket/full", "image/webp", "b");
  EXPECT_THAT(full, FailsWith("API request failed with status 507"));
  EXPECT_THAT(full, ravo::testing::FailsWithPayload<APIError>(::testing::Field(&APIError::Body, ::testing::SizeIs(65536))));
  EXPECT_THAT(PutMediaUpload(ctx, c, store.url() + "/bucket/coded", "image/webp", "b"),
              FailsWith("API request failed with status 403: upload_expired"));
  // Nothing is expected to listen on this port, so the connection fails and the error gets the
  // upload's own prefix instead of an API status.
  EXPECT_THAT(PutMediaUpload(ctx, c, "http://127.0.0.1:1/bucket", "image/webp", "b"),
              ravo::testing::FailsWithText(::testing::StartsWith("upload media bytes: ")));
}

}  // namespace
}  // namespace ravo::client

namespace ravo::media {
namespace {

using client::APIError;
using client::MakeError;
using client::ParseAPIError;

// A rendered text is a sentence chosen by the code, followed by the code and the HTTP status. The
// code is found both in {"error":"x"} and in {"error":{"code":"x"}}, and the server's own message
// is not shown. An unknown code gets a general sentence, and a body that is not JSON leaves the
// code empty, as in "(, HTTP 503)".
TEST(FriendlyMediaError, RendersEachCodeWithItsStatus) {
  struct Case {
    int status;
    std::string body, text;
  } cases[] = {
      {400, R"({"error":"invalid_request"})", "the media request is invalid (invalid_request, HTTP 400)"},
      {402, R"({"error":{"code":"insufficient_balance","message":"top up"}})",
       "insufficient credits; recharge before retrying (insufficient_balance, HTTP 402)"},
      {404, R"({"error":"asset_not_found"})",
       "the media asset does not exist or is not accessible (asset_not_found, HTTP 404)"},
      {404, R"({"error":"image_task_not_found"})",
       "the image task does not exist or has expired (image_task_not_found, HTTP 404)"},
      {404, R"({"error":"video_task_not_found"})",
       "the video task does not exist or has expired (video_task_not_found, HTTP 404)"},
      {409, R"({"error":"upload_incomplete"})", "the object upload did not complete (upload_incomplete, HTTP 409)"},
      {409, R"({"error":"request_in_progress"})",
       "the same media request is still in progress (request_in_progress, HTTP 409)"},
      {410, R"({"error":"video_content_expired"})",
       "the provider no longer retains this video (video_content_expired, HTTP 410)"},
      {413, R"({"error":"asset_too_large"})",
       "the media asset is larger than the 2 MiB limit (asset_too_large, HTTP 413)"},
      {415, R"({"error":"unsupported_media_type"})",
       "the media type is not supported (unsupported_media_type, HTTP 415)"},
      {409, R"({"error":"idempotency_key_reused"})",
       "the idempotency key was reused with a different request (idempotency_key_reused, HTTP 409)"},
      {429, R"({"error":"tier_limit_exceeded"})",
       "the workspace media rate or concurrency limit was reached (tier_limit_exceeded, HTTP 429)"},
      {500, R"({"error":"media_persistence_failed"})",
       "generation succeeded but the output could not be persisted (media_persistence_failed, HTTP 500)"},
      {502, R"({"error":"media_execution_unknown"})",
       "the provider execution result is unknown; this request will not be run again (media_execution_unknown, HTTP "
       "502)"},
      {502, R"({"error":"request_state_unknown"})",
       "the provider execution result is unknown; this request will not be run again (request_state_unknown, HTTP "
       "502)"},
      {502, R"({"error":"provider_error"})",
       "the media provider could not complete the request (provider_error, HTTP 502)"},
      {202, R"({"error":"media_persistence_pending"})",
       "generation succeeded and output persistence is still pending (media_persistence_pending, HTTP 202)"},
      {409, R"({"error":{"code":"output_recovery_pending"}})",
       "generation succeeded and output persistence is still pending (output_recovery_pending, HTTP 409)"},
      {400, R"({"error":"some_code"})", "media API request failed (some_code, HTTP 400)"},
      {503, "<html>down</html>", "media API request failed (, HTTP 503)"},
      // A Kinora job that already submitted other inputs names its task.
      {409, R"({"error":"idempotency_key_reused","original_task_id":"task_\"7\""})",
       "this Kinora job already submitted task \"task_\\\"7\\\"\" with different inputs. Retrieve that task by ID to "
       "recover its result. Use a new job only for an intentional new generation (idempotency_key_reused, HTTP 409)"},
      // Only a 409 with a non-empty string id does.
      {400, R"({"error":"idempotency_key_reused","original_task_id":"t1"})",
       "the idempotency key was reused with a different request (idempotency_key_reused, HTTP 400)"},
      {409, R"({"error":"idempotency_key_reused","original_task_id":""})",
       "the idempotency key was reused with a different request (idempotency_key_reused, HTTP 409)"},
      {409, R"({"error":"idempotency_key_reused","original_task_id":7})",
       "the idempotency key was reused with a different request (idempotency_key_reused, HTTP 409)"},
  };
  // The task id is printed quoted and escaped: the id task_"7" appears as "task_\"7\"". An id that
  // is empty, is a number or comes with another status than 409 falls back to the plain sentence
  // for a reused key.
  for (const Case& c : cases) {
    // The API error is wrapped first, since it must be found beneath added context. The rendered
    // text replaces the whole message, so "submit" does not appear in it.
    Error wrapped = Error::Wrap("submit", MakeError(ParseAPIError(c.status, c.body)));
    Error rendered = friendlyMediaError(wrapped);
    EXPECT_EQ(rendered.Message(), c.text) << c.body;
    // The rendered error no longer carries the API error, so code that needs the status or the
    // body has to read them before rendering.
    EXPECT_EQ(rendered.As<APIError>(), nullptr) << c.body;
  }
}

TEST(FriendlyMediaError, LeavesOtherErrorsAsTheyAre) {
  // With no API error in the chain there is nothing to reword, and both the text and the error
  // code must come through, so that callers can still recognise a transport failure.
  Error plain = Error::Wrap("perform media request POST /x", Error("connection refused", ErrorCode::kTransport));
  Error rendered = friendlyMediaError(plain);
  EXPECT_EQ(rendered.Message(), plain.Message());
  EXPECT_TRUE(rendered.Is(ErrorCode::kTransport));
}

}  // namespace
}  // namespace ravo::media

namespace ravo::commands {
namespace {

// A budget of 0 or null means the same as none and gives the default of 180000 ms, which is also
// the upper limit.
TEST(StockSearchBudget, DefaultsToThreeMinutesAndStaysWithinThem) {
  using std::chrono::milliseconds;
  struct Case {
    std::string request;
    std::optional<milliseconds> budget;  // absent: refused with `error`
    std::string error;
  } cases[] = {
      {"{}", milliseconds(180000), ""},
      {R"({"budget_ms":0})", milliseconds(180000), ""},
      {R"({"budget_ms":null})", milliseconds(180000), ""},
      {R"({"budget_ms":1})", milliseconds(1), ""},
      {R"({"budget_ms":180000})", milliseconds(180000), ""},
      {R"({"budget_ms":180001})", std::nullopt, "stock budget must be between 1 and 180000 milliseconds"},
      {R"({"budget_ms":-5})", std::nullopt, "stock budget must be between 1 and 180000 milliseconds"},
      {R"({"budget_ms":1e3})", std::nullopt, "stock request must be an object"},
      {R"({"budget_ms":99999999999999999999})", std::nullopt, "stock request must be an object"},
      {R"({"budget_ms":true})", std::nullopt, "stock request must be an object"},
      {R"("budget")", std::nullopt, "stock request must be an object"},
      {"null", std::nullopt, "stock request must be an object"},
  };
  // The two refusals come from different steps. 180001 and -5 are read as integers and then fail
  // the range check. 1e3, although equal to 1000, and a number too large for 64 bits are not read
  // as integers at all, so they get the same text as a request that is not an object.
  for (const Case& c : cases) {
    auto got = stockSearchBudget(c.request);
    if (c.budget)
      EXPECT_EQ(got, *c.budget) << c.request;
    else
      EXPECT_THAT(got, ravo::testing::FailsWith(c.error)) << c.request;
  }
}

}  // namespace
}  // namespace ravo::commands
