#include "collector/cards/wiki_manifest.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <utility>

#include "base/fs.h"
#include "base/fsat.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/owntemp.h"
#include "base/path.h"
#include "base/utf8.h"
#include "collector/sync/leftovers.h"
#include "collector/sync/safewrite.h"
#include "collector/sync/vault.h"

namespace dovrel::collector {

namespace {

constexpr std::string_view kGitignoreName = ".gitignore";
constexpr std::string_view kCardExt = ".md";

// NUL, C0 and C1 controls and DEL: none of them belongs in a path we write or delete.
bool hasControl(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const char32_t c = utf8::Decode(s, i);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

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
  const bool closed = f.Close(shown).has_value();
  // A torn marker would read as a stranger's file to cleanup; better none at all.
  if (!st2 || !closed) ::unlinkat(dirFd, kGitignoreName.data(), 0);
}

WikiFileStamp wikiStamp(fs::FileStamp s) { return WikiFileStamp{s.ino, s.dev, std::move(s.born)}; }

void warn(WikiWarnings* warnings, std::string text) {
  if (warnings != nullptr) warnings->push_back(std::move(text));
}

Error manifestError(const std::string& root, std::string_view what, const Error& cause) {
  return Wrap(fmt::format("wiki 清單 {} {}（不覆寫、直接報錯）：",
                          path::Join(wikiDirFor(root, ""), kWikiManifestName), what),
              cause);
}

Status readDoc(const json::Json& v, wikiDoc& d) {
  if (v.is_null()) return {};
  if (!v.is_object()) return Fail(json::TypeError("docs", "object", v));
  for (auto st : {json::Read(v, "node", d.node), json::Read(v, "path", d.path),
                  json::Read(v, "doc_id", d.doc_id), json::Read(v, "sha256", d.sha256),
                  json::Read(v, "status", d.status), json::Read(v, "reason", d.reason),
                  json::Read(v, "card", d.card), json::Read(v, "gloss", d.gloss),
                  json::Read(v, "tags", d.tags), json::Read(v, "created", d.created),
                  json::Read(v, "updated", d.updated), json::Read(v, "concepts", d.concepts),
                  json::Read(v, "cards", d.cards)}) {
    if (!st) return st;
  }
  return {};
}

// The identities kept beside the entries are ours alone, written by no Part of the record a
// person reads: one of the wrong form proves nothing, so it is set aside (and said so once),
// never a reason to fail a build or lose the entries.
void readIdentities(const json::Json& v, std::string_view key, std::map<std::string, std::string>& out,
                    std::vector<std::string>& ignored) {
  std::map<std::string, std::string> got;
  if (!json::Read(v, key, got)) {
    ignored.emplace_back(key);
    return;
  }
  out = std::move(got);
}

void sortDocs(std::vector<wikiDoc>& docs) {
  std::stable_sort(docs.begin(), docs.end(), [](const wikiDoc& a, const wikiDoc& b) {
    if (a.node != b.node) return a.node < b.node;
    return a.path < b.path;
  });
}

}  // namespace

const wikiDoc* wikiManifest::find(std::string_view label, std::string_view path) const {
  for (const wikiDoc& d : docs) {
    if (d.node == label && d.path == path) return &d;
  }
  return nullptr;
}

std::optional<wikiDoc> wikiManifest::removeDoc(std::string_view label, std::string_view path) {
  for (auto it = docs.begin(); it != docs.end(); ++it) {
    if (it->node == label && it->path == path) {
      wikiDoc d = std::move(*it);
      docs.erase(it);
      return d;
    }
  }
  return std::nullopt;
}

Result<wikiManifest> parseWikiManifest(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return Fail(v.error());
  wikiManifest m;
  if (v->is_null()) return m;
  if (!v->is_object()) return Fail(json::TypeError("manifest", "object", *v));
  if (auto st = json::Read(*v, "version", m.version); !st) return Fail(st.error());
  if (m.version == 0) m.version = 1;
  if (auto it = v->find("docs"); it != v->end() && !it->is_null()) {
    if (!it->is_array()) return Fail(json::TypeError("docs", "array", *it));
    m.docs.reserve(it->size());  // a manifest of many documents is not copied as it grows
    for (const auto& e : *it) {
      wikiDoc d;
      if (auto st = readDoc(e, d); !st) return Fail(st.error());
      if (e.is_object()) readIdentities(e, "card_ids", d.card_ids, m.ignored);
      m.docs.push_back(std::move(d));
    }
  }
  readIdentities(*v, "loose_cards", m.loose_cards, m.ignored);
  // A record that cannot tell its very file apart (bytes alone, an inode alone) proves
  // nothing: a listed card without one is the listing's, as a manifest without identities
  // has it, and a loose one is no one's.
  std::erase_if(m.loose_cards, [](const auto& kv) { return !hasWikiFileStamp(kv.second); });
  for (wikiDoc& d : m.docs) std::erase_if(d.card_ids, [](const auto& kv) { return !hasWikiFileStamp(kv.second); });
  if (auto st = json::Read(*v, "cards_left", m.cards_left); !st) {
    m.cards_left.clear();
    m.ignored.emplace_back("cards_left");
  }
  return m;
}

std::string encodeWikiManifest(const wikiManifest& m) {
  // The entries in saved order, without copying a manifest of many documents to sort it.
  std::vector<const wikiDoc*> docs;
  docs.reserve(m.docs.size());
  for (const wikiDoc& d : m.docs) docs.push_back(&d);
  std::stable_sort(docs.begin(), docs.end(), [](const wikiDoc* a, const wikiDoc* b) {
    if (a->node != b->node) return a->node < b->node;
    return a->path < b->path;
  });
  json::Writer w(2);
  auto text = [&](std::string_view key, const std::string& v, bool omitEmpty) {
    if (omitEmpty && v.empty()) return;
    w.Key(key);
    w.String(v);
  };
  auto list = [&](std::string_view key, const std::vector<std::string>& v) {
    if (v.empty()) return;
    w.Key(key);
    w.BeginArray();
    for (const std::string& s : v) w.String(s);
    w.EndArray();
  };
  w.BeginObject();
  w.Key("version");
  w.Int(m.version);
  w.Key("docs");
  w.BeginArray();
  for (const wikiDoc* doc : docs) {
    const wikiDoc& d = *doc;
    w.BeginObject();
    text("node", d.node, false);
    text("path", d.path, false);
    text("doc_id", d.doc_id, false);
    text("sha256", d.sha256, true);
    text("status", d.status, false);
    text("reason", d.reason, true);
    text("card", d.card, true);
    text("gloss", d.gloss, true);
    list("tags", d.tags);
    text("created", d.created, true);
    text("updated", d.updated, true);
    list("concepts", d.concepts);
    list("cards", d.cards);
    // Only the identities of listed cards mean anything.
    bool opened = false;
    for (const auto& [card, id] : d.card_ids) {
      if (std::find(d.cards.begin(), d.cards.end(), card) == d.cards.end()) continue;
      if (!opened) {
        w.Key("card_ids");
        w.BeginObject();
        opened = true;
      }
      w.Key(card);
      w.String(id);
    }
    if (opened) w.EndObject();
    w.EndObject();
  }
  w.EndArray();
  if (!m.loose_cards.empty()) {
    w.Key("loose_cards");
    w.BeginObject();
    for (const auto& [card, id] : m.loose_cards) {
      w.Key(card);
      w.String(id);
    }
    w.EndObject();
  }
  if (!m.cards_left.empty()) {
    w.Key("cards_left");
    w.BeginArray();
    for (const std::string& rel : m.cards_left) w.String(rel);
    w.EndArray();
  }
  w.EndObject();
  std::string out = w.Take();
  out.push_back('\n');
  return out;
}

Result<wikiManifest> loadWikiManifest(const std::string& root) {
  // Read from root down: a .wiki that is a link leads to someone else's file.
  auto data = fs::ReadFileBelow(path::Clean(root), std::string(kWikiDirName) + "/" + std::string(kWikiManifestName));
  if (!data) {
    if (data.error().is(ErrorKind::NotExist)) return wikiManifest{};
    return Fail(manifestError(root, "讀取失敗", data.error()));
  }
  auto m = parseWikiManifest(*data);
  if (!m) return Fail(manifestError(root, "解析失敗", m.error()));
  return m;
}

Status saveWikiManifest(const std::string& root, wikiManifest& m) {
  sortDocs(m.docs);
  const std::string data = encodeWikiManifest(m);
  fs::DirChain c = fs::OpenDirChain(path::Clean(root), kWikiDirName, {.create = true});
  if (!c.ok()) return Fail(chainError(c, "mkdir"));
  ensureIgnoredAt(c.dir.get());

  // Replaced by a rename, so a reader (cleanup, the app) never sees half a manifest.
  const std::string shown = path::Join(wikiDirFor(root, ""), kWikiManifestName);
  auto tmp = fs::WriteTempAt(c.dir.get(), kWikiManifestTmpPrefix, data, 0644, /*sync=*/true, wikiDirFor(root, ""),
                             shown);
  if (!tmp) return Fail(tmp.error());
  if (::renameat(c.dir.get(), tmp->name.c_str(), c.dir.get(), kWikiManifestName.data()) != 0) {
    const int e = errno;
    ::unlinkat(c.dir.get(), tmp->name.c_str(), 0);
    return Fail(fs::ErrnoError("rename", shown, e));
  }
  return {};
}

std::string nodeOf(std::string_view rel) {
  const std::string d = path::Dir(rel);
  if (d == "." || d == "/") return {};
  return d;
}

std::string nodeLabel(std::string_view node) {
  return node.empty() ? std::string(kRootNodeLabel) : std::string(node);
}

std::string labelNode(std::string_view label) {
  return label == kRootNodeLabel ? std::string() : std::string(label);
}

DocPlace docNodeAndPath(const std::string& root, std::string_view rel) {
  const std::string node = nodeOf(rel);
  if (node.empty()) return {"", std::string(rel)};
  // A folder whose name holds a tab or a line feed can name no card path: its documents are
  // filed at the root node, like those below a vault.
  if (hasControl(node)) {
    std::string plain(node);
    for (char& c : plain) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '_';
    }
    if (checkWikiNode(plain)) return {"", std::string(rel)};
  }
  const std::string probe = path::Join(wikiDirFor(root, node), "probe.md");
  if (!VaultDirUnder(root, probe).type.empty()) return {"", std::string(rel)};
  return {node, path::Base(rel)};
}

