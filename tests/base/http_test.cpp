/*
 * Tests the client's single call, Do, against a FakeWorker on loopback, against small httplib
 * servers started inside a test, and against a raw-socket proxy that records request lines. The
 * HttpTest fixture saves and clears every proxy variable before each test and puts them back after
 * it. Its Get helper builds a request to the worker with a 10 second timeout. The tests cover
 * several areas: every status comes back as a reply, body caps and streaming, header and method
 * handling, timeouts, URL and header refusal, TLS trust, redirects, and proxy selection. Error
 * texts are checked so that they never carry the URL, the host or a secret value.
 */
#include "base/http.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "support/fake_worker.h"
#include "support/support.h"

namespace dovrel::http {
namespace {

using dovrel::testing::FakeWorker;
using dovrel::testing::Reply;
using namespace std::chrono_literals;

// Both spellings of each variable are listed. SetUp and TearDown save and restore all of them,
// LoopbackIsNeverProxied sets every entry without "no_", and ProxyVariablesInEitherCase unsets
// them all before each case.
constexpr const char* kProxyVars[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                      "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// A loopback port with nothing listening on it.
int DeadPort() {
  // The address is zero-initialised, so its port is 0 and bind takes an ephemeral port, which
  // getsockname then reads back. The socket is closed without calling listen, so connecting to the
  // returned port is refused.
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("cannot find a free port");
  }
  ::close(s);
  return ntohs(addr.sin_port);
}

// Writes a fresh self-signed certificate for 127.0.0.1 and its key as PEM files.
void WriteSelfSigned(const std::string& certPath, const std::string& keyPath) {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* cert = X509_new();
  // The version field counts from zero, so the value 2 makes an X.509 v3 certificate.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // The issuer is the same as the subject, so the certificate is self-signed and no system trust
  // store vouches for it.
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  FILE* c = std::fopen(certPath.c_str(), "w");
  FILE* k = std::fopen(keyPath.c_str(), "w");
  if (c == nullptr || k == nullptr) throw std::runtime_error("cannot write the test certificate");
  PEM_write_X509(c, cert);
  PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(c);
  std::fclose(k);
  X509_free(cert);
  EVP_PKEY_free(key);
}

// Proxy variables are cleared for every test and restored afterwards, so neither the
// machine's settings nor one test's leak into another.
class HttpTest : public ::testing::Test {
 protected:
  // Only the variables that were set get saved, and every listed variable is then unset, so a test
  // starts with no proxy at all.
  void SetUp() override {
    for (const char* name : kProxyVars) {
      if (const char* v = std::getenv(name)) saved_[name] = v;
      ::unsetenv(name);
    }
  }
  // Every listed variable is unset first, so one that a test set but the machine lacked does not
  // survive; only the saved ones are set again.
  void TearDown() override {
    for (const char* name : kProxyVars) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

  Request Get(const std::string& path) {
    Request r;
    r.url = worker_.BaseURL() + path;
    r.timeout = 10s;
    return r;
  }

  FakeWorker worker_;
  // Holds only the proxy variables that were present at SetUp, name to value.
  std::map<std::string, std::string> saved_;
};

TEST_F(HttpTest, EveryStatusIsAReplyAndRedirectsAreNotFollowed) {
  struct Case {
    int status;
    std::string body;
    std::vector<Header> headers;
  };
  const Case cases[] = {
      {200, R"({"ok":true})", {}},
      {201, "made", {}},
      {204, "", {}},
      {301, "moved", {{"Location", "/elsewhere"}}},
      {302, "found", {{"Location", "/elsewhere"}}},
      {307, "again", {{"Location", "/elsewhere"}}},
      {404, "not here", {}},
      {500, "broken", {}},
      {503, "later", {}},
  };
  // If the client wrongly followed a redirect, it would get a 200 "followed" reply here. The check
  // on the request count would then see 2 instead of 1.
  worker_.SetDefault("*", "/elsewhere", Reply{200, "followed", "text/plain", {}, 0ms});
  for (const auto& c : cases) {
    // The request log is cleared for each case, so the count below counts that case's requests
    // alone.
    worker_.ClearRequests();
    worker_.Enqueue("GET", "/thing", Reply{c.status, c.body, "text/plain", c.headers, 0ms});
    auto resp = Do(Get("/thing"));
    ASSERT_TRUE(resp.has_value()) << c.status << ": " << resp.error().text();
    EXPECT_EQ(resp->status, c.status);
    EXPECT_EQ(resp->body, c.body) << c.status;
    if (!c.headers.empty()) {
      // The header was sent as "Location" and is looked up as "location", so this also shows the
      // lookup ignores case.
      EXPECT_EQ(resp->header("location"), "/elsewhere");
    }
    EXPECT_EQ(worker_.Requests().size(), 1u) << "a redirect was followed for " << c.status;
  }
}

TEST_F(HttpTest, ReplyIsCappedWithoutError) {
  const std::string big(10 * 1024 * 1024, 'x');
  struct Case {
    size_t bodySize;
    size_t cap;
    size_t want;
  };
  // The kept size is the smaller of body and cap: 10 MiB with a cap of 1024 keeps 1024, and 100
  // with a cap of 0 keeps none. A 500 status shows the cap also applies to error replies and is
  // not itself an error.
  const Case cases[] = {
      {big.size(), 1024, 1024},  // a huge reply stops at the cap
      {1024, 1024, 1024},        // exactly the cap: all of it
      {100, 1024, 100},
      {100, 0, 0},
  };
  for (const auto& c : cases) {
    worker_.Enqueue("GET", "/big", Reply{500, big.substr(0, c.bodySize), "text/plain", {}, 0ms});
    Request r = Get("/big");
    r.maxBody = c.cap;
    auto resp = Do(r);
    ASSERT_TRUE(resp.has_value()) << c.bodySize << "/" << c.cap << ": " << resp.error().text();
    EXPECT_EQ(resp->status, 500);
    EXPECT_EQ(resp->body.size(), c.want) << c.bodySize << "/" << c.cap;
  }
}

// Reaching the cap ends the read at once: a reply that would never end still returns.
TEST_F(HttpTest, CapStopsReadingAnEndlessReply) {
  httplib::Server endless;
  std::atomic<bool> stop{false};
  // The provider writes one 4096-byte chunk and then blocks until stop is set; returning false
  // afterwards ends the stream.
  endless.Get("/endless", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      sink.write(std::string(4096, 'e').data(), 4096);
      while (!stop.load()) std::this_thread::sleep_for(5ms);
      return false;
    });
  });
  const int port = endless.bind_to_any_port("127.0.0.1");
  std::thread t([&] { endless.listen_after_bind(); });
  while (!endless.is_running()) std::this_thread::sleep_for(1ms);

