/*
 * Runs the sign-in command in process against a scripted HTTP server and checks the printed text,
 * the stored profiles, the analytics and the requests that arrived. FakeDeviceServer plays the
 * sign-in endpoints: a test queues answers per route with Script, and a route with nothing queued
 * gives an answer that lets the sign-in succeed. UseServer must run before Login, because it puts
 * the server's address in the environment the command reads. Profiles and queued revocations sit
 * in the fixture's state directory, so a second Login in one test starts from what the first left
 * behind.
 */
#include <gtest/gtest.h>

#include <deque>

#include "commands/root.h"
#include "commands/signin.h"
#include "config/config.h"
#include "support/error_matchers.h"
#include "support/fake_server.h"
#include "support/test_deps.h"
#include "support/test_env.h"

namespace ravo::commands {
namespace {

using ravo::testing::FailsWith;
using ravo::testing::FailsWithCode;
using ravo::testing::FakeServer;
using ravo::testing::IsOk;
using ravo::testing::StateDir;
using ravo::testing::TestDeps;

// One scripted response. The body is sent as it stands, so a test can also queue text that is not
// JSON, such as the 502 page in the polling test.
struct Answer {
  int status;
  std::string body;
};

// The sign-in endpoints, answering from per-route scripts; an empty script
// gives the happy answer.
class FakeDeviceServer {
 public:
  // The handlers keep this and run later, when a request comes in, so the object must stay where
  // it was built; the mutex member already rules out copying and moving.
  explicit FakeDeviceServer(bool completionReceipt = true, int64_t pollIntervalSeconds = 2) {
    auto& s = server_.server();
    // Both constructor arguments are gone by the time the handler runs, so they are captured by
    // copy; this is still needed to reach the scripts.
    s.Post("/api/v1/cli/device-authorizations", [=, this](const httplib::Request&, httplib::Response& res) {
      Json body = Json::object({{"capabilities", {{"completionReceipt", completionReceipt}}},
                                {"deviceId", "dev-1"},
                                {"userCode", "WXYZ-1234"},
                                {"deviceSecret", "ds-secret"},
                                {"activationUrl", "https://zuv.example/activate?code=WXYZ-1234"},
                                {"pollIntervalSeconds", pollIntervalSeconds},
                                {"status", "pending"},
                                {"expiresAt", "2999-01-01T00:00:00Z"}});
      Respond(res, "create", {201, body.dump()});
    });
    // One name serves as path ending, script key and argument of Default, so the three stay in
    // step. Capturing the pointer is enough, because it refers to a string literal that lives as
    // long as the program.
    for (const char* action : {"token", "complete", "cancel"}) {
      s.Post(std::string("/api/v1/cli/device-authorizations/dev-1/") + action,
             [this, action](const httplib::Request&, httplib::Response& res) { Respond(res, action, Default(action)); });
    }
    s.Post("/api/v1/cli/logout", [this](const httplib::Request&, httplib::Response& res) {
      Respond(res, "logout", {200, R"({"revoked":true})"});
    });
  }

  // Chooses the fallback by route when the request arrives. Cancel is the one registered action
  // without a branch, and gets an empty object with status 200.
  Answer Default(const std::string& action) {
    if (action == "token") return {200, Approved()};
    if (action == "complete") return {200, R"({"status":"completed"})"};
    return {200, "{}"};
  }

