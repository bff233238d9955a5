// Start-up cost of the private OpenCode server: the time from
// startPrivateOpenCodeServer to ready, beside `opencode serve` alone (same
// program, same environment and data directory) reaching a healthy
// /global/health, interleaved so machine drift hits both alike.
//   opencode_server_start [runs]      (default 7; needs the shipped program
//                                      at libexec/opencode/opencode beside it
//                                      or RAVO_OPENCODE_BIN)
#include <httplib.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/env.h"
#include "core/http_transport.h"
#include "core/process_supervisor.h"
#include "core/text.h"
#include "opencode/opencode_server.h"

using namespace ravo;
using namespace ravo::opencode;
using namespace std::chrono_literals;
using Millis = std::chrono::duration<double, std::milli>;

namespace {

// Takes a copy because it sorts. An even count averages the middle two: 4, 1, 3, 2 gives 2.5. The
// list must not be empty, which main ensures by counting at least one run.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// `opencode serve` started directly, polled every 10 ms until healthy, each
// probe bounded to 100 ms: OpenCode binds its port before its routes are in
// place and never answers a probe that arrives in between, so longer probes
// would hide when it became ready.
Result<double> plainServe(const std::string& binary, const std::vector<std::string>& env, const std::string& dir,
                          const std::string& password, int port) {
  auto runner = NewPosixProcessRunner();
  auto start = Clock::now();
  auto child = runner->Start({.argv = {binary, "serve", "--hostname", "127.0.0.1", "--port", std::to_string(port),
                                       "--mdns=false"},
                              .env = env,
                              .workingDir = dir});
  if (!child) return Unexpected(child.error());
  CurlTransport http;
  HttpRequest probe{.url = fmt::format("http://127.0.0.1:{}/global/health", port)};
  probe.headers.push_back({"Authorization", "Basic " + [&] {
                             auto client = newOpenCodeClient("http://x").withBasicAuth("opencode", password);
                             auto v = HeaderGet(client.eventStreamRequest().headers, "Authorization").value_or("");
                             return v.substr(v.find(' ') + 1);
                           }()});
  double took = -1;
  while (Clock::now() - start < 60s) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 100ms);
    auto answer = http.Do(ctx, probe);
    cancel();
    if (answer && answer->status / 100 == 2) {
      took = Millis(Clock::now() - start).count();
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  static_cast<void>(StopProcess(**child, {{SIGTERM, 2000ms}}));
  if (took < 0) return Fail("opencode serve never became healthy");
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto code = RunProcessSupervisorIfAsked(argc, argv)) return *code;
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  std::string state = std::filesystem::temp_directory_path() / "ravo-bench-XXXXXX";
  if (!::mkdtemp(state.data())) return 1;
  ::setenv("ZUV_HOME", state.c_str(), 1);
  Environment::Capture();

  httplib::Server ridu;
  ridu.Get("/v1/models", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"object":"list","data":[{"id":"gpt-5.4-mini","metadata":{"context_budget":400000}},)"
                    R"({"id":"opencode-auxiliary","internal":true}]})",
                    "application/json");
  });
  int riduPort = ridu.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { ridu.listen_after_bind(); });

  agent::RuntimeConfig config;
  config.RiduURL = fmt::format("http://127.0.0.1:{}", riduPort);
  config.RuntimeKey = "rk-bench";
  config.Trace.SessionID = "bench";  // one data directory for both kinds of start
  agent::OpenCodeRuntimeOptions options;
  options.Stderr = &std::cerr;
  options.ReadinessTimeout = 60s;

  std::vector<double> ours, plain;
  for (int i = 0; i <= runs; ++i) {  // run 0 warms the data directory and is not counted
    auto start = Clock::now();
    auto server = startPrivateOpenCodeServer(Context::Background(), state, config, options);
    if (!server) {
      std::fprintf(stderr, "start: %s\n", server.error().Message().c_str());
      return 1;
    }
    double took = Millis(Clock::now() - start).count();
    std::vector<std::string> env = (*server)->env();
    std::string binary = (*server)->binary();
    std::string password;
    for (const auto& e : env)
      if (e.starts_with("OPENCODE_SERVER_PASSWORD=")) password = e.substr(25);
    int port = std::stoi((*server)->baseURL().substr((*server)->baseURL().rfind(':') + 1));
    static_cast<void>((*server)->Close());
    auto alone = plainServe(binary, env, state, password, port);
    if (!alone) {
      std::fprintf(stderr, "opencode serve: %s\n", alone.error().Message().c_str());
      return 1;
    }
    if (i == 0) continue;
    ours.push_back(took);
    plain.push_back(*alone);
    std::printf("run %d: startPrivateOpenCodeServer %.1f ms, opencode serve alone %.1f ms\n", i, took, *alone);
  }
  std::printf("median over %d runs: startPrivateOpenCodeServer %.1f ms, opencode serve alone %.1f ms, overhead %.1f ms\n",
              runs, median(ours), median(plain), median(ours) - median(plain));
  ridu.stop();
  serving.join();
  std::filesystem::remove_all(state);
  return 0;
}
