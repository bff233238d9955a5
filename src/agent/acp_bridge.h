// The ACP agent side of `ravo agent run`: start-up, the loop that reads the
// host's messages and answers them, and the end of the run, which stops any
// prompt and the private OpenCode server.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/acp_runtime.h"
#include "agent/acp_stdio.h"
#include "runtime/runtime_config.h"
#include "agent/runtime_log.h"
#include "core/context.h"
#include "core/error.h"
#include "core/io.h"

namespace ravo::agent {

// What a run reaches the outside through; absent members get the real thing.
struct acpBridgeDeps {
  openCodeServerStarter startServer;
  acpPromptRunner runPrompt;
  // Removes stale OpenCode session directories, in the background.
  std::function<void()> evictStaleSessions;
  // Registers the run's billing recovery.
  std::function<Result<std::shared_ptr<activeRecoveryContext>>(const Context&, const RuntimeConfig&)>
      registerBillingRecovery;
  // The question billing recovery asks before retrying a paused prompt,
  // when the host gave none.
  std::function<bool(const Context&, const std::string&)> confirmRecoveryRetry;
  std::optional<agentRuntimeLogger> runtimeLog;
};

// Runs the bridge until the host's input ends, the bridge fails, or `ctx`
// ends (then with the cancellation error).
Status RunOpenCodeAgent(const Context& ctx, const RuntimeConfig& config, OpenCodeRuntimeOptions options,
                        acpBridgeDeps deps = {});

// The read-and-dispatch loop over `input`; stops the server when it ends.
Status runACPBridgeWithRuntime(acpRuntime& runtime, Reader& input);

// Answers one message (a prompt is answered by its task). Fails when an
// answer could not be written or an abort failed; the bridge then ends.
Status handleMessage(acpRuntime& runtime, const acpMessage& message);

}  // namespace ravo::agent
