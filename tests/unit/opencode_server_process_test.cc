// The OpenCode child's life: start-up against a fake gateway, readiness,
// failures, stopping and export, with small stand-in programs.
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "core/env.h"
#include "core/http_transport.h"
#include "core/json.h"
#include "opencode/opencode_env.h"
#include "opencode/opencode_server.h"
#include "support/error_matchers.h"
#include "support/fake_opencode_program.h"
#include "support/fake_server.h"
#include "support/recording_process_runner.h"
#include "support/test_env.h"

namespace ravo::opencode {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using testing::FailsWith;
using testing::FailsWithText;
using testing::IsOk;
namespace fs = std::filesystem;

// The first model has both budgets, the second is internal and has none. It is therefore listed
// among the available IDs but missing from the context budgets.
constexpr const char* kCatalog =
    R"({"object":"list","data":[{"id":"gpt-5.4-mini","metadata":{"context_budget":400000,"output_budget":128000}},)"
    R"({"id":"opencode-auxiliary","internal":true}]})";

class OpenCodeServerProcess : public ::testing::Test {
 protected:
  OpenCodeServerProcess() {
    // The server creates its ephemeral home under TMPDIR. Pointing that at a directory of this
    // test is what lets Leftovers tell whether the home was removed.
    env_.Set("TMPDIR", tmp_.path().c_str());
    ridu_.Reply("GET", "/v1/models", 200, kCatalog);
    testing::WriteProgram(programs_ / "opencode", testing::kFakeOpenCodeScript);
    config_.RiduURL = ridu_.url();
    config_.RuntimeKey = "rk-test";
    // The server writes to this stream through a plain pointer. The tests hold their servers in
    // local variables, which are gone before the fixture and its stream.
    options_.Stderr = &stderr_;
    options_.ReadinessTimeout = 10s;
    options_.ShutdownTimeout = 5s;
  }

  // Starts `program` with `extraEnv` in the child's environment.
  Result<std::unique_ptr<privateOpenCodeServer>> Start(const Context& ctx, std::vector<std::string> extraEnv = {},
                                                       std::string program = "") {
    // The child's environment is built from this list and not from that of the test process. The
    // password in it plays one set by the user, which must not become the server's own.
    std::vector<std::string> parent = {"PATH=" + Getenv("PATH"),
                                       "RAVO_OPENCODE_BIN=" + (program.empty() ? programs_ / "opencode" : program),
                                       "OPENCODE_SERVER_PASSWORD=parent-password"};
    parent.insert(parent.end(), extraEnv.begin(), extraEnv.end());
    privateOpenCodeServerDeps deps;
    deps.processes = runner_;
    deps.parentEnv = parent;
    deps.catalogOptions.timeouts = {2000ms};
    return startPrivateOpenCodeServer(ctx, work_.path(), config_, options_, deps);
  }
  Result<std::unique_ptr<privateOpenCodeServer>> Start(std::vector<std::string> extraEnv = {}) {
    return Start(Context::Background(), std::move(extraEnv));
  }
  // Writes a shell script next to the fake `opencode` and returns its path, ready to be passed to
  // Start as the program.
  std::string Script(const std::string& name, const std::string& body) {
    testing::WriteProgram(programs_ / name, "#!/bin/sh\n" + body);
    return programs_ / name;
  }
  // Whatever ephemeral homes are left in the temporary directory.
  std::vector<std::string> Leftovers() {
    // The order of a directory listing is unspecified, so callers compare with an empty list or a
    // single entry.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp_.path())) out.push_back(e.path().filename());
    return out;
  }

