#include "collector/cards/cleanup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <string_view>

#include "base/fsat.h"
#include "base/owntemp.h"
#include "base/path.h"
#include "base/regex.h"
#include "base/utf8.h"
#include "collector/cards/wiki_manifest.h"
#include "collector/sync/leftovers.h"
#include "collector/sync/machineid.h"
#include "collector/sync/repoguard.h"
#include "collector/sync/vault.h"

namespace dovrel::collector {

namespace {

constexpr std::string_view kGitignore = ".gitignore";
constexpr std::string_view kIndexFile = "00-INDEX.md";
constexpr std::string_view kIndexHead = "# 00-INDEX";
constexpr std::string_view kLegacyDir = "legacy-template";
constexpr std::string_view kMarkedCardsRel = "system-dev/wiki/cards";

constexpr std::string_view kKindWorkspace = "workspace";
constexpr std::string_view kKindWorkFile = "work-file";
constexpr std::string_view kKindWikiDir = "wiki-dir";
constexpr std::string_view kKindWikiFile = "wiki-file";
constexpr std::string_view kKindMarkedCard = "marked-card";

constexpr std::string_view kEvidenceWorkspace =
    "目錄裡的 .gitignore 逐字等於我們寫的那份（自己寫著「整個資料夾可以安全刪除」）";
constexpr std::string_view kEvidenceWikiMarker =
    "目錄裡的 .gitignore 逐字等於我們寫的那份（自己寫著「這個資料夾是 Dovrel RAG 產生的 wiki，不是你的檔案」）";
constexpr std::string_view kEvidenceWikiManifest =
    "目錄裡有我們寫的 manifest.json（wiki 帳本，記著每張卡對應哪份原稿）";
constexpr std::string_view kEvidenceMarked =
    "檔名帶 dovrel- 標記——daemon 產生的每個檔都帶這個前綴（machinemark 規約）";

constexpr std::string_view kReasonWatched = "這個資料夾也還在同步清單裡，它底下的東西留給它自己管";
constexpr std::string_view kReasonStillWatched =
    "這個資料夾（或包著它的資料夾）還在別的同步清單裡（另一個知識庫帳號或另一個看守資料夾還在用），裡面的東西一個都不刪";
constexpr std::string_view kReasonOwn =
    "這是 Dovrel RAG 自己的資料夾（設定檔、帳本、同步狀態都在這裡），不管清理哪個資料夾都不碰它和裡面的任何東西";
constexpr std::string_view kReasonHoldsOwn =
    "這個目錄裡面有 Dovrel RAG 自己的資料夾（設定檔、帳本、同步狀態），所以整個留著不動";
constexpr std::string_view kReasonHoldsAppFiles =
    "這個 .dovrel-rag 裡有 Dovrel RAG 自己的檔案（設定檔、帳本、同步狀態或機器識別），是某個 Dovrel RAG 的資料夾，不管清理哪個資料夾都不碰它和裡面的任何東西";
constexpr std::string_view kReasonWorkspaceUnproven =
    "這個 .dovrel-rag 目錄裡沒有我們寫的 .gitignore 宣告，認不出是不是我們建的，所以不動它";
constexpr std::string_view kReasonLegacy =
    "這裡面是以前從你的資料夾搬進來的檔案（不是我們產生的），所有權判不了，一律留著讓你自己處理";
constexpr std::string_view kReasonSymlink = "這是一條捷徑（symlink），不碰";
constexpr std::string_view kReasonWikiUnproven =
    "這個 .wiki 目錄裡既沒有我們寫的 .gitignore、也沒有我們的 manifest.json，認不出是不是我們建的，所以不動它";
constexpr std::string_view kReasonForeign =
    "這個檔不在我們的帳本上、也沒有 dovrel- 標記——可能是你自己放進來的，留著";
constexpr std::string_view kReasonForeignDir =
    "這是一個資料夾——我們在 .wiki 裡只寫檔案，它不是我們建的，整個留著";
constexpr std::string_view kReasonTempUnproven =
    "這個檔的名字像我們的暫存檔，但它不是我們寫下的那個檔（名字跟它自己的身分對不上，例如你複製或改名來的）——是你的檔，留著";

constexpr std::string_view kFailOutside = "路徑不在這個資料夾底下，沒有刪";
constexpr std::string_view kFailSymlink = "這是一條捷徑（symlink），沒有刪";
// A folder gained an entry after it was planned: whoever put it there keeps it.
constexpr std::string_view kFailUnlisted = "列清單之後這裡多了 {}（不在清單上），留著它，這個目錄也沒刪";

std::string unreadableReason(const Error& err) {
  return "讀不到這個目錄的內容（" + err.text() + "），所以不動它";
}

// ---- Proofs -----------------------------------------------------------------------------

// The whole file equals want. Only a regular file reached without a final link is read.
bool fileEquals(const std::string& p, std::string_view want) {
  auto data = fs::ReadFileNoFollow(p);
  return data && *data == want;
}

// The file begins with prefix: one read of that many bytes from its start. Only a regular
// file is read, and opening never waits (a FIFO would otherwise block until a writer came).
bool fileHasPrefix(const std::string& p, std::string_view prefix) {
  const fs::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return false;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::string buf(prefix.size(), '\0');
  size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::read(fd.get(), buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got == buf.size() && buf == prefix;
}

// A wiki manifest of our form: it decodes as the wiki manifest record (unknown keys pass,
// a known key of the wrong type fails), its version is at least 1 as written, and every
// document names its node and doc_id.
std::optional<wikiManifest> readOurWikiManifest(const std::string& p) {
  auto data = fs::ReadFileNoFollow(p);
  if (!data) return std::nullopt;
  auto m = parseWikiManifest(*data);
  if (!m) return std::nullopt;
  // The record reader takes a missing or zero version for 1, so that a save writes it
  // back; as a proof of ownership only a version our writer put there counts.
  auto raw = json::Parse(*data);
  int64_t written = 0;
  if (!raw || !raw->is_object() || !json::Read(*raw, "version", written) || written < 1) return std::nullopt;
  for (const wikiDoc& d : m->docs) {
    if (d.node.empty() || d.doc_id.empty()) return std::nullopt;
  }
  return std::move(*m);
}

// ---- Paths ------------------------------------------------------------------------------

// target lies strictly inside base (lexically; base itself is not inside).
bool pathWithin(const std::string& base, const std::string& target) {
  auto r = path::Rel(base, target);
  if (!r) return false;
  return *r != "." && *r != ".." && !r->starts_with("../") && !path::IsAbs(*r);
}

// ---- Counting and the card index --------------------------------------------------------

struct Counts {
  int64_t files = 0;
  int64_t bytes = 0;
  std::set<std::string> listed;  // for a folder: every entry below it, relative to it
  bool holdsOwn = false;         // one of the own folders is the folder or lies in it
};

void countDir(CleanupDisk& disk, const OwnFolders& own, const std::string& dir, const std::string& prefix,
              Counts& c) {
  auto entries = disk.ReadDir(dir);
  if (!entries) return;
  for (const auto& e : *entries) {
    const std::string p = path::Join(dir, e.name);
    const std::string rel = prefix.empty() ? e.name : prefix + "/" + e.name;
    c.listed.insert(rel);
    auto info = fs::Lstat(p);
    if (!info) continue;
    if (info->isDir()) {
      if (own.Is(p)) {
        c.holdsOwn = true;
        continue;
      }
      countDir(disk, own, p, rel, c);
      continue;
    }
    c.files++;
    c.bytes += info->size;
  }
}

Counts countTree(CleanupDisk& disk, const OwnFolders& own, const std::string& p) {
  Counts c;
  auto info = fs::Lstat(p);
  if (!info) return c;
  if (info->isDir()) {
    c.holdsOwn = own.Is(p);
    if (!c.holdsOwn) countDir(disk, own, p, "", c);
    return c;
  }
  c.files = 1;
  c.bytes = info->size;
  return c;
}

// Adds the cards that the wiki folder's manifest records, listed or loose, as absolute paths
// below the folder that holds the wiki folder. Entries that could climb out of it are passed
// over.
void addManifestCards(const std::string& wikiDir, std::set<std::string>& index) {
  auto m = readOurWikiManifest(path::Join(wikiDir, kWikiManifestName));
  if (!m) return;
  const std::string library = path::Dir(wikiDir);
  for (const wikiDoc& d : m->docs) {
    for (const std::string& raw : d.cards) {
      const std::string_view c = utf8::TrimSpace(raw);
      if (c.empty() || c.find("..") != std::string_view::npos || c.starts_with("/")) continue;
      index.insert(path::Join(library, c));
    }
  }
  // A loose card is ours while it is the very file we wrote.
  for (const auto& [c, id] : m->loose_cards) {
    if (checkWikiCardPath(nodeLabel(nodeOf(path::Dir(c))), c) && isRecordedWikiCard(library, c, id)) {
      index.insert(path::Join(library, c));
    }
  }
}

void collectManifests(CleanupDisk& disk, const std::string& dir, std::set<std::string>& index) {
  auto entries = disk.ReadDir(dir);
  if (!entries) return;
  for (const auto& e : *entries) {
    if (e.type != fs::FileType::Directory) continue;
    const std::string p = path::Join(dir, e.name);
    if (e.name == kWikiDirName) {
      addManifestCards(p, index);
      continue;
    }
    if (e.name.starts_with(".")) continue;
    collectManifests(disk, p, index);
  }
}

std::set<std::string> collectWikiCardIndex(CleanupDisk& disk, const std::string& root,
                                           const std::vector<std::string>& others) {
  std::set<std::string> index;
  collectManifests(disk, root, index);
  for (const std::string& o : others) addManifestCards(path::Join(o, kWikiDirName), index);
  return index;
}

// ---- Planning ---------------------------------------------------------------------------

const RE2& backupName() {
  static const auto re = CompileRegex(R"(^(.*)\.bak-\d+$)");
  return *re;
}

class cleanupPlanner {
 public:
  cleanupPlanner(CleanupDisk& disk, const OwnFolders& own, std::string root, std::vector<std::string> others,
                 std::set<std::string> cardIndex)
      : disk_(disk), own_(own), others_(std::move(others)), cardIndex_(std::move(cardIndex)) {
    plan_.Root = std::move(root);
  }

  void walk(const std::string& dir) {
    auto entries = disk_.ReadDir(dir);
    if (!entries) return;
    for (const auto& e : *entries) {
      if (e.type != fs::FileType::Directory) continue;  // links and files alike
      const std::string p = path::Join(dir, e.name);
      // Checked before the name: the app folder of a watched home folder is called
      // ".dovrel-rag" and holds the workspace marker like any workspace.
      if (own_.Is(p)) {
        keep(p, kReasonOwn);
      } else if (watchedElsewhere(p)) {
        keep(p, kReasonWatched);
      } else if (e.name == kWikiDirName) {
        planWikiDir(p);
      } else if (e.name == kWorkspaceDirName) {
        planWorkspace(p);
      } else if (e.name.starts_with(".")) {
        continue;
      } else if (rel(p) == kMarkedCardsRel) {
        planMarkedCards(p);
      } else {
        walk(p);
      }
    }
  }

  void keep(const std::string& p, std::string_view reason) {
    plan_.Keep.push_back(CleanupKeep{rel(p), std::string(reason)});
  }

  CleanupPlan take() {
    auto byRel = [](const auto& a, const auto& b) { return a.Rel < b.Rel; };
    std::sort(plan_.Remove.begin(), plan_.Remove.end(), byRel);
    std::sort(plan_.Keep.begin(), plan_.Keep.end(), byRel);
    return std::move(plan_);
  }

 private:
  bool watchedElsewhere(const std::string& p) const {
    return std::any_of(others_.begin(), others_.end(),
                       [&](const std::string& o) { return path::Within(o, p); });
  }

  // The app folder of another home (cleanup run as another user, or with HOME set
  // elsewhere) and a manifest folder put inside a watched folder's workspace both carry the
  // workspace marker, but only they hold these files; the marker alone would take the
  // settings, keys and manifests with it.
  bool holdsAppFiles(const std::string& dir) const {
    auto entries = disk_.ReadDir(dir);
    if (!entries) return false;
    return std::any_of(entries->begin(), entries->end(), [](const fs::DirEntry& e) {
      return e.name == "config.json" || e.name == "machine.json" || e.name == "status.json" ||
             (e.name.starts_with("manifest") && e.name.ends_with(".json"));
    });
  }

  void planWorkspace(const std::string& dir) {
    if (holdsAppFiles(dir)) {
      keep(dir, kReasonHoldsAppFiles);
      return;
    }
    if (!fileEquals(path::Join(dir, kGitignore), workspaceIgnoreMarker)) {
      keep(dir, kReasonWorkspaceUnproven);
      return;
    }
    const std::string legacy = path::Join(dir, kLegacyDir);
    auto info = fs::Lstat(legacy);
    bool whole = !info || !info->isDir();
    if (!whole) {
      auto inside = disk_.ReadDir(legacy);
      whole = inside && inside->empty();
    }
    if (whole) {
      remove(dir, true, kKindWorkspace, kEvidenceWorkspace);
      return;
    }
    keep(legacy, kReasonLegacy);
    auto entries = disk_.ReadDir(dir);
    if (!entries) return;
    for (const auto& e : *entries) {
      if (e.name == kLegacyDir) continue;
      const std::string p = path::Join(dir, e.name);
      if (e.type == fs::FileType::Symlink) {
        keep(p, kReasonSymlink);
      } else {
        remove(p, e.type == fs::FileType::Directory, kKindWorkFile, kEvidenceWorkspace);
      }
    }
  }

  void planWikiDir(const std::string& dir) {
    std::string_view evidence;
    if (fileEquals(path::Join(dir, kGitignore), wikiIgnoreMarker)) {
      evidence = kEvidenceWikiMarker;
    } else if (readOurWikiManifest(path::Join(dir, kWikiManifestName))) {
      evidence = kEvidenceWikiManifest;
    } else {
      keep(dir, kReasonWikiUnproven);
      return;
    }
    auto entries = disk_.ReadDir(dir);
    if (!entries) {
      keep(dir, unreadableReason(entries.error()));
      return;
    }
    std::set<std::string> own;
    for (const auto& e : *entries) {
      if (wikiEntryIsOurs(dir, e)) own.insert(e.name);
    }
    std::vector<const fs::DirEntry*> known, foreign;
    for (const auto& e : *entries) {
      bool isKnown = own.count(e.name) > 0;
      // A backup is a file the card writer made; a folder or a link wearing such a name is
      // someone else's and must never be deleted (a folder would go as a whole tree).
      std::string card;
      if (!isKnown && e.type == fs::FileType::Regular && RE2::FullMatch(e.name, backupName(), &card)) {
        isKnown = own.count(card) > 0;
      }
      (isKnown ? known : foreign).push_back(&e);
    }
    if (foreign.empty()) {
      remove(dir, true, kKindWikiDir, evidence);
      return;
    }
    for (const fs::DirEntry* e : known) {
      remove(path::Join(dir, e->name), e->type == fs::FileType::Directory, kKindWikiFile, evidence);
    }
    // The reason says what the entry is: a link or a folder may well wear our mark.
    for (const fs::DirEntry* e : foreign) {
      const std::string_view why = e->type == fs::FileType::Symlink     ? kReasonSymlink
                                   : e->type == fs::FileType::Directory ? kReasonForeignDir
                                   : hasWikiTempShape(e->name)          ? kReasonTempUnproven
                                                                        : kReasonForeign;
      keep(path::Join(dir, e->name), why);
    }
  }

  static bool hasWikiTempShape(std::string_view name) {
    return fs::HasTempShape(name, kWikiCardTmpPrefix) || fs::HasTempShape(name, kWikiManifestTmpPrefix) ||
           fs::HasRemovingShape(name);
  }

  // Only regular files can be ours: we never make links, folders, FIFOs or devices here.
  bool wikiEntryIsOurs(const std::string& dir, const fs::DirEntry& e) const {
    if (e.type != fs::FileType::Regular) return false;
    const std::string p = path::Join(dir, e.name);
    if (e.name == kGitignore) return fileEquals(p, wikiIgnoreMarker);
    if (e.name == kWikiManifestName) return readOurWikiManifest(p).has_value();
    if (e.name == kIndexFile) return fileHasPrefix(p, kIndexHead);
    // A card or a wiki manifest a pass was killed before placing, or one killed while deleting
    // it: no one's card, and no name the user gave, as long as it is the very file its name says.
    if (fs::IsOwnTemp(dir, e.name, kWikiCardTmpPrefix) || fs::IsOwnTemp(dir, e.name, kWikiManifestTmpPrefix) ||
        fs::IsRemovingLeftover(dir, e.name)) {
      return true;
    }
    return cardIndex_.count(p) > 0 || IsMarked(e.name);
  }

  void planMarkedCards(const std::string& dir) {
    auto entries = disk_.ReadDir(dir);
    if (!entries) return;
    for (const auto& e : *entries) {
      const std::string p = path::Join(dir, e.name);
      if (e.type == fs::FileType::Directory) {
        if (own_.Is(p)) {
          keep(p, kReasonOwn);
        } else {
          planMarkedCards(p);
        }
      } else if (e.type == fs::FileType::Regular && IsMarked(e.name)) {
        remove(p, false, kKindMarkedCard, kEvidenceMarked);
      }
    }
  }

  void remove(const std::string& p, bool isDir, std::string_view kind, std::string_view evidence) {
    Counts c = countTree(disk_, own_, p);
    if (c.holdsOwn) {
      keep(p, kReasonHoldsOwn);
      return;
    }
    plan_.Remove.push_back(CleanupItem{rel(p), isDir, std::string(kind), std::string(evidence), c.files, c.bytes,
                                       isDir ? std::move(c.listed) : std::set<std::string>()});
    plan_.Files += c.files;
    plan_.Bytes += c.bytes;
  }

  std::string rel(const std::string& p) const {
    auto r = path::Rel(plan_.Root, p);
    return r ? *r : p;
  }

  CleanupDisk& disk_;
  const OwnFolders& own_;
  std::vector<std::string> others_;
  std::set<std::string> cardIndex_;
  CleanupPlan plan_;
};

// ---- The real disk ----------------------------------------------------------------------

std::vector<std::string> splitRel(const std::string& rel) {
  std::vector<std::string> out;
  std::string_view rest = rel;
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    out.emplace_back(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  return out;
}

bool isLinkAt(int dirFd, const std::string& name) {
  struct stat st;
  return ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Opens root and each folder on the way to the last of parts, refusing to follow a link at
// any step, the root included. On success the chain holds the folder of the last element.
fs::DirChain openParents(const std::string& root, const std::vector<std::string>& parts) {
  std::string parents;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (i > 0) parents += '/';
    parents += parts[i];
  }
  return fs::OpenDirChain(root, parents, {.followRootLink = false, .pathOnly = true});
}

// Empties the folder open as dirFd of the entries listed (names relative to the tree's
// top, itemRel below the root; this folder is prefix below the top). Links inside go as links; a sub-folder swapped for a
// link midway is unlinked as the link it has become. Anything unlisted stays, and so does
// every folder holding it. Goes on past failures and returns the first.
Status removeContents(int dirFd, const std::string& shown, const std::set<std::string>& listed,
                      const std::string& itemRel, const std::string& prefix) {
  const int listFd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return Fail(fs::ErrnoError("open", shown, errno));
  DIR* d = ::fdopendir(listFd);
  if (d == nullptr) {
    const int e = errno;
    ::close(listFd);
    return Fail(fs::ErrnoError("open", shown, e));
  }
  std::vector<std::string> names;
  while (struct dirent* de = ::readdir(d)) {
    const std::string_view n = de->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());

  Status first;
  auto note = [&](Error e) {
    if (first) first = Fail(std::move(e));
  };
  for (const std::string& name : names) {
    const std::string p = shown + "/" + name;
    const std::string rel = prefix.empty() ? name : prefix + "/" + name;
    if (listed.count(rel) == 0) {
      note(Error(fmt::format(kFailUnlisted, itemRel + "/" + rel)));
      continue;
    }
    struct stat st;
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) note(fs::ErrnoError("remove", p, errno));
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      fs::UniqueFd sub(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.valid()) {
        auto s = removeContents(sub.get(), p, listed, itemRel, rel);
        sub.reset();
        if (!s) {
          note(s.error());
          continue;
        }
        if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
          note(fs::ErrnoError("remove", p, errno));
        }
        continue;
      }
      if (errno != ELOOP && errno != ENOTDIR) {
        note(fs::ErrnoError("remove", p, errno));
        continue;
      }
    }
    if (::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT) note(fs::ErrnoError("remove", p, errno));
  }
  return first;
}

class SystemDisk final : public CleanupDisk {
 public:
  Result<std::vector<fs::DirEntry>> ReadDir(const std::string& dir) override { return fs::ReadDir(dir); }

