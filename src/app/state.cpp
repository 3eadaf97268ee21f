/*
 * Builds the record the page renders from config.json, the collector's status.json and the
 * engine's live status, and writes that record as JSON. loadSyncStatus and decodeSyncStatus turn
 * status.json into a syncStatus; an unreadable or invalid file gives the empty one.
 * describeStatus, buildSteps, buildSkipped, buildProgress, pickQuotaNotice and buildAccounts each
 * derive one part of UIState from that status, and ToJson writes the finished record.
 * dropUnwatchedFailures lowers the status's failure count in place, and pruneFinishedRetirements
 * edits the configuration and reports whether it changed anything.
 */
#include "app/state.h"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/path.h"
#include "base/timeutil.h"
#include "base/utf8.h"
#include "collector/sync/config.h"

namespace dovrel::app {

namespace {

// Joins the sub-line parts in describeStatus; buildSteps also strips it from the front of the
// upload text when no success count comes before it.
constexpr std::string_view kSep = " · ";
// What the collector lists at most in status.json.
constexpr size_t kSkippedDocsShown = 20;
// Caps the names listed for non-document files; it is used only in buildSkipped's branch with no
// skipped documents.
constexpr size_t kSkippedOtherShown = 5;

// "15:04" in the local zone, or nothing when the text is not an RFC 3339 time.
std::optional<std::string> LocalClock(std::string_view rfc3339) {
  // The offset is taken at the parsed instant itself, so a time on the other side of a
  // daylight-saving change is shown in the offset it had then.
  auto t = timeutil::ParseRFC3339(rfc3339);
  if (!t) return std::nullopt;
  return timeutil::FormatAt(*t, timeutil::LocalOffset(*t), "%H:%M");
}

void Str(json::Writer& w, std::string_view key, std::string_view v) {
  w.Key(key);
  w.String(v);
}
void StrOmitEmpty(json::Writer& w, std::string_view key, std::string_view v) {
  if (!v.empty()) Str(w, key, v);
}
void Int(json::Writer& w, std::string_view key, int64_t v) {
  w.Key(key);
  w.Int(v);
}
void Bool(json::Writer& w, std::string_view key, bool v) {
  w.Key(key);
  w.Bool(v);
}
void StrList(json::Writer& w, std::string_view key, const std::vector<std::string>& v) {
  w.Key(key);
  // An empty list is written as null, never as [], like every other list in ToJson.
  if (v.empty()) return w.Null();
  w.BeginArray();
  for (const auto& s : v) w.String(s);
  w.EndArray();
}

}  // namespace

// Keys come out in a fixed order. A folder's retiring, retireRemaining and retireError, a step's
// meta, and an account's cloudVerMine, cloudVerLatest and email are left out at their defaults, so
// the page must read a missing key as false, 0 or empty.
std::string ToJson(const UIState& s) {
  json::Writer w(0);
  w.BeginObject();
  Str(w, "version", s.version);
  Str(w, "statusBig", s.statusBig);
  Str(w, "statusSub", s.statusSub);
  Bool(w, "syncing", s.syncing);
  w.Key("accounts");
  if (s.accounts.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& a : s.accounts) {
      w.BeginObject();
      Str(w, "name", a.name);
      Str(w, "host", a.host);
      w.Key("folders");
      if (a.folders.empty()) {
        w.Null();
      } else {
        w.BeginArray();
        for (const auto& f : a.folders) {
          w.BeginObject();
          Str(w, "path", f.path);
          Int(w, "accIdx", f.accIdx);
          if (f.retiring) Bool(w, "retiring", true);
          // A retiring folder with zero remaining carries no count at all, the same as a folder
          // that is not retiring.
          if (f.retireRemaining != 0) Int(w, "retireRemaining", f.retireRemaining);
          StrOmitEmpty(w, "retireError", f.retireError);
          w.EndObject();
        }
        w.EndArray();
      }
      Bool(w, "cloudVerKnown", a.cloudVerKnown);
      Bool(w, "cloudVerStale", a.cloudVerStale);
      StrOmitEmpty(w, "cloudVerMine", a.cloudVerMine);
      StrOmitEmpty(w, "cloudVerLatest", a.cloudVerLatest);
      StrOmitEmpty(w, "email", a.email);
      w.EndObject();
    }
    w.EndArray();
  }
  Str(w, "engine", s.engine);
  Str(w, "geminiKey", s.geminiKey);
  w.Key("steps");
  if (s.steps.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& st : s.steps) {
      w.BeginObject();
      Str(w, "title", st.title);
      StrOmitEmpty(w, "meta", st.meta);
      Str(w, "state", st.state);
      w.EndObject();
    }
    w.EndArray();
  }
  w.Key("skipped");
  if (!s.skipped) {
    w.Null();
  } else {
    w.BeginObject();
    Str(w, "title", s.skipped->title);
    Str(w, "note", s.skipped->note);
    StrList(w, "files", s.skipped->files);
    Int(w, "more", s.skipped->more);
    Str(w, "other", s.skipped->other);
    w.EndObject();
  }
  Bool(w, "engineTrouble", s.engineTrouble);
  w.Key("progress");
  w.BeginObject();
  Int(w, "total", s.progress.total);
  Int(w, "done", s.progress.done);
  Int(w, "pending", s.progress.pending);
  Int(w, "cantSync", s.progress.cantSync);
  w.Key("groups");
  if (s.progress.groups.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& g : s.progress.groups) {
      w.BeginObject();
      Str(w, "category", g.category);
      Int(w, "count", g.count);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  Str(w, "logFolder", s.logFolder);
  w.Key("quota");
  if (!s.quota) {
    w.Null();
  } else {
    // The quota record is written in the collector's own JSON form and embedded as one value, so
    // its keys follow the collector's.
    w.Value(json::Json(collector::QuotaNoticeJson(*s.quota)));
  }
  w.Key("configRefused");
  if (!s.configRefused) {
    w.Null();
  } else {
    w.BeginObject();
    Str(w, "text", s.configRefused->text);
    Str(w, "file", s.configRefused->file);
    w.EndObject();
  }
  w.EndObject();
  return w.Take();
}

