/*
 * Checks how billing answers are decoded, validated, requested and rendered. Most tests are
 * tables: a valid value is built, one edit or variant is applied, and the result is compared with
 * success or an exact error text, so both the wording and the order of checks are pinned. Decoding
 * and validation are separate stages: a wrongly typed value fails the decode, while a missing or
 * out-of-range one decodes and then fails its validator. Tests that need requests use a recording
 * transport for direct client calls, or a fake server plus a saved profile for the checkout
 * command.
 */
#include <gtest/gtest.h>

#include <functional>

#include "client/billing.h"
#include "commands/billing.h"
#include "commands/root.h"
#include "config/config.h"
#include "core/text.h"
#include "support/error_matchers.h"
#include "support/fake_server.h"
#include "support/recording_transport.h"
#include "support/test_deps.h"
#include "support/test_env.h"

namespace ravo::client {
namespace {

using ravo::testing::FailsWith;
using ravo::testing::IsOk;
using ravo::testing::RecordingTransport;

// The amounts cover what a floating-point or naive sign-handling version would get wrong.
// 9007199254740993 is 2^53 + 1, which a double cannot hold, and INT64_MIN has no positive int64
// counterpart, so negating it before splitting off the cents would overflow. Small values need
// their padding: 5 becomes $0.05, and for -5 the sign goes before the dollar sign.
TEST(BillingMoney, SeatPricesInIntegerCents) {
  struct Case {
    int64_t cents;
    const char* text;
  } cases[] = {
      {1999, "$19.99"},
      {5, "$0.05"},
      {0, "$0.00"},
      {100, "$1.00"},
      {19990, "$199.90"},
      {9007199254740993, "$90071992547409.93"},
      {INT64_MAX, "$92233720368547758.07"},
      {-5, "-$0.05"},
      {INT64_MIN, "-$92233720368547758.08"},
  };
  for (const auto& c : cases) EXPECT_EQ(commands::formatCentsAsDollars(c.cents), c.text) << c.cents;
}

// Builds one window that is valid by default, so a case overrides only the field it is about.
// resetsAt is null here, which the decoder accepts as long as the key is present.
Json Window(std::string start, std::string kind = "5h", std::string remaining = "10", std::string limit = "20") {
  return Json{{"kind", kind}, {"windowStart", start}, {"resetsAt", nullptr}, {"remainingCredits", remaining},
              {"limitCredits", limit}};
}

// The cases fix the accepted form: a real calendar date, a T separator, optional seconds, digits
// after a decimal point if there is one, and a zone offset that is Z, +05:30 or -0800 in style.
// Credits are strings of decimal digits without sign, fraction or leading zero; the 30-digit limit
// shows they are not confined to int64. The kind is matched exactly, so 5H fails where 5h passes.
TEST(BillingDesignPlanWindows, KeptOnlyWhenEveryWindowHoldsItsRules) {
  struct Case {
    Json window;
    bool kept;
  } cases[] = {
      {Window("2027-01-04T10:00:00Z"), true},
      {Window("2027-01-04T10:00Z"), true},
      {Window("2027-01-04T10:00:00.123456789+05:30"), true},
      {Window("2027-01-04T10:00:00-0800"), true},
      {Window("2028-02-29T00:00:00Z"), true},   // leap year
      {Window("2000-02-29T00:00:00Z"), true},   // divisible by 400
      {Window("1900-02-29T00:00:00Z"), false},  // divisible by 100 only
      {Window("2027-02-29T00:00:00Z"), false},
      {Window("2027-04-31T00:00:00Z"), false},
      {Window("2027-12-31T23:59:59Z"), true},
      {Window("2027-13-01T00:00:00Z"), false},
      {Window("2027-01-04T24:00:00Z"), false},
      {Window("2027-01-04T10:00:00"), false},      // no offset
      {Window("2027-01-04T10:00:00+5:30"), false},  // one-digit hours
      {Window("2027-01-04 10:00:00Z"), false},
      {Window("2027-01-04T10:00:00.Z"), false},
      {Window("2027-01-04T10:00:00Z", "7d"), true},
      {Window("2027-01-04T10:00:00Z", "1d"), false},
      {Window("2027-01-04T10:00:00Z", "5H"), false},
      {Window("2027-01-04T10:00:00Z", "5h", "0", "0"), true},
      {Window("2027-01-04T10:00:00Z", "5h", "012"), false},
      {Window("2027-01-04T10:00:00Z", "5h", "-1"), false},
      {Window("2027-01-04T10:00:00Z", "5h", "1.5"), false},
      {Window("2027-01-04T10:00:00Z", "5h", "10", ""), false},
      {Window("2027-01-04T10:00:00Z", "5h", "10", "123456789012345678901234567890"), true},
  };
  for (const auto& c : cases) {
    // A good window precedes the one under test, so a missing result shows that one bad window
    // discards the whole list and is not merely filtered out of it.
    Json list = Json::array({Window("2027-01-01T00:00:00Z"), c.window});
    auto windows = DecodeDesignPlanWindows(&list);
    EXPECT_EQ(windows.has_value(), c.kept) << c.window.dump();
    // EXPECT_EQ does not stop the test, so the optional is tested again before it is dereferenced.
    if (windows && c.kept) {
      EXPECT_EQ(windows->size(), 2u);
    }
  }

  // An absent key differs from a null one: every window built by the helper has a null resetsAt
  // and can be kept, but erasing the key rejects the list.
  Json missingKey = Window("2027-01-04T10:00:00Z");
  missingKey.erase("resetsAt");
  // Credits must arrive as strings; the number 10 is refused even though the string "10" is
  // accepted.
  Json numberCredits = Window("2027-01-04T10:00:00Z");
  numberCredits["remainingCredits"] = 10;
  Json nullStart = Window("x");
  nullStart["windowStart"] = nullptr;
  for (const Json& list : {Json::array({missingKey}), Json::array({numberCredits}), Json::array({1}), Json("5h"),
                           Json::object()})
    EXPECT_FALSE(DecodeDesignPlanWindows(&list)) << list.dump();
  // A null windowStart is kept and decodes to an empty WindowStart, unlike a malformed timestamp,
  // which drops the list. The ASSERT has to come first because the next line dereferences the
  // result.
  Json nulls = Json::array({nullStart});
  ASSERT_TRUE(DecodeDesignPlanWindows(&nulls));
  EXPECT_FALSE(DecodeDesignPlanWindows(&nulls)->front().WindowStart);
  // JSON null and a null pointer both give no list at all, whereas an empty array gives a present
  // list of size zero. Callers can therefore tell "no windows" from "no usable answer".
  Json null = nullptr;
  EXPECT_FALSE(DecodeDesignPlanWindows(&null));
  EXPECT_FALSE(DecodeDesignPlanWindows(nullptr));
  Json empty = Json::array();
  EXPECT_EQ(DecodeDesignPlanWindows(&empty)->size(), 0u);
}

TEST(BillingChecks, SummaryKeysBalancesAndActions) {
  // The baseline that each case copies and edits. Its many nulls matter: they show that a required
  // key may hold null, so only its absence is an error.
  const Json good = Json::parse(R"({"balanceUsd":"1.00","creditsPerUsd":100,
    "balances":{"subscriptionCredits":"0","rechargeCredits":"100","totalAvailableCredits":"100"},
    "subscriptionCreditsUsd":"0.00","rechargeCreditsUsd":"1.00","totalAvailableCreditsUsd":"1.00",
    "membershipTier":null,"billingInterval":null,"subscriptionStatus":null,"subscriptionEntitlementStatus":null,
    "subscriptionCancelAtPeriodEnd":false,"subscriptionCurrentPeriodStart":null,"subscriptionCurrentPeriodEnd":null,
    "firstMonthIntroEligible":false,"availableActions":[],"totalRechargedUsd":"1.00","totalConsumedUsd":"0.00",
    "todayConsumedUsd":"0.00","rechargeCount":1,"usageCount":0,"updatedAt":null})");
  // Two cases break two things at once to fix the order of checks: a missing key is reported
  // before a blank balance, and a blank balance before a creditsPerUsd that is not positive. A
  // nullptr error means the answer is accepted.
  struct Case {
    std::function<void(Json&)> edit;
    const char* error;
  } cases[] = {
      {[](Json&) {}, nullptr},
      {[](Json& j) { j.erase("updatedAt"); }, "billing summary response missing required field updatedAt"},
      {[](Json& j) { j.erase("subscriptionCancelAtPeriodEnd"); j["balanceUsd"] = ""; },
       "billing summary response missing required field subscriptionCancelAtPeriodEnd"},
      {[](Json& j) { j["totalAvailableCreditsUsd"] = " "; j["creditsPerUsd"] = 0; },
       "billing summary response missing required balance fields"},
      {[](Json& j) { j["creditsPerUsd"] = -1; }, "billing summary response creditsPerUsd must be positive"},
      {[](Json& j) { j["balances"] = nullptr; }, "billing summary response missing required credit balance fields"},
      {[](Json& j) { j["availableActions"] = nullptr; }, "billing summary response missing availableActions"},
  };
  for (const auto& c : cases) {
    Json j = good;
    c.edit(j);
    auto summary = DecodeBillingSummaryResponse(j);
    // The decode has to succeed even for the broken edits, which proves that the expected messages
    // come from the validator.
    ASSERT_TRUE(summary) << summary.error().Message();
    // The validator gets the raw JSON beside the decoded struct because it has to tell an absent
    // key from a null one: updatedAt passes as null in the baseline and fails once erased.
    auto s = validateBillingSummary(*summary, j);
    if (c.error)
      EXPECT_THAT(s, FailsWith(c.error)) << j.dump();
    else
      EXPECT_THAT(s, IsOk()) << j.dump();
  }
  // A wrong type is caught earlier than a wrong value: the string "100" stops the decode, while
  // the number -1 in the table above decodes and is refused by the validator.
  Json stringCredits = good;
  stringCredits["creditsPerUsd"] = "100";
  EXPECT_THAT(DecodeBillingSummaryResponse(stringCredits),
              FailsWith("json: cannot unmarshal string into field BillingSummaryResponse.creditsPerUsd of type int"));
  Json numberAction = good;
  // One element that is not a string is enough to fail the decode of the whole action list.
  numberAction["availableActions"] = Json::array({"manage", 1});
  EXPECT_FALSE(DecodeBillingSummaryResponse(numberAction));
}

// The required keys are looked up in the answer as it was read: a member
// nested as deep as the reader allows is dropped like any unknown one, and
// a missing key still fails as an answer check, not as a decode failure.
TEST(BillingChecks, SummaryKeysAreCheckedOnTheAnswerAsRead) {
  // Left without its closing brace and without updatedAt, so each reply below can append its own
  // last members and then close the object.
  const std::string summary = R"({"balanceUsd":"1.00","creditsPerUsd":100,
    "balances":{"subscriptionCredits":"0","rechargeCredits":"100","totalAvailableCredits":"100"},
    "subscriptionCreditsUsd":"0.00","rechargeCreditsUsd":"1.00","totalAvailableCreditsUsd":"1.00",
    "membershipTier":null,"billingInterval":null,"subscriptionStatus":null,"subscriptionEntitlementStatus":null,
    "subscriptionCancelAtPeriodEnd":false,"subscriptionCurrentPeriodStart":null,"subscriptionCurrentPeriodEnd":null,
    "firstMonthIntroEligible":false,"availableActions":[],"totalRechargedUsd":"1.00","totalConsumedUsd":"0.00",
    "todayConsumedUsd":"0.00","rechargeCount":1,"usageCount":0)";
  // Stays ten levels under the reader's limit, leaving room for the enclosing object, so the
  // answer is still readable and the nesting itself causes no failure.
  const size_t depth = kMaxJSONDepth - 10;
  const std::string deep = std::string(depth, '[') + std::string(depth, ']');
  auto transport = std::make_shared<RecordingTransport>();
  Client c = Client::New("http://platform.test", transport);
  transport->Reply(200, {}, summary + R"(,"updatedAt":null,"extra":)" + deep + "}");
  auto shown = GetBillingSummary(Context::Background(), c, "ck");
  ASSERT_TRUE(shown) << shown.error().Message();
  EXPECT_EQ(shown->RechargeCount, 1);
  // The same deep member, now without updatedAt. The error must name the missing key, which shows
  // that the deep value did not get in the way of the key lookup.
  transport->Reply(200, {}, summary + R"(,"extra":)" + deep + "}");
  EXPECT_THAT(GetBillingSummary(Context::Background(), c, "ck"),
              FailsWith("billing summary response missing required field updatedAt"));
}