  Result<fs::FileInfo> LstatBelow(const std::string& root, const std::string& rel) override {
    const std::string shown = path::Join(root, rel);
    const auto parts = splitRel(rel);
    if (parts.empty()) return fs::Lstat(root);
    fs::DirChain r = openParents(root, parts);
    if (r.isLink) return linkInfo();
    if (!r.ok()) return Fail(fs::ErrnoError("lstat", shown, r.err));
    struct stat st;
    if (::fstatat(r.dir.get(), parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return Fail(fs::ErrnoError("lstat", shown, errno));
    }
    fs::FileInfo fi;
    fi.type = fs::TypeOfMode(st.st_mode);
    fi.size = st.st_size;
    fi.mode = st.st_mode & 07777;
    return fi;
  }

  Status RemoveBelow(const std::string& root, const std::string& rel, bool tree,
                     const std::set<std::string>& listed) override {
    const std::string shown = path::Join(root, rel);
    const auto parts = splitRel(rel);
    if (parts.empty()) return Fail(std::string(kFailOutside));
    fs::DirChain r = openParents(root, parts);
    if (r.isLink) return Fail(std::string(kFailSymlink));
    if (!r.ok()) return Fail(fs::ErrnoError("remove", shown, r.err));
    const int dir = r.dir.get();
    const std::string& name = parts.back();
    if (isLinkAt(dir, name)) return Fail(std::string(kFailSymlink));
    if (tree) {
      fs::UniqueFd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.valid()) {
        auto st = removeContents(sub.get(), shown, listed, rel, "");
        sub.reset();
        if (!st) return st;
        if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) {
          return Fail(fs::ErrnoError("remove", shown, errno));
        }
        return {};
      }
      if (errno == ELOOP || (errno == ENOTDIR && isLinkAt(dir, name))) {
        return Fail(std::string(kFailSymlink));
      }
      if (errno != ENOTDIR) return Fail(fs::ErrnoError("remove", shown, errno));
      // A file where a folder was planned: removed like any single entry.
    }
    if (::unlinkat(dir, name.c_str(), 0) != 0) return Fail(fs::ErrnoError("remove", shown, errno));
    return {};
  }

