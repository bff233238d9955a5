// `ravo billing`: the account's summary, one workspace's balance, snapshot,
// team plan catalog and funding previews, the gateway's request
// concurrency, and team checkout sessions. Each prints a short text report
// or the validated record as one JSON line; nothing on failure.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "client/billing_records.h"
#include "commands/command.h"
#include "commands/dependencies.h"
#include "core/error.h"

namespace ravo::commands {

// "$19.99" for 1999 cents, with integer arithmetic only.
std::string formatCentsAsDollars(int64_t cents);

// The text reports, every server value escaped for the terminal.
std::string billingSummaryText(const client::BillingSummaryResponse& s);
std::string workspaceBalanceText(const client::WorkspaceWalletBalanceResponse& b);
std::string workspaceSnapshotText(const client::WorkspaceBillingSnapshotResponse& s);
std::string teamCatalogText(const client::TeamBillingPlanCatalogResponse& c);
std::string checkoutText(const client::CheckoutSessionResponse& c);
std::string billingPreflightText(const client::BillingPreflightResponse& p);
std::string requestConcurrencyText(const client::RequestConcurrencyHint& h);

std::unique_ptr<Command> newBillingCommand(const Dependencies& deps);

}  // namespace ravo::commands
