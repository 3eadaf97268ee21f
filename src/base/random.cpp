/*
 * Draws secure random bytes from OpenSSL's generator and, through an injectable Source, turns them
 * into lower-case hex text.
 */
#include "base/random.h"

#include <openssl/rand.h>

#include <climits>
#include <vector>

#include "base/hash.h"

namespace dovrel::random {

Status SecureBytes(unsigned char* buf, size_t n) {
  // RAND_bytes takes an int count and returns 1 only on success, so larger requests are refused as
  // failures.
  if (n > INT_MAX || RAND_bytes(buf, static_cast<int>(n)) != 1) {
    return Fail("secure random source failed");
  }
  return {};
}

Result<std::string> Hex(size_t n, const Source& source) {
  // n bytes become 2n digits, so Hex(8) gives 16.
  std::vector<unsigned char> b(n);
  if (auto st = source(b.data(), n); !st) return Fail(st.error());
  return hash::ToHex(std::string_view(reinterpret_cast<const char*>(b.data()), n));
}

}  // namespace dovrel::random