std::string docIDOf(std::string_view label, std::string_view path) {
  std::string key(label);
  key += '/';
  key += path;
  return hash::ToHex(hash::Sha256Raw(key).substr(0, 8));
}

std::string wikiDirFor(const std::string& root, std::string_view node) {
  return path::Join(root, node, kWikiDirName);
}

std::string wikiRelDirFor(std::string_view node) { return path::Join(node, kWikiDirName); }

std::string wikiCardPath(std::string_view node, std::string_view name) {
  std::string file(name);
  file += kCardExt;
  return wikiRelDirFor(node) + "/" + file;
}

Status checkWikiNode(std::string_view node) {
  auto refuse = [&] {
    return Fail(fmt::format("wiki 節點 {} 不是看守資料夾裡的一般資料夾路徑", utf8::Quote(node)));
  };
  if (node.empty()) return {};
  if (hasControl(node) || path::IsAbs(node)) return refuse();
  for (std::string_view rest = node; !rest.empty();) {
    const size_t slash = rest.find('/');
    const std::string_view elem = rest.substr(0, slash);
    if (elem.empty() || elem.front() == '.') return refuse();
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
    if (rest.empty()) return refuse();
  }
  return {};
}

Status checkWikiCardPath(std::string_view label, std::string_view card) {
  const std::string node = labelNode(label);
  if (auto st = checkWikiNode(node); !st) return st;
  const std::string base = path::Base(card);
  if (hasControl(card) || path::IsAbs(card) || path::Clean(card) != card ||
      path::Dir(card) != wikiRelDirFor(node) || base.front() == '.' ||
      !base.ends_with(kCardExt)) {
    return Fail(fmt::format("wiki 清單裡的卡片路徑 {} 不在 {} 節點自己的 .wiki 資料夾裡",
                            utf8::Quote(card), utf8::Quote(label)));
  }
  return {};
}

