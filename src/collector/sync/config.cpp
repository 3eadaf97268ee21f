/*
 * Reads, normalizes and writes the collector's JSON configuration and derives per-folder names
 * from it. LoadDirectConfig reads the file, decodes it through Decode and DecodeAccount, expands
 * "~", turns the one-account form into an account, migrates an extractor the user never chose,
 * copies top-level AI settings into accounts, checks required keys and fills defaults.
 * configToJson and saveDirectConfig write it back, with keys this code does not know (foreign)
 * after the known ones. DirectConfig's methods then give each account its own sub-config, each
 * folder its library and manifest path, and post webhooks.
 */
#include "collector/sync/config.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/fs.h"
#include "base/hash.h"
#include "base/http.h"
#include "base/linkend.h"
#include "base/path.h"
#include "base/redact.h"
#include "base/utf8.h"

namespace dovrel::collector {

namespace {

using json::Json;
using json::OrderedJson;

// Every top-level key Decode reads or walks; anything else is kept in foreign and written back as
// found.
const std::set<std::string, std::less<>> kTopKeys = {
    "accounts", "watch_folder", "watch_folders", "retiring_folders", "manifest", "cypher_url",
    "namespace", "api_key", "email", "instance_name", "library", "libraries", "ingest_workflow",
    "removed_workflow", "extractor", "extractor_explicit", "claude_bin", "gemini_api_key",
    "llm_model", "card_ingest_workflow", "poll_interval_sec", "max_removed_ratio",
    "max_events_per_run", "lint_strict", "machine_label"};

const std::set<std::string, std::less<>> kAccountKeys = {
    "instance_name", "email", "cypher_url", "namespace", "api_key", "watch_folders", "libraries",
    "retiring_folders", "extractor", "gemini_api_key", "llm_model"};

// Keeps the keys of obj that are not in known, in the file's order; their values are copied as
// they stand, nested objects included.
OrderedJson ForeignKeys(const OrderedJson& obj, const std::set<std::string, std::less<>>& known) {
  OrderedJson out = OrderedJson::object();
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (!known.contains(it.key())) out[it.key()] = *it;
  }
  return out;
}

Result<AccountConfig> DecodeAccount(const OrderedJson& raw, size_t index) {
  if (!raw.is_object()) {
    return Fail(json::TypeError(fmt::format("accounts[{}]", index), "object", Json(raw)));
  }
  // The ordered value is converted for the typed reads; foreign keys are taken from raw so their
  // order survives.
  const Json obj = Json(raw);  // sorted copy for the typed reads
  AccountConfig a;
  Status st;
  // Each read runs only while st holds, so the first failing key is the one reported and later
  // keys are not read.
  auto rd = [&](std::string_view key, auto& field) {
    if (st) st = json::Read(obj, key, field);
  };
  rd("instance_name", a.instance_name);
  rd("email", a.email);
  rd("cypher_url", a.cypher_url);
  rd("namespace", a.namespace_);
  rd("api_key", a.api_key);
  rd("watch_folders", a.watch_folders);
  rd("libraries", a.libraries);
  rd("retiring_folders", a.retiring_folders);
  rd("extractor", a.extractor);
  rd("gemini_api_key", a.gemini_api_key);
  rd("llm_model", a.llm_model);
  if (!st) return Fail(st.error());
  a.foreign = ForeignKeys(raw, kAccountKeys);
  return a;
}

Result<DirectConfig> Decode(std::string_view text) {
  // Copying, converting and writing back the keys we do not know recurse once per level.
  // The user may have to mend the file by hand: what is wrong, and where, in the user's words.
  auto parsed = json::ParseOrdered(text, kMaxConfigDepth, json::Wording::kUser);
  if (!parsed) return Fail(parsed.error());
  const OrderedJson& raw = *parsed;
  DirectConfig c;
  // A config that is JSON null decodes to all defaults; LoadDirectConfig then reports the missing
  // required keys.
  if (raw.is_null()) return c;
  if (!raw.is_object()) return Fail(json::TypeError("config", "object", Json(raw)));
  const Json obj = Json(raw);
  Status st;
  auto rd = [&](std::string_view key, auto& field) {
    if (st) st = json::Read(obj, key, field);
  };
  rd("watch_folder", c.watch_folder);
  rd("watch_folders", c.watch_folders);
  rd("retiring_folders", c.retiring_folders);
  rd("manifest", c.manifest);
  rd("cypher_url", c.cypher_url);
  rd("namespace", c.namespace_);
  rd("api_key", c.api_key);
  rd("email", c.email);
  rd("instance_name", c.instance_name);
  rd("library", c.library);
  rd("libraries", c.libraries);
  rd("ingest_workflow", c.ingest_workflow);
  rd("removed_workflow", c.removed_workflow);
  rd("extractor", c.extractor);
  rd("extractor_explicit", c.extractor_explicit);
  rd("claude_bin", c.claude_bin);
  rd("gemini_api_key", c.gemini_api_key);
  rd("llm_model", c.llm_model);
  rd("card_ingest_workflow", c.card_ingest_workflow);
  rd("poll_interval_sec", c.poll_interval_sec);
  rd("max_removed_ratio", c.max_removed_ratio);
  rd("max_events_per_run", c.max_events_per_run);
  rd("lint_strict", c.lint_strict);
  rd("machine_label", c.machine_label);
  if (!st) return Fail(st.error());
  // accounts is read separately so an entry's error names its index, as accounts[2]; null counts
  // as absent.
  if (auto it = raw.find("accounts"); it != raw.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(json::TypeError("accounts", "list", Json(*it)));
    for (size_t i = 0; i < it->size(); ++i) {
      auto a = DecodeAccount((*it)[i], i);
      if (!a) return Fail(a.error());
      c.accounts.push_back(std::move(*a));
    }
  }
  c.foreign = ForeignKeys(raw, kTopKeys);
  return c;
}

// Appends each non-empty path not already listed.
void AddUnique(std::vector<std::string>& out, std::set<std::string>& seen, const std::string& p) {
  if (p.empty() || seen.contains(p)) return;
  seen.insert(p);
  out.push_back(p);
}

// Only one trailing slash is dropped: "a//" keeps "a/".
std::string TrimOneSlash(std::string s) {
  if (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Extension of the manifest path: from its last "." unless a "/" follows it.
std::string ManifestExt(const std::string& manifest) {
  // For "/d/m.json" the extension is ".json"; for "/d.x/manifest" it is empty, because a "/"
  // follows the dot.
  const size_t dot = manifest.rfind('.');
  if (dot == std::string::npos || manifest.find('/', dot) != std::string::npos) return "";
  return manifest.substr(dot);
}

// Inserts "-" and the hex of the digest's first 4 bytes before the extension, so "/d/m.json"
// becomes "/d/m-" plus eight hex digits plus ".json".
std::string WithDigits(const std::string& manifest, const std::string& digest) {
  const std::string ext = ManifestExt(manifest);
  return manifest.substr(0, manifest.size() - ext.size()) + "-" +
         hash::ToHex(std::string_view(digest).substr(0, 4)) + ext;
}

// Empty strings are left out unless always is set, so required keys stay in the file even when
// empty.
void PutString(OrderedJson& o, const char* key, const std::string& v, bool always = false) {
  if (always || !v.empty()) o[key] = v;
}

void PutList(OrderedJson& o, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) o[key] = v;
}

void PutMap(OrderedJson& o, const char* key, const std::map<std::string, std::string>& v) {
  if (v.empty()) return;
  OrderedJson m = OrderedJson::object();
  for (const auto& [k, val] : v) m[k] = val;  // std::map: byte order
  o[key] = std::move(m);
}

// Integral values are written as integers, as a JSON writer of floats would.
OrderedJson Number(double v) {
  // For example 0.4 stays 0.4 and 2.0 is written as 2; the 9e15 bound keeps the value within the
  // range a double holds exactly.
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 9e15) return static_cast<int64_t>(v);
  return v;
}

void AppendForeign(OrderedJson& o, const OrderedJson& foreign) {
  for (auto it = foreign.begin(); it != foreign.end(); ++it) {
    // A foreign key is added after the written ones and never replaces one of them.
    if (!o.contains(it.key())) o[it.key()] = *it;
  }
}

}  // namespace