  Request r;
  r.url = "http://127.0.0.1:" + std::to_string(port) + "/endless";
  r.timeout = 20s;
  // The cap of 1024 is below the first 4096-byte chunk. Do must therefore return as soon as the
  // cap is reached; waiting for more would run into the 20 second timeout and fail.
  r.maxBody = 1024;
  auto resp = Do(r);
  // stop is set before endless.stop(), so that the blocked provider returns and the server thread
  // can finish; in the other order, join could wait forever.
  stop = true;
  endless.stop();
  t.join();
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, std::string(1024, 'e'));
}

// A streamed reply reaches the sink whole and in order with its status, never in
// Response::body and past any cap; a sink that refuses a piece ends the transfer with an error.
TEST_F(HttpTest, BodySinkGetsEveryPieceWithTheStatus) {
  std::string big(3 * 1024 * 1024 + 17, '\0');
  // Bytes vary with position, so a piece dropped, repeated or out of order changes the result.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  for (int status : {200, 404}) {
    worker_.Enqueue("GET", "/pkg", Reply{status, big, "application/zip", {}, 0ms});
    Request r = Get("/pkg");
    // A cap of 10 bytes, with the whole 3 MiB still expected in the sink, shows that maxBody does
    // not limit a streamed reply.
    r.maxBody = 10;
    std::string got;
    std::set<int> statuses;
    r.bodySink = [&](int st, std::string_view piece) {
      statuses.insert(st);
      got.append(piece);
      return true;
    };
    auto resp = Do(r);
    ASSERT_TRUE(resp.has_value()) << resp.error().text();
    EXPECT_EQ(resp->status, status);
    EXPECT_TRUE(resp->body.empty());
    // EXPECT_TRUE on == is used so that a failure prints only the size, not megabytes of data.
    EXPECT_TRUE(got == big) << got.size();
    EXPECT_EQ(statuses, std::set<int>{status});
  }

  worker_.Enqueue("GET", "/pkg", Reply{200, big, "application/zip", {}, 0ms});
  Request r = Get("/pkg");
  size_t taken = 0;
  // The sink takes the first piece and refuses every later one, so the transfer must stop mid-body
  // with an error.
  r.bodySink = [&](int, std::string_view piece) {
    if (taken > 0) return false;
    taken += piece.size();
    return true;
  };
  auto resp = Do(r);
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().text(), "reply body not taken");
  // taken below the full size shows that the refusal came before the whole body had arrived.
  EXPECT_LT(taken, big.size());
}

