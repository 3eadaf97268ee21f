/*
 * Wraps POSIX file calls in Result and Status values whose errors carry the operation and the
 * path. Every whole-file read goes through ReadChunks, which opens the file and hands it to
 * ReadChunksFd. WriteFileAtomic writes a temporary file in the target's folder and renames it over
 * the target. ListDir turns an open directory descriptor into a sorted list of entries. WalkDir
 * uses it recursively, opening each sub-folder relative to its parent's descriptor, and Walk and
 * WalkBelow start those walks from a path.
 */
#include "base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/fsat.h"
#include "base/hash.h"
#include "base/owntemp.h"
#include "base/path.h"

namespace dovrel::fs {

// Symlink is only ever seen for modes from lstat or from fstatat without following.
FileType TypeOfMode(mode_t m) {
  if (S_ISREG(m)) return FileType::Regular;
  if (S_ISDIR(m)) return FileType::Directory;
  if (S_ISLNK(m)) return FileType::Symlink;
  return FileType::Other;
}

namespace {

FileInfo InfoOf(const struct stat& st) {
  FileInfo fi;
  fi.type = TypeOfMode(st.st_mode);
  fi.size = st.st_size;
  fi.mtimeSec = st.st_mtim.tv_sec;
  fi.mtimeNsec = st.st_mtim.tv_nsec;
  // Keeps the permission bits together with setuid, setgid and sticky, and drops the file type.
  fi.mode = st.st_mode & 07777;
  return fi;
}

// onSize lets the buffer be reserved once, before the chunks arrive.
Result<std::string> ReadOpen(const std::string& path, bool noFollow) {
  std::string out;
  auto st = ReadChunks(
      path, noFollow, [&](std::string_view chunk) { out.append(chunk); },
      [&](int64_t size) { out.reserve(static_cast<size_t>(size)); });
  if (!st) return Fail(st.error());
  return out;
}

}  // namespace

// Follows symbolic links, while Lstat reports the link itself.
Result<FileInfo> Stat(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(ErrnoError("stat", path, errno));
  return InfoOf(st);
}

Result<FileInfo> Lstat(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Fail(ErrnoError("lstat", path, errno));
  return InfoOf(st);
}

// Uses lstat, so a dangling symbolic link counts as existing. Any failure, including a permission
// error, counts as absent.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

Status ReadChunks(const std::string& path, bool noFollow,
                  const std::function<void(std::string_view)>& sink,
                  const std::function<void(int64_t)>& onSize) {
  // O_NONBLOCK so that opening a FIFO never waits for a writer; the type check follows.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (noFollow ? O_NOFOLLOW : 0)));
  if (!fd.valid()) return Fail(ErrnoError("open", path, errno));
  return ReadChunksFd(fd.get(), path, sink, onSize);
}

Result<std::string> Sha256FileHex(const std::string& path, bool noFollow) {
  hash::Sha256 h;
  auto st = ReadChunks(path, noFollow, [&](std::string_view chunk) { h.Update(chunk); });
  if (!st) return Fail(st.error());
  return h.HexDigest();
}

Result<std::string> ReadFile(const std::string& path) { return ReadOpen(path, false); }
Result<std::string> ReadFileNoFollow(const std::string& path) { return ReadOpen(path, true); }

// Fails on a symbolic link in the last path component, like ReadFileNoFollow. Limiting the size is
// left to ReadFdUpTo.
Result<std::string> ReadFileNoFollow(const std::string& path, size_t max_bytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (!fd.valid()) return Fail(ErrnoError("open", path, errno));
  return ReadFdUpTo(fd.get(), path, max_bytes);
}

// mode applies only when the file is created. An existing file is truncated and keeps its mode.
Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  auto st = WriteAllFd(fd, data, path);
  // A close error is reported only when the write itself succeeded, so the first failure is the
  // one returned.
  if (::close(fd) != 0 && st) return Fail(ErrnoError("close", path, errno));
  return st;
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                       std::string_view tmpPrefix) {
  const std::string dir = path::Dir(path);
  // O_PATH is enough here, since the descriptor only anchors the temporary file and the rename.
  const UniqueFd d(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!d.valid()) return Fail(ErrnoError("open", dir, errno));
  // The temporary file is written in the target's own folder, so the rename never crosses
  // filesystems and replaces the target in one step.
  auto tmp = WriteTempAt(d.get(), tmpPrefix, data, mode, /*sync=*/true, path);
  if (!tmp) return Fail(tmp.error());
  // The temporary file stays locked (tmp->held) until this rename took its name away.
  if (::renameat(d.get(), tmp->name.c_str(), d.get(), path::Base(path).c_str()) != 0) {
    // errno is saved before the cleanup call can overwrite it.
    const int e = errno;
    RemoveIfStill(d.get(), tmp->name, tmp->stamp);
    return Fail(ErrnoError("rename", path, e));
  }
  return {};
}

