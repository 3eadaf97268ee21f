// The latest cloud release, asked of our release service at most once per 30 minutes per
// process: a pass every few seconds must not call the service each time. Failures are
// cached like successes, so an unreachable service costs one time-out per half hour.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/timeutil.h"
#include "collector/sync/cloud_version.h"

namespace dovrel::collector {

// Where the release service lives unless DOVREL_RELEASE_URL names another address.
inline constexpr std::string_view kReleaseServiceURL = "https://releases.dovrel.app";
inline constexpr std::string_view kReleaseServiceEnv = "DOVREL_RELEASE_URL";
inline constexpr std::string_view kLatestReleasePath = "/api/latest";
inline constexpr std::chrono::seconds kReleaseLookupTimeout{5};
inline constexpr std::chrono::minutes kReleaseCacheLifetime{30};

// GET <base>/api/latest and read `release` from the first 4096 bytes of the reply, whatever
// its status. A transport failure, a reply that does not decode or a blank release is not ok.
VersionLookup fetchLatestRelease(std::string_view baseURL,
                                 std::chrono::milliseconds timeout = kReleaseLookupTimeout);

// The address the production lookup asks: DOVREL_RELEASE_URL when set, else the default.
std::string ReleaseServiceURL();

using ReleaseFetcher = std::function<VersionLookup()>;

// A cached lookup. The fetch runs outside the lock, so two callers at once may both fetch;
// the later result stays.
class ReleaseCache {
 public:
  explicit ReleaseCache(ReleaseFetcher fetch, timeutil::Clock clock = timeutil::SystemNow);

  // The cached result while it is younger than kReleaseCacheLifetime, else a fresh fetch.
  VersionLookup Get();
  // Replaces the fetcher and forgets the cached result; returns the previous fetcher.
  ReleaseFetcher Replace(ReleaseFetcher fetch);

 private:
  std::mutex mu_;
  ReleaseFetcher fetch_;
  timeutil::Clock clock_;
  bool cached_ = false;
  VersionLookup result_;
  timeutil::TimePoint fetchedAt_{};
};

// The latest release through the process-wide cache; called once per pass.
VersionLookup FetchLatestCloudRelease();

// Replaces the process-wide latestReleaseFetcher and empties the cache; an empty function
// restores the production lookup. Returns the fetcher it replaced.
ReleaseFetcher SetLatestReleaseFetcher(ReleaseFetcher fetch);

}  // namespace dovrel::collector
