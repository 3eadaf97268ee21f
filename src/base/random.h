// Secure random bytes (OpenSSL's generator).
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "base/error.h"

namespace dovrel::random {

// Fills buf with n secure random bytes.
using Source = std::function<Status(unsigned char* buf, size_t n)>;

// The system's secure source.
Status SecureBytes(unsigned char* buf, size_t n);

// n random bytes as 2n lower-case hex digits.
Result<std::string> Hex(size_t n, const Source& source = SecureBytes);

}  // namespace dovrel::random
