// `ravo video gen|get`: video tasks on the media API, with optional first
// frame, last frame and reference images.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/command.h"
#include "commands/dependencies.h"
#include "commands/media_tasks.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "media/download.h"

namespace ravo::commands {

struct videoCommandParams {
  std::string model, prompt, firstFrame, lastFrame;
  std::vector<std::string> references;
  std::string ratio;
  int64_t duration = 0;
  std::string resolution;
  std::optional<bool> generateAudio;  // set only when the flag was given
  bool noWait = false;
  media::mediaOutputOptions output;
};

struct videoInputImage {
  std::string assetID;
  std::string role;  // "first_frame", "last_frame" or "reference"
};

// The body of a video submission from the flags and the resolved inputs.
Json videoRequestBody(const videoCommandParams& params, const std::vector<videoInputImage>& images);

Status runVideoGenerate(const Context& ctx, const Dependencies& deps, const mediaConnector& connect,
                        const videoCommandParams& params);
Status runVideoGet(const Context& ctx, const Dependencies& deps, const mediaConnector& connect,
                   const std::string& taskID, bool wait, const media::mediaOutputOptions& output);

// The `video` group and its commands.
std::unique_ptr<Command> newVideoCommand(const Dependencies& deps);

}  // namespace ravo::commands
