// Bytes from the system's secure random source (OpenSSL's generator, seeded
// by the kernel), for identifiers others must not be able to guess.
#pragma once

#include <cstddef>
#include <string>

#include "core/error.h"

namespace ravo {

// `n` random bytes, or "read random bytes: ..." when the source fails.
Result<std::string> RandomBytes(size_t n);
// `n` random bytes as 2n lowercase hexadecimal digits.
Result<std::string> RandomHex(size_t n);
// Lowercase hexadecimal of arbitrary bytes.
std::string HexEncode(std::string_view bytes);

}  // namespace ravo
