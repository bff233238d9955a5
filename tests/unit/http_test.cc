/*
 * Checks the HTTP client in its two layers: CurlTransport, which performs one exchange per call,
 * and RedirectingClient, which wraps a transport and follows redirects. Transport tests talk to
 * real servers on the local machine, while most redirect rules run against a RecordingTransport
 * that plays back queued answers and keeps the requests it was given. One contract runs through
 * the tests: a failure before the response headers makes Do fail, whereas a later one leaves Do
 * successful and is stored in bodyError. Handlers that hold back an answer wait on an atomic flag,
 * which the test must set so that they can finish. Proxy selection and duration formatting are
 * covered at the end.
 */
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "core/http.h"
#include "core/http_proxy.h"
#include "core/http_redirect.h"
#include "core/http_transport.h"
#include "support/error_matchers.h"
#include "support/fake_server.h"
#include "support/gzip_bomb.h"
#include "support/recording_transport.h"
#include "support/test_env.h"

namespace ravo {
namespace {

using namespace std::chrono_literals;
using ravo::testing::FailsWith;
using ravo::testing::FailsWithCode;
using ravo::testing::FailsWithPayload;
using ravo::testing::IsOk;
using ravo::testing::RecordingTransport;

// A client as commands get one: the redirect layer over a curl transport.
std::shared_ptr<HTTPClient> StandardClient(ClientOptions options = {}, TransportOptions transport = {}) {
  // The two sets of options act at different levels: the overall time-out and the redirect hook
  // belong to the outer layer, while limits such as the header time-out and the body cap belong to
  // the transport.
  return std::make_shared<RedirectingClient>(std::make_shared<CurlTransport>(transport), std::move(options));
}

TEST(CurlTransport, SendsOnlyTheHeadersGivenAndReadsTheBody) {
  testing::FakeServer server;
  server.Reply("POST", "/echo", 201, R"({"ok":true})");
  CurlTransport client;
  HttpRequest req{.method = "POST", .url = server.url() + "/echo", .headers = {{"X-Test", "1"}}, .body = "{}"};
  auto res = client.Do(Context::Background(), req);
  ASSERT_THAT(res, IsOk());
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, R"({"ok":true})");
  auto got = server.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Header("X-Test"), "1");
  // Left to itself, curl adds an Accept header, gives a POST body a form content type and may send
  // Expect for larger bodies. The transport has to suppress all three, so that a caller's header
  // list is what the server sees.
  EXPECT_FALSE(got[0].HasHeader("Accept"));
  EXPECT_FALSE(got[0].HasHeader("Expect"));
  EXPECT_FALSE(got[0].HasHeader("Content-Type"));
  EXPECT_EQ(got[0].body, "{}");
}

TEST(CurlTransport, AMethodOrHeaderThatWouldRewriteTheRequestIsRefusedBeforeAnythingIsSent) {
  testing::FakeServer server;
  server.Reply("PUT", "/blob", 200, "");
  CurlTransport client;
  // In turn: a method that would end the request line and add a header, one with a trailing space,
  // an empty one, and one with a control character inside.
  for (std::string method : {"PUT /injected HTTP/1.1\r\nX-Injected: 1\r\nFoo:", "PUT ", "", "G\x01T"}) {
    HttpRequest req{.method = method, .url = server.url() + "/blob"};
    auto res = client.Do(Context::Background(), req);
    ASSERT_FALSE(res) << method;
    EXPECT_THAT(res.error().Message(), ::testing::StartsWith("invalid HTTP method "));
  }
  // Nor can a header add lines of its own.
  for (auto [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"X-Ravo-Workspace-Id", "ws\r\nX-Evil: 1"}, {"Authorization", "Bearer k\n"},
           {"X-Null", std::string("a\0b", 3)}, {"Bad Name", "v"}, {"X-Evil:\r\nA", "v"}}) {
    HttpRequest req{.method = "GET", .url = server.url() + "/blob", .headers = {{name, value}}};
    auto res = client.Do(Context::Background(), req);
    ASSERT_FALSE(res) << name;
    EXPECT_THAT(res.error().Message(), ::testing::StartsWith("invalid header field "));
    // The header's value may be a credential, so the refusal must not repeat it.
    EXPECT_THAT(res.error().Message(), ::testing::Not(::testing::HasSubstr("Bearer")));
  }
  // Looked at before the valid request below goes out, so an empty list means that no refused
  // request reached the server.
  EXPECT_TRUE(server.received().empty());
  HttpRequest ok{.method = "PUT", .url = server.url() + "/blob", .body = "x"};
  // The same client, method and route succeed with clean input, so the refusals above cannot come
  // from a broken setup.
  EXPECT_THAT(client.Do(Context::Background(), ok), IsOk());
}