syncStatus decodeSyncStatus(std::string_view text) {
  std::string holder;
  // Invalid UTF-8 is sanitized before decoding; holder owns the new bytes and must outlive text,
  // which then views into it.
  if (!utf8::Valid(text)) {
    holder = utf8::Sanitize(text);
    text = holder;
  }
  auto loaded = collector::DecodeSyncStatus(text);
  // Any decode error gives the whole empty status, never a partly filled one.
  if (loaded.error) return syncStatus{};
  return std::move(loaded.status);
}

syncStatus loadSyncStatus(const Paths& paths) {
  auto text = fs::ReadFile(paths.statusPath());
  if (!text) return syncStatus{};
  return decodeSyncStatus(*text);
}

StatusTexts describeStatus(const EngineStatus& engine, bool connected, const syncStatus& st) {
  const EngineFailure failure = collectorFailure(engine);
  // The cases are tried in order and the first that matches wins: crash loop, engine not alive,
  // syncing, extractor error, then the idle summary.
  if (failure.crashLooping) {
    std::string sub = fmt::format("已自動重試 {} 次都失敗，所以重新開啟也沒有用。", failure.exitsInARow);
    sub += failure.lastError.empty() ? "詳細訊息請看記錄檔 app.log。" : "原因：" + failure.lastError;
    return {false, "同步引擎一直啟動失敗", sub};
  }
  if (!collectorAlive(engine)) {
    std::string sub;
    if (!failure.lastError.empty()) {
      sub = fmt::format("原因：{}（已重試 {} 次）", failure.lastError, failure.restarts);
    } else if (!connected) {
      sub = "還沒連上知識庫 ⇒ 按「新增知識庫帳號」就會開始";
    } else {
      sub = "正在啟動同步引擎，請稍候…";
    }
    return {false, "同步引擎沒有在跑", sub};
  }
  if (collectorSyncing(engine)) {
    return {true, "同步中… 正在讀檔並整理成知識卡", "請稍候，完成後會顯示整理了幾份"};
  }
  // An extractor error is shown only while extractor_ok is false.
  if (!st.extractor_error.empty() && !st.extractor_ok) {
    return {false, "需要你處理一下", "⚠ " + st.extractor_error};
  }
  std::vector<std::string> parts;
  // Example: last_sync at 15:04, three files done at 15:10 and one failed gives "上次檢查 15:04 ·
  // 15:10 已整理 3 份 · ⚠ 1 份失敗".
  if (auto t = LocalClock(st.last_sync)) parts.push_back("上次檢查 " + *t);
  if (st.last_activity_ok > 0) {
    auto t = LocalClock(st.last_activity_at);
    // When the activity time does not parse, the count is shown with no time in front of it.
    parts.push_back(fmt::format("{}已整理 {} 份", t ? *t + " " : "", st.last_activity_ok));
  }
  if (st.last_activity_failed > 0) {
    parts.push_back(fmt::format("⚠ {} 份失敗", st.last_activity_failed));
  }
  std::string sub;
  for (const auto& p : parts) {
    if (!sub.empty()) sub += kSep;
    sub += p;
  }
  // This fallback is used only when last_sync does not parse and there is no success or failure
  // count.
  if (sub.empty()) sub = "還沒有同步紀錄";
  return {false, "看守中 · 資料夾有變動就會自動整理", sub};
}