  testing::StateDir state_;
  testing::TempDir tmp_, programs_, work_;
  // Declared after `tmp_` and so destroyed before the directory whose path it was given.
  testing::ScopedEnv env_;
  testing::FakeServer ridu_;
  // Replaceable until Start is called. It is shared, so a test can keep its own pointer to a
  // recording runner and ask it afterwards what was launched.
  std::shared_ptr<ProcessRunner> runner_ = NewPosixProcessRunner();
  agent::RuntimeConfig config_;
  agent::OpenCodeRuntimeOptions options_;
  std::ostringstream stderr_;
};

// Asks without the server's password unless headers are given. A refusal such as 401 is a normal
// result here; only a failed transport is an error.
Result<int> HealthStatus(const std::string& baseURL, Headers headers = {}) {
  CurlTransport http;
  HttpRequest req{.url = baseURL + "/global/health", .headers = std::move(headers)};
  auto answer = http.Do(Context::Background(), req);
  if (!answer) return Unexpected(answer.error());
  return answer->status;
}

TEST_F(OpenCodeServerProcess, ReadyBehindItsOwnPasswordThenStopped) {
  auto server = Start({"FAKE_OPENCODE_IGNORE=int"});  // as the real one: SIGINT is ignored
  ASSERT_THAT(server, IsOk());
  auto& s = **server;
  EXPECT_THAT(s.baseURL(), MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+"));
  // Aliases included.
  EXPECT_EQ(s.availableModelIDs(), (std::set<std::string>{"gpt-5-4-mini", "gpt-5.4-mini", "opencode-auxiliary"}));
  // The alias, with the dot turned into a dash, has the same budget as the model it stands for.
  EXPECT_EQ(s.contextBudgets(), (std::map<std::string, int64_t>{{"gpt-5-4-mini", 400000}, {"gpt-5.4-mini", 400000}}));
  // The parent's value has to be replaced, not merely joined by a second entry.
  EXPECT_THAT(s.env(), ::testing::Not(Contains("OPENCODE_SERVER_PASSWORD=parent-password")));
  EXPECT_EQ(HealthStatus(s.baseURL()).value(), 401);  // the fake checks the password the child was given
  // The server's own client knows the password, so the request just refused with 401 now gets its
  // 200.
  EXPECT_THAT(s.client().doJSON(Context::Background(), "GET", "/global/health", nullptr, nullptr, {200}), IsOk());
  EXPECT_EQ(s.output().LastLifecycle(), "opencode server listening on " + s.baseURL());
  EXPECT_THAT(Leftovers(), ElementsAre(StartsWith("ravo-opencode-")));

  // Read before Close, because it is needed afterwards to look for survivors in the child's
  // process group.
  pid_t pid = s.pid();
  EXPECT_THAT(s.Close(), IsOk());
  EXPECT_THAT(testing::LiveGroupMembers(pid), IsEmpty());
  EXPECT_THAT(Leftovers(), IsEmpty());
  EXPECT_THAT(s.Close(), IsOk());  // only the first call acts
  EXPECT_EQ(stderr_.str(), "");  // a clean stop writes no diagnostics
}

TEST_F(OpenCodeServerProcess, ChildIgnoringInterruptAndTerminateIsKilledWithItsWholeTree) {
  // The child ignores both polite signals, so Close has to wait before it can kill. A short
  // timeout keeps the test quick.
  options_.ShutdownTimeout = 700ms;
  // A sleep time that no other process uses serves as a label: the grandchild can be found by its
  // argument in the process list.
  const std::string tool = testing::UniqueSleepSeconds();
  auto server = Start({"FAKE_OPENCODE_IGNORE=int,term", "FAKE_OPENCODE_GRANDCHILD=" + tool});
  ASSERT_THAT(server, IsOk());
  // The tool must be seen alive first, or finding none after Close would prove nothing.
  ASSERT_THAT(testing::LiveProcessesWithArg(tool), ::testing::SizeIs(1));
  pid_t pid = (*server)->pid();
  EXPECT_THAT((*server)->Close(), IsOk());
  EXPECT_THAT(testing::LiveGroupMembers(pid), IsEmpty());
  EXPECT_THAT(testing::LiveProcessesWithArg(tool), IsEmpty());
}

// OpenCode runs each tool command in a session and group of its own: no
// signal to the server's group reaches it, yet every ending of the server
// must take it along.
TEST_F(OpenCodeServerProcess, ToolsInGroupsOfTheirOwnEndWithTheServerHoweverItEnds) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    // Each case gets both the server and the cancel function, though it uses only one of them, so
    // that all endings fit one signature.
    std::function<void(privateOpenCodeServer&, std::function<void()>&)> end;
  } cases[] = {
      {"closed", {}, [](privateOpenCodeServer& s, auto&) { EXPECT_THAT(s.Close(), IsOk()); }},
      {"crashed", {"FAKE_OPENCODE_EXIT_MS=300"},
       [](privateOpenCodeServer& s, auto&) {
         std::ostringstream diagnostics;
         EXPECT_TRUE(s.writeOutputDiagnosticsIfExited(&diagnostics, 10s));
       }},
      {"bridge context ended", {},
       [](privateOpenCodeServer& s, std::function<void()>& cancel) {
         cancel();
         std::ostringstream diagnostics;
         EXPECT_TRUE(s.writeOutputDiagnosticsIfExited(&diagnostics, 10s));
       }},
  };
  for (auto& c : cases) {
    const std::string tool = testing::UniqueSleepSeconds();
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    // `end` takes a reference to a std::function, which needs a named variable of exactly that
    // type.
    std::function<void()> cancelFn = cancel;
    auto env = c.env;
    env.push_back("FAKE_OPENCODE_GRANDCHILD=" + tool);
    auto server = Start(ctx, env);
    ASSERT_THAT(server, IsOk()) << c.name;
    ASSERT_THAT(testing::LiveProcessesWithArg(tool), ::testing::SizeIs(1)) << c.name;
    c.end(**server, cancelFn);
    // Checked before the Close below, so in the crashed and cancelled cases it is that ending
    // itself which must have removed the tool.
    EXPECT_THAT(testing::LiveProcessesWithArg(tool), IsEmpty()) << c.name;
    // The result differs with the ending, since a child that crashed or was terminated makes Close
    // report it, so it is ignored here.
    static_cast<void>((*server)->Close());
  }
}

