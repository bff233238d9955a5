// `ravo image gen|edit|get|cancel`: image tasks on the media API, with the
// model's published capabilities checked before anything is uploaded or
// paid for.
#pragma once

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "client/media_api.h"
#include "commands/command.h"
#include "commands/dependencies.h"
#include "commands/media_tasks.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "media/download.h"

namespace ravo::commands {

struct imageCommandParams {
  std::string model, prompt, size, aspectRatio, resolution, quality;
  std::vector<std::string> images;
  bool noWait = false;
  media::mediaOutputOptions output;
};

struct imageOutputProfile {
  std::string aspectRatio;
  std::string resolution;
};

// The capabilities published for `model` among the image models.
Status validateImageReferenceCount(const client::MediaModelsResponse& models, const std::string& model,
                                   size_t count);
std::vector<std::string> imageQualityValuesForModel(const client::MediaModelsResponse& models,
                                                    const std::string& model);
Status validateImageQuality(const client::MediaModelsResponse& models, const std::string& model,
                            const std::string& quality);
std::vector<imageOutputProfile> imageOutputProfilesForModel(const client::MediaModelsResponse& models,
                                                            const std::string& model, bool edits);
Result<imageOutputProfile> resolveImageOutputProfile(const client::MediaModelsResponse& models,
                                                     const std::string& model, bool edits,
                                                     const std::string& aspectRatio, const std::string& resolution);
// Tells on `errOut` when the model typically takes a minute or more; any
// failure to find out is ignored.
void warnSlowMediaModel(const Context& ctx, const mediaCalls& calls, const std::string& model, std::ostream& errOut);

// The body of an image submission (values already trimmed).
Json imageRequestBody(const std::string& model, const std::string& prompt, const std::vector<std::string>& assetIDs,
                      const std::string& size, const std::optional<imageOutputProfile>& output,
                      const std::string& quality);

Status runImageCommand(const Context& ctx, const Dependencies& deps, const mediaConnector& connect,
                       const imageCommandParams& params, bool edit);
Status runImageGet(const Context& ctx, const Dependencies& deps, const mediaConnector& connect,
                   const std::string& taskID, bool wait, const media::mediaOutputOptions& output);
Status runImageCancel(const Context& ctx, const Dependencies& deps, const mediaConnector& connect,
                      const std::string& taskID);

// The `image` group and its commands.
std::unique_ptr<Command> newImageCommand(const Dependencies& deps);

}  // namespace ravo::commands
