#include "collector/cards/wikibuild.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/fs.h"
#include "base/fsat.h"
#include "base/hash.h"
#include "base/path.h"
#include "base/utf8.h"
#include "collector/cards/wikiindex.h"
#include "collector/cards/wikishape.h"
#include "collector/sync/config.h"

namespace dovrel::collector {

namespace {

constexpr std::string_view kNoExtract = "BuildWikiDoc: 沒有萃取結果";
constexpr std::string_view kModelFoundNoConcept = "模型未能整理出可獨立成立的概念";
constexpr std::string_view kNoValidConceptName = "概念名全數無效";
constexpr std::string_view kDefaultNoConceptReason = "純紀錄，無可萃取概念";
constexpr std::string_view kOccupied = "卡片位置被佔用（不覆蓋既有檔案）：{}";
constexpr size_t kMaxCardNameChars = 60;

const RE2& TitlePattern() {
  static const RE2 re(R"((?m)^#\s+(.+?)\s*$)", RE2::Quiet);
  return re;
}

std::string today(timeutil::TimePoint now) {
  return timeutil::LocalDate(timeutil::UnixSeconds(now));
}

std::string createdDate(const std::optional<wikiDoc>& old, const std::string& day) {
  if (old && !utf8::IsBlank(old->created)) return old->created;
  return day;
}

// The paths a document's cards are filed under are built from its own folder, so a folder
// that is no plain path below the root stops the filing before anything is touched.
Result<DocPlace> placeDoc(const std::string& root, std::string_view rel) {
  DocPlace place = docNodeAndPath(root, rel);
  if (auto st = checkWikiNode(place.node); !st) return Fail(st.error());
  return place;
}

// Indexes first, then the manifest: an index that cannot be written leaves the manifest as
// it was, so the next change tries again.
Status finish(const std::string& root, wikiManifest& m, WikiWarnings* warnings) {
  if (auto st = regenerateWikiIndexes(root, m, warnings); !st) return st;
  return saveWikiManifest(root, m);
}

// Deletes a card the manifest listed for the entry with that label. A record stays until its
// file is deleted: a card that is still there afterwards (its folder unreadable, the delete
// refused), or that left its place with its folder (it may lie in another node, or in another
// watched folder, by now), is kept among the loose cards with the identity it was recorded
// with, for a later build at its place to take over. A card whose file is gone, or whose
// identity was never recorded, leaves no record.
void dropWikiCard(const std::string& root, wikiManifest& m, std::string_view label, const std::string& card,
                  const std::string* id, WikiWarnings* warnings) {
  const bool away = wikiEntryAt(root, card) == WikiEntry::Absent;
  removeWikiCard(root, label, card, warnings);
  if (!checkWikiCardPath(label, card)) return;
  if (!away) {
    if (wikiEntryAt(root, card) == WikiEntry::Absent) return;
    if (auto now = wikiFileIdAt(root, card)) {
      m.loose_cards[card] = std::move(*now);
    } else if (id != nullptr && !id->empty()) {
      m.loose_cards[card] = *id;
    }
    return;
  }
  if (id != nullptr && hasWikiFileStamp(*id)) {
    m.loose_cards[card] = *id;
  } else if ((id == nullptr || id->empty()) && path::Dir(card) != kWikiDirName &&
             wikiEntryAt(root, path::Dir(card)) == WikiEntry::Absent) {
    // Filed before identities were kept, and its whole `.wiki` gone as a folder move leaves
    // it: only its name is left to find it by where the folder went.
    m.loose_cards[card] = "";
  }
}

// The node label a loose card's path files it under.
std::string looseLabel(const std::string& card) { return nodeLabel(nodeOf(path::Dir(card))); }

const std::string* idOf(const wikiDoc& d, const std::string& card) {
  auto it = d.card_ids.find(card);
  return it == d.card_ids.end() ? nullptr : &it->second;
}

}  // namespace

std::string docCardNameFor(std::string_view text, std::string_view rel) {
  re2::StringPiece title;
  if (RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), TitlePattern(), &title)) {
    return sanitizeCardName(std::string_view(title.data(), title.size()));
  }
  const std::string page = pageNameOf(rel);
  const std::string node = nodeOf(rel);
  // A folder name with a control character would carry it into the card's file name.
  if (!node.empty() && checkWikiNode(node)) return sanitizeCardName(path::Base(node) + "／" + page);
  return sanitizeCardName(page);
}

