// The collector's reader of config.json under arbitrary bytes. Refusing is fine; a crash or a
// sanitizer report is a finding, and so is a file the load wrote back (a migrated extractor)
// that does not load again as it is, without writing once more.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/fs.h"
#include "collector/sync/config.h"
#include "stored_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string path = dovrel::fuzz::ScratchDir() + "/config.json";
  dovrel::fuzz::PutFile(path, bytes);
  if (!dovrel::collector::LoadDirectConfig(path)) return 0;
  auto written = dovrel::fs::ReadFile(path);
  if (!written) __builtin_trap();
  if (*written == bytes) return 0;
  if (!dovrel::collector::LoadDirectConfig(path)) __builtin_trap();
  auto again = dovrel::fs::ReadFile(path);
  if (!again || *again != *written) __builtin_trap();
  return 0;
}
