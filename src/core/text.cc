/*
 * Converts byte strings to and from the forms other syntaxes need (quoted text, shell words, URL
 * escapes) and points in time to and from RFC 3339. The text functions keep no state and classify
 * bytes as ASCII, so the locale has no influence. Quote and EscapeControls send their input
 * through the same UTF-8 check and control escapers, and differ over quotes and backslashes. A
 * parsed time is moved to UTC with its offset kept beside it, and formatting adds that offset
 * back.
 */
#include "core/text.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>

namespace ravo {
namespace {

bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool IsUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

constexpr char kHex[] = "0123456789ABCDEF";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the valid UTF-8 sequence at s[i], or 0 when invalid. C0 and C1
// only start overlong forms (C0 9B would be an ESC in disguise).
size_t Utf8Length(std::string_view s, size_t i) {
  unsigned char c = s[i];
  if (c == 0xC0 || c == 0xC1 || c > 0xF4) return 0;
  // The high bits of the lead byte give the length: 0xE2 >> 4 is 0xE, so 3. A stray continuation
  // byte such as 0x9B fits no pattern and gives 0.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return 0;
  return n;
}

// Appends the escape of an ASCII control character, or returns false.
bool AppendControlEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '\a': out += "\\a"; return true;
    case '\b': out += "\\b"; return true;
    case '\f': out += "\\f"; return true;
    case '\n': out += "\\n"; return true;
    case '\r': out += "\\r"; return true;
    case '\t': out += "\\t"; return true;
    case '\v': out += "\\v"; return true;
  }
  if (c >= 0x20 && c != 0x7f) return false;
  out += fmt::format("\\x{:02x}", unsigned(c));
  return true;
}

// Appends the escape of the UTF-8 sequence of length `n` at `i` when it is a
// C1 control (U+0080..U+009F), which some terminals obey (CSI is U+009B), or
// returns false.
bool AppendC1Escape(std::string& out, std::string_view s, size_t i, size_t n) {
  if (n != 2 || static_cast<unsigned char>(s[i]) != 0xC2 || static_cast<unsigned char>(s[i + 1]) >= 0xA0)
    return false;
  out += fmt::format("\\u{:04x}", unsigned(static_cast<unsigned char>(s[i + 1])));
  return true;
}

}  // namespace

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsSpace(s[b])) ++b;
  while (e > b && IsSpace(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

// An empty string counts as blank.
bool IsBlank(std::string_view s) {
  for (unsigned char c : s)
    if (!IsSpace(c)) return false;
  return true;
}

// Changes A-Z only; bytes of multi-byte characters pass through, so EqualFold tells "É" from "é".
std::string ToLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) { return ToLower(a) == ToLower(b); }

std::string TrimRight(std::string_view s, char c) {
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return std::string(s);
}

std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  // An empty `from` would match at `copied` again and again without advancing, and the loop below
  // would not end.
  if (from.empty()) return text;
  size_t at = text.find(from);
  if (at == std::string::npos) return text;
  // Built anew: replacing in place moves the rest of the text once per
  // match, which many matches in a large text make quadratic.
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  // `copied` marks the end of the last match. With "aaa", "aa" and "a", the match at 0 sets it to
  // 2, nothing more is found, and the tail "a" is added: "aa".
  for (; at != std::string::npos; at = text.find(from, copied)) {
    out.append(text, copied, at - copied);
    out += to;
    copied = at + from.size();
  }
  out.append(text, copied, std::string::npos);
  return out;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c >= 0x80) {
      size_t n = Utf8Length(s, i);
      if (n == 0) {
        // Only the one bad byte is consumed, so the byte after it is judged afresh as a possible
        // start of a sequence.
        out += fmt::format("\\x{:02x}", unsigned(c));
        ++i;
        continue;
      }
      if (!AppendC1Escape(out, s, i, n)) out.append(s.substr(i, n));
      i += n;
      continue;
    }
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (!AppendControlEscape(out, c)) {
      out += char(c);
    }
    ++i;
  }
  out += '"';
  return out;
}

std::string ShellWord(std::string_view s) {
  auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_-.,:@%+=/").find(c) != std::string_view::npos;
  };
  // The empty string needs the quotes too: unquoted, it would vanish from the command line instead
  // of being an empty argument.
  if (!s.empty() && std::all_of(s.begin(), s.end(), plain)) return std::string(s);
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