std::string numberedCardName(std::string_view page, int n) {
  const std::string suffix = fmt::format("（{}）", n);
  std::string name = sanitizeCardName(std::string(page) + suffix);
  if (name.ends_with(suffix)) return name;
  // The card-name cut took the number away; shorten the page name so the number stays and
  // every number gives a name of its own.
  const std::string base = sanitizeCardName(page);
  const size_t keep = kMaxCardNameChars - utf8::Count(suffix);
  return sanitizeCardName(std::string(utf8::Cut(base, keep)) + suffix);
}

std::string renameLinks(std::string_view text, const CardRenames& renames) {
  if (renames.empty()) return std::string(text);
  // "[[", one or more bytes other than "]", "]]"; scanned by hand so that stray invalid
  // bytes inside a target are carried over exactly.
  std::string out;
  out.reserve(text.size());
  size_t done = 0;
  for (size_t i = 0; i + 1 < text.size();) {
    if (text[i] != '[' || text[i + 1] != '[') {
      ++i;
      continue;
    }
    const size_t close = text.find(']', i + 2);
    if (close == std::string_view::npos) break;
    if (close == i + 2 || close + 1 >= text.size() || text[close + 1] != ']') {
      ++i;
      continue;
    }
    const std::string_view target = text.substr(i + 2, close - i - 2);
    if (auto it = renames.find(target); it != renames.end()) {
      out.append(text.substr(done, i - done));
      out += "[[";
      out += it->second;
      out += "]]";
      done = close + 2;
    }
    i = close + 2;
  }
  out.append(text.substr(done));
  return out;
}

