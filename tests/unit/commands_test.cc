/*
 * Runs the command tree in process and checks what a user, the API and the analytics stream get
 * from it. A typical test creates a StateDir, sets environment variables or saves a profile, and
 * then calls RunRavo or one of the loading, analytics or relay functions with a TestDeps that
 * captures output. That order matters, because the environment and the saved profile are inputs of
 * the call. Whole commands talk to a FakeServer over HTTP, while the agent and relay tests replace
 * the bridge or the client factory held in TestDeps. Captured output builds up in a TestDeps, so
 * tests use a new one when they need to see one run alone.
 */
#include <gtest/gtest.h>

#include "agent/acp_stdio.h"
#include "commands/analytics.h"
#include "commands/control.h"
#include "commands/root.h"
#include "commands/trace_relay.h"
#include "config/config.h"
#include "core/files.h"
#include "core/http_transport.h"

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include "support/error_matchers.h"
#include "support/fake_server.h"
#include "support/recording_transport.h"
#include "support/test_deps.h"
#include "support/test_env.h"

namespace ravo::commands {
namespace {

using ravo::testing::FailsWith;
using ravo::testing::FakeServer;
using ravo::testing::IsOk;
using ravo::testing::StateDir;
using ravo::testing::TestDeps;

// Builds a new tree for each call, so flags parsed in one run cannot leak into the next even when
// the same TestDeps is passed again. The arguments leave out the program name: an empty list is a
// bare `ravo`.
Status RunRavo(TestDeps& t, std::vector<std::string> args, const Context& ctx = Context::Background()) {
  auto root = NewRootCommand(t.deps);
  return ExecuteCommand(*root, ctx, std::move(args));
}

// Returns a complete login but does not save it; the caller passes it to SaveProfile. Later tests
// expect these literals, such as "Bearer ck-secret" in headers and the ids u-1 and ck-1 when a
// logout is queued. No Ridu URL is set, so tests that need one take it from the environment.
config::Profile SignedIn(const std::string& apiUrl) {
  config::Profile p;
  p.controlKey = "ck-secret";
  p.controlKeyId = "ck-1";
  p.runtimeKey = "rk-secret";
  p.apiUrl = apiUrl;
  p.user = config::User{.id = "u-1", .email = "ada@example.com"};
  return p;
}

// The parse result is dereferenced unchecked, so the text must be valid JSON. The value is
// returned by copy and does not depend on the line it came from.
Json Parse(const std::string& line) { return *ParseJSON(line); }

TEST(Root, VersionFlagPrintsTheBareVersionAndReportsIt) {
  StateDir state;
  // The element type of this braced list is deduced from its first entry, which is why that one is
  // spelled in full; the shorter entries give nothing to deduce from.
  for (std::vector<std::string> args : {std::vector<std::string>{"-v"}, {"--version"}, {"--version=T"}}) {
    TestDeps t;
    ASSERT_THAT(RunRavo(t, args), IsOk());
    EXPECT_EQ(t.out.str(), "0.1.11\n");
    auto lines = t.AnalyticsLines();
    // One line is written when the command starts and one when it ends. The assertion stops the
    // test before lines[0] and lines[1] are read from a shorter list.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(Parse(lines[0])["events"][0]["payload"]["command"], "version");
    EXPECT_EQ(Parse(lines[0])["events"][0]["common"]["eventType"], "action");
    EXPECT_EQ(Parse(lines[1])["events"][0]["payload"]["result"], "success");
  }
  // The flag takes a value: T above counts as true, while maybe is refused. The message names both
  // spellings of the flag, whichever one was typed.
  TestDeps bad;
  EXPECT_THAT(RunRavo(bad, {"--version=maybe"}),
              FailsWith("invalid argument \"maybe\" for \"-v, --version\" flag: strconv.ParseBool: parsing \"maybe\": "
                        "invalid syntax"));
}

TEST(Root, HelpForTheRootAndGroupsAndParserErrors) {
  StateDir state;
  TestDeps t;
  // No arguments at all is a successful request for help, and it is reported under the name "help"
  // just as an explicit command would be.
  ASSERT_THAT(RunRavo(t, {}), IsOk());
  EXPECT_NE(t.out.str().find("Ravo CLI"), std::string::npos);
  EXPECT_NE(t.out.str().find("whoami"), std::string::npos);
  auto lines = t.AnalyticsLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Parse(lines[0])["events"][0]["payload"]["command"], "help");

  // A group named without a subcommand prints its help and succeeds. The text looked for is the
  // description of its child `auth status`, so the group's help must list its children.
  TestDeps group;
  ASSERT_THAT(RunRavo(group, {"auth"}), IsOk());
  EXPECT_NE(group.out.str().find("Validate the saved Ravo authentication remotely"), std::string::npos);

  // The words after help are a path through the tree: auth is the group and status the command
  // inside it.
  TestDeps helpCmd;
  ASSERT_THAT(RunRavo(helpCmd, {"help", "auth", "status"}), IsOk());
  EXPECT_NE(helpCmd.out.str().find("Validate the saved Ravo authentication remotely"), std::string::npos);

