#include "base/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/utf8.h"

namespace dovrel::http {

namespace {

constexpr long kMaxRedirects = 10;

std::once_flag gGlobalInit;
CURLcode gGlobalInitCode = CURLE_OK;

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && utf8::AsciiLower(a) == utf8::AsciiLower(b);
}

// RFC 9110 token characters: what a method or a header name may be made of.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f) return false;
    if (std::strchr("\"(),/:;<=>?@[\\]{}", c) != nullptr) return false;
  }
  return true;
}

// A value may not smuggle a second header or end the head early.
bool IsSafeValue(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace

// localhost, 127.0.0.0/8 and ::1 (also as an IPv4-mapped address) never go through a proxy:
// a proxy in the environment is meant for the outside world, and our loopback peers (test
// servers, local services) would be unreachable through it.
bool IsLoopbackHost(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (!host.empty() && host.back() == '.') host.pop_back();
  const std::string lower = utf8::AsciiLower(host);
  if (lower == "localhost" || lower.ends_with(".localhost")) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  const size_t zone = host.find('%');
  if (zone != std::string::npos) host.resize(zone);
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  }
  return false;
}

namespace {

// "x-goog-api-key" → "X-Goog-Api-Key", the form every header name of ours goes out in.
std::string CanonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

// The first of the variables that is set and not blank, "" when none is.
std::string FirstEnv(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* v = std::getenv(name);
    if (v != nullptr && !utf8::IsBlank(v)) return std::string(utf8::TrimSpace(v));
  }
  return "";
}

// The proxy for a target of that scheme from the environment, "" for none. curl on its own
// reads only the lower-case http_proxy for http (a guard meant for CGI programs, which we are
// not) and also honours ALL_PROXY; we read exactly the variables users set for us, upper case
// first.
std::string ProxyFromEnv(std::string_view scheme) {
  if (scheme == "https") return FirstEnv({"HTTPS_PROXY", "https_proxy"});
  return FirstEnv({"HTTP_PROXY", "http_proxy"});
}

std::string DurationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

struct Transfer {
  const Request* req = nullptr;
  Response resp;
  bool capped = false;           // the reply reached maxBody; the rest was not read
  int lastStatus = 0;            // status of the latest status line seen
  bool headersDone = false;      // the final reply's head is complete
  int64_t sent = 0;              // streamed request-body bytes handed to curl
  bool readerFailed = false;     // the body reader threw
  bool readerShort = false;      // the body reader ended before bodySize
  bool sinkStopped = false;      // the body sink refused a piece
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (t->req->bodySink) {
    bool taken = false;
    try {
      taken = t->req->bodySink(t->lastStatus, std::string_view(data, len));
    } catch (...) {
      taken = false;
    }
    if (taken) return len;
    t->sinkStopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  const size_t room = t->req->maxBody - t->resp.body.size();
  if (len <= room) {
    t->resp.body.append(data, len);
    return len;
  }
  t->resp.body.append(data, room);
  t->capped = true;
  return CURL_WRITEFUNC_ERROR;  // stops the transfer; the caller turns it into success
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line: headers of an interim (1xx) reply are not the final reply's.
    t->resp.headers.clear();
    const size_t sp = line.find(' ');
    t->lastStatus = 0;
    if (sp != std::string_view::npos) {
      for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        t->lastStatus = t->lastStatus * 10 + (line[i] - '0');
      }
    }
    return len;
  }
  if (line.empty()) {
    if (t->lastStatus >= 200) t->headersDone = true;
    return len;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return len;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->resp.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  return len;
}

size_t OnRead(char* buf, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const int64_t left = t->req->bodySize - t->sent;
  if (left <= 0) return 0;
  // Never ask for more than was declared: a longer source would corrupt the exchange.
  const size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(size * n)));
  size_t got = 0;
  try {
    got = t->req->bodyReader(buf, want);
  } catch (...) {
    t->readerFailed = true;
    return CURL_READFUNC_ABORT;
  }
  if (got > want) {
    t->readerFailed = true;
    return CURL_READFUNC_ABORT;
  }
  if (got == 0) {
    t->readerShort = true;
    return CURL_READFUNC_ABORT;
  }
  t->sent += static_cast<int64_t>(got);
  return got;
}

// A short text for a transport failure. curl's own error buffer is not used because it may
// quote the host or parts of the URL; the generic text per code plus the system's reason
// says enough.
std::string TransportText(CURLcode code, CURL* h) {
  std::string text = curl_easy_strerror(code);
  long osErr = 0;
  if (curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErr) == CURLE_OK && osErr != 0) {
    text += fmt::format(" ({})", std::strerror(static_cast<int>(osErr)));
  }
  return text;
}

// What a transport failure tells about the network: a name that did not resolve, a host
// that could not be reached or broke the connection off.
ErrorKind KindOf(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return ErrorKind::HostUnknown;
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return ErrorKind::NoConnection;
    default:
      return ErrorKind::None;
  }
}

