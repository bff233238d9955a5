// The session/update notifications of a prompt turn that come from tool
// calls and model-step lifecycles: ACP "tool_call" / "tool_call_update",
// our own "tool_execution_lifecycle", and observability records. Tool
// payloads are bounded, and an update identical to the last one sent for the
// same tool call is dropped, so streaming progress costs the host one line
// per real change.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "agent/acp_stdio.h"
#include "core/error.h"
#include "core/json.h"
#include "opencode/opencode_event_types.h"

namespace ravo::agent {

using acpUpdateDigest = std::array<uint8_t, 32>;

// What was last sent per tool call id during one turn. Owned by the turn's
// stream task, so it needs no lock.
struct acpToolUpdateSnapshots {
  std::unordered_map<std::string, acpUpdateDigest> toolUpdates;
  std::unordered_map<std::string, acpUpdateDigest> lifecycleUpdates;
};

// Tool call ids longer than this get no lifecycle updates.
inline constexpr size_t kACPLifecycleToolCallIDMaxBytes = 512;
// Fields of a replacement tool update are cut to this.
inline constexpr size_t kACPReplacementFieldBytes = 4096;

struct acpToolUpdateSnapshot {
  Json update;            // the `update` object of the notification
  acpUpdateDigest digest;  // identifies the event's content, whatever the bounding did
};

// The tool update of one event, its payloads bounded, with the digest that
// recognises a repeat. `sessionUpdate` follows the event's own Update flag.
acpToolUpdateSnapshot buildACPToolUpdateSnapshot(const opencode::openCodeMappedToolEvent& tool);

// The update to send for the event, or none when it repeats the last one
// sent for its id. For a non-empty id the table decides between "tool_call"
// (first update of the id) and "tool_call_update".
std::optional<Json> nextACPToolUpdate(const opencode::openCodeMappedToolEvent& tool,
                                      acpToolUpdateSnapshots& snapshots);

// The "tool_execution_lifecycle" update of the event, or none when it has no
// lifecycle, its id is over 512 bytes, or it repeats the last one sent.
std::optional<Json> nextACPToolLifecycleUpdate(const opencode::openCodeMappedToolEvent& tool,
                                               acpToolUpdateSnapshots& snapshots);

// Writes "session/update" with {"sessionId", "update"}.
Status writeACPSessionUpdate(acpWriter& writer, std::string_view sessionID, const Json& update);

// Writes `text` as "agent_message_chunk" or "agent_thought_chunk" updates
// (`kind`): one update, or, when its line would exceed 1 MiB, as many as
// keep every line within it, cut between characters. A model may send one
// delta of many megabytes; a host reads lines of bounded size, as we do.
Status writeACPTextChunks(acpWriter& writer, std::string_view sessionID, std::string_view kind,
                          std::string_view text);

// Writes a tool update, or, when its line would exceed 1 MiB, a small
// replacement that keeps its identity and says how large it was.
Status writeToolUpdateNotification(acpWriter& writer, std::string_view sessionID, const Json& update);

// A field of the replacement update: kept when it encodes to at most 4096
// bytes, a longer string cut to 4096 bytes, anything else a placeholder
// naming `label`.
Json boundedACPReplacementField(const Json& value, std::string_view label);

// The observability update of a record; members without a value are left
// out (the duration is kept whenever the record has one, even 0).
Json buildACPObservabilityUpdate(const opencode::openCodeObservabilityRecord& record);

// Writes the record's update; does nothing without a writer.
Status writeObservabilityNotification(acpWriter* writer, std::string_view sessionID,
                                      const opencode::openCodeObservabilityRecord& record);

}  // namespace ravo::agent
