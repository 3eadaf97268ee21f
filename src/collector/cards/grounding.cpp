#include "collector/cards/grounding.h"

#include <algorithm>
#include <array>
#include <memory>
#include <unordered_set>

#include <fmt/format.h>
#include <re2/re2.h>
#include <re2/set.h>

#include "base/regex.h"
#include "base/utf8.h"

namespace dovrel::collector {

namespace {


// Compiled once, shared read-only.
struct Patterns {
  std::unique_ptr<const RE2> wordAnchor = CompileRegex(R"([A-Za-z][A-Za-z0-9]*(?:[._\-][A-Za-z0-9]+)*)");
  std::unique_ptr<const RE2> numberAnchor = CompileRegex(R"([0-9]{2,}(?:\.[0-9]+)*%?|[0-9]\.[0-9]+)");
  std::unique_ptr<const RE2> subHeading = CompileRegex(R"(^###\s+(.+?)\s*$)");
  std::unique_ptr<const RE2> backLink = CompileRegex(R"(^←\s*\[\[)");
  std::unique_ptr<const RE2> conceptCount = CompileRegex(R"(^-\s*本文件整理成\s*[0-9]+\s*張概念卡)");
  std::unique_ptr<const RE2> listItem = CompileRegex(R"(^\s*(?:[-*+]|[0-9]+[.)])\s+\S)");
  std::unique_ptr<const RE2> sentenceSep = CompileRegex(R"([。！？；]+|[.!?;]+(?:\s+|$))");
  std::unordered_set<std::string_view> anchorStopWords = {
      "md",  "txt", "pdf",  "docx", "pptx", "xlsx", "http",    "https",
      "www", "kb",  "index", "tags", "gloss", "created", "updated", "the",
      "and", "or",  "of",   "to",   "in",   "is",   "a",       "an"};
};

const Patterns& P() {
  static const Patterns patterns;
  return patterns;
}

// Calls fn with each non-overlapping match of re in text, leftmost first.
template <class Fn>
void ForEachMatch(const RE2& re, std::string_view text, Fn fn) {
  const re2::StringPiece whole(text.data(), text.size());
  size_t pos = 0;
  re2::StringPiece m;
  while (pos <= text.size() && re.Match(whole, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    const size_t begin = static_cast<size_t>(m.data() - text.data());
    const size_t end = begin + m.size();
    fn(begin, end);
    pos = end > begin ? end : end + 1;
  }
}

void AppendFolded(std::string& out, char32_t c) {
  if (c >= U'A' && c <= U'Z') {
    out += static_cast<char>(c - U'A' + 'a');
  } else if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c >= 0xFF10 && c <= 0xFF19) {
    out += static_cast<char>(c - 0xFF10 + '0');
  } else if (c >= 0xFF21 && c <= 0xFF3A) {
    out += static_cast<char>(c - 0xFF21 + 'a');
  } else if (c >= 0xFF41 && c <= 0xFF5A) {
    out += static_cast<char>(c - 0xFF41 + 'a');
  } else {
    utf8::Append(out, c);
  }
}

// Folds source[i..] into out until out has grown by about `budget` bytes; returns the new i.
// Code points the folding leaves alone are copied as they stand, without re-encoding.
size_t FoldInto(std::string& out, std::string_view source, size_t i, size_t budget) {
  const size_t target = out.size() + budget;
  while (i < source.size() && out.size() < target) {
    const size_t at = i;
    const char32_t c = utf8::Decode(source, i);
    if (c < 0x80 || (c >= 0xFF10 && c <= 0xFF5A) || (c == utf8::kReplacement && i - at == 1)) {
      AppendFolded(out, c);
    } else {
      out.append(source.substr(at, i - at));
    }
  }
  return i;
}

// One pass over a chunk tells every anchor it holds (a DFA over all of them at once), so
// the cost does not grow with the number of anchors.
class AnchorMatcher {
 public:
  explicit AnchorMatcher(const std::vector<std::string>& anchors) : set_(Options(), RE2::UNANCHORED) {
    for (const auto& a : anchors) {
      if (set_.Add(RE2::QuoteMeta(a), nullptr) < 0) return;
    }
    ok_ = set_.Compile();
  }
  // Marks the anchors found in text; false when the set could not run (out of memory).
  bool Mark(std::string_view text, std::vector<bool>& found) const {
    if (!ok_) return false;
    std::vector<int> hits;
    RE2::Set::ErrorInfo info;
    if (!set_.Match(re2::StringPiece(text.data(), text.size()), &hits, &info) &&
        info.kind != RE2::Set::kNoError) {
      return false;
    }
    for (int h : hits) found[static_cast<size_t>(h)] = true;
    return true;
  }

