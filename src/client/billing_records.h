// The billing records as the platform sends them and as `--format json`
// prints them: members in declaration order, nullable ones as std::optional
// (written as null), members that are left out when absent as std::optional
// too (not written). Amounts of money and credits are strings, kept exactly
// as received; integer members are integers or the answer fails to decode.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace ravo::client {

struct BillingCreditBalances {
  std::string SubscriptionCredits;
  std::string RechargeCredits;
  std::string TotalAvailableCredits;
};

struct PendingSubscriptionChange {
  std::string Type;
  std::string TargetMembershipTier;
  std::string TargetBillingInterval;
  std::string EffectiveAt;
  std::string StripeSubscriptionScheduleID;
  std::string Status;
};

struct BillingSummaryResponse {
  std::string BalanceUSD;
  int64_t CreditsPerUSD = 0;
  BillingCreditBalances Balances;
  std::string SubscriptionCreditsUSD;
  std::string RechargeCreditsUSD;
  std::string TotalAvailableCreditsUSD;
  std::optional<std::string> MembershipTier;
  std::optional<std::string> BillingInterval;
  std::optional<std::string> SubscriptionStatus;
  std::optional<std::string> SubscriptionEntitlementStatus;
  bool SubscriptionCancelAtPeriodEnd = false;
  std::optional<std::string> SubscriptionCurrentPeriodStart;
  std::optional<std::string> SubscriptionCurrentPeriodEnd;
  std::optional<PendingSubscriptionChange> PendingChange;
  bool FirstMonthIntroEligible = false;
  // Absent when the answer had null: refused by the checks.
  std::optional<std::vector<std::string>> AvailableActions;
  std::string TotalRechargedUSD;
  std::string TotalConsumedUSD;
  std::string TodayConsumedUSD;
  int64_t RechargeCount = 0;
  int64_t UsageCount = 0;
  std::optional<std::string> UpdatedAt;
};

struct WorkspaceWalletBalanceResponse {
  std::string BalanceUSD;
  std::optional<std::string> ExpiresAt;
  std::optional<std::string> UpdatedAt;
  int64_t BillingScopeVersion = 0;
  std::string WorkspaceID;
  std::string WorkspaceMemberID;
};

struct WorkspaceDesignPlanWindow {
  std::string Kind;
  std::optional<std::string> WindowStart;
  std::optional<std::string> ResetsAt;
  std::string RemainingCredits;
  std::string LimitCredits;
};

struct WorkspaceRevisionClock {
  std::string Epoch;
  std::string Counter;
};

struct WorkspaceBillingSnapshotResponse {
  // Omitted when absent, and when the answer's list broke any of its rules.
  std::optional<std::vector<WorkspaceDesignPlanWindow>> DesignPlanWindows;
  int64_t SchemaVersion = 0;
  std::string WorkspaceID;
  std::string WorkspaceMemberID;
  int64_t BillingScopeVersion = 0;
  struct {
    std::optional<std::string> BillingState;
    std::optional<std::string> PlanID;
  } Billing;
  struct {
    std::string BalanceUSD;
    std::optional<std::string> ExpiresAt;
    std::optional<std::string> UpdatedAt;
  } Wallet;
  struct {
    std::string Billing;
    std::string Wallet;
  } Revisions;
  struct RevisionClocks {
    WorkspaceRevisionClock Billing;
    WorkspaceRevisionClock Wallet;
  };
  std::optional<RevisionClocks> RevisionClocksValue;  // omitted when absent
};

struct TeamBillingIntroOffer {  // every member omitted when absent
  std::optional<std::string> StripeCouponID;
  std::optional<std::string> Label;
  std::optional<Json> DiscountPercent;  // a JSON number, written back as it came
  std::optional<int64_t> DiscountedSeatUnitAmountCents;
  std::optional<int64_t> DiscountedMinSeatsAmountCents;
};

struct TeamBillingPlanCatalogOffer {
  std::string BillingInterval;
  std::string StripePriceID;
  int64_t SeatUnitAmountCents = 0;
  std::string Currency;
  int64_t MinSeats = 0;
  std::string Status;
  std::optional<TeamBillingIntroOffer> IntroOffer;  // omitted when absent
};

