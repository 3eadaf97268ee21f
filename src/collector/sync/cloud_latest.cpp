/*
 * Looks up the latest cloud release and keeps the answer per process. fetchLatestRelease reads one
 * JSON object from the release service. ReleaseCache::Get serves its stored result until it ages
 * past the cache lifetime, then fetches again. One process-wide cache, built on first use, backs
 * FetchLatestCloudRelease, and SetLatestReleaseFetcher swaps its fetcher and drops what it held.
 */
#include "collector/sync/cloud_latest.h"

#include <cstdlib>
#include <exception>

#include "base/json.h"
#include "base/utf8.h"

namespace dovrel::collector {

namespace {

constexpr size_t kReleaseReplyCap = 4096;

VersionLookup ProductionRelease() { return fetchLatestRelease(ReleaseServiceURL()); }

ReleaseCache& ProcessCache() {
  static ReleaseCache cache(ProductionRelease);
  return cache;
}

}  // namespace

std::string ReleaseServiceURL() {
  const char* env = std::getenv(std::string(kReleaseServiceEnv).c_str());
  if (env != nullptr && !utf8::IsBlank(env)) return std::string(utf8::TrimSpace(env));
  return std::string(kReleaseServiceURL);
}

VersionLookup fetchLatestRelease(std::string_view baseURL, std::chrono::milliseconds timeout) {
  auto parsed = getFirstJSON(baseURL, kLatestReleasePath, timeout, kReleaseReplyCap);
  if (!parsed) return {};
  const json::Json& v = *parsed;
  if (!v.is_object()) return {};
  std::string release;
  if (!json::Read(v, "release", release) || utf8::IsBlank(release)) return {};
  return {release, true};
}

ReleaseCache::ReleaseCache(ReleaseFetcher fetch, timeutil::Clock clock)
    : fetch_(std::move(fetch)), clock_(std::move(clock)) {}

VersionLookup ReleaseCache::Get() {
  ReleaseFetcher fetch;
  {
    std::lock_guard lock(mu_);
    // The fetcher is copied under the lock and called after it is released, so a slow or timed-out
    // request never holds up Replace or another Get.
    if (cached_ && clock_() - fetchedAt_ < kReleaseCacheLifetime) return result_;
    fetch = fetch_;
  }
  VersionLookup got = fetch ? fetch() : VersionLookup{};
  std::lock_guard lock(mu_);
  cached_ = true;
  result_ = got;
  fetchedAt_ = clock_();
  return got;
}

ReleaseFetcher ReleaseCache::Replace(ReleaseFetcher fetch) {
  std::lock_guard lock(mu_);
  ReleaseFetcher old = std::move(fetch_);
  fetch_ = std::move(fetch);
  // Forgetting the result makes the next Get call the new fetcher at once, whatever the age of the
  // old entry.
  cached_ = false;
  result_ = {};
  return old;
}

VersionLookup FetchLatestCloudRelease() { return ProcessCache().Get(); }

ReleaseFetcher SetLatestReleaseFetcher(ReleaseFetcher fetch) {
  if (!fetch) fetch = ProductionRelease;
  return ProcessCache().Replace(std::move(fetch));
}

}  // namespace dovrel::collector
