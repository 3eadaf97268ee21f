/*
 * Renders the Markdown of document cards and concept cards, and cleans the model's text that goes
 * into them. sanitizeCardName turns a given name into a card name usable as a file name.
 * sanitizeProse flattens text to one line and unwraps every [[link]] whose target is not in the
 * valid name set it is given. fixIndexish rewrites point lines that would look like index entries.
 * renderDocCard and renderConceptCard build frontmatter, summary, points, entities and relation
 * sections from these helpers, so links inside prose, points and entity descriptions keep only
 * targets from their valid set.
 */
#include "collector/cards/wikishape.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <re2/re2.h>

#include "base/utf8.h"

namespace dovrel::collector {

namespace {

// Limit passed to utf8::Cut when shortening a cleaned card name.
constexpr size_t kMaxCardNameChars = 60;
// cleanTags stops once this many distinct tags are kept.
constexpr size_t kMaxTags = 5;
// At most this many concepts lend their leading entity to a document card that has no entities of
// its own.
constexpr size_t kMaxDocEntities = 6;

constexpr std::string_view kUnnamedConcept = "未命名概念";
constexpr std::string_view kUncategorised = "未分類";
constexpr std::string_view kNoDescription = "（原稿未提供描述）";
constexpr std::string_view kConceptType = "概念";
constexpr std::string_view kConceptDescription = "本卡描述的概念";
constexpr std::string_view kDefaultPredicate = "相關";

const RE2& LinkPattern() {
  // Captures the text between "[[" and "]]". A target holds no ']', so "[[a]b]]" is not read as
  // one link.
  static const RE2 re(R"(\[\[([^\]]+)\]\])", RE2::Quiet);
  return re;
}

const RE2& IndexishPattern() {
  // The shape of an index entry: "- ", optional bold stars, a link, more stars, then a dash,
  // hyphen or colon.
  static const RE2 re(R"(^-\s*\**\[\[[^\]]+\]\]\**\s*[—\-:：])", RE2::Quiet);
  return re;
}

// Replaces non-overlapping hits from left to right, resuming after each one, e.g. "a>>b>>c" with
// ">>"→"→" gives "a→b→c".
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  for (size_t hit; (hit = s.find(from, pos)) != std::string_view::npos;
       pos = hit + from.size()) {
    out.append(s.substr(pos, hit - pos));
    out.append(to);
  }
  out.append(s.substr(pos));
  return out;
}

// Trims the ASCII characters of `set` from both ends.
std::string_view TrimAscii(std::string_view s, std::string_view set) {
  // A string made only of characters from `set` trims to empty.
  const size_t b = s.find_first_not_of(set);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(set) - b + 1);
}

// Drops leading code points that are in `set`.
std::string_view TrimLeftCodePoints(std::string_view s, std::u32string_view set) {
  // Decode advances j past one code point. i moves only when that code point is in `set`, so the
  // result starts at the first code point outside it.
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i;
    if (set.find(utf8::Decode(s, j)) == std::u32string_view::npos) break;
    i = j;
  }
  return s.substr(i);
}

// C0 controls, DEL and the C1 range.
bool IsControl(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The replacement of one character of a card name; empty when the character stays.
std::string_view CardNameReplacement(char32_t c) {
  switch (c) {
    case U'/': case U'\\': return "／";
    case U'[': return "〔";
    case U']': return "〕";
    case U'#': return "＃";
    case U'`': return "'";
    case U':': return "：";
    case U'*': return "＊";
    case U'?': return "？";
    case U'"': return "”";
    case U'<': return "〈";
    case U'>': return "〉";
    case U'|': return "｜";
    default:
      // Line breaks and every other control character would end up in a file name.
      if (IsControl(c)) return " ";
      return {};
  }
}

// Writes each non-blank point as a "- " bullet, cleaned and de-indexed. anyLink is only ever set
// to true, never reset, so the caller must start it at false.
void PointLines(const std::vector<std::string>& points, const NameSet& valid,
                std::string& out, bool* anyLink) {
  for (const std::string& p : points) {
    if (utf8::IsBlank(p)) continue;
    const std::string line = fixIndexish("- " + sanitizeProse(p, valid));
    if (anyLink != nullptr && RE2::PartialMatch(line, LinkPattern())) *anyLink = true;
    out += line;
    out += '\n';
  }
}

void SourceLine(std::string& out, std::string_view sourceRef, std::string_view cardName) {
  out += "### 出處\n";
  out += fmt::format("- `{}` >> 提及 >> {}\n", sourceRef, cardName);
}

}  // namespace

