// A gzip member that inflates to `size` zero bytes from about size/159 bytes
// on the wire: one fixed-Huffman deflate block of a literal zero followed by
// matches of length 258 at distance 1. Valid gzip, CRC and length included,
// so a client that reads it to the end decodes it without complaint.
#pragma once

#include <cstdint>
#include <string>

namespace ravo::testing {

namespace gzip_detail {

// CRC-32 arithmetic modulo its polynomial (reflected bit order), enough to
// compute the CRC of `n` zero bytes without touching them.
inline uint32_t MultiplyModPoly(uint32_t a, uint32_t b) {
  uint32_t product = 0;
  for (uint32_t bit = 1u << 31; bit != 0; bit >>= 1) {
    if (a & bit) product ^= b;
    b = (b & 1) ? (b >> 1) ^ 0xEDB88320u : b >> 1;
  }
  return product;
}

inline uint32_t Crc32OfZeros(uint64_t n) {
  uint32_t power = 1u << 31;       // x^0
  uint32_t square = 1u << 23;      // x^8: one zero byte
  for (uint64_t bytes = n; bytes != 0; bytes >>= 1) {
    if (bytes & 1) power = MultiplyModPoly(power, square);
    square = MultiplyModPoly(square, square);
  }
  return MultiplyModPoly(power, 0xFFFFFFFFu) ^ 0xFFFFFFFFu;
}

class BitWriter {
 public:
  void Bits(uint32_t value, int count) {  // least significant bit first
    acc_ |= uint64_t(value) << used_;
    used_ += count;
    while (used_ >= 8) {
      out_.push_back(char(acc_ & 0xFF));
      acc_ >>= 8;
      used_ -= 8;
    }
  }
  void Code(uint32_t code, int count) {  // Huffman codes go most significant bit first
    uint32_t reversed = 0;
    for (int i = 0; i < count; ++i) reversed |= ((code >> i) & 1) << (count - 1 - i);
    Bits(reversed, count);
  }
  std::string Finish() {
    if (used_ > 0) Bits(0, 8 - used_);
    return std::move(out_);
  }
  std::string& Out() { return out_; }

 private:
  std::string out_;
  uint64_t acc_ = 0;
  int used_ = 0;
};

}  // namespace gzip_detail

inline std::string GzipOfZeros(uint64_t size) {
  using gzip_detail::BitWriter;
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  BitWriter bits;
  bits.Out().reserve(size / 150 + 64);
  bits.Bits(1, 1);  // final block
  bits.Bits(1, 2);  // fixed Huffman codes
  uint64_t left = size;
  if (left > 0) {
    bits.Code(0x30, 8);  // literal 0
    --left;
  }
  // Length 258 (code 285) at distance 1 (code 0), both reversed once here:
  // the loop runs millions of times in a sanitised build.
  BitWriter match;
  match.Code(0xC5, 8);
  match.Code(0, 5);
  const uint32_t matchBits = uint8_t(match.Finish()[0]);  // the upper five bits are zero
  for (; left >= 258; left -= 258) bits.Bits(matchBits, 13);
  for (; left > 0; --left) bits.Code(0x30, 8);
  bits.Code(0, 7);  // end of block
  out += bits.Finish();
  uint32_t crc = gzip_detail::Crc32OfZeros(size);
  auto le32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xFF));
  };
  le32(crc);
  le32(uint32_t(size));
  return out;
}

}  // namespace ravo::testing