 private:
  static fs::FileInfo linkInfo() {
    fs::FileInfo fi;
    fi.type = fs::FileType::Symlink;
    return fi;
  }
};

json::OrderedJson listOrNull(const json::OrderedJson& arr) {
  return arr.empty() ? json::OrderedJson(nullptr) : arr;
}

}  // namespace

// ---- JSON -------------------------------------------------------------------------------

json::OrderedJson ToJson(const CleanupItem& item) {
  json::OrderedJson j = json::OrderedJson::object();
  j["rel"] = item.Rel;
  j["is_dir"] = item.IsDir;
  j["kind"] = item.Kind;
  j["evidence"] = item.Evidence;
  j["files"] = item.Files;
  j["bytes"] = item.Bytes;
  return j;
}

json::OrderedJson ToJson(const CleanupKeep& keep) {
  json::OrderedJson j = json::OrderedJson::object();
  j["rel"] = keep.Rel;
  j["reason"] = keep.Reason;
  return j;
}

json::OrderedJson ToJson(const CleanupPlan& plan) {
  json::OrderedJson remove = json::OrderedJson::array();
  for (const auto& i : plan.Remove) remove.push_back(ToJson(i));
  json::OrderedJson keep = json::OrderedJson::array();
  for (const auto& k : plan.Keep) keep.push_back(ToJson(k));
  json::OrderedJson j = json::OrderedJson::object();
  j["root"] = plan.Root;
  j["remove"] = listOrNull(remove);
  j["keep"] = listOrNull(keep);
  j["files"] = plan.Files;
  j["bytes"] = plan.Bytes;
  return j;
}