StatusTexts describeRefusedConfig(const Error& refusal) {
  return {false, "設定檔 config.json 讀不了，同步停著", refusal.text()};
}

std::vector<Step> buildSteps(bool syncing, const syncStatus& st) {
  // The first step is always done. While syncing, the steps after it are done, now and not
  // started.
  std::vector<Step> steps{{"看守資料夾", "有變動就自動開始", "done"}};
  if (syncing) {
    steps.push_back({"發現變化", "", "done"});
    steps.push_back({"用 AI 整理成知識卡", "進行中", "now"});
    steps.push_back({"上傳到你的知識庫", "", ""});
    return steps;
  }
  // Any success or failure marks all three later steps done; with neither, they stay unmarked.
  const bool active = st.last_activity_ok > 0 || st.last_activity_failed > 0;
  const std::string a = active ? "done" : "";
  std::string found = "等待中";
  if (active) {
    auto t = LocalClock(st.last_activity_at);
    found = t ? "上次 " + *t : "已處理";
  }
  std::string upload = st.last_activity_ok > 0 ? fmt::format("上次 {} 份", st.last_activity_ok) : "";
  if (st.last_activity_failed > 0) {
    // Example: 0 successes and 2 failures first formats as " · ⚠ 2 份失敗"; the leading separator is
    // then erased, leaving "⚠ 2 份失敗". With 3 successes the text is "上次 3 份 · ⚠ 2 份失敗".
    upload = fmt::format("{} · ⚠ {} 份失敗", upload, st.last_activity_failed);
    if (upload.starts_with(kSep)) upload.erase(0, kSep.size());
  }
  steps.push_back({"發現變化", found, a});
  steps.push_back({"用 AI 整理成知識卡", "", a});
  steps.push_back({"上傳到你的知識庫", upload, a});
  return steps;
}

std::string extLabel(std::string_view ext) {
  // Only the lookup is lowercased. ".DOC" gives "舊版 Word", but an unknown ".XYZ" keeps its case
  // and becomes "XYZ".
  const std::string e = utf8::AsciiLower(ext);
  static const std::pair<std::string_view, std::string_view> kLabels[] = {
      {".odt", "OpenDocument"}, {".ods", "OpenDocument"}, {".odp", "OpenDocument"},
      {".key", "Keynote"},      {".xls", "舊版 Excel"},   {".doc", "舊版 Word"},
      {".ppt", "舊版 PowerPoint"}, {".eml", "郵件檔"},  {".msg", "郵件檔"},
      {".rtf", "RTF"},          {".wpd", "WordPerfect"}, {".epub", "EPUB"},
      {".pages", "Pages"},      {".numbers", "Numbers"},
  };
  for (const auto& [k, label] : kLabels) {
    if (e == k) return std::string(label);
  }
  if (ext.starts_with('.')) ext.remove_prefix(1);
  return std::string(ext);
}