  // Splices extra in just before the closing brace, so a non-empty value has to start with a
  // comma, as in ,"registrationInvite":{...}. The answer names this server as apiUrl, so later
  // calls come back here.
  std::string Approved(const std::string& extra = "") {
    return R"({"status":"approved","controlKey":"ck-new","controlKeyId":"ck-id-new","runtimeKey":"rk-new",)"
           R"("user":{"id":"u-1","email":"ada@example.com"},"apiUrl":")" +
           server_.url() + R"(","riduUrl":"")" + extra + "}";
  }

  // Appends to the route's queue. Answers left over from an earlier call are served before the new
  // ones, which matters in tests that sign in twice.
  void Script(const std::string& route, std::vector<Answer> answers) {
    std::lock_guard lock(mu_);
    for (auto& a : answers) scripts_[route].push_back(std::move(a));
  }

  // Compares the whole path, so counting /api/v1/cli/device-authorizations leaves out the token,
  // complete and cancel requests below it.
  int Count(const std::string& path) {
    int n = 0;
    for (const auto& r : server_.received()) n += r.path == path;
    return n;
  }

  std::string url() const { return server_.url(); }

 private:
  // Takes one answer off the front of the route's queue, or uses the fallback when the queue is
  // empty. Two queued answers thus cover two requests, and the third gets the happy answer.
  void Respond(httplib::Response& res, const std::string& route, Answer fallback) {
    Answer a = fallback;
    {
      std::lock_guard lock(mu_);
      auto& q = scripts_[route];
      if (!q.empty()) {
        a = q.front();
        q.pop_front();
      }
    }
    res.status = a.status;
    res.set_content(a.body, "application/json");
  }

  FakeServer server_;
  // Guards scripts_: a test adds answers on its own thread while the handlers remove them on the
  // server's threads.
  std::mutex mu_;
  std::map<std::string, std::deque<Answer>> scripts_;
};

class LoginTest : public ::testing::Test {
 protected:
  // Builds a new command tree for each run, so flags parsed in one sign-in cannot leak into the
  // next. The caller keeps t and reads output, sleeps and analytics from it afterwards.
  Status Login(TestDeps& t, std::vector<std::string> extra = {}, const Context& ctx = Context::Background()) {
    std::vector<std::string> args{"login"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto root = NewRootCommand(t.deps);
    return ExecuteCommand(*root, ctx, args);
  }
  void UseServer(const FakeDeviceServer& s) { state_.env().Set("RAVO_API_URL", s.url().c_str()); }
  // Reads the file again on each call. A missing "local" profile makes at() throw, so tests that
  // expect no profile use count() on the loaded map instead.
  config::Profile Stored() { return config::Load()->profiles.at("local"); }

  StateDir state_;
};

TEST_F(LoginTest, SignsInWithTheTwoPhaseReceipt) {
  FakeDeviceServer server;
  UseServer(server);
  // The first poll gets pending; the second finds the queue empty and gets the approval. That
  // makes one wait of 2 seconds, the interval the server announced.
  server.Script("token", {{200, R"({"status":"pending"})"}});
  TestDeps t;
  ASSERT_THAT(Login(t), IsOk()) << t.err.str();
  EXPECT_EQ(t.out.str(),
            "Open this URL to continue:\nhttps://zuv.example/activate?code=WXYZ-1234\n\nCode: WXYZ-1234\n"
            "Login successful for ada@example.com.\n");
  ASSERT_EQ(t.opened.size(), 1u);
  EXPECT_EQ(t.sleeps, std::vector<std::chrono::nanoseconds>{std::chrono::seconds(2)});
  config::Profile p = Stored();
  EXPECT_EQ(p.controlKey, "ck-new");
  EXPECT_EQ(p.controlKeyId, "ck-id-new");
  EXPECT_EQ(p.apiUrl, server.url());
  EXPECT_EQ(p.riduUrl, "http://localhost:18081");  // the effective endpoint when the answer has none
  // The pending mark has to be gone once the server has confirmed, otherwise the next sign-in
  // would try to resume this one.
  EXPECT_FALSE(p.pendingLogin);
  EXPECT_EQ(server.Count("/api/v1/cli/device-authorizations/dev-1/complete"), 1);
  EXPECT_EQ(server.Count("/api/v1/cli/device-authorizations/dev-1/cancel"), 0);
  // Start, OAuth result, command result.
  auto lines = t.AnalyticsLines();
  // Stops the test on a wrong count, because lines[1] is read next.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[1].find(R"("oauthFlow":"cli_login")"), std::string::npos);
  EXPECT_NE(lines[1].find(R"("result":"success")"), std::string::npos);
}

TEST_F(LoginTest, AnAbsurdPollIntervalIsBounded) {
  // INT64_MAX seconds do not fit in a 64-bit count of nanoseconds, which ends near 9.2 billion
  // seconds. The interval must be capped before the conversion; the expected cap is 24 hours.
  FakeDeviceServer server(true, INT64_MAX);
  UseServer(server);
  server.Script("token", {{200, R"({"status":"pending"})"}});
  TestDeps t;
  ASSERT_THAT(Login(t), IsOk()) << t.err.str();
  EXPECT_EQ(t.sleeps, std::vector<std::chrono::nanoseconds>{std::chrono::hours(24)});
}

TEST_F(LoginTest, StageLinesReportEachStepToTheHost) {
  FakeDeviceServer server;
  UseServer(server);
  const char* attempt = "0f8fad5b-d9cb-469f-a165-70867728950e";
  state_.env().Set("MIRELO_ZUV_AUTH_STAGE_FORMAT", "jsonl-v1");
  state_.env().Set("MIRELO_ZUV_AUTH_ATTEMPT_ID", attempt);
  TestDeps t;
  // A browser that cannot be opened must not end the sign-in: the user can still follow the
  // printed URL. The failure shows up as a failed stage and a warning on the error stream.
  t.deps.OpenBrowser = [](const std::string&) -> Status { return Fail("no display"); };
  ASSERT_THAT(Login(t), IsOk());
  std::vector<std::string> stages;
  std::istringstream in(t.out.str());
  // The prefix is 21 letters and underscores plus a tab, so substr(22) leaves the bare JSON
  // object.
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("MIRELO_ZUV_AUTH_STAGE\t")) stages.push_back(line.substr(22));
  // Builds the expected line as text, which also pins the order of the keys. Without a kind the
  // error_kind member is absent rather than null.
  auto stage = [&](const char* name, const char* result, const char* kind = nullptr) {
    return std::string(R"({"schema_version":1,"auth_attempt_id":")") + attempt + R"(","stage":")" + name +
           R"(","result":")" + result + "\"" + (kind ? std::string(R"(,"error_kind":")") + kind + "\"" : "") + "}";
  };
  EXPECT_EQ(stages, (std::vector<std::string>{
                        stage("attempt_started", "started"), stage("device_auth_create_result", "success"),
                        stage("activation_ready", "success"),
                        stage("browser_open_result", "failed", "browser_open_error"),
                        stage("device_authorization_result", "success"), stage("token_exchange_result", "success"),
                        stage("credential_persist_result", "success")}));
  EXPECT_EQ(t.err.str(), "Warning: could not open browser automatically: no display\n");