Result<std::vector<std::string>> BuildWikiDoc(const std::string& root, std::string_view rel,
                                              std::string_view text, const DocExtract* extract,
                                              timeutil::TimePoint now, WikiWarnings* warnings) {
  if (extract == nullptr) return Fail(std::string(kNoExtract));
  if (extract->no_concept || extract->concepts.empty()) {
    auto st = MarkDocNoConcept(root, rel, firstNonEmpty({extract->reason, kModelFoundNoConcept}),
                               now, warnings);
    if (!st) return Fail(st.error());
    return std::vector<std::string>{};
  }

  auto placed = placeDoc(root, rel);
  if (!placed) return Fail(placed.error());
  const DocPlace& place = *placed;
  const std::string label = place.label();
  auto loaded = loadWikiManifest(root);
  if (!loaded) return Fail(loaded.error());
  wikiManifest m = std::move(*loaded);
  const wikiDoc* oldEntry = m.find(label, place.path);
  const std::optional<wikiDoc> old =
      oldEntry != nullptr ? std::optional<wikiDoc>(*oldEntry) : std::nullopt;

  // Names the folder's other documents hold; this document's own earlier names are free.
  NameSet taken{std::string(kIndexCardName)};
  for (const wikiDoc& d : m.docs) {
    if (d.node != label || &d == oldEntry) continue;
    taken.insert(d.card);
    taken.insert(d.concepts.begin(), d.concepts.end());
  }

  const std::string page = pageNameOf(rel);
  std::string docCard = docCardNameFor(text, rel);
  if (taken.contains(docCard)) {
    docCard = sanitizeCardName(page);
    for (int n = 2; taken.contains(docCard); ++n) docCard = numberedCardName(page, n);
  }
  taken.insert(docCard);

  struct Kept {
    WikiConcept item;
    std::string cleaned;
    std::string name;
  };
  std::vector<Kept> kept;
  NameSet used{std::string(kIndexCardName), docCard};
  for (const WikiConcept& c : extract->concepts) {
    const std::string cleaned = sanitizeCardName(c.name);
    std::string name = cleaned;
    if (taken.contains(name) || used.contains(name)) {
      name = sanitizeCardName(c.name + "（" + docCard + "）");
      if (taken.contains(name) || used.contains(name)) continue;
    }
    used.insert(name);
    taken.insert(name);
    kept.push_back({c, cleaned, name});
  }

  CardRenames renames;
  for (const Kept& k : kept) {
    if (k.name != k.cleaned) renames[k.cleaned] = k.name;
  }
  DocExtract doc = *extract;
  if (!renames.empty()) {
    doc.summary = renameLinks(doc.summary, renames);
    for (std::string& p : doc.points) p = renameLinks(p, renames);
    for (Kept& k : kept) {
      k.item.summary = renameLinks(k.item.summary, renames);
      for (std::string& p : k.item.points) p = renameLinks(p, renames);
      for (WikiRelation& r : k.item.relations) {
        if (auto it = renames.find(sanitizeCardName(r.to)); it != renames.end()) r.to = it->second;
      }
    }
  }

  if (kept.empty()) {
    auto st = MarkDocNoConcept(root, rel, firstNonEmpty({extract->reason, kNoValidConceptName}),
                               now, warnings);
    if (!st) return Fail(st.error());
    return std::vector<std::string>{};
  }

  const std::string day = today(now);
  wikiDoc entry;
  entry.node = label;
  entry.path = place.path;
  entry.doc_id = docIDOf(label, place.path);
  entry.sha256 = hash::Sha256Hex(text);
  entry.status = std::string(kWikiExtracted);
  entry.card = docCard;
  entry.gloss = firstNonEmpty({sanitizeProse(extract->gloss, NameSet{}), docCard});
  entry.tags = cleanTags(extract->tags);
  entry.created = createdDate(old, day);
  entry.updated = day;
  for (const Kept& k : kept) entry.concepts.push_back(k.name);

  NameSet valid{std::string(kIndexCardName), docCard};
  valid.insert(entry.concepts.begin(), entry.concepts.end());

  std::set<std::pair<std::string, std::string>> pairs;
  for (const Kept& k : kept) {
    for (const WikiRelation& r : k.item.relations) {
      std::string target = sanitizeCardName(r.to);
      if (valid.contains(target) && target != k.name && target != docCard) {
        pairs.emplace(k.name, std::move(target));
      }
    }
  }
  std::map<std::string, std::vector<std::string>> backLinks;
  for (const auto& [from, to] : pairs) {
    if (pairs.contains({to, from})) continue;
    backLinks[to].push_back(fmt::format("- [[{}]] >> 相關 >> [[{}]]", to, from));
  }
  for (auto& [name, lines] : backLinks) std::sort(lines.begin(), lines.end());

  const std::string sourceRef = "../" + place.path;

  // What this build writes, in order: the document card, then each concept card.
  std::vector<std::pair<std::string, std::string>> cards;  // relative path, text
  cards.emplace_back(wikiCardPath(place.node, docCard),
                     renderDocCard(DocCardInfo{docCard, entry.gloss, entry.tags, entry.created,
                                               entry.updated},
                                   doc, entry.concepts, sourceRef));
  for (const Kept& k : kept) {
    static const std::vector<std::string> kNone;
    auto it = backLinks.find(k.name);
    cards.emplace_back(wikiCardPath(place.node, k.name),
                       renderConceptCard(k.item, k.name, docCard, sourceRef, entry.created,
                                         day, valid, it == backLinks.end() ? kNone : it->second));
  }

  // Loose cards of ours in this document's `.wiki` (handed over after a folder move, or left
  // by a failed build) are this build's to take over while each is still the file recorded:
  // the ones it writes get their new text, the others go once it has succeeded, like the
  // earlier cards it no longer produces.
  std::map<std::string, std::string> adopted;
  const std::string wikiDir = wikiRelDirFor(place.node) + "/";
  for (auto it = m.loose_cards.begin(); it != m.loose_cards.end();) {
    const bool here = it->first.starts_with(wikiDir) && checkWikiCardPath(label, it->first) &&
                      isRecordedWikiCard(root, it->first, it->second);
    if (!here) {
      ++it;
      continue;
    }
    adopted.insert(*it);
    it = m.loose_cards.erase(it);
  }
  std::vector<std::string> prior = old ? old->cards : std::vector<std::string>{};
  std::map<std::string, std::string> priorIds = old ? old->card_ids : std::map<std::string, std::string>{};
  for (const auto& [c, id] : adopted) {
    if (std::find(prior.begin(), prior.end(), c) == prior.end()) prior.push_back(c);
    priorIds[c] = id;
  }

  // Only paths the manifest lists for this document may be overwritten. Every target is
  // checked before anything is deleted or written, so an occupied path leaves the old cards
  // and the manifest as they were.
  const std::set<std::string> own(prior.begin(), prior.end());
  auto occupied = [&](const std::string& rp) {
    return !own.contains(rp) && wikiEntryAt(root, rp) != WikiEntry::Absent;
  };
  for (const auto& [rp, body] : cards) {
    if (occupied(rp)) return Fail(fmt::format(kOccupied, rp));
  }

  // Every path this build may create is recorded before it is created: a pass killed in
  // the middle leaves only cards the manifest owns, which the next build overwrites or
  // removes, never a stray card that would occupy the name for good.
  {
    // Each card is recorded with the content it is about to get (an own card also with the
    // one it has): a pass killed after writing it, followed by a folder move, still finds
    // the card it wrote, and never anything else, at the new place.
    wikiDoc intent = old ? *old : entry;
    intent.cards = prior;
    intent.card_ids = priorIds;
    std::set<std::string> listed(intent.cards.begin(), intent.cards.end());
    for (const auto& [rp, body] : cards) {
      if (listed.insert(rp).second) intent.cards.push_back(rp);
      std::string id = wikiCardId(body);
      if (auto was = intent.card_ids.find(rp); was != intent.card_ids.end() && own.contains(rp)) {
        id += "," + was->second;
      }
      intent.card_ids[rp] = std::move(id);
    }
    wikiManifest pre = m;
    pre.removeDoc(label, place.path);
    pre.docs.push_back(std::move(intent));
    if (auto st = saveWikiManifest(root, pre); !st) return Fail(st.error());
  }

  // Undoing a build that fails from here on: what it wrote goes (an own card gets its
  // earlier bytes back), and the earlier entry returns, less the cards that are gone by then,
  // so that neither the manifest nor an index names a card that is not there.
  struct Put {
    std::string rel;
    std::optional<std::string> before;  // an own card's bytes before this build
    std::string id;                      // what this build made of it, once opened
  };
  std::vector<Put> puts;
  auto failed = [&](const Error& cause) -> Result<std::vector<std::string>> {
    std::map<std::string, std::string> restoredIds, awayIds, left = adopted;
    std::set<std::string> tried;
    for (const Put& p : puts) tried.insert(p.rel);
    for (auto it = puts.rbegin(); it != puts.rend(); ++it) {
      std::string id;
      const bool restored =
          it->before && writeWikiFile(root, path::Join(root, it->rel), *it->before, &id).has_value();
      if (restored) {
        restoredIds[it->rel] = id;
      } else {
        // A card missing from its place before the delete left with its folder (moved
        // while this build ran): it is still ours wherever it lies now.
        const bool away = checkWikiCardPath(label, it->rel) && wikiEntryAt(root, it->rel) == WikiEntry::Absent;
        removeWikiCard(root, label, it->rel, nullptr);
        if (!it->id.empty()) left[it->rel] = it->id;
        if (away && hasWikiFileStamp(it->id)) awayIds[it->rel] = it->id;
      }
    }
    m.removeDoc(label, place.path);
    std::set<std::string> kept;
    if (old) {
      wikiDoc back = *old;
      // Only a card known to be gone leaves the entry: one behind a folder that cannot be
      // read now is still there, and still this document's. A gone card whose file was
      // recorded may have left with its folder: its record waits among the loose cards for
      // the file to be found where the folder went.
      std::erase_if(back.cards, [&](const std::string& c) {
        if (!checkWikiCardPath(label, c) || wikiEntryAt(root, c) != WikiEntry::Absent) return false;
        if (const std::string* id = idOf(*old, c); id != nullptr && hasWikiFileStamp(*id)) m.loose_cards[c] = *id;
        return true;
      });
      std::erase_if(back.card_ids, [&](const auto& kv) {
        return std::find(back.cards.begin(), back.cards.end(), kv.first) == back.cards.end();
      });
      for (auto& [rel, id] : restoredIds) back.card_ids[rel] = std::move(id);
      kept.insert(back.cards.begin(), back.cards.end());
      m.docs.push_back(std::move(back));
    }
    // What this build made or took over and could not take back stays recorded, also when
    // it left with its folder meanwhile.
    for (const auto& [rel, id] : left) {
      if (kept.contains(rel)) continue;
      if (wikiEntryAt(root, rel) != WikiEntry::Absent) {
        m.loose_cards[rel] = id;
      } else if (auto a = awayIds.find(rel); a != awayIds.end()) {
        m.loose_cards[rel] = a->second;
      } else if (!tried.contains(rel) && hasWikiFileStamp(id)) {
        m.loose_cards[rel] = id;  // taken over untouched, and gone with its folder
      }
    }
    // Best effort: the cause is what the caller hears. A folder of this document that no
    // longer holds any entry keeps an index only if it had one, now without this document.
    (void)regenerateWikiIndexes(root, m, nullptr);
    auto indexed = [&](const std::string& n) {
      return std::any_of(m.docs.begin(), m.docs.end(), [&](const wikiDoc& d) {
        const std::string dn = labelNode(d.node);
        return checkWikiNode(dn) && (dn == n || dn.starts_with(n + "/"));
      });
    };
    for (std::string n = place.node; !n.empty(); n = nodeOf(n)) {
      const std::string index = path::Join(wikiRelDirFor(n), kWikiIndexFile);
      if (!indexed(n) && wikiEntryAt(root, index) == WikiEntry::Regular) (void)writeNodeIndex(root, n, m);
    }
    (void)saveWikiManifest(root, m);
    return Fail(cause);
  };

  std::vector<std::string> written;
  for (const auto& [rp, body] : cards) {
    if (occupied(rp)) return failed(Error(fmt::format(kOccupied, rp)));
    Put put{rp, std::nullopt};
    if (own.contains(rp) && wikiEntryAt(root, rp) == WikiEntry::Regular) {
      if (auto b = readWikiCard(root, rp)) put.before = std::move(*b);
    }
    puts.push_back(std::move(put));
    std::string id;
    auto st = writeWikiFile(root, path::Join(root, rp), body, &id);
    puts.back().id = id;
    if (!st) return failed(st.error());
    entry.card_ids[rp] = std::move(id);
    written.push_back(rp);
  }
  entry.cards = written;

  wikiManifest next = m;
  next.removeDoc(label, place.path);
  next.docs.push_back(std::move(entry));
  if (auto st = regenerateWikiIndexes(root, next, warnings); !st) return failed(st.error());
  // Earlier cards this build no longer produces go only now, so a build that fails before
  // keeps them; the early record still lists them should the pass be killed meanwhile.
  const std::set<std::string> fresh(written.begin(), written.end());
  for (const std::string& c : prior) {
    if (fresh.contains(c)) continue;
    auto id = priorIds.find(c);
    dropWikiCard(root, next, label, c, id == priorIds.end() ? nullptr : &id->second, warnings);
  }
  if (auto st = saveWikiManifest(root, next); !st) return failed(st.error());
  return written;
}