std::optional<UISkipped> buildSkipped(const syncStatus& st) {
  // Counts below zero come from no collector; they count as none.
  const int64_t docCount = std::max<int64_t>(st.skipped_doc_count, 0);
  const int64_t otherCount = std::max<int64_t>(st.skipped_other_count, 0);
  if (docCount == 0 && otherCount == 0) return std::nullopt;
  UISkipped s;
  // The card lists no more than the collector ever writes; a longer list would travel to
  // the page with every state answer.
  for (const auto& d : st.skipped_docs) {
    // Entries after the twentieth are never listed; they count toward more.
    if (s.files.size() == kSkippedDocsShown) break;
    s.files.push_back(fmt::format("{}（{}）", path::Base(d.path), extLabel(d.ext)));
  }
  const auto listed = static_cast<int64_t>(s.files.size());
  // Example: 25 skipped documents with 20 listed gives more = 5. A count larger than the list
  // status.json holds also ends up in more.
  if (docCount > listed) s.more = docCount - listed;
  // Documents take precedence. Non-document files then appear only as a count in the other
  // sentence, with no names.
  if (docCount > 0) {
    s.title = fmt::format("有 {} 個檔案現在還讀不了", docCount);
    s.note =
        "這些格式我們還沒支援，所以沒有進你的知識庫。等支援了會自動補上，你不用重丟。"
        "急著要的話，先用原本的軟體另存成 PDF 或 Word（.docx）放進同一個資料夾就行。";
    if (otherCount > 0) {
      s.other = fmt::format("另外有 {} 個不是文件的檔案（圖片、影片、壓縮檔之類）也沒有處理。",
                            otherCount);
    }
    return s;
  }
  s.title = fmt::format("有 {} 個檔案沒有被整理", otherCount);
  s.note = "看起來不是文件（圖片、影片、壓縮檔之類），所以跳過了。這是正常的，你不用做什麼。";
  // Example: 8 other files with 3 names in status.json lists the 3 names and sets more = 5.
  const size_t names = std::min(st.skipped_other_names.size(), kSkippedOtherShown);
  s.files.insert(s.files.end(), st.skipped_other_names.begin(),
                 st.skipped_other_names.begin() + static_cast<std::ptrdiff_t>(names));
  if (otherCount > static_cast<int64_t>(names)) s.more = otherCount - static_cast<int64_t>(names);
  return s;
}

UIProgress buildProgress(const syncStatus& st) {
  UIProgress p;
  p.total = st.progress.total;
  p.done = st.progress.done;
  p.pending = st.progress.pending;
  // The counts are read from a file: their sum may lie past the range.
  if (__builtin_add_overflow(st.progress.stuck, st.progress.unreadable, &p.cantSync)) {
    // Signed addition overflows only when both operands share a sign, so the sign of stuck tells
    // which end to clamp to.
    p.cantSync = st.progress.stuck < 0 ? INT64_MIN : INT64_MAX;
  }
  for (const auto& g : st.failure_breakdown.groups) {
    // At most one group per known category is kept, in the order status.json gives them.
    if (p.groups.size() == collector::failureCategoryOrder.size()) break;  // one per category
    p.groups.push_back({g.category, g.count});
  }
  return p;
}

std::optional<collector::QuotaNotice> pickQuotaNotice(const syncStatus& st, int64_t now) {
  const collector::QuotaNotice* best = nullptr;
  int64_t bestAt = 0;
  for (const auto& [host, acct] : st.account_details) {  // the map is in host order
    if (!acct.quota_message) continue;
    auto at = timeutil::ParseRFC3339(acct.quota_message->resume_at);
    // A notice is skipped when its resume time does not parse or is not after now.
    if (!at || *at <= now) continue;
    // best points into st; the notice is copied out when returned, so the result does not depend
    // on st staying alive.
    if (!best || *at < bestAt) best = &*acct.quota_message, bestAt = *at;
  }
  if (!best) return std::nullopt;
  return *best;
}

std::string shortHost(std::string_view url) {
  if (url.starts_with("https://")) url.remove_prefix(8);
  if (url.starts_with("http://")) url.remove_prefix(7);
  return std::string(url.substr(0, url.find('/')));
}

std::string accountName(const accountCfg& a) {
  // The instance name comes first, then the email, then the short host; blank values fall through
  // to the next.
  if (auto n = utf8::TrimSpace(a.InstanceName); !n.empty()) return std::string(n);
  if (auto e = utf8::TrimSpace(a.Email); !e.empty()) return std::string(e);
  return shortHost(a.CypherURL);
}

