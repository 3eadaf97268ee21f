/*
 * Runs an httplib server on a loopback port in a background thread and answers each request from a
 * script the test writes. The server replaces httplib's connection loop with its own, so that a
 * RecordingStream keeps the raw bytes of each request. The handler reaches that stream through a
 * thread-local pointer, parses method, path, query and headers from those bytes, asks
 * FakeWorker::Answer for a reply, then records the request. Routes, recorded requests and the
 * stopping flag share one mutex. A condition variable wakes both WaitForRequests and Sleep.
 * Shutdown sets both stop flags before stopping the server, so polls, latches and delays end
 * within one short slice.
 */
#include "support/fake_worker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>

#include <httplib.h>

#include "base/utf8.h"

namespace dovrel::testing {

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && utf8::AsciiLower(a) == utf8::AsciiLower(b);
}

// Drops one leading '/' and then splits on every '/', keeping empty pieces. "/a//b/" gives "a",
// "", "b", "", while both "" and "/" give one empty segment.
std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  size_t start = 0;
  while (true) {
    const size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? path.npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// Strips only the spaces and tabs around a header value; whitespace inside the value is kept.
std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The socket side of one connection. It keeps every byte read since the current request
// began, so the request head can be taken from the wire instead of from httplib's parse
// (which drops headers with an empty value and decodes percent signs in header values).
class RecordingStream : public httplib::Stream {
 public:
  RecordingStream(int sock, const std::atomic<bool>& stop) : sock_(sock), stop_(stop) {}

  bool is_readable() const override { return WaitFor(POLLIN, kIoTimeout); }
  bool is_writable() const override { return WaitFor(POLLOUT, kIoTimeout); }

  // Returns -1 on time-out or when the server is stopping, the same value recv returns on an
  // error.
  ssize_t read(char* ptr, size_t size) override {
    if (!WaitFor(POLLIN, kIoTimeout)) return -1;
    const ssize_t n = ::recv(sock_, ptr, size, 0);
    // Only bytes actually received are kept. captured_ grows until StartRequest clears it, so it
    // may also hold body bytes, and ParseHead stops at the blank line.
    if (n > 0) captured_.append(ptr, static_cast<size_t>(n));
    return n;
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!WaitFor(POLLOUT, kIoTimeout)) return -1;
    // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE in the
    // test process.
    return ::send(sock_, ptr, size, MSG_NOSIGNAL);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    if (::getpeername(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) Describe(addr, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) Describe(addr, ip, port);
  }
  socket_t socket() const override { return sock_; }

  // Waits until the socket is ready, in short slices so a stopping server is not held up
  // by an idle or slow client.
  bool WaitFor(short events, std::chrono::milliseconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!stop_.load()) {
      pollfd p{sock_, events, 0};
      // Polls in 50 ms slices so stop_ is rechecked at least that often, and retries after EINTR.
      // The deadline is checked after each slice, so the wait may run past timeout by up to one
      // slice.
      const int r = ::poll(&p, 1, 50);
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
      if (std::chrono::steady_clock::now() >= end) return false;
    }
    // Reached only once stop_ is set, so a stopping server reports the socket as not ready.
    return false;
  }

  void StartRequest() { captured_.clear(); }
  const std::string& captured() const { return captured_; }

  // Bounds each wait for readiness: for reads and writes, and also for the idle gap between
  // keep-alive requests.
  static constexpr std::chrono::milliseconds kIoTimeout{5000};

 private:
  static void Describe(const sockaddr_storage& addr, std::string& ip, int& port) {
    // The buffer starts zeroed, so an unknown address family yields an empty ip and leaves port
    // untouched.
    char buf[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
      ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof(buf));
      port = ntohs(a->sin_port);
    } else if (addr.ss_family == AF_INET6) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
      ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof(buf));
      port = ntohs(a->sin6_port);
    }
    ip = buf;
  }

  int sock_;
  const std::atomic<bool>& stop_;
  std::string captured_;
};

// Handle runs on the same thread that set this in process_and_close_socket, so the pointer always
// names the connection being served.
thread_local RecordingStream* tCurrentStream = nullptr;

