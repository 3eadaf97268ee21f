#include "collector/cards/lint.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/regex.h"
#include "base/utf8.h"

namespace dovrel::collector {

namespace {

// Patterns are compiled once and shared read-only by every call on every thread.
struct Patterns {
  std::unique_ptr<const RE2> sectionHeading = CompileRegex(R"(^##\s+(.+?)\s*$)");
  std::unique_ptr<const RE2> anyHeading = CompileRegex(R"(^#{1,6}\s)");
  std::unique_ptr<const RE2> bullet = CompileRegex(R"(^-\s+(.+?)\s*$)");
  std::unique_ptr<const RE2> boldName = CompileRegex(R"(\*\*(.+?)\*\*)");
  std::unique_ptr<const RE2> triple =
      CompileRegex(R"(^-\s+(.+?)\s*>>\s*(.+?)\s*>>\s*(.+?)\s*$)");
  std::unique_ptr<const RE2> glossLine = CompileRegex(R"((?m)^gloss:\s*(.*)$)");
  std::vector<std::pair<std::string, std::unique_ptr<const RE2>>> secrets;

  Patterns() {
    for (const auto& p : secretPatterns) secrets.emplace_back(p.label, CompileRegex(p.pattern));
  }
};

const Patterns& P() {
  static const Patterns patterns;
  return patterns;
}

std::string_view SV(re2::StringPiece p) { return {p.data(), p.size()}; }

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

struct cardSection {
  std::string name;
  int order = 0;
  std::vector<std::string_view> lines;
};

std::vector<cardSection> parseSections(std::string_view card) {
  std::vector<cardSection> sections;
  for (std::string_view line : lintshared::splitLines(card)) {
    std::string name;
    if (lintshared::matchSectionHeading(line, &name)) {
      sections.push_back({std::move(name), static_cast<int>(sections.size()), {}});
    } else if (!sections.empty()) {
      sections.back().lines.push_back(line);
    }
  }
  return sections;
}

const cardSection* firstSection(const std::vector<cardSection>& sections,
                                std::string_view name) {
  for (const auto& s : sections) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// The line trimmed, cut to 40 characters with an ellipsis when longer.
std::string trimForMsg(std::string_view line) {
  const std::string_view t = utf8::TrimSpace(line);
  if (utf8::Count(t) <= 40) return std::string(t);
  return std::string(utf8::Cut(t, 40)) + "…";
}

void Hard(LintResult& r, std::string code, std::string msg) {
  r.Hard.push_back({std::move(code), std::move(msg)});
}
void Soft(LintResult& r, std::string code, std::string msg) {
  r.Soft.push_back({std::move(code), std::move(msg)});
}

// H1: the four required sections, present and in order. Returns the first section of each
// required name (null when missing).
std::array<const cardSection*, 4> checkSections(LintResult& r,
                                                const std::vector<cardSection>& sections,
                                                const std::array<std::string_view, 4>& names,
                                                std::string_view missingTail,
                                                std::string_view orderMsg) {
  std::array<const cardSection*, 4> found{};
  std::vector<std::string> missing;
  for (size_t i = 0; i < names.size(); ++i) {
    found[i] = firstSection(sections, names[i]);
    if (found[i] == nullptr) missing.emplace_back(names[i]);
  }
  if (!missing.empty()) {
    Hard(r, "H1", "缺段名：" + Join(missing, "、") + std::string(missingTail));
    return found;
  }
  for (size_t i = 1; i < found.size(); ++i) {
    if (found[i]->order <= found[i - 1]->order) {
      Hard(r, "H1", std::string(orderMsg));
      break;
    }
  }
  return found;
}

// Bold names of the first entity section; one per line at most.
std::vector<std::string> entityNames(const cardSection* entities) {
  std::vector<std::string> names;
  if (entities == nullptr) return names;
  for (std::string_view line : entities->lines) {
    re2::StringPiece name;
    if (RE2::PartialMatch(line, *P().boldName, &name)) {
      names.emplace_back(utf8::TrimSpace(SV(name)));
    }
  }
  return names;
}

// Non-overlapping occurrences of needle in s.
size_t CountOf(std::string_view s, std::string_view needle) {
  size_t n = 0;
  for (size_t pos = s.find(needle); pos != std::string_view::npos;
       pos = s.find(needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

// Every line that is not a heading, each followed by a line feed.
std::string cardBody(std::string_view card) {
  std::string body;
  body.reserve(card.size() + 1);
  for (std::string_view line : lintshared::splitLines(card)) {
    if (lintshared::matchAnyHeading(line)) continue;
    body += line;
    body += '\n';
  }
  return body;
}

constexpr size_t kGram = 8;

// Byte offsets at which each code point of valid UTF-8 text begins, plus the end.
std::vector<size_t> RuneStarts(std::string_view text) {
  std::vector<size_t> starts;
  for (size_t i = 0; i < text.size();) {
    starts.push_back(i);
    utf8::Decode(text, i);
  }
  starts.push_back(text.size());
  return starts;
}

// Distinct runs of n consecutive characters of valid UTF-8 text, skipping runs that are all
// white space. Views into text.
std::vector<std::string_view> runeGrams(std::string_view text, size_t n) {
  const std::vector<size_t> starts = RuneStarts(text);
  std::vector<std::string_view> grams;
  const size_t runes = starts.size() - 1;
  if (runes < n) return grams;
  std::unordered_map<std::string_view, bool> seen;
  for (size_t i = 0; i + n <= runes; ++i) {
    const std::string_view g = text.substr(starts[i], starts[i + n] - starts[i]);
    if (utf8::IsBlank(g)) continue;
    if (seen.emplace(g, true).second) grams.push_back(g);
  }
  return grams;
}

// Counts how many of the card's grams occur somewhere in source. The source is walked once
// with a sliding window and never collected into a set of its own, so memory follows the
// card, however large the document.
size_t CountGramsInSource(const std::vector<std::string_view>& cardGrams,
                          std::string_view source) {
  std::unordered_map<std::string_view, bool> hit;
  hit.reserve(cardGrams.size());
  size_t maxBytes = 0;
  // Only a gram holding U+FFFD can match a window that holds an invalid byte; without one,
  // such windows (most of a binary file) are not spelled out at all.
  bool cardHasReplacement = false;
  for (auto g : cardGrams) {
    hit.emplace(g, false);
    maxBytes = std::max(maxBytes, g.size());
    cardHasReplacement = cardHasReplacement || g.find("\xEF\xBF\xBD") != std::string_view::npos;
  }
  size_t found = 0;
  // Ring of the last kGram+1 code point starts, with whether each code point was an
  // invalid byte (then the window is spelled with U+FFFD to compare like the card does).
  std::array<size_t, kGram + 1> start{};
  std::array<bool, kGram + 1> bad{};
  size_t count = 0;  // code points decoded so far
  size_t badInWindow = 0;
  std::string spelled;
  for (size_t i = 0; i < source.size() && found < hit.size();) {
    const size_t at = i;
    const char32_t c = utf8::Decode(source, i);
    // An invalid byte decodes as U+FFFD and advances one byte; a real U+FFFD takes three.
    const bool invalid = c == utf8::kReplacement && i - at == 1;
    start[count % (kGram + 1)] = at;
    bad[count % (kGram + 1)] = invalid;
    ++count;
    if (invalid) ++badInWindow;
    if (count > kGram) {
      // Drop the code point that just left the window.
      if (bad[(count - kGram - 1) % (kGram + 1)]) --badInWindow;
    }
    if (count < kGram) continue;
    const size_t first = start[(count - kGram) % (kGram + 1)];
    std::string_view window = source.substr(first, i - first);
    if (badInWindow > 0) {
      if (!cardHasReplacement) continue;
      spelled.clear();
      for (size_t j = first; j < i;) utf8::Append(spelled, utf8::Decode(source, j));
      window = spelled;
    }
    if (window.size() > maxBytes) continue;
    auto it = hit.find(window);
    if (it != hit.end() && !it->second) {
      it->second = true;
      ++found;
    }
  }
  return found;
}

// H6: the copy message, the overlap message, or empty.
std::string checkSimilarity(std::string_view card, std::string_view source) {
  const std::string body = cardBody(card);
  const size_t b = utf8::Count(utf8::TrimSpace(body));
  const size_t c = std::min<size_t>(
      4000, static_cast<size_t>(static_cast<double>(utf8::Count(source)) * 0.6));
  if (b > c) {
    return fmt::format("卡片 {} 全形字，超過上限 {}（min(4000, 原稿×60%)）＝疑似整段照抄", b, c);
  }
  const std::vector<std::string_view> grams = runeGrams(body, kGram);
  if (grams.empty()) return "";
  const size_t shared = CountGramsInSource(grams, source);
  const double ratio = static_cast<double>(shared) / static_cast<double>(grams.size());
  if (ratio < 0.4) return "";
  const auto pct = static_cast<int64_t>(ratio * 100 + 0.5);
  return fmt::format("卡片與原稿 8-gram 重疊率 {}%（上限 40%）＝地毯複製，違 D16 精耕非 RAG", pct);
}

// H5, H6, H7 and H8: the same for both shapes.
void finishLint(LintResult& r, std::string_view card, std::string_view source) {
  const std::vector<std::string> labels = scanSecrets(card);
  if (!labels.empty()) {
    Hard(r, "H5", "疑似機敏值：" + Join(labels, "、") + "（依規約該段應改寫成描述，不得照抄）");
  }
  if (source.empty()) return;
  std::string similar = checkSimilarity(card, source);
  if (!similar.empty()) Soft(r, "H6", std::move(similar));
  r.addGrounding(card, source);
}

LintResult lintWikiShapeCard(std::string_view card, std::string_view source) {
  LintResult r;
  const std::vector<cardSection> sections = parseSections(card);
  const auto found =
      checkSections(r, sections, {"摘要", "重點", "實體", "關聯"},
                    "（四段須齊：摘要→重點→實體→關聯）", "段名順序錯（須依序：摘要→重點→實體→關聯）");

  re2::StringPiece gloss;
  RE2::PartialMatch(card, *P().glossLine, &gloss);
  const std::string_view g = utf8::TrimSpace(SV(gloss));
  if (g.empty()) {
    Hard(r, "H2", "frontmatter 的 gloss 是空的");
  } else if (const size_t n = utf8::Count(g); n > 80) {
    Soft(r, "H2", fmt::format("gloss {} 全形字（建議 ≤80，過長像小作文）", n));
  }

  if (const cardSection* points = found[1]) {
    size_t bullets = 0;
    for (std::string_view line : points->lines) {
      if (!utf8::IsBlank(line) && lintshared::matchBullet(line)) ++bullets;
    }
    if (bullets < 1 || bullets > 12) {
      Soft(r, "H3", fmt::format("重點 {} 條（應 1–12 條）", bullets));
    }
  }

  if (const cardSection* relations = found[3]) {
    for (std::string_view line : relations->lines) {
      if (utf8::IsBlank(line)) continue;
      if (!utf8::TrimSpace(line).starts_with("- ")) continue;
      if (CountOf(line, " >> ") > 2) {
        Soft(r, "H4", "三元組不是三項（述詞裡夾了分隔符）：" + trimForMsg(line));
      }
    }
  }

  finishLint(r, card, source);
  return r;
}

// The single card: the one Markdown file per page that the worker's older reply form gives and
// our writer puts in a cards folder, as earlier releases did without the mark. Its sections and
// the shape of each section's lines are defined here once: the lint reports a legacy card's
// departures from them, and carriesSingleCardLayout takes a file for ours only when it has none
// and nothing besides, since what migration marks, cleanup later deletes.
constexpr std::array<std::string_view, 4> kLegacySections = {"一句話定義", "要點", "關鍵實體", "關聯"};

// The lines of a section that hold anything.
std::vector<std::string_view> nonBlankLines(const cardSection& s) {
  std::vector<std::string_view> lines;
  for (std::string_view line : s.lines) {
    if (!utf8::IsBlank(line)) lines.push_back(line);
  }
  return lines;
}

// The definition is one line: a second one makes it a summary.
bool isDefinition(const cardSection& s) { return nonBlankLines(s).size() == 1; }

// A key point is a bullet as written, so an indented one or a "*" one is prose.
bool isPointLine(std::string_view line) { return lintshared::matchBullet(line); }

// An entity is a key-point line that names it in bold.
bool isEntityLine(std::string_view line) {
  return isPointLine(line) && RE2::PartialMatch(line, *P().boldName);
}

// A relation is "- subject >> predicate >> object"; the parts come back untrimmed.
bool matchRelation(std::string_view line, re2::StringPiece* subject, re2::StringPiece* predicate,
                   re2::StringPiece* object) {
  return RE2::PartialMatch(line, *P().triple, subject, predicate, object);
}

LintResult lintLegacyCard(std::string_view card, std::string_view source) {
  LintResult r;
  const std::vector<cardSection> sections = parseSections(card);
  const auto found = checkSections(
      r, sections, kLegacySections,
      "（四段須齊：一句話定義→要點→關鍵實體→關聯）",
      "段名順序錯（須依序：一句話定義→要點→關鍵實體→關聯）");

  if (const cardSection* def = found[0]) {
    const std::vector<std::string_view> lines = nonBlankLines(*def);
    if (lines.empty()) {
      Hard(r, "H2", "一句話定義段是空的");
    } else if (!isDefinition(*def)) {
      Hard(r, "H2",
           fmt::format("一句話定義有 {} 行（須恰一行；多行＝那是摘要不是定義）", lines.size()));
    } else if (const size_t n = utf8::Count(utf8::TrimSpace(lines[0])); n > 80) {
      Soft(r, "H2", fmt::format("一句話定義 {} 全形字（建議 ≤80，過長像小作文）", n));
    }
  }

  if (const cardSection* points = found[1]) {
    size_t bullets = 0;
    bool prose = false;
    for (std::string_view line : nonBlankLines(*points)) {
      if (isPointLine(line)) {
        ++bullets;
      } else {
        prose = true;
      }
    }
    if (prose) Soft(r, "H3", "要點段夾了非列點的散文行（要點應為 - 開頭的 bullet）");
    if (bullets < 3 || bullets > 12) {
      Soft(r, "H3",
           fmt::format("要點 {} 條（應 3–12 條；太少該併回定義、太多是沒消化的地毯複製）",
                       bullets));
    }
  }

  if (const cardSection* relations = found[3]) {
    const std::vector<std::string> entities = entityNames(firstSection(sections, "關鍵實體"));
    auto known = [&](std::string_view e) {
      return std::find(entities.begin(), entities.end(), e) != entities.end();
    };
    size_t triples = 0;
    for (std::string_view line : nonBlankLines(*relations)) {
      re2::StringPiece subject, predicate, object;
      if (!matchRelation(line, &subject, &predicate, &object)) {
        Soft(r, "H4", "關聯行不合三元組形（須「- 主詞 >> 謂詞 >> 受詞」）：" + trimForMsg(line));
        continue;
      }
      ++triples;
      if (entities.empty()) continue;
      for (re2::StringPiece end : {subject, object}) {
        const std::string_view e = utf8::TrimSpace(SV(end));
        if (!known(e)) {
          Soft(r, "H4",
               "關聯端點「" + std::string(e) + "」不在關鍵實體清單（會長出無 gloss 的孤兒節點）");
        }
      }
    }
    if (triples < 3 || triples > 8) {
      Soft(r, "H4", fmt::format("關聯 {} 條合法三元組（應 3–8 條）", triples));
    }
  }

  finishLint(r, card, source);
  return r;
}

std::vector<std::string> Messages(const std::vector<LintFinding>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& f : list) out.push_back(f.Code + ": " + f.Message);
  return out;
}

json::OrderedJson FindingsJson(const std::vector<LintFinding>& list) {
  json::OrderedJson arr = json::OrderedJson::array();
  for (const auto& f : list) {
    json::OrderedJson o = json::OrderedJson::object();
    o["code"] = f.Code;
    o["message"] = f.Message;
    arr.push_back(std::move(o));
  }
  return arr;
}

}  // namespace

namespace lintshared {

std::vector<std::string_view> splitLines(std::string_view text) { return utf8::Split(text, '\n'); }

bool isWikiShapeCard(std::string_view card) {
  return card.starts_with("---\n") && RE2::PartialMatch(card, *P().glossLine);
}

bool matchSectionHeading(std::string_view line, std::string* name) {
  re2::StringPiece g;
  if (!RE2::PartialMatch(line, *P().sectionHeading, &g)) return false;
  if (name != nullptr) *name = std::string(utf8::TrimSpace(SV(g)));
  return true;
}

bool matchAnyHeading(std::string_view line) { return RE2::PartialMatch(line, *P().anyHeading); }

bool matchBullet(std::string_view line) { return RE2::PartialMatch(line, *P().bullet); }

}  // namespace lintshared

std::vector<std::string> scanSecrets(std::string_view card) {
  const std::string text = utf8::Sanitize(card);
  const auto& secrets = P().secrets;
  std::vector<bool> seen(secrets.size(), false);
  std::vector<std::string> labels;
  for (std::string_view line : lintshared::splitLines(text)) {
    if (line.find(kSecretOptOut) != std::string_view::npos) continue;
    for (size_t i = 0; i < secrets.size(); ++i) {
      if (seen[i]) continue;
      if (RE2::PartialMatch(line, *secrets[i].second)) {
        seen[i] = true;
        labels.push_back(secrets[i].first);
      }
    }
    if (labels.size() == secrets.size()) break;
  }
  return labels;
}

LintResult LintCard(std::string_view card, std::string_view source) {
  // Patterns see every invalid byte as U+FFFD, so lengths and quotes count it as one
  // character.
  const std::string text = utf8::Sanitize(card);
  if (lintshared::isWikiShapeCard(text)) return lintWikiShapeCard(text, source);
  return lintLegacyCard(text, source);
}

bool carriesSingleCardLayout(std::string_view text) {
  if (!utf8::Valid(text)) return false;
  // A byte order mark and blank lines before the title are an editor's doing, not content.
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  const std::vector<std::string_view> lines = lintshared::splitLines(text);
  size_t i = 0;
  while (i < lines.size() && utf8::IsBlank(lines[i])) ++i;
  // The title: "#", white space and some text.
  if (i == lines.size() || !lintshared::matchAnyHeading(lines[i]) || lines[i].starts_with("##") ||
      utf8::IsBlank(lines[i].substr(1))) {
    return false;
  }
  // Then only our four sections: no line before the first and no heading of another level,
  // so neither an introduction nor a subsection of the user's passes.
  std::vector<cardSection> sections;
  for (++i; i < lines.size(); ++i) {
    std::string name;
    if (lintshared::matchSectionHeading(lines[i], &name)) {
      sections.push_back({std::move(name), static_cast<int>(sections.size()), {}});
    } else if (lintshared::matchAnyHeading(lines[i])) {
      return false;
    } else if (!sections.empty()) {
      sections.back().lines.push_back(lines[i]);
    } else if (!utf8::IsBlank(lines[i])) {
      return false;
    }
  }
  if (sections.size() != kLegacySections.size()) return false;
  for (size_t s = 0; s < sections.size(); ++s) {
    if (sections[s].name != kLegacySections[s]) return false;
  }
  // And each section holds nothing but the lines our writer put there.
  const std::vector<std::string_view> points = nonBlankLines(sections[1]);
  const std::vector<std::string_view> entities = nonBlankLines(sections[2]);
  const std::vector<std::string_view> relations = nonBlankLines(sections[3]);
  return isDefinition(sections[0]) && std::all_of(points.begin(), points.end(), isPointLine) &&
         std::all_of(entities.begin(), entities.end(), isEntityLine) &&
         std::all_of(relations.begin(), relations.end(), [](std::string_view line) {
           return matchRelation(line, nullptr, nullptr, nullptr);
         });
}

bool LintResult::Blocks(bool strict) const { return !Hard.empty() || (strict && !Soft.empty()); }

std::vector<std::string> LintResult::HardMessages() const { return Messages(Hard); }

std::vector<std::string> LintResult::SoftMessages() const { return Messages(Soft); }

json::OrderedJson ToJson(const LintResult& r) {
  json::OrderedJson o = json::OrderedJson::object();
  if (!r.Hard.empty()) o["hard"] = FindingsJson(r.Hard);
  if (!r.Soft.empty()) o["soft"] = FindingsJson(r.Soft);
  return o;
}

}  // namespace dovrel::collector
