#include "supervisor/rotating_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/fs.h"
#include "base/path.h"

namespace dovrel::supervisor {

namespace {

// Opens the log for appending and reports its size. Only a regular file that has no other
// name is ever written: the name is opened without following a link, and whatever else
// stands there (a link to a file elsewhere, a second name of some other file, a FIFO) is
// removed and a fresh file made in its place, so the log can never write into a file that
// is not its own nor block on a pipe. O_NONBLOCK matters only for that FIFO; regular files
// ignore it. A missing folder is made on the way.
int OpenLog(const std::string& path, off_t& size) {
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  int fd = ::open(path.c_str(), kFlags, 0644);
  if (fd < 0 && errno == ENOENT) {
    if (!fs::MkdirAll(path::Dir(path), 0755)) return -1;
    fd = ::open(path.c_str(), kFlags, 0644);
  }
  struct stat st {};
  if (fd >= 0) {
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink <= 1) {
      size = st.st_size;
      return fd;
    }
    ::close(fd);
  } else if (errno != ELOOP && errno != ENXIO) {
    return -1;
  }
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode) || ::unlink(path.c_str()) != 0) return -1;
  }
  size = 0;
  return ::open(path.c_str(), kFlags | O_EXCL, 0644);
}

}  // namespace

rotatingLog::rotatingLog(std::string path, int64_t max)
    : path_(std::move(path)), max_(max > 0 ? max : kDefaultLogMaxBytes) {}

void rotatingLog::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (path_.empty()) return;
  off_t size = 0;
  int fd = OpenLog(path_, size);
  if (fd < 0) return;
  if (size > 0 && static_cast<int64_t>(size) + static_cast<int64_t>(bytes.size()) > max_) {
    if (std::rename(path_.c_str(), (path_ + ".old").c_str()) == 0) {
      ::close(fd);
      fd = OpenLog(path_, size);
      if (fd < 0) return;
    } else {
      // The folder refuses the rename (made read-only, or a folder stands at the old
      // name): start this file over rather than let it grow without bound for days.
      (void)::ftruncate(fd, 0);
    }
  }
  size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    off += static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace dovrel::supervisor