 private:
  static RE2::Options Options() {
    RE2::Options o;
    o.set_log_errors(false);
    o.set_max_mem(32 << 20);
    return o;
  }
  RE2::Set set_;
  bool ok_ = false;
};

// Which anchors occur in the folded source. The source is folded a chunk at a time and each
// chunk keeps the tail of the one before it, long enough for any anchor to straddle the
// seam, so a document of any size costs one chunk of memory.
std::vector<bool> FoundInFolded(const std::vector<std::string>& anchors,
                                std::string_view source) {
  std::vector<bool> found(anchors.size(), false);
  size_t longest = 0;
  for (const auto& a : anchors) longest = std::max(longest, a.size());
  if (anchors.empty() || longest == 0) return found;
  const AnchorMatcher matcher(anchors);
  constexpr size_t kChunk = size_t{1} << 20;
  std::string buf;
  size_t i = 0;
  auto allFound = [&] { return std::all_of(found.begin(), found.end(), [](bool f) { return f; }); };
  while (!allFound() && i < source.size()) {
    i = FoldInto(buf, source, i, kChunk);
    if (!matcher.Mark(buf, found)) {
      for (size_t k = 0; k < anchors.size(); ++k) {
        if (!found[k] && buf.find(anchors[k]) != std::string::npos) found[k] = true;
      }
    }
    if (buf.size() >= longest) buf.erase(0, buf.size() - (longest - 1));
  }
  return found;
}

struct GroundingBody {
  std::string text;
  int64_t claims = 0;
};

// The card lines that are judged (front matter, headings, blanks, back-links, provenance
// and card-relation sub-sections and the concept-count line left out), and which of them
// are claims.
GroundingBody groundingBody(std::string_view card) {
  const auto& p = P();
  const bool wiki = lintshared::isWikiShapeCard(card);
  std::vector<std::string_view> lines = lintshared::splitLines(card);
  bool frontMatter = false;
  size_t first = 0;
  if (!lines.empty() && utf8::TrimSpace(lines[0]) == "---") {
    frontMatter = true;
    first = 1;
  }
  GroundingBody body;
  std::string section, sub;
  for (size_t i = first; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const std::string_view trimmed = utf8::TrimSpace(line);
    if (frontMatter) {
      if (trimmed == "---") frontMatter = false;
      continue;
    }
    if (std::string name; lintshared::matchSectionHeading(line, &name)) {
      section = std::move(name);
      sub.clear();
      continue;
    }
    if (re2::StringPiece name; RE2::PartialMatch(line, *p.subHeading, &name)) {
      sub = std::string(utf8::TrimSpace(std::string_view(name.data(), name.size())));
      continue;
    }
    if (lintshared::matchAnyHeading(line) || trimmed.empty() ||
        RE2::PartialMatch(trimmed, *p.backLink) || sub == "出處" || sub == "卡片關係" ||
        RE2::PartialMatch(trimmed, *p.conceptCount)) {
      continue;
    }
    body.text += line;
    body.text += '\n';
    if (lintshared::matchBullet(trimmed) &&
        (section == "重點" || section == "要點" || sub == "內文知識關係" ||
         (!wiki && section == "關聯"))) {
      ++body.claims;
    }
  }
  return body;
}

}  // namespace

std::string normalizeAnchorText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) AppendFolded(out, utf8::Decode(text, i));
  return out;
}

