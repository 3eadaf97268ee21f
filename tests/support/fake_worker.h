// A fake account worker on 127.0.0.1: a real HTTP server on an ephemeral port, running in a
// background thread, that records every request and answers from a per-test script.
//
// It stands in for the worker's endpoints (trigger webhooks, health, portal, apps,
// diagnostics) and, through its catch-all, for any other service a test needs (object
// storage, the Gemini API, the release service, a trigger receiver).
//
// Requests are recorded exactly as they came over the wire: the path and query undecoded,
// header names and values byte for byte and in order, headers with an empty value included.
//
// Script: a route is a method and a path pattern. Each route holds a queue of replies, used
// one per request in order, and optionally a default reply used once the queue is empty.
// When several routes match, the one added last wins; a matching route with neither a queued
// reply nor a default is passed over. A request no route answers gets 200 with "{}" as
// application/json.
//
// Path patterns are matched segment by segment on the raw path: "*" matches exactly one
// non-empty segment, a final "**" matches whatever follows (also nothing), anything else
// matches itself. Method "*" matches every method.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/http.h"

namespace dovrel::testing {

// Path patterns of the worker's endpoints.
inline constexpr const char* kTriggerPath = "/webhooks/named/*/*/trigger";
inline constexpr const char* kHealthPath = "/health";
inline constexpr const char* kExtractPath = "/portal/daemon/extract";
inline constexpr const char* kPortalConfigPath = "/portal/daemon/config";
inline constexpr const char* kLoginPath = "/portal/login";
inline constexpr const char* kPortalAppsPath = "/portal/data/apps";
inline constexpr const char* kAppsPath = "/apps";
inline constexpr const char* kPortalAppPath = "/portal/data/apps/*";
inline constexpr const char* kPortalAppActionPath = "/portal/data/apps/*/action";
inline constexpr const char* kDiagnosticsPath = "/portal/daemon/diagnostics";

// A gate the test opens by hand. A request whose reply waits on it is recorded at once and
// answered only after the test opens the gate (or the server stops), so a test can look at
// the world while a request is in flight without guessing how long that takes.
class Latch {
 public:
  void Open();
  // Waits until the gate is open; false when stop became true first.
  bool Wait(const std::atomic<bool>& stop) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool open_ = false;
};

struct Reply {
  int status = 200;
  std::string body = "{}";
  std::string contentType = "application/json";
  std::vector<http::Header> headers;
  // Wait this long before answering; the wait ends early when the server shuts down.
  std::chrono::milliseconds delay{0};
  // When set, answer only once the test opens it.
  std::shared_ptr<Latch> latch = nullptr;
};

// A reply with a JSON body.
Reply JsonReply(int status, const nlohmann::json& body);
// A reply with a plain-text body.
Reply TextReply(int status, std::string body = "");

struct RecordedRequest {
  std::string method;
  std::string path;   // as sent, before "?", not decoded
  std::string query;  // as sent, after "?", "" when none
  std::vector<http::Header> headers;
  std::string body;

  // First header of that name (case-insensitive), "" when absent; Has tells an empty value
  // from an absent header.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  // The body parsed as JSON; a discarded value when it does not parse.
  nlohmann::json json() const;
};

// True when a raw path matches a pattern (rules above).
bool PathMatches(std::string_view pattern, std::string_view path);

class FakeWorker {
 public:
  // Starts listening; the server is ready when the constructor returns.
  FakeWorker();
  // Stops the server, cutting short any delayed reply.
  ~FakeWorker();
  FakeWorker(const FakeWorker&) = delete;
  FakeWorker& operator=(const FakeWorker&) = delete;

  // "http://127.0.0.1:<port>", without a trailing "/".
  std::string BaseURL() const;
  int Port() const { return port_; }

  // Queues a reply for the route; queued replies answer in order, one request each.
  void Enqueue(std::string_view method, std::string_view pattern, Reply reply);
  // The route's reply once its queue is empty.
  void SetDefault(std::string_view method, std::string_view pattern, Reply reply);
  // Forgets every route.
  void ClearScript();
  // Answers every request no route answers (instead of 200 with "{}"), made from the
  // request itself: for a worker that echoes what it was sent. An empty function removes it.
  void SetResponder(std::function<Reply(const RecordedRequest&)> fn);

  // Copies of the recorded requests in arrival order.
  std::vector<RecordedRequest> Requests() const;
  // Those whose path matches the pattern (and whose method matches, "*" for any).
  std::vector<RecordedRequest> RequestsTo(std::string_view pattern,
                                          std::string_view method = "*") const;
  // Waits until at least n requests have been recorded in all; false on time-out.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;
  // Forgets the recorded requests.
  void ClearRequests();

 private:
  class Server;
  struct Route {
    std::string method;
    std::string pattern;
    std::vector<Reply> queue;  // front answers next
    bool hasDefault = false;
    Reply fallback;
  };

  Route& RouteFor(std::string_view method, std::string_view pattern);  // mu_ held
  Reply Answer(const RecordedRequest& req);
  void Record(RecordedRequest req);
  // Waits for d, or less when the server stops; false when it stopped.
  bool Sleep(std::chrono::milliseconds d);

  std::unique_ptr<Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;  // a request arrived, or the server is stopping
  bool stopping_ = false;
  std::vector<Route> routes_;
  std::function<Reply(const RecordedRequest&)> responder_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace dovrel::testing