Status MarkDocNoConcept(const std::string& root, std::string_view rel, std::string_view reason,
                        timeutil::TimePoint now, WikiWarnings* warnings) {
  auto placed = placeDoc(root, rel);
  if (!placed) return Fail(placed.error());
  const std::string label = placed->label();
  auto loaded = loadWikiManifest(root);
  if (!loaded) return Fail(loaded.error());
  wikiManifest m = std::move(*loaded);
  const std::optional<wikiDoc> old = m.removeDoc(label, placed->path);

  const std::string day = today(now);
  if (old) {
    for (const std::string& c : old->cards) dropWikiCard(root, m, label, c, idOf(*old, c), warnings);
  }
  wikiDoc entry;
  entry.node = label;
  entry.path = placed->path;
  entry.doc_id = docIDOf(label, placed->path);
  entry.status = std::string(kWikiNoConcept);
  entry.reason = firstNonEmpty({reason, kDefaultNoConceptReason});
  entry.created = createdDate(old, day);
  entry.updated = day;
  m.docs.push_back(std::move(entry));
  return finish(root, m, warnings);
}

namespace {
// Every card path the manifest lists, for an entry or as a loose card.
std::set<std::string> listedCards(const wikiManifest& m) {
  std::set<std::string> listed;
  for (const wikiDoc& d : m.docs) listed.insert(d.cards.begin(), d.cards.end());
  for (const auto& [c, id] : m.loose_cards) listed.insert(c);
  return listed;
}
}  // namespace

