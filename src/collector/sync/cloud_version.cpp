/*
 * Reads the bundle version a worker reports and compares it with the latest release. getFirstJSON
 * does the capped GET that both lookups share, and fetchBundleVersion reads bundle_version from
 * the health reply. A process-wide fetcher, guarded by a mutex, lets bundleVersionFetcher be
 * swapped. EvalCloudUpdate then decides known and stale with isSemverLike and compareSemver, whose
 * parts are read by PartValue.
 */
#include "collector/sync/cloud_version.h"

#include <charconv>
#include <cstdint>
#include <istream>
#include <mutex>
#include <utility>
#include <vector>

#include "base/http.h"
#include "base/json.h"
#include "base/utf8.h"

namespace dovrel::collector {

namespace {

constexpr size_t kHealthReplyCap = 4096;

std::mutex gFetcherMu;
BundleVersionFetcher& CurrentFetcher() {
  static BundleVersionFetcher f;
  return f;
}

// A signed decimal integer filling the whole text; anything else (empty, a suffix, out of
// range) reads as 0.
int64_t PartValue(std::string_view part) {
  part = utf8::TrimSpace(part);
  bool neg = false;
  if (!part.empty() && (part[0] == '+' || part[0] == '-')) {
    neg = part[0] == '-';
    part.remove_prefix(1);
  }
  // Only a digit may follow the sign, so a second sign or a space after it reads as 0.
  if (part.empty() || part[0] < '0' || part[0] > '9') return 0;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
  if (ec != std::errc() || end != part.data() + part.size()) return 0;
  // A negative value may reach 2^63, the magnitude of the smallest int64; a positive one stops at
  // 2^63-1. For a negative one, 0 - v in unsigned arithmetic then casts to that negative value.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (v > limit) return 0;
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

}  // namespace

std::optional<json::Json> getFirstJSON(std::string_view baseURL, std::string_view path,
                                       std::chrono::milliseconds timeout, size_t cap) {
  std::string base(baseURL);
  if (!base.empty() && base.back() == '/') base.pop_back();
  http::Request req;
  req.method = "GET";
  req.url = base + std::string(path);
  req.timeout = timeout;
  req.maxBody = cap;
  req.partialBodyOk = true;
  auto resp = http::Do(req);
  if (!resp) return std::nullopt;
  auto parsed = json::ParseFirst(resp->body);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

VersionLookup fetchBundleVersion(const std::string& baseURL, std::chrono::milliseconds timeout) {
  auto parsed = getFirstJSON(baseURL, worker::kHealthPath, timeout, kHealthReplyCap);
  if (!parsed) return {};
  const json::Json& v = *parsed;
  // A reply that decodes to JSON null is a successful lookup of an empty version.
  if (v.is_null()) return {"", true};
  if (!v.is_object()) return {};
  std::string version;
  if (!json::Read(v, "bundle_version", version)) return {};
  return {version, true};
}

VersionLookup bundleVersionFetcher(const std::string& baseURL) {
  BundleVersionFetcher f;
  {
    std::lock_guard lock(gFetcherMu);
    // The fetcher is copied out so it runs without holding gFetcherMu.
    f = CurrentFetcher();
  }
  return f ? f(baseURL) : fetchBundleVersion(baseURL);
}

BundleVersionFetcher SetBundleVersionFetcher(BundleVersionFetcher f) {
  std::lock_guard lock(gFetcherMu);
  BundleVersionFetcher old = std::move(CurrentFetcher());
  CurrentFetcher() = std::move(f);
  // When no replacement was set, the caller gets a function that calls fetchBundleVersion, so
  // handing it back later gives the default lookup.
  if (!old) old = [](const std::string& base) { return fetchBundleVersion(base); };
  return old;
}

CloudUpdate EvalCloudUpdate(std::string_view deployed, bool deployedOK, std::string_view latest,
                            bool latestOK) {
  CloudUpdate u;
  u.deployed = std::string(utf8::TrimSpace(deployed));
  u.latest = std::string(utf8::TrimSpace(latest));
  u.known = deployedOK && !u.deployed.empty() && latestOK && !u.latest.empty();
  if (u.known) {
    // A deployment that does not carry a dotted version predates versioned bundles.
    u.stale = !isSemverLike(u.deployed) || compareSemver(u.deployed, u.latest) == -1;
  }
  return u;
}

bool isSemverLike(std::string_view v) {
  if (v.empty() || v[0] < '0' || v[0] > '9') return false;
  const size_t dot = v.find('.');
  if (dot == std::string_view::npos) return false;
  const size_t dash = v.find('-');
  // For example "1.2-rc" qualifies, while "1-rc.2" does not.
  return dash == std::string_view::npos || dot < dash;
}

int compareSemver(std::string_view a, std::string_view b) {
  const auto pa = utf8::Split(a, '.');
  const auto pb = utf8::Split(b, '.');
  // Missing parts count as 0, so "1.2" equals "1.2.0", and "1.2.3-beta" reads its last part as 0
  // and equals "1.2".
  const size_t n = std::max(pa.size(), pb.size());
  for (size_t i = 0; i < n; ++i) {
    const int64_t x = i < pa.size() ? PartValue(pa[i]) : 0;
    const int64_t y = i < pb.size() ? PartValue(pb[i]) : 0;
    if (x < y) return -1;
    if (x > y) return 1;
  }
  return 0;
}

}  // namespace dovrel::collector
