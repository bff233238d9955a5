// The small commands of `ravo resource` over the hub's records, one hub call
// each: `head` (which version a ref points at), `versions`, `set-ref` (the
// rollback lever), `shared` (the team's resources), `snapshot` and
// `snapshot-redact` (immutable public snapshots) and `remove`. Each checks
// its arguments before the profile is read and prints text or, with --json,
// one JSON line.
#pragma once

#include <memory>
#include <string>

#include "commands/command.h"
#include "commands/dependencies.h"
#include "core/context.h"
#include "core/error.h"

namespace ravo::commands {

struct resourceHeadParams {
  std::string resourceID;
  std::string ref = "published";
  bool asJSON = false;
};

struct resourceVersionsParams {
  std::string resourceID;
  bool asJSON = false;
};

struct resourceSetRefParams {
  std::string resourceID;
  std::string ref;
  std::string versionID;
  std::string expectedVersionID;
  bool asJSON = false;
};

struct resourceSharedParams {
  bool asJSON = false;
};

struct resourceSnapshotParams {
  std::string resourceID;
  std::string ref = "published";
  std::string versionID;
  std::string name;
  bool asJSON = false;
};

struct resourceSnapshotRedactParams {
  std::string resourceID;
  std::string slug;
  bool asJSON = false;
};

struct resourceRemoveParams {
  std::string resourceID;
  bool asJSON = false;
};

Status runResourceHead(const Context& ctx, const Dependencies& deps, const resourceHeadParams& params);
Status runResourceVersions(const Context& ctx, const Dependencies& deps, const resourceVersionsParams& params);
Status runResourceSetRef(const Context& ctx, const Dependencies& deps, const resourceSetRefParams& params);
Status runResourceShared(const Context& ctx, const Dependencies& deps, const resourceSharedParams& params);
Status runResourceSnapshot(const Context& ctx, const Dependencies& deps, const resourceSnapshotParams& params);
Status runResourceSnapshotRedact(const Context& ctx, const Dependencies& deps,
                                 const resourceSnapshotRedactParams& params);
Status runResourceRemove(const Context& ctx, const Dependencies& deps, const resourceRemoveParams& params);

std::unique_ptr<Command> newResourceHeadCommand(const Dependencies& deps);
std::unique_ptr<Command> newResourceVersionsCommand(const Dependencies& deps);
std::unique_ptr<Command> newResourceSetRefCommand(const Dependencies& deps);
std::unique_ptr<Command> newResourceSharedCommand(const Dependencies& deps);
std::unique_ptr<Command> newResourceSnapshotCommand(const Dependencies& deps);
std::unique_ptr<Command> newResourceSnapshotRedactCommand(const Dependencies& deps);
std::unique_ptr<Command> newResourceRemoveCommand(const Dependencies& deps);

}  // namespace ravo::commands
