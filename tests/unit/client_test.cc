/*
 * Exercises the HTTP client from the bottom up: first the parsing and classification of error
 * bodies, then whole requests and the redirect rules. Most request tests talk to an in-process
 * server and then read back what it received, so they check both the returned value or error text
 * and the headers that really went out. Tests that need fixed host names, or a scripted sequence
 * of answers, inject a recording transport instead. Error texts are compared in full or by prefix
 * because each step adds its own, such as "perform request" or "decode response JSON". Replies
 * have to be registered or queued before the call that consumes them, and environment variables
 * are set through a scoped helper because attribution is read from the environment.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "client/billing_recovery.h"
#include "client/client.h"
#include "client/control.h"
#include "client/device_auth.h"
#include "client/media.h"
#include "client/run_terminal.h"
#include "client/trace_relay.h"
#include "support/error_matchers.h"
#include "support/fake_server.h"
#include "support/gzip_bomb.h"
#include "support/lossy_server.h"
#include "support/recording_transport.h"
#include "support/test_env.h"

namespace ravo::client {
namespace {

using ravo::testing::FailsWith;
using ravo::testing::FailsWithCode;
using ravo::testing::FailsWithPayload;
using ravo::testing::FakeServer;
using ravo::testing::IsOk;
using ravo::testing::RecordingTransport;
using ravo::testing::ScopedEnv;

// The code is read either from a nested error object or from a plain string beside a top-level
// message. A value of another type is not converted: with {"error":42,"message":"odd"} the code is
// empty but the message survives, while {"error":"x","message":7} loses both. The message never
// shows up in Text(), which holds the status and, when there is one, the code.
TEST(ParseAPIError, ReadsTheAcceptedBodyShapes) {
  struct Case {
    int status;
    std::string body, code, message, text;
  } cases[] = {
      {500, R"({"error":{"code":"upstream","message":"down"}})", "upstream", "down",
       "API request failed with status 500: upstream"},
      {402, R"({"error":"insufficient_balance","message":"top up"})", "insufficient_balance", "top up",
       "API request failed with status 402: insufficient_balance"},
      {502, "<html>Bad gateway</html>", "", "", "API request failed with status 502"},
      {400, R"({"error":42,"message":"odd"})", "", "odd", "API request failed with status 400"},
      {400, R"({"error":"x","message":7})", "", "", "API request failed with status 400"},
      {404, "", "", "", "API request failed with status 404"},
  };
  for (const auto& c : cases) {
    APIError e = ParseAPIError(c.status, c.body);
    EXPECT_EQ(e.StatusCode, c.status);
    EXPECT_EQ(e.Code, c.code) << c.body;
    EXPECT_EQ(e.Message, c.message) << c.body;
    EXPECT_EQ(e.Body, c.body);
    EXPECT_EQ(e.Text(), c.text);
  }
}

// The limits count characters, not bytes. A code keeps 256 characters and a message 1024, and an
// ellipsis marks the cut.
TEST(ParseAPIError, CutsServerCodesAndMessagesToASaneLength) {
  std::string hugeCode(100000, 'x');
  std::string accents;
  // Each accented letter takes two bytes in UTF-8, so the message is 4000 bytes long. Cutting at
  // 1024 bytes would leave 512 letters, and cutting at an odd byte would split one; the expected
  // result is 1024 whole letters.
  for (int i = 0; i < 2000; ++i) accents += "\u00e9";
  APIError e = ParseAPIError(400, R"({"error":")" + hugeCode + R"(","message":")" + accents + R"("})");
  EXPECT_EQ(e.Code, std::string(256, 'x') + "\u2026");
  std::string cutAccents;
  for (int i = 0; i < 1024; ++i) cutAccents += "\u00e9";
  EXPECT_EQ(e.Message, cutAccents + "\u2026");
  // Text() is built from the shortened code, so an oversized answer cannot flood a log line or a
  // terminal.
  EXPECT_EQ(e.Text(), "API request failed with status 400: " + e.Code);

  APIError nested = ParseAPIError(403, R"({"error":{"code":")" + hugeCode + R"(","message":"m"}})");
  // The ellipsis U+2026 is three bytes in UTF-8, hence 256 + 3. The nested form has to go through
  // the same cut as the plain one.
  EXPECT_EQ(nested.Code.size(), 256u + 3);
  // Codes of ordinary length are kept as they are.
  EXPECT_EQ(ParseAPIError(403, R"({"error":")" + std::string(256, 'c') + R"("})").Code, std::string(256, 'c'));
}

TEST(ErrorClassification, RetryableSuspendedAndRecovery) {
  // Builds an API error straight from its fields, in the order status, code, message and body, so
  // the classifiers are tested without the parser.
  auto api = [](int status, std::string code = "", std::string message = "") {
    return MakeError({status, code, message, ""});
  };
  EXPECT_TRUE(IsRetryableAPIError(api(502)));
  EXPECT_TRUE(IsRetryableAPIError(api(429)));
  EXPECT_TRUE(IsRetryableAPIError(api(408)));
  // A conflict is an answer to what was asked, so sending the same request again is not expected
  // to help, unlike 408, 429 and 502.
  EXPECT_FALSE(IsRetryableAPIError(api(409)));
  // The classifiers look through Wrap at the cause. A decoding failure stays final, while a
  // deadline or a transport failure under the same kind of wrapping counts as retryable.
  EXPECT_FALSE(IsRetryableAPIError(Error::Wrap("decode response JSON", Error("unexpected end of JSON input"))));
  EXPECT_TRUE(IsRetryableAPIError(Error::Wrap("perform request", Error::DeadlineExceeded())));
  EXPECT_TRUE(IsRetryableAPIError(Error::Wrap("x", Error("connection refused", ErrorCode::kTransport))));

  // The code user_banned is enough by itself, but forbidden_api_key needs a message that speaks of
  // a banned owner. Both count with status 403; the same user_banned under 401 does not.
  EXPECT_TRUE(IsSuspendedAccountError(api(403, "user_banned")));
  EXPECT_TRUE(IsSuspendedAccountError(api(403, "forbidden_api_key", "x api key owner banned")));
  EXPECT_FALSE(IsSuspendedAccountError(api(403, "forbidden_api_key", "nope")));
  EXPECT_FALSE(IsSuspendedAccountError(api(401, "user_banned")));

  // A 404 with a blank code is taken as a missing recovery too. A 404 with some other code means
  // something else was not found and must not be mistaken for it.
  EXPECT_TRUE(IsBillingRecoveryNotFoundError(api(404, " ")));
  EXPECT_TRUE(IsBillingRecoveryNotFoundError(api(404, "recovery_not_found")));
  EXPECT_FALSE(IsBillingRecoveryNotFoundError(api(404, "other")));

  // Media downloads have a narrower rule than API calls: 503 may be tried again, but 429 may not,
  // although IsRetryableAPIError accepts 429.
  EXPECT_TRUE(IsRetryableMediaDownloadError(api(503)));
  EXPECT_FALSE(IsRetryableMediaDownloadError(api(429)));
}

// The details come from the issues array in the body kept by the API error, which is found even
// under a Wrap. Paths and messages are trimmed, joined as "path: message", and listed for the
// first three entries.
TEST(FormatAPIErrorDiagnostic, ListsUpToThreeIssues) {
  auto withBody = [](const std::string& body) {
    return std::optional<Error>(Error::Wrap("publish", MakeError(ParseAPIError(422, body))));
  };
  std::string base = "publish: API request failed with status 422";
  EXPECT_EQ(FormatAPIErrorDiagnostic(std::nullopt), "");
  // Five issues are given: the first three print as "a: bad", "b" and "m", and the remaining 5 - 3
  // = 2 are only counted.
  EXPECT_EQ(FormatAPIErrorDiagnostic(withBody(R"({"issues":[{"path":"a","message":"bad"},{"path":" b "},{"message":"m"},{"path":"d","message":"e"},{"path":"f"}]})")),
            base + " (a: bad; b; m; 2 more issues)");
  // Empty issues still use up the three places although they print nothing. With four entries that
  // leaves 4 - 3 = 1, so the text is "1 more issue" in the singular, and the path "x" in fourth
  // place is not shown.
  EXPECT_EQ(FormatAPIErrorDiagnostic(withBody(R"({"issues":[{},{},{},{"path":"x"}]})")), base + " (1 more issue)");
  EXPECT_EQ(FormatAPIErrorDiagnostic(withBody(R"({"issues":[]})")), base);
  // A path that is not a string yields no detail at all, and the text falls back to the plain
  // error without empty brackets.
  EXPECT_EQ(FormatAPIErrorDiagnostic(withBody(R"({"issues":[{"path":1}]})")), base);
  // A path is cut to 128 characters plus an ellipsis, so 200 letters cannot stretch the line.
  std::string longPath(200, 'p');
  EXPECT_EQ(FormatAPIErrorDiagnostic(withBody(R"({"issues":[{"path":")" + longPath + R"("}]})")),
            base + " (" + std::string(128, 'p') + "\u2026)");
  EXPECT_EQ(FormatAPIErrorDiagnostic(Error("plain")), "plain");
}

// The cases share one environment and change it step by step, so their order matters: each
// expectation depends on the Set calls above it.
TEST(KinoraJobID, AttributesOnlyProductionMediaRequests) {
  ScopedEnv env{{"RAVO_SOURCE_PRODUCT", nullptr}, {"RAVO_KINORA_JOB_ID", "not-a-uuid"}};
  const std::string prod = "https://api.zuv.design";
  // For a host other than the production one the variables are not judged, so even the malformed
  // job id gives an empty result rather than an error.
  EXPECT_EQ(*KinoraJobID("https://api.test.zuv.design"), "");
  const char* attributionError =
      "Kinora attribution requires RAVO_SOURCE_PRODUCT=kinora and a UUID in RAVO_KINORA_JOB_ID";
  // The trailing slash does not hide the production host, and a job id without the matching
  // product is refused.
  EXPECT_THAT(KinoraJobID(prod + "/"), FailsWith(attributionError));
  // With neither variable filled in, a production request simply goes without attribution. Filling
  // in just one of them, as the next step does with the product, is an error.
  env.Set("RAVO_KINORA_JOB_ID", "");
  EXPECT_EQ(*KinoraJobID(prod), "");
  env.Set("RAVO_SOURCE_PRODUCT", "kinora");
  EXPECT_THAT(KinoraJobID(prod), FailsWith(attributionError));
  env.Set("RAVO_KINORA_JOB_ID", "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE");
  // Scheme and host are compared without regard to case, and the job id is returned in lower case
  // whatever the variable held.
  EXPECT_EQ(*KinoraJobID("HTTPS://API.ZUV.DESIGN"), "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee");
}

// Request paths start with a slash, so one left on the base URL would produce a double slash in
// the request.
TEST(Client, BaseUrlLosesEveryTrailingSlash) {
  EXPECT_EQ(Client::New("https://api.example//").BaseURL(), "https://api.example");
  EXPECT_EQ(Client::NewMedia("https://api.example/").BaseURL(), "https://api.example");
}

TEST(Client, GetMeSendsBearerAndWorkspaceHeaders) {
  FakeServer server;
  server.Reply("GET", "/api/v1/me", 200, R"({"id":"u-1","email":"ada@example.com","extra":true})");
  // Both the key and the workspace id are passed with blanks around them, and the headers below
  // must hold the trimmed values.
  auto user = GetMe(Context::Background(), Client::New(server.url()).WithWorkspaceID("  ws-1 "), " key ");
  ASSERT_THAT(user, IsOk());
  EXPECT_EQ(user->email, "ada@example.com");
  auto got = server.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Header("Authorization"), "Bearer key");
  EXPECT_EQ(got[0].Header("x-ravo-workspace-id"), "ws-1");
  // A GET without a body must not announce a content type.
  EXPECT_FALSE(got[0].HasHeader("Content-Type"));

  // Blank workspace ids and unauthenticated requests carry no workspace header.
  ASSERT_THAT(GetMe(Context::Background(), Client::New(server.url()).WithWorkspaceID("   "), "key"), IsOk());
  // The key is blank here, so the request is unauthenticated although a workspace id is set. Both
  // headers have to be missing, not sent with empty values.
  ASSERT_THAT(Client::New(server.url()).WithWorkspaceID("ws").DoJSONWithAuth(Context::Background(), "GET",
                                                                             "/api/v1/me", nullptr, nullptr, " "),
              IsOk());
  // The list covers all requests since the server started, so it is fetched again and the two new
  // ones are at index 1 and 2.
  got = server.received();
  EXPECT_FALSE(got[1].HasHeader("x-ravo-workspace-id"));
  EXPECT_FALSE(got[2].HasHeader("x-ravo-workspace-id"));
  EXPECT_FALSE(got[2].HasHeader("Authorization"));
}

// An answer passes through status, JSON decoding, field types and then the check of required
// fields. The first step that fails gives the error its text, so a 502 with an HTML body is
// reported as a status and not as bad JSON.
TEST(Client, BadAnswersGiveTheStepErrors) {
  FakeServer server;
  struct Case {
    int status;
    std::string body, contentType, want;
  } cases[] = {
      {401, R"({"error":"unauthorized"})", "application/json", "API request failed with status 401: unauthorized"},
      {502, "<html>bad gateway</html>", "text/html", "API request failed with status 502"},
      {200, "", "application/json", "decode response JSON: unexpected end of JSON input"},
      {200, "<html>ok</html>", "text/html", "decode response JSON: invalid JSON at offset 1"},
      {200, R"({"id":"u-1"})", "application/json", "/api/v1/me response invalid user: user.email is required"},
      {200, R"({"id":7,"email":"a"})", "application/json",
       "decode response JSON: json: cannot unmarshal number into field User.id of type string"},
  };
  for (const auto& c : cases) {
    // Each case gets a server of its own, so a reply registered for one case cannot answer
    // another.
    FakeServer one;
    one.Reply("GET", "/api/v1/me", c.status, c.body, c.contentType);
    auto user = GetMe(Context::Background(), Client::New(one.url()), "key");
    EXPECT_THAT(user, FailsWith(c.want)) << c.body;
  }
  // This relies on nothing listening on port 1 of the local host. The end of the text depends on
  // the system, so just the start is compared.
  auto refused = GetMe(Context::Background(), Client::New("http://127.0.0.1:1"), "key");
  EXPECT_THAT(refused, FailsWithCode(ErrorCode::kTransport, ::testing::StartsWith("perform request GET /api/v1/me: ")));
  EXPECT_TRUE(IsRetryableAPIError(refused.error()));
}

TEST(Client, HostileAnswersEndInOrdinaryErrors) {
  // The brackets are balanced, which makes this valid JSON; its depth is the problem. As an error
  // body it must be dropped quietly, leaving the status alone, and as a successful answer it must
  // fail in decoding.
  std::string deep = R"({"error":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  // The compressed body is far below the 64 MiB cap and the 256 MiB of zeros far above it, so the
  // test passes only if the limit applies to the unpacked bytes.
  std::string bomb = ravo::testing::GzipOfZeros(size_t(256) << 20);  // 1.7 MB on the wire
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool gzip;
    std::string want;  // the whole text, or its start when it ends in "…"
  } cases[] = {
      {"deep error body", 500, deep, false, "API request failed with status 500"},
      {"deep answer", 200, std::string(100000, '[') + std::string(100000, ']'), false, "decode response JSON: \u2026"},
      {"gzip bomb", 200, bomb, true, "read response body: response body exceeds 64 MiB"},
      {"gzip bomb error", 502, bomb, true, "read response body: response body exceeds 64 MiB"},
  };
  for (const auto& c : cases) {
    FakeServer server;
    // The handler captures the case by reference. That holds because the server is declared inside
    // the loop body and is gone before the next case begins.
    server.server().Get("/api/v1/me", [&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      if (c.gzip) res.set_header("Content-Encoding", "gzip");
      res.set_content(c.body, "application/json");
    });
    auto user = GetMe(Context::Background(), Client::New(server.url()), "key");
    // The closing ellipsis of the expected text is a marker for a prefix match. It takes three
    // bytes in UTF-8, so size() - 3 removes exactly that one character.
    if (c.want.ends_with("\u2026"))
      EXPECT_THAT(user, FailsWithCode(ErrorCode::kUnknown, ::testing::StartsWith(c.want.substr(0, c.want.size() - 3))))
          << c.name;
    else
      EXPECT_THAT(user, FailsWith(c.want)) << c.name;
  }
}

TEST(DeviceAuthorization, SecretBodiesNeverFollowARedirectToAnotherOrigin) {
  FakeServer platform, other;
  // The second server would answer any POST with success. If a secret were carried over, the call
  // would therefore succeed and the request would show up in its list.
  other.server().Post(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"status":"completed"})", "application/json");
  });
  platform.server().Post("/api/v1/cli/device-authorizations/d1/(token|complete|cancel)",
                         [&](const httplib::Request& req, httplib::Response& res) {
                           // 307 asks the client to repeat the same method and body at the new
                           // place, which is why following it would hand the device secret to the
                           // other server.
                           res.status = 307;
                           res.set_header("Location", other.url() + req.path);
                         });
  // On the same origin the redirect is followed as before.
  platform.server().Post("/api/v1/cli/device-authorizations/d2/(token|complete|cancel)",
                         [](const httplib::Request& req, httplib::Response& res) {
                           res.status = 308;
                           res.set_header("Location", "/moved" + req.path);
                         });
  platform.server().Post("/moved/.*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"status":"completed"})", "application/json");
  });
  Client c = Client::New(platform.url());
  const auto ctx = Context::Background();
  const std::string redirected = "API request failed with status 307";
  // The redirect that is not followed comes back as the result itself, an API error with status
  // 307, so the caller sees a failure and not an empty success.
  EXPECT_THAT(PollDeviceAuthorizationToken(ctx, c, "d1", "secret"), FailsWith(redirected));
  EXPECT_THAT(CompleteDeviceAuthorization(ctx, c, "d1", "secret"), FailsWith(redirected));
  EXPECT_THAT(CancelDeviceAuthorization(ctx, c, "d1", "secret"), FailsWith(redirected));
  EXPECT_TRUE(other.received().empty());

  EXPECT_THAT(PollDeviceAuthorizationToken(ctx, c, "d2", "secret"), IsOk());
  // Completing is sent at most once, so it follows no 307/308 at all.
  EXPECT_THAT(CompleteDeviceAuthorization(ctx, c, "d2", "secret"), FailsWith("API request failed with status 308"));
  EXPECT_THAT(CancelDeviceAuthorization(ctx, c, "d2", "secret"), IsOk());
  // Two requests arrive at the new path, one from polling and one from cancelling; completing
  // stopped at the 308. Both must carry the secret in the body, since 308 keeps method and body.
  int moved = 0;
  for (const auto& r : platform.received())
    if (r.path.starts_with("/moved/")) {
      ++moved;
      EXPECT_NE(r.body.find(R"("deviceSecret":"secret")"), std::string::npos) << r.path;
    }
  EXPECT_EQ(moved, 2);
}

// The platform acts on a request and its answer is lost on a connection the
// client had reused. A read may be sent again; a request that changes state
// on the platform (creates, pauses, resumes or finishes a recovery, records
// a run's end, starts or completes a sign-in, appends spans) never is: a
// second one would create a second operation, start a second top-up, fail
// on the version or state the first one moved, or report a receipt as not
// recorded.
TEST(Client, RequestsThatChangePlatformStateAreSentAtMostOnce) {
  // One body serves all recovery endpoints, because the test looks at how often a request is sent
  // and not at what the recovery contains.
  const std::string recovery = R"({"operationId":"op","retryToken":"rt","status":"armed","version":2})";
  // Guards the path below, which the test sets while the server's handler may read or clear it.
  std::mutex mu;
  std::string lose;  // the next request to this path acts, and its answer is lost
  testing::LossyServer server([&](const testing::LossyRequest& r) -> std::optional<std::string> {
    {
      std::lock_guard lock(mu);
      if (r.path == lose) {
        // Clearing the path limits the loss to a single answer. A client that sent the request
        // again would get a normal answer, and the count of two would give it away.
        lose.clear();
        return std::nullopt;
      }
    }
    if (r.path.ends_with("/terminal"))
      return testing::LossyServer::JSONResponse(
          200, R"({"runId":"run-1","outcome":"failed","terminalAt":"2025-03-01T10:00:00Z","recorded":true})");
    if (r.path == "/api/v1/cli/device-authorizations")
      return testing::LossyServer::JSONResponse(
          201, R"({"deviceId":"d1","userCode":"U","deviceSecret":"s","activationUrl":"http://a/","status":"pending",)"
               R"("pollIntervalSeconds":1})");
    if (r.path.ends_with("/complete") && r.path.starts_with("/api/v1/cli/"))
      return testing::LossyServer::JSONResponse(200, R"({"status":"completed"})");
    if (r.path == "/api/v1/traces/spans") return testing::LossyServer::JSONResponse(202, "{}");
    return testing::LossyServer::JSONResponse(200, recovery);
  });
  Client c = Client::New(server.url());
  Context ctx = Context::Background();
  // Counts on the server's side, with an exact match of method and path, so /recoveries does not
  // also count /recoveries/op/resume.
  auto count = [&](const std::string& method, const std::string& path) {
    size_t n = 0;
    for (const auto& r : server.received()) n += r.method == method && r.path == path;
    return n;
  };
  // One answered read leaves a connection in the pool; then the next
  // request to `path` loses its answer.
  auto warmUp = [&](const std::string& path) {
    // The read has to finish before the path is armed. In the first use below both have the same
    // path, and arming first would lose the answer of the warm-up itself.
    ASSERT_THAT(GetBillingRecovery(ctx, c, "ck", "op"), IsOk());
    std::lock_guard lock(mu);
    lose = path;
  };

  // The read whose answer was lost is sent again on a fresh connection and
  // succeeds: the setting reproduces the transport's replay.
  warmUp("/api/v1/billing/recoveries/op");
  ASSERT_THAT(GetBillingRecovery(ctx, c, "ck", "op"), IsOk());
  // Three requests reach the server: the warm-up, the read whose answer was lost, and its
  // repetition.
  EXPECT_EQ(count("GET", "/api/v1/billing/recoveries/op"), 3u);

  // Drops the value and keeps the error, so calls with different result types fit into one table.
  // Calls that already return a Status are used without it.
  auto ok = [](auto result) -> Status {
    if (!result) return Unexpected(result.error());
    return {};
  };
  const Timestamp at = *ParseRFC3339("2025-03-01T10:00:00Z");
  struct Case {
    std::string path;
    std::function<Status()> call;
  };
  // Each path must be exactly the one its call requests. With a wrong path nothing would be lost,
  // the call would succeed and the expected transport error would not appear.
  const std::vector<Case> cases = {
      {"/api/v1/billing/recoveries", [&] { return ok(CreateBillingRecovery(ctx, c, "ck")); }},
      {"/api/v1/billing/recoveries/op/insufficient-balance",
       [&] { return ok(MarkBillingRecoveryInsufficientBalance(ctx, c, "ck", "op", "pause_1")); }},
      {"/api/v1/billing/recoveries/op/resume", [&] { return ok(ResumeBillingRecovery(ctx, c, "ck", "op", "rt", 2)); }},
      {"/api/v1/billing/recoveries/op/complete",
       [&] { return ok(FinishBillingRecovery(ctx, c, "ck", "op", "complete")); }},
      {"/api/v1/mirelo/runs/run-1/terminal",
       [&] { return ok(ReportMireloRunTerminal(ctx, c, "ck", "run-1", "failed", at)); }},
      {"/api/v1/cli/device-authorizations", [&] { return ok(CreateDeviceAuthorization(ctx, c, {})); }},
      {"/api/v1/cli/device-authorizations/d1/complete", [&] { return CompleteDeviceAuthorization(ctx, c, "d1", "s"); }},
      {"/api/v1/traces/spans", [&] { return RelayTraceSpans(ctx, c, "ck", Json::object()); }},
  };
  for (const auto& kase : cases) {
    warmUp(kase.path);
    EXPECT_THAT(kase.call(), FailsWithCode(ErrorCode::kTransport, ::testing::StartsWith("perform request POST " +
                                                                                        kase.path + ": ")))
        << kase.path;
    // The count of one shows both halves: the platform did get the request, and the client did not
    // repeat it after the connection broke.
    EXPECT_EQ(count("POST", kase.path), 1u) << kase.path;
  }
}

// The first request must carry the key, or its absence after the redirect would prove nothing. The
// list of headers also names those that this request has no value for, so none of them may be made
// up on the way.
TEST(MediaClient, RedirectToAnotherHostDropsCredentialsAndAttribution) {
  ScopedEnv env{{"RAVO_SOURCE_PRODUCT", nullptr}, {"RAVO_KINORA_JOB_ID", nullptr}};
  FakeServer media, other;
  other.Reply("GET", "/landing", 200, "{}");
  std::string target = "http://localhost:" + std::to_string(other.port()) + "/landing";
  media.server().Get("/api/v1/media/assets/a1", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", target);
  });
  Client c = Client::NewMedia(media.url()).WithWorkspaceID("ws");
  auto res = OpenMediaResponse(Context::Background(), c, "GET", media.url() + "/api/v1/media/assets/a1", "key");
  ASSERT_THAT(res, IsOk());
  auto first = media.received();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].Header("Authorization"), "Bearer key");
  auto landed = other.received();
  ASSERT_EQ(landed.size(), 1u);
  for (const char* h : {"Authorization", "x-ravo-workspace-id", "Idempotency-Key", "X-Source-Product", "X-Kinora-Job-Id"})
    EXPECT_FALSE(landed[0].HasHeader(h)) << h;
}

TEST(MediaClient, IdempotentSubmissionIsNeverReplayedByARedirect) {
  FakeServer media;
  media.server().Post("/api/v1/media/images/generations", [](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", "/api/v1/media/images/generations2");
  });
  Client c = Client::NewMedia(media.url());
  // The body is passed by pointer, with null standing for no body; the null after it means that
  // the caller does not want the answer decoded.
  Json body = Json::object({{"prompt", "cat"}});
  auto s = DoMediaJSON(Context::Background(), c, "POST", "/api/v1/media/images/generations", &body, nullptr, "key",
                         " idem-1 ");
  // The status is checked in the error's payload as well as in its text, because callers classify
  // by the payload.
  EXPECT_THAT(s, FailsWithPayload<APIError>(::testing::Field(&APIError::StatusCode, 307)));
  EXPECT_THAT(s, FailsWith("API request failed with status 307"));
  auto got = media.received();
  ASSERT_EQ(got.size(), 1u);
  // The key is sent trimmed, so stray blanks do not turn it into a different idempotency key.
  EXPECT_EQ(got[0].Header("Idempotency-Key"), "idem-1");
}

TEST(MediaClient, DownloadErrorsAreClassified) {
  FakeServer media;
  media.Reply("GET", "/gone", 503, R"({"error":"busy"})");
  Client c = Client::NewMedia(media.url());
  auto bad = OpenMediaResponse(Context::Background(), c, "GET", media.url() + "/gone", "");
  EXPECT_THAT(bad, FailsWith("API request failed with status 503: busy"));
  // The error keeps its status through the download path, which is what the classifier needs.
  EXPECT_TRUE(IsRetryableMediaDownloadError(bad.error()));

  // A huge error body is read only up to its cap.
  media.Reply("GET", "/huge", 500, std::string(1 << 20, 'x'), "text/plain");
  auto huge = OpenMediaResponse(Context::Background(), c, "GET", media.url() + "/huge", "");
  // The server sends 1 MiB, of which the error keeps the first 64 KiB, 65536 bytes.
  EXPECT_THAT(huge, FailsWithPayload<APIError>(::testing::Field(&APIError::Body, ::testing::SizeIs(65536))));

  // A body kept in memory for want of a sink is bounded like any other.
  std::string bomb = ravo::testing::GzipOfZeros(size_t(128) << 20);
  media.server().Get("/bomb", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Encoding", "gzip");
    res.set_content(bomb, "image/png");
  });
  auto bombed = OpenMediaResponse(Context::Background(), c, "GET", media.url() + "/bomb", "");
  ASSERT_THAT(bombed, IsOk());
  // The status was 200, so the call as a whole succeeds and the failure is found in bodyError. A
  // caller has to check that field before using the body, which is left empty rather than cut
  // short.
  ASSERT_TRUE(bombed->bodyError);
  EXPECT_EQ(bombed->bodyError->Message(), "response body exceeds 64 MiB");
  EXPECT_TRUE(bombed->body.empty());

  media.Reply("GET", "/ok", 200, "payload", "application/octet-stream");
  auto ok = OpenMediaResponse(Context::Background(), c, "GET", media.url() + "/ok", "");
  ASSERT_THAT(ok, IsOk());
  EXPECT_EQ(ok->body, "payload");

  // The URL is checked before any connection is made, so a scheme other than HTTP gives a build
  // error and not a transport error.
  auto invalid = OpenMediaResponse(Context::Background(), c, "GET", "ftp://host/x", "");
  EXPECT_THAT(invalid, FailsWith("build media download request: invalid absolute HTTP URL"));

  auto refused = OpenMediaResponse(Context::Background(), c, "GET", "http://127.0.0.1:1/x", "");
  EXPECT_THAT(refused, FailsWithCode(ErrorCode::kTransport, ::testing::StartsWith("download media content: ")));
  EXPECT_TRUE(IsRetryableMediaDownloadError(refused.error()));
  EXPECT_TRUE(refused.error().Is(ErrorCode::kTransport));
}

TEST(MediaClient, ProductionSubmissionsCarryAttribution) {
  ScopedEnv env{{"RAVO_SOURCE_PRODUCT", "kinora"}, {"RAVO_KINORA_JOB_ID", "bad"}};
  // The attribution check runs before anything is sent.
  Client c = Client::NewMedia("https://api.zuv.design");
  // The exact text shows that the check came first, since a network failure would start with
  // "perform request".
  auto s = DoMediaJSON(Context::Background(), c, "POST", "/api/v1/media/videos/tasks", nullptr, nullptr, "key", "");
  EXPECT_THAT(s, FailsWith("Kinora attribution requires RAVO_SOURCE_PRODUCT=kinora and a UUID in RAVO_KINORA_JOB_ID"));
}

TEST(Client, AnInjectedTransportServesEveryRoleWithTheSameRedirectRules) {
  auto transport = std::make_shared<RecordingTransport>();
  Client c = Client::New("https://api.example/", transport).WithWorkspaceID("ws");
  // The addresses are compared to show that the roles share one object, so answers queued on the
  // transport reach whichever role makes the call.
  EXPECT_EQ(&c.UploadCommitClient(), &c.HttpClient());
  EXPECT_EQ(&c.TransferClient(), &c.HttpClient());

  // Answers are handed out in the order they were queued: first the redirect, then the user from
  // the other host.
  transport->Reply(302, {{"Location", "https://elsewhere.example/me"}})
      .Reply(200, {}, R"({"id":"u-1","email":"ada@example.com"})");
  auto user = GetMe(Context::Background(), c, "key");
  ASSERT_THAT(user, IsOk());
  auto sent = transport->Requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(HeaderGet(sent[0].headers, "Authorization"), "Bearer key");
  EXPECT_FALSE(HeaderGet(sent[1].headers, "Authorization"));

  // The relative location keeps the chain on the same host, so what ends it is the number of
  // redirects and not the rule about other hosts.
  for (int i = 0; i < 10; ++i) transport->Reply(302, {{"Location", "/again"}});
  EXPECT_THAT(GetMe(Context::Background(), c, "key"),
              FailsWith("perform request GET /api/v1/me: stopped after 10 redirects"));

  // Built without one, every role has a transport of its own.
  Client built = Client::New("https://api.example");
  EXPECT_NE(&built.UploadCommitClient(), &built.HttpClient());
  EXPECT_NE(&built.TransferClient(), &built.HttpClient());
}

TEST(MediaClient, RedirectsOverAnInjectedTransportKeepCredentialsAndAttributionHome) {
  ScopedEnv env{{"RAVO_SOURCE_PRODUCT", "kinora"}, {"RAVO_KINORA_JOB_ID", "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE"}};
  const std::string prod = "https://api.zuv.design";
  const char* submission = "/api/v1/media/images/generations";
  // Credentials stay with a redirect as long as scheme and host are unchanged. Attribution asks
  // for more: the target must also be a submission path, so a task lookup on the same host keeps
  // the key but loses the attribution headers.
  struct Case {
    const char* name;
    int status;
    std::string location, idempotencyKey;
    bool credentials, attribution;
  } cases[] = {
      {"to another host", 302, "https://cdn.example/x", "", false, false},
      {"to another scheme", 308, "http://api.zuv.design/api/v1/media/images/edits", "", false, false},
      {"to a non-submission on the same host", 302, "/api/v1/media/tasks/t1", "", true, false},
      {"to another submission on the same host", 308, "/api/v1/media/images/edits", "", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto transport = std::make_shared<RecordingTransport>();
    transport->Reply(c.status, {{"Location", c.location}}).Reply(200, {}, "{}");
    Client media = Client::NewMedia(prod, transport).WithWorkspaceID("ws");
    Json body = Json::object({{"prompt", "cat"}});
    // The idempotency key is empty, which is what lets the client follow the redirect at all.
    ASSERT_THAT(DoMediaJSON(Context::Background(), media, "POST", submission, &body, nullptr, "key", ""), IsOk());
    auto sent = transport->Requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(HeaderGet(sent[0].headers, "X-Kinora-Job-Id"), "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee");
    for (const char* h : {"Authorization", "x-ravo-workspace-id"})
      EXPECT_EQ(HeaderGet(sent[1].headers, h).has_value(), c.credentials) << h;
    for (const char* h : {"X-Source-Product", "X-Kinora-Job-Id"})
      EXPECT_EQ(HeaderGet(sent[1].headers, h).has_value(), c.attribution) << h;
  }

  // An idempotent submission is handed back rather than replayed.
  auto transport = std::make_shared<RecordingTransport>();
  // The last case above follows a redirect to this same path. Here the idempotency key is given,
  // so the client must return the 307 after a single request.
  transport->Reply(307, {{"Location", "/api/v1/media/images/edits"}});
  Json body = Json::object({{"prompt", "cat"}});
  EXPECT_THAT(DoMediaJSON(Context::Background(), Client::NewMedia(prod, transport), "POST", submission, &body,
                          nullptr, "key", "idem-1"),
              FailsWith("API request failed with status 307"));
  EXPECT_EQ(transport->Requests().size(), 1u);
}


TEST(TraceRelay, PostsTheRequestWithTheControlKeyAndIgnoresTheAnswer) {
  auto transport = std::make_shared<RecordingTransport>();
  // A 2xx answer is not read as JSON, whatever it holds.
  transport->Reply(202, {{"Content-Type", "text/html"}}, "<html>accepted</html>");
  Json request = Json::parse(R"({"traceId":"t","resourceAttributes":{"service.name":"ravo-cli"},"spans":[]})");
  // The slash on the base URL and the blanks around the key are deliberate: the URL and the
  // Authorization header below must come out clean of both.
  ASSERT_THAT(RelayTraceSpans(Context::Background(), Client::New("https://api.example/", transport), " ck-1 ", request),
              IsOk());
  auto sent = transport->Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].url, "https://api.example/api/v1/traces/spans");
  EXPECT_EQ(HeaderGet(sent[0].headers, "Authorization"), "Bearer ck-1");
  EXPECT_EQ(HeaderGet(sent[0].headers, "Content-Type"), "application/json");
  // The body must equal the shared encoder's output byte for byte, not merely parse to the same
  // value.
  EXPECT_EQ(sent[0].body, EncodeJSON(request));

  // Ignoring the answer applies to success alone. A refusal is still parsed, so the caller gets
  // its status and code.
  transport->Reply(401, {}, R"({"error":"unauthorized","message":"bad key"})");
  auto refused = RelayTraceSpans(Context::Background(), Client::New("https://api.example", transport), "ck-1", request);
  EXPECT_THAT(refused, FailsWith("API request failed with status 401: unauthorized"));
  EXPECT_THAT(refused, FailsWithPayload<APIError>(::testing::Field(&APIError::StatusCode, 401)));
  // The transport's own error code must survive the added prefix, because retry decisions rest on
  // the code and not on the text.
  transport->FailWith(Error("connection refused", ErrorCode::kTransport));
  EXPECT_THAT(RelayTraceSpans(Context::Background(), Client::New("https://api.example", transport), "ck-1", request),
              FailsWithCode(ErrorCode::kTransport, "perform request POST /api/v1/traces/spans: connection refused"));
}

}  // namespace
}  // namespace ravo::client