// Counts have to agree with the status: "unknown" carries none, "available" needs 0 <= running <
// limit, and "full" needs running at or above the limit. So 4 of 4 is full and not available, and
// 9 of 4 is still valid as full. Status names are case-sensitive.
TEST(BillingChecks, RequestConcurrencyEvidence) {
  auto hint = [](std::string status, std::optional<int64_t> running, std::optional<int64_t> limit) {
    return RequestConcurrencyHint{"ws-1", "wm-1", "2027-01-04T10:00:00Z", std::move(status), running, limit};
  };
  struct Case {
    RequestConcurrencyHint hint;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {hint("unknown", std::nullopt, std::nullopt), nullptr},
      {hint("unknown", 0, std::nullopt), "unknown request concurrency includes a count"},
      {hint("available", 0, 1), nullptr},
      {hint("available", 3, 4), nullptr},
      {hint("available", 4, 4), "invalid request concurrency evidence"},
      {hint("available", -1, 4), "invalid request concurrency evidence"},
      {hint("available", 0, 0), "invalid request concurrency evidence"},
      {hint("available", std::nullopt, 4), "invalid request concurrency evidence"},
      {hint("full", 4, 4), nullptr},
      {hint("full", 9, 4), nullptr},
      {hint("full", 3, 4), "invalid request concurrency evidence"},
      {hint("FULL", 4, 4), "invalid request concurrency status"},
      {hint("", std::nullopt, std::nullopt), "invalid request concurrency status"},
  };
  for (const auto& c : cases) {
    auto s = validateRequestConcurrencyHint(c.hint, "ws-1");
    if (c.error)
      EXPECT_THAT(s, FailsWith(c.error)) << c.hint.Status;
    else
      EXPECT_THAT(s, IsOk()) << c.hint.Status;
  }
  auto scoped = hint("unknown", std::nullopt, std::nullopt);
  EXPECT_THAT(validateRequestConcurrencyHint(scoped, "ws-2"), FailsWith("invalid request concurrency scope"));
  // Back in the right workspace, a date without a time is refused, and with the same scope message
  // as a foreign workspace, so that message alone does not tell which of the two was wrong.
  scoped.ObservedAt = "2027-01-04";
  EXPECT_THAT(validateRequestConcurrencyHint(scoped, "ws-1"), FailsWith("invalid request concurrency scope"));
}

