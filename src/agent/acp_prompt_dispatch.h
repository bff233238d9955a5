// How `session/prompt` and `_session/continue` reach the prompt task: their
// params, the rules of a native continuation, the session check and the
// start of the prompt. The turn itself runs on the prompt task.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/acp_runtime.h"
#include "agent/acp_stdio.h"

namespace ravo::agent {

inline constexpr const char* kACPPromptMethod = "session/prompt";
inline constexpr const char* kACPContinueMethod = "_session/continue";

struct acpSessionPromptParams {
  std::string sessionId;
  std::vector<acpContentBlock> prompt;
  std::optional<opencode::openCodeContinuation> continuation;
};
// "Invalid params" when they do not decode.
acpCallResult<acpSessionPromptParams> decodeACPSessionPromptParams(const std::optional<std::string>& params);

// `session/prompt` carries no continuation; `_session/continue` carries a
// committed version-1 cursor and no content.
std::optional<acpCallError> checkNativeContinuation(std::string_view method, const acpSessionPromptParams& params);

// Starts the prompt task of `message`, which answers it; or the error to
// answer at once.
std::optional<acpCallError> dispatchPrompt(acpRuntime& runtime, const acpMessage& message);

}  // namespace ravo::agent
