// The app's view of config.json, shared with the collector. The app reads the keys it edits
// into typed fields and keeps the whole object as read (`raw`, the top level's and each
// account's): a rewrite keeps every top-level key it does not know, and in an account the
// keys the collector reads (`libraries`, `llm_model`); an account key that neither knows is
// gone after a save. Its own writes put keys in lexical order at every level, indent
// by two spaces, end without a line break, and replace the file whole (temporary file, then
// rename) with mode 0600; a config.json that is a symbolic link stays one, and the file it
// points to is the one replaced.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/paths.h"
#include "base/error.h"
#include "base/json.h"

namespace dovrel::app {

struct accountCfg {
  std::string InstanceName;      // instance_name
  std::string Email;             // email
  std::string CypherURL;         // cypher_url
  std::string Namespace;         // namespace
  std::string APIKey;            // api_key
  std::vector<std::string> WatchFolders;     // watch_folders, kept sorted by the app
  std::vector<std::string> RetiringFolders;  // retiring_folders
  std::string Extractor;         // extractor
  std::string GeminiAPIKey;      // gemini_api_key
  std::string PortalSession;     // portal_session
  int64_t PortalSessionExp = 0;  // portal_session_exp, Unix seconds, 0 for none
  json::Json raw = json::Json::object();  // the account's object as read
};

struct directConfig {
  std::vector<accountCfg> Accounts;
  bool AccountsNull = true;  // no account list was read: written back as null while empty
  std::vector<std::string> WatchFolders;  // legacy; never written from here
  std::string Manifest;                   // never written from here
  std::string Extractor;
  bool ExtractorExplicit = false;
  std::string GeminiAPIKey;
  json::Json raw = json::Json::object();  // the whole top-level object as read
};

// A configuration is always usable: on failure it is the empty one and error says why.
struct LoadedCfg {
  directConfig cfg;
  std::optional<Error> error;
  // Set by loadCfg when the file is there but refused (unreadable, or text the collector would
  // refuse):
  // what tells this refusal from another, the digest of the bytes refused or, when none could
  // be read, the error's text. Such a file is never rewritten until it reads well.
  std::string refusedKey;
  bool refused() const { return !refusedKey.empty(); }
};

// Deeper nesting than this is refused as undecodable; the app's and the collector's records
// nest four levels.
inline constexpr size_t kMaxConfigDepth = 100;

// Reads config.json. A missing `manifest` is filled in and written back (whole, 0600),
// and `log` hears "設定檔缺必填欄位，已自動補上 manifest=…".
LoadedCfg loadCfg(const Paths& paths, const std::function<void(std::string_view)>& log);
// The same from text (no fill-in, nothing written). Text the collector would refuse is refused
// too, saying where ("config.json 解析失敗：…"): bytes that are not UTF-8 anywhere, nesting past
// kMaxConfigDepth, anything that is no JSON of the right shape.
LoadedCfg decodeCfg(std::string_view text);

// Rewrites config.json from raw plus the typed fields the app owns.
Status saveCfg(const Paths& paths, const directConfig& cfg);
// The text saveCfg writes.
std::string encodeCfg(const Paths& paths, const directConfig& cfg);

// Sets `manifest` to <appDir>/manifest.json when it is missing, not a string or blank.
bool fillRequired(json::Json& raw, const Paths& paths);

// Every watched folder of every account except `folder` of account accIdx, then every
// retiring folder of every account that is not `folder` and does not hold it: the keep
// list of that folder's cleanup. A watched folder that is `folder` (another account's) or
// holds it keeps all of it; a retiring one is no longer synced and keeps only what lies
// strictly inside `folder`, as before.
std::vector<std::string> otherWatchedRoots(const directConfig& cfg, size_t accIdx,
                                           std::string_view folder);

}  // namespace dovrel::app
