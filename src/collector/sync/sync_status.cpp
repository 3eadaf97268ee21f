/*
 * Writes the collector's status record to JSON and reads it back. SyncStatusJson builds ordered
 * JSON through one small helper per nested record; EncodeSyncStatus indents it, and SaveSyncStatus
 * replaces the file atomically. DecodeSyncStatus parses the text, then the Read* functions walk
 * the same keys through a Decoder, which keeps the first type error and carries on. A key written
 * on one side must be read under the same name on the other, or it is lost on the next pass. The
 * remaining functions carry state from the previous record into the current pass: the last
 * activity and each account's daily quota.
 */
#include "collector/sync/sync_status.h"

#include "collector/sync/config.h"

#include <sys/stat.h>

#include <functional>

#include "base/fs.h"
#include "base/path.h"
#include "base/utf8.h"
#include "collector/sync/leftovers.h"

namespace dovrel::collector {

using json::Json;
using json::OrderedJson;

namespace {

// Counted in code points, not bytes, so shortError never splits a multibyte character.
constexpr size_t kShortErrorRunes = 240;

// An empty string leaves the key out. On reading, a missing key leaves the field at its default
// empty string, so the value survives a round trip.
void PutOmitEmpty(OrderedJson& o, const char* key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}

OrderedJson StringList(const std::vector<std::string>& v) {
  OrderedJson a = OrderedJson::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

// Booleans and counts are always written, even when false or zero; only strings and the optional
// notice can be left out.
OrderedJson AccountJson(const AccountSyncStatus& a) {
  OrderedJson o = OrderedJson::object();
  PutOmitEmpty(o, "last_sync", a.last_sync);
  PutOmitEmpty(o, "cloud_version", a.cloud_version);
  o["cloud_check_ok"] = a.cloud_check_ok;
  o["cloud_update_known"] = a.cloud_update_known;
  o["cloud_update_stale"] = a.cloud_update_stale;
  PutOmitEmpty(o, "cloud_latest", a.cloud_latest);
  o["extracted_ok"] = a.extracted_ok;
  o["extract_failed"] = a.extract_failed;
  o["cloud_ai_ready"] = a.cloud_ai_ready;
  PutOmitEmpty(o, "cloud_ai_note", a.cloud_ai_note);
  PutOmitEmpty(o, "daily_ingested_date", a.daily_ingested_date);
  o["daily_ingested_count"] = a.daily_ingested_count;
  PutOmitEmpty(o, "quota_cooldown_until", a.quota_cooldown_until);
  if (a.quota_message) o["quota_message"] = QuotaNoticeJson(*a.quota_message);
  return o;
}

OrderedJson RetiringJson(const RetiringStatus& r) {
  OrderedJson o = OrderedJson::object();
  o["remaining"] = r.remaining;
  o["done"] = r.done;
  PutOmitEmpty(o, "last_error", r.last_error);
  return o;
}

// The excluded_dirs list is left out when empty, but excluded_dir_count is always written, so a
// reader takes the count from its own key and not from the list's length.
OrderedJson PlanJson(const FolderPlanStatus& p) {
  OrderedJson o = OrderedJson::object();
  o["mode"] = p.mode;
  o["reason"] = p.reason;
  o["excluded_files"] = p.excluded_files;
  if (!p.excluded_dirs.empty()) {
    OrderedJson a = OrderedJson::array();
    for (const auto& d : p.excluded_dirs) a.push_back({{"path", d.path}, {"reason", d.reason}});
    o["excluded_dirs"] = std::move(a);
  }
  o["excluded_dir_count"] = p.excluded_dir_count;
  if (!p.other_wiki_dirs.empty()) o["other_wiki_dirs"] = StringList(p.other_wiki_dirs);
  return o;
}

OrderedJson ProgressJson(const SyncProgress& p) {
  OrderedJson o = OrderedJson::object();
  o["total"] = p.total;
  o["done"] = p.done;
  o["pending"] = p.pending;
  o["stuck"] = p.stuck;
  o["unreadable"] = p.unreadable;
  return o;
}

// An empty group list is written as null, not as []. The reader's Find treats null as absent and
// leaves groups empty, so the round trip still holds.
OrderedJson BreakdownJson(const FailureBreakdown& b) {
  OrderedJson o = OrderedJson::object();
  o["total"] = b.total;
  if (b.groups.empty()) {
    o["groups"] = nullptr;
  } else {
    OrderedJson a = OrderedJson::array();
    for (const auto& g : b.groups) {
      OrderedJson go = OrderedJson::object();
      go["category"] = g.category;
      go["count"] = g.count;
      a.push_back(std::move(go));
    }
    o["groups"] = std::move(a);
  }
  return o;
}

// Reads what it can; remembers the first problem and keeps going, so one bad key costs
// only that key.
class Decoder {
 public:
  // Only the first failure is kept; Note drops any later one.
  std::optional<Error> error;

  template <class T>
  void Field(const Json& obj, std::string_view key, T& out) {
    // Whatever json::Read reports for this key goes to Note; the other keys are still read.
    Note(json::Read(obj, key, out));
  }

  // A nested object read by fn; missing or null leaves out unchanged.
  template <class T, class Fn>
  void Object(const Json& obj, std::string_view key, T& out, Fn fn) {
    // Null is treated like a missing key, so a null object leaves out and its defaults untouched.
    const Json* v = Find(obj, key);
    if (v == nullptr) return;
    if (!v->is_object()) return Note(Fail(json::TypeError(key, "object", *v)));
    fn(*v, out);
  }

  template <class T, class Fn>
  void List(const Json& obj, std::string_view key, std::vector<T>& out, Fn fn) {
    const Json* v = Find(obj, key);
    if (v == nullptr) return;
    if (!v->is_array()) return Note(Fail(json::TypeError(key, "array", *v)));
    std::vector<T> items;
    for (const auto& e : *v) {
      T item{};
      if (e.is_null()) {
        items.push_back(std::move(item));
        continue;
      }
      if (!e.is_object()) {
        Note(Fail(json::TypeError(key, "array of objects", *v)));
        continue;
      }
      fn(e, item);
      items.push_back(std::move(item));
    }
    out = std::move(items);
  }

  // An object of integer counts; a count of the wrong type costs only that entry.
  void Counts(const Json& obj, std::string_view key, std::map<std::string, int64_t>& out) {
    const Json* v = Find(obj, key);
    if (v == nullptr) return;
    if (!v->is_object()) return Note(Fail(json::TypeError(key, "object", *v)));
    for (auto it = v->begin(); it != v->end(); ++it) {
      int64_t n = 0;
      if (auto st = json::Read(*v, it.key(), n); !st) {
        Note(st);
      } else {
        out[it.key()] = n;
      }
    }
  }

  template <class T, class Fn>
  void Map(const Json& obj, std::string_view key, std::map<std::string, T>& out, Fn fn) {
    const Json* v = Find(obj, key);
    if (v == nullptr) return;
    if (!v->is_object()) return Note(Fail(json::TypeError(key, "object", *v)));
    for (auto it = v->begin(); it != v->end(); ++it) {
      T item{};
      if (!it->is_null()) {
        if (!it->is_object()) {
          Note(Fail(json::TypeError(it.key(), "object", *it)));
          continue;
        }
        fn(*it, item);
      }
      out[it.key()] = std::move(item);
    }
  }

 private:
  // Every reader above goes through this, so null and absent mean the same thing throughout the
  // file.
  static const Json* Find(const Json& obj, std::string_view key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
  }
  // Success is ignored here, and a failure is kept only if none was kept before.
  void Note(const Status& st) {
    if (!st && !error) error = st.error();
  }
};

void ReadNotice(Decoder& d, const Json& o, QuotaNotice& n) {
  d.Field(o, "achievement", n.achievement);
  d.Field(o, "exit_options", n.exit_options);
  d.Field(o, "guarantee", n.guarantee);
  d.Field(o, "resume_at", n.resume_at);
}

void ReadAccount(Decoder& d, const Json& o, AccountSyncStatus& a) {
  d.Field(o, "last_sync", a.last_sync);
  d.Field(o, "cloud_version", a.cloud_version);
  d.Field(o, "cloud_check_ok", a.cloud_check_ok);
  d.Field(o, "cloud_update_known", a.cloud_update_known);
  d.Field(o, "cloud_update_stale", a.cloud_update_stale);
  d.Field(o, "cloud_latest", a.cloud_latest);
  d.Field(o, "extracted_ok", a.extracted_ok);
  d.Field(o, "extract_failed", a.extract_failed);
  d.Field(o, "cloud_ai_ready", a.cloud_ai_ready);
  d.Field(o, "cloud_ai_note", a.cloud_ai_note);
  d.Field(o, "daily_ingested_date", a.daily_ingested_date);
  d.Field(o, "daily_ingested_count", a.daily_ingested_count);
  d.Field(o, "quota_cooldown_until", a.quota_cooldown_until);
  // The notice is read into a local. It is assigned only when the callback ran, which happens only
  // for an object value. So a missing, null or wrongly typed quota_message leaves a.quota_message
  // empty instead of holding a default notice.
  QuotaNotice n;
  bool present = false;
  d.Object(o, "quota_message", n, [&](const Json& v, QuotaNotice& out) {
    ReadNotice(d, v, out);
    present = true;
  });
  if (present) a.quota_message = std::move(n);
}

void ReadPlan(Decoder& d, const Json& o, FolderPlanStatus& p) {
  d.Field(o, "mode", p.mode);
  d.Field(o, "reason", p.reason);
  d.Field(o, "excluded_files", p.excluded_files);
  d.List(o, "excluded_dirs", p.excluded_dirs, [&](const Json& v, ExcludedDir& x) {
    d.Field(v, "path", x.path);
    d.Field(v, "reason", x.reason);
  });
  d.Field(o, "excluded_dir_count", p.excluded_dir_count);
  d.Field(o, "other_wiki_dirs", p.other_wiki_dirs);
}

// Mirrors SyncStatusJson key for key; unknown keys in the file are never looked up.
void ReadStatus(Decoder& d, const Json& o, SyncStatus& s) {
  d.Field(o, "last_sync", s.last_sync);
  d.Field(o, "extracted_ok", s.extracted_ok);
  d.Field(o, "extract_failed", s.extract_failed);
  d.List(o, "failures", s.failures, [&](const Json& v, ExtractFail& f) {
    d.Field(v, "path", f.path);
    d.Field(v, "error", f.error);
  });
  d.Field(o, "extractor_ok", s.extractor_ok);
  d.Field(o, "extractor_error", s.extractor_error);
  d.Field(o, "last_activity_at", s.last_activity_at);
  d.Field(o, "last_activity_ok", s.last_activity_ok);
  d.Field(o, "last_activity_failed", s.last_activity_failed);
  d.Counts(o, "last_activity_failed_by_folder", s.last_activity_failed_by_folder);
  d.Field(o, "cloud_version", s.cloud_version);
  d.Field(o, "cloud_check_ok", s.cloud_check_ok);
  d.Map(o, "account_details", s.account_details,
        [&](const Json& v, AccountSyncStatus& a) { ReadAccount(d, v, a); });
  d.Map(o, "retiring", s.retiring, [&](const Json& v, RetiringStatus& r) {
    d.Field(v, "remaining", r.remaining);
    d.Field(v, "done", r.done);
    d.Field(v, "last_error", r.last_error);
  });
  d.List(o, "skipped_docs", s.skipped_docs, [&](const Json& v, SkippedFile& f) {
    d.Field(v, "path", f.path);
    d.Field(v, "ext", f.ext);
  });
  d.Field(o, "skipped_doc_count", s.skipped_doc_count);
  d.Field(o, "skipped_other_count", s.skipped_other_count);
  d.Field(o, "skipped_other_names", s.skipped_other_names);
  d.Map(o, "folder_plans", s.folder_plans,
        [&](const Json& v, FolderPlanStatus& p) { ReadPlan(d, v, p); });
  d.Object(o, "progress", s.progress, [&](const Json& v, SyncProgress& p) {
    d.Field(v, "total", p.total);
    d.Field(v, "done", p.done);
    d.Field(v, "pending", p.pending);
    d.Field(v, "stuck", p.stuck);
    d.Field(v, "unreadable", p.unreadable);
  });
  d.Object(o, "failure_breakdown", s.failure_breakdown, [&](const Json& v, FailureBreakdown& b) {
    d.Field(v, "total", b.total);
    d.List(v, "groups", b.groups, [&](const Json& g, FailureGroup& out) {
      d.Field(g, "category", out.category);
      d.Field(g, "count", out.count);
    });
  });
}

}  // namespace

std::string StatusFilePath(std::string_view manifestPath) {
  // The status file sits beside the manifest, whatever the manifest's own file name is.
  return path::Join(path::Dir(manifestPath), "status.json");
}

std::string SyncNowSignalPath(std::string_view manifestPath) {
  return path::Join(path::Dir(manifestPath), "sync-now");
}

// Keys come out in insertion order. Object members built from std::map come out in sorted key
// order. progress and failure_breakdown are always present.
OrderedJson SyncStatusJson(const SyncStatus& s) {
  OrderedJson o = OrderedJson::object();
  PutOmitEmpty(o, "last_sync", s.last_sync);
  o["extracted_ok"] = s.extracted_ok;
  o["extract_failed"] = s.extract_failed;
  if (!s.failures.empty()) {
    OrderedJson a = OrderedJson::array();
    for (const auto& f : s.failures) a.push_back({{"path", f.path}, {"error", f.error}});
    o["failures"] = std::move(a);
  }
  o["extractor_ok"] = s.extractor_ok;
  PutOmitEmpty(o, "extractor_error", s.extractor_error);
  PutOmitEmpty(o, "last_activity_at", s.last_activity_at);
  o["last_activity_ok"] = s.last_activity_ok;
  o["last_activity_failed"] = s.last_activity_failed;
  if (!s.last_activity_failed_by_folder.empty()) {
    OrderedJson m = OrderedJson::object();
    for (const auto& [folder, n] : s.last_activity_failed_by_folder) m[folder] = n;
    o["last_activity_failed_by_folder"] = std::move(m);
  }
  PutOmitEmpty(o, "cloud_version", s.cloud_version);
  o["cloud_check_ok"] = s.cloud_check_ok;
  if (!s.account_details.empty()) {
    OrderedJson m = OrderedJson::object();
    for (const auto& [host, a] : s.account_details) m[host] = AccountJson(a);
    o["account_details"] = std::move(m);
  }
  if (!s.retiring.empty()) {
    OrderedJson m = OrderedJson::object();
    for (const auto& [folder, r] : s.retiring) m[folder] = RetiringJson(r);
    o["retiring"] = std::move(m);
  }
  if (!s.skipped_docs.empty()) {
    OrderedJson a = OrderedJson::array();
    for (const auto& f : s.skipped_docs) a.push_back({{"path", f.path}, {"ext", f.ext}});
    o["skipped_docs"] = std::move(a);
  }
  o["skipped_doc_count"] = s.skipped_doc_count;
  o["skipped_other_count"] = s.skipped_other_count;
  if (!s.skipped_other_names.empty()) o["skipped_other_names"] = StringList(s.skipped_other_names);
  if (!s.folder_plans.empty()) {
    OrderedJson m = OrderedJson::object();
    for (const auto& [folder, p] : s.folder_plans) m[folder] = PlanJson(p);
    o["folder_plans"] = std::move(m);
  }
  o["progress"] = ProgressJson(s.progress);
  o["failure_breakdown"] = BreakdownJson(s.failure_breakdown);
  return o;
}

std::string EncodeSyncStatus(const SyncStatus& s) { return json::Indent(SyncStatusJson(s)); }

Status SaveSyncStatus(const std::string& path, const SyncStatus& s) {
  // The folder must exist before the temporary file can be created next to the target.
  if (auto st = fs::MkdirAll(path::Dir(path), 0755); !st) return st;
  mode_t mode = 0644;
  // mode & 07777 keeps the permission bits and the setuid, setgid and sticky bits, and drops the
  // file-type bits. If the path is missing or not a regular file, a new file gets 0644.
  if (auto info = fs::Stat(path); info && info->isRegular()) mode = info->mode & 07777;
  return fs::WriteFileAtomic(path, EncodeSyncStatus(s), mode, kStatusTmpPrefix);
}

LoadedSyncStatus DecodeSyncStatus(std::string_view text) {
  LoadedSyncStatus out;
  auto v = json::Parse(text);
  if (!v) {
    out.error = v.error();
    return out;
  }
  // A literal null counts as an empty record with no error, like an empty file's worth of
  // defaults.
  if (v->is_null()) return out;
  if (!v->is_object()) {
    // A top-level array or scalar gives an empty record and a type error naming "status".
    out.error = json::TypeError("status", "object", *v);
    return out;
  }
  Decoder d;
  ReadStatus(d, *v, out.status);
  // The record is returned as far as it was read, together with the first error, so the caller can
  // use the good keys.
  out.error = d.error;
  return out;
}

LoadedSyncStatus LoadSyncStatus(const std::string& path) {
  auto text = fs::ReadFile(path);
  // A read failure, including a missing file, gives default values together with the error;
  // nothing is parsed.
  if (!text) return {SyncStatus{}, text.error()};
  return DecodeSyncStatus(*text);
}

// Example: 300 code points give the first 240 plus "…", 241 in all; exactly 240 come back
// unchanged.
std::string shortError(std::string_view text) {
  if (utf8::Count(text) <= kShortErrorRunes) return std::string(text);
  return std::string(utf8::Cut(text, kShortErrorRunes)) + "…";
}

void CarryForwardActivity(SyncStatus& cur, const SyncStatus& previous) {
  // A pass that extracted anything keeps its own by-folder split, which the caller filled in
  // before this call.
  if (cur.extracted_ok > 0 || cur.extract_failed > 0) {
    cur.last_activity_at = cur.last_sync;
    cur.last_activity_ok = cur.extracted_ok;
    cur.last_activity_failed = cur.extract_failed;
    return;
  }
  // A pass with zero ok and zero failed takes all four fields from previous, overwriting this
  // pass's split. An idle poll therefore does not erase the last real activity.
  cur.last_activity_at = previous.last_activity_at;
  cur.last_activity_ok = previous.last_activity_ok;
  cur.last_activity_failed = previous.last_activity_failed;
  cur.last_activity_failed_by_folder = previous.last_activity_failed_by_folder;
}

// An account with no entry in the previous record starts from a default quotaState. Otherwise the
// stored date, count and cool-down text are handed to quotaState::resume with now.
quotaState ResumeQuota(const SyncStatus& previous, const std::string& host, int64_t now) {
  auto it = previous.account_details.find(host);
  if (it == previous.account_details.end()) return quotaState{};
  const AccountSyncStatus& a = it->second;
  return quotaState::resume(now, a.daily_ingested_date, a.daily_ingested_count,
                            a.quota_cooldown_until);
}

// The date and count are written on every call. The cool-down end and notice are written only
// while in cool-down; otherwise they stay as acct already held them.
bool StoreQuota(AccountSyncStatus& acct, const quotaState& q, int64_t now) {
  acct.daily_ingested_date = todayUTC(now);
  acct.daily_ingested_count = q.dailyCount;
  if (!q.inCooldown(now)) return false;
  // The dereference requires cooldownEnd to hold a value whenever inCooldown(now) is true.
  acct.quota_cooldown_until = q.cooldownEnd->RFC3339();
  acct.quota_message = q.noticeNow(now);
  return true;
}

// All four keys are always written, unlike the account's strings, which are left out when empty.
json::OrderedJson QuotaNoticeJson(const QuotaNotice& n) {
  json::OrderedJson o = json::OrderedJson::object();
  o["achievement"] = n.achievement;
  o["exit_options"] = n.exit_options;
  o["guarantee"] = n.guarantee;
  o["resume_at"] = n.resume_at;
  return o;
}

}  // namespace dovrel::collector
