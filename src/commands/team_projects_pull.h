// `ravo team-projects pull <projectId> [stageDir]`: stages one exactly
// authorised version of a team project into an empty sibling of the
// project's live directory, for the host application to promote. The
// platform authorises the pull twice (a plan before any download, a receipt
// once the tree is staged); the live directory is never written, and a
// failed pull removes the stage only while it is provably its own.
// `--authorize-only` asks for the plan alone and downloads nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "commands/command.h"
#include "commands/dependencies.h"
#include "core/context.h"
#include "core/error.h"

namespace ravo::commands {

struct teamProjectsPullParams {
  std::string projectID;
  std::string stageDir;
  std::string ref = "published";
  std::string liveDir;
  int64_t expectedVersion = -1;
  bool asJSON = false;
  bool authorizeOnly = false;
};

Status runTeamProjectsPull(const Context& ctx, const Dependencies& deps, const teamProjectsPullParams& params);

std::unique_ptr<Command> newTeamProjectsPullCommand(const Dependencies& deps);

}  // namespace ravo::commands