// Example: " a/b? " → "a／b？". Replacements come first, then ASCII dots and spaces are trimmed from
// both ends, then the result is cut to the limit. A name with nothing left becomes 未命名概念.
std::string sanitizeCardName(std::string_view name) {
  const std::string_view trimmed = utf8::TrimSpace(name);
  std::string replaced;
  replaced.reserve(trimmed.size());
  for (size_t i = 0; i < trimmed.size();) {
    // An invalid byte decodes as U+FFFD and is written as such: names end up in JSON too.
    const char32_t c = utf8::Decode(trimmed, i);
    if (const std::string_view r = CardNameReplacement(c); !r.empty()) {
      replaced += r;
    } else {
      utf8::Append(replaced, c);
    }
  }
  const std::string_view cut = utf8::Cut(TrimAscii(replaced, ". "), kMaxCardNameChars);
  if (cut.empty()) return std::string(kUnnamedConcept);
  return std::string(cut);
}

// Example: " #machine learning, " → "machine-learning". Tags are compared for duplicates only
// after cleaning. ASCII bytes are handled one byte at a time, which leaves UTF-8 sequences intact.
// An empty result becomes the single tag 未分類.
std::vector<std::string> cleanTags(const std::vector<std::string>& tags) {
  std::vector<std::string> kept;
  for (const std::string& raw : tags) {
    std::string_view t = utf8::TrimSpace(raw);
    if (t.starts_with('#')) t.remove_prefix(1);
    t = utf8::TrimSpace(t);
    std::string tag;
    tag.reserve(t.size());
    for (const char c : t) {
      if (c == ',' || c == '[' || c == ']' || c == '\n') continue;
      tag.push_back(c == ' ' ? '-' : c);
    }
    if (tag.empty() || std::find(kept.begin(), kept.end(), tag) != kept.end()) continue;
    kept.push_back(std::move(tag));
    if (kept.size() == kMaxTags) break;
  }
  if (kept.empty()) kept.emplace_back(kUncategorised);
  return kept;
}

// Returns the first text that is non-blank after trimming, trimmed, or an empty string when all
// are blank.
std::string firstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (const std::string_view t : texts) {
    const std::string_view trimmed = utf8::TrimSpace(t);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return {};
}

// Line breaks become spaces and " >> " becomes " → ", so prose cannot pass for a relation line.
// Example: "see [[X]] and [[Y]]" with valid {X} gives "see [[X]] and Y".
std::string sanitizeProse(std::string_view text, const NameSet& valid) {
  // The link pattern reads code points, so a stray invalid byte is read (and kept) as U+FFFD.
  std::string s = utf8::Sanitize(text);
  std::replace(s.begin(), s.end(), '\r', ' ');
  std::replace(s.begin(), s.end(), '\n', ' ');
  s = ReplaceAll(s, " >> ", " → ");

  std::string out;
  out.reserve(s.size());
  std::string_view rest = s;
  re2::StringPiece target;
  while (RE2::PartialMatch(rest, LinkPattern(), &target)) {
    // The whole link starts two bytes before its target and ends two bytes after it.
    const std::string_view link(target.data() - 2, target.size() + 4);
    const std::string_view name(target.data(), target.size());
    // Copy the text before the link unchanged.
    out.append(rest.substr(0, static_cast<size_t>(link.data() - rest.data())));
    out.append(valid.contains(name) ? link : name);
    // Continue after the link, so the next match only searches the remaining text.
    rest.remove_prefix(static_cast<size_t>(link.data() + link.size() - rest.data()));
  }
  out.append(rest);
  return std::string(utf8::TrimSpace(out));
}

