/*
 * Seeds the example library once and later forgets it if the user deletes it. defaultLibraryFiles
 * builds the three notes one time. writeDefaultLibraryContents creates the folder and writes only
 * the notes that are missing, through a descriptor opened without following links.
 * seedDefaultLibraryIfFirstEver calls it only while no marker exists, adds the folder to one
 * account's watched folders in memory, and then writes the marker. defaultLibraryMarkedPath reads
 * the marker back, and the prune functions drop a marked folder that no longer exists from every
 * account; saving the configuration is the caller's job.
 */
#include "app/library.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include "base/fs.h"
#include "base/fsat.h"
#include "base/json.h"
#include "base/path.h"
#include "base/timeutil.h"

namespace dovrel::app {

namespace {

// Every line gets a trailing newline, the last one included, so {"a", "", "b"} gives "a\n\nb\n".
std::string Lines(std::initializer_list<std::string_view> lines) {
  std::string out;
  for (auto l : lines) out.append(l).push_back('\n');
  return out;
}

}  // namespace

const std::vector<std::pair<std::string, std::string>>& defaultLibraryFiles() {
  // A function-local static is built on the first call only, and C++ makes that first
  // initialization thread-safe.
  static const std::vector<std::pair<std::string, std::string>> files = {
      {"01-關於這個資料夾.md",
       Lines({"# 這個資料夾是什麼",
              "",
              "這是 Dovrel 第一次安裝時自動幫你準備的示範資料夾，裡面幾份筆記已經在被整理成知識卡。",
              "",
              "- 打開 Dovrel，應該很快就能在你的知識庫裡搜到「Dovrel」「知識卡」這些字。",
              "- 這個資料夾**可以直接刪掉**，刪掉就真的沒了，不會自己跑回來。",
              "- 如果你已經加了自己的資料夾，這個示範資料夾之後也不會再自動出現。",
              "- 想長期使用也可以——把你想存的檔案直接丟進來就行，跟其他資料夾一樣會被自動整理。"})},
      {"02-Dovrel-是什麼.md",
       Lines({"# Dovrel 是什麼",
              "",
              "Dovrel 是一個跑在背景的小幫手：你把筆記、文件丟進你指定的資料夾，",
              "它會自動讀出內容、用 AI 整理成一張張「知識卡」，送進你自己的知識庫，",
              "之後不管在哪台裝置，打開知識庫網站就能直接搜到。",
              "",
              "常見用法：",
              "- 開會筆記、專案文件放進同一個資料夾，事後用關鍵字就找得回來。",
              "- 支援 Markdown、純文字、Word、PowerPoint、PDF、CSV、Excel。",
              "- 掃描版 PDF（沒有文字層的圖片檔）目前還讀不了，其餘格式會自動處理。"})},
      {"03-怎麼使用.md",
       Lines({"# 怎麼使用",
              "",
              "1. 把檔案拖進被監看的資料夾（就是這個資料夾，或是你之後自己加的資料夾）。",
              "2. Dovrel 會在背景發現變化、用 AI 整理成知識卡、上傳到你的知識庫，不用手動按什麼。",
              "3. 想馬上看到結果，也可以在 App 裡按「立刻同步」。",
              "4. 到你的知識庫網站搜尋，就能找到剛剛整理出來的內容。",
              "",
              "如果額度用完或某個檔案讀不了，App 首頁會用白話告訴你發生什麼事、要不要動手——",
              "不會安靜地失敗、也不會丟裸露的錯誤碼給你看。"})},
  };
  return files;
}

Status writeDefaultLibraryContents(const std::string& folder) {
  if (auto s = fs::MkdirAll(folder, 0755); !s) return s;
  // The notes go into the folder itself: one replaced by a link would carry them elsewhere.
  fs::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) {
    int err = errno;
    // A link to a folder refused by O_NOFOLLOW reads as "not a directory".
    if (auto st = fs::Lstat(folder); err == ENOTDIR && st && st->isSymlink()) err = ELOOP;
    return Fail(fs::NoFollowError("open", folder, err));
  }
  for (const auto& [name, text] : defaultLibraryFiles()) {
    const std::string file = path::Join(folder, name);
    // Whatever stands under a note's name (the user's copy, edited or not) stays.
    fs::UniqueFd out(::openat(dir.get(), name.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!out.valid()) {
      // With O_CREAT|O_EXCL any entry already under the name fails with EEXIST, a symbolic link
      // included, so whatever is there is skipped rather than written through.
      if (errno == EEXIST) continue;
      return Fail(fs::ErrnoError("open", file, errno));
    }
    // A failed write or close stops the loop and returns the error; notes written before it stay
    // in the folder.
    if (auto s = fs::WriteAllFd(out.get(), text, file); !s) return s;
    if (auto s = out.Close(file); !s) return s;
  }
  return {};
}

void seedDefaultLibraryIfFirstEver(const Paths& paths, directConfig& cfg, int64_t accIdx,
                                   int64_t unixNow,
                                   const std::function<void(std::string_view)>& log) {
  // Lstat only asks whether something stands under the marker's name, so even a link or an
  // unreadable file there counts as already seeded.
  if (fs::Lstat(paths.defaultLibraryMarkerPath())) return;
  const std::string folder = paths.defaultLibraryPath();
  // No marker is written on this path, so the next first connection tries the whole seeding again.
  if (auto s = writeDefaultLibraryContents(folder); !s) {
    if (log) log("預設庫建立失敗（不影響本次連線）：" + s.error().text());
    return;
  }
  // An out-of-range accIdx still leads to the marker being written: the folder exists, but no
  // account watches it.
  if (accIdx >= 0 && static_cast<size_t>(accIdx) < cfg.Accounts.size()) {
    auto& folders = cfg.Accounts[static_cast<size_t>(accIdx)].WatchFolders;
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) {
      folders.push_back(folder);
      std::sort(folders.begin(), folders.end());
    }
  }
  json::OrderedJson marker = json::OrderedJson::object();
  marker["path"] = folder;
  marker["seeded_at"] = timeutil::RFC3339Local(unixNow);
  // If the app folder cannot be made, or the write fails, there is no marker and seeding can run
  // again; a repeat keeps existing notes and does not add the folder twice.
  if (!fs::MkdirAll(paths.appDir(), 0755)) return;
  (void)fs::WriteFile(paths.defaultLibraryMarkerPath(), json::Indent(marker), 0644);
}

std::string defaultLibraryMarkedPath(const Paths& paths) {
  auto text = fs::ReadFile(paths.defaultLibraryMarkerPath());
  if (!text) return "";
  auto v = json::Parse(*text);
  if (!v) return "";
  std::string marked;
  // When the marker has no path to read, the result is empty, and pruning then does nothing.
  if (!json::Read(*v, "path", marked)) return "";
  return marked;
}

bool pruneMissingDefaultLibraryAt(const std::string& marked, directConfig& cfg) {
  // Empty means no usable marker, so nothing is pruned; a marked path that still stats, as a
  // folder or anything else, is kept.
  if (marked.empty() || fs::Stat(marked)) return false;
  bool changed = false;
  // |= rather than || makes every account get pruned, not only the first one that held the folder.
  for (auto& a : cfg.Accounts) changed |= std::erase(a.WatchFolders, marked) > 0;
  return changed;
}

bool pruneMissingDefaultLibrary(const Paths& paths, directConfig& cfg) {
  return pruneMissingDefaultLibraryAt(defaultLibraryMarkedPath(paths), cfg);
}

}  // namespace dovrel::app
