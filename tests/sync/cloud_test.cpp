/*
 * Tests the collector's cloud checks. They cover comparing the deployed bundle version with the
 * latest release, reading the deployed version from the health endpoint, reading the latest
 * release with its 30-minute cache and its address setting, and the probe that judges whether
 * extraction is reachable. Each HTTP case runs against a fresh FakeWorker with queued replies,
 * then checks both the result and the requests that were sent. Tests that replace a process-wide
 * fetcher set it back to nullptr at their end, so later tests get the production lookup again.
 */
#include <chrono>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "collector/sync/cloud_latest.h"
#include "collector/sync/cloud_version.h"
#include "collector/sync/probe_workersai.h"
#include "support/fake_worker.h"

namespace dovrel::collector {
namespace {

using std::chrono::milliseconds;
using testing::FakeWorker;
using testing::JsonReply;
using testing::Reply;

// A reply with a literal body, for bodies that are not JSON or not an object.
Reply Raw(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// The address of a port nobody listens on any more.
std::string ClosedBase() {
  // The worker is destroyed on return, so connections to the returned address fail.
  FakeWorker w;
  return w.BaseURL();
}

// The table fixes the rules. known needs both lookups to succeed and both trimmed versions to be
// non-blank. stale then means the deployed version compares below the latest one, or is not
// version-shaped at all. For example, "1.2" against "1.2.0" compares equal, so it is not stale.
TEST(CloudUpdateCheck, Table) {
  struct Case {
    const char* deployed;
    bool deployedOK;
    const char* latest;
    bool latestOK;
    bool known;
    bool stale;
  };
  const Case cases[] = {
      {"1.4.2", true, "1.5.0", true, true, true},
      {"1.10.0", true, "1.9.9", true, true, false},  // numbers, not text
      {"1.2", true, "1.2.0", true, true, false},
      {"1.2.3-beta", true, "1.2.3", true, true, true},  // "3-beta" reads as 0
      {"dev", true, "1.0.0", true, true, true},          // not a dotted version
      {"1-2.3", true, "1.0.0", true, true, true},        // "-" before the first "."
      {" 1.5.0\n", true, "\t1.5.0 ", true, true, false},
      {"2.0.0", true, "1.9", true, true, false},
      {"1.5.0", true, "1.5.0", false, false, false},  // latest unknown
      {"1.5.0", false, "1.6.0", true, false, false},  // deployed unreadable
      {"", true, "1.6.0", true, false, false},        // nothing deployed to compare
      {"  ", true, "1.6.0", true, false, false},
      {"1.5.0", true, " ", true, false, false},
  };
  for (const auto& c : cases) {
    CloudUpdate u = EvalCloudUpdate(c.deployed, c.deployedOK, c.latest, c.latestOK);
    EXPECT_EQ(u.known, c.known) << c.deployed << " vs " << c.latest;
    EXPECT_EQ(u.stale, c.stale) << c.deployed << " vs " << c.latest;
  }
  // Both versions come back trimmed even though the deployed lookup failed.
  CloudUpdate u = EvalCloudUpdate(" 1.4.2 ", false, " 1.5.0\n", true);
  EXPECT_EQ(u.deployed, "1.4.2");
  EXPECT_EQ(u.latest, "1.5.0") << "trimmed also when unknown";
}

TEST(CloudUpdateCheck, VersionShapeAndComparison) {
  // The cases accept text whose part before the first "." is a non-empty run of digits, whatever
  // follows. "12" has no dot, and " 1.2" and "v1.2.3" do not start with a digit.
  const std::pair<const char*, bool> shapes[] = {
      {"1.2.3", true}, {"0.1", true},      {"1.2.3-rc.1", true}, {"1-2.3", false}, {"v1.2.3", false},
      {"12", false},   {"", false},        {" 1.2", false},      {"1.", true},     {"1.-2", true},
  };
  for (auto [v, want] : shapes) EXPECT_EQ(isSemverLike(v), want) << v;

  struct Cmp {
    const char* a;
    const char* b;
    int want;
  };
  const Cmp cmps[] = {
      {"1.2.3", "1.2.3", 0},   {"1.2", "1.2.0", 0},   {"1.2.0.0", "1.2", 0},  {"1.10.0", "1.9.9", 1},
      {"1.9.9", "1.10.0", -1}, {"1.2.3-beta", "1.2.3", -1}, {"1. 4 .0", "1.4", 0}, {"1.+4", "1.4", 0},
      {"1.-1", "1.0", -1},     {"2", "10", -1},       {"a.b", "0.0", 0},      {"", "0", 0},
      {"1.99999999999999999999", "1.0", 0},  // does not fit: reads as 0
  };
  for (const auto& c : cmps) EXPECT_EQ(compareSemver(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(DeployedVersion, HealthReplies) {
  struct Case {
    Reply reply;
    VersionLookup want;
  };
  // The body is decoded whatever the status. A decoded object counts as read even without
  // bundle_version, while a non-string version, non-JSON or an empty body fail. Text after a
  // complete object is ignored.
  const Case cases[] = {
      {JsonReply(200, {{"bundle_version", "1.4.2"}, {"ok", true}}), {"1.4.2", true}},
      {JsonReply(500, {{"bundle_version", "1.4.1"}}), {"1.4.1", true}},  // the status is ignored
      {JsonReply(200, {{"ok", true}}), {"", true}},                       // no version, but read
      {JsonReply(200, {{"bundle_version", 3}}), {"", false}},
      {Raw(200, "<html>gateway</html>"), {"", false}},
      {Raw(200, ""), {"", false}},
      {Raw(200, R"({"bundle_version":"2.0.0"} trailing words)"), {"2.0.0", true}},
      // The version sits past the first 4096 bytes: the cut reply does not decode.
      {Raw(200, R"({"pad":")" + std::string(5000, 'x') + R"(","bundle_version":"9.9.9"})"), {"", false}},
  };
  for (const auto& c : cases) {
    FakeWorker w;
    w.Enqueue("GET", testing::kHealthPath, c.reply);
    // The base gets a trailing "/" in every case, so each one also checks that the request path is
    // still exactly "/health".
    EXPECT_EQ(fetchBundleVersion(w.BaseURL() + "/"), c.want) << c.reply.body.substr(0, 60);
    auto reqs = w.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].path, "/health") << "one trailing slash of the base is dropped";
  }
  EXPECT_EQ(fetchBundleVersion(ClosedBase()), (VersionLookup{"", false}));

  FakeWorker slow;
  Reply late = JsonReply(200, {{"bundle_version", "1.0.0"}});
  late.delay = milliseconds(3000);
  slow.Enqueue("GET", testing::kHealthPath, late);
  // A reply delayed 3000 ms against a 200 ms limit must fail instead of waiting for the answer.
  EXPECT_EQ(fetchBundleVersion(slow.BaseURL(), milliseconds(200)), (VersionLookup{"", false}));
}

TEST(DeployedVersion, LookupIsReplaceable) {
  std::string asked;
  // SetBundleVersionFetcher returns the fetcher it replaces. Passing nullptr restores the
  // production lookup, shown by the next call reaching the fake worker.
  auto previous = SetBundleVersionFetcher([&](const std::string& base) {
    asked = base;
    return VersionLookup{"7.7.7", true};
  });
  EXPECT_EQ(bundleVersionFetcher("https://kb.example.net"), (VersionLookup{"7.7.7", true}));
  EXPECT_EQ(asked, "https://kb.example.net");
  SetBundleVersionFetcher(nullptr);

  FakeWorker w;
  w.Enqueue("GET", testing::kHealthPath, JsonReply(200, {{"bundle_version", "1.2.3"}}));
  EXPECT_EQ(bundleVersionFetcher(w.BaseURL()), (VersionLookup{"1.2.3", true}));
  // The saved previous fetcher still works on its own and fails against an unreachable address.
  EXPECT_EQ(previous(ClosedBase()), (VersionLookup{"", false})) << "the production lookup came back";
}

TEST(LatestRelease, ReleaseServiceReplies) {
  struct Case {
    Reply reply;
    VersionLookup want;
  };
  // Only a non-blank string under "release" succeeds, whatever the status, and its value comes
  // back untrimmed. A blank string, another key, a number, an array or plain text all fail.
  const Case cases[] = {
      {JsonReply(200, {{"release", "1.5.0"}}), {"1.5.0", true}},
      {JsonReply(503, {{"release", " 1.5.1 "}}), {" 1.5.1 ", true}},  // trimmed by the comparison
      {JsonReply(200, {{"release", "  "}}), {"", false}},
      {JsonReply(200, {{"version", "1.5.0"}}), {"", false}},
      {JsonReply(200, {{"release", 15}}), {"", false}},
      {Raw(200, "[\"1.5.0\"]"), {"", false}},
      {Raw(404, "not found"), {"", false}},
  };
  for (const auto& c : cases) {
    FakeWorker release;
    release.Enqueue("GET", "/api/latest", c.reply);
    EXPECT_EQ(fetchLatestRelease(release.BaseURL()), c.want) << c.reply.body;
    // Each case must send exactly one request, failures included.
    ASSERT_EQ(release.RequestsTo("/api/latest", "GET").size(), 1u);
  }
  EXPECT_EQ(fetchLatestRelease(ClosedBase()), (VersionLookup{"", false}));
}

TEST(LatestRelease, CachedForThirtyMinutesFailuresIncluded) {
  auto now = timeutil::FromUnix(1'700'000'000);
  int calls = 0;
  VersionLookup next{"", false};
  // The cache is given a fetch function and a clock. Either result, success or failure, is kept
  // for 30 minutes from the fetch that produced it.
  ReleaseCache cache([&] { ++calls; return next; }, [&] { return now; });

  EXPECT_EQ(cache.Get(), (VersionLookup{"", false}));  // the service is down
  next = {"1.5.0", true};                              // and comes back
  now += std::chrono::minutes(29) + std::chrono::seconds(59);
  EXPECT_EQ(cache.Get(), (VersionLookup{"", false})) << "the failure is kept for 30 minutes";
  EXPECT_EQ(calls, 1);
  // At exactly 30 minutes the entry has expired and the fetcher runs again. Ten minutes after that
  // second fetch the value is still cached.
  now += std::chrono::seconds(1);
  EXPECT_EQ(cache.Get(), (VersionLookup{"1.5.0", true}));
  EXPECT_EQ(calls, 2);
  now += std::chrono::minutes(10);
  EXPECT_EQ(cache.Get(), (VersionLookup{"1.5.0", true}));
  EXPECT_EQ(calls, 2);

  // Replace drops the cached value, so the next Get calls the new fetcher at once.
  cache.Replace([&] { ++calls; return VersionLookup{"2.0.0", true}; });
  EXPECT_EQ(cache.Get(), (VersionLookup{"2.0.0", true})) << "a new fetcher starts uncached";
  EXPECT_EQ(calls, 3);
}

TEST(LatestRelease, ProcessWideLookupAgainstAFakeReleaseService) {
  FakeWorker release;
  // A default reply would answer a second request as well, so only the request count can catch a
  // second fetch.
  release.SetDefault("GET", "/api/latest", JsonReply(200, {{"release", "1.6.0"}}));
  SetLatestReleaseFetcher([&] { return fetchLatestRelease(release.BaseURL()); });
  EXPECT_EQ(FetchLatestCloudRelease(), (VersionLookup{"1.6.0", true}));
  EXPECT_EQ(FetchLatestCloudRelease(), (VersionLookup{"1.6.0", true}));
  EXPECT_EQ(release.Requests().size(), 1u) << "the second pass used the cache";
  SetLatestReleaseFetcher(nullptr);
}

TEST(LatestRelease, ServiceAddressSetting) {
  // The variable is trimmed of whitespace, but its trailing "/" is kept. An unset or blank
  // variable falls back to kReleaseServiceURL.
  unsetenv("DOVREL_RELEASE_URL");
  EXPECT_EQ(ReleaseServiceURL(), kReleaseServiceURL);
  setenv("DOVREL_RELEASE_URL", " http://127.0.0.1:9/ ", 1);
  EXPECT_EQ(ReleaseServiceURL(), "http://127.0.0.1:9/");
  setenv("DOVREL_RELEASE_URL", "  ", 1);
  EXPECT_EQ(ReleaseServiceURL(), kReleaseServiceURL);
  unsetenv("DOVREL_RELEASE_URL");

  // The production lookup follows the setting.
  FakeWorker release;
  release.Enqueue("GET", "/api/latest", JsonReply(200, {{"release", "3.1.4"}}));
  setenv("DOVREL_RELEASE_URL", release.BaseURL().c_str(), 1);
  // Resetting the fetcher after setting the variable makes the production lookup read the address
  // at call time. Expecting 3.1.4 instead of the 1.6.0 cached by the test above relies on the
  // reset starting uncached.
  SetLatestReleaseFetcher(nullptr);
  EXPECT_EQ(FetchLatestCloudRelease(), (VersionLookup{"3.1.4", true}));
  unsetenv("DOVREL_RELEASE_URL");
  SetLatestReleaseFetcher(nullptr);
}

TEST(ExtractionProbe, StatusesAndTexts) {
  struct Case {
    int status;
    bool ready;
    std::string reason;
  };
  // Every status below 404 counts as ready: 302 here has no Location header and is taken as it
  // stands. 404 gets its own sentence, while 500 and 503 get a sentence that includes the status.
  const Case cases[] = {
      {200, true, ""},
      {400, true, ""},  // the empty request is refused, so the endpoint is there
      {401, true, ""},  // a wrong key still proves the endpoint
      {403, true, ""},
      {302, true, ""},
      {404, false, "雲端 AI 還沒通 ⇒ 你的知識庫是舊版，請到 portal 按「立即更新」重裝一次"},
      {500, false, "雲端 AI 暫時有狀況（HTTP 500），稍後會自動再試"},
      {503, false, "雲端 AI 暫時有狀況（HTTP 503），稍後會自動再試"},
  };
  for (const auto& c : cases) {
    FakeWorker w;
    w.Enqueue("POST", testing::kExtractPath, Raw(c.status, std::string(100000, 'z')));
    // The base and key are both padded with whitespace and the base ends in "/". The checks below
    // show that both are trimmed and one slash is dropped, while the 100000-byte body checks that
    // a large reply is still judged only by its status.
    ProbeResult r = ProbeWorkersAI("  " + w.BaseURL() + "/ ", "  key-123\n");
    EXPECT_EQ(r.ready, c.ready) << c.status;
    EXPECT_EQ(r.reason, c.reason) << c.status;
    auto reqs = w.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, "/portal/daemon/extract");
    EXPECT_EQ(reqs[0].body, R"({"page_name":"","text":""})");
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[0].header("X-Dovrel-Api-Key"), "key-123");
  }
}

// The probe judges the page a redirect leads to; the redirect itself proves nothing.
TEST(ExtractionProbe, FollowsRedirects) {
  struct Case {
    int status;         // of the redirect
    int targetStatus;   // of the page it leads to
    bool ready;
    std::string reason;
  };
  const Case cases[] = {
      {302, 404, false, "雲端 AI 還沒通 ⇒ 你的知識庫是舊版，請到 portal 按「立即更新」重裝一次"},
      {301, 404, false, "雲端 AI 還沒通 ⇒ 你的知識庫是舊版，請到 portal 按「立即更新」重裝一次"},
      {307, 502, false, "雲端 AI 暫時有狀況（HTTP 502），稍後會自動再試"},
      {308, 401, true, ""},
  };
  for (const auto& c : cases) {
    FakeWorker w;
    Reply moved = Raw(c.status, "moved");
    moved.headers = {{"Location", "/login-page"}};
    w.Enqueue("POST", testing::kExtractPath, moved);
    // The "*" method lets the target page answer whatever method the followed request uses.
    w.SetDefault("*", "/login-page", Raw(c.targetStatus, "<html>page</html>"));
    EXPECT_EQ(ProbeWorkersAI(w.BaseURL(), "key-123"), (ProbeResult{c.ready, c.reason})) << c.status;
    auto reqs = w.Requests();
    // Exactly two requests are expected: the probe and one followed redirect.
    ASSERT_EQ(reqs.size(), 2u) << c.status;
    EXPECT_EQ(reqs[1].path, "/login-page");
  }
}

TEST(ExtractionProbe, NothingToAskOrNoAnswer) {
  // A blank base, or "/" alone, means not connected, and nothing is asked.
  EXPECT_EQ(ProbeWorkersAI("   ", "k"), (ProbeResult{false, "還沒連上知識庫"}));
  EXPECT_EQ(ProbeWorkersAI("/", "k"), (ProbeResult{false, "還沒連上知識庫"}));
  // A refused connection and a timeout share one sentence. A base that cannot be made into a
  // request, with a control byte or a bad percent escape, gets a shorter one.
  EXPECT_EQ(ProbeWorkersAI(ClosedBase(), "k"),
            (ProbeResult{false, "連不上你的知識庫，雲端 AI 狀態查不到"}));
  EXPECT_EQ(ProbeWorkersAI("http://127.0.0.1:1/a\x01z", "k"), (ProbeResult{false, "雲端 AI 狀態查不到"}));
  EXPECT_EQ(ProbeWorkersAI("http://127.0.0.1:1/%zz", "k"), (ProbeResult{false, "雲端 AI 狀態查不到"}));

  FakeWorker slow;
  Reply late = Raw(200, "{}");
  late.delay = milliseconds(3000);
  slow.Enqueue("POST", testing::kExtractPath, late);
  EXPECT_EQ(ProbeWorkersAI(slow.BaseURL(), "k", milliseconds(200)),
            (ProbeResult{false, "連不上你的知識庫，雲端 AI 狀態查不到"}));
}

}  // namespace
}  // namespace dovrel::collector