Result<bool> MoveWikiDocs(const std::string& root, const std::vector<WikiMove>& moves,
                          WikiWarnings* warnings) {
  if (moves.empty()) return false;
  auto loaded = loadWikiManifest(root);
  if (!loaded) return Fail(loaded.error());
  wikiManifest m = std::move(*loaded);
  std::set<std::string> listed = listedCards(m);

  bool moved = false;
  for (const WikiMove& mv : moves) {
    const DocPlace from = docNodeAndPath(root, mv.from);
    const DocPlace to = docNodeAndPath(root, mv.to);
    if (from.label() == to.label() && from.path == to.path) continue;
    if (!checkWikiNode(to.node) || m.find(to.label(), to.path) != nullptr) continue;
    const wikiDoc* old = m.find(from.label(), from.path);
    if (old == nullptr) continue;
    const std::string fromDir = wikiRelDirFor(from.node) + "/";
    // A build killed half-way has recorded cards it never wrote: they are found neither
    // here nor there, and are simply not carried over. The cards it did write moved along
    // and must come with the entry, or they would occupy the new name's card names.
    // A file found there is taken for the card only when it is the very file we wrote:
    // the user's copy of a card, or a note of theirs that happens to bear its name, stays
    // theirs, and the document is built afresh at its new name instead.
    std::vector<std::string> cards;
    std::map<std::string, std::string> ids;
    size_t checked = 0, unwritten = 0;
    // A card filed before identities were kept has only its name to go by: it is taken for
    // the card when it is found at the new place only, its old folder's whole `.wiki` gone,
    // as an untouched folder move leaves it.
    const bool oldWikiGone = !from.node.empty() && wikiEntryAt(root, wikiRelDirFor(from.node)) == WikiEntry::Absent;
    for (const std::string& c : old->cards) {
      if (!c.starts_with(fromDir) || wikiEntryAt(root, c) != WikiEntry::Absent) break;
      const std::string there = wikiRelDirFor(to.node) + "/" + path::Base(c);
      const WikiEntry found = listed.contains(there) ? WikiEntry::Other : wikiEntryAt(root, there);
      if (found == WikiEntry::Absent) {
        ++unwritten;
      } else if (found == WikiEntry::Regular) {
        auto recorded = old->card_ids.find(c);
        if (recorded == old->card_ids.end()) {
          if (!oldWikiGone) break;
        } else if (!isRecordedWikiCard(root, there, recorded->second)) {
          break;
        } else {
          ids[there] = recorded->second;
        }
        cards.push_back(there);
      } else {
        break;
      }
      ++checked;
    }
    if (checked != old->cards.size() || (cards.empty() && unwritten > 0)) continue;
    wikiDoc entry = *m.removeDoc(from.label(), from.path);
    for (const std::string& c : entry.cards) listed.erase(c);
    moved = true;
    if (mv.gone) {
      for (const std::string& c : cards) removeWikiCard(root, to.label(), c, warnings);
      continue;
    }
    listed.insert(cards.begin(), cards.end());
    entry.node = to.label();
    entry.path = to.path;
    entry.doc_id = docIDOf(entry.node, entry.path);
    entry.cards = std::move(cards);
    entry.card_ids = std::move(ids);
    m.docs.push_back(std::move(entry));
  }
  if (!moved) return false;
  if (auto st = finish(root, m, warnings); !st) return Fail(st.error());
  return true;
}

