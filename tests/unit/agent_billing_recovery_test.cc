// Billing recovery: the platform calls, the replay-context file, start-up
// registration and the steps around a prompt, against a scripted platform on
// loopback; the terminal question over a pseudo-terminal.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "agent/billing_recovery.h"
#include "core/json.h"
#include "support/error_matchers.h"
#include "support/fake_server.h"
#include "support/test_env.h"

namespace ravo::agent {
namespace {

using namespace std::chrono_literals;
using ravo::testing::FailsWith;
using ravo::testing::FailsWithText;
using ravo::testing::FakeServer;
using ravo::testing::IsOk;
using ravo::testing::StateDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A missing or unreadable file gives an empty string, so comparisons on the text fail rather than
// the helper.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Builds one recovery as the platform would send it. The retry token is derived from the id, so
// brc_1 gets tok-brc_1. The extra text is pasted in after the version and has to start with its
// own comma.
std::string Record(const std::string& op, const std::string& status, int version, std::string extra = "") {
  return fmt::format(R"({{"operationId":"{}","retryToken":"tok-{}","status":"{}","version":{}{}}})", op, op, status,
                     version, extra);
}

// The platform's recovery endpoints, answering from per-route queues; a
// route with nothing queued answers 500.
class FakeBilling {
 public:
  FakeBilling() {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      // Requests are handled on the server's threads while the test thread scripts answers and
      // reads the calls.
      std::lock_guard lock(mu_);
      // The path is already percent-decoded here, so an id sent as a%2Fb is scripted and recorded
      // as a/b; LastTarget gives the undecoded form.
      std::string key = req.method + " " + req.path;
      calls_.push_back(key);
      // Looking up an unknown route creates an empty queue, which leads to the 500 below.
      auto& queue = answers_[key];
      if (queue.empty()) {
        res.status = 500;
        res.set_content(R"({"error":"internal","message":"nothing scripted"})", "application/json");
        return;
      }
      // The answer is copied out, because the next line may remove it from the queue.
      auto [status, body] = queue.front();
      if (queue.size() > 1) queue.pop_front();
      res.status = status;
      res.set_content(body, "application/json");
    };
    // The POST pattern covers creation and every step on an existing recovery; the GET pattern
    // needs an id after the slash.
    server_.server().Post(R"(/api/v1/billing/recoveries.*)", handle);
    server_.server().Get(R"(/api/v1/billing/recoveries/.*)", handle);
  }
  // Answers `method path` with these, in order; the last one repeats.
  void Script(const std::string& methodPath, std::vector<std::pair<int, std::string>> answers) {
    std::lock_guard lock(mu_);
    // Replaces whatever is still queued for the route instead of adding to it, so a test can
    // change an answer halfway. The recorded calls are kept.
    answers_[methodPath] = {answers.begin(), answers.end()};
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Returns the body of the first matching request, or an empty string if there was none; later
  // requests to the same route are not visible through it.
  std::string Body(const std::string& methodPath) {
    for (const auto& r : server_.received())
      if (r.method + " " + r.path == methodPath) return r.body;
    return "";
  }
  // Needs at least one received request.
  std::string LastTarget() { return server_.received().back().target; }
  std::string url() const { return server_.url(); }
  size_t received() { return server_.received().size(); }

 private:
  FakeServer server_;
  std::mutex mu_;
  std::map<std::string, std::deque<std::pair<int, std::string>>> answers_;
  std::vector<std::string> calls_;
};

constexpr const char* kRecoveries = "/api/v1/billing/recoveries";

TEST(BillingRecoveryClient, ArgumentsAreCheckedBeforeAnythingIsSentAndAnswersBeforeTheyAreUsed) {
  FakeBilling platform;
  auto api = client::Client::New(platform.url());
  auto ctx = Context::Background();
  // A blank argument counts as missing, just like an empty one.
  EXPECT_THAT(client::MarkBillingRecoveryInsufficientBalance(ctx, api, "ck", " ", "pause_1"),
              FailsWith("billing recovery operationId is required"));
  EXPECT_THAT(client::MarkBillingRecoveryInsufficientBalance(ctx, api, "ck", "brc_1", ""),
              FailsWith("billing recovery pauseRequestId is required"));
  EXPECT_THAT(client::GetBillingRecovery(ctx, api, "ck", ""), FailsWith("billing recovery operationId is required"));
  EXPECT_THAT(client::ResumeBillingRecovery(ctx, api, "ck", "brc_1", " ", 2),
              FailsWith("billing recovery retryToken is required"));
  // Versions start at 1, so 0 is refused here and also in the platform's answers further down.
  EXPECT_THAT(client::ResumeBillingRecovery(ctx, api, "ck", "brc_1", "tok", 0),
              FailsWith("billing recovery expectedVersion must be positive"));
  EXPECT_THAT(client::FinishBillingRecovery(ctx, api, "ck", "", "complete"),
              FailsWith("billing recovery operationId is required"));
  // Each call above failed on its arguments, without a request leaving the client.
  EXPECT_EQ(platform.received(), 0u);

  // A success status is not enough: an answer without a retry token, an operation id or a positive
  // version is an error, since later steps need all three.
  platform.Script(std::string("POST ") + kRecoveries, {{201, R"({"operationId":"brc_1","status":"armed","version":1})"}});
  EXPECT_THAT(client::CreateBillingRecovery(ctx, api, "ck"), FailsWith("billing recovery response missing retryToken"));
  // The id is trimmed and escaped as one path segment.
  platform.Script("GET /api/v1/billing/recoveries/a/b", {{200, R"({"retryToken":"t","status":"x","version":1})"}});
  EXPECT_THAT(client::GetBillingRecovery(ctx, api, "ck", " a/b "),
              FailsWith("billing recovery response missing operationId"));
  EXPECT_EQ(platform.LastTarget(), "/api/v1/billing/recoveries/a%2Fb");
  platform.Script("POST /api/v1/billing/recoveries/brc_1/cancel", {{200, Record("brc_1", "canceled", 0)}});
  EXPECT_THAT(client::FinishBillingRecovery(ctx, api, "ck", "brc_1", "cancel"),
              FailsWith("billing recovery response version must be positive"));
  platform.Script("POST /api/v1/billing/recoveries/brc_1/resume", {{200, Record("brc_1", "resuming", 4)}});
  auto resumed = client::ResumeBillingRecovery(ctx, api, "ck", "brc_1", "tok", 3);
  ASSERT_THAT(resumed, IsOk());
  EXPECT_EQ(resumed->Status, "resuming");
  // The request carries the version the caller knows, 3; the 4 in the answer is the version after
  // the step.
  EXPECT_EQ(platform.Body("POST /api/v1/billing/recoveries/brc_1/resume"), R"({"retryToken":"tok","expectedVersion":3})");
}

TEST(ReplayContext, IsTwoSpaceJSONInPrivateFilesAndReusableOnlyForItsUserWhileLive) {
  StateDir state;
  auto path = replayContextPath();
  ASSERT_THAT(path, IsOk());
  EXPECT_EQ(*path, state.path() + "/replay-context.json");
  // The spaces around the id test trimming: both the file and the value read back hold brc_1.
  recoveryReplayContext replay{
      .OperationID = " brc_1 ", .RetryToken = "tok", .Status = "waiting_payment", .Version = 3, .UserID = "user-1"};
  replay.CreatedAt = *ParseRFC3339("2026-12-14T10:00:00.250+01:00");
  ASSERT_THAT(writeReplayContext(*path, replay), IsOk());
  // The time keeps its own offset and loses the trailing zero of its fraction, .250 becoming .25.
  // UpdatedAt was not set and is written as the zero time rather than left out.
  EXPECT_EQ(ReadText(*path), R"({
  "operationId": "brc_1",
  "retryToken": "tok",
  "status": "waiting_payment",
  "version": 3,
  "userId": "user-1",
  "createdAt": "2026-12-14T10:00:00.25+01:00",
  "updatedAt": "0001-01-01T00:00:00Z"
}
)");
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  // The file holds a retry token, so file and directory are limited to their owner.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(state.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // No temporary file may be left behind after a successful write.
  for (const auto& entry : std::filesystem::directory_iterator(state.path()))
    EXPECT_FALSE(entry.path().string().ends_with(".tmp")) << entry.path();

