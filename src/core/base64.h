// Standard base64 (RFC 4648, with padding).
#pragma once

#include <string>
#include <string_view>

namespace ravo {

std::string Base64Encode(std::string_view data);

}  // namespace ravo