json::OrderedJson ToJson(const CleanupFailure& failure) {
  json::OrderedJson j = json::OrderedJson::object();
  j["rel"] = failure.Rel;
  j["error"] = failure.Error;
  return j;
}

json::OrderedJson ToJson(const CleanupResult& result) {
  json::OrderedJson removed = json::OrderedJson::array();
  for (const auto& r : result.Removed) removed.push_back(r);
  json::OrderedJson failed = json::OrderedJson::array();
  for (const auto& f : result.Failed) failed.push_back(ToJson(f));
  json::OrderedJson j = json::OrderedJson::object();
  j["removed"] = listOrNull(removed);
  j["failed"] = listOrNull(failed);
  j["files"] = result.Files;
  j["bytes"] = result.Bytes;
  return j;
}

// ---- Operations -------------------------------------------------------------------------

CleanupDisk& SystemCleanupDisk() {
  static SystemDisk disk;
  return disk;
}

Result<CleanupPlan> PlanCleanup(const std::string& folder, const std::vector<std::string>& keep,
                                CleanupDisk& disk, const CleanupOptions& opts) {
  auto root = path::Abs(folder);
  if (!root) return Fail(root.error());
  auto info = fs::Lstat(*root);
  if (!info) return Fail(info.error());
  if (!info->isDir()) return Fail("cleanup " + *root + ": invalid argument");

  std::vector<std::string> others;
  bool stillWatched = false;
  for (const std::string& k : keep) {
    auto abs = path::Abs(k);
    if (!abs) continue;
    // The same folder watched by another account, or a watched folder around this one:
    // its pass still files cards here and lists them in these wiki manifests.
    if (path::Within(*abs, *root)) stillWatched = true;
    if (pathWithin(*root, *abs)) others.push_back(*abs);
  }
  const bool own = opts.own.Holds(*root);
  if (own || stillWatched) {
    cleanupPlanner whole(disk, opts.own, *root, {}, {});
    whole.keep(*root, own ? kReasonOwn : kReasonStillWatched);
    return whole.take();
  }
  auto index = collectWikiCardIndex(disk, *root, others);
  cleanupPlanner planner(disk, opts.own, *root, std::move(others), std::move(index));
  planner.walk(*root);
  return planner.take();
}

