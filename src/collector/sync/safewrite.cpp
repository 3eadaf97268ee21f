#include "collector/sync/safewrite.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <vector>

#include "base/fs.h"
#include "base/path.h"
#include "base/utf8.h"
#include "collector/sync/vault.h"

namespace dovrel::collector {

namespace {

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  ~Fd() { reset(-1); }
  void reset(int f) {
    if (fd >= 0) ::close(fd);
    fd = f;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

bool hasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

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

// Opens (creating when missing) each folder from root down to rel, refusing any element
// that is a symbolic link, so a planted link cannot carry the card out of the folder.
Result<int> openDirChain(const std::string& root, const std::string& rel) {
  Fd cur(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (cur.fd < 0) return Fail(fs::ErrnoError("open", root, errno));
  std::string shown = root;
  std::string_view rest = rel == "." ? std::string_view() : std::string_view(rel);
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string name(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    shown = path::Join(shown, name);
    int next = ::openat(cur.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT) {
      if (::mkdirat(cur.fd, name.c_str(), 0755) != 0 && errno != EEXIST) {
        return Fail(fs::ErrnoError("mkdir", shown, errno));
      }
      next = ::openat(cur.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) {
      const int e = errno;
      if (e == ELOOP) return Fail("mkdir " + shown + ": is a symbolic link");
      return Fail(fs::ErrnoError("mkdir", shown, e));
    }
    cur.reset(next);
  }
  const int fd = cur.fd;
  cur.fd = -1;
  return fd;
}

// The existing card: its bytes, nullopt when absent, or the error.
Result<std::optional<std::string>> readExisting(int dirFd, const std::string& name,
                                                const std::string& shown) {
  Fd f(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (f.fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    if (errno == ELOOP) return Fail("open " + shown + ": is a symbolic link");
    return Fail(fs::ErrnoError("open", shown, errno));
  }
  struct stat st;
  if (::fstat(f.fd, &st) != 0) return Fail(fs::ErrnoError("stat", shown, errno));
  if (!S_ISREG(st.st_mode)) return Fail("read " + shown + ": not a regular file");
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(fs::ErrnoError("read", shown, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return std::optional<std::string>(std::move(out));
}

// Writes name below dirFd, never through a link. A file this call created is removed again
// when its write fails (a torn backup is worse than none).
Status writeNew(int dirFd, const std::string& name, std::string_view data, int flags,
                const std::string& shown) {
  Fd f(::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | flags, 0644));
  if (f.fd < 0) return Fail(fs::ErrnoError("open", shown, errno));
  auto st = writeAllFd(f.fd, data, shown);
  const int fd = f.fd;
  f.fd = -1;
  if (::close(fd) != 0 && st) st = Fail(fs::ErrnoError("close", shown, errno));
  if (!st && (flags & O_EXCL) != 0) ::unlinkat(dirFd, name.c_str(), 0);
  return st;
}

}  // namespace

Status ensureWritable(const std::string& root, const std::string& p) {
  if (root.empty()) return {};
  const VaultDir v = VaultDirUnder(root, p);
  if (v.dir.empty()) return {};
  return Fail(fmt::format(
      "拒絕寫入 {}：這個位置在使用者的 {} 筆記庫裡（{}），機器產物不得寫進筆記庫的命名空間（dovrel-rag#60）", p,
      v.type, v.dir));
}

Status checkCardPath(const std::string& root, const std::string& card) {
  if (hasControl(root) || hasControl(card)) {
    return Fail(fmt::format("拒絕寫入 {}：卡片路徑含有控制字元", utf8::Quote(card)));
  }
  if (root.empty()) return Fail(fmt::format("拒絕寫入 {}：不知道它屬於哪個看守資料夾", card));
  const std::string cards = path::Join(root, cardsRelDirFor(root));
  const std::string clean = path::Clean(card);
  if (clean == cards || !path::Within(cards, clean)) {
    return Fail(fmt::format("拒絕寫入 {}：卡片只能寫在 {} 裡", card, cards));
  }
  return {};
}

Status safeWriteCard(const std::string& root, const std::string& card, std::string_view data,
                     const timeutil::Clock& now) {
  if (auto st = ensureWritable(root, card); !st) return st;
  if (auto st = checkCardPath(root, card); !st) return st;

  const std::string cleanRoot = path::Clean(root);
  const std::string clean = path::Clean(card);
  auto relDir = path::Rel(cleanRoot, path::Dir(clean));
  if (!relDir) return Fail(Wrap("建立卡片目錄失敗：", relDir.error()));
  auto dirFd = openDirChain(cleanRoot, *relDir);
  if (!dirFd) return Fail(Wrap("建立卡片目錄失敗：", dirFd.error()));
  Fd dir(*dirFd);
  const std::string name = path::Base(clean);

  auto existing = readExisting(dir.fd, name, card);
  if (!existing) return Fail(Wrap(fmt::format("檢查既有卡片失敗（{}）：", card), existing.error()));
  if (existing->has_value()) {
    if (**existing == data) return {};
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now().time_since_epoch()).count();
    const std::string bakName = name + ".bak-" + std::to_string(ns);
    const std::string bakShown = card + ".bak-" + std::to_string(ns);
    // O_EXCL: a backup is a new file; an entry already there under that name is not ours.
    if (auto st = writeNew(dir.fd, bakName, **existing, O_EXCL, bakShown); !st) {
      return Fail(Wrap(fmt::format("寫卡前備份既有檔失敗，中止避免覆蓋（{}）：", card), st.error()));
    }
  }
  return writeNew(dir.fd, name, data, O_TRUNC, card);
}

}  // namespace dovrel::collector