Result<bool> RecordWikiCardIds(const std::string& root) {
  auto loaded = loadWikiManifest(root);
  if (!loaded) return Fail(loaded.error());
  wikiManifest m = std::move(*loaded);
  bool recorded = false;
  for (wikiDoc& d : m.docs) {
    for (const std::string& c : d.cards) {
      if (!checkWikiCardPath(d.node, c)) continue;
      auto was = d.card_ids.find(c);
      const bool complete = was != d.card_ids.end() && hasWikiFileStamp(was->second);
      if (complete && isRecordedWikiCard(root, c, was->second)) continue;
      if (auto id = wikiFileIdAt(root, c); id && (was == d.card_ids.end() || was->second != *id)) {
        d.card_ids[c] = std::move(*id);
        recorded = true;
      }
    }
  }
  if (!recorded) return false;
  if (auto st = saveWikiManifest(root, m); !st) return Fail(st.error());
  return true;
}

Result<bool> ClaimMovedWikiCards(const std::string& root, const std::set<std::string>& nodes,
                                 const std::vector<std::string>& others) {
  if (nodes.empty()) return false;
  auto loaded = loadWikiManifest(root);
  if (!loaded) return Fail(loaded.error());
  wikiManifest m = std::move(*loaded);
  std::set<std::string> listed = listedCards(m);

  // Card files nothing lists, by file name: a card keeps its name when its folder moves.
  std::map<std::string, std::vector<std::string>> strangers;
  for (const std::string& node : nodes) {
    if (!checkWikiNode(node)) continue;
    const std::string dir = wikiRelDirFor(node);
    if (!fs::OpenDirChain(path::Clean(root), dir).ok()) continue;  // no link on the way
    auto entries = fs::ReadDir(path::Join(root, dir));
    if (!entries) continue;
    for (const fs::DirEntry& e : *entries) {
      if (e.type != fs::FileType::Regular || e.name.starts_with(".") || !e.name.ends_with(".md") ||
          e.name == kWikiIndexFile) {
        continue;
      }
      const std::string rel = dir + "/" + e.name;
      if (!listed.contains(rel)) strangers[e.name].push_back(rel);
    }
  }
  if (strangers.empty()) return false;

  std::map<std::string, std::string> claimed;  // path in root → identity
  auto take = [&](const std::string& from, const std::string& card, const std::string& id) {
    auto it = strangers.find(path::Base(card));
    if (it == strangers.end()) return false;
    if (id.find(':') == std::string::npos) {
      // A card filed before identities were kept has its name (and maybe its content) to go
      // by: it follows only an untouched folder move, its old folder's whole `.wiki` gone
      // and one file of its name, listed by nothing, found where a document arrived.
      const std::string oldDir = path::Dir(card);
      if (oldDir == kWikiDirName || wikiEntryAt(from, oldDir) != WikiEntry::Absent || it->second.size() != 1) {
        return false;
      }
      const std::string& rel = it->second.front();
      if (claimed.contains(rel) || (!id.empty() && !isRecordedWikiCard(root, rel, id))) return false;
      auto now = wikiFileIdAt(root, rel);
      if (!now) return false;
      claimed[rel] = std::move(*now);
      return true;
    }
    if (isRecordedWikiCard(from, card, id)) return false;  // still at its place
    for (const std::string& rel : it->second) {
      if (claimed.contains(rel) || !isRecordedWikiCard(root, rel, id)) continue;
      claimed[rel] = id;
      return true;
    }
    return false;
  };
  // Paths read from a stored manifest are looked at only when they are card paths.
  auto giveUp = [&](const std::string& from, wikiManifest& src) {
    bool changed = false;
    for (wikiDoc& d : src.docs) {
      std::erase_if(d.cards, [&](const std::string& c) {
        auto id = d.card_ids.find(c);
        if (!checkWikiCardPath(d.node, c) || !take(from, c, id == d.card_ids.end() ? std::string() : id->second)) {
          return false;
        }
        if (id != d.card_ids.end()) d.card_ids.erase(id);
        return changed = true;
      });
    }
    for (auto it = src.loose_cards.begin(); it != src.loose_cards.end();) {
      if (checkWikiCardPath(looseLabel(it->first), it->first) && take(from, it->first, it->second)) {
        it = src.loose_cards.erase(it);
        changed = true;
      } else {
        ++it;
      }
    }
    return changed;
  };

  giveUp(root, m);
  struct Other {
    std::string root;
    fs::FolderLock lock;
    wikiManifest m;
  };
  std::vector<Other> changed;
  const std::string self = path::Clean(root);
  for (const std::string& o : others) {
    if (path::Clean(o) == self) continue;
    // Its manifest is rewritten below: not while a pass of its own works there. A watched
    // folder around this one is kept from its own pass by the lock this pass holds on every
    // folder above its own, which also rules out taking it exclusively here.
    fs::FolderLock lock;
    if (!path::Within(path::Clean(o), self)) {
      lock = fs::TryLockFolder(o);
      if (lock.busy) continue;
    }
    auto om = loadWikiManifest(o);
    if (!om || (om->docs.empty() && om->loose_cards.empty())) continue;
    if (giveUp(o, *om)) changed.push_back({o, std::move(lock), std::move(*om)});
  }
  if (claimed.empty()) return false;
  for (auto& [rel, id] : claimed) m.loose_cards[rel] = id;
  if (auto st = saveWikiManifest(root, m); !st) return Fail(st.error());
  for (Other& o : changed) {
    if (auto st = saveWikiManifest(o.root, o.m); !st) return Fail(st.error());
  }
  return true;
}

