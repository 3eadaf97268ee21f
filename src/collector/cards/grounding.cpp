#include "collector/cards/grounding.h"

#include <algorithm>
#include <array>
#include <cstdint>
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
// the cost does not grow with the number of anchors. Meant for a card's usual few hundred
// anchors; a set too large for the DFA's memory fails to build or to run.
class AnchorMatcher {
 public:
  explicit AnchorMatcher(const std::vector<std::string>& anchors) : set_(Options(), RE2::UNANCHORED) {
    for (const auto& a : anchors) {
      if (set_.Add(RE2::QuoteMeta(a), nullptr) < 0) return;
    }
    ok_ = set_.Compile();
  }
  bool ok() const { return ok_; }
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

// Beyond this many anchors the card is no ordinary card (a reply stuffed with words) and the
// DFA would spend its memory and time on building states; the automaton below takes over.
constexpr size_t kSetAnchorLimit = 2000;

// Aho–Corasick over the anchors' bytes: the folded source is fed once, byte by byte, and
// each anchor is marked the first time it ends somewhere. Building costs the anchors' total
// length, feeding costs the source's length (plus each anchor once), whatever their number.
class AnchorAutomaton {
 public:
  explicit AnchorAutomaton(const std::vector<std::string>& anchors) : found_(anchors.size(), false) {
    nodes_.emplace_back();
    for (size_t k = 0; k < anchors.size(); ++k) {
      int32_t at = 0;
      for (const char ch : anchors[k]) {
        const auto b = static_cast<uint8_t>(ch);
        int32_t next = child(at, b);
        if (next < 0) {
          next = static_cast<int32_t>(nodes_.size());
          nodes_.emplace_back();
          edges_.put(key(at, b), next);
          Node& parent = nodes_[static_cast<size_t>(at)];
          Node& made = nodes_.back();
          made.byte = b;
          made.sibling = parent.child;
          parent.child = next;
        }
        at = next;
      }
      if (at != 0) nodes_[static_cast<size_t>(at)].anchor = static_cast<int32_t>(k);
    }
    for (int b = 0; b < 256; ++b) {
      const int32_t c = child(0, static_cast<uint8_t>(b));
      root_[static_cast<size_t>(b)] = c < 0 ? 0 : c;
    }
    link();
    remaining_ = anchors.size();
  }

  // Feeds the next piece of the folded source; false once every anchor was found.
  bool Feed(std::string_view text) {
    for (const char ch : text) {
      const auto b = static_cast<uint8_t>(ch);
      state_ = step(state_, b);
      for (int32_t t = nodes_[static_cast<size_t>(state_)].anchor >= 0 ? state_ : out(state_); t > 0;
           t = out(t)) {
        const auto k = static_cast<size_t>(nodes_[static_cast<size_t>(t)].anchor);
        // A marked anchor's shorter suffix anchors were marked with it.
        if (found_[k]) break;
        found_[k] = true;
        if (--remaining_ == 0) return false;
      }
    }
    return true;
  }
  const std::vector<bool>& found() const { return found_; }

 private:
  struct Node {
    int32_t fail = 0;
    int32_t out = -1;     // nearest node on the fail chain that ends an anchor
    int32_t anchor = -1;  // the anchor ending here
    int32_t child = -1;    // first child, then each child's next sibling
    int32_t sibling = -1;
    uint8_t byte = 0;     // the byte leading here from the parent
  };
  // Open addressing over (node, byte) → child: one probe or two per step in practice.
  class EdgeTable {
   public:
    void put(uint64_t k, int32_t v) {
      if ((size_ + 1) * 2 > slots_.size()) grow();
      insert(k, v);
    }
    int32_t get(uint64_t k) const {
      if (slots_.empty()) return -1;
      for (size_t i = hash(k) & mask_;; i = (i + 1) & mask_) {
        if (slots_[i].value < 0) return -1;
        if (slots_[i].key == k) return slots_[i].value;
      }
    }

