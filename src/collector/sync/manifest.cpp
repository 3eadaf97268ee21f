/*
 * Reads and writes the per-folder manifest as JSON and keeps each document's ingest and failure
 * record. Decode streams the text through a SAX reader that writes straight into a Manifest. The
 * reader tracks where it is with a small state machine and fails on a wrong type for any field it
 * knows. EncodeManifest writes the same shape back, leaving out empty and zero optional fields,
 * which decode back to those same defaults. LoadManifest wraps Decode and gives a missing file a
 * fresh folder id, and Save writes the encoded text atomically. MarkIngested, MarkFailed and
 * ShouldRetry drive the retry schedule through retryBackoff.
 */
#include "collector/sync/manifest.h"

#include <algorithm>

#include "base/fs.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/path.h"
#include "base/utf8.h"
#include "collector/sync/leftovers.h"

namespace dovrel::collector {

namespace {

using json::Json;

// Failures after which ShouldRetry stops picking a document up by itself, so only a forced retry
// tries it again; it is the same count as progress's stuck threshold.
constexpr int kMaxAutomaticFailures = 8;
// Serves as the JSON key and also as the name added to ignored when owed paths are dropped.
constexpr std::string_view kOwedKey = "wiki_removals_owed";

// An owed removal names a document's place below the folder, read from a stored file: only a
// clean relative path that stays inside it is one.
bool isPlainRel(std::string_view rel) {
  // A path that Clean would change is refused, as is one holding a NUL, one that climbs out with
  // "..", and one that names the folder itself.
  return !rel.empty() && rel.find('\0') == std::string_view::npos && !path::IsAbs(rel) && path::Clean(rel) == rel &&
         rel != "." && rel != ".." && !rel.starts_with("../");
}

// Decodes the manifest straight into its record, without a JSON tree in between: a folder
// of 100,000 files has a manifest of tens of megabytes, read at the start of every pass.
// Types are checked strictly (a wrong type fails the load), unknown keys are skipped, null
// leaves a plain field as it was, and a later duplicate key wins. A map or list read as anything
// else fails too: taken as empty, it would send every document to the model again, or drop
// the takedowns and removals still owed, and the next save would make that for good. Of the
// owed wiki removals, a string that is no plain relative path is left out and noted.
class ManifestReader : public nlohmann::json_sax<Json> {
 public:
  // m is filled in place and must outlive the reader; text is kept only to describe where a parse
  // error happened.
  ManifestReader(Manifest& m, std::string_view text) : m_(m), text_(text) {}
  const std::string& error() const { return err_; }
  bool owedWrong() const { return owedWrong_; }

  // A null where the manifest keeps something (the whole record, a map or list of it, an
  // entry, a page name) is no empty one either: an empty entry sends its document to the model
  // again, an empty page name is a takedown of nothing.
  bool null() override {
    if (skip_ > 0) return true;
    switch (at_) {
      case At::Start: return Fail("null", "manifest");
      case At::Top:
        // A plain top-level field set to null keeps its default, unlike the maps and the owed
        // list, which fail.
        if (KeepsMap(key_) || key_ == kOwedKey) return Fail("null", key_);
        return true;
      case At::StrMap: return Fail("null", key_);
      case At::Entries: return Fail("null", "entries[" + key_ + "]");
      case At::Owed: owedWrong_ = true; return true;  // no path at all
      default: return true;
    }
  }
  bool boolean(bool) override { return Scalar("bool", nullptr, nullptr); }
  bool number_integer(number_integer_t v) override { return Scalar("number", nullptr, &v); }
  bool number_unsigned(number_unsigned_t v) override {
    // Above INT64_MAX the value cannot fit a field, so it is passed on with no number: a known
    // field then fails, and an unknown key still skips it.
    if (v > static_cast<number_unsigned_t>(INT64_MAX)) return Scalar("number", nullptr, nullptr);
    const auto i = static_cast<int64_t>(v);
    return Scalar("number", nullptr, &i);
  }
  // Floats are never taken as integers, so a size of 1.5 or 1e3 fails the load.
  bool number_float(number_float_t, const string_t&) override { return Scalar("number", nullptr, nullptr); }
  bool string(string_t& v) override { return Scalar("string", &v, nullptr); }
  bool binary(binary_t&) override { return Fail("binary", "value"); }