Status Check(CURLcode code, std::string_view what) {
  if (code == CURLE_OK) return {};
  return Fail(fmt::format("{}: {}", what, curl_easy_strerror(code)));
}

// One exchange, no redirect followed.
Result<Response> Exchange(const Request& req);

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// "scheme://host:port" of a URL, lower case, with the scheme's default port filled in; ""
// when it does not parse.
std::string Origin(const std::string& u) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, u.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return "";
  }
  const std::pair<CURLUPart, const char*> parts[] = {
      {CURLUPART_SCHEME, "://"}, {CURLUPART_HOST, ":"}, {CURLUPART_PORT, ""}};
  std::string out;
  for (auto [part, sep] : parts) {
    char* v = nullptr;
    if (curl_url_get(url.get(), part, &v, CURLU_DEFAULT_PORT) != CURLUE_OK) return "";
    out += utf8::AsciiLower(v);
    out += sep;
    curl_free(v);
  }
  return out;
}

// The target of a Location header, resolved against the URL that answered.
Result<std::string> RedirectTarget(const std::string& from, const std::string& location) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return Fail("HTTP client: out of memory");
  if (curl_url_set(url.get(), CURLUPART_URL, from.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return Fail("redirect to a malformed URL");
  }
  char* v = nullptr;
  if (curl_url_get(url.get(), CURLUPART_URL, &v, 0) != CURLUE_OK) return Fail("redirect to a malformed URL");
  std::string out = v;
  curl_free(v);
  return out;
}

}  // namespace

std::string Response::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (EqualFold(h.name, name)) return h.value;
  }
  return "";
}

Result<URLParts> ParseURL(std::string_view text) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return Fail("HTTP client: out of memory");
  const std::string s(text);
  if (s.find('\0') != std::string::npos) return Fail("malformed URL");
  if (curl_url_set(url.get(), CURLUPART_URL, s.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) != CURLUE_OK) {
    return Fail("malformed URL");
  }
  URLParts out;
  auto get = [&](CURLUPart what, std::string& into) {
    char* part = nullptr;
    if (curl_url_get(url.get(), what, &part, 0) == CURLUE_OK && part != nullptr) {
      into = part;
      curl_free(part);
    }
  };
  get(CURLUPART_SCHEME, out.scheme);
  out.scheme = utf8::AsciiLower(out.scheme);
  get(CURLUPART_HOST, out.host);
  get(CURLUPART_PORT, out.port);
  if (out.host.empty()) return Fail("malformed URL: no host");
  return out;
}

Result<Response> Do(const Request& req) {
  if (!req.followRedirects) return Exchange(req);
  const auto deadline = std::chrono::steady_clock::now() + req.timeout;
  Request hop = req;
  hop.followRedirects = false;
  for (int redirects = 0;; ++redirects) {
    auto resp = Exchange(hop);
    if (!resp) {
      if (resp.error().is(ErrorKind::Timeout)) {
        return Fail(fmt::format("request timed out after {}", DurationText(req.timeout)), ErrorKind::Timeout);
      }
      return resp;
    }
    const std::string location = resp->header("Location");
    if (!IsRedirect(resp->status) || location.empty()) return resp;
    const bool keepsMethod = resp->status == 307 || resp->status == 308;
    // A streamed body cannot be sent twice: the redirect itself is the answer.
    if (keepsMethod && hop.bodyReader) return resp;
    if (redirects == kMaxRedirects) return Fail(fmt::format("stopped after {} redirects", kMaxRedirects));
    auto next = RedirectTarget(hop.url, location);
    if (!next) return Fail(next.error());
    // The caller's headers may carry a key meant for the host it named: they never travel to
    // another origin (another host, port or scheme, an https-to-http step included).
    if (Origin(*next) != Origin(hop.url)) {
      std::erase_if(hop.headers, [](const Header& h) { return !EqualFold(h.name, "Content-Type"); });
    }
    if (!keepsMethod && hop.method != "GET" && hop.method != "HEAD") {
      hop.method = "GET";
      hop.body.clear();
      hop.bodyReader = nullptr;
      hop.bodySize = 0;
      std::erase_if(hop.headers, [](const Header& h) { return EqualFold(h.name, "Content-Type"); });
    }
    hop.url = std::move(*next);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return Fail(fmt::format("request timed out after {}", DurationText(req.timeout)), ErrorKind::Timeout);
    }
    hop.timeout = left;
  }
}

