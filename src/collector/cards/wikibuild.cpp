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
#include "collector/cards/card_ownership.h"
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
constexpr size_t kOccupiedToldPerBuild = 10;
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

// Files the entry in place of the first one with its node and path, where the saved order
// (by node label, then path) puts it: the list of a folder of many documents is then neither
// shifted nor sorted again. Anything else (the list out of order, or the key there twice, as
// a hand-edited manifest may have it) is left for the save's sort.
void putEntry(wikiManifest& m, const wikiDoc& entry) {
  auto before = [](const wikiDoc& a, const wikiDoc& b) {
    if (a.node != b.node) return a.node < b.node;
    return a.path < b.path;
  };
  auto same = [&](const wikiDoc& d) { return d.node == entry.node && d.path == entry.path; };
  std::vector<wikiDoc>& docs = m.docs;
  if (std::is_sorted(docs.begin(), docs.end(), before)) {
    auto at = std::lower_bound(docs.begin(), docs.end(), entry, before);
    if (at != docs.end() && same(*at)) {
      if (std::next(at) == docs.end() || !same(*std::next(at))) {
        *at = entry;
        return;
      }
    } else {
      docs.insert(at, entry);
      return;
    }
  }
  m.removeDoc(entry.node, entry.path);
  docs.push_back(entry);
}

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

  // Cards of ours lying loose in this `.wiki` (found where a moved folder took them, or
  // left by a build that failed) are this build's to take over: those it writes get their
  // new text, the others go once it has succeeded, like earlier cards it no longer makes.
  const std::map<std::string, std::string> adopted = takeLooseWikiCards(root, m, place.node);
  std::vector<std::string> prior = old ? old->cards : std::vector<std::string>{};
  std::map<std::string, std::string> priorIds = old ? old->card_ids : std::map<std::string, std::string>{};
  for (const auto& [c, id] : adopted) {
    if (std::find(prior.begin(), prior.end(), c) == prior.end()) prior.push_back(c);
    priorIds[c] = id;
  }
  const std::set<std::string> own(prior.begin(), prior.end());

  // Names the folder's other documents hold; this document's own earlier names are free.
  NameSet taken{std::string(kIndexCardName)};
  for (const wikiDoc& d : m.docs) {
    if (d.node != label || &d == oldEntry) continue;
    taken.insert(d.card);
    taken.insert(d.concepts.begin(), d.concepts.end());
  }
  // A name held by a file we cannot prove ours is taken all the same: the user's file stays,
  // and the naming picks the next name, saying why.
  const NameSet held = heldWikiCardNames(root, place.node, own);
  std::set<std::string> told;
  auto isTaken = [&](const std::string& name, const NameSet& also) {
    if (taken.contains(name) || also.contains(name)) return true;
    if (!held.contains(name)) return false;
    // A few say why; a folder full of such names need not fill the pass's report.
    const std::string rp = wikiCardPath(place.node, name);
    if (told.size() < kOccupiedToldPerBuild && told.insert(rp).second && warnings != nullptr) {
      warnings->push_back(fmt::format(kOccupied, rp));
    }
    return true;
  };

  const std::string page = pageNameOf(rel);
  std::string docCard = docCardNameFor(text, rel);
  if (isTaken(docCard, {})) {
    docCard = sanitizeCardName(page);
    for (int n = 2; isTaken(docCard, {}); ++n) docCard = numberedCardName(page, n);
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
    if (isTaken(name, used)) {
      const std::string second = sanitizeCardName(c.name + "（" + docCard + "）");
      name = second;
      if (taken.contains(name) || used.contains(name)) continue;  // another card of ours has it
      // Only the user's files stand in the way: a held name never costs a concept its card.
      for (int n = 2; isTaken(name, used); ++n) name = numberedCardName(second, n);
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

  // Every card is written in full under a temporary name first, and its identity taken;
  // the wiki manifest is saved once, recording every card with the identity it will have;
  // only then are the cards renamed into place. A pass killed at any point leaves either no
  // card at a path, or one the manifest lists (a file it wrote before, or this build's, by
  // its recorded identity), never a card that nothing proves ours; a kill before the save
  // leaves only temporary files, which go at the next look at their folder, and one after it
  // leaves staged cards the manifest records, which that look puts in place.
  std::vector<StagedWikiFile> staged;
  for (const auto& [rp, body] : cards) {
    auto s = stageWikiFile(root, path::Join(root, rp), body, /*replace=*/own.contains(rp));
    if (!s) return Fail(s.error());
    entry.card_ids[rp] = s->id();
    entry.cards.push_back(rp);
    staged.push_back(std::move(*s));
  }
  // A path not ours is only ever created: a file that turned up there since the names were
  // chosen stays as it is, and so does the document until the next build.
  for (const auto& [rp, body] : cards) {
    if (!own.contains(rp) && wikiEntryAt(root, rp) != WikiEntry::Absent) return Fail(fmt::format(kOccupied, rp));
  }

  // The manifest read above is the next one: nothing of it is needed as it was.
  wikiManifest next = std::move(m);
  oldEntry = nullptr;
  putEntry(next, entry);
  // The indexes are staged too: one that cannot be written fails the build before anything
  // of it shows.
  std::vector<StagedWikiFile> indexes;
  if (auto st = regenerateWikiIndexes(root, next, warnings, &indexes); !st) return Fail(st.error());
  // Earlier cards this build no longer makes go before the record of them: a kill in
  // between leaves a listed card absent, which the next reconcile drops.
  const std::set<std::string> fresh(entry.cards.begin(), entry.cards.end());
  for (const std::string& c : prior) {
    if (fresh.contains(c)) continue;
    auto id = priorIds.find(c);
    releaseWikiCard(root, next, label, c, id == priorIds.end() ? nullptr : &id->second, warnings);
  }
  std::erase(next.cards_left, rel);  // built: it has cards of its own now
  if (auto st = saveWikiManifest(root, next); !st) return Fail(st.error());

  // A card that cannot be placed leaves its place as it was: an earlier card of ours there
  // stays listed as what it is now, a new path is listed no more. The document is built
  // again at the next pass.
  std::optional<Error> unplaced;
  wikiDoc& saved = *std::find_if(next.docs.begin(), next.docs.end(),
                                 [&](const wikiDoc& d) { return d.node == label && d.path == place.path; });
  for (size_t i = 0; i < staged.size(); ++i) {
    if (auto st = staged[i].place(); !st) {
      const std::string& rp = cards[i].first;
      if (!unplaced) unplaced = own.contains(rp) || wikiEntryAt(root, rp) == WikiEntry::Absent
                                    ? st.error()
                                    : Error(fmt::format(kOccupied, rp));
      if (auto now = own.contains(rp) ? wikiFileIdAt(root, rp) : std::nullopt) {
        saved.card_ids[rp] = std::move(*now);
      } else {
        std::erase(saved.cards, rp);
        saved.card_ids.erase(rp);
      }
    }
  }
  if (unplaced) {
    (void)saveWikiManifest(root, next);
    return Fail(*unplaced);
  }
  for (StagedWikiFile& index : indexes) {
    if (auto st = index.place(); !st && warnings != nullptr) warnings->push_back(st.error().text());
  }
  return entry.cards;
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
    for (const std::string& c : old->cards) releaseWikiCard(root, m, label, c, idOf(*old, c), warnings);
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
  std::erase(m.cards_left, rel);
  return finish(root, m, warnings);
}

Status RemoveWikiDoc(const std::string& root, std::string_view rel, WikiWarnings* warnings) {
  return RemoveWikiDocs(root, {std::string(rel)}, warnings);
}

Status RemoveWikiDocs(const std::string& root, const std::vector<std::string>& rels, WikiWarnings* warnings) {
  if (rels.empty()) return {};
  // Each document's place, looked up in one ordered set while the entries are walked once.
  std::vector<std::pair<std::string, std::string>> places;
  places.reserve(rels.size());
  for (const std::string& rel : rels) {
    const DocPlace place = docNodeAndPath(root, rel);
    places.emplace_back(place.label(), place.path);
  }
  std::set<std::pair<std::string_view, std::string_view>> wanted(places.begin(), places.end());
  auto loaded = loadWikiManifest(root);
  if (!loaded) return Fail(loaded.error());
  wikiManifest m = std::move(*loaded);
  // The first entry of each place goes, as removeDoc takes it.
  std::vector<wikiDoc> gone;
  auto keep = m.docs.begin();
  for (auto it = m.docs.begin(); it != m.docs.end(); ++it) {
    if (wanted.erase({it->node, it->path}) > 0) {
      gone.push_back(std::move(*it));
      continue;
    }
    if (keep != it) *keep = std::move(*it);
    ++keep;
  }
  m.docs.erase(keep, m.docs.end());
  const std::set<std::string_view> removed(rels.begin(), rels.end());
  const size_t marked = std::erase_if(m.cards_left, [&](const std::string& r) { return removed.contains(r); });
  if (gone.empty() && marked == 0) return {};
  for (const wikiDoc& d : gone) {
    for (const std::string& c : d.cards) releaseWikiCard(root, m, d.node, c, idOf(d, c), warnings);
  }
  return finish(root, m, warnings);
}

}  // namespace dovrel::collector
