// SHA-256, one-shot and streaming, and the content-hash text "sha256:<64 hex>".
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

namespace dovrel::hash {

class Sha256 {
 public:
  Sha256();
  void Update(std::string_view data);
  std::string Digest();     // 32 raw bytes; the object is spent afterwards
  std::string HexDigest();  // 64 lower-case hex digits

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
};

std::string ToHex(std::string_view bytes);
std::string Sha256Raw(std::string_view data);
std::string Sha256Hex(std::string_view data);
// "sha256:" + Sha256Hex(data).
std::string ContentHash(std::string_view data);

}  // namespace dovrel::hash
