/*
 * Submits speech and music tasks to the media API and fetches existing ones. `runAudioCommand`
 * checks the flags, connects, and passes a request body and two callbacks to `submitMediaTask`:
 * one sends the task, the other prints it or sees it through to its output. `runAudioGet` starts
 * from a task id instead and joins the same finishing step, `finishAudioTask`.
 */
#include "commands/audio.h"

#include <CLI/CLI.hpp>

#include <limits>

#include "commands/media_runtime.h"
#include "core/text.h"
#include "media/media_errors.h"

namespace ravo::commands {

// Speech puts its text in `parameters` and its voice at the top level; any other operation is
// built as music. A speech body therefore reads `model`, `parameters`, `voice`.
Json audioRequestBody(const std::string& operation, const audioCommandParams& params) {
  // A sorted map, so members come out in key order.
  nlohmann::json parameters = nlohmann::json::object();
  nlohmann::json body = nlohmann::json::object();
  if (operation == "speech") {
    parameters["text"] = params.prompt;
    body["voice"] = params.voice;
  } else {
    parameters["prompt"] = params.prompt;
    // Seconds become milliseconds, so 30 is sent as 30000. Zero means no length was given, and the
    // member is left out. The caller's upper limit of 9223372036854775 seconds keeps the product
    // within 64 bits.
    if (params.duration > 0) parameters["music_length_ms"] = params.duration * 1000;
  }
  body["model"] = params.model;
  body["parameters"] = std::move(parameters);
  return Json(body);
}

Status runAudioCommand(const Context& ctx, const Dependencies& deps, const mediaConnector& connect,
                       const std::string& operation, const audioCommandParams& params) {
  if (IsBlank(params.model) || IsBlank(params.prompt) || (operation == "speech" && IsBlank(params.voice)))
    return Fail("model, prompt, and for speech voice are required");
  // The flag checks come before `connect`, so a bad combination fails without any connection being
  // set up.
  RAVO_TRY(checkNoWaitOutput(params.noWait, params.output));
  // Zero passes, as it is the default for a duration that was not given.
  if (params.duration < 0) return Fail("duration must be positive");
  // The length is sent in milliseconds, which must not overflow.
  if (params.duration > std::numeric_limits<int64_t>::max() / 1000) return Fail("duration is too large");
  RAVO_ASSIGN_OR_RETURN(mediaCalls calls, connect(params.output));

  // Sends the payload and key held in the record rather than rebuilding them from the flags, so
  // body and idempotency key stay together. The lambda captures by reference and must not outlive
  // this call.
  mediaSubmit<client::MediaAudioTask> submit = [&](const Context& ctx, const media::RecoveryRecord& record) {
    return calls.submitAudio(ctx, operation, record.Payload, record.IdempotencyKey);
  };
  auto submitted = printOrFinish<client::MediaAudioTask>(
      *deps.Stdout, params.noWait, params.output.asJSON, writeAudioTask,
      [&](client::MediaAudioTask task, const std::function<void()>& settled) {
        return finishAudioTask(ctx, {deps, calls, params.output, settled}, std::move(task));
      });
  return submitMediaTask(ctx, deps, calls, client::kMediaAudioPathPrefix + operation, audioRequestBody(operation, params),
                         {}, submit, nullptr, submitted);
}

Status runAudioGet(const Context& ctx, const Dependencies& deps, const mediaConnector& connect,
                   const std::string& taskID, bool wait, const media::mediaOutputOptions& output) {
  // The id goes to the server as given.
  RAVO_ASSIGN_OR_RETURN(mediaCalls calls, connect(output));
  auto task = calls.getAudioTask(ctx, taskID);
  // Only errors from the lookup are reworded; a failed `connect` is returned as it is.
  if (!task) return Unexpected(media::friendlyMediaError(task.error()));
  // A task that has already succeeded is finished even without `wait`; otherwise its current state
  // is printed. The empty callback is there because this path submitted nothing that needs
  // settling.
  if (wait || task->Status == "succeeded") return finishAudioTask(ctx, {deps, calls, output, [] {}}, std::move(*task));
  return writeAudioTask(*deps.Stdout, *task, output.asJSON);
}

namespace {

std::unique_ptr<Command> newAudioTaskCommand(const Dependencies& deps, const std::string& operation) {
  auto cmd = NewCommand(operation, "");
  // CLI11 fills these fields at parse time, so they are shared with the handler and outlive this
  // function.
  auto params = std::make_shared<audioCommandParams>();
  CLI::App& app = *cmd->app;
  app.add_option("--model", params->model, "public model id");
  // Both operations accept the same options. A voice given for music, or a duration given for
  // speech, does not reach the request body.
  app.add_option("--prompt", params->prompt, "text or music prompt");
  app.add_option("--voice", params->voice, "voice id for speech");
  app.add_option("--duration", params->duration, "music duration in seconds");
  app.add_flag("--no-wait", params->noWait, "return after submitting");
  addMediaOutputFlags(app, params->output);
  ExpectExactArgs(app, {});
  mediaConnector connect = productionMediaConnector(deps);
  cmd->run = [deps, params, connect, operation](const Context& ctx) {
    return runAudioCommand(ctx, deps, connect, operation, *params);
  };
  return cmd;
}


}  // namespace

std::unique_ptr<Command> newAudioCommand(const Dependencies& deps) {
  auto group = NewCommand("audio", "Generate and retrieve audio");
  group->AddCommand(newMediaTaskGetCommand(deps, "", "wait for completion", runAudioGet));
  // The operation name serves both as the subcommand and as the last part of the request path.
  group->AddCommand(newAudioTaskCommand(deps, "music"));
  group->AddCommand(newAudioTaskCommand(deps, "speech"));
  return group;
}

}  // namespace ravo::commands
