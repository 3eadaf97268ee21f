/*
 * Builds the diagnostics file a user exports. buildDiagnosticsPayload loads the sync status and
 * the configuration, reads the engine's state, cuts local paths out of the engine's texts and
 * masks known secrets in them, then asks each account's worker for its own diagnostics object and
 * masks secrets in that too. mergeDiagnostics assembles all of it into one ordered record, and
 * ExportDiagnostics writes the indented text wherever the save dialog points. redactLocalPaths
 * scans text once, and only where the previous character was a boundary does it look for an
 * address or a path.
 */
#include "app/diagnostics.h"

#include <fmt/format.h>

#include "app/app.h"
#include "base/fs.h"
#include "base/http.h"
#include "base/redact.h"
#include "base/timeutil.h"
#include "base/utf8.h"

namespace dovrel::app {

namespace {

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length of an absolute-path prefix at s's start: 1 for "/", 3 for "C:\" or "C:/", else 0.
size_t absPathPrefixLen(std::string_view s) {
  if (s.starts_with('/')) return 1;
  // Only an ASCII letter counts as a drive, and the third character must be a slash: "C:\x" gives
  // 3, while "C:x" gives 0.
  if (s.size() >= 3 && IsAsciiLetter(s[0]) && s[1] == ':' && (s[2] == '\\' || s[2] == '/')) {
    return 3;
  }
  return 0;
}

// Index of the first character at or after i that the predicate calls a boundary.
template <class Pred>
size_t SpanEnd(std::string_view s, size_t i, Pred boundary) {
  // Each step moves i past what Decode consumed, so the returned index is the start of the first
  // boundary character, or the text's end when there is none.
  while (i < s.size()) {
    size_t next = i;
    if (boundary(utf8::Decode(s, next))) return i;
    i = next;
  }
  return i;
}

constexpr size_t kCloudReplyCap = 1024 * 1024;
constexpr auto kCloudTimeout = std::chrono::seconds(15);

}  // namespace

Result<json::Json> fetchCloudDiagnostics(std::string_view cypherURL, std::string_view apiKey,
                                         const NetOptions& net) {
  std::string_view base = utf8::TrimSpace(cypherURL);
  if (base.empty()) return Fail("這個帳號還沒設定知識庫網址");
  if (utf8::IsBlank(apiKey)) return Fail("這個帳號還沒有連線金鑰");
  if (base.ends_with('/')) base.remove_suffix(1);
  http::Request req;
  req.url = std::string(base) + "/portal/daemon/diagnostics";
  // Checked before the key is put in a header, so a refused address never receives it.
  if (auto s = secretSafeURL(req.url); !s) return Fail(s.error());
  req.headers = {{"X-Dovrel-API-Key", std::string(apiKey)}};
  // The shorter of the two wins: a 5 s network timeout stays 5 s, while a 60 s one is cut to 15 s.
  req.timeout = std::min<std::chrono::milliseconds>(kCloudTimeout, net.timeout);
  req.maxBody = kCloudReplyCap;
  req.partialBodyOk = true;
  req.caFile = net.caFile;
  auto resp = http::Do(req);
  if (!resp) return Fail(Wrap("連不上你的知識庫：", resp.error()));
  // A 404 means the worker has no diagnostics route. It is told apart from other failures so the
  // message can point to an update.
  if (resp->status == 404) {
    return Fail("你的知識庫還是舊版（沒有雲端診斷功能）⇒ 請到 portal 按「立即更新」重裝一次");
  }
  // Only the key is masked here; the payload builder masks the wider secret list in whatever error
  // comes back.
  const std::vector<std::string> secrets{std::string(apiKey)};
  if (resp->status >= 200 && resp->status <= 299) {
    auto v = json::Parse(resp->body);
    // The parser's message may quote the text it stopped at.
    if (!v) return Fail("雲端回應解析失敗：" + redact::Mask(v.error().text(), secrets));
    if (!v->is_object()) return Fail(fmt::format("雲端回應解析失敗：expected an object, got {}", v->type_name()));
    return std::move(*v);
  }
  return Fail(fmt::format("雲端診斷查詢失敗（HTTP {}）：{}", resp->status,
                          redact::Quote(resp->body, 300, secrets)));
}

namespace {

constexpr int kMaxCloudDepth = 100;

// Masks every secret in the worker's object, in its texts and in its keys. False when the
// object nests deeper than kMaxCloudDepth: a diagnostics object never needs that, and the
// file is written by walking the tree.
bool MaskCloud(json::Json& v, const std::vector<std::string>& secrets, int depth = 1) {
  // The top object is depth 1, so a value at depth 101 fails the whole walk.
  if (depth > kMaxCloudDepth) return false;
  if (v.is_string()) {
    v = redact::Mask(v.get_ref<const std::string&>(), secrets);
  } else if (v.is_array()) {
    for (auto& e : v) {
      if (!MaskCloud(e, secrets, depth + 1)) return false;
    }
  } else if (v.is_object()) {
    // Keys cannot be renamed in place, so a fresh object is filled with masked keys and the
    // original's values moved over.
    json::Json masked = json::Json::object();
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!MaskCloud(it.value(), secrets, depth + 1)) return false;
      masked[redact::Mask(it.key(), secrets)] = std::move(it.value());
    }
    v = std::move(masked);
  }
  return true;
}

}  // namespace