std::string expandHome(std::string_view p) {
  // Only "~" alone or "~/..." expand; "~user/x", and any path when the home folder cannot be
  // found, are returned as given.
  if (p != "~" && !p.starts_with("~/")) return std::string(p);
  const std::string home = fs::HomeDir();
  if (home.empty()) return std::string(p);
  if (p == "~") return home;
  return path::Join(home, p.substr(2));
}

// "notes/a.b.md" gives "a.b"; a name without a dot is returned whole, and ".env" gives an empty
// name.
std::string pageNameOf(std::string_view p) {
  const size_t slash = p.rfind('/');
  std::string_view base = slash == std::string_view::npos ? p : p.substr(slash + 1);
  const size_t dot = base.rfind('.');
  if (dot != std::string_view::npos) base = base.substr(0, dot);
  return std::string(base);
}

std::string instanceHostOf(std::string_view url) {
  // scheme ":" "//" authority; anything else has no host and names itself.
  size_t i = 0;
  // The scheme is a letter followed by letters, digits, "+", "-" or "."; without a ":" after it,
  // the text is read from its start.
  if (i < url.size() && std::isalpha(static_cast<unsigned char>(url[0]))) {
    while (i < url.size() && (std::isalnum(static_cast<unsigned char>(url[i])) || url[i] == '+' ||
                              url[i] == '-' || url[i] == '.')) {
      ++i;
    }
    if (i < url.size() && url[i] == ':') {
      ++i;
    } else {
      i = 0;
    }
  }
  std::string_view rest = url.substr(i);
  if (!rest.starts_with("//")) return std::string(url);
  rest.remove_prefix(2);
  const size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  for (unsigned char ch : authority) {
    // Characters a URL parser refuses in a host: the text is then not a usable URL.
    if (ch < 0x20 || ch == 0x7F || ch == ' ' || ch == '"' || ch == '<' || ch == '>' ||
        ch == '\\' || ch == '^' || ch == '`' || ch == '{' || ch == '|' || ch == '}') {
      return std::string(url);
    }
  }
  // A text without "//" after the scheme, or with an empty authority, names itself, so "h/x" gives
  // "h/x".
  if (authority.empty()) return std::string(url);
  return std::string(authority);
}