namespace {

Result<Response> Exchange(const Request& req) {
  std::call_once(gGlobalInit, [] { gGlobalInitCode = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (gGlobalInitCode != CURLE_OK) {
    return Fail(fmt::format("HTTP client start failed: {}", curl_easy_strerror(gGlobalInitCode)));
  }

  // Parse the URL ourselves (no scheme guessing) so a bad or foreign URL is refused before
  // anything goes out, and so the host is known for the proxy decision.
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return Fail("HTTP client: out of memory");
  // A NUL would silently cut the URL short on its way into curl.
  if (req.url.find('\0') != std::string::npos) return Fail("malformed URL");
  if (curl_url_set(url.get(), CURLUPART_URL, req.url.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) != CURLUE_OK) {
    return Fail("malformed URL");
  }
  std::string scheme, host;
  {
    char* part = nullptr;
    if (curl_url_get(url.get(), CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
      scheme = utf8::AsciiLower(part);
      curl_free(part);
    }
    part = nullptr;
    if (curl_url_get(url.get(), CURLUPART_HOST, &part, 0) == CURLUE_OK) {
      host = part;
      curl_free(part);
    }
  }
  if (scheme != "http" && scheme != "https") {
    return Fail(fmt::format("unsupported protocol scheme {}", utf8::Quote(scheme)));
  }
  if (host.empty()) return Fail("malformed URL: no host");

  if (!IsToken(req.method)) return Fail(fmt::format("invalid method {}", utf8::Quote(req.method)));
  const bool streaming = static_cast<bool>(req.bodyReader);
  if (streaming && req.bodySize < 0) return Fail("invalid request body size");

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto addHeader = [&headers](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return false;
    (void)headers.release();
    headers.reset(next);
    return true;
  };
  // An empty Expect stops curl from waiting for "100 Continue" before sending a body.
  if (!addHeader("Expect:")) return Fail("HTTP client: out of memory");
  bool hasContentType = false;
  for (const auto& h : req.headers) {
    if (!IsToken(h.name)) return Fail(fmt::format("invalid header name {}", utf8::Quote(h.name)));
    // The value may be secret: name the header only.
    if (!IsSafeValue(h.value)) return Fail(fmt::format("invalid value for header {}", h.name));
    if (EqualFold(h.name, "Content-Type")) hasContentType = true;
    // curl drops a header written "Name:" with nothing but blanks after it; "Name;" sends it
    // empty, which is what a receiver reads a blank value as anyway.
    const bool blank = h.value.find_first_not_of(" \t") == std::string::npos;
    const std::string name = CanonicalHeaderName(h.name);
    const std::string line = blank ? name + ";" : name + ": " + h.value;
    if (!addHeader(line)) return Fail("HTTP client: out of memory");
  }

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return Fail("HTTP client: out of memory");
  CURL* h = easy.get();
  Transfer t;
  t.req = &req;

  const long timeoutMs = static_cast<long>(std::max<int64_t>(1, req.timeout.count()));
  auto setup = [&]() -> Status {
    if (auto s = Check(curl_easy_setopt(h, CURLOPT_CURLU, url.get()), "URL"); !s) return s;
    if (auto s = Check(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"), "protocols"); !s) return s;
    if (auto s = Check(curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"), "protocols"); !s) return s;
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);  // object keys may hold "..": send them as given
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // Do follows them itself when asked
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!req.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, req.caFile.c_str());
    // An empty proxy string means none; curl matches the hosts of NO_PROXY against the target.
    const std::string proxy = IsLoopbackHost(host) ? std::string() : ProxyFromEnv(scheme);
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
    const std::string noProxy = FirstEnv({"NO_PROXY", "no_proxy"});
    curl_easy_setopt(h, CURLOPT_NOPROXY, noProxy.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);

    const bool hasBody = streaming || !req.body.empty() || req.method == "POST" ||
                         req.method == "PUT" || req.method == "PATCH";
    if (req.method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (!hasBody) {
      if (req.method != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    } else {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      if (streaming) {
        curl_easy_setopt(h, CURLOPT_READFUNCTION, OnRead);
        curl_easy_setopt(h, CURLOPT_READDATA, &t);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.bodySize));
      } else {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      }
      if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
      // curl would otherwise label every body as a form; a body goes out with the type its
      // caller gave, or none.
      if (!hasContentType && !addHeader("Content-Type:")) return Fail("HTTP client: out of memory");
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    return {};
  };
  if (auto s = setup(); !s) return Fail(s.error());

  const CURLcode code = curl_easy_perform(h);
  if (code == CURLE_WRITE_ERROR && t.sinkStopped) {
    return Fail("reply body not taken");
  } else if (code == CURLE_WRITE_ERROR && t.capped) {
    // Reaching the cap is the normal end of a capped read.
  } else if (code != CURLE_OK && req.partialBodyOk && t.headersDone && !t.readerFailed &&
             !t.readerShort) {
    // The caller takes what arrived of the body.
  } else if (code == CURLE_OPERATION_TIMEDOUT) {
    return Fail(fmt::format("request timed out after {}", DurationText(req.timeout)),
                ErrorKind::Timeout);
  } else if (code == CURLE_ABORTED_BY_CALLBACK && t.readerFailed) {
    return Fail("reading the request body failed");
  } else if (code == CURLE_ABORTED_BY_CALLBACK && t.readerShort) {
    return Fail("request body ended before its declared size");
  } else if (code != CURLE_OK) {
    return Fail(TransportText(code, h), KindOf(code));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  t.resp.status = static_cast<int>(status);
  return std::move(t.resp);
}

}  // namespace

}  // namespace dovrel::http