// Header names go out in canonical capitalisation whatever the caller wrote; values go out
// byte for byte, an empty one included.
TEST_F(HttpTest, HeaderNamesGoOutCanonicalValuesAsGivenAndNoExpect) {
  Request r;
  r.method = "POST";
  r.url = worker_.BaseURL() + "/webhooks/named/ns/wf/trigger";
  // Canonical form puts each letter at the start or after a '-' in upper case and the rest in
  // lower case: "RANGE" becomes "Range", and "x--odd-1a" becomes "X--Odd-1a" because '1' is not a
  // letter.
  r.headers = {{"content-type", "application/json"},
               {"X-Dovrel-API-Key", ""},
               {"X-Percent", "a%41b"},
               {"x-goog-api-key", "v"},
               {"RANGE", "bytes=0-0"},
               {"x--odd-1a", "w"}};
  // Large enough that curl would otherwise ask for "100 Continue" first.
  r.body = std::string(2 * 1024 * 1024, 'b');
  ASSERT_TRUE(Do(r).has_value());

  auto got = worker_.Requests();
  ASSERT_EQ(got.size(), 1u);
  const auto& req = got[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/webhooks/named/ns/wf/trigger");
  EXPECT_EQ(req.body, r.body);
  EXPECT_TRUE(req.hasHeader("X-Dovrel-Api-Key")) << "an empty header must still be sent";
  EXPECT_EQ(req.header("X-Dovrel-Api-Key"), "");
  EXPECT_EQ(req.header("X-Percent"), "a%41b");
  EXPECT_EQ(req.header("X-Goog-Api-Key"), "v");
  // No Expect header means no "100 Continue" wait, even for the 2 MiB body.
  EXPECT_FALSE(req.hasHeader("Expect"));
  std::vector<std::string> names;
  for (const auto& h : req.headers) {
    // The headers that the client adds itself are skipped; the rest must keep the caller's order
    // as well as the canonical names.
    if (h.name != "Host" && h.name != "Accept" && h.name != "Content-Length") names.push_back(h.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "X-Dovrel-Api-Key", "X-Percent",
                                             "X-Goog-Api-Key", "Range", "X--Odd-1a"}));
}

