// The control-key side of the shell: loading the active profile's
// credentials, workspace scoping of clients, and the commands that only show
// the saved sign-in (`ravo whoami`, `ravo auth status`).
#pragma once

#include <memory>
#include <string>

#include "client/client.h"
#include "commands/command.h"
#include "commands/dependencies.h"
#include "config/config.h"
#include "core/error.h"

namespace ravo::commands {

struct controlProfile {
  std::string Name;
  std::string APIURL;
  std::string ControlKey;
};

struct runtimeProfile {
  std::string Name;  // empty when taken from the environment
  std::string RiduURL;
  std::string RuntimeKey;
};

// The configuration, the active profile's name and its effective endpoints,
// loaded in that order (each step's error passes through unchanged).
struct activeProfile {
  config::File file;
  std::string name;
  config::BuiltinProfile endpoints;
  // The stored profile of that name, or nullptr.
  const config::Profile* Stored() const;
};
Result<activeProfile> loadActiveProfile();

Result<controlProfile> loadControlProfile();
Result<runtimeProfile> loadRuntimeProfile();
Status validateRuntimeProfile(const std::string& riduURL, const std::string& runtimeKey);

std::string resolveWorkspaceID(const std::string& flagValue);
client::Client clientWithOptionalWorkspace(const std::string& baseURL, const std::string& workspaceID,
                                           const Dependencies& deps);
client::Client workspaceScopedClient(const std::string& baseURL, const Dependencies& deps);

// The signed-in profile and its workspace-scoped client, as the resource,
// share and team-project commands open them.
struct workspaceSession {
  controlProfile profile;
  client::Client client;
};
Result<workspaceSession> openWorkspaceSession(const Dependencies& deps);

std::unique_ptr<Command> newWhoamiCommand(const Dependencies& deps);
// The `auth` group and its `status` command.
std::unique_ptr<Command> newAuthCommand(const Dependencies& deps);

}  // namespace ravo::commands