struct TeamBillingPlanCatalogItem {
  std::string PlanID;
  int64_t MonthlyCreditsPerSeat = 0;
  std::vector<TeamBillingPlanCatalogOffer> Offers;  // null reads as none
};

struct TeamBillingPlanCatalogResponse {
  std::string WorkspaceID;
  std::optional<std::vector<TeamBillingPlanCatalogItem>> Plans;  // null: refused by the checks
};

struct TeamSubscriptionCheckoutInput {
  std::string PlanID;
  std::string BillingInterval;
  int64_t Seats = 0;
  std::string SuccessURL;  // sent only when non-empty
  std::string CancelURL;   // sent only when non-empty
};

struct CheckoutSessionResponse {
  std::string CheckoutSessionID;
  std::string CheckoutURL;
};

struct CodingPlanWindow {
  std::string PolicyID;
  int64_t DurationSeconds = 0;
  std::string ResetMode;
  std::string UsedCredits;
  std::string LimitCredits;
  std::string RemainingCredits;
  std::optional<std::string> WindowStart;
  std::optional<std::string> ResetsAt;
};

struct CodingPlanUsage {
  std::string WorkspaceID;
  std::string GeneratedAt;
  bool Eligible = false;
  std::optional<std::string> Tier;
  std::optional<std::vector<CodingPlanWindow>> Windows;  // null stays null
};

struct BillingPreflightResponse {
  std::optional<std::string> BillingMode;  // omitted when absent or null
  std::optional<std::string> TaskCheck;    // omitted when absent or null
  int64_t SchemaVersion = 0;
  std::string WorkspaceID;
  std::string WorkspaceMemberID;
  std::optional<std::string> ModelID;
  std::string GeneratedAt;
  std::string BalanceUSD;
  CodingPlanUsage CodingPlan;
  std::optional<bool> ModelCovered;
  std::string Funding;
  std::optional<std::string> FundingCheck;  // omitted when absent or null
};

struct RequestConcurrencyHint {
  std::string WorkspaceID;
  std::string WorkspaceMemberID;
  std::string ObservedAt;
  std::string Status;
  std::optional<int64_t> Running;  // omitted when absent
  std::optional<int64_t> Limit;    // omitted when absent
};

// Decoders: unknown members are dropped, a wrong type is an error naming
// the field, null leaves a member at its empty value.
Result<BillingSummaryResponse> DecodeBillingSummaryResponse(const Json& j);
Result<WorkspaceWalletBalanceResponse> DecodeWorkspaceWalletBalanceResponse(const Json& j);
Result<WorkspaceBillingSnapshotResponse> DecodeWorkspaceBillingSnapshotResponse(const Json& j);
Result<TeamBillingPlanCatalogResponse> DecodeTeamBillingPlanCatalogResponse(const Json& j);
Result<CheckoutSessionResponse> DecodeCheckoutSessionResponse(const Json& j);
Result<BillingPreflightResponse> DecodeBillingPreflightResponse(const Json& j);
Result<RequestConcurrencyHint> DecodeRequestConcurrencyHint(const Json& j);

// The snapshot's design plan windows, read leniently: nullopt when absent or
// null, and when anything in the list breaks a rule (the whole list goes).
std::optional<std::vector<WorkspaceDesignPlanWindow>> DecodeDesignPlanWindows(const Json* value);

Json EncodeBillingSummaryResponse(const BillingSummaryResponse& v);
Json EncodeWorkspaceWalletBalanceResponse(const WorkspaceWalletBalanceResponse& v);
Json EncodeWorkspaceBillingSnapshotResponse(const WorkspaceBillingSnapshotResponse& v);
Json EncodeTeamBillingPlanCatalogResponse(const TeamBillingPlanCatalogResponse& v);
Json EncodeTeamSubscriptionCheckoutInput(const TeamSubscriptionCheckoutInput& v);
Json EncodeCheckoutSessionResponse(const CheckoutSessionResponse& v);
Json EncodeBillingPreflightResponse(const BillingPreflightResponse& v);
Json EncodeRequestConcurrencyHint(const RequestConcurrencyHint& v);

}  // namespace ravo::client
