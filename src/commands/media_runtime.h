// What every media command starts from: the signed-in control profile, the
// media client scoped to RAVO_WORKSPACE_ID (media commands take no workspace
// flag), and the media state store; and the output flags of the commands
// that produce a file.
#pragma once

#include <string>

#include "client/client.h"
#include "commands/control.h"
#include "commands/dependencies.h"
#include "core/error.h"
#include "media/download.h"
#include "media/state_store.h"

namespace CLI {
class App;
}

namespace ravo::commands {

struct mediaRuntime {
  controlProfile profile;
  client::Client client;
  media::StateStore store;
};

Result<mediaRuntime> newMediaRuntime(const Dependencies& deps);

// --out-dir, --output/-o (excluding each other) and --json.
void addMediaOutputFlags(CLI::App& app, media::mediaOutputOptions& options);

// The clock and the sleep a download's retries use.
media::downloadEnvironment mediaDownloadEnvironment(const Dependencies& deps);

}  // namespace ravo::commands
