#include "commands/video.h"

#include <CLI/CLI.hpp>

#include "commands/media_runtime.h"
#include "core/text.h"
#include "media/media_errors.h"

namespace ravo::commands {
namespace {

constexpr size_t kMaxVideoInputImages = 5;
// This model makes sound only when asked to on the command line.
constexpr const char* kAudioOnRequestModel = "wan-2.7";

}  // namespace

Json videoRequestBody(const videoCommandParams& params, const std::vector<videoInputImage>& images) {
  const std::string model = Trim(params.model);
  Json body = Json::object();
  body["model"] = model;
  body["prompt"] = Trim(params.prompt);
  if (!images.empty()) {
    Json list = Json::array();
    for (const auto& image : images) list.push_back(Json{{"asset_id", image.assetID}, {"role", image.role}});
    body["images"] = std::move(list);
  }
  if (std::string ratio = Trim(params.ratio); !ratio.empty()) body["ratio"] = ratio;
  if (params.duration != 0) body["duration"] = params.duration;
  if (std::string resolution = Trim(params.resolution); !resolution.empty()) body["resolution"] = resolution;
  if (model != kAudioOnRequestModel) body["generate_audio"] = params.generateAudio.value_or(false);
  else if (params.generateAudio) body["generate_audio"] = *params.generateAudio;
  return body;
}

Status runVideoGenerate(const Context& ctx, const Dependencies& deps, const mediaConnector& connect,
                        const videoCommandParams& params) {
  if (IsBlank(params.model) || IsBlank(params.prompt)) return Fail("--model and --prompt are required");
  std::vector<std::pair<std::string, const char*>> inputs;  // path, role: in this order
  if (!IsBlank(params.firstFrame)) inputs.emplace_back(params.firstFrame, "first_frame");
  if (!IsBlank(params.lastFrame)) inputs.emplace_back(params.lastFrame, "last_frame");
  for (const auto& ref : params.references) inputs.emplace_back(ref, "reference");
  if (inputs.size() > kMaxVideoInputImages) return Fail("video generation accepts at most 5 input images");
  if (params.duration < 0) return Fail("--duration must be positive");
  RAVO_TRY(checkNoWaitOutput(params.noWait, params.output));
  RAVO_ASSIGN_OR_RETURN(mediaCalls calls, connect(params.output));

  std::vector<std::string> paths;
  for (const auto& input : inputs) paths.push_back(input.first);
  std::vector<std::string> assetIDs;
  if (!paths.empty()) {
    RAVO_ASSIGN_OR_RETURN(assetIDs, calls.resolveImageAssets(ctx, paths));
  }
  std::vector<videoInputImage> images;
  for (size_t i = 0; i < assetIDs.size() && i < inputs.size(); ++i) images.push_back({assetIDs[i], inputs[i].second});

  mediaSubmit<client::MediaVideoTask> submit = [&](const Context& ctx, const media::RecoveryRecord& record) {
    return calls.submitVideo(ctx, record.Payload, record.IdempotencyKey);
  };
  auto submitted = printOrFinish<client::MediaVideoTask>(
      *deps.Stdout, params.noWait, params.output.asJSON, writeVideoTask,
      [&](client::MediaVideoTask task, const std::function<void()>& settled) {
        return finishVideoTask(ctx, {deps, calls, params.output, settled}, std::move(task));
      });
  return submitMediaTask(ctx, deps, calls, client::kMediaVideoTasksPath, videoRequestBody(params, images), assetIDs, submit,
                         nullptr, submitted);
}

Status runVideoGet(const Context& ctx, const Dependencies& deps, const mediaConnector& connect,
                   const std::string& rawTaskID, bool wait, const media::mediaOutputOptions& output) {
  const std::string taskID = Trim(rawTaskID);
  if (taskID.empty()) return Fail("task_id is required");
  RAVO_ASSIGN_OR_RETURN(mediaCalls calls, connect(output));
  auto task = calls.getVideoTask(ctx, taskID);
  if (!task) return Unexpected(media::friendlyMediaError(task.error()));
  if (wait || task->Status == "succeeded") return finishVideoTask(ctx, {deps, calls, output, [] {}}, std::move(*task));
  return writeVideoTask(*deps.Stdout, *task, output.asJSON);
}

namespace {

std::unique_ptr<Command> newVideoGenCommand(const Dependencies& deps) {
  auto cmd = NewCommand("gen", "Generate a video from text and optional image roles");
  auto params = std::make_shared<videoCommandParams>();
  auto generateAudio = std::make_shared<bool>(false);
  CLI::App& app = *cmd->app;
  app.add_option("--model", params->model, "public video model id (required)")->required();
  app.add_option("--prompt", params->prompt, "generation prompt (required)")->required();
  app.add_option("--first-frame", params->firstFrame, "first-frame image path");
  app.add_option("--last-frame", params->lastFrame, "last-frame image path");
  app.add_option("--ref", params->references, "reference image path (repeatable)")
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_option("--ratio", params->ratio, "model-supported aspect ratio");
  app.add_option("--duration", params->duration, "model-supported duration in seconds");
  app.add_option("--resolution", params->resolution, "model-supported resolution");
  CLI::Option* audio = app.add_flag("--generate-audio", *generateAudio, "request generated audio");
  app.add_flag("--no-wait", params->noWait, "submit the task and return immediately");
  addMediaOutputFlags(app, params->output);
  ExpectExactArgs(app, {});
  mediaConnector connect = productionMediaConnector(deps);
  cmd->run = [deps, params, generateAudio, audio, connect](const Context& ctx) {
    if (audio->count() > 0) params->generateAudio = *generateAudio;
    return runVideoGenerate(ctx, deps, connect, *params);
  };
  return cmd;
}


}  // namespace

std::unique_ptr<Command> newVideoCommand(const Dependencies& deps) {
  auto group = NewCommand("video", "Generate and retrieve videos");
  group->AddCommand(newVideoGenCommand(deps));
  group->AddCommand(newMediaTaskGetCommand(deps, "Get or continue waiting for a video task",
                                                "poll until the task reaches a terminal state", runVideoGet));
  return group;
}

}  // namespace ravo::commands