std::string EscapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c < 0x80) {
      if (!AppendControlEscape(out, c)) out += char(c);
      ++i;
      continue;
    }
    size_t n = Utf8Length(s, i);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", unsigned(c));
      ++i;
    } else {
      if (!AppendC1Escape(out, s, i, n)) out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string PathEscape(std::string_view s) {
  // A segment of dots alone would be resolved away by the HTTP client
  // ("/runs/../terminal" is sent as "/terminal"): its dots are escaped too.
  if (s == "." || s == "..") return s.size() == 1 ? "%2E" : "%2E%2E";
  std::string out;
  for (unsigned char c : s) {
    // Besides the unreserved characters, these may stand unescaped in a path segment; QueryEscape
    // encodes them, since "&", "=" and "+" have a meaning in a query.
    if (IsUnreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@') {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    // A literal "+" falls through to the percent form (%2B), which keeps it distinct from an
    // encoded space when decoded.
    if (IsUnreserved(c)) {
      out += char(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

namespace {

Result<std::string> Unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // A digit past the end counts as invalid, so "%" or "%4" at the end of the input fails
      // instead of being read out of bounds.
      int hi = i + 1 < s.size() ? HexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return Failf("invalid URL escape {}", Quote(s.substr(i, 3)));
      // "%41" gives 4 * 16 + 1 = 65, "A". The decoded byte is not checked: "%00" puts a NUL into
      // the result.
      out += char(hi * 16 + lo);
      i += 2;
    } else if (plusIsSpace && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }
Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }

Timestamp Timestamp::FromSystem(std::chrono::system_clock::time_point t, bool local) {
  using namespace std::chrono;
  Timestamp ts;
  auto ns = time_point_cast<nanoseconds>(t);
  // Rounding down, not toward zero, keeps nanos non-negative before 1970: a quarter second before
  // the epoch is secs -1 and nanos 750000000.
  ts.secs = floor<seconds>(ns);
  ts.nanos = int32_t((ns - ts.secs).count());
  ts.zero = false;
  if (local) {
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&secs, &tm);
    ts.offsetSeconds = int(tm.tm_gmtoff);
  }
  return ts;
}

std::chrono::system_clock::time_point Timestamp::ToSystem() const {
  using namespace std::chrono;
  using Sys = system_clock::time_point;
  // The range is checked in whole seconds, before the conversion to the clock's finer unit could
  // overflow. The second that holds the maximum is clamped as well, since adding nanos there could
  // pass it.
  auto limit = floor<seconds>(Sys::max());
  if (secs >= limit) return Sys::max();
  if (secs <= ceil<seconds>(Sys::min())) return Sys::min();
  return time_point_cast<Sys::duration>(secs) + duration_cast<Sys::duration>(nanoseconds(nanos));
}

int64_t Timestamp::UnixNano() const {
  int64_t s = secs.time_since_epoch().count();
  // The limit is one second short of the last whole one, 9223372036, which leaves room to add
  // nanos: 9223372035 is the largest value still multiplied.
  if (s > INT64_MAX / 1000000000 - 1) return INT64_MAX;
  if (s < INT64_MIN / 1000000000 + 1) return INT64_MIN;
  return s * 1000000000 + nanos;
}

std::string FormatRFC3339(const Timestamp& t) {
  using namespace std::chrono;
  // The offset is applied before the split into date and time, so it can change the date: 23:30
  // UTC at +3600 prints as 00:30 on the next day.
  auto shifted = t.secs + seconds(t.offsetSeconds);
  auto day = floor<days>(shifted);
  year_month_day ymd(day);
  hh_mm_ss<seconds> hms(shifted - day);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", int(ymd.year()), unsigned(ymd.month()),
                                unsigned(ymd.day()), hms.hours().count(), hms.minutes().count(),
                                hms.seconds().count());
  auto frac = t.nanos;
  if (frac != 0) {
    // Padding to nine digits keeps leading zeros: 50000000 becomes "050000000", then ".05". Since
    // frac is not zero, the trimming stops at a digit.
    std::string digits = fmt::format("{:09d}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  if (t.offsetSeconds == 0) {
    out += "Z";
  } else {
    int off = t.offsetSeconds;
    char sign = off < 0 ? '-' : '+';
    // The sign is taken off first, or the division would carry it into both fields: -19800 prints
    // as "-05:30".
    off = std::abs(off);
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off / 60) % 60);
  }
  return out;
}

Result<Timestamp> ParseRFC3339(std::string_view s) {
  using namespace std::chrono;
  auto bad = [&] { return Failf("parsing time {} as RFC 3339: invalid format", Quote(s)); };
  auto digits = [&](size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int Y, M, D, h, m, sec;
  // The length test comes before the fixed positions are read; `digits` checks its own bounds.
  if (!digits(0, 4, Y) || s.size() < 19 || s[4] != '-' || !digits(5, 2, M) || s[7] != '-' || !digits(8, 2, D) ||
      (s[10] != 'T' && s[10] != 't') || !digits(11, 2, h) || s[13] != ':' || !digits(14, 2, m) || s[16] != ':' ||
      !digits(17, 2, sec))
    return bad();
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100000000;
    // The first digit weighs 100000000, so ".05" gives 50000000. After nine digits scale is 0, and
    // further digits are accepted but add nothing.
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(pos + 4, 2, om)) return bad();
    if (oh > 23 || om > 59) return bad();
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  // Anything left after the zone makes the whole text invalid.
  if (pos != s.size()) return bad();
  year_month_day ymd{year(Y), month(unsigned(M)), day(unsigned(D))};
  // ok() knows month lengths and leap years, so February 30 fails here. A seconds value of 60 is
  // refused too.
  if (!ymd.ok() || h > 23 || m > 59 || sec > 59) return Failf("parsing time {}: field out of range", Quote(s));
  Timestamp t;
  t.zero = false;
  t.offsetSeconds = offset;
  // Subtracting the offset gives UTC: 12:00:00+02:00 is stored as 10:00:00 with offsetSeconds
  // 7200.
  t.secs = sys_days(ymd) + hours(h) + minutes(m) + seconds(sec) - seconds(offset);
  t.nanos = int32_t(nanos);
  return t;
}

}  // namespace ravo
