// Shared pieces of sign-in and sign-out.
#pragma once

#include <optional>
#include <string>

#include "commands/dependencies.h"
#include "core/context.h"

namespace ravo::commands {

// Retries every queued revocation; returns whether some remain pending.
bool retryPendingRevocations(const Context& ctx, const Dependencies& deps);

// Adds the host's attribution parameters to the activation URL.
std::string activationURLWithMireloAttribution(const std::string& url);

// Host-facing progress lines of a sign-in attempt.
class mireloZuvAuthStageReporter {
 public:
  explicit mireloZuvAuthStageReporter(std::ostream* out);
  bool Enabled() const { return enabled_; }
  void Emit(const std::string& stage, const std::string& result, const std::string& errorKind = "") const;

 private:
  std::ostream* out_;
  bool enabled_ = false;
  std::string attemptId_;
};

Status waitForDaemonAcceptance(const Context& ctx, const std::shared_ptr<Reader>& stdin,
                               Clock::time_point deadline);

Status runLogin(const Context& ctx, bool daemonMode, const Dependencies& deps);

}  // namespace ravo::commands