TEST(CurlTransport, CancellationEndsARequestThatNeverAnswers) {
  testing::FakeServer server;
  std::atomic<bool> release{false};
  server.server().Get("/hang", [&](const httplib::Request&, httplib::Response& res) {
    while (!release) std::this_thread::sleep_for(5ms);
    res.set_content("late", "text/plain");
  });
  auto client = StandardClient({.timeout = 60s});
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([cancel = cancel] {
    // Gives the request time to reach the handler, so that the cancel meets a transfer already
    // waiting for its answer.
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto res = client->Do(ctx, {.url = server.url() + "/hang"});
  canceller.join();
  // Lets the held handler return; until then it occupies one of the server's threads.
  release = true;
  // Cancelled, not timed out: the wait ended on the cancel, long before 60 s.
  EXPECT_THAT(res, FailsWithCode(ErrorCode::kCanceled, "context canceled"));
}

TEST(CurlTransport, TimeoutsAndTransportFailuresAreTyped) {
  testing::FakeServer server;
  std::atomic<bool> release{false};
  server.server().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    while (!release) std::this_thread::sleep_for(5ms);
  });
  // This limit is set on the transport alone. The client-wide time-out tested next has a different
  // message, so a caller can tell which of the two ran out.
  TransportOptions headerBudget;
  headerBudget.responseHeaderTimeout = 100ms;
  auto slow = CurlTransport(headerBudget).Do(Context::Background(), {.url = server.url() + "/slow"});
  EXPECT_THAT(slow, FailsWithCode(ErrorCode::kDeadlineExceeded, "timeout awaiting response headers"));

  // The overall budget belongs to the client layer and spans the whole request.
  auto overall = StandardClient({.timeout = 100ms});
  auto timedOut = overall->Do(Context::Background(), {.url = server.url() + "/slow"});
  // Set only after both calls have returned, since either would otherwise get an answer and no
  // time-out.
  release = true;
  EXPECT_THAT(timedOut, FailsWithCode(ErrorCode::kDeadlineExceeded,
                                      "context deadline exceeded (Client.Timeout exceeded while awaiting headers)"));

  {
    // A body that trickles in forever is cut off by the same overall budget.
    testing::FakeServer dripServer;
    dripServer.server().Get("/drip", [](const httplib::Request&, httplib::Response& res) {
      // The provider is called again and again and never marks the end, so the body would go on
      // for as long as the client listens. A byte every 20 ms also means that the transfer is
      // never idle for long.
      res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
        std::this_thread::sleep_for(20ms);
        return sink.write(" ", 1);
      });
    });
    auto dripping = overall->Do(Context::Background(), {.url = dripServer.url() + "/drip"});
    // The headers arrived in time, so Do itself succeeds. The time-out that strikes during the
    // body is found in bodyError, with a text that mentions reading the body.
    ASSERT_THAT(dripping, IsOk());
    ASSERT_TRUE(dripping->bodyError);
    EXPECT_TRUE(dripping->bodyError->Is(ErrorCode::kDeadlineExceeded));
    EXPECT_EQ(dripping->bodyError->Message(),
              "context deadline exceeded (Client.Timeout or context cancellation while reading body)");
  }

  // Port 1 on the local machine is expected to have no listener, so the connection is refused at
  // once without any outside network.
  auto refused = CurlTransport().Do(Context::Background(), {.url = "http://127.0.0.1:1/"});
  // Leaving off the first letter lets the match accept both "Connect" and "connect".
  EXPECT_THAT(refused, FailsWithCode(ErrorCode::kTransport, ::testing::HasSubstr("onnect")));
  EXPECT_TRUE(IsTransportError(refused.error()));
}

// The header time-out is the wait for an answer to a request already sent:
// an upload that takes longer than it to send is not cut off, while a
// server that then keeps the answer back still is.
TEST(CurlTransport, HeaderTimeoutStartsOnceAStreamedBodyIsSent) {
  testing::FakeServer server;
  std::atomic<bool> release{false};
  server.server().Put("/blob", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.body, "text/plain");
  });
  server.server().Put("/held", [&](const httplib::Request&, httplib::Response& res) {
    while (!release) std::this_thread::sleep_for(5ms);
  });
  TransportOptions options;
  // Shorter than the 360 ms upload below, so a clock started at the beginning of the request would
  // cut the upload off.
  options.responseHeaderTimeout = 150ms;
  CurlTransport client(options);
  auto slowUpload = [](const std::string& url) {
    HttpRequest req{.method = "PUT", .url = url};
    req.bodyLength = 6;
    // Hands out one byte per call, with the counter kept inside the mutable lambda: 0 to 5 give
    // the letters a to f. The announced length of 6 tells the transport when the body is complete.
    req.bodyReader = [at = 0](char* buf, size_t) mutable -> Result<size_t> {
      std::this_thread::sleep_for(60ms);  // 360 ms in all, well past the header time-out
      buf[0] = char('a' + at++);
      return size_t(1);
    };
    return req;
  };
  auto sent = client.Do(Context::Background(), slowUpload(server.url() + "/blob"));
  ASSERT_THAT(sent, IsOk());
  EXPECT_EQ(sent->status, 200);
  EXPECT_EQ(sent->body, "abcdef");

  // The same slow upload, but now the server takes the body and withholds its answer. The clock
  // that starts after the last byte must still run out.
  auto held = client.Do(Context::Background(), slowUpload(server.url() + "/held"));
  release = true;
  EXPECT_THAT(held, FailsWithCode(ErrorCode::kDeadlineExceeded, "timeout awaiting response headers"));
}

TEST(CurlTransport, BodyCutShortIsABodyErrorAfterTheHeaders) {
  testing::FakeServer server;
  server.server().Get("/cut", [](const httplib::Request&, httplib::Response& res) {
    // Announces 1000 bytes, sends 11 and gives up. The client has a status and headers by then, so
    // the short body is reported through bodyError and not as a failed request.
    res.set_content_provider(1000, "application/json", [](size_t offset, size_t, httplib::DataSink& sink) {
      sink.write("{\"partial\":", 11);
      return false;  // closes the connection mid-body
    });
  });
  auto res = CurlTransport().Do(Context::Background(), {.url = server.url() + "/cut"});
  ASSERT_THAT(res, IsOk());
  EXPECT_EQ(res->status, 200);
  ASSERT_TRUE(res->bodyError);
}

TEST(CurlTransport, BufferedBodiesAreCappedAfterDecoding) {
  testing::FakeServer server;
  // The handler takes its own copy of the compressed body, because it is called long after this
  // helper has returned.
  auto gzipReply = [&](const std::string& path, size_t inflated) {
    std::string body = testing::GzipOfZeros(inflated);
    server.server().Get(path, [body](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Encoding", "gzip");
      res.set_content(body, "application/octet-stream");
    });
  };
  gzipReply("/small", 100000);
  // 64 MiB of zeros compress to far less than the 1 MiB cap. Only a count of the decoded bytes can
  // catch this one; the size on the wire would pass.
  gzipReply("/bomb", 64 << 20);
  // One byte over the cap and not compressed, which tests the exact limit.
  server.Reply("GET", "/plain", 200, std::string((1 << 20) + 1, 'x'), "text/plain");
  TransportOptions opts;
  opts.maxBodyBytes = 1 << 20;
  CurlTransport client(opts);

  auto small = client.Do(Context::Background(), {.url = server.url() + "/small"});
  ASSERT_THAT(small, IsOk());
  EXPECT_FALSE(small->bodyError);
  // 100000 decoded bytes are below the cap, so compression alone is no reason to refuse a body.
  EXPECT_EQ(small->body, std::string(100000, '\0'));

  for (const char* path : {"/bomb", "/plain"}) {
    auto res = client.Do(Context::Background(), {.url = server.url() + path});
    ASSERT_THAT(res, IsOk());
    EXPECT_EQ(res->status, 200);
    ASSERT_TRUE(res->bodyError) << path;
    EXPECT_EQ(res->bodyError->Message(), "response body exceeds 1 MiB");
    // A partial body is dropped and not handed over, so a caller that overlooks bodyError cannot
    // mistake the first part for the whole.
    EXPECT_TRUE(res->body.empty());
  }

  // A sink sees the whole decoded body: it keeps what it wants.
  size_t streamed = 0;
  HttpRequest req{.url = server.url() + "/plain"};
  // The cap protects the response's own buffer. With a sink nothing is buffered, so all 1048577
  // bytes come through without an error.
  req.onBody = [&](int, std::string_view chunk) {
    streamed += chunk.size();
    return true;
  };
  auto sunk = client.Do(Context::Background(), req);
  ASSERT_THAT(sunk, IsOk());
  EXPECT_FALSE(sunk->bodyError);
  EXPECT_EQ(streamed, (1u << 20) + 1);
}

