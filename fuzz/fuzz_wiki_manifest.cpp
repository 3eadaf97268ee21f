// The wiki manifest's reader under arbitrary bytes. Refusing is fine; a crash or a sanitizer
// report is a finding, and so is an accepted text whose saved form does not read back to the
// same saved form.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "collector/cards/wiki_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace dovrel::collector;
  auto m = parseWikiManifest(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!m) return 0;
  const std::string text = encodeWikiManifest(*m);
  auto back = parseWikiManifest(text);
  if (!back || encodeWikiManifest(*back) != text) __builtin_trap();
  return 0;
}
