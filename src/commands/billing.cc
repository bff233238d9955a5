/*
 * Builds the billing command group and runs its subcommands. Each subcommand has its own flags
 * struct, which the option parser fills and the run closure passes to a handler. A handler checks
 * its flags before it loads a profile or calls a server, so bad input costs no request. The
 * handlers then finish in fetchAndReport, except the request-concurrency one, which needs the
 * runtime profile and a deadline. Every answer is rendered both as JSON and as text, and
 * writeReport prints the one that the format names.
 */
#include "commands/billing.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <chrono>
#include <functional>

#include "client/billing.h"
#include "commands/control.h"
#include "commands/model.h"
#include "core/json.h"
#include "core/text.h"

namespace ravo::commands {
namespace {

using namespace std::chrono_literals;

// The whole request to the gateway: the app asks before each run and must
// not wait on a gateway that does not answer.
constexpr auto kRequestConcurrencyTimeout = 400ms;

constexpr const char* kFormatHelp = "output format: text or json";
constexpr const char* kWorkspaceHelp = "workspace id (required)";
constexpr const char* kTeamWorkspaceHelp = "team workspace id (required)";
constexpr const char* kPreflightSummary = "Preview member Coding Plan and wallet funding (advisory)";

// How a command reads --format.
enum class formatRule {
  kTrimmed,    // trimmed, empty meaning text
  kExact,      // exactly as given
  kExactBare,  // exactly as given, and refused without the "expected" tail
};

// Settles the format before any request is made. kTrimmed leaves trimming and the error to
// normalizeModelOutputFormat. The other two rules compare byte for byte, so " json" and an empty
// value are both refused, and they differ from each other in the error text alone.
Result<std::string> billingOutputFormat(const std::string& raw, formatRule rule) {
  if (rule == formatRule::kTrimmed) return normalizeModelOutputFormat(raw);
  if (raw == "text" || raw == "json") return raw;
  if (rule == formatRule::kExactBare) return Failf("unsupported format {}", Quote(raw));
  return Failf("unsupported format {}; expected text or json", Quote(raw));
}

// A server's value on a line of its own: trimmed, control characters escaped.
std::string Shown(const std::string& value) { return EscapeControls(Trim(value)); }
// An absent value becomes an empty string, so a report that must not print a bare label tests
// Filled first.
std::string Shown(const std::optional<std::string>& value) { return value ? Shown(*value) : std::string(); }
// A value made only of spaces counts as missing, so a report falls back just as it does when the
// server sends nothing.
bool Filled(const std::optional<std::string>& value) { return value && !IsBlank(*value); }

// Writes the report whole, so a failed write cannot leave half of it.
Status writeReport(std::ostream& out, const std::string& format, const Json& record, const std::string& text) {
  // Anything other than "json" prints as text, so the format must already have passed
  // billingOutputFormat.
  if (format == "json")
    out << EncodeJSON(record) << "\n" << std::flush;
  else
    out << text << std::flush;
  // The flush above pushes buffered bytes out before this test, so a full disk or a closed pipe is
  // reported here and does not pass as success.
  if (!out) return Fail("write standard output failed");
  return {};
}

// Refuses a missing or whitespace-only id. Handlers call it before they trim, so the trimmed id
// they send is not empty.
Status requireWorkspaceFlag(const std::string& workspaceID) {
  if (IsBlank(workspaceID)) return Fail("--workspace-id is required");
  return {};
}

// One struct serves every subcommand, and a field whose option a subcommand does not register
// keeps the default given here. These initializers are the real defaults: default_str on an option
// only changes what help displays, so the two have to be kept in step by hand.
struct billingFlags {
  std::string workspaceID;
  std::string model;
  std::string format = "text";
  std::string planID;
  std::string billingInterval = "monthly";
  int64_t seats = 1;
  std::string successURL;
  std::string cancelURL;
};

// The rest of every control-key command once its flags are checked: load
// the profile, make the one call, name the step on failure, print.
template <class Record>
Status fetchAndReport(const Context& ctx, const Dependencies& deps, const std::string& format, std::string_view step,
                      const std::function<Result<Record>(const client::Client&, const std::string&)>& call,
                      Json (*encode)(const Record&), std::string (*text)(const Record&)) {
  // A profile that cannot be loaded ends the command here, before a client is built.
  RAVO_ASSIGN_OR_RETURN(controlProfile profile, loadControlProfile());
  // The client may be a temporary that dies at the end of this statement, so `call` must use it at
  // once and not keep a reference to it.
  auto record = call(deps.NewClient(profile.APIURL), profile.ControlKey);
  if (!record) return Wrapped(step, record.error());
  // Both renderings are built although one is printed, so the text function also runs under
  // --format json and has to cope with every record the client accepts.
  return writeReport(*deps.Stdout, format, encode(*record), text(*record));
}

// The one handler that takes no workspace: the control key alone goes with the request.
Status runSummary(const Context& ctx, const Dependencies& deps, const billingFlags& flags) {
  RAVO_ASSIGN_OR_RETURN(std::string format, billingOutputFormat(flags.format, formatRule::kTrimmed));
  // The lambda borrows its captures by reference. That holds because fetchAndReport calls it
  // before returning and does not store it.
  return fetchAndReport<client::BillingSummaryResponse>(
      ctx, deps, format, "fetch billing summary",
      [&](const client::Client& c, const std::string& key) { return client::GetBillingSummary(ctx, c, key); },
      client::EncodeBillingSummaryResponse, billingSummaryText);
}

// The id is checked before the format, so when both are wrong the user hears about the workspace
// first.
Status runWorkspaceBalance(const Context& ctx, const Dependencies& deps, const billingFlags& flags) {
  RAVO_TRY(requireWorkspaceFlag(flags.workspaceID));
  RAVO_ASSIGN_OR_RETURN(std::string format, billingOutputFormat(flags.format, formatRule::kTrimmed));
  // Trimmed once, ahead of the request, so that spaces around a pasted id such as " ws1 " do not
  // become part of it.
  std::string workspaceID = Trim(flags.workspaceID);
  return fetchAndReport<client::WorkspaceWalletBalanceResponse>(
      ctx, deps, format, "fetch workspace wallet balance",
      [&](const client::Client& c, const std::string& key) {
        return client::GetWorkspaceWalletBalance(ctx, c, key, workspaceID);
      },
      client::EncodeWorkspaceWalletBalanceResponse, workspaceBalanceText);
}

Status runWorkspaceSnapshot(const Context& ctx, const Dependencies& deps, const billingFlags& flags) {
  RAVO_TRY(requireWorkspaceFlag(flags.workspaceID));
  RAVO_ASSIGN_OR_RETURN(std::string format, billingOutputFormat(flags.format, formatRule::kTrimmed));
  std::string workspaceID = Trim(flags.workspaceID);
  return fetchAndReport<client::WorkspaceBillingSnapshotResponse>(
      ctx, deps, format, "fetch workspace billing snapshot",
      [&](const client::Client& c, const std::string& key) {
        return client::GetWorkspaceBillingSnapshot(ctx, c, key, workspaceID);
      },
      client::EncodeWorkspaceBillingSnapshotResponse, workspaceSnapshotText);
}

Status runTeamCatalog(const Context& ctx, const Dependencies& deps, const billingFlags& flags) {
  RAVO_TRY(requireWorkspaceFlag(flags.workspaceID));
  RAVO_ASSIGN_OR_RETURN(std::string format, billingOutputFormat(flags.format, formatRule::kTrimmed));
  std::string workspaceID = Trim(flags.workspaceID);
  return fetchAndReport<client::TeamBillingPlanCatalogResponse>(
      ctx, deps, format, "fetch team billing catalog",
      [&](const client::Client& c, const std::string& key) {
        return client::GetTeamBillingPlanCatalog(ctx, c, key, workspaceID);
      },
      client::EncodeTeamBillingPlanCatalogResponse, teamCatalogText);
}

// Checks run in the order workspace, plan, seats, format, interval, and the first failure is the
// one reported. The plan id only has to be present: the names listed in the option's help are not
// enforced here.
Status runCheckout(const Context& ctx, const Dependencies& deps, const billingFlags& flags) {
  RAVO_TRY(requireWorkspaceFlag(flags.workspaceID));
  if (IsBlank(flags.planID)) return Fail("--plan-id is required");
  // Zero and negative counts stop here. No upper bound is applied on this side.
  if (flags.seats <= 0) return Fail("--seats must be positive");
  RAVO_ASSIGN_OR_RETURN(std::string format, billingOutputFormat(flags.format, formatRule::kTrimmed));
  std::string interval = Trim(flags.billingInterval);
  // An explicitly blank --billing-interval means the same as leaving it out. The comparison below
  // is case-sensitive, so "Yearly" is refused while " yearly " passes after the trim.
  if (interval.empty()) interval = "monthly";
  if (interval != "monthly" && interval != "yearly") return Fail("--billing-interval must be monthly or yearly");
  // The two URLs are optional and go on as empty strings when not given; their form is not checked
  // here.
  client::TeamSubscriptionCheckoutInput input{.PlanID = Trim(flags.planID),
                                              .BillingInterval = interval,
                                              .Seats = flags.seats,
                                              .SuccessURL = Trim(flags.successURL),
                                              .CancelURL = Trim(flags.cancelURL)};
  std::string workspaceID = Trim(flags.workspaceID);
  // The session is printed, never opened here: the desktop app opens it,
  // and a person at a terminal can.
  return fetchAndReport<client::CheckoutSessionResponse>(
      ctx, deps, format, "create team subscription checkout",
      [&](const client::Client& c, const std::string& key) {
        return client::CreateTeamSubscriptionCheckout(ctx, c, key, workspaceID, input);
      },
      client::EncodeCheckoutSessionResponse, checkoutText);
}

// `kind` is the subcommand's own name and does double duty: it selects the check in the request
// and names the step in an error, as in "fetch billing funding-check". The model is optional, and
// a blank one is passed on as an empty string.
Status runPreflight(const Context& ctx, const Dependencies& deps, const billingFlags& flags, const std::string& kind) {
  RAVO_TRY(requireWorkspaceFlag(flags.workspaceID));
  RAVO_ASSIGN_OR_RETURN(std::string format, billingOutputFormat(flags.format, formatRule::kExact));
  std::string workspaceID = Trim(flags.workspaceID);
  std::string model = Trim(flags.model);
  return fetchAndReport<client::BillingPreflightResponse>(
      ctx, deps, format, fmt::format("fetch billing {}", kind),
      [&](const client::Client& c, const std::string& key) {
        return client::GetBillingPreflight(ctx, c, key, workspaceID, kind, model);
      },
      client::EncodeBillingPreflightResponse, billingPreflightText);
}

// Stays apart from fetchAndReport because it authenticates with the runtime key, talks to the
// profile's Ridu URL and must run under a deadline.
Status runRequestConcurrency(const Context& ctx, const Dependencies& deps, const billingFlags& flags) {
  RAVO_TRY(requireWorkspaceFlag(flags.workspaceID));
  RAVO_ASSIGN_OR_RETURN(std::string format, billingOutputFormat(flags.format, formatRule::kExactBare));
  RAVO_ASSIGN_OR_RETURN(runtimeProfile profile, loadRuntimeProfile());
  std::string workspaceID = Trim(flags.workspaceID);
  client::Client ridu = clientWithOptionalWorkspace(profile.RiduURL, workspaceID, deps);
  // The clock starts here, so loading the profile and building the client do not use up any of the
  // 400 ms.
  auto [bounded, cancel] = Context::WithTimeout(ctx, kRequestConcurrencyTimeout);
  // Declared before the request so that it is still in scope on both the error return and the
  // normal one.
  CancelScope scope(std::move(cancel));
  auto hint = client::GetRequestConcurrency(bounded, ridu, profile.RuntimeKey, workspaceID);
  if (!hint) return Wrapped("fetch request concurrency", hint.error());
  // Printing takes no context, so a slow reader of standard output is not cut off by the request's
  // deadline.
  return writeReport(*deps.Stdout, format, client::EncodeRequestConcurrencyHint(*hint), requestConcurrencyText(*hint));
}

using billingHandler = Status (*)(const Context&, const Dependencies&, const billingFlags&);

// A subcommand with its flags; `workspaceHelp` null means no --workspace-id.
std::unique_ptr<Command> newBillingSubcommand(const std::string& name, const std::string& summary,
                                              const char* workspaceHelp, billingFlags& flags) {
  auto cmd = NewCommand(name, summary);
  CLI::App& app = *cmd->app;
  // CLI11 writes parsed text straight into the struct, so `flags` has to outlive parsing. Callers
  // ensure this by keeping it in a shared_ptr that the run closure also holds.
  if (workspaceHelp) app.add_option("--workspace-id", flags.workspaceID, workspaceHelp);
  app.add_option("--format", flags.format, kFormatHelp)->default_str("text");
  ExpectExactArgs(app, {});
  return cmd;
}

// For subcommands that need no options beyond the common ones. The handler is a plain function
// pointer, so whatever it needs has to arrive through its three arguments.
std::unique_ptr<Command> simpleBillingCommand(const Dependencies& deps, const std::string& name,
                                              const std::string& summary, const char* workspaceHelp,
                                              billingHandler handler) {
  auto flags = std::make_shared<billingFlags>();
  auto cmd = newBillingSubcommand(name, summary, workspaceHelp, *flags);
  // `deps` is copied into the closure, since the command runs long after this function's reference
  // parameter is gone.
  cmd->run = [deps, flags, handler](const Context& ctx) { return handler(ctx, deps, *flags); };
  return cmd;
}

// Builds both funding previews. `kind` must be captured by value: the caller passes a literal, so
// the string behind this reference is a temporary that no longer exists when the command runs.
std::unique_ptr<Command> preflightCommand(const Dependencies& deps, const std::string& kind) {
  auto flags = std::make_shared<billingFlags>();
  auto cmd = newBillingSubcommand(kind, kPreflightSummary, kWorkspaceHelp, *flags);
  cmd->app->add_option("--model", flags->model, "public model id or name");
  cmd->run = [deps, flags, kind](const Context& ctx) { return runPreflight(ctx, deps, *flags, kind); };
  return cmd;
}

std::unique_ptr<Command> checkoutCommand(const Dependencies& deps) {
  auto flags = std::make_shared<billingFlags>();
  auto cmd = newBillingSubcommand("checkout", "Create a team subscription checkout session", kTeamWorkspaceHelp, *flags);
  CLI::App& app = *cmd->app;
  app.add_option("--plan-id", flags->planID, "team_plus, team_pro, or team_max (required)");
  app.add_option("--billing-interval", flags->billingInterval, "billing interval: monthly or yearly")
      ->default_str("monthly");
  // The text goes through ParseInt64Flag instead of CLI11's own number conversion, and type_name
  // puts INT back in the help, where a string option would show TEXT. Without --seats the callback
  // does not run and the struct's default of 1 stands. The range check waits for runCheckout.
  app.add_option_function<std::string>(
         "--seats", [flags](const std::string& text) { flags->seats = ParseInt64Flag("--seats", text); },
         "team subscription seats")
      ->type_name("INT")
      ->default_str("1");
  app.add_option("--success-url", flags->successURL, "Stripe checkout success URL");
  app.add_option("--cancel-url", flags->cancelURL, "Stripe checkout cancel URL");
  cmd->run = [deps, flags](const Context& ctx) { return runCheckout(ctx, deps, *flags); };
  return cmd;
}

}  // namespace

// Negating in unsigned arithmetic wraps in a defined way: for -5 it computes 0 - (2^64 - 5), which
// is 5. Negating INT64_MIN as a signed value would overflow.
std::string formatCentsAsDollars(int64_t cents) {
  // The magnitude as unsigned, so even INT64_MIN has one.
  uint64_t magnitude = cents < 0 ? uint64_t(0) - uint64_t(cents) : uint64_t(cents);
  // The sign goes before the dollar sign and the cents are padded to two digits: -5 gives "-$0.05"
  // and 100000 gives "$1000.00", with no thousands separator.
  return fmt::format("{}${}.{:02}", cents < 0 ? "-" : "", magnitude / 100, magnitude % 100);
}

// Membership, subscription and balance lines are always present, with a fallback word for the
// first two. The period, cancellation, scheduled change and update lines appear only when the
// server supplied them.
std::string billingSummaryText(const client::BillingSummaryResponse& s) {
  std::string out;
  out += fmt::format("Membership: {}\n", Filled(s.MembershipTier) ? Shown(s.MembershipTier) : "Free");
  // The interval is shown only beside a status: "active" with "monthly" gives "Subscription:
  // active monthly", while an interval without a status still reads "none".
  if (!Filled(s.SubscriptionStatus))
    out += "Subscription: none\n";
  else if (Filled(s.BillingInterval))
    out += fmt::format("Subscription: {} {}\n", Shown(s.SubscriptionStatus), Shown(s.BillingInterval));
  else
    out += fmt::format("Subscription: {}\n", Shown(s.SubscriptionStatus));
  // Both ends are needed, so a start without an end prints no period line.
  if (Filled(s.SubscriptionCurrentPeriodStart) && Filled(s.SubscriptionCurrentPeriodEnd))
    out += fmt::format("Period: {} to {}\n", EscapeControls(*s.SubscriptionCurrentPeriodStart),
                       EscapeControls(*s.SubscriptionCurrentPeriodEnd));
  if (s.SubscriptionCancelAtPeriodEnd) out += "Cancel at period end: yes\n";
  if (const auto& c = s.PendingChange)
    out += fmt::format("Scheduled change: {} to {} {} at {}\n", Shown(c->Type), Shown(c->TargetMembershipTier),
                       Shown(c->TargetBillingInterval), Shown(c->EffectiveAt));
  out += "Balance:\n";
  // These three amounts are printed as received apart from escaped control characters, with no
  // dollar sign added. workspaceBalanceText does add one.
  out += fmt::format("  Included with subscription: {}\n", EscapeControls(s.SubscriptionCreditsUSD));
  out += fmt::format("  Non-subscription credits: {}\n", EscapeControls(s.RechargeCreditsUSD));
  out += fmt::format("  Total available: {}\n", EscapeControls(s.TotalAvailableCreditsUSD));
  if (Filled(s.UpdatedAt)) out += fmt::format("Updated: {}\n", Shown(s.UpdatedAt));
  return out;
}

// The "$" in the format string is literal text ahead of the placeholder, so a balance of "12.50"
// prints as "$12.50".
std::string workspaceBalanceText(const client::WorkspaceWalletBalanceResponse& b) {
  std::string out = fmt::format("Workspace: {}\nBalance: ${}\n", Shown(b.WorkspaceID), Shown(b.BalanceUSD));
  if (Filled(b.UpdatedAt)) out += fmt::format("Updated: {}\n", Shown(b.UpdatedAt));
  return out;
}

std::string workspaceSnapshotText(const client::WorkspaceBillingSnapshotResponse& s) {
  std::string out = fmt::format("Workspace: {}\n", Shown(s.WorkspaceID));
  // Plan and billing state are tested for presence only, so a value that is present but blank
  // still prints its label.
  if (s.Billing.PlanID) out += fmt::format("Plan: {}\n", Shown(s.Billing.PlanID));
  if (s.Billing.BillingState) out += fmt::format("Billing state: {}\n", Shown(s.Billing.BillingState));
  out += fmt::format("Balance: ${}\n", Shown(s.Wallet.BalanceUSD));
  out += fmt::format("Billing revision: {}\n", Shown(s.Revisions.Billing));
  out += fmt::format("Wallet revision: {}\n", Shown(s.Revisions.Wallet));
  return out;
}

std::string teamCatalogText(const client::TeamBillingPlanCatalogResponse& c) {
  std::string out = fmt::format("Workspace: {}\n", EscapeControls(c.WorkspaceID));
  // A missing list and an empty one read the same here.
  if (!c.Plans || c.Plans->empty()) return out + "Plans: none\n";
  out += "Plans:\n";
  for (const auto& plan : *c.Plans) {
    out += fmt::format("  {}: {} credits/seat/month\n", Shown(plan.PlanID), plan.MonthlyCreditsPerSeat);
    for (const auto& offer : plan.Offers) {
      // Trimmed before the comparison as well as for display, so " yearly " still selects "year".
      // Any other interval is priced per "month".
      std::string interval = Trim(offer.BillingInterval);
      // A yearly offer of 19200 cents with 3 minimum seats and status "active" prints "yearly:
      // $192.00/seat/year, min 3 seats, active".
      out += fmt::format("    {}: {}/seat/{}, min {} seats, {}\n", EscapeControls(interval),
                         formatCentsAsDollars(offer.SeatUnitAmountCents), interval == "yearly" ? "year" : "month",
                         offer.MinSeats, Shown(offer.Status));
      // An offer without a usable label still gets a line, so the reader learns that it exists.
      if (offer.IntroOffer)
        out += fmt::format("      {}\n", Filled(offer.IntroOffer->Label) ? Shown(offer.IntroOffer->Label)
                                                                          : std::string("intro offer"));
    }
  }
  return out;
}

std::string checkoutText(const client::CheckoutSessionResponse& c) {
  return fmt::format("Checkout session: {}\nCheckout URL: {}\n", Shown(c.CheckoutSessionID), Shown(c.CheckoutURL));
}

std::string billingPreflightText(const client::BillingPreflightResponse& p) {
  std::string out = fmt::format(
      "Workspace: {}\nMember: {}\nWallet (USD): {}\nExpected funding: {} (gateway decides final admission)\n",
      Shown(p.WorkspaceID), Shown(p.WorkspaceMemberID), Shown(p.BalanceUSD), Shown(p.Funding));
  // Without windows the Coding Plan lines are left out altogether. The duration stays in seconds:
  // 18000 with 40 of 100 left prints "Coding Plan 18000s: 40 / 100 credits remaining".
  if (p.CodingPlan.Windows)
    for (const auto& w : *p.CodingPlan.Windows)
      out += fmt::format("Coding Plan {}s: {} / {} credits remaining\n", w.DurationSeconds, Shown(w.RemainingCredits),
                         Shown(w.LimitCredits));
  return out;
}

std::string requestConcurrencyText(const client::RequestConcurrencyHint& h) {
  // This tests that both numbers were reported, not that they are nonzero, so an idle workspace
  // shows 0/5. If either is missing, the status is dropped too and the line says "unknown".
  if (h.Running && h.Limit)
    return fmt::format("Request concurrency: {} ({}/{}; Ridu decides admission)\n", Shown(h.Status), *h.Running,
                       *h.Limit);
  return "Request concurrency: unknown (Ridu decides admission)\n";
}

// Builds the whole group up front; no profile is read and no request is made until a subcommand's
// closure runs.
std::unique_ptr<Command> newBillingCommand(const Dependencies& deps) {
  auto group = NewCommand("billing", "Show Ravo billing information");
  // The subcommands, in the order help and completion list them.
  group->AddCommand(checkoutCommand(deps));
  // The two previews share options, handler and report, and differ only in the kind they send.
  group->AddCommand(preflightCommand(deps, "funding-check"));
  group->AddCommand(preflightCommand(deps, "preflight"));
  group->AddCommand(simpleBillingCommand(deps, "request-concurrency",
                                         "Read current Ridu in-flight request concurrency (advisory)", kWorkspaceHelp,
                                         runRequestConcurrency));
  // The null help text leaves --workspace-id out, in line with runSummary, which never reads it.
  group->AddCommand(simpleBillingCommand(deps, "summary", "Show subscription and credit balance summary", nullptr,
                                         runSummary));
  group->AddCommand(simpleBillingCommand(deps, "team-catalog", "Show team workspace billing plan catalog",
                                         kTeamWorkspaceHelp, runTeamCatalog));
  group->AddCommand(simpleBillingCommand(deps, "workspace-balance", "Show the balance for one explicit workspace",
                                         kWorkspaceHelp, runWorkspaceBalance));
  group->AddCommand(simpleBillingCommand(deps, "workspace-snapshot",
                                         "Show one authoritative Workspace billing snapshot", kWorkspaceHelp,
                                         runWorkspaceSnapshot));
  return group;
}

}  // namespace ravo::commands
