#include "collector/cards/card_ownership.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/fsat.h"
#include "base/owntemp.h"
#include "base/path.h"
#include "collector/cards/wikiindex.h"
#include "collector/sync/leftovers.h"

namespace dovrel::collector {

namespace {

constexpr std::string_view kIgnoredKeys = "wiki 清單 {} 裡的 {} 格式不對，已略過不用（卡片照常處理）";
constexpr std::string_view kListedTwice =
    "wiki 清單 {} 把同一份文件列了不只一次（{}），只留第一筆；其他筆的卡片照常核對歸屬";
constexpr std::string_view kTwiceMore = " 等 {} 份";
constexpr size_t kTwiceNamed = 5;
constexpr std::string_view kManifestUnusable = "wiki 卡片的歸屬這輪沒能核對（下輪再試）：";
constexpr std::string_view kManifestUnreadable = "wiki 清單讀不出來，{} 裡的卡片歸屬先不核對（其他資料夾照常；修好或移走它就會再核對）：{}";
constexpr size_t kNone = static_cast<size_t>(-1);

// A card file in a `.wiki` folder that no record lists: the user's, unless a record proves
// it the very file we wrote.
struct Candidate {
  std::string rel;  // relative to the root of its folder
  WikiFileStamp stamp;
  bool taken = false;
  // Already a loose card of its folder's manifest: a hand-over a kill cut between its two
  // saves, whose record is still kept where it came from too.
  bool recorded = false;
};

// A record whose file is no longer at its place.
struct Away {
  size_t doc = kNone;  // index of its entry; kNone for a loose card
  std::string card;
  std::string id;
  bool settled = false;  // found, its record handed over
  size_t into = kNone;   // the other folder that holds it now
  bool home = false;     // back at its place by the second look: its record stays as it is
};

std::string looseLabel(const std::string& card) { return nodeLabel(nodeOf(path::Dir(card))); }

std::string docRelOf(const wikiDoc& d) { return d.node == kRootNodeLabel ? d.path : d.node + "/" + d.path; }

std::set<std::string> listedCards(const wikiManifest& m) {
  std::set<std::string> listed;
  for (const wikiDoc& d : m.docs) listed.insert(d.cards.begin(), d.cards.end());
  for (const auto& [c, id] : m.loose_cards) listed.insert(c);
  return listed;
}

// The names in the folder open as dirFd.
std::vector<std::string> namesIn(int dirFd) {
  std::vector<std::string> out;
  int fd = ::dup(dirFd);
  if (fd < 0) return out;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return out;
  }
  while (const dirent* e = ::readdir(d)) out.emplace_back(e->d_name);
  ::closedir(d);
  return out;
}

// The names in some `.wiki` folders (by node) as listed earlier in the same look.
using WikiDirNames = std::map<std::string, std::vector<std::string>>;

// The unlisted card files in the `.wiki` of each node below root, reached without links; a
// folder whose names are in known is not listed again.
void addCandidates(const std::string& root, const std::set<std::string>& nodes, const std::set<std::string>& listed,
                   std::vector<Candidate>& out, const WikiDirNames* known = nullptr) {
  for (const std::string& node : nodes) {
    if (!checkWikiNode(node)) continue;
    const std::string dir = wikiRelDirFor(node);
    fs::DirChain c = fs::OpenDirChain(path::Clean(root), dir);
    if (!c.ok()) continue;
    const std::vector<std::string>* names = nullptr;
    if (known != nullptr) {
      if (auto k = known->find(node); k != known->end()) names = &k->second;
    }
    std::vector<std::string> listedNow;
    if (names == nullptr) names = &(listedNow = namesIn(c.dir.get()));
    for (const std::string& name : *names) {
      if (name.starts_with(".") || !name.ends_with(".md") || name == kWikiIndexFile) continue;
      const std::string rel = dir + "/" + name;
      if (listed.contains(rel)) continue;
      if (auto stamp = fs::StampAt(c.dir.get(), name)) out.push_back({rel, std::move(*stamp)});
    }
  }
}

// The loose cards of m in the `.wiki` of those nodes (none given: every node) that are still
// the very files recorded. A record that is also kept by the folder it came from tells a
// hand-over that was cut short: found there, it was already handed over, and is settled
// where it lies without a second record.
void addRecordedLoose(const std::string& root, const wikiManifest& m, const std::set<std::string>* nodes,
                      std::vector<Candidate>& out) {
  for (const auto& [c, id] : m.loose_cards) {
    const std::string node = nodeOf(path::Dir(c));
    if (nodes != nullptr && !nodes->contains(node)) continue;
    if (!checkWikiCardPath(looseLabel(c), c) || !isRecordedWikiCard(root, c, id)) continue;
    if (auto stamp = wikiIdStamp(id)) out.push_back({c, std::move(*stamp), false, true});
  }
}

// The card names root's records give the files they name, found by the inode of a file's
// stamp. Built at the first staged card met, so that a look meeting none pays nothing for it.
class RecordedNames {
 public:
  explicit RecordedNames(const wikiManifest& m) : m_(m) {}

