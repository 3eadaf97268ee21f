// The folder manifest's reader under arbitrary bytes. Refusing is fine; a crash or a sanitizer
// report is a finding, and so is a text accepted though a map or list the manifest keeps holds
// something else (as a JSON tree of the same text shows), or a manifest read that its own save
// does not give back: saved and read again, it must be the same record and save to the same
// bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/json.h"
#include "collector/sync/manifest.h"
#include "stored_file.h"

namespace {

// Folder ids minted for a manifest without one are the same every time.
dovrel::Status Zeros(unsigned char* buf, size_t n) {
  std::memset(buf, 0, n);
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace dovrel::collector;
  const std::string path = dovrel::fuzz::ScratchDir() + "/manifest.json";
  dovrel::fuzz::PutFile(path, std::string_view(reinterpret_cast<const char*>(data), size));
  auto m = LoadManifest(path, "", Zeros);
  if (!m) return 0;
  // Null is no value (the field stays empty); any other value must be of the kept form.
  if (auto tree = dovrel::json::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
      tree && tree->is_object()) {
    for (const char* map : {"entries", "folder_card_hashes", "pending_takedowns"}) {
      if (auto it = tree->find(map); it != tree->end() && !it->is_null() && !it->is_object()) __builtin_trap();
    }
    if (auto it = tree->find("wiki_removals_owed"); it != tree->end() && !it->is_null() && !it->is_array()) {
      __builtin_trap();
    }
  }
  m->ignored.clear();  // what could not be used is not saved
  const std::string text = EncodeManifest(*m);
  dovrel::fuzz::PutFile(path, text);
  auto back = LoadManifest(path, "", Zeros);
  if (!back || !back->ignored.empty() || *back != *m) __builtin_trap();
  if (EncodeManifest(*back) != text) __builtin_trap();
  return 0;
}
