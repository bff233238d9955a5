/*
 * Carries a media task from submission to its end. submitMediaTask stores a recovery record, sends
 * the request and hands the task to a callback, which prints it or passes it to a finish function.
 * The finish functions poll a pending task, download the result of a succeeded one and turn
 * another end into an error. The settled callback ties the two halves together: it deletes the
 * recovery record, and a wait that fails returns without calling it, so that a re-run can continue
 * the task. Calls to the platform go through mediaCalls, which productionMediaConnector fills.
 */
#include "commands/media_tasks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <iostream>
#include <mutex>
#include <system_error>
#include <thread>

#include <CLI/CLI.hpp>

#include "client/api_error.h"
#include "commands/media_runtime.h"
#include "core/http.h"
#include "core/text.h"
#include "media/input_images.h"
#include "media/media_errors.h"

namespace ravo::commands {
namespace {

Status writeJSONLine(std::ostream& out, const Json& value) { return writeOutputLine(out, EncodeJSON(value)); }

// How to continue a task: a command that names the task whatever a server
// put in its id (quoted for the shell, controls escaped for the terminal).
std::string continueLine(const char* kind, const std::string& taskID) {
  // The kind is also the command group in the printed line, so it must name a group whose get
  // command takes --wait.
  return fmt::format("Continue: ravo {} get {} --wait", kind, EscapeControls(ShellWord(taskID)));
}

// The text form of a task not waited for: its id, and how to continue it.
Status writeTaskText(std::ostream& out, const char* kind, const std::string& taskID) {
  return writeOutputLine(out, EscapeControls(taskID) + "\n" + continueLine(kind, taskID));
}

// A wait that ended without the task's end: the task and how to continue it,
// on standard error.
void writeTaskToContinue(std::ostream& errOut, const char* kind, const std::string& taskID) {
  errOut << "Task: " << EscapeControls(taskID) << "\n" << continueLine(kind, taskID) << "\n" << std::flush;
}

// Used after Sleep has returned false. If the context holds no error of its own at that point, the
// wait is reported as canceled, so the caller still gets an error.
Error contextError(const Context& ctx) { return ctx.Err().value_or(Error::Canceled()); }

// The wait of image and video tasks: polls on Dependencies' clock, each
// fetch limited to the time that is left.
template <class Task, class Fetch>
Result<Task> waitWithinBudget(const Context& ctx, const Dependencies& deps, const char* kind, Task task,
                              const Fetch& fetch) {
  // The deadline is fixed once, so slow fetches use up the same 15 minutes as the pauses. With
  // instant fetches, polls happen at 5, 10 and so on up to 895 seconds; the pause that ends at 900
  // leaves nothing and the wait gives up without another fetch.
  const auto deadline = deps.Now() + kMediaTaskWaitBudget;
  auto stillRunning = [&] {
    return Failf("{} task {} is still running after {}", kind, task.TaskID,
                 FormatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(kMediaTaskWaitBudget)));
  };
  // A task that has already ended skips the loop and comes back unchanged, without a sleep or a
  // fetch.
  while (isPendingMediaTaskStatus(task.Status)) {
    auto remaining = deadline - deps.Now();
    if (remaining <= remaining.zero()) return stillRunning();
    // The pause never runs past the deadline: with 2 seconds left it lasts 2 seconds, not 5.
    auto pause = std::min<std::chrono::nanoseconds>(remaining, kMediaTaskPollInterval);
    if (!deps.Sleep(ctx, pause)) return Unexpected(contextError(ctx));
    // The sleep has used up time, so the rest is measured again; the fetch below must start with a
    // timeout above zero.
    remaining = deadline - deps.Now();
    if (remaining <= remaining.zero()) return stillRunning();
    // A fetch that hangs is cut off at the deadline instead of holding the command. Its error then
    // takes the fetch error path below, not the "still running" message. The scope ends with each
    // round, so a round's timeout is released before the next begins.
    auto [fetchCtx, cancel] =
        Context::WithTimeout(ctx, std::chrono::duration_cast<ravo::Clock::duration>(remaining));
    CancelScope scope(std::move(cancel));
    auto next = fetch(fetchCtx, task.TaskID);
    if (!next) return Unexpected(media::friendlyMediaError(next.error()));
    // The whole record is replaced, so both the status tested next and the id of the next fetch
    // come from the latest answer.
    task = std::move(*next);
  }
  return task;
}

// "image task t1 failed: <message or code>" when the task's error has a
// code, else the plain terminal status.
Error imageTaskFailure(const client::MediaImageTask& task) {
  if (task.Error && task.Error->is_object()) {
    const Json& error = *task.Error;
    auto code = error.find("code");
    // The code decides whether the error object is used at all. For task t1, a code "quota" with a
    // blank message gives "image task t1 failed: quota", while a message without a code is ignored
    // and the status line below is returned.
    if (code != error.end() && code->is_string() && !code->get<std::string>().empty()) {
      std::string message;
      if (auto m = error.find("message"); m != error.end() && m->is_string()) message = Trim(m->get<std::string>());
      return Error(fmt::format("image task {} failed: {}", task.TaskID,
                               message.empty() ? code->get<std::string>() : message));
    }
  }
  return Error(fmt::format("image task {} ended with status {}", task.TaskID, task.Status));
}

// A download failed: reported (and the task's end dealt with) unless it was
// this command being interrupted, which leaves the task to a re-run.
Status downloadFailed(const Context& ctx, const mediaTaskFinish& finish, const Error& err) {
  if (!ctx.Done()) finish.settled();
  return Unexpected(media::reportMediaDownloadFailure(*finish.deps.Stdout, err, finish.output.asJSON));
}

// The result is saved: it is shown (its path, or `record` with --json) and
// the task's end has been dealt with.
Status resultSaved(const Context& ctx, const mediaTaskFinish& finish, const Result<std::string>& path,
                   const Json& record) {
  if (!path) return downloadFailed(ctx, finish, path.error());
  std::ostream& out = *finish.deps.Stdout;
  // The write's outcome is kept until settled has run: the file is already saved, so the recovery
  // record goes even when printing fails, and the print error is still returned.
  Status written = finish.output.asJSON ? writeJSONLine(out, record) : writeOutputLine(out, *path);
  finish.settled();
  return written;
}

// The task ended otherwise: with --json it is shown first.
Status taskEndedBadly(const mediaTaskFinish& finish, const Json& record, Error failure) {
  // If the record cannot be written, the write error is returned from here instead of the task's
  // failure, and settled is not called.
  if (finish.output.asJSON) RAVO_TRY(writeJSONLine(*finish.deps.Stdout, record));
  finish.settled();
  return Unexpected(std::move(failure));
}

}  // namespace