TEST_F(HttpTest, MethodsAndBodies) {
  struct Case {
    std::string method;
    std::string body;
    std::string wantContentLength;  // "-" when the header must be absent
  };
  // GET and DELETE with no body carry no Content-Length, while POST with an empty body carries
  // "0".
  const Case cases[] = {
      {"GET", "", "-"},
      {"DELETE", "", "-"},
      {"POST", "", "0"},
      {"POST", "payload", "7"},
      {"PUT", "object bytes", "12"},
      {"PATCH", "{}", "2"},
  };
  for (const auto& c : cases) {
    worker_.ClearRequests();
    Request r = Get("/m");
    r.method = c.method;
    r.body = c.body;
    auto resp = Do(r);
    ASSERT_TRUE(resp.has_value()) << c.method << ": " << resp.error().text();
    auto got = worker_.Requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, c.method);
    EXPECT_EQ(got[0].body, c.body) << c.method;
    if (c.wantContentLength == "-") {
      EXPECT_FALSE(got[0].hasHeader("Content-Length")) << c.method;
    } else {
      EXPECT_EQ(got[0].header("Content-Length"), c.wantContentLength) << c.method;
    }
    // No form type is invented for a body sent without one.
    EXPECT_FALSE(got[0].hasHeader("Content-Type")) << c.method;
  }
}

TEST_F(HttpTest, StreamingBody) {
  std::string source(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<char>('a' + i % 26);

  Request r = Get("/upload");
  r.method = "PUT";
  r.headers = {{"Content-Type", "application/octet-stream"}};
  size_t pos = 0;
  // The reader copies up to max bytes from pos onward and returns 0 once source is used up, which
  // marks the end of the body.
  r.bodyReader = [&](char* buf, size_t max) {
    const size_t n = std::min(max, source.size() - pos);
    std::memcpy(buf, source.data() + pos, n);
    pos += n;
    return n;
  };
  // bodySize is what the server sees as Content-Length, checked below against source.size().
  r.bodySize = static_cast<int64_t>(source.size());
  auto resp = Do(r);
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  auto got = worker_.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "PUT");
  EXPECT_EQ(got[0].header("Content-Length"), std::to_string(source.size()));
  EXPECT_EQ(got[0].header("Content-Type"), "application/octet-stream");
  EXPECT_TRUE(got[0].body == source);
}

TEST_F(HttpTest, StreamingBodyThatFailsIsAnError) {
  Request shortReader = Get("/upload");
  shortReader.method = "PUT";
  bool served = false;
  // The reader yields "hello" once and then 0, which is 5 bytes against a promised bodySize of
  // 100; the max < 5 guard keeps memcpy inside buf.
  shortReader.bodyReader = [&](char* buf, size_t max) -> size_t {
    if (served || max < 5) return 0;
    served = true;
    std::memcpy(buf, "hello", 5);
    return 5;
  };
  shortReader.bodySize = 100;

  Request throwing = Get("/upload");
  throwing.method = "PUT";
  // An exception from the reader must come back as an error value, not escape Do.
  throwing.bodyReader = [](char*, size_t) -> size_t { throw std::runtime_error("disk gone"); };
  throwing.bodySize = 10;

  for (const Request* r : {&shortReader, &throwing}) {
    auto resp = Do(*r);
    ASSERT_FALSE(resp.has_value());
    EXPECT_FALSE(resp.error().text().empty());
  }
}

TEST_F(HttpTest, TimeOutHasTimeoutKind) {
  // The reply waits 60 seconds, far past the 150 ms timeout, so only the client's timeout can end
  // the call.
  worker_.SetDefault("POST", "/slow", Reply{200, "late", "text/plain", {}, 60s});
  Request r = Get("/slow");
  r.method = "POST";
  r.timeout = 150ms;
  auto resp = Do(r);
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(resp.error().is(ErrorKind::Timeout)) << resp.error().text();
  // The timeout error must not contain the worker's URL.
  EXPECT_EQ(resp.error().text().find(worker_.BaseURL()), std::string::npos);
}

