/*
 * Signs a profile in through a device authorization and undoes the attempt when it does not
 * finish. LoginAttempt creates an authorization or resumes a saved one, polls until it is
 * approved, saves the credentials, waits for a daemon on stdin if there is one, then confirms with
 * the server. Saving comes before confirming, so a run killed in between leaves a pending login
 * that the next run picks up. The flags armed_, completed_ and keepPending_ decide whether
 * RollBack acts. Stage lines and completion markers share stdout with the text meant for people
 * and are told apart by their prefixes.
 */
#include <CLI/CLI.hpp>
#include <re2/re2.h>

#include "client/device_auth.h"
#include "commands/analytics.h"
#include "commands/control.h"
#include "commands/login.h"
#include "commands/signin.h"
#include "config/config.h"
#include "core/text.h"
#include "core/url.h"
#include "core/io.h"

namespace ravo::commands {

using namespace std::chrono_literals;

namespace {

// Prefixes the messages for a waiting daemon: "stdin-v1" at the start, "credentials_persisted"
// after the save and "cancelled" from Poll. Each ends in a newline, so the reader can work line by
// line.
constexpr const char* kCompletionMarker = "MIRELO_ZUV_AUTH_COMPLETION\t";

const char* const kMireloZuvEntrySources[] = {
    "onboarding_zuv_card",          "onboarding_zuv_sign_in_continue",   "inline_model_switcher_zuv_row",
    "settings_zuv_agent_card",      "settings_zuv_authorize",            "settings_zuv_console",
    "settings_zuv_install",         "avatar_zuv_console",                "handoff_zuv_website",
    "chat_error_authorize_retry",   "chat_error_recharge",               "chat_error_upgrade",
    "chat_balance_gate_upgrade",    "home_balance_gate_upgrade",         "chat_low_balance_warn_recharge",
    "home_low_balance_warn_recharge", "chat_balance_gate_sign_in",       "home_balance_gate_sign_in",
    "chat_error_switch_retry_card", "generation_preview_authorize_retry", "generation_preview_recharge",
    "generation_preview_switch_retry_card", "settings_zuv_upgrade",      "inline_zuv_upgrade",
    "avatar_zuv_upgrade",           "avatar_zuv_agent_card",             "artifact_success_upgrade",
    "home_artifact_upgrade",        "settings_config_failure_zuv",       "chat_preflight_zuv_hint",
    "chat_preflight_zuv_continue",
};

// The match is exact and case-sensitive. A source missing from the list costs the activation URL
// its entry id, source and time together.
bool IsEntrySource(const std::string& s) {
  for (const char* e : kMireloZuvEntrySources)
    if (s == e) return true;
  return false;
}

// Waits one poll interval through the injected sleep; the context ends it early.
Status waitLoginPoll(const Context& ctx, const Dependencies& deps, std::chrono::nanoseconds d) {
  // A sleep cut short is an error only if the context reports one; otherwise the caller simply
  // goes on to its next try.
  if (!deps.Sleep(ctx, d))
    if (auto err = ctx.Err()) return Unexpected(*err);
  return {};
}

// How a failed poll is reported to the host and to analytics.
struct PollFailure {
  Error error;
  // Goes into the stage line as error_kind, while the next two fields go to analytics. A timeout,
  // for example, is "oauth_timeout" here and "expired" with "OAUTH_TIMEOUT" there.
  const char* errorKind;
  const char* analyticsResult;
  const char* analyticsCode;
};

// Serves a single Run. It keeps references to the context and the dependencies, so both must
// outlive it.
class LoginAttempt {
 public:
  LoginAttempt(const Context& ctx, bool daemonMode, const Dependencies& deps)
      : ctx_(ctx), daemon_(daemonMode), deps_(deps), stages_(deps.Stdout) {}

  Status Run() {
    // Attempt may return from any step without cleaning up. Once armed_ is set, each outcome
    // passes through RollBack, which hands a completed login back untouched.
    Status result = Attempt();
    if (armed_) result = RollBack(std::move(result));
    return result;
  }

 private:
  void Print(const std::string& text) { *deps_.Stdout << text << std::flush; }

  void ReportOAuth(const std::string& result, const std::string& code, const std::string& stage,
                   const std::optional<Error>& err) {
    reportCLIOAuthResult(deps_, started_, result, code, stage, err);
  }

