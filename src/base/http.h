// The one HTTP client of the program (libcurl underneath). Every call has a total time-out;
// replies are read up to a cap (reaching the cap is not an error, the rest is not read);
// only http and https; redirects are not followed unless a request asks; header names go out
// in canonical capitalisation ("X-Dovrel-Api-Key"); proxies come from the environment
// (HTTP_PROXY/http_proxy, HTTPS_PROXY/https_proxy, NO_PROXY/no_proxy) and loopback never
// goes through one; error texts never contain the URL (it may carry a secret in its path).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace dovrel::http {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;  // names canonicalised, values as given; an empty value is still sent
  std::string body;
  // Streaming body, used instead of `body` when set: fills buf with up to max bytes and
  // returns how many, 0 at the end. bodySize is the exact length (Content-Length).
  std::function<size_t(char* buf, size_t max)> bodyReader;
  int64_t bodySize = 0;
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  size_t maxBody = std::numeric_limits<size_t>::max();
  // When the status and headers arrived but the body was cut off (connection lost, time-out),
  // return the reply with what was read instead of an error. For callers that only glance
  // at the reply text; never for downloads.
  bool partialBodyOk = false;
  // Streaming reply: when set, the final reply's body goes to it piece by piece, with that
  // reply's status, instead of into Response::body (maxBody does not apply), so a download
  // is never held whole. Returning false stops the transfer and Do fails with
  // "reply body not taken"; the sink keeps its own reason.
  std::function<bool(int status, std::string_view piece)> bodySink;
  // Follow redirects (http and https only, a bounded number) and answer with the last reply.
  // Only a caller that merely probes whether an endpoint exists wants this: a redirect to an
  // error page must read as that error, not as the redirect.
  bool followRedirects = false;
  // CA bundle that https peers are checked against instead of the system trust store
  // (a test's own certificate authority); checks are never turned off.
  std::string caFile;
};

struct Response {
  int status = 0;
  std::vector<Header> headers;
  std::string body;  // at most Request::maxBody bytes
  // First header of that name (case-insensitive), "" when absent.
  std::string header(std::string_view name) const;
};

// The parts of an absolute http(s) URL that callers decide on.
struct URLParts {
  std::string scheme;  // lower case
  std::string host;    // as written; IPv6 in brackets
  std::string port;    // "" when none is written
  // Host with ":port" when a port is written.
  std::string hostPort() const { return port.empty() ? host : host + ":" + port; }
};
// Parses an absolute URL of any scheme; an error when it does not parse or has no host.
Result<URLParts> ParseURL(std::string_view url);
// localhost, 127.0.0.0/8 and ::1 (also IPv4-mapped).
bool IsLoopbackHost(std::string host);

// Sends the request. Transport failures (no connection, TLS, time-out, refused scheme or
// malformed URL) are errors; every HTTP status, 4xx and 5xx included, is a Response.
// A time-out has ErrorKind::Timeout, a host name that did not resolve HostUnknown, a host that
// could not be reached or broke the connection off NoConnection.
Result<Response> Do(const Request& req);

}  // namespace dovrel::http
