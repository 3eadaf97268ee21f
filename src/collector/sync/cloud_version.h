// The bundle version deployed on an account's worker and how it compares with the latest
// cloud release. A lookup that fails makes the comparison unknown, never stale, and never
// fails a pass.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "collector/sync/worker_api.h"

namespace dovrel::collector {

// Outcome of a version lookup: the text and whether the lookup succeeded.
struct VersionLookup {
  std::string text;
  bool ok = false;
  bool operator==(const VersionLookup&) const = default;
};

// The first JSON value of the reply to GET <base><path> (one trailing "/" of base dropped),
// read from at most cap bytes whatever the status; nullopt when the request fails or the
// reply does not decode.
std::optional<json::Json> getFirstJSON(std::string_view baseURL, std::string_view path,
                                       std::chrono::milliseconds timeout, size_t cap);

// GET <base>/health (one trailing "/" of base dropped) and read `bundle_version` from the
// first 4096 bytes of the reply, whatever its status. A transport failure or a reply that
// does not decode is not ok; an empty version is ok.
VersionLookup fetchBundleVersion(const std::string& baseURL,
                                 std::chrono::milliseconds timeout = worker::kHealthTimeout);

using BundleVersionFetcher = std::function<VersionLookup(const std::string& baseURL)>;
// The deployed-version lookup a pass uses: fetchBundleVersion unless replaced.
VersionLookup bundleVersionFetcher(const std::string& baseURL);
// Replaces the process-wide lookup (an empty function restores fetchBundleVersion) and
// returns the one it replaced.
BundleVersionFetcher SetBundleVersionFetcher(BundleVersionFetcher f);

struct CloudUpdate {
  bool known = false;    // both versions were read and are not empty
  bool stale = false;    // known, and the deployed one is older or not a dotted version
  std::string deployed;  // trimmed
  std::string latest;    // trimmed
  bool operator==(const CloudUpdate&) const = default;
};

CloudUpdate EvalCloudUpdate(std::string_view deployed, bool deployedOK, std::string_view latest,
                            bool latestOK);

// Starts with a digit and has a "." before any "-".
bool isSemverLike(std::string_view v);
// Numeric comparison part by part on "."; a part that is not a plain integer (such as
// "3-beta") or is missing counts as 0. Returns -1, 0 or 1.
int compareSemver(std::string_view a, std::string_view b);

}  // namespace dovrel::collector