bool HasAwayLooseWikiCards(const std::string& root) {
  // Asked of every watched folder's manifest in every pass: one without loose cards never
  // writes the key, so it is told apart without decoding what may be megabytes of entries.
  auto data = fs::ReadFileBelow(path::Clean(root), std::string(kWikiDirName) + "/" + std::string(kWikiManifestName));
  if (!data || data->find("\"loose_cards\"") == std::string::npos) return false;
  auto m = parseWikiManifest(*data);
  if (!m) return false;
  for (const auto& [card, id] : m->loose_cards) {
    // Only a record that names its file can be found elsewhere.
    if (id.find(':') == std::string::npos || !checkWikiCardPath(looseLabel(card), card)) continue;
    if (!isRecordedWikiCard(root, card, id)) return true;
  }
  return false;
}

Result<bool> DropUnclaimableLooseWikiCards(const std::string& root, const std::set<std::string>& live) {
  auto loaded = loadWikiManifest(root);
  if (!loaded) return Fail(loaded.error());
  wikiManifest m = std::move(*loaded);
  bool dropped = false;
  for (auto it = m.loose_cards.begin(); it != m.loose_cards.end();) {
    const std::string label = looseLabel(it->first);
    const bool unclaimable = checkWikiCardPath(label, it->first) && !live.contains(labelNode(label)) &&
                             isRecordedWikiCard(root, it->first, it->second);
    if (!unclaimable) {
      ++it;
      continue;
    }
    removeWikiCard(root, label, it->first, nullptr);
    if (wikiEntryAt(root, it->first) != WikiEntry::Absent) {
      ++it;
      continue;
    }
    it = m.loose_cards.erase(it);
    dropped = true;
  }
  if (!dropped) return false;
  if (auto st = saveWikiManifest(root, m); !st) return Fail(st.error());
  return true;
}