std::string librarySlug(std::string_view folder) {
  while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  if (const size_t slash = folder.rfind('/'); slash != std::string_view::npos) {
    folder = folder.substr(slash + 1);
  }
  std::string out;
  bool lastWasReplacement = false;
  for (size_t i = 0; i < folder.size();) {
    const char32_t c = utf8::Decode(folder, i);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      out.push_back(static_cast<char>(c));
      lastWasReplacement = false;
    } else if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
      lastWasReplacement = false;
    } else if (!out.empty() && !lastWasReplacement) {
      out.push_back('_');
      lastWasReplacement = true;
    }
  }
  const size_t b = out.find_first_not_of('_');
  if (b == std::string::npos) return "";
  const size_t e = out.find_last_not_of('_');
  return out.substr(b, e - b + 1);
}

std::vector<AccountConfig> DirectConfig::EffectiveAccounts() const {
  // With accounts listed, or no top-level cypher_url, the list is returned as it is; otherwise the
  // one-account form becomes a single account.
  if (!accounts.empty() || cypher_url.empty()) return accounts;
  AccountConfig a;
  a.instance_name = instance_name;
  a.email = email;
  a.cypher_url = cypher_url;
  a.namespace_ = namespace_;
  a.api_key = api_key;
  a.libraries = libraries;
  a.watch_folders = Folders();
  a.retiring_folders = RetiringRoots();
  return {std::move(a)};
}

std::vector<std::string> DirectConfig::Folders() const {
  std::vector<std::string> out;
  std::set<std::string> seen;
  AddUnique(out, seen, watch_folder);
  for (const auto& f : watch_folders) AddUnique(out, seen, f);
  for (const auto& a : accounts) {
    // Account folders are expanded here but top-level watch_folders are not, and a path listed
    // twice appears once, in first-seen order.
    for (const auto& f : a.watch_folders) AddUnique(out, seen, expandHome(f));
  }
  return out;
}

std::vector<std::string> DirectConfig::RetiringRoots() const {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& f : retiring_folders) AddUnique(out, seen, expandHome(f));
  for (const auto& a : accounts) {
    for (const auto& f : a.retiring_folders) AddUnique(out, seen, expandHome(f));
  }
  return out;
}

