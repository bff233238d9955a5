// Records read from and written as JSON text, for answers that carry opaque
// values (kept as compact text, numbers digit for digit) beside typed
// fields. Decoding follows the rules of JsonObjectReader: a missing member or
// null leaves the field untouched, a value of another type is an error
// naming the field, the last of repeated members wins.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json_raw.h"

namespace ravo::client {

class RawObjectReader {
 public:
  // Validates `text` as one JSON value (within the core's nesting limit); it
  // must be an object, or null, which reads as empty. The reader points
  // into `text`.
  static Result<RawObjectReader> Parse(std::string_view text, std::string_view typeName);

  // The raw member, or nothing when absent or null.
  std::optional<std::string_view> Member(std::string_view key) const;
  // The raw member, null included, or nothing when absent.
  std::optional<std::string_view> Present(std::string_view key) const;

  Status String(std::string_view key, std::string& out) const;
  Status OptionalString(std::string_view key, std::optional<std::string>& out) const;
  Status Bool(std::string_view key, bool& out) const;
  Status OptionalBool(std::string_view key, std::optional<bool>& out) const;
  Status Int64(std::string_view key, int64_t& out) const;
  Status OptionalInt64(std::string_view key, std::optional<int64_t>& out) const;
  // An array member: its elements' raw text (nothing when absent or null).
  Status Array(std::string_view key, std::optional<std::vector<std::string_view>>& out) const;

  Error TypeError(std::string_view key, std::string_view raw, std::string_view want) const;

 private:
  RawObjectReader(std::vector<RawJSONMember> members, std::string typeName)
      : members_(std::move(members)), type_(std::move(typeName)) {}
  std::vector<RawJSONMember> members_;
  std::string type_;
};

// Error of a value that is not the object a record needs.
Error RawRecordTypeError(std::string_view raw, std::string_view typeName);

// Builds one JSON object as compact text with the output escapes of
// EncodeJSON, members in the order they are added.
class JsonTextObject {
 public:
  JsonTextObject& String(std::string_view key, std::string_view value);
  JsonTextObject& OptionalString(std::string_view key, const std::optional<std::string>& value);  // null when absent
  JsonTextObject& Int(std::string_view key, int64_t value);
  JsonTextObject& OptionalInt(std::string_view key, const std::optional<int64_t>& value);  // null when absent
  JsonTextObject& Bool(std::string_view key, bool value);
  JsonTextObject& Null(std::string_view key);
  // `json` must already be compact JSON text.
  JsonTextObject& Raw(std::string_view key, std::string_view json);
  std::string Done();

 private:
  void Key(std::string_view key);
  std::string text_ = "{";
};

// `s` as a JSON string with the output escapes.
void AppendJSONString(std::string& out, std::string_view s);

}  // namespace ravo::client
