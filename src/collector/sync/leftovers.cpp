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
  // The name is only a claim: the file must be what its name says, and the file deleted
  // must be the one that said so (another may be renamed onto the name meanwhile).
  std::vector<std::pair<std::string, fs::FileStamp>> ours;
  std::vector<std::string> unproven;
  for (const std::string& name : names) {
    std::optional<fs::FileStamp> stamp = fs::RemovingStampAt(c.dir.get(), name);
    for (auto p = prefixes.begin(); !stamp && p != prefixes.end(); ++p) stamp = fs::OwnTempStampAt(c.dir.get(), name, *p);
    if (stamp) {
      ours.emplace_back(name, std::move(*stamp));
    } else if (!fs::HasRemovingShape(name)) {
      unproven.push_back(name);
    }
  }
  // A file system without RENAME_NOREPLACE names our file by a link and then drops its first,
  // random name: a kill in between leaves that name beside the proven one, the same file.
  const size_t proven = ours.size();
  for (const std::string& name : unproven) {
    const std::optional<fs::FileStamp> stamp = fs::StampAt(c.dir.get(), name);
    for (size_t i = 0; stamp && i < proven; ++i) {
      if (fs::IsSameFile(ours[i].second, *stamp)) {
        ours.emplace_back(name, *stamp);
        break;
      }
    }
  }
  int removed = 0;
  for (const auto& [name, stamp] : ours) {
    if (fs::RemoveIfStill(c.dir.get(), name, stamp).outcome == fs::RemoveOutcome::Removed) ++removed;
  }
  return removed;
}

}  // namespace dovrel::collector