  Status Attempt() {
    if (daemon_) Print(std::string(kCompletionMarker) + "stdin-v1\n");
    // The result is ignored on purpose: old revocations that still fail must not block a new
    // sign-in.
    retryPendingRevocations(ctx_, deps_);
    stages_.Emit("attempt_started", "started");

    auto active = loadActiveProfile();
    if (!active) return Unexpected(active.error());
    name_ = active->name;
    const config::BuiltinProfile* endpoints = &active->endpoints;
    auto host = deps_.Hostname();
    if (!host) return Wrapped("resolve hostname", host.error());
    client_.emplace(deps_.NewClient(endpoints->APIURL));

    const config::Profile* stored = active->Stored();
    // A stored pendingLogin means an earlier run saved its credentials but never recorded
    // completion. The approval already happened, so this run skips the browser and goes on to
    // confirmation.
    bool resumed = stored && stored->pendingLogin;
    if (resumed) {
      deviceId_ = stored->pendingLogin->deviceId;
      deviceSecret_ = stored->pendingLogin->deviceSecret;
      expiresAt_ = stored->pendingLogin->expiresAt;
      // A pendingLogin is written only when receipts are in use, so a resumed login can take this
      // as given.
      completionReceipt_ = true;
      pollInterval_ = 1s;
    } else {
      auto created = client::CreateDeviceAuthorization(ctx_, *client_, {deps_.Version, *host, name_});
      if (!created) {
        // A cancelled context also makes the request fail, and that must not be reported as a
        // network error.
        if (!ctx_.Done()) stages_.Emit("device_auth_create_result", "failed", "network_error");
        return Wrapped("start device authorization", created.error());
      }
      authorization_ = *created;
      deviceId_ = created->deviceId;
      deviceSecret_ = created->deviceSecret;
      expiresAt_ = created->expiresAt;
      completionReceipt_ = created->completionReceipt;
      // A day bounds any sane interval and keeps the duration arithmetic in range.
      pollInterval_ = std::chrono::seconds(std::min<int64_t>(created->pollIntervalSeconds, 24 * 3600));
    }
    // The acceptance handshake runs only when the server supports receipts. Without this check a
    // daemon login would finish without waiting for its host.
    if (daemon_ && !completionReceipt_)
      return Fail("ZUV server does not support completion receipts; upgrade the server before signing in");

    if (resumed) {
      // The stored profile is the unfinished sign-in itself, so the one to go back to is taken
      // from its pendingLogin. Setting savedControlKey_ tells RollBack that credentials are
      // already on disk.
      previous_ = stored->pendingLogin->previous;
      savedControlKey_ = stored->controlKey;
      if (stored->user)
        savedRevocation_ = config::PendingRevocation{stored->apiUrl, stored->user->id, stored->controlKeyId,
                                                     stored->controlKey};
    } else if (stored) {
      // A copy is needed because `active` is gone by the time RollBack runs.
      previous_ = std::make_shared<const config::Profile>(*stored);
    }
    // From here on a failure is rolled back. The ids and previous_ must be set before this point,
    // since RollBack reads them.
    armed_ = true;
    started_ = deps_.Now();

    if (!resumed) ShowActivation();
    // A resumed login gets 120 seconds from now, whatever expiry was saved; a fresh one runs until
    // the authorization expires.
    auto deadline = resumed ? deps_.Now() + 120s : expiresAt_.ToSystem();

    auto token = Poll(resumed ? stored : nullptr, deadline);
    if (!token) return Unexpected(token.error());
    stages_.Emit("device_authorization_result", "success");

    Status valid = client::ValidateApprovedTokenResponse(*token);
    // The invitation must name this very authorization. The test runs only on an otherwise valid
    // token, so the first error found is the one reported.
    if (valid && token->registrationInvite && token->registrationInvite->deviceAuthorizationId != deviceId_)
      valid = Fail("registration invitation does not match the approved device authorization");
    if (!valid) {
      stages_.Emit("token_exchange_result", "failed", "invalid_state");
      ReportOAuth("failed", "INVALID_STATE", "validate_token", valid.error());
      return valid;
    }
    // RollBack can queue a revocation only for a credential with a key id, so one without it is
    // turned down before anything is saved.
    if (completionReceipt_ && token->controlKeyId.empty())
      return Fail("device credentials missing their revocation identity");
    stages_.Emit("token_exchange_result", "success");

    config::Profile profile;
    profile.registrationInvite = token->registrationInvite;
    profile.controlKeyId = token->controlKeyId;
    profile.controlKey = token->controlKey;
    profile.runtimeKey = token->runtimeKey;
    profile.user = token->user;
    // Addresses sent with the token win over the profile's own endpoints, which fill in when the
    // token leaves them empty.
    profile.apiUrl = token->apiUrl.empty() ? endpoints->APIURL : token->apiUrl;
    profile.riduUrl = token->riduUrl.empty() ? endpoints->RiduURL : token->riduUrl;
    // Saved together with the credentials so that a later run can resume. It carries previous_
    // along, which lets that run still restore the old profile.
    if (completionReceipt_) profile.pendingLogin = config::PendingLogin{deviceId_, deviceSecret_, expiresAt_, previous_};

    // Passes the control key seen at load time, empty if there was no profile. The outcome is an
    // error, a refusal or a save, and the first two end the attempt below.
    auto saved = config::SaveSignInProfile(name_, profile, stored ? stored->controlKey : std::string());
    if (saved && saved->refused) {
      // Another sign-in holds the profile; the store queued this credential
      // instead, and the roll-back revokes it at once.
      savedControlKey_ = profile.controlKey;
      if (!profile.controlKeyId.empty())
        savedRevocation_ = config::PendingRevocation{profile.apiUrl, profile.user->id, profile.controlKeyId,
                                                     profile.controlKey};
    }
    if (!saved || saved->refused) {
      auto err = Error::Wrap("credentials were issued but could not be saved", saved ? *saved->refused : saved.error());
      stages_.Emit("credential_persist_result", "failed", "credential_persist_error");
      ReportOAuth("failed", "INTERNAL_ERROR", "save_profile", err);
      return Unexpected(err);
    }
    // The store's answer replaces the copy taken at load, so a roll-back restores the profile that
    // the save reports as replaced.
    previous_ = saved->previous;
    savedControlKey_ = profile.controlKey;
    if (!profile.controlKeyId.empty())
      savedRevocation_ =
          config::PendingRevocation{profile.apiUrl, profile.user->id, profile.controlKeyId, profile.controlKey};
    stages_.Emit("credential_persist_result", "success");

    // The order matters: the host hears that the credentials are on disk and accepts them, then
    // the server is told, and the local record is completed last. A failure while waiting for the
    // host is rolled back.
    if (completionReceipt_) {
      if (daemon_) {
        Print(std::string(kCompletionMarker) + "credentials_persisted\n");
        auto steadyDeadline = SteadyDeadline(deadline);
        if (auto s = waitForDaemonAcceptance(ctx_, deps_.Stdin, steadyDeadline); !s) return s;
      }
      if (auto s = Confirm(); !s) return s;
      if (auto s = config::CompleteProfileLogin(name_, savedControlKey_); !s) {
        // The server has already confirmed, so rolling back would revoke a valid sign-in. The
        // pending profile stays, and the next login confirms it again.
        keepPending_ = true;
        return Wrapped("save completed login", s.error());
      }
    }
    // Turns RollBack into a no-op, so it must come after the last step that can fail.
    completed_ = true;
    Print(fmt::format("Login successful for {}.\n", EscapeControls(profile.user->email)));
    ReportOAuth("success", "", "", std::nullopt);
    return {};
  }