  auto back = readReplayContext(*path);
  ASSERT_THAT(back, IsOk());
  ASSERT_TRUE(back->has_value());
  EXPECT_EQ((*back)->OperationID, "brc_1");
  EXPECT_EQ((*back)->Version, 3);

  struct Case {
    std::string stored, current, status, token;
    int64_t version;
    bool reusable;
  };
  // Reuse needs the same non-empty user after trimming, a status that is not final, a retry token
  // that is not blank and a positive version. Each false row breaks one of these; two empty users
  // do not count as a match.
  for (const Case& c : std::vector<Case>{{"user-1", " user-1 ", "waiting_payment", "tok", 3, true},
                                         {"user-1", "user-1", "resuming", "tok", 1, true},
                                         {"user-1", "user-2", "waiting_payment", "tok", 3, false},
                                         {"", "", "waiting_payment", "tok", 3, false},
                                         {"user-1", "", "waiting_payment", "tok", 3, false},
                                         {"user-1", "user-1", "completed", "tok", 3, false},
                                         {"user-1", "user-1", "failed", "tok", 3, false},
                                         {"user-1", "user-1", "canceled", "tok", 3, false},
                                         {"user-1", "user-1", "armed", " ", 3, false},
                                         {"user-1", "user-1", "armed", "tok", 0, false}}) {
    recoveryReplayContext r{.OperationID = "brc_1", .RetryToken = c.token, .Status = c.status, .Version = c.version,
                            .UserID = c.stored};
    EXPECT_EQ(r.reusableFor(c.current), c.reusable) << c.stored << "/" << c.current << " " << c.status;
  }

