#include "collector/sync/repoguard.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"
#include "base/path.h"
#include "base/random.h"
#include "collector/sync/vault.h"

namespace dovrel::collector {

namespace {

bool lexists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

Status writeAllFd(int fd, std::string_view data, const std::string& shown) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(fs::ErrnoError("write", shown, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

bool IsRepoRoot(const std::string& dir) { return lexists(path::Join(dir, ".git")); }

bool IsLinkedWorktree(const std::string& dir) {
  struct stat st;
  return ::lstat(path::Join(dir, ".git").c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string DetectRepoRoot(const std::string& dir) {
  std::string cur = path::Clean(dir);
  const std::string rawHome = fs::HomeDir();
  const std::string home = rawHome.empty() ? std::string() : path::Clean(rawHome);
  while (true) {
    // A dotfiles repository in home must not make every folder below it "versioned".
    if (!home.empty() && cur == home) return {};
    if (IsRepoRoot(cur)) return cur;
    const std::string parent = path::Dir(cur);
    if (parent == cur) return {};
    cur = parent;
  }
}

bool UnderVersionControl(const std::string& dir) { return !DetectRepoRoot(dir).empty(); }

Status EnsureWorkspaceIgnored(const std::string& root) {
  const std::string ws = path::Join(root, std::string(kWorkspaceDirName));
  const std::string marker = path::Join(ws, ".gitignore");
  if (lexists(marker)) return {};

  // The watched folder must already be there: recreating a folder the user removed would
  // bring back an empty ghost that the next pass reads as "everything was deleted".
  const int rootFd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0) return Fail(fs::ErrnoError("open", root, errno));
  Fd rootGuard(rootFd);

  if (::mkdirat(rootFd, kWorkspaceDirName.data(), 0755) != 0 && errno != EEXIST) {
    return Fail(fs::ErrnoError("mkdir", ws, errno));
  }
  // A workspace that is a link would carry our write somewhere else.
  const int wsFd = ::openat(rootFd, kWorkspaceDirName.data(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (wsFd < 0) return Fail(fs::ErrnoError("open", ws, errno));
  Fd wsGuard(wsFd);

  // Written aside and moved in without replacing, so the marker is either whole or absent
  // (a half marker would be kept forever and never match for cleanup).
  auto suffix = random::Hex(8);
  if (!suffix) return Fail(suffix.error());
  const std::string tmpName = ".gitignore." + *suffix + ".tmp";
  const std::string tmpShown = path::Join(ws, tmpName);
  const int fd = ::openat(wsFd, tmpName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(fs::ErrnoError("open", tmpShown, errno));
  Status st;
  {
    Fd guard(fd);
    st = writeAllFd(fd, workspaceIgnoreMarker, tmpShown);
  }
  if (st) {
    if (::renameat2(wsFd, tmpName.c_str(), wsFd, ".gitignore", RENAME_NOREPLACE) != 0) {
      const int e = errno;
      if (e == EINVAL || e == ENOSYS) {
        // No such flag on this file system: a hard link refuses an existing target too.
        if (::linkat(wsFd, tmpName.c_str(), wsFd, ".gitignore", 0) != 0 && errno != EEXIST) {
          st = Fail(fs::ErrnoError("link", marker, errno));
        }
      } else if (e != EEXIST) {
        st = Fail(fs::ErrnoError("rename", marker, e));
      }
    }
  }
  ::unlinkat(wsFd, tmpName.c_str(), 0);  // gone already after a successful rename
  return st;
}

}  // namespace dovrel::collector
