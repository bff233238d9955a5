// SHA-256 of a byte string, at once or piece by piece.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace ravo {

std::array<uint8_t, 32> SHA256(std::string_view data);
// Lowercase hexadecimal.
std::string HexDigest(const std::array<uint8_t, 32>& digest);

// A running SHA-256 for content that streams past (files, transfers), so no
// one ever holds the whole of it in memory. Not safe for concurrent use.
class SHA256Hasher {
 public:
  SHA256Hasher();
  ~SHA256Hasher();
  SHA256Hasher(const SHA256Hasher&) = delete;
  SHA256Hasher& operator=(const SHA256Hasher&) = delete;

  void Update(std::string_view data);
  // The sum of everything given so far; the hasher then starts over.
  std::array<uint8_t, 32> Finish();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

}  // namespace ravo