  // The version is a string here, so the file is valid JSON but does not fit the type.
  std::ofstream(*path) << R"({"operationId":"brc_1","version":"3"})";
  EXPECT_THAT(readReplayContext(*path), FailsWithText(StartsWith("parse replay context: ")));
  // One byte over the size limit. The failure is reported as a read error, not a parse error, so
  // the size is checked before the contents are parsed.
  std::ofstream(*path) << std::string(kMaxReplayContextBytes + 1, ' ');
  EXPECT_THAT(readReplayContext(*path), FailsWithText(StartsWith("read replay context: ")));
  ASSERT_THAT(deleteReplayContext(*path), IsOk());
  // Deleting a file that is already gone succeeds, and reading it then succeeds with no value:
  // having no saved recovery is a normal state.
  EXPECT_THAT(deleteReplayContext(*path), IsOk());
  auto none = readReplayContext(*path);
  ASSERT_THAT(none, IsOk());
  EXPECT_FALSE(none->has_value());
}

TEST(BillingRecoveryRegistration, ReusesOnlyTheSameUsersLiveRecoveryAndOtherwiseCreatesOne) {
  StateDir state;
  FakeBilling platform;
  const std::string create = std::string("POST ") + kRecoveries;
  platform.Script(create, {{201, Record("brc_new", "armed", 1, R"(,"createdAt":"2026-12-14T09:00:00Z")")}});
  RuntimeConfig config{.APIURL = platform.url(), .ControlKey = "ck", .UserID = "user-1"};
  const std::string path = state.path() + "/replay-context.json";
  auto ctx = Context::Background();

  // Without a control key there is nothing to register, and nothing is asked.
  auto none = registerBillingRecovery(ctx, RuntimeConfig{.APIURL = platform.url(), .UserID = "user-1"});
  ASSERT_THAT(none, IsOk());
  // Success with a null pointer means that no recovery is in use, so callers have to check both
  // the result and the pointer.
  EXPECT_EQ(*none, nullptr);
  EXPECT_TRUE(platform.Calls().empty());

  ASSERT_THAT(writeReplayContext(path, {.OperationID = "brc_old", .RetryToken = "tok", .Status = "waiting_payment",
                                        .Version = 4, .UserID = "user-1"}),
              IsOk());
  auto reused = registerBillingRecovery(ctx, config);
  ASSERT_THAT(reused, IsOk());
  ASSERT_NE(*reused, nullptr);
  EXPECT_EQ((*reused)->OperationID, "brc_old");
  EXPECT_EQ((*reused)->Status, "waiting_payment");
  EXPECT_EQ((*reused)->Version, 4);
  // Reuse rests on the file alone; the platform is not asked whether the recovery still exists.
  EXPECT_TRUE(platform.Calls().empty());

  // Another user's, a finished one, and a file that is not one: replaced.
  for (const std::string& stale :
       {Record("brc_x", "waiting_payment", 2, R"(,"userId":"user-2")"),
        Record("brc_x", "completed", 2, R"(,"userId":"user-1")"), std::string("{not json")}) {
    // The temporary stream closes at the end of the statement, so the text is on disk before
    // registration reads it.
    std::ofstream(path) << stale;
    auto fresh = registerBillingRecovery(ctx, config);
    ASSERT_THAT(fresh, IsOk()) << stale;
    ASSERT_NE(*fresh, nullptr);
    EXPECT_EQ((*fresh)->OperationID, "brc_new");
    // The platform's answer names no user, so this id comes from the config. It is what lets a
    // later start recognise the recovery as its own.
    EXPECT_EQ((*fresh)->UserID, "user-1");
    EXPECT_THAT(ReadText(path), HasSubstr(R"("operationId": "brc_new")"));
    EXPECT_THAT(ReadText(path), HasSubstr(R"("createdAt": "2026-12-14T09:00:00Z")"));
  }
  // One creation for each of the three stale files; neither the run without a key nor the reused
  // recovery added a call.
  EXPECT_EQ(platform.Calls().size(), 3u);

  platform.Script(create, {{503, R"({"error":"unavailable","message":"down"})"}});
  // The last pass left a live brc_new for this user. Unless it is removed, registration would
  // reuse it and not reach the failing route.
  ASSERT_THAT(deleteReplayContext(path), IsOk());
  EXPECT_THAT(registerBillingRecovery(ctx, config),
              FailsWithText(StartsWith("create billing recovery: API request failed with status 503")));
  EXPECT_FALSE(std::filesystem::exists(path));
}

// The runtime's side of a recovery: its mutex and slot, with fast polls.
struct RecoveryFixture {
  StateDir state;
  FakeBilling platform;
  RuntimeConfig config;
  OpenCodeRuntimeOptions options;
  // Lent to billingRecovery together with the slot, so the fixture has to outlive the object that
  // Recovery returns.
  std::mutex mu;
  std::shared_ptr<activeRecoveryContext> slot;
  std::atomic<int> asked{0};
  // Read when the question is asked, so a test may change it after construction.
  bool answer = true;
  // The insufficient_balance text marks this as an error that starts a recovery; the tests
  // contrast it with an unrelated one.
  const Error insufficient{"insufficient_balance: wallet balance is too low"};

