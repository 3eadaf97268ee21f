#include "collector/sync/leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "base/fsat.h"
#include "base/owntemp.h"

namespace dovrel::collector {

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
    if (fs::HasRemovingShape(name)) {
      names.emplace_back(name);
      continue;
    }
    for (std::string_view p : prefixes) {
      if (fs::HasTempShape(name, p)) {
        names.emplace_back(name);
        break;
      }
    }
  }
  ::closedir(d);
  int removed = 0;
  for (const std::string& name : names) {
    // The name is only a claim: the file must be what its name says, and the file deleted
    // must be the one that said so (another may be renamed onto the name meanwhile).
    std::optional<fs::FileStamp> ours = fs::RemovingStampAt(c.dir.get(), name);
    for (auto p = prefixes.begin(); !ours && p != prefixes.end(); ++p) ours = fs::OwnTempStampAt(c.dir.get(), name, *p);
    if (ours && fs::RemoveIfStill(c.dir.get(), name, *ours).outcome == fs::RemoveOutcome::Removed) ++removed;
  }
  return removed;
}

}  // namespace dovrel::collector