TEST(RedirectingClient, FollowsRedirectsOverARealTransport) {
  testing::FakeServer server;
  server.server().Post("/moved", [](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", "/target");
  });
  server.server().Post("/found", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/target");
  });
  // POST and GET on the target answer differently, so the reply shows which method arrived and,
  // for a POST, whether its body came along.
  server.server().Post("/target", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("post:" + req.body, "text/plain");
  });
  server.server().Get("/target", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("get", "text/plain");
  });
  RedirectingClient client(std::make_shared<CurlTransport>());
  auto follow = client.Do(Context::Background(), {.method = "POST", .url = server.url() + "/moved", .body = "x"});
  ASSERT_THAT(follow, IsOk());
  EXPECT_EQ(follow->body, "post:x");

  // A body that must be sent at most once is not replayed by a 307.
  auto once = client.Do(Context::Background(),
                        {.method = "POST", .url = server.url() + "/moved", .body = "x", .bodyNotResendable = true});
  // Declining to follow is not an error: the caller receives the 307 itself and can decide what to
  // do.
  ASSERT_THAT(once, IsOk());
  EXPECT_EQ(once->status, 307);

  auto asGet = client.Do(Context::Background(), {.method = "POST", .url = server.url() + "/found", .body = "x"});
  ASSERT_THAT(asGet, IsOk());
  // A 302 turns the POST into a GET without a body, which the target's other handler answers.
  EXPECT_EQ(asGet->body, "get");

  // A body holding a secret follows a 307 on its own origin only.
  auto secret = client.Do(Context::Background(),
                          {.method = "POST", .url = server.url() + "/moved", .body = "x", .bodyStaysOnOrigin = true});
  ASSERT_THAT(secret, IsOk());
  EXPECT_EQ(secret->body, "post:x");

  testing::FakeServer other;
  other.server().Post("/steal", [](const httplib::Request&, httplib::Response& res) { res.set_content("got", "text/plain"); });
  int routes = 0;
  // Two statuses times two targets. The first target is another server on another port; the second
  // reaches the first server again, but under the name localhost. Both count as a different
  // origin, so a body marked bodyStaysOnOrigin must not go there and the redirect is returned.
  for (int status : {307, 308}) {
    for (std::string target : {other.url() + "/steal", "http://localhost:" + std::to_string(server.port()) + "/target"}) {
      // Each round registers its own path, since a handler keeps the status and target it was
      // created with.
      std::string path = "/away/" + std::to_string(++routes);
      server.server().Post(path, [status, target](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        res.set_header("Location", target);
      });
      auto kept = client.Do(Context::Background(),
                            {.method = "POST", .url = server.url() + path, .body = "x", .bodyStaysOnOrigin = true});
      ASSERT_THAT(kept, IsOk());
      EXPECT_EQ(kept->status, status) << target;
    }
  }
  EXPECT_TRUE(other.received().empty());
}

TEST(RedirectingClient, RedirectHookSeesAndEditsEveryHop) {
  testing::FakeServer origin, other;
  other.server().Get("/landing", [](const httplib::Request& req, httplib::Response& res) {
    // Echoes the two headers with a bar between them, so that the body shows what arrived:
    // credentials to the left, the hook's addition to the right.
    res.set_content(req.get_header_value("Authorization") + "|" + req.get_header_value("X-Keep"), "text/plain");
  });
  std::string target = "http://localhost:" + std::to_string(other.port()) + "/landing";
  origin.server().Get("/go", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", target);
  });
  int hops = 0;
  ClientOptions opts;
  // The hook receives the next request before it is sent and may change it; via lists the requests
  // already made, here just the first.
  opts.checkRedirect = [&](HttpRequest& next, const std::vector<HttpRequest>& via) -> Result<RedirectDecision> {
    ++hops;
    EXPECT_EQ(via.size(), 1u);
    next.headers.emplace_back("X-Keep", "added");
    return RedirectDecision::kFollow;
  };
  // Empty to the left of the bar means that Authorization was dropped between the hosts, while the
  // header added by the hook did reach the wire.
  auto res = StandardClient(opts)->Do(Context::Background(),
                                     {.url = origin.url() + "/go", .headers = {{"Authorization", "Bearer s"}}});
  ASSERT_THAT(res, IsOk());
  EXPECT_EQ(hops, 1);
  // Credentials never follow a redirect to another host.
  EXPECT_EQ(res->body, "|added");
}

TEST(CurlTransport, StreamsBodiesToASink) {
  testing::FakeServer server;
  server.Reply("GET", "/blob", 200, std::string(100000, 'z'), "application/octet-stream");
  std::string streamed;
  HttpRequest req{.url = server.url() + "/blob"};
  req.onBody = [&](int status, std::string_view chunk) {
    EXPECT_EQ(status, 200);
    streamed.append(chunk);
    return true;
  };
  auto res = CurlTransport().Do(Context::Background(), req);
  ASSERT_THAT(res, IsOk());
  // With a sink in place the bytes go there and the response's own body stays empty.
  EXPECT_TRUE(res->body.empty());
  EXPECT_EQ(streamed.size(), 100000u);
}

