#include "app/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.h"
#include "base/path.h"
#include "base/timeutil.h"

namespace dovrel::app {

std::string Paths::homeDir() const { return home ? home() : fs::HomeDir(); }

std::string Paths::appDir() const {
  const std::string h = homeDir();
  return h.empty() ? ".dovrel-rag" : path::Join(h, ".dovrel-rag");
}
std::string Paths::configPath() const { return path::Join(appDir(), "config.json"); }
std::string Paths::statusPath() const { return path::Join(appDir(), "status.json"); }
std::string Paths::syncNowSignal() const { return path::Join(appDir(), "sync-now"); }
std::string Paths::appLogPath() const { return path::Join(appDir(), "app.log"); }
std::string Paths::defaultManifestPath() const { return path::Join(appDir(), "manifest.json"); }
std::string Paths::defaultLibraryPath() const {
  return path::Join(homeDir(), "Documents", "Dovrel 範例庫（可刪除）");
}
std::string Paths::defaultLibraryMarkerPath() const {
  return path::Join(appDir(), "default-library-seeded.json");
}

void appLog(const Paths& paths, int64_t unixNow, std::string_view message) {
  // Only a regular file is appended to: a link would carry the lines elsewhere and a FIFO
  // nobody reads would hold every caller.
  const int fd = ::open(paths.appLogPath().c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return;
  }
  std::string line = timeutil::RFC3339Local(unixNow);
  line.append("  ").append(message).push_back('\n');
  // One write per line: lines from several threads land whole.
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace dovrel::app