json::OrderedJson mergeDiagnostics(const std::optional<UISkipped>& skipped,
                                   const std::string& version, const UpdateInfo& update,
                                   const engineDiagnostics& engine, const syncStatus& status,
                                   const std::vector<accountDiagnostics>& accounts,
                                   int64_t unixNow) {
  using json::OrderedJson;
  // OrderedJson keeps insertion order, so the order of these assignments is the order of keys in
  // the file.
  OrderedJson e = OrderedJson::object();
  e["alive"] = engine.alive;
  e["syncing"] = engine.syncing;
  e["crash_looping"] = engine.crash_looping;
  e["restarts"] = engine.restarts;
  if (!engine.last_error.empty()) e["last_error"] = engine.last_error;
  e["headline"] = engine.headline;
  if (!engine.detail.empty()) e["detail"] = engine.detail;
  if (!status.last_sync.empty()) e["last_sync"] = status.last_sync;
  if (!status.last_activity_at.empty()) e["last_activity_at"] = status.last_activity_at;
  // Written only when last_sync parses: a sync 100 s before unixNow gives 100.
  if (auto t = timeutil::ParseRFC3339(status.last_sync); !status.last_sync.empty() && t) {
    e["seconds_since_last_sync"] = unixNow - *t;
  }

  OrderedJson local = OrderedJson::object();
  local["daemon_version"] = version;
  local["update_check"] = ToJson(update);
  local["engine"] = std::move(e);
  const auto& p = status.progress;
  local["progress"] = OrderedJson{{"total", p.total}, {"done", p.done}, {"pending", p.pending},
                                  {"stuck", p.stuck}, {"unreadable", p.unreadable}};
  OrderedJson groups = OrderedJson::array();
  for (const auto& g : status.failure_breakdown.groups) {
    groups.push_back(OrderedJson{{"category", g.category}, {"count", g.count}});
  }
  local["failure_breakdown"] =
      OrderedJson{{"total", status.failure_breakdown.total}, {"groups", std::move(groups)}};
  // Each of the two skipped keys appears only when it has something to report.
  if (skipped && !skipped->files.empty()) local["skipped_sample"] = skipped->files;
  if (skipped && skipped->more != 0) local["skipped_more"] = skipped->more;

  OrderedJson accs = OrderedJson::array();
  for (const auto& a : accounts) {
    OrderedJson o = OrderedJson::object();
    o["instance_name"] = a.instance_name;
    o["host"] = a.host;
    // The worker's object goes in as it was decoded.
    if (a.cloud) o["cloud"] = OrderedJson::parse(json::Compact(*a.cloud));
    if (!a.cloud_error.empty()) o["cloud_error"] = a.cloud_error;
    accs.push_back(std::move(o));
  }
  OrderedJson out = OrderedJson::object();
  out["generated_at"] = timeutil::RFC3339UTC(unixNow);
  out["local"] = std::move(local);
  out["accounts"] = std::move(accs);
  return out;
}

