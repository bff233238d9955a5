/*
 * Turns one OpenCode server event, a JSON text with a `type` and `properties`, into an
 * openCodeMappedEvent or an error. mapEvent opens the envelope and passes the properties to the
 * mapper for that type; an event with nothing to report gives an empty or merely flagged result.
 * The mapper keeps state between events: part kinds and text snapshots shape later deltas, stored
 * permission requests wait for their reply, and a compaction stays armed until its continuation
 * ends. One mapper must therefore see the events of a stream in the order they arrive.
 */
#include "opencode/opencode_event_mapper.h"

#include <charconv>
#include <cmath>
#include <initializer_list>
#include <limits>

#include "core/json_raw.h"
#include "core/text.h"
#include "opencode/opencode_tool_lifecycle.h"

namespace ravo::opencode {
namespace {

// The session an event is about: its own `sessionID`, or that of the
// message or part it carries; empty for server-wide events.
std::string eventSessionID(const Json& props) {
  // Null and other non-object properties stop here, and `contains` comes before each lookup below,
  // because operator[] on a const Json must not be given a missing key.
  if (!props.is_object()) return {};
  for (const Json* holder : {&props, props.contains("info") ? &props["info"] : nullptr,
                             props.contains("part") ? &props["part"] : nullptr}) {
    if (!holder || !holder->is_object()) continue;
    auto it = holder->find("sessionID");
    if (it != holder->end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
  }
  return {};
}

// Stop reasons for a finished turn; kCancelled also serves as the lifecycle status of messages and
// steps.
constexpr const char* kEndTurn = "end_turn";
constexpr const char* kCancelled = "cancelled";

bool containsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (auto n : needles)
    if (text.find(n) != std::string_view::npos) return true;
  return false;
}
bool oneOf(std::string_view value, std::initializer_list<std::string_view> values) {
  for (auto v : values)
    if (value == v) return true;
  return false;
}
bool isReasoningType(std::string_view type) { return oneOf(type, {"reasoning", "thinking", "assistant-reasoning"}); }
// A part without a type counts as text, so its content is shown rather than dropped.
bool isTextType(std::string_view type) { return oneOf(type, {"text", "assistant-text", ""}); }

// Returns a reference to one of its arguments, so both must outlive the result; a caller that
// binds it to a reference must not pass temporaries.
const std::string& firstNonBlank(const std::string& a, const std::string& b) { return IsBlank(a) ? b : a; }

// A JSON value that says nothing: absent, null, false, "", {} or [].
bool presentValue(const Json* v, bool falseIsAbsent) {
  // Returns true when the value does say something. With falseIsAbsent unset a plain false still
  // counts: message.updated reads `summary: false` as no summary, but `error: false` as an error.
  if (!v || v->is_null()) return false;
  if (falseIsAbsent && v->is_boolean() && !v->get<bool>()) return false;
  if (v->is_object() && v->empty()) return false;
  if (v->is_string() && v->get_ref<const std::string&>().empty()) return false;
  return true;
}

// OpenCode writes counts and times as JSON numbers; a fraction is cut off
// and anything out of range stops at the limit.
Status readCount(const JsonObjectReader& r, const char* key, int64_t& out) {
  // A missing key or a non-finite number leaves `out` as the caller set it and is no failure. 12.9
  // reads as 12 and -1.9 as -1, since the cast cuts toward zero.
  const Json* v = r.Member(key);
  if (!v) return {};
  if (v->is_number_float()) {
    double d = v->get<double>();
    if (!std::isfinite(d)) return {};
    // Casting a double outside the int64 range is undefined, so the bound sits just below the real
    // limit of about 9.223e18. A float from 9.2e18 up becomes the maximum, even if it would still
    // have fitted.
    if (d >= 9.2e18) out = std::numeric_limits<int64_t>::max();
    else if (d <= -9.2e18) out = std::numeric_limits<int64_t>::min();
    else out = int64_t(d);
    return {};
  }
  // nlohmann keeps non-negative integers as unsigned, so a value above the int64 maximum is
  // possible here and is capped before Int64 gets to see it.
  if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) {
    out = std::numeric_limits<int64_t>::max();
    return {};
  }
  return r.Int64(key, out);
}

// Opens the object at `key` (absent or null reads as empty).
Result<JsonObjectReader> child(const JsonObjectReader& r, const char* key, std::string_view typeName) {
  // Static so that the empty object outlives this call, whatever the returned reader still refers
  // to.
  const Json* v = r.Member(key);
  static const Json empty = Json::object();
  return JsonObjectReader::Open(v ? *v : empty, typeName);
}

// A count that is absent leaves its field at the default, and so does an absent `cache`; a count
// that cannot be read fails the whole event that carries it.
Result<openCodeUsage> readTokens(const JsonObjectReader& tokens) {
  openCodeUsage u;
  RAVO_TRY(readCount(tokens, "input", u.input));
  RAVO_TRY(readCount(tokens, "output", u.output));
  RAVO_TRY(readCount(tokens, "total", u.total));
  RAVO_TRY(readCount(tokens, "reasoning", u.reasoning));
  RAVO_ASSIGN_OR_RETURN(auto cache, child(tokens, "cache", "tokens.cache"));
  RAVO_TRY(readCount(cache, "read", u.cacheRead));
  RAVO_TRY(readCount(cache, "write", u.cacheWrite));
  return u;
}

// Text of a tool's output or error: strings as they are, anything else as JSON.
std::string toolContent(const Json* v) {
  if (!v) return {};
  if (v->is_string()) return v->get<std::string>();
  return EncodeJSON(*v);
}

// Four phases are reported in this file: `requested` from an automatic compaction part,
// `compacted` from session.compacted, and `summary` and `continuation` from the assistant messages
// that end afterwards.
openCodeObservabilityRecord compactionRecord(std::string phase, std::string status, std::string reason = {}) {
  openCodeObservabilityRecord r;
  r.Kind = "opencode_compaction";
  r.Phase = std::move(phase);
  r.Status = std::move(status);
  r.Reason = std::move(reason);
  return r;
}

// The raw bytes of `properties` for a diagnostic, as OpenCode sent them.
std::string rawProperties(std::string_view event, const Json& props) {
  // Takes the bytes from the event text, because encoding the parsed value again could change
  // white space and key order. When `properties` was null or {}, mapEvent may have used `payload`
  // instead, so the parsed value is encoded then.
  if (auto members = SplitRawJSONObject(event))
    for (const auto& m : *members)
      if (m.key == "properties" && m.value != "null" && m.value != "{}") return std::string(m.value);
  return EncodeJSON(props);
}

// from_chars takes a leading minus but no plus, so one plus is removed first. The whole text must
// be used up: "+3" gives 3, while "3x", "" and a number too big for int64 give nothing.
std::optional<int64_t> parseDecimal(std::string_view s) {
  int64_t n;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

}  // namespace

// With a cause, the new error repeats the cause's message and wraps it, so the diagnostic adds the
// session and raw event without hiding what went wrong.
Error newOpenCodeEventStreamDiagnosticError(const std::optional<Error>& cause, openCodeEventStreamDiagnosticError diag) {
  if (!cause) return Error::WithPayload("opencode event stream error", std::move(diag));
  return Error::WrapWithPayload(cause->Message(), std::move(diag), *cause);
}

// Reads error.data.metadata and answers only when it reports exhausted retries with usable counts.
// The metadata values must be JSON strings: "true" in any case passes, a boolean true does not.
std::optional<openCodeSessionErrorDetails> decodeOpenCodeSessionErrorDetails(const Json& properties) {
  if (!properties.is_object()) return std::nullopt;
  auto error = properties.find("error");
  if (error == properties.end() || !error->is_object()) return std::nullopt;
  auto data = error->find("data");
  if (data == error->end() || !data->is_object()) return std::nullopt;
  auto metadata = data->find("metadata");
  if (metadata == data->end() || !metadata->is_object()) return std::nullopt;
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = metadata->find(key);
    if (it == metadata->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto exhausted = text("retryExhausted");
  if (!exhausted || !EqualFold(Trim(*exhausted), "true")) return std::nullopt;
  auto retries = text("retryAttempts");
  auto total = text("totalAttempts");
  std::optional<int64_t> retryCount = retries ? parseDecimal(*retries) : std::nullopt;
  std::optional<int64_t> totalCount = total ? parseDecimal(*total) : std::nullopt;
  // Both counts are needed, or there are no details at all. Zero retries are accepted but zero
  // total attempts are not: "0" and "1" pass, "2" and "0" do not.
  if (!retryCount || *retryCount < 0 || !totalCount || *totalCount <= 0) return std::nullopt;

  openCodeSessionErrorDetails details;
  details.RetryExhausted = true;
  details.RetryAttempts = *retryCount;
  details.TotalAttempts = *totalCount;
  // The status code and request id are extras: when missing or of another type they keep their
  // defaults and the retry counts are still returned.
  if (auto status = data->find("statusCode"); status != data->end() && status->is_number_integer())
    details.StatusCode = status->get<int64_t>();
  if (auto headers = data->find("responseHeaders"); headers != data->end() && headers->is_object())
    for (const auto& [name, value] : headers->items())
      if (value.is_string() && EqualFold(Trim(name), "x-request-id")) {
        details.RequestID = Trim(value.get<std::string>());
        break;
      }
  return details;
}

// The first matching group wins, so the order matters: "upstream timed out" is a timeout, not an
// upstream_error. Blank text, "null" and "{}" mean no error and give an empty class; any other
// unmatched text is "other".
std::string classifyOpenCodeError(std::string_view text) {
  std::string t = ToLower(Trim(text));
  if (t.empty() || t == "null" || t == "{}") return {};
  if (containsAny(t, {"429", "rate limit", "too many requests"})) return "rate_limited";
  if (containsAny(t, {"timeout", "timed out", "deadline exceeded", "no data received"})) return "timeout";
  if (containsAny(t, {"upstream", "service unavailable", "bad gateway", "gateway timeout", "provider unavailable"}))
    return "upstream_error";
  return "other";
}

// Compares the whole trimmed word, not a part of it, so a value such as "tool-calls" matches no
// list and gives the fallback.
std::string normalizeLifecycleStatus(std::string_view value, std::string_view fallback) {
  std::string v = ToLower(Trim(value));
  if (oneOf(v, {"done", "stop", "success", "complete", "completed", "succeeded", "end_turn"})) return "completed";
  if (oneOf(v, {"abort", "aborted", "canceled", "cancelled"})) return kCancelled;
  if (oneOf(v, {"error", "failed", "failure"})) return "failed";
  return std::string(fallback);
}

// Error text outranks the finish reason. It is the encoded error object, so words are searched
// anywhere in it: {"name":"MessageAbortedError"} gives cancelled and any other error gives failed.
// Without an error, an unknown finish such as "tool-calls" counts as completed.
std::string assistantMessageTerminalStatus(std::string_view finish, std::string_view errorText) {
  if (errorText.empty()) return normalizeLifecycleStatus(finish, "completed");
  std::string e = ToLower(errorText);
  if (containsAny(e, {"aborted", "cancel"})) return kCancelled;
  return "failed";
}

// Searches for fragments, unlike normalizeLifecycleStatus, and looks for cancellation first, so a
// reason with both "abort" and "error" in it is cancelled. "tool-calls" and an empty reason are
// completed.
std::string modelStepTerminalStatus(std::string_view reason) {
  std::string r = ToLower(reason);
  if (containsAny(r, {"cancel", "abort"})) return kCancelled;
  if (containsAny(r, {"error", "fail"})) return "failed";
  return "completed";
}

// A step that ended with this reason asked for tools, so the model still has to go on with their
// results.
bool openCodeStepRequiresContinuation(std::string_view reason) { return ToLower(Trim(reason)) == "tool-calls"; }

bool shouldFailFastOpenCodeRetryStatus(std::string_view message) {
  std::string m = ToLower(Trim(message));
  if (m.empty()) return false;
  // Covers refusals over balance, usage limits and credentials, which end the prompt in
  // mapSessionStatus instead of being reported as a retry. The message is lower-cased first, so
  // each entry must be lower case or it can never match.
  return containsAny(m, {"insufficient_balance", "insufficient wallet balance", "freeusagelimiterror",
                         "gousagelimiterror", "usage limit reached", "auth", "api key", "unauthorized", "forbidden",
                         "access denied", "permission denied"});
}

// The callID becomes the event's ID, which ties the successive states of one call together; a part
// without one is therefore an error and not an anonymous tool.
Result<openCodeMappedToolEvent> mapOpenCodeToolPart(const Json& part) {
  RAVO_ASSIGN_OR_RETURN(auto r, JsonObjectReader::Open(part, "part"));
  std::string callID, tool;
  RAVO_TRY(r.String("callID", callID));
  RAVO_TRY(r.String("tool", tool));
  if (callID.empty()) return Fail("opencode tool part missing callID");
  RAVO_ASSIGN_OR_RETURN(auto state, child(r, "state", "part.state"));
  std::string status, title;
  RAVO_TRY(state.String("status", status));
  RAVO_TRY(state.String("title", title));

  openCodeMappedToolEvent ev;
  ev.ID = callID;
  ev.Title = title.empty() ? tool : title;
  ev.Kind = tool;
  if (const Json* input = state.Member("input")) ev.RawInput = *input;
  ev.Lifecycle = parseOpenCodeToolLifecycle(state.Member("metadata"));
  if (status == "pending") {
    ev.Status = "pending";
  } else if (status == "running") {
    ev.Status = "in_progress";
  } else if (status == "completed" || status == "error") {
    // A finished call has its result under `output`, a failed one under `error`. RawOutput keeps
    // the JSON value and Content its text form; both stay unset or empty when the key is missing,
    // and the call still ends.
    const Json* result = state.Member(status == "completed" ? "output" : "error");
    ev.Status = status == "completed" ? "completed" : "failed";
    if (result) ev.RawOutput = *result;
    ev.Content = toolContent(result);
    ev.Update = true;
  } else {
    // A missing status arrives here as an empty string and fails as well, so a new OpenCode status
    // has to be added above before it can be mapped.
    return Failf("unsupported opencode tool status {}", Quote(status));
  }
  return ev;
}

// Turns the full text so far into the piece not yet shown. For one part, "Hel" gives "Hel", then
// "Hello" gives "lo", and "Hello" again gives nothing. Empty text leaves the snapshot alone, and
// without a part id nothing can be remembered, so the text is passed on whole.
std::string openCodeEventMapper::snapshotDelta(const std::string& partID, const std::string& text) {
  if (text.empty()) return {};
  if (partID.empty()) return text;
  auto [it, fresh] = partSnapshots_.try_emplace(partID, text);
  if (fresh) return text;
  // The snapshot is replaced before the comparison, so the next event is measured against this
  // text on every path below.
  std::string previous = std::exchange(it->second, text);
  if (text == previous) return {};
  if (text.starts_with(previous)) return text.substr(previous.size());
  return text;  // rewritten: shown again in full
}

// A delta in the event is preferred to its full text. It is also added to the snapshot: after
// "Hel" and the delta "lo" the snapshot is "Hello", so a later update with the full text "Hello"
// and no delta shows nothing twice.
std::string openCodeEventMapper::partText(const std::string& partID, const std::string& delta,
                                          const std::string& text) {
  if (delta.empty()) return snapshotDelta(partID, text);
  if (!partID.empty()) partSnapshots_[partID] += delta;
  return delta;
}

Result<openCodeMappedEvent> openCodeEventMapper::mapEvent(std::string_view event) {
  auto envelope = [&]() -> Result<std::pair<std::string, Json>> {
    RAVO_ASSIGN_OR_RETURN(Json doc, ParseJSON(event));
    RAVO_ASSIGN_OR_RETURN(auto r, JsonObjectReader::Open(doc, "opencodeEvent"));
    std::string type;
    RAVO_TRY(r.String("type", type));
    auto member = [&](const char* key) -> Json {
      auto it = doc.find(key);
      return it == doc.end() ? Json() : std::move(*it);
    };
    Json props = member("properties");
    // `payload` stands in only when `properties` is absent, null or {}; if there is no payload
    // either, the properties stay as they were.
    if (props.is_null() || (props.is_object() && props.empty())) {
      if (Json payload = member("payload"); !payload.is_null()) props = std::move(payload);
    }
    return std::pair{std::move(type), std::move(props)};
  }();
  if (!envelope) return Wrapped("parse opencode event", envelope.error());
  // References into `envelope`, used by the lambdas and mappers below, so it has to live until
  // mapEvent returns.
  const auto& [type, props] = *envelope;

  auto parseError = [&](const Error& e) { return Wrapped("parse opencode " + type, e); };
  // For mappers whose failures are all decoding failures. Mappers such as those for
  // session.status, session.error and message.part.updated word their own, because they also
  // return errors that are not about parsing, and those must reach the caller unchanged.
  auto withParseError = [&](Result<openCodeMappedEvent> r) -> Result<openCodeMappedEvent> {
    if (!r) return parseError(r.error());
    return r;
  };

  if (type == "message.part.delta") return withParseError(mapPartDelta(props));
  if (type == "message.part.updated") return mapPartUpdated(props);
  if (type == "message.updated") return withParseError(mapMessageUpdated(props));
  if (type == "session.status") return mapSessionStatus(props, event);
  if (type == "session.idle") {
    auto r = JsonObjectReader::Open(props, "sessionIdle");
    std::string sessionID;
    if (r) {
      if (auto s = r->String("sessionID", sessionID); !s) return parseError(s.error());
    } else {
      return parseError(r.error());
    }
    openCodeMappedEvent mapped;
    // Another session going idle must not end this session's turn, so it yields an empty event
    // without Done.
    if (otherSession(sessionID)) return mapped;
    mapped.Done = true;
    mapped.StopReason = kEndTurn;
    return mapped;
  }
  if (type == "session.error") return mapSessionError(props, event);
  if (type == "session.compacted") {
    auto r = JsonObjectReader::Open(props, "sessionCompacted");
    if (!r) return parseError(r.error());
    std::string sessionID;
    if (auto s = r->String("sessionID", sessionID); !s) return parseError(s.error());
    openCodeMappedEvent mapped;
    if (otherSession(sessionID)) return mapped;
    // Arms mapMessageUpdated to look for the message that carries on after the compaction. The id
    // from an earlier compaction is cleared, otherwise no new message could be chosen this time.
    compacted_ = true;
    compactionContinuationAssistantMessageID_.clear();
    mapped.SessionID = sessionID;
    mapped.observability.Records.push_back(compactionRecord("compacted", "completed"));
    return mapped;
  }
  if (type == "permission.asked") return withParseError(mapPermissionAsked(props));
  if (type == "permission.updated") return withParseError(mapPermissionUpdated(props));
  if (type == "permission.replied") return mapPermissionReplied(props);
  if (type == "question.asked") return mapQuestionAsked(props);
  if (oneOf(type, {"session.diff", "session.created", "session.updated", "message.removed", "message.part.removed",
                   "server.connected", "server.heartbeat"}))
    return openCodeMappedEvent{};
  // Other unknown types are ignored at the end, but one whose name mentions a tool or an error
  // fails the event when it concerns this session, so that a lost tool result or failure does not
  // pass unnoticed.
  if (type.find("tool") != std::string::npos || type.find("error") != std::string::npos) {
    // Only an event about a session can stop that session's turn; the
    // server-wide notices (an MCP server's tool list changed) cannot.
    std::string sessionID = eventSessionID(props);
    if (sessionID.empty() || otherSession(sessionID)) return openCodeMappedEvent{};
    return Failf("unsupported critical opencode event {}", Quote(type));
  }
  return openCodeMappedEvent{};
}

// Gives one of three outcomes: the turn is over, the retry is hopeless and becomes an error, or
// the session is merely active, with the retry attempt and message if there are any. A missing
// status falls into the last.
Result<openCodeMappedEvent> openCodeEventMapper::mapSessionStatus(const Json& props, std::string_view event) {
  openCodeMappedEvent mapped;
  std::string sessionID, name, message;
  int attempt = 0;
  auto decoded = [&]() -> Status {
    RAVO_ASSIGN_OR_RETURN(auto r, JsonObjectReader::Open(props, "sessionStatus"));
    RAVO_TRY(r.String("sessionID", sessionID));
    const Json* status = r.Member("status");
    if (!status) return {};
    if (status->is_string()) {
      name = status->get<std::string>();
      return {};
    }
    if (!status->is_object())
      return Failf("json: cannot unmarshal {} into field sessionStatus.status of type object", JsonTypeName(*status));
    // The first of these keys that holds a string names the status, so `status` outranks `type`
    // and `type` outranks `state`.
    for (const char* key : {"status", "type", "state"})
      if (auto it = status->find(key); it != status->end() && it->is_string()) {
        name = it->get<std::string>();
        break;
      }
    if (auto it = status->find("message"); it != status->end() && it->is_string()) message = it->get<std::string>();
    if (ToLower(Trim(name)) == "retry") {
      // A retry counts as attempt 1 at least: a missing attempt or 0 gives 1, and 2.7 gives 2. For
      // any other status the attempt stays 0.
      attempt = 1;
      if (auto it = status->find("attempt"); it != status->end() && it->is_number()) {
        double a = it->get<double>();
        // Capped before the cast, since converting a double beyond the int range is undefined.
        if (a >= 1) attempt = a >= double(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max() : int(a);
      }
    }
    return {};
  }();
  if (!decoded) return Wrapped("parse opencode session.status", decoded.error());
  // Checked before the retry test below, so a refused login in another session cannot fail this
  // prompt.
  if (otherSession(sessionID)) return mapped;

  if (name == "idle" || name == "done") {
    mapped.Done = true;
    mapped.StopReason = kEndTurn;
    return mapped;
  }
  if (name == "cancelled" || name == "canceled") {
    mapped.Done = true;
    mapped.StopReason = kCancelled;
    return mapped;
  }
  // Returned as an error so that the caller stops now rather than waiting through retries. The
  // bare message travels as the inner payload, and the session and raw event in the outer
  // diagnostic.
  if (name == "retry" && shouldFailFastOpenCodeRetryStatus(message)) {
    Error upstream = Error::WithPayload(message, openCodeUpstreamStatusError{message});
    return Unexpected(newOpenCodeEventStreamDiagnosticError(
        upstream, {.SessionID = firstNonBlank(sessionID, sessionID_), .EventType = "session.status",
                   .Raw = std::string(event)}));
  }
  mapped.SessionID = sessionID;
  mapped.activity = true;
  mapped.retryAttempt = attempt;
  mapped.retryMessage = message;
  return mapped;
}

Result<openCodeMappedEvent> openCodeEventMapper::mapSessionError(const Json& props, std::string_view event) {
  std::string sessionID;
  auto decoded = [&]() -> Status {
    RAVO_ASSIGN_OR_RETURN(auto r, JsonObjectReader::Open(props, "sessionError"));
    return r.String("sessionID", sessionID);
  }();
  if (!decoded) return Wrapped("parse opencode session.error", decoded.error());
  // Another session failing is not this prompt's failure.
  if (otherSession(sessionID)) return openCodeMappedEvent{};
  // The message carries the properties as OpenCode sent them, while the retry details decoded
  // below are a structured extra that is absent unless the error reports exhausted retries.
  Error cause(fmt::format("opencode session error: {}", rawProperties(event, props)));
  return Unexpected(newOpenCodeEventStreamDiagnosticError(
      cause, {.SessionID = firstNonBlank(sessionID, sessionID_), .EventType = "session.error",
              .Raw = std::string(event), .SessionError = decodeOpenCodeSessionErrorDetails(props)}));
}

Result<openCodeMappedEvent> openCodeEventMapper::mapMessageUpdated(const Json& props) {
  RAVO_ASSIGN_OR_RETURN(auto r, JsonObjectReader::Open(props, "messageUpdated"));
  RAVO_ASSIGN_OR_RETURN(auto info, child(r, "info", "messageUpdated.info"));
  std::string id, sessionID, role, parentID, providerID, modelID, finish;
  RAVO_TRY(info.String("id", id));
  RAVO_TRY(info.String("sessionID", sessionID));
  RAVO_TRY(info.String("role", role));
  RAVO_TRY(info.String("parentID", parentID));
  RAVO_TRY(info.String("providerID", providerID));
  RAVO_TRY(info.String("modelID", modelID));
  RAVO_TRY(info.String("finish", finish));
  RAVO_ASSIGN_OR_RETURN(auto time, child(info, "time", "messageUpdated.info.time"));
  int64_t created = 0, completed = 0;
  RAVO_TRY(readCount(time, "created", created));
  RAVO_TRY(readCount(time, "completed", completed));

  openCodeMappedEvent mapped;
  if (otherSession(sessionID)) return mapped;
  mapped.SessionID = sessionID;
  mapped.MessageID = id;
  mapped.ParentID = parentID;
  mapped.Role = role;
  // For other roles only the ids and the role are passed on; signals and compaction tracking
  // concern assistant messages.
  if (role != "assistant") return mapped;

  const Json* error = info.Member("error");
  bool hasError = presentValue(error, /*falseIsAbsent=*/false);
  std::string errorText = hasError ? EncodeJSON(*error) : std::string();
  // Either sign is enough: a completion time or a finish reason. An error also ends the message,
  // even without these two.
  bool finished = completed > 0 || !IsBlank(finish);
  openCodeAssistantMessageSignal signal;
  signal.MessageID = id;
  if (finished || hasError) {
    signal.Phase = "end";
    signal.Status = assistantMessageTerminalStatus(finish, errorText);
  } else {
    signal.Phase = "start";
    signal.Status = "running";
  }
  // The source's times count only if they cover the phase: a start needs `created`, an end needs
  // both. A message with created 1000 and finish "stop" but no completion time is an end marked
  // bridge_observed.
  signal.TimingSource =
      created > 0 && (signal.Phase == "start" || completed > 0) ? "source_timestamp" : "bridge_observed";
  signal.Provider = providerID;
  signal.Model = modelID;
  signal.ErrorClass = classifyOpenCodeError(errorText);
  signal.StartedAtMs = created;
  signal.EndedAtMs = completed;

  bool summary = presentValue(info.Member("summary"), /*falseIsAbsent=*/true);
  // After a compaction, the first assistant message that is no summary and was not seen before is
  // taken as the continuation. Messages already under way at the compaction are ruled out by
  // assistantMessageIDs_.
  if (compacted_ && compactionContinuationAssistantMessageID_.empty() && !summary && !id.empty() &&
      !assistantMessageIDs_.contains(id))
    compactionContinuationAssistantMessageID_ = id;
  bool continuation = !id.empty() && id == compactionContinuationAssistantMessageID_;
  mapped.compactionContinuation = continuation;
  if (signal.Phase == "end") {
    if (summary) {
      // An ended message can be updated again, so the insert lets each summary id be recorded just
      // once.
      if (summaryReported_.insert(id).second)
        mapped.observability.Records.push_back(compactionRecord("summary", signal.Status));
    } else if (continuation && compacted_) {
      mapped.observability.Records.push_back(compactionRecord("continuation", signal.Status));
      // Disarms the search, so further updates of this message add no second record. The id is
      // kept, and those updates are still flagged as compactionContinuation.
      compacted_ = false;
    }
  }
  // Must come after the continuation check above: if the id were added earlier, every message
  // would look already seen and no continuation would be found.
  if (!id.empty()) assistantMessageIDs_.insert(id);
  mapped.assistantSignal = std::move(signal);
  return mapped;
}

Result<openCodeMappedEvent> openCodeEventMapper::mapPartUpdated(const Json& props) {
  std::string sessionID, delta;
  std::string id, partSessionID, messageID, type, text, reason;
  bool automatic = false;
  std::optional<openCodeUsage> usage;
  const Json* part = nullptr;
  auto decoded = [&]() -> Status {
    RAVO_ASSIGN_OR_RETURN(auto r, JsonObjectReader::Open(props, "messagePartUpdated"));
    RAVO_TRY(r.String("sessionID", sessionID));
    RAVO_TRY(r.String("delta", delta));
    // Used after this lambda and its reader are gone, so it has to point into `props`, which the
    // caller keeps alive.
    part = r.Member("part");
    RAVO_ASSIGN_OR_RETURN(auto p, child(r, "part", "messagePartUpdated.part"));
    std::string callID, tool, status, title;
    // These four values go no further here, since mapOpenCodeToolPart reads them again for tools.
    // Reading them now makes an ill-typed one fail as a parse error of this event, whatever the
    // part's type.
    RAVO_TRY(p.String("callID", callID));
    RAVO_TRY(p.String("tool", tool));
    RAVO_ASSIGN_OR_RETURN(auto state, child(p, "state", "part.state"));
    RAVO_TRY(state.String("status", status));
    RAVO_TRY(state.String("title", title));
    RAVO_TRY(p.String("id", id));
    RAVO_TRY(p.String("sessionID", partSessionID));
    RAVO_TRY(p.String("messageID", messageID));
    RAVO_TRY(p.String("type", type));
    RAVO_TRY(p.Bool("auto", automatic));
    RAVO_TRY(p.String("text", text));
    RAVO_TRY(p.String("reason", reason));
    // Without tokens the usage stays unset, which the caller can tell apart from a usage of zero.
    if (p.Member("tokens")) {
      RAVO_ASSIGN_OR_RETURN(auto tokens, child(p, "tokens", "part.tokens"));
      RAVO_ASSIGN_OR_RETURN(usage, readTokens(tokens));
    }
    return {};
  }();
  if (!decoded) return Wrapped("parse opencode message.part.updated", decoded.error());

  openCodeMappedEvent mapped;
  const std::string& session = firstNonBlank(sessionID, partSessionID);
  if (otherSession(session)) return mapped;
  mapped.SessionID = session;
  mapped.MessageID = messageID;

  if (!id.empty()) {
    // A later message.part.delta names only the part id, so its kind is remembered here, before
    // any of the returns below. A part that turns into some other type is forgotten, and its
    // deltas are then no longer shown as text or thought.
    if (isReasoningType(type)) partKinds_[id] = partKind::thought;
    else if (type == "tool") partKinds_[id] = partKind::tool;
    else if (isTextType(type)) partKinds_[id] = partKind::text;
    else partKinds_.erase(id);
  }

  // A compaction that is not automatic falls through to the end and is reported as a bare part
  // event without a record.
  if (type == "compaction" && automatic) {
    mapped.partEvent = true;
    mapped.observability.Records.push_back(compactionRecord("requested", "running", "automatic"));
    return mapped;
  }
  if (type == "step-start" || type == "step-finish") {
    if (!id.empty()) seenStepParts_.insert(id);
    openCodeModelStepSignal step;
    step.MessageID = messageID;
    if (type == "step-start") {
      mapped.stepStart = true;
      step.Phase = "start";
      step.Status = "running";
    } else {
      std::string r = ToLower(Trim(reason));
      mapped.Usage = usage;
      mapped.stepFinished = true;
      // Only these reasons mark the step as the turn's end. "tool-calls" sets stepFinished but not
      // stepDone, with status completed, so the caller knows that more is to come.
      if (oneOf(r, {"stop", "end_turn", "done"})) {
        mapped.stepDone = true;
        mapped.StopReason = kEndTurn;
        step.Status = "completed";
      } else {
        mapped.partEvent = true;
        step.Status = modelStepTerminalStatus(r);
      }
      mapped.stepReason = r;
      step.Phase = "end";
      step.Reason = r;
      step.Usage = usage;
    }
    mapped.stepSignal = std::move(step);
    return mapped;
  }
  if (isReasoningType(type)) {
    mapped.Thought = partText(id, delta, text);
    // partEvent tells the caller that something happened to a part though there is nothing to
    // show, for instance when the same full text is sent twice.
    mapped.partEvent = mapped.Thought.empty();
    return mapped;
  }
  if (type == "tool") {
    static const Json noPart = Json::object();
    auto tool = mapOpenCodeToolPart(part ? *part : noPart);
    if (!tool) return Unexpected(tool.error());
    mapped.Tool = std::move(*tool);
    return mapped;
  }
  if (isTextType(type)) {
    mapped.Text = partText(id, delta, text);
    mapped.partEvent = mapped.Text.empty();
    return mapped;
  }
  mapped.partEvent = true;
  return mapped;
}

Result<openCodeMappedEvent> openCodeEventMapper::mapPartDelta(const Json& props) {
  RAVO_ASSIGN_OR_RETURN(auto r, JsonObjectReader::Open(props, "messagePartDelta"));
  std::string sessionID, messageID, partID, field, delta;
  RAVO_TRY(r.String("sessionID", sessionID));
  RAVO_TRY(r.String("messageID", messageID));
  RAVO_TRY(r.String("partID", partID));
  RAVO_TRY(r.String("field", field));
  RAVO_TRY(r.String("delta", delta));

  openCodeMappedEvent mapped;
  if (otherSession(sessionID)) return mapped;
  mapped.SessionID = sessionID;
  mapped.MessageID = messageID;
  // Deltas can belong to other fields of a part; only those for `text`, or with no field named,
  // are content to show.
  if (!field.empty() && field != "text") {
    mapped.partEvent = true;
    return mapped;
  }
  auto kind = partKinds_.find(partID);
  // A delta may arrive before the update that tells whether its part is text or thought. It is not
  // shown and not added to the snapshot, so the full text in a later message.part.updated still
  // brings it out. A delta with no part id can never be resolved that way and is shown as text at
  // once.
  if (kind == partKinds_.end()) {
    if (partID.empty() && !delta.empty()) mapped.Text = delta;
    else mapped.partEvent = true;
    return mapped;
  }
  if (kind->second == partKind::tool || delta.empty()) {
    mapped.partEvent = true;
    return mapped;
  }
  // Keeps the snapshot in step with what was shown, so a later full text yields only the
  // remainder. This must precede the next statement, which moves `delta` away.
  partSnapshots_[partID] += delta;
  (kind->second == partKind::text ? mapped.Text : mapped.Thought) = std::move(delta);
  return mapped;
}

// The session is not compared here or in the two callers, so a request from another session is
// mapped too; SessionID tells the caller whose it is. A request tied to no tool is reported as
// mere activity.
openCodeMappedEvent openCodeEventMapper::storePermission(openCodePermissionRequest request) {
  openCodeMappedEvent mapped;
  mapped.SessionID = request.SessionID;
  if (request.Tool) {
    mapped.MessageID = request.MessageID;
    mapped.Tool = request.Tool;
  } else {
    mapped.activity = true;
  }
  // Stores a copy for mapPermissionReplied before the request is moved into the result. A second
  // request with the same id replaces the first.
  permissionRequests_[request.RequestID] = request;
  mapped.permission = std::move(request);
  return mapped;
}

Result<openCodeMappedEvent> openCodeEventMapper::mapPermissionAsked(const Json& props) {
  RAVO_ASSIGN_OR_RETURN(auto r, JsonObjectReader::Open(props, "permissionAsked"));
  openCodePermissionRequest request;
  std::string permission, callID;
  RAVO_TRY(r.String("id", request.RequestID));
  RAVO_TRY(r.String("sessionID", request.SessionID));
  RAVO_TRY(r.String("permission", permission));
  const bool hasTool = r.Member("tool") != nullptr;
  RAVO_ASSIGN_OR_RETURN(auto tool, child(r, "tool", "permissionAsked.tool"));
  RAVO_TRY(tool.String("messageID", request.MessageID));
  RAVO_TRY(tool.String("callID", callID));
  // A tool event needs a name for its kind and an id to attach to: the call's, or the message's
  // when the call id is blank. Without them the request stays without a tool.
  if (!permission.empty() && hasTool && (!IsBlank(callID) || !IsBlank(request.MessageID))) {
    openCodeMappedToolEvent ev;
    ev.ID = firstNonBlank(callID, request.MessageID);
    ev.Title = "Permission required";
    ev.Kind = permission;
    ev.Status = "pending";
    ev.RawInput = Json{{"messageID", request.MessageID}};
    request.Tool = std::move(ev);
  }
  // The suggested reply follows from that: a request that could be tied to a tool is allowed once,
  // one that could not is rejected.
  request.Reply = request.Tool ? "once" : "reject";
  return storePermission(std::move(request));
}

Result<openCodeMappedEvent> openCodeEventMapper::mapPermissionUpdated(const Json& props) {
  RAVO_ASSIGN_OR_RETURN(auto r, JsonObjectReader::Open(props, "permissionUpdated"));
  openCodePermissionRequest request;
  std::string kind, callID, title;
  RAVO_TRY(r.String("id", request.RequestID));
  RAVO_TRY(r.String("type", kind));
  RAVO_TRY(r.String("sessionID", request.SessionID));
  RAVO_TRY(r.String("messageID", request.MessageID));
  RAVO_TRY(r.String("callID", callID));
  RAVO_TRY(r.String("title", title));
  // The same rule as in mapPermissionAsked for a flat event, where the kind, message and call id
  // sit at the top level and the request may bring its own title.
  if (!kind.empty() && (!IsBlank(callID) || !IsBlank(request.MessageID))) {
    openCodeMappedToolEvent ev;
    ev.ID = firstNonBlank(callID, request.MessageID);
    ev.Title = title.empty() ? "Permission required" : title;
    ev.Kind = kind;
    ev.Status = "pending";
    if (!request.MessageID.empty()) ev.RawInput = Json{{"messageID", request.MessageID}};
    request.Tool = std::move(ev);
  }
  request.Reply = request.Tool ? "once" : "reject";
  return storePermission(std::move(request));
}

Result<openCodeMappedEvent> openCodeEventMapper::mapPermissionReplied(const Json& props) {
  std::string sessionID, requestID, reply;
  auto current = [&]() -> Status {
    RAVO_ASSIGN_OR_RETURN(auto r, JsonObjectReader::Open(props, "permissionReplied"));
    RAVO_TRY(r.String("sessionID", sessionID));
    RAVO_TRY(r.String("requestID", requestID));
    return r.String("reply", reply);
  }();
  // Two spellings are understood: requestID with reply, and permissionID with response. The second
  // is tried when the first fails to decode or leaves both values empty.
  if (!current || (requestID.empty() && reply.empty())) {
    auto older = [&]() -> Status {
      RAVO_ASSIGN_OR_RETURN(auto r, JsonObjectReader::Open(props, "permissionReplied"));
      RAVO_TRY(r.String("sessionID", sessionID));
      RAVO_TRY(r.String("permissionID", requestID));
      return r.String("response", reply);
    }();
    // If both fail, the error of the first spelling is reported; the second's is used only when
    // the first decoded but was empty.
    if (!older) return Wrapped("parse opencode permission.replied", current ? older.error() : current.error());
  }
  openCodeMappedEvent mapped;
  if (otherSession(sessionID)) return mapped;
  // Extracting hands out each request once, so a repeated reply or an unknown id gives an empty
  // event. The node also owns the request while the references below use it.
  auto node = permissionRequests_.extract(requestID);
  if (node.empty() || !node.mapped().Tool) return mapped;
  const openCodePermissionRequest& request = node.mapped();
  openCodeMappedToolEvent tool = *request.Tool;
  // Reuses the stored tool event with its original ID, so this changes the pending entry instead
  // of starting a new one.
  tool.Update = true;
  if (reply == "once" || reply == "always") {
    tool.Status = "in_progress";
    tool.Content = "Permission granted";
  } else if (oneOf(reply, {"reject", "denied", "declined", ""})) {
    // An empty reply counts as a rejection and is written to RawOutput as "reject".
    tool.Status = "failed";
    tool.Content = "Permission rejected by ACP auto-reject policy";
    tool.RawOutput = Json{{"reply", reply.empty() ? "reject" : reply}};
  } else {
    // A reply that is not known is treated as a failure, never as a grant, and its text is quoted
    // for the reader.
    tool.Status = "failed";
    tool.Content = fmt::format("Permission reply {}", Quote(reply));
    tool.RawOutput = Json{{"reply", reply}};
  }
  mapped.SessionID = firstNonBlank(sessionID, request.SessionID);
  mapped.MessageID = request.MessageID;
  mapped.Tool = std::move(tool);
  return mapped;
}

Result<openCodeMappedEvent> openCodeEventMapper::mapQuestionAsked(const Json& props) {
  openCodeQuestionRequest question;
  auto decoded = [&]() -> Status {
    RAVO_ASSIGN_OR_RETURN(auto r, JsonObjectReader::Open(props, "questionAsked"));
    RAVO_TRY(r.String("id", question.RequestID));
    return r.String("sessionID", question.SessionID);
  }();
  if (!decoded) return Wrapped("parse opencode question.asked", decoded.error());
  // A question without an id could not be matched to an answer, so it fails instead of being
  // passed on. As with permission requests, the session is not compared here, only reported.
  if (IsBlank(question.RequestID)) return Fail("opencode question.asked missing id");
  openCodeMappedEvent mapped;
  mapped.SessionID = question.SessionID;
  mapped.activity = true;
  mapped.question = std::move(question);
  return mapped;
}

}  // namespace ravo::opencode
