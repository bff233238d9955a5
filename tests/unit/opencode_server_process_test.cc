// The OpenCode child's life: start-up against a fake gateway, readiness,
// failures, stopping and export, with small stand-in programs.
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "core/env.h"
#include "core/http_transport.h"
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

// The auxiliary entry has no metadata, so it is expected among the available model IDs but not
// among the context budgets.
constexpr const char* kCatalog =
    R"({"object":"list","data":[{"id":"gpt-5.4-mini","metadata":{"context_budget":400000,"output_budget":128000}},)"
    R"({"id":"opencode-auxiliary","internal":true}]})";

// Tests adjust `options_`, `config_` or `runner_` first and then call `Start`, which reads them at
// that moment. The started server is a local of the test body, so it is destroyed before the
// fixture and before the `stderr_` stream it was given a pointer to.
class OpenCodeServerProcess : public ::testing::Test {
 protected:
  OpenCodeServerProcess() {
    // Points the temporary directory at a private one, so that `Leftovers` sees what this test's
    // servers put there and nothing from other processes.
    env_.Set("TMPDIR", tmp_.path().c_str());
    ridu_.Reply("GET", "/v1/models", 200, kCatalog);
    testing::WriteProgram(programs_ / "opencode", testing::kFakeOpenCodeScript);
    config_.RiduURL = ridu_.url();
    config_.RuntimeKey = "rk-test";
    options_.Stderr = &stderr_;
    options_.ReadinessTimeout = 10s;
    options_.ShutdownTimeout = 5s;
  }

  // Starts `program` with `extraEnv` in the child's environment.
  Result<std::unique_ptr<privateOpenCodeServer>> Start(const Context& ctx, std::vector<std::string> extraEnv = {},
                                                       std::string program = "") {
    std::vector<std::string> parent = {"PATH=" + Getenv("PATH"),
                                       "RAVO_OPENCODE_BIN=" + (program.empty() ? programs_ / "opencode" : program),
                                       "OPENCODE_SERVER_PASSWORD=parent-password"};
    // The switches that steer the fake program travel as ordinary environment entries, added after
    // the fixed ones.
    parent.insert(parent.end(), extraEnv.begin(), extraEnv.end());
    privateOpenCodeServerDeps deps;
    deps.processes = runner_;
    deps.parentEnv = parent;
    deps.catalogOptions.timeouts = {2000ms};
    return startPrivateOpenCodeServer(ctx, work_.path(), config_, options_, deps);
  }
  // Shorthand for the default fake program and a context that never ends; a test that needs its
  // own context or program calls the longer form.
  Result<std::unique_ptr<privateOpenCodeServer>> Start(std::vector<std::string> extraEnv = {}) {
    return Start(Context::Background(), std::move(extraEnv));
  }
  // Returns the full path to hand to `Start` as `program`. The script goes into `programs_` rather
  // than `tmp_`, otherwise it would count as a leftover.
  std::string Script(const std::string& name, const std::string& body) {
    testing::WriteProgram(programs_ / name, "#!/bin/sh\n" + body);
    return programs_ / name;
  }
  // Whatever ephemeral homes are left in the temporary directory.
  std::vector<std::string> Leftovers() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp_.path())) out.push_back(e.path().filename());
    return out;
  }

  testing::StateDir state_;
  testing::TempDir tmp_, programs_, work_;
  testing::ScopedEnv env_;
  testing::FakeServer ridu_;
  // Real processes by default. A test may swap in another runner, but has to do so before `Start`
  // copies the pointer into the dependencies.
  std::shared_ptr<ProcessRunner> runner_ = NewPosixProcessRunner();
  agent::RuntimeConfig config_;
  agent::OpenCodeRuntimeOptions options_;
  std::ostringstream stderr_;
};

// Asks without going through the server's client, so no password is sent unless the caller adds a
// header. A refused request such as 401 is a value here; an error means that no HTTP answer came
// at all.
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
  EXPECT_EQ(s.contextBudgets(), (std::map<std::string, int64_t>{{"gpt-5-4-mini", 400000}, {"gpt-5.4-mini", 400000}}));
  EXPECT_THAT(s.env(), ::testing::Not(Contains("OPENCODE_SERVER_PASSWORD=parent-password")));
  EXPECT_EQ(HealthStatus(s.baseURL()).value(), 401);  // the fake checks the password the child was given
  // The same route that just answered 401 accepts the server's own client, which shows that the
  // client supplies the child's password.
  EXPECT_THAT(s.client().doJSON(Context::Background(), "GET", "/global/health", nullptr, nullptr, {200}), IsOk());
  EXPECT_EQ(s.output().LastLifecycle(), "opencode server listening on " + s.baseURL());
  EXPECT_THAT(Leftovers(), ElementsAre(StartsWith("ravo-opencode-")));

  // Read before the stop, because the pid doubles as the process group ID that is searched for
  // survivors afterwards.
  pid_t pid = s.pid();
  EXPECT_THAT(s.Close(), IsOk());
  EXPECT_THAT(testing::LiveGroupMembers(pid), IsEmpty());
  EXPECT_THAT(Leftovers(), IsEmpty());
  EXPECT_THAT(s.Close(), IsOk());  // only the first call acts
  EXPECT_EQ(stderr_.str(), "");  // a clean stop writes no diagnostics
}