TEST_F(HttpTest, CutOffBodyIsAnErrorUnlessPartialIsAccepted) {
  // A reply that promises 100 bytes and ends the connection after 10.
  httplib::Server cut;
  cut.Get("/cut", [](const httplib::Request&, httplib::Response& res) {
    res.status = 502;
    // The provider declares 100 bytes, writes 10 and returns false, which ends the connection
    // short of the promised length.
    res.set_content_provider(100, "text/plain", [](size_t, size_t, httplib::DataSink& sink) {
      sink.write("0123456789", 10);
      return false;
    });
  });
  const int port = cut.bind_to_any_port("127.0.0.1");
  std::thread t([&] { cut.listen_after_bind(); });
  while (!cut.is_running()) std::this_thread::sleep_for(1ms);

  Request r;
  r.url = "http://127.0.0.1:" + std::to_string(port) + "/cut";
  r.timeout = 10s;
  // By default a body cut short is an error, even with a status already received.
  auto strict = Do(r);
  EXPECT_FALSE(strict.has_value());

  // With partialBodyOk set, the same reply returns with its status and the 10 bytes that arrived.
  r.partialBodyOk = true;
  auto lenient = Do(r);
  cut.stop();
  t.join();
  ASSERT_TRUE(lenient.has_value()) << lenient.error().text();
  EXPECT_EQ(lenient->status, 502);
  EXPECT_EQ(lenient->body, "0123456789");
}

TEST_F(HttpTest, OnlyHttpAndHttpsAndTheUrlNeverInTheError) {
  // A marker is placed in every URL, so the check below can see whether any part of the URL leaked
  // into an error.
  const std::string secret = "ns-0123456789abcdef";
  // A well-formed http URL on a port where nothing listens, so it fails at connect rather than at
  // parsing.
  const std::string dead = "http://127.0.0.1:" + std::to_string(DeadPort());
  const std::string cases[] = {
      "ftp://127.0.0.1/" + secret,
      "file:///tmp/" + secret,
      "gopher://127.0.0.1/" + secret,
      "127.0.0.1/" + secret,  // no scheme: not guessed
      "http://[bad/" + secret,
      "http:///" + secret,
      worker_.BaseURL() + std::string("/\0", 2) + secret,  // must not be cut to ".../"
      worker_.BaseURL() + "/a b\r\n" + secret,
      dead + "/webhooks/named/" + secret + "/wf/trigger",
      "",
  };
  for (const auto& url : cases) {
    Request r;
    r.url = url;
    r.timeout = 5s;
    auto resp = Do(r);
    ASSERT_FALSE(resp.has_value()) << url;
    EXPECT_FALSE(resp.error().text().empty()) << url;
    EXPECT_EQ(resp.error().text().find(secret), std::string::npos) << resp.error().text();
    // Neither the secret nor the host may appear, whatever stage failed.
    EXPECT_EQ(resp.error().text().find("127.0.0.1"), std::string::npos) << resp.error().text();
  }
  // The NUL and CR/LF cases aim at the worker, so an empty log shows they were refused before
  // sending.
  EXPECT_TRUE(worker_.Requests().empty());
}

// A peer whose certificate the system does not trust is refused.
TEST_F(HttpTest, UntrustedCertificateIsRefused) {
  dovrel::testing::TempDir dir;
  WriteSelfSigned(dir / "cert.pem", dir / "key.pem");
  httplib::SSLServer tls((dir / "cert.pem").c_str(), (dir / "key.pem").c_str());
  ASSERT_TRUE(tls.is_valid());
  // reached staying false shows the connection was refused during the TLS handshake, before any
  // request was sent.
  bool reached = false;
  tls.Get("/secret-path", [&](const httplib::Request&, httplib::Response& res) {
    reached = true;
    res.set_content("{}", "application/json");
  });
  const int port = tls.bind_to_any_port("127.0.0.1");
  std::thread t([&] { tls.listen_after_bind(); });
  while (!tls.is_running()) std::this_thread::sleep_for(1ms);

  Request r;
  r.url = "https://127.0.0.1:" + std::to_string(port) + "/secret-path";
  r.timeout = 10s;
  auto resp = Do(r);
  tls.stop();
  t.join();
  ASSERT_FALSE(resp.has_value());
  EXPECT_FALSE(reached);
  // The error text must not reveal the path that was asked for.
  EXPECT_EQ(resp.error().text().find("secret-path"), std::string::npos) << resp.error().text();
}

