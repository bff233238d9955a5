// Billing recovery of prompts paused by an insufficient wallet balance. The
// runtime keeps one recovery operation on the platform: registered at
// start-up, paused when a prompt fails for want of balance, polled until
// the platform says the prompt may be retried (after a payment or an
// automatic top-up), resumed (after the user confirms where that is
// needed) and finally reported complete, failed or cancelled. Its identity
// and retry token live in the replay-context file of the configuration
// directory, so that a later run can finish or resume a paused recovery.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "runtime/runtime_config.h"
#include "client/billing_recovery.h"
#include "core/context.h"
#include "core/error.h"
#include "core/text.h"

namespace ravo::agent {

// The recovery the runtime holds.
struct activeRecoveryContext {
  std::string OperationID;
  std::string RetryToken;
  std::string Status;
  int64_t Version = 0;
  std::string UserID;
  std::string AutoTopupAttemptID;
  std::string AutoTopupAttemptStatus;
  std::string AutoTopupFailureReason;
  bool ManualTopupRequired = false;

  bool resumeReady() const { return !OperationID.empty() && !RetryToken.empty() && Version > 0; }
  bool autoTopupSucceeded() const;
};

// Every string but the status trimmed.
activeRecoveryContext newActiveRecoveryContext(const client::BillingRecoveryResponse& response,
                                               const std::string& userID);
// A newer answer over `existing`: the user id stays, and so does the retry
// token when the answer has none.
activeRecoveryContext mergeRecoveryResponse(const activeRecoveryContext& existing,
                                            const client::BillingRecoveryResponse& response);

// The replay-context file's record.
struct recoveryReplayContext {
  std::string OperationID;
  std::string RetryToken;
  std::string Status;
  int64_t Version = 0;
  std::string UserID;
  Timestamp CreatedAt;  // unset when written from the in-memory recovery
  Timestamp UpdatedAt;

  // Worth picking up again by `userID`'s run.
  bool reusableFor(const std::string& userID) const;
};

inline constexpr const char* kReplayContextFileName = "replay-context.json";
// The replay file is tiny; anything larger is not one of ours.
inline constexpr size_t kMaxReplayContextBytes = 64 * 1024;

// "replay-context.json" in the configuration directory.
Result<std::string> replayContextPath();
// Nothing when the file does not exist.
Result<std::optional<recoveryReplayContext>> readReplayContext(const std::string& path);
// Atomically, 0600 in a 0700 directory, two-space JSON with a final newline.
Status writeReplayContext(const std::string& path, const recoveryReplayContext& replay);
// A missing file is fine.
Status deleteReplayContext(const std::string& path);

// Why the check before a prompt could not go on; the error's text is the
// message, with the cause after a colon when there is one.
struct recoveryPreflightError {
  std::string Phase;
  std::string Message;
};

// Start-up: reuses this user's paused recovery from the replay file, or
// creates a new one. Nothing (and no request) without an API URL and a
// control key.
Result<std::shared_ptr<activeRecoveryContext>> registerBillingRecovery(const Context& ctx, const RuntimeConfig& config);

// The question asked on the controlling terminal before a paused prompt is
// retried: "y" or "yes" (any case) agrees; anything else, a closed or
// missing terminal and the end of `ctx` do not. The question goes to
// `prompt` when given, else to the terminal.
bool confirmRecoveryRetryOnTerminal(const Context& ctx, const std::string& operationID, std::ostream* prompt,
                                    const std::string& terminalPath = "/dev/tty");

// The recovery steps of a prompt turn, over the runtime's recovery (read and
// replaced under `mu`; requests run without it).
class billingRecovery {
 public:
  billingRecovery(const RuntimeConfig& config, const OpenCodeRuntimeOptions& options, std::mutex& mu,
                  std::shared_ptr<activeRecoveryContext>& recovery);

  // Before a prompt: reports a prompt an earlier turn resumed, and resumes
  // one still paused. True when a paused prompt was resumed just now. Fails
  // with a recoveryPreflightError payload.
  Result<bool> recoverExistingPausedPromptBeforePrompt(const Context& ctx);
  // After a failed attempt: true when the prompt may be tried once more.
  bool recoverPromptAfterInsufficientBalance(const Context& ctx, const Error& cause);
  // At the end of a turn that went through a recovery: reports it
  // "complete", "cancel" or otherwise failed, then starts a fresh one.
  Status finishRecoveredPrompt(std::string_view terminalStatus);
  // The host gave up on a prompt that is still waiting for its payment: the
  // operation is cancelled so that the next prompt does not wait for it.
  Status cancelPausedPrompt();

 private:
  std::optional<activeRecoveryContext> current() const;
  void store(const activeRecoveryContext& recovery, const client::BillingRecoveryResponse* written);
  void forget();
  bool hostHandlesPayment(const activeRecoveryContext& recovery) const;
  Result<bool> waitForRetryAvailable(const Context& ctx, bool pollErrorsFatal);
  Result<bool> resumeAvailable(const Context& ctx);
  Result<bool> resume(const Context& ctx, const activeRecoveryContext& recovery);
  Status finish(const std::string& outcome, bool onlyResuming);
  void startFreshRecovery();
  client::Client newClient() const;

  const RuntimeConfig& config_;
  const OpenCodeRuntimeOptions& options_;
  std::mutex& mu_;
  std::shared_ptr<activeRecoveryContext>& recovery_;
};

}  // namespace ravo::agent