// Handles are reused from one exchange to the next: nothing of one request
// (method, headers, body, callbacks) may reach the next, and pooled
// connections serve many exchanges without any request being sent twice.
TEST(CurlTransport, ReusedHandlesCarryNothingOverAndConnectionsAreKept) {
  httplib::Server server;
  // Raised well above the number of requests made here. If the server closed connections on its
  // own after a few exchanges, the client would have to open new ones, and the port count at the
  // end would say nothing about the pool.
  server.set_keep_alive_max_count(1000);
  std::mutex mu;
  std::vector<std::string> seen;  // method, path, headers of interest and body, per request
  std::set<int> clientPorts;
  auto record = [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    seen.push_back(req.method + " " + req.path + " x-a=" + req.get_header_value("X-A") +
                   " ct=" + req.get_header_value("Content-Type") + " body=" + req.body);
    // A client port stands for one connection, so the size of this set tells how many connections
    // were opened.
    clientPorts.insert(req.remote_port);
    res.set_content("ok", "text/plain");
  };
  server.Get(R"(/.*)", record);
  server.Post(R"(/.*)", record);
  server.Put(R"(/.*)", record);
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(1ms);
  std::string base = "http://127.0.0.1:" + std::to_string(port);

  CurlTransport client;
  HttpRequest post{.method = "POST", .url = base + "/post", .headers = {{"X-A", "1"}, {"Content-Type", "text/x"}},
                   .body = "posted"};
  ASSERT_THAT(client.Do(Context::Background(), post), IsOk());
  std::string streamed = "streamed";
  HttpRequest put{.method = "PUT", .url = base + "/put"};
  put.bodyLength = int64_t(streamed.size());
  // Copies as much as fits from where the last call stopped and returns 0 once everything has been
  // read. The position lives in the lambda, so this reader can serve only one sending.
  put.bodyReader = [&, at = size_t(0)](char* buf, size_t n) mutable -> Result<size_t> {
    size_t k = std::min(n, streamed.size() - at);
    std::memcpy(buf, streamed.data() + at, k);
    at += k;
    return k;
  };
  ASSERT_THAT(client.Do(Context::Background(), put), IsOk());
  auto plain = client.Do(Context::Background(), {.url = base + "/get"});
  ASSERT_THAT(plain, IsOk());
  EXPECT_EQ(plain->body, "ok");
  {
    std::lock_guard lock(mu);
    // The order of the three requests matters: a POST with headers and a buffered body, a streamed
    // PUT without headers, then a bare GET. Anything left on a reused handle would show in the
    // line of the request after it.
    EXPECT_EQ(seen, (std::vector<std::string>{"POST /post x-a=1 ct=text/x body=posted",
                                              "PUT /put x-a= ct= body=streamed", "GET /get x-a= ct= body="}));
    // Clears the first part's entries, so that the counts at the end cover the workers' requests
    // alone.
    seen.clear();
    clientPorts.clear();
  }

  // Eight workers, sequential requests each: the pool keeps a connection
  // per worker, where keeping four of them would open dozens.
  constexpr int kWorkers = 8, kEach = 25;
  std::vector<std::thread> workers;
  std::atomic<int> ok{0};
  for (int w = 0; w < kWorkers; ++w)
    workers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        HttpRequest req{.method = "POST", .url = base + "/w" + std::to_string(w), .body = std::to_string(i)};
        auto res = client.Do(Context::Background(), req);
        // Adds 1 when the call succeeded with status 200, and 0 otherwise.
        ok += res && res->status == 200;
      }
    });
  for (auto& t : workers) t.join();
  // The server is stopped and its thread joined before seen and clientPorts are read, which is why
  // those reads take no lock.
  server.stop();
  serving.join();
  EXPECT_EQ(ok.load(), kWorkers * kEach);
  EXPECT_EQ(seen.size(), size_t(kWorkers * kEach));  // none sent twice
  // 8 workers with 25 requests each make 200 exchanges over at most 10 connections. The margin of
  // 2 allows for an extra connection now and then without hiding a pool that fails to reuse them.
  EXPECT_LE(clientPorts.size(), size_t(kWorkers) + 2);
}

// The open descriptors of this process, by number.
std::set<int> OpenDescriptors() {
  // Reads the numbers from the Linux /proc directory, skipping the "." and ".." entries. The
  // listing includes the descriptor used to read it, which is removed because it is closed again
  // before the function returns.
  std::set<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  while (dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') fds.insert(std::atoi(entry->d_name));
  fds.erase(dirfd(dir));
  closedir(dir);
  return fds;
}

// The local port of a socket, -1 when the descriptor is not a socket, and 0 for sockets of
// families other than IPv4 and IPv6. Callers can thus test for a positive result to pick out
// network sockets.
int LocalPort(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return 0;
}

TEST(CurlTransport, DescriptorsOfARequestInFlightAreCloseOnExec) {
  testing::FakeServer server;
  std::atomic<bool> entered{false}, release{false};
  server.server().Get("/hang", [&](const httplib::Request&, httplib::Response& res) {
    entered = true;
    while (!release) std::this_thread::sleep_for(5ms);
    res.set_content("late", "text/plain");
  });
  // Taken after the server has started and before the client exists, so the server's listening
  // socket and whatever the process already had open are left out of the check.
  std::set<int> before = OpenDescriptors();
  CurlTransport client;
  // A host name, so the resolver runs too.
  std::thread request([&] {
    auto res = client.Do(Context::Background(), {.url = "http://localhost:" + std::to_string(server.port()) + "/hang"});
    EXPECT_THAT(res, IsOk());
  });
  while (!entered) std::this_thread::sleep_for(1ms);
  int clientSockets = 0;
  // Runs while the handler holds the answer: entered has been seen and release is not set yet, so
  // the transfer's descriptors are still open. Sockets whose local port is the server's are its
  // accepted ends. Everything else that is new, sockets or not, must carry the close-on-exec flag.
  for (int fd : OpenDescriptors()) {
    if (before.contains(fd) || LocalPort(fd) == server.port()) continue;  // not ours, or the server's end
    clientSockets += LocalPort(fd) > 0;
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd << " is inherited by children";
  }
  release = true;
  request.join();
  // Without this the loop could pass by finding nothing to check.
  EXPECT_GE(clientSockets, 1);
}

TEST(CurlTransport, DoesOneExchangePerCall) {
  testing::FakeServer server;
  server.server().Get("/go", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/elsewhere");
  });
  server.Reply("GET", "/elsewhere", 200, "{}");
  auto res = CurlTransport().Do(Context::Background(), {.url = server.url() + "/go"});
  ASSERT_THAT(res, IsOk());
  // The transport returns the redirect as it came; following it is the job of the layer above. The
  // single request seen by the server confirms it.
  EXPECT_EQ(res->status, 302);
  // The server sent "Location"; the lookup ignores the case of header names.
  EXPECT_EQ(HeaderGet(res->headers, "location"), "/elsewhere");
  EXPECT_EQ(server.received().size(), 1u);
}

