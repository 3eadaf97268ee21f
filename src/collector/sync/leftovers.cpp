#include "collector/sync/leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "base/fsat.h"

namespace dovrel::collector {

namespace {

constexpr size_t kRandomDigits = 16;
constexpr std::string_view kTmpEnd = ".tmp";

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

bool isLeftoverTempName(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + kRandomDigits + kTmpEnd.size()) return false;
  if (!name.starts_with(prefix) || !name.ends_with(kTmpEnd)) return false;
  for (char c : name.substr(prefix.size(), kRandomDigits)) {
    if (!isLowerHex(c)) return false;
  }
  return true;
}

int removeLeftoverTemps(const std::string& root, std::string_view rel,
                        std::initializer_list<std::string_view> prefixes) {
  fs::DirChain c = fs::OpenDirChain(root, rel);
  if (!c.ok()) return 0;
  // The listing gets a descriptor of its own; c.dir stays for the checks and deletes.
  const int listFd = ::dup(c.dir.get());
  if (listFd < 0) return 0;
  DIR* d = ::fdopendir(listFd);
  if (d == nullptr) {
    ::close(listFd);
    return 0;
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    for (std::string_view p : prefixes) {
      if (isLeftoverTempName(name, p)) {
        names.emplace_back(name);
        break;
      }
    }
  }
  ::closedir(d);
  int removed = 0;
  for (const std::string& name : names) {
    struct stat st;
    if (::fstatat(c.dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlinkat(c.dir.get(), name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

}  // namespace dovrel::collector