  // An upper-case attempt id turns the lines off.
  state_.env().Set("MIRELO_ZUV_AUTH_ATTEMPT_ID", "0F8FAD5B-D9CB-469F-A165-70867728950E");
  // Fresh deps are needed here, since the output collected in t already holds stage lines.
  TestDeps quiet;
  ASSERT_THAT(Login(quiet), IsOk());
  EXPECT_EQ(quiet.out.str().find("MIRELO_ZUV_AUTH_STAGE"), std::string::npos);
}

TEST_F(LoginTest, ToleratesThreeTransientPollFailuresInARow) {
  FakeDeviceServer server;
  UseServer(server);
  // Two failures, then a pending answer that resets the count, then three failures, then the
  // approval from the empty queue. Five failures in total pass because no more than three come in
  // a row.
  server.Script("token", {{503, "{}"}, {503, "{}"}, {200, R"({"status":"pending"})"}, {502, "<html>"}, {503, "{}"},
                          {429, "{}"}});
  TestDeps ok;
  ASSERT_THAT(Login(ok), IsOk()) << ok.err.str();

  // The fourth failure in a row ends the polling. Its body alone carries "busy", so the message
  // proves that the last answer is reported, and the three sleeps are the waits between four
  // polls.
  server.Script("token", {{503, "{}"}, {503, "{}"}, {503, "{}"}, {503, R"({"error":"busy"})"}});
  TestDeps fails;
  auto s = Login(fails);
  EXPECT_THAT(s, FailsWith("poll device authorization token: API request failed with status 503: busy"));
  EXPECT_EQ(fails.sleeps.size(), 3u);
}