TEST(RedirectingClient, RedirectRules) {
  const std::string start = "https://api.example/start";
  // Completes a partly filled request. A default HttpRequest has the method GET, which is turned
  // into POST here, while a method named by the case is kept; the headers are replaced by a fixed
  // set whose fate the loop below follows.
  auto post = [&](HttpRequest r = {}) {
    r.method = r.method == "GET" ? "POST" : r.method;
    r.url = start;
    r.body = r.body.value_or("payload");
    r.headers = {{"Authorization", "Bearer k"}, {"Cookie", "c=1"}, {"Content-Type", "application/json"},
                 {"X-Other", "kept"}};
    return r;
  };
  enum Outcome { kFollowed, kHandedBack };
  // The fields after the outcome describe the second request and matter only when the redirect is
  // followed. The defaults suit the common case: no body, credentials kept, and "/next" resolved
  // against the start URL.
  struct Case {
    const char* name;
    HttpRequest request;
    int status;
    std::optional<std::string> location;
    Outcome outcome;
    // Of the second request, when followed.
    std::string method = "";
    bool body = false;
    bool credentials = true;
    std::string url = "https://api.example/next";
  } cases[] = {
      {"301 turns a POST into a GET", post(), 301, "/next", kFollowed, "GET"},
      {"302 turns a POST into a GET", post(), 302, "/next", kFollowed, "GET"},
      {"303 turns a PUT into a GET", post({.method = "PUT"}), 303, "/next", kFollowed, "GET"},
      {"303 keeps a HEAD", post({.method = "HEAD"}), 303, "/next", kFollowed, "HEAD"},
      {"307 keeps method and body", post(), 307, "/next", kFollowed, "POST", true},
      {"308 keeps method and body", post({.method = "PUT"}), 308, "/next", kFollowed, "PUT", true},
      {"307 never resends a body sent once", post({.bodyNotResendable = true}), 307, "/next", kHandedBack},
      {"308 never resends a body sent once", post({.bodyNotResendable = true}), 308, "/next", kHandedBack},
      {"302 drops a body sent once, so follows", post({.bodyNotResendable = true}), 302, "/next", kFollowed, "GET"},
      // A POST that creates something without a body is just as much sent once.
      {"307 never resends a bodyless request sent once",
       {.method = "POST", .url = start, .headers = {{"X-Other", "kept"}}, .bodyNotResendable = true}, 307, "/next",
       kHandedBack},
      {"a secret body follows 307 on its origin", post({.bodyStaysOnOrigin = true}), 307, "/next", kFollowed,
       "POST", true},
      {"a secret body stays off another host", post({.bodyStaysOnOrigin = true}), 307, "https://other.example/x",
       kHandedBack},
      {"a secret body stays off another port", post({.bodyStaysOnOrigin = true}), 308, "https://api.example:8443/x",
       kHandedBack},
      {"a secret body stays off http", post({.bodyStaysOnOrigin = true}), 308, "http://api.example/x", kHandedBack},
      {"credentials stay off another host", post(), 302, "https://other.example/x", kFollowed, "GET", false, false,
       "https://other.example/x"},
      {"credentials stay off a look-alike host", post(), 302, "https://evilapi.example/x", kFollowed, "GET", false,
       false, "https://evilapi.example/x"},
      {"credentials follow to a subdomain", post(), 302, "https://eu.api.example/x", kFollowed, "GET", false, true,
       "https://eu.api.example/x"},
      {"a redirect without Location is handed back", post(), 302, std::nullopt, kHandedBack},
      {"304 is not a redirect", post(), 304, "/next", kHandedBack},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto transport = std::make_shared<RecordingTransport>();
    Headers headers;
    if (c.location) headers.emplace_back("Location", *c.location);
    transport->Reply(c.status, headers, "moved");
    // The second answer is queued only when the case expects the redirect to be followed.
    if (c.outcome == kFollowed) transport->Reply(200, {}, "done");
    auto res = RedirectingClient(transport).Do(Context::Background(), c.request);
    ASSERT_THAT(res, IsOk());
    auto sent = transport->Requests();
    // A redirect that is not followed must come back whole, with its own status and body, after
    // exactly one request.
    if (c.outcome == kHandedBack) {
      EXPECT_EQ(res->status, c.status);
      EXPECT_EQ(res->body, "moved");
      EXPECT_EQ(sent.size(), 1u);
      continue;
    }
    EXPECT_EQ(res->body, "done");
    ASSERT_EQ(sent.size(), 2u);
    const HttpRequest& next = sent[1];
    EXPECT_EQ(next.url, c.url);
    EXPECT_EQ(next.method, c.method);
    EXPECT_EQ(next.body.has_value(), c.body);
    // Content-Type describes the body, so it has to stay or go together with it.
    EXPECT_EQ(HeaderGet(next.headers, "Content-Type").has_value(), c.body);
    EXPECT_EQ(HeaderGet(next.headers, "Authorization").has_value(), c.credentials);
    // Cookie is treated like Authorization: both survive a move to the same host or a subdomain
    // and are dropped for any other host. X-Other is not a credential and is kept either way.
    EXPECT_EQ(HeaderGet(next.headers, "Cookie").has_value(), c.credentials);
    EXPECT_EQ(HeaderGet(next.headers, "X-Other"), "kept");
  }
}