DirectConfig DirectConfig::makeAccountSubConfig(const AccountConfig& acct) const {
  // The sub-config copies every top-level setting and overrides the connection, folders and
  // libraries with the account's; watch_folder is cleared so Folders gives only the account's
  // folders.
  DirectConfig sub = *this;
  sub.accounts.clear();
  sub.watch_folder.clear();
  sub.cypher_url = TrimOneSlash(acct.cypher_url);
  sub.namespace_ = acct.namespace_;
  sub.email = acct.email;
  sub.instance_name = acct.instance_name;
  sub.watch_folders = acct.watch_folders;
  sub.retiring_folders = acct.retiring_folders;
  sub.libraries = acct.libraries;
  // An account without its own key falls back to its namespace, as LoadDirectConfig does.
  sub.api_key = acct.api_key.empty() ? acct.namespace_ : acct.api_key;
  if (sub.library.empty()) sub.library = kDefaultLibrary;
  if (!utf8::IsBlank(acct.extractor)) sub.extractor = acct.extractor;
  if (!utf8::IsBlank(acct.gemini_api_key)) sub.gemini_api_key = acct.gemini_api_key;
  if (!utf8::IsBlank(acct.llm_model)) sub.llm_model = acct.llm_model;
  // The old "claude" route is served by the Gemini API now; an account that still names it
  // must not fail every document as an unknown extractor.
  if (sub.extractor == "claude") sub.extractor = "gemma";
  return sub;
}

std::string DirectConfig::libraryFor(const std::string& folder) const {
  // A mapped name wins, else the folder's slug; a folder whose slug is empty gets "lib_" and 6 hex
  // digits of its path's hash.
  if (auto it = libraries.find(folder); it != libraries.end() && !utf8::IsBlank(it->second)) {
    return std::string(utf8::TrimSpace(it->second));
  }
  if (std::string slug = librarySlug(folder); !slug.empty()) return slug;
  return "lib_" + hash::Sha256Hex(folder).substr(0, 6);
}

std::string DirectConfig::manifestPathFor(const std::string& root) const {
  const std::string host = instanceHostOf(cypher_url);
  // The host is hashed with the root, so one folder watched for two instances gets two manifests.
  return WithDigits(manifest, hash::Sha256Raw(host + "\n" + root));
}

std::vector<std::string> DirectConfig::oldManifestPaths(const std::string& root) const {
  // Older layouts: the root's hash alone, then the bare manifest path; migrateManifestIfNeeded
  // tries them in this order.
  return {WithDigits(manifest, hash::Sha256Raw(root)), manifest};
}

void DirectConfig::migrateManifestIfNeeded(const std::string& root,
                                           const std::string& manifestPath) const {
  if (fs::Exists(manifestPath)) return;
  for (const auto& old : oldManifestPaths(root)) {
    // Only the first old file found is moved; any others are left as they are.
    if (old == manifestPath || !fs::Exists(old)) continue;
    (void)fs::Rename(old, manifestPath);  // a failed move leaves the folder a fresh manifest
    return;
  }
}

int64_t DirectConfig::effectiveMaxEventsPerRun() const {
  // Zero or a negative value means the default of 25 events per run.
  return max_events_per_run > 0 ? max_events_per_run : 25;
}

std::string DirectConfig::triggerURL(std::string_view workflow) const {
  return fmt::format("{}/webhooks/named/{}/{}/trigger", cypher_url, namespace_, workflow);
}

const MachineIdentity& DirectConfig::machineIdentity(const MachineEnv& env) {
  // Resolved once and cached on the config; later calls ignore env.
  if (!machineCache) {
    // The machine identity is resolved in the manifest's folder; a blank manifest setting passes
    // an empty folder.
    const std::string m = utf8::IsBlank(manifest) ? "" : expandHome(manifest);
    const std::string folder = m.empty() ? "" : path::Dir(m);
    machineCache = ResolveMachine(folder, machine_label, env);
  }
  return *machineCache;
}

std::vector<std::string> DirectConfig::Secrets() const {
  // Every key and namespace, top-level and per account, empty ones included, so replies can be
  // masked.
  std::vector<std::string> out = {namespace_, api_key};
  for (const auto& a : accounts) {
    out.push_back(a.namespace_);
    out.push_back(a.api_key);
  }
  return out;
}

