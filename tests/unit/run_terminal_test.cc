/*
 * Tests reporting a run's final state over real HTTP to a local server, both through the "run
 * terminal" command and through the client function ReportMireloRunTerminal. Command tests create
 * a StateDir, save a profile that points at the server, run the command, and compare the error,
 * the output and the requests received. The profile has to be saved before the run, or the command
 * stops at the missing login. TerminalPlatform plays the endpoint and guards its scripted answer
 * with a mutex, because the server's handler reads it while the test sets it. The last tests skip
 * command and profile and pass the key and report straight to the client.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "client/run_terminal.h"
#include "commands/root.h"
#include "commands/run_terminal.h"
#include "config/config.h"
#include "support/error_matchers.h"
#include "support/fake_server.h"
#include "support/test_deps.h"
#include "support/test_env.h"

namespace ravo {
namespace {

using ravo::testing::FailsWith;
using ravo::testing::FakeServer;
using ravo::testing::IsOk;
using ravo::testing::StateDir;
using ravo::testing::TestDeps;

// A regular expression for the server's router. The group takes one path segment, the run id,
// which the handler reads as matches[1].
constexpr const char* kReceiptPath = R"(/api/v1/mirelo/runs/([^/]+)/terminal)";

// A platform whose terminal endpoint answers what the test scripts; by
// default it echoes the report as a recorded receipt.
class TerminalPlatform {
 public:
  // The handler keeps a pointer to this object, so the platform must stay in place for as long as
  // the server can receive requests.
  TerminalPlatform() {
    server_.server().Post(kReceiptPath, [this](const httplib::Request& req, httplib::Response& res) {
      // Requests are handled on a server thread, so the scripted answer is read under the same
      // lock that Answer() takes to change it.
      std::lock_guard lock(mu_);
      // A scripted answer is not used up: it serves every later request until it is replaced.
      if (status_ != 0) {
        res.status = status_;
        res.set_content(body_, "application/json");
        return;
      }
      // The run id is taken from the path, while outcome and time come from the body. The receipt
      // therefore shows what the client really sent, including any rewriting of the time.
      Json report = *ParseJSON(req.body);
      Json receipt = Json::object();
      receipt["runId"] = std::string(req.matches[1]);
      receipt["outcome"] = report["outcome"];
      receipt["terminalAt"] = report["terminalAt"];
      receipt["recorded"] = true;
      res.set_content(EncodeJSON(receipt), "application/json");
    });
  }
  // Takes effect for all requests that follow. A status of 0 goes back to echoing the report.
  void Answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  FakeServer& server() { return server_; }
  std::string url() const { return server_.url(); }

 private:
  FakeServer server_;
  std::mutex mu_;
  // Zero is no HTTP status, so it can mark that nothing has been scripted.
  int status_ = 0;
  std::string body_;
};

// The control key and the runtime key differ on purpose: a check of the Authorization header then
// shows which of the two was sent.
config::Profile SignedIn(const std::string& apiUrl) {
  config::Profile p;
  p.controlKey = "ck-secret";
  p.controlKeyId = "ck-1";
  p.runtimeKey = "rk-secret";
  p.apiUrl = apiUrl;
  p.user = config::User{.id = "u-1", .email = "ada@example.com"};
  return p;
}

Status RunRavo(TestDeps& t, std::vector<std::string> args) {
  // The command tree is built anew for each call, so flag values parsed in one run can't carry
  // over into the next.
  auto root = commands::NewRootCommand(t.deps);
  return commands::ExecuteCommand(*root, Context::Background(), std::move(args));
}

// Puts the two command words in front. What follows is passed on untouched, so a row may also
// begin with a stray positional argument.
std::vector<std::string> TerminalArgs(std::vector<std::string> extra) {
  std::vector<std::string> args = {"run", "terminal"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// The profile is valid and the server would accept a report, so the arguments alone can cause
// these failures. Outcomes are matched exactly: "Failed" and "cancelled" are both refused. A time
// can fail in three ways: too many fractional digits, a wrong shape, or a right shape with an
// impossible date such as 30 February.
TEST(RunTerminal, BadArgumentsFailBeforeAnyRequest) {
  StateDir state;
  TerminalPlatform platform;
  ASSERT_THAT(config::SaveProfile("local", SignedIn(platform.url())), IsOk());
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--run-id", "  ", "--outcome", "failed", "--terminal-at", "2025-03-01T10:00:00Z"}, "runId is required"},
      {{"--run-id", "r1", "--outcome", "cancelled", "--terminal-at", "2025-03-01T10:00:00Z"},
       "--outcome must be failed or canceled"},
      {{"--run-id", "r1", "--outcome", "Failed", "--terminal-at", "2025-03-01T10:00:00Z"},
       "--outcome must be failed or canceled"},
      {{"--run-id", "r1", "--outcome", "failed", "--terminal-at="}, "--terminal-at is required"},
      // A fourth digit is refused even when it adds nothing.
      {{"--run-id", "r1", "--outcome", "failed", "--terminal-at", "2025-03-01T10:00:00.1230Z"},
       "--terminal-at must have at most millisecond precision"},
      {{"--run-id", "r1", "--outcome", "failed", "--terminal-at", "2025-03-01T10:00:00.123456789-05:30"},
       "--terminal-at must have at most millisecond precision"},
      // Lower-case "t" and "z" are read as the platform's parser reads them.
      {{"--run-id", "r1", "--outcome", "failed", "--terminal-at", "2025-03-01t10:00:00.1234z"},
       "--terminal-at must have at most millisecond precision"},
      {{"--run-id", "r1", "--outcome", "failed", "--terminal-at", "2025-03-01 10:00:00"},
       "--terminal-at must be RFC3339: parsing time \"2025-03-01 10:00:00\" as RFC 3339: invalid format"},
      {{"--run-id", "r1", "--outcome", "failed", "--terminal-at", "2025-02-30T10:00:00Z"},
       "--terminal-at must be RFC3339: parsing time \"2025-02-30T10:00:00Z\": field out of range"},
      {{"--run-id", "r1", "--outcome", "failed", "--terminal-at", "2025-03-01T10:00:00Z", "extra"},
       "terminal command accepts no positional arguments"},
      {{"extra", "--run-id", "r1", "--outcome", "failed", "--terminal-at", "2025-03-01T10:00:00Z"},
       "terminal command accepts no positional arguments"},
      {{"--run-id", "r1", "--bogus"}, "The following argument was not expected: --bogus"},
      {{"--run-id"}, "--run-id: 1 required TEXT missing"},
  };
  for (const auto& c : cases) {
    // With --json the failure is also one line on stdout; without, stdout stays empty.
    for (bool json : {true, false}) {
      std::vector<std::string> args = c.args;
      // Goes in front so that it comes before the argument that fails. The row with only --run-id
      // must still end there, with its value missing.
      if (json) args.insert(args.begin(), "--json");
      TestDeps t;
      EXPECT_THAT(RunRavo(t, TerminalArgs(args)), FailsWith(c.error)) << c.args.back();
      // All bad arguments share one code, including errors from the option parser such as an
      // unknown flag. The precise reason is only in the returned error.
      EXPECT_EQ(t.out.str(), json ? "{\"error\":\"invalid_mirelo_run_terminal_state\",\"retryable\":false}\n" : "")
          << c.args.back();
      EXPECT_EQ(t.analytics.str(), "");
    }
  }
  // Checked once after the loop, so it covers every row in both output modes.
  EXPECT_TRUE(platform.server().received().empty());
}

// The first two runs get the echoed receipt and the third a scripted one, so Answer() must not be
// called before the first two are done.
TEST(RunTerminal, RecordsTheOutcomeAndPrintsTheReceipt) {
  StateDir state;
  TerminalPlatform platform;
  ASSERT_THAT(config::SaveProfile("local", SignedIn(platform.url())), IsOk());

  // Three fractional digits are accepted; the time keeps the offset given.
  TestDeps text;
  // All three values are padded to show that they are trimmed. The time .120+02:00 comes back as
  // .12+02:00: the trailing zero is dropped, but the offset is not converted to UTC.
  ASSERT_THAT(RunRavo(text, TerminalArgs({"--run-id", " run-1 ", "--outcome", " canceled ", "--terminal-at",
                                          " 2025-03-01T10:00:00.120+02:00 "})),
              IsOk());
  EXPECT_EQ(text.out.str(), "Run run-1 recorded as canceled at 2025-03-01T10:00:00.12+02:00 (recorded=true).\n");
  EXPECT_EQ(text.err.str(), "");
  EXPECT_EQ(text.analytics.str(), "");
  // Read before the later runs, so exactly one request is expected.
  auto received = platform.server().received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].path, "/api/v1/mirelo/runs/run-1/terminal");
  // The shortened time is already in the request, so it is the client that rewrites it and not the
  // echo.
  EXPECT_EQ(received[0].body, R"({"outcome":"canceled","terminalAt":"2025-03-01T10:00:00.12+02:00"})");
  EXPECT_EQ(received[0].Header("Authorization"), "Bearer ck-secret");
  EXPECT_EQ(received[0].Header("Content-Type"), "application/json");

  // Lower-case "t" and "z" are accepted and sent in the canonical form.
  TestDeps json;
  // The flags use the --name=value spelling here, while the run above passes values as separate
  // arguments; both must work.
  ASSERT_THAT(RunRavo(json, TerminalArgs({"--json", "--run-id=run-2", "--outcome=failed",
                                          "--terminal-at=2025-03-01t10:00:00.125z"})),
              IsOk());
  EXPECT_EQ(json.out.str(),
            R"({"runId":"run-2","outcome":"failed","terminalAt":"2025-03-01T10:00:00.125Z","recorded":true})"
            "\n");

  // A receipt of a repeated report says so.
  platform.Answer(200, R"({"runId":"run-3","outcome":"failed","terminalAt":"2025-03-01T09:00:00.5-01:00",)"
                       R"("recorded":false})");
  TestDeps repeat;
  ASSERT_THAT(RunRavo(repeat, TerminalArgs({"--run-id=run-3", "--outcome=failed",
                                            "--terminal-at=2025-03-01T10:00:00Z"})),
              IsOk());
  // The time printed is the one in the receipt. 09:00:00.5-01:00 is 10:00:00.5 UTC, half a second
  // later than the time reported, and the command accepts that difference.
  EXPECT_EQ(repeat.out.str(), "Run run-3 recorded as failed at 2025-03-01T09:00:00.5-01:00 (recorded=false).\n");
}

// The code depends on how far the exchange got. 404 and 405 mean the endpoint is unsupported,
// whatever code the body holds. Other error statuses use the code from the body, given either as a
// string or as an object with a code member, and fall back to a general one. A 200 with an
// unusable receipt counts as a transport failure. Among these rows only 429 and 503 are retryable.
TEST(RunTerminal, FailuresCarryACodeAndARetryHint) {
  StateDir state;
  TerminalPlatform platform;
  ASSERT_THAT(config::SaveProfile("local", SignedIn(platform.url())), IsOk());
  const std::string prefix = "report run terminal state: ";
  // The receipt rows show what counts as unusable: another run's id, a recorded flag that is
  // absent or null, an unknown outcome, and a time that is absent, unreadable or the zero time of
  // year 1. An empty body fails earlier, while it is being decoded.
  struct Case {
    int status;
    std::string body, code;
    bool retryable;
    std::string error;
  } cases[] = {
      {404, R"({"error":"not_found"})", "mirelo_run_terminal_unsupported", false,
       "API request failed with status 404: not_found"},
      {405, "", "mirelo_run_terminal_unsupported", false, "API request failed with status 405"},
      {503, R"({"error":{"code":"run_store_unavailable","message":"later"}})", "run_store_unavailable", true,
       "API request failed with status 503: run_store_unavailable"},
      {503, "<html>busy</html>", "mirelo_run_terminal_request_failed", true, "API request failed with status 503"},
      {429, R"({"error":"rate_limited"})", "rate_limited", true, "API request failed with status 429: rate_limited"},
      {409, R"({"error":"run_not_active","message":"done"})", "run_not_active", false,
       "API request failed with status 409: run_not_active"},
      {400, R"({"message":"bad"})", "mirelo_run_terminal_request_failed", false, "API request failed with status 400"},
      {200, R"({"runId":"run-9","outcome":"failed","terminalAt":"2025-03-01T10:00:00Z","recorded":true})",
       "mirelo_run_terminal_transport_failed", false, "terminal receipt response runId does not match requested runId"},
      {200, R"({"runId":"run-1","outcome":"failed","terminalAt":"2025-03-01T10:00:00Z"})",
       "mirelo_run_terminal_transport_failed", false, "terminal receipt response missing recorded"},
      {200, R"({"runId":"run-1","outcome":"failed","terminalAt":"2025-03-01T10:00:00Z","recorded":null})",
       "mirelo_run_terminal_transport_failed", false, "terminal receipt response missing recorded"},
      {200, R"({"runId":"run-1","outcome":"aborted","terminalAt":"2025-03-01T10:00:00Z","recorded":true})",
       "mirelo_run_terminal_transport_failed", false, "terminal receipt response is invalid"},
      {200, R"({"runId":"run-1","outcome":"failed","recorded":true})", "mirelo_run_terminal_transport_failed", false,
       "terminal receipt response is invalid"},
      {200, R"({"runId":"run-1","outcome":"failed","terminalAt":"0001-01-01T00:00:00Z","recorded":true})",
       "mirelo_run_terminal_transport_failed", false, "terminal receipt response is invalid"},
      {200, R"({"runId":"run-1","outcome":"failed","terminalAt":"soon","recorded":true})",
       "mirelo_run_terminal_transport_failed", false,
       "decode response JSON: parsing time \"soon\" as RFC 3339: invalid format"},
      {200, R"({"runId":7})", "mirelo_run_terminal_transport_failed", false,
       "decode response JSON: json: cannot unmarshal number into field MireloRunTerminalReceipt.runId of "
       "type string"},
      {200, "", "mirelo_run_terminal_transport_failed", false, "decode response JSON: unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    // Set once per row, since the same answer serves both the run with --json and the one without.
    platform.Answer(c.status, c.body);
    for (bool json : {true, false}) {
      std::vector<std::string> args = {"--run-id", "run-1", "--outcome", "failed", "--terminal-at",
                                       "2025-03-01T10:00:00Z"};
      if (json) args.push_back("--json");
      TestDeps t;
      EXPECT_THAT(RunRavo(t, TerminalArgs(args)), FailsWith(prefix + c.error)) << c.status << " " << c.body;
      // Member order matters in the comparison below: error is set first because the command
      // prints it first.
      Json line = Json::object();
      line["error"] = c.code;
      line["retryable"] = c.retryable;
      // Without --json the failure is only in the returned error, and standard output stays empty.
      EXPECT_EQ(t.out.str(), json ? EncodeJSON(line) + "\n" : "") << c.status << " " << c.body;
    }
  }
}

// No HTTP answer arrives at all. The code is the same as for an unusable receipt, but here
// retryable is true, so a caller needs both fields to tell the cases apart.
TEST(RunTerminal, NoAnswerIsARetryableTransportFailure) {
  StateDir state;
  std::string closedURL;
  {
    // The server lives only inside this block. Its address is copied out first, and once the block
    // ends nothing is expected to listen there, so the connection fails.
    FakeServer gone;
    closedURL = gone.url();
  }
  ASSERT_THAT(config::SaveProfile("local", SignedIn(closedURL)), IsOk());
  TestDeps t;
  auto status = RunRavo(t, TerminalArgs({"--json", "--run-id=run-1", "--outcome=failed",
                                         "--terminal-at=2025-03-01T10:00:00Z"}));
  // Stops the test here if the run succeeded, because the lines below read the error, which exists
  // only on failure.
  ASSERT_FALSE(status.has_value());
  // Only the beginning is compared; the connection error that follows is worded by the system.
  EXPECT_TRUE(status.error().Message().starts_with(
      "report run terminal state: perform request POST /api/v1/mirelo/runs/run-1/terminal: "))
      << status.error().Message();
  EXPECT_EQ(t.out.str(), "{\"error\":\"mirelo_run_terminal_transport_failed\",\"retryable\":true}\n");
}

// The arguments are valid and no profile has been saved, so the login check is the first thing
// that can fail. It has a code of its own, and a retry is not suggested.
TEST(RunTerminal, WithoutAProfileTheProfileIsUnavailable) {
  StateDir state;
  TestDeps t;
  EXPECT_THAT(RunRavo(t, TerminalArgs({"--json", "--run-id=run-1", "--outcome=failed",
                                       "--terminal-at=2025-03-01T10:00:00Z"})),
              FailsWith("profile \"local\" is not logged in; run `ravo login`"));
  EXPECT_EQ(t.out.str(), "{\"error\":\"control_profile_unavailable\",\"retryable\":false}\n");
}

TEST(RunTerminal, AFailedWriteOfTheFailureLineReplacesTheError) {
  StateDir state;
  TestDeps t;
  // Set before the run, so that the very first write of the command fails.
  t.out.setstate(std::ios::badbit);
  // The extra argument alone would give the message about positional arguments. Writing its JSON
  // line fails as well, and that second error is the one returned.
  EXPECT_THAT(RunRavo(t, TerminalArgs({"--json", "extra"})),
              FailsWith("encode terminal failure: write standard output failed"));
}

client::Client ClientFor(const std::string& url) { return client::Client::New(url); }

// The client function checks the report itself, so callers that don't go through the command get
// the same rules. Its messages name the fields, as in "outcome must be", where the command names
// the flags.
TEST(ReportMireloRunTerminal, RefusesABadReportBeforeSending) {
  FakeServer server;
  Timestamp at = *ParseRFC3339("2025-03-01T10:00:00.123Z");
  // A fraction of .1234 is 123.4 milliseconds. The remaining 0.4 is what gets it refused, while
  // .123 above is a whole number of milliseconds.
  Timestamp fine = *ParseRFC3339("2025-03-01T10:00:00.1234Z");
  // One in the morning at +01:00 is midnight UTC on the first day of year 1, the same instant as
  // an empty Timestamp. It must count as missing although its written form differs.
  Timestamp farZero = *ParseRFC3339("0001-01-01T01:00:00+01:00");
  struct Case {
    std::string runID, outcome;
    Timestamp at;
    std::string error;
  } cases[] = {
      {" \t", "failed", at, "runId is required"},
      {"r1", "cancelled", at, "outcome must be failed or canceled"},
      {"r1", "failed", Timestamp{}, "terminalAt is required"},
      {"r1", "failed", farZero, "terminalAt is required"},
      {"r1", "canceled", fine, "terminalAt must have at most millisecond precision"},
  };
  for (const auto& c : cases)
    EXPECT_THAT(client::ReportMireloRunTerminal(Context::Background(), ClientFor(server.url()), "ck", c.runID,
                                                c.outcome, c.at),
                FailsWith(c.error));
  EXPECT_TRUE(server.received().empty());
}

// However the run id is spelled, the request goes to the terminal endpoint
// of exactly that run.
TEST(ReportMireloRunTerminal, TheRunIdIsOnePathSegment) {
  FakeServer server;
  std::mutex mu;
  std::vector<std::string> targets;
  // The pattern accepts any path, so a request that went to the wrong place would still be
  // recorded and show up in the comparison.
  server.server().Post(".*", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    // The target is the request line as sent. The decoded path would not do, since it would show
    // a%2Fb and a/b as the same thing.
    targets.push_back(req.target);
    // Any error status would serve, because only the target matters here. It also spares the
    // handler from building a valid receipt.
    res.status = 418;
  });
  // A bare "." or ".." has its dots escaped, since path normalisation would otherwise remove the
  // segment. In "../../me" escaping the slashes is enough: ..%2F..%2Fme is one ordinary segment.
  // The padded " run 1 " is trimmed first, so only its inner space becomes %20.
  struct Case {
    std::string runID, target;
  } cases[] = {
      {"a/b", "/api/v1/mirelo/runs/a%2Fb/terminal"},
      {"..", "/api/v1/mirelo/runs/%2E%2E/terminal"},
      {".", "/api/v1/mirelo/runs/%2E/terminal"},
      {"../../me", "/api/v1/mirelo/runs/..%2F..%2Fme/terminal"},
      {"run?x=1#f", "/api/v1/mirelo/runs/run%3Fx=1%23f/terminal"},
      {" run 1 ", "/api/v1/mirelo/runs/run%201/terminal"},
  };
  Timestamp at = *ParseRFC3339("2025-03-01T10:00:00Z");
  for (const auto& c : cases) {
    auto receipt = client::ReportMireloRunTerminal(Context::Background(), ClientFor(server.url()), "ck", c.runID,
                                                   "failed", at);
    EXPECT_THAT(receipt, FailsWith("API request failed with status 418")) << c.runID;
    // Taken after the call has returned, so the handler can get the lock while the request is
    // running.
    std::lock_guard lock(mu);
    // Calling back() on an empty vector is undefined, so the test stops here if no request
    // arrived.
    ASSERT_FALSE(targets.empty());
    EXPECT_EQ(targets.back(), c.target);
  }
}

}  // namespace
}  // namespace ravo
