// Bounds on tool inputs and outputs sent to the host: a payload over 256 KiB
// is replaced by a placeholder (or a copy with only its large fields
// replaced) plus a short preview, and its digest lets repeated updates be
// recognised without keeping the payload.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace ravo::agent {

inline constexpr size_t kACPToolPayloadLimitBytes = 262144;
inline constexpr size_t kACPPreviewBytes = 4096;
inline constexpr size_t kACPNotificationLineLimitBytes = 1048576;

struct acpLargeField {
  std::string path;  // the top-level key
  std::string type;  // "null", "bool", "number", "string", "object", "array" or "unknown"
  int64_t bytes = 0;
};

struct acpPayloadMeta {
  bool omitted = false;
  std::string reason;
  int64_t bytes = 0;
  int64_t limitBytes = 0;
  std::string preview;
  std::vector<std::string> topLevelKeys;
  std::vector<acpLargeField> largeFields;
};

// The record as the host receives it; empty members are left out.
Json encodeACPPayloadMeta(const acpPayloadMeta& meta);

struct acpBoundPayload {
  Json value;  // what is sent in place of the payload
  std::optional<acpPayloadMeta> meta;
  std::string preview;
  bool omitted = false;
  std::array<uint8_t, 32> digest{};  // SHA-256 of the whole encoded payload
};

// `label` names the payload in placeholders; empty means "tool payload".
acpBoundPayload boundACPToolPayload(const Json& value, std::string_view label);

// "[omitted large <label>: bytes=<n> limitBytes=<limit>]"
std::string acpOmittedPayloadPlaceholder(std::string_view label, int64_t bytes,
                                         int64_t limitBytes = kACPToolPayloadLimitBytes);

// Whether tool updates carry payload metadata: RAVO_ACP_TOOL_PAYLOAD_META is
// exactly "1".
bool acpToolPayloadMetaEnabled();

// `text` with every run of invalid UTF-8 replaced by U+FFFD, cut to at most
// `maxBytes` without splitting a character or leaving the start of a
// registered credential at the end.
std::string truncateUTF8(std::string_view text, int64_t maxBytes);

}  // namespace ravo::agent
