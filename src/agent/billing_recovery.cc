/*
 * Keeps a billing recovery operation at hand for the runtime, so that a prompt stopped by an
 * insufficient balance can be retried. Registration reuses a stored operation or creates one; a
 * failed prompt pauses it, polling waits until a retry is possible, resuming releases it, and
 * finishing closes it and starts the next. The state is a shared activeRecoveryContext, mirrored
 * in a replay file that a later run can read. The mutex guards only access to that pointer, not
 * the network, file or terminal work, so each step takes a copy through current() and puts its
 * result back through store().
 */
#include "agent/billing_recovery.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "agent/acp_prompt_errors.h"
#include "config/config.h"
#include "core/fd.h"
#include "core/files.h"
#include "core/json.h"
#include "core/random.h"

namespace ravo::agent {
namespace {

using namespace std::chrono_literals;
using client::BillingRecoveryResponse;

// Reporting the end of a recovery, or starting the next one, is not cut
// short by the prompt's cancellation: it gets a time of its own.
constexpr auto kRecoveryFinishTimeout = 10s;
// The longest answer line the terminal question reads.
constexpr size_t kMaxConfirmationLine = 4096;

bool isTerminalStatus(std::string_view status) {
  return status == client::kRecoveryFailed || status == client::kRecoveryCanceled ||
         status == client::kRecoveryCompleted;
}

bool isWaitingStatus(std::string_view status) {
  return status == client::kRecoveryWaitingPayment || status == client::kRecoveryWaitingAutoTopup;
}

// The times come only from a response. Without one they keep their defaults, as happens when a
// polled or resumed state is stored.
recoveryReplayContext replayFromRecovery(const activeRecoveryContext& recovery,
                                         const BillingRecoveryResponse* response) {
  recoveryReplayContext replay{.OperationID = Trim(recovery.OperationID),
                               .RetryToken = Trim(recovery.RetryToken),
                               .Status = recovery.Status,
                               .Version = recovery.Version,
                               .UserID = Trim(recovery.UserID)};
  if (response) {
    replay.CreatedAt = response->CreatedAt;
    replay.UpdatedAt = response->UpdatedAt;
  }
  return replay;
}

// The pause request that marks this failure, unique per pause.
std::string newPauseRequestID() {
  // If no random bytes can be had, the pause is still sent, under a fixed id.
  auto hex = RandomHex(12);
  return hex ? "pause_" + *hex : "pause_insufficient_balance";
}

}  // namespace

bool activeRecoveryContext::autoTopupSucceeded() const {
  // A status of "succeeded" without an attempt id does not count.
  return !AutoTopupAttemptID.empty() && Trim(AutoTopupAttemptStatus) == "succeeded";
}

activeRecoveryContext newActiveRecoveryContext(const BillingRecoveryResponse& response, const std::string& userID) {
  // Trimming turns a token of blanks into an empty one, which mergeRecoveryResponse then treats as
  // missing.
  return activeRecoveryContext{.OperationID = Trim(response.OperationID),
                               .RetryToken = Trim(response.RetryToken),
                               .Status = response.Status,
                               .Version = response.Version,
                               .UserID = Trim(userID),
                               .AutoTopupAttemptID = Trim(response.AutoTopupAttemptID),
                               .AutoTopupAttemptStatus = Trim(response.AutoTopupAttemptStatus),
                               .AutoTopupFailureReason = Trim(response.AutoTopupFailureReason),
                               .ManualTopupRequired = response.ManualTopupRequired};
}

activeRecoveryContext mergeRecoveryResponse(const activeRecoveryContext& existing,
                                            const BillingRecoveryResponse& response) {
  // The response replaces status, version and the top-up fields as a whole; the user id is carried
  // over from the existing recovery.
  activeRecoveryContext merged = newActiveRecoveryContext(response, existing.UserID);
  // A response may come without a token. The earlier one is kept because resume() has to send it.
  if (merged.RetryToken.empty()) merged.RetryToken = existing.RetryToken;
  return merged;
}

bool recoveryReplayContext::reusableFor(const std::string& userID) const {
  // Both ids must be non-empty as well as equal: " u1" matches "u1", but two empty ids do not
  // match. A file without a user is therefore not reused.
  std::string stored = Trim(UserID), current = Trim(userID);
  return !Trim(OperationID).empty() && !Trim(RetryToken).empty() && Version > 0 && !stored.empty() &&
         !current.empty() && stored == current && !isTerminalStatus(Status);
}

Result<std::string> replayContextPath() {
  RAVO_ASSIGN_OR_RETURN(std::string dir, config::DirPath());
  return JoinPath(dir, kReplayContextFileName);
}

// There are three outcomes: no value for a missing file, a value for a readable one, and an error
// for anything else, on which registerBillingRecovery deletes the file.
Result<std::optional<recoveryReplayContext>> readReplayContext(const std::string& path) {
  auto fd = OpenForInspection(path);
  if (!fd) {
    if (fd.error().Is(ErrorCode::kNotExist)) return std::optional<recoveryReplayContext>();
    return Wrapped("read replay context", fd.error());
  }
  struct stat st {};
  // The open descriptor is examined rather than the path, so the file checked is the one that is
  // read, even if the path is replaced in between.
  if (::fstat(fd->get(), &st) != 0) return Wrapped("read replay context", SysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Wrapped("read replay context", NotRegularFileError(path, st.st_mode));
  auto text = ReadAtMost(fd->get(), path, kMaxReplayContextBytes);
  if (!text) return Wrapped("read replay context", text.error());

  // The lambda catches the early returns of the macros, so a failure in any member gets the same
  // "parse replay context" wrapping below.
  auto decoded = [&]() -> Result<recoveryReplayContext> {
    RAVO_ASSIGN_OR_RETURN(Json doc, ParseJSON(*text));
    RAVO_ASSIGN_OR_RETURN(auto r, JsonObjectReader::Open(doc, "replayContext"));
    recoveryReplayContext replay;
    RAVO_TRY(r.String("operationId", replay.OperationID));
    RAVO_TRY(r.String("retryToken", replay.RetryToken));
    RAVO_TRY(r.String("status", replay.Status));
    RAVO_TRY(r.Int64("version", replay.Version));
    RAVO_TRY(r.String("userId", replay.UserID));
    RAVO_TRY(client::DecodeBillingRecoveryTime(r, "createdAt", replay.CreatedAt));
    RAVO_TRY(client::DecodeBillingRecoveryTime(r, "updatedAt", replay.UpdatedAt));
    return replay;
  }();
  if (!decoded) return Wrapped("parse replay context", decoded.error());
  return std::optional<recoveryReplayContext>(std::move(*decoded));
}

Status writeReplayContext(const std::string& path, const recoveryReplayContext& replay) {
  const std::string dir = DirName(path);
  if (auto made = MkdirAll(dir, 0700); !made) return Wrapped("create replay context directory", made.error());
  // Covers a directory that already existed with another mode.
  if (::chmod(dir.c_str(), 0700) != 0)
    return Wrapped("set replay context directory permissions", SysError("chmod", dir, errno));

  Json doc = Json::object();
  doc["operationId"] = Trim(replay.OperationID);
  doc["retryToken"] = Trim(replay.RetryToken);
  doc["status"] = replay.Status;
  doc["version"] = replay.Version;
  if (std::string user = Trim(replay.UserID); !user.empty()) doc["userId"] = user;
  doc["createdAt"] = client::BillingRecoveryTimeText(replay.CreatedAt);
  doc["updatedAt"] = client::BillingRecoveryTimeText(replay.UpdatedAt);
  const std::string text = EncodeJSONIndented(doc) + "\n";

  // The temporary file sits in the target's own directory because rename() replaces a file
  // atomically only within one filesystem. A reader sees the old content or the new, not a partial
  // file.
  std::string tmpl = JoinPath(dir, "replay-context-XXXXXX.tmp");
  // The 4 is the length of ".tmp", the suffix after the six X characters. The call writes the
  // chosen name into tmpl.
  Fd fd(::mkostemps(tmpl.data(), 4, O_CLOEXEC));
  if (!fd) return Wrapped("create temp replay context", SysError("open", tmpl, errno));
  const std::string tmp = tmpl;
  struct removeTemp {
    const std::string& path;
    // Runs on every return from here on. After a successful rename the temporary name is gone and
    // there is nothing to remove.
    ~removeTemp() { ::unlink(path.c_str()); }
  } cleanup{tmp};
  // Set before any content is written, since the file holds the retry token.
  if (::fchmod(fd.get(), 0600) != 0) return Wrapped("set replay context permissions", SysError("chmod", tmp, errno));
  if (!WriteFully(fd.get(), text)) return Wrapped("write replay context", SysError("write", tmp, errno));
  // Synced before the rename, so that a crash does not leave the final name pointing at content
  // that never reached the disk.
  if (::fsync(fd.get()) != 0) return Wrapped("sync replay context", SysError("sync", tmp, errno));
  // Closed by hand to see the error; release() keeps the Fd destructor from closing the same
  // descriptor again.
  if (::close(fd.release()) != 0) return Wrapped("close replay context", SysError("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0)
    return Wrapped("rename replay context", SysError("rename", tmp, errno));
  if (::chmod(path.c_str(), 0600) != 0)
    return Wrapped("set replay context file permissions", SysError("chmod", path, errno));
  return {};
}

Status deleteReplayContext(const std::string& path) {
  // A file that is already gone counts as removed, so the call can be repeated.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return Wrapped("remove replay context", SysError("remove", path, errno));
  return {};
}

Result<std::shared_ptr<activeRecoveryContext>> registerBillingRecovery(const Context& ctx,
                                                                       const RuntimeConfig& config) {
  // Without an API URL or a control key there is no recovery: the result is a null pointer, not an
  // error.
  if (Trim(config.APIURL).empty() || Trim(config.ControlKey).empty()) return std::shared_ptr<activeRecoveryContext>();

  auto path = replayContextPath();
  bool existed = false;
  if (path) {
    auto stored = readReplayContext(*path);
    if (!stored) {
      // Unreadable or not ours: start over.
      (void)deleteReplayContext(*path);
    } else if (*stored) {
      existed = true;
      const recoveryReplayContext& replay = **stored;
      // Reuse makes no request to the platform. The top-up fields are not in the file, so they
      // keep their defaults until a response is merged in.
      if (replay.reusableFor(config.UserID))
        return std::make_shared<activeRecoveryContext>(activeRecoveryContext{.OperationID = Trim(replay.OperationID),
                                                                             .RetryToken = Trim(replay.RetryToken),
                                                                             .Status = replay.Status,
                                                                             .Version = replay.Version,
                                                                             .UserID = Trim(config.UserID)});
    }
    // Reached with a file that could be parsed but not reused, for instance one of another user or
    // with a finished status.
    if (existed) (void)deleteReplayContext(*path);
  }

  auto created = client::CreateBillingRecovery(ctx, client::Client::New(config.APIURL), config.ControlKey);
  if (!created) return Wrapped("create billing recovery", created.error());
  auto recovery = std::make_shared<activeRecoveryContext>(newActiveRecoveryContext(*created, config.UserID));
  if (!path) return Wrapped("write replay context", path.error());
  // Unlike in store(), a failed write is an error here.
  if (auto written = writeReplayContext(*path, replayFromRecovery(*recovery, &*created)); !written)
    return Wrapped("write replay context", written.error());
  return recovery;
}

// Every way out other than a typed yes gives false: no terminal, a failed read, too long a line or
// the end of `ctx`.
bool confirmRecoveryRetryOnTerminal(const Context& ctx, const std::string& operationID, std::ostream* prompt,
                                    const std::string& terminalPath) {
  if (ctx.Done()) return false;
  // Opened for both directions because the question may be written here too. O_NOCTTY keeps the
  // terminal from becoming the process's controlling one.
  Fd tty(::open(terminalPath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!tty) return false;
  // The id is the platform's choice: it must not drive the terminal.
  const std::string question =
      fmt::format("ZUV billing recovery {} is ready. Retry now? [y/N] ", EscapeControls(operationID));
  // `prompt` only changes where the question is shown; the answer is still read from the terminal.
  if (prompt) {
    *prompt << question;
    prompt->flush();
  } else if (!WriteFully(tty.get(), question)) {
    return false;
  }
  // One line, read a byte at a time so nothing past it is taken from the
  // terminal; the end of `ctx` ends the wait.
  std::string line;
  for (;;) {
    if (ctx.Done()) return false;
    pollfd p{.fd = tty.get(), .events = POLLIN, .revents = 0};
    // Waits in slices of 100 ms, so the end of `ctx` is noticed within about a tenth of a second
    // even if nobody types.
    int ready = ::poll(&p, 1, 100);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (ready == 0) continue;
    char c = 0;
    ssize_t n = ::read(tty.get(), &c, 1);
    // Neither error means the input has ended, so the loop goes back to polling.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;  // end of input before a whole line
    if (c == '\n') break;
    // Up to 4096 characters are kept; one more before the newline makes the answer a no.
    if (line.size() >= kMaxConfirmationLine) return false;
    line.push_back(c);
  }
  // " Yes " is accepted, while an empty line means no, as the [y/N] in the question promises.
  std::string answer = ToLower(Trim(line));
  return answer == "y" || answer == "yes";
}

// A mutex cannot be copied, so `mu_` refers to the caller's, which must outlive this object.
billingRecovery::billingRecovery(const RuntimeConfig& config, const OpenCodeRuntimeOptions& options, std::mutex& mu,
                                 std::shared_ptr<activeRecoveryContext>& recovery)
    : config_(config), options_(options), mu_(mu), recovery_(recovery) {}

std::optional<activeRecoveryContext> billingRecovery::current() const {
  std::lock_guard lock(mu_);
  if (!recovery_) return std::nullopt;
  // Returns a copy, so callers can make slow requests without the lock. The copy does not follow
  // later changes: after a store() or a wait, call current() again.
  return *recovery_;
}

// Makes `recovery` the runtime's and mirrors it in the replay file; a file
// that cannot be written leaves the in-memory recovery authoritative.
void billingRecovery::store(const activeRecoveryContext& recovery, const BillingRecoveryResponse* written) {
  {
    std::lock_guard lock(mu_);
    // A new object is put in place instead of changing the old one, so anyone still holding the
    // old pointer keeps a consistent state.
    recovery_ = std::make_shared<activeRecoveryContext>(recovery);
  }
  // Done after the lock is released, so file work does not hold up other users of the recovery.
  if (auto path = replayContextPath()) (void)writeReplayContext(*path, replayFromRecovery(recovery, written));
}

void billingRecovery::forget() {
  std::lock_guard lock(mu_);
  recovery_.reset();
}

// The desktop app takes the user through a payment itself.
bool billingRecovery::hostHandlesPayment(const activeRecoveryContext& recovery) const {
  return config_.ClientSource == "mirelo" &&
         (recovery.ManualTopupRequired || recovery.Status == client::kRecoveryWaitingPayment);
}

client::Client billingRecovery::newClient() const { return client::Client::New(config_.APIURL); }

// True means a recovery was resumed during this call. False covers having nothing to do, a payment
// left to the host, a declined retry and a wait that ran out; errors carry a phase naming the step
// that failed.
Result<bool> billingRecovery::recoverExistingPausedPromptBeforePrompt(const Context& ctx) {
  auto preflightError = [](const char* phase, const char* message, const Error& cause) {
    return Unexpected(Error::WrapWithPayload(fmt::format("{}: {}", message, cause.Message()),
                                             recoveryPreflightError{.Phase = phase, .Message = message}, cause));
  };
  auto recovery = current();
  if (!recovery || hostHandlesPayment(*recovery)) return false;
  // Refers to the local copy, so it stays valid when the shared recovery is replaced or dropped.
  const std::string& status = recovery->Status;
  if (status == client::kRecoveryResuming) {
    // A prompt resumed by an earlier turn or run has ended since.
    if (auto finished = finishRecoveredPrompt("complete"); !finished)
      return preflightError("recovery_complete",
                            "previous prompt completed, but billing recovery finalization is still pending; retry "
                            "this prompt",
                            finished.error());
    return false;
  }
  if (status == client::kRecoveryRetryAvailable) {
    auto resumed = resumeAvailable(ctx);
    if (!resumed)
      return preflightError("recovery_resume", "billing recovery could not be resumed; retry this prompt",
                            resumed.error());
    return *resumed;
  }
  if (isWaitingStatus(status)) {
    // Here a failed status check ends the wait with an error. After an insufficient balance the
    // same wait passes false and keeps polling.
    auto ready = waitForRetryAvailable(ctx, true);
    if (!ready)
      return preflightError("recovery_poll", "billing recovery status could not be checked; retry this prompt",
                            ready.error());
    if (!*ready) return false;
    auto resumed = resumeAvailable(ctx);
    if (!resumed)
      return preflightError("recovery_resume", "billing recovery could not be resumed; retry this prompt",
                            resumed.error());
    return *resumed;
  }
  return false;
}

// Failures inside are all turned into false, which leaves the caller with its original error.
bool billingRecovery::recoverPromptAfterInsufficientBalance(const Context& ctx, const Error& cause) {
  if (!isInsufficientBalanceError(cause)) return false;

  // A recovery that is already waiting or ready goes first.
  if (auto existing = current(); existing && !hostHandlesPayment(*existing)) {
    if (existing->Status == client::kRecoveryRetryAvailable) {
      // A failed or declined resume does not end the attempt: control falls through to a new pause
      // below.
      if (auto resumed = resumeAvailable(ctx); resumed && *resumed) return true;
    } else if (isWaitingStatus(existing->Status)) {
      if (auto ready = waitForRetryAvailable(ctx, false); ready && *ready)
        if (auto resumed = resumeAvailable(ctx); resumed && *resumed) return true;
    }
  }
  // The waiting above may have lasted until `ctx` ended, in which case no new pause is sent.
  if (ctx.Done()) return false;

  // Pause the operation for this failure.
  if (Trim(config_.APIURL).empty() || Trim(config_.ControlKey).empty()) return false;
  // Read again because the wait above may have replaced the recovery with a newer version or a
  // fresh operation.
  auto recovery = current();
  if (!recovery || recovery->OperationID.empty()) return false;
  auto paused = client::MarkBillingRecoveryInsufficientBalance(ctx, newClient(), config_.ControlKey,
                                                               recovery->OperationID, newPauseRequestID());
  if (!paused) return false;
  activeRecoveryContext merged = mergeRecoveryResponse(*recovery, *paused);
  // Must come before the wait, since waitForRetryAvailable and resumeAvailable take the recovery
  // from current(), not from this variable.
  store(merged, &*paused);
  if (hostHandlesPayment(merged)) return false;

  auto ready = waitForRetryAvailable(ctx, false);
  if (!ready || !*ready) return false;
  auto resumed = resumeAvailable(ctx);
  return resumed && *resumed;
}

Result<bool> billingRecovery::waitForRetryAvailable(const Context& ctx, bool pollErrorsFatal) {
  // The timeout covers the whole loop, requests included, and the end of `ctx` cuts it short too.
  auto [pollCtx, cancelPoll] = Context::WithTimeout(ctx, recoveryPollTimeout(options_, config_.ClientSource));
  CancelScope pollScope(cancelPoll);
  const auto interval = recoveryPollInterval(options_);
  const client::Client api = newClient();
  for (bool first = true;; first = false) {
    // The first round asks at once; later ones wait for the interval first. Running out of time is
    // a plain false, not an error.
    if (!first && !pollCtx.WaitFor(interval)) return false;
    if (pollCtx.Done()) return false;
    // Read anew in each round, because the previous one stored a merged state.
    auto recovery = current();
    if (!recovery) return false;
    auto polled = client::GetBillingRecovery(pollCtx, api, config_.ControlKey, recovery->OperationID);
    if (!polled) {
      // A request that failed because time ran out is a timeout, even when poll errors are fatal.
      if (pollCtx.Done()) return false;
      if (client::IsBillingRecoveryNotFoundError(polled.error())) {
        // The platform has forgotten it: start over with a new one.
        if (auto path = replayContextPath()) (void)deleteReplayContext(*path);
        // The file and the memory are cleared before the new start, so if that fails neither still
        // names the lost operation. The result is false because a fresh operation has nothing to
        // resume yet.
        forget();
        startFreshRecovery();
        return false;
      }
      if (pollErrorsFatal) return Unexpected(polled.error());
      continue;
    }
    activeRecoveryContext merged = mergeRecoveryResponse(*recovery, *polled);
    // Stored before the status is judged, so that a resume following a true result sees the same
    // state and version.
    store(merged, nullptr);
    if (hostHandlesPayment(merged)) return false;
    if (isTerminalStatus(merged.Status)) {
      // Has to follow store(), which has just written the file again. The finished status stays in
      // memory; only the file goes, so a later run does not pick it up.
      if (auto path = replayContextPath()) (void)deleteReplayContext(*path);
      return false;
    }
    if (merged.Status == client::kRecoveryRetryAvailable) return true;
    // A successful automatic top-up ends the wait even though the status has not yet changed to
    // retry available.
    if (merged.Status == client::kRecoveryWaitingAutoTopup && merged.autoTopupSucceeded()) return true;
  }
}

Result<bool> billingRecovery::resumeAvailable(const Context& ctx) {
  auto recovery = current();
  if (!recovery) return false;
  if (recovery->Status == client::kRecoveryRetryAvailable) {
    if (recovery->ManualTopupRequired) return false;
    // Without a confirmation callback the answer is no, so this path does not resume unless the
    // callback agrees.
    if (!options_.ConfirmRecoveryRetry || !options_.ConfirmRecoveryRetry(ctx, recovery->OperationID)) return false;
    return resume(ctx, *recovery);
  }
  // After an automatic top-up the resume goes ahead without asking.
  if (recovery->Status == client::kRecoveryWaitingAutoTopup && recovery->resumeReady()) return resume(ctx, *recovery);
  return false;
}

Result<bool> billingRecovery::resume(const Context& ctx, const activeRecoveryContext& recovery) {
  // The token and version come from the snapshot the decision was based on, not from a newer read
  // of the shared state.
  RAVO_ASSIGN_OR_RETURN(auto resumed, client::ResumeBillingRecovery(ctx, newClient(), config_.ControlKey,
                                                                    recovery.OperationID, recovery.RetryToken,
                                                                    recovery.Version));
  // The stored status matters later: finishRecoveredPrompt acts only if it is resuming.
  store(mergeRecoveryResponse(recovery, resumed), nullptr);
  return true;
}

Status billingRecovery::finishRecoveredPrompt(std::string_view terminalStatus) {
  // Any status other than "complete" or "cancel" is reported as "fail".
  std::string outcome = terminalStatus == "complete" ? "complete" : terminalStatus == "cancel" ? "cancel" : "fail";
  return finish(outcome, true);
}

Status billingRecovery::cancelPausedPrompt() { return finish("cancel", false); }

Status billingRecovery::finish(const std::string& outcome, bool onlyResuming) {
  if (Trim(config_.APIURL).empty() || Trim(config_.ControlKey).empty()) return {};
  auto recovery = current();
  if (!recovery || recovery->OperationID.empty()) return {};
  // The flag picks the test. In the retry available status, finishRecoveredPrompt does nothing,
  // while cancelPausedPrompt sends a cancel.
  if (onlyResuming ? recovery->Status != client::kRecoveryResuming : isTerminalStatus(recovery->Status)) return {};

  {
    // This context lives only in the inner block, and startFreshRecovery below sets up a time
    // limit of its own.
    auto [finishCtx, cancelFinish] = Context::WithTimeout(Context::Background(), kRecoveryFinishTimeout);
    CancelScope finishScope(cancelFinish);
    const client::Client api = newClient();
    auto posted = client::FinishBillingRecovery(finishCtx, api, config_.ControlKey, recovery->OperationID, outcome);
    if (!posted) {
      // The request may have taken effect although its reply was lost, so the status is checked
      // within the same time limit. A terminal status counts as finished; otherwise the error of
      // the first request is returned.
      auto checked = client::GetBillingRecovery(finishCtx, api, config_.ControlKey, recovery->OperationID);
      if (!checked)
        return Unexpected(Error::WrapText(fmt::format("finalize billing recovery: {} (status check failed: {})",
                                                      posted.error().Message(), checked.error().Message()),
                                          posted.error()));
      if (!isTerminalStatus(checked->Status))
        return Unexpected(Error::WrapText(fmt::format("finalize billing recovery: recovery remains {}: {}",
                                                      checked->Status, posted.error().Message()),
                                          posted.error()));
    }
  }
  // If the file cannot be removed, the function returns before forget(), so the recovery stays in
  // memory.
  if (auto path = replayContextPath())
    if (auto removed = deleteReplayContext(*path); !removed)
      return Wrapped("clear finalized billing recovery replay context", removed.error());
  forget();
  // Has no result to check: the finish counts as successful even if no new operation could be
  // created.
  startFreshRecovery();
  return {};
}

void billingRecovery::startFreshRecovery() {
  if (Trim(config_.APIURL).empty() || Trim(config_.ControlKey).empty()) return;
  auto [freshCtx, cancelFresh] = Context::WithTimeout(Context::Background(), kRecoveryFinishTimeout);
  CancelScope freshScope(cancelFresh);
  auto created = client::CreateBillingRecovery(freshCtx, newClient(), config_.ControlKey);
  // Leaves the current state alone. Both callers have called forget() before, so current() then
  // gives none and later steps return early.
  if (!created) return;
  // The response is passed along so that its times reach the replay file.
  store(newActiveRecoveryContext(*created, config_.UserID), &*created);
}

}  // namespace ravo::agent
