// One ACP prompt turn: the content blocks become an OpenCode prompt, the
// event stream is subscribed before the prompt is sent so that nothing is
// missed, every event of the turn is relayed to the host as it arrives, and
// the request is answered with the stop reason and token usage or with a
// structured error. A silent turn ends at the inactivity time-out; a stream
// that fails before the prompt is sent is reconnected once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/acp_runtime.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "opencode/opencode_client.h"
#include "opencode/opencode_usage.h"

namespace ravo::agent {

// How long the usage export is retried when the stream reported none.
inline constexpr std::chrono::seconds kExportedUsageWait{20};
inline constexpr std::chrono::seconds kExportedUsageRequestTimeout{5};
inline constexpr std::chrono::milliseconds kExportedUsagePollInterval{100};
// After the stream is ready, a stream that fails this soon is treated as
// never having been ready.
inline constexpr std::chrono::milliseconds kStreamSettleWindow{10};

// The OpenCode parts of a `session/prompt`'s content blocks; -32602 with
// the reason for a block that cannot be sent.
acpCallResult<std::vector<opencode::openCodePromptPart>> openCodePartsFromACP(
    const std::vector<acpContentBlock>& blocks);

// The prompt result's `usage` member.
Json acpPromptUsageJSON(const opencode::openCodeUsage& usage);

// Fires `onFire` once when `limit` passes without a reset. Resets after
// firing change nothing.
class promptInactivityTimer {
 public:
  promptInactivityTimer(std::chrono::nanoseconds limit, std::function<void()> onFire);
  ~promptInactivityTimer();
  promptInactivityTimer(const promptInactivityTimer&) = delete;
  promptInactivityTimer& operator=(const promptInactivityTimer&) = delete;

  void reset();
  bool fired() const;

 private:
  void run();

  const std::chrono::nanoseconds limit_;
  std::function<void()> onFire_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  Clock::time_point deadline_;
  bool fired_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

// The usage OpenCode exported for the newest assistant message of the
// session not yet reported, asked every 100 ms for up to 20 s; none when
// there is no server or nothing came in time. Fails with the export's error
// or, when `ctx` ends first, the context's.
Result<std::optional<opencode::openCodeUsage>> waitExportedSessionUsage(acpRuntime& runtime, const Context& ctx,
                                                                        const std::string& openCodeSessionID);

// The prompt task: runs the turn of `request` and answers it.
void promptWithActive(acpRuntime& runtime, const acpPromptRequest& request);

}  // namespace ravo::agent