// Method, raw target and headers from the bytes of a request head.
bool ParseHead(std::string_view raw, RecordedRequest& out) {
  // Fails unless the whole head, up to the blank line, is present. head keeps the last header's
  // CRLF, so every header line below ends in "\r\n" and eol is always found.
  const size_t end = raw.find("\r\n\r\n");
  if (end == std::string_view::npos) return false;
  std::string_view head = raw.substr(0, end + 2);
  size_t eol = head.find("\r\n");
  const std::string_view line = head.substr(0, eol);
  const size_t sp1 = line.find(' ');
  const size_t sp2 = line.rfind(' ');
  // The request line is split at its first and last space, so a target containing spaces stays
  // whole: "GET /a b HTTP/1.1" gives "/a b". If both finds return the same position, there is only
  // one space.
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  out.method = std::string(line.substr(0, sp1));
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  // Splits at the first '?' with no decoding, so "/x?a=1?b" gives path "/x" and query "a=1?b".
  const size_t q = target.find('?');
  out.path = std::string(target.substr(0, q));
  out.query = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
  head.remove_prefix(eol + 2);
  while (!head.empty()) {
    eol = head.find("\r\n");
    const std::string_view h = head.substr(0, eol);
    head.remove_prefix(eol + 2);
    const size_t colon = h.find(':');
    // Lines without a colon are skipped. The name is kept byte for byte and only the value is
    // trimmed.
    if (colon == std::string_view::npos) continue;
    out.headers.push_back({std::string(h.substr(0, colon)), std::string(TrimOws(h.substr(colon + 1)))});
  }
  return true;
}

}  // namespace

class FakeWorker::Server : public httplib::Server {
 public:
  explicit Server(FakeWorker* owner) : owner_(owner) {
    // "[\s\S]" rather than "." so that a decoded path holding a line break still routes here.
    const std::string any = "[\\s\\S]*";
    // One handler serves every method and path; the actual routing is done by Answer, not by
    // httplib.
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); };
    Get(any, handler);
    Post(any, handler);
    Put(any, handler);
    Patch(any, handler);
    Delete(any, handler);
    Options(any, handler);
  }

  // Read by the streams, by latch waits and by the connection loop; the FakeWorker destructor sets
  // it before calling stop().
  std::atomic<bool> stopping{false};

 private:
  // Our own connection loop, so each request's head can be read from the wire bytes.
  bool process_and_close_socket(socket_t sock) override {
    RecordingStream strm(sock, stopping);
    bool ok = false;
    // The same wait also covers the gap between keep-alive requests, so an idle connection is
    // closed after kIoTimeout.
    while (!stopping.load() && strm.WaitFor(POLLIN, RecordingStream::kIoTimeout)) {
      // Cleared before each request so that captured() starts at this request's first byte.
      strm.StartRequest();
      tCurrentStream = &strm;
      bool closed = false;
      ok = process_request(strm, false, closed, nullptr);
      // Reset right away so the pointer never outlives this stack-allocated stream.
      tCurrentStream = nullptr;
      if (!ok || closed) break;
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
  }

  void Handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec;
    // A request whose head cannot be read from the wire bytes gets 400 and is never recorded.
    if (tCurrentStream == nullptr || !ParseHead(tCurrentStream->captured(), rec)) {
      res.status = 400;
      return;
    }
    // The body comes from httplib's parse, because the captured bytes may stop short of it or run
    // past it.
    rec.body = req.body;
    // The reply is chosen before the request is recorded, so a test woken by WaitForRequests
    // cannot change what this request gets. Recording happens before any delay or latch wait, so a
    // held request is visible at once.
    Reply reply = owner_->Answer(rec);
    owner_->Record(std::move(rec));
    // If shutdown cuts a delay or latch wait short, the answer is 503 with Connection: close
    // instead of the scripted reply.
    if ((reply.delay.count() > 0 && !owner_->Sleep(reply.delay)) ||
        (reply.latch && !reply.latch->Wait(stopping))) {
      res.status = 503;
      res.set_header("Connection", "close");
      return;
    }
    res.status = reply.status;
    for (const auto& h : reply.headers) res.set_header(h.name.c_str(), h.value);
    // With an empty contentType the body is set without a Content-Type from this code;
    // reply.headers may still supply one.
    if (reply.contentType.empty()) {
      res.body = std::move(reply.body);
    } else {
      res.set_content(std::move(reply.body), reply.contentType.c_str());
    }
  }

  FakeWorker* owner_;
};

void Latch::Open() {
  {
    std::lock_guard lock(mu_);
    open_ = true;
  }
  cv_.notify_all();
}

bool Latch::Wait(const std::atomic<bool>& stop) const {
  std::unique_lock lock(mu_);
  // In short slices, so a stopping server is not held up by a gate nobody opens.
  while (!open_) {
    if (stop.load()) return false;
    // Waits in 50 ms slices because stop is not tied to cv_, so only polling notices it.
    cv_.wait_for(lock, std::chrono::milliseconds(50));
  }
  return true;
}

Reply JsonReply(int status, const nlohmann::json& body) {
  Reply r;
  r.status = status;
  r.body = body.dump();
  return r;
}

Reply TextReply(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.contentType = "text/plain";
  return r;
}

std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (EqualFold(h.name, name)) return h.value;
  }
  return "";
}

