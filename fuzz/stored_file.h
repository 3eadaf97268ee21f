// A scratch folder for the readers of stored files that take a path: each input is written to
// a file there and read back the way the program reads it. The folder is made once per fuzzing
// process (HOME points at it, so "~" never reaches the real home) and removed at its exit.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace dovrel::fuzz {

inline std::string ScratchDir() {
  // Plain storage, not a std::string: the folder is removed at exit, after static objects are
  // gone.
  static char name[] = "/tmp/dovrel-fuzz-XXXXXX";
  static const bool made = [] {
    if (mkdtemp(name) == nullptr) __builtin_trap();
    setenv("HOME", name, 1);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(name, ec);
    });
    return true;
  }();
  (void)made;
  return name;
}

// Replaces the file's bytes (the readers under test replace it by rename, so it is written
// afresh each time).
inline void PutFile(const std::string& path, std::string_view bytes) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) __builtin_trap();
}

}  // namespace dovrel::fuzz
