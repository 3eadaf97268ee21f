#include "base/owntemp.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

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

constexpr unsigned kStampMask = STATX_INO | STATX_BTIME | STATX_MTIME;
// A file made under a name before its identity is known: the name is taken from the second
// it is made in and a try number, so a file left empty there by a kill proves itself by its
// own birth (or change) time. How many tries a second, and how far the disk's clock may be
// from ours.
constexpr int kPendingTries = 16;
constexpr int64_t kPendingSlack = 2;

std::string timeText(const struct statx_timestamp& t) { return fmt::format("{}.{:09}", t.tv_sec, t.tv_nsec); }

// What statx tells (mask, and the type) of the regular file name in the folder open as fd, a
// link not followed, or with name "" of the file open as fd itself; none for anything else,
// or when it cannot be read.
std::optional<struct statx> statRegular(int fd, const std::string& name, unsigned mask) {
  struct statx sx;
  const int flags = name.empty() ? AT_EMPTY_PATH : AT_SYMLINK_NOFOLLOW;
  if (::statx(fd, name.c_str(), flags, mask | STATX_TYPE, &sx) != 0 || !S_ISREG(sx.stx_mode)) return std::nullopt;
  return sx;
}

// The inode's generation, where the file system keeps one (read from an open file only).
std::optional<uint32_t> generationOf(int fd) {
  long gen = 0;  // the kernel writes an int; a long leaves room whichever it writes
  if (::ioctl(fd, FS_IOC_GETVERSION, &gen) != 0) return std::nullopt;
  return static_cast<uint32_t>(gen);
}

// How much of a file the weak proof reads, and what it says where it could read nothing.
constexpr size_t kWeakHead = 1 << 20;
constexpr std::string_view kUnread = ".unread";

// The digits of the first bytes of the file open as fd (opened again for reading where fd
// was opened only to write); none when they cannot be read.
std::optional<std::string> headDigits(int fd) {
  UniqueFd again;
  int from = fd;
  hash::Sha256 h;
  char buf[65536];
  for (size_t off = 0; off < kWeakHead;) {
    ssize_t n = ::pread(from, buf, std::min(sizeof buf, kWeakHead - off), static_cast<off_t>(off));
    if (n < 0 && errno == EBADF && !again.valid()) {
      again.reset(::open(fmt::format("/proc/self/fd/{}", fd).c_str(), O_RDONLY | O_CLOEXEC));
      if (!again.valid()) return std::nullopt;
      from = again.get();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    h.Update(std::string_view(buf, static_cast<size_t>(n)));
    off += static_cast<size_t>(n);
  }
  return h.HexDigest().substr(0, kDigits);
}

// The stamp of what statx told of the file, its generation asked of fd where there is no
// birth time (fd -1: none to ask). Where there is neither, its last modification and its
// first bytes: a disk that keeps whole seconds gives a note written in the second a card was
// deleted that card's inode number and time, never its bytes. Without fd, or unreadable, the
// weak proof matches no recorded one.
FileStamp stampOf(const struct statx& sx, int fd) {
  FileStamp s{sx.stx_ino, static_cast<uint64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor)), {}};
  if ((sx.stx_mask & STATX_BTIME) != 0) {
    s.born = timeText(sx.stx_btime);
  } else if (auto gen = fd >= 0 ? generationOf(fd) : std::nullopt) {
    s.born = fmt::format("g{}", *gen);
  } else {
    s.born = "m" + timeText(sx.stx_mtime);
    if (auto head = fd >= 0 ? headDigits(fd) : std::nullopt) {
      s.born += "." + *head;
    } else {
      s.born += kUnread;
    }
  }
  return s;
}

std::string digitsOf(std::string_view key) {
  std::string k(kTag);
  k += key;
  return hash::ToHex(hash::Sha256Raw(k).substr(0, kDigits / 2));
}

// The folder's inode goes in too: a copy of such a file in another folder is another file.
std::string pendingName(std::string_view prefix, uint64_t dirIno, int64_t second, int attempt) {
  return std::string(prefix) + digitsOf(fmt::format("made:{}:{}:{}", dirIno, second, attempt)) + std::string(kTmpEnd);
}