TEST(BillingChecks, TeamCatalogFirstFailureWins) {
  // Parses a fresh valid catalog for each case and then edits it, so no case sees another's
  // changes. The padded " yearly ", " usd " and " disabled " are deliberate: the unedited catalog
  // must pass, so these values are compared after trimming. Case still counts, as "USD" and
  // "Monthly" are refused.
  auto catalog = [](std::function<void(Json&)> edit) {
    Json j = Json::parse(R"({"workspaceId":"ws-1","plans":[{"planId":"p1","monthlyCreditsPerSeat":0,"offers":[
      {"billingInterval":" yearly ","stripePriceId":"price","seatUnitAmountCents":1,"currency":" usd ",
       "minSeats":1,"status":" disabled "}]}]})");
    edit(j);
    return j;
  };
  // The explicit reference return type is needed: without it the lambda would return a copy and
  // would not convert to this pointer type. The case lambdas capture the pointer by value, and
  // edits made through it land in the document they were given.
  Json& (*offer)(Json&) = [](Json& j) -> Json& { return j["plans"][0]["offers"][0]; };
  // Cases with two faults pin the order. A blank workspaceId is reported before missing plans, a
  // plan's credits before its offers' currency, and billingInterval before minSeats. Zero is a
  // valid monthlyCreditsPerSeat but not a valid seatUnitAmountCents.
  struct Case {
    std::function<void(Json&)> edit;
    const char* error;
  } cases[] = {
      {[](Json&) {}, nullptr},
      {[](Json& j) { j["plans"] = Json::array(); }, nullptr},
      {[](Json& j) { j["workspaceId"] = " "; j["plans"] = nullptr; }, "team billing catalog response missing workspaceId"},
      {[](Json& j) { j["workspaceId"] = "ws-2"; }, "team billing catalog response is not scoped to ws-1"},
      {[](Json& j) { j["workspaceId"] = " ws-1 "; }, nullptr},
      {[](Json& j) { j.erase("plans"); }, "team billing catalog response missing plans"},
      {[](Json& j) { j["plans"][0]["planId"] = ""; }, "team billing catalog response has plan missing planId"},
      {[offer](Json& j) { j["plans"][0]["monthlyCreditsPerSeat"] = -1; offer(j)["currency"] = "eur"; },
       "team billing catalog response plan p1 has invalid monthlyCreditsPerSeat"},
      {[](Json& j) { j["plans"][0]["offers"] = nullptr; }, "team billing catalog response plan p1 missing offers"},
      {[offer](Json& j) { offer(j)["billingInterval"] = "Monthly"; offer(j)["minSeats"] = 0; },
       "team billing catalog response plan p1 has invalid billingInterval"},
      {[offer](Json& j) { offer(j)["stripePriceId"] = " "; }, "team billing catalog response plan p1 has offer missing stripePriceId"},
      {[offer](Json& j) { offer(j)["seatUnitAmountCents"] = 0; }, "team billing catalog response plan p1 has invalid seatUnitAmountCents"},
      {[offer](Json& j) { offer(j)["currency"] = "USD"; }, "team billing catalog response plan p1 has invalid currency"},
      {[offer](Json& j) { offer(j)["minSeats"] = -2; }, "team billing catalog response plan p1 has invalid minSeats"},
      {[offer](Json& j) { offer(j)["status"] = "retired"; }, "team billing catalog response plan p1 has invalid status"},
  };
  for (const auto& c : cases) {
    Json j = catalog(c.edit);
    auto decoded = DecodeTeamBillingPlanCatalogResponse(j);
    ASSERT_TRUE(decoded) << decoded.error().Message();
    auto s = validateTeamBillingPlanCatalog(*decoded, "ws-1");
    if (c.error)
      EXPECT_THAT(s, FailsWith(c.error)) << j.dump();
    else
      EXPECT_THAT(s, IsOk()) << j.dump();
  }
  // Integers are integers: no truncation, rounding or strings.
  for (const char* cents : {"1999.5", "\"1999\"", "1e30", "1999.0", "99999999999999999999"}) {
    // Doubled braces are literal in a fmt pattern, so the first value gives
    // {"seatUnitAmountCents":1999.5}. Even 1999.0 is refused although its value is whole, and the
    // twenty-digit number is beyond int64.
    Json j = Json::parse(fmt::format(R"({{"seatUnitAmountCents":{}}})", cents));
    Json list = Json::parse(R"({"workspaceId":"ws-1","plans":[{"planId":"p1","offers":[]}]})");
    list["plans"][0]["offers"].push_back(j);
    EXPECT_FALSE(DecodeTeamBillingPlanCatalogResponse(list)) << cents;
  }
}

