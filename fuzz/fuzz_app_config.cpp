// The app's reader of config.json under arbitrary bytes. Refusing is fine; a crash or a
// sanitizer report is a finding, and so is a config whose save (what an edit in the app
// writes) does not read back, or saves differently a second time.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/config.h"
#include "app/paths.h"
#include "stored_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace dovrel::app;
  Paths paths;
  paths.home = [] { return dovrel::fuzz::ScratchDir(); };
  LoadedCfg read = decodeCfg(std::string_view(reinterpret_cast<const char*>(data), size));
  if (read.error) return 0;
  const std::string text = encodeCfg(paths, read.cfg);
  LoadedCfg back = decodeCfg(text);
  if (back.error || encodeCfg(paths, back.cfg) != text) __builtin_trap();
  return 0;
}