  // Usage lines: required arguments <name>, optional ones [name], hidden
  // ones not at all, the description set apart above.
  for (const auto& [args, usage] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"completion", "--help"}, "\n\nUsage: ravo completion [OPTIONS] <shell>\n"},
           {{"help", "--help"}, "\nUsage: ravo help [OPTIONS] [command...]\n"},
           {{"model", "preset", "--help"}, "\nUsage: ravo model preset [OPTIONS]\n"},
           {{"resource", "pull", "--help"}, "\n\nUsage: ravo resource pull [OPTIONS] <kind> <resourceId> <dir>\n"},
           {{"auth", "--help"}, "\nUsage: ravo auth [OPTIONS] [SUBCOMMAND]\n"}}) {
    TestDeps h;
    ASSERT_THAT(RunRavo(h, args), IsOk());
    // The expected text includes the newlines on both sides, so anything extra on the usage line,
    // such as a hidden argument, makes the search fail.
    EXPECT_NE(h.out.str().find(usage), std::string::npos) << h.out.str();
  }

  // An unknown command, a surplus positional and an unknown flag share one message form that
  // quotes the offending word. An unknown help topic has its own form, with the topic in brackets.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"nope"}, "The following argument was not expected: nope"},
      {{"whoami", "extra"}, "The following argument was not expected: extra"},
      {{"login", "--bogus"}, "The following argument was not expected: --bogus"},
      {{"help", "nope"}, "unknown help topic [nope]"},
  };
  for (const auto& c : cases) {
    TestDeps e;
    EXPECT_THAT(RunRavo(e, c.args), FailsWith(c.error)) << c.args[0];
    // A refused command line leaves standard output empty, so a script reading it gets no partial
    // text; the error travels back in the Status.
    EXPECT_EQ(e.out.str(), "");
  }
}

TEST(Root, CompletionScriptsCoverTheCommandTree) {
  StateDir state;
  for (const char* shell : {"bash", "zsh", "fish"}) {
    TestDeps t;
    ASSERT_THAT(RunRavo(t, {"completion", shell}), IsOk());
    // Only grouped commands carry this name, `auth status` among them, so finding it shows that
    // the script reaches below the top level. The next check covers logout, a top-level command.
    EXPECT_NE(t.out.str().find("status"), std::string::npos) << shell;
    EXPECT_NE(t.out.str().find("logout"), std::string::npos) << shell;
    // completion is a builtin with no reported name, so generating a script leaves the analytics
    // stream empty.
    EXPECT_EQ(t.analytics.str(), "");
  }
  TestDeps t;
  EXPECT_THAT(RunRavo(t, {"completion", "powershell"}), FailsWith("shell: powershell not in {bash,zsh,fish}"));
}

TEST(Whoami, ShowsTheUserAndEmitsNoAnalytics) {
  StateDir state;
  FakeServer server;
  server.Reply("GET", "/api/v1/me", 200, R"({"id":"u-1","email":"ada@example.com"})");
  // The profile is saved under "local" because that is the name looked up when RAVO_PROFILE is not
  // set. Its API URL is the fake server's, which is how the command finds it.
  ASSERT_THAT(config::SaveProfile("local", SignedIn(server.url())), IsOk());
  TestDeps t;
  ASSERT_THAT(RunRavo(t, {"whoami"}), IsOk());
  EXPECT_EQ(t.out.str(), "ada@example.com\nID: u-1\n");
  EXPECT_EQ(t.analytics.str(), "");

  TestDeps status;
  ASSERT_THAT(RunRavo(status, {"auth", "status"}), IsOk());
  EXPECT_EQ(status.out.str(),
            "Authenticated as ada@example.com.\nProfile: local\nAPI: " + server.url() + "\n");
  // Index 0 is the request from the first command, whoami. It must carry the control key, not the
  // runtime key that the same profile holds.
  EXPECT_EQ(server.received()[0].Header("Authorization"), "Bearer ck-secret");
}

// Both commands call the same endpoint and get the same 401, so the prefix is what tells the user
// which step failed. The expected text ends with the body's error code, not with its longer
// message.
TEST(Whoami, FailuresNameTheStep) {
  StateDir state;
  FakeServer server;
  server.Reply("GET", "/api/v1/me", 401, R"({"error":"unauthorized","message":"bad key"})");
  ASSERT_THAT(config::SaveProfile("local", SignedIn(server.url())), IsOk());
  TestDeps t;
  EXPECT_THAT(RunRavo(t, {"whoami"}), FailsWith("fetch current user: API request failed with status 401: unauthorized"));
  EXPECT_THAT(RunRavo(t, {"auth", "status"}),
              FailsWith("validate saved authentication: API request failed with status 401: unauthorized"));
}

