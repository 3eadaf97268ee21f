#include "supervisor/rotating_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/fs.h"
#include "base/path.h"

namespace dovrel::supervisor {

rotatingLog::rotatingLog(std::string path, int64_t max)
    : path_(std::move(path)), max_(max > 0 ? max : kDefaultLogMaxBytes) {}

void rotatingLog::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (path_.empty()) return;
  if (!fs::MkdirAll(path::Dir(path_), 0755)) return;
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0 &&
      static_cast<int64_t>(st.st_size) + static_cast<int64_t>(bytes.size()) > max_) {
    (void)std::rename(path_.c_str(), (path_ + ".old").c_str());
  }
  const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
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