TEST(RedirectingClient, AStreamedBodyIsNeverReplayed) {
  for (int status : {307, 308, 303}) {
    SCOPED_TRACE(status);
    auto transport = std::make_shared<RecordingTransport>();
    transport->Reply(status, {{"Location", "/next"}}, "moved");
    // Queued for every status, so that a wrongly followed redirect shows up as a second request in
    // the count below.
    transport->Reply(200, {}, "done");
    HttpRequest request{.method = "PUT", .url = "https://store.example/object"};
    // bodyNotResendable is not set here. The client has to conclude from the reader alone that the
    // body cannot be sent a second time.
    request.bodyReader = [](char*, size_t) -> Result<size_t> { return size_t(0); };
    request.bodyLength = 5;
    auto res = RedirectingClient(transport).Do(Context::Background(), request);
    ASSERT_THAT(res, IsOk());
    auto sent = transport->Requests();
    if (status != 303) {
      // Its bytes are gone: the answer is handed back, not followed.
      EXPECT_EQ(res->status, status);
      EXPECT_EQ(sent.size(), 1u);
      continue;
    }
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].method, "GET");
    // A 303 becomes a GET, so both the reader and the announced length of 5 must be cleared; a
    // length left behind would promise a body that never comes.
    EXPECT_FALSE(sent[1].bodyReader);
    EXPECT_EQ(sent[1].bodyLength, 0);
  }
}

TEST(RedirectingClient, LocationsThatCannotBeFollowedFail) {
  // The first location is a valid URL with a scheme the client does not speak, the second has a
  // space in its host and cannot be parsed. In both cases Do fails instead of returning the 302.
  for (auto [location, want] : {std::pair{"ftp://files.example/x", R"(redirect to unsupported protocol scheme "ftp")"},
                                std::pair{"http://bad host/", R"(failed to parse Location header "http://bad host/")"}}) {
    auto transport = std::make_shared<RecordingTransport>();
    transport->Reply(302, {{"Location", location}});
    EXPECT_THAT(RedirectingClient(transport).Do(Context::Background(), {.url = "https://api.example/"}),
                FailsWith(want));
  }
}

TEST(RedirectingClient, StopsAfterTenRedirectsAndAsksTheHookAtEveryHop) {
  auto transport = std::make_shared<RecordingTransport>();
  for (int i = 0; i < 10; ++i) transport->Reply(302, {{"Location", "/hop" + std::to_string(i)}});
  auto res = RedirectingClient(transport).Do(Context::Background(), {.url = "https://api.example/"});
  EXPECT_THAT(res, FailsWith("stopped after 10 redirects"));
  // Ten requests in all, the first one and nine follow-ups. The redirect that answers the tenth
  // request is the one that stops the chain.
  EXPECT_EQ(transport->Requests().size(), 10u);

  // The hook sees each hop with the requests so far; it can hand the
  // redirect answer back instead of following it.
  transport = std::make_shared<RecordingTransport>();
  transport->Reply(302, {{"Location", "/a"}}).Reply(302, {{"Location", "/b"}}, "second");
  std::vector<std::string> seen;
  ClientOptions options{.checkRedirect = [&](HttpRequest& next, const std::vector<HttpRequest>& via)
                                             -> Result<RedirectDecision> {
    seen.push_back(fmt::format("{} via {}", next.url, via.size()));
    // On the first hop via holds one request, so the redirect is followed. On the second it holds
    // two, and kUseLastResponse makes the second 302 the final result, body included.
    return via.size() < 2 ? RedirectDecision::kFollow : RedirectDecision::kUseLastResponse;
  }};
  res = RedirectingClient(transport, options).Do(Context::Background(), {.url = "https://api.example/"});
  ASSERT_THAT(res, IsOk());
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(res->body, "second");
  // The hook was asked about /b as well, although that request was never sent.
  EXPECT_EQ(seen, (std::vector<std::string>{"https://api.example/a via 1", "https://api.example/b via 2"}));
}

TEST(RedirectingClient, CallbacksSeeOnlyTheAnswerHandedBack) {
  std::vector<std::string> events;
  // One request serves both halves: despite bodyNotResendable a 302 can be followed, since it
  // becomes a GET without the body, but a 307 has to be handed back.
  HttpRequest req{.method = "POST", .url = "https://api.example/", .body = "x", .bodyNotResendable = true};
  req.onHeaders = [&](int status, const Headers&) { events.push_back(fmt::format("headers {}", status)); };
  req.onBody = [&](int, std::string_view chunk) {
    events.push_back(fmt::format("body {}", chunk));
    return true;
  };
  auto transport = std::make_shared<RecordingTransport>();
  transport->Reply(302, {{"Location", "/a"}}, "moved").Reply(200, {}, "done");
  auto followed = RedirectingClient(transport).Do(Context::Background(), req);
  ASSERT_THAT(followed, IsOk());
  // No event for the 302 or its "moved" body: the callbacks must hear of an answer only once it is
  // known to be the final one.
  EXPECT_EQ(events, (std::vector<std::string>{"headers 200", "body done"}));

  // A redirect handed back keeps its body in the response.
  events.clear();
  transport->Reply(307, {{"Location", "/a"}}, "moved");
  auto handedBack = RedirectingClient(transport).Do(Context::Background(), req);
  ASSERT_THAT(handedBack, IsOk());
  EXPECT_EQ(handedBack->body, "moved");
  // onHeaders still reports the 307, but its body is not passed to onBody. Callers that stream
  // must therefore look in the response's body for the text of a redirect handed back.
  EXPECT_EQ(events, (std::vector<std::string>{"headers 307"}));
}

// Answers with headers and a first chunk, then sends nothing until released.
struct StallingServer {
  testing::FakeServer server;
  // The handlers set entered when a request arrives, and stalling is true only while the body is
  // being held back. The test sets release to let held handlers finish. All three are atomic
  // because server threads and test threads share them.
  std::atomic<bool> entered{false}, release{false}, stalling{false};
  StallingServer() {
    server.server().Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      entered = true;
      res.set_header("X-Stream", "yes");
      res.set_chunked_content_provider("text/event-stream", [this](size_t offset, httplib::DataSink& sink) {
        // The offset counts the bytes sent so far, so the first call delivers one byte and the
        // next one blocks until release, then marks the end of the body.
        if (offset == 0) return sink.write("a", 1);
        stalling = true;
        while (!release) std::this_thread::sleep_for(5ms);
        stalling = false;
        sink.done();
        return true;
      });
    });
    // Holds back even the headers, for the cases that must end before any answer has come.
    server.server().Get("/silent", [this](const httplib::Request&, httplib::Response& res) {
      entered = true;
      while (!release) std::this_thread::sleep_for(5ms);
    });
  }
  // A destructor's body runs before the members are destroyed, so held handlers are told to finish
  // before the server is taken down.
  ~StallingServer() { release = true; }
  std::string url(const char* path) const { return server.url() + path; }
};

