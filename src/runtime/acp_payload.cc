#include "runtime/acp_payload.h"

#include <algorithm>

#include "core/env.h"
#include "core/json_raw.h"
#include "core/sha256.h"
#include "runtime/diagnostic_redaction.h"

namespace ravo::agent {
namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

std::string jsonKindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    case Json::value_t::string: return "string";
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    default: return "unknown";
  }
}

std::string payloadLabel(std::string_view label) { return label.empty() ? "tool payload" : std::string(label); }

}  // namespace

std::string truncateUTF8(std::string_view text, int64_t maxBytes) {
  if (maxBytes <= 0) return "";
  size_t limit = size_t(maxBytes);
  if (text.size() <= limit && ValidUTF8Prefix(text) == text.size()) return std::string(text);
  std::string out;
  out.reserve(std::min(text.size(), limit) + 4);
  bool inInvalidRun = false;
  // Only as much as decides the cut is converted.
  for (size_t i = 0; i < text.size() && out.size() <= limit;) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t n = c < 0x80 ? 1 : UTF8SequenceLength(text, i);
    if (n == 0) {
      if (!inInvalidRun) out += kReplacementCharacter;
      inInvalidRun = true;
      ++i;
      continue;
    }
    out.append(text.substr(i, n));
    inInvalidRun = false;
    i += n;
  }
  if (out.size() > limit) {
    size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
    // A cut inside a credential would leave its start, which no masking of
    // the whole value finds.
    out.resize(out.size() - trailingSecretPrefixBytes(out));
  }
  return out;
}

std::string acpOmittedPayloadPlaceholder(std::string_view label, int64_t bytes, int64_t limitBytes) {
  return fmt::format("[omitted large {}: bytes={} limitBytes={}]", payloadLabel(label), bytes, limitBytes);
}

bool acpToolPayloadMetaEnabled() { return Getenv("RAVO_ACP_TOOL_PAYLOAD_META") == "1"; }

Json encodeACPPayloadMeta(const acpPayloadMeta& meta) {
  Json out = Json::object();
  out["omitted"] = meta.omitted;
  out["reason"] = meta.reason;
  out["bytes"] = meta.bytes;
  out["limitBytes"] = meta.limitBytes;
  if (!meta.preview.empty()) out["preview"] = meta.preview;
  if (!meta.topLevelKeys.empty()) out["topLevelKeys"] = meta.topLevelKeys;
  if (!meta.largeFields.empty()) {
    Json fields = Json::array();
    for (const acpLargeField& f : meta.largeFields) {
      Json field = Json::object();
      field["path"] = f.path;
      field["type"] = f.type;
      field["bytes"] = f.bytes;
      fields.push_back(std::move(field));
    }
    out["largeFields"] = std::move(fields);
  }
  return out;
}

acpBoundPayload boundACPToolPayload(const Json& value, std::string_view label) {
  // Every Json value encodes (invalid UTF-8 in strings is replaced), so
  // there is no plain-text fallback to take.
  std::string encoded = EncodeJSON(value);
  acpBoundPayload bound;
  bound.digest = SHA256(encoded);
  if (encoded.size() <= kACPToolPayloadLimitBytes) {
    bound.value = value;
    return bound;
  }

  acpPayloadMeta meta;
  meta.omitted = true;
  meta.reason = "payload_too_large";
  meta.bytes = int64_t(encoded.size());
  meta.limitBytes = kACPToolPayloadLimitBytes;
  meta.preview = value.is_string() ? truncateUTF8(value.get_ref<const std::string&>(), kACPPreviewBytes)
                                   : truncateUTF8(encoded, kACPPreviewBytes);
  if (value.is_object()) {
    // Members are walked in sorted order through pointers: looking keys up
    // in an ordered_json is linear, so a payload of many small members
    // would take quadratic time.
    std::vector<std::pair<const std::string*, const Json*>> members;
    members.reserve(value.size());
    for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(&it.key(), &it.value());
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
    meta.topLevelKeys.reserve(members.size());
    for (const auto& [key, member] : members) {
      meta.topLevelKeys.push_back(*key);
      size_t bytes = EncodeJSON(*member).size();
      if (bytes > kACPToolPayloadLimitBytes) meta.largeFields.push_back({*key, jsonKindName(*member), int64_t(bytes)});
    }
  }

  bound.value = acpOmittedPayloadPlaceholder(label, meta.bytes);
  if (!meta.largeFields.empty()) {
    // Keep the payload's shape: only the fields too large on their own go.
    // Each alone is over the limit, so there are at most a few of them.
    Json copy = value;
    std::string fieldLabel = payloadLabel(label) + " field";
    for (const acpLargeField& f : meta.largeFields) copy[f.path] = acpOmittedPayloadPlaceholder(fieldLabel, f.bytes);
    if (EncodeJSON(copy).size() <= kACPToolPayloadLimitBytes) bound.value = std::move(copy);
  }
  bound.preview = meta.preview;
  bound.omitted = true;
  bound.meta = std::move(meta);
  return bound;
}

}  // namespace ravo::agent
