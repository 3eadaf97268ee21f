#include "collector/cards/tidy.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>

#include <fmt/format.h>

#include "base/flags.h"
#include "base/fs.h"
#include "base/fsat.h"
#include "base/owntemp.h"
#include "base/path.h"
#include "collector/cards/lint.h"
#include "collector/sync/template_owned.h"
#include "collector/sync/machineid.h"
#include "collector/sync/repoguard.h"

namespace dovrel::collector {

namespace {

// Searched in this order; the first is where cards used to be visible to notes apps.
constexpr std::string_view kCardsRelDirs[] = {kPlainCardsRelDir, kWorkspaceCardsRelDir};

constexpr std::string_view kNoteDestinationExists =
    "目的地已經有同名檔案了，我不覆蓋——請自己看一眼哪一份要留";
constexpr std::string_view kNoteMkdirFailed = "建目的地資料夾失敗：";
constexpr std::string_view kNoteMoveFailed = "搬不動：";
constexpr std::string_view kNoteReportOnly =
    "這不是 vault，可能是你自己的開發 repo（template 本來就該在）——我不動它，要清請自己確認";

constexpr std::string_view kNoteUserFile =
    "這不是我們寫的卡（沒有 daemon 單卡的格式），應該是你自己放的——我不改名、不搬、也不刪";

constexpr std::string_view kReasonTemplate = "舊版 daemon 鋪的開發用檔案，不是你的筆記";
constexpr std::string_view kReasonCard = "舊版寫在看得見的位置，你的筆記軟體會把它當成一頁——搬進隱藏目錄";

// The card writer's backups: ".bak-" and one or more digits at the very end.
bool IsCardBackupName(std::string_view name) {
  size_t end = name.size();
  while (end > 0 && name[end - 1] >= '0' && name[end - 1] <= '9') --end;
  return end < name.size() && name.substr(0, end).ends_with(".bak-");
}

// Whether a folder may hold template-owned files, so that the search need not enter the
// rest of a possibly large folder. Equivalent to testing every file below it.
bool MayHoldTemplateFiles(const std::string& dirRel) {
  const std::string prefix = dirRel + "/";
  if (TemplateOwns(prefix)) return true;
  static const std::set<std::string> owned = templateOwnedPaths();
  auto it = owned.lower_bound(prefix);
  return it != owned.end() && it->starts_with(prefix);
}

// Our single cards are small; a file past this is no card of ours, and the pass that runs
// the migration never reads more of a user's file than this.
constexpr size_t kMaxCardBytes = 256u << 10;

// Whether the file at rel below folder is demonstrably a card an earlier release wrote: a
// Markdown card (or a backup of one) in our single-card layout. The mark alone is not asked
// for here: the caller keeps a marked file's move as it was.
bool WrittenByUs(const std::string& folder, const std::string& rel, bool backup) {
  std::string name = path::Base(rel);
  if (backup) name.resize(name.rfind(".bak-"));
  if (!name.ends_with(".md")) return false;
  auto text = fs::ReadFileBelow(folder, rel, kMaxCardBytes + 1);
  return text && text->size() <= kMaxCardBytes && carriesSingleCardLayout(*text);
}

bool IsMove(const TidyItem& item) {
  return item.kind == kTidyKindTemplateLeftover || path::Dir(item.rel) != path::Dir(item.to);
}

class RealDisk final : public TidyDisk {
 public:
  bool Exists(const std::string& root, const std::string& rel) override {
    fs::DirChain c = fs::OpenDirChain(root, path::Dir(rel), {.pathOnly = true});
    struct stat st;
    return c.ok() && ::fstatat(c.dir.get(), path::Base(rel).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  }

  Status MakeFolder(const std::string& root, const std::string& relDir) override {
    fs::DirChain c = fs::OpenDirChain(root, relDir, {.create = true, .pathOnly = true});
    if (c.ok()) return {};
    if (c.isLink) return Fail("mkdir " + c.shown + ": 是符號連結，不經由連結搬檔");
    return Fail(fs::ErrnoError(c.atRoot ? "open" : "mkdir", c.shown, c.err));
  }

  Status Move(const std::string& root, const std::string& from, const std::string& to) override {
    // Both folders are opened from root down afresh: what was a folder when we looked may
    // be a link by now, and then the rename has nowhere to go.
    fs::DirChain src = fs::OpenDirChain(root, path::Dir(from), {.pathOnly = true});
    if (!src.ok()) return Fail(fs::ChainError(src, "rename"));
    fs::DirChain dst = fs::OpenDirChain(root, path::Dir(to), {.pathOnly = true});
    if (!dst.ok()) return Fail(fs::ChainError(dst, "rename"));
    const std::string shown = path::Join(root, from);
    const std::string fromName = path::Base(from), toName = path::Base(to);
    if (fs::RenameNoReplaceAt(src.dir.get(), fromName, dst.dir.get(), toName) != 0) {
      return Fail(fs::ErrnoError("rename", shown, errno));
    }
    return {};
  }
};

}  // namespace

TidyDisk& RealTidyDisk() {
  static RealDisk disk;
  return disk;
}

std::map<std::string, int> TidyReport::Counts() const {
  std::map<std::string, int> counts;
  for (const TidyItem& item : items) ++counts[item.action];
  return counts;
}

json::OrderedJson ToJson(const TidyItem& item) {
  json::OrderedJson o = json::OrderedJson::object();
  o["rel"] = item.rel;
  if (!item.to.empty()) o["to"] = item.to;
  o["kind"] = item.kind;
  o["action"] = item.action;
  if (!item.note.empty()) o["note"] = item.note;
  return o;
}

json::OrderedJson ToJson(const TidyReport& report) {
  json::OrderedJson o = json::OrderedJson::object();
  o["root"] = report.root;
  o["vault_type"] = report.vaultType;
  if (!report.vaultRoot.empty()) o["vault_root"] = report.vaultRoot;
  o["applied"] = report.applied;
  if (report.items.empty()) {
    o["items"] = nullptr;
  } else {
    json::OrderedJson items = json::OrderedJson::array();
    for (const TidyItem& item : report.items) items.push_back(ToJson(item));
    o["items"] = std::move(items);
  }
  return o;
}

std::vector<TidyItem> collectCardItems(const std::string& folder, const OwnFolders& own) {
  const std::string target = cardsRelDirFor(folder);
  std::vector<TidyItem> items;
  for (std::string_view cardsDir : kCardsRelDirs) {
    // The home folder's ".dovrel-rag/wiki/cards" lies in the app folder.
    if (own.Holds(path::Join(folder, cardsDir))) continue;
    // Reached from the folder down without following a link: a cards folder that is (or
    // lies behind) a link could lead the walk, and then our renames, anywhere on the disk.
    (void)fs::WalkBelow(folder, cardsDir, [&](const fs::WalkEntry& e) {
      // Only regular files move: a link is the user's, and we never act through one.
      if (e.type != fs::FileType::Regular) return fs::WalkAction::Continue;
      const std::string rel = std::string(cardsDir) + "/" + e.rel;
      const std::string name = path::Base(rel);
      if (IsMarked(name) && path::Dir(rel) == target) return fs::WalkAction::Continue;
      TidyItem item;
      item.rel = rel;
      const bool backup = IsCardBackupName(name);
      // A user's own page beside our cards is listed and left as it is: only what carries
      // the mark or our card layout is ours to rename or move.
      if (!IsMarked(name) && !WrittenByUs(folder, rel, backup)) {
        item.kind = kTidyKindUserFile;
        item.action = kTidyReportOnly;
        item.note = kNoteUserFile;
        items.push_back(std::move(item));
        return fs::WalkAction::Continue;
      }
      item.kind = backup ? kTidyKindCardBackup : kTidyKindCard;
      item.to = target + "/" + MarkName(name);
      items.push_back(std::move(item));
      return fs::WalkAction::Continue;
    });
  }
  return items;
}

std::vector<TidyItem> collectTemplateItems(const std::string& folder, bool inVault, const OwnFolders& own) {
  std::vector<TidyItem> items;
  if (own.Holds(folder)) return items;
  (void)fs::Walk(folder, [&](const fs::WalkEntry& e) {
    if (e.rel == ".") return fs::WalkAction::Continue;
    if (e.type == fs::FileType::Directory) {
      if (path::Base(e.rel).starts_with('.') || own.Is(e.path)) return fs::WalkAction::SkipDir;
      for (std::string_view cardsDir : kCardsRelDirs) {
        if (e.rel == cardsDir) return fs::WalkAction::SkipDir;
      }
      return MayHoldTemplateFiles(e.rel) ? fs::WalkAction::Continue : fs::WalkAction::SkipDir;
    }
    if (e.type != fs::FileType::Regular || !TemplateOwns(e.rel)) return fs::WalkAction::Continue;
    TidyItem item;
    item.rel = e.rel;
    item.kind = kTidyKindTemplateLeftover;
    if (inVault) {
      item.to = std::string(kLegacyTemplateRelDir) + "/" + e.rel;
    } else {
      item.action = kTidyReportOnly;
      item.note = kNoteReportOnly;
    }
    items.push_back(std::move(item));
    return fs::WalkAction::Continue;
  });
  return items;
}

Result<TidyReport> Tidy(const std::string& folder, bool apply, TidyDisk& disk, const OwnFolders& own) {
  auto abs = path::Abs(folder);
  if (!abs) return Fail(abs.error());
  auto info = fs::Stat(*abs);
  if (!info) return Fail(Wrap(fmt::format("看不到這個資料夾（{}）：", *abs), info.error()));
  if (!info->isDir()) return Fail(fmt::format("{} 不是資料夾", *abs));

  TidyReport report;
  report.root = *abs;
  const VaultContext vault = DetectVaultContext(*abs);
  report.vaultType = vault.Type;
  report.vaultRoot = vault.Root;
  report.applied = apply;

  std::vector<TidyItem> items = collectCardItems(*abs, own);
  // Only a vault at the folder itself: below a vault's root the folder may be anyone's.
  std::vector<TidyItem> leftovers = collectTemplateItems(*abs, !DetectVaultType(*abs).empty(), own);
  items.insert(items.end(), std::make_move_iterator(leftovers.begin()),
               std::make_move_iterator(leftovers.end()));
  std::stable_sort(items.begin(), items.end(),
                   [](const TidyItem& a, const TidyItem& b) { return a.rel < b.rel; });

  for (TidyItem& item : items) {
    if (item.action == kTidyReportOnly) continue;
    const bool move = IsMove(item);
    if (disk.Exists(*abs, item.to)) {
      item.action = kTidySkipped;
      item.note = kNoteDestinationExists;
      continue;
    }
    if (!apply) {
      item.action = move ? kTidyWouldMove : kTidyWouldRename;
      continue;
    }
    if (auto st = disk.MakeFolder(*abs, path::Dir(item.to)); !st) {
      item.action = kTidySkipped;
      item.note = std::string(kNoteMkdirFailed) + st.error().text();
      continue;
    }
    if (auto st = disk.Move(*abs, item.rel, item.to); !st) {
      item.action = kTidySkipped;
      // The rename refuses to replace: a file that appeared at the destination after our
      // look is the same situation as one that was there before it.
      item.note = disk.Exists(*abs, item.to) ? std::string(kNoteDestinationExists)
                                    : std::string(kNoteMoveFailed) + st.error().text();
      continue;
    }
    item.action = move ? kTidyMoved : kTidyRenamed;
  }
  report.items = std::move(items);
  return report;
}

CardMigration MigrateCardNames(const std::string& root, TidyDisk& disk, const OwnFolders& own) {
  const std::vector<TidyItem> items = collectCardItems(root, own);
  CardMigration out;
  if (std::string repo = DetectRepoRoot(root); !repo.empty()) {
    for (const TidyItem& item : items) {
      if (IsMarked(path::Base(item.rel))) ++out.heldBack;
    }
    out.repoRoot = std::move(repo);
    return out;
  }
  for (const TidyItem& item : items) {
    if (item.action == kTidyReportOnly) continue;
    if (disk.Exists(root, item.to)) continue;
    if (!disk.MakeFolder(root, path::Dir(item.to))) continue;
    if (disk.Move(root, item.rel, item.to)) ++out.moved;
  }
  return out;
}

std::string FormatTidyReport(const TidyReport& report) {
  if (report.items.empty()) {
    return fmt::format("{}：沒有找到任何沒帶標記的舊產物，這個資料夾是乾淨的。\n", report.root);
  }
  std::string label;
  if (report.vaultType.empty()) {
    label = "一般資料夾";
  } else if (report.vaultRoot == report.root) {
    label = report.vaultType + " 筆記庫";
  } else {
    label = fmt::format("{} 筆記庫「{}」底下的子資料夾", report.vaultType, report.vaultRoot);
  }
  std::string out = fmt::format("{}（{}）\n", report.root, label);
  if (!report.applied) {
    out += "※ 這只是預覽，什麼都還沒動。確認清單沒問題後，同一行指令加上 --apply 才會真的執行。\n";
  }
  for (const TidyItem& item : report.items) {
    if (item.action == kTidyMoved || item.action == kTidyWouldMove) {
      const std::string_view reason =
          item.kind == kTidyKindTemplateLeftover ? kReasonTemplate : kReasonCard;
      out += fmt::format("  搬走  {}  →  {}（{}）\n", item.rel, item.to, reason);
    } else if (item.action == kTidyRenamed || item.action == kTidyWouldRename) {
      out += fmt::format("  改名  {}  →  {}\n", item.rel, item.to);
    } else if (item.action == kTidySkipped) {
      out += fmt::format("  沒動  {}（{}）\n", item.rel, item.note);
    } else if (item.action == kTidyReportOnly) {
      out += fmt::format("  略過  {}（{}）\n", item.rel, item.note);
    }
  }
  auto counts = report.Counts();
  auto count = [&](std::string_view action) {
    auto it = counts.find(std::string(action));
    return it == counts.end() ? 0 : it->second;
  };
  out += fmt::format("合計：改名 {}、搬走 {}、只列出 {}、沒動 {}\n",
                     count(kTidyRenamed) + count(kTidyWouldRename),
                     count(kTidyMoved) + count(kTidyWouldMove), count(kTidyReportOnly),
                     count(kTidySkipped));
  out += "（本指令從不刪除任何東西：只有改名與搬移，覺得不對就自己搬回去。）\n";
  return out;
}

int runTidy(const std::vector<std::string>& args) {
  flags::FlagSet fset("collector");
  std::string folder;
  bool apply = false;
  bool asJson = false;
  fset.String(&folder, "folder", "", "要收拾的資料夾（必填，就是 daemon 在看守的那個）");
  fset.Bool(&apply, "apply", false, "真的動手改名/搬移（不加＝只列出會動到什麼）");
  fset.Bool(&asJson, "json", false, "輸出 JSON（給程式讀；不加＝給人看的清單）");
  if (auto outcome = fset.Parse(args); outcome != flags::Outcome::Ok) return flags::ExitStatus(outcome);
  if (folder.empty()) {
    std::fputs("錯誤：--folder 為必填\n", stderr);
    return 2;
  }
  auto report = Tidy(folder, apply);
  if (!report) {
    std::fputs(fmt::format("collector tidy: {}\n", report.error().text()).c_str(), stderr);
    return 1;
  }
  const std::string out =
      asJson ? json::Indent(ToJson(*report)) + "\n" : FormatTidyReport(*report);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

}  // namespace dovrel::collector
