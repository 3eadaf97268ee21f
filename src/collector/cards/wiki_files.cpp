#include "collector/cards/wiki_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <utility>
#include <vector>

#include "base/hash.h"
#include "base/path.h"
#include "base/utf8.h"
#include "collector/sync/leftovers.h"
#include "collector/sync/safewrite.h"

namespace dovrel::collector {

namespace {

constexpr std::string_view kGitignoreName = ".gitignore";

// Why a walk down to a wiki folder stopped, as "<op> <path>: …". The root is the user's
// choice and its link is followed; a link below it was refused and says so plainly.
Error chainError(const fs::DirChain& c, std::string_view op) {
  const bool link = c.err == ENOTDIR && c.isLink;
  return fs::NoFollowError(op, c.shown, link ? ELOOP : c.err);
}

// The marker goes in only where nothing named .gitignore exists, and never through a link.
void ensureIgnoredAt(int dirFd) {
  struct stat st;
  if (::fstatat(dirFd, kGitignoreName.data(), &st, AT_SYMLINK_NOFOLLOW) == 0) return;
  fs::UniqueFd f(::openat(dirFd, kGitignoreName.data(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
  if (!f.valid()) return;
  const std::string shown(kGitignoreName);
  auto st2 = fs::WriteAllFd(f.get(), wikiIgnoreMarker, shown);
  const std::optional<fs::FileStamp> made = fs::StampOfFd(f.get());  // as written, for the weak proof
  const bool closed = f.Close(shown).has_value();
  // A torn marker would read as a stranger's file to cleanup; better none at all.
  if ((!st2 || !closed) && made) fs::RemoveIfStill(dirFd, std::string(kGitignoreName), *made);
}

void warn(WikiWarnings* warnings, std::string text) {
  if (warnings != nullptr) warnings->push_back(std::move(text));
}

// The stamp an identity of ours records, for a delete of that very file only; an identity
// without one names no file (IsSameFile answers no to it).
fs::FileStamp stampOfId(std::string_view id) { return wikiIdStamp(id).value_or(fs::FileStamp{}); }

}  // namespace

void ensureWikiIgnored(const std::string& dir) {
  fs::UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.valid()) ensureIgnoredAt(d.get());
}

Result<fs::UniqueFd> openWikiDir(const std::string& root, std::string_view node) {
  fs::DirChain n = fs::OpenDirChain(root, node);
  if (!n.ok()) return Fail(chainError(n, "mkdir"));
  fs::DirChain c = fs::OpenDirChainAt(n.dir.get(), n.shown, kWikiDirName, {.create = true});
  if (!c.ok()) return Fail(chainError(c, "mkdir"));
  ensureIgnoredAt(c.dir.get());
  return std::move(c.dir);
}

StagedWikiFile::StagedWikiFile(StagedWikiFile&& other) noexcept { *this = std::move(other); }

StagedWikiFile& StagedWikiFile::operator=(StagedWikiFile&& other) noexcept {
  if (this != &other) {
    drop();
    root_ = std::move(other.root_);
    dir_ = std::move(other.dir_);
    name_ = std::move(other.name_);
    tmp_ = std::exchange(other.tmp_, {});
    shown_ = std::move(other.shown_);
    id_ = std::move(other.id_);
    replace_ = other.replace_;
  }
  return *this;
}

StagedWikiFile::~StagedWikiFile() { drop(); }

void StagedWikiFile::drop() {
  if (tmp_.empty()) return;
  // Gone with its folder, or moved along with it: a temporary file of ours proves itself,
  // and the next look at wherever it went takes it away.
  if (fs::DirChain c = fs::OpenDirChain(root_, dir_); c.ok()) fs::RemoveIfStill(c.dir.get(), tmp_, stampOfId(id_));
  tmp_.clear();
}

Status StagedWikiFile::place() {
  if (tmp_.empty()) return Fail("write " + shown_ + ": nothing staged");
  // The folder is looked up again, never held open: a build stages a file for every index
  // that changed, thousands at once in a large tree, and a descriptor each would run into
  // the process's limit. Its temporary file is in the folder found only if that is the
  // folder it was staged in (the name is the file's own identity); a folder moved or
  // replaced meanwhile fails the rename, and the build with it.
  fs::DirChain c = fs::OpenDirChain(root_, dir_);
  if (!c.ok()) return Fail(chainError(c, "rename"));
  const int dir = c.dir.get();
  int rc = 0;
  if (replace_) {
    // Only a regular file is ever replaced: a link or a folder there is out of reach.
    struct stat st;
    if (::fstatat(dir, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
      return Fail(S_ISLNK(st.st_mode) ? fs::NoFollowError("open", shown_, ELOOP)
                                      : Error("write " + shown_ + ": not a regular file"));
    }
    rc = ::renameat(dir, tmp_.c_str(), dir, name_.c_str());
  } else {
    rc = fs::RenameNoReplaceAt(dir, tmp_, dir, name_);
  }
  if (rc != 0) return Fail(fs::ErrnoError("rename", shown_, errno));
  tmp_.clear();
  return {};
}

Result<StagedWikiFile> stageWikiFile(const std::string& root, const std::string& file, std::string_view data,
                                     bool replace) {
  if (auto st = ensureWritable(root, file); !st) return Fail(st.error());
  const std::string cleanRoot = path::Clean(root);
  const std::string clean = path::Clean(file);
  if (hasPathControl(clean)) {
    return Fail(fmt::format("拒絕寫入 {}：路徑含有控制字元", utf8::Quote(file)));
  }
  auto rel = path::Rel(cleanRoot, clean);
  const bool inside = rel && *rel != "." && !rel->starts_with("../") && *rel != ".." &&
                      path::Base(path::Dir(*rel)) == kWikiDirName &&
                      checkWikiNode(nodeOf(path::Dir(*rel)));
  if (!inside) {
    return Fail(fmt::format("拒絕寫入 {}：wiki 檔案只能寫在 {} 裡的 .wiki 資料夾", file, cleanRoot));
  }
  auto dir = openWikiDir(cleanRoot, nodeOf(path::Dir(*rel)));
  if (!dir) return Fail(Wrap("建立 wiki 目錄失敗：", dir.error()));

  StagedWikiFile s;
  s.name_ = path::Base(*rel);
  s.shown_ = clean;
  s.replace_ = replace;
  if (replace) {
    struct stat st;
    if (::fstatat(dir->get(), s.name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
      return Fail(S_ISLNK(st.st_mode) ? fs::NoFollowError("open", clean, ELOOP)
                                      : Error("write " + clean + ": not a regular file"));
    }
  }
  auto tmp = fs::WriteTempAt(dir->get(), kWikiCardTmpPrefix, data, 0644, /*sync=*/false, clean);
  if (!tmp) return Fail(tmp.error());
  // Nothing stays open while it waits; the folder's lock keeps other passes' sweeps out. A
  // write some file systems report only now fails the stage.
  if (auto closed = tmp->held.Close(clean); !closed) {
    fs::RemoveIfStill(dir->get(), tmp->name, tmp->stamp);
    return Fail(closed.error());
  }
  s.root_ = cleanRoot;
  s.dir_ = path::Dir(*rel);
  s.tmp_ = std::move(tmp->name);  // from here on, a failure takes the temporary file away
  s.id_ = wikiCardId(data, std::move(tmp->stamp));
  return s;
}

Status writeWikiFile(const std::string& root, const std::string& file, std::string_view data, std::string* id,
                     bool createOnly) {
  auto s = stageWikiFile(root, file, data, !createOnly);
  if (!s) return Fail(s.error());
  if (auto st = s->place(); !st) return st;
  if (id != nullptr) *id = s->id();
  return {};
}


std::optional<WikiFileStamp> removeWikiCard(const std::string& root, std::string_view label, std::string_view card,
                                           const WikiFileStamp* expected, WikiWarnings* warnings) {
  if (auto st = checkWikiCardPath(label, card); !st) {
    warn(warnings, st.error().text() + "，保留不動");
    return std::nullopt;
  }
  fs::DirChain c = fs::OpenDirChain(path::Clean(root), path::Dir(card));
  if (c.err == ENOENT) return std::nullopt;  // its folder is gone, and the card with it
  if (!c.ok()) {
    warn(warnings, fmt::format("wiki 卡片 {} 的資料夾無法安全進入（{}），保留不動", card,
                               chainError(c, "open").text()));
    return std::nullopt;
  }
  const std::string name = path::Base(card);
  const std::optional<fs::FileStamp> judged = fs::StampAt(c.dir.get(), name);
  if (!judged) {
    struct stat st;
    if (::fstatat(c.dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      warn(warnings, fmt::format("wiki 卡片 {} 不是一般檔案（可能是連結），保留不動", card));
    }
    return std::nullopt;
  }
  // Only the file judged here goes: one renamed onto the name after this look stays.
  const fs::FileStamp& want = expected != nullptr ? *expected : *judged;
  if (!fs::IsSameFile(want, *judged)) return std::nullopt;
  const fs::Removal r = fs::RemoveIfStill(c.dir.get(), name, want);
  if (r.outcome == fs::RemoveOutcome::Kept && r.keptAs != name) {
    warn(warnings, fmt::format("wiki 卡片 {} 的位置在刪除當下換成了別的檔案，那個檔案保留在 {}", card,
                               path::Join(path::Dir(card), r.keptAs)));
  }
  return judged;
}

WikiEntry wikiEntryAt(const std::string& root, std::string_view rel) {
  fs::DirChain c = fs::OpenDirChain(path::Clean(root), path::Dir(rel));
  // A plain file where a folder of the path goes: nothing can lie at the path itself.
  if (c.err == ENOENT || (c.err == ENOTDIR && !c.isLink)) return WikiEntry::Absent;
  if (!c.ok()) return WikiEntry::Other;
  struct stat st;
  if (::fstatat(c.dir.get(), path::Base(rel).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? WikiEntry::Absent : WikiEntry::Other;
  }
  return S_ISREG(st.st_mode) ? WikiEntry::Regular : WikiEntry::Other;
}

std::string wikiCardId(std::string_view content, const std::optional<WikiFileStamp>& stamp) {
  std::string id = hash::Sha256Hex(content);
  if (stamp) id += fmt::format(":{}:{}:{}", stamp->ino, stamp->dev, stamp->born);
  return id;
}

namespace {

// The content hash (only when asked: a user's file of that name may be of any size, and it
// is streamed) and the stamp of the regular file at rel.
std::optional<std::pair<std::string, WikiFileStamp>> inspectWikiFile(const std::string& root, std::string_view rel,
                                                                   bool hash) {
  auto f = fs::OpenFileBelow(path::Clean(root), rel);
  if (!f) return std::nullopt;
  auto stamp = fs::StampOfFd(f->get());
  if (!stamp) return std::nullopt;
  std::string digest;
  if (hash) {
    hash::Sha256 h;
    if (!fs::ReadChunksFd(f->get(), path::Join(root, rel), [&](std::string_view chunk) { h.Update(chunk); })) {
      return std::nullopt;
    }
    digest = h.HexDigest();
  }
  return std::pair{std::move(digest), std::move(*stamp)};
}

// The parts of a recorded identity: contents, then inode, device and birth when recorded.
std::vector<std::string_view> idParts(std::string_view id) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t colon = id.find(':');
    parts.push_back(id.substr(0, colon));
    if (colon == std::string_view::npos) return parts;
    id.remove_prefix(colon + 1);
  }
}

}  // namespace

std::optional<std::string> wikiFileIdAt(const std::string& root, std::string_view rel) {
  auto found = inspectWikiFile(root, rel, true);
  if (!found) return std::nullopt;
  const WikiFileStamp& st = found->second;
  return found->first + fmt::format(":{}:{}:{}", st.ino, st.dev, st.born);
}

std::optional<WikiFileStamp> wikiIdStamp(std::string_view id) {
  const std::vector<std::string_view> parts = idParts(id);
  if (parts.size() < 4 || parts[1].empty() || parts[2].empty()) return std::nullopt;
  WikiFileStamp s;
  auto number = [](std::string_view t, uint64_t& out) {
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    return ec == std::errc() && end == t.data() + t.size();
  };
  if (!number(parts[1], s.ino) || !number(parts[2], s.dev)) return std::nullopt;
  s.born = std::string(parts[3]);
  return s;
}

bool hasWikiFileStamp(std::string_view id) {
  // Asked of every identity a manifest holds as it is read: the parts are looked at in place.
  auto number = [](std::string_view t) {
    uint64_t n = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    return !t.empty() && ec == std::errc() && end == t.data() + t.size();
  };
  const size_t a = id.find(':');
  if (a == std::string_view::npos) return false;
  const size_t b = id.find(':', a + 1);
  if (b == std::string_view::npos) return false;
  const size_t c = id.find(':', b + 1);
  return c != std::string_view::npos && number(id.substr(a + 1, b - a - 1)) && number(id.substr(b + 1, c - b - 1));
}

bool isRecordedWikiCard(const std::string& root, std::string_view rel, std::string_view id) {
  const std::optional<WikiFileStamp> recorded = wikiIdStamp(id);
  if (!recorded) return false;
  auto found = inspectWikiFile(root, rel, false);
  return found && fs::IsSameFile(*recorded, found->second);
}

Result<std::string> readWikiCard(const std::string& root, std::string_view rel) {
  fs::DirChain c = fs::OpenDirChain(path::Clean(root), path::Dir(rel));
  if (!c.ok()) return Fail(chainError(c, "open"));
  return fs::ReadAtNoFollow(c.dir.get(), path::Base(rel), path::Join(root, rel));
}

}  // namespace dovrel::collector