  // The wall-clock deadline as a steady-clock one, saturating far-off times.
  Clock::time_point SteadyDeadline(std::chrono::system_clock::time_point deadline) const {
    // The two clocks share no origin, so only the remaining time is carried over, cut to whole
    // seconds: 90.7 seconds left becomes 90 from now. A deadline already past becomes now. Above
    // 876,000 hours the sum could overflow, so the maximum is returned.
    auto now = deps_.Now();
    if (deadline <= now) return Clock::now();
    auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - now);
    if (left > std::chrono::hours(24 * 365 * 100)) return Clock::time_point::max();
    return Clock::now() + left;
  }

  // For fresh logins only, as authorization_ is empty on a resumed one. The URL and code are
  // printed before the browser is tried, so a failed opener costs just a warning and the user can
  // still go on by hand.
  void ShowActivation() {
    stages_.Emit("device_auth_create_result", "success");
    std::string url = activationURLWithMireloAttribution(authorization_->activationUrl);
    Print(fmt::format("Open this URL to continue:\n{}\n\n", EscapeControls(url)));
    Print(fmt::format("Code: {}\n", EscapeControls(authorization_->userCode)));
    stages_.Emit("activation_ready", "success");
    if (auto s = deps_.OpenBrowser(url); !s) {
      stages_.Emit("browser_open_result", "failed", "browser_open_error");
      *deps_.Stderr << fmt::format("Warning: could not open browser automatically: {}\n",
                                   EscapeControls(s.error().Message()))
                    << std::flush;
    } else {
      stages_.Emit("browser_open_result", "success");
    }
  }

