// `ravo resource push <kind> <resourceId> <dir>`: pack a directory, create the
// resource when needed, upload the blobs the hub lacks and publish a new
// version, optionally moving a ref under the optimistic lock.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/client.h"
#include "commands/command.h"
#include "commands/dependencies.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace ravo::commands {

struct resourcePushParams {
  std::string publicUploadKey;
  std::string kind;
  std::string resourceID;
  std::string dir;
  std::string ref;
  std::string metadataJSON;
  std::vector<std::string> excludeNames;
  std::vector<std::string> excludePrefixes;
  std::string expectedVersionID;
  bool force = false;
  bool allowEmpty = false;
  bool asJSON = false;
};

// --metadata-json: blank is no metadata; anything but a JSON object fails.
Result<std::optional<Json>> parseResourceMetadataJSON(const std::string& raw);

// Creates the resource (the hub also answers 2xx when it already exists).
Status ensureResource(const Context& ctx, const client::Client& c, const std::string& controlKey,
                      const std::string& kind, const std::string& resourceID, const std::optional<Json>& metadata);

Status runResourcePush(const Context& ctx, const Dependencies& deps, const resourcePushParams& params);

std::unique_ptr<Command> newResourcePushCommand(const Dependencies& deps);

}  // namespace ravo::commands
