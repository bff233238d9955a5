/*
 * Answers the calls a host makes before its first prompt: initialize, session/new, session/load
 * and session/set_model. Each decodes its raw params, refuses what is not supported and returns
 * JSON or an acpCallError. The two session calls start the server through acpRuntime::ensureClient
 * and set the session ids only after their last step that can fail, so a failed call leaves the
 * runtime without a session. setModel needs such a session, and startPrompt needs both the session
 * and the model.
 */
#include "agent/acp_sessions.h"

#include <cctype>
#include <cmath>

#include "runtime/trace.h"
#include "client/api_error.h"
#include "core/env.h"
#include "core/text.h"
#include "opencode/model_catalog.h"

namespace ravo::agent {
namespace {

constexpr size_t kMaxOpenCodeSessionIDBytes = 256;

std::unexpected<acpCallError> invalidParams(std::string message = kACPInvalidParamsMessage) {
  return acpFail(kACPInvalidParamsCode, std::move(message));
}

// The params of a method that needs them, as an object (JSON null reads as
// an empty one). Absent params, or any other value, do not decode.
std::optional<Json> paramsObject(const std::optional<std::string>& params) {
  if (!params) return std::nullopt;
  auto doc = ParseJSON(*params);
  if (!doc) return std::nullopt;
  if (doc->is_null()) return Json::object();
  if (!doc->is_object()) return std::nullopt;
  return std::move(*doc);
}

// A raw list member: absent and null read as empty; any other value is an error.
Result<size_t> listLength(const JsonObjectReader& reader, const char* key) {
  const Json* v = reader.Member(key);
  if (!v) return size_t(0);
  if (!v->is_array()) return Failf("{} is not a list", key);
  return v->size();
}

// OpenCode's session ids are made of letters, digits and "_". An id is
// later put into request paths and onto `opencode export`'s command line,
// so one that could be read as a path or an option is refused.
bool plausibleOpenCodeSessionID(std::string_view id) {
  // A leading "-" has its own test because the loop allows "-" elsewhere: "ses_a-1" passes, "-a"
  // is refused here and "a/b" in the loop. An id of 256 bytes is accepted, one of 257 is not.
  if (id.empty() || id.size() > kMaxOpenCodeSessionIDBytes || id.front() == '-') return false;
  // The cast is needed because std::isalnum is undefined for negative values, which bytes above
  // 127 give where char is signed.
  for (char c : id)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
  return true;
}

TraceAttributes sessionSpanAttributes(const acpRuntime& runtime) {
  return {{"zuv.runtime.name", "opencode"}, {"zuv.cli.version", runtime.runtimeCfg.CLIVersion}};
}

// The answer to a failed server start in `phase`.
acpCallError startFailure(const acpRuntime& runtime, const Error& err, std::string_view phase) {
  // Errors the catalog check recognises get a fixed message and a `data` record; any other start
  // error goes to the host with its own text and no data.
  if (auto known = sanitizedACPModelCatalogError(err, phase, runtime.runtimeCfg.RuntimeKey)) return *known;
  return {kACPInvalidRequestCode, fmt::format("start opencode server: {}", err.Message()), std::nullopt};
}

// Ends a session span: "error" for the failures that mean the session
// could not be had, "ok" otherwise (bad params included).
acpCallResult<Json> endSessionSpan(const TraceSpan& span, acpCallResult<Json> result, bool sessionFailure) {
  if (!result && sessionFailure)
    span.end(kTraceStatusError, result.error().message);
  else
    span.end(kTraceStatusOK, "");
  return result;
}

}  // namespace

// Empty causes are left out rather than sent as empty strings, so "no_models_available" carries
// just kind, phase and retryable.
Json acpZuvErrorData::toJSON() const {
  Json out = {{"kind", kind}, {"phase", phase}, {"retryable", retryable}};
  if (!cause.empty()) out["cause"] = cause;
  if (!cause_kind.empty()) out["cause_kind"] = cause_kind;
  return out;
}

// The version is the 1 that negotiateACPProtocolVersion returns for each request it accepts, so
// the two must change together.
Json acpInitializeResult() {
  return {{"protocolVersion", 1},
          {"agentInfo", {{"name", "Ravo OpenCode"}, {"version", "0.0.0"}}},
          {"agentCapabilities",
           {{"loadSession", true},
            {"_meta", {{"com.mirelo.nativeSessionContinue", {{"version", 1}}}}},
            {"promptCapabilities", {{"text", true}, {"resourceRidu", true}}}}}};
}

// Checks the form of the host's version but does not choose by it: an accepted value gives 1. So
// 7, null, a string and an absent version give 1, while true, -1, 1.5 and 65536 are errors.
Result<int> negotiateACPProtocolVersion(const std::optional<std::string>& rawVersion) {
  if (!rawVersion) return 1;
  auto doc = ParseJSON(*rawVersion);
  if (!doc) return Fail("invalid ACP protocol version");
  // Null is how an absent member often arrives.
  if (doc->is_null() || doc->is_string()) return 1;
  if (doc->is_number()) {
    double v = doc->get<double>();
    // Comparing with floor lets whole numbers written as 1.0 through and stops fractions.
    if (v >= 0 && v <= 65535 && std::floor(v) == v) return 1;
  }
  return Fail("invalid ACP protocol version");
}

acpCallResult<Json> initializeAgent(const std::optional<std::string>& params) {
  std::optional<std::string> version;
  // Absent params are fine here, unlike in the session methods, so paramsObject, which refuses
  // them, is called only when there are some.
  if (params) {
    auto doc = paramsObject(params);
    if (!doc) return invalidParams();
    // Encoded back to text because the negotiation takes raw JSON; an explicit null becomes "null"
    // there and is accepted.
    if (auto it = doc->find("protocolVersion"); it != doc->end()) version = EncodeJSON(*it);
  }
  if (!negotiateACPProtocolVersion(version)) return invalidParams();
  return acpInitializeResult();
}

// Tells two mistakes apart: calling before there is a session is an invalid request, while an id
// other than kACPSessionID is an invalid parameter. No value means the id is right.
std::optional<acpCallError> checkACPSessionID(const acpRuntime& runtime, const std::string& sessionID) {
  if (runtime.sessionID.empty())
    return acpCallError{kACPInvalidRequestCode, "session/new must be called before session methods", std::nullopt};
  if (sessionID.empty() || sessionID != kACPSessionID)
    return acpCallError{kACPInvalidParamsCode, "unknown sessionId", std::nullopt};
  return std::nullopt;
}

// Gives no value for an error it does not recognise, and the caller then words its own answer. The
// order matters when an error matches more than one test: a suspended account is reported first,
// as not retryable, even if a catalog error is there too.
std::optional<acpCallError> sanitizedACPModelCatalogError(const Error& err, std::string_view phase,
                                                          std::string_view runtimeKey) {
  auto answer = [&](std::string message, std::string kind, bool retryable, std::string cause = {},
                    std::string causeKind = {}) {
    acpZuvErrorData data{std::move(kind), std::string(phase), retryable, std::move(cause), std::move(causeKind)};
    return acpCallError{kACPInvalidRequestCode, std::move(message), data.toJSON()};
  };
  if (client::IsSuspendedAccountError(err))
    return answer(client::AccountSuspendedMessage(), "account_suspended", false);
  if (err.As<opencode::openCodeNoModelsError>())
    return answer("No models are available for this account.", "no_models_available", false);
  if (const auto* unavailable = err.As<opencode::openCodeModelCatalogError>()) {
    // One value picks both the message and the flag, so the text cannot ask for a retry that
    // `retryable` denies.
    bool retryable = unavailable->Retryable();
    return answer(retryable ? "ZUV model catalog is temporarily unavailable. Please retry."
                            : "ZUV model catalog is unavailable.",
                  "model_catalog_unavailable", retryable, opencode::modelCatalogCause(err, runtimeKey),
                  opencode::modelCatalogCauseKind(&err));
  }
  return std::nullopt;
}

// All params are checked before ensureClient, so a bad request does not cost a server start. The
// session is then created in OpenCode under a time-out, and the ids are stored last.
acpCallResult<Json> newSession(acpRuntime& runtime, const std::optional<std::string>& params) {
  TraceSpan span = startTraceSpan(runtime.runtimeCfg.Tracing, "zuv.cli.acp_session", sessionSpanAttributes(runtime));
  // Each return goes through `done`, which ends the span. The default suits bad params; returns
  // that mean no session could be had pass true.
  auto done = [&](acpCallResult<Json> result, bool sessionFailure = false) {
    return endSessionSpan(span, std::move(result), sessionFailure);
  };
  if (!runtime.sessionID.empty())
    return done(acpFail(kACPInvalidRequestCode, "only one ACP session is supported"), true);

  auto doc = paramsObject(params);
  if (!doc) return done(invalidParams());
  auto reader = JsonObjectReader::Open(*doc, "acpSessionNewParams");
  std::string cwd;
  if (!reader || !reader->String("cwd", cwd)) return done(invalidParams());
  auto mcpServers = listLength(*reader, "mcpServers");
  if (!mcpServers) return done(invalidParams());
  if (cwd.empty() || cwd.front() != '/') return done(invalidParams("session/new cwd must be an absolute path"));
  // Only an empty list gets past this. Absent and null count as 0, one entry is refused here, and
  // a value that is not a list was refused above with the general message.
  if (*mcpServers != 0) return done(invalidParams("session/new mcpServers is not supported"));

  // Started under the bridge's context because the server has to outlive this call.
  if (auto started = runtime.ensureClient(runtime.bridgeCtx, cwd); !started)
    return done(std::unexpected(startFailure(runtime, started.error(), "session_new")), true);

  std::optional<opencode::openCodeClient> client;
  {
    // Copied under mu, so the request below can run without the lock and does not depend on the
    // member staying set.
    std::lock_guard lock(runtime.mu);
    client = runtime.client;
  }
  // This error stands only if no client was found; otherwise the result of createSession replaces
  // it.
  Result<std::string> created = Fail("opencode client is not configured");
  if (client) {
    // The time-out covers creating the session, not the server start before it.
    auto [ctx, cancel] = Context::WithTimeout(runtime.bridgeCtx, sessionTimeout(runtime.runtimeOpts));
    CancelScope scope(cancel);
    created = client->createSession(ctx, cwd);
  }
  if (!created) {
    runtime.writeServerDiagnosticsIfExited();
    return done(acpFail(kACPInvalidRequestCode, fmt::format("create opencode session: {}", created.error().Message())),
                true);
  }

  // Setting sessionID makes later session/new and session/load calls fail. These writes need no
  // lock: startPrompt refuses while openCodeSessionID is empty, so no prompt task can be reading
  // them yet.
  runtime.sessionID = kACPSessionID;
  runtime.openCodeSessionID = *created;
  runtime.sessionLifecycle = "new";
  const MireloTrace& run = runtime.runtimeCfg.Trace;
  runtime.runtimeLog.logOpenCodeSessionCreated(runtime.sessionID, runtime.openCodeSessionID,
                                               {run.RunID, run.SessionID, run.RunAttempt});
  // The host gets two ids: sessionId, the fixed one that later calls on this bridge must carry,
  // and openCodeSessionId, the one to give session/load in another run.
  return done(Json{{"sessionId", runtime.sessionID}, {"openCodeSessionId", runtime.openCodeSessionID}});
}

// Takes an OpenCode session id, not the bridge's own: loading "ses_a1" answers with kACPSessionID
// as sessionId and "ses_a1" as openCodeSessionId. OpenCode is not asked about the id here, so
// success does not show that the session exists; resumePending leaves the resuming to a later
// step.
acpCallResult<Json> loadSession(acpRuntime& runtime, const std::optional<std::string>& params) {
  TraceSpan span =
      startTraceSpan(runtime.runtimeCfg.Tracing, "zuv.cli.acp_session_load", sessionSpanAttributes(runtime));
  auto done = [&](acpCallResult<Json> result, bool sessionFailure = false) {
    return endSessionSpan(span, std::move(result), sessionFailure);
  };
  if (!runtime.sessionID.empty())
    return done(acpFail(kACPInvalidRequestCode, "only one ACP session is supported"), true);

  auto doc = paramsObject(params);
  if (!doc) return done(invalidParams());
  auto reader = JsonObjectReader::Open(*doc, "acpSessionLoadParams");
  std::string openCodeID, cwd;
  if (!reader || !reader->String("sessionId", openCodeID) || !reader->String("cwd", cwd)) return done(invalidParams());
  if (openCodeID.empty()) return done(invalidParams("session/load sessionId is required"));
  // Refused before the server starts and before the id is stored, since later uses take it from
  // openCodeSessionID without this check.
  if (!plausibleOpenCodeSessionID(openCodeID))
    return done(invalidParams("session/load sessionId is not a valid OpenCode session id"));
  if (cwd.empty() || cwd.front() != '/') return done(invalidParams("session/load cwd must be an absolute path"));

  if (auto started = runtime.ensureClient(runtime.bridgeCtx, cwd); !started)
    return done(std::unexpected(startFailure(runtime, started.error(), "session_load")), true);

  runtime.sessionID = kACPSessionID;
  runtime.openCodeSessionID = openCodeID;
  runtime.sessionLifecycle = "load";
  {
    // resumePending is also set by restartExitedServer and belongs to the state mu guards, unlike
    // the three fields above.
    std::lock_guard lock(runtime.mu);
    runtime.resumePending = true;
  }
  return done(Json{{"sessionId", runtime.sessionID}, {"openCodeSessionId", runtime.openCodeSessionID}});
}

// May be called again at any time in a session. A turn already started keeps the model that
// startPrompt copied for it.
acpCallResult<Json> setModel(acpRuntime& runtime, const std::optional<std::string>& params) {
  auto doc = paramsObject(params);
  if (!doc) return invalidParams();
  auto reader = JsonObjectReader::Open(*doc, "acpSessionSetModelParams");
  std::string sessionID, modelID;
  if (!reader || !reader->String("sessionId", sessionID) || !reader->String("modelId", modelID))
    return invalidParams();
  if (auto wrong = checkACPSessionID(runtime, sessionID)) return std::unexpected(*wrong);
  if (IsBlank(modelID)) return invalidParams("session/set_model modelId is required");
  // Held over both the check and the store, so a closing or restarting server cannot replace the
  // catalog between them.
  std::lock_guard lock(runtime.mu);
  // With no known catalog any id that is not blank is accepted; a catalog that is known but empty
  // refuses them all.
  if (runtime.availableModelIDs && !runtime.availableModelIDs->contains(modelID))
    return invalidParams("session/set_model modelId is not available");
  runtime.modelID = modelID;
  return Json::object();
}

}  // namespace ravo::agent