// A local process that binds the port we would have chosen gets nothing:
// the port is the child's own, learnt from what it prints.
TEST_F(OpenCodeServerProcess, NothingIsSentBeforeTheChildSaysWhereItListens) {
  const std::string argsFile = programs_ / "args";
  // The wrapper notes its arguments, pauses and only then becomes the fake program. The half
  // second is the opening in which another process could take a port named on the command line.
  std::string wrapper = Script("opencode-slow", "echo \"$@\" > '" + argsFile + "'\nsleep 0.5\nexec '" +
                                                    (programs_ / "opencode") + "' \"$@\"\n");
  std::atomic<bool> decoyHit{false};
  httplib::Server decoy;
  // Answers 200 to any GET, so a probe sent to the wrong process would look like a healthy server.
  decoy.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    decoyHit = true;
    res.status = 200;
  });
  std::thread squatter([&] {
    // Waits for the arguments for at most 200 × 5 ms, about one second, so the thread ends even if
    // the child never starts.
    for (int i = 0; i < 200 && !fs::exists(argsFile); ++i) std::this_thread::sleep_for(5ms);
    std::string args;
    std::getline(std::ifstream(argsFile), args);
    auto at = args.find("--port ");
    // "--port " is 7 characters long, so the number starts at `at + 7`. With "--port 0" the result
    // is 0 and the decoy has nothing to bind.
    int port = at == std::string::npos ? 0 : std::atoi(args.c_str() + at + 7);
    if (port != 0 && decoy.bind_to_port("127.0.0.1", port)) decoy.listen_after_bind();
  });
  auto server = Start(Context::Background(), {"FAKE_OPENCODE_IGNORE=int"}, wrapper);
  // A listening decoy blocks its thread, so it must be stopped before the join or the join would
  // not return.
  decoy.stop();
  squatter.join();
  ASSERT_THAT(server, IsOk());
  EXPECT_FALSE(decoyHit);
  std::string args;
  std::getline(std::ifstream(argsFile), args);
  EXPECT_THAT(args, HasSubstr("serve --hostname 127.0.0.1 --port 0 --mdns=false"));
  EXPECT_THAT((*server)->Close(), IsOk());
}

// OpenCode binds its port before its routes are in place and never answers
// a request that comes in between: no probe may go out before it prints
// that it listens.
TEST_F(OpenCodeServerProcess, ProbesWaitForTheListeningLine) {
  auto server = Start({"FAKE_OPENCODE_ROUTES_MS=600"});
  ASSERT_THAT(server, IsOk());
  std::string early;
  // The fake counts the requests that came before its routes were ready and reports the number
  // here. One probe sent too soon would make it 1.
  ASSERT_THAT((*server)->client().doJSON(
                  Context::Background(), "GET", "/fake/early-requests", nullptr,
                  [&](std::string_view body) {
                    early = body;
                    return Status();
                  },
                  {200}),
              IsOk());
  EXPECT_EQ(early, R"({"early":0})");
  EXPECT_THAT((*server)->Close(), IsOk());
}

