#include "app/config.h"

#include <fmt/format.h>

#include "base/fs.h"
#include "base/hash.h"
#include "base/linkend.h"
#include "base/path.h"
#include "base/utf8.h"

namespace dovrel::app {

namespace {

using json::Json;

// Said as the collector says it of the same file.
constexpr std::string_view kUndecodable = "config.json 解析失敗：";

// Where the first byte that is not UTF-8 lies: its line and its byte in that line, both from 1.
std::pair<size_t, size_t> FirstNonUtf8(std::string_view text) {
  size_t line = 1, lineStart = 0;
  for (size_t i = 0; i < text.size();) {
    const size_t at = i;
    if (text[at] == '\n') {
      line++;
      lineStart = at + 1;
    }
    // A bad byte reads as U+FFFD one byte long; a U+FFFD written out is three.
    if (utf8::Decode(text, i) == utf8::kReplacement && i - at == 1) return {line, at - lineStart + 1};
  }
  return {line, text.size() - lineStart + 1};
}

Status ReadAccount(const Json& v, accountCfg& a) {
  if (v.is_null()) return {};
  if (!v.is_object()) return Fail(json::TypeError("accounts", "accountCfg", v));
  using Field = std::pair<const char*, std::string*>;
  for (auto [key, field] : std::initializer_list<Field>{{"instance_name", &a.InstanceName},
                            {"email", &a.Email},
                            {"cypher_url", &a.CypherURL},
                            {"namespace", &a.Namespace},
                            {"api_key", &a.APIKey},
                            {"extractor", &a.Extractor},
                            {"gemini_api_key", &a.GeminiAPIKey},
                            {"portal_session", &a.PortalSession}}) {
    if (auto s = json::Read(v, key, *field); !s) return s;
  }
  if (auto s = json::Read(v, "watch_folders", a.WatchFolders); !s) return s;
  if (auto s = json::Read(v, "retiring_folders", a.RetiringFolders); !s) return s;
  if (auto s = json::Read(v, "portal_session_exp", a.PortalSessionExp); !s) return s;
  a.raw = v;
  return {};
}

Status ReadTop(const Json& v, directConfig& c) {
  if (!v.is_object()) return Fail(json::TypeError("config", "directConfig", v));
  if (auto it = v.find("accounts"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(json::TypeError("accounts", "[]accountCfg", *it));
    c.AccountsNull = false;
    for (const auto& e : *it) {
      accountCfg a;
      if (auto s = ReadAccount(e, a); !s) return s;
      c.Accounts.push_back(std::move(a));
    }
  }
  if (auto s = json::Read(v, "watch_folders", c.WatchFolders); !s) return s;
  if (auto s = json::Read(v, "manifest", c.Manifest); !s) return s;
  if (auto s = json::Read(v, "extractor", c.Extractor); !s) return s;
  if (auto s = json::Read(v, "extractor_explicit", c.ExtractorExplicit); !s) return s;
  return json::Read(v, "gemini_api_key", c.GeminiAPIKey);
}

Json StringList(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

// Account keys the collector reads and the app does not model: kept as they were read, so an
// edit in the app never takes a folder's library name or the account's model away.
constexpr const char* kCollectorAccountKeys[] = {"libraries", "llm_model"};

// The account's keys the app owns, set from the typed fields (an owned key left empty is
// dropped), and the collector's keys as read. A key neither knows goes.
Json AccountJson(const accountCfg& a) {
  Json o = Json::object();
  if (a.raw.is_object()) {
    for (const char* key : kCollectorAccountKeys) {
      if (auto it = a.raw.find(key); it != a.raw.end()) o[key] = *it;
    }
  }
  auto put = [&](const char* key, const std::string& v) {
    if (v.empty()) {
      o.erase(key);
    } else {
      o[key] = v;
    }
  };
  put("instance_name", a.InstanceName);
  put("email", a.Email);
  o["cypher_url"] = a.CypherURL;
  o["namespace"] = a.Namespace;
  put("api_key", a.APIKey);
  auto putList = [&](const char* key, const std::vector<std::string>& v) {
    if (v.empty()) {
      o.erase(key);
    } else {
      o[key] = StringList(v);
    }
  };
  putList("watch_folders", a.WatchFolders);
  putList("retiring_folders", a.RetiringFolders);
  put("extractor", a.Extractor);
  put("gemini_api_key", a.GeminiAPIKey);
  put("portal_session", a.PortalSession);
  if (a.PortalSessionExp != 0) {
    o["portal_session_exp"] = a.PortalSessionExp;
  } else {
    o.erase("portal_session_exp");
  }
  return o;
}

// A user's link to a config kept elsewhere stays a link and sees every change.
Status WriteConfigFile(const std::string& file, std::string_view text) {
  return fs::WriteFileAtomic(fs::LinkEnd(file), text, 0600, ".config-");
}

}  // namespace

LoadedCfg decodeCfg(std::string_view text) {
  LoadedCfg out;
  // The file is written back whole on every edit; a tree nested thousands of levels deep
  // would take the writer's stack (and, indented, grow with the square of its depth).
  if (json::NestsDeeperThan(text, kMaxConfigDepth)) {
    out.error = Error(fmt::format("{}內容一層包一層超過 {} 層，讀不了", kUndecodable, kMaxConfigDepth));
    return out;
  }
  // Refused whole, as the collector refuses it: a path read with its bad bytes replaced names
  // a folder that does not exist, and the next save would keep it so for good.
  if (!utf8::Valid(text)) {
    const auto [line, byte] = FirstNonUtf8(text);
    out.error = Error(fmt::format("{}第 {} 行第 {} 個位元組不是 UTF-8 文字（可能是用別的編碼存的，請改存成 UTF-8）",
                                  kUndecodable, line, byte));
    return out;
  }
  // What is wrong and where, in the words the collector uses for the same file.
  auto v = json::Parse(text, json::kAnyDepth, json::Wording::kUser);
  if (!v) {
    out.error = Wrap(kUndecodable, v.error());
    return out;
  }
  directConfig c;
  if (auto s = ReadTop(*v, c); !s) {
    out.error = Wrap(kUndecodable, s.error());
    return out;
  }
  c.raw = std::move(*v);
  out.cfg = std::move(c);
  return out;
}

LoadedCfg loadCfg(const Paths& paths, const std::function<void(std::string_view)>& log) {
  const std::string file = paths.configPath();
  auto text = fs::ReadFile(file);
  if (!text) {
    LoadedCfg out;
    out.error = text.error();
    if (!text.error().is(ErrorKind::NotExist)) out.refusedKey = text.error().text();
    return out;
  }
  LoadedCfg out = decodeCfg(*text);
  if (out.error) {
    out.refusedKey = hash::Sha256Raw(*text);
    return out;
  }
  if (fillRequired(out.cfg.raw, paths)) {
    (void)WriteConfigFile(file, json::Indent(out.cfg.raw));
    out.cfg.Manifest = out.cfg.raw["manifest"].get<std::string>();
    if (log) log("設定檔缺必填欄位，已自動補上 manifest=" + out.cfg.Manifest);
  }
  return out;
}

bool fillRequired(Json& raw, const Paths& paths) {
  if (!raw.is_object()) raw = Json::object();
  auto it = raw.find("manifest");
  if (it != raw.end() && it->is_string() && !utf8::IsBlank(it->get_ref<const std::string&>())) {
    return false;
  }
  raw["manifest"] = paths.defaultManifestPath();
  return true;
}

std::string encodeCfg(const Paths& paths, const directConfig& cfg) {
  Json raw = cfg.raw.is_object() ? cfg.raw : Json::object();
  if (cfg.Accounts.empty() && cfg.AccountsNull) {
    raw["accounts"] = nullptr;
  } else {
    Json list = Json::array();
    for (const auto& a : cfg.Accounts) list.push_back(AccountJson(a));
    raw["accounts"] = std::move(list);
  }
  raw["extractor"] = cfg.Extractor;
  raw["extractor_explicit"] = cfg.ExtractorExplicit;
  raw["gemini_api_key"] = cfg.GeminiAPIKey;
  fillRequired(raw, paths);
  return json::Indent(raw);
}

Status saveCfg(const Paths& paths, const directConfig& cfg) {
  const std::string text = encodeCfg(paths, cfg);
  if (auto s = fs::MkdirAll(paths.appDir(), 0755); !s) return s;
  return WriteConfigFile(paths.configPath(), text);
}

std::vector<std::string> otherWatchedRoots(const directConfig& cfg, size_t accIdx,
                                           std::string_view folder) {
  std::vector<std::string> out;
  for (size_t i = 0; i < cfg.Accounts.size(); ++i) {
    for (const auto& f : cfg.Accounts[i].WatchFolders) {
      if (i == accIdx && f == folder) continue;
      out.push_back(f);
    }
  }
  // The folder removed with retirement is among them itself.
  const auto cleaned = path::Abs(folder);
  for (const auto& a : cfg.Accounts) {
    for (const auto& r : a.RetiringFolders) {
      const auto abs = path::Abs(r);
      if (cleaned && abs && path::Within(*abs, *cleaned)) continue;
      out.push_back(r);
    }
  }
  return out;
}

}  // namespace dovrel::app
