#include "collector/cards/wiki_manifest.h"

#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "base/fsat.h"
#include "base/json.h"
#include "base/owntemp.h"
#include "base/path.h"
#include "base/utf8.h"
#include "collector/sync/leftovers.h"

namespace dovrel::collector {

namespace {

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

// The order entries are saved in: by node label, then path.
bool savedBefore(const wikiDoc& a, const wikiDoc& b) {
  if (a.node != b.node) return a.node < b.node;
  return a.path < b.path;
}

void sortDocs(std::vector<wikiDoc>& docs) {
  // Every save leaves them sorted; a build replaces one entry in its place.
  if (!std::is_sorted(docs.begin(), docs.end(), savedBefore)) std::stable_sort(docs.begin(), docs.end(), savedBefore);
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

namespace {

// The manifest read straight into its entries. The general reader builds a tree of the whole
// text first, several times the manifest's size, and every build and every start of the app
// reads the manifest: at 100,000 documents that tree was most of a build's time. This one
// takes the JSON the manifest is written as (in any key order or spacing) and gives up,
// leaving the text to the general reader, at anything the general reader would not read the
// same way or would refuse: a syntax error, a value of another type, a key given twice, a
// number other than a plain integer, invalid UTF-8. What it does read is what the general
// reader reads, so its result is the same, and the general reader's errors are kept.
class EntryReader {
 public:
  explicit EntryReader(std::string_view text) : s_(text) {}

  // The manifest, or none where the general reader has to look.
  std::optional<wikiManifest> read() {
    wikiManifest m;
    space();
    if (literal("null")) return end() ? std::optional(std::move(m)) : std::nullopt;
    if (!take('{')) return std::nullopt;
    bool looseWrong = false, leftWrong = false;
    unsigned seen = 0;
    std::vector<std::string> docIgnored;
    if (!object([&](std::string_view key) {
          if (key == "version") return once(seen, 1) && integer(m.version);
          if (key == "docs") return once(seen, 2) && docs(m.docs, docIgnored);
          if (key == "loose_cards") return once(seen, 4) && identities(m.loose_cards, looseWrong);
          if (key == "cards_left") return once(seen, 8) && strings(m.cards_left, &leftWrong);
          return skip(0);
        })) {
      return std::nullopt;
    }
    if (!end()) return std::nullopt;
    // In the order the general reader notes them.
    m.ignored = std::move(docIgnored);
    if (looseWrong) m.ignored.emplace_back("loose_cards");
    if (leftWrong) {
      m.cards_left.clear();
      m.ignored.emplace_back("cards_left");
    }
    return m;
  }

 private:
  static bool once(unsigned& seen, unsigned bit) {
    if ((seen & bit) != 0) return false;  // the general reader keeps the last one
    seen |= bit;
    return true;
  }

  void space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t')) ++i_;
  }
  bool end() {
    space();
    return i_ == s_.size();
  }
  bool take(char c) {
    space();
    if (i_ >= s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  bool at(char c) {
    space();
    return i_ < s_.size() && s_[i_] == c;
  }
  bool literal(std::string_view word) {
    space();
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  // The members of an object whose '{' was taken; member(key) reads the value.
  template <class Member>
  bool object(Member&& member) {
    if (take('}')) return true;
    std::string key;
    for (;;) {
      if (!at('"') || !string(key) || !take(':') || !member(std::string_view(key))) return false;
      if (take('}')) return true;
      if (!take(',')) return false;
    }
  }
  // The items of an array whose '[' was taken.
  template <class Item>
  bool array(Item&& item) {
    if (take(']')) return true;
    for (;;) {
      if (!item()) return false;
      if (take(']')) return true;
      if (!take(',')) return false;
    }
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  bool unit(char32_t& u) {
    if (i_ + 4 > s_.size()) return false;
    u = 0;
    for (size_t k = 0; k < 4; ++k) {
      const int h = hex(s_[i_ + k]);
      if (h < 0) return false;
      u = (u << 4) | static_cast<char32_t>(h);
    }
    i_ += 4;
    return true;
  }

  // A string at s_[i_] == '"', decoded into out.
  bool string(std::string& out) {
    ++i_;
    out.clear();
    size_t run = i_;
    for (;;) {
      // Plain ASCII goes in runs; the manifest is mostly such and multi-byte text.
      while (i_ < s_.size()) {
        const auto b = static_cast<unsigned char>(s_[i_]);
        if (b < 0x20 || b == '"' || b == '\\' || b >= 0x80) break;
        ++i_;
      }
      if (i_ >= s_.size()) return false;
      const auto b = static_cast<unsigned char>(s_[i_]);
      if (b == '"') {
        out.append(s_.substr(run, i_ - run));
        ++i_;
        return true;
      }
      if (b >= 0x80) {
        const size_t start = i_;
        if (utf8::Decode(s_, i_) == utf8::kReplacement && i_ - start == 1) return false;
        continue;
      }
      if (b < 0x20) return false;
      out.append(s_.substr(run, i_ - run));
      if (++i_ >= s_.size()) return false;
      const char e = s_[i_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          char32_t u = 0;
          if (!unit(u)) return false;
          if (u >= 0xDC00 && u <= 0xDFFF) return false;
          if (u >= 0xD800 && u <= 0xDBFF) {
            char32_t low = 0;
            if (s_.substr(i_, 2) != "\\u") return false;
            i_ += 2;
            if (!unit(low) || low < 0xDC00 || low > 0xDFFF) return false;
            u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
          }
          utf8::Append(out, u);
          break;
        }
        default:
          return false;
      }
      run = i_;
    }
  }

  // A plain integer that fits, as the general reader takes one for an int64 field.
  bool integer(int64_t& out) {
    if (literal("null")) return true;
    space();
    const size_t start = i_;
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    const size_t digits = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    const size_t n = i_ - digits;
    if (n == 0 || n > 18 || (n > 1 && s_[digits] == '0')) return false;
    if (i_ < s_.size() && (s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E')) return false;
    const auto [p, ec] = std::from_chars(s_.data() + start, s_.data() + i_, out);
    return ec == std::errc() && p == s_.data() + i_;
  }

  bool text(std::string& out) {
    if (literal("null")) return true;
    return at('"') && string(out);
  }

  // A list of strings (a null item is an empty string). wrong, when given, takes a value of
  // another type as the general reader does for a key it can do without.
  bool strings(std::vector<std::string>& out, bool* wrong = nullptr) {
    if (literal("null")) return true;
    if (!take('[')) return wrong != nullptr && (*wrong = true, skip(0));
    std::vector<std::string> items;
    const bool ok = array([&] {
      items.emplace_back();
      if (literal("null")) return true;
      if (at('"')) return string(items.back());
      return wrong != nullptr && (*wrong = true, skip(0));
    });
    if (!ok) return false;
    if (wrong == nullptr || !*wrong) out = std::move(items);
    return true;
  }

  // A map of strings, whose wrong form is noted (wrong) and left out.
  bool identities(std::map<std::string, std::string>& out, bool& wrong) {
    if (literal("null")) return true;
    if (!take('{')) return (wrong = true, skip(0));
    std::map<std::string, std::string> items;
    bool bad = false;
    const bool ok = object([&](std::string_view key) {
      auto [it, fresh] = items.try_emplace(std::string(key));
      if (!fresh) return false;  // the general reader keeps the last one
      if (literal("null")) return true;
      if (!at('"')) return (bad = true, skip(0));
      return string(it->second);
    });
    if (!ok) return false;
    if (bad) {
      wrong = true;
    } else {
      out = std::move(items);
    }
    return true;
  }

  bool doc(wikiDoc& d, std::vector<std::string>& ignored) {
    unsigned seen = 0;
    bool idsWrong = false;
    const bool ok = object([&](std::string_view key) {
      if (key == "node") return once(seen, 1 << 0) && text(d.node);
      if (key == "path") return once(seen, 1 << 1) && text(d.path);
      if (key == "doc_id") return once(seen, 1 << 2) && text(d.doc_id);
      if (key == "sha256") return once(seen, 1 << 3) && text(d.sha256);
      if (key == "status") return once(seen, 1 << 4) && text(d.status);
      if (key == "reason") return once(seen, 1 << 5) && text(d.reason);
      if (key == "card") return once(seen, 1 << 6) && text(d.card);
      if (key == "gloss") return once(seen, 1 << 7) && text(d.gloss);
      if (key == "tags") return once(seen, 1 << 8) && strings(d.tags);
      if (key == "created") return once(seen, 1 << 9) && text(d.created);
      if (key == "updated") return once(seen, 1 << 10) && text(d.updated);
      if (key == "concepts") return once(seen, 1 << 11) && strings(d.concepts);
      if (key == "cards") return once(seen, 1 << 12) && strings(d.cards);
      if (key == "card_ids") return once(seen, 1 << 13) && identities(d.card_ids, idsWrong);
      return skip(0);
    });
    if (idsWrong) ignored.emplace_back("card_ids");
    return ok;
  }

  bool docs(std::vector<wikiDoc>& out, std::vector<std::string>& ignored) {
    if (literal("null")) return true;
    if (!take('[')) return false;
    // Room for about as many entries as a text of this size holds, so that they are not
    // moved again and again as the list grows.
    out.reserve(s_.size() / 512 + 1);
    return array([&] {
      out.emplace_back();
      if (literal("null")) return true;
      return take('{') && doc(out.back(), ignored);
    });
  }

  // Any value, checked as the general reader checks it, read into nothing.
  bool skip(int depth) {
    if (depth > 64) return false;  // deep nesting: the general reader keeps its own stack
    space();
    if (i_ >= s_.size()) return false;
    std::string scratch;
    switch (s_[i_]) {
      case '"': return string(scratch);
      case '{':
        ++i_;
        return object([&](std::string_view) { return skip(depth + 1); });
      case '[':
        ++i_;
        return array([&] { return skip(depth + 1); });
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: {
        int64_t n = 0;
        return integer(n);
      }
    }
  }

  std::string_view s_;
  size_t i_ = 0;
};

// The manifest through the general reader, for what the entry reader leaves to it.
Result<wikiManifest> parseThroughTree(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return Fail(v.error());
  wikiManifest m;
  if (v->is_null()) return m;
  if (!v->is_object()) return Fail(json::TypeError("manifest", "object", *v));
  if (auto st = json::Read(*v, "version", m.version); !st) return Fail(st.error());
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
  if (auto st = json::Read(*v, "cards_left", m.cards_left); !st) {
    m.cards_left.clear();
    m.ignored.emplace_back("cards_left");
  }
  return m;
}

// A document listed twice (a hand edit) would have one of its entries replaced by its next
// build and the other kept for good, naming cards that may be long gone. The first entry is
// the document's, as find() and every build take it; the others go. A card only they list
// stays ours while it is the very file they recorded: it becomes a loose card, which the
// usual rules settle (taken over, found where it went, or let go). One they list without an
// identity was theirs by the listing alone, and proves nothing on its own: it is the user's.
void keepOneEntryPerDocument(wikiManifest& m) {
  auto same = [](const wikiDoc& a, const wikiDoc& b) { return a.node == b.node && a.path == b.path; };
  // Every save leaves the entries sorted, so a manifest of ours is cleared by one look at
  // its neighbours.
  if (std::is_sorted(m.docs.begin(), m.docs.end(), savedBefore) &&
      std::adjacent_find(m.docs.begin(), m.docs.end(), same) == m.docs.end()) {
    return;
  }
  std::vector<bool> again(m.docs.size());
  {
    std::set<std::pair<std::string_view, std::string_view>> seen;
    for (size_t i = 0; i < m.docs.size(); ++i) {
      // An entry naming no document (a null in the list) is no document listed twice.
      again[i] = !m.docs[i].path.empty() && !seen.emplace(m.docs[i].node, m.docs[i].path).second;
    }
  }
  std::vector<wikiDoc> dropped;
  std::vector<wikiDoc> kept;
  kept.reserve(m.docs.size());
  for (size_t i = 0; i < m.docs.size(); ++i) (again[i] ? dropped : kept).push_back(std::move(m.docs[i]));
  m.docs = std::move(kept);
  std::set<std::string_view> listed;
  for (const wikiDoc& d : m.docs) listed.insert(d.cards.begin(), d.cards.end());
  std::set<std::pair<std::string_view, std::string_view>> said;
  for (const wikiDoc& d : dropped) {
    if (said.emplace(d.node, d.path).second) m.twice.push_back(d.node == kRootNodeLabel ? d.path : d.node + "/" + d.path);
    for (const std::string& c : d.cards) {
      auto id = d.card_ids.find(c);
      if (id == d.card_ids.end() || listed.contains(c)) continue;
      m.loose_cards.try_emplace(c, id->second);
    }
  }
}

}  // namespace

Result<wikiManifest> parseWikiManifest(std::string_view text) {
  std::optional<wikiManifest> fast = EntryReader(text).read();
  Result<wikiManifest> read = fast ? Result<wikiManifest>(std::move(*fast)) : parseThroughTree(text);
  if (!read) return read;
  wikiManifest& m = *read;
  if (m.version == 0) m.version = 1;
  // A record that cannot tell its very file apart (bytes alone, an inode alone) proves
  // nothing: a listed card without one is the listing's, as a manifest without identities
  // has it, and a loose one is no one's.
  std::erase_if(m.loose_cards, [](const auto& kv) { return !hasWikiFileStamp(kv.second); });
  for (wikiDoc& d : m.docs) std::erase_if(d.card_ids, [](const auto& kv) { return !hasWikiFileStamp(kv.second); });
  keepOneEntryPerDocument(m);
  return read;
}

namespace {

// The saved text, laid out as json::Writer lays out any record (two-space indentation, its
// escaping), made straight from the entries and handed on a piece at a time: a manifest of
// many documents is tens of megabytes, which as one string costs as much again in memory
// first touched as in the writing.
class ManifestText {
 public:
  using Sink = std::function<Status(std::string_view)>;
  static constexpr size_t kPiece = 1 << 20;

  explicit ManifestText(const Sink& sink) : sink_(sink) { out_.reserve(kPiece + 4096); }

  // Hands on what is made so far, once it is a piece's worth (or at the end, all of it).
  Status flush(bool all) {
    if (!all && out_.size() < kPiece) return {};
    auto st = sink_(out_);
    out_.clear();
    return st;
  }

  void field(std::string_view key, const std::string& v, bool omitEmpty, bool& first) {
    if (omitEmpty && v.empty()) return;
    open(key, first);
    json::AppendQuoted(out_, v);
  }
  void list(std::string_view key, const std::vector<std::string>& v, bool& first) {
    if (v.empty()) return;
    open(key, first);
    out_ += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      out_ += i == 0 ? "\n        " : ",\n        ";
      json::AppendQuoted(out_, v[i]);
    }
    out_ += "\n      ]";
  }
  // Only the identities of listed cards mean anything.
  void ids(const wikiDoc& d, bool& first) {
    bool opened = false;
    for (const auto& [card, id] : d.card_ids) {
      if (std::find(d.cards.begin(), d.cards.end(), card) == d.cards.end()) continue;
      if (!opened) {
        open("card_ids", first);
        out_ += '{';
      }
      out_ += opened ? ",\n        " : "\n        ";
      opened = true;
      json::AppendQuoted(out_, card);
      out_ += ": ";
      json::AppendQuoted(out_, id);
    }
    if (opened) out_ += "\n      }";
  }
  void doc(const wikiDoc& d, bool firstDoc) {
    out_ += firstDoc ? "\n    {" : ",\n    {";
    bool first = true;
    field("node", d.node, false, first);
    field("path", d.path, false, first);
    field("doc_id", d.doc_id, false, first);
    field("sha256", d.sha256, true, first);
    field("status", d.status, false, first);
    field("reason", d.reason, true, first);
    field("card", d.card, true, first);
    field("gloss", d.gloss, true, first);
    list("tags", d.tags, first);
    field("created", d.created, true, first);
    field("updated", d.updated, true, first);
    list("concepts", d.concepts, first);
    list("cards", d.cards, first);
    ids(d, first);
    out_ += "\n    }";
  }
  std::string& out() { return out_; }

 private:
  void open(std::string_view key, bool& first) {
    out_ += first ? "\n      \"" : ",\n      \"";
    first = false;
    out_ += key;
    out_ += "\": ";
  }
  const Sink& sink_;
  std::string out_;
};

// About the size of the saved text (exact for text that needs no escaping), so that the
// string is made once.
size_t textSize(const wikiManifest& m) {
  size_t n = 256;
  for (const wikiDoc& d : m.docs) {
    n += 400 + d.node.size() + d.path.size() + d.doc_id.size() + d.sha256.size() + d.status.size() +
         d.reason.size() + d.card.size() + d.gloss.size() + d.created.size() + d.updated.size();
    for (const auto* v : {&d.tags, &d.concepts, &d.cards}) {
      for (const std::string& s : *v) n += s.size() + 16;
    }
    for (const auto& [card, id] : d.card_ids) n += card.size() + id.size() + 16;
  }
  for (const auto& [card, id] : m.loose_cards) n += card.size() + id.size() + 16;
  for (const std::string& s : m.cards_left) n += s.size() + 16;
  return n;
}

// The saved text of m, handed to put a piece at a time.
Status putWikiManifest(const wikiManifest& m, const ManifestText::Sink& put) {
  ManifestText t(put);
  std::string& out = t.out();
  out += "{\n  \"version\": ";
  out += std::to_string(m.version);
  out += ",\n  \"docs\": [";
  // The entries in saved order; a list already in that order (as every save leaves it) is
  // not sorted again.
  std::vector<const wikiDoc*> sorted;
  const bool inOrder = std::is_sorted(m.docs.begin(), m.docs.end(), savedBefore);
  if (!inOrder) {
    sorted.reserve(m.docs.size());
    for (const wikiDoc& d : m.docs) sorted.push_back(&d);
    std::stable_sort(sorted.begin(), sorted.end(), [](const wikiDoc* a, const wikiDoc* b) { return savedBefore(*a, *b); });
  }
  for (size_t i = 0; i < m.docs.size(); ++i) {
    t.doc(inOrder ? m.docs[i] : *sorted[i], i == 0);
    if (auto st = t.flush(false); !st) return st;
  }
  out += m.docs.empty() ? "]" : "\n  ]";
  if (!m.loose_cards.empty()) {
    out += ",\n  \"loose_cards\": {";
    bool first = true;
    for (const auto& [card, id] : m.loose_cards) {
      out += first ? "\n    " : ",\n    ";
      first = false;
      json::AppendQuoted(out, card);
      out += ": ";
      json::AppendQuoted(out, id);
      if (auto st = t.flush(false); !st) return st;
    }
    out += "\n  }";
  }
  if (!m.cards_left.empty()) {
    out += ",\n  \"cards_left\": [";
    bool first = true;
    for (const std::string& rel : m.cards_left) {
      out += first ? "\n    " : ",\n    ";
      first = false;
      json::AppendQuoted(out, rel);
      if (auto st = t.flush(false); !st) return st;
    }
    out += "\n  ]";
  }
  out += "\n}\n";
  return t.flush(true);
}

}  // namespace

std::string encodeWikiManifest(const wikiManifest& m) {
  std::string text;
  text.reserve(textSize(m));
  (void)putWikiManifest(m, [&](std::string_view piece) -> Status {
    text.append(piece);
    return {};
  });
  return text;
}

namespace {

// The bytes of a file, read into memory mapped for them in one go. Read into a string that
// grows (or even one made big enough first), a manifest of tens of megabytes costs a fault
// per page first touched, which on a virtual machine is most of its reading.
class FileText {
 public:
  FileText() = default;
  FileText(const FileText&) = delete;
  FileText& operator=(const FileText&) = delete;
  ~FileText() {
    if (map_ != nullptr) ::munmap(map_, cap_);
  }

  // The file open as fd, of the size fstat gave; false when it could not be mapped or grew
  // while it was read (the caller reads it the ordinary way).
  bool read(int fd, size_t size) {
    cap_ = size + 1;
    void* p = ::mmap(nullptr, cap_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (p == MAP_FAILED) return false;
    map_ = static_cast<char*>(p);
    while (len_ < cap_) {
      const ssize_t n = ::read(fd, map_ + len_, cap_ - len_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) return true;
      len_ += static_cast<size_t>(n);
    }
    return false;  // more than fstat said: it is being written
  }
  std::string_view text() const { return {map_, len_}; }

 private:
  char* map_ = nullptr;
  size_t cap_ = 0, len_ = 0;
};

}  // namespace

Result<wikiManifest> loadWikiManifest(const std::string& root) {
  // Read from root down: a .wiki that is a link leads to someone else's file.
  const std::string rel = std::string(kWikiDirName) + "/" + std::string(kWikiManifestName);
  FileText mapped;
  std::string_view text;
  if (auto f = fs::OpenFileBelow(path::Clean(root), rel)) {
    struct stat st;
    if (::fstat(f->get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
        mapped.read(f->get(), static_cast<size_t>(st.st_size))) {
      text = mapped.text();
    }
  }
  Result<std::string> data;
  if (text.data() == nullptr) {
    data = fs::ReadFileBelow(path::Clean(root), rel);
    if (!data) {
      if (data.error().is(ErrorKind::NotExist)) return wikiManifest{};
      return Fail(manifestError(root, "讀取失敗", data.error()));
    }
    text = *data;
  }
  auto m = parseWikiManifest(text);
  if (!m) return Fail(manifestError(root, "解析失敗", m.error()));
  return m;
}

Status saveWikiManifest(const std::string& root, wikiManifest& m) {
  sortDocs(m.docs);
  auto dir = openWikiDir(path::Clean(root), "");
  if (!dir) return Fail(dir.error());

  // Replaced by a rename, so a reader (cleanup, the app) never sees half a manifest.
  const std::string shown = path::Join(wikiDirFor(root, ""), kWikiManifestName);
  auto tmp = fs::WriteTempAt(
      dir->get(), kWikiManifestTmpPrefix,
      [&](int fd) { return putWikiManifest(m, [&](std::string_view piece) { return fs::WriteAllFd(fd, piece, shown); }); },
      0644, /*sync=*/true, shown);
  if (!tmp) return Fail(tmp.error());
  if (::renameat(dir->get(), tmp->name.c_str(), dir->get(), kWikiManifestName.data()) != 0) {
    const int e = errno;
    fs::RemoveIfStill(dir->get(), tmp->name, tmp->stamp);
    return Fail(fs::ErrnoError("rename", shown, e));
  }
  return {};
}

}  // namespace dovrel::collector