TEST_F(OpenCodeServerProcess, ChildExitingBeforeReadiness) {
  // The script prints its reason to stderr and exits with 3. The status goes into the error, the
  // reason to the configured stream.
  auto server = Start(Context::Background(), {}, Script("crash", "sleep 0.2\necho 'boom: bad config' >&2\nexit 3\n"));
  EXPECT_THAT(server, FailsWith("opencode exited before readiness: exit status 3"));
  EXPECT_EQ(stderr_.str(), "boom: bad config\n");  // once
  EXPECT_THAT(Leftovers(), IsEmpty());
}

TEST_F(OpenCodeServerProcess, ChildNeverHealthy) {
  options_.ReadinessTimeout = 400ms;
  options_.ShutdownTimeout = 500ms;
  // This line on stdout is not the one that announces a port, so no address is known and no health
  // check can be made, which is why the message says "none". `exec` lets sleep take the shell's
  // place, so stopping the child leaves no second process.
  auto server = Start(Context::Background(), {},
                      Script("stuck", "echo sqlite-migration:done\necho 'still loading' >&2\nexec sleep 30\n"));
  ASSERT_FALSE(server.has_value());
  EXPECT_THAT(server.error().Message(),
              MatchesRegex("opencode readiness timed out for http://127\\.0\\.0\\.1 \\(no port announced\\) after "
                           "400ms, child still running; last health check: none; last startup line: "
                           "sqlite-migration:done"));
  // The type lets a caller tell a timeout from an early exit without reading the message.
  EXPECT_NE(server.error().As<openCodeReadinessTimeoutError>(), nullptr);
  EXPECT_EQ(stderr_.str(), "still loading\n");
  EXPECT_THAT(Leftovers(), IsEmpty());
}

TEST_F(OpenCodeServerProcess, ChildFailingAfterReadinessReportsOnce) {
  auto server = Start({"FAKE_OPENCODE_EXIT_MS=300"});
  ASSERT_THAT(server, IsOk());
  std::ostringstream later;
  // Waits up to 10 s for the exit and returns true once the child is gone, even if the diagnostics
  // were already written elsewhere.
  EXPECT_TRUE((*server)->writeOutputDiagnosticsIfExited(&later, 10s));
  EXPECT_EQ(stderr_.str(), "plugin loaded\nfatal: database is locked\n");  // by the waiter
  EXPECT_EQ(later.str(), "");                                               // once per server
  EXPECT_TRUE((*server)->writeOutputDiagnosticsIfExited(&later, 0s));       // the result stays for Close
  // Close still reports how the child ended, although that happened before it was called and was
  // already asked about twice.
  EXPECT_THAT((*server)->Close(), FailsWith("exit status 4"));
}

TEST_F(OpenCodeServerProcess, EndOfTheBridgeContextStopsTheChild) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto server = Start(ctx, {"FAKE_OPENCODE_IGNORE=int"});
  ASSERT_THAT(server, IsOk());
  std::ostringstream none;
  // A wait of 0 s only asks for the current state; false means that the child is still running.
  EXPECT_FALSE((*server)->writeOutputDiagnosticsIfExited(&none, 0s));
  cancel();
  // Interrupt ignored, then terminated after the grace, well before the kill.
  EXPECT_TRUE((*server)->writeOutputDiagnosticsIfExited(&none, 10s));
  // SIGINT was ignored, so the status names the signal that worked. Had it taken the final kill,
  // another signal would be named here.
  EXPECT_THAT((*server)->Close(), FailsWith("signal: terminated"));
}

