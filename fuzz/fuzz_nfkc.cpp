// Checks that the segmented NFKC agrees with the library folding the whole text at once, for
// every text whose stretches without a safe cut stay within the bound the segmenting keeps
// (past it the pieces are folded apart on purpose).
#include <utf8proc.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/utf8.h"
#include "collector/cards/convert_parts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string s = dovrel::utf8::Sanitize(std::string_view(reinterpret_cast<const char*>(data), size));
  size_t last_cut = 0;
  for (size_t i = 0; i < s.size();) {
    const size_t at = i;
    const char32_t c = dovrel::utf8::Decode(s, i);
    if (dovrel::collector::nfkcBoundaryBefore(c)) last_cut = at;
    if (at - last_cut >= dovrel::collector::kNfkcMaxStretch) return 0;
  }
  utf8proc_uint8_t* whole = nullptr;
  const auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                              static_cast<utf8proc_ssize_t>(s.size()), &whole,
                              static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE |
                                                             UTF8PROC_COMPAT));
  if (n < 0) return 0;
  const std::string expected(reinterpret_cast<char*>(whole), static_cast<size_t>(n));
  std::free(whole);
  if (dovrel::collector::nfkc(s) != expected) __builtin_trap();
  return 0;
}