  bool start_object(std::size_t) override {
    // Each nested object or array inside a skipped value deepens skip_, and its end undoes that,
    // so the skip ends exactly where the unknown value closes.
    if (skip_ > 0) return ++skip_, true;
    switch (at_) {
      case At::Start: at_ = At::Top; return true;
      case At::Top:
        if (key_ == "entries") {
          // Cleared on open, so a repeated "entries" key replaces the earlier map outright instead
          // of merging with it.
          m_.entries.clear();
          at_ = At::Entries;
        } else if (key_ == "folder_card_hashes" || key_ == "pending_takedowns") {
          map_ = key_ == "pending_takedowns" ? &m_.pending_takedowns : &m_.folder_card_hashes;
          map_->clear();
          at_ = At::StrMap;
        } else if (TopField(key_).known || key_ == kOwedKey) {
          return Fail("object", key_);
        } else {
          skip_ = 1;
        }
        return true;
      case At::StrMap: return Fail("object", key_);
      case At::Entries:
        // Each entry starts from defaults: a repeated path replaces the earlier entry, and any
        // field the new one leaves out stays zero.
        entry_ = &m_.entries.insert_or_assign(key_, ManifestEntry{}).first->second;
        at_ = At::Entry;
        return true;
      case At::Entry:
        if (EntryField(key_).known) return Fail("object", key_);
        skip_ = 1;
        return true;
      case At::Owed: return Fail("object", std::string(kOwedKey) + "[]");
      default: return Fail("object", "manifest");
    }
  }
  bool end_object() override {
    if (skip_ > 0) return --skip_, true;
    // An entry's close returns to the entries map, and a map's close returns to the top level; the
    // top level's own close lands in Done.
    switch (at_) {
      case At::Entry: at_ = At::Entries; return true;
      case At::Entries: case At::StrMap: at_ = At::Top; return true;
      default: at_ = At::Done; return true;
    }
  }
  bool start_array(std::size_t) override {
    if (skip_ > 0) return ++skip_, true;
    // Among our keys only the owed list may be an array. It is cleared on open, so a repeated key
    // replaces it.
    if (at_ == At::Top && key_ == kOwedKey) {
      m_.wiki_removals_owed.clear();
      at_ = At::Owed;
      return true;
    }
    // A nested array inside the owed list is no path, so it fails the whole load.
    if (at_ == At::Owed) return Fail("array", std::string(kOwedKey) + "[]");
    // Arrays under unknown keys are skipped; under a known scalar field, one of the maps, or at
    // the very top they fail.
    if ((at_ == At::Top && !TopField(key_).known && !KeepsMap(key_)) ||
        (at_ == At::Entry && !EntryField(key_).known)) {
      skip_ = 1;
      return true;
    }
    return Fail("array", at_ == At::Start ? "manifest" : key_);
  }
  bool end_array() override {
    if (skip_ > 0) {
      --skip_;
    } else if (at_ == At::Owed) {
      at_ = At::Top;
    }
    return true;
  }
  bool key(string_t& k) override {
    // Keys inside a skipped value are not recorded, so key_ still names the skipped field when the
    // skip ends, until the next key replaces it.
    if (skip_ == 0) key_ = k;
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) override {
    // Returning false stops the parse, and Decode then reports err_.
    err_ = json::DescribeParseError(text_, position, e);
    return false;
  }

 private:
  // Start is before the first brace, Top inside the record, StrMap in one of the two string maps
  // (map_ says which), Entries in the entries map, Entry in one entry (entry_), Owed in the owed
  // list, and Done after the final close.
  enum class At { Start, Top, StrMap, Entries, Entry, Owed, Done };
  // Where a scalar goes: a string field, an integer field, or neither (unknown key).
  struct Field {
    bool known = false;
    std::string* str = nullptr;
    int64_t* num = nullptr;
  };