TEST_F(HttpTest, BadHeadersAreRefusedBeforeSending) {
  // CR or LF in a value, and a space, a colon or nothing at all in a name, each must be refused.
  const std::vector<Header> cases[] = {
      {{"X-Key", "secret\r\nX-Injected: 1"}},
      {{"X-Key", "secret\nmore"}},
      {{"Bad Name", "v"}},
      {{"Bad:Name", "v"}},
      {{"", "v"}},
  };
  for (const auto& headers : cases) {
    Request r = Get("/h");
    r.headers = headers;
    auto resp = Do(r);
    ASSERT_FALSE(resp.has_value()) << headers[0].name;
    // The refused value contains "secret", which must not be echoed in the error.
    EXPECT_EQ(resp.error().text().find("secret"), std::string::npos) << resp.error().text();
  }
  EXPECT_TRUE(worker_.Requests().empty());
}

TEST_F(HttpTest, LoopbackIsNeverProxied) {
  // Every proxy variable except no_proxy and NO_PROXY points to a dead port. A loopback request
  // that went through the proxy would fail to connect, and the ASSERT below would catch it.
  const std::string proxy = "http://127.0.0.1:" + std::to_string(DeadPort());
  for (const char* name : kProxyVars) {
    if (std::string_view(name).find("no_") == std::string_view::npos &&
        std::string_view(name).find("NO_") == std::string_view::npos) {
      ::setenv(name, proxy.c_str(), 1);
    }
  }
  for (const std::string& base :
       {worker_.BaseURL(), "http://localhost:" + std::to_string(worker_.Port())}) {
    Request r;
    r.url = base + "/health";
    r.timeout = 10s;
    auto resp = Do(r);
    ASSERT_TRUE(resp.has_value()) << base << ": " << resp.error().text();
    EXPECT_EQ(resp->status, 200);
  }
  // The same variables do apply elsewhere: an outside host goes to the (dead) proxy.
  Request outside;
  // The host is under the reserved .invalid name; the test expects the error to mention "connect",
  // from the dead proxy.
  outside.url = "http://collector-test.invalid/health";
  outside.timeout = 10s;
  auto resp = Do(outside);
  ASSERT_FALSE(resp.has_value());
  EXPECT_NE(resp.error().text().find("connect"), std::string::npos) << resp.error().text();
}