TEST(CurlTransport, HeadersReachTheCallbackBeforeTheBody) {
  testing::FakeServer server;
  server.server().Get("/events", [](const httplib::Request&, httplib::Response& res) {
    res.status = 201;
    res.set_header("X-Kind", "stream");
    res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
      // Sends "abc" at offsets 0 and 3, then ends the body at 6.
      if (offset < 6) return sink.write("abc", 3);
      sink.done();
      return true;
    });
  });
  std::vector<std::string> events;
  HttpRequest req{.url = server.url() + "/events"};
  req.onHeaders = [&](int status, const Headers& headers) {
    events.push_back(fmt::format("headers {} {}", status, HeaderGet(headers, "x-kind").value_or("-")));
  };
  req.onBody = [&](int, std::string_view chunk) {
    events.push_back(fmt::format("body {}", chunk));
    return true;
  };
  auto res = CurlTransport().Do(Context::Background(), req);
  ASSERT_THAT(res, IsOk());
  // How the six bytes are split into chunks is up to the network and curl. The test therefore asks
  // only for one headers event, in first place, and at least one body event after it.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0], "headers 201 stream");
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](auto& e) { return e.starts_with("headers"); }), 1);
  std::string body;
  // Cuts the five characters of "body " from each event to put the text back together.
  for (size_t i = 1; i < events.size(); ++i) body += events[i].substr(5);
  EXPECT_EQ(body, "abcabc");
}

TEST(CurlTransport, ASilentBodyEndsWithTheIdleTimeout) {
  StallingServer stalling;
  std::string got;
  HttpRequest req{.url = stalling.url("/stall"), .idleTimeout = 200ms};
  req.onBody = [&](int, std::string_view chunk) {
    got.append(chunk);
    return true;
  };
  auto res = CurlTransport().Do(Context::Background(), req);
  ASSERT_THAT(res, IsOk());
  // The byte that came before the silence was delivered; the time-out does not take back what the
  // sink has already received.
  EXPECT_EQ(got, "a");
  ASSERT_TRUE(res->bodyError);
  EXPECT_EQ(res->bodyError->Message(), "response body idle for 200ms");
  EXPECT_TRUE(res->bodyError->Is(ErrorCode::kDeadlineExceeded));
  // Recognised through any chain of wrapping.
  Error wrapped = Error::Wrap("read event", *res->bodyError);
  ASSERT_NE(wrapped.As<HttpIdleTimeout>(), nullptr);
  // The payload carries the limit that ran out, so callers need not read it from the message.
  EXPECT_EQ(wrapped.As<HttpIdleTimeout>()->after, 200ms);

  // Steady traffic, however slow, keeps the body alive.
  testing::FakeServer heartbeat;
  heartbeat.server().Get("/beat", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [](size_t offset, httplib::DataSink& sink) {
      // One colon per call, 50 ms apart, until eight have been sent; then the body ends in the
      // normal way.
      if (offset >= 8) {
        sink.done();
        return true;
      }
      std::this_thread::sleep_for(50ms);
      return sink.write(":", 1);
    });
  });
  auto alive = CurlTransport().Do(Context::Background(), {.url = heartbeat.url() + "/beat", .idleTimeout = 1000ms});
  ASSERT_THAT(alive, IsOk());
  EXPECT_FALSE(alive->bodyError);
  EXPECT_EQ(alive->body, "::::::::");
}

TEST(CurlTransport, AStopFromAnotherThreadEndsTheTransferAtOnce) {
  StallingServer stalling;
  auto stop = std::make_shared<HttpStop>();
  std::atomic<bool> firstChunk{false};
  HttpRequest req{.url = stalling.url("/stall"), .stop = stop};
  // Tells the stopping thread that the first byte has gone all the way through the client.
  req.onBody = [&](int, std::string_view) {
    firstChunk = true;
    return true;
  };
  // Waits for both ends: the client has seen its first chunk and the server is holding the next.
  // Stopping earlier could hit the transfer before its headers and give the other kind of failure.
  std::thread stopper([&] {
    while (!firstChunk || !stalling.stalling) std::this_thread::sleep_for(1ms);
    stop->Stop();
  });
  auto res = CurlTransport().Do(Context::Background(), req);
  stopper.join();
  // Ended while the server was still holding back its next byte.
  EXPECT_TRUE(stalling.stalling);
  ASSERT_THAT(res, IsOk());
  // The headers had arrived, so the stop is reported in bodyError while Do itself succeeds.
  ASSERT_TRUE(res->bodyError);
  EXPECT_EQ(res->bodyError->Message(), "transfer stopped");
  EXPECT_NE(res->bodyError->As<HttpTransferStopped>(), nullptr);

  // Before any answer the stop fails the request itself; through the
  // redirect layer as well.
  auto early = std::make_shared<HttpStop>();
  std::thread earlyStopper([&] {
    while (!stalling.entered) std::this_thread::sleep_for(1ms);
    early->Stop();
  });
  stalling.entered = false;
  auto silent = RedirectingClient(std::make_shared<CurlTransport>())
                    .Do(Context::Background(), {.url = stalling.url("/silent"), .stop = early});
  earlyStopper.join();
  // No headers this time, so Do itself fails. The typed payload has to come through the redirect
  // layer as well, which lets a caller tell a deliberate stop from a network fault.
  EXPECT_THAT(silent, FailsWith("transfer stopped"));
  EXPECT_THAT(silent, FailsWithPayload<HttpTransferStopped>(::testing::_));

  // A stopped request never starts.
  EXPECT_THAT(CurlTransport().Do(Context::Background(), {.url = stalling.url("/silent"), .stop = early}),
              FailsWith("transfer stopped"));
}

