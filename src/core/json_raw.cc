#include "core/json_raw.h"

#include <cstring>

namespace ravo {

// The lead byte fixes the length, and for some leads it also narrows the range of the second byte.
// The pair C3 A9 gives 2, while C0 80 gives 0 because leads below C2 could only encode ASCII in
// overlong form.
size_t UTF8SequenceLength(std::string_view s, size_t i) {
  // A position past the end reads as 0x100, which lies outside every range tested below, so a
  // truncated sequence fails without separate length checks.
  auto byte = [&](size_t k) -> unsigned { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0x100; };
  unsigned b0 = byte(i);
  if (b0 < 0x80) return 1;
  auto cont = [&](size_t k) { return byte(k) >= 0x80 && byte(k) <= 0xBF; };
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    unsigned b1 = byte(i + 1);
    unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;  // no overlongs, no surrogates
    return b1 >= lo && b1 <= hi && cont(i + 2) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    unsigned b1 = byte(i + 1);
    unsigned lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;  // no overlongs, nothing past U+10FFFF
    return b1 >= lo && b1 <= hi && cont(i + 2) && cont(i + 3) ? 4 : 0;
  }
  return 0;
}

void AppendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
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

size_t ValidUTF8Prefix(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t n = UTF8SequenceLength(s, i);
    if (n == 0) return i;
    i += n;
  }
  return i;
}

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Errors quote the current position, so a method that fails must leave it on the offending byte,
// or at the end when input ran out.
class Scanner {
 public:
  Scanner(std::string_view text, size_t maxNesting) : s_(text), maxNesting_(maxNesting) {}

  void SkipSpace() {
    while (i_ < s_.size() && IsSpace(s_[i_])) ++i_;
  }
  bool AtEnd() const { return i_ >= s_.size(); }
  // Peek has no bounds check; callers test AtEnd first.
  char Peek() const { return s_[i_]; }
  size_t Pos() const { return i_; }
  void Advance() { ++i_; }

  Error Unexpected() const {
    if (AtEnd()) return Error("unexpected end of JSON input");
    unsigned char c = static_cast<unsigned char>(s_[i_]);
    if (c >= 0x20 && c < 0x7F) return Error(fmt::format("invalid character '{}' at offset {}", char(c), i_));
    return Error(fmt::format("invalid byte 0x{:02x} at offset {}", c, i_));
  }

