#include "collector/sync/safewrite.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>

#include "base/fs.h"
#include "base/fsat.h"
#include "base/path.h"
#include "base/utf8.h"
#include "collector/sync/vault.h"

namespace dovrel::collector {

namespace {

bool hasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Opens (creating when missing) each folder from root down to rel, refusing any element
// that is a symbolic link, so a planted link cannot carry the card out of the folder.
Result<fs::UniqueFd> openDirChain(const std::string& root, const std::string& rel) {
  fs::DirChain c = fs::OpenDirChain(root, rel, {.create = true});
  if (c.ok()) return std::move(c.dir);
  if (c.atRoot) return Fail(fs::ErrnoError("open", root, c.err));
  return Fail(fs::NoFollowError("mkdir", c.shown, c.err));
}

// The existing card: its bytes, nullopt when absent, or the error.
Result<std::optional<std::string>> readExisting(int dirFd, const std::string& name,
                                                const std::string& shown) {
  auto data = fs::ReadAtNoFollow(dirFd, name, shown);
  if (data) return std::optional<std::string>(std::move(*data));
  if (data.error().is(ErrorKind::NotExist)) return std::optional<std::string>();
  return Fail(data.error());
}

// Writes name below dirFd, never through a link. A file this call created is removed again
// when its write fails (a torn backup is worse than none).
Status writeNew(int dirFd, const std::string& name, std::string_view data, int flags,
                const std::string& shown) {
  fs::UniqueFd f(::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | flags, 0644));
  if (!f.valid()) return Fail(fs::ErrnoError("open", shown, errno));
  auto st = fs::WriteAllFd(f.get(), data, shown);
  if (auto closed = f.Close(shown); !closed && st) st = closed;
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
  auto dir = openDirChain(cleanRoot, *relDir);
  if (!dir) return Fail(Wrap("建立卡片目錄失敗：", dir.error()));
  const std::string name = path::Base(clean);

  auto existing = readExisting(dir->get(), name, card);
  if (!existing) return Fail(Wrap(fmt::format("檢查既有卡片失敗（{}）：", card), existing.error()));
  if (existing->has_value()) {
    if (**existing == data) return {};
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now().time_since_epoch()).count();
    const std::string bakName = name + ".bak-" + std::to_string(ns);
    const std::string bakShown = card + ".bak-" + std::to_string(ns);
    // O_EXCL: a backup is a new file; an entry already there under that name is not ours.
    if (auto st = writeNew(dir->get(), bakName, **existing, O_EXCL, bakShown); !st) {
      return Fail(Wrap(fmt::format("寫卡前備份既有檔失敗，中止避免覆蓋（{}）：", card), st.error()));
    }
  }
  return writeNew(dir->get(), name, data, O_TRUNC, card);
}

}  // namespace dovrel::collector