const collector::RetiringStatus* retiringEntry(const syncStatus& st, const std::string& folder) {
  if (st.retiring.empty()) return nullptr;
  auto it = st.retiring.find(folder);
  // The exact text is tried first, then the "~"-expanded form under which the collector files it.
  if (it == st.retiring.end()) it = st.retiring.find(collector::expandHome(folder));
  return it == st.retiring.end() ? nullptr : &it->second;
}

namespace {

// The configuration watches folder, named as the collector names it: with "~" expanded.
bool Watches(const directConfig& cfg, const std::string& folder) {
  // Either the folder as configured or its expanded form may equal the collector's name for it.
  auto is = [&](const std::string& f) { return f == folder || collector::expandHome(f) == folder; };
  if (std::ranges::any_of(cfg.WatchFolders, is)) return true;
  for (const auto& a : cfg.Accounts) {
    if (std::ranges::any_of(a.WatchFolders, is)) return true;
  }
  // The one-folder form the collector still reads.
  auto legacy = cfg.raw.find("watch_folder");
  // The legacy key counts only when it holds a string; any other JSON type is ignored.
  return legacy != cfg.raw.end() && legacy->is_string() && is(legacy->get<std::string>());
}

}  // namespace

void dropUnwatchedFailures(syncStatus& st, const directConfig& cfg) {
  for (const auto& [folder, n] : st.last_activity_failed_by_folder) {
    // Example: 3 failures in total and 5 filed under an unwatched folder leaves 0, not a negative
    // count.
    if (n <= 0 || Watches(cfg, folder)) continue;
    // The counts are read from a file: they may add up to more than the total.
    st.last_activity_failed = n >= st.last_activity_failed ? 0 : st.last_activity_failed - n;
  }
}

bool pruneFinishedRetirements(directConfig& cfg, const syncStatus& st) {
  // With nothing retiring, the configuration is left untouched and false is returned.
  if (st.retiring.empty()) return false;
  bool changed = false;
  for (auto& a : cfg.Accounts) {
    std::erase_if(a.RetiringFolders, [&](const std::string& f) {
      const collector::RetiringStatus* r = retiringEntry(st, f);
      // A folder is dropped only when it has an entry in status.json that is marked done; changed
      // collects the result across all accounts.
      const bool done = r != nullptr && r->done;
      changed |= done;
      return done;
    });
  }
  return changed;
}

std::vector<UIAccount> buildAccounts(const directConfig& cfg, const syncStatus& st) {
  std::vector<UIAccount> out;
  out.reserve(cfg.Accounts.size());
  // accIdx is the account's index in cfg.Accounts. Watched folders are listed before retiring
  // ones.
  for (size_t i = 0; i < cfg.Accounts.size(); ++i) {
    const accountCfg& a = cfg.Accounts[i];
    UIAccount u;
    u.name = accountName(a);
    u.host = shortHost(a.CypherURL);
    u.email = a.Email;
    for (const auto& f : a.WatchFolders) {
      UIFolder uf;
      uf.path = f;
      uf.accIdx = static_cast<int64_t>(i);
      u.folders.push_back(std::move(uf));
    }
    for (const auto& f : a.RetiringFolders) {
      UIFolder uf;
      uf.path = f;
      uf.accIdx = static_cast<int64_t>(i);
      uf.retiring = true;
      // A retiring folder with no status entry shows zero remaining and no error.
      if (const collector::RetiringStatus* r = retiringEntry(st, f)) {
        uf.retireRemaining = r->remaining;
        uf.retireError = r->last_error;
      }
      u.folders.push_back(std::move(uf));
    }
    // Cloud details are keyed by the short host, so accounts on the same host share them; with no
    // entry the defaults stay.
    if (auto it = st.account_details.find(u.host); it != st.account_details.end()) {
      u.cloudVerKnown = it->second.cloud_update_known;
      u.cloudVerStale = it->second.cloud_update_stale;
      u.cloudVerMine = it->second.cloud_version;
      u.cloudVerLatest = it->second.cloud_latest;
    }
    out.push_back(std::move(u));
  }
  return out;
}

}  // namespace dovrel::app
