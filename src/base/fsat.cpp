/*
 * Holds descriptor ownership, complete writes, and chunked or capped reads of open descriptors,
 * with interrupted calls retried. It turns errno into error text and walks down chains of folders
 * one openat at a time, with O_NOFOLLOW on every element below the root. OpenDirChain and
 * OpenDirChainAt fill a DirChain that ChainError turns into words. OpenParent builds on them to
 * reach the folder of a last element through O_PATH descriptors, and OpenFileBelow, ReadFileBelow
 * and RemoveFileBelow then touch that element only by name from it. Folder locks are flock calls
 * that never wait; the tree lock takes the folder's exclusive lock before shared locks on the
 * folders above.
 */
#include "base/fsat.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/path.h"

namespace dovrel::fs {

// Takes other's descriptor through release, so it ends up owned once; reset then closes the
// descriptor this object held before.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

int UniqueFd::release() { return std::exchange(fd_, -1); }

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// Releasing first leaves the object empty even when close fails, so the destructor never closes
// the same number again. An empty object reports success.
Status UniqueFd::Close(const std::string& shown) {
  const int fd = release();
  if (fd >= 0 && ::close(fd) != 0) return Fail(ErrnoError("close", shown, errno));
  return {};
}

// A short write only drops the bytes written and loops for the rest, and EINTR simply retries.
Status WriteAllFd(int fd, std::string_view data, const std::string& shown) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write", shown, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// fstat checks the type of what is actually open, not a path that may have changed since. onSize
// hears st_size before any read, but the reads go on until read returns 0, so a file growing
// meanwhile yields more bytes than announced.
Status ReadChunksFd(int fd, const std::string& shown,
                    const std::function<void(std::string_view)>& sink,
                    const std::function<void(int64_t)>& onSize) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(ErrnoError("stat", shown, errno));
  if (!S_ISREG(st.st_mode)) return Fail("read " + shown + ": not a regular file");
  if (onSize) onSize(st.st_size);
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read", shown, errno));
    }
    if (n == 0) return {};
    sink(std::string_view(buf, static_cast<size_t>(n)));
  }
}

// Reads stop at end of file or once max_bytes are held, and each read asks only for what is left.
// For example, a 10-byte file with max_bytes 4 reserves 4 and asks for 4. max_bytes 0 returns an
// empty string without reading.
Result<std::string> ReadFdUpTo(int fd, const std::string& shown, size_t max_bytes) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(ErrnoError("stat", shown, errno));
  if (!S_ISREG(st.st_mode)) return Fail("read " + shown + ": not a regular file");
  std::string out;
  // A negative st_size is clamped to 0 before the cast, so it cannot become a huge reservation.
  out.reserve(std::min(static_cast<size_t>(std::max<off_t>(st.st_size, 0)), max_bytes));
  char buf[65536];
  while (out.size() < max_bytes) {
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, max_bytes - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read", shown, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<std::string> ReadAtNoFollow(int dirFd, const std::string& name, const std::string& shown) {
  // O_NONBLOCK so that a FIFO in the file's place never waits for a writer; the type check
  // in ReadChunksFd turns it away.
  UniqueFd f(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // NoFollowError turns the ELOOP of O_NOFOLLOW into "is a symbolic link"; ENOENT keeps
  // ErrorKind::NotExist.
  if (!f.valid()) return Fail(NoFollowError("open", shown, errno));
  std::string out;
  auto st = ReadChunksFd(
      f.get(), shown, [&](std::string_view chunk) { out.append(chunk); },
      [&](int64_t size) { out.reserve(static_cast<size_t>(size)); });
  if (!st) return Fail(st.error());
  return out;
}

Error ErrnoError(std::string_view op, const std::string& path, int err) {
  std::string msg = std::strerror(err);
  // Lower-cases a leading capital only when the next character is not also a capital, so an
  // all-capitals word at the start stays as it is.
  if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z' && !(msg.size() > 1 && msg[1] >= 'A' && msg[1] <= 'Z')) {
    msg[0] = static_cast<char>(msg[0] - 'A' + 'a');
  }
  ErrorKind kind = ErrorKind::None;
  if (err == ENOENT) kind = ErrorKind::NotExist;
  if (err == ENOSPC || err == EDQUOT || err == EFBIG) kind = ErrorKind::NoSpace;
  return Error(std::string(op) + " " + path + ": " + msg, kind);
}