TEST_F(OpenCodeServerProcess, ExportReadsUsageAndReportsFailures) {
  // The document the fake prints when it is asked to export a session. Its usage adds up to 7 + 3
  // = 10.
  auto server = Start({R"(FAKE_EXPORT_DOC={"messages":[{"info":{"id":"msg_1","role":"assistant",)"
                       R"("tokens":{"input":7,"output":3,"total":10}}}]})"});
  ASSERT_THAT(server, IsOk());
  auto usage = (*server)->exportSessionUsage(Context::Background(), "ses_1", {});
  ASSERT_THAT(usage, IsOk());
  ASSERT_TRUE(usage->has_value());
  EXPECT_EQ((*usage)->messageID, "msg_1");
  EXPECT_EQ((*usage)->usage, (openCodeUsage{.input = 7, .output = 3, .total = 10}));
  // The error joins the exit status with what the child printed, so the cause can be read without
  // the child's own log.
  EXPECT_THAT((*server)->exportSessionUsage(Context::Background(), "missing_1", {}),
              FailsWith("opencode export missing_1 failed: exit status 2: Exporting session: missing_1\n"
                        "Session not found: missing_1"));
  // What the child prints runs with the server's secrets in reach: they are masked.
  std::string password;
  // The password is made for each server, so the test has to take it from the child's environment
  // to know what must not appear.
  for (const auto& entry : (*server)->env())
    if (entry.starts_with("OPENCODE_SERVER_PASSWORD=")) password = entry.substr(entry.find('=') + 1);
  ASSERT_FALSE(password.empty());
  auto leaky = (*server)->exportSessionUsage(Context::Background(), "leaky_1", {});
  ASSERT_FALSE(leaky);
  EXPECT_THAT(leaky.error().Message(), ::testing::HasSubstr("auth failed for <redacted>"));
  EXPECT_THAT(leaky.error().Message(), ::testing::Not(::testing::HasSubstr(password)));
  // A blank session ID is no error: the call succeeds with an empty optional. A null server is
  // treated the same way below.
  EXPECT_FALSE((*server)->exportSessionUsage(Context::Background(), "  ", {}).value().has_value());
  EXPECT_FALSE(exportSessionUsage(Context::Background(), nullptr, "ses_1", {}).value().has_value());
}

TEST_F(OpenCodeServerProcess, StartFailureLeavesNothingBehind) {
  // This runner notes each launch and then refuses it, so the arguments and environment can be
  // examined without a process.
  auto recording = std::make_shared<testing::RecordingProcessRunner>();
  runner_ = recording;
  auto server = Start();
  EXPECT_THAT(server, FailsWith("start opencode server: no child processes in this test"));
  ASSERT_EQ(recording->Started().size(), 1u);
  const ProcessLaunch launch = recording->Started()[0];
  EXPECT_THAT(launch.argv, ElementsAre(programs_ / "opencode", "serve", "--hostname", "127.0.0.1", "--port", "0",
                                       "--mdns=false"));
  EXPECT_EQ(launch.workingDir, work_.path());
  EXPECT_TRUE(launch.pipeStdout && launch.pipeStderr);
  // The whole tree ends with us; killed, the supervisor removes the home.
  EXPECT_TRUE(launch.ownTree);
  // The home already exists when the launch is attempted, so a failed start has something to clean
  // up, which the last check confirms.
  EXPECT_THAT(launch.orphanDir, StartsWith(tmp_.path() + "/ravo-opencode-"));
  // 64 hexadecimal digits, that is 32 bytes, generated in place of the parent's password.
  EXPECT_THAT(*launch.env, Contains(MatchesRegex("OPENCODE_SERVER_PASSWORD=[0-9a-f]{64}")));
  EXPECT_THAT(Leftovers(), IsEmpty());
}

TEST_F(OpenCodeServerProcess, CatalogFailures) {
  struct Case {
    int status;
    const char* body;
    // The last row is an answer that was read correctly but lists no models. It has an error type
    // of its own, and `retryable` is not looked at.
    bool catalogError;
    bool retryable;
  } cases[] = {
      {503, R"({"error":{"message":"down"}})", true, true},
      {401, R"({"error":{"message":"invalid runtime key","code":"invalid_api_key"}})", true, false},
      {200, R"({"object":"list","data":[]})", false, false},
  };
  for (const Case& c : cases) {
    // A fresh gateway for each case replaces the fixture's, whose route would go on serving the
    // good catalog.
    testing::FakeServer ridu;
    ridu.Reply("GET", "/v1/models", c.status, c.body);
    config_.RiduURL = ridu.url();
    auto server = Start();
    ASSERT_FALSE(server.has_value()) << c.status;
    auto* catalogError = server.error().As<openCodeModelCatalogError>();
    EXPECT_EQ(catalogError != nullptr, c.catalogError) << server.error().Message();
    if (catalogError) {
      // A gateway that is down may recover, so 503 can be tried again; a rejected key stays
      // rejected.
      EXPECT_EQ(catalogError->retryable, c.retryable) << server.error().Message();
    } else {
      EXPECT_NE(server.error().As<openCodeNoModelsError>(), nullptr);
    }
  }
  EXPECT_THAT(Leftovers(), IsEmpty());
}

}  // namespace
}  // namespace ravo::opencode