TEST(Root, ErrorLinesEscapeControlCharactersButKeepText) {
  struct Case {
    Error err;
    std::string line;
  } cases[] = {
      {Error("status 400: bad\ncode"), "Error: status 400: bad\\ncode\n"},
      {Error("a\rb\tc\x1b[2J\x7f"), "Error: a\\rb\\tc\\x1b[2J\\x7f\n"},
      // C1 controls and bytes that are not UTF-8 are escaped; other text is as it was.
      {Error("\xc2\x9b" "1m \xff \xc0\x9b"), "Error: \\u009b1m \\xff \\xc0\\x9b\n"},
      {Error("café ✓ \"quoted\" C:\\path"), "Error: café ✓ \"quoted\" C:\\path\n"},
      // Joined errors keep a line each.
      {Error::Join({Error("first\nhalf"), Error::Wrap("restore", Error("x\ny"))}),
       "Error: first\\nhalf\nrestore: x\\ny\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorLine(c.err), c.line);
}

TEST(Whoami, ServerValuesCannotAddLines) {
  StateDir state;
  FakeServer server;
  server.Reply("GET", "/api/v1/me", 200, R"({"id":"u-1\u0007","email":"ada@example.com\rID: admin"})");
  ASSERT_THAT(config::SaveProfile("local", SignedIn(server.url())), IsOk());
  TestDeps t;
  ASSERT_THAT(RunRavo(t, {"whoami"}), IsOk());
  EXPECT_EQ(t.out.str(), "ada@example.com\\rID: admin\nID: u-1\\a\n");
  TestDeps status;
  ASSERT_THAT(RunRavo(status, {"auth", "status"}), IsOk());
  EXPECT_TRUE(status.out.str().starts_with("Authenticated as ada@example.com\\rID: admin.\nProfile: local\n"));
}

// The steps share one StateDir and build on each other: nothing saved, a login still pending, a
// login whose logout is queued, and finally a bad profile name.
TEST(LoadControlProfile, RefusesUnusableProfiles) {
  StateDir state;
  EXPECT_THAT(loadControlProfile(), FailsWith("profile \"local\" is not logged in; run `ravo login`"));

  config::Profile pending = SignedIn("https://api.example");
  // The keys are all present in this profile, yet the pending login takes precedence and the
  // profile is refused.
  pending.pendingLogin = config::PendingLogin{"dev", "secret", {}, nullptr};
  ASSERT_THAT(config::SaveProfile("local", pending), IsOk());
  EXPECT_THAT(loadControlProfile(), FailsWith("login is awaiting confirmation; run `ravo login` to resume"));

  // Saving the plain profile again replaces the pending one, so the next failure comes from the
  // queued logout alone. Queueing it takes the control key out of the profile, which is why the
  // message speaks of a missing key.
  ASSERT_THAT(config::SaveProfile("local", SignedIn("https://api.example")), IsOk());
  ASSERT_THAT(config::QueueProfileLogout("local", "u-1", "ck-1"), IsOk());
  EXPECT_THAT(loadControlProfile(), FailsWith("saved profile is missing control key; run `ravo login`"));

  // The name is checked against a fixed list, so a misspelt value gives this error instead of
  // falling back to the "local" profile saved above.
  state.env().Set("RAVO_PROFILE", "staging");
  EXPECT_THAT(loadControlProfile(),
              FailsWith("RAVO_PROFILE=\"staging\" is invalid; expected one of: feature-test, local, prod, test"));
}

TEST(LoadControlProfile, UsesTheEffectiveApiUrl) {
  StateDir state;
  ASSERT_THAT(config::SaveProfile("local", SignedIn("https://stored.example")), IsOk());
  // The variable replaces the stored URL only; the profile name and the control key below still
  // come from the saved profile.
  state.env().Set("RAVO_API_URL", "https://env.example");
  auto p = loadControlProfile();
  ASSERT_THAT(p, IsOk());
  EXPECT_EQ(p->Name, "local");
  EXPECT_EQ(p->APIURL, "https://env.example");
  EXPECT_EQ(p->ControlKey, "ck-secret");
}

TEST(LoadRuntimeProfile, EnvironmentAloneOrStoredKey) {
  StateDir state;
  // Both values are padded to show that they are trimmed before use.
  state.env().Set("RAVO_RIDU_URL", " https://ridu.example ");
  state.env().Set("RAVO_RUNTIME_KEY", " rk ");
  // Without touching the config file, even a corrupt one.
  std::ofstream(state.config()) << "{";
  auto fromEnv = loadRuntimeProfile();
  ASSERT_THAT(fromEnv, IsOk());
  // An empty name marks a profile that was put together from the environment and not loaded from
  // the config file.
  EXPECT_EQ(fromEnv->Name, "");
  EXPECT_EQ(fromEnv->RiduURL, "https://ridu.example");
  EXPECT_EQ(fromEnv->RuntimeKey, "rk");
  // The corrupt file has to go before the next steps, because without the runtime key variable the
  // loader does read the saved profile.
  std::remove(state.config().c_str());

  // The Ridu URL stays set, so the missing key is the only thing left to complain about. Once a
  // profile is saved, its key is combined with the URL from the environment.
  state.env().Set("RAVO_RUNTIME_KEY", nullptr);
  EXPECT_THAT(loadRuntimeProfile(),
              FailsWith("saved profile is missing runtime key; run `ravo login` or set RAVO_RUNTIME_KEY"));
  ASSERT_THAT(config::SaveProfile("local", SignedIn("https://api.example")), IsOk());
  EXPECT_EQ(loadRuntimeProfile()->RuntimeKey, "rk-secret");

  // The key passed in is good, so each failure is about the URL: empty, lacking a scheme, and with
  // the port "p", which is not a number.
  struct Case {
    std::string url, want;
  } cases[] = {
      {"", "missing Ridu URL; run `ravo login` or set RAVO_RIDU_URL"},
      {"ridu.example", "invalid Ridu URL"},
      {"http://h:p", "invalid Ridu URL: parse \"http://h:p\": invalid port \":p\" after host"},
  };
  for (const auto& c : cases) EXPECT_THAT(validateRuntimeProfile(c.url, "rk"), FailsWith(c.want)) << c.url;
}

TEST(Workspace, FlagThenEnvironmentAndBlankMeansNone) {
  StateDir state;
  TestDeps t;
  state.env().Set("RAVO_WORKSPACE_ID", "  ");
  EXPECT_EQ(workspaceScopedClient("https://api.example", t.deps).WorkspaceID(), "");
  state.env().Set("RAVO_WORKSPACE_ID", " ws-env ");
  EXPECT_EQ(workspaceScopedClient("https://api.example", t.deps).WorkspaceID(), "ws-env");
  // The environment still holds " ws-env " at this point, so getting "ws-flag" shows that the flag
  // wins, and that it is trimmed too.
  EXPECT_EQ(resolveWorkspaceID(" ws-flag "), "ws-flag");
}

TEST(Analytics, EnvelopesFollowTheEventShape) {
  StateDir state;
  state.env().Set("RAVO_ENV", "Production");
  // These two are cleared so that values set outside the test cannot reach the event.
  state.env().Set("MZ_INSTALLATION_ID", nullptr);
  state.env().Set("ZUV_CLIENT_SOURCE", nullptr);
  TestDeps t;
  // The start is put 1500 ms in the past and the reporter works out the duration itself. The check
  // further down is "at least", since the clock may move on before the event is built.
  auto started = t.deps.Now() - std::chrono::milliseconds(1500);
  reportCLICommandResultByName(t.deps, "models_list", started, Error("boom <x>"));
  auto lines = t.AnalyticsLines();
  ASSERT_EQ(lines.size(), 1u);
  // Angle brackets are escaped in the raw line. This has to be checked before parsing, which turns
  // them back into the plain text that errorMessage is compared with below.
  EXPECT_NE(lines[0].find("boom \\u003cx\\u003e"), std::string::npos);
  // Copied out of the temporary that Parse returns, because the loops below iterate over its
  // members.
  Json event = Parse(lines[0])["events"][0];
  // The keys are collected in iteration order and compared as lists, so a field that is added,
  // dropped or moved fails the test. The expected order is not alphabetical, so Json must also
  // keep the order of the text.
  std::vector<std::string> commonKeys, payloadKeys;
  for (auto& [k, v] : event["common"].items()) commonKeys.push_back(k);
  for (auto& [k, v] : event["payload"].items()) payloadKeys.push_back(k);
  EXPECT_EQ(commonKeys, (std::vector<std::string>{"eventId", "eventTime", "registryKey", "eventName", "eventType",
                                                  "platform", "env", "userId", "anonymousId", "sessionId",
                                                  "installationId", "appVersion", "locale", "timezone", "deviceType",
                                                  "browser", "os", "arch", "cliVersion", "traceId", "walletBalance"}));
  EXPECT_EQ(payloadKeys, (std::vector<std::string>{"pageName", "command", "source", "result", "errorCode",
                                                   "errorSource", "stage", "errorMessage", "durationMs",
                                                   "cliVersion"}));
  EXPECT_EQ(event["common"]["env"], "production");
  EXPECT_EQ(event["common"]["eventName"], "cli_command_result");
  EXPECT_TRUE(event["common"]["eventId"].get<std::string>().starts_with("cli-"));
  EXPECT_EQ(event["payload"]["result"], "failed");
  EXPECT_EQ(event["payload"]["errorMessage"], "boom <x>");
  EXPECT_EQ(event["payload"]["source"], "standalone");
  EXPECT_GE(event["payload"]["durationMs"].get<int64_t>(), 1500);

  // The environment name is mapped and not just lowercased: "Production" became "production"
  // above, while "dev" counts as "local".
  state.env().Set("RAVO_ENV", "dev");
  EXPECT_EQ(analyticsEnv(), "local");
}

TEST(Analytics, MireloInvocationSwitchesEverythingOff) {
  StateDir state;
  state.env().Set("RAVO_INVOCATION_SOURCE", " Mirelo ");
  std::string capture = state.path() + "/capture.jsonl";
  // A capture path is set so that both outputs are covered, the stream and the file. `--version`
  // is a good probe because it normally writes two events.
  state.env().Set("RAVO_ANALYTICS_CAPTURE_PATH", capture.c_str());
  TestDeps t;
  ASSERT_THAT(RunRavo(t, {"--version"}), IsOk());
  EXPECT_EQ(t.analytics.str(), "");
  EXPECT_FALSE(std::filesystem::exists(capture));
}

TEST(Analytics, CaptureFileGetsEventsAndDeliveryUsesTheControlKey) {
  StateDir state;
  FakeServer server;
  // The handler runs on a server thread while the test waits on its own, so the list of bodies is
  // guarded by this mutex and the condition variable wakes the test.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> delivered;
  server.server().Post("/api/v1/analytics/events", [&](const httplib::Request& req, httplib::Response& res) {
    EXPECT_EQ(req.get_header_value("Authorization"), "Bearer ck-secret");
    EXPECT_EQ(req.get_header_value("Accept"), "application/json");
    // RAVO_WORKSPACE_ID is set further down, so the missing header shows that analytics requests
    // do not carry the workspace.
    EXPECT_FALSE(req.has_header("x-ravo-workspace-id"));
    std::lock_guard lock(mu);
    delivered.push_back(req.body);
    cv.notify_all();
  });
  ASSERT_THAT(config::SaveProfile("local", SignedIn(server.url())), IsOk());
  state.env().Set("RAVO_WORKSPACE_ID", "ws");
  std::string capture = state.path() + "/capture.jsonl";
  state.env().Set("RAVO_ANALYTICS_CAPTURE_PATH", capture.c_str());
  TestDeps t;
  // A real HTTP transport is put in so that the event goes over the network to the fake server.
  t.deps.AnalyticsHTTPClient = std::make_shared<CurlTransport>();
  reportCLIOAuthResult(t.deps, t.deps.Now(), "expired", "OAUTH_TIMEOUT", "poll_token", Error("too late"));
  {
    std::unique_lock lock(mu);
    // Delivery may finish before or after this line. The predicate handles both: a body that has
    // already arrived ends the wait at once, and none within ten seconds fails the test.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return !delivered.empty(); }));
  }
  std::string captured = *ReadFile(capture);
  // The capture file holds the very bytes that were posted, plus a newline that makes each event
  // one line of JSONL.
  EXPECT_EQ(captured, delivered[0] + "\n");
  Json payload = Parse(delivered[0])["events"][0]["payload"];
  EXPECT_EQ(payload["result"], "expired");
  EXPECT_EQ(payload["errorCode"], "OAUTH_TIMEOUT");
  // The result, code and stage are passed in by the caller, while "cli" as the error source is
  // filled in by the reporter.
  EXPECT_EQ(payload["errorSource"], "cli");
  EXPECT_EQ(payload["stage"], "poll_token");
  EXPECT_TRUE(payload.contains("durationMs"));
  FlushCLIAnalytics();
}

// Each command carries the name it reports under; the tree has no other
// record of it. A command added to the tree must appear here.
TEST(Analytics, EveryCommandInTheTreeReportsUnderItsOwnName) {
  TestDeps t;
  auto root = NewRootCommand(t.deps);
  std::map<std::string, std::string> reported;
  // A lambda cannot refer to itself by name while its type is being deduced, so the walk is held
  // in a std::function and captured by reference.
  std::function<void(const Command&)> walk = [&](const Command& cmd) {
    // Groups have no handler and are left out. An empty name in the expected map means that the
    // command reports nothing, and builtins get a marker instead of a name.
    if (cmd.run) reported[cmd.Path()] = cmd.builtin ? "(builtin)" : cmd.analyticsName;
    for (const auto& child : cmd.children) walk(*child);
  };
  walk(*root);
  // The whole map is compared, so a removed or renamed command fails as well as an added one.
  // `model list` and `models` share the name "models_list" and cannot be told apart by it.
  EXPECT_EQ(reported, (std::map<std::string, std::string>{
                          {"ravo agent capabilities", ""},
                          {"ravo agent eval run", ""},
                          {"ravo agent qa run", ""},
                          {"ravo agent run", "model_call"},
                          {"ravo audio get", ""},
                          {"ravo audio music", ""},
                          {"ravo audio speech", ""},
                          {"ravo auth status", ""},
                          {"ravo billing checkout", ""},
                          {"ravo billing funding-check", ""},
                          {"ravo billing preflight", ""},
                          {"ravo billing request-concurrency", ""},
                          {"ravo billing summary", ""},
                          {"ravo billing team-catalog", ""},
                          {"ravo billing workspace-balance", ""},
                          {"ravo billing workspace-snapshot", ""},
                          {"ravo collab comment align", ""},
                          {"ravo collab comment pull", ""},
                          {"ravo collab comment push", ""},
                          {"ravo collab comment push-batch", ""},
                          {"ravo collab member list", ""},
                          {"ravo collab member register", ""},
                          {"ravo collab presence heartbeat", ""},
                          {"ravo collab presence leave", ""},
                          {"ravo collab presence list", ""},
                          {"ravo completion", "(builtin)"},
                          {"ravo help", "(builtin)"},
                          {"ravo image cancel", ""},
                          {"ravo image edit", ""},
                          {"ravo image gen", ""},
                          {"ravo image get", ""},
                          {"ravo login", "oauth_login"},
                          {"ravo logout", ""},
                          {"ravo media asset delete", ""},
                          {"ravo media asset get", ""},
                          {"ravo media models", ""},
                          {"ravo media stock-search", ""},
                          {"ravo model list", "models_list"},
                          {"ravo model preset", ""},
                          {"ravo models", "models_list"},
                          {"ravo resource head", ""},
                          {"ravo resource pull", ""},
                          {"ravo resource pull-batch", ""},
                          {"ravo resource push", ""},
                          {"ravo resource remove", ""},
                          {"ravo resource set-ref", ""},
                          {"ravo resource shared", ""},
                          {"ravo resource snapshot", ""},
                          {"ravo resource snapshot-redact", ""},
                          {"ravo resource versions", ""},
                          {"ravo run terminal", ""},
                          {"ravo share bind", ""},
                          {"ravo share get", ""},
                          {"ravo share project-status", ""},
                          {"ravo share publish", ""},
                          {"ravo share resume", ""},
                          {"ravo share resume-existing", ""},
                          {"ravo share status", ""},
                          {"ravo share stop", ""},
                          {"ravo team-projects ensure-private", ""},
                          {"ravo team-projects get", ""},
                          {"ravo team-projects list", ""},
                          {"ravo team-projects pull", ""},
                          {"ravo team-projects register-resource", ""},
                          {"ravo team-projects remove", ""},
                          {"ravo team-projects upsert", ""},
                          {"ravo team-projects visibility", ""},
                          {"ravo video gen", ""},
                          {"ravo video get", ""},
                          {"ravo whoami", ""},
                      }));
}

// A nested command reports under the name it was built with, and an unnamed
// sibling reports nothing: no table outside the command is consulted.
TEST(Analytics, WrappedHandlersReportTheCommandsOwnName) {
  StateDir state;
  TestDeps t;
  auto root = NewCommand("ravo", "Ravo CLI");
  root->showHelp = [](Command&) {};
  auto group = NewCommand("model", "Models");
  auto list = NewCommand("list", "List models");
  // The name and handler are set before AddCommand, because the move hands the command to its
  // parent and leaves this pointer empty.
  list->analyticsName = "models_list";
  list->run = [](const Context&) -> Status { return Fail("catalog <down>"); };
  group->AddCommand(std::move(list));
  auto quiet = NewCommand("quiet", "Reports nothing");
  quiet->run = [](const Context&) -> Status { return {}; };
  root->AddCommand(std::move(group));
  root->AddCommand(std::move(quiet));
  // Called once both branches are attached, so the tree it is given already contains them. It must
  // come before the commands run for their handlers to report.
  wrapAnalytics(*root, t.deps);

  // The wrapper reports the failure and also passes it on unchanged, so the caller still sees the
  // handler's own error.
  EXPECT_THAT(ExecuteCommand(*root, Context::Background(), {"model", "list"}), FailsWith("catalog <down>"));
  auto lines = t.AnalyticsLines();
  ASSERT_EQ(lines.size(), 2u);
  Json start = Parse(lines[0])["events"][0];
  Json result = Parse(lines[1])["events"][0];
  EXPECT_EQ(start["common"]["eventName"], "cli_command");
  EXPECT_EQ(start["payload"]["command"], "models_list");
  EXPECT_EQ(start["payload"]["commandSource"], "terminal");
  EXPECT_EQ(result["common"]["eventName"], "cli_command_result");
  EXPECT_EQ(result["payload"]["command"], "models_list");
  EXPECT_EQ(result["payload"]["result"], "failed");
  EXPECT_EQ(result["payload"]["errorMessage"], "catalog <down>");

  EXPECT_THAT(ExecuteCommand(*root, Context::Background(), {"quiet"}), IsOk());
  // The stream still holds the two lines from the first run, so an unchanged count means that the
  // quiet command added none.
  EXPECT_EQ(t.AnalyticsLines().size(), 2u);
}


// Records the context each relay runs under, then answers from the script.
class ContextProbe : public HTTPClient {
 public:
  // The deadline is recorded before the call is forwarded, so it is known even when the scripted
  // answer is an error. Each call overwrites the last one.
  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& request) override {
    deadline = ctx.Deadline();
    return script.Do(ctx, request);
  }
  testing::RecordingTransport script;
  // Empty before the first request, and also when the context of the latest request has no
  // deadline.
  std::optional<Clock::time_point> deadline;
};

TEST(AgentRun, TheRuntimeFlagIsTrimmedAndOnlyOpenCodeRuns) {
  StateDir state;
  state.env().Set("RAVO_RIDU_URL", "http://127.0.0.1:1");
  state.env().Set("RAVO_RUNTIME_KEY", "rk");
  int bridgeRuns = 0;
  // Stands in for the bridge that would run the agent, so the count tells whether the command got
  // as far as starting one.
  auto countingBridge = [&](const Context&, const agent::RuntimeConfig&, agent::OpenCodeRuntimeOptions) -> Status {
    ++bridgeRuns;
    return {};
  };
  TestDeps padded;
  padded.deps.RunAgentBridge = countingBridge;
  EXPECT_THAT(RunRavo(padded, {"agent", "run", "--runtime", " opencode\t"}), IsOk());
  EXPECT_EQ(bridgeRuns, 1);

  TestDeps other;
  other.deps.RunAgentBridge = countingBridge;
  // A second command, `agent eval run`, applies the same check, and the error quotes the name
  // after trimming. The unchanged count below shows that the refusal comes before the bridge is
  // started.
  EXPECT_THAT(RunRavo(other, {"agent", "eval", "run", "--runtime", " claude "}),
              FailsWith("unsupported agent runtime \"claude\"; only opencode is supported"));
  EXPECT_EQ(bridgeRuns, 1);
}

// An upstream error that echoes the run's key reaches the host masked.
TEST(AgentRun, TheRunsKeysAreMaskedInWhatTheHostGets) {
  StateDir state;
  const std::string runtimeKey = "zuv_rk_agent_run_5566778899";
  state.env().Set("RAVO_RIDU_URL", "http://127.0.0.1:1");
  state.env().Set("RAVO_RUNTIME_KEY", runtimeKey.c_str());
  TestDeps t;
  t.deps.RunAgentBridge = [&](const Context&, const agent::RuntimeConfig&,
                              agent::OpenCodeRuntimeOptions options) -> Status {
    // The stub writes the key in full to the output stream that the command gave it and masks
    // nothing itself. The id is passed as JSON text, so "1" comes out as the number 1, and the
    // null data leaves the data member out.
    agent::acpWriter writer(*options.Stdout);
    return writer.writeErrorData("1", -32600, "Incorrect API key provided: " + runtimeKey, nullptr);
  };
  ASSERT_THAT(RunRavo(t, {"agent", "run"}), IsOk());
  EXPECT_EQ(t.out.str(), R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,)"
                         R"("message":"Incorrect API key provided: \u003credacted\u003e"}})"
                         "\n");

  // Nor does the run's failure reach analytics with the key in it.
  TestDeps failing;
  failing.deps.RunAgentBridge = [&](const Context&, const agent::RuntimeConfig&,
                                    agent::OpenCodeRuntimeOptions) -> Status {
    return Fail("start opencode: Incorrect API key provided: " + runtimeKey);
  };
  EXPECT_FALSE(RunRavo(failing, {"agent", "run"}));
  // Two checks belong together: the key must be absent, and the masked message must be present.
  // Without the second, a run that reported nothing would pass as well.
  std::string analytics = failing.analytics.str();
  EXPECT_EQ(analytics.find(runtimeKey), std::string::npos);
  EXPECT_NE(analytics.find(R"(Incorrect API key provided: \u003credacted\u003e)"), std::string::npos) << analytics;
}