TEST(BillingChecks, WalletAndSnapshotScope) {
  WorkspaceWalletBalanceResponse b{"1.00", std::nullopt, std::nullopt, 2, "ws-1", "wm"};
  EXPECT_THAT(validateWorkspaceWalletBalance(b, "ws-1"), IsOk());
  EXPECT_THAT(validateWorkspaceWalletBalance(b, "ws-2"), FailsWith("workspace wallet balance response is not scoped to ws-2"));
  // A different scope version gives the same message as a foreign workspace, here naming ws-1
  // although the workspace matches.
  b.BillingScopeVersion = 3;
  EXPECT_THAT(validateWorkspaceWalletBalance(b, "ws-1"), FailsWith("workspace wallet balance response is not scoped to ws-1"));
  // The version is still 3 at this point, so getting the balance message shows that the balance is
  // checked before the scope.
  b.BalanceUSD = " ";
  EXPECT_THAT(validateWorkspaceWalletBalance(b, "ws-1"), FailsWith("workspace wallet balance response missing balanceUsd"));

  WorkspaceBillingSnapshotResponse s;
  s.SchemaVersion = 1;
  s.BillingScopeVersion = 2;
  s.WorkspaceID = "ws-1";
  s.WorkspaceMemberID = "wm";
  s.Wallet.BalanceUSD = "0";
  s.Revisions = {"b1", "w1"};
  EXPECT_THAT(validateWorkspaceBillingSnapshot(s, "ws-1"), IsOk());
  // Each edit spoils one field of a fresh copy of the valid snapshot. All of them lead to the same
  // message, so the failing field cannot be read from the error.
  for (auto edit : std::vector<std::function<void(WorkspaceBillingSnapshotResponse&)>>{
           [](auto& v) { v.SchemaVersion = 2; }, [](auto& v) { v.BillingScopeVersion = 1; },
           [](auto& v) { v.WorkspaceID = "ws-2"; }, [](auto& v) { v.WorkspaceMemberID = ""; },
           [](auto& v) { v.Wallet.BalanceUSD = ""; }, [](auto& v) { v.Revisions.Billing = " "; },
           [](auto& v) { v.Revisions.Wallet = ""; }}) {
    WorkspaceBillingSnapshotResponse bad = s;
    edit(bad);
    EXPECT_THAT(validateWorkspaceBillingSnapshot(bad, "ws-1"), FailsWith("workspace billing snapshot response is invalid for ws-1"));
  }
}

