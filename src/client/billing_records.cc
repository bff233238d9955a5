/*
 * Turns billing answers from JSON into typed records and back, and writes the team checkout input,
 * which has an encoder only. The record decoders open a JsonObjectReader under the record's name,
 * fill a fresh record member by member and return the first error, so a caller gets a whole record
 * or none. Nested objects and lists pass through the private helpers first. The encoders choose
 * field by field whether a missing value is left out or written as null. The design plan windows
 * follow a softer rule: a broken list is dropped and the answer around it survives. Ids are copied
 * as they came; comparing them with the requested workspace is the caller's step.
 */
#include "client/billing_records.h"

#include <re2/re2.h>

#include "client/patterns.h"

namespace ravo::client {
namespace {

// The array member `key`, each element decoded by `decode`; nullopt (not an
// empty list) when absent or null.
template <class T, class Decode>
Result<std::optional<std::vector<T>>> DecodeList(const JsonObjectReader& r, const char* key, Decode decode) {
  // Asked before Array, because a plain vector cannot tell a missing list from an empty one. With
  // "windows": [] the result holds an empty vector; with null or no member it holds nullopt, and
  // the encoders write the two differently.
  if (!r.Member(key)) return std::optional<std::vector<T>>();
  RAVO_ASSIGN_OR_RETURN(std::vector<T> list, r.Array<T>(key, decode));
  return std::optional<std::vector<T>>(std::move(list));
}

// For members that stay in the output even without a value. An empty string counts as a value and
// is written as "", not null. Both arms are spelled as Json because the conditional needs one
// common type.
Json OrNull(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Credit amounts stay strings from end to end, so no digits are lost to floating point: "0.10" is
// not turned into 0.1. Their format is not checked here.
Result<BillingCreditBalances> DecodeCreditBalances(const Json& j) {
  RAVO_ASSIGN_OR_RETURN(auto r, JsonObjectReader::Open(j, "BillingCreditBalances"));
  BillingCreditBalances out;
  RAVO_TRY(r.String("subscriptionCredits", out.SubscriptionCredits));
  RAVO_TRY(r.String("rechargeCredits", out.RechargeCredits));
  RAVO_TRY(r.String("totalAvailableCredits", out.TotalAvailableCredits));
  return out;
}

// Reads the change as plain strings, with no check of the type, the status or the form of
// effectiveAt. The caller runs this only when the member is present, which is what sets
// PendingChange.
Result<PendingSubscriptionChange> DecodePendingChange(const Json& j) {
  RAVO_ASSIGN_OR_RETURN(auto r, JsonObjectReader::Open(j, "PendingSubscriptionChange"));
  PendingSubscriptionChange out;
  RAVO_TRY(r.String("type", out.Type));
  RAVO_TRY(r.String("targetMembershipTier", out.TargetMembershipTier));
  RAVO_TRY(r.String("targetBillingInterval", out.TargetBillingInterval));
  RAVO_TRY(r.String("effectiveAt", out.EffectiveAt));
  RAVO_TRY(r.String("stripeSubscriptionScheduleId", out.StripeSubscriptionScheduleID));
  RAVO_TRY(r.String("status", out.Status));
  return out;
}

// Both parts are kept as text and are neither parsed nor compared here, so a counter wider than 64
// bits still fits.
Result<WorkspaceRevisionClock> DecodeRevisionClock(const Json& j) {
  RAVO_ASSIGN_OR_RETURN(auto r, JsonObjectReader::Open(j, "WorkspaceRevisionClock"));
  WorkspaceRevisionClock out;
  RAVO_TRY(r.String("epoch", out.Epoch));
  RAVO_TRY(r.String("counter", out.Counter));
  return out;
}

Json EncodeRevisionClock(const WorkspaceRevisionClock& v) {
  Json j = Json::object();
  j["epoch"] = v.Epoch;
  j["counter"] = v.Counter;
  return j;
}

// No member is required, so an offer object with none of them decodes to a record whose fields are
// all unset, not to an error.
Result<TeamBillingIntroOffer> DecodeIntroOffer(const Json& j) {
  RAVO_ASSIGN_OR_RETURN(auto r, JsonObjectReader::Open(j, "TeamBillingIntroOffer"));
  TeamBillingIntroOffer out;
  RAVO_TRY(r.OptionalString("stripeCouponId", out.StripeCouponID));
  RAVO_TRY(r.OptionalString("label", out.Label));
  // Checked by hand so that any JSON number passes, whole or fractional, while a string such as
  // "50" fails with the field's name and the type found.
  if (const Json* percent = r.Member("discountPercent")) {
    if (!percent->is_number())
      return Failf("json: cannot unmarshal {} into field TeamBillingIntroOffer.discountPercent of type float64",
                   JsonTypeName(*percent));
    out.DiscountPercent = *percent;
  }
  RAVO_TRY(r.OptionalInt64("discountedSeatUnitAmountCents", out.DiscountedSeatUnitAmountCents));
  RAVO_TRY(r.OptionalInt64("discountedMinSeatsAmountCents", out.DiscountedMinSeatsAmountCents));
  return out;
}

// Leaves out what is not set instead of writing null. The tests look at whether a value is held,
// not at the value, so a discounted amount of 0 cents is still written.
Json EncodeIntroOffer(const TeamBillingIntroOffer& v) {
  Json j = Json::object();
  if (v.StripeCouponID) j["stripeCouponId"] = *v.StripeCouponID;
  if (v.Label) j["label"] = *v.Label;
  if (v.DiscountPercent) j["discountPercent"] = *v.DiscountPercent;
  if (v.DiscountedSeatUnitAmountCents) j["discountedSeatUnitAmountCents"] = *v.DiscountedSeatUnitAmountCents;
  if (v.DiscountedMinSeatsAmountCents) j["discountedMinSeatsAmountCents"] = *v.DiscountedMinSeatsAmountCents;
  return j;
}

Result<TeamBillingPlanCatalogOffer> DecodeOffer(const Json& j) {
  RAVO_ASSIGN_OR_RETURN(auto r, JsonObjectReader::Open(j, "TeamBillingPlanCatalogOffer"));
  TeamBillingPlanCatalogOffer out;
  RAVO_TRY(r.String("billingInterval", out.BillingInterval));
  RAVO_TRY(r.String("stripePriceId", out.StripePriceID));
  RAVO_TRY(r.Int64("seatUnitAmountCents", out.SeatUnitAmountCents));
  RAVO_TRY(r.String("currency", out.Currency));
  RAVO_TRY(r.Int64("minSeats", out.MinSeats));
  RAVO_TRY(r.String("status", out.Status));
  // The offer stays unset unless the member is there; an error inside it fails the whole catalog,
  // since each caller passes the error up.
  if (const Json* intro = r.Member("introOffer")) {
    RAVO_ASSIGN_OR_RETURN(out.IntroOffer, DecodeIntroOffer(*intro));
  }
  return out;
}

// Mirrors DecodeOffer: the six plain members are written each time, and introOffer appears only
// when one was decoded.
Json EncodeOffer(const TeamBillingPlanCatalogOffer& v) {
  Json j = Json::object();
  j["billingInterval"] = v.BillingInterval;
  j["stripePriceId"] = v.StripePriceID;
  j["seatUnitAmountCents"] = v.SeatUnitAmountCents;
  j["currency"] = v.Currency;
  j["minSeats"] = v.MinSeats;
  j["status"] = v.Status;
  if (v.IntroOffer) j["introOffer"] = EncodeIntroOffer(*v.IntroOffer);
  return j;
}

Result<TeamBillingPlanCatalogItem> DecodePlan(const Json& j) {
  RAVO_ASSIGN_OR_RETURN(auto r, JsonObjectReader::Open(j, "TeamBillingPlanCatalogItem"));
  TeamBillingPlanCatalogItem out;
  RAVO_TRY(r.String("planId", out.PlanID));
  RAVO_TRY(r.Int64("monthlyCreditsPerSeat", out.MonthlyCreditsPerSeat));
  // Offers is a plain vector, read without DecodeList, so the record has no separate state for a
  // missing list.
  RAVO_ASSIGN_OR_RETURN(out.Offers, r.Array<TeamBillingPlanCatalogOffer>("offers", DecodeOffer));
  return out;
}

Json EncodePlan(const TeamBillingPlanCatalogItem& v) {
  Json j = Json::object();
  j["planId"] = v.PlanID;
  j["monthlyCreditsPerSeat"] = v.MonthlyCreditsPerSeat;
  // Built as an array before the loop so that a plan without offers gives [] and not null.
  Json offers = Json::array();
  for (const auto& offer : v.Offers) offers.push_back(EncodeOffer(offer));
  j["offers"] = std::move(offers);
  return j;
}

// The three credit amounts are text while the duration is a 64-bit integer, for example 18000
// seconds for five hours. Nothing here checks that used plus remaining equals the limit. Compare
// DesignPlanWindow, which does check its strings.
Result<CodingPlanWindow> DecodeCodingPlanWindow(const Json& j) {
  RAVO_ASSIGN_OR_RETURN(auto r, JsonObjectReader::Open(j, "CodingPlanWindow"));
  CodingPlanWindow out;
  RAVO_TRY(r.String("policyId", out.PolicyID));
  RAVO_TRY(r.Int64("durationSeconds", out.DurationSeconds));
  RAVO_TRY(r.String("resetMode", out.ResetMode));
  RAVO_TRY(r.String("usedCredits", out.UsedCredits));
  RAVO_TRY(r.String("limitCredits", out.LimitCredits));
  RAVO_TRY(r.String("remainingCredits", out.RemainingCredits));
  RAVO_TRY(r.OptionalString("windowStart", out.WindowStart));
  RAVO_TRY(r.OptionalString("resetsAt", out.ResetsAt));
  return out;
}

Json EncodeCodingPlanWindow(const CodingPlanWindow& v) {
  Json j = Json::object();
  j["policyId"] = v.PolicyID;
  j["durationSeconds"] = v.DurationSeconds;
  j["resetMode"] = v.ResetMode;
  j["usedCredits"] = v.UsedCredits;
  j["limitCredits"] = v.LimitCredits;
  j["remainingCredits"] = v.RemainingCredits;
  // An unset time keeps its key with a null value, so readers of the output find the same keys in
  // each window.
  j["windowStart"] = OrNull(v.WindowStart);
  j["resetsAt"] = OrNull(v.ResetsAt);
  return j;
}

Result<CodingPlanUsage> DecodeCodingPlan(const Json& j) {
  RAVO_ASSIGN_OR_RETURN(auto r, JsonObjectReader::Open(j, "CodingPlanUsage"));
  CodingPlanUsage out;
  RAVO_TRY(r.String("workspaceId", out.WorkspaceID));
  RAVO_TRY(r.String("generatedAt", out.GeneratedAt));
  RAVO_TRY(r.Bool("eligible", out.Eligible));
  RAVO_TRY(r.OptionalString("tier", out.Tier));
  // Windows that are absent stay nullopt, apart from a plan that reports an empty list. Here one
  // malformed window is an error for the whole answer, unlike in the design plan list.
  RAVO_ASSIGN_OR_RETURN(out.Windows, DecodeList<CodingPlanWindow>(r, "windows", DecodeCodingPlanWindow));
  return out;
}

Json EncodeCodingPlan(const CodingPlanUsage& v) {
  Json j = Json::object();
  j["workspaceId"] = v.WorkspaceID;
  j["generatedAt"] = v.GeneratedAt;
  j["eligible"] = v.Eligible;
  j["tier"] = OrNull(v.Tier);
  // Keeps the distinction DecodeList made: a held list, even an empty one, becomes an array, and
  // nullopt becomes null.
  if (v.Windows) {
    Json windows = Json::array();
    for (const auto& window : *v.Windows) windows.push_back(EncodeCodingPlanWindow(window));
    j["windows"] = std::move(windows);
  } else {
    j["windows"] = nullptr;
  }
  return j;
}

// One element of the design plan windows, or nullopt when it breaks a rule.
std::optional<WorkspaceDesignPlanWindow> DesignPlanWindow(const Json& element) {
  // Must come before the key lookups, which need an object. This helper returns nullopt instead of
  // an error, so its caller learns that the element is unusable but not why.
  if (!element.is_object()) return std::nullopt;
  // All five keys must exist, even those whose value may be null. The lookups below use operator[]
  // on a const value, which cannot add a missing key and must not be given one.
  for (const char* key : {"kind", "windowStart", "resetsAt", "remainingCredits", "limitCredits"})
    if (!element.contains(key)) return std::nullopt;
  const Patterns& patterns = Patterns::Get();
  // The type test comes first because get_ref throws on a value that is not a string. FullMatch
  // needs the whole string to fit, so trailing text is refused, and a bare number such as 10 is
  // refused too.
  auto credits = [&](const Json& v) { return v.is_string() && RE2::FullMatch(v.get_ref<const std::string&>(), patterns.creditAmount); };
  // A time is null or a calendar-valid timestamp.
  auto time = [&](const Json& v, std::optional<std::string>& out) {
    // Null is accepted and leaves the output unset, which the encoder writes as null again. A
    // missing key never gets this far, so it is not treated like null.
    if (v.is_null()) return true;
    // The text is stored only after it matches, exactly as received, with no conversion to a time
    // value.
    if (!v.is_string() || !RE2::FullMatch(v.get_ref<const std::string&>(), patterns.billingTimestamp)) return false;
    out = v.get<std::string>();
    return true;
  };
  const Json& kind = element["kind"];
  // Exact, case-sensitive match: "5h" and "7d" pass, while "5H", "30d" or the number 5 rejects the
  // element.
  if (!kind.is_string() || (kind != "5h" && kind != "7d")) return std::nullopt;
  if (!credits(element["remainingCredits"]) || !credits(element["limitCredits"])) return std::nullopt;
  WorkspaceDesignPlanWindow window;
  // These calls both check and fill. If windowStart passes and resetsAt fails, the half-filled
  // window is simply dropped with the return, so no partial record gets out.
  if (!time(element["windowStart"], window.WindowStart) || !time(element["resetsAt"], window.ResetsAt))
    return std::nullopt;
  window.Kind = kind.get<std::string>();
  window.RemainingCredits = element["remainingCredits"].get<std::string>();
  window.LimitCredits = element["limitCredits"].get<std::string>();
  return window;
}

}  // namespace

// Only types are checked here. The rules for the summary belong to validateBillingSummary, which
// is also given the answer itself, since some absences cannot be seen in the record.
Result<BillingSummaryResponse> DecodeBillingSummaryResponse(const Json& j) {
  RAVO_ASSIGN_OR_RETURN(auto r, JsonObjectReader::Open(j, "BillingSummaryResponse"));
  BillingSummaryResponse out;
  RAVO_TRY(r.String("balanceUsd", out.BalanceUSD));
  RAVO_TRY(r.Int64("creditsPerUsd", out.CreditsPerUSD));
  // Without this member, Balances keeps its default-built value, and the record alone does not
  // show that it was missing.
  if (const Json* balances = r.Member("balances")) {
    RAVO_ASSIGN_OR_RETURN(out.Balances, DecodeCreditBalances(*balances));
  }
  RAVO_TRY(r.String("subscriptionCreditsUsd", out.SubscriptionCreditsUSD));
  RAVO_TRY(r.String("rechargeCreditsUsd", out.RechargeCreditsUSD));
  RAVO_TRY(r.String("totalAvailableCreditsUsd", out.TotalAvailableCreditsUSD));
  RAVO_TRY(r.OptionalString("membershipTier", out.MembershipTier));
  RAVO_TRY(r.OptionalString("billingInterval", out.BillingInterval));
  RAVO_TRY(r.OptionalString("subscriptionStatus", out.SubscriptionStatus));
  RAVO_TRY(r.OptionalString("subscriptionEntitlementStatus", out.SubscriptionEntitlementStatus));
  RAVO_TRY(r.Bool("subscriptionCancelAtPeriodEnd", out.SubscriptionCancelAtPeriodEnd));
  RAVO_TRY(r.OptionalString("subscriptionCurrentPeriodStart", out.SubscriptionCurrentPeriodStart));
  RAVO_TRY(r.OptionalString("subscriptionCurrentPeriodEnd", out.SubscriptionCurrentPeriodEnd));
  // PendingChange is set only when a change is present, so holding a value means that a change was
  // reported.
  if (const Json* change = r.Member("pendingSubscriptionChange")) {
    RAVO_ASSIGN_OR_RETURN(out.PendingChange, DecodePendingChange(*change));
  }
  RAVO_TRY(r.Bool("firstMonthIntroEligible", out.FirstMonthIntroEligible));
  // Absent actions and an empty list stay apart: nullopt goes back out as null, and an empty
  // vector as [].
  RAVO_ASSIGN_OR_RETURN(out.AvailableActions,
                        DecodeList<std::string>(r, "availableActions",
                                                [](const Json& v) -> Result<std::string> {
                                                  // Tested before get, which would throw on another
                                                  // type. One element that is not a string, as in
                                                  // ["upgrade", 3], fails the summary with an error
                                                  // instead of being skipped.
                                                  if (!v.is_string())
                                                    return Failf("json: cannot unmarshal {} into field "
                                                                 "BillingSummaryResponse.availableActions of type string",
                                                                 JsonTypeName(v));
                                                  return v.get<std::string>();
                                                }));
  RAVO_TRY(r.String("totalRechargedUsd", out.TotalRechargedUSD));
  RAVO_TRY(r.String("totalConsumedUsd", out.TotalConsumedUSD));
  RAVO_TRY(r.String("todayConsumedUsd", out.TodayConsumedUSD));
  RAVO_TRY(r.Int64("rechargeCount", out.RechargeCount));
  RAVO_TRY(r.Int64("usageCount", out.UsageCount));
  RAVO_TRY(r.OptionalString("updatedAt", out.UpdatedAt));
  return out;
}

// Writes the full set of keys each time, with null for unset members. The output can therefore
// hold keys that the decoded answer lacked.
Json EncodeBillingSummaryResponse(const BillingSummaryResponse& v) {
  Json j = Json::object();
  j["balanceUsd"] = v.BalanceUSD;
  j["creditsPerUsd"] = v.CreditsPerUSD;
  Json balances = Json::object();
  balances["subscriptionCredits"] = v.Balances.SubscriptionCredits;
  balances["rechargeCredits"] = v.Balances.RechargeCredits;
  balances["totalAvailableCredits"] = v.Balances.TotalAvailableCredits;
  // Written even if the answer had no balances, in which case it carries the default values of the
  // record.
  j["balances"] = std::move(balances);
  j["subscriptionCreditsUsd"] = v.SubscriptionCreditsUSD;
  j["rechargeCreditsUsd"] = v.RechargeCreditsUSD;
  j["totalAvailableCreditsUsd"] = v.TotalAvailableCreditsUSD;
  j["membershipTier"] = OrNull(v.MembershipTier);
  j["billingInterval"] = OrNull(v.BillingInterval);
  j["subscriptionStatus"] = OrNull(v.SubscriptionStatus);
  j["subscriptionEntitlementStatus"] = OrNull(v.SubscriptionEntitlementStatus);
  j["subscriptionCancelAtPeriodEnd"] = v.SubscriptionCancelAtPeriodEnd;
  j["subscriptionCurrentPeriodStart"] = OrNull(v.SubscriptionCurrentPeriodStart);
  j["subscriptionCurrentPeriodEnd"] = OrNull(v.SubscriptionCurrentPeriodEnd);
  // No pending change is written as an explicit null, not left out, so the key is there in both
  // cases.
  if (v.PendingChange) {
    const PendingSubscriptionChange& c = *v.PendingChange;
    Json change = Json::object();
    change["type"] = c.Type;
    change["targetMembershipTier"] = c.TargetMembershipTier;
    change["targetBillingInterval"] = c.TargetBillingInterval;
    change["effectiveAt"] = c.EffectiveAt;
    change["stripeSubscriptionScheduleId"] = c.StripeSubscriptionScheduleID;
    change["status"] = c.Status;
    j["pendingSubscriptionChange"] = std::move(change);
  } else {
    j["pendingSubscriptionChange"] = nullptr;
  }
  j["firstMonthIntroEligible"] = v.FirstMonthIntroEligible;
  // The held vector converts straight to a JSON array of strings; the test is on the optional, so
  // an empty list does not turn into null.
  j["availableActions"] = v.AvailableActions ? Json(*v.AvailableActions) : Json(nullptr);
  j["totalRechargedUsd"] = v.TotalRechargedUSD;
  j["totalConsumedUsd"] = v.TotalConsumedUSD;
  j["todayConsumedUsd"] = v.TodayConsumedUSD;
  j["rechargeCount"] = v.RechargeCount;
  j["usageCount"] = v.UsageCount;
  j["updatedAt"] = OrNull(v.UpdatedAt);
  return j;
}

// The balance stays text, and the two times are optional text with no format check. The workspace
// id is stored unchecked; validateWorkspaceWalletBalance is the one that receives the requested
// id.
Result<WorkspaceWalletBalanceResponse> DecodeWorkspaceWalletBalanceResponse(const Json& j) {
  RAVO_ASSIGN_OR_RETURN(auto r, JsonObjectReader::Open(j, "WorkspaceWalletBalanceResponse"));
  WorkspaceWalletBalanceResponse out;
  RAVO_TRY(r.String("balanceUsd", out.BalanceUSD));
  RAVO_TRY(r.OptionalString("expiresAt", out.ExpiresAt));
  RAVO_TRY(r.OptionalString("updatedAt", out.UpdatedAt));
  RAVO_TRY(r.Int64("billingScopeVersion", out.BillingScopeVersion));
  RAVO_TRY(r.String("workspaceId", out.WorkspaceID));
  RAVO_TRY(r.String("workspaceMemberId", out.WorkspaceMemberID));
  return out;
}

Json EncodeWorkspaceWalletBalanceResponse(const WorkspaceWalletBalanceResponse& v) {
  Json j = Json::object();
  j["balanceUsd"] = v.BalanceUSD;
  // A null here says that no time was given; an empty string that came in would go out as "".
  j["expiresAt"] = OrNull(v.ExpiresAt);
  j["updatedAt"] = OrNull(v.UpdatedAt);
  j["billingScopeVersion"] = v.BillingScopeVersion;
  j["workspaceId"] = v.WorkspaceID;
  j["workspaceMemberId"] = v.WorkspaceMemberID;
  return j;
}

// All or nothing: one element that breaks a rule discards the list, so callers never see a partial
// set of windows. For example, a good "5h" followed by a "30d" gives nullopt, not one window. The
// order of the elements is kept.
std::optional<std::vector<WorkspaceDesignPlanWindow>> DecodeDesignPlanWindows(const Json* value) {
  // A null pointer stands for a missing member. A value of another type, such as an object, gives
  // the same nullopt and no error. An empty array passes and gives an empty list.
  if (!value || value->is_null() || !value->is_array()) return std::nullopt;
  std::vector<WorkspaceDesignPlanWindow> windows;
  windows.reserve(value->size());
  for (const Json& element : *value) {
    auto window = DesignPlanWindow(element);
    if (!window) return std::nullopt;
    windows.push_back(std::move(*window));
  }
  return windows;
}

Result<WorkspaceBillingSnapshotResponse> DecodeWorkspaceBillingSnapshotResponse(const Json& j) {
  RAVO_ASSIGN_OR_RETURN(auto r, JsonObjectReader::Open(j, "WorkspaceBillingSnapshotResponse"));
  WorkspaceBillingSnapshotResponse out;
  // Has no error path, on purpose of the return type: bad windows leave the field unset and
  // decoding goes on, while a wrong type in the members below fails the snapshot.
  out.DesignPlanWindows = DecodeDesignPlanWindows(r.Member("designPlanWindows"));
  RAVO_TRY(r.Int64("schemaVersion", out.SchemaVersion));
  RAVO_TRY(r.String("workspaceId", out.WorkspaceID));
  RAVO_TRY(r.String("workspaceMemberId", out.WorkspaceMemberID));
  RAVO_TRY(r.Int64("billingScopeVersion", out.BillingScopeVersion));
  // A missing billing, wallet or revisions object is not an error here; its part of the record
  // keeps the default values. Once the object is present, a bad member inside it does fail the
  // decode.
  if (const Json* billing = r.Member("billing")) {
    RAVO_ASSIGN_OR_RETURN(auto b, JsonObjectReader::Open(*billing, "WorkspaceBillingState"));
    RAVO_TRY(b.OptionalString("billingState", out.Billing.BillingState));
    RAVO_TRY(b.OptionalString("planId", out.Billing.PlanID));
  }
  if (const Json* wallet = r.Member("wallet")) {
    RAVO_ASSIGN_OR_RETURN(auto w, JsonObjectReader::Open(*wallet, "WorkspaceWalletState"));
    RAVO_TRY(w.String("balanceUsd", out.Wallet.BalanceUSD));
    RAVO_TRY(w.OptionalString("expiresAt", out.Wallet.ExpiresAt));
    RAVO_TRY(w.OptionalString("updatedAt", out.Wallet.UpdatedAt));
  }
  if (const Json* revisions = r.Member("revisions")) {
    RAVO_ASSIGN_OR_RETURN(auto rv, JsonObjectReader::Open(*revisions, "WorkspaceBillingRevisions"));
    RAVO_TRY(rv.String("billing", out.Revisions.Billing));
    RAVO_TRY(rv.String("wallet", out.Revisions.Wallet));
  }
  // Unlike the three objects above, the clocks are optional as a whole, so the record does show
  // whether they were sent.
  if (const Json* clocks = r.Member("revisionClocks")) {
    RAVO_ASSIGN_OR_RETURN(auto c, JsonObjectReader::Open(*clocks, "WorkspaceBillingRevisionClocks"));
    WorkspaceBillingSnapshotResponse::RevisionClocks value;
    // Either clock may be missing. With only billing given, the wallet clock stays default-built,
    // yet the pair counts as present and both are encoded later.
    if (const Json* billing = c.Member("billing")) {
      RAVO_ASSIGN_OR_RETURN(value.Billing, DecodeRevisionClock(*billing));
    }
    if (const Json* wallet = c.Member("wallet")) {
      RAVO_ASSIGN_OR_RETURN(value.Wallet, DecodeRevisionClock(*wallet));
    }
    // Set only after both clocks were read, so an error in one of them leaves no half-built pair
    // behind.
    out.RevisionClocksValue = std::move(value);
  }
  return out;
}

Json EncodeWorkspaceBillingSnapshotResponse(const WorkspaceBillingSnapshotResponse& v) {
  Json j = Json::object();
  // Unset windows leave the key out, with no null. Since a rejected list is also unset, the output
  // looks the same whether the windows were missing or broken; an empty list is written as [].
  if (v.DesignPlanWindows) {
    Json windows = Json::array();
    for (const auto& w : *v.DesignPlanWindows) {
      Json window = Json::object();
      window["kind"] = w.Kind;
      window["windowStart"] = OrNull(w.WindowStart);
      window["resetsAt"] = OrNull(w.ResetsAt);
      window["remainingCredits"] = w.RemainingCredits;
      window["limitCredits"] = w.LimitCredits;
      windows.push_back(std::move(window));
    }
    j["designPlanWindows"] = std::move(windows);
  }
  j["schemaVersion"] = v.SchemaVersion;
  j["workspaceId"] = v.WorkspaceID;
  j["workspaceMemberId"] = v.WorkspaceMemberID;
  j["billingScopeVersion"] = v.BillingScopeVersion;
  // Billing, wallet and revisions are written as objects each time, even when the answer lacked
  // them, with null for their unset optional members.
  Json billing = Json::object();
  billing["billingState"] = OrNull(v.Billing.BillingState);
  billing["planId"] = OrNull(v.Billing.PlanID);
  j["billing"] = std::move(billing);
  Json wallet = Json::object();
  wallet["balanceUsd"] = v.Wallet.BalanceUSD;
  wallet["expiresAt"] = OrNull(v.Wallet.ExpiresAt);
  wallet["updatedAt"] = OrNull(v.Wallet.UpdatedAt);
  j["wallet"] = std::move(wallet);
  Json revisions = Json::object();
  revisions["billing"] = v.Revisions.Billing;
  revisions["wallet"] = v.Revisions.Wallet;
  j["revisions"] = std::move(revisions);
  // Left out when unset, like the windows. When set, both clocks are written, including one that
  // was default-built.
  if (v.RevisionClocksValue) {
    Json clocks = Json::object();
    clocks["billing"] = EncodeRevisionClock(v.RevisionClocksValue->Billing);
    clocks["wallet"] = EncodeRevisionClock(v.RevisionClocksValue->Wallet);
    j["revisionClocks"] = std::move(clocks);
  }
  return j;
}

Result<TeamBillingPlanCatalogResponse> DecodeTeamBillingPlanCatalogResponse(const Json& j) {
  RAVO_ASSIGN_OR_RETURN(auto r, JsonObjectReader::Open(j, "TeamBillingPlanCatalogResponse"));
  TeamBillingPlanCatalogResponse out;
  RAVO_TRY(r.String("workspaceId", out.WorkspaceID));
  // Plans may be absent without an error at this stage. A bad plan, offer or intro offer inside
  // the list fails the catalog as a whole.
  RAVO_ASSIGN_OR_RETURN(out.Plans, DecodeList<TeamBillingPlanCatalogItem>(r, "plans", DecodePlan));
  return out;
}

Json EncodeTeamBillingPlanCatalogResponse(const TeamBillingPlanCatalogResponse& v) {
  Json j = Json::object();
  j["workspaceId"] = v.WorkspaceID;
  // Absent plans become null and an empty catalog becomes [], so a reader can still tell them
  // apart.
  if (v.Plans) {
    Json plans = Json::array();
    for (const auto& plan : *v.Plans) plans.push_back(EncodePlan(plan));
    j["plans"] = std::move(plans);
  } else {
    j["plans"] = nullptr;
  }
  return j;
}

// Passes the input on without checking the plan, the interval or the seat count; a count of 0
// would be written as it is.
Json EncodeTeamSubscriptionCheckoutInput(const TeamSubscriptionCheckoutInput& v) {
  Json j = Json::object();
  j["planId"] = v.PlanID;
  j["billingInterval"] = v.BillingInterval;
  j["seats"] = v.Seats;
  // Here an empty string means not given, so the key is left out instead of sending "". The same
  // holds for the cancel address.
  if (!v.SuccessURL.empty()) j["successUrl"] = v.SuccessURL;
  if (!v.CancelURL.empty()) j["cancelUrl"] = v.CancelURL;
  return j;
}

// Both members are plain strings, so the record has no unset state for them, and the checkout
// address is not parsed or checked here.
Result<CheckoutSessionResponse> DecodeCheckoutSessionResponse(const Json& j) {
  RAVO_ASSIGN_OR_RETURN(auto r, JsonObjectReader::Open(j, "CheckoutSessionResponse"));
  CheckoutSessionResponse out;
  RAVO_TRY(r.String("checkoutSessionId", out.CheckoutSessionID));
  RAVO_TRY(r.String("checkoutUrl", out.CheckoutURL));
  return out;
}

Json EncodeCheckoutSessionResponse(const CheckoutSessionResponse& v) {
  Json j = Json::object();
  j["checkoutSessionId"] = v.CheckoutSessionID;
  j["checkoutUrl"] = v.CheckoutURL;
  return j;
}

// The one decoder serves both kinds of request, "preflight" and "funding-check"; members that may
// be missing are optional, so the record shows which ones came.
Result<BillingPreflightResponse> DecodeBillingPreflightResponse(const Json& j) {
  RAVO_ASSIGN_OR_RETURN(auto r, JsonObjectReader::Open(j, "BillingPreflightResponse"));
  BillingPreflightResponse out;
  RAVO_TRY(r.OptionalString("billingMode", out.BillingMode));
  RAVO_TRY(r.OptionalString("taskCheck", out.TaskCheck));
  RAVO_TRY(r.Int64("schemaVersion", out.SchemaVersion));
  RAVO_TRY(r.String("workspaceId", out.WorkspaceID));
  RAVO_TRY(r.String("workspaceMemberId", out.WorkspaceMemberID));
  RAVO_TRY(r.OptionalString("modelId", out.ModelID));
  RAVO_TRY(r.String("generatedAt", out.GeneratedAt));
  RAVO_TRY(r.String("balanceUsd", out.BalanceUSD));
  // A missing plan leaves a default-built CodingPlan, not an unset one, and the encoder then
  // writes it as a full object.
  if (const Json* plan = r.Member("codingPlan")) {
    RAVO_ASSIGN_OR_RETURN(out.CodingPlan, DecodeCodingPlan(*plan));
  }
  // Three states matter: true, false, and no answer. Reading it as a plain bool would turn the
  // last one into false.
  RAVO_TRY(r.OptionalBool("modelCovered", out.ModelCovered));
  RAVO_TRY(r.String("funding", out.Funding));
  RAVO_TRY(r.OptionalString("fundingCheck", out.FundingCheck));
  return out;
}

Json EncodeBillingPreflightResponse(const BillingPreflightResponse& v) {
  Json j = Json::object();
  // Billing mode, task check and funding check are left out when unset, while modelId and
  // modelCovered below are written as null. Keep the two styles apart when adding a field, as
  // readers of the output can see the difference.
  if (v.BillingMode) j["billingMode"] = *v.BillingMode;
  if (v.TaskCheck) j["taskCheck"] = *v.TaskCheck;
  j["schemaVersion"] = v.SchemaVersion;
  j["workspaceId"] = v.WorkspaceID;
  j["workspaceMemberId"] = v.WorkspaceMemberID;
  j["modelId"] = OrNull(v.ModelID);
  j["generatedAt"] = v.GeneratedAt;
  j["balanceUsd"] = v.BalanceUSD;
  j["codingPlan"] = EncodeCodingPlan(v.CodingPlan);
  // Tests the optional first and then writes its value, so a held false goes out as false and only
  // an unset one as null.
  j["modelCovered"] = v.ModelCovered ? Json(*v.ModelCovered) : Json(nullptr);
  j["funding"] = v.Funding;
  if (v.FundingCheck) j["fundingCheck"] = *v.FundingCheck;
  return j;
}

// Status is kept as free text, and nothing ties it to the two counts or compares running with
// limit at this point.
Result<RequestConcurrencyHint> DecodeRequestConcurrencyHint(const Json& j) {
  RAVO_ASSIGN_OR_RETURN(auto r, JsonObjectReader::Open(j, "RequestConcurrencyHint"));
  RequestConcurrencyHint out;
  RAVO_TRY(r.String("workspaceId", out.WorkspaceID));
  RAVO_TRY(r.String("workspaceMemberId", out.WorkspaceMemberID));
  RAVO_TRY(r.String("observedAt", out.ObservedAt));
  RAVO_TRY(r.String("status", out.Status));
  // Unset and 0 are different results: 0 is a reported count of no running requests, unset means
  // that no count was given.
  RAVO_TRY(r.OptionalInt64("running", out.Running));
  RAVO_TRY(r.OptionalInt64("limit", out.Limit));
  return out;
}

Json EncodeRequestConcurrencyHint(const RequestConcurrencyHint& v) {
  Json j = Json::object();
  j["workspaceId"] = v.WorkspaceID;
  j["workspaceMemberId"] = v.WorkspaceMemberID;
  j["observedAt"] = v.ObservedAt;
  j["status"] = v.Status;
  // Checks for a held value, so running 0 with limit 5 writes both keys, while unset counts leave
  // their keys out instead of writing null.
  if (v.Running) j["running"] = *v.Running;
  if (v.Limit) j["limit"] = *v.Limit;
  return j;
}

}  // namespace ravo::client
