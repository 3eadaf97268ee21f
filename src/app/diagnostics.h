// The diagnostics file a user sends to support. Status texts may quote local paths; before
// they go into the file every absolute path is cut down to its last segment, while web
// addresses stay whole.
#pragma once

#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include "app/portal.h"
#include "app/state.h"
#include "app/update.h"
#include "base/error.h"
#include "base/json.h"

namespace dovrel::app {

// The worker's own diagnostics object for an account (15 s, at most 1 MiB read). The key
// travels over https only (loopback excepted) and is never quoted in an error.
Result<json::Json> fetchCloudDiagnostics(std::string_view cypherURL, std::string_view apiKey,
                                         const NetOptions& net);

// The engine as the diagnostics file reports it (texts already redacted).
struct engineDiagnostics {
  bool alive = false;
  bool syncing = false;
  bool crash_looping = false;
  int64_t restarts = 0;
  std::string last_error;  // omitted when empty
  std::string headline;
  std::string detail;  // omitted when empty
};

// One account's part: the worker's object, or why there is none.
struct accountDiagnostics {
  std::string instance_name;
  std::string host;
  std::optional<json::Json> cloud;
  std::string cloud_error;
};

// The whole file's record, keys in the file's order.
json::OrderedJson mergeDiagnostics(const std::optional<UISkipped>& skipped,
                                   const std::string& version, const UpdateInfo& update,
                                   const engineDiagnostics& engine, const syncStatus& status,
                                   const std::vector<accountDiagnostics>& accounts,
                                   int64_t unixNow);

// Replaces each absolute path ("/…" or a drive letter with ":\" or ":/") that starts the
// text or follows a boundary character by "…/" and its last segment; http(s) addresses in
// the same place are copied unchanged.
std::string redactLocalPaths(std::string_view text);
// Trailing "/" and "\" trimmed, then what follows the last "/" or "\"; "本機路徑" for nothing.
std::string lastPathSegment(std::string_view path);
// Tab, line feed, carriage return, space, " ' ( ) , : ; < > → 、 （ ） ， ；
bool isPathBoundary(char32_t c);
// The same set without ":".
bool isURLBoundary(char32_t c);

}  // namespace dovrel::app
