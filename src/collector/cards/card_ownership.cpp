#include "collector/cards/card_ownership.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/fsat.h"
#include "base/hash.h"
#include "base/path.h"
#include "collector/cards/wikiindex.h"

namespace dovrel::collector {

namespace {

constexpr std::string_view kIgnoredKeys = "wiki 清單 {} 裡的 {} 格式不對，已略過不用（卡片照常處理）";
constexpr std::string_view kManifestUnusable = "wiki 卡片的歸屬這輪沒能核對（下輪再試）：";
constexpr size_t kNone = static_cast<size_t>(-1);

// A card file in a `.wiki` folder that no record lists: the user's, unless a record proves
// it the very file we wrote.
struct Candidate {
  std::string rel;  // relative to the root of its folder
  WikiFileStamp stamp;
  std::optional<std::string> content;  // SHA-256, read only for a record without a stamp
  bool taken = false;
};

// A record whose file is no longer at its place.
struct Away {
  size_t doc = kNone;  // index of its entry; kNone for a loose card
  std::string card;
  std::string id;
  bool settled = false;  // found, its record handed over
  size_t into = kNone;   // the other folder that holds it now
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

// The unlisted card files in the `.wiki` of each node below root, reached without links.
void addCandidates(const std::string& root, const std::set<std::string>& nodes, const std::set<std::string>& listed,
                   std::vector<Candidate>& out) {
  for (const std::string& node : nodes) {
    if (!checkWikiNode(node)) continue;
    const std::string dir = wikiRelDirFor(node);
    fs::DirChain c = fs::OpenDirChain(path::Clean(root), dir);
    if (!c.ok()) continue;
    for (const std::string& name : namesIn(c.dir.get())) {
      if (name.starts_with(".") || !name.ends_with(".md") || name == kWikiIndexFile) continue;
      const std::string rel = dir + "/" + name;
      if (listed.contains(rel)) continue;
      if (auto stamp = wikiFileStampAt(c.dir.get(), name)) out.push_back({rel, std::move(*stamp), std::nullopt});
    }
  }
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

// The one candidate that is the record's file: by its stamp; or, for a card a pass was killed
// while writing (its stamp never recorded), by its bytes. Two candidates that both answer (a
// hard link beside the card, a copy beside the one written) leave the record unproven.
Candidate* fileOf(const std::string& root, std::string_view id, std::vector<Candidate>& pool) {
  const std::optional<WikiFileStamp> stamp = wikiIdStamp(id);
  Candidate* found = nullptr;
  for (Candidate& c : pool) {
    if (c.taken) continue;
    if (stamp) {
      if (!stamp->isFile(c.stamp)) continue;
      if (found != nullptr) return nullptr;
      found = &c;
      continue;
    }
    if (!c.content) {
      auto f = fs::OpenFileBelow(path::Clean(root), c.rel);
      hash::Sha256 h;
      const bool read = f && fs::ReadChunksFd(f->get(), c.rel, [&](std::string_view b) { h.Update(b); }).has_value();
      c.content = read ? h.HexDigest() : "";
    }
    if (!wikiIdHasContent(id, *c.content)) continue;
    if (found != nullptr) return nullptr;
    found = &c;
  }
  return found;
}

// The identity to keep for a record whose file was found as the candidate.
std::string foundId(const std::string& id, const Candidate& c) {
  if (hasWikiFileStamp(id)) return id;
  return *c.content + fmt::format(":{}:{}:{}", c.stamp.ino, c.stamp.dev, c.stamp.born);
}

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
  bool gained = false, gave = false;
};

}  // namespace

bool wikiDirsChanged(const WikiDirStamps& dirs, const WikiDirStamps* seen) {
  return seen == nullptr || dirs != *seen;
}

WikiReconciled ReconcileWikiCards(const WikiReconcile& in) {
  WikiReconciled out;
  const std::string& root = in.root;
  if (!wikiDirsChanged(in.dirs, in.seen)) return out;
  std::set<std::string> dirty;
  for (const auto& [node, stamp] : in.dirs) {
    if (in.seen == nullptr) {
      dirty.insert(node);
    } else if (auto it = in.seen->find(node); it == in.seen->end() || it->second != stamp) {
      dirty.insert(node);
    }
  }

  auto loaded = loadWikiManifest(root);
  if (!loaded) {
    out.complete = false;
    out.warnings.push_back(std::string(kManifestUnusable) + loaded.error().text());
    return out;
  }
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

  // Which records left their place. A `.wiki` that did not change still holds what it held;
  // one the walk did not meet may be gone.
  auto looked = [&](const std::string& node) {
    return in.seen == nullptr || dirty.contains(node) || !in.dirs.contains(node);
  };
  std::vector<Away> away;
  for (size_t i = 0; i < m.docs.size(); ++i) {
    wikiDoc& d = m.docs[i];
    if (!checkWikiNode(labelNode(d.node)) || !looked(labelNode(d.node))) continue;
    for (const std::string& c : d.cards) {
      if (!checkWikiCardPath(d.node, c)) continue;
      auto was = d.card_ids.find(c);
      const std::string id = was == d.card_ids.end() ? std::string() : was->second;
      switch (wikiEntryAt(root, c)) {
        case WikiEntry::Regular:
          // Listed here, it is ours whatever it is now; what it is now is what a move of its
          // folder will carry along.
          if (!isRecordedWikiCard(root, c, id) || !hasWikiFileStamp(id)) {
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
    if (!isRecordedWikiCard(root, it->first, it->second) && wikiEntryAt(root, it->first) != WikiEntry::Other) {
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
  addCandidates(root, changedNodes, listed, here);

  auto lose = [&](const Away& a, const std::string& to) {
    if (a.doc == kNone) return;
    const wikiDoc& d = m.docs[a.doc];
    const std::string rel = docRelOf(d);
    if (in.docs.contains(rel) && path::Dir(to) != path::Dir(a.card) &&
        std::find(out.lost.begin(), out.lost.end(), rel) == out.lost.end()) {
      out.lost.push_back(rel);
    }
  };
  for (Away& a : away) {
    Candidate* c = fileOf(root, a.id, here);
    if (c == nullptr) continue;
    c->taken = true;
    a.settled = true;
    m.loose_cards[c->rel] = foundId(a.id, *c);
    lose(a, c->rel);
    forget(m, a);
    changed = true;
  }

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
      Other other{o, {}, {}};
      if (!path::Within(path::Clean(o), self)) {
        other.lock = fs::TryLockFolder(o);
        if (other.lock.busy) {
          out.complete = false;
          continue;
        }
      }
      auto om = loadWikiManifest(o);
      if (!om) {
        out.complete = false;
        continue;
      }
      other.m = std::move(*om);
      others.push_back(std::move(other));
    }
  }

  // Theirs, found here: this manifest is saved before theirs gives the record up. Only a
  // record that may name one of the files here is looked at where it belongs.
  if (searchHere) {
    std::set<std::pair<uint64_t, uint64_t>> arrived;
    for (const Candidate& c : here) {
      if (!c.taken) arrived.emplace(c.stamp.dev, c.stamp.ino);
    }
    auto mayBeHere = [&](const std::string& id) {
      const auto stamp = wikiIdStamp(id);
      return stamp ? arrived.contains({stamp->dev, stamp->ino}) : !id.empty();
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
      for (const Away& a : theirs) {
        Candidate* c = fileOf(root, a.id, here);
        if (c == nullptr) continue;
        c->taken = true;
        m.loose_cards[c->rel] = foundId(a.id, *c);
        forget(o.m, a);
        o.gave = changed = true;
      }
    }
  }
  if (std::any_of(others.begin(), others.end(), [](const Other& o) { return o.gave; })) {
    if (auto st = saveWikiManifest(root, m); !st) {
      out.complete = false;
      out.warnings.push_back(std::string(kManifestUnusable) + st.error().text());
      return out;
    }
    changed = false;
    for (Other& o : others) {
      if (!o.gave) continue;
      if (auto st = saveWikiManifest(o.root, o.m); !st) {
        out.complete = false;
        out.warnings.push_back(std::string(kManifestUnusable) + st.error().text());
      }
    }
  }

  // Ours, found there: their manifest is saved before this one gives the record up.
  if (searchThere) {
    for (Other& o : others) {
      std::vector<std::string> skip;
      for (const std::string& w : in.watched) {
        if (path::Clean(w) != path::Clean(o.root) && path::Within(path::Clean(o.root), path::Clean(w))) {
          skip.push_back(path::Clean(w));
        }
      }
      std::vector<Candidate> there;
      addCandidates(o.root, wikiNodesBelow(o.root, skip), listedCards(o.m), there);
      const size_t index = static_cast<size_t>(&o - others.data());
      for (Away& a : away) {
        if (a.settled) continue;
        Candidate* c = fileOf(o.root, a.id, there);
        if (c == nullptr) continue;
        c->taken = true;
        a.settled = true;
        a.into = index;
        o.m.loose_cards[c->rel] = foundId(a.id, *c);
        o.gained = true;
      }
      if (!o.gained) continue;
      if (auto st = saveWikiManifest(o.root, o.m); !st) {
        out.complete = false;
        out.warnings.push_back(std::string(kManifestUnusable) + st.error().text());
        for (Away& a : away) a.settled = a.settled && a.into != index;
      }
    }
  }
  // What is found nowhere is no longer ours to prove: its file, wherever it went, is the
  // user's. Unless some folder could not be looked at: then it waits for the next pass.
  for (const Away& a : away) {
    if (!out.complete && !a.settled) continue;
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
  const bool reindex = m.docs.size() != entries;

  // A loose card at its place in a folder with no live document: no build will take it over.
  if (!m.loose_cards.empty()) {
    // By the documents' folders: one filed at the root from below a notes vault may leave a
    // loose card at the root taken for unclaimed, which costs a rebuild, never a file.
    std::set<std::string> live;
    for (const std::string& rel : in.docs) live.insert(nodeOf(rel));
    for (auto it = m.loose_cards.begin(); it != m.loose_cards.end();) {
      const std::string label = looseLabel(it->first);
      if (live.contains(labelNode(label)) || !isRecordedWikiCard(root, it->first, it->second)) {
        ++it;
        continue;
      }
      removeWikiCard(root, label, it->first, &out.warnings);
      if (wikiEntryAt(root, it->first) != WikiEntry::Absent) {
        ++it;
        continue;
      }
      it = m.loose_cards.erase(it);
      changed = true;
    }
  }

  if (reindex) (void)regenerateWikiIndexes(root, m, &out.warnings);
  if (changed || reindex) {
    if (auto st = saveWikiManifest(root, m); !st) {
      out.complete = false;
      out.warnings.push_back(std::string(kManifestUnusable) + st.error().text());
    }
  }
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
    if (!own.contains(wikiCardPath(node, card)) || !wikiFileStampAt(c.dir.get(), name)) held.insert(card);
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
  removeWikiCard(root, label, card, warnings);
  if (!checkWikiCardPath(label, card)) return;
  if (!away) {
    if (wikiEntryAt(root, card) == WikiEntry::Absent) return;
    if (auto now = wikiFileIdAt(root, card)) m.loose_cards[card] = std::move(*now);
    return;
  }
  if (id != nullptr && hasWikiFileStamp(*id)) m.loose_cards[card] = *id;
}

}  // namespace dovrel::collector
