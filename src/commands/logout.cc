/*
 * Signs the active profile out locally and then tries to revoke its credential on the server. The
 * local step queues the revocation first, so a failed request is left for a later login or logout
 * and the command still succeeds. With --retry-pending it works through that queue alone.
 */
#include "commands/logout.h"

#include <CLI/CLI.hpp>

#include "commands/signin.h"
#include "config/config.h"
#include "core/json.h"
#include "core/text.h"

namespace ravo::commands {
namespace {

struct LogoutOptions {
  bool retryPending = false;
  bool json = false;
  std::string expectedAppUserID;
  std::string controlKeyID;
};

Status runLogout(const Context& ctx, const LogoutOptions& opts, const Dependencies& deps) {
  // Returns before any profile is looked up, so the current account stays as it is; --json makes
  // no difference here, as the output is JSON anyway.
  if (opts.retryPending) {
    bool pending = retryPendingRevocations(ctx, deps);
    Json out = Json::object();
    out["ok"] = true;
    out["revocationPending"] = pending;
    *deps.Stdout << EncodeJSON(out) << "\n";
    return {};
  }
  auto file = config::Load();
  if (!file) return Unexpected(file.error());
  auto name = config::ActiveProfileName();
  if (!name) return Unexpected(name.error());

  const config::Profile* stored = nullptr;
  if (auto it = file->profiles.find(*name); it != file->profiles.end()) stored = &it->second;
  // Explicit options win; otherwise the values just read from the stored profile are used. Either
  // way the logout names the account and credential it is meant for.
  std::string expectedUser = Trim(opts.expectedAppUserID);
  if (expectedUser.empty() && stored && stored->user) expectedUser = stored->user->id;
  std::string expectedKeyID = Trim(opts.controlKeyID);
  if (expectedKeyID.empty() && stored) expectedKeyID = stored->controlKeyId;
  bool hadControlKey = stored && !stored->controlKey.empty();

  auto queued = config::QueueProfileLogout(*name, expectedUser, expectedKeyID);
  if (!queued) return Unexpected(queued.error());
  bool pending = retryPendingRevocations(ctx, deps);
  // A control key was stored but no revocation was queued for it, so the sign-out is local only
  // and the user is told.
  bool legacyCredentialNotRevoked = hadControlKey && !*queued;

  if (opts.json) {
    Json out = Json::object();
    out["legacyCredentialNotRevoked"] = legacyCredentialNotRevoked;
    out["ok"] = true;
    out["revocationPending"] = pending;
    *deps.Stdout << EncodeJSON(out) << "\n";
    return {};
  }
  *deps.Stdout << "Signed out.\n";
  if (pending) *deps.Stderr << "Remote revocation is pending and will retry on the next login or logout.\n";
  if (legacyCredentialNotRevoked)
    *deps.Stderr << "This older credential cannot be revoked individually; only local sign-out was completed.\n";
  return {};
}

}  // namespace

std::unique_ptr<Command> newLogoutCommand(const Dependencies& deps) {
  auto cmd = NewCommand("logout", "Sign out of this CLI profile");
  // Shared because the parser writes the options after this function returns and before the
  // callback reads them.
  auto opts = std::make_shared<LogoutOptions>();
  cmd->app->add_flag("--retry-pending", opts->retryPending, "Retry saved revocations without changing the current account");
  cmd->app->add_flag("--json", opts->json, "Print JSON");
  cmd->app->add_option("--expected-app-user-id", opts->expectedAppUserID, "Require this account to still be active");
  cmd->app->add_option("--control-key-id", opts->controlKeyID, "Require this credential to still be active");
  cmd->run = [deps, opts](const Context& ctx) { return runLogout(ctx, *opts, deps); };
  return cmd;
}

}  // namespace ravo::commands