  // Keeps the stage line and the analytics report in step for each failure that ends polling.
  // Cancellation by the context bypasses it and is returned as it is.
  Result<client::TokenResponse> FailPoll(PollFailure f) {
    stages_.Emit("device_authorization_result", "failed", f.errorKind);
    ReportOAuth(f.analyticsResult, f.analyticsCode, "poll_token", f.error);
    return Unexpected(f.error);
  }

  // Loops until the authorization leaves "pending", the deadline passes or the context ends. With
  // resumedFrom set, no request is made: the token is rebuilt from the saved profile as "approved"
  // and returned on the first pass.
  Result<client::TokenResponse> Poll(const config::Profile* resumedFrom,
                                     std::chrono::system_clock::time_point deadline) {
    int transientFailures = 0;
    for (;;) {
      if (auto err = ctx_.Err()) return Unexpected(*err);
      // Checked before each request, so a wait that runs past the deadline is not followed by
      // another poll.
      if (deps_.Now() > deadline)
        return FailPoll({Error("device authorization timed out before approval"), "oauth_timeout", "expired",
                      "OAUTH_TIMEOUT"});
      client::TokenResponse token;
      if (resumedFrom) {
        token.status = "approved";
        token.registrationInvite = resumedFrom->registrationInvite;
        token.controlKey = resumedFrom->controlKey;
        token.controlKeyId = resumedFrom->controlKeyId;
        token.runtimeKey = resumedFrom->runtimeKey;
        token.user = resumedFrom->user;
        token.apiUrl = resumedFrom->apiUrl;
        token.riduUrl = resumedFrom->riduUrl;
      } else {
        auto polled = client::PollDeviceAuthorizationToken(ctx_, *client_, deviceId_, deviceSecret_);
        if (!polled) {
          // A request cut short by Ctrl-C is the user's cancellation, not a network failure.
          if (auto err = ctx_.Err()) return Unexpected(*err);
          // Allows three retries in a row: with failures on four successive polls, the first three
          // wait and the fourth is returned. A "pending" answer resets the count. Servers without
          // receipts get no retry.
          if (completionReceipt_ && client::IsRetryableAPIError(polled.error()) && transientFailures < 3) {
            if (auto s = waitLoginPoll(ctx_, deps_, pollInterval_); !s) return Unexpected(s.error());
            ++transientFailures;
            continue;
          }
          return FailPoll({Error::Wrap("poll device authorization token", polled.error()), "network_error", "failed",
                        "NETWORK_ERROR"});
        }
        token = std::move(*polled);
      }
      if (token.status == "pending") {
        if (auto s = waitLoginPoll(ctx_, deps_, pollInterval_); !s) return Unexpected(s.error());
        transientFailures = 0;
        continue;
      }
      if (token.status == "approved") return token;
      if (token.status == "expired")
        return FailPoll({Error("device authorization expired"), "oauth_timeout", "expired", "OAUTH_TIMEOUT"});
      if (token.status == "consumed")
        return FailPoll(
            {Error("device authorization was already consumed"), "invalid_state", "failed", "INVALID_STATE"});
      if (token.status == "cancelled") {
        if (daemon_) Print(std::string(kCompletionMarker) + "cancelled\n");
        return FailPoll({Error("device authorization was cancelled"), "oauth_denied", "cancelled", "OAUTH_DENIED"});
      }
      return FailPoll({Error(fmt::format("device authorization returned unsupported status {}", Quote(token.status))),
                    "unknown", "failed", "INVALID_STATE"});
    }
  }

  // Makes up to three tries, with a wait before the second and third. An error that is not
  // retryable ends the loop at once.
  Status Confirm() {
    std::optional<Error> last;
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (attempt > 0) {
        if (auto err = ctx_.Err()) return Unexpected(*err);
        if (auto s = waitLoginPoll(ctx_, deps_, pollInterval_); !s) return s;
      }
      auto s = client::CompleteDeviceAuthorization(ctx_, *client_, deviceId_, deviceSecret_);
      if (s) return {};
      last = s.error();
      if (!client::IsRetryableAPIError(*last)) break;
    }
    // After a retryable error it is unknown whether the server took the confirmation, so the
    // credentials are kept for the next login to confirm. If the context has ended, the attempt is
    // rolled back instead.
    if (client::IsRetryableAPIError(*last) && !ctx_.Done()) keepPending_ = true;
    return Wrapped("confirm saved credentials", *last);
  }