TEST_F(LoginTest, TerminalStatusesFailWithTheirMessages) {
  struct Case {
    std::string status, want, analyticsResult;
  } cases[] = {
      {"expired", "device authorization expired", "expired"},
      {"consumed", "device authorization was already consumed", "failed"},
      {"cancelled", "device authorization was cancelled", "cancelled"},
      {"weird", "device authorization returned unsupported status \"weird\"", "failed"},
  };
  for (const auto& c : cases) {
    // The server is new for each case but the state directory is shared, so the final check that
    // no profile exists also guarantees the next case a clean start.
    FakeDeviceServer server;
    UseServer(server);
    server.Script("token", {{200, R"({"status":")" + c.status + "\"}"}});
    TestDeps t;
    auto s = Login(t);
    EXPECT_THAT(s, FailsWith(c.want));
    EXPECT_NE(t.analytics.str().find(R"("result":")" + c.analyticsResult + "\""), std::string::npos) << c.status;
    // The authorization is cancelled once even when the server itself reports it as expired,
    // consumed or cancelled.
    EXPECT_EQ(server.Count("/api/v1/cli/device-authorizations/dev-1/cancel"), 1);
    EXPECT_FALSE(config::Load()->profiles.count("local"));
  }
}

TEST_F(LoginTest, ConfirmationOutageKeepsThePendingLoginForResume) {
  FakeDeviceServer server;
  UseServer(server);
  // Three outages use up the confirmation attempts of one run. A fourth attempt would have found
  // the queue empty, received "completed" and let the first sign-in succeed.
  server.Script("complete", {{503, "{}"}, {503, "{}"}, {503, "{}"}});
  TestDeps first;
  auto s = Login(first);
  EXPECT_THAT(s, FailsWith("confirm saved credentials: API request failed with status 503"));
  config::Profile pending = Stored();
  ASSERT_TRUE(pending.pendingLogin);
  EXPECT_EQ(pending.pendingLogin->deviceSecret, "ds-secret");
  // A cancel here would destroy the authorization that the stored secret is kept for.
  EXPECT_EQ(server.Count("/api/v1/cli/device-authorizations/dev-1/cancel"), 0);

  TestDeps resumed;
  ASSERT_THAT(Login(resumed), IsOk()) << resumed.err.str();
  EXPECT_EQ(resumed.out.str(), "Login successful for ada@example.com.\n");  // no new URL
  // Still one create request after two runs: the second run went straight to confirming the
  // credentials saved by the first.
  EXPECT_EQ(server.Count("/api/v1/cli/device-authorizations"), 1);
  EXPECT_FALSE(Stored().pendingLogin);
  EXPECT_EQ(Stored().controlKey, "ck-new");
}

TEST_F(LoginTest, RejectedConfirmationRollsBack) {
  FakeDeviceServer server;
  UseServer(server);
  // A 200 answer with another status is a decision, not an outage, so it is final: one complete
  // request, then rollback.
  server.Script("complete", {{200, R"({"status":"refused"})"}});
  // With logout failing, the new key cannot be revoked at once and has to be queued in the config
  // file.
  server.Script("logout", {{500, "{}"}});
  TestDeps t;
  auto s = Login(t);
  EXPECT_THAT(s, FailsWith("confirm saved credentials: device completion returned \"refused\""));
  EXPECT_EQ(server.Count("/api/v1/cli/device-authorizations/dev-1/complete"), 1);  // not retried
  EXPECT_EQ(server.Count("/api/v1/cli/device-authorizations/dev-1/cancel"), 1);
  auto file = *config::Load();
  EXPECT_FALSE(file.profiles.count("local"));  // there was no previous profile
  ASSERT_EQ(file.pendingRevocations.size(), 1u);
  EXPECT_EQ(file.pendingRevocations[0].controlKey, "ck-new");
  EXPECT_EQ(t.analytics.str().find("oauth_result"), std::string::npos);
}

TEST_F(LoginTest, InvitationForAnotherDeviceIsRejectedAndCancelled) {
  FakeDeviceServer server;
  UseServer(server);
  // The account matches the approved user u-1 and the device does not, dev-9 against dev-1, so the
  // device check alone can cause the refusal.
  server.Script("token",
                {{200, server.Approved(R"(,"registrationInvite":{"accountId":"u-1","deviceAuthorizationId":"dev-9"})")}});
  TestDeps t;
  auto s = Login(t);
  EXPECT_THAT(s, FailsWith("registration invitation does not match the approved device authorization"));
  EXPECT_EQ(server.Count("/api/v1/cli/device-authorizations/dev-1/cancel"), 1);
  EXPECT_EQ(server.Count("/api/v1/cli/logout"), 0);
  EXPECT_FALSE(config::Load()->profiles.count("local"));
}