TEST_F(OpenCodeServerProcess, ChildIgnoringInterruptAndTerminateIsKilledWithItsGroup) {
  // With both signals ignored, the stop has to run through its grace period before it can kill, so
  // a short timeout keeps the test quick.
  options_.ShutdownTimeout = 700ms;
  // The grandchild is what makes the group matter: killing just the child's pid would leave it
  // running, and the search for live group members would find it.
  auto server = Start({"FAKE_OPENCODE_IGNORE=int,term", "FAKE_OPENCODE_GRANDCHILD=1"});
  ASSERT_THAT(server, IsOk());
  pid_t pid = (*server)->pid();
  EXPECT_THAT((*server)->Close(), IsOk());
  EXPECT_THAT(testing::LiveGroupMembers(pid), IsEmpty());
}

TEST_F(OpenCodeServerProcess, ChildExitingBeforeReadiness) {
  // The exit has to end the wait for readiness at once, with the child's status in the error,
  // instead of running into the ten-second timeout.
  auto server = Start(Context::Background(), {}, Script("crash", "sleep 0.2\necho 'boom: bad config' >&2\nexit 3\n"));
  EXPECT_THAT(server, FailsWith("opencode exited before readiness: exit status 3"));
  EXPECT_EQ(stderr_.str(), "boom: bad config\n");  // once
  EXPECT_THAT(Leftovers(), IsEmpty());
}

TEST_F(OpenCodeServerProcess, ChildNeverHealthy) {
  options_.ReadinessTimeout = 400ms;
  options_.ShutdownTimeout = 500ms;
  // `exec` puts `sleep` in the shell's place, so the stop signals hit the sleeping process itself.
  // The line on stdout should come back as the last startup line in the error, the one on stderr
  // as diagnostics.
  auto server = Start(Context::Background(), {},
                      Script("stuck", "echo sqlite-migration:done\necho 'still loading' >&2\nexec sleep 30\n"));
  ASSERT_FALSE(server.has_value());
  EXPECT_THAT(server.error().Message(),
              MatchesRegex("opencode readiness timed out for http://127\\.0\\.0\\.1:[0-9]+ after 400ms, child still "
                           "running; last health check: .+; last startup line: sqlite-migration:done"));
  EXPECT_NE(server.error().As<openCodeReadinessTimeoutError>(), nullptr);
  EXPECT_EQ(stderr_.str(), "still loading\n");
  EXPECT_THAT(Leftovers(), IsEmpty());
}

TEST_F(OpenCodeServerProcess, ChildFailingAfterReadinessReportsOnce) {
  auto server = Start({"FAKE_OPENCODE_EXIT_MS=300"});
  ASSERT_THAT(server, IsOk());
  std::ostringstream later;
  // Waits up to ten seconds for the exit. True says that the child has exited, not that something
  // was written to `later`.
  EXPECT_TRUE((*server)->writeOutputDiagnosticsIfExited(&later, 10s));
  EXPECT_EQ(stderr_.str(), "plugin loaded\nfatal: database is locked\n");  // by the waiter
  EXPECT_EQ(later.str(), "");                                               // once per server
  EXPECT_TRUE((*server)->writeOutputDiagnosticsIfExited(&later, 0s));       // the result stays for Close
  EXPECT_THAT((*server)->Close(), FailsWith("exit status 4"));
}

TEST_F(OpenCodeServerProcess, EndOfTheBridgeContextStopsTheChild) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto server = Start(ctx, {"FAKE_OPENCODE_IGNORE=int"});
  ASSERT_THAT(server, IsOk());
  std::ostringstream none;
  // A zero wait merely polls: false here proves that the child still runs, so the later exit is
  // due to `cancel`.
  EXPECT_FALSE((*server)->writeOutputDiagnosticsIfExited(&none, 0s));
  cancel();
  // Interrupt ignored, then terminated after the grace, well before the kill.
  EXPECT_TRUE((*server)->writeOutputDiagnosticsIfExited(&none, 10s));
  // The signal shows up as an error because the context ended the child before `Close` was called.
  // When `Close` itself does the stopping, as in the tests above, it reports success.
  EXPECT_THAT((*server)->Close(), FailsWith("signal: terminated"));
}

