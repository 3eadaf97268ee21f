/*
 * Wraps an OpenSSL EVP digest context set to SHA-256, owned by a unique_ptr that frees it with
 * EVP_MD_CTX_free. The one-shot helpers run Update and Digest on a fresh object, and ToHex renders
 * the raw bytes.
 */
#include "base/hash.h"

namespace dovrel::hash {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
  EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
}

void Sha256::Update(std::string_view data) { EVP_DigestUpdate(ctx_.get(), data.data(), data.size()); }

std::string Sha256::Digest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Sets len to the digest's size, 32 for SHA-256, which bounds the returned string.
  EVP_DigestFinal_ex(ctx_.get(), md, &len);
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string Sha256::HexDigest() { return ToHex(Digest()); }

std::string ToHex(std::string_view bytes) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // Writes the high nibble first, so the byte 0xAB becomes "ab".
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::string Sha256Raw(std::string_view data) {
  Sha256 h;
  h.Update(data);
  return h.Digest();
}

std::string Sha256Hex(std::string_view data) { return ToHex(Sha256Raw(data)); }

std::string ContentHash(std::string_view data) { return "sha256:" + Sha256Hex(data); }

}  // namespace dovrel::hash
