#include "agent/acp_tool_updates.h"

#include "runtime/acp_payload.h"
#include "runtime/diagnostic_redaction.h"
#include "core/sha256.h"

namespace ravo::agent {
namespace {

using opencode::openCodeMappedToolEvent;
using opencode::openCodeObservabilityRecord;

constexpr std::string_view kSessionUpdateMethod = "session/update";

// The bytes a digest is taken over: every field carries its length, so no
// two different sequences of fields encode alike ("ab","c" vs "a","bc").
class digestInput {
 public:
  void text(std::string_view s) {
    // The length goes in as eight bytes, lowest first, whatever the host's byte order: "ab" adds
    // 2, seven zero bytes, then the two letters.
    uint64_t n = s.size();
    for (int i = 0; i < 8; ++i) bytes_ += char((n >> (8 * i)) & 0xFF);
    bytes_ += s;
  }
  // Presence and, when present, the payload's own digest (fixed length).
  void payload(const std::optional<acpUpdateDigest>& digest) {
    // The marker byte keeps a missing payload apart from a present one: absent adds a single 0,
    // present adds a 1 and 32 digest bytes.
    bytes_ += digest ? '\1' : '\0';
    if (digest) bytes_.append(reinterpret_cast<const char*>(digest->data()), digest->size());
  }
  acpUpdateDigest sum() const { return SHA256(bytes_); }

