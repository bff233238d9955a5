/*
 * Assembles the `resource` command group by asking the factory of each subcommand for a ready
 * command and attaching it. No pull, push or query logic lives here; the same dependencies are
 * passed to every factory, and each command does its own work when run.
 */
#include "commands/resource.h"

#include "commands/resource_pull.h"
#include "commands/resource_pull_batch.h"
#include "commands/resource_push.h"
#include "commands/resource_query.h"

namespace ravo::commands {

std::unique_ptr<Command> newResourceCommand(const Dependencies& deps) {
  auto group = NewCommand("resource", "Share resource trees through the Ravo resource hub");
  group->longHelp =
      "Push and pull content-addressed resource trees (design systems, plugins, skills, projects) through the Ravo "
      "resource hub. Identity is your signed-in Ravo session; run `ravo login` first.";
  // The subcommands, in the order help and completion list them.
  group->AddCommand(newResourcePushCommand(deps));
  // Moving an AddCommand line changes what users see in help, so keep related commands, such as
  // the two pulls, together.
  group->AddCommand(newResourcePullCommand(deps));
  group->AddCommand(newResourcePullBatchCommand(deps));
  group->AddCommand(newResourceHeadCommand(deps));
  group->AddCommand(newResourceVersionsCommand(deps));
  group->AddCommand(newResourceSetRefCommand(deps));
  group->AddCommand(newResourceSnapshotCommand(deps));
  group->AddCommand(newResourceSnapshotRedactCommand(deps));
  group->AddCommand(newResourceRemoveCommand(deps));
  group->AddCommand(newResourceSharedCommand(deps));
  return group;
}

}  // namespace ravo::commands
