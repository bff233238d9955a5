/*
 * Turns saved configuration and environment variables into the credentials the commands run with,
 * and shows who is signed in. Control commands go through loadControlProfile, which builds on
 * loadActiveProfile and refuses a profile whose login is pending. Runtime credentials come from
 * loadRuntimeProfile, which may not need the configuration at all. Clients get their workspace
 * from resolveWorkspaceID, while the two commands here use an unscoped client to ask the server
 * for the current user.
 */
#include "commands/control.h"

#include <CLI/CLI.hpp>

#include "client/control.h"
#include "config/config.h"
#include "core/text.h"
#include "core/url.h"

namespace ravo::commands {

namespace {
constexpr const char* kPendingLoginMessage = "login is awaiting confirmation; run `ravo login` to resume";
}

// The pointer leads into this object's own `file`, so it must not outlive the activeProfile it
// came from.
const config::Profile* activeProfile::Stored() const {
  auto it = file.profiles.find(name);
  return it == file.profiles.end() ? nullptr : &it->second;
}

Result<activeProfile> loadActiveProfile() {
  auto file = config::Load();
  if (!file) return Unexpected(file.error());
  auto name = config::ActiveProfileName();
  if (!name) return Unexpected(name.error());
  auto endpoints = config::ResolveProfile(*name, *file);
  if (!endpoints) return Unexpected(endpoints.error());
  return activeProfile{std::move(*file), std::move(*name), std::move(*endpoints)};
}

Result<controlProfile> loadControlProfile() {
  auto active = loadActiveProfile();
  if (!active) return Unexpected(active.error());
  const config::Profile* stored = active->Stored();
  // Tested ahead of the key, so a half-finished login gets the hint to resume it, not a complaint
  // about a missing key.
  if (stored && stored->pendingLogin) return Fail(kPendingLoginMessage);
  if (!stored) return Failf("profile {} is not logged in; run `ravo login`", Quote(active->name));
  // Trimming first makes a key of nothing but whitespace count as missing.
  std::string key = Trim(stored->controlKey);
  if (key.empty()) return Fail("saved profile is missing control key; run `ravo login`");
  return controlProfile{active->name, active->endpoints.APIURL, key};
}

// The key is only tested for being empty, so callers trim it beforehand, as loadRuntimeProfile
// does on both of its paths.
Status validateRuntimeProfile(const std::string& riduURL, const std::string& runtimeKey) {
  if (IsBlank(riduURL)) return Fail("missing Ridu URL; run `ravo login` or set RAVO_RIDU_URL");
  auto url = Url::Parse(riduURL);
  if (!url) return Wrapped("invalid Ridu URL", url.error());
  // A successful parse is not enough: both a scheme and a host must be present.
  if (url->scheme.empty() || url->host.empty()) return Fail("invalid Ridu URL");
  if (runtimeKey.empty()) return Fail("saved profile is missing runtime key; run `ravo login` or set RAVO_RUNTIME_KEY");
  return {};
}

// Each environment variable overrides its own half of the profile. With both set, the
// configuration is never read and Name stays empty; with only RAVO_RIDU_URL set, the key still
// comes from the active profile.
Result<runtimeProfile> loadRuntimeProfile() {
  std::string riduURL = Trim(Getenv("RAVO_RIDU_URL"));
  std::string runtimeKey = Trim(Getenv("RAVO_RUNTIME_KEY"));
  if (!riduURL.empty() && !runtimeKey.empty()) {
    if (auto s = validateRuntimeProfile(riduURL, runtimeKey); !s) return Unexpected(s.error());
    return runtimeProfile{"", riduURL, runtimeKey};
  }
  auto file = config::Load();
  if (!file) return Unexpected(file.error());
  auto name = config::ActiveProfileName();
  if (!name) return Unexpected(name.error());
  if (riduURL.empty()) {
    auto resolved = config::ResolveRiduURL(*name, *file);
    if (!resolved) return Unexpected(resolved.error());
    riduURL = *resolved;
  }
  if (runtimeKey.empty()) {
    auto it = file->profiles.find(*name);
    // A pending login stops the command only when the key has to come from the profile. If no
    // profile is stored, the key stays empty and the validation below reports it.
    if (it != file->profiles.end()) {
      if (it->second.pendingLogin) return Fail(kPendingLoginMessage);
      runtimeKey = Trim(it->second.runtimeKey);
    }
  }
  if (auto s = validateRuntimeProfile(riduURL, runtimeKey); !s) return Unexpected(s.error());
  return runtimeProfile{*name, riduURL, runtimeKey};
}

// A blank flag counts as not given and falls back to RAVO_WORKSPACE_ID. The result is empty when
// neither is set.
std::string resolveWorkspaceID(const std::string& flagValue) {
  std::string v = Trim(flagValue);
  if (!v.empty()) return v;
  return Trim(Getenv("RAVO_WORKSPACE_ID"));
}

client::Client clientWithOptionalWorkspace(const std::string& baseURL, const std::string& workspaceID,
                                           const Dependencies& deps) {
  return deps.NewClient(baseURL).WithWorkspaceID(workspaceID);
}

client::Client workspaceScopedClient(const std::string& baseURL, const Dependencies& deps) {
  return clientWithOptionalWorkspace(baseURL, resolveWorkspaceID(""), deps);
}

Result<workspaceSession> openWorkspaceSession(const Dependencies& deps) {
  RAVO_ASSIGN_OR_RETURN(controlProfile profile, loadControlProfile());
  // The client is built before the profile is moved into the session, because it needs
  // profile.APIURL.
  client::Client c = workspaceScopedClient(profile.APIURL, deps);
  return workspaceSession{std::move(profile), std::move(c)};
}

namespace {

Status runWhoami(const Context& ctx, const Dependencies& deps) {
  auto profile = loadControlProfile();
  if (!profile) return Unexpected(profile.error());
  auto user = client::GetMe(ctx, deps.NewClient(profile->APIURL), profile->ControlKey);
  if (!user) return Wrapped("fetch current user", user.error());
  // The server's values are shown with control characters escaped, so they
  // cannot add lines of their own or drive the terminal.
  *deps.Stdout << EscapeControls(user->email) << "\nID: " << EscapeControls(user->id) << "\n";
  return {};
}

// Makes the same GetMe request as runWhoami, so a saved key passes only if the server accepts it
// now.
Status runAuthStatus(const Context& ctx, const Dependencies& deps) {
  auto profile = loadControlProfile();
  if (!profile) return Unexpected(profile.error());
  auto user = client::GetMe(ctx, deps.NewClient(profile->APIURL), profile->ControlKey);
  if (!user) return Wrapped("validate saved authentication", user.error());
  *deps.Stdout << fmt::format("Authenticated as {}.\nProfile: {}\nAPI: {}\n", EscapeControls(user->email),
                              profile->Name, profile->APIURL);
  return {};
}

}  // namespace

std::unique_ptr<Command> newWhoamiCommand(const Dependencies& deps) {
  auto cmd = NewCommand("whoami", "Show the authenticated Ravo user");
  // The lambda holds its own copy of `deps`, since it runs after this function has returned.
  cmd->run = [deps](const Context& ctx) { return runWhoami(ctx, deps); };
  return cmd;
}

std::unique_ptr<Command> newAuthCommand(const Dependencies& deps) {
  auto auth = NewCommand("auth", "Manage Ravo authentication");
  auto status = NewCommand("status", "Validate the saved Ravo authentication remotely");
  status->run = [deps](const Context& ctx) { return runAuthStatus(ctx, deps); };
  auth->AddCommand(std::move(status));
  return auth;
}

}  // namespace ravo::commands
