#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <set>
#include <thread>

#include "core/http.h"
#include "support/fake_server.h"
#include "support/gzip_bomb.h"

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

  {
    // A body that trickles in forever is cut off by the same overall budget.
    testing::FakeServer dripServer;
    dripServer.server().Get("/drip", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
        std::this_thread::sleep_for(20ms);
        return sink.write(" ", 1);
      });
    });
    auto dripping = CurlHTTPClient(overall).Do(Context::Background(), {.url = dripServer.url() + "/drip"});
    ASSERT_TRUE(dripping) << dripping.error().Message();
    ASSERT_TRUE(dripping->bodyError);
    EXPECT_TRUE(dripping->bodyError->Is(ErrorCode::kDeadlineExceeded)) << dripping->bodyError->Message();
  }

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

TEST(CurlHTTPClient, BufferedBodiesAreCappedAfterDecoding) {
  testing::FakeServer server;
  auto gzipReply = [&](const std::string& path, size_t inflated) {
    std::string body = testing::GzipOfZeros(inflated);
    server.server().Get(path, [body](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Encoding", "gzip");
      res.set_content(body, "application/octet-stream");
    });
  };
  gzipReply("/small", 100000);
  gzipReply("/bomb", 64 << 20);
  server.Reply("GET", "/plain", 200, std::string((1 << 20) + 1, 'x'), "text/plain");
  TransportOptions opts;
  opts.maxBodyBytes = 1 << 20;
  CurlHTTPClient client(opts);

  auto small = client.Do(Context::Background(), {.url = server.url() + "/small"});
  ASSERT_TRUE(small) << small.error().Message();
  EXPECT_FALSE(small->bodyError);
  EXPECT_EQ(small->body, std::string(100000, '\0'));

  for (const char* path : {"/bomb", "/plain"}) {
    auto res = client.Do(Context::Background(), {.url = server.url() + path});
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->status, 200);
    ASSERT_TRUE(res->bodyError) << path;
    EXPECT_EQ(res->bodyError->Message(), "response body exceeds 1 MiB");
    EXPECT_TRUE(res->body.empty());
  }

  // A sink sees the whole decoded body: it keeps what it wants.
  size_t streamed = 0;
  HttpRequest req{.url = server.url() + "/plain"};
  req.onBody = [&](int, std::string_view chunk) {
    streamed += chunk.size();
    return true;
  };
  auto sunk = client.Do(Context::Background(), req);
  ASSERT_TRUE(sunk);
  EXPECT_FALSE(sunk->bodyError);
  EXPECT_EQ(streamed, (1u << 20) + 1);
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

  // A body holding a secret follows a 307 on its own origin only.
  auto secret = client.Do(Context::Background(),
                          {.method = "POST", .url = server.url() + "/moved", .body = "x", .bodyStaysOnOrigin = true});
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->body, "post:x");

  testing::FakeServer other;
  other.server().Post("/steal", [](const httplib::Request&, httplib::Response& res) { res.set_content("got", "text/plain"); });
  int routes = 0;
  for (int status : {307, 308}) {
    for (std::string target : {other.url() + "/steal", "http://localhost:" + std::to_string(server.port()) + "/target"}) {
      std::string path = "/away/" + std::to_string(++routes);
      server.server().Post(path, [status, target](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        res.set_header("Location", target);
      });
      auto kept = client.Do(Context::Background(),
                            {.method = "POST", .url = server.url() + path, .body = "x", .bodyStaysOnOrigin = true});
      ASSERT_TRUE(kept) << kept.error().Message();
      EXPECT_EQ(kept->status, status) << target;
    }
  }
  EXPECT_TRUE(other.received().empty());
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

// The open descriptors of this process, by number.
std::set<int> OpenDescriptors() {
  std::set<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  while (dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') fds.insert(std::atoi(entry->d_name));
  fds.erase(dirfd(dir));
  closedir(dir);
  return fds;
}

int LocalPort(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return 0;
}

TEST(CurlHTTPClient, DescriptorsOfARequestInFlightAreCloseOnExec) {
  testing::FakeServer server;
  std::atomic<bool> entered{false}, release{false};
  server.server().Get("/hang", [&](const httplib::Request&, httplib::Response& res) {
    entered = true;
    while (!release) std::this_thread::sleep_for(5ms);
    res.set_content("late", "text/plain");
  });
  std::set<int> before = OpenDescriptors();
  CurlHTTPClient client;
  // A host name, so the resolver runs too.
  std::thread request([&] {
    auto res = client.Do(Context::Background(), {.url = "http://localhost:" + std::to_string(server.port()) + "/hang"});
    EXPECT_TRUE(res) << res.error().Message();
  });
  while (!entered) std::this_thread::sleep_for(1ms);
  int clientSockets = 0;
  for (int fd : OpenDescriptors()) {
    if (before.contains(fd) || LocalPort(fd) == server.port()) continue;  // not ours, or the server's end
    clientSockets += LocalPort(fd) > 0;
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd << " is inherited by children";
  }
  release = true;
  request.join();
  EXPECT_GE(clientSockets, 1);
}

}  // namespace
}  // namespace ravo
