#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/http.h"
#include "support/fake_server.h"

namespace ravo {
namespace {

using namespace std::chrono_literals;

TEST(CurlHTTPClient, SendsOnlyTheHeadersGivenAndReadsTheBody) {
  testing::FakeServer server;
  server.Reply("POST", "/echo", 201, R"({"ok":true})");
  CurlHTTPClient client;
  HttpRequest req{.method = "POST", .url = server.url() + "/echo", .headers = {{"X-Test", "1"}}, .body = "{}"};
  auto res = client.Do(Context::Background(), req);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, R"({"ok":true})");
  auto got = server.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Header("X-Test"), "1");
  EXPECT_FALSE(got[0].HasHeader("Accept"));
  EXPECT_FALSE(got[0].HasHeader("Expect"));
  EXPECT_FALSE(got[0].HasHeader("Content-Type"));
  EXPECT_EQ(got[0].body, "{}");
}

TEST(CurlHTTPClient, CancellationEndsARequestThatNeverAnswers) {
  testing::FakeServer server;
  std::atomic<bool> release{false};
  server.server().Get("/hang", [&](const httplib::Request&, httplib::Response& res) {
    while (!release) std::this_thread::sleep_for(5ms);
    res.set_content("late", "text/plain");
  });
  TransportOptions opts;
  opts.overallTimeout = 60s;
  CurlHTTPClient client(opts);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto res = client.Do(ctx, {.url = server.url() + "/hang"});
  canceller.join();
  release = true;
  ASSERT_FALSE(res);
  // Cancelled, not timed out: the wait ended on the cancel, long before 60 s.
  EXPECT_TRUE(res.error().Is(ErrorCode::kCanceled)) << res.error().Message();
}

TEST(CurlHTTPClient, TimeoutsAndTransportFailuresAreTyped) {
  testing::FakeServer server;
  std::atomic<bool> release{false};
  server.server().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    while (!release) std::this_thread::sleep_for(5ms);
  });
  TransportOptions headerBudget;
  headerBudget.responseHeaderTimeout = 100ms;
  auto slow = CurlHTTPClient(headerBudget).Do(Context::Background(), {.url = server.url() + "/slow"});
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().Is(ErrorCode::kDeadlineExceeded));

  TransportOptions overall;
  overall.overallTimeout = 100ms;
  auto timedOut = CurlHTTPClient(overall).Do(Context::Background(), {.url = server.url() + "/slow"});
  release = true;
  ASSERT_FALSE(timedOut);
  EXPECT_TRUE(timedOut.error().Is(ErrorCode::kDeadlineExceeded));

  auto refused = CurlHTTPClient().Do(Context::Background(), {.url = "http://127.0.0.1:1/"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrorCode::kTransport));
  EXPECT_TRUE(IsTransportError(refused.error()));
}

TEST(CurlHTTPClient, BodyCutShortIsABodyErrorAfterTheHeaders) {
  testing::FakeServer server;
  server.server().Get("/cut", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(1000, "application/json", [](size_t offset, size_t, httplib::DataSink& sink) {
      sink.write("{\"partial\":", 11);
      return false;  // closes the connection mid-body
    });
  });
  auto res = CurlHTTPClient().Do(Context::Background(), {.url = server.url() + "/cut"});
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->status, 200);
  ASSERT_TRUE(res->bodyError);
}

TEST(CurlHTTPClient, RedirectsFollowTheRulesOfResendableBodies) {
  testing::FakeServer server;
  server.server().Post("/moved", [](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", "/target");
  });
  server.server().Post("/found", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/target");
  });
  server.server().Post("/target", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("post:" + req.body, "text/plain");
  });
  server.server().Get("/target", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("get", "text/plain");
  });
  CurlHTTPClient client;
  auto follow = client.Do(Context::Background(), {.method = "POST", .url = server.url() + "/moved", .body = "x"});
  ASSERT_TRUE(follow);
  EXPECT_EQ(follow->body, "post:x");

  // A body that must be sent at most once is not replayed by a 307.
  auto once = client.Do(Context::Background(),
                        {.method = "POST", .url = server.url() + "/moved", .body = "x", .bodyNotResendable = true});
  ASSERT_TRUE(once);
  EXPECT_EQ(once->status, 307);

  auto asGet = client.Do(Context::Background(), {.method = "POST", .url = server.url() + "/found", .body = "x"});
  ASSERT_TRUE(asGet);
  EXPECT_EQ(asGet->body, "get");
}

TEST(CurlHTTPClient, RedirectHookSeesAndEditsEveryHop) {
  testing::FakeServer origin, other;
  other.server().Get("/landing", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_header_value("Authorization") + "|" + req.get_header_value("X-Keep"), "text/plain");
  });
  std::string target = "http://localhost:" + std::to_string(other.port()) + "/landing";
  origin.server().Get("/go", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", target);
  });
  int hops = 0;
  TransportOptions opts;
  opts.checkRedirect = [&](HttpRequest& next, const std::vector<HttpRequest>& via) -> Result<RedirectDecision> {
    ++hops;
    EXPECT_EQ(via.size(), 1u);
    next.headers.emplace_back("X-Keep", "added");
    return RedirectDecision::kFollow;
  };
  auto res = CurlHTTPClient(opts).Do(Context::Background(),
                                     {.url = origin.url() + "/go", .headers = {{"Authorization", "Bearer s"}}});
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(hops, 1);
  // Credentials never follow a redirect to another host.
  EXPECT_EQ(res->body, "|added");
}

TEST(CurlHTTPClient, StreamsBodiesToASink) {
  testing::FakeServer server;
  server.Reply("GET", "/blob", 200, std::string(100000, 'z'), "application/octet-stream");
  std::string streamed;
  HttpRequest req{.url = server.url() + "/blob"};
  req.onBody = [&](int status, std::string_view chunk) {
    EXPECT_EQ(status, 200);
    streamed.append(chunk);
    return true;
  };
  auto res = CurlHTTPClient().Do(Context::Background(), req);
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->body.empty());
  EXPECT_EQ(streamed.size(), 100000u);
}

}  // namespace
}  // namespace ravo
