#include "core/base64.h"

#include <openssl/evp.h>

namespace ravo {

std::string Base64Encode(std::string_view data) {
  std::string out;
  // EVP_EncodeBlock takes an int length; large inputs go in slices of whole
  // 3-byte groups so the padding only ever lands at the very end.
  constexpr size_t kSlice = size_t(3) << 20;
  out.resize((data.size() + 2) / 3 * 4);
  size_t written = 0;
  for (size_t pos = 0; pos < data.size(); pos += kSlice) {
    size_t n = std::min(kSlice, data.size() - pos);
    written += size_t(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                      reinterpret_cast<const unsigned char*>(data.data() + pos), int(n)));
  }
  out.resize(written);
  return out;
}

}  // namespace ravo
