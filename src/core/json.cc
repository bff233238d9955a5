#include "core/json.h"

namespace ravo {
namespace {

// Escapes characters that are unsafe when JSON is embedded in HTML. They can
// only occur inside strings, so a byte-level pass over the encoded text is safe.
std::string EscapeHTML(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < in.size() && in[i + 1] == '\x80' &&
               (in[i + 2] == '\xA8' || in[i + 2] == '\xA9')) {
      out += in[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string EncodeJSON(const Json& value) {
  return EscapeHTML(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::string EncodeJSONIndented(const Json& value) {
  return EscapeHTML(value.dump(2, ' ', false, Json::error_handler_t::replace));
}

namespace {

// Rejects what the parser below must never see: nesting past the limit (the
// tree it builds is walked recursively when it is copied, compared or
// encoded) and NUL bytes, which it would take for the end of the input and so
// accept a document followed by anything. One linear pass, so a huge run of
// brackets fails at once instead of being built first.
Status CheckJSONShape(std::string_view text) {
  size_t depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\0') return Failf("invalid JSON at offset {}", i + 1);
    if (inString) {
      if (c == '\\')
        ++i;  // skips the escaped character, which may be a quote
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJSONDepth) return Failf("invalid JSON at offset {}: exceeded max depth", i + 1);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return {};
}

}  // namespace

Result<Json> ParseJSON(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  if (i == text.size()) return Fail("unexpected end of JSON input");
  if (auto s = CheckJSONShape(text); !s) return Unexpected(s.error());
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    // `byte` counts the character that failed, the end of input included.
    if (e.byte > text.size()) return Fail("unexpected end of JSON input");
    return Failf("invalid JSON at offset {}", e.byte);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

std::string JsonTypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::null: return "null";
    default: return "number";
  }
}

Result<JsonObjectReader> JsonObjectReader::Open(const Json& value, std::string_view typeName) {
  if (value.is_null()) {
    static const Json* empty = new Json(Json::object());  // immortal, like all shared statics
    return JsonObjectReader(empty, std::string(typeName));
  }
  if (!value.is_object())
    return Failf("json: cannot unmarshal {} into value of type {}", JsonTypeName(value), typeName);
  return JsonObjectReader(&value, std::string(typeName));
}

Error JsonObjectReader::TypeError(const char* key, const Json& v, std::string_view want) const {
  return Error(fmt::format("json: cannot unmarshal {} into field {}.{} of type {}", JsonTypeName(v), type_, key,
                           want));
}

const Json* JsonObjectReader::Member(const char* key) const {
  auto it = obj_->find(key);
  if (it == obj_->end() || it->is_null()) return nullptr;
  return &*it;
}

Status JsonObjectReader::String(const char* key, std::string& out) const {
  const Json* v = Member(key);
  if (!v) return {};
  if (!v->is_string()) return Unexpected(TypeError(key, *v, "string"));
  out = v->get<std::string>();
  return {};
}

Status JsonObjectReader::OptionalString(const char* key, std::optional<std::string>& out) const {
  const Json* v = Member(key);
  if (!v) return {};
  if (!v->is_string()) return Unexpected(TypeError(key, *v, "string"));
  out = v->get<std::string>();
  return {};
}

Status JsonObjectReader::Bool(const char* key, bool& out) const {
  const Json* v = Member(key);
  if (!v) return {};
  if (!v->is_boolean()) return Unexpected(TypeError(key, *v, "bool"));
  out = v->get<bool>();
  return {};
}

Status JsonObjectReader::Int64(const char* key, int64_t& out) const {
  const Json* v = Member(key);
  if (!v) return {};
  if (v->is_number_integer()) {
    if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX))
      return Unexpected(TypeError(key, *v, "int"));
    out = v->get<int64_t>();
    return {};
  }
  return Unexpected(TypeError(key, *v, "int"));
}

}  // namespace ravo
