// The collector's log: everything the child prints lands here. Before a write would take the
// file past its limit the file becomes "<path>.old" (replacing an older one) and the write
// starts a fresh file. The file is opened and closed per write and never held open, and a
// log problem is swallowed: it must never disturb the reading of the child's output.
// Only a regular file of the log's own is written: never through a link or another name of
// a file elsewhere, and never past its limit, even where the folder refuses the rename.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace dovrel::supervisor {

inline constexpr int64_t kDefaultLogMaxBytes = 5 * 1024 * 1024;

class rotatingLog {
 public:
  // An empty path drops every write; max <= 0 means kDefaultLogMaxBytes.
  rotatingLog(std::string path, int64_t max);

  // Appends the bytes whole (rotating first when needed). Failures drop the bytes silently.
  void Write(std::string_view bytes);

  const std::string& path() const { return path_; }

 private:
  std::mutex mu_;  // the loop thread and the standard-error reader both write
  std::string path_;
  int64_t max_;
};

}  // namespace dovrel::supervisor