  // The card name (a file name in a `.wiki`) of the records that name the file so stamped;
  // none where none does, or where records of different names do (nothing tells which).
  std::optional<std::string> of(const WikiFileStamp& now) {
    if (!built_) build();
    std::optional<std::string> name;
    for (auto [it, end] = byIno_.equal_range(now.ino); it != end; ++it) {
      if (!fs::IsSameFile(it->second.first, now)) continue;
      if (name && *name != it->second.second) return std::nullopt;
      name = it->second.second;
    }
    return name;
  }

 private:
  void add(std::string_view label, const std::string& card, std::string_view id) {
    // Only a name its own record's check lets through: it becomes a file name below.
    if (!checkWikiCardPath(label, card)) return;
    if (auto stamp = wikiIdStamp(id)) byIno_.emplace(stamp->ino, std::pair{std::move(*stamp), path::Base(card)});
  }
  void build() {
    built_ = true;
    for (const wikiDoc& d : m_.docs) {
      for (const auto& [card, id] : d.card_ids) add(d.node, card, id);
    }
    for (const auto& [card, id] : m_.loose_cards) add(looseLabel(card), card, id);
  }

  const wikiManifest& m_;
  bool built_ = false;
  std::multimap<uint64_t, std::pair<WikiFileStamp, std::string>> byIno_;
};

// A build saves its manifest, recording each card by its staged file, before it renames
// them into place: a kill in between leaves staged cards the manifest already records, while
// the files they were to replace still hold their names. Such a staged card, the temporary
// file tmp in the `.wiki` open as dirFd, is placed now, under its record's card name in the
// folder where it lies (moved along with its folder or not): over a regular file there, the
// card it was to replace, never over a link or a folder. A file with a second name elsewhere
// (a copy of its folder made with links) could be meant at either place, and is placed at
// neither. Returns the card name it now holds; none where it was not placed (it then goes
// with the other leftovers).
std::optional<std::string> placeStagedCard(int dirFd, const std::string& tmp, RecordedNames& records) {
  const std::optional<fs::FileStamp> own = fs::OwnTempStampAt(dirFd, tmp, kWikiCardTmpPrefix);
  if (!own) return std::nullopt;
  std::optional<std::string> name = records.of(*own);
  if (!name) return std::nullopt;
  struct stat self, at;
  if (::fstatat(dirFd, tmp.c_str(), &self, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(self.st_mode) ||
      self.st_ino != own->ino || self.st_dev != own->dev) {
    return std::nullopt;
  }
  if (::fstatat(dirFd, name->c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(at.st_mode)) return std::nullopt;
    if (at.st_ino == self.st_ino && at.st_dev == self.st_dev) {
      // Placed by a link that a kill kept from losing its temporary name: only that name goes.
      if (fs::RemoveIfStill(dirFd, tmp, *own).outcome != fs::RemoveOutcome::Removed) return std::nullopt;
      return name;
    }
    if (self.st_nlink > 1 || ::renameat(dirFd, tmp.c_str(), dirFd, name->c_str()) != 0) return std::nullopt;
    return name;
  }
  if (errno != ENOENT || self.st_nlink > 1) return std::nullopt;
  // Nothing at the name: one that turns up meanwhile is not replaced.
  if (fs::RenameNoReplaceAt(dirFd, tmp, dirFd, *name) != 0) return std::nullopt;
  return name;
}

// The nodes below root holding a `.wiki` folder, none inside a folder of `skip` (absolute).
std::set<std::string> wikiNodesBelow(const std::string& root, const std::vector<std::string>& skip) {
  std::set<std::string> nodes;
  (void)fs::Walk(root, [&](const fs::WalkEntry& e) {
    if (e.rel == "." || e.type != fs::FileType::Directory) return fs::WalkAction::Continue;
    const std::string name = path::Base(e.rel);
    if (name == kWikiDirName) {
      const std::string node = path::Dir(e.rel);
      nodes.insert(node == "." ? "" : node);
    }
    if (name.starts_with(".")) return fs::WalkAction::SkipDir;
    const bool own = std::find(skip.begin(), skip.end(), path::Join(root, e.rel)) != skip.end();
    return own ? fs::WalkAction::SkipDir : fs::WalkAction::Continue;
  });
  return nodes;
}

// The one candidate that is the record's file, by the identity recorded for it; never by its
// bytes or its name, which a copy shares. Two candidates that both answer (a hard link beside
// the card) leave the record unproven.
Candidate* fileOf(std::string_view id, std::vector<Candidate>& pool) {
  const std::optional<WikiFileStamp> stamp = wikiIdStamp(id);
  if (!stamp) return nullptr;
  Candidate* found = nullptr;
  for (Candidate& c : pool) {
    if (c.taken || !fs::IsSameFile(*stamp, c.stamp)) continue;
    if (found != nullptr) return nullptr;
    found = &c;
  }
  return found;
}

// Settles the record by its file among pool: the one candidate that is the very file
// recorded is taken, and the record goes with it to holder, the wiki manifest of the folder
// the file lies in, as a loose card there; where holder keeps it so already (a hand-over a
// kill cut short between its two saves), that record stays as it is. Returns the file taken,
// or nullptr where none in pool is the record's.
const Candidate* settle(Away& a, std::vector<Candidate>& pool, wikiManifest& holder) {
  if (a.settled) return nullptr;
  Candidate* c = fileOf(a.id, pool);
  if (c == nullptr) return nullptr;
  c->taken = true;
  a.settled = true;
  holder.loose_cards.try_emplace(c->rel, a.id);
  return c;
}

// What lies at the card paths of one folder's records, each `.wiki` walked down to from the
// root once (without links) and kept open while the paths looked at are in it: the records
// are sorted by node, so each folder is opened once. A look per card used to walk down from
// the root twice, about half of a new process's first pass at 100,000 documents.
class CardLook {
 public:
  explicit CardLook(const std::string& root) : root_(path::Clean(root)) {}

  // What lies at the card path, as wikiEntryAt tells it, and the stamp of a regular file.
  WikiEntry at(std::string_view rel, WikiFileStamp* stamp = nullptr) {
    std::string dir = path::Dir(rel);
    if (!open_ || dir != dir_) {
      chain_ = fs::OpenDirChain(root_, dir);
      dir_ = std::move(dir);
      open_ = true;
    }
    // A plain file where a folder of the path goes: nothing can lie at the path itself.
    if (chain_.err == ENOENT || (chain_.err == ENOTDIR && !chain_.isLink)) return WikiEntry::Absent;
    if (!chain_.ok()) return WikiEntry::Other;
    const std::string name = path::Base(rel);
    if (auto now = fs::StampAt(chain_.dir.get(), name)) {
      if (stamp != nullptr) *stamp = std::move(*now);
    } else {
      struct stat st;
      if (::fstatat(chain_.dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? WikiEntry::Absent : WikiEntry::Other;
      }
      // A regular file whose stamp could not be read is out of reach for now, like a link.
      return WikiEntry::Other;
    }
    return WikiEntry::Regular;
  }

  // Whether the regular file there is the card with that recorded identity, as
  // isRecordedWikiCard tells it; entry receives what lies there.
  bool recorded(std::string_view rel, std::string_view id, WikiEntry* entry = nullptr) {
    WikiFileStamp now;
    const WikiEntry e = at(rel, &now);
    if (entry != nullptr) *entry = e;
    if (e != WikiEntry::Regular) return false;
    const std::optional<WikiFileStamp> was = wikiIdStamp(id);
    return was && fs::IsSameFile(*was, now);
  }

 private:
  std::string root_, dir_;
  fs::DirChain chain_;
  bool open_ = false;
};

// Takes the record out of the manifest it was read from.
void forget(wikiManifest& m, const Away& a) {
  if (a.doc == kNone) {
    m.loose_cards.erase(a.card);
    return;
  }
  wikiDoc& d = m.docs[a.doc];
  std::erase(d.cards, a.card);
  d.card_ids.erase(a.card);
}

// Another watched folder whose wiki manifest may gain or give up records.
struct Other {
  std::string root;
  fs::FolderLock lock;
  wikiManifest m;
  bool gave = false;
};

}  // namespace

bool wikiDirsChanged(const WikiDirStamps& dirs, const WikiDirStamps* seen) {
  return seen == nullptr || dirs != *seen;
}

WikiReconciled ReconcileWikiCards(const WikiReconcile& in) {
  WikiReconciled out;
  const std::string& root = in.root;
  if (!wikiDirsChanged(in.dirs, in.seen)) return out;
  // The watched folders inside folder: each is its own, and not searched as part of it.
  auto watchedInside = [&](const std::string& folder) {
    std::vector<std::string> inside;
    for (const std::string& w : in.watched) {
      if (path::Clean(w) != path::Clean(folder) && path::Within(path::Clean(folder), path::Clean(w))) {
        inside.push_back(path::Clean(w));
      }
    }
    return inside;
  };
  std::set<std::string> dirty;
  for (const auto& [node, stamp] : in.dirs) {
    if (in.seen == nullptr) {
      dirty.insert(node);
    } else if (auto it = in.seen->find(node); it == in.seen->end() || it->second != stamp) {
      dirty.insert(node);
    }
  }

  // A manifest that cannot be read leaves its own folder's records unknown, and nothing else.
  auto unreadable = [&](const std::string& folder, const Error& e) {
    out.unreadable[folder] = fmt::format(kManifestUnreadable, folder, e.text());
  };
  // A manifest that could not be saved keeps what it had on disk: what this pass settled is
  // settled again by the next one, which looks at everything.
  auto save = [&](const std::string& folder, wikiManifest& wm) {
    auto st = saveWikiManifest(folder, wm);
    if (!st) {
      out.complete = false;
      out.warnings.push_back(std::string(kManifestUnusable) + st.error().text());
    }
    return st.has_value();
  };

  auto loaded = in.manifest != nullptr ? Result<wikiManifest>(std::move(*in.manifest)) : loadWikiManifest(root);
  if (!loaded) {
    unreadable(root, loaded.error());
    return out;
  }
  out.readable.push_back(root);
  wikiManifest m = std::move(*loaded);
  bool changed = false;
  if (!m.ignored.empty()) {
    std::sort(m.ignored.begin(), m.ignored.end());
    m.ignored.erase(std::unique(m.ignored.begin(), m.ignored.end()), m.ignored.end());
    std::string keys;
    for (const std::string& k : m.ignored) keys += (keys.empty() ? "" : "、") + k;
    out.warnings.push_back(fmt::format(kIgnoredKeys, path::Join(wikiDirFor(root, ""), kWikiManifestName), keys));
    changed = true;  // saved without them, so this is said once
  }
  if (!m.twice.empty()) {
    // A few are named; a manifest whose whole list was pasted in twice is not read out.
    std::string docs;
    for (size_t i = 0; i < std::min<size_t>(m.twice.size(), kTwiceNamed); ++i) docs += (i == 0 ? "" : "、") + m.twice[i];
    if (m.twice.size() > kTwiceNamed) docs += fmt::format(kTwiceMore, m.twice.size());
    out.warnings.push_back(fmt::format(kListedTwice, path::Join(wikiDirFor(root, ""), kWikiManifestName), docs));
    changed = true;  // saved with one entry each, so this is said once
  }
  // A live document whose cards left with their folder is built again. It stays marked in
  // this manifest until that build, so that a kill before the caller has recorded the mark
  // meets it again: the record that would tell is given up by then.
  auto lostDoc = [&](const std::string& rel) {
    if (!in.docs.contains(rel)) return;
    if (std::find(out.lost.begin(), out.lost.end(), rel) == out.lost.end()) out.lost.push_back(rel);
    if (std::find(m.cards_left.begin(), m.cards_left.end(), rel) == m.cards_left.end()) {
      m.cards_left.push_back(rel);
      changed = true;
    }
  };
  // Documents marked before, some by another watched folder's reconcile that took their
  // cards along; one that is gone has no build to wait for.
  if (std::erase_if(m.cards_left, [&](const std::string& rel) { return !in.docs.contains(rel); }) > 0) changed = true;
  for (const std::string& rel : std::vector<std::string>(m.cards_left)) lostDoc(rel);

  // Staged cards of a build killed after its save are placed where their records say, before
  // anything looks at where records are: the folder holding one (moved or not) then holds the
  // very file recorded, and the search below finds it there like any card of ours. Every
  // other temporary file of a killed build is never anyone's card, and goes. Each changed
  // `.wiki` is listed once, here, for the search too.
  RecordedNames recorded(m);
  bool killed = false;  // a pass was killed writing here: the indexes may be older than the manifest
  WikiDirNames names;
  for (const std::string& n : dirty) {
    if (!in.dirs.contains(n) || !checkWikiNode(n)) continue;
    const std::string dir = wikiRelDirFor(n);
    {
      fs::DirChain c = fs::OpenDirChain(path::Clean(root), dir);
      if (!c.ok()) continue;
      std::vector<std::string>& listing = names[n] = namesIn(c.dir.get());
      for (size_t i = 0, before = listing.size(); i < before; ++i) {
        if (!fs::HasTempShape(listing[i], kWikiCardTmpPrefix)) continue;
        const std::optional<std::string> card = placeStagedCard(c.dir.get(), listing[i], recorded);
        if (!card) continue;
        killed = true;
        if (std::find(listing.begin(), listing.end(), *card) == listing.end()) listing.push_back(*card);
      }
    }
    if (removeLeftoverTemps(path::Clean(root), dir, {kWikiCardTmpPrefix}) > 0) killed = true;
  }

  // Which records left their place. A `.wiki` that did not change still holds what it held;
  // one the walk did not meet may be gone.
  auto looked = [&](const std::string& node) {
    return in.seen == nullptr || dirty.contains(node) || !in.dirs.contains(node);
  };
  std::vector<Away> away;
  CardLook look(root);
  for (size_t i = 0; i < m.docs.size(); ++i) {
    wikiDoc& d = m.docs[i];
    if (!checkWikiNode(labelNode(d.node)) || !looked(labelNode(d.node))) continue;
    for (const std::string& c : d.cards) {
      if (!checkWikiCardPath(d.node, c)) continue;
      auto was = d.card_ids.find(c);
      const std::string id = was == d.card_ids.end() ? std::string() : was->second;
      WikiEntry entry = WikiEntry::Other;
      const bool recorded = look.recorded(c, id, &entry);
      switch (entry) {
        case WikiEntry::Regular:
          // Listed here, it is ours whatever it is now; what it is now is what a move of its
          // folder will carry along.
          if (!recorded) {
            if (auto now = wikiFileIdAt(root, c); now && *now != id) {
              d.card_ids[c] = std::move(*now);
              changed = true;
            }
          }
          break;
        case WikiEntry::Absent:
          away.push_back({i, c, id});
          break;
        case WikiEntry::Other:
          break;  // out of reach for now: it stays as listed
      }
    }
  }
  for (auto it = m.loose_cards.begin(); it != m.loose_cards.end();) {
    if (!checkWikiCardPath(looseLabel(it->first), it->first)) {
      it = m.loose_cards.erase(it);
      changed = true;
      continue;
    }
    WikiEntry entry = WikiEntry::Other;
    if (!look.recorded(it->first, it->second, &entry) && entry != WikiEntry::Other) {
      away.push_back({kNone, it->first, it->second});
    }
    ++it;
  }

  // Files nobody lists in the `.wiki` folders that changed: a card of ours may have arrived.
  const std::set<std::string> listed = listedCards(m);
  std::vector<Candidate> here;
  std::set<std::string> changedNodes;
  for (const std::string& n : dirty) {
    if (in.dirs.contains(n)) changedNodes.insert(n);
  }
  addCandidates(root, changedNodes, listed, here, &names);
  addRecordedLoose(root, m, &changedNodes, here);

  // Records whose files lie in root after all, among pool.
  auto settleHere = [&](std::vector<Candidate>& pool) {
    for (Away& a : away) {
      const Candidate* c = settle(a, pool, m);
      if (c == nullptr) continue;
      // A live document whose cards left with their folder (the user moved the folder away
      // and put the document back) is built again, with cards of its own.
      if (a.doc != kNone && path::Dir(c->rel) != path::Dir(a.card)) lostDoc(docRelOf(m.docs[a.doc]));
      forget(m, a);
      changed = true;
    }
  };
  settleHere(here);

  // The account's other folders: records of theirs whose files arrived here, and files of
  // records of ours that arrived there. Each is locked while its manifest may change; one
  // around this folder is held from its own pass by the lock this pass has on it.
  std::vector<Other> others;
  const bool searchThere = std::any_of(away.begin(), away.end(), [](const Away& a) { return !a.settled; });
  const bool searchHere = std::any_of(here.begin(), here.end(), [](const Candidate& c) { return !c.taken; });
  if (searchThere || searchHere) {
    const std::string self = path::Clean(root);
    for (const std::string& o : in.others) {
      if (path::Clean(o) == self) continue;
      Other other;
      other.root = o;
      if (!path::Within(path::Clean(o), self)) {
        other.lock = fs::TryLockFolder(o);
        if (other.lock.busy) {
          out.complete = false;
          continue;
        }
      }
      auto om = loadWikiManifest(o);
      if (!om) {
        unreadable(o, om.error());
        continue;
      }
      out.readable.push_back(o);
      other.m = std::move(*om);
      others.push_back(std::move(other));
    }
  }

  // Theirs, found here: this manifest is saved before theirs gives the record up. Only a
  // record that may name one of the files here is looked at where it belongs.
  if (searchHere) {
    // By inode alone: the device number a disk gets can change (fs::FileStamp).
    std::set<uint64_t> arrived;
    for (const Candidate& c : here) {
      if (!c.taken) arrived.insert(c.stamp.ino);
    }
    auto mayBeHere = [&](const std::string& id) {
      const auto stamp = wikiIdStamp(id);
      return stamp && arrived.contains(stamp->ino);
    };
    for (Other& o : others) {
      std::vector<Away> theirs;
      for (size_t i = 0; i < o.m.docs.size(); ++i) {
        const wikiDoc& d = o.m.docs[i];
        for (const std::string& c : d.cards) {
          auto id = d.card_ids.find(c);
          if (id == d.card_ids.end() || !mayBeHere(id->second) || !checkWikiCardPath(d.node, c)) continue;
          if (wikiEntryAt(o.root, c) == WikiEntry::Absent) theirs.push_back({i, c, id->second});
        }
      }
      for (const auto& [c, id] : o.m.loose_cards) {
        if (mayBeHere(id) && checkWikiCardPath(looseLabel(c), c) && !isRecordedWikiCard(o.root, c, id) &&
            wikiEntryAt(o.root, c) != WikiEntry::Other) {
          theirs.push_back({kNone, c, id});
        }
      }
      for (Away& a : theirs) {
        if (settle(a, here, m) == nullptr) continue;
        // Its document, if it is still there, is built again by its own folder's pass.
        if (a.doc != kNone) {
          const std::string rel = docRelOf(o.m.docs[a.doc]);
          if (std::find(o.m.cards_left.begin(), o.m.cards_left.end(), rel) == o.m.cards_left.end()) {
            o.m.cards_left.push_back(rel);
          }
        }
        forget(o.m, a);
        o.gave = changed = true;
      }
    }
  }
  if (std::any_of(others.begin(), others.end(), [](const Other& o) { return o.gave; })) {
    if (!save(root, m)) return out;
    changed = false;
    for (Other& o : others) {
      if (o.gave) save(o.root, o.m);
    }
  }

  // Ours, found there: their manifest is saved before this one gives the record up.
  auto settleThere = [&] {
    for (Other& o : others) {
      std::vector<Candidate> there;
      addCandidates(o.root, wikiNodesBelow(o.root, watchedInside(o.root)), listedCards(o.m), there);
      addRecordedLoose(o.root, o.m, nullptr, there);
      const size_t index = static_cast<size_t>(&o - others.data());
      bool gained = false;
      for (Away& a : away) {
        const Candidate* c = settle(a, there, o.m);
        if (c == nullptr) continue;
        a.into = index;
        gained = gained || !c->recorded;
      }
      if (gained && !save(o.root, o.m)) {
        for (Away& a : away) a.settled = a.settled && a.into != index;
      }
    }
  };
  if (searchThere) settleThere();
  // The scan's walk, and then each search, pictures the folders as they were when it passed
  // them: a folder the user moves after the walk, or into a folder just searched, is in none
  // of the places looked at. A record is given up only when a second look, beginning after
  // the first, with every `.wiki` of root and of the other folders walked afresh, finds its
  // file nowhere either: one move can hide a file from one look, never from the look after
  // it.
  auto unsettled = [&] { return std::any_of(away.begin(), away.end(), [](const Away& a) { return !a.settled; }); };
  if (out.complete && unsettled()) {
    if (in.beforeSecondLook) in.beforeSecondLook();
    // Moved away and back: at its own place again, the very file, it is where its record
    // says, and no search for unlisted files would meet it there.
    CardLook again(root);
    for (Away& a : away) {
      if (!a.settled && again.recorded(a.card, a.id)) a.settled = a.home = true;
    }
    std::vector<Candidate> fresh;
    addCandidates(root, wikiNodesBelow(root, watchedInside(root)), listedCards(m), fresh);
    addRecordedLoose(root, m, nullptr, fresh);
    settleHere(fresh);
    if (unsettled()) settleThere();
  }
  // What is found nowhere is no longer ours to prove: its file, wherever it went, is the
  // user's. Unless some folder could not be looked at: then it waits for the next pass.
  for (const Away& a : away) {
    if (a.home || (!out.complete && !a.settled)) continue;
    // Its cards went to another watched folder: a live document here is built again.
    if (a.settled && a.into != kNone && a.doc != kNone) lostDoc(docRelOf(m.docs[a.doc]));
    forget(m, a);
    changed = true;
  }

  // An entry filed under a folder that is gone, with no card left, proves nothing and names
  // nothing: its document, wherever it went, is filed there afresh.
  std::map<std::string, bool> goneNodes;
  const size_t entries = m.docs.size();
  std::erase_if(m.docs, [&](const wikiDoc& d) {
    const std::string node = labelNode(d.node);
    if (node.empty() || !d.cards.empty() || in.dirs.contains(node) || !checkWikiNode(node)) return false;
    auto [it, fresh] = goneNodes.emplace(node, false);
    if (fresh) {
      auto st = fs::Lstat(path::Join(root, node));
      it->second = st ? !st->isDir() : st.error().is(ErrorKind::NotExist);
    }
    return it->second;
  });
  // The indexes a build killed after its save had staged went with the leftovers: they are
  // made again from the manifest it saved (only those whose text differs are written).
  const bool reindex = m.docs.size() != entries || killed;

  // A loose card at its place in a folder with no live document: no build will take it over.
  if (!m.loose_cards.empty()) {
    // By the documents' folders: one filed at the root from below a notes vault may leave a
    // loose card at the root taken for unclaimed, which costs a rebuild, never a file.
    std::set<std::string> live;
    for (const std::string& rel : in.docs) live.insert(nodeOf(rel));
    for (auto it = m.loose_cards.begin(); it != m.loose_cards.end();) {
      const std::string label = looseLabel(it->first);
      const std::optional<WikiFileStamp> recorded = wikiIdStamp(it->second);
      if (live.contains(labelNode(label)) || !recorded || !isRecordedWikiCard(root, it->first, it->second)) {
        ++it;
        continue;
      }
      removeWikiCard(root, label, it->first, &*recorded, &out.warnings);
      if (wikiEntryAt(root, it->first) != WikiEntry::Absent) {
        ++it;
        continue;
      }
      it = m.loose_cards.erase(it);
      changed = true;
    }
  }

  if (reindex) (void)regenerateWikiIndexes(root, m, &out.warnings);
  if (changed || reindex) save(root, m);
  return out;
}

std::set<std::string, std::less<>> heldWikiCardNames(const std::string& root, std::string_view node,
                                                     const std::set<std::string>& own) {
  std::set<std::string, std::less<>> held;
  fs::DirChain c = fs::OpenDirChain(path::Clean(root), wikiRelDirFor(node));
  if (!c.ok()) return held;  // no `.wiki` yet, or none to write into: the write will say so
  for (const std::string& name : namesIn(c.dir.get())) {
    if (!name.ends_with(".md") || name.size() == 3) continue;
    const std::string card = name.substr(0, name.size() - 3);
    struct stat st;
    const bool regular = ::fstatat(c.dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    if (!own.contains(wikiCardPath(node, card)) || !regular) held.insert(card);
  }
  return held;
}

std::map<std::string, std::string> takeLooseWikiCards(const std::string& root, wikiManifest& m,
                                                      std::string_view node) {
  std::map<std::string, std::string> taken;
  const std::string dir = wikiRelDirFor(node) + "/";
  const std::string label = nodeLabel(node);
  for (auto it = m.loose_cards.begin(); it != m.loose_cards.end();) {
    if (!it->first.starts_with(dir) || !checkWikiCardPath(label, it->first) ||
        !isRecordedWikiCard(root, it->first, it->second)) {
      ++it;
      continue;
    }
    taken.insert(*it);
    it = m.loose_cards.erase(it);
  }
  return taken;
}

void releaseWikiCard(const std::string& root, wikiManifest& m, std::string_view label, const std::string& card,
                     const std::string* id, WikiWarnings* warnings) {
  const bool away = wikiEntryAt(root, card) == WikiEntry::Absent;
  // The card as last recorded, not whatever is at its name now: a file put there after the
  // pass looked (and recorded what it found) is not the card.
  const std::optional<WikiFileStamp> recorded = id != nullptr ? wikiIdStamp(*id) : std::nullopt;
  const std::optional<WikiFileStamp> judged =
      removeWikiCard(root, label, card, recorded ? &*recorded : nullptr, warnings);
  if (!checkWikiCardPath(label, card)) return;
  if (!away) {
    if (!judged || wikiEntryAt(root, card) == WikiEntry::Absent) return;
    // Only the file judged ours and not deleted: another put at the name meanwhile is not.
    auto now = wikiFileIdAt(root, card);
    const std::optional<WikiFileStamp> nowStamp = now ? wikiIdStamp(*now) : std::nullopt;
    if (nowStamp && fs::IsSameFile(*judged, *nowStamp)) m.loose_cards[card] = std::move(*now);
    return;
  }
  if (id != nullptr && hasWikiFileStamp(*id)) m.loose_cards[card] = *id;
}

}  // namespace dovrel::collector