Status MkdirAll(const std::string& p, mode_t mode) {
  const std::string clean = path::Clean(p);
  struct stat st;
  // stat follows links, so a link to a directory counts as an existing directory.
  if (::stat(clean.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail("mkdir " + clean + ": not a directory");
  }
  const std::string parent = path::Dir(clean);
  // Recursion ends once path::Dir returns its argument unchanged.
  if (parent != clean) {
    auto r = MkdirAll(parent, mode);
    if (!r) return r;
  }
  // EEXIST is accepted in case the folder appeared between the stat above and this call.
  if (::mkdir(clean.c_str(), mode) != 0 && errno != EEXIST) {
    return Fail(ErrnoError("mkdir", clean, errno));
  }
  return {};
}

Status Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  const int e = errno;
  // unlink on a directory fails with EISDIR on Linux and with EPERM on some other systems, so
  // rmdir is tried next. If rmdir also fails, the error reported is unlink's.
  if (e == EISDIR || e == EPERM) {
    if (::rmdir(path.c_str()) == 0) return {};
  }
  return Fail(ErrnoError("remove", path, e));
}

Status Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Fail(ErrnoError("rename", from, errno));
  return {};
}

namespace {

// The entries of the folder open as fd (the descriptor is the reader's and closed here).
Result<std::vector<DirEntry>> ListDir(int fd, const std::string& path) {
  // On success, fdopendir takes over fd, and closedir below closes it.
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int e = errno;
    ::close(fd);
    return Fail(ErrnoError("open", path, e));
  }
  std::vector<DirEntry> out;
  while (true) {
    // errno is cleared so that the end of the listing can be told apart from a readdir error after
    // the loop.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) break;
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    DirEntry de;
    de.name = e->d_name;
    switch (e->d_type) {
      case DT_REG: de.type = FileType::Regular; break;
      case DT_DIR: de.type = FileType::Directory; break;
      case DT_LNK: de.type = FileType::Symlink; break;
      // Some filesystems report no type. The entry is then checked without following links, and if
      // that fails its type stays at DirEntry's default.
      case DT_UNKNOWN: {
        struct stat st;
        if (::fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) de.type = TypeOfMode(st.st_mode);
        break;
      }
      default: de.type = FileType::Other;
    }
    out.push_back(std::move(de));
  }
  const int e = errno;
  ::closedir(d);
  if (e != 0) return Fail(ErrnoError("readdir", path, e));
  // Sorted by name in byte order, so walks and listings do not depend on the filesystem's order.
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

}  // namespace

// Unlike ListDir's callers in a walk, this opens the folder by path and follows a link in its last
// component.
Result<std::vector<DirEntry>> ReadDir(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  return ListDir(fd, path);
}

