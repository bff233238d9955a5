// `ravo audio speech|music|get`: speech and music tasks on the media API.
// Unlike the image and video commands, the values are sent as given.
#pragma once

#include <memory>
#include <string>

#include "commands/command.h"
#include "commands/dependencies.h"
#include "commands/media_tasks.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "media/download.h"

namespace ravo::commands {

struct audioCommandParams {
  std::string model, prompt, voice;
  int64_t duration = 0;
  bool noWait = false;
  media::mediaOutputOptions output;
};

// `operation` is "speech" or "music"; members in sorted order.
Json audioRequestBody(const std::string& operation, const audioCommandParams& params);

Status runAudioCommand(const Context& ctx, const Dependencies& deps, const mediaConnector& connect,
                       const std::string& operation, const audioCommandParams& params);
Status runAudioGet(const Context& ctx, const Dependencies& deps, const mediaConnector& connect,
                   const std::string& taskID, bool wait, const media::mediaOutputOptions& output);

// The `audio` group and its commands.
std::unique_ptr<Command> newAudioCommand(const Dependencies& deps);

}  // namespace ravo::commands