Result<CleanupApplied> ApplyCleanup(const std::string& folder, const std::vector<std::string>& keep,
                                    CleanupDisk& disk, const CleanupOptions& opts) {
  // A pass at work here writes cards and lists them in the wiki manifest while we would
  // delete them: the folder is ours for the whole cleanup, or nothing is deleted.
  fs::FolderLock lock;
  if (!opts.lockHeld) {
    if (auto abs = path::Abs(folder)) lock = fs::TryLockFolder(*abs);
    if (lock.busy) return Fail(std::string(kCleanupBusy), ErrorKind::Busy);
  }
  auto plan = PlanCleanup(folder, keep, disk, opts);
  if (!plan) return Fail(plan.error());
  CleanupApplied out{std::move(*plan), {}};
  const std::string& root = out.plan.Root;
  // A pass locks only the folder it watches, which may be one inside this folder or one
  // around it: every folder from a planned path up to the top must be free as well.
  std::vector<fs::FolderLock> around;
  if (!out.plan.Remove.empty()) {
    std::set<std::string> dirs;
    for (std::string d = root; path::Dir(d) != d;) {
      d = path::Dir(d);
      dirs.insert(d);
    }
    for (const auto& item : out.plan.Remove) {
      for (std::string d = path::Dir(path::Join(root, item.Rel)); pathWithin(root, d); d = path::Dir(d)) {
        if (!dirs.insert(d).second) break;
      }
    }
    for (const std::string& d : dirs) {
      around.push_back(fs::TryLockFolder(d, fs::LockMode::Shared));
      if (around.back().busy) return Fail(std::string(kCleanupBusy), ErrorKind::Busy);
    }
  }

  // Deepest first, so that whatever lies inside a planned folder goes before the folder.
  std::vector<const CleanupItem*> order;
  for (const auto& item : out.plan.Remove) order.push_back(&item);
  std::stable_sort(order.begin(), order.end(),
                   [](const CleanupItem* a, const CleanupItem* b) { return a->Rel.size() > b->Rel.size(); });

  CleanupResult& res = out.result;
  auto fail = [&](const CleanupItem& item, std::string text) {
    res.Failed.push_back(CleanupFailure{item.Rel, std::move(text)});
  };
  for (const CleanupItem* item : order) {
    const std::string p = path::Join(root, item->Rel);
    if (!pathWithin(root, p)) {
      fail(*item, std::string(kFailOutside));
      continue;
    }
    const std::string rel = *path::Rel(root, p);
    auto info = disk.LstatBelow(root, rel);
    if (!info) {
      if (!info.error().is(ErrorKind::NotExist)) fail(*item, info.error().text());
      continue;
    }
    if (info->isSymlink()) {
      fail(*item, std::string(kFailSymlink));
      continue;
    }
    if (auto st = disk.RemoveBelow(root, rel, item->IsDir, item->Listed); !st) {
      fail(*item, st.error().text());
      continue;
    }
    res.Removed.push_back(item->Rel);
    res.Files += item->Files;
    res.Bytes += item->Bytes;
  }
  std::sort(res.Removed.begin(), res.Removed.end());
  return out;
}

}  // namespace dovrel::collector