PostResult DirectConfig::postJSON(const std::string& url, const json::Json& payload) const {
  PostResult out;
  http::Request req;
  req.method = "POST";
  req.url = url;
  req.body = json::Compact(payload);
  req.headers = {{"Content-Type", "application/json"},
                 {std::string(worker::kApiKeyHeader), api_key}};
  req.timeout = webhookTimeout;
  // Only the first 1024 bytes of the reply are kept.
  req.maxBody = 1024;
  req.partialBodyOk = true;  // a cut-off reply still counts with what was read
  auto resp = http::Do(req);
  if (!resp) {
    out.error = resp.error();
    return out;
  }
  out.status = resp->status;
  out.reply = std::move(resp->body);
  // Any status outside 200 to 299 is an error; status and reply are kept as well.
  if (out.status < 200 || out.status > 299) {
    // The reply may echo the webhook path or the key header; it was cut at the read limit,
    // possibly inside such an echo.
    out.error = Error(fmt::format("HTTP {}：{}", out.status,
                                  utf8::TrimSpace(redact::Mask(out.reply, Secrets()))));
  }
  return out;
}

OrderedJson configToJson(const DirectConfig& c) {
  OrderedJson o = OrderedJson::object();
  // Keys are written in a fixed order, accounts first, with foreign keys after each object's own.
  if (!c.accounts.empty()) {
    OrderedJson list = OrderedJson::array();
    for (const auto& a : c.accounts) {
      OrderedJson ao = OrderedJson::object();
      PutString(ao, "instance_name", a.instance_name);
      PutString(ao, "email", a.email);
      PutString(ao, "cypher_url", a.cypher_url, true);
      PutString(ao, "namespace", a.namespace_, true);
      PutString(ao, "api_key", a.api_key);
      PutList(ao, "watch_folders", a.watch_folders);
      PutMap(ao, "libraries", a.libraries);
      PutList(ao, "retiring_folders", a.retiring_folders);
      PutString(ao, "extractor", a.extractor);
      PutString(ao, "gemini_api_key", a.gemini_api_key);
      PutString(ao, "llm_model", a.llm_model);
      AppendForeign(ao, a.foreign);
      list.push_back(std::move(ao));
    }
    o["accounts"] = std::move(list);
  }
  PutString(o, "watch_folder", c.watch_folder);
  PutList(o, "watch_folders", c.watch_folders);
  PutList(o, "retiring_folders", c.retiring_folders);
  // manifest, library and the two workflows are written even when empty.
  PutString(o, "manifest", c.manifest, true);
  PutString(o, "cypher_url", c.cypher_url);
  PutString(o, "namespace", c.namespace_);
  PutString(o, "api_key", c.api_key);
  PutString(o, "email", c.email);
  PutString(o, "instance_name", c.instance_name);
  PutString(o, "library", c.library, true);
  PutMap(o, "libraries", c.libraries);
  PutString(o, "ingest_workflow", c.ingest_workflow, true);
  PutString(o, "removed_workflow", c.removed_workflow, true);
  PutString(o, "extractor", c.extractor);
  if (c.extractor_explicit) o["extractor_explicit"] = true;
  PutString(o, "claude_bin", c.claude_bin);
  PutString(o, "gemini_api_key", c.gemini_api_key);
  PutString(o, "llm_model", c.llm_model);
  PutString(o, "card_ingest_workflow", c.card_ingest_workflow);
  // poll_interval_sec and max_removed_ratio are always written; max_events_per_run only when not
  // zero.
  o["poll_interval_sec"] = c.poll_interval_sec;
  o["max_removed_ratio"] = Number(c.max_removed_ratio);
  if (c.max_events_per_run != 0) o["max_events_per_run"] = c.max_events_per_run;
  if (c.lint_strict) o["lint_strict"] = true;
  PutString(o, "machine_label", c.machine_label);
  AppendForeign(o, c.foreign);
  return o;
}

Status saveDirectConfig(const std::string& path, const DirectConfig& cfg) {
  // Replaced whole, but where a link the user made points: the app writes there too.
  return fs::WriteFileAtomic(fs::LinkEnd(path), json::Indent(configToJson(cfg)), 0600, ".config-");
}

