#include "core/sha256.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdlib>

namespace ravo {
namespace {

// Fetched once: an implicit fetch on every init costs more than hashing a
// small file.
const EVP_MD* SHA256Method() {
  static const EVP_MD* md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched ? fetched : EVP_sha256();
  }();
  return md;
}

}  // namespace

std::array<uint8_t, 32> SHA256(std::string_view data) {
  std::array<uint8_t, 32> out{};
  ::SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
  return out;
}

std::string HexDigest(const std::array<uint8_t, 32>& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (uint8_t b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

struct SHA256Hasher::Ctx {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ~Ctx() { EVP_MD_CTX_free(md); }
};

SHA256Hasher::SHA256Hasher() : ctx_(std::make_unique<Ctx>()) {
  // Only an allocation failure can stop these; nothing sensible goes on then.
  if (!ctx_->md || EVP_DigestInit_ex(ctx_->md, SHA256Method(), nullptr) != 1) std::abort();
}

SHA256Hasher::~SHA256Hasher() = default;

void SHA256Hasher::Update(std::string_view data) {
  if (!data.empty()) EVP_DigestUpdate(ctx_->md, data.data(), data.size());
}

std::array<uint8_t, 32> SHA256Hasher::Finish() {
  std::array<uint8_t, 32> out{};
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx_->md, out.data(), &n);
  EVP_DigestInit_ex(ctx_->md, SHA256Method(), nullptr);
  return out;
}

}  // namespace ravo
