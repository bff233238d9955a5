#include "core/json.h"

#include <deque>
#include <memory>
#include <unordered_set>
#include <vector>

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

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The UTF-16 code unit of the escape "\uXXXX" starting at text[at], or -1.
int escapedCodeUnit(std::string_view text, size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int unit = 0;
  for (size_t k = at + 2; k < at + 6; ++k) {
    char c = text[k];
    if (!isHexDigit(c)) return -1;
    unit = unit * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return unit;
}

bool isHighSurrogate(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Rejects what the parser below must never see: nesting past the limit (the
// tree it builds is walked recursively when it is copied, compared or
// encoded) and NUL bytes, which it would take for the end of the input and so
// accept a document followed by anything. One linear pass, so a huge run of
// brackets fails at once instead of being built first.
//
// It also finds the escapes of unpaired surrogates, which the parser refuses
// but which senders write when they cut a string between the two halves of
// a character: their offsets go to `loneSurrogates`, to be read as U+FFFD,
// as other JSON decoders read them.
Status CheckJSONShape(std::string_view text, std::vector<size_t>& loneSurrogates) {
  size_t depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\0') return Failf("invalid JSON at offset {}", i + 1);
    if (inString) {
      if (c == '\\') {
        int unit = escapedCodeUnit(text, i);
        if (isHighSurrogate(unit) && isLowSurrogate(escapedCodeUnit(text, i + 6))) {
          i += 11;  // the whole pair
        } else if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
          loneSurrogates.push_back(i);
          i += 5;
        } else {
          ++i;  // skips the escaped character, which may be a quote
        }
      } else if (c == '"') {
        inString = false;
      }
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

// Builds the document from the parser's events. nlohmann's own builder adds
// each member through ordered_map::operator[], which searches the members
// for the key first, so an object of n members took O(n^2) (and each growth
// of the member vector deep-copied the values, its keys being const). Here
// an open object collects its members in a vector of its own, finds a
// repeated key by a scan while it is small and through an index of member
// positions once it is not, and hands them over when it closes. A repeated
// key keeps its first position and takes the last value, as nlohmann's
// builder does.
class jsonDocumentBuilder {
 public:
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit jsonDocumentBuilder(size_t textSize) : textSize_(textSize) {}

  Json& root() { return root_; }
  const std::optional<Error>& error() const { return error_; }

  bool null() { return value(Json(nullptr)); }
  bool boolean(bool v) { return value(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return value(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return value(Json(v)); }
  bool number_float(Json::number_float_t v, const string_t&) { return value(Json(v)); }
  // The lexer clears its buffer before the next token, so the text can be taken.
  bool string(string_t& v) { return value(Json(std::move(v))); }
  bool binary(binary_t& v) { return value(Json(std::move(v))); }

  bool start_object(std::size_t) {
    frames_.emplace_back(place(Json::object()));
    return true;
  }
  bool start_array(std::size_t) {
    frames_.emplace_back(place(Json::array()));
    return true;
  }
  bool end_object() {
    frame& top = frames_.back();
    auto& object = static_cast<std::vector<std::pair<const std::string, Json>>&>(
        top.container->get_ref<Json::object_t&>());
    object.reserve(top.collected.size());
    for (auto& [key, value] : top.collected) object.emplace_back(std::move(key), std::move(value));
    frames_.pop_back();
    return true;
  }
  bool end_array() {
    frames_.pop_back();
    return true;
  }

  bool key(string_t& k) {
    frame& top = frames_.back();
    members& list = top.collected;
    if (!top.index) {
      for (auto& member : list) {
        if (member.first == k) {
          top.slot = &member.second;
          return true;
        }
      }
      list.emplace_back(std::move(k), nullptr);
      top.slot = &list.back().second;
      if (list.size() > kScannedMembers) {
        top.index = std::make_unique<memberIndex>(list.size() * 2, memberHash{&list}, memberEqual{&list});
        for (size_t i = 0; i < list.size(); ++i) top.index->insert(i);
      }
      return true;
    }
    // The new member goes in first so the index can hash and compare it;
    // when its key is already there, it goes again.
    list.emplace_back(std::move(k), nullptr);
    auto [at, added] = top.index->insert(list.size() - 1);
    if (!added) list.pop_back();
    top.slot = &list[*at].second;
    return true;
  }

  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    error_ = parseFailure(e);
    return false;
  }

 private:
  using members = std::vector<std::pair<std::string, Json>>;
  static constexpr size_t kScannedMembers = 16;

  // The index holds member positions; hashing and comparing look the keys up.
  struct memberHash {
    const members* list;
    size_t operator()(size_t i) const { return std::hash<std::string>{}((*list)[i].first); }
  };
  struct memberEqual {
    const members* list;
    bool operator()(size_t a, size_t b) const { return (*list)[a].first == (*list)[b].first; }
  };
  using memberIndex = std::unordered_set<size_t, memberHash, memberEqual>;

  // An open object or array. Only the innermost one grows, so the places
  // its parents handed out stay valid while it is open.
  struct frame {
    explicit frame(Json* c) : container(c) {}
    Json* container;
    members collected;     // objects: the members until the object closes
    Json* slot = nullptr;  // objects: the value of the key just read
    std::unique_ptr<memberIndex> index;
  };

  bool value(Json v) {
    place(std::move(v));
    return true;
  }

  // Puts a value where the document expects the next one; returns its place.
  Json* place(Json v) {
    if (frames_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    frame& top = frames_.back();
    if (top.container->is_array()) {
      auto& items = top.container->get_ref<Json::array_t&>();
      items.push_back(std::move(v));
      return &items.back();
    }
    *top.slot = std::move(v);
    return top.slot;
  }

  Error parseFailure(const nlohmann::detail::exception& e) const {
    if (const auto* syntax = dynamic_cast<const nlohmann::detail::parse_error*>(&e)) {
      // `byte` counts the character that failed, the end of input included.
      if (syntax->byte > textSize_) return Error("unexpected end of JSON input");
      return Error(fmt::format("invalid JSON at offset {}", syntax->byte));
    }
    return Error(e.what());
  }

  size_t textSize_;
  Json root_;
  // A deque: opening a container must not move its parents, whose member
  // indexes point at their member vectors.
  std::deque<frame> frames_;
  std::optional<Error> error_;
};

}  // namespace

Result<Json> ParseJSON(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  if (i == text.size()) return Fail("unexpected end of JSON input");
  std::vector<size_t> loneSurrogates;
  if (auto s = CheckJSONShape(text, loneSurrogates); !s) return Unexpected(s.error());
  // "\ufffd" is as long as the escape it replaces: offsets in errors still hold.
  std::string patched;
  if (!loneSurrogates.empty()) {
    patched.assign(text);
    for (size_t at : loneSurrogates) patched.replace(at, 6, "\\ufffd");
    text = patched;
  }
  jsonDocumentBuilder builder(text.size());
  try {
    if (Json::sax_parse(text.begin(), text.end(), &builder)) return std::move(builder.root());
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  if (builder.error()) return Unexpected(*builder.error());
  return Fail("unexpected end of JSON input");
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

Status JsonObjectReader::OptionalBool(const char* key, std::optional<bool>& out) const {
  if (!Member(key)) return {};
  bool value = false;
  RAVO_TRY(Bool(key, value));
  out = value;
  return {};
}

Status JsonObjectReader::OptionalInt64(const char* key, std::optional<int64_t>& out) const {
  if (!Member(key)) return {};
  int64_t value = 0;
  RAVO_TRY(Int64(key, value));
  out = value;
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