Result<DirectConfig> LoadDirectConfig(const std::string& path) {
  // 1–2: read and decode.
  auto text = fs::ReadFile(path);
  if (!text) return Fail(Wrap("讀 config 失敗：", text.error()));
  auto decoded = Decode(*text);
  if (!decoded) return Fail(Wrap("config JSON 解析失敗：", decoded.error()));
  DirectConfig c = std::move(*decoded);

  // 3: "~" in every path except the top-level retiring list.
  c.manifest = expandHome(c.manifest);
  c.watch_folder = expandHome(c.watch_folder);
  for (auto& f : c.watch_folders) f = expandHome(f);
  for (auto& a : c.accounts) {
    for (auto& f : a.watch_folders) f = expandHome(f);
    for (auto& f : a.retiring_folders) f = expandHome(f);
  }

  // 4: the one-account form becomes an account.
  if (c.accounts.empty()) c.accounts = c.EffectiveAccounts();

  // 5: an extractor the user never chose goes back to the cloud default.
  bool migrated = false;
  // For example an old config with extractor "gemma" and no extractor_explicit is loaded as
  // "workers-ai", and so is each account's extractor.
  if (!c.extractor_explicit) {
    auto migrate = [&](std::string& e) {
      if (!utf8::IsBlank(e) && e != "workers-ai") {
        e = "workers-ai";
        migrated = true;
      }
    };
    migrate(c.extractor);
    for (auto& a : c.accounts) migrate(a.extractor);
  }

  // 6: accounts inherit the top-level AI settings.
  for (auto& a : c.accounts) {
    // Only blank settings are filled, so an account's own choice stays.
    if (utf8::IsBlank(a.extractor) && !utf8::IsBlank(c.extractor)) a.extractor = c.extractor;
    if (utf8::IsBlank(a.gemini_api_key) && !utf8::IsBlank(c.gemini_api_key)) a.gemini_api_key = c.gemini_api_key;
    if (utf8::IsBlank(a.llm_model) && !utf8::IsBlank(c.llm_model)) a.llm_model = c.llm_model;
  }

  // 7: required keys, all reported at once.
  std::vector<std::string> missing;
  if (c.manifest.empty()) missing.emplace_back("manifest");
  if (c.accounts.empty()) missing.emplace_back("accounts（或 cypher_url 連線設定）");
  // Each account missing a URL or namespace adds its own entry, so one message lists every gap.
  for (size_t i = 0; i < c.accounts.size(); ++i) {
    if (c.accounts[i].cypher_url.empty()) missing.push_back(fmt::format("accounts[{}] 缺 cypher_url", i));
    if (c.accounts[i].namespace_.empty()) missing.push_back(fmt::format("accounts[{}] 缺 namespace", i));
  }
  if (!missing.empty()) return Fail("config 缺必填欄位：" + fmt::format("{}", fmt::join(missing, ", ")));

  // 8: persist the migration once, so the next start loads without it.
  if (migrated) {
    if (auto st = saveDirectConfig(path, c); !st) {
      std::fprintf(stderr, "⚠ 舊設定已改用雲端 AI，但寫回 config 失敗（不影響本次執行）：%s\n",
                   st.error().text().c_str());
    }
  }

  // 9–14: defaults.
  for (auto& a : c.accounts) {
    // An account without an api_key uses its namespace; its URL loses one trailing slash.
    if (a.api_key.empty()) a.api_key = a.namespace_;
    a.cypher_url = TrimOneSlash(a.cypher_url);
  }
  if (c.api_key.empty()) c.api_key = c.namespace_;
  if (c.library.empty()) c.library = kDefaultLibrary;
  if (c.ingest_workflow.empty()) c.ingest_workflow = kDefaultIngestWorkflow;
  if (c.removed_workflow.empty()) c.removed_workflow = kDefaultRemovedWorkflow;
  if (c.card_ingest_workflow.empty()) c.card_ingest_workflow = kDefaultCardWorkflow;
  if (c.llm_model.empty()) c.llm_model = kDefaultLLMModel;
  // "claude" is still accepted here; makeAccountSubConfig later turns it into "gemma".
  if (!c.extractor.empty() && c.extractor != "workers-ai" && c.extractor != "claude" &&
      c.extractor != "gemma") {
    return Fail("extractor 只能是 workers-ai / gemma（或留空走預設），got " + utf8::Quote(c.extractor));
  }
  // Zero or negative values fall back to a 5-second poll and a ratio of 0.4.
  if (c.poll_interval_sec <= 0) c.poll_interval_sec = 5;
  if (c.max_removed_ratio <= 0) c.max_removed_ratio = 0.4;
  c.cypher_url = TrimOneSlash(c.cypher_url);
  return c;
}

}  // namespace dovrel::collector