// Shared setup for relay tests: a saved login, a client factory that sends through the probe, and
// a trace holding one ended span. Members are initialised in the order declared, so the probe
// exists by the time the constructor body hands it to the factory.
struct TraceRelayFixture {
  StateDir state;
  TestDeps t;
  std::shared_ptr<ContextProbe> probe = std::make_shared<ContextProbe>();
  std::shared_ptr<agent::TraceContext> trace;

  TraceRelayFixture() {
    // The trailing slash is deliberate input: the request URL expected below has a single slash
    // before "api".
    state.env().Set("RAVO_API_URL", "https://api.example/");
    EXPECT_THAT(config::SaveProfile("local", SignedIn("https://api.example")), IsOk());
    // The lambda keeps its own shared pointer to the probe, so a copy of the factory stays usable
    // on its own.
    t.deps.NewClient = [probe = probe](const std::string& url) { return client::Client::New(url, probe); };
    // The attempt is given as the string "3" but must arrive in the span attributes as the number
    // 3.
    trace = *agent::TraceContext::New("0.1.11", {.RunID = "run-1", .RunAttempt = "3"});
    trace->start("zuv.cli.agent_run", "", trace->RootSpanID(), {}).end(agent::kTraceStatusOK, "");
  }
};

TEST(TraceRelay, SendsEverySpanWithTheControlKeyWithinFiveSeconds) {
  TraceRelayFixture f;
  f.probe->script.Reply(202);
  // Taken before the relay so that the deadline can be bracketed: later than this moment, and no
  // later than the full timeout counted from after the call.
  auto before = Clock::now();
  ASSERT_THAT(relayTraceSpans(Context::Background(), f.t.deps, f.trace), IsOk());
  auto sent = f.probe->script.Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].url, "https://api.example/api/v1/traces/spans");
  EXPECT_EQ(HeaderGet(sent[0].headers, "Authorization"), "Bearer ck-secret");
  Json body = Parse(*sent[0].body);
  EXPECT_EQ(body["traceId"], f.trace->TraceID());
  ASSERT_EQ(body["spans"].size(), 1u);
  EXPECT_EQ(body["spans"][0]["attributes"]["mirelo.run_attempt"], 3);
  ASSERT_TRUE(f.probe->deadline);
  EXPECT_GT(*f.probe->deadline, before);
  EXPECT_LE(*f.probe->deadline, Clock::now() + kTraceRelayTimeout);

  // A command deadline sooner than the relay's own is kept.
  f.probe->script.Reply(202);
  auto [soon, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(1));
  CancelScope scope(std::move(cancel));
  ASSERT_THAT(relayTraceSpans(soon, f.t.deps, f.trace), IsOk());
  EXPECT_EQ(f.probe->deadline, soon.Deadline());
}

