// JSON encoding rules shared by every output and file: compact single-line
// output with "<", ">" and "&" escaped, two-space indented form for files,
// records in declaration order (ordered_json), maps sorted by key (std::map
// iteration order). Decoding ignores unknown keys and rejects wrong types.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace ravo {

using Json = nlohmann::ordered_json;

std::string EncodeJSON(const Json& value);          // compact, no newline
std::string EncodeJSONIndented(const Json& value);  // two-space indent, no newline

// Deepest nesting of arrays and objects accepted from outside.
inline constexpr size_t kMaxJSONDepth = 10000;

// Parses a whole document; errors read like "unexpected end of JSON input".
// Anything but white space after the value is an error, and so is nesting
// deeper than kMaxJSONDepth. The escape of an unpaired surrogate (half of a
// character cut off by the sender) reads as U+FFFD.
Result<Json> ParseJSON(std::string_view text);

// Field readers with the decoding rules above: a missing key or null leaves
// `out` untouched; a value of another type is an error naming the field.
class JsonObjectReader {
 public:
  // Fails unless `value` is an object (or null, which reads as empty).
  static Result<JsonObjectReader> Open(const Json& value, std::string_view typeName);

  Status String(const char* key, std::string& out) const;
  Status OptionalString(const char* key, std::optional<std::string>& out) const;
  Status Bool(const char* key, bool& out) const;
  Status Int64(const char* key, int64_t& out) const;
  // The raw member, or nullptr when absent or null.
  const Json* Member(const char* key) const;
  // The array member `key`, each element decoded by `decode` (a function of
  // `const Json&` returning Result<T>); absent or null gives an empty list.
  template <class T, class Decode>
  Result<std::vector<T>> Array(const char* key, Decode decode) const {
    std::vector<T> out;
    const Json* v = Member(key);
    if (!v) return out;
    if (!v->is_array()) return Unexpected(TypeError(key, *v, "array"));
    out.reserve(v->size());
    for (const Json& item : *v) {
      RAVO_ASSIGN_OR_RETURN(T decoded, decode(item));
      out.push_back(std::move(decoded));
    }
    return out;
  }

 private:
  JsonObjectReader(const Json* obj, std::string typeName) : obj_(obj), type_(std::move(typeName)) {}
  Error TypeError(const char* key, const Json& v, std::string_view want) const;
  const Json* obj_;
  std::string type_;
};

std::string JsonTypeName(const Json& v);

}  // namespace ravo
