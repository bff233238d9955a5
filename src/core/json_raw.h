// A validating JSON scanner that keeps raw sub-documents: the envelope of a
// message is split into its top-level members without decoding the values,
// so an id can be echoed byte for byte and large params are decoded once, by
// the code that needs them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace ravo {

// Deeper documents are refused: nothing downstream recurses further.
inline constexpr size_t kMaxJSONNesting = 10000;

struct RawJSONMember {
  std::string key;         // decoded
  std::string_view value;  // the raw bytes of the value, no surrounding white space
};

// Checks that `text` is exactly one JSON value (RFC 8259, UTF-8 strings,
// white space around it allowed) nested at most `maxNesting` levels.
Status ValidateJSON(std::string_view text, size_t maxNesting = kMaxJSONNesting);

// Validates `text` as one JSON object and returns its members in document
// order. The views point into `text`.
Result<std::vector<RawJSONMember>> SplitRawJSONObject(std::string_view text, size_t maxNesting = kMaxJSONNesting);

// Validates `text` as one JSON array and returns the raw bytes of its
// elements in order. The views point into `text`.
Result<std::vector<std::string_view>> SplitRawJSONArray(std::string_view text, size_t maxNesting = kMaxJSONNesting);

// Decodes a validated JSON string token (quotes included); a lone surrogate
// escape becomes U+FFFD.
std::string DecodeRawJSONString(std::string_view token);

// Length of the longest prefix of `s` that is well-formed UTF-8 per code
// point, or the position of the first ill-formed sequence.
size_t ValidUTF8Prefix(std::string_view s);
// Length of the well-formed UTF-8 sequence starting at s[i], or 0.
size_t UTF8SequenceLength(std::string_view s, size_t i);
// Appends the code point `cp` (at most U+10FFFF) as UTF-8.
void AppendUTF8(std::string& out, char32_t cp);

// Reads the escape "\uXXXX" that starts at s[i] (four hexadecimal digits
// already checked), joined with the low half of a surrogate pair when one
// follows, and moves `i` past what it read. A lone surrogate reads as
// U+FFFD.
char32_t ReadJSONUnicodeEscape(std::string_view s, size_t& i);

}  // namespace ravo