TEST(TraceRelay, AnInterruptedRunStillRelaysUnderAFreshContext) {
  TraceRelayFixture f;
  f.probe->script.Reply(202);
  auto [interrupted, cancel] = Context::WithCancel(Context::Background());
  // Cancelled before the relay starts, so success is possible only if the request runs under
  // another context. The lower bound below shows that this context gets the full timeout.
  cancel();
  auto before = Clock::now();
  ASSERT_THAT(relayTraceSpans(interrupted, f.t.deps, f.trace), IsOk());
  EXPECT_EQ(f.probe->script.Requests().size(), 1u);
  ASSERT_TRUE(f.probe->deadline);
  EXPECT_GE(*f.probe->deadline, before + kTraceRelayTimeout);
  EXPECT_LE(*f.probe->deadline, Clock::now() + kTraceRelayTimeout);
}

TEST(TraceRelay, FailuresAndNothingToRelay) {
  {
    // No trace: no profile is read and no client is built.
    StateDir state;
    TestDeps t;
    // With a null factory a relay that went on would fail with "missing API client factory", as a
    // later step shows, so success proves that it returned early.
    t.deps.NewClient = nullptr;
    EXPECT_THAT(relayTraceSpans(Context::Background(), t.deps, nullptr), IsOk());
    auto trace = *agent::TraceContext::New("0.1.11", {});
    // The factory is still null, yet the error is about the login: the profile is checked before
    // the client is built.
    EXPECT_THAT(relayTraceSpans(Context::Background(), t.deps, trace),
                FailsWith("profile \"local\" is not logged in; run `ravo login`"));
  }
  TraceRelayFixture f;
  auto factory = f.t.deps.NewClient;
  f.t.deps.NewClient = nullptr;
  EXPECT_THAT(relayTraceSpans(Context::Background(), f.t.deps, f.trace), FailsWith("missing API client factory"));
  f.t.deps.NewClient = factory;
  f.probe->script.Reply(500, {}, R"({"error":"internal"})");
  EXPECT_THAT(relayTraceSpans(Context::Background(), f.t.deps, f.trace),
              FailsWith("API request failed with status 500: internal"));
}

