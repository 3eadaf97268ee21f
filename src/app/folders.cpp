#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "app/app.h"
#include "base/fs.h"
#include "base/fsat.h"
#include "base/path.h"
#include "base/utf8.h"
#include "collector/sync/appfolder.h"
#include "collector/sync/config.h"

namespace dovrel::app {

namespace {

// The account an index names, or the refusal the page shows.
Result<accountCfg*> AccountAt(directConfig& cfg, int64_t accIdx) {
  if (accIdx < 0 || static_cast<uint64_t>(accIdx) >= cfg.Accounts.size()) {
    return Fail(std::string(kNoSuchAccount));
  }
  return &cfg.Accounts[static_cast<size_t>(accIdx)];
}

// A NUL cannot be in a real path, and the system calls would read only up to it: such a
// folder would name a different one.
Status CheckFolderPath(const std::string& folder) {
  if (folder.find('\0') != std::string::npos) {
    return Fail("資料夾路徑裡有不能用的字元（NUL）");
  }
  return {};
}

bool Contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// The folder as the collector resolves a watched folder.
std::string Resolved(const std::string& folder) {
  return path::Abs(collector::expandHome(folder)).value_or(folder);
}

std::string NotFoundRefusal(const std::string& folder) {
  return fmt::format("找不到這個資料夾，請確認路徑有沒有打錯：{}", utf8::QuoteUnlessPrintable(folder));
}

// A folder the user can read: it opens as a folder for reading (links followed, as the
// collector follows them to a watched folder). Anything else would be saved and shown as
// synced while nothing is.
Status CheckReadableFolder(const std::string& folder) {
  const std::string shown = utf8::QuoteUnlessPrintable(folder);
  // A relative path names a folder by where the app happened to start: saved as typed, it
  // would mean another folder, or none, at the next start from elsewhere.
  if (!collector::expandHome(folder).starts_with('/')) {
    return Fail(fmt::format("資料夾要寫完整路徑（從 / 或 ~/ 開始），不然下次從別的地方啟動就會指到別的資料夾：{}", shown));
  }
  const std::string resolved = Resolved(folder);
  fs::UniqueFd fd(::open(resolved.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
  if (fd.valid()) return {};
  const int err = errno;
  if (auto st = fs::Stat(resolved); st && !st->isDir()) {
    return Fail(fmt::format("這是一個檔案，不是資料夾——請選它所在的資料夾，或另一個資料夾：{}", shown));
  }
  if (err == ENOENT || err == ENOTDIR) return Fail(NotFoundRefusal(folder));
  if (err == EACCES || err == EPERM) {
    return Fail(fmt::format("Dovrel RAG 沒有權限讀這個資料夾，請換一個資料夾或先開放讀取權限：{}", shown));
  }
  return Fail(Wrap("這個資料夾打不開：", fs::ErrnoError("open", shown, err)));
}

// Takes the folder the dialog made away again: only while it is that very folder (a link put
// in its place is not it) and empty, which rmdir itself holds to, so nothing anyone put into it
// meanwhile is ever lost. Whether it went.
bool RemoveMadeFolder(const PickedFolder& picked) {
  const std::string name = path::Base(picked.path);
  fs::UniqueFd parent(::open(path::Dir(picked.path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent.valid() || name.empty() || name == "/" || name == "." || name == "..") return false;
  struct stat st {};
  if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
      st.st_dev != picked.made->dev || st.st_ino != picked.made->ino) {
    return false;
  }
  return ::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) == 0;
}

// The folders a cleanup leaves alone whatever it cleans: the app folder, and the folder of
// the manifests and status.json when the configuration puts them elsewhere.
std::vector<std::string> OwnDirsOf(const Paths& paths, const directConfig& cfg) {
  std::vector<std::string> dirs = {paths.appDir()};
  if (!utf8::IsBlank(cfg.Manifest)) dirs.push_back(path::Dir(collector::expandHome(cfg.Manifest)));
  return dirs;
}

// The cleanup's own text names the collector, as its command line does; in the app the
// page calls the collector the sync engine, and the lock's holder is most often our own.
constexpr std::string_view kCleanupEngineBusy =
    "同步引擎正在處理這個資料夾，這次什麼都沒刪；等它這一輪做完再清理一次";

constexpr std::string_view kAppFolderRefused =
    "這是 Dovrel RAG 自己的資料夾（放設定檔、帳本和同步狀態），不能拿來同步——請選別的資料夾";

}  // namespace

Status App::SyncNow() {
  if (auto s = fs::MkdirAll(paths().appDir(), 0755); !s) return s;
  const std::string signal = paths().syncNowSignal();
  // The signal is an empty regular file. Anything else under its name is replaced: a link
  // would carry the truncation to its target, a FIFO would hold the open until read.
  if (auto st = fs::Lstat(signal); st && !st->isRegular() && !st->isDir()) (void)fs::Remove(signal);
  fs::UniqueFd fd(::open(signal.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                         0644));
  if (!fd.valid()) return Fail(fs::NoFollowError("open", signal, errno));
  return fd.Close(signal);
}

void App::SetFolderPicker(FolderPicker* picker) { picker_.store(picker); }

Result<std::string> App::PickFolder() {
  FolderPicker* p = picker_.load();
  if (!p) return Fail("這個視窗沒有選資料夾的對話框");
  auto picked = p->PickFolder(kPickFolderTitle);
  if (!picked) return Fail(picked.error());
  if (!picked->made) return picked->path;
  // A name typed wrong is made by the dialog on its way out (it does so whatever it is told):
  // the folder did not exist when the user chose, so it is refused as any missing folder is.
  if (RemoveMadeFolder(*picked)) {
    Log("選資料夾的對話框替打錯的路徑建了一個空資料夾，已刪掉：" + picked->path);
  } else {
    Log("選資料夾的對話框替打錯的路徑建的資料夾留著（已經不是空的或不是它建的那個）：" + picked->path);
  }
  return Fail(NotFoundRefusal(picked->path));
}

Status App::AddFolder(int64_t accIdx, const std::string& folder) {
  if (utf8::IsBlank(folder)) return {};
  if (auto s = CheckFolderPath(folder); !s) return s;
  auto saved = EditConfig([&](directConfig& cfg) -> Result<bool> {
    auto acct = AccountAt(cfg, accIdx);
    if (!acct) return Fail(acct.error());
    // Its cards and cleanup would mix with config.json and the manifests; the home folder
    // around it may be watched.
    if (collector::OwnFolders({paths().appDir()}).Holds(Resolved(folder))) {
      return Fail(std::string(kAppFolderRefused));
    }
    auto& watch = (*acct)->WatchFolders;
    if (Contains(watch, folder)) return false;
    if (Contains((*acct)->RetiringFolders, folder)) {
      return Fail("這個資料夾正在從雲端收回資料，等它收完再加回來（可在畫面上看到進度）");
    }
    if (auto readable = CheckReadableFolder(folder); !readable) return Fail(readable.error());
    watch.push_back(folder);
    std::sort(watch.begin(), watch.end());
    return true;
  });
  if (!saved) return Fail(saved.error());
  if (*saved) restartWatch();
  return {};
}

Status App::RemoveFolder(int64_t accIdx, const std::string& folder, bool retire, bool cleanup) {
  bool found = false;
  std::vector<std::string> keep;
  std::vector<std::string> own;
  auto saved = EditConfig([&](directConfig& cfg) -> Result<bool> {
    auto acct = AccountAt(cfg, accIdx);
    if (!acct) return Fail(acct.error());
    found = std::erase((*acct)->WatchFolders, folder) > 0;
    if (retire && found && !Contains((*acct)->RetiringFolders, folder)) {
      (*acct)->RetiringFolders.push_back(folder);
    }
    keep = otherWatchedRoots(cfg, static_cast<size_t>(accIdx), folder);
    own = OwnDirsOf(paths(), cfg);
    return true;  // saved also when the folder was not found
  });
  if (!saved) return Fail(saved.error());
  const bool cleaning = cleanup && found;
  const Status checked = CheckFolderPath(folder);
  // The restarted engine's first pass takes this folder's lock (a retirement takes its
  // cards away there). Taken while no child of ours runs, the lock is the cleanup's, and
  // the retirement waits a pass instead of the cleanup failing as busy.
  fs::FolderLock folderLock;
  restartWatch([&] {
    if (cleaning && checked) folderLock = fs::TryLockFolder(path::Abs(folder).value_or(folder));
  });

  // The cleanup runs after the configuration lock is released: it walks the whole folder.
  if (cleaning) {
    collector::CleanupOptions opts{.own = collector::OwnFolders(own), .lockHeld = folderLock.held.valid()};
    Result<collector::CleanupApplied> applied =
        !checked          ? Fail(checked.error())
        : folderLock.busy ? Fail(std::string(kCleanupEngineBusy), ErrorKind::Busy)
                          : collector::ApplyCleanup(folder, keep, collector::SystemCleanupDisk(), opts);
    // Before the signal below: the pass it asks for finds the folder free.
    folderLock.held.reset();
    if (!applied) {
      const Error cause =
          applied.error().is(ErrorKind::Busy) ? Error(std::string(kCleanupEngineBusy), ErrorKind::Busy) : applied.error();
      return Fail(Wrap("資料夾已經移除，但清理 Dovrel RAG 建立的檔案時出錯：", cause));
    }
    const auto& failed = applied->result.Failed;
    if (!failed.empty()) {
      return Fail(fmt::format("資料夾已經移除，但有 {} 個項目刪不掉（第一個：{}——{}）",
                              failed.size(), failed.front().Rel, failed.front().Error));
    }
  }
  if (retire) (void)SyncNow();
  return {};
}

Result<collector::CleanupPlan> App::PlanFolderCleanup(int64_t accIdx, const std::string& folder) {
  LoadedCfg loaded = LoadConfig();
  if (loaded.error) return Fail(*loaded.error);
  if (!AccountAt(loaded.cfg, accIdx)) return Fail(std::string(kNoSuchAccount));
  if (auto s = CheckFolderPath(folder); !s) return Fail(s.error());
  return collector::PlanCleanup(folder, otherWatchedRoots(loaded.cfg, static_cast<size_t>(accIdx), folder),
                                collector::SystemCleanupDisk(),
                                {.own = collector::OwnFolders(OwnDirsOf(paths(), loaded.cfg))});
}

Status App::SetAI(bool useGemini, const std::string& key) {
  const std::string extractor = useGemini ? "gemma" : "workers-ai";
  auto saved = EditConfig([&](directConfig& cfg) -> Result<bool> {
    if (useGemini && utf8::IsBlank(key)) {
      return Fail("選了 Gemini 就要貼上金鑰；不想申請的話請改選「雲端 AI」");
    }
    cfg.Extractor = extractor;
    cfg.ExtractorExplicit = true;
    cfg.GeminiAPIKey = key;
    for (auto& a : cfg.Accounts) {
      a.Extractor = extractor;
      a.GeminiAPIKey = key;
    }
    return true;
  });
  if (!saved) return Fail(saved.error());
  restartWatch();
  return {};
}

}  // namespace dovrel::app
