// Billing information endpoints: the account's summary, one workspace's
// wallet balance, billing snapshot, team plan catalog, team checkout and
// funding previews (platform API, control key), and the request concurrency
// the Ridu gateway sees (runtime key). Every answer is checked against the
// scope that was asked for before anyone sees it; the records and their
// encoders are billing_records.h.
#pragma once

#include <optional>
#include <string>

#include "client/billing_records.h"
#include "client/client.h"
#include "core/context.h"
#include "core/error.h"

namespace ravo::client {

// The sentinel a snapshot request ends with when the platform does not
// offer snapshots; found with As<>().
struct WorkspaceBillingSnapshotUnsupported {};
inline constexpr const char* kWorkspaceBillingSnapshotUnsupported = "billing_workspace_snapshot_unsupported";

// The largest billing answer read; a longer one fails to decode.
inline constexpr size_t kMaxBillingResponseBytes = size_t(1) << 20;

// Paths, with the trimmed workspace id escaped as one segment.
std::string workspaceBillingPath(const std::string& workspaceID, std::string_view suffix);
// "preflight" or "funding-check", with "?modelId=" when a model is given.
std::string billingPreflightPath(const std::string& workspaceID, const std::string& kind, const std::string& modelID);

// The checks of each answer, on the decoded record (and, for the summary,
// the keys the answer carried).
Status validateBillingSummary(const BillingSummaryResponse& summary, const Json& answer);
Status validateWorkspaceWalletBalance(const WorkspaceWalletBalanceResponse& balance, const std::string& workspaceID);
Status validateWorkspaceBillingSnapshot(const WorkspaceBillingSnapshotResponse& snapshot,
                                        const std::string& workspaceID);
Status validateTeamBillingPlanCatalog(const TeamBillingPlanCatalogResponse& catalog, const std::string& workspaceID);
Status validateBillingPreflight(const BillingPreflightResponse& preflight, const std::string& workspaceID,
                                const std::string& modelID);
Status validateRequestConcurrencyHint(const RequestConcurrencyHint& hint, const std::string& workspaceID);

Result<BillingSummaryResponse> GetBillingSummary(const Context& ctx, const Client& c, const std::string& controlKey);
Result<WorkspaceWalletBalanceResponse> GetWorkspaceWalletBalance(const Context& ctx, const Client& c,
                                                                 const std::string& controlKey,
                                                                 const std::string& workspaceID);
Result<WorkspaceBillingSnapshotResponse> GetWorkspaceBillingSnapshot(const Context& ctx, const Client& c,
                                                                     const std::string& controlKey,
                                                                     const std::string& workspaceID);
Result<TeamBillingPlanCatalogResponse> GetTeamBillingPlanCatalog(const Context& ctx, const Client& c,
                                                                 const std::string& controlKey,
                                                                 const std::string& workspaceID);
// Sent at most once: a second request would open a second session.
Result<CheckoutSessionResponse> CreateTeamSubscriptionCheckout(const Context& ctx, const Client& c,
                                                               const std::string& controlKey,
                                                               const std::string& workspaceID,
                                                               const TeamSubscriptionCheckoutInput& input);
// `kind` is "preflight" or "funding-check"; an empty `modelID` asks about no model.
Result<BillingPreflightResponse> GetBillingPreflight(const Context& ctx, const Client& c,
                                                     const std::string& controlKey, const std::string& workspaceID,
                                                     const std::string& kind, const std::string& modelID);
// `c` is a Ridu client scoped to the workspace (the workspace header).
Result<RequestConcurrencyHint> GetRequestConcurrency(const Context& ctx, const Client& c,
                                                     const std::string& runtimeKey, const std::string& workspaceID);

}  // namespace ravo::client
