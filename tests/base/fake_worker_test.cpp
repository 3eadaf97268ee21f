/*
 * Exercises FakeWorker, a local HTTP server for tests, and PathMatches, the pattern matcher its
 * routes use. Requests go through http::Do to BaseURL. The worker records each request as received
 * and answers from a script of queued and default replies keyed by method and path pattern. Other
 * threads can wait for a request count, and destroying the worker must cut short a reply that is
 * still being delayed.
 */
#include "support/fake_worker.h"

#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "base/http.h"

namespace dovrel::testing {
namespace {

using namespace std::chrono_literals;

// Sends one request with a 10-second timeout. A transport failure is reported as a test failure
// and turned into a default Response, so callers can still read status and body.
http::Response Call(const FakeWorker& w, const std::string& method, const std::string& target,
                    std::string body = "", std::vector<http::Header> headers = {}) {
  http::Request r;
  r.method = method;
  r.url = w.BaseURL() + target;
  r.body = std::move(body);
  r.headers = std::move(headers);
  r.timeout = 10s;
  auto resp = http::Do(r);
  if (!resp) ADD_FAILURE() << method << " " << target << ": " << resp.error().text();
  return resp.value_or(http::Response{});
}

TEST(PathMatches, Patterns) {
  struct Case {
    const char* pattern;
    const char* path;
    bool want;
  };
  const Case cases[] = {
      {kTriggerPath, "/webhooks/named/ns1/rag_ingest_direct/trigger", true},
      {kTriggerPath, "/webhooks/named/ns1/trigger", false},
      {kTriggerPath, "/webhooks/named//wf/trigger", false},  // "*" needs a segment
      {kTriggerPath, "/webhooks/named/ns/wf/trigger/x", false},
      {kPortalAppPath, "/portal/data/apps/a1", true},
      {kPortalAppPath, "/portal/data/apps", false},
      {kPortalAppPath, "/portal/data/apps/a1/action", false},
      {kPortalAppActionPath, "/portal/data/apps/a1/action", true},
      {kHealthPath, "/health", true},
      {kHealthPath, "/health/", false},
      {"/bucket/**", "/bucket", true},
      {"/bucket/**", "/bucket/a/b/c.md", true},
      {"/bucket/**", "/bucketx/a", false},
      {"/**", "/anything/at/all", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathMatches(c.pattern, c.path), c.want) << c.pattern << " vs " << c.path;
  }
}

TEST(FakeWorker, RecordsRequestsAsSent) {
  FakeWorker w;
  // Percent escapes in path and query, an empty header value and an escaped-looking header value
  // are sent so the record can be checked for keeping them undecoded.
  Call(w, "POST", "/webhooks/named/ns%2F1/wf/trigger?a=1&b=%20x", R"({"k":"v"})",
       {{"Content-Type", "application/json"}, {"X-Dovrel-API-Key", ""}, {"X-Raw", "p%41q"}});
  Call(w, "GET", "/health");

  auto all = w.Requests();
  ASSERT_EQ(all.size(), 2u);
  const auto& post = all[0];
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.path, "/webhooks/named/ns%2F1/wf/trigger");
  EXPECT_EQ(post.query, "a=1&b=%20x");
  EXPECT_EQ(post.json()["k"], "v");
  // Header lookup ignores case, and a header sent with an empty value still counts as present.
  EXPECT_TRUE(post.hasHeader("x-dovrel-api-key"));
  EXPECT_EQ(post.header("X-Dovrel-API-Key"), "");
  EXPECT_EQ(post.header("x-raw"), "p%41q");
  EXPECT_FALSE(post.hasHeader("Authorization"));
  EXPECT_EQ(all[1].method, "GET");
  EXPECT_EQ(all[1].path, "/health");
  EXPECT_EQ(all[1].query, "");
  // A request with no body gives a json() value marked discarded rather than failing.
  EXPECT_TRUE(all[1].json().is_discarded());

  // RequestsTo filters the record by path pattern and, when given, by method.
  EXPECT_EQ(w.RequestsTo(kTriggerPath).size(), 1u);
  EXPECT_EQ(w.RequestsTo(kTriggerPath, "GET").size(), 0u);
  EXPECT_EQ(w.RequestsTo("/**", "GET").size(), 1u);
  w.ClearRequests();
  EXPECT_TRUE(w.Requests().empty());
}

TEST(FakeWorker, AnswersFromTheScript) {
  FakeWorker w;
  // Unscripted: 200 with an empty JSON object.
  auto plain = Call(w, "GET", "/portal/daemon/diagnostics");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, "{}");
  EXPECT_EQ(plain.header("Content-Type"), "application/json");