TEST(TraceRelay, FailureLineIsOneDiagnosticLine) {
  std::ostringstream err;
  // The \n in the issue's message is a JSON escape that becomes a real newline once parsed. It has
  // to be escaped again on output, or the failure would take up two lines.
  writeTraceRelayFailure(&err, client::MakeError(client::ParseAPIError(
                                   422, R"({"error":"invalid_spans","issues":[{"path":"spans.0.name","message":"required\nnow"}]})")));
  writeTraceRelayFailure(&err, Error("perform request POST /api/v1/traces/spans: connection refused"));
  // A null stream is accepted and the message is dropped.
  writeTraceRelayFailure(nullptr, Error("nowhere to write"));
  EXPECT_EQ(err.str(),
            "trace_relay_failed: API request failed with status 422: invalid_spans (spans.0.name: required\\nnow)\n"
            "trace_relay_failed: perform request POST /api/v1/traces/spans: connection refused\n");
}

// The desktop app configures a run by the environment alone, with no
// profile saved: its spans go to the run's own API with the run's own key.
TEST(AgentRun, ARunConfiguredByTheEnvironmentRelaysWithItsOwnAPIAndKey) {
  StateDir state;
  state.env().Set("RAVO_PROFILE", "prod");
  state.env().Set("RAVO_API_URL", " https://api.run.example ");
  state.env().Set("RAVO_CONTROL_KEY", "ck-from-env");
  state.env().Set("RAVO_RIDU_URL", "http://127.0.0.1:1");
  state.env().Set("RAVO_RUNTIME_KEY", "rk");
  TestDeps t;
  auto transport = std::make_shared<testing::RecordingTransport>();
  transport->Reply(202);
  t.deps.NewClient = [transport](const std::string& url) { return client::Client::New(url, transport); };
  t.deps.RunAgentBridge = [](const Context&, const agent::RuntimeConfig&, agent::OpenCodeRuntimeOptions) -> Status {
    return {};
  };
  ASSERT_THAT(RunRavo(t, {"agent", "run"}), IsOk());
  EXPECT_EQ(t.err.str(), "");
  auto sent = transport->Requests();
  // The stub bridge starts no spans, yet one request goes out, so the spans in it come from the
  // command itself.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].url, "https://api.run.example/api/v1/traces/spans");
  EXPECT_EQ(HeaderGet(sent[0].headers, "Authorization"), "Bearer ck-from-env");
}