// One field of a "s >> p >> o" line: any ">>" at all, spaced or not, would split the line wrongly,
// so it is replaced.
std::string sanitizeTriplePart(std::string_view part) {
  std::string s = ReplaceAll(part, ">>", "→");
  std::replace(s.begin(), s.end(), '\n', ' ');
  return std::string(utf8::TrimSpace(s));
}

// Example: "- **[[A]]** — text" → "- 關於 [[A]]：text". A line that does not match is returned
// unchanged, not in its sanitized form.
std::string fixIndexish(std::string_view line) {
  const std::string valid = utf8::Sanitize(line);
  if (!RE2::PartialMatch(valid, IndexishPattern())) return std::string(line);
  const std::string_view whole = valid;
  re2::StringPiece target;
  // The index pattern matched, so a link exists and target is set.
  RE2::PartialMatch(whole, LinkPattern(), &target);
  const std::string_view link(target.data() - 2, target.size() + 4);
  std::string_view after =
      whole.substr(static_cast<size_t>(link.data() + link.size() - whole.data()));
  // Leading "*", then leading separators, then white space.
  after.remove_prefix(std::min(after.find_first_not_of('*'), after.size()));
  after = TrimLeftCodePoints(after, U" —-:：");
  after = utf8::TrimSpace(after);
  return fmt::format("- 關於 {}：{}", link, after);
}

// Keeps the entities with non-blank names. When none remain, one entity is made from the card
// name, type 概念, and the gloss or a default description, so the result is never empty.
std::vector<WikiEntity> entityFallback(const std::vector<WikiEntity>& entities,
                                       std::string_view cardName, std::string_view gloss) {
  std::vector<WikiEntity> out;
  for (const WikiEntity& e : entities) {
    if (!utf8::IsBlank(e.name)) out.push_back(e);
  }
  if (out.empty()) {
    out.push_back(WikiEntity{std::string(cardName), std::string(kConceptType),
                             firstNonEmpty({gloss, kConceptDescription})});
  }
  return out;
}

std::string renderFrontmatter(const std::vector<std::string>& tags, std::string_view gloss,
                              std::string_view created, std::string_view updated) {
  // Values are inserted as given, and tags are joined by ", " inside the brackets.
  return fmt::format("---\ntags: [{}]\ngloss: {}\ncreated: {}\nupdated: {}\n---\n",
                     fmt::join(tags, ", "), gloss, created, updated);
}

// Names and types are cleaned against an empty set, so every link in them is unwrapped. Only
// descriptions keep links to valid names. Surrounding '*' is stripped from names so the "**" added
// below is not doubled.
std::string renderEntities(const std::vector<WikiEntity>& entities, const NameSet& valid) {
  static const NameSet kNoNames;
  std::string out = "## 實體\n";
  for (const WikiEntity& e : entities) {
    const std::string name(TrimAscii(sanitizeProse(e.name, kNoNames), "*"));
    if (utf8::IsBlank(name)) continue;
    const std::string type = firstNonEmpty({sanitizeProse(e.type, kNoNames), kUncategorised});
    const std::string desc = firstNonEmpty({sanitizeProse(e.desc, valid), kNoDescription});
    out += fmt::format("- **{}**（{}）— {}\n", name, type, desc);
  }
  out += '\n';
  return out;
}