  RecoveryFixture() {
    config = RuntimeConfig{.APIURL = platform.url(), .ControlKey = "ck", .UserID = "user-1"};
    // Short polls keep the tests quick, while the timeout leaves room for about a hundred of them.
    options.RecoveryPollInterval = 20ms;
    options.RecoveryPollTimeout = 2s;
    options.ConfirmRecoveryRetry = [this](const Context&, const std::string&) {
      ++asked;
      return answer;
    };
  }
  // Fills the slot in memory and writes no replay file. The token is plain tok, while the
  // platform's records carry tok-brc_1, so a request body shows which of the two was used.
  void Hold(const std::string& status, int version = 2, bool manual = false) {
    slot = std::make_shared<activeRecoveryContext>(activeRecoveryContext{
        .OperationID = "brc_1", .RetryToken = "tok", .Status = status, .Version = version, .UserID = "user-1",
        .ManualTopupRequired = manual});
  }
  // A fresh object works on the same slot, so tests see its changes through the fixture and can
  // call this repeatedly.
  billingRecovery Recovery() { return billingRecovery(config, options, mu, slot); }
  std::string Replay() { return ReadText(state.path() + "/replay-context.json"); }
};

const std::string kOp = std::string(kRecoveries) + "/brc_1";

TEST(BillingRecoverySteps, APausedPromptIsPolledUntilReadyConfirmedResumedAndFinished) {
  RecoveryFixture f;
  f.Hold("armed", 1);
  f.platform.Script("POST " + kOp + "/insufficient-balance", {{200, Record("brc_1", "waiting_payment", 2)}});
  // The first poll still finds the payment open and the second finds it ready, so the loop has to
  // go round at least once more before the user is asked.
  f.platform.Script("GET " + kOp, {{200, Record("brc_1", "waiting_payment", 2)},
                                   {200, Record("brc_1", "retry_available", 3)}});
  f.platform.Script("POST " + kOp + "/resume", {{200, Record("brc_1", "resuming", 4, R"(,"retryToken":"")")}});
  auto recovery = f.Recovery();
  // An error that is not about the balance is left alone: nothing is sent and the slot stays as it
  // was.
  EXPECT_FALSE(recovery.recoverPromptAfterInsufficientBalance(Context::Background(), Error("upstream rate limited")));
  EXPECT_TRUE(f.platform.Calls().empty());

  ASSERT_TRUE(recovery.recoverPromptAfterInsufficientBalance(Context::Background(), f.insufficient));
  EXPECT_EQ(f.asked, 1);
  // Each pause carries a generated id, pause_ followed by 24 hexadecimal digits, so only its form
  // can be checked.
  EXPECT_THAT(f.platform.Body("POST " + kOp + "/insufficient-balance"),
              ::testing::MatchesRegex(R"(\{"pauseRequestId":"pause_[0-9a-f]{24}"\})"));
  // Both values come from the platform's latest record, version 3 and its token, rather than from
  // the version 1 and tok held at the start.
  EXPECT_EQ(f.platform.Body("POST " + kOp + "/resume"), R"({"retryToken":"tok-brc_1","expectedVersion":3})");
  // The retry token the resume answer left out is kept.
  EXPECT_EQ(f.slot->Status, "resuming");
  EXPECT_EQ(f.slot->RetryToken, "tok-brc_1");
  EXPECT_THAT(f.Replay(), HasSubstr(R"("status": "resuming")"));

  f.platform.Script("POST " + kOp + "/complete", {{200, Record("brc_1", "completed", 5)}});
  f.platform.Script(std::string("POST ") + kRecoveries, {{201, Record("brc_2", "armed", 1)}});
  // Finishing takes two calls in this order: complete the old recovery, then create the next one.
  // The slot and the file both move to brc_2, so a later prompt is covered as well.
  ASSERT_THAT(recovery.finishRecoveredPrompt("complete"), IsOk());
  EXPECT_EQ(f.slot->OperationID, "brc_2");
  EXPECT_THAT(f.Replay(), HasSubstr(R"("operationId": "brc_2")"));
  EXPECT_THAT(f.platform.Calls().back(), std::string("POST ") + kRecoveries);
}

TEST(BillingRecoverySteps, WhatIsNeverResumed) {
  {
    // The desktop app takes the user through a payment itself: no polling.
    RecoveryFixture f;
    f.config.ClientSource = "mirelo";
    f.Hold("armed", 1);
    f.platform.Script("POST " + kOp + "/insufficient-balance", {{200, Record("brc_1", "waiting_payment", 2)}});
    EXPECT_FALSE(f.Recovery().recoverPromptAfterInsufficientBalance(Context::Background(), f.insufficient));
    // The pause is still reported to the platform; the single call shows that no status poll
    // followed.
    EXPECT_THAT(f.platform.Calls(), ElementsAre("POST " + kOp + "/insufficient-balance"));
    auto before = f.Recovery().recoverExistingPausedPromptBeforePrompt(Context::Background());
    ASSERT_THAT(before, IsOk());
    EXPECT_FALSE(*before);
    // The slot now says waiting_payment, yet the check before the next prompt adds no call either.
    EXPECT_EQ(f.platform.Calls().size(), 1u);
  }
  {
    // Ready, but only a manual top-up will do: never resumed, never asked.
    RecoveryFixture f;
    f.Hold("retry_available", 3, /*manual=*/true);
    auto before = f.Recovery().recoverExistingPausedPromptBeforePrompt(Context::Background());
    ASSERT_THAT(before, IsOk());
    // False inside a successful result means that nothing was resumed; it is not a failure of the
    // check.
    EXPECT_FALSE(*before);
    EXPECT_EQ(f.asked, 0);
    EXPECT_TRUE(f.platform.Calls().empty());
  }
  {
    // The user says no.
    RecoveryFixture f;
    f.answer = false;
    f.Hold("retry_available", 3);
    auto before = f.Recovery().recoverExistingPausedPromptBeforePrompt(Context::Background());
    ASSERT_THAT(before, IsOk());
    EXPECT_FALSE(*before);
    EXPECT_EQ(f.asked, 1);
    // A refusal stays local: the recovery is neither resumed nor canceled on the platform.
    EXPECT_TRUE(f.platform.Calls().empty());
  }
  {
    // The platform no longer knows it: the file goes, a new one is made.
    RecoveryFixture f;
    f.Hold("waiting_payment", 2);
    // Hold fills the slot alone, so the file is written here to show that it is replaced too.
    ASSERT_THAT(writeReplayContext(f.state.path() + "/replay-context.json",
                                   {.OperationID = "brc_1", .RetryToken = "tok", .Status = "waiting_payment",
                                    .Version = 2, .UserID = "user-1"}),
                IsOk());
    // This answer means the recovery is gone, unlike the 500 in the next test, which leaves the
    // state unknown and is reported as an error.
    f.platform.Script("GET " + kOp, {{404, R"({"error":"recovery_not_found","message":"gone"})"}});
    f.platform.Script(std::string("POST ") + kRecoveries, {{201, Record("brc_2", "armed", 1)}});
    auto before = f.Recovery().recoverExistingPausedPromptBeforePrompt(Context::Background());
    ASSERT_THAT(before, IsOk());
    EXPECT_FALSE(*before);
    EXPECT_EQ(f.slot->OperationID, "brc_2");
    EXPECT_THAT(f.Replay(), HasSubstr(R"("operationId": "brc_2")"));
  }
}

TEST(BillingRecoverySteps, PreflightFailuresCarryTheirPhaseAndMessage) {
  {
    RecoveryFixture f;
    f.Hold("waiting_payment", 2);
    f.platform.Script("GET " + kOp, {{500, R"({"error":"internal","message":"boom"})"}});
    auto before = f.Recovery().recoverExistingPausedPromptBeforePrompt(Context::Background());
    EXPECT_THAT(before, FailsWithText(StartsWith(
                            "billing recovery status could not be checked; retry this prompt: API request failed")));
    EXPECT_THAT(before, ravo::testing::FailsWithPayload<recoveryPreflightError>(::testing::Field(
                            &recoveryPreflightError::Phase, "recovery_poll")));
    // A failed status check leaves the slot unchanged, so the next prompt can try again from the
    // same state.
    EXPECT_EQ(f.slot->Status, "waiting_payment");
  }
  {
    // A prompt resumed by an earlier run whose completion is refused while
    // the platform still says "resuming".
    RecoveryFixture f;
    f.Hold("resuming", 4);
    // A slot that already says resuming is completed first. When that is refused, the status is
    // fetched to see where the recovery stands; here it is still resuming, so the error keeps the
    // original 409.
    f.platform.Script("POST " + kOp + "/complete", {{409, R"({"error":"conflict","message":"busy"})"}});
    f.platform.Script("GET " + kOp, {{200, Record("brc_1", "resuming", 4)}});
    auto before = f.Recovery().recoverExistingPausedPromptBeforePrompt(Context::Background());
    EXPECT_THAT(before, FailsWithText(StartsWith("previous prompt completed, but billing recovery finalization is "
                                                 "still pending; retry this prompt: finalize billing recovery: "
                                                 "recovery remains resuming: API request failed with status 409")));
    EXPECT_THAT(before, ravo::testing::FailsWithPayload<recoveryPreflightError>(::testing::Field(
                            &recoveryPreflightError::Phase, "recovery_complete")));
  }
  {
    // Refused, but already over on the platform: that counts as finished.
    RecoveryFixture f;
    f.Hold("resuming", 4);
    f.platform.Script("POST " + kOp + "/complete", {{409, R"({"error":"conflict","message":"over"})"}});
    // The fetched status decides over the refused call: completed means there is nothing left to
    // finish, and a new recovery takes its place.
    f.platform.Script("GET " + kOp, {{200, Record("brc_1", "completed", 5)}});
    f.platform.Script(std::string("POST ") + kRecoveries, {{201, Record("brc_2", "armed", 1)}});
    auto before = f.Recovery().recoverExistingPausedPromptBeforePrompt(Context::Background());
    ASSERT_THAT(before, IsOk());
    EXPECT_FALSE(*before);
    EXPECT_EQ(f.slot->OperationID, "brc_2");
  }
}

// A pseudo-terminal standing in for the controlling terminal.
struct PseudoTerminal {
  int master = -1;
  std::string slavePath;
  PseudoTerminal() {
    // O_NOCTTY stops the new terminal from becoming the controlling terminal of the test process.
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master, 0);
    // The slave side cannot be opened until access has been granted and the lock released, in this
    // order.
    EXPECT_EQ(::grantpt(master), 0);
    EXPECT_EQ(::unlockpt(master), 0);
    // ptsname may return a static buffer that the next call overwrites, so the path is copied at
    // once.
    slavePath = ::ptsname(master);
  }
  ~PseudoTerminal() {
    if (master >= 0) ::close(master);
  }
  // Text written to the master side arrives at the slave as if it had been typed.
  void Type(const std::string& text) const { ASSERT_EQ(::write(master, text.data(), text.size()), ssize_t(text.size())); }
};