// Every status but these two counts as an end, an unknown one included. A further unfinished
// status would have to be added here, or the waits would stop on it and the finish functions would
// report it as a bad end.
bool isPendingMediaTaskStatus(const std::string& status) { return status == "queued" || status == "running"; }

// With --no-wait the task is printed and nothing is downloaded, so an output path would have no
// use.
Status checkNoWaitOutput(bool noWait, const media::mediaOutputOptions& output) {
  if (noWait && (!output.output.empty() || !output.outDir.empty()))
    return Fail("--no-wait cannot be combined with output path flags");
  return {};
}

mediaConnector productionMediaConnector(const Dependencies& deps) {
  return [deps](const media::mediaOutputOptions& output) -> Result<mediaCalls> {
    // The profile is loaded when the connector is called, not when it is made, so building a
    // command needs no signed-in user.
    RAVO_ASSIGN_OR_RETURN(mediaRuntime runtime, newMediaRuntime(deps));
    // Each closure below shares ownership of the one runtime, so the calls can be copied and can
    // outlive this function. They hold Stderr as a plain pointer, though, so that stream must
    // outlive them.
    auto rt = std::make_shared<const mediaRuntime>(std::move(runtime));
    const std::string key = rt->profile.ControlKey;
    std::ostream* errOut = deps.Stderr;
    mediaCalls calls;
    calls.prepareRecovery = [rt](const Context& ctx, const std::string& endpoint, const Json& payload,
                                 const std::vector<std::string>& assetIDs) {
      return media::prepareRecovery(ctx, rt->store, rt->client.BaseURL(), endpoint, payload, assetIDs);
    };
    calls.handleRecoveryResult = [rt](const Context& ctx, const std::string& fingerprint, const Error& err) {
      return media::handleRecoveryResult(ctx, rt->store, fingerprint, err);
    };
    calls.deleteRecovery = [rt, errOut](const Context& ctx, const std::string& fingerprint) {
      media::deleteRecoveryWithWarning(ctx, rt->store, fingerprint, *errOut);
    };
    calls.listModels = [rt, key](const Context& ctx) { return client::ListMediaModels(ctx, rt->client, key); };
    calls.resolveImageAssets = [rt, key, errOut](const Context& ctx, const std::vector<std::string>& paths) {
      return media::resolveImageAssets(ctx, media::mediaImageAssetCalls(rt->client, rt->store, key), paths, *errOut);
    };
    calls.submitImage = [rt, key](const Context& ctx, const std::string& endpoint, const std::string& payload,
                                  const std::string& idempotencyKey) {
      // Only the edits path is told apart; any other endpoint is sent as a generation.
      if (endpoint == client::kMediaImageEditsPath) return client::EditMediaImage(ctx, rt->client, key, payload, idempotencyKey);
      return client::GenerateMediaImage(ctx, rt->client, key, payload, idempotencyKey);
    };
    calls.getImageTask = [rt, key](const Context& ctx, const std::string& id) {
      return client::GetMediaImageTask(ctx, rt->client, key, id);
    };
    calls.cancelImageTask = [rt, key](const Context& ctx, const std::string& id) {
      return client::CancelMediaTask(ctx, rt->client, key, "image", id);
    };
    calls.submitVideo = [rt, key](const Context& ctx, const std::string& payload, const std::string& idempotencyKey) {
      return client::CreateMediaVideoTask(ctx, rt->client, key, payload, idempotencyKey);
    };
    calls.getVideoTask = [rt, key](const Context& ctx, const std::string& id) {
      return client::GetMediaVideoTask(ctx, rt->client, key, id);
    };
    calls.submitAudio = [rt, key](const Context& ctx, const std::string& operation, const std::string& payload,
                                  const std::string& idempotencyKey) {
      return client::CreateMediaAudioTask(ctx, rt->client, key, operation, payload, idempotencyKey);
    };
    calls.getAudioTask = [rt, key](const Context& ctx, const std::string& id) {
      return client::GetMediaAudioTask(ctx, rt->client, key, id);
    };
    media::downloadEnvironment env = mediaDownloadEnvironment(deps);
    // The output options are copied into the closure, so later changes to the caller's flags do
    // not affect where this download goes.
    calls.downloadAsset = [rt, env, output](const Context& ctx, const client::MediaAsset& asset) {
      return media::downloadAsset(ctx, rt->client, env, output, asset);
    };
    calls.downloadVideo = [rt, env, output, key](const Context& ctx, const std::string& taskID) {
      return media::downloadVideo(ctx, rt->client, env, key, output, taskID);
    };
    return calls;
  };
}