  Status String() {
    if (AtEnd() || s_[i_] != '"') return std::unexpected(Unexpected());
    ++i_;
    for (;;) {
      // Plain bytes are the common case: skip them in one pass.
      while (i_ < s_.size()) {
        unsigned char c = static_cast<unsigned char>(s_[i_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++i_;
      }
      if (AtEnd()) return std::unexpected(Unexpected());
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return {};
      }
      if (c < 0x20) return std::unexpected(Unexpected());
      if (c >= 0x80) {
        size_t n = UTF8SequenceLength(s_, i_);
        if (n == 0) return std::unexpected(Error(fmt::format("invalid UTF-8 in string at offset {}", i_)));
        i_ += n;
        continue;
      }
      ++i_;  // backslash
      if (AtEnd()) return std::unexpected(Unexpected());
      // strchr also finds the terminating NUL of its list, so the extra test on e keeps a
      // backslash followed by a NUL byte from passing as an escape.
      char e = s_[i_];
      if (e == 'u') {
        for (int k = 1; k <= 4; ++k) {
          if (i_ + k >= s_.size() || !IsHex(s_[i_ + k])) {
            i_ += k;
            return std::unexpected(Unexpected());
          }
        }
        i_ += 5;
      } else if (std::strchr("\"\\/bfnrt", e) != nullptr && e != '\0') {
        ++i_;
      } else {
        return std::unexpected(Unexpected());
      }
    }
  }

  // Takes the longest number and leaves what follows to the caller. After a leading 0 no more
  // digits are read, so 01 stops at the 1, which the caller then rejects as a stray character.
  Status Number() {
    if (!AtEnd() && s_[i_] == '-') ++i_;
    if (AtEnd()) return std::unexpected(Unexpected());
    if (s_[i_] == '0') {
      ++i_;
    } else if (IsDigit(s_[i_])) {
      while (!AtEnd() && IsDigit(s_[i_])) ++i_;
    } else {
      return std::unexpected(Unexpected());
    }
    if (!AtEnd() && s_[i_] == '.') {
      ++i_;
      if (AtEnd() || !IsDigit(s_[i_])) return std::unexpected(Unexpected());
      while (!AtEnd() && IsDigit(s_[i_])) ++i_;
    }
    if (!AtEnd() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (!AtEnd() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (AtEnd() || !IsDigit(s_[i_])) return std::unexpected(Unexpected());
      while (!AtEnd() && IsDigit(s_[i_])) ++i_;
    }
    return {};
  }

  Status Literal(std::string_view word) {
    for (char w : word) {
      if (AtEnd() || s_[i_] != w) return std::unexpected(Unexpected());
      ++i_;
    }
    return {};
  }

  // One value and everything nested in it, without recursion. `depth` is
  // the nesting of the value itself.
  Status Value(size_t depth = 0) {
    // This stack replaces the call stack, so deep input costs one byte per open level.
    std::vector<char> open;  // the closing bracket each open container expects
    for (;;) {
      SkipSpace();
      if (AtEnd()) return std::unexpected(Unexpected());
      char c = s_[i_];
      // Stays true for an empty container too, since it is complete as soon as its closing bracket
      // is read.
      bool scalarDone = true;
      if (c == '{' || c == '[') {
        // Tested before the bracket is consumed, for empty containers as well. With a limit of 2
        // and depth 0, [[ is accepted and a third bracket finds two open and fails.
        if (depth + open.size() >= maxNesting_) return Fail("exceeded maximum nesting depth");
        ++i_;
        SkipSpace();
        char close = c == '{' ? '}' : ']';
        if (!AtEnd() && s_[i_] == close) {
          ++i_;
        } else {
          open.push_back(close);
          if (close == '}') RAVO_TRY(MemberKey());
          scalarDone = false;
        }
      } else if (c == '"') {
        RAVO_TRY(String());
      } else if (c == '-' || IsDigit(c)) {
        RAVO_TRY(Number());
      } else if (c == 't') {
        RAVO_TRY(Literal("true"));
      } else if (c == 'f') {
        RAVO_TRY(Literal("false"));
      } else if (c == 'n') {
        RAVO_TRY(Literal("null"));
      } else {
        return std::unexpected(Unexpected());
      }
      if (!scalarDone) continue;
      // After a complete value: close containers or move to the next element.
      for (;;) {
        if (open.empty()) return {};
        SkipSpace();
        if (AtEnd()) return std::unexpected(Unexpected());
        if (s_[i_] == ',') {
          ++i_;
          if (open.back() == '}') {
            SkipSpace();
            RAVO_TRY(MemberKey());
          }
          // Back to the outer loop, which now insists on a value; that is why [1,] fails at the
          // bracket.
          break;
        }
        if (s_[i_] != open.back()) return std::unexpected(Unexpected());
        ++i_;
        open.pop_back();
      }
    }
  }

  // A key and its colon; leaves the scanner at the member's value.
  Status MemberKey() {
    RAVO_TRY(String());
    SkipSpace();
    if (AtEnd() || s_[i_] != ':') return std::unexpected(Unexpected());
    ++i_;
    return {};
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
  size_t maxNesting_;
};

// The caller guarantees four hex digits at i. Setting bit 0x20 folds A-F to a-f, so 00E9 and 00e9
// both give 233.
uint32_t Hex4(std::string_view s, size_t i) {
  uint32_t v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    char c = s[k];
    v = v * 16 + uint32_t(IsDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

}  // namespace

char32_t ReadJSONUnicodeEscape(std::string_view s, size_t& i) {
  uint32_t cp = Hex4(s, i + 2);
  i += 6;
  if (cp >= 0xD800 && cp <= 0xDBFF && i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u') {
    uint32_t lo = Hex4(s, i + 2);
    if (lo >= 0xDC00 && lo <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
      i += 6;
    }
  }
  return cp >= 0xD800 && cp <= 0xDFFF ? 0xFFFD : cp;
}

Status ValidateJSON(std::string_view text, size_t maxNesting) {
  Scanner sc(text, maxNesting);
  RAVO_TRY(sc.Value());
  // Value stops right after the first value, so trailing bytes have to be ruled out here.
  sc.SkipSpace();
  if (!sc.AtEnd()) return Failf("invalid character after top-level value at offset {}", sc.Pos());
  return {};
}

// Repeated keys are all kept, so choosing between them is up to the caller. The views are valid
// only as long as the bytes behind `text`.
Result<std::vector<RawJSONMember>> SplitRawJSONObject(std::string_view text, size_t maxNesting) {
  Scanner sc(text, maxNesting);
  sc.SkipSpace();
  if (sc.AtEnd()) return Fail("unexpected end of JSON input");
  if (sc.Peek() != '{') return Fail("not a JSON object");
  sc.Advance();
  std::vector<RawJSONMember> members;
  sc.SkipSpace();
  if (!sc.AtEnd() && sc.Peek() == '}') {
    sc.Advance();
  } else {
    for (;;) {
      sc.SkipSpace();
      size_t keyStart = sc.Pos();
      RAVO_TRY(sc.String());
      std::string key = DecodeRawJSONString(text.substr(keyStart, sc.Pos() - keyStart));
      sc.SkipSpace();
      if (sc.AtEnd() || sc.Peek() != ':') return std::unexpected(sc.Unexpected());
      sc.Advance();
      sc.SkipSpace();
      size_t valueStart = sc.Pos();
      // Depth 1 accounts for the outer brace, which was consumed here rather than by Value.
      RAVO_TRY(sc.Value(1));
      // The end is taken before the following space is skipped, so {"id": 7 } yields exactly 7.
      members.push_back({std::move(key), text.substr(valueStart, sc.Pos() - valueStart)});
      sc.SkipSpace();
      if (sc.AtEnd()) return Fail("unexpected end of JSON input");
      if (sc.Peek() == ',') {
        sc.Advance();
        // The next round requires a string, so a comma before the closing brace is an error.
        continue;
      }
      if (sc.Peek() == '}') {
        sc.Advance();
        break;
      }
      return std::unexpected(sc.Unexpected());
    }
  }
  sc.SkipSpace();
  if (!sc.AtEnd()) return Failf("invalid character after top-level value at offset {}", sc.Pos());
  return members;
}

// Same scheme as the object split without keys; a trailing comma fails inside Value, which finds
// the closing bracket where an element must start.
Result<std::vector<std::string_view>> SplitRawJSONArray(std::string_view text, size_t maxNesting) {
  Scanner sc(text, maxNesting);
  sc.SkipSpace();
  if (sc.AtEnd()) return Fail("unexpected end of JSON input");
  if (sc.Peek() != '[') return Fail("not a JSON array");
  sc.Advance();
  std::vector<std::string_view> elements;
  sc.SkipSpace();
  if (!sc.AtEnd() && sc.Peek() == ']') {
    sc.Advance();
  } else {
    for (;;) {
      sc.SkipSpace();
      size_t valueStart = sc.Pos();
      RAVO_TRY(sc.Value(1));
      elements.push_back(text.substr(valueStart, sc.Pos() - valueStart));
      sc.SkipSpace();
      if (sc.AtEnd()) return Fail("unexpected end of JSON input");
      if (sc.Peek() == ',') {
        sc.Advance();
        continue;
      }
      if (sc.Peek() == ']') {
        sc.Advance();
        break;
      }
      return std::unexpected(sc.Unexpected());
    }
  }
  sc.SkipSpace();
  if (!sc.AtEnd()) return Failf("invalid character after top-level value at offset {}", sc.Pos());
  return elements;
}

std::string DecodeRawJSONString(std::string_view token) {
  std::string out;
  if (token.size() < 2) return out;
  std::string_view s = token.substr(1, token.size() - 2);
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    char e = i + 1 < s.size() ? s[i + 1] : '\0';
    if (e == 'u') {
      if (i + 6 > s.size()) return out;
      AppendUTF8(out, ReadJSONUnicodeEscape(s, i));
      continue;
    }
    i += 2;
    switch (e) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      default: out += e; break;  // " \ /
    }
  }
  return out;
}

}  // namespace ravo