Error NoFollowError(std::string_view op, const std::string& path, int err) {
  if (err == ELOOP) return Error(std::string(op) + " " + path + ": is a symbolic link");
  return ErrnoError(op, path, err);
}

namespace {

// Walks c.dir down the elements of rel. On failure c.dir is closed and the reason noted.
void WalkChain(DirChain& c, std::string_view rel, const DirChainOptions& opts) {
  // Every element, unlike the root, gets O_NOFOLLOW; pathOnly swaps O_RDONLY for O_PATH.
  const int flags = (opts.pathOnly ? O_PATH : O_RDONLY) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  if (rel == ".") rel = {};
  while (!rel.empty()) {
    const size_t slash = rel.find('/');
    const std::string name(rel.substr(0, slash));
    rel = slash == std::string_view::npos ? std::string_view() : rel.substr(slash + 1);
    // shown grows before the open, so on failure it ends with the element that failed.
    c.shown = path::Join(c.shown, name);
    int next = ::openat(c.dir.get(), name.c_str(), flags);
    if (next < 0 && errno == ENOENT && opts.create) {
      // EEXIST is accepted because the folder may have appeared between the failed open and
      // mkdirat; the reopen then decides.
      if (::mkdirat(c.dir.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
        c.err = errno;
        c.mkdirFailed = true;
        c.dir.reset();
        return;
      }
      next = ::openat(c.dir.get(), name.c_str(), flags);
    }
    if (next < 0) {
      // Looked at after the failure: O_NOFOLLOW with O_DIRECTORY reports a link as ENOTDIR
      // on some kernels and ELOOP on others.
      c.err = errno;
      struct stat st;
      c.isLink = ::fstatat(c.dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                 S_ISLNK(st.st_mode);
      c.dir.reset();
      return;
    }
    // reset closes the parent's descriptor, so at most one folder of the chain is held open at a
    // time.
    c.dir.reset(next);
  }
}

}  // namespace

// The root is opened by path with plain open. Only when followRootLink is false does a link there
// fail, and then lstat tells whether that failure was a link.
DirChain OpenDirChain(const std::string& root, std::string_view rel, const DirChainOptions& opts) {
  DirChain c;
  c.shown = root;
  const int flags = (opts.pathOnly ? O_PATH : O_RDONLY) | O_DIRECTORY | O_CLOEXEC |
                    (opts.followRootLink ? 0 : O_NOFOLLOW);
  c.dir.reset(::open(root.c_str(), flags));
  if (!c.dir.valid()) {
    c.err = errno;
    c.atRoot = true;
    if (!opts.followRootLink) {
      struct stat st;
      c.isLink = ::lstat(root.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    }
    return c;
  }
  WalkChain(c, rel, opts);
  return c;
}

DirChain OpenDirChainAt(int dirFd, const std::string& dirShown, std::string_view rel,
                        const DirChainOptions& opts) {
  DirChain c;
  c.shown = dirShown;
  // Works on a close-on-exec duplicate, so WalkChain's resets close only the copy and the caller's
  // dirFd stays open.
  c.dir.reset(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
  if (!c.dir.valid()) {
    c.err = errno;
    c.atRoot = true;
    return c;
  }
  WalkChain(c, rel, opts);
  return c;
}

Error ChainError(const DirChain& c, std::string_view op) {
  // isLink forces ELOOP, so a link that the kernel reported as ENOTDIR still reads "is a symbolic
  // link".
  return NoFollowError(op, c.shown, c.isLink ? ELOOP : c.err);
}

namespace {

// The folder holding rel's last element, reached from root without following a link below
// it, and that element's name.
struct Parent {
  DirChain chain;
  std::string name;
  std::string shown;  // root joined with rel
};

// Splits rel at its last slash. With "a/b/c.txt" the chain opens root, then a, then b, and name is
// "c.txt". With no slash the chain stops at root itself.
Parent OpenParent(const std::string& root, std::string_view rel) {
  const size_t slash = rel.rfind('/');
  Parent p;
  p.name = std::string(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
  p.chain = OpenDirChain(root, slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash),
                         {.pathOnly = true});
  p.shown = path::Join(root, std::string(rel));
  return p;
}

}  // namespace

Result<UniqueFd> OpenFileBelow(const std::string& root, std::string_view rel) {
  Parent p = OpenParent(root, rel);
  if (!p.chain.ok()) return Fail(ChainError(p.chain, "open"));
  // O_NONBLOCK keeps a FIFO at the name from blocking the open; the fstat after it checks the type
  // of what was actually opened.
  UniqueFd f(::openat(p.chain.dir.get(), p.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!f.valid()) return Fail(NoFollowError("open", p.shown, errno));
  struct stat st;
  if (::fstat(f.get(), &st) != 0) return Fail(ErrnoError("stat", p.shown, errno));
  if (!S_ISREG(st.st_mode)) return Fail("read " + p.shown + ": not a regular file");
  return f;
}

Result<std::string> ReadFileBelow(const std::string& root, std::string_view rel) {
  auto f = OpenFileBelow(root, rel);
  if (!f) return Fail(f.error());
  std::string out;
  auto st = ReadChunksFd(
      f->get(), path::Join(root, std::string(rel)), [&](std::string_view chunk) { out.append(chunk); },
      [&](int64_t size) { out.reserve(static_cast<size_t>(size)); });
  if (!st) return Fail(st.error());
  return out;
}

Result<std::string> ReadFileBelow(const std::string& root, std::string_view rel, size_t max_bytes) {
  auto f = OpenFileBelow(root, rel);
  if (!f) return Fail(f.error());
  return ReadFdUpTo(f->get(), path::Join(root, std::string(rel)), max_bytes);
}

Status RemoveFileBelow(const std::string& root, std::string_view rel) {
  Parent p = OpenParent(root, rel);
  if (!p.chain.ok()) return Fail(ChainError(p.chain, "remove"));
  struct stat st;
  // AT_SYMLINK_NOFOLLOW makes a link at the name look like a link, which the regular-file check
  // then refuses.
  if (::fstatat(p.chain.dir.get(), p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(ErrnoError("remove", p.shown, errno));
  }
  if (!S_ISREG(st.st_mode)) return Fail("remove " + p.shown + ": not a regular file");
  // Whatever stands at the name now is unlinked as itself: were the file swapped for a link
  // this instant, the link would go and never its target.
  if (::unlinkat(p.chain.dir.get(), p.name.c_str(), 0) != 0) return Fail(ErrnoError("remove", p.shown, errno));
  return {};
}

FolderLock TryLockFolder(const std::string& path, LockMode mode) {
  FolderLock out;
  // A folder that cannot be opened returns with neither held nor busy set.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return out;
  const int op = mode == LockMode::Shared ? LOCK_SH : LOCK_EX;
  // Only EWOULDBLOCK counts as busy; any other flock failure, such as no lock support, likewise
  // leaves the caller unlocked.
  while (::flock(fd.get(), op | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    out.busy = errno == EWOULDBLOCK;
    return out;
  }
  out.held = std::move(fd);
  return out;
}

FolderTreeLock TryLockFolderTree(const std::string& path) {
  FolderTreeLock out;
  // On busy, clearing held drops every lock taken so far through the UniqueFd destructors. A
  // folder that merely could not be opened is kept as an empty entry, and the climb goes on.
  auto take = [&](const std::string& d, LockMode mode) {
    FolderLock l = TryLockFolder(d, mode);
    if (l.busy) {
      out.busy = true;
      out.held.clear();
      return false;
    }
    out.held.push_back(std::move(l));
    return true;
  };
  if (!take(path, LockMode::Exclusive)) return out;
  // Climbs with path::Dir until it returns its argument unchanged, taking a shared lock at each
  // step.
  for (std::string d = path; path::Dir(d) != d;) {
    d = path::Dir(d);
    if (!take(d, LockMode::Shared)) return out;
  }
  return out;
}

}  // namespace dovrel::fs