Result<client::MediaImageTask> waitForImageTask(const Context& ctx, const Dependencies& deps,
                                                const mediaCalls& calls, client::MediaImageTask task) {
  return waitWithinBudget(ctx, deps, "image", std::move(task), calls.getImageTask);
}

Result<client::MediaVideoTask> waitForVideoTask(const Context& ctx, const Dependencies& deps,
                                                const mediaCalls& calls, client::MediaVideoTask task) {
  return waitWithinBudget(ctx, deps, "video", std::move(task), calls.getVideoTask);
}

// Differs from the image and video wait in its limits: the pause is a full 5 seconds each time and
// the fetch runs under the caller's context, without a timeout from the deadline. The deadline is
// tested before each pause and must be passed, not just reached. With instant fetches the test at
// 900 seconds still allows a poll at 905, after which the wait gives up. The timeout error itself
// names the command that continues the task.
Result<client::MediaAudioTask> waitForAudioTask(const Context& ctx, const Dependencies& deps,
                                                const mediaCalls& calls, client::MediaAudioTask task) {
  const auto deadline = deps.Now() + kMediaTaskWaitBudget;
  while (isPendingMediaTaskStatus(task.Status)) {
    if (deps.Now() > deadline)
      return Failf("audio task {} is still running; continue with ravo audio get {} --wait", task.TaskID,
                   task.TaskID);
    if (!deps.Sleep(ctx, kMediaTaskPollInterval)) return Unexpected(contextError(ctx));
    auto next = calls.getAudioTask(ctx, task.TaskID);
    if (!next) return Unexpected(media::friendlyMediaError(next.error()));
    task = std::move(*next);
  }
  return task;
}

