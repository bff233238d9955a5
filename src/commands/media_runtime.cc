/*
 * Builds the common starting point of the media commands and their output flags. newMediaRuntime
 * loads the profile, makes the client from its URL and opens the state store, and it returns at
 * the first step that fails, so a caller holds either a complete runtime or an error.
 */
#include "commands/media_runtime.h"

#include <CLI/CLI.hpp>

#include "config/config.h"

namespace ravo::commands {

Result<mediaRuntime> newMediaRuntime(const Dependencies& deps) {
  RAVO_ASSIGN_OR_RETURN(controlProfile profile, loadControlProfile());
  // A client factory set in Dependencies takes precedence over the real one.
  client::Client media = deps.NewMediaClient ? deps.NewMediaClient(profile.APIURL)
                                             : client::Client::NewMedia(profile.APIURL);
  media = media.WithWorkspaceID(resolveWorkspaceID(""));
  RAVO_ASSIGN_OR_RETURN(std::string stateDir, config::DirPath());
  return mediaRuntime{std::move(profile), std::move(media), media::StateStore(stateDir, deps.Now)};
}

void addMediaOutputFlags(CLI::App& app, media::mediaOutputOptions& options) {
  CLI::Option* outDir = app.add_option("--out-dir", options.outDir, "output directory (overrides RAVO_MEDIA_OUTPUT_DIR)");
  CLI::Option* output = app.add_option("-o,--output", options.output, "write the single result to this path");
  outDir->excludes(output);
  app.add_flag("--json", options.asJSON, "output machine-readable JSON");
}

media::downloadEnvironment mediaDownloadEnvironment(const Dependencies& deps) {
  return media::downloadEnvironment{deps.Now, deps.Sleep};
}

}  // namespace ravo::commands