namespace {

using Visit = std::function<WalkAction(const WalkEntry&)>;
using OnError = std::function<WalkAction(const WalkEntry&, const Error&)>;

// Walks the folder open as dirFd. Each sub-folder is opened from its parent's descriptor
// without following a link, so a folder swapped for a link after it was listed is an error
// of that folder, never a way out of the tree. Returns false when the walk must stop.
bool WalkDir(int dirFd, const WalkEntry& dir, const Visit& visit, const OnError& onError) {
  // Without an onError callback a failing folder is skipped. The result says whether the walk may
  // go on.
  auto fail = [&](const Error& e) {
    const WalkAction a = onError ? onError(dir, e) : WalkAction::SkipDir;
    return a != WalkAction::Stop;
  };
  // ListDir closes the descriptor it is given, while dirFd must stay open for the openat calls
  // below, so it lists a duplicate.
  const int listFd = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (listFd < 0) return fail(ErrnoError("open", dir.path, errno));
  auto entries = ListDir(listFd, dir.path);
  if (!entries) return fail(entries.error());
  // One entry per folder, its two strings refilled for each name: a walk of a large folder
  // then costs no allocation per entry. Visitors see it only for the length of the call.
  WalkEntry we;
  // Entries of the top folder get bare names as rel, for example "a" rather than "./a".
  const bool top = dir.rel == ".";
  for (const auto& de : *entries) {
    we.path.assign(dir.path).append("/").append(de.name);
    if (top) {
      we.rel.assign(de.name);
    } else {
      we.rel.assign(dir.rel).append("/").append(de.name);
    }
    we.type = de.type;
    // dirFd is the parent folder's descriptor, open only while this call runs.
    we.dirFd = dirFd;
    const WalkAction a = visit(we);
    if (a == WalkAction::Stop) return false;
    // Symbolic links have type Symlink and are never descended into. A visitor's SkipDir on a file
    // has no effect.
    if (a == WalkAction::SkipDir || we.type != FileType::Directory) continue;
    UniqueFd sub(::openat(dirFd, de.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub.valid()) {
      int e = errno;
      struct stat st;
      // If the name was a directory when listed and is a link now, O_NOFOLLOW gives ENOTDIR. That
      // case is reported as ELOOP.
      if (e == ENOTDIR && ::fstatat(dirFd, de.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        e = ELOOP;
      }
      const WalkAction ea = onError ? onError(we, NoFollowError("open", we.path, e)) : WalkAction::SkipDir;
      if (ea == WalkAction::Stop) return false;
      continue;
    }
    // Depth-first. Each level keeps its folder's descriptor open until its sub-walk returns.
    if (!WalkDir(sub.get(), we, visit, onError)) return false;
  }
  return true;
}

}  // namespace

// Errors met inside the tree go only to onError. The returned Status fails only when the root
// cannot be examined, and Stop still returns success.
Status Walk(const std::string& root, const Visit& visit, const OnError& onError) {
  auto info = Lstat(root);
  if (!info) return Fail(info.error());
  // The root is visited as rel "." with its own lstat type, so a root that is a link is visited
  // but never entered.
  const WalkEntry top{root, std::string(1, '.'), info->type};
  const WalkAction a = visit(top);
  if (a != WalkAction::Continue || top.type != FileType::Directory) return {};
  UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    // The action onError returns is not used, because nothing is left to walk.
    if (onError) (void)onError(top, NoFollowError("open", root, errno));
    return {};
  }
  WalkDir(fd.get(), top, visit, onError);
  return {};
}

Status WalkBelow(const std::string& root, std::string_view relDir, const Visit& visit,
                 const OnError& onError) {
  DirChain c = OpenDirChain(root, relDir);
  if (!c.ok()) return Fail(ChainError(c, "open"));
  // The top is taken to be a directory because OpenDirChain opened it as one. Its path is the
  // chain's shown text.
  const WalkEntry top{c.shown, std::string(1, '.'), FileType::Directory};
  const WalkAction a = visit(top);
  if (a != WalkAction::Continue) return {};
  WalkDir(c.dir.get(), top, visit, onError);
  return {};
}

std::string HomeDir() {
  // HOME is used whenever it is set, before the password database is consulted.
  if (const char* h = std::getenv("HOME"); h != nullptr) return h;
  struct passwd pw;
  struct passwd* res = nullptr;
  char buf[4096];
  // The 4096-byte buffer holds the entry's strings. If the lookup fails or the entry has no home
  // directory, the result is "".
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res != nullptr && res->pw_dir) {
    return res->pw_dir;
  }
  return "";
}

}  // namespace dovrel::fs