// Only a request that asks follows redirects; it answers with the last reply, turns a POST
// into a GET where browsers do, and never carries the caller's headers to another origin.
TEST_F(HttpTest, FollowedRedirectsAnswerWithTheLastReply) {
  // A second worker on its own port is a different origin, so a redirect to it must drop the
  // caller's API key.
  FakeWorker other;
  worker_.SetDefault("*", "/missing", Reply{404, "no such page", "text/plain", {}, 0ms});
  other.SetDefault("*", "/there", Reply{200, "elsewhere", "text/plain", {}, 0ms});
  struct Case {
    const char* name;
    int status;
    std::string location;
    int wantStatus;
    std::string wantMethod;  // of the request that reached the target
    bool keyKept;
  };
  // 301, 302 and 303 turn the POST into a GET with no body, while 307 and 308 keep POST and "{}".
  // The key header is kept only while the target stays on the same origin.
  const Case cases[] = {
      {"302 to a missing page", 302, "/missing", 404, "GET", true},
      {"301, absolute, same origin", 301, worker_.BaseURL() + "/missing", 404, "GET", true},
      {"303", 303, "/missing", 404, "GET", true},
      {"307 keeps the method", 307, "/missing", 404, "POST", true},
      {"308 to another port", 308, other.BaseURL() + "/there", 200, "POST", false},
      {"302 to another port", 302, other.BaseURL() + "/there", 200, "GET", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    worker_.ClearRequests();
    other.ClearRequests();
    // A single queued reply for /probe; the follow-up then hits the /missing or /there default.
    worker_.Enqueue("POST", "/probe", Reply{c.status, "moved", "text/plain", {{"Location", c.location}}, 0ms});
    Request r;
    r.method = "POST";
    r.url = worker_.BaseURL() + "/probe";
    r.headers = {{"Content-Type", "application/json"}, {"X-Dovrel-Api-Key", "key-1"}};
    r.body = "{}";
    r.timeout = 10s;
    r.followRedirects = true;
    auto resp = Do(r);
    ASSERT_TRUE(resp.has_value()) << resp.error().text();
    EXPECT_EQ(resp->status, c.wantStatus);
    auto all = worker_.Requests();
    for (const auto& q : other.Requests()) all.push_back(q);
    // Exactly two requests across both workers: the probe, then the redirect target.
    ASSERT_EQ(all.size(), 2u);
    const auto& last = all[1];
    EXPECT_EQ(last.method, c.wantMethod);
    EXPECT_EQ(last.body, c.wantMethod == "POST" ? "{}" : "");
    EXPECT_EQ(last.hasHeader("X-Dovrel-Api-Key"), c.keyKept);
  }

  // Without asking, the same redirect is the answer.
  worker_.Enqueue("POST", "/probe", Reply{302, "moved", "text/plain", {{"Location", "/missing"}}, 0ms});
  Request plain;
  plain.method = "POST";
  plain.url = worker_.BaseURL() + "/probe";
  plain.timeout = 10s;
  auto resp = Do(plain);
  ASSERT_TRUE(resp.has_value());
  // Without followRedirects, the 302 itself is the answer.
  EXPECT_EQ(resp->status, 302);
}

TEST_F(HttpTest, RedirectLoopsAndForeignSchemesAreErrors) {
  // /loop redirects to itself, so following never ends on its own.
  worker_.SetDefault("GET", "/loop", Reply{302, "", "text/plain", {{"Location", "/loop"}}, 0ms});
  worker_.SetDefault("GET", "/ftp", Reply{302, "", "text/plain", {{"Location", "ftp://127.0.0.1/secret"}}, 0ms});
  Request r = Get("/loop");
  r.followRedirects = true;
  auto loop = Do(r);
  ASSERT_FALSE(loop.has_value());
  EXPECT_EQ(loop.error().text(), "stopped after 10 redirects");
  // 11 requests are the first one plus 10 followed redirects before the client gives up.
  EXPECT_EQ(worker_.Requests().size(), 11u);

  r = Get("/ftp");
  r.followRedirects = true;
  auto ftp = Do(r);
  ASSERT_FALSE(ftp.has_value());
  // A Location with the ftp scheme is refused, and its path does not appear in the error.
  EXPECT_EQ(ftp.error().text().find("secret"), std::string::npos) << ftp.error().text();
}

// A stand-in proxy on loopback: it records the first line of every request and answers 200.
class RecordingProxy {
 public:
  // Binds an ephemeral loopback port with a backlog of 8 and starts Serve on its own thread, which
  // lives until destruction.
  RecordingProxy() {
    sock_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(sock_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(sock_, 8) != 0 ||
        ::getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot start the test proxy");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // stop_ is set before shutdown, so that when the blocked accept fails, Serve leaves its loop;
  // only then is join safe.
  ~RecordingProxy() {
    stop_ = true;
    ::shutdown(sock_, SHUT_RDWR);
    ::close(sock_);
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy under the lock, since Serve appends from its own thread.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  void Serve() {
    while (!stop_) {
      const int c = ::accept(sock_, nullptr, nullptr);
      if (c < 0) return;
      std::string head;
      char buf[1024];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof(buf), 0);
        // On close or error, whatever arrived is still recorded; that may be empty.
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard lock(mu_);
        lines_.push_back(head.substr(0, head.find("\r\n")));
      }
      // A fixed 200 with a two-byte body and Connection: close. The send uses MSG_NOSIGNAL, so a
      // client that has already left causes no SIGPIPE.
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::shutdown(c, SHUT_RDWR);
      ::close(c);
    }
  }

  int sock_ = -1;
  int port_ = 0;
  // Atomic because the destructor writes it while Serve reads it on another thread.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Guards lines_ between Serve and the Lines and Clear callers.
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Proxies from the environment: either spelling of each variable, the scheme's own variable
// only, NO_PROXY in either spelling. The target is a documentation address (192.0.2.1) that
// nothing answers, so a request that does not go through the proxy simply times out.
TEST_F(HttpTest, ProxyVariablesInEitherCase) {
  RecordingProxy proxy;
  using Env = std::vector<std::pair<const char*, std::string>>;
  struct Case {
    const char* name;
    Env env;
    std::string url;
    std::string line;  // what the proxy sees; "" when the request must not reach it
  };
  const std::string p = proxy.URL();
  // The "upper case first" case sets both spellings, with the lower case one pointing at port 1;
  // the proxy seeing the request shows HTTP_PROXY won. ALL_PROXY is ignored, and NO_PROXY matches
  // an entry in a comma list.
  const Case cases[] = {
      {"HTTP_PROXY", {{"HTTP_PROXY", p}}, "http://192.0.2.1/health", "GET http://192.0.2.1/health HTTP/1.1"},
      {"http_proxy", {{"http_proxy", p}}, "http://192.0.2.1/health", "GET http://192.0.2.1/health HTTP/1.1"},
      {"HTTPS_PROXY", {{"HTTPS_PROXY", p}}, "https://192.0.2.1/health", "CONNECT 192.0.2.1:443 HTTP/1.1"},
      {"https_proxy", {{"https_proxy", p}}, "https://192.0.2.1/health", "CONNECT 192.0.2.1:443 HTTP/1.1"},
      {"upper case first", {{"HTTP_PROXY", p}, {"http_proxy", "http://127.0.0.1:1"}}, "http://192.0.2.1/a",
       "GET http://192.0.2.1/a HTTP/1.1"},
      {"https proxy is not for http", {{"HTTPS_PROXY", p}}, "http://192.0.2.1/health", ""},
      {"http proxy is not for https", {{"HTTP_PROXY", p}}, "https://192.0.2.1/health", ""},
      {"ALL_PROXY is not ours", {{"ALL_PROXY", p}, {"all_proxy", p}}, "http://192.0.2.1/health", ""},
      {"NO_PROXY", {{"HTTP_PROXY", p}, {"NO_PROXY", "example.org,192.0.2.1"}}, "http://192.0.2.1/health", ""},
      {"no_proxy", {{"HTTPS_PROXY", p}, {"no_proxy", "192.0.2.1"}}, "https://192.0.2.1/health", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture clears the variables only once per test, so each case clears them again before
    // setting its own.
    for (const char* name : kProxyVars) ::unsetenv(name);
    for (const auto& [name, value] : c.env) ::setenv(name, value.c_str(), 1);
    proxy.Clear();
    Request r;
    r.url = c.url;
    // A request that must bypass the proxy goes straight to an address that never answers; a short
    // timeout keeps that case from taking 10 seconds.
    r.timeout = c.line.empty() ? 200ms : 10s;
    (void)Do(r);
    const auto lines = proxy.Lines();
    if (c.line.empty()) {
      // The message prints the line that reached the proxy when it should not have.
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{c.line});
    }
  }
}

}  // namespace
}  // namespace dovrel::http
