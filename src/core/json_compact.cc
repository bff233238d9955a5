#include "core/json_compact.h"

#include <cstdint>

namespace ravo {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

uint32_t Hex4(std::string_view s, size_t i) {
  uint32_t v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    char c = s[k];
    v = v * 16 + uint32_t(c >= '0' && c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

void AppendUnicodeEscape(std::string& out, uint32_t cp) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHexDigits[(cp >> shift) & 0xF];
}

// One decoded code point, escaped as EncodeJSON escapes it.
void AppendCodePoint(std::string& out, uint32_t cp) {
  switch (cp) {
    case '\b': out += "\\b"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '<':
    case '>':
    case '&':
    case 0x2028:
    case 0x2029: AppendUnicodeEscape(out, cp); return;
    default: break;
  }
  if (cp < 0x20) {
    AppendUnicodeEscape(out, cp);
  } else if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

// Re-encodes the string token that opens at raw[i]; returns the position
// after its closing quote. Runs of plain bytes are copied whole.
size_t AppendString(std::string& out, std::string_view raw, size_t i) {
  out += '"';
  ++i;
  for (;;) {
    size_t start = i;
    while (i < raw.size()) {
      char c = raw[i];
      if (c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c == '\xE2') break;
      ++i;
    }
    out.append(raw.data() + start, i - start);
    if (i >= raw.size()) return i;  // not reached for validated input
    char c = raw[i];
    if (c == '"') {
      out += '"';
      return i + 1;
    }
    if (c == '\xE2') {
      // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
      if (i + 2 < raw.size() && raw[i + 1] == '\x80' && (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
        AppendUnicodeEscape(out, raw[i + 2] == '\xA8' ? 0x2028 : 0x2029);
        i += 3;
      } else {
        out += c;
        ++i;
      }
      continue;
    }
    if (c != '\\') {
      AppendCodePoint(out, uint32_t(c));
      ++i;
      continue;
    }
    char e = i + 1 < raw.size() ? raw[i + 1] : '\0';
    if (e != 'u') {
      // \" \\ \b \f \n \r \t are already what EncodeJSON writes; \/ is a plain slash.
      if (e == '/')
        out += '/';
      else
        out.append(raw.data() + i, 2);
      i += 2;
      continue;
    }
    uint32_t cp = Hex4(raw, i + 2);
    i += 6;
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 6 <= raw.size() && raw[i] == '\\' && raw[i + 1] == 'u') {
      uint32_t lo = Hex4(raw, i + 2);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        i += 6;
      }
    }
    // A lone surrogate decodes as U+FFFD, as everywhere else in the core.
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
    AppendCodePoint(out, cp);
  }
}

}  // namespace

void AppendCompactJSON(std::string& out, std::string_view raw) {
  size_t i = 0;
  while (i < raw.size()) {
    char c = raw[i];
    if (IsSpace(c)) {
      ++i;
    } else if (c == '"') {
      i = AppendString(out, raw, i);
    } else {
      // Brackets, separators, numbers and literals are copied as they are.
      size_t start = i;
      while (i < raw.size() && !IsSpace(raw[i]) && raw[i] != '"') ++i;
      out.append(raw.data() + start, i - start);
    }
  }
}

size_t CompactJSONSizeBound(std::string_view raw) {
  // Only "<", ">" and "&" (1 byte to 6) and U+2028/U+2029 (3 to 6) grow;
  // every escape of the input is written in as many bytes or fewer.
  size_t grows = 0;
  for (char c : raw) grows += c == '<' || c == '>' || c == '&' ? 5 : c == '\xE2' ? 3 : 0;
  return raw.size() + grows;
}

Result<std::string> CompactJSON(std::string_view text, size_t maxNesting) {
  RAVO_TRY(ValidateJSON(text, maxNesting));
  std::string out;
  out.reserve(CompactJSONSizeBound(text));
  AppendCompactJSON(out, text);
  return out;
}

std::string_view RawJSONTypeName(std::string_view raw) {
  if (raw.empty()) return "null";
  switch (raw.front()) {
    case '{': return "object";
    case '[': return "array";
    case '"': return "string";
    case 't':
    case 'f': return "bool";
    case 'n': return "null";
    default: return "number";
  }
}

}  // namespace ravo