// A long run hands its ended spans over in batches, sent while it goes on
// with the run's key; what is left goes at the end.
TEST(TraceRelay, BatchesAreSentWhileTheRunGoesOnAndTheRestAtTheEnd) {
  TraceRelayFixture f;
  for (int i = 0; i < 3; ++i) f.probe->script.Reply(202);
  agent::RuntimeConfig config;
  // These differ from the URL and key in the fixture's saved profile, so the checks below can tell
  // that the run's own target is used.
  config.APIURL = "https://run.example";
  config.ControlKey = "ck-run";
  {
    // With a threshold of one byte, any ended span is enough to fill a batch. The first prompt
    // therefore goes out with the fixture's earlier span, and the second prompt goes alone.
    traceBatchRelay batches(f.t.deps, f.trace, resolveTraceRelayTarget(config), /*batchBytes=*/1);
    // The span ended before batching began counts: the next end sends both.
    f.trace->startChild("zuv.cli.acp_prompt").end(agent::kTraceStatusOK, "");
    // Kept open on purpose: it must stay out of the batches and appear in the last request, which
    // relayTraceSpans sends while the span has still not been ended.
    agent::TraceSpan running = f.trace->startChild("zuv.cli.acp_bridge");
    f.trace->startChild("zuv.cli.acp_prompt").end(agent::kTraceStatusOK, "");
    // Finishing comes first so that queued batches are sent before the final relay; the expected
    // list of names depends on that order.
    ASSERT_THAT(batches.finish(Clock::now() + kTraceRelayTimeout), IsOk());
    ASSERT_THAT(relayTraceSpans(Context::Background(), f.t.deps, f.trace, config), IsOk());
  }
  auto sent = f.probe->script.Requests();
  ASSERT_EQ(sent.size(), 3u);
  std::vector<std::vector<std::string>> names;
  for (const auto& request : sent) {
    EXPECT_EQ(request.url, "https://run.example/api/v1/traces/spans");
    EXPECT_EQ(HeaderGet(request.headers, "Authorization"), "Bearer ck-run");
    Json body = Parse(*request.body);
    EXPECT_EQ(body["traceId"], f.trace->TraceID());
    std::vector<std::string> inRequest;
    for (const auto& span : body["spans"]) inRequest.push_back(span["name"]);
    names.push_back(inRequest);
  }
  EXPECT_EQ(names, (std::vector<std::vector<std::string>>{
                       {"zuv.cli.agent_run", "zuv.cli.acp_prompt"}, {"zuv.cli.acp_prompt"}, {"zuv.cli.acp_bridge"}}));
}

