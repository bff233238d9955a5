/*
 * Reads JSON objects as slices of their own text and writes objects by appending text, so an
 * opaque value can pass through unchanged. Parse splits the object once, and the typed readers
 * look their members up through Member, or a caller uses Present to tell null from absence.
 * Readers hold views, so the text given to Parse must outlive the reader and the views taken from
 * it. JsonTextObject appends members in call order until Done closes the object.
 */
#include "client/raw_record.h"

#include <charconv>

#include "core/json.h"
#include "core/json_compact.h"

namespace ravo::client {

Error RawRecordTypeError(std::string_view raw, std::string_view typeName) {
  return Error(fmt::format("json: cannot unmarshal {} into value of type {}", RawJSONTypeName(raw), typeName));
}

Result<RawObjectReader> RawObjectReader::Parse(std::string_view text, std::string_view typeName) {
  size_t start = text.find_first_not_of(" \t\r\n");
  // Text opening with a brace goes to the splitter alone; anything else is validated below first,
  // so malformed text gives a syntax error and not a type error.
  if (start != std::string_view::npos && text[start] == '{') {
    RAVO_ASSIGN_OR_RETURN(auto members, SplitRawJSONObject(text));
    return RawObjectReader(std::move(members), std::string(typeName));
  }
  RAVO_TRY(ValidateJSON(text));
  // Blank text leaves start at npos, for which substr would throw. It is no JSON value, so the
  // validation has to come before this line.
  std::string_view value = text.substr(start);
  // In validated text, a value that begins with null can only be null itself, perhaps with
  // trailing whitespace.
  if (value.starts_with("null")) return RawObjectReader({}, std::string(typeName));
  return Unexpected(RawRecordTypeError(value, typeName));
}

std::optional<std::string_view> RawObjectReader::Present(std::string_view key) const {
  // Walks backwards, so in {"a":1,"a":2} the value of a is 2.
  for (auto it = members_.rbegin(); it != members_.rend(); ++it)
    if (it->key == key) return it->value;
  return std::nullopt;
}

std::optional<std::string_view> RawObjectReader::Member(std::string_view key) const {
  auto v = Present(key);
  // Applies to the last occurrence: {"a":1,"a":null} reads as absent. The comparison is exact and
  // relies on values split without surrounding whitespace.
  if (!v || *v == "null") return std::nullopt;
  return v;
}

Error RawObjectReader::TypeError(std::string_view key, std::string_view raw, std::string_view want) const {
  return Error(fmt::format("json: cannot unmarshal {} into field {}.{} of type {}", RawJSONTypeName(raw), type_, key,
                           want));
}

Status RawObjectReader::String(std::string_view key, std::string& out) const {
  auto v = Member(key);
  if (!v) return {};
  if (!v->starts_with('"')) return Unexpected(TypeError(key, *v, "string"));
  out = DecodeRawJSONString(*v);
  return {};
}

Status RawObjectReader::OptionalString(std::string_view key, std::optional<std::string>& out) const {
  // String succeeds on an absent member without touching its output, so without this test absence
  // would turn into an empty string.
  if (!Member(key)) return {};
  std::string value;
  RAVO_TRY(String(key, value));
  out = std::move(value);
  return {};
}

Status RawObjectReader::Bool(std::string_view key, bool& out) const {
  auto v = Member(key);
  if (!v) return {};
  if (*v != "true" && *v != "false") return Unexpected(TypeError(key, *v, "bool"));
  out = *v == "true";
  return {};
}

Status RawObjectReader::OptionalBool(std::string_view key, std::optional<bool>& out) const {
  if (!Member(key)) return {};
  bool value = false;
  RAVO_TRY(Bool(key, value));
  out = value;
  return {};
}

Status RawObjectReader::Int64(std::string_view key, int64_t& out) const {
  auto v = Member(key);
  if (!v) return {};
  // Only an integer token in range: no fraction, no exponent, no rounding.
  int64_t value = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), value);
  // from_chars stops at the first character it cannot use, so 1.0 and 1e3 leave a tail, and
  // 9223372036854775808 is out of range; each is a type error, and out keeps its old value.
  if (ec != std::errc() || end != v->data() + v->size()) return Unexpected(TypeError(key, *v, "int"));
  out = value;
  return {};
}

Status RawObjectReader::OptionalInt64(std::string_view key, std::optional<int64_t>& out) const {
  if (!Member(key)) return {};
  int64_t value = 0;
  RAVO_TRY(Int64(key, value));
  out = value;
  return {};
}

Status RawObjectReader::Array(std::string_view key, std::optional<std::vector<std::string_view>>& out) const {
  auto v = Member(key);
  if (!v) return {};
  if (!v->starts_with('[')) return Unexpected(TypeError(key, *v, "array"));
  RAVO_ASSIGN_OR_RETURN(out, SplitRawJSONArray(*v));
  return {};
}

void AppendJSONString(std::string& out, std::string_view s) { out += EncodeJSON(Json(std::string(s))); }

void JsonTextObject::Key(std::string_view key) {
  // The text starts as a lone brace, so a length above 1 means a member is already there and a
  // comma is due.
  if (text_.size() > 1) text_ += ',';
  AppendJSONString(text_, key);
  text_ += ':';
}

JsonTextObject& JsonTextObject::String(std::string_view key, std::string_view value) {
  Key(key);
  AppendJSONString(text_, value);
  return *this;
}

JsonTextObject& JsonTextObject::OptionalString(std::string_view key, const std::optional<std::string>& value) {
  return value ? String(key, *value) : Null(key);
}

JsonTextObject& JsonTextObject::Int(std::string_view key, int64_t value) {
  Key(key);
  text_ += std::to_string(value);
  return *this;
}

JsonTextObject& JsonTextObject::OptionalInt(std::string_view key, const std::optional<int64_t>& value) {
  return value ? Int(key, *value) : Null(key);
}

JsonTextObject& JsonTextObject::Bool(std::string_view key, bool value) {
  Key(key);
  text_ += value ? "true" : "false";
  return *this;
}

JsonTextObject& JsonTextObject::Null(std::string_view key) {
  Key(key);
  text_ += "null";
  return *this;
}

JsonTextObject& JsonTextObject::Raw(std::string_view key, std::string_view json) {
  Key(key);
  text_ += json;
  return *this;
}

std::string JsonTextObject::Done() {
  text_ += '}';
  // Moves the text out, so the builder is spent after this call.
  return std::move(text_);
}

}  // namespace ravo::client