   private:
    struct Slot {
      uint64_t key = 0;
      int32_t value = -1;
    };
    static size_t hash(uint64_t k) { return static_cast<size_t>((k * 0x9E3779B97F4A7C15ull) >> 17); }
    void insert(uint64_t k, int32_t v) {
      size_t i = hash(k) & mask_;
      while (slots_[i].value >= 0) i = (i + 1) & mask_;
      slots_[i] = {k, v};
      ++size_;
    }
    void grow() {
      std::vector<Slot> old = std::move(slots_);
      slots_.assign(old.empty() ? 1024 : old.size() * 2, Slot{});
      mask_ = slots_.size() - 1;
      size_ = 0;
      for (const Slot& s : old) {
        if (s.value >= 0) insert(s.key, s.value);
      }
    }
    std::vector<Slot> slots_;
    size_t mask_ = 0;
    size_t size_ = 0;
  };

  static uint64_t key(int32_t node, uint8_t b) { return (static_cast<uint64_t>(node) << 8) | b; }
  int32_t child(int32_t node, uint8_t b) const { return edges_.get(key(node, b)); }
  int32_t out(int32_t node) const { return nodes_[static_cast<size_t>(node)].out; }

  int32_t step(int32_t at, uint8_t b) const {
    while (at != 0) {
      if (const int32_t c = child(at, b); c >= 0) return c;
      at = nodes_[static_cast<size_t>(at)].fail;
    }
    return root_[b];
  }

  // Failure and output links, breadth first.
  void link() {
    std::vector<int32_t> queue;
    for (int32_t c = nodes_[0].child; c >= 0; c = nodes_[static_cast<size_t>(c)].sibling) queue.push_back(c);
    for (size_t q = 0; q < queue.size(); ++q) {
      const int32_t at = queue[q];
      const int32_t atFail = nodes_[static_cast<size_t>(at)].fail;
      for (int32_t c = nodes_[static_cast<size_t>(at)].child; c >= 0; c = nodes_[static_cast<size_t>(c)].sibling) {
        const int32_t f = step(atFail, nodes_[static_cast<size_t>(c)].byte);
        const Node& fn = nodes_[static_cast<size_t>(f)];
        nodes_[static_cast<size_t>(c)].out = fn.anchor >= 0 ? f : fn.out;
        nodes_[static_cast<size_t>(c)].fail = f;
        queue.push_back(c);
      }
    }
  }

  std::vector<Node> nodes_;
  EdgeTable edges_;
  std::array<int32_t, 256> root_{};
  std::vector<bool> found_;
  size_t remaining_ = 0;
  int32_t state_ = 0;
};

// Which anchors occur in the folded source. The source is folded a chunk at a time, so a
// document of any size costs one chunk of memory. For the DFA each chunk keeps the tail of
// the one before it, long enough for any anchor to straddle the seam.
std::vector<bool> FoundInFolded(const std::vector<std::string>& anchors,
                                std::string_view source) {
  std::vector<bool> found(anchors.size(), false);
  size_t longest = 0;
  for (const auto& a : anchors) longest = std::max(longest, a.size());
  if (anchors.empty() || longest == 0) return found;
  constexpr size_t kChunk = size_t{1} << 20;
  std::string buf;
  if (anchors.size() <= kSetAnchorLimit) {
    const AnchorMatcher matcher(anchors);
    size_t i = 0;
    auto allFound = [&] { return std::all_of(found.begin(), found.end(), [](bool f) { return f; }); };
    bool ran = matcher.ok();
    while (ran && !allFound() && i < source.size()) {
      i = FoldInto(buf, source, i, kChunk);
      ran = matcher.Mark(buf, found);
      if (buf.size() >= longest) buf.erase(0, buf.size() - (longest - 1));
    }
    if (ran) return found;
    buf.clear();  // the DFA gave up: the automaton reads the source again from the start
  }
  AnchorAutomaton automaton(anchors);
  for (size_t i = 0; i < source.size();) {
    buf.clear();
    i = FoldInto(buf, source, i, kChunk);
    if (!automaton.Feed(buf)) break;
  }
  std::vector<bool> all = automaton.found();
  for (size_t k = 0; k < found.size(); ++k) all[k] = all[k] || found[k];
  return all;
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
