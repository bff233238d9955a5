/*
 * Draws random bytes from OpenSSL and turns bytes into hexadecimal text, passing a generator
 * failure on as an error.
 */
#include "core/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

namespace ravo {

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    char reason[256];
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    return Failf("read random bytes: {}", reason);
  }
  return out;
}

Result<std::string> RandomHex(size_t n) {
  RAVO_ASSIGN_OR_RETURN(std::string bytes, RandomBytes(n));
  return HexEncode(bytes);
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type keeps bytes from 0x80 up from becoming negative indexes: 0xAF gives 10 and
  // 15, hence "af".
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xf];
  }
  return out;
}

}  // namespace ravo
