#include "base/owntemp.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"
#include "base/fsat.h"
#include "base/hash.h"
#include "base/path.h"
#include "base/random.h"

namespace dovrel::fs {

namespace {

constexpr size_t kDigits = 16;
constexpr std::string_view kTmpEnd = ".tmp";
// Hashed before the identity, so that the digits are no bare hash of an inode number.
constexpr std::string_view kTag = "dovrel temporary file\n";

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

std::string bornText(const struct statx& sx) {
  if ((sx.stx_mask & STATX_BTIME) == 0) return {};
  return fmt::format("{}.{:09}", sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
}

// Gives the unnamed file open as fd the name `name` in the folder open as dirFd. Through
// /proc first: AT_EMPTY_PATH needs a privilege most users lack.
bool linkUnnamed(int fd, int dirFd, const std::string& name) {
  const std::string proc = fmt::format("/proc/self/fd/{}", fd);
  if (::linkat(AT_FDCWD, proc.c_str(), dirFd, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
  if (errno == EEXIST) return false;
  return ::linkat(fd, "", dirFd, name.c_str(), AT_EMPTY_PATH) == 0;
}

// Renames from to to within the folder open as dirFd, never over an existing entry.
int renameNoReplaceAt(int dirFd, const std::string& from, const std::string& to) {
  if (::renameat2(dirFd, from.c_str(), dirFd, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  if (::linkat(dirFd, from.c_str(), dirFd, to.c_str(), 0) != 0) return -1;
  ::unlinkat(dirFd, from.c_str(), 0);
  return 0;
}

// The stamp of the regular file name in the folder open as dirFd, a link not followed.
std::optional<FileStamp> regularStampAt(int dirFd, const std::string& name) {
  struct statx sx;
  if (::statx(dirFd, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO | STATX_BTIME, &sx) != 0 ||
      !S_ISREG(sx.stx_mode)) {
    return std::nullopt;
  }
  return StampOfStatx(sx);
}

// Moves whatever holds from to the fresh name to. A file system without RENAME_NOREPLACE gets
// a plain rename after a look: to carries random digits, so nothing is put there meanwhile
// unless someone read the name in between.
int moveAside(int dirFd, const std::string& from, const std::string& to) {
  if (::renameat2(dirFd, from.c_str(), dirFd, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  struct stat st;
  if (::fstatat(dirFd, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  if (errno != ENOENT) return -1;
  return ::renameat(dirFd, from.c_str(), dirFd, to.c_str());
}

// Gives the file at the private name back its name, never over another file: one that took
// the name meanwhile stays, and the file gets a name beside it. Returns where it is.
std::string putBack(int dirFd, const std::string& privateName, const std::string& name) {
  for (int n = 0; n <= 100; ++n) {
    const std::string to = n == 0 ? name : n == 1 ? name + ".kept" : fmt::format("{}.kept-{}", name, n);
    if (renameNoReplaceAt(dirFd, privateName, to) == 0) return to;
    if (errno != EEXIST) break;
  }
  return privateName;
}

Status writeAndClose(UniqueFd& f, const std::function<Status(int)>& write, bool sync, const std::string& shown) {
  auto st = write(f.get());
  if (st && sync && ::fsync(f.get()) != 0) st = Fail(ErrnoError("sync", shown, errno));
  if (auto closed = f.Close(shown); !closed && st) st = closed;
  return st;
}

}  // namespace

std::optional<FileStamp> StampOfFd(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::nullopt;
  FileStamp s{static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_dev), ""};
  struct statx sx;
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx) == 0) s.born = bornText(sx);
  return s;
}

FileStamp StampOfStatx(const struct statx& sx) {
  return FileStamp{sx.stx_ino, static_cast<uint64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor)), bornText(sx)};
}

bool IsSameFile(const FileStamp& expected, const FileStamp& now) {
  return expected.ino == now.ino && expected.dev == now.dev && (expected.born.empty() || expected.born == now.born);
}

bool HasTempShape(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + kDigits + kTmpEnd.size()) return false;
  if (!name.starts_with(prefix) || !name.ends_with(kTmpEnd)) return false;
  for (char c : name.substr(prefix.size(), kDigits)) {
    if (!isLowerHex(c)) return false;
  }
  return true;
}

std::string ProvenTempName(std::string_view prefix, const FileStamp& stamp) {
  std::string key(kTag);
  key += fmt::format("{}:{}:{}", stamp.ino, stamp.dev, stamp.born);
  std::string name(prefix);
  name += hash::ToHex(hash::Sha256Raw(key).substr(0, kDigits / 2));
  name += kTmpEnd;
  return name;
}

Result<WrittenTemp> WriteTempAt(int dirFd, std::string_view prefix, std::string_view data, mode_t mode, bool sync,
                                const std::string& shownDir, const std::string& shown) {
  return WriteTempAt(
      dirFd, prefix, [&](int fd) { return WriteAllFd(fd, data, shown); }, mode, sync, shownDir, shown);
}

Result<WrittenTemp> WriteTempAt(int dirFd, std::string_view prefix, const std::function<Status(int fd)>& write,
                                mode_t mode, bool sync, const std::string& shownDir, const std::string& shown) {
#ifdef O_TMPFILE
  // Unnamed until written: a kill before the link leaves nothing. Refused (a file system
  // without it, an old kernel) or unlinkable, the named way below is taken instead.
  if (UniqueFd f(::openat(dirFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode)); f.valid()) {
    if (auto stamp = StampOfFd(f.get())) {
      WrittenTemp t{ProvenTempName(prefix, *stamp), std::move(*stamp)};
      if (auto st = write(f.get()); !st) return Fail(st.error());
      if (sync && ::fsync(f.get()) != 0) return Fail(ErrnoError("sync", shown, errno));
      if (linkUnnamed(f.get(), dirFd, t.name)) {
        if (auto closed = f.Close(shown); !closed) {
          RemoveIfStill(dirFd, t.name, t.stamp);
          return Fail(closed.error());
        }
        return t;
      }
      // Something else holds the name: a file that is not this one, so not ours to replace.
      if (errno == EEXIST) return Fail(ErrnoError("link", path::Join(shownDir, t.name), EEXIST));
    }
  }
#endif
  // Named from the start: the random name is renamed to the proven one before a byte is
  // written, so only a kill in between leaves a file that does not prove itself (kept).
  auto digits = random::Hex(kDigits / 2);
  if (!digits) return Fail(digits.error());
  const std::string first = std::string(prefix) + *digits + std::string(kTmpEnd);
  UniqueFd f(::openat(dirFd, first.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
  if (!f.valid()) return Fail(NoFollowError("open", path::Join(shownDir, first), errno));
  auto stamp = StampOfFd(f.get());
  if (!stamp) {
    const int e = errno;
    ::unlinkat(dirFd, first.c_str(), 0);
    return Fail(ErrnoError("stat", path::Join(shownDir, first), e));
  }
  WrittenTemp t{ProvenTempName(prefix, *stamp), std::move(*stamp)};
  if (renameNoReplaceAt(dirFd, first, t.name) != 0) {
    const int e = errno;
    RemoveIfStill(dirFd, first, t.stamp);
    return Fail(ErrnoError("rename", path::Join(shownDir, first), e));
  }
  if (auto st = writeAndClose(f, write, sync, shown); !st) {
    RemoveIfStill(dirFd, t.name, t.stamp);
    return Fail(st.error());
  }
  return t;
}

std::optional<FileStamp> OwnTempStampAt(int dirFd, const std::string& name, std::string_view prefix) {
  if (!HasTempShape(name, prefix)) return std::nullopt;
  auto stamp = regularStampAt(dirFd, name);
  if (!stamp || ProvenTempName(prefix, *stamp) != name) return std::nullopt;
  return stamp;
}

bool IsOwnTempAt(int dirFd, const std::string& name, std::string_view prefix) {
  return OwnTempStampAt(dirFd, name, prefix).has_value();
}

bool IsOwnTemp(const std::string& dir, const std::string& name, std::string_view prefix) {
  if (!HasTempShape(name, prefix)) return false;
  const UniqueFd d(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  return d.valid() && IsOwnTempAt(d.get(), name, prefix);
}

bool HasRemovingShape(std::string_view name) {
  if (!name.starts_with(kRemovingPrefix)) return false;
  const std::string_view rest = name.substr(kRemovingPrefix.size());
  if (rest.size() < kDigits + 1 || rest[kDigits] != '-') return false;
  for (char c : rest.substr(0, kDigits)) {
    if (!isLowerHex(c)) return false;
  }
  return HasTempShape(name, name.substr(0, kRemovingPrefix.size() + kDigits + 1));
}

std::optional<FileStamp> RemovingStampAt(int dirFd, const std::string& name) {
  if (!HasRemovingShape(name)) return std::nullopt;
  return OwnTempStampAt(dirFd, name, std::string_view(name).substr(0, kRemovingPrefix.size() + kDigits + 1));
}

bool IsRemovingLeftover(const std::string& dir, const std::string& name) {
  if (!HasRemovingShape(name)) return false;
  const UniqueFd d(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  return d.valid() && RemovingStampAt(d.get(), name).has_value();
}

Removal RemoveIfStill(int dirFd, const std::string& name, const FileStamp& expected,
                      const std::function<void()>& aside) {
  auto salt = random::Hex(kDigits / 2);
  if (!salt) return {RemoveOutcome::Failed, {}, EIO};
  const std::string privateName =
      ProvenTempName(std::string(kRemovingPrefix) + *salt + "-", expected);
  if (moveAside(dirFd, name, privateName) != 0) {
    const int e = errno;
    if (e == ENOENT) return {RemoveOutcome::Absent, {}, 0};
    return {RemoveOutcome::Failed, {}, e};
  }
  if (aside) aside();
  // Whatever was at the name is at the private name now, and only there: the judgement and
  // the delete are about one file.
  if (auto now = regularStampAt(dirFd, privateName); now && IsSameFile(expected, *now)) {
    if (::unlinkat(dirFd, privateName.c_str(), 0) == 0) return {RemoveOutcome::Removed, {}, 0};
    // Left under its private name, which proves it ours: the next look at the folder takes it.
    return {RemoveOutcome::Failed, {}, errno};
  }
  return {RemoveOutcome::Kept, putBack(dirFd, privateName, name), 0};
}

}  // namespace dovrel::fs