TEST_F(OpenCodeServerProcess, ExportReadsUsageAndReportsFailures) {
  auto server = Start({R"(FAKE_EXPORT_DOC={"messages":[{"info":{"id":"msg_1","role":"assistant",)"
                       R"("tokens":{"input":7,"output":3,"total":10}}}]})"});
  ASSERT_THAT(server, IsOk());
  auto usage = (*server)->exportSessionUsage(Context::Background(), "ses_1", {});
  ASSERT_THAT(usage, IsOk());
  ASSERT_TRUE(usage->has_value());
  EXPECT_EQ((*usage)->messageID, "msg_1");
  EXPECT_EQ((*usage)->usage, (openCodeUsage{.input = 7, .output = 3, .total = 10}));
  // The fake picks its behaviour from the session name, here a failed export. The error joins
  // session, exit status and the child's own output.
  EXPECT_THAT((*server)->exportSessionUsage(Context::Background(), "missing_1", {}),
              FailsWith("opencode export missing_1 failed: exit status 2: Exporting session: missing_1\n"
                        "Session not found: missing_1"));
  // What the child prints runs with the server's secrets in reach: they are masked.
  std::string password;
  for (const auto& entry : (*server)->env())
    if (entry.starts_with("OPENCODE_SERVER_PASSWORD=")) password = entry.substr(entry.find('=') + 1);
  // An empty string is a substring of any text, so without this check a missing password would
  // surface below as a misleading masking failure.
  ASSERT_FALSE(password.empty());
  auto leaky = (*server)->exportSessionUsage(Context::Background(), "leaky_1", {});
  ASSERT_FALSE(leaky);
  EXPECT_THAT(leaky.error().Message(), ::testing::HasSubstr("auth failed for <redacted>"));
  EXPECT_THAT(leaky.error().Message(), ::testing::Not(::testing::HasSubstr(password)));
  // A blank session ID, like a null server in the next line, is no error: the call succeeds and
  // holds no usage.
  EXPECT_FALSE((*server)->exportSessionUsage(Context::Background(), "  ", {}).value().has_value());
  EXPECT_FALSE(exportSessionUsage(Context::Background(), nullptr, "ses_1", {}).value().has_value());
}

TEST_F(OpenCodeServerProcess, StartFailureLeavesNothingBehind) {
  auto recording = std::make_shared<testing::RecordingProcessRunner>();
  // This runner records the launch and refuses it, so the command line can be examined without a
  // process.
  runner_ = recording;
  auto server = Start();
  EXPECT_THAT(server, FailsWith("start opencode server: no child processes in this test"));
  // Shows that a refused launch is not tried again, and guards the index in the next line.
  ASSERT_EQ(recording->Started().size(), 1u);
  const ProcessLaunch launch = recording->Started()[0];
  EXPECT_THAT(launch.argv, ElementsAre(programs_ / "opencode", "serve", "--hostname", "127.0.0.1", "--port",
                                       MatchesRegex("[0-9]+"), "--mdns=false"));
  EXPECT_EQ(launch.workingDir, work_.path());
  EXPECT_TRUE(launch.pipeStdout && launch.pipeStderr);
  // The pattern asks for 64 hex digits, so the decoy `parent-password` cannot satisfy it.
  EXPECT_THAT(*launch.env, Contains(MatchesRegex("OPENCODE_SERVER_PASSWORD=[0-9a-f]{64}")));
  EXPECT_THAT(Leftovers(), IsEmpty());
}

// An unusable catalog must stop the start with an error type that tells the cases apart: a 503 may
// be retried, a 401 may not, and a valid but empty list is a different error without a retry flag.
TEST_F(OpenCodeServerProcess, CatalogFailures) {
  struct Case {
    int status;
    const char* body;
    bool catalogError;
    bool retryable;
  } cases[] = {
      {503, R"({"error":{"message":"down"}})", true, true},
      {401, R"({"error":{"message":"invalid runtime key","code":"invalid_api_key"}})", true, false},
      {200, R"({"object":"list","data":[]})", false, false},
  };
  for (const Case& c : cases) {
    // A fresh gateway per case, so the reply of one case cannot answer the next.
    testing::FakeServer ridu;
    ridu.Reply("GET", "/v1/models", c.status, c.body);
    config_.RiduURL = ridu.url();
    auto server = Start();
    ASSERT_FALSE(server.has_value()) << c.status;
    auto* catalogError = server.error().As<openCodeModelCatalogError>();
    EXPECT_EQ(catalogError != nullptr, c.catalogError) << server.error().Message();
    if (catalogError) {
      EXPECT_EQ(catalogError->retryable, c.retryable) << server.error().Message();
    } else {
      EXPECT_NE(server.error().As<openCodeNoModelsError>(), nullptr);
    }
  }
  EXPECT_THAT(Leftovers(), IsEmpty());
}

}  // namespace
}  // namespace ravo::opencode