  // Undoes an abandoned attempt: the authorization is cancelled, the issued
  // credential queued for revocation and the previous profile put back.
  Status RollBack(Status result) {
    if (!completionReceipt_ || completed_ || keepPending_) return result;
    // Starts from a background context because ctx_ may be the very thing that was cancelled. The
    // 1.5 seconds cover the cancellation and the revocation retries together.
    auto [rollbackCtx, cancel] = Context::WithTimeout(Context::Background(), 1500ms);
    CancelScope rollbackScope(cancel);
    std::vector<Error> errors;
    if (!result) errors.push_back(result.error());
    if (!client::CancelDeviceAuthorization(rollbackCtx, *client_, deviceId_, deviceSecret_))
      *deps_.Stderr << "Warning: remote cancellation could not be confirmed; this attempt's credentials expire "
                       "automatically.\n"
                    << std::flush;
    // Empty means no credentials of this attempt are known, so there is nothing to revoke or
    // restore.
    if (!savedControlKey_.empty()) {
      bool completedElsewhere = false;
      if (savedRevocation_) {
        // Three outcomes: an error is collected and the restore still runs, true means queued and
        // worth revoking now, and false means the sign-in was completed elsewhere, so the profile
        // must be left alone.
        auto queued = config::QueueAbandonedSignInRevocation(name_, *savedRevocation_);
        if (!queued)
          errors.push_back(Error::Wrap("save pending credential revocation", queued.error()));
        else if (*queued)
          retryPendingRevocations(rollbackCtx, deps_);
        else
          completedElsewhere = true;
      }
      if (!completedElsewhere)
        if (auto s = config::RestoreProfile(name_, savedControlKey_, previous_); !s)
          errors.push_back(Error::Wrap("restore previous credentials", s.error()));
    }
    if (errors.empty()) return {};
    // A lone error goes back unchanged; several are joined, the attempt's own first.
    if (errors.size() == 1) return Unexpected(errors.front());
    return Unexpected(Error::Join(errors));
  }

  const Context& ctx_;
  bool daemon_;
  const Dependencies& deps_;
  mireloZuvAuthStageReporter stages_;

  std::optional<client::Client> client_;
  std::optional<client::CreateDeviceAuthorizationResponse> authorization_;
  std::string name_;
  std::string deviceId_;
  std::string deviceSecret_;
  Timestamp expiresAt_;
  bool completionReceipt_ = false;
  std::chrono::nanoseconds pollInterval_{1s};
  // Null when there was no profile before this sign-in.
  std::shared_ptr<const config::Profile> previous_;
  std::string savedControlKey_;
  std::optional<config::PendingRevocation> savedRevocation_;
  bool armed_ = false;
  bool completed_ = false;
  bool keepPending_ = false;
  std::chrono::system_clock::time_point started_{};
};

}  // namespace

