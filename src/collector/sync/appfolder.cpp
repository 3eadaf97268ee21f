/*
 * Decides whether a folder is one of the app's own folders, or lies inside one. Find gathers the
 * home folder's app folder plus any extra folders, and the constructor keeps each as an absolute
 * path and, when it is a directory on disk, its device and inode. Is matches by path first and by
 * device and inode second, so another spelling or a link still matches. Holds asks Is of dir and
 * of each parent in turn.
 */
#include "collector/sync/appfolder.h"

#include <sys/stat.h>

#include <algorithm>

#include "base/fs.h"
#include "base/path.h"
#include "base/utf8.h"
#include "collector/sync/vault.h"

namespace dovrel::collector {

std::string AppFolderOf(const std::string& home) {
  // An empty home gives an empty entry, which the constructor passes over as blank.
  return home.empty() ? std::string() : path::Join(home, kWorkspaceDirName);
}

OwnFolders OwnFolders::Find(const std::vector<std::string>& extra) {
  std::vector<std::string> dirs = {AppFolderOf(fs::HomeDir())};
  dirs.insert(dirs.end(), extra.begin(), extra.end());
  return OwnFolders(dirs);
}

OwnFolders::OwnFolders(const std::vector<std::string>& dirs) {
  for (const std::string& d : dirs) {
    if (utf8::IsBlank(d)) continue;
    auto abs = path::Abs(d);
    if (!abs) continue;
    dirs_.push_back(*abs);
    // The folder itself, links followed: a link standing for the app folder names the
    // folder it leads to, and that one is reached by walks that never follow links.
    struct stat st;
    if (::stat(abs->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ids_.push_back({st.st_dev, st.st_ino});
  }
}

bool OwnFolders::Is(const std::string& dir) const {
  auto abs = path::Abs(dir);
  if (!abs) return false;
  if (std::find(dirs_.begin(), dirs_.end(), *abs) != dirs_.end()) return true;
  if (ids_.empty()) return false;
  struct stat st;
  if (::stat(abs->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return std::any_of(ids_.begin(), ids_.end(),
                     [&](const Id& id) { return id.dev == st.st_dev && id.ino == st.st_ino; });
}

bool OwnFolders::Holds(const std::string& dir) const {
  auto abs = path::Abs(dir);
  if (!abs) return false;
  for (std::string cur = *abs;; cur = path::Dir(cur)) {
    if (Is(cur)) return true;
    // The root is its own parent, which ends the walk with no match.
    if (path::Dir(cur) == cur) return false;
  }
}

}  // namespace dovrel::collector