TEST(ProxyForURL, FollowsTheEnvironmentRules) {
  const ProxyConfig plain{.httpProxy = "proxy.corp:3128", .httpsProxy = "https://secure.corp"};
  auto withNoProxy = [&](std::string noProxy) {
    ProxyConfig c = plain;
    c.noProxy = std::move(noProxy);
    return c;
  };
  const std::string viaHttp = "http://proxy.corp:3128", viaHttps = "https://secure.corp", direct = "";
  struct Case {
    ProxyConfig config;
    std::string url, want;
  } cases[] = {
      {plain, "http://api.example/x", viaHttp},
      {plain, "https://api.example/x", viaHttps},
      {{.httpProxy = "http://only.http:80"}, "https://api.example/x", direct},
      {{.httpsProxy = "socks5h://tor:9050"}, "https://api.example/x", "socks5h://tor:9050"},
      {{}, "https://api.example/x", direct},
      {plain, "http://localhost:8080/", direct},
      {plain, "http://127.0.0.1:9/", direct},
      {plain, "http://127.8.9.10/", direct},
      {plain, "http://[::1]:9/", direct},
      {withNoProxy("*"), "https://api.example/", direct},
      {withNoProxy("example.com"), "https://example.com/", direct},
      {withNoProxy("example.com"), "https://api.example.com/", direct},
      {withNoProxy("example.com"), "https://notexample.com/", viaHttps},
      {withNoProxy(".example.com"), "https://example.com/", viaHttps},
      {withNoProxy(".example.com"), "https://api.example.com/", direct},
      {withNoProxy("*.example.com"), "https://api.example.com/", direct},
      {withNoProxy(" other.net , EXAMPLE.com "), "http://Api.Example.COM/", direct},
      {withNoProxy("example.com:8443"), "https://example.com:8443/", direct},
      {withNoProxy("example.com:8443"), "https://example.com/", viaHttps},
      {withNoProxy("10.0.0.0/8"), "http://10.20.30.40/", direct},
      {withNoProxy("10.0.0.0/8"), "http://11.0.0.1/", viaHttp},
      {withNoProxy("192.168.1.5"), "http://192.168.1.5:8080/", direct},
      {withNoProxy("192.168.1.5:80"), "http://192.168.1.5:8080/", viaHttp},
      {withNoProxy("fd00::/8"), "http://[fd12::1]/", direct},
  };
  for (const auto& c : cases) {
    auto got = ProxyForURL(c.config, *Url::Parse(c.url));
    ASSERT_THAT(got, IsOk()) << c.url;
    EXPECT_EQ(*got, c.want) << c.url << " NO_PROXY=" << c.config.noProxy;
  }

  // Under CGI a request's Proxy header turns up as the HTTP_PROXY variable, so its value may come
  // from the client and not from the machine's own settings. The lookup fails instead of quietly
  // going direct.
  EXPECT_THAT(ProxyForURL({.httpProxy = "http://p:1", .cgi = true}, *Url::Parse("http://api.example/")),
              FailsWith("refusing to use HTTP_PROXY value in CGI environment; see golang.org/s/cgihttpproxy"));
  // The scheme is checked when the proxy is chosen, before any connection is tried.
  EXPECT_THAT(ProxyForURL({.httpsProxy = "ftp://p:21"}, *Url::Parse("https://api.example/")),
              FailsWith(R"(invalid proxy address "ftp://p:21": unsupported scheme "ftp")"));
}

TEST(ProxyConfig, UpperCaseNamesComeFirst) {
  // Entries given as nullptr are removed for the length of the test, so settings of the machine
  // running it cannot interfere. Both spellings of the http variable have a value, which makes the
  // order of preference visible.
  testing::ScopedEnv env{{"HTTP_PROXY", "http://upper:1"}, {"http_proxy", "http://lower:1"}, {"HTTPS_PROXY", ""},
                         {"https_proxy", "http://lower-tls:1"}, {"NO_PROXY", nullptr}, {"no_proxy", "internal"},
                         {"REQUEST_METHOD", nullptr}};
  ProxyConfig c = ProxyConfig::FromEnvironment(*Environment::Current());
  EXPECT_EQ(c.httpProxy, "http://upper:1");
  EXPECT_EQ(c.httpsProxy, "http://lower-tls:1");
  EXPECT_EQ(c.noProxy, "internal");
  // REQUEST_METHOD is what marks a CGI process, and it was removed above.
  EXPECT_FALSE(c.cgi);
}

TEST(CurlTransport, TakesTheProxyFromTheSnapshotOnly) {
  testing::FakeServer proxy, server;
  // The pattern matches any target, because a client sends a proxy the full URL where a server
  // would get just the path.
  proxy.server().Get(".*", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("proxied " + req.get_header_value("Host"), "text/plain");
  });
  server.Reply("GET", "/direct", 200, "direct", "text/plain");
  {
    testing::ScopedEnv env{{"HTTP_PROXY", proxy.url().c_str()}, {"NO_PROXY", nullptr}, {"no_proxy", nullptr},
                           {"REQUEST_METHOD", nullptr}};
    // The client need not resolve this name: it connects to the proxy and passes the name on, as
    // the echoed Host header shows.
    auto proxied = CurlTransport().Do(Context::Background(), {.url = "http://platform.test/api"});
    ASSERT_THAT(proxied, IsOk());
    EXPECT_EQ(proxied->body, "proxied platform.test");
    // The local machine is reached directly.
    auto local = CurlTransport().Do(Context::Background(), {.url = server.url() + "/direct"});
    ASSERT_THAT(local, IsOk());
    EXPECT_EQ(local->body, "direct");
  }
  // A variable set after the snapshot was taken is not read, by us or by curl.
  Environment::Capture();
  setenv("http_proxy", proxy.url().c_str(), 1);
  auto direct = CurlTransport().Do(Context::Background(), {.url = server.url() + "/direct"});
  // Set by hand and not through ScopedEnv, so it must be removed by hand, before an assertion can
  // leave the test early.
  unsetenv("http_proxy");
  ASSERT_THAT(direct, IsOk());
  EXPECT_EQ(direct->body, "direct");
  // Just the first request went through the proxy; both direct ones passed it by.
  EXPECT_EQ(proxy.received().size(), 1u);
}

TEST(FormatDuration, WritesDurationsAsGoDoes) {
  // Below one second the value is written in milliseconds. Above that the units run from the
  // largest down, and once one is written the smaller ones follow even when zero: 90 s gives
  // 1m30s, and 3600 s gives 1h0m0s.
  EXPECT_EQ(FormatDuration(0ms), "0s");
  EXPECT_EQ(FormatDuration(250ms), "250ms");
  EXPECT_EQ(FormatDuration(45s), "45s");
  EXPECT_EQ(FormatDuration(1500ms), "1.5s");
  EXPECT_EQ(FormatDuration(90s), "1m30s");
  EXPECT_EQ(FormatDuration(3600s), "1h0m0s");
}

}  // namespace
}  // namespace ravo
