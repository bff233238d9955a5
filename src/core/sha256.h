// SHA-256 of a byte string.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace ravo {

std::array<uint8_t, 32> SHA256(std::string_view data);
// Lowercase hexadecimal.
std::string HexDigest(const std::array<uint8_t, 32>& digest);

}  // namespace ravo