  // known is set only for plain scalar fields; the maps and the owed list are matched separately
  // through KeepsMap and kOwedKey.
  Field TopField(const std::string& k) {
    if (k == "folder_id") return {true, &m_.folder_id, nullptr};
    if (k == "root") return {true, &m_.root, nullptr};
    if (k == "inventory_hash") return {true, &m_.inventory_hash, nullptr};
    if (k == "inventory_fail_hash") return {true, &m_.inventory_fail_hash, nullptr};
    if (k == "inventory_next_retry") return {true, nullptr, &m_.inventory_next_retry};
    return {};
  }
  // Points into the entry being read, so scalars land directly in m_.entries.
  Field EntryField(const std::string& k) {
    ManifestEntry& e = *entry_;
    if (k == "content_hash") return {true, &e.content_hash, nullptr};
    if (k == "size") return {true, nullptr, &e.size};
    if (k == "mtime") return {true, nullptr, &e.mtime};
    if (k == "ingested_hash") return {true, &e.ingested_hash, nullptr};
    if (k == "ingested_at") return {true, nullptr, &e.ingested_at};
    if (k == "extracted_by") return {true, &e.extracted_by, nullptr};
    if (k == "fail_count") return {true, nullptr, &e.fail_count};
    if (k == "last_fail_at") return {true, nullptr, &e.last_fail_at};
    if (k == "next_retry") return {true, nullptr, &e.next_retry};
    if (k == "last_error") return {true, &e.last_error, nullptr};
    return {};
  }

  // str is moved from when it is used. num is given only for integers that fit int64, so a float
  // or an oversized number never fills a numeric field.
  bool Scalar(const char* type, std::string* str, const int64_t* num) {
    if (skip_ > 0) return true;
    Field f;
    // Where the takedown queue goes on is a hint of ours: of the wrong form it is no hint.
    if (at_ == At::Top && key_ == "takedown_next") {
      // Only a string sets takedown_next; a value of any other type is ignored, and a null keeps
      // the default through null().
      if (str != nullptr) m_.takedown_next = std::move(*str);
      return true;
    }
    if (at_ == At::Owed) {
      if (str == nullptr) return Fail(type, std::string(kOwedKey) + "[]");
      // A path that is not plain is dropped and flagged so that Decode can name the key in
      // ignored, whereas a non-string fails the load.
      if (isPlainRel(*str)) {
        m_.wiki_removals_owed.insert(std::move(*str));
      } else {
        owedWrong_ = true;
      }
      return true;
    }
    switch (at_) {
      case At::Top:
        if (KeepsMap(key_) || key_ == kOwedKey) return Fail(type, key_);
        f = TopField(key_);
        break;
      case At::Entry: f = EntryField(key_); break;
      case At::StrMap:
        if (str == nullptr) return Fail(type, key_);
        (*map_)[key_] = std::move(*str);
        return true;
      // A scalar sitting directly under entries, where an object per path belongs, fails with that
      // path in the message.
      case At::Entries: return Fail(type, "entries[" + key_ + "]");
      default: return Fail(type, "manifest");
    }
    // Unknown keys at the top or in an entry are skipped, whatever their scalar type.
    if (!f.known) return true;
    if (f.str != nullptr && str != nullptr) {
      *f.str = std::move(*str);
      return true;
    }
    if (f.num != nullptr && num != nullptr) {
      *f.num = *num;
      return true;
    }
    // Reached when a known field gets the wrong kind of value, for example "size": "12" or "root":
    // 3.
    return Fail(type, key_);
  }
  static bool KeepsMap(std::string_view k) {
    return k == "entries" || k == "folder_card_hashes" || k == "pending_takedowns";
  }
  bool Fail(std::string_view type, std::string_view where) {
    err_ = "cannot unmarshal " + std::string(type) + " into field " + std::string(where);
    return false;
  }

