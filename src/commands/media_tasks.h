// What the image, video and audio commands share: the calls they make (one
// function object each, so tests can stand in for the media API, the state
// store and the downloads), the recovery record that makes a submission
// safe to repeat, waiting for a task, the terminal spinner, and the output
// of a task.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "client/media_api.h"
#include "commands/command.h"
#include "commands/dependencies.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "media/download.h"
#include "media/state_store.h"

namespace ravo::commands {

inline constexpr std::chrono::minutes kMediaTaskWaitBudget{15};
inline constexpr std::chrono::seconds kMediaTaskPollInterval{5};

struct mediaCalls {
  // The recovery record of a submission; see media/state_store.h.
  std::function<Result<media::RecoveryRecord>(const Context&, const std::string& endpoint, const Json& payload,
                                              const std::vector<std::string>& assetIDs)>
      prepareRecovery;
  // After a failed submission: whether the record was kept.
  std::function<Result<bool>(const Context&, const std::string& fingerprint, const Error& requestErr)>
      handleRecoveryResult;
  // Once the task's end has been dealt with; only warns on failure.
  std::function<void(const Context&, const std::string& fingerprint)> deleteRecovery;

  std::function<Result<client::MediaModelsResponse>(const Context&)> listModels;
  std::function<Result<std::vector<std::string>>(const Context&, const std::vector<std::string>& paths)>
      resolveImageAssets;

  // `endpoint` is the submission path the recovery was prepared for.
  std::function<Result<client::MediaImageTask>(const Context&, const std::string& endpoint, const std::string& payload,
                                               const std::string& idempotencyKey)>
      submitImage;
  std::function<Result<client::MediaImageTask>(const Context&, const std::string& taskID)> getImageTask;
  std::function<Status(const Context&, const std::string& taskID)> cancelImageTask;
  std::function<Result<client::MediaVideoTask>(const Context&, const std::string& payload,
                                               const std::string& idempotencyKey)>
      submitVideo;
  std::function<Result<client::MediaVideoTask>(const Context&, const std::string& taskID)> getVideoTask;
  // `operation` is "speech" or "music".
  std::function<Result<client::MediaAudioTask>(const Context&, const std::string& operation,
                                               const std::string& payload, const std::string& idempotencyKey)>
      submitAudio;
  std::function<Result<client::MediaAudioTask>(const Context&, const std::string& taskID)> getAudioTask;

  // Downloads to the place the output options name; the written path.
  std::function<Result<std::string>(const Context&, const client::MediaAsset&)> downloadAsset;
  std::function<Result<std::string>(const Context&, const std::string& taskID)> downloadVideo;
};

// Connects a command to the platform (the media runtime) once its flags
// have been checked: the calls, bound to the signed-in profile.
using mediaConnector = std::function<Result<mediaCalls>(const media::mediaOutputOptions& output)>;
mediaConnector productionMediaConnector(const Dependencies& deps);

bool isPendingMediaTaskStatus(const std::string& status);

// Polls every 5 s while the task is queued or running, for at most 15
// minutes of Dependencies.Now; a fetch error is rendered and ends the wait.
Result<client::MediaImageTask> waitForImageTask(const Context& ctx, const Dependencies& deps,
                                                const mediaCalls& calls, client::MediaImageTask task);
Result<client::MediaVideoTask> waitForVideoTask(const Context& ctx, const Dependencies& deps,
                                                const mediaCalls& calls, client::MediaVideoTask task);
Result<client::MediaAudioTask> waitForAudioTask(const Context& ctx, const Dependencies& deps,
                                                const mediaCalls& calls, client::MediaAudioTask task);

// Whether the command's error writer is the process's standard error and
// that is a terminal (a character device).
bool errorWriterIsTerminal(const Dependencies& deps);
// Runs `wait` on this thread; on a terminal, a worker redraws "<frame>
// generating with <model> (<n>s)" once a second meanwhile and is stopped
// and joined before the line is cleared and the wait's result returned.
Status withImageProgress(std::ostream& errOut, bool terminal, const std::string& model,
                         const std::function<Status()>& wait);

// A task printed without waiting: its record with --json, else its id and
// the command that continues it.
Status writeImageTask(std::ostream& out, const client::MediaImageTask& task, bool asJSON);
Status writeVideoTask(std::ostream& out, const client::MediaVideoTask& task, bool asJSON);
Status writeAudioTask(std::ostream& out, const client::MediaAudioTask& task, bool asJSON);

// How a command finishes a task it submitted or fetched: `settled` is
// called once the task's end has been dealt with (its result saved, or its
// failure or a failed download reported), never when the wait ends without
// an end.
struct mediaTaskFinish {
  const Dependencies& deps;
  const mediaCalls& calls;
  const media::mediaOutputOptions& output;
  std::function<void()> settled;
};
Status finishImageTask(const Context& ctx, const mediaTaskFinish& finish, client::MediaImageTask task,
                       const std::string& model);
Status finishVideoTask(const Context& ctx, const mediaTaskFinish& finish, client::MediaVideoTask task);
Status finishAudioTask(const Context& ctx, const mediaTaskFinish& finish, client::MediaAudioTask task);

// The submission every generating command ends with: the recovery record
// for `payload`, its stored payload sent under its key, and on failure the
// record kept or dropped as the failure says (`retainedHint`, when given,
// is printed when it is kept). On success `onSubmitted` gets the task and
// the function that drops the record once the task's end is dealt with.
template <class Task>
using mediaSubmit = std::function<Result<Task>(const Context&, const media::RecoveryRecord&)>;
template <class Task>
using mediaSubmitted = std::function<Status(Task, const std::function<void()>& settled)>;
template <class Task>
Status submitMediaTask(const Context& ctx, const Dependencies& deps, const mediaCalls& calls,
                       const std::string& endpoint, const Json& payload, const std::vector<std::string>& assetIDs,
                       const mediaSubmit<Task>& submit, const char* retainedHint,
                       const mediaSubmitted<Task>& onSubmitted);

// What a submitting command does with its task: with --no-wait it is
// printed and its record dropped; otherwise `finish` sees it to its end.
template <class Task>
mediaSubmitted<Task> printOrFinish(std::ostream& out, bool noWait, bool asJSON,
                                   Status (*write)(std::ostream&, const Task&, bool),
                                   std::function<Status(Task, const std::function<void()>& settled)> finish) {
  return [&out, noWait, asJSON, write, finish = std::move(finish)](Task task,
                                                                   const std::function<void()>& settled) -> Status {
    if (noWait) {
      RAVO_TRY(write(out, task, asJSON));
      settled();
      return {};
    }
    return finish(std::move(task), settled);
  };
}

inline constexpr const char* kMediaRequestMayBeRunning =
    "The request may still be running. Re-run the exact same command to safely continue with the same idempotency "
    "key.";

// `<group> get <task_id> [--wait] [output flags]`, handled by `run`.
using mediaGetHandler = std::function<Status(const Context&, const Dependencies&, const mediaConnector&,
                                             const std::string& taskID, bool wait,
                                             const media::mediaOutputOptions& output)>;
std::unique_ptr<Command> newMediaTaskGetCommand(const Dependencies& deps, const std::string& summary,
                                                const std::string& waitHelp, mediaGetHandler run);

// "--no-wait cannot be combined with output path flags" when both are set.
Status checkNoWaitOutput(bool noWait, const media::mediaOutputOptions& output);

}  // namespace ravo::commands