 private:
  std::string bytes_;
};

Json textContent(std::string text) {
  return Json::array({Json{{"type", "content"}, {"content", Json{{"type", "text"}, {"text", std::move(text)}}}}});
}

// A member of an object, or nullptr. Objects from outside may be wide, so
// each is looked up once.
const Json* member(const Json& object, std::string_view key) {
  // The result points into `object` and lasts only while that object is unchanged. A member
  // holding JSON null still gives a pointer.
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The phase of the lifecycle's latest execution event, if it names one.
std::optional<std::string> lastExecutionPhase(const Json& lifecycle) {
  const Json* execution = member(lifecycle, "execution");
  const Json* events = execution ? member(*execution, "events") : nullptr;
  // Array order decides which event is the latest. If the last one has no usable phase, earlier
  // events are not searched.
  if (!events || !events->is_array() || events->empty()) return std::nullopt;
  const Json* phase = member(events->back(), "phase");
  if (!phase || !phase->is_string() || phase->get_ref<const std::string&>().empty()) return std::nullopt;
  return phase->get<std::string>();
}

Json sessionUpdateParams(std::string_view sessionID, const Json& update) {
  Json params = Json::object();
  params["sessionId"] = std::string(sessionID);
  params["update"] = update;
  return params;
}

}  // namespace

acpToolUpdateSnapshot buildACPToolUpdateSnapshot(const openCodeMappedToolEvent& tool) {
  // Read once, so input and output are treated alike within one update.
  bool withMeta = acpToolPayloadMetaEnabled();
  Json update = Json::object();
  update["sessionUpdate"] = tool.Update ? "tool_call_update" : "tool_call";
  update["toolCallId"] = tool.ID;
  update["status"] = tool.Status;
  if (!tool.Title.empty()) update["title"] = tool.Title;
  if (!tool.Kind.empty()) update["kind"] = tool.Kind;

  std::optional<acpUpdateDigest> inputDigest;
  if (tool.RawInput) {
    acpBoundPayload input = boundACPToolPayload(*tool.RawInput, "tool input");
    inputDigest = input.digest;
    // The meta member takes the place of rawInput only when the payload was omitted, meta is
    // enabled and the bounding supplied it. Otherwise rawInput carries whatever value the bounding
    // returned.
    if (input.omitted && withMeta && input.meta)
      update["rawInputMeta"] = encodeACPPayloadMeta(*input.meta);
    else
      update["rawInput"] = std::move(input.value);
  }

  // Works on a copy because the digest below needs the event's full content, not the shortened
  // text.
  std::string content = tool.Content;
  std::optional<acpUpdateDigest> outputDigest;
  if (tool.RawOutput) {
    acpBoundPayload output = boundACPToolPayload(*tool.RawOutput, "tool output");
    outputDigest = output.digest;
    if (output.omitted && withMeta && output.meta) {
      update["rawOutputMeta"] = encodeACPPayloadMeta(*output.meta);
      // An empty content stays empty: the preview replaces text but never adds any.
      if (!content.empty()) content = output.meta->preview;
    } else {
      update["rawOutput"] = std::move(output.value);
      // The content text usually repeats the output: it goes when the output does.
      if (output.omitted && !content.empty()) content = output.preview;
    }
  }
  if (!content.empty()) {
    // Content can be long even when there is no raw output or the output fits, so it has its own
    // check. Past the limit it is cut to the preview size, not to the limit.
    if (content.size() > kACPToolPayloadLimitBytes) content = truncateUTF8(content, kACPPreviewBytes);
    update["content"] = textContent(std::move(content));
  }

  // Taken over the event's fields rather than the bounded update, so a change beyond the cut of a
  // long content still counts as news. The Update flag is left out: the same content flagged
  // differently is a repeat.
  digestInput digest;
  digest.text(tool.ID);
  digest.text(tool.Title);
  digest.text(tool.Kind);
  digest.text(tool.Status);
  digest.text(tool.Content);
  digest.payload(inputDigest);
  digest.payload(outputDigest);
  return {std::move(update), digest.sum()};
}

std::optional<Json> nextACPToolUpdate(const openCodeMappedToolEvent& tool, acpToolUpdateSnapshots& snapshots) {
  acpToolUpdateSnapshot snapshot = buildACPToolUpdateSnapshot(tool);
  // Without an id there is nothing to compare with: every event is news.
  if (tool.ID.empty()) return std::move(snapshot.update);
  // Stores the digest only if the id is new; otherwise `it` is the existing entry, which is
  // compared and then overwritten.
  auto [it, first] = snapshots.toolUpdates.try_emplace(tool.ID, snapshot.digest);
  if (!first) {
    // Only the latest digest is kept, so contents A, B, A for one id give three updates, while A,
    // A gives one.
    if (it->second == snapshot.digest) return std::nullopt;
    it->second = snapshot.digest;
  }
  // The host learns of a call from its first update, whatever OpenCode
  // flagged it as.
  snapshot.update["sessionUpdate"] = first ? "tool_call" : "tool_call_update";
  return std::move(snapshot.update);
}

std::optional<Json> nextACPToolLifecycleUpdate(const openCodeMappedToolEvent& tool,
                                               acpToolUpdateSnapshots& snapshots) {
  const Json& lifecycle = tool.Lifecycle;
  // An empty id passes this test and is handled further down.
  if (!lifecycle.is_object() || lifecycle.empty() || tool.ID.size() > kACPLifecycleToolCallIDMaxBytes)
    return std::nullopt;

  Json update = Json::object();
  update["sessionUpdate"] = "tool_execution_lifecycle";
  update["schema"] = "ravo.tool_execution_lifecycle";
  update["version"] = 1;
  update["toolCallId"] = tool.ID;
  update["status"] = tool.Status;
  if (auto phase = lastExecutionPhase(lifecycle)) update["phase"] = std::move(*phase);
  if (const Json* execution = member(lifecycle, "execution")) update["execution"] = *execution;
  if (const Json* terminal = member(lifecycle, "toolTerminal")) update["toolTerminal"] = *terminal;

  // Updates without an id are neither compared nor recorded, so they go out each time.
  if (!tool.ID.empty()) {
    digestInput input;
    input.text(tool.ID);
    input.text(tool.Status);
    // The whole lifecycle is covered, including members that are not copied into the update, so a
    // change in one of those also sends a new update.
    input.text(EncodeJSON(lifecycle));
    acpUpdateDigest digest = input.sum();
    // Lifecycle updates have their own table, so a tool update for the same id does not hide them,
    // or the reverse.
    auto [it, first] = snapshots.lifecycleUpdates.try_emplace(tool.ID, digest);
    if (!first) {
      if (it->second == digest) return std::nullopt;
      it->second = digest;
    }
  }
  return update;
}

Status writeACPSessionUpdate(acpWriter& writer, std::string_view sessionID, const Json& update) {
  Json params = sessionUpdateParams(sessionID, update);
  return writer.writeNotification(kSessionUpdateMethod, &params);
}

namespace {

Json textChunkUpdate(std::string_view kind, std::string_view text) {
  Json update = Json::object();
  update["sessionUpdate"] = std::string(kind);
  update["content"] = Json{{"type", "text"}, {"text", std::string(text)}};
  return update;
}

// The largest cut at or before `at` that does not split a UTF-8 character;
// `at` itself when the bytes before it are no character (invalid text).
size_t characterCut(std::string_view text, size_t at) {
  if (at >= text.size()) return text.size();
  for (size_t back = 0; back < 4 && back < at; ++back) {
    if ((static_cast<unsigned char>(text[at - back]) & 0xC0) != 0x80) return at - back;
  }
  return at;
}

// The bytes `text` adds to a line as the value of a JSON string.
size_t encodedTextBytes(std::string_view text) { return EncodeJSON(Json(std::string(text))).size() - 2; }

}  // namespace

Status writeACPTextChunks(acpWriter& writer, std::string_view sessionID, std::string_view kind,
                          std::string_view whole) {
  // Masked whole: a cut may fall inside a credential, which each line's
  // own masking would then not see.
  const std::string masked = maskDiagnosticSecrets(std::string(whole));
  std::string_view text = masked;
  Json emptyParams = sessionUpdateParams(sessionID, textChunkUpdate(kind, ""));
  auto lineBytes = acpNotificationLineBytes(kSessionUpdateMethod, &emptyParams);
  if (!lineBytes) return Wrapped("marshal ACP notification", lineBytes.error());
  // What the text of one chunk may take; a line that is too long without
  // any text is not made longer by cutting (the session id is ours).
  const size_t room = *lineBytes < kACPNotificationLineLimitBytes ? kACPNotificationLineLimitBytes - *lineBytes : 0;
  do {
    size_t take = text.size();
    if (room > 0 && text.size() > room / 6) {
      // Escapes take up to six bytes a byte: cut at the room left and shrink
      // the cut in proportion until its encoding fits.
      take = characterCut(text, std::min(text.size(), room));
      for (size_t encoded = encodedTextBytes(text.substr(0, take)); encoded > room;
           encoded = encodedTextBytes(text.substr(0, take))) {
        size_t smaller = characterCut(text, size_t(double(take) * double(room) / double(encoded)));
        if (smaller == 0 || smaller >= take) smaller = take > 1 ? characterCut(text, take - 1) : take;
        if (smaller == 0) smaller = 1;
        if (smaller >= take) break;
        take = smaller;
      }
    }
    Json params = sessionUpdateParams(sessionID, textChunkUpdate(kind, text.substr(0, take)));
    RAVO_TRY(writer.writeNotification(kSessionUpdateMethod, &params));
    text.remove_prefix(take);
  } while (!text.empty());
  return {};
}

Json boundedACPReplacementField(const Json& value, std::string_view label) {
  // Every Json value encodes (invalid UTF-8 is replaced), so the size is
  // always that of its encoding.
  size_t bytes = EncodeJSON(value).size();
  // The encoded size includes quotes and escapes: 4095 plain letters encode to 4097 bytes and so
  // go on to the string case.
  if (bytes <= kACPReplacementFieldBytes) return value;
  // This limit applies to the string before encoding, so a cut string with many escaped characters
  // can still encode to more than 4096 bytes.
  if (value.is_string()) return truncateUTF8(value.get_ref<const std::string&>(), kACPReplacementFieldBytes);
  return acpOmittedPayloadPlaceholder(label, int64_t(bytes), kACPReplacementFieldBytes);
}

Status writeToolUpdateNotification(acpWriter& writer, std::string_view sessionID, const Json& update) {
  Json params = sessionUpdateParams(sessionID, update);
  // Uses the same encoder as the write and counts the newline, so a line of exactly the limit is
  // still sent whole.
  auto lineBytes = acpNotificationLineBytes(kSessionUpdateMethod, &params);
  if (!lineBytes) return Wrapped("marshal ACP notification", lineBytes.error());
  if (*lineBytes <= kACPNotificationLineLimitBytes) return writer.writeNotification(kSessionUpdateMethod, &params);

  // Too large for one line: the host still learns that the call exists, its
  // status, and how much was left out.
  std::string placeholder = fmt::format("[omitted large tool update: bytes={} limitBytes={}]", *lineBytes,
                                        kACPNotificationLineLimitBytes);
  auto field = [&](std::string_view key) -> Json {
    // A missing member becomes JSON null, which fits the field limit, so the three keys filled
    // through this helper are present in every replacement.
    const Json* v = member(update, key);
    return v ? *v : Json();
  };
  Json replacement = Json::object();
  replacement["sessionUpdate"] = boundedACPReplacementField(field("sessionUpdate"), "tool update sessionUpdate");
  replacement["toolCallId"] = boundedACPReplacementField(field("toolCallId"), "tool update toolCallId");
  replacement["status"] = boundedACPReplacementField(field("status"), "tool update status");
  // Both raw members and the content get the placeholder whether or not the update had them.
  replacement["rawInput"] = placeholder;
  replacement["rawOutput"] = placeholder;
  replacement["content"] = textContent(placeholder);
  if (acpToolPayloadMetaEnabled()) {
    replacement["notificationMeta"] = Json{{"omitted", true},
                                           {"reason", "acp_tool_update_too_large"},
                                           {"bytes", *lineBytes},
                                           {"limitBytes", kACPNotificationLineLimitBytes}};
  }
  if (const Json* kind = member(update, "kind"))
    replacement["kind"] = boundedACPReplacementField(*kind, "tool update kind");
  const Json* title = member(update, "title");
  // A title that is empty or not a string is dropped, whereas a kind of another type goes through
  // the bounding above.
  if (title && title->is_string() && !title->get_ref<const std::string&>().empty())
    replacement["title"] = truncateUTF8(title->get_ref<const std::string&>(), kACPReplacementFieldBytes);
  // The replacement is not measured again; the fields taken from the update have each been bounded
  // above.
  return writeACPSessionUpdate(writer, sessionID, replacement);
}

Json buildACPObservabilityUpdate(const openCodeObservabilityRecord& record) {
  Json update = Json::object();
  update["sessionUpdate"] = record.Kind;
  auto text = [&](const char* key, const std::string& value) {
    if (!value.empty()) update[key] = value;
  };
  // Zero counts as missing here, so an index of 0 is left out as well.
  auto positive = [&](const char* key, int64_t value) {
    if (value > 0) update[key] = value;
  };
  text("phase", record.Phase);
  text("status", record.Status);
  text("reason", record.Reason);
  text("provider", record.Provider);
  text("model", record.Model);
  text("errorClass", record.ErrorClass);
  positive("assistantMessageIndex", record.AssistantMessageIndex);
  positive("stepIndex", record.StepIndex);
  positive("startedAtMs", record.StartedAtMs);
  positive("endedAtMs", record.EndedAtMs);
  // A zero or negative duration is still a measurement (clock skew shows as
  // a negative one); only a missing one is left out.
  if (record.DurationMs) update["durationMs"] = *record.DurationMs;
  text("timingEvidence", record.TimingEvidence);
  positive("attempt", record.RetryAttempt);
  // Once a record has usage, all six counts are written, zeros included.
  if (record.Usage) {
    const opencode::openCodeUsage& u = *record.Usage;
    update["usage"] = Json{{"inputTokens", u.input},         {"outputTokens", u.output},
                           {"totalTokens", u.total},         {"reasoningTokens", u.reasoning},
                           {"cacheReadTokens", u.cacheRead}, {"cacheWriteTokens", u.cacheWrite}};
  }
  return update;
}

Status writeObservabilityNotification(acpWriter* writer, std::string_view sessionID,
                                      const openCodeObservabilityRecord& record) {
  // Having no writer counts as success, so callers need not test for one.
  if (!writer) return {};
  return writeACPSessionUpdate(*writer, sessionID, buildACPObservabilityUpdate(record));
}

}  // namespace ravo::agent