// The answer has to echo the requested model exactly: a missing echo, an echo nobody asked for and
// a difference in case are all refused. An empty request matches only an empty ModelID.
TEST(BillingChecks, PreflightModelEcho) {
  BillingPreflightResponse p;
  p.SchemaVersion = 1;
  p.WorkspaceID = p.CodingPlan.WorkspaceID = "ws-1";
  p.WorkspaceMemberID = "wm";
  p.GeneratedAt = "2027-01-04T10:00:00Z";
  p.BalanceUSD = "0.00";
  p.Funding = "gateway";
  EXPECT_THAT(validateBillingPreflight(p, "ws-1", ""), IsOk());
  EXPECT_THAT(validateBillingPreflight(p, "ws-1", "gpt-5.5"), FailsWith("invalid billing preflight response for ws-1"));
  p.ModelID = "gpt-5.5";
  EXPECT_THAT(validateBillingPreflight(p, "ws-1", "gpt-5.5"), IsOk());
  EXPECT_THAT(validateBillingPreflight(p, "ws-1", ""), FailsWith("invalid billing preflight response for ws-1"));
  EXPECT_THAT(validateBillingPreflight(p, "ws-1", "GPT-5.5"), FailsWith("invalid billing preflight response for ws-1"));
  // Both inputs are trimmed and then escaped by different rules: a space becomes %20 in the path
  // but + in the query, and & becomes %26 so it cannot start a new parameter. A blank model leaves
  // out the query altogether.
  EXPECT_EQ(billingPreflightPath(" ws 1 ", "funding-check", " a b&c "),
            "/api/v1/workspaces/ws%201/billing/funding-check?modelId=a+b%26c");
  EXPECT_EQ(billingPreflightPath("ws", "preflight", "  "), "/api/v1/workspaces/ws/billing/preflight");
}

