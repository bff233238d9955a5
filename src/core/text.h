// Small text helpers: trimming, Go-style %q quoting, URL escaping and RFC 3339
// timestamps.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/env.h"
#include "core/error.h"

namespace ravo {

std::string Trim(std::string_view s);
bool IsBlank(std::string_view s);
std::string ToLower(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);
std::string TrimRight(std::string_view s, char c);

// `text` with every occurrence of `from` (non-empty) replaced by `to`; the
// search goes on after each replacement, so `to` is never searched again.
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to);

// Double-quoted with escapes, as Go's %q renders a string.
std::string Quote(std::string_view s);

// Text for a terminal line: control characters (C0, DEL, C1) and bytes that
// are not UTF-8 get the escapes Quote uses; everything else, quotes and
// backslashes included, is kept as it is. Text a server chose can then
// neither break a line nor drive the terminal.
std::string EscapeControls(std::string_view s);

// `s` as one word of a POSIX shell command line: unchanged when it holds
// only letters, digits and "_-.,:@%+=/", else single-quoted (a "'" inside
// becomes '\''). A command built for a person or a program to run then
// runs what it names, whatever a server put in an identifier.
std::string ShellWord(std::string_view s);

// Escapes `s` so it can be placed as one URL path segment ("/" becomes %2F,
// and a segment of "." or ".." is escaped whole, so it stays a segment).
std::string PathEscape(std::string_view s);
// Escapes `s` for a query component (space becomes "+").
std::string QueryEscape(std::string_view s);
// Reverses QueryEscape; fails on a malformed percent escape.
Result<std::string> QueryUnescape(std::string_view s);
// Decodes percent escapes and nothing else ("+" stays "+").
Result<std::string> PathUnescape(std::string_view s);

// A point in time with the UTC offset it was written in, so it can be
// re-written exactly as RFC 3339. Seconds and nanoseconds are kept apart so
// any four-digit year is representable.
struct Timestamp {
  std::chrono::sys_seconds secs{};
  int32_t nanos = 0;        // 0..999999999
  int32_t offsetSeconds = 0;  // east of UTC
  bool zero = true;         // never set

  static Timestamp FromSystem(std::chrono::system_clock::time_point t, bool local = true);
  // Clamped to the range of the system clock.
  std::chrono::system_clock::time_point ToSystem() const;
  int64_t UnixNano() const;
  bool operator==(const Timestamp& o) const { return secs == o.secs && nanos == o.nanos; }
};

// RFC 3339 with up to nine fractional digits, trailing zeros dropped; "Z" for UTC.
std::string FormatRFC3339(const Timestamp& t);
// Accepts RFC 3339 with optional fractional seconds and "Z" or a numeric offset.
Result<Timestamp> ParseRFC3339(std::string_view s);

}  // namespace ravo
