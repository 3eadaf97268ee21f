// The app's update check against the release file location: one manifest names the latest
// release; a downloaded release waits in ~/.dovrel-rag/updates as recorded in staged.json.
#pragma once

#include <string>
#include <string_view>

#include "app/portal.h"
#include "base/error.h"
#include "base/json.h"

namespace dovrel::app {

inline constexpr std::string_view kUpdateLocation = "https://releases.dovrel.app/app";
// Test seam for the release file location.
inline constexpr const char* kUpdateLocationEnv = "DOVREL_APP_UPDATE_URL";

struct UpdateInfo {
  std::string current;
  std::string latest;
  bool available = false;
  std::string notes;  // omitted when empty
  bool staged = false;
  std::string err;  // omitted when empty
};
json::OrderedJson ToJson(const UpdateInfo& u);

struct releasePackage {
  std::string file;
  std::string sha256;
};
struct daemonRelease {
  std::string version;
  std::string built;
  std::string notes;
  releasePackage mac;
  releasePackage win;
};

struct stagedUpdate {
  std::string version;
  std::string zip_path;
  bool ready = false;
};

// <location>/manifest.json?t=<unixNow>
std::string manifestURLNoCache(std::string_view location, int64_t unixNow);
// The release the manifest names (20 s, at most 4 MiB read). The location must be https
// (loopback http allowed).
Result<daemonRelease> fetchLatestRelease(std::string_view location, int64_t unixNow,
                                         const NetOptions& net);
// Any difference from the running version counts; a "dev" or empty build never updates.
bool newerThanCurrent(std::string_view current, std::string_view latest);

// <updatesDir>/staged.json; missing or unreadable reads as not ready.
stagedUpdate loadStaged(const std::string& updatesDir);
// Deletes the staged package (only a file directly inside updatesDir) and staged.json.
void clearStaleStaged(const std::string& updatesDir, const stagedUpdate& s);

}  // namespace dovrel::app