uint64_t inodeOf(int dirFd) {
  struct stat st;
  return ::fstat(dirFd, &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
}

// Whether the regular file name is one a kill left at its first name: nothing written yet,
// and the name the moment of its making gives.
bool leftPending(int dirFd, const std::string& name, std::string_view prefix) {
  const std::optional<struct statx> sx = statRegular(dirFd, name, STATX_SIZE | STATX_BTIME | STATX_CTIME);
  if (!sx || sx->stx_size != 0) return false;
  const int64_t made = (sx->stx_mask & STATX_BTIME) != 0 ? sx->stx_btime.tv_sec : sx->stx_ctime.tv_sec;
  const uint64_t dir = inodeOf(dirFd);
  for (int64_t second = made - kPendingSlack; second <= made + kPendingSlack; ++second) {
    for (int attempt = 0; attempt < kPendingTries; ++attempt) {
      if (pendingName(prefix, dir, second, attempt) == name) return true;
    }
  }
  return false;
}

// Gives the unnamed file open as fd the name `name` in the folder open as dirFd. Through
// /proc first: AT_EMPTY_PATH needs a privilege most users lack.
bool linkUnnamed(int fd, int dirFd, const std::string& name) {
  const std::string proc = fmt::format("/proc/self/fd/{}", fd);
  if (::linkat(AT_FDCWD, proc.c_str(), dirFd, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
  if (errno == EEXIST) return false;
  return ::linkat(fd, "", dirFd, name.c_str(), AT_EMPTY_PATH) == 0;
}

// The answers of a file system that cannot do what was asked, as opposed to a refusal of
// this very rename or link.
bool unsupported(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

// The regular file name in the folder open as dirFd, opened to be read, never a link and
// never waiting for a FIFO; -1 for anything else.
UniqueFd openRegularAt(int dirFd, const std::string& name) {
  UniqueFd f(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (f.valid() && !statRegular(f.get(), "", 0)) f.reset();
  return f;
}

// Where a rename cannot refuse to replace: a look, then a plain rename. Only for a target
// name no one puts a file at unless they read it in between (random or identity digits), or
// one a build may take.
int lookThenRename(int fromDir, const std::string& from, int toDir, const std::string& to) {
  struct stat st;
  if (::fstatat(toDir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  if (errno != ENOENT) return -1;
  return ::renameat(fromDir, from.c_str(), toDir, to.c_str());
}

// Moves whatever holds from to the fresh name to. Never by a link: the removal of from that
// follows would be a delete by name, of whatever a user renamed onto it in between.
int moveAside(int dirFd, const std::string& from, const std::string& to) {
  if (::renameat2(dirFd, from.c_str(), dirFd, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (!unsupported(errno)) return -1;
  return lookThenRename(dirFd, from, dirFd, to);
}

// Whether a live writer holds the file open as fd (WrittenTemp::held). A file system without
// such locks cannot tell, and answers no, as before there were any.
bool heldByWriter(int fd) {
  if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
    ::flock(fd, LOCK_UN);
    return false;
  }
  return errno == EWOULDBLOCK;
}

// Gives the file at the private name back its name, never over another file: one that took
// the name meanwhile stays, and the file gets a name beside it. Returns where it is.
std::string putBack(int dirFd, const std::string& privateName, const std::string& name) {
  for (int n = 0; n <= 100; ++n) {
    const std::string to = n == 0 ? name : n == 1 ? name + ".kept" : fmt::format("{}.kept-{}", name, n);
    if (RenameNoReplaceAt(dirFd, privateName, dirFd, to) == 0) return to;
    if (errno != EEXIST) break;
  }
  return privateName;
}

}  // namespace

std::string_view FileStamp::lasting() const {
  return born.starts_with('m') ? std::string_view() : std::string_view(born);
}

std::optional<FileStamp> StampOfFd(int fd) {
  const std::optional<struct statx> sx = statRegular(fd, "", kStampMask);
  if (!sx) return std::nullopt;
  return stampOf(*sx, fd);
}

std::optional<FileStamp> StampAt(int dirFd, const std::string& name) {
  const std::optional<struct statx> sx = statRegular(dirFd, name, kStampMask);
  if (!sx) return std::nullopt;
  if ((sx->stx_mask & STATX_BTIME) != 0) return stampOf(*sx, -1);
  // No birth time: the generation is read from the file itself, which must be the one looked
  // at (a file renamed onto the name in between would lend it its own).
  const UniqueFd f = openRegularAt(dirFd, name);
  std::optional<FileStamp> again = f.valid() ? StampOfFd(f.get()) : std::nullopt;
  if (!again || again->ino != sx->stx_ino) return stampOf(*sx, -1);
  return again;
}

bool IsSameFile(const FileStamp& expected, const FileStamp& now) {
  return !expected.born.empty() && !expected.born.ends_with(kUnread) && expected.ino == now.ino &&
         expected.born == now.born;
}

int RenameNoReplaceAt(int fromDir, const std::string& from, int toDir, const std::string& to) {
  if (::renameat2(fromDir, from.c_str(), toDir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (!unsupported(errno)) return -1;
  if (::linkat(fromDir, from.c_str(), toDir, to.c_str(), 0) == 0) {
    ::unlinkat(fromDir, from.c_str(), 0);
    return 0;
  }
  // Links refused too (a file system without them).
  if (errno != EPERM && !unsupported(errno)) return -1;
  return lookThenRename(fromDir, from, toDir, to);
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
  return std::string(prefix) + digitsOf(fmt::format("{}:{}", stamp.ino, stamp.lasting())) + std::string(kTmpEnd);
}

Result<WrittenTemp> WriteTempAt(int dirFd, std::string_view prefix, std::string_view data, mode_t mode, bool sync,
                                const std::string& shown) {
  return WriteTempAt(
      dirFd, prefix, [&](int fd) { return WriteAllFd(fd, data, shown); }, mode, sync, shown);
}

Result<WrittenTemp> WriteTempAt(int dirFd, std::string_view prefix, const std::function<Status(int fd)>& write,
                                mode_t mode, bool sync, const std::string& shown) {
  // Written in full, the stamp is taken again: where the proof of a file is its last
  // modification, only the finished file's counts.
  auto finish = [&](WrittenTemp& t) -> Status {
    auto st = write(t.held.get());
    if (st && sync && ::fsync(t.held.get()) != 0) st = Fail(ErrnoError("sync", shown, errno));
    if (st) {
      if (auto now = StampOfFd(t.held.get())) {
        t.stamp = std::move(*now);
      } else {
        st = Fail(ErrnoError("stat", shown, errno));
      }
    }
    return st;
  };
  // Locked before any name shows it, until the caller lets go: see WrittenTemp::held.
  auto lock = [](int fd) { (void)::flock(fd, LOCK_EX | LOCK_NB); };
#ifdef O_TMPFILE
  // Unnamed until written: a kill before the link leaves nothing. Refused (a file system
  // without it, an old kernel) or unlinkable, the named way below is taken instead.
  if (UniqueFd f(::openat(dirFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode)); f.valid()) {
    lock(f.get());
    if (auto stamp = StampOfFd(f.get())) {
      WrittenTemp t{ProvenTempName(prefix, *stamp), std::move(*stamp), std::move(f)};
      if (auto st = finish(t); !st) return Fail(st.error());
      if (linkUnnamed(t.held.get(), dirFd, t.name)) return t;
      // Something else holds the name: a file that is not this one, so not ours to replace.
      if (errno == EEXIST) return Fail(ErrnoError("write", shown, EEXIST));
    }
  }
#endif
  // Named from the start, by the moment it is made (leftPending), and renamed to its proven
  // name before a byte is written.
  const int64_t second = ::time(nullptr);
  const uint64_t dir = inodeOf(dirFd);
  std::string first;
  UniqueFd f;
  for (int attempt = 0; attempt < kPendingTries && !f.valid(); ++attempt) {
    first = pendingName(prefix, dir, second, attempt);
    f.reset(::openat(dirFd, first.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
    if (!f.valid() && errno != EEXIST) break;
  }
  if (!f.valid()) return Fail(NoFollowError("write", shown, errno));
  lock(f.get());
  auto stamp = StampOfFd(f.get());
  if (!stamp) {
    const int e = errno;
    ::unlinkat(dirFd, first.c_str(), 0);
    return Fail(ErrnoError("write", shown, e));
  }
  WrittenTemp t{ProvenTempName(prefix, *stamp), std::move(*stamp), std::move(f)};
  if (RenameNoReplaceAt(dirFd, first, dirFd, t.name) != 0) {
    const int e = errno;
    RemoveIfStill(dirFd, first, t.stamp);
    return Fail(ErrnoError("write", shown, e));
  }
  if (auto st = finish(t); !st) {
    if (auto now = StampOfFd(t.held.get())) RemoveIfStill(dirFd, t.name, *now);
    return Fail(st.error());
  }
  return t;
}

std::optional<FileStamp> OwnTempStampAt(int dirFd, const std::string& name, std::string_view prefix) {
  if (!HasTempShape(name, prefix)) return std::nullopt;
  auto stamp = StampAt(dirFd, name);
  if (!stamp || (ProvenTempName(prefix, *stamp) != name && !leftPending(dirFd, name, prefix))) return std::nullopt;
  // A writer that still means to rename it holds it: not left behind, whatever its name.
  if (const UniqueFd f = openRegularAt(dirFd, name); f.valid() && heldByWriter(f.get())) return std::nullopt;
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
  if (auto now = StampAt(dirFd, privateName); now && IsSameFile(expected, *now)) {
    if (::unlinkat(dirFd, privateName.c_str(), 0) == 0) return {RemoveOutcome::Removed, {}, 0};
    // Left under its private name, which proves it ours: the next look at the folder takes it.
    return {RemoveOutcome::Failed, {}, errno};
  }
  return {RemoveOutcome::Kept, putBack(dirFd, privateName, name), 0};
}

}  // namespace dovrel::fs
