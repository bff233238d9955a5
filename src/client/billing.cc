/*
 * Calls the platform's billing endpoints and refuses answers that are incomplete or belong to
 * another workspace. Every call goes through SendBillingRequest, which caps the body, turns a
 * non-2xx status into an APIError and decodes the JSON into a typed answer. A validate function,
 * or an inline check for checkout, then tests the decoded values against what was asked. Workspace
 * calls reject a blank workspace id before anything is sent, and the later scope comparisons
 * depend on that.
 */
#include "client/billing.h"

#include <fmt/format.h>

#include <memory>

#include "core/text.h"

namespace ravo::client {
namespace {

// 65536 bytes. An error body beyond this is cut and still used, unlike an oversized success body,
// which fails the request.
constexpr size_t kMaxBillingErrorBodyBytes = 64 << 10;

// The 21 keys a summary answer must carry (null counts as carried).
constexpr const char* kSummaryRequiredKeys[] = {
    "balanceUsd",
    "creditsPerUsd",
    "balances",
    "subscriptionCreditsUsd",
    "rechargeCreditsUsd",
    "totalAvailableCreditsUsd",
    "membershipTier",
    "billingInterval",
    "subscriptionStatus",
    "subscriptionEntitlementStatus",
    "subscriptionCancelAtPeriodEnd",
    "subscriptionCurrentPeriodStart",
    "subscriptionCurrentPeriodEnd",
    "firstMonthIntroEligible",
    "availableActions",
    "totalRechargedUsd",
    "totalConsumedUsd",
    "todayConsumedUsd",
    "rechargeCount",
    "usageCount",
    "updatedAt",
};

// An id of nothing but whitespace is refused too, since trimming it for the path would leave an
// empty segment.
Status RequireWorkspaceID(const std::string& workspaceID) {
  if (IsBlank(workspaceID)) return Fail("workspaceId is required");
  return {};
}

// One billing request. The answer is read up to kMaxBillingResponseBytes
// (a billing record is a few KiB; anything far larger fails to decode
// without being held whole), then checked and decoded by `decode`, whose
// failure is a decode failure.
template <class T, class Decode>
Result<T> SendBillingRequest(const Context& ctx, const Client& c, const std::string& method, const std::string& path,
                             const Json* body, const std::string& bearer, Decode decode) {
  HttpRequest req = c.NewJSONRequest(method, path, body, bearer);
  // Creating a session is not idempotent: never sent twice by the HTTP layer.
  req.bodyNotResendable = method != "GET";
  struct Bodies {
    std::string kept;
    bool tooLarge = false;
  };
  // Shared between this function and the callback stored in the request, so copying the callback
  // still fills the same buffer.
  auto bodies = std::make_shared<Bodies>();
  req.onBody = [bodies](int status, std::string_view chunk) {
    // The cap depends on the status, so it is chosen per chunk. What is kept stays at or below the
    // cap, which keeps the unsigned subtraction below from wrapping.
    size_t cap = status >= 200 && status <= 299 ? kMaxBillingResponseBytes : kMaxBillingErrorBodyBytes;
    if (chunk.size() > cap - bodies->kept.size()) {
      // Keeps the part that still fits. With 65000 bytes of an error body kept and a chunk of
      // 1000, the first 536 are appended, the body is marked too large and the callback returns
      // false.
      bodies->kept.append(chunk.substr(0, cap - bodies->kept.size()));
      bodies->tooLarge = true;
      return false;
    }
    bodies->kept.append(chunk);
    return true;
  };
  auto response = c.HttpClient().Do(ctx, req);
  if (!response) return Wrapped(fmt::format("perform request {} {}", method, path), response.error());
  // A redirect answer handed back unfollowed arrives with its body buffered.
  if (bodies->kept.empty() && !response->body.empty()) bodies->kept = std::move(response->body);
  bool ok = response->status >= 200 && response->status <= 299;
  // Checked before parsing, so a cut success body is reported as too large and not as malformed
  // JSON.
  if (ok && bodies->tooLarge)
    return Wrapped("decode response JSON",
                   Error(fmt::format("response body exceeds {} bytes", kMaxBillingResponseBytes)));
  // A read error is passed over once the cap was hit, because the callback itself refused the
  // rest. A cut error body thus still reaches ParseAPIError below with its first 64 KiB.
  if (response->bodyError && !bodies->tooLarge) return Wrapped("read response body", *response->bodyError);
  // Comes before the JSON parsing, so an error answer that is not JSON still yields an APIError
  // with its status. Callers such as GetWorkspaceBillingSnapshot branch on that payload.
  if (!ok) return Unexpected(MakeError(ParseAPIError(response->status, bodies->kept)));
  auto json = ParseJSON(bodies->kept);
  if (!json) return Wrapped("decode response JSON", json.error());
  // The decoder sees the parsed JSON only during this call; what a caller needs from the raw
  // answer has to be taken inside it, as GetBillingSummary does.
  Result<T> decoded = decode(*json);
  if (!decoded) return Wrapped("decode response JSON", decoded.error());
  return decoded;
}

// Ignores whitespace around both ids, so " ws_1 " matches "ws_1". Two blank ids match as well,
// which is why the requesting functions refuse a blank workspace id first.
bool TrimmedEquals(const std::string& value, const std::string& want) { return Trim(value) == Trim(want); }

// Judges the plan and interval as they will look after trimming but changes nothing;
// CreateTeamSubscriptionCheckout trims its own copy. The interval is case-sensitive, so " monthly
// " passes and "Monthly" fails. The success and cancel URLs are not checked here.
Status ValidateCheckoutInput(const TeamSubscriptionCheckoutInput& input) {
  if (IsBlank(input.PlanID)) return Fail("planId is required");
  std::string interval = Trim(input.BillingInterval);
  if (interval.empty()) return Fail("billingInterval is required");
  if (interval != "monthly" && interval != "yearly") return Fail("billingInterval must be monthly or yearly");
  if (input.Seats <= 0) return Fail("seats must be positive");
  return {};
}

}  // namespace

// The id is trimmed and then escaped, while the suffix is appended as it stands and must bring its
// own leading slash. "ws_1" with "/wallet/balance" gives "/api/v1/workspaces/ws_1/wallet/balance".
std::string workspaceBillingPath(const std::string& workspaceID, std::string_view suffix) {
  return fmt::format("/api/v1/workspaces/{}{}", PathEscape(Trim(workspaceID)), suffix);
}

std::string billingPreflightPath(const std::string& workspaceID, const std::string& kind, const std::string& modelID) {
  std::string path = workspaceBillingPath(workspaceID, "/billing/" + kind);
  std::string model = Trim(modelID);
  // A blank model adds no query at all. validateBillingPreflight trims the model the same way and
  // then expects an answer that names no model.
  if (!model.empty()) path += "?modelId=" + QueryEscape(model);
  return path;
}

// Needs both forms of the answer: the raw JSON shows whether a key was sent, while the decoded
// struct shows whether its value is usable. The first fault found is the one reported.
Status validateBillingSummary(const BillingSummaryResponse& s, const Json& answer) {
  // An answer that is not an object fails on the first key, "balanceUsd".
  for (const char* key : kSummaryRequiredKeys)
    if (!answer.is_object() || !answer.contains(key))
      return Failf("billing summary response missing required field {}", key);
  if (IsBlank(s.BalanceUSD) || IsBlank(s.SubscriptionCreditsUSD) || IsBlank(s.RechargeCreditsUSD) ||
      IsBlank(s.TotalAvailableCreditsUSD))
    return Fail("billing summary response missing required balance fields");
  // Zero is refused along with negatives, as a rate of zero could not convert credits to dollars.
  if (s.CreditsPerUSD <= 0) return Fail("billing summary response creditsPerUsd must be positive");
  if (IsBlank(s.Balances.SubscriptionCredits) || IsBlank(s.Balances.RechargeCredits) ||
      IsBlank(s.Balances.TotalAvailableCredits))
    return Fail("billing summary response missing required credit balance fields");
  // The key loop above accepts a null value; this check asks for one that decoding really set.
  if (!s.AvailableActions) return Fail("billing summary response missing availableActions");
  return {};
}

Status validateWorkspaceWalletBalance(const WorkspaceWalletBalanceResponse& b, const std::string& workspaceID) {
  if (IsBlank(b.BalanceUSD)) return Fail("workspace wallet balance response missing balanceUsd");
  // The scope version must be exactly 2, so a higher one is refused as well. The member id only
  // has to be present, because the caller has no expected value to compare it with.
  if (b.BillingScopeVersion != 2 || !TrimmedEquals(b.WorkspaceID, workspaceID) || IsBlank(b.WorkspaceMemberID))
    return Failf("workspace wallet balance response is not scoped to {}", Trim(workspaceID));
  return {};
}

// Every fault gives the same message, naming the workspace but not the field. Both versions are
// matched exactly, so a new schema version on the platform needs a change here.
Status validateWorkspaceBillingSnapshot(const WorkspaceBillingSnapshotResponse& s, const std::string& workspaceID) {
  if (s.SchemaVersion != 1 || s.BillingScopeVersion != 2 || !TrimmedEquals(s.WorkspaceID, workspaceID) ||
      IsBlank(s.WorkspaceMemberID) || IsBlank(s.Wallet.BalanceUSD) || IsBlank(s.Revisions.Billing) ||
      IsBlank(s.Revisions.Wallet))
    return Failf("workspace billing snapshot response is invalid for {}", Trim(workspaceID));
  return {};
}

// Stops at the first fault, so one bad offer rejects the whole catalog. A list of plans that is
// present but empty passes; a plan without offers does not.
Status validateTeamBillingPlanCatalog(const TeamBillingPlanCatalogResponse& catalog, const std::string& workspaceID) {
  if (IsBlank(catalog.WorkspaceID)) return Fail("team billing catalog response missing workspaceId");
  // A catalog of another workspace is not this workspace's catalog.
  if (!TrimmedEquals(catalog.WorkspaceID, workspaceID))
    return Failf("team billing catalog response is not scoped to {}", Trim(workspaceID));
  if (!catalog.Plans) return Fail("team billing catalog response missing plans");
  for (const TeamBillingPlanCatalogItem& plan : *catalog.Plans) {
    if (IsBlank(plan.PlanID)) return Fail("team billing catalog response has plan missing planId");
    const std::string& id = plan.PlanID;
    // Zero credits per seat are allowed, whereas the seat price and the minimum seats below must
    // be above zero.
    if (plan.MonthlyCreditsPerSeat < 0)
      return Failf("team billing catalog response plan {} has invalid monthlyCreditsPerSeat", id);
    if (plan.Offers.empty()) return Failf("team billing catalog response plan {} missing offers", id);
    for (const TeamBillingPlanCatalogOffer& offer : plan.Offers) {
      std::string interval = Trim(offer.BillingInterval);
      if (interval != "monthly" && interval != "yearly")
        return Failf("team billing catalog response plan {} has invalid billingInterval", id);
      if (IsBlank(offer.StripePriceID))
        return Failf("team billing catalog response plan {} has offer missing stripePriceId", id);
      if (offer.SeatUnitAmountCents <= 0)
        return Failf("team billing catalog response plan {} has invalid seatUnitAmountCents", id);
      // Compared in lower case only, so "USD" is refused.
      if (Trim(offer.Currency) != "usd") return Failf("team billing catalog response plan {} has invalid currency", id);
      if (offer.MinSeats <= 0) return Failf("team billing catalog response plan {} has invalid minSeats", id);
      std::string status = Trim(offer.Status);
      // A disabled offer is valid and stays in the catalog, so callers have to look at the status
      // themselves. It must pass the same checks as an active one.
      if (status != "active" && status != "disabled")
        return Failf("team billing catalog response plan {} has invalid status", id);
    }
  }
  return {};
}

Status validateBillingPreflight(const BillingPreflightResponse& p, const std::string& workspaceID,
                                const std::string& modelID) {
  std::string model = Trim(modelID);
  // Compared without trimming, so a funding source added on the platform makes the preflight
  // invalid until it is listed here.
  bool fundingKnown = p.Funding == "coding_plan" || p.Funding == "wallet" || p.Funding == "gateway";
  // Asked without a model, the answer must not name one; asked for " m1 ", it must name exactly
  // "m1". This catches an answer given for a different question.
  bool modelMatches = model.empty() ? !p.ModelID.has_value() : (p.ModelID && *p.ModelID == model);
  // The workspace id appears twice, at the top level and in the coding plan, and both have to
  // match, so a plan of another workspace cannot slip in.
  if (p.SchemaVersion != 1 || !TrimmedEquals(p.WorkspaceID, workspaceID) ||
      !TrimmedEquals(p.CodingPlan.WorkspaceID, workspaceID) || IsBlank(p.WorkspaceMemberID) ||
      IsBlank(p.BalanceUSD) || IsBlank(p.GeneratedAt) || !fundingKnown || !modelMatches)
    return Failf("invalid billing preflight response for {}", Trim(workspaceID));
  return {};
}

// Scope and timestamp are checked first, whatever the status. After that the counts must agree
// with the status: none for "unknown", both for the other two.
Status validateRequestConcurrencyHint(const RequestConcurrencyHint& h, const std::string& workspaceID) {
  if (!ParseRFC3339(h.ObservedAt) || !TrimmedEquals(h.WorkspaceID, workspaceID) || IsBlank(h.WorkspaceMemberID))
    return Fail("invalid request concurrency scope");
  std::string status = Trim(h.Status);
  if (status == "unknown") {
    // Even a single count contradicts "unknown", so it is refused and not ignored.
    if (h.Running || h.Limit) return Fail("unknown request concurrency includes a count");
    return {};
  }
  if (status != "available" && status != "full") return Fail("invalid request concurrency status");
  // The presence tests come first because the later terms dereference both counts. Running 3 of 5
  // must be "available"; 5 of 5, or 7 of 5 when over the limit, must be "full". "available" with 5
  // of 5 is refused.
  if (!h.Running || !h.Limit || *h.Running < 0 || *h.Limit <= 0 ||
      (status == "available") != (*h.Running < *h.Limit))
    return Fail("invalid request concurrency evidence");
  return {};
}

Result<BillingSummaryResponse> GetBillingSummary(const Context& ctx, const Client& c, const std::string& controlKey) {
  // Checked while the answer is at hand: a copy of it would recurse as deep
  // as the answer is nested.
  Status checked;
  RAVO_ASSIGN_OR_RETURN(auto summary,
                        SendBillingRequest<BillingSummaryResponse>(
                            ctx, c, "GET", "/api/v1/billing/summary", nullptr, controlKey, [&](const Json& j) {
                              auto decoded = DecodeBillingSummaryResponse(j);
                              // Runs only after a successful decode. When decoding fails, the
                              // macro returns that error first and the untouched status is not
                              // consulted. Keeping the validation result outside the decoder also
                              // spares it the "decode response JSON" prefix.
                              if (decoded) checked = validateBillingSummary(*decoded, j);
                              return decoded;
                            }));
  RAVO_TRY(checked);
  return summary;
}

Result<WorkspaceWalletBalanceResponse> GetWorkspaceWalletBalance(const Context& ctx, const Client& c,
                                                                 const std::string& controlKey,
                                                                 const std::string& workspaceID) {
  RAVO_TRY(RequireWorkspaceID(workspaceID));
  RAVO_ASSIGN_OR_RETURN(auto balance, SendBillingRequest<WorkspaceWalletBalanceResponse>(
                                          ctx, c, "GET", workspaceBillingPath(workspaceID, "/wallet/balance"),
                                          nullptr, controlKey, DecodeWorkspaceWalletBalanceResponse));
  // Checks against the same id the path was built from, so a balance of another workspace becomes
  // an error and not a wrong figure.
  RAVO_TRY(validateWorkspaceWalletBalance(balance, workspaceID));
  return balance;
}

Result<WorkspaceBillingSnapshotResponse> GetWorkspaceBillingSnapshot(const Context& ctx, const Client& c,
                                                                     const std::string& controlKey,
                                                                     const std::string& workspaceID) {
  RAVO_TRY(RequireWorkspaceID(workspaceID));
  std::string path = workspaceBillingPath(workspaceID, "/billing/snapshot");
  auto snapshot = SendBillingRequest<WorkspaceBillingSnapshotResponse>(ctx, c, "GET", path, nullptr, controlKey,
                                                                       DecodeWorkspaceBillingSnapshotResponse);
  if (!snapshot) {
    // A platform without snapshots answers that it has no such route.
    if (const APIError* api = snapshot.error().As<APIError>()) {
      // 404 and 405 count whatever their code; a 409 counts only with the dedicated code, and
      // other conflicts go back to the caller as they came.
      bool unsupported = api->StatusCode == 404 || api->StatusCode == 405 ||
                         (api->StatusCode == 409 && api->Code == kWorkspaceBillingSnapshotUnsupported);
      if (unsupported) {
        // The payload type lets callers recognise this case with As<>() and not by its text. The
        // wrapping adds the path to the message while keeping the sentinel as the cause.
        Error sentinel = Error::WithPayload(kWorkspaceBillingSnapshotUnsupported, WorkspaceBillingSnapshotUnsupported{});
        return Unexpected(Error::WrapText(fmt::format("{}: server does not expose {}", sentinel.Message(), path),
                                          sentinel));
      }
    }
    // Transport failures, decode failures and other API errors are passed on unchanged, so they
    // are not mistaken for a platform without snapshots.
    return snapshot;
  }
  RAVO_TRY(validateWorkspaceBillingSnapshot(*snapshot, workspaceID));
  return snapshot;
}

Result<TeamBillingPlanCatalogResponse> GetTeamBillingPlanCatalog(const Context& ctx, const Client& c,
                                                                 const std::string& controlKey,
                                                                 const std::string& workspaceID) {
  RAVO_TRY(RequireWorkspaceID(workspaceID));
  RAVO_ASSIGN_OR_RETURN(auto catalog,
                        SendBillingRequest<TeamBillingPlanCatalogResponse>(
                            ctx, c, "GET", workspaceBillingPath(workspaceID, "/billing/team-subscription/catalog"),
                            nullptr, controlKey, DecodeTeamBillingPlanCatalogResponse));
  // The catalog is returned whole or not at all; faulty plans are not filtered out.
  RAVO_TRY(validateTeamBillingPlanCatalog(catalog, workspaceID));
  return catalog;
}

Result<CheckoutSessionResponse> CreateTeamSubscriptionCheckout(const Context& ctx, const Client& c,
                                                               const std::string& controlKey,
                                                               const std::string& workspaceID,
                                                               const TeamSubscriptionCheckoutInput& input) {
  RAVO_TRY(RequireWorkspaceID(workspaceID));
  RAVO_TRY(ValidateCheckoutInput(input));
  // The copy is trimmed so that the body carries the values ValidateCheckoutInput accepted.
  // Without this, " monthly " would pass the check and be sent with its spaces.
  TeamSubscriptionCheckoutInput sent = input;
  sent.PlanID = Trim(input.PlanID);
  sent.BillingInterval = Trim(input.BillingInterval);
  sent.SuccessURL = Trim(input.SuccessURL);
  sent.CancelURL = Trim(input.CancelURL);
  Json body = EncodeTeamSubscriptionCheckoutInput(sent);
  RAVO_ASSIGN_OR_RETURN(
      auto session,
      SendBillingRequest<CheckoutSessionResponse>(
          ctx, c, "POST", workspaceBillingPath(workspaceID, "/billing/team-subscription/checkout-sessions"), &body,
          controlKey, DecodeCheckoutSessionResponse));
  // A 2xx answer without an id or a URL is useless to the caller, so it is an error. The session
  // may exist on the platform by then, and a repeated call sends a second POST.
  if (IsBlank(session.CheckoutSessionID) || IsBlank(session.CheckoutURL))
    return Fail("checkout session response missing required fields");
  return session;
}

Result<BillingPreflightResponse> GetBillingPreflight(const Context& ctx, const Client& c,
                                                     const std::string& controlKey, const std::string& workspaceID,
                                                     const std::string& kind, const std::string& modelID) {
  RAVO_TRY(RequireWorkspaceID(workspaceID));
  RAVO_ASSIGN_OR_RETURN(auto preflight, SendBillingRequest<BillingPreflightResponse>(
                                            ctx, c, "GET", billingPreflightPath(workspaceID, kind, modelID), nullptr,
                                            controlKey, DecodeBillingPreflightResponse));
  // Gets the model as the caller gave it; both the path and the check trim it, so they agree on
  // whether one was asked for.
  RAVO_TRY(validateBillingPreflight(preflight, workspaceID, modelID));
  return preflight;
}

Result<RequestConcurrencyHint> GetRequestConcurrency(const Context& ctx, const Client& c,
                                                     const std::string& runtimeKey, const std::string& workspaceID) {
  RAVO_TRY(RequireWorkspaceID(workspaceID));
  // The path names no workspace and the runtime key is sent in place of the control key. The
  // comparison below is therefore what ties the hint to the workspace the caller meant.
  RAVO_ASSIGN_OR_RETURN(auto hint, SendBillingRequest<RequestConcurrencyHint>(ctx, c, "GET",
                                                                              "/billing/request-concurrency", nullptr,
                                                                              runtimeKey, DecodeRequestConcurrencyHint));
  RAVO_TRY(validateRequestConcurrencyHint(hint, workspaceID));
  return hint;
}

}  // namespace ravo::client