std::string renderDocCard(const DocCardInfo& entry, const DocExtract& extract,
                          const std::vector<std::string>& conceptCards,
                          std::string_view sourceRef) {
  // Links may point only at the index card, this document card and its concept cards.
  NameSet valid{std::string(kIndexCardName), entry.card};
  valid.insert(conceptCards.begin(), conceptCards.end());

  std::string out = renderFrontmatter(entry.tags, entry.gloss, entry.created, entry.updated);
  out += fmt::format("# {}\n\n", entry.card);
  out += "← [[00-INDEX]]\n\n";
  out += "## 摘要\n";
  // Falls back to the gloss when the summary is blank.
  out += firstNonEmpty({sanitizeProse(extract.summary, valid), entry.gloss});
  out += "\n\n";

  out += "## 重點\n";
  bool anyLink = false;
  PointLines(extract.points, valid, out, &anyLink);
  // Without a single link among the points the hub would lead nowhere; point at the first
  // concept card instead.
  if (!anyLink && !conceptCards.empty()) {
    out += fmt::format("- 本文件整理成 {} 張概念卡，入口是 [[{}]]\n", conceptCards.size(),
                       conceptCards.front());
  }
  out += '\n';

  std::vector<WikiEntity> entities;
  if (!extract.entities.empty()) {
    entities = extract.entities;
  } else {
    // A document without entities of its own shows the leading entity of each concept.
    for (const WikiConcept& c : extract.concepts) {
      // entityFallback never returns an empty list, so front() always has an element. Each concept
      // gives its first named entity, or one built from its own name.
      entities.push_back(entityFallback(c.entities, sanitizeCardName(c.name), c.gloss).front());
      if (entities.size() == kMaxDocEntities) break;
    }
  }
  // If neither the document nor any concept supplied an entity, the document card's own name
  // stands in.
  out += renderEntities(entityFallback(entities, entry.card, entry.gloss), valid);

  out += "## 關聯\n";
  out += "### 內文知識關係\n";
  out += "### 卡片關係\n";
  // One "整理出" link from the document card to each concept card.
  for (const std::string& c : conceptCards) {
    out += fmt::format("- [[{}]] >> 整理出 >> [[{}]]\n", entry.card, c);
  }
  SourceLine(out, sourceRef, entry.card);
  return out;
}

std::string renderConceptCard(const WikiConcept& item, std::string_view cardName,
                              std::string_view docCardName, std::string_view sourceRef,
                              std::string_view created, std::string_view updated,
                              const NameSet& valid, const std::vector<std::string>& backLinks) {
  static const NameSet kNoNames;
  // The frontmatter gloss keeps no links and falls back to the card name.
  std::string out = renderFrontmatter(
      cleanTags(item.tags), firstNonEmpty({sanitizeProse(item.gloss, kNoNames), cardName}),
      created, updated);
  out += fmt::format("# {}\n\n", cardName);
  out += fmt::format("← [[{}]]\n\n", docCardName);
  out += "## 摘要\n";
  out += firstNonEmpty({sanitizeProse(item.summary, valid),
                        sanitizeProse(item.gloss, valid), cardName});
  out += "\n\n";

  out += "## 重點\n";
  if (item.points.empty()) {
    // A concept without points gets one bullet from its gloss, or else from its card name.
    PointLines({firstNonEmpty({item.gloss, cardName})}, valid, out, nullptr);
  } else {
    PointLines(item.points, valid, out, nullptr);
  }
  out += '\n';

  out += renderEntities(entityFallback(item.entities, cardName, item.gloss), valid);

  out += "## 關聯\n";
  out += "### 內文知識關係\n";
  for (const std::vector<std::string>& fact : item.facts) {
    // Facts that are not triples, or that have a blank part after cleaning, are dropped.
    if (fact.size() != 3) continue;
    const std::string s = sanitizeTriplePart(fact[0]);
    const std::string p = sanitizeTriplePart(fact[1]);
    const std::string o = sanitizeTriplePart(fact[2]);
    if (s.empty() || p.empty() || o.empty()) continue;
    out += fmt::format("- {} >> {} >> {}\n", s, p, o);
  }
  out += "### 卡片關係\n";
  out += fmt::format("- [[{}]] >> 出自 >> [[{}]]\n", cardName, docCardName);
  for (const WikiRelation& r : item.relations) {
    // Relation targets are cleaned like card names so that they compare to the names in valid.
    // Unknown targets and links to itself are skipped, and a blank predicate becomes 相關.
    const std::string target = sanitizeCardName(r.to);
    if (!valid.contains(target) || target == cardName) continue;
    const std::string pred = firstNonEmpty({sanitizeTriplePart(r.pred), kDefaultPredicate});
    out += fmt::format("- [[{}]] >> {} >> [[{}]]\n", cardName, pred, target);
  }
  // Back-link lines are appended exactly as given, one per line.
  for (const std::string& line : backLinks) {
    out += line;
    out += '\n';
  }
  SourceLine(out, sourceRef, cardName);
  return out;
}

}  // namespace dovrel::collector
