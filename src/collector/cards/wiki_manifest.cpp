#include "collector/cards/wiki_manifest.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>


#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <set>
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
  const std::optional<fs::FileStamp> made = fs::StampOfFd(f.get());  // as written, for the weak proof
  const bool closed = f.Close(shown).has_value();
  // A torn marker would read as a stranger's file to cleanup; better none at all.
  if ((!st2 || !closed) && made) fs::RemoveIfStill(dirFd, std::string(kGitignoreName), *made);
}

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
  fs::DirChain c = fs::OpenDirChain(path::Clean(root), kWikiDirName, {.create = true});
  if (!c.ok()) return Fail(chainError(c, "mkdir"));
  ensureIgnoredAt(c.dir.get());

  // Replaced by a rename, so a reader (cleanup, the app) never sees half a manifest.
  const std::string shown = path::Join(wikiDirFor(root, ""), kWikiManifestName);
  auto tmp = fs::WriteTempAt(
      c.dir.get(), kWikiManifestTmpPrefix,
      [&](int fd) { return putWikiManifest(m, [&](std::string_view piece) { return fs::WriteAllFd(fd, piece, shown); }); },
      0644, /*sync=*/true, shown);
  if (!tmp) return Fail(tmp.error());
  if (::renameat(c.dir.get(), tmp->name.c_str(), c.dir.get(), kWikiManifestName.data()) != 0) {
    const int e = errno;
    fs::RemoveIfStill(c.dir.get(), tmp->name, tmp->stamp);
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

namespace {

// The stamp an identity of ours records, for a delete of that very file only; an identity
// without one names no file (IsSameFile answers no to it).
fs::FileStamp stampOfId(std::string_view id) { return wikiIdStamp(id).value_or(fs::FileStamp{}); }

}  // namespace

StagedWikiFile::StagedWikiFile(StagedWikiFile&& other) noexcept { *this = std::move(other); }

StagedWikiFile& StagedWikiFile::operator=(StagedWikiFile&& other) noexcept {
  if (this != &other) {
    drop();
    root_ = std::move(other.root_);
    dir_ = std::move(other.dir_);
    name_ = std::move(other.name_);
    tmp_ = std::exchange(other.tmp_, {});
    shown_ = std::move(other.shown_);
    id_ = std::move(other.id_);
    replace_ = other.replace_;
  }
  return *this;
}

StagedWikiFile::~StagedWikiFile() { drop(); }

void StagedWikiFile::drop() {
  if (tmp_.empty()) return;
  // Gone with its folder, or moved along with it: a temporary file of ours proves itself,
  // and the next look at wherever it went takes it away.
  if (fs::DirChain c = fs::OpenDirChain(root_, dir_); c.ok()) fs::RemoveIfStill(c.dir.get(), tmp_, stampOfId(id_));
  tmp_.clear();
}

Status StagedWikiFile::place() {
  if (tmp_.empty()) return Fail("write " + shown_ + ": nothing staged");
  // The folder is looked up again, never held open: a build stages a file for every index
  // that changed, thousands at once in a large tree, and a descriptor each would run into
  // the process's limit. Its temporary file is in the folder found only if that is the
  // folder it was staged in (the name is the file's own identity); a folder moved or
  // replaced meanwhile fails the rename, and the build with it.
  fs::DirChain c = fs::OpenDirChain(root_, dir_);
  if (!c.ok()) return Fail(chainError(c, "rename"));
  const int dir = c.dir.get();
  int rc = 0;
  if (replace_) {
    // Only a regular file is ever replaced: a link or a folder there is out of reach.
    struct stat st;
    if (::fstatat(dir, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
      return Fail(S_ISLNK(st.st_mode) ? fs::NoFollowError("open", shown_, ELOOP)
                                      : Error("write " + shown_ + ": not a regular file"));
    }
    rc = ::renameat(dir, tmp_.c_str(), dir, name_.c_str());
  } else {
    rc = fs::RenameNoReplaceAt(dir, tmp_, dir, name_);
  }
  if (rc != 0) return Fail(fs::ErrnoError("rename", shown_, errno));
  tmp_.clear();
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
  auto tmp = fs::WriteTempAt(c.dir.get(), kWikiCardTmpPrefix, data, 0644, /*sync=*/false, clean);
  if (!tmp) return Fail(tmp.error());
  // Nothing stays open while it waits; the folder's lock keeps other passes' sweeps out. A
  // write some file systems report only now fails the stage.
  if (auto closed = tmp->held.Close(clean); !closed) {
    fs::RemoveIfStill(c.dir.get(), tmp->name, tmp->stamp);
    return Fail(closed.error());
  }
  s.root_ = cleanRoot;
  s.dir_ = path::Dir(*rel);
  s.tmp_ = std::move(tmp->name);  // from here on, a failure takes the temporary file away
  s.id_ = wikiCardId(data, std::move(tmp->stamp));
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

std::optional<WikiFileStamp> removeWikiCard(const std::string& root, std::string_view label, std::string_view card,
                                           const WikiFileStamp* expected, WikiWarnings* warnings) {
  if (auto st = checkWikiCardPath(label, card); !st) {
    warn(warnings, st.error().text() + "，保留不動");
    return std::nullopt;
  }
  fs::DirChain c = fs::OpenDirChain(path::Clean(root), path::Dir(card));
  if (c.err == ENOENT) return std::nullopt;  // its folder is gone, and the card with it
  if (!c.ok()) {
    warn(warnings, fmt::format("wiki 卡片 {} 的資料夾無法安全進入（{}），保留不動", card,
                               chainError(c, "open").text()));
    return std::nullopt;
  }
  const std::string name = path::Base(card);
  const std::optional<fs::FileStamp> judged = fs::StampAt(c.dir.get(), name);
  if (!judged) {
    struct stat st;
    if (::fstatat(c.dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      warn(warnings, fmt::format("wiki 卡片 {} 不是一般檔案（可能是連結），保留不動", card));
    }
    return std::nullopt;
  }
  // Only the file judged here goes: one renamed onto the name after this look stays.
  const fs::FileStamp& want = expected != nullptr ? *expected : *judged;
  if (!fs::IsSameFile(want, *judged)) return std::nullopt;
  const fs::Removal r = fs::RemoveIfStill(c.dir.get(), name, want);
  if (r.outcome == fs::RemoveOutcome::Kept && r.keptAs != name) {
    warn(warnings, fmt::format("wiki 卡片 {} 的位置在刪除當下換成了別的檔案，那個檔案保留在 {}", card,
                               path::Join(path::Dir(card), r.keptAs)));
  }
  return judged;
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
  return std::pair{std::move(digest), std::move(*stamp)};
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

bool hasWikiFileStamp(std::string_view id) {
  // Asked of every identity a manifest holds as it is read: the parts are looked at in place.
  auto number = [](std::string_view t) {
    uint64_t n = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    return !t.empty() && ec == std::errc() && end == t.data() + t.size();
  };
  const size_t a = id.find(':');
  if (a == std::string_view::npos) return false;
  const size_t b = id.find(':', a + 1);
  if (b == std::string_view::npos) return false;
  const size_t c = id.find(':', b + 1);
  return c != std::string_view::npos && number(id.substr(a + 1, b - a - 1)) && number(id.substr(b + 1, c - b - 1));
}

bool isRecordedWikiCard(const std::string& root, std::string_view rel, std::string_view id) {
  const std::optional<WikiFileStamp> recorded = wikiIdStamp(id);
  if (!recorded) return false;
  auto found = inspectWikiFile(root, rel, false);
  return found && fs::IsSameFile(*recorded, found->second);
}

Result<std::string> readWikiCard(const std::string& root, std::string_view rel) {
  fs::DirChain c = fs::OpenDirChain(path::Clean(root), path::Dir(rel));
  if (!c.ok()) return Fail(chainError(c, "open"));
  return fs::ReadAtNoFollow(c.dir.get(), path::Base(rel), path::Join(root, rel));
}

}  // namespace dovrel::collector
