// Compact re-encoding of JSON text from outside without decoding it into a
// tree: numbers keep every digit (an integer past 64 bits stays exact),
// strings keep their value and get the escapes EncodeJSON writes ("<", ">",
// "&", U+2028 and U+2029 escaped; control characters escaped), white space
// between tokens goes. Values passed through unchanged, however large.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json_raw.h"

namespace ravo {

// Appends the compact form of `raw`, which must be one JSON value already
// checked by ValidateJSON (or taken from SplitRawJSONObject/Array).
void AppendCompactJSON(std::string& out, std::string_view raw);

// The most bytes the compact form of `raw` can take: reserving it spares
// the copies of a growing string, which matter for answers of many MB.
size_t CompactJSONSizeBound(std::string_view raw);

// Validates `text` as one JSON value nested at most `maxNesting` levels and
// returns its compact form.
Result<std::string> CompactJSON(std::string_view text, size_t maxNesting = kMaxJSONNesting);

// The JSON type of a valid raw value, named as decode errors name it:
// "object", "array", "string", "bool", "null" or "number".
std::string_view RawJSONTypeName(std::string_view raw);

}  // namespace ravo