json::OrderedJson App::buildDiagnosticsPayload() {
  syncStatus status = loadSyncStatus(paths());
  const std::optional<UISkipped> skipped = buildSkipped(status);
  const UpdateInfo update = CheckUpdate();
  const LoadedCfg loaded = LoadConfig();  // an unreadable file gives no accounts
  // The status is trimmed against the configuration before describeStatus or mergeDiagnostics sees
  // it.
  dropUnwatchedFailures(status, loaded.cfg);
  // An unreadable configuration counts as not connected, even though it fills no accounts anyway.
  const bool connected = !loaded.error && !loaded.cfg.Accounts.empty();
  const StatusTexts texts = describeStatus(engineStatus(), connected, status);

  engineDiagnostics eng;
  eng.alive = collectorAlive(engineStatus());
  eng.syncing = collectorSyncing(engineStatus());
  const EngineFailure failure = collectorFailure(engineStatus());
  eng.restarts = failure.restarts;
  eng.crash_looping = failure.crashLooping;
  // The engine's texts hold what its child printed and what status.json says: both come
  // from another process, and the file goes to someone else.
  eng.last_error = MaskSecrets(
      redactLocalPaths(engineLastErrorFor(eng.alive, eng.crash_looping, failure.lastError)));
  eng.headline = MaskSecrets(redactLocalPaths(texts.headline));
  eng.detail = MaskSecrets(redactLocalPaths(texts.subline));

  std::vector<accountDiagnostics> accounts;
  for (const auto& a : loaded.cfg.Accounts) {
    accountDiagnostics d;
    d.instance_name = accountName(a);
    d.host = shortHost(a.CypherURL);
    // A blank API key falls back to the namespace, the value Connect also stores as the key.
    const std::string& key = utf8::IsBlank(a.APIKey) ? a.Namespace : a.APIKey;
    // opts_.cloudDiagnostics replaces the network fetch when it is set. Accounts are asked one
    // after another.
    auto cloud = opts_.cloudDiagnostics ? opts_.cloudDiagnostics(a.CypherURL, key)
                                        : fetchCloudDiagnostics(a.CypherURL, key, opts_.net);
    // The worker may echo what this computer holds for the account; none of it goes into a
    // file the user sends to someone else.
    std::vector<std::string> secrets = KnownSecrets();
    secrets.insert(secrets.end(), {key, a.APIKey, a.Namespace, a.PortalSession});
    // When MaskCloud fails the partly masked object is dropped, and only the depth message is
    // kept.
    if (cloud && MaskCloud(*cloud, secrets)) {
      d.cloud = std::move(*cloud);
    } else if (cloud) {
      d.cloud_error = fmt::format("雲端回應解析失敗：nesting deeper than {} levels", kMaxCloudDepth);
    } else {
      d.cloud_error = redact::Mask(cloud.error().text(), secrets);
    }
    accounts.push_back(std::move(d));
  }
  return mergeDiagnostics(skipped, opts_.version, update, eng, status, accounts, nowUnix());
}

Result<std::string> App::ExportDiagnostics() {
  // The payload, including every cloud fetch, is built before the dialog is checked or shown.
  const std::string text = json::Indent(buildDiagnosticsPayload());
  SaveDialog* dialog = opts_.saveDialog;
  if (dialog == nullptr) return Fail("這個視窗沒有存檔的對話框");
  // "2006-01-02-15-04-05" in local time.
  std::string stamp = timeutil::RFC3339Local(nowUnix()).substr(0, 19);
  for (char& c : stamp) {
    if (c == 'T' || c == ':') c = '-';
  }
  auto chosen = dialog->SaveFile("匯出診斷檔", fmt::format("dovrel-diagnostics-{}.json", stamp));
  if (!chosen) return Fail(chosen.error());
  // An empty choice is a cancelled dialog: an empty path comes back with no error, and nothing is
  // written.
  if (chosen->empty()) return std::string();
  if (auto s = fs::WriteFile(*chosen, text, 0644); !s) return Fail(s.error());
  return *chosen;
}

// ":" is not a boundary here, so "https:" does not end an address span.
bool isURLBoundary(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\r': case ' ': case '"': case '\'': case '(': case ')':
    case ',': case ';': case '<': case '>':
    case 0x2192: case 0x3001: case 0xFF08: case 0xFF09: case 0xFF0C: case 0xFF1B:
      return true;
    default:
      return false;
  }
}

// The ":" ends a path before a suffix such as a line number: "/a/f.txt:3" stops at ":".
bool isPathBoundary(char32_t c) { return c == ':' || isURLBoundary(c); }

// "/a/docs/" gives "docs", "C:\" gives "C:", and "/" trims to nothing, giving the fallback text.
std::string lastPathSegment(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  const size_t cut = path.find_last_of("/\\");
  if (cut != std::string_view::npos) path.remove_prefix(cut + 1);
  if (path.empty()) return "本機路徑";
  return std::string(path);
}

std::string redactLocalPaths(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool afterBoundary = true;  // the start of the text counts as one
  size_t i = 0;
  while (i < text.size()) {
    const std::string_view rest = text.substr(i);
    if (afterBoundary) {
      // Addresses are copied whole first; otherwise the "//host/…" after the ":" boundary would be
      // taken as an absolute path and cut.
      if (rest.starts_with("http://") || rest.starts_with("https://")) {
        const size_t end = SpanEnd(text, i, isURLBoundary);
        out.append(text.substr(i, end - i));
        i = end;
        afterBoundary = false;
        continue;
      }
      if (const size_t prefix = absPathPrefixLen(rest); prefix > 0) {
        // The span starts after the prefix so the ":" of "C:\" does not end it at once. For
        // example, "open /var/log/x.log: denied" becomes "open …/x.log: denied".
        const size_t end = SpanEnd(text, i + prefix, isPathBoundary);
        out += "…/";
        out += lastPathSegment(text.substr(i, end - i));
        i = end;
        afterBoundary = false;
        continue;
      }
    }
    const size_t start = i;
    // Any other character is copied unchanged, and whether it is a boundary decides if a path may
    // start right after it. Slashes in the middle of a word, as in "a/b", therefore stay.
    const char32_t c = utf8::Decode(text, i);
    out.append(text.substr(start, i - start));
    afterBoundary = isPathBoundary(c);
  }
  return out;
}

}  // namespace dovrel::app