bool errorWriterIsTerminal(const Dependencies& deps) {
  // The stream is compared first because descriptor 2 says nothing about where another stream
  // writes; a test's string stream is therefore not a terminal. A failing fstat counts as no
  // terminal either.
  if (deps.Stderr != &std::cerr) return false;
  struct stat st;
  return ::fstat(STDERR_FILENO, &st) == 0 && S_ISCHR(st.st_mode);
}

// The calling thread runs the wait while the drawer thread writes to errOut, so the wait should
// not write to that stream itself. The drawer uses the real steady clock, not the one in
// Dependencies.
Status withImageProgress(std::ostream& errOut, bool terminal, const std::string& model,
                         const std::function<Status()>& wait) {
  if (!terminal) return wait();
  static constexpr const char* kFrames[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
  std::mutex mu;
  std::condition_variable wake;
  bool done = false;
  std::thread drawer;
  auto draw = [&] {
    const auto start = std::chrono::steady_clock::now();
    std::unique_lock lock(mu);
    for (size_t frame = 0;; ++frame) {
      // The wake-up times are counted from the start, so the time spent drawing does not add up.
      // The first frame appears after 1 second, which means a shorter wait draws nothing; the
      // frame due at 12 seconds has frame = 11 and uses kFrames[1]. The predicate returns true as
      // soon as done is set, which ends the thread without waiting for the next second.
      if (wake.wait_until(lock, start + std::chrono::seconds(frame + 1), [&] { return done; })) return;
      auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
      errOut << fmt::format("\r{} generating with {} ({}s)", kFrames[frame % 10], model, elapsed.count())
             << std::flush;
    }
  };
  // The spinner is a nicety: without a thread for it the wait runs silently.
  try {
    drawer = std::thread(draw);
  } catch (const std::system_error&) {
    return wait();
  }
  Status result = wait();
  {
    // The flag changes under the mutex the drawer holds while it tests it. Otherwise the
    // notification could fall between the test and the sleep, and the join would wait for the next
    // tick.
    std::lock_guard lock(mu);
    done = true;
  }
  wake.notify_all();
  // The join comes before the line is cleared, so no late frame can be drawn over the cleared
  // line.
  drawer.join();
  errOut << "\r\x1b[2K" << std::flush;
  return result;
}

Status writeImageTask(std::ostream& out, const client::MediaImageTask& task, bool asJSON) {
  if (asJSON) return writeJSONLine(out, client::EncodeMediaImageTask(task));
  return writeTaskText(out, "image", task.TaskID);
}

Status writeVideoTask(std::ostream& out, const client::MediaVideoTask& task, bool asJSON) {
  if (asJSON) return writeJSONLine(out, client::EncodeMediaVideoTask(task));
  return writeTaskText(out, "video", task.TaskID);
}

Status writeAudioTask(std::ostream& out, const client::MediaAudioTask& task, bool asJSON) {
  if (asJSON) return writeJSONLine(out, client::EncodeMediaAudioTask(task));
  return writeTaskText(out, "audio", task.TaskID);
}

Status finishImageTask(const Context& ctx, const mediaTaskFinish& finish, client::MediaImageTask task,
                       const std::string& model) {
  std::ostream& errOut = *finish.deps.Stderr;
  if (isPendingMediaTaskStatus(task.Status)) {
    Status waited = withImageProgress(errOut, errorWriterIsTerminal(finish.deps), model, [&]() -> Status {
      // The wait gets a copy of the task. When it fails, the captured task still has its id, which
      // the lines to continue it print below.
      RAVO_ASSIGN_OR_RETURN(task, waitForImageTask(ctx, finish.deps, finish.calls, task));
      return {};
    });
    if (!waited) {
      writeTaskToContinue(errOut, "image", task.TaskID);
      return waited;
    }
  }
  if (task.Status == "succeeded") {
    // One download writes one file, so a result with no asset or with several is refused before
    // anything is fetched.
    if (task.Assets.size() != 1) return Fail("media image task response has invalid result shape");
    const client::MediaAsset& asset = task.Assets.front();
    // The download runs while the arguments are evaluated, so resultSaved receives its finished
    // outcome. With --json an image shows the asset alone, whereas video and audio show the whole
    // task.
    return resultSaved(ctx, finish, finish.calls.downloadAsset(ctx, asset), client::EncodeMediaAsset(asset));
  }
  return taskEndedBadly(finish, client::EncodeMediaImageTask(task), imageTaskFailure(task));
}

Status finishVideoTask(const Context& ctx, const mediaTaskFinish& finish, client::MediaVideoTask task) {
  if (isPendingMediaTaskStatus(task.Status)) {
    // The task is copied, not moved, because its id is needed below if the wait fails.
    auto waited = waitForVideoTask(ctx, finish.deps, finish.calls, task);
    if (!waited) {
      writeTaskToContinue(*finish.deps.Stderr, "video", task.TaskID);
      return Unexpected(waited.error());
    }
    task = std::move(*waited);
  }
  if (task.Status == "succeeded") {
    // A video is downloaded by its task id, so there is no asset to pick or count here.
    return resultSaved(ctx, finish, finish.calls.downloadVideo(ctx, task.TaskID), client::EncodeMediaVideoTask(task));
  }
  return taskEndedBadly(finish, client::EncodeMediaVideoTask(task),
                        Error(fmt::format("video task {} ended with status {}", task.TaskID, task.Status)));
}

Status finishAudioTask(const Context& ctx, const mediaTaskFinish& finish, client::MediaAudioTask task) {
  if (isPendingMediaTaskStatus(task.Status)) {
    // The task can be moved because nothing reads it after a failed wait: no lines to continue it
    // are printed here, as the timeout error already contains the command.
    RAVO_ASSIGN_OR_RETURN(task, waitForAudioTask(ctx, finish.deps, finish.calls, std::move(task)));
  }
  if (task.Status == "succeeded") {
    if (task.Assets.size() != 1) {
      // A succeeded task has reached its end even without a usable asset, so its recovery record
      // is dropped.
      finish.settled();
      return Fail("audio task response missing asset");
    }
    return resultSaved(ctx, finish, finish.calls.downloadAsset(ctx, task.Assets.front()),
                       client::EncodeMediaAudioTask(task));
  }
  return taskEndedBadly(finish, client::EncodeMediaAudioTask(task),
                        Error(fmt::format("audio task {} ended with status {}", task.TaskID, task.Status)));
}

std::unique_ptr<Command> newMediaTaskGetCommand(const Dependencies& deps, const std::string& summary,
                                                const std::string& waitHelp, mediaGetHandler run) {
  auto cmd = NewCommand("get", summary);
  struct flags {
    std::string taskID;
    bool wait = false;
    media::mediaOutputOptions output;
  };
  // The option parser fills these fields after this function has returned, so the run closure
  // keeps them alive through the shared pointer.
  auto f = std::make_shared<flags>();
  CLI::Option* id = cmd->app->add_option("task_id", f->taskID, "task id");
  cmd->app->add_flag("--wait", f->wait, waitHelp);
  addMediaOutputFlags(*cmd->app, f->output);
  ExpectExactArgs(*cmd->app, {id});
  // This only builds the connector. The handler decides when to call it, so it can check its flags
  // before the profile is loaded.
  mediaConnector connect = productionMediaConnector(deps);
  cmd->run = [deps, f, connect, run = std::move(run)](const Context& ctx) {
    return run(ctx, deps, connect, f->taskID, f->wait, f->output);
  };
  return cmd;
}

template <class Task>
Status submitMediaTask(const Context& ctx, const Dependencies& deps, const mediaCalls& calls,
                       const std::string& endpoint, const Json& payload, const std::vector<std::string>& assetIDs,
                       const mediaSubmit<Task>& submit, const char* retainedHint,
                       const mediaSubmitted<Task>& onSubmitted) {
  // The record is stored before the request goes out, so a command killed in the middle of sending
  // leaves the key behind for its re-run. If it cannot be stored, nothing is sent. The submit
  // function is given the record and not the payload, so that it can send the stored payload with
  // the stored key.
  RAVO_ASSIGN_OR_RETURN(media::RecoveryRecord record, calls.prepareRecovery(ctx, endpoint, payload, assetIDs));
  auto task = submit(ctx, record);
  if (!task) {
    // There are three outcomes: an error means the local state could not be updated and gives a
    // warning, true means the record was kept and prints the hint if there is one, false prints
    // nothing. The submission error is returned in each case. The recovery call gets that error as
    // it came, before friendlyMediaError turns it into the one for the user.
    auto retained = calls.handleRecoveryResult(ctx, record.Fingerprint, task.error());
    if (!retained)
      *deps.Stderr << fmt::format("warning: could not update local media recovery state: {}\n",
                                  retained.error().Message());
    else if (*retained && retainedHint)
      *deps.Stderr << retainedHint << "\n";
    deps.Stderr->flush();
    return Unexpected(media::friendlyMediaError(task.error()));
  }
  // The record stays until the task's end has been dealt with: a command
  // killed while it waits or downloads is continued by its re-run, which
  // sends the same key and gets the same task back.
  bool released = false;
  // The lambda refers to locals of this function, so onSubmitted must not keep it for use after it
  // returns. The exchange makes a second call do nothing, so the record is deleted at most once.
  auto settled = [&] {
    if (std::exchange(released, true)) return;
    calls.deleteRecovery(ctx, record.Fingerprint);
  };
  return onSubmitted(std::move(*task), settled);
}

// The template's body is in this file, so other files can link only against the types instantiated
// here. A new task type needs its own instantiation.
template Status submitMediaTask<client::MediaImageTask>(const Context&, const Dependencies&, const mediaCalls&,
                                                        const std::string&, const Json&,
                                                        const std::vector<std::string>&,
                                                        const mediaSubmit<client::MediaImageTask>&, const char*,
                                                        const mediaSubmitted<client::MediaImageTask>&);
template Status submitMediaTask<client::MediaVideoTask>(const Context&, const Dependencies&, const mediaCalls&,
                                                        const std::string&, const Json&,
                                                        const std::vector<std::string>&,
                                                        const mediaSubmit<client::MediaVideoTask>&, const char*,
                                                        const mediaSubmitted<client::MediaVideoTask>&);
template Status submitMediaTask<client::MediaAudioTask>(const Context&, const Dependencies&, const mediaCalls&,
                                                        const std::string&, const Json&,
                                                        const std::vector<std::string>&,
                                                        const mediaSubmit<client::MediaAudioTask>&, const char*,
                                                        const mediaSubmitted<client::MediaAudioTask>&);

}  // namespace ravo::commands
