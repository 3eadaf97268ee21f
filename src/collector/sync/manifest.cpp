#include "collector/sync/manifest.h"

#include <algorithm>

#include "base/fs.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/path.h"
#include "base/utf8.h"

namespace dovrel::collector {

namespace {

using json::Json;

constexpr int kMaxAutomaticFailures = 8;

Status DecodeEntry(const std::string& rel, const Json& v, ManifestEntry& e) {
  if (!v.is_object()) return Fail(json::TypeError("entries[" + rel + "]", "object", v));
  Status st;
  auto rd = [&](std::string_view key, auto& field) {
    if (st) st = json::Read(v, key, field);
  };
  rd("content_hash", e.content_hash);
  rd("size", e.size);
  rd("mtime", e.mtime);
  rd("ingested_hash", e.ingested_hash);
  rd("ingested_at", e.ingested_at);
  rd("extracted_by", e.extracted_by);
  rd("fail_count", e.fail_count);
  rd("last_fail_at", e.last_fail_at);
  rd("next_retry", e.next_retry);
  rd("last_error", e.last_error);
  return st;
}

Result<Manifest> Decode(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return Fail(v.error());
  Manifest m;
  if (v->is_null()) return m;
  if (!v->is_object()) return Fail(json::TypeError("manifest", "object", *v));
  Status st;
  auto rd = [&](std::string_view key, auto& field) {
    if (st) st = json::Read(*v, key, field);
  };
  rd("folder_id", m.folder_id);
  rd("folder_card_hashes", m.folder_card_hashes);
  rd("root", m.root);
  rd("inventory_hash", m.inventory_hash);
  rd("inventory_fail_hash", m.inventory_fail_hash);
  rd("inventory_next_retry", m.inventory_next_retry);
  rd("pending_takedowns", m.pending_takedowns);
  if (!st) return Fail(st.error());
  if (auto it = v->find("entries"); it != v->end() && !it->is_null()) {
    if (!it->is_object()) return Fail(json::TypeError("entries", "object", *it));
    for (auto e = it->begin(); e != it->end(); ++e) {
      ManifestEntry entry;
      if (e->is_null()) {
        m.entries.emplace(e.key(), entry);
        continue;
      }
      if (auto es = DecodeEntry(e.key(), *e, entry); !es) return Fail(es.error());
      m.entries.emplace(e.key(), std::move(entry));
    }
  }
  return m;
}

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
  if (!m.folder_card_hashes.empty()) WriteStringMap(w, "folder_card_hashes", m.folder_card_hashes);
  w.Key("root");
  w.String(m.root);
  w.Key("entries");
  w.BeginObject();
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
  w.EndObject();
  return w.Take() + "\n";
}

Result<Manifest> LoadManifest(const std::string& path, const std::string& root,
                              const random::Source& random) {
  auto text = fs::ReadFile(path);
  if (!text) {
    if (!text.error().is(ErrorKind::NotExist)) return Fail(text.error());
    auto id = newUUID(random);
    if (!id) return Fail(id.error());
    Manifest m;
    m.folder_id = *id;
    m.root = root;
    return m;
  }
  auto m = Decode(*text);
  if (!m) return Fail(Wrap("manifest " + path + " 解析失敗（不覆寫、直接報錯）: ", m.error()));
  if (m->folder_id.empty()) {
    auto id = newUUID(random);
    if (!id) return Fail(id.error());
    m->folder_id = *id;
  }
  if (!root.empty()) m->root = root;
  return m;
}

Status Manifest::Save(const std::string& p) const {
  const std::string text = EncodeManifest(*this);
  if (auto st = fs::MkdirAll(path::Dir(p), 0755); !st) return st;
  return fs::WriteFileAtomic(p, text, 0600, ".manifest-");
}

void Manifest::QueueTakedown(const std::string& rel, const std::string& pageName) {
  pending_takedowns[rel] = pageName;
}

void Manifest::ClearTakedown(const std::string& rel) { pending_takedowns.erase(rel); }

bool Manifest::MarkIngested(const std::string& rel, const std::string& hash, int64_t now) {
  return MarkIngestedBy(rel, hash, now, "");
}

bool Manifest::MarkIngestedBy(const std::string& rel, const std::string& hash, int64_t now,
                              const std::string& extractor) {
  auto it = entries.find(rel);
  if (it == entries.end()) return false;
  ManifestEntry& e = it->second;
  e.ingested_hash = hash;
  e.ingested_at = now;
  e.extracted_by = extractor;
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
  e.fail_count++;
  e.last_fail_at = now;
  if (!utf8::IsBlank(message)) e.last_error = message;
  e.next_retry = now + retryBackoff(std::min<int64_t>(e.fail_count, 5));
  return true;
}

bool Manifest::ShouldRetry(const std::string& rel, int64_t now, bool force) const {
  auto it = entries.find(rel);
  if (it == entries.end()) return true;
  const ManifestEntry& e = it->second;
  if (e.fail_count == 0) return true;
  if (force) return true;
  if (e.fail_count >= kMaxAutomaticFailures) return false;
  return now >= e.next_retry;
}

int64_t retryBackoff(int64_t n) {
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
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  const std::string hex = hash::ToHex(std::string_view(reinterpret_cast<const char*>(b), 16));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

}  // namespace dovrel::collector