std::set<std::string> wikiNodesBelow(const std::string& root, const std::vector<std::string>& skip) {
  std::set<std::string> nodes;
  (void)fs::Walk(root, [&](const fs::WalkEntry& e) {
    if (e.rel == "." || e.type != fs::FileType::Directory) return fs::WalkAction::Continue;
    // A watched folder inside this one files its own documents: its cards are never ours.
    if (std::find(skip.begin(), skip.end(), e.rel) != skip.end()) return fs::WalkAction::SkipDir;
    if (path::Base(e.rel) == kWikiDirName) {
      const std::string node = path::Dir(e.rel);
      nodes.insert(node == "." ? "" : node);
    }
    return path::Base(e.rel).starts_with(".") ? fs::WalkAction::SkipDir : fs::WalkAction::Continue;
  });
  return nodes;
}

Result<bool> RelocateStrandedWikiDocs(const std::string& root, WikiWarnings* warnings,
                                      const std::vector<std::string>& skip) {
  auto loaded = loadWikiManifest(root);
  if (!loaded) return Fail(loaded.error());
  std::map<std::string, bool> nodeThere;
  std::vector<const wikiDoc*> stranded;
  for (const wikiDoc& d : loaded->docs) {
    const std::string node = labelNode(d.node);
    if (node.empty()) continue;
    auto [it, fresh] = nodeThere.emplace(node, false);
    if (fresh) {
      auto st = fs::Lstat(path::Join(root, node));
      it->second = st ? st->type == fs::FileType::Directory : !st.error().is(ErrorKind::NotExist);
    }
    if (!it->second) stranded.push_back(&d);
  }
  if (stranded.empty()) return false;
  const std::set<std::string> nodes = wikiNodesBelow(root, skip);
  std::vector<WikiMove> moves;
  for (const wikiDoc* d : stranded) {
    for (const std::string& node : nodes) {
      const std::string to = node.empty() ? d->path : node + "/" + d->path;
      if (auto st = fs::Lstat(path::Join(root, to)); !st || st->type != fs::FileType::Regular) continue;
      moves.push_back({d->node + "/" + d->path, to});
    }
  }
  return MoveWikiDocs(root, moves, warnings);
}

Status RemoveWikiDoc(const std::string& root, std::string_view rel, WikiWarnings* warnings) {
  const DocPlace place = docNodeAndPath(root, rel);
  const std::string label = place.label();
  auto loaded = loadWikiManifest(root);
  if (!loaded) return Fail(loaded.error());
  wikiManifest m = std::move(*loaded);
  const std::optional<wikiDoc> old = m.removeDoc(label, place.path);
  if (!old) return {};
  for (const std::string& c : old->cards) dropWikiCard(root, m, label, c, idOf(*old, c), warnings);
  return finish(root, m, warnings);
}

}  // namespace dovrel::collector
