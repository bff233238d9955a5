// `ravo team-projects`: the current workspace's team-project catalog, which
// Mirelo reads as the team space's visibility source while the project
// bytes stay in the resource hub. Every catalog command checks its
// arguments before the profile is read, makes one request with the
// signed-in control key through the workspace-scoped client and prints one
// JSON line.
#pragma once

#include <memory>
#include <string>

#include "client/team_projects.h"
#include "commands/command.h"
#include "commands/dependencies.h"
#include "core/context.h"
#include "core/error.h"

namespace ravo::commands {

struct teamProjectsUpsertParams {
  std::string projectID;
  std::string resourceID;
  std::string displayName;
  std::string syncState;
  std::string lastSyncedVersionID;
  std::string metadataJSON;
};

// The checks and the request body of `upsert`: required ids, the other
// strings trimmed and sent only when non-empty, metadata only as a JSON
// object (null sends none).
Result<client::UpsertTeamProjectInput> buildUpsertTeamProjectInput(const teamProjectsUpsertParams& params);

Status runTeamProjectsList(const Context& ctx, const Dependencies& deps);
Status runTeamProjectsGet(const Context& ctx, const Dependencies& deps, const std::string& projectID);
Status runTeamProjectsUpsert(const Context& ctx, const Dependencies& deps, const teamProjectsUpsertParams& params);
Status runTeamProjectsEnsurePrivate(const Context& ctx, const Dependencies& deps, const std::string& projectID);
Status runTeamProjectsVisibility(const Context& ctx, const Dependencies& deps, const std::string& projectID,
                                 const std::string& visibility);
Status runTeamProjectsRegisterResource(const Context& ctx, const Dependencies& deps, const std::string& projectID,
                                       const std::string& resourceID);
Status runTeamProjectsRemove(const Context& ctx, const Dependencies& deps, const std::string& projectID);

std::unique_ptr<Command> newTeamProjectsCommand(const Dependencies& deps);
std::unique_ptr<Command> newTeamProjectsListCommand(const Dependencies& deps);
std::unique_ptr<Command> newTeamProjectsGetCommand(const Dependencies& deps);
std::unique_ptr<Command> newTeamProjectsUpsertCommand(const Dependencies& deps);
std::unique_ptr<Command> newTeamProjectsEnsurePrivateCommand(const Dependencies& deps);
std::unique_ptr<Command> newTeamProjectsVisibilityCommand(const Dependencies& deps);
std::unique_ptr<Command> newTeamProjectsRegisterResourceCommand(const Dependencies& deps);
std::unique_ptr<Command> newTeamProjectsRemoveCommand(const Dependencies& deps);

}  // namespace ravo::commands