TEST(BillingCheckout, SentOnceAndCheckedBeforeSending) {
  // The client shares this transport with the test, so replies can be set and recorded requests
  // read after the client has been created.
  auto transport = std::make_shared<RecordingTransport>();
  Client c = Client::New("http://platform.test", transport);
  TeamSubscriptionCheckoutInput input{.PlanID = "team_pro", .BillingInterval = "yearly", .Seats = 2};

  transport->Reply(500, {}, R"({"error":"internal"})");
  EXPECT_THAT(CreateTeamSubscriptionCheckout(Context::Background(), c, "ck", "ws-1", input),
              FailsWith("API request failed with status 500: internal"));
  transport->FailWith(Error::DeadlineExceeded("client timeout"));
  EXPECT_FALSE(CreateTeamSubscriptionCheckout(Context::Background(), c, "ck", "ws-1", input));
  auto requests = transport->Requests();
  // Two calls, two requests: neither the 500 nor the timeout led to a second attempt. A repeated
  // POST could create a second checkout session.
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_TRUE(r.bodyNotResendable);
    EXPECT_EQ(r.url, "http://platform.test/api/v1/workspaces/ws-1/billing/team-subscription/checkout-sessions");
    EXPECT_EQ(r.body, R"({"planId":"team_pro","billingInterval":"yearly","seats":2})");
  }

  // Blank and unsupported values have separate messages: an empty interval is "required", while
  // "weekly" must be monthly or yearly. A blank is judged after trimming, as the " " workspace and
  // plan show.
  struct Case {
    TeamSubscriptionCheckoutInput input;
    std::string workspace;
    const char* error;
  } cases[] = {
      {input, " ", "workspaceId is required"},
      {{.PlanID = " ", .BillingInterval = "monthly", .Seats = 1}, "ws", "planId is required"},
      {{.PlanID = "p", .BillingInterval = "", .Seats = 1}, "ws", "billingInterval is required"},
      {{.PlanID = "p", .BillingInterval = "weekly", .Seats = 1}, "ws", "billingInterval must be monthly or yearly"},
      {{.PlanID = "p", .BillingInterval = "monthly", .Seats = 0}, "ws", "seats must be positive"},
  };
  for (const auto& k : cases)
    EXPECT_THAT(CreateTeamSubscriptionCheckout(Context::Background(), c, "ck", k.workspace, k.input),
                FailsWith(k.error));
  // Still the two requests from above, so the invalid inputs were refused before anything reached
  // the transport.
  EXPECT_EQ(transport->Requests().size(), 2u);
}

