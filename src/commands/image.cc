/*
 * Submits, fetches and cancels image tasks. A submission is first checked locally, then connected,
 * then compared with what the model publishes; after that its input images become asset ids and
 * the body goes to submitMediaTask with one callback that sends it and one that prints or finishes
 * the result. The capability checks read the model list through findImageModel and capability,
 * which give nullptr for whatever is absent, so each check decides what absence means. The runners
 * reach the service through a mediaConnector passed in by the command constructors, which also own
 * the storage the parser fills.
 */
#include "commands/image.h"

#include <CLI/CLI.hpp>

#include <cmath>

#include "commands/media_runtime.h"
#include "core/text.h"
#include "media/media_errors.h"

namespace ravo::commands {
namespace {

// Edits with more inputs than this are checked against the model's limit.
constexpr size_t kUncheckedReferenceImages = 5;
// Bounds both the number of --image values and the limit a model may publish. The error text in
// runImageCommand and the --image help spell out 16 themselves, so they have to change along with
// it.
constexpr size_t kMaxEditImages = 16;

// The result points into `models`, which must stay alive while it is used. A model of the same
// name but another kind does not match.
const client::MediaModel* findImageModel(const client::MediaModelsResponse& models, const std::string& model) {
  for (const auto& m : models.Models)
    if (m.Model == model && m.Kind == "image") return &m;
  return nullptr;
}

// capabilities.<first>.<second>..., or nullptr where any step is missing.
const Json* capability(const client::MediaModel* m, std::initializer_list<const char*> path) {
  // Accepting nullptr lets callers pass the result of findImageModel straight in, so an unknown
  // model looks the same as a missing capability.
  if (!m) return nullptr;
  const Json* at = &m->Capabilities;
  for (const char* key : path) {
    // Checked at each step because a published value may have another shape: for {"quality",
    // "values"}, a `quality` that is a plain string ends the walk here with nullptr.
    if (!at->is_object()) return nullptr;
    auto it = at->find(key);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

Result<client::MediaModelsResponse> listModels(const Context& ctx, const mediaCalls& calls) {
  auto models = calls.listModels(ctx);
  if (!models) return Unexpected(media::friendlyMediaError(models.error()));
  return models;
}

}  // namespace

// Unlike the quality and profile checks, this one reports an unknown model separately. With a
// published limit of 8, 8 images pass and 9 fail; a limit of 2.5 or 20 is itself rejected as
// invalid.
Status validateImageReferenceCount(const client::MediaModelsResponse& models, const std::string& model,
                                   size_t count) {
  const client::MediaModel* m = findImageModel(models, model);
  if (!m) return Failf("image model {} is unavailable", model);
  const Json* limit = capability(m, {"max_input_images"});
  // -1 stands for a limit that is missing or not a number, and the range test below turns it into
  // the same error. A limit of 0 is valid and refuses any input image.
  double value = limit && limit->is_number() ? limit->get<double>() : -1;
  if (value < 0 || value > double(kMaxEditImages) || std::floor(value) != value)
    return Failf("model {} does not publish a valid reference-image limit", model);
  if (double(count) > value) return Failf("model {} accepts at most {} input images", model, int(value));
  return {};
}

// An empty result can mean an unknown model, no published list, or a list without a usable string.
// Entries that are not strings, or are empty, are skipped without an error.
std::vector<std::string> imageQualityValuesForModel(const client::MediaModelsResponse& models,
                                                    const std::string& model) {
  std::vector<std::string> values;
  const Json* list = capability(findImageModel(models, model), {"quality", "values"});
  if (!list || !list->is_array()) return values;
  for (const Json& v : *list)
    if (v.is_string() && !v.get<std::string>().empty()) values.push_back(v.get<std::string>());
  return values;
}

Status validateImageQuality(const client::MediaModelsResponse& models, const std::string& model,
                            const std::string& quality) {
  auto values = imageQualityValuesForModel(models, model);
  if (values.empty())
    return Failf("model {} does not publish a quality capability; --quality is not supported for it", model);
  // The comparison is exact, so letter case matters: `High` does not match a published `high`.
  for (const auto& v : values)
    if (v == quality) return {};
  return Failf("unsupported --quality {} for model {}; accepted values: {}", Quote(quality), model,
               fmt::join(values, ", "));
}

// Generations and edits publish separate lists, read from profiles.generations.profiles or
// profiles.edits.profiles.
std::vector<imageOutputProfile> imageOutputProfilesForModel(const client::MediaModelsResponse& models,
                                                            const std::string& model, bool edits) {
  std::vector<imageOutputProfile> profiles;
  const Json* list =
      capability(findImageModel(models, model), {"profiles", edits ? "edits" : "generations", "profiles"});
  if (!list || !list->is_array()) return profiles;
  // An entry counts only if both its members are non-empty strings; a malformed one is dropped and
  // the rest are still used.
  for (const Json& entry : *list) {
    if (!entry.is_object()) continue;
    auto ratio = entry.find("aspect_ratio");
    auto resolution = entry.find("resolution");
    if (ratio == entry.end() || resolution == entry.end() || !ratio->is_string() || !resolution->is_string())
      continue;
    if (ratio->get<std::string>().empty() || resolution->get<std::string>().empty()) continue;
    profiles.push_back({ratio->get<std::string>(), resolution->get<std::string>()});
  }
  return profiles;
}

// Ratio and resolution must match as a pair within one entry. If a model publishes 1:1 with 1K and
// 16:9 with 2K, asking for 1:1 with 2K fails, and the message lists 1:1/1K and 16:9/2K.
Result<imageOutputProfile> resolveImageOutputProfile(const client::MediaModelsResponse& models,
                                                     const std::string& model, bool edits,
                                                     const std::string& aspectRatio, const std::string& resolution) {
  auto profiles = imageOutputProfilesForModel(models, model, edits);
  if (profiles.empty())
    return Failf("model {} does not publish output profiles; --aspect-ratio and --resolution are not supported for it",
                 model);
  std::vector<std::string> accepted;
  for (const auto& p : profiles) {
    if (p.aspectRatio == aspectRatio && p.resolution == resolution) return p;
    accepted.push_back(p.aspectRatio + "/" + p.resolution);
  }
  return Failf("unsupported --aspect-ratio {} --resolution {} for model {}; accepted combinations: {}",
               Quote(aspectRatio), Quote(resolution), model, fmt::join(accepted, ", "));
}

void warnSlowMediaModel(const Context& ctx, const mediaCalls& calls, const std::string& model, std::ostream& errOut) {
  // The hint is optional, so its list request gets at most five seconds and cannot hold up the
  // submission for long. The shorter deadline applies to listCtx alone, not to the caller's
  // context.
  auto [listCtx, cancel] = Context::WithTimeout(ctx, std::chrono::seconds(5));
  CancelScope scope(std::move(cancel));
  auto models = calls.listModels(listCtx);
  if (!models) return;
  for (const auto& m : models->Models) {
    if (m.Model != model) continue;
    const Json* latency = capability(&m, {"typical_latency_seconds"});
    // The latency must be a pair of numbers, and the second one decides: [20, 60] prints "20–60
    // seconds", while [20, 59] prints nothing.
    if (latency && latency->is_array() && latency->size() == 2 && (*latency)[0].is_number() &&
        (*latency)[1].is_number() && (*latency)[1].get<double>() >= 60)
      errOut << fmt::format("Model {} typically takes {:.0f}–{:.0f} seconds.\n", model, (*latency)[0].get<double>(),
                            (*latency)[1].get<double>())
             << std::flush;
    return;
  }
}

// Optional members are left out when unset, not sent as empty values, so a plain generation
// carries just `model` and `prompt`.
Json imageRequestBody(const std::string& model, const std::string& prompt, const std::vector<std::string>& assetIDs,
                      const std::string& size, const std::optional<imageOutputProfile>& output,
                      const std::string& quality) {
  Json body = Json::object();
  body["model"] = model;
  body["prompt"] = prompt;
  if (!assetIDs.empty()) body["images"] = assetIDs;
  if (!size.empty()) body["size"] = size;
  if (output) body["output"] = Json{{"aspect_ratio", output->aspectRatio}, {"resolution", output->resolution}};
  if (!quality.empty()) body["quality"] = quality;
  return body;
}

Status runImageCommand(const Context& ctx, const Dependencies& deps, const mediaConnector& connect,
                       const imageCommandParams& params, bool edit) {
  const std::string model = Trim(params.model), prompt = Trim(params.prompt);
  // The parser insists that both options are given but not that they hold text, so blank values
  // are caught here after trimming.
  if (model.empty() || prompt.empty()) return Fail("--model and --prompt are required");
  if (edit && (params.images.empty() || params.images.size() > kMaxEditImages))
    return Fail("image edit requires between 1 and 16 --image values");
  if (!edit && !params.images.empty()) return Fail("image generation does not accept input images");
  // Like the tests above it, this needs no connection, so a bad combination of flags fails before
  // `connect` is called.
  RAVO_TRY(checkNoWaitOutput(params.noWait, params.output));
  RAVO_ASSIGN_OR_RETURN(mediaCalls calls, connect(params.output));

  // Each capability check fetches the model list for itself, and only when its option calls for
  // it. An edit with five images and no ratio or quality therefore requests no list at this stage;
  // a sixth image triggers the count check.
  if (edit && params.images.size() > kUncheckedReferenceImages) {
    RAVO_ASSIGN_OR_RETURN(auto models, listModels(ctx, calls));
    RAVO_TRY(validateImageReferenceCount(models, model, params.images.size()));
  }
  std::optional<imageOutputProfile> output;
  // Testing the ratio alone is enough for parsed input, because the parser makes --aspect-ratio
  // and --resolution require each other.
  if (!IsBlank(params.aspectRatio)) {
    RAVO_ASSIGN_OR_RETURN(auto models, listModels(ctx, calls));
    RAVO_ASSIGN_OR_RETURN(output, resolveImageOutputProfile(models, model, edit, Trim(params.aspectRatio),
                                                            Trim(params.resolution)));
  }
  const std::string quality = Trim(params.quality);
  if (!quality.empty()) {
    RAVO_ASSIGN_OR_RETURN(auto models, listModels(ctx, calls));
    RAVO_TRY(validateImageQuality(models, model, quality));
  }
  std::vector<std::string> assetIDs;
  if (!params.images.empty()) {
    // Kept after the capability checks, so an unsupported option fails before any input image is
    // resolved.
    RAVO_ASSIGN_OR_RETURN(assetIDs, calls.resolveImageAssets(ctx, params.images));
  }

  const std::string endpoint = edit ? client::kMediaImageEditsPath : client::kMediaImageGenerationsPath;
  Json body = imageRequestBody(model, prompt, assetIDs, Trim(params.size), output, quality);
  // The request is sent from the record's payload and idempotency key, not from the local `body`,
  // so what goes out is what the record holds. The lambda captures locals by reference and must
  // not be kept beyond this function.
  mediaSubmit<client::MediaImageTask> submit = [&](const Context& ctx, const media::RecoveryRecord& record) {
    warnSlowMediaModel(ctx, calls, model, *deps.Stderr);
    return calls.submitImage(ctx, endpoint, record.Payload, record.IdempotencyKey);
  };
  // Depending on --no-wait, the submitted task is either printed as it stands or carried on by
  // finishImageTask, which also receives the `settled` callback.
  auto submitted = printOrFinish<client::MediaImageTask>(
      *deps.Stdout, params.noWait, params.output.asJSON, writeImageTask,
      [&](client::MediaImageTask task, const std::function<void()>& settled) {
        return finishImageTask(ctx, {deps, calls, params.output, settled}, std::move(task), model);
      });
  return submitMediaTask(ctx, deps, calls, endpoint, body, assetIDs, submit, kMediaRequestMayBeRunning, submitted);
}

Status runImageGet(const Context& ctx, const Dependencies& deps, const mediaConnector& connect,
                   const std::string& rawTaskID, bool wait, const media::mediaOutputOptions& output) {
  const std::string taskID = Trim(rawTaskID);
  if (taskID.empty()) return Fail("task_id is required");
  RAVO_ASSIGN_OR_RETURN(mediaCalls calls, connect(output));
  auto task = calls.getImageTask(ctx, taskID);
  if (!task) return Unexpected(media::friendlyMediaError(task.error()));
  // A task that has already succeeded is finished even without the wait flag; in any other state,
  // only --wait goes on and the rest just print the current task.
  if (wait || task->Status == "succeeded") {
    // Copied out first because the task is moved in the same call that takes the model name, and
    // the order in which arguments are evaluated is not fixed. Nothing was submitted here, so the
    // `settled` callback does nothing.
    std::string model = task->Model;
    return finishImageTask(ctx, {deps, calls, output, [] {}}, std::move(*task), model);
  }
  return writeImageTask(*deps.Stdout, *task, output.asJSON);
}

// Prints nothing on success; only a failure produces a message.
Status runImageCancel(const Context& ctx, const Dependencies& deps, const mediaConnector& connect,
                      const std::string& rawTaskID) {
  const std::string taskID = Trim(rawTaskID);
  if (taskID.empty()) return Fail("task_id is required");
  RAVO_ASSIGN_OR_RETURN(mediaCalls calls, connect(media::mediaOutputOptions{}));
  if (auto cancelled = calls.cancelImageTask(ctx, taskID); !cancelled)
    return Unexpected(media::friendlyMediaError(cancelled.error()));
  return {};
}

namespace {

std::unique_ptr<Command> newImageTaskCommand(const Dependencies& deps, bool edit) {
  auto cmd = edit ? NewCommand("edit", "Edit one or more images") : NewCommand("gen", "Generate an image from text");
  // The parser writes into these members through references, and the run lambda reads them later,
  // so both share one object that outlives this function.
  auto params = std::make_shared<imageCommandParams>();
  CLI::App& app = *cmd->app;
  app.add_option("--model", params->model, "public image model id (required)")->required();
  app.add_option("--prompt", params->prompt, "generation prompt (required)")->required();
  CLI::Option* size = app.add_option(
      "--size", params->size, "model-supported output size (legacy; mutually exclusive with --aspect-ratio/--resolution)");
  CLI::Option* ratio = app.add_option("--aspect-ratio", params->aspectRatio,
                                      "published output aspect ratio, see media models command (requires --resolution)");
  CLI::Option* resolution = app.add_option(
      "--resolution", params->resolution, "published output resolution, see media models command (requires --aspect-ratio)");
  // Needed in both directions so that either option alone is a parse error. Since --size excludes
  // both, it can never be combined with a ratio or resolution.
  ratio->needs(resolution);
  resolution->needs(ratio);
  size->excludes(ratio);
  size->excludes(resolution);
  app.add_option("--quality", params->quality, "published quality tier, see media models command");
  // Each --image takes exactly one value, so it cannot swallow the arguments after it, and repeats
  // add up: `--image a.png --image b.png` gives two entries. The upper bound is left to
  // runImageCommand.
  if (edit)
    app.add_option("--image", params->images, "input image path (repeatable, 1-16; model-specific limits apply)")
        ->required()
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_flag("--no-wait", params->noWait, "submit the task and return immediately");
  addMediaOutputFlags(app, params->output);
  ExpectExactArgs(app, {});
  mediaConnector connect = productionMediaConnector(deps);
  cmd->run = [deps, params, connect, edit](const Context& ctx) {
    return runImageCommand(ctx, deps, connect, *params, edit);
  };
  return cmd;
}


std::unique_ptr<Command> newImageCancelCommand(const Dependencies& deps) {
  auto cmd = NewCommand("cancel", "Cancel a media task that has not started generation");
  auto taskID = std::make_shared<std::string>();
  CLI::Option* id = cmd->app->add_option("task_id", *taskID, "image task id");
  ExpectExactArgs(*cmd->app, {id});
  mediaConnector connect = productionMediaConnector(deps);
  // The task id is read when the command runs, by which time the parser has filled the shared
  // string.
  cmd->run = [deps, taskID, connect](const Context& ctx) { return runImageCancel(ctx, deps, connect, *taskID); };
  return cmd;
}

}  // namespace

std::unique_ptr<Command> newImageCommand(const Dependencies& deps) {
  auto group = NewCommand("image", "Generate and edit images");
  group->AddCommand(newImageCancelCommand(deps));
  group->AddCommand(newImageTaskCommand(deps, true));
  group->AddCommand(newImageTaskCommand(deps, false));
  // The shared get command handles the parsing and receives runImageGet as its runner, so that
  // function's signature has to keep fitting it.
  group->AddCommand(newMediaTaskGetCommand(deps, "Get or continue waiting for an image task",
                                                "poll until the task reaches a terminal state", runImageGet));
  return group;
}

}  // namespace ravo::commands