bool RecordedRequest::hasHeader(std::string_view name) const {
  for (const auto& h : headers) {
    if (EqualFold(h.name, name)) return true;
  }
  return false;
}

nlohmann::json RecordedRequest::json() const {
  // A body that does not parse yields a discarded value instead of an exception; callers check
  // is_discarded().
  return nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
}

bool PathMatches(std::string_view pattern, std::string_view path) {
  const auto pat = Segments(pattern);
  const auto got = Segments(path);
  for (size_t i = 0; i < pat.size(); ++i) {
    if (pat[i] == "**" && i + 1 == pat.size()) return true;
    if (i >= got.size()) return false;
    if (pat[i] == "*") {
      if (got[i].empty()) return false;
    } else if (pat[i] != got[i]) {
      return false;
    }
  }
  // Without a trailing "**", the segment counts must be equal, so "/health" does not match
  // "/health/x".
  return pat.size() == got.size();
}

FakeWorker::FakeWorker() : server_(std::make_unique<Server>(this)) {
  port_ = server_->bind_to_any_port("127.0.0.1");
  // A port of zero or less means binding failed, and the worker is unusable.
  if (port_ <= 0) throw std::runtime_error("fake worker: cannot bind a loopback port");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() before the listen loop runs would be lost, so wait until it does.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeWorker::~FakeWorker() {
  {
    std::lock_guard lock(mu_);
    // stopping_ under mu_ wakes Sleep, and server_->stopping ends stream polls and latch waits.
    // Both are set before stop() so in-flight handlers finish quickly, and join then waits for the
    // listen loop.
    stopping_ = true;
  }
  cv_.notify_all();
  server_->stopping = true;
  server_->stop();
  thread_.join();
}

std::string FakeWorker::BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

FakeWorker::Route& FakeWorker::RouteFor(std::string_view method, std::string_view pattern) {
  for (auto& r : routes_) {
    // Routes are keyed by the exact method and pattern, so "GET" and "get" are separate routes. A
    // route that already exists keeps its place, so adding to it again does not make it win over
    // routes added after it.
    if (r.method == method && r.pattern == pattern) return r;
  }
  // New routes go at the back, which Answer scans first.
  routes_.push_back(Route{std::string(method), std::string(pattern), {}, false, {}});
  return routes_.back();
}

void FakeWorker::Enqueue(std::string_view method, std::string_view pattern, Reply reply) {
  std::lock_guard lock(mu_);
  RouteFor(method, pattern).queue.push_back(std::move(reply));
}

void FakeWorker::SetDefault(std::string_view method, std::string_view pattern, Reply reply) {
  std::lock_guard lock(mu_);
  Route& r = RouteFor(method, pattern);
  r.hasDefault = true;
  r.fallback = std::move(reply);
}

void FakeWorker::ClearScript() {
  std::lock_guard lock(mu_);
  routes_.clear();
}

Reply FakeWorker::Answer(const RecordedRequest& req) {
  std::lock_guard lock(mu_);
  // Scans newest first. A matching route with an empty queue and no default falls through to older
  // routes.
  for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
    if (it->method != "*" && it->method != req.method) continue;
    if (!PathMatches(it->pattern, req.path)) continue;
    if (!it->queue.empty()) {
      Reply r = std::move(it->queue.front());
      it->queue.erase(it->queue.begin());
      return r;
    }
    // The default is returned as a copy and reused for every later request, so a latch set on it
    // is shared by all of them.
    if (it->hasDefault) return it->fallback;
  }
  // The responder runs while mu_ is held, so calling any locking FakeWorker method from it would
  // deadlock.
  if (responder_) return responder_(req);
  // A default-constructed Reply is 200 with "{}" as application/json.
  return Reply{};
}

void FakeWorker::SetResponder(std::function<Reply(const RecordedRequest&)> fn) {
  std::lock_guard lock(mu_);
  responder_ = std::move(fn);
}

void FakeWorker::Record(RecordedRequest req) {
  {
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(req));
  }
  cv_.notify_all();
}

bool FakeWorker::Sleep(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  // The predicate result is returned, so this is false when stopping_ became true, including when
  // it was already true on entry.
  return !cv_.wait_for(lock, d, [this] { return stopping_; });
}

std::vector<RecordedRequest> FakeWorker::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<RecordedRequest> FakeWorker::RequestsTo(std::string_view pattern,
                                                    std::string_view method) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    // Uses the same pattern rules as routes, applied to the raw recorded path.
    if ((method == "*" || r.method == method) && PathMatches(pattern, r.path)) out.push_back(r);
  }
  return out;
}

bool FakeWorker::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Counts every request recorded since the last ClearRequests, not only those arriving during
  // this call.
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void FakeWorker::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

}  // namespace dovrel::testing
