// The ACP methods that set a runtime up: `initialize` with its protocol
// negotiation, `session/new` (which starts the private OpenCode server and
// creates an OpenCode session), `session/load` (which adopts one),
// `session/set_model` against the server's catalog, and the translation of
// server start-up failures into answers the host can act on.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/acp_runtime.h"
#include "core/error.h"
#include "core/json.h"

namespace ravo::agent {

// The answer to every accepted `initialize`.
Json acpInitializeResult();
// 1 for an absent version, a whole number from 0 to 65535 or a string;
// "invalid ACP protocol version" for anything else.
Result<int> negotiateACPProtocolVersion(const std::optional<std::string>& rawVersion);

acpCallResult<Json> initializeAgent(const std::optional<std::string>& params);
acpCallResult<Json> newSession(acpRuntime& runtime, const std::optional<std::string>& params);
acpCallResult<Json> loadSession(acpRuntime& runtime, const std::optional<std::string>& params);
acpCallResult<Json> setModel(acpRuntime& runtime, const std::optional<std::string>& params);

// The check `session/set_model`, `session/prompt` and `_session/continue`
// share: a session exists and `sessionID` names it.
std::optional<acpCallError> checkACPSessionID(const acpRuntime& runtime, const std::string& sessionID);

// The answer to a server start-up failure the host can tell the user about
// (a suspended account, no models, an unavailable catalog), with its
// `acpZuvErrorData`; none for any other failure.
std::optional<acpCallError> sanitizedACPModelCatalogError(const Error& err, std::string_view phase,
                                                          std::string_view runtimeKey);

// The `data` of start-up and recovery errors.
struct acpZuvErrorData {
  std::string kind;
  std::string phase;
  bool retryable = false;
  std::string cause;       // omitted when empty
  std::string cause_kind;  // omitted when empty
  Json toJSON() const;
};

}  // namespace ravo::agent