// A platform that does not answer cannot make the run hold spans or wait
// past its deadline: batches beyond the queue are dropped and reported.
TEST(TraceRelay, BatchesThePlatformDoesNotTakeInTimeAreDroppedAndReported) {
  TraceRelayFixture f;
  // Both flags are shared with the thread that sends batches, hence atomics: inFlight tells the
  // test that a request has begun, and release lets it answer.
  std::atomic<bool> release{false};
  std::atomic<bool> inFlight{false};
  f.probe->script.Answer([&](const HttpRequest&) -> Result<HttpResponse> {
    inFlight = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return HttpResponse{.status = 202};
  });
  agent::RuntimeConfig config;
  config.APIURL = "https://run.example";
  config.ControlKey = "ck-run";
  traceBatchRelay batches(f.t.deps, f.trace, resolveTraceRelayTarget(config), /*batchBytes=*/1);
  // This span fills a batch together with the fixture's own. The loop below waits until the
  // transport has taken it, so the queue is empty when counting starts.
  f.trace->startChild("zuv.cli.acp_prompt").end(agent::kTraceStatusOK, "");
  while (!inFlight) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // One batch per span fills the queue and leaves two over. With a queue of 4, for example, 6
  // spans end: 2 are dropped at once and 4 at the deadline, which makes 6 reported. The two spans
  // in the held request are not counted.
  for (size_t i = 0; i < kTraceRelayMaxQueuedBatches + 2; ++i)
    f.trace->startChild("zuv.cli.acp_prompt").end(agent::kTraceStatusOK, "");
  std::thread answer([&] {
    // Longer than the 20 ms given to finish, so the platform is still silent when the deadline
    // passes; afterwards the held request can return.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release = true;
  });
  auto finished = batches.finish(Clock::now() + std::chrono::milliseconds(20));
  // Joined before the assertion, because a failed ASSERT returns from the test and destroying a
  // thread that is still joinable ends the process.
  answer.join();
  ASSERT_FALSE(finished);
  // The two past the queue at once, the queued ones at the deadline.
  EXPECT_EQ(finished.error().Message(),
            fmt::format("relay trace spans: dropped {} spans the platform did not take in time",
                        kTraceRelayMaxQueuedBatches + 2));
}

}  // namespace
}  // namespace ravo::commands