std::vector<std::string> anchorsOf(std::string_view body) {
  const auto& p = P();
  const std::string folded = normalizeAnchorText(body);
  std::vector<std::string> anchors;
  std::unordered_set<std::string> taken;
  ForEachMatch(*p.wordAnchor, folded, [&](size_t b, size_t e) {
    const std::string_view w = std::string_view(folded).substr(b, e - b);
    if (w.size() < 2 || p.anchorStopWords.contains(w)) return;
    if (taken.emplace(w).second) anchors.emplace_back(w);
  });
  ForEachMatch(*p.numberAnchor, folded, [&](size_t b, size_t e) {
    if (e == b) return;
    const std::string_view n = std::string_view(folded).substr(b, e - b);
    if (taken.emplace(n).second) anchors.emplace_back(n);
  });
  return anchors;
}

int64_t countSourceUnits(std::string_view source) {
  const auto& p = P();
  int64_t units = 0;
  bool fence = false;
  std::string sanitized;
  size_t from = 0;
  for (bool more = true; more;) {
    const size_t nl = source.find('\n', from);
    std::string_view line;
    if (nl == std::string_view::npos) {
      line = source.substr(from);
      more = false;
    } else {
      line = source.substr(from, nl - from);
      from = nl + 1;
    }
    std::string_view t = utf8::TrimSpace(line);
    if (t.starts_with("```") || t.starts_with("~~~")) {
      fence = !fence;
      continue;
    }
    if (fence) {
      ++units;
      continue;
    }
    if (t.starts_with(">")) t = utf8::TrimSpace(t.substr(1));
    if (t.empty()) continue;
    // One line at a time is spelled with U+FFFD for the patterns, never the whole document.
    if (!utf8::Valid(t)) {
      sanitized = utf8::Sanitize(t);
      t = sanitized;
    }
    if (lintshared::matchAnyHeading(t) || t.starts_with("---") || t.starts_with("[!") ||
        t.starts_with("|")) {
      continue;
    }
    if (RE2::PartialMatch(t, *p.listItem)) {
      ++units;
      continue;
    }
    int64_t pieces = 0;
    size_t begin = 0;
    ForEachMatch(*p.sentenceSep, t, [&](size_t b, size_t e) {
      if (!utf8::IsBlank(t.substr(begin, b - begin))) ++pieces;
      begin = e;
    });
    if (!utf8::IsBlank(t.substr(begin))) ++pieces;
    units += pieces > 0 ? pieces : 1;
  }
  return units > 0 ? units : 1;
}

GroundingReport CheckGrounding(std::string_view card, std::string_view source) {
  GroundingReport report;
  if (utf8::IsBlank(source) || utf8::IsBlank(card)) return report;
  const std::string text = utf8::Sanitize(card);
  const GroundingBody body = groundingBody(text);
  report.Claims = body.claims;
  report.SourceUnits = countSourceUnits(source);
  const std::vector<std::string> anchors = anchorsOf(body.text);
  const std::vector<bool> found = FoundInFolded(anchors, source);
  for (size_t k = 0; k < anchors.size(); ++k) {
    if (!found[k]) report.Missing.push_back(anchors[k]);
  }
  return report;
}

std::vector<LintFinding> groundingFindings(const GroundingReport& report) {
  std::vector<LintFinding> out;
  if (const size_t n = report.Missing.size(); n > 0) {
    std::string shown;
    for (size_t i = 0; i < n && i < 6; ++i) {
      if (i > 0) shown += "、";
      shown += report.Missing[i];
    }
    if (n > 6) shown += "…";
    out.push_back({"H7", fmt::format("卡上有 {} 個原文查不到的具體指稱：{}（改寫可以換措辭，但不會憑空長出專名或數量）",
                                     n, shown)});
  }
  if (report.Inflated()) {
    out.push_back({"H8", fmt::format("卡片有 {} 條宣稱，原文只有 {} 條斷言（上限 {}）＝輸入貧乏卻產出豐富，"
                                     "是模型拿通用先驗補滿的典型情況",
                                     report.Claims, report.SourceUnits, 3 * report.SourceUnits)});
  }
  return out;
}

void LintResult::addGrounding(std::string_view card, std::string_view source) {
  for (auto& f : groundingFindings(CheckGrounding(card, source))) Soft.push_back(std::move(f));
}

}  // namespace dovrel::collector
