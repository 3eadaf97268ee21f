/*
 * Follows a path's chain of symbolic links one hop at a time, and returns the first path that is
 * not a link or whose link cannot be read.
 */
#include "base/linkend.h"

#include <filesystem>
#include <system_error>

#include "base/fs.h"
#include "base/path.h"

namespace dovrel::fs {

std::string LinkEnd(const std::string& path) {
  // The system itself gives up on chains longer than this.
  constexpr int kMaxHops = 40;
  std::string at = path;
  for (int hops = 0; hops < kMaxHops; ++hops) {
    auto info = Lstat(at);
    if (!info || info->type != FileType::Symlink) return at;
    std::error_code ec;
    const std::filesystem::path target = std::filesystem::read_symlink(at, ec);
    if (ec) return at;
    at = target.is_absolute() ? target.string() : path::Join(path::Dir(at), target.string());
  }
  // Still a link after 40 hops, as in a loop: the path as given, not the last hop reached.
  return path;
}

}  // namespace dovrel::fs