TEST(BillingRecoveryConfirmation, OnlyYesOnTheTerminalAgrees) {
  struct Case {
    std::string typed;
    bool agreed;
  };
  // Case and surrounding spaces are ignored, but the whole line has to be y or yes: "yes please"
  // is a refusal, and so is an empty line, in keeping with the capital N in the prompt.
  for (const Case& c : std::vector<Case>{{"Yes\n", true}, {" y \n", true}, {"n\n", false}, {"\n", false},
                                         {"yes please\n", false}}) {
    PseudoTerminal tty;
    std::ostringstream prompt;
    std::thread typist([&] {
      // The answer is typed from another thread after a short delay, because the call below blocks
      // until a line arrives.
      std::this_thread::sleep_for(30ms);
      tty.Type(c.typed);
    });
    EXPECT_EQ(confirmRecoveryRetryOnTerminal(Context::Background(), "brc_1", &prompt, tty.slavePath), c.agreed)
        << c.typed;
    typist.join();
    EXPECT_EQ(prompt.str(), "ZUV billing recovery brc_1 is ready. Retry now? [y/N] ");
  }

  {
    // An id the platform chose cannot move the cursor or clear the screen.
    PseudoTerminal tty;
    std::ostringstream prompt;
    std::thread typist([&] {
      std::this_thread::sleep_for(30ms);
      tty.Type("n\n");
    });
    EXPECT_FALSE(confirmRecoveryRetryOnTerminal(Context::Background(), "brc\x1b[2J\r\xc2\x9b", &prompt,
                                                tty.slavePath));
    typist.join();
    EXPECT_EQ(prompt.str(), "ZUV billing recovery brc\\x1b[2J\\r\\u009b is ready. Retry now? [y/N] ");
  }

  // No terminal, or the prompt given up while waiting: no.
  EXPECT_FALSE(confirmRecoveryRetryOnTerminal(Context::Background(), "brc_1", nullptr, "/nonexistent/tty"));
  PseudoTerminal tty;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Nothing is typed on this terminal, so cancelling the context is what ends the wait, and it
  // counts as a no.
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  EXPECT_FALSE(confirmRecoveryRetryOnTerminal(ctx, "brc_1", nullptr, tty.slavePath));
  canceller.join();
  // Without a stream of its own the question goes to the terminal.
  char buf[128] = {0};
  // What was written to the slave side waits in the terminal until the master reads it, so the
  // question can be checked after the call has returned.
  ssize_t n = ::read(tty.master, buf, sizeof buf - 1);
  ASSERT_GT(n, 0);
  EXPECT_THAT(std::string(buf, size_t(n)), HasSubstr("ZUV billing recovery brc_1 is ready. Retry now? [y/N] "));
}

}  // namespace
}  // namespace ravo::agent