// Stage lines are off unless the format is exactly "jsonl-v1" and the attempt id is a lower-case
// version 4 UUID. Any other value disables them silently.
mireloZuvAuthStageReporter::mireloZuvAuthStageReporter(std::ostream* out) : out_(out) {
  static const RE2 attemptPattern("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  attemptId_ = Getenv("MIRELO_ZUV_AUTH_ATTEMPT_ID");
  enabled_ = Getenv("MIRELO_ZUV_AUTH_STAGE_FORMAT") == "jsonl-v1" && RE2::FullMatch(attemptId_, attemptPattern);
}

void mireloZuvAuthStageReporter::Emit(const std::string& stage, const std::string& result,
                                      const std::string& errorKind) const {
  if (!enabled_) return;
  Json payload = Json::object();
  payload["schema_version"] = 1;
  payload["auth_attempt_id"] = attemptId_;
  payload["stage"] = stage;
  payload["result"] = result;
  if (!errorKind.empty()) payload["error_kind"] = errorKind;
  std::string line = "MIRELO_ZUV_AUTH_STAGE\t" + EncodeJSON(payload) + "\n";
  // The length counts prefix and newline: 4095 bytes are written, 4096 are dropped whole, so a
  // reader never gets a truncated line.
  if (line.size() > 4095) return;
  *out_ << line << std::flush;
}

// Returns the URL unchanged unless the origin is "mirelo" and the URL parses. Assigning to a key
// replaces any value the server had put there.
std::string activationURLWithMireloAttribution(const std::string& url) {
  if (Trim(Getenv("MIRELO_ZUV_ORIGIN")) != "mirelo") return url;
  auto parsed = Url::Parse(url);
  if (!parsed) return url;
  // A pair the server escaped badly is dropped; the rest and the attribution stay.
  auto query = ParseQueryKeepingValid(parsed->rawQuery);
  query["mz_origin"] = {"mirelo"};
  std::string entryId = Trim(Getenv("MIRELO_ZUV_ENTRY_ID"));
  std::string entrySource = Trim(Getenv("MIRELO_ZUV_ENTRY_SOURCE"));
  std::string entryAt = Trim(Getenv("MIRELO_ZUV_ENTRY_AT"));
  // The entry fields go in together or not at all, and the device id only along with them, if it
  // is at most 128 bytes long.
  if (!entryId.empty() && !entrySource.empty() && !entryAt.empty() && IsEntrySource(entrySource) &&
      ParseRFC3339(entryAt)) {
    query["mz_entry_id"] = {entryId};
    query["mz_entry_source"] = {entrySource};
    query["mz_entry_at"] = {entryAt};
    std::string deviceId = Trim(Getenv("MIRELO_ZUV_DEVICE_ID"));
    if (!deviceId.empty() && deviceId.size() <= 128) query["mz_device_id"] = {deviceId};
  }
  parsed->rawQuery = EncodeQuery(query);
  parsed->hasQuery = true;
  return parsed->String();
}

bool retryPendingRevocations(const Context& ctx, const Dependencies& deps) {
  auto file = config::Load();
  // An unreadable configuration counts as pending, since the queue's state is unknown.
  if (!file) return true;
  bool pending = false;
  for (const auto& entry : file->pendingRevocations) {
    // Each entry gets up to 5 seconds, but never more than the caller's context has left, such as
    // the 1.5 seconds of a roll-back.
    auto [limited, cancel] = Context::WithTimeout(ctx, 5s);
    CancelScope scope(cancel);
    auto revoked = client::RevokeDeviceCredentials(limited, deps.NewClient(entry.apiUrl), entry);
    // An entry is removed only after the server revoked it. If the removal fails, it still counts
    // as pending and is tried again later.
    if (!revoked || !config::RemovePendingRevocation(entry.controlKeyId)) pending = true;
  }
  return pending;
}

Status waitForDaemonAcceptance(const Context& ctx, const std::shared_ptr<Reader>& stdin,
                               Clock::time_point deadline) {
  if (!stdin) return Fail("daemon completion input is unavailable");
  auto [limited, cancel] = Context::WithDeadline(ctx, deadline);
  CancelScope scope(cancel);
  // One line of at most 128 bytes, read a byte at a time so nothing past it is consumed.
  LineReader lines(*stdin, 1);
  auto line = lines.ReadLine(limited, 128);
  if (!line) {
    // The caller's context is asked first, so a cancellation is not mistaken for the timeout of
    // the narrower one.
    if (auto err = ctx.Err()) return Unexpected(*err);
    if (limited.Done()) return Fail("daemon credential acceptance timed out");
    return Fail("daemon did not accept the saved credentials");
  }
  if (line->kind != Line::Kind::kLine || Trim(line->text) != "credentials_accepted")
    return Fail("daemon did not accept the saved credentials");
  return {};
}

Status runLogin(const Context& ctx, bool daemonMode, const Dependencies& deps) {
  return LoginAttempt(ctx, daemonMode, deps).Run();
}

std::unique_ptr<Command> newLoginCommand(const Dependencies& deps) {
  auto cmd = NewCommand("login", "Authenticate with Ravo");
  cmd->analyticsName = "oauth_login";
  // The parser fills this string after this function has returned, so it is shared with the run
  // callback.
  auto receipt = std::make_shared<std::string>();
  cmd->app->add_option("--completion-receipt", *receipt,
                       "Wait for daemon credential acceptance before completing login");
  cmd->run = [deps, receipt](const Context& ctx) -> Status {
    std::string protocol = Trim(*receipt);
    // A blank value means an ordinary interactive login.
    if (!protocol.empty() && protocol != "stdin-v1") return Fail("unsupported completion receipt protocol");
    return runLogin(ctx, protocol == "stdin-v1", deps);
  };
  return cmd;
}

}  // namespace ravo::commands