TEST_F(LoginTest, DaemonRefusalRestoresThePreviousProfileAndQueuesRevocation) {
  FakeDeviceServer server;
  UseServer(server);
  // A complete earlier sign-in of the same user, with keys that differ from the ones the server
  // hands out, so the checks below can tell old from new.
  config::Profile previous;
  previous.controlKey = "ck-old";
  previous.controlKeyId = "ck-id-old";
  previous.runtimeKey = "rk-old";
  previous.user = config::User{.id = "u-1", .email = "ada@example.com"};
  ASSERT_THAT(config::SaveProfile("local", previous), IsOk());
  server.Script("logout", {{503, "{}"}});
  // The text given to TestDeps is the daemon's reply on standard input. A line other than
  // credentials_accepted counts as a refusal.
  TestDeps t("something_else\n");
  auto s = Login(t, {"--completion-receipt", "stdin-v1"});
  EXPECT_THAT(s, FailsWith("daemon did not accept the saved credentials"));
  EXPECT_TRUE(t.out.str().starts_with("MIRELO_ZUV_AUTH_COMPLETION\tstdin-v1\n"));
  EXPECT_NE(t.out.str().find("MIRELO_ZUV_AUTH_COMPLETION\tcredentials_persisted\n"), std::string::npos);
  auto file = *config::Load();
  EXPECT_EQ(file.profiles.at("local").controlKey, "ck-old");
  EXPECT_FALSE(file.profiles.at("local").pendingLogin);
  // The queued key is the new one that was refused, not the restored one. Its server address is
  // stored with it, so that a later run knows where to revoke it.
  ASSERT_EQ(file.pendingRevocations.size(), 1u);
  EXPECT_EQ(file.pendingRevocations[0].controlKeyId, "ck-id-new");
  EXPECT_EQ(file.pendingRevocations[0].apiUrl, server.url());

  // The next sign-in drains the queue first.
  TestDeps next("credentials_accepted\n");
  ASSERT_THAT(Login(next, {"--completion-receipt", "stdin-v1"}), IsOk()) << next.err.str();
  EXPECT_TRUE(config::Load()->pendingRevocations.empty());
}

TEST_F(LoginTest, DaemonModeNeedsReceiptsAndAKnownProtocol) {
  FakeDeviceServer server(/*completionReceipt=*/false);
  UseServer(server);
  TestDeps t;
  auto s = Login(t, {"--completion-receipt", "stdin-v1"});
  EXPECT_THAT(s, FailsWith("ZUV server does not support completion receipts; upgrade the server before signing in"));
  // The protocol line is the whole output: the run stops before showing a URL that could not lead
  // to a finished sign-in.
  EXPECT_EQ(t.out.str(), "MIRELO_ZUV_AUTH_COMPLETION\tstdin-v1\n");

  TestDeps other;
  EXPECT_THAT(Login(other, {"--completion-receipt", "tcp"}), FailsWith("unsupported completion receipt protocol"));

  // Without receipts: no pending mark, no confirmation call.
  TestDeps plain;
  ASSERT_THAT(Login(plain), IsOk());
  EXPECT_FALSE(Stored().pendingLogin);
  EXPECT_EQ(server.Count("/api/v1/cli/device-authorizations/dev-1/complete"), 0);
}

TEST_F(LoginTest, CancellationDuringPollingRollsBack) {
  FakeDeviceServer server;
  UseServer(server);
  server.Script("token", {{200, R"({"status":"pending"})"}});
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  TestDeps t;
  // Cancels during the wait and returns false, as an interrupted sleep does. The init-capture
  // gives the lambda its own copy of the structured binding.
  t.deps.Sleep = [cancel = cancel](const Context&, std::chrono::nanoseconds) {
    cancel();
    return false;
  };
  auto s = Login(t, {}, ctx);
  EXPECT_THAT(s, FailsWithCode(ErrorCode::kCanceled, "context canceled"));
  // The request must still go out although ctx is already cancelled at this point.
  EXPECT_EQ(server.Count("/api/v1/cli/device-authorizations/dev-1/cancel"), 1);
  EXPECT_EQ(t.analytics.str().find("oauth_result"), std::string::npos);
}