// The seat count a person types is the one the session is created for:
// decimal digits only (no octal "010" for eight, no hexadecimal), and a
// count too large for the record is refused rather than clamped.
TEST(BillingCheckout, SeatsAreTheDecimalCountGiven) {
  ravo::testing::StateDir state;
  ravo::testing::FakeServer server;
  const std::string path = "/api/v1/workspaces/ws-1/billing/team-subscription/checkout-sessions";
  server.Reply("POST", path, 201, R"({"checkoutSessionId":"cs_1","checkoutUrl":"https://checkout.test/cs_1"})");
  // The profile has to be saved before the command runs, since its apiUrl is what points the
  // command at the fake server.
  config::Profile profile;
  profile.controlKey = "ck-secret";
  profile.controlKeyId = "ck-1";
  profile.runtimeKey = "rk-secret";
  profile.apiUrl = server.url();
  profile.user = config::User{.id = "u-1", .email = "ada@example.com"};
  ASSERT_THAT(config::SaveProfile("local", profile), IsOk());
  // Each run gets its own dependencies and command tree, so a --seats value from one run cannot
  // linger into the next. The dependencies are declared before the root command and therefore
  // outlive it.
  auto checkout = [](std::vector<std::string> extra) {
    ravo::testing::TestDeps t;
    std::vector<std::string> args{"billing", "checkout", "--workspace-id", "ws-1", "--plan-id", "team_pro"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto root = commands::NewRootCommand(t.deps);
    return commands::ExecuteCommand(*root, Context::Background(), args);
  };

  // "010" is sent as 10 and "+3" as 3, and the largest int64 goes through unchanged. With no extra
  // flags the body shows the defaults: monthly and one seat.
  struct Sent {
    std::vector<std::string> flags;
    const char* body;
  } sent[] = {
      {{"--seats", "010"}, R"({"planId":"team_pro","billingInterval":"monthly","seats":10})"},
      {{"--seats=+3"}, R"({"planId":"team_pro","billingInterval":"monthly","seats":3})"},
      {{"--seats", "9223372036854775807"},
       R"({"planId":"team_pro","billingInterval":"monthly","seats":9223372036854775807})"},
      {{}, R"({"planId":"team_pro","billingInterval":"monthly","seats":1})"},
  };
  for (const auto& s : sent) {
    // Counting before and after shows that each accepted run sends exactly one request, so the
    // last body received belongs to this run.
    size_t before = server.received().size();
    ASSERT_THAT(checkout(s.flags), IsOk()) << s.body;
    ASSERT_EQ(server.received().size(), before + 1);
    EXPECT_EQ(server.received().back().body, s.body);
  }

  // The first two are well-formed integers outside int64, the second being one below its minimum,
  // and are reported as out of range. The rest are not plain decimal integers; a leading space is
  // not trimmed away.
  struct Refused {
    const char* seats;
    const char* reason;
  } refused[] = {
      {"99999999999999999999", "value out of range"},
      {"-9223372036854775809", "value out of range"},
      {"0x10", "invalid syntax"},
      {"1.5", "invalid syntax"},
      {"1e1", "invalid syntax"},
      {" 2", "invalid syntax"},
      {"+-2", "invalid syntax"},
      {"", "invalid syntax"},
      {"+", "invalid syntax"},
  };
  size_t before = server.received().size();
  for (const auto& r : refused)
    EXPECT_THAT(checkout({"--seats", r.seats}),
                FailsWith(fmt::format("invalid argument {} for \"--seats\" flag: strconv.ParseInt: parsing {}: {}",
                                      Quote(r.seats), Quote(r.seats), r.reason)))
        << r.seats;
  // -1 parses as an integer, so it gets past the flag parser and is stopped by the command's own
  // check, with a different message.
  EXPECT_THAT(checkout({"--seats", "-1"}), FailsWith("--seats must be positive"));
  EXPECT_EQ(server.received().size(), before);
}

// Control characters from the server are shown as visible escapes, so ESC prints as \x1b and
// cannot change the terminal's colours, and a carriage return prints as \r. The tier loses its
// surrounding spaces. A blank interval, a period with a start but no end, and an empty update time
// produce no line at all.
TEST(BillingText, EscapesServerValuesAndKeepsWholeLines) {
  BillingSummaryResponse s;
  s.MembershipTier = " \x1b[31mpro ";
  s.SubscriptionStatus = "active";
  s.BillingInterval = " ";
  s.SubscriptionCurrentPeriodStart = "2027-01-01T00:00:00Z";
  s.SubscriptionCreditsUSD = "1.00\r";
  s.RechargeCreditsUSD = "2.00";
  s.TotalAvailableCreditsUSD = "3.00";
  s.UpdatedAt = "";
  EXPECT_EQ(commands::billingSummaryText(s),
            "Membership: \\x1b[31mpro\nSubscription: active\nBalance:\n  Included with subscription: 1.00\\r\n"
            "  Non-subscription credits: 2.00\n  Total available: 3.00\n");

  // With no limit the counts are incomplete, so the text falls back to "unknown" even though the
  // status says available.
  RequestConcurrencyHint h{"ws", "wm", "t", "available\n", 1, std::nullopt};
  EXPECT_EQ(commands::requestConcurrencyText(h), "Request concurrency: unknown (Ridu decides admission)\n");
  // Once the limit is there, the status is printed with 1/2, and its trailing newline is gone, so
  // the text stays on one line.
  h.Limit = 2;
  EXPECT_EQ(commands::requestConcurrencyText(h), "Request concurrency: available (1/2; Ridu decides admission)\n");
}

}  // namespace
}  // namespace ravo::client