  Manifest& m_;
  At at_ = At::Start;
  std::string key_;
  // Set on entering StrMap to point at either folder_card_hashes or pending_takedowns.
  std::map<std::string, std::string>* map_ = nullptr;
  ManifestEntry* entry_ = nullptr;
  // The nesting depth inside an unknown value being skipped; zero while reading normally.
  int skip_ = 0;
  bool owedWrong_ = false;
  std::string_view text_;
  std::string err_;
};

Result<Manifest> Decode(std::string_view text) {
  Manifest m;
  ManifestReader reader(m, text);
  // sax_parse returns false both for malformed JSON and when any handler refuses a value.
  if (!Json::sax_parse(text.begin(), text.end(), &reader)) {
    return Fail(reader.error().empty() ? std::string("invalid JSON") : reader.error());
  }
  // Set once, however many owed paths were dropped.
  if (reader.owedWrong()) m.ignored.emplace_back(kOwedKey);
  return m;
}

// std::map iterates in key order, so equal maps always encode to the same text.
void WriteStringMap(json::Writer& w, const char* key, const std::map<std::string, std::string>& m) {
  w.Key(key);
  w.BeginObject();
  for (const auto& [k, v] : m) {
    w.Key(k);
    w.String(v);
  }
  w.EndObject();
}

}  // namespace

// Written without a JSON tree: a manifest may hold 100,000 entries.
std::string EncodeManifest(const Manifest& m) {
  json::Writer w;
  w.BeginObject();
  w.Key("folder_id");
  w.String(m.folder_id);
  // The two string maps, takedown_next and the owed list are written only when non-empty, because
  // a missing key decodes to that same empty value; ignored is never written.
  if (!m.folder_card_hashes.empty()) WriteStringMap(w, "folder_card_hashes", m.folder_card_hashes);
  w.Key("root");
  w.String(m.root);
  w.Key("entries");
  w.BeginObject();
  // content_hash, size and mtime are always written; the other fields only when set, since zero
  // and empty are what decoding gives a missing key.
  for (const auto& [rel, e] : m.entries) {
    w.Key(rel);
    w.BeginObject();
    w.Key("content_hash");
    w.String(e.content_hash);
    w.Key("size");
    w.Int(e.size);
    w.Key("mtime");
    w.Int(e.mtime);
    auto str = [&](const char* k, const std::string& v) {
      if (!v.empty()) {
        w.Key(k);
        w.String(v);
      }
    };
    auto num = [&](const char* k, int64_t v) {
      if (v != 0) {
        w.Key(k);
        w.Int(v);
      }
    };
    str("ingested_hash", e.ingested_hash);
    num("ingested_at", e.ingested_at);
    str("extracted_by", e.extracted_by);
    num("fail_count", e.fail_count);
    num("last_fail_at", e.last_fail_at);
    num("next_retry", e.next_retry);
    str("last_error", e.last_error);
    w.EndObject();
  }
  w.EndObject();
  if (!m.inventory_hash.empty()) {
    w.Key("inventory_hash");
    w.String(m.inventory_hash);
  }
  if (!m.inventory_fail_hash.empty()) {
    w.Key("inventory_fail_hash");
    w.String(m.inventory_fail_hash);
  }
  if (m.inventory_next_retry != 0) {
    w.Key("inventory_next_retry");
    w.Int(m.inventory_next_retry);
  }
  if (!m.pending_takedowns.empty()) WriteStringMap(w, "pending_takedowns", m.pending_takedowns);
  if (!m.takedown_next.empty()) {
    w.Key("takedown_next");
    w.String(m.takedown_next);
  }
  if (!m.wiki_removals_owed.empty()) {
    w.Key(kOwedKey);
    w.BeginArray();
    for (const auto& rel : m.wiki_removals_owed) w.String(rel);
    w.EndArray();
  }
  w.EndObject();
  return w.Take() + "\n";
}

Result<Manifest> LoadManifest(const std::string& path, const std::string& root,
                              const random::Source& random) {
  auto text = fs::ReadFile(path);
  if (!text) {
    // Only a missing file starts over. Any other read error is returned, so a manifest that exists
    // but cannot be read is not mistaken for a new folder.
    if (!text.error().is(ErrorKind::NotExist)) return Fail(text.error());
    auto id = newUUID(random);
    if (!id) return Fail(id.error());
    Manifest m;
    m.folder_id = *id;
    m.root = root;
    // Nothing is written here; the new manifest reaches disk only when saved.
    return m;
  }
  auto m = Decode(*text);
  if (!m) return Fail(Wrap("manifest " + path + " 解析失敗（不覆寫、直接報錯）: ", m.error()));
  // A stored manifest without a folder id gets a fresh one, which is kept once the manifest is
  // saved.
  if (m->folder_id.empty()) {
    auto id = newUUID(random);
    if (!id) return Fail(id.error());
    m->folder_id = *id;
  }
  // A non-empty root from the caller replaces the stored one; an empty root keeps it.
  if (!root.empty()) m->root = root;
  return m;
}

Status Manifest::Save(const std::string& p) const {
  const std::string text = EncodeManifest(*this);
  // The parent folder is created first so that the write into it can succeed; the file is written
  // with mode 0600.
  if (auto st = fs::MkdirAll(path::Dir(p), 0755); !st) return st;
  return fs::WriteFileAtomic(p, text, 0600, kManifestTmpPrefix);
}

void Manifest::QueueTakedown(const std::string& rel, const std::string& pageName) {
  // Queuing the same path again replaces its page name, so the queue holds at most one takedown
  // per path.
  pending_takedowns[rel] = pageName;
}

void Manifest::ClearTakedown(const std::string& rel) { pending_takedowns.erase(rel); }

bool Manifest::MarkIngested(const std::string& rel, const std::string& hash, int64_t now) {
  // Passes an empty extractor, which clears any extracted_by recorded before.
  return MarkIngestedBy(rel, hash, now, "");
}

bool Manifest::MarkIngestedBy(const std::string& rel, const std::string& hash, int64_t now,
                              const std::string& extractor) {
  auto it = entries.find(rel);
  // Returns false without creating an entry when rel is unknown.
  if (it == entries.end()) return false;
  ManifestEntry& e = it->second;
  e.ingested_hash = hash;
  e.ingested_at = now;
  e.extracted_by = extractor;
  // A success wipes the failure record, so the next failure starts its backoff from 60 seconds
  // again.
  e.fail_count = 0;
  e.last_fail_at = 0;
  e.next_retry = 0;
  e.last_error.clear();
  return true;
}

bool Manifest::MarkFailed(const std::string& rel, int64_t now, const std::string& message) {
  auto it = entries.find(rel);
  if (it == entries.end()) return false;
  ManifestEntry& e = it->second;
  // Example: a third failure at now=1000 gives next_retry 1000+900=1900. From the fifth failure
  // on, the wait stays at 21600, because fail_count is clamped to 5 before the lookup.
  e.fail_count++;
  e.last_fail_at = now;
  // A blank message keeps the previous error text instead of wiping it.
  if (!utf8::IsBlank(message)) e.last_error = message;
  e.next_retry = now + retryBackoff(std::min<int64_t>(e.fail_count, 5));
  return true;
}

bool Manifest::ShouldRetry(const std::string& rel, int64_t now, bool force) const {
  auto it = entries.find(rel);
  // A path with no entry, or one that never failed, is always tried.
  if (it == entries.end()) return true;
  const ManifestEntry& e = it->second;
  if (e.fail_count == 0) return true;
  if (force) return true;
  // From the eighth failure on, only force tries again. Before that, with next_retry 1300,
  // now=1299 gives false and now=1300 gives true.
  if (e.fail_count >= kMaxAutomaticFailures) return false;
  return now >= e.next_retry;
}

int64_t retryBackoff(int64_t n) {
  // Any n below 1 also falls to the 21600 default.
  switch (n) {
    case 1: return 60;
    case 2: return 300;
    case 3: return 900;
    case 4: return 3600;
    default: return 21600;
  }
}

Result<std::string> newUUID(const random::Source& random) {
  unsigned char b[16];
  if (auto st = random(b, sizeof b); !st) return Fail(st.error());
  // Sets the version nibble to 4 and the top two bits of byte 8 to 10, as a random version-4 UUID
  // requires.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  // The 32 hex digits are then split 8-4-4-4-12.
  const std::string hex = hash::ToHex(std::string_view(reinterpret_cast<const char*>(b), 16));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

}  // namespace dovrel::collector