StagedWikiFile::StagedWikiFile(StagedWikiFile&& other) noexcept { *this = std::move(other); }

StagedWikiFile& StagedWikiFile::operator=(StagedWikiFile&& other) noexcept {
  if (this != &other) {
    drop();
    dir_ = std::exchange(other.dir_, -1);
    name_ = std::move(other.name_);
    tmp_ = std::move(other.tmp_);
    shown_ = std::move(other.shown_);
    id_ = std::move(other.id_);
    replace_ = other.replace_;
  }
  return *this;
}

StagedWikiFile::~StagedWikiFile() { drop(); }

void StagedWikiFile::drop() {
  if (dir_ < 0) return;
  if (!tmp_.empty()) ::unlinkat(dir_, tmp_.c_str(), 0);
  ::close(dir_);
  dir_ = -1;
  tmp_.clear();
}

Status StagedWikiFile::place() {
  if (dir_ < 0 || tmp_.empty()) return Fail("write " + shown_ + ": nothing staged");
  int rc = 0;
  if (replace_) {
    // Only a regular file is ever replaced: a link or a folder there is out of reach.
    struct stat st;
    if (::fstatat(dir_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
      return Fail(S_ISLNK(st.st_mode) ? fs::NoFollowError("open", shown_, ELOOP)
                                      : Error("write " + shown_ + ": not a regular file"));
    }
    rc = ::renameat(dir_, tmp_.c_str(), dir_, name_.c_str());
  } else {
    rc = ::renameat2(dir_, tmp_.c_str(), dir_, name_.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // A file system without the flag: a second name made only where none exists.
      rc = ::linkat(dir_, tmp_.c_str(), dir_, name_.c_str(), 0);
      if (rc == 0) ::unlinkat(dir_, tmp_.c_str(), 0);
    }
  }
  if (rc != 0) return Fail(fs::ErrnoError("rename", shown_, errno));
  tmp_.clear();
  drop();
  return {};
}

Result<StagedWikiFile> stageWikiFile(const std::string& root, const std::string& file, std::string_view data,
                                     bool replace) {
  if (auto st = ensureWritable(root, file); !st) return Fail(st.error());
  const std::string cleanRoot = path::Clean(root);
  const std::string clean = path::Clean(file);
  if (hasControl(clean)) {
    return Fail(fmt::format("拒絕寫入 {}：路徑含有控制字元", utf8::Quote(file)));
  }
  auto rel = path::Rel(cleanRoot, clean);
  const bool inside = rel && *rel != "." && !rel->starts_with("../") && *rel != ".." &&
                      path::Base(path::Dir(*rel)) == kWikiDirName &&
                      checkWikiNode(nodeOf(path::Dir(*rel)));
  if (!inside) {
    return Fail(fmt::format("拒絕寫入 {}：wiki 檔案只能寫在 {} 裡的 .wiki 資料夾", file, cleanRoot));
  }
  // Only the `.wiki` folder is ours to make. Its node is the user's folder: one renamed or
  // deleted meanwhile is not made again (it would come back holding nothing but our files).
  fs::DirChain n = fs::OpenDirChain(cleanRoot, nodeOf(path::Dir(*rel)));
  if (!n.ok()) return Fail(Wrap("建立 wiki 目錄失敗：", chainError(n, "mkdir")));
  fs::DirChain c = fs::OpenDirChainAt(n.dir.get(), n.shown, kWikiDirName, {.create = true});
  if (!c.ok()) return Fail(Wrap("建立 wiki 目錄失敗：", chainError(c, "mkdir")));
  ensureIgnoredAt(c.dir.get());

  StagedWikiFile s;
  s.name_ = path::Base(*rel);
  s.shown_ = clean;
  s.replace_ = replace;
  if (replace) {
    struct stat st;
    if (::fstatat(c.dir.get(), s.name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
      return Fail(S_ISLNK(st.st_mode) ? fs::NoFollowError("open", clean, ELOOP)
                                      : Error("write " + clean + ": not a regular file"));
    }
  }
  auto tmp = fs::WriteTempAt(c.dir.get(), kWikiCardTmpPrefix, data, 0644, /*sync=*/false, path::Dir(clean), clean);
  if (!tmp) return Fail(tmp.error());
  s.dir_ = c.dir.release();  // from here on, a failure takes the temporary file away
  s.tmp_ = std::move(tmp->name);
  s.id_ = wikiCardId(data, wikiStamp(std::move(tmp->stamp)));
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

void ensureWikiIgnored(const std::string& dir) {
  fs::UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.valid()) ensureIgnoredAt(d.get());
}

void removeWikiCard(const std::string& root, std::string_view label, std::string_view card,
                    WikiWarnings* warnings) {
  if (auto st = checkWikiCardPath(label, card); !st) {
    warn(warnings, st.error().text() + "，保留不動");
    return;
  }
  fs::DirChain c = fs::OpenDirChain(path::Clean(root), path::Dir(card));
  if (c.err == ENOENT) return;  // its folder is gone, and the card with it
  if (!c.ok()) {
    warn(warnings, fmt::format("wiki 卡片 {} 的資料夾無法安全進入（{}），保留不動", card,
                               chainError(c, "open").text()));
    return;
  }
  const std::string name = path::Base(card);
  struct stat st;
  if (::fstatat(c.dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISREG(st.st_mode)) {
    warn(warnings, fmt::format("wiki 卡片 {} 不是一般檔案（可能是連結），保留不動", card));
    return;
  }
  ::unlinkat(c.dir.get(), name.c_str(), 0);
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
  return std::pair{std::move(digest), wikiStamp(std::move(*stamp))};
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

bool hasWikiFileStamp(std::string_view id) { return wikiIdStamp(id).has_value(); }

std::optional<WikiFileStamp> wikiFileStampAt(int dirFd, const std::string& name) {
  struct statx sx;
  if (::statx(dirFd, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO | STATX_BTIME, &sx) != 0 ||
      !S_ISREG(sx.stx_mode)) {
    return std::nullopt;
  }
  WikiFileStamp s{sx.stx_ino, static_cast<uint64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor)), ""};
  if ((sx.stx_mask & STATX_BTIME) != 0) s.born = fmt::format("{}.{:09}", sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
  return s;
}

bool isRecordedWikiCard(const std::string& root, std::string_view rel, std::string_view id) {
  const std::optional<WikiFileStamp> recorded = wikiIdStamp(id);
  if (!recorded) return false;
  auto found = inspectWikiFile(root, rel, false);
  return found && recorded->isFile(found->second);
}

Result<std::string> readWikiCard(const std::string& root, std::string_view rel) {
  fs::DirChain c = fs::OpenDirChain(path::Clean(root), path::Dir(rel));
  if (!c.ok()) return Fail(chainError(c, "open"));
  return fs::ReadAtNoFollow(c.dir.get(), path::Base(rel), path::Join(root, rel));
}

}  // namespace dovrel::collector
