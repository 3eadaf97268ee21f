// Feeds arbitrary bytes to the converter chosen by DOVREL_FUZZ_PATH's extension. Any result
// is fine; a crash, a sanitizer report or a blown memory limit is a finding.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "collector/cards/convert.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto text = dovrel::collector::ConvertToText(DOVREL_FUZZ_PATH, bytes);
  if (text && text->size() > (64u << 20) * 4) __builtin_trap();
  return 0;
}