  // Traced below, a request is answered first by the most recently added matching route that still
  // has a queued reply, which is popped. Once those queues are used up, the default for the method
  // and pattern answers. Otherwise the plain 200 "{}" answers.
  w.SetDefault("POST", kTriggerPath, JsonReply(200, {{"ok", true}}));
  w.Enqueue("POST", kTriggerPath, Reply{500, "first", "text/plain", {{"X-Seq", "1"}}, 0ms});
  w.Enqueue("POST", kTriggerPath, Reply{404, "second", "text/plain", {}, 0ms});
  // Added last, so it wins for its own workflow.
  w.Enqueue("POST", "/webhooks/named/*/rag_takedown_direct/trigger",
            Reply{503, "takedown", "text/plain", {}, 0ms});

  auto r1 = Call(w, "POST", "/webhooks/named/ns/rag_ingest_direct/trigger");
  EXPECT_EQ(r1.status, 500);
  EXPECT_EQ(r1.body, "first");
  EXPECT_EQ(r1.header("x-seq"), "1");
  auto t1 = Call(w, "POST", "/webhooks/named/ns/rag_takedown_direct/trigger");
  EXPECT_EQ(t1.status, 503);
  // The takedown route's queue is used up: it is passed over.
  auto t2 = Call(w, "POST", "/webhooks/named/ns/rag_takedown_direct/trigger");
  EXPECT_EQ(t2.status, 404);
  EXPECT_EQ(t2.body, "second");
  auto r3 = Call(w, "POST", "/webhooks/named/ns/rag_ingest_direct/trigger");
  EXPECT_EQ(r3.status, 200);
  EXPECT_EQ(r3.body, R"({"ok":true})");
  // The method is part of the route.
  EXPECT_EQ(Call(w, "GET", "/webhooks/named/ns/rag_ingest_direct/trigger").body, "{}");

  w.SetDefault("*", "/**", Reply{418, "any", "text/plain", {}, 0ms});
  EXPECT_EQ(Call(w, "PUT", "/bucket/key", "data").status, 418);
  w.ClearScript();
  EXPECT_EQ(Call(w, "PUT", "/bucket/key", "data").status, 200);
}

TEST(FakeWorker, WaitsForRequestsFromOtherThreads) {
  FakeWorker w;
  // With nothing recorded yet, the wait returns false once its 20 ms run out.
  EXPECT_FALSE(w.WaitForRequests(1, 20ms));
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&w, i] { Call(w, "GET", "/apps?i=" + std::to_string(i)); });
  }
  // Four threads each send one GET. The wait succeeds once four are recorded, possibly before
  // every client has its answer, so the joins come after it.
  EXPECT_TRUE(w.WaitForRequests(4, 10s));
  for (auto& t : clients) t.join();
  EXPECT_EQ(w.RequestsTo(kAppsPath, "GET").size(), 4u);
}

// A delayed reply is recorded at once, and stopping the server cuts the delay short.
TEST(FakeWorker, ShutdownInterruptsADelayedReply) {
  // The client thread fills got, and it is read here only after join, which orders that write
  // before the read.
  std::optional<Result<http::Response>> got;
  std::thread client;
  {
    FakeWorker w;
    // The reply is held back 600 s, far longer than the test should run. The worker's destructor
    // at the end of the block must end that wait.
    w.SetDefault("GET", kHealthPath, Reply{200, "late", "text/plain", {}, 600s});
    client = std::thread([&] {
      http::Request r;
      r.url = w.BaseURL() + kHealthPath;
      r.timeout = 600s;
      got = http::Do(r);
    });
    // The request is recorded before its delayed reply goes out, so this wait ends well inside the
    // delay.
    EXPECT_TRUE(w.WaitForRequests(1, 10s));
  }
  client.join();
  ASSERT_TRUE(got.has_value());
  // The client may see a transport error or another response, but never the delayed body.
  if (got->has_value()) {
    EXPECT_NE((*got)->body, "late");
  }
}

}  // namespace
}  // namespace dovrel::testing