TEST_F(LoginTest, ServerTextIsShownWithControlCharactersEscaped) {
  FakeDeviceServer server;
  UseServer(server);
  std::string approved = server.Approved();
  // 15 is the length of the address. The inserted text is JSON escapes, which parse to a real
  // carriage return and escape character; the output must show both as visible text.
  approved.replace(approved.find("ada@example.com"), 15, "ada@example.com\\r\\u001b[2J");
  server.Script("token", {{200, approved}});
  TestDeps t;
  ASSERT_THAT(Login(t), IsOk()) << t.err.str();
  EXPECT_TRUE(t.out.str().ends_with("Login successful for ada@example.com\\r\\x1b[2J.\n")) << t.out.str();
}

TEST_F(LoginTest, EmptyFlagValuesMeanNoValue) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"logout", "--expected-app-user-id=", "--json"},
       R"({"legacyCredentialNotRevoked":false,"ok":true,"revocationPending":false})" "\n"},
      {{"logout", "--expected-app-user-id", "", "--control-key-id="}, "Signed out.\n"},
      {{"logout", "--control-key-id=", "--expected-app-user-id=u-1"}, "Signed out.\n"},
  };
  // Each case signs in first, so that logout has a key to revoke. The flag is given empty with an
  // equals sign and as a separate argument, and u-1 matches the signed-in user.
  for (const auto& c : cases) {
    FakeDeviceServer server;
    UseServer(server);
    TestDeps signIn;
    ASSERT_THAT(Login(signIn), IsOk());
    TestDeps t;
    auto root = NewRootCommand(t.deps);
    ASSERT_TRUE(ExecuteCommand(*root, Context::Background(), c.args)) << c.args[1];
    EXPECT_EQ(t.out.str(), c.out) << c.args[1];
    EXPECT_EQ(server.Count("/api/v1/cli/logout"), 1) << c.args[1];
  }
  FakeDeviceServer server;
  UseServer(server);
  TestDeps t;
  ASSERT_THAT(Login(t, {"--completion-receipt="}), IsOk()) << t.err.str();
  EXPECT_FALSE(t.out.str().starts_with("MIRELO_ZUV_AUTH_COMPLETION"));
}

TEST(ActivationURL, AddsTheHostAttribution) {
  // The padded origin must be trimmed before it is compared and written.
  testing::ScopedEnv env{{"MIRELO_ZUV_ORIGIN", " mirelo "},
                         {"MIRELO_ZUV_ENTRY_ID", "e-1"},
                         {"MIRELO_ZUV_ENTRY_SOURCE", "settings_zuv_authorize"},
                         {"MIRELO_ZUV_ENTRY_AT", "2026-12-14T05:00:00.123+01:00"},
                         {"MIRELO_ZUV_DEVICE_ID", "d 1"}};
  // The result is sorted by key, and the mz_origin=x already in the URL is replaced, not repeated.
  // Values are form-encoded: the space in "d 1" becomes +, and the + of the time zone becomes %2B.
  EXPECT_EQ(activationURLWithMireloAttribution("https://zuv.example/activate?code=AB&mz_origin=x"),
            "https://zuv.example/activate?code=AB&mz_device_id=d+1&mz_entry_at=2026-12-14T05%3A00%3A00.123%2B01%3A00"
            "&mz_entry_id=e-1&mz_entry_source=settings_zuv_authorize&mz_origin=mirelo");
  // An unknown entry source drops all the entry details, device id included, and leaves the origin
  // alone.
  env.Set("MIRELO_ZUV_ENTRY_SOURCE", "somewhere_else");
  EXPECT_EQ(activationURLWithMireloAttribution("https://zuv.example/activate"),
            "https://zuv.example/activate?mz_origin=mirelo");
  // One badly escaped pair is dropped; the others and the attribution stay.
  EXPECT_EQ(activationURLWithMireloAttribution("https://zuv.example/activate?code=AB&bad=%zz&x=%41"),
            "https://zuv.example/activate?code=AB&mz_origin=mirelo&x=A");
  env.Set("MIRELO_ZUV_ORIGIN", "other");
  EXPECT_EQ(activationURLWithMireloAttribution("https://zuv.example/activate"), "https://zuv.example/activate");
}

}  // namespace
}  // namespace ravo::commands
