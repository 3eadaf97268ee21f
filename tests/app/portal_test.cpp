/*
 * Tests the app's link to a knowledge-base worker: normalising a pasted address, the rules for
 * session expiry and HTTP error text, and appDo's capped, https-guarded requests. It also tests
 * the Connect and PortalLogin flows against a FakeWorker reached through a TLS front that presents
 * a certificate made for the test. Each PortalTest queues replies on the worker and drives the
 * app. It then checks the requests the worker received and the accounts written to config.json.
 * EndlessServer supplies replies that never finish, to show that reading stays bounded.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app_fixture.h"
#include "base/json.h"
#include "support/fake_worker.h"
#include "support/hostile.h"
#include "support/tls_front.h"

namespace dovrel::app {
namespace {

using testing::FakeWorker;
using testing::JsonReply;
using testing::TextReply;
using nlohmann::json;

// "exec" replaces the shell, so the engine child is the sleep itself and stays up until it is
// stopped.
constexpr const char* kSleepingChild = "exec sleep 1000";

// A worker reachable over https with a certificate made for this test only.
class PortalTest : public AppTest {
 protected:
  // Proxy variables are cleared so requests to the loopback TLS front go out directly. caFile
  // makes the test certificate trusted.
  void SetUp() override {
    AppTest::SetUp();
    unsetenv("http_proxy");
    unsetenv("https_proxy");
    unsetenv("HTTPS_PROXY");
    unsetenv("ALL_PROXY");
    net.caFile = cert.certFile;
    net.timeout = std::chrono::seconds(5);
    net.actionTimeout = std::chrono::seconds(5);
  }

  // The worker's configuration reply for an account whose API lives behind the TLS front.
  json ConfigReply(const std::string& email = "Owner@Example.com", const std::string& host = "") {
    // With no host given, the API address points back at the TLS front, so later API calls reach
    // the same worker.
    return {{"success", true},
            {"config",
             {{"cypher_url", "https://" + (host.empty() ? tls.HostPort() : host)},
              {"namespace", "ns-secret"},
              {"library", "lib"},
              {"email", email},
              {"instance_name", "My KB"}}}};
  }

  // Re-reads config.json on each call so a check sees what the app actually wrote.
  json Accounts() { return json::parse(ReadConfig())["accounts"]; }

  // Declaration order sets initialisation order: certDir must exist before cert is made in it, and
  // tls needs both cert and the worker's port.
  testing::TempDir certDir;
  testing::TestCert cert = testing::MakeTestCert(certDir.path());
  FakeWorker worker;
  testing::TlsFront tls{cert, worker.Port()};
};

// Surrounding whitespace, path, query, fragment and userinfo are dropped, http becomes https, and
// an explicit port is kept. Only a leading lower-case "portal." label is swapped for "api."; an
// empty host, a space in the host, or a port above 65535 is refused.
TEST(PortalURL, NormalisesToHttpsHostAndSwapsThePortalPrefix) {
  struct Case {
    std::string in, want, err;
  } cases[] = {
      {"", "", "請貼上你的知識庫網址"},
      {" \t\n", "", "請貼上你的知識庫網址"},
      {"kb.example.com/some/path?q=1#x", "https://kb.example.com", ""},
      {"  http://kb.example.com:8443/  ", "https://kb.example.com:8443", ""},
      {"https://user:pw@kb.example.com/a", "https://kb.example.com", ""},
      {"portal.example.com", "https://api.example.com", ""},
      {"https://portal.example.com:444/x", "https://api.example.com:444", ""},
      {"kb.portal.example.com", "https://kb.portal.example.com", ""},
      {"Portal.example.com", "https://Portal.example.com", ""},
      {"https://", "", "網址看起來不太對，請從信裡或瀏覽器網址列複製整段"},
      {"https://exa mple.com", "", "網址看起來不太對，請從信裡或瀏覽器網址列複製整段"},
      {"http://kb.example.com:99999", "", "網址看起來不太對，請從信裡或瀏覽器網址列複製整段"},
  };
  for (const auto& c : cases) {
    auto got = normalizePortalURL(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().text(), c.err) << c.in;
    }
  }
}

// hostOf trims whitespace, drops the scheme and path and keeps the port; text with no scheme comes
// back trimmed. apiBaseOf trims spaces and every trailing slash.
TEST(PortalURL, HostOfAndApiBase) {
  EXPECT_EQ(hostOf(" https://api.example.com/x/ "), "api.example.com");
  EXPECT_EQ(hostOf("https://api.example.com:8443"), "api.example.com:8443");
  EXPECT_EQ(hostOf("  not a url "), "not a url");
  EXPECT_EQ(hostOf(""), "");
  accountCfg a;
  a.CypherURL = "  https://api.example.com/// ";
  EXPECT_EQ(apiBaseOf(a), "https://api.example.com");
}

// A session counts only with a non-blank token and either no expiry (0) or more than 60 seconds
// left. With now = 1,000,000, an expiry of now+60 is refused and now+61 is accepted; the int64
// extremes must give the same answers without wrapping.
TEST(PortalSession, ValidOnlyMoreThanAMinuteBeforeExpiry) {
  const int64_t now = 1'000'000;
  struct Case {
    std::string token;
    int64_t exp;
    bool want;
  } cases[] = {
      {"", 0, false},         {" \t", 0, false},         {"tok", 0, true},
      {"tok", now + 60, false}, {"tok", now + 61, true}, {"tok", now - 1, false},
      {"tok", now + 30, false},
      // Expiries a hand-edited file or a worker may hold, at the ends of the range.
      {"tok", INT64_MIN, false}, {"tok", INT64_MIN + 59, false}, {"tok", INT64_MAX, true},
  };
  for (const auto& c : cases) {
    accountCfg a;
    a.PortalSession = c.token;
    a.PortalSessionExp = c.exp;
    EXPECT_EQ(sessionValid(a, now), c.want) << c.token << " " << c.exp;
  }

  // A lifetime no clock can reach stays the latest expiry rather than wrapping into the past.
  accountCfg a;
  // now + INT64_MAX cannot be represented; the stored expiry is expected to stay at INT64_MAX.
  setSession(a, PortalToken{"tok", INT64_MAX}, now);
  EXPECT_EQ(a.PortalSessionExp, INT64_MAX);
  EXPECT_TRUE(sessionValid(a, now));
}

// A non-blank string "error" field wins. Otherwise 401 and 403 give the expired-login text and 404
// the missing-feature text. Any other status, or an error that is not a string, or an array body,
// reads as "HTTP <status>".
TEST(PortalErrors, ReplyErrorElseTextPerStatus) {
  struct Case {
    int status;
    std::string body, want;
  } cases[] = {
      {500, R"({"error":"quota gone"})", "quota gone"},
      {401, R"({"error":"  "})", "這個知識庫的登入已過期"},
      {403, "forbidden", "這個知識庫的登入已過期"},
      {404, "", "這個知識庫還沒有 App 功能（實例版本較舊，更新後就會出現）"},
      {502, R"({"error":5})", "知識庫回了 HTTP 502"},
      {204, "", "知識庫回了 HTTP 204"},
      {500, R"(["error"])", "知識庫回了 HTTP 500"},
  };
  for (const auto& c : cases) EXPECT_EQ(appErrMessage(c.status, c.body, {}), c.want) << c.body;
}

// Three replies: exactly kAppReplyCap bytes, one byte more, and 10 MiB. Each call succeeds with
// the body cut at the cap rather than failing.
TEST(AppDo, ReadsAtMostFourMebibytesAndHidesTransportCauses) {
  FakeWorker w;
  NetOptions net;
  const std::string exact(kAppReplyCap, 'a');
  w.Enqueue("GET", "/big", TextReply(200, exact));
  w.Enqueue("GET", "/big", TextReply(200, exact + "b"));
  w.Enqueue("GET", "/big", TextReply(200, std::string(10 * 1024 * 1024, 'c')));
  http::Request req;
  req.url = w.BaseURL() + "/big";
  auto r = appDo(req, std::chrono::seconds(5), net);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, exact);
  r = appDo(req, std::chrono::seconds(5), net);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, exact);
  r = appDo(req, std::chrono::seconds(5), net);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.size(), kAppReplyCap);

  // A worker that hangs, and one that is not there, read the same.
  testing::Reply slow = TextReply(200, "late");
  // The 5-second delay against a 100 ms timeout, and the closed port 1 below, both produce the
  // same generic unreachable text.
  slow.delay = std::chrono::seconds(5);
  w.Enqueue("GET", "/slow", slow);
  req.url = w.BaseURL() + "/slow";
  r = appDo(req, std::chrono::milliseconds(100), net);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "連不上這個知識庫——請確認網路正常");
  req.url = "https://127.0.0.1:1/x";
  r = appDo(req, std::chrono::seconds(5), net);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "連不上這個知識庫——請確認網路正常");
}

// With a bearer token set, plain http to a host that is not loopback fails before anything is
// sent. The error mentions https and never repeats the token.
TEST(AppDo, SecretsNeverGoOverPlainHttpToAnotherHost) {
  FakeWorker w;
  http::Request req;
  req.headers = {{"Authorization", "Bearer tok"}};
  for (const char* url : {"http://api.example.com/portal/data/apps", "http://10.0.0.1:80/x"}) {
    req.url = url;
    auto r = appDo(req, std::chrono::seconds(5), {});
    ASSERT_FALSE(r) << url;
    EXPECT_NE(r.error().text().find("https"), std::string::npos);
    EXPECT_EQ(r.error().text().find("tok"), std::string::npos);
  }
  req.url = w.BaseURL() + "/x";  // loopback http is fine
  EXPECT_TRUE(appDo(req, std::chrono::seconds(5), {}));
}

// The config login sends the typed e-mail trimmed but with its case kept, and the password
// untouched. The session login then uses the e-mail from the worker's config, lower-cased. The
// account stores namespace also as api_key, expiry now+3600, and the default library as its watch
// folder; the engine starts, and the log holds neither the password nor the token.
TEST_F(PortalTest, FirstConnectOverTlsRecordsTheAccountSeedsAndStartsTheEngine) {
  worker.Enqueue("POST", testing::kPortalConfigPath, JsonReply(200, ConfigReply()));
  worker.Enqueue("POST", testing::kLoginPath,
                 JsonReply(200, {{"success", true},
                                 {"session_token", "tok-1"},
                                 {"session_expires_in", 3600}}));
  auto app = MakeApp(kSleepingChild);
  auto r = app->operations().CallText(
      "Connect", json::array({tls.HostPort(), " Typed@Example.COM ", " pass word "}).dump());
  ASSERT_TRUE(r) << r.error().text();

  auto sent = worker.RequestsTo(testing::kPortalConfigPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"email":"Typed@Example.COM","password":" pass word "})");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  auto login = worker.RequestsTo(testing::kLoginPath);
  ASSERT_EQ(login.size(), 1u);
  EXPECT_EQ(login[0].body, R"({"email":"owner@example.com","password":" pass word "})");

  json acc = Accounts();
  ASSERT_EQ(acc.size(), 1u);
  EXPECT_EQ(acc[0]["cypher_url"], "https://" + tls.HostPort());
  EXPECT_EQ(acc[0]["email"], "Owner@Example.com");
  EXPECT_EQ(acc[0]["instance_name"], "My KB");
  EXPECT_EQ(acc[0]["namespace"], "ns-secret");
  EXPECT_EQ(acc[0]["api_key"], "ns-secret");
  EXPECT_EQ(acc[0]["portal_session"], "tok-1");
  EXPECT_EQ(acc[0]["portal_session_exp"], now + 3600);
  EXPECT_EQ(acc[0]["watch_folders"], json::array({paths().defaultLibraryPath()}));
  ASSERT_TRUE(app->engineStatus());
  EXPECT_NE(app->GetState().statusBig, "");
  EXPECT_EQ(AppLog().find("pass word"), std::string::npos);
  EXPECT_EQ(AppLog().find("tok-1"), std::string::npos);
}

// The stored URL differs only by a trailing slash, so the first Connect updates that entry.
// Namespace and e-mail are replaced, while watch folders, extractor and other top-level keys stay.
// The second Connect names localhost, another host, so it adds an entry without seeding a library
// folder.
TEST_F(PortalTest, ReconnectUpdatesTheSameHostAndAnotherHostAddsAnEntryWithoutSeeding) {
  WriteConfig(R"({"accounts":[{"cypher_url":"https://)" + tls.HostPort() +
              R"(/","namespace":"old","email":"old@x","watch_folders":["/w/a"],"extractor":"gemma","portal_session":"keep","portal_session_exp":5}],"manifest":"/m.json","poll_interval_sec":9})");
  worker.Enqueue("POST", testing::kPortalConfigPath, JsonReply(500, ConfigReply("new@x")));
  worker.Enqueue("POST", testing::kLoginPath, JsonReply(500, {{"error", "login broke"}}));
  worker.Enqueue("POST", testing::kPortalConfigPath,
                 JsonReply(200, ConfigReply("b@x", "localhost:" + std::to_string(tls.Port()))));
  worker.Enqueue("POST", testing::kLoginPath,
                 JsonReply(200, {{"success", true}, {"session_token", "tok-b"}}));
  auto app = MakeApp(kSleepingChild);
  // The reply's HTTP 500 is ignored because its body says success true.
  ASSERT_TRUE(app->Connect(tls.HostPort(), "new@x", "pw"));  // success true with 500 counts
  json acc = Accounts();
  ASSERT_EQ(acc.size(), 1u);
  EXPECT_EQ(acc[0]["namespace"], "ns-secret");
  EXPECT_EQ(acc[0]["email"], "new@x");
  EXPECT_EQ(acc[0]["watch_folders"], json::array({"/w/a"}));
  EXPECT_EQ(acc[0]["extractor"], "gemma");
  // The failed passing login leaves the stored session alone and says so in the log.
  EXPECT_EQ(acc[0]["portal_session"], "keep");
  EXPECT_EQ(CountInLog("連線成功但沒換到知識庫的 App 登入（不影響同步）：login broke\n"), 1);
  EXPECT_EQ(json::parse(ReadConfig())["poll_interval_sec"], 9);

  ASSERT_TRUE(app->Connect(tls.HostPort(), "b@x", "pw"));
  acc = Accounts();
  ASSERT_EQ(acc.size(), 2u);
  EXPECT_EQ(acc[1]["email"], "b@x");
  EXPECT_EQ(acc[1]["portal_session"], "tok-b");
  EXPECT_EQ(acc[1].value("portal_session_exp", 0), 0);  // written only when set
  EXPECT_TRUE(acc[1]["watch_folders"].is_null() || acc[1]["watch_folders"].empty());
  EXPECT_FALSE(std::filesystem::exists(paths().defaultLibraryPath()));
}

// Each shape of failed config reply maps to a fixed text. None of them leads to a session login or
// creates config.json.
TEST_F(PortalTest, ConfigLoginFailuresReachThePageUnchangedAndWriteNothing) {
  struct Case {
    testing::Reply reply;
    std::string want;
  } cases[] = {
      {JsonReply(401, {{"success", false}}), "帳號或密碼不對——用你在知識庫網站設定的那組"},
      {JsonReply(403, {{"error", "nope"}}), "帳號或密碼不對——用你在知識庫網站設定的那組"},
      {TextReply(403, "<html>denied</html>"), "這個網址不像是 Dovrel RAG 知識庫，請再確認一次"},
      {JsonReply(200, {{"success", "yes"}}), "這個網址不像是 Dovrel RAG 知識庫，請再確認一次"},
      {JsonReply(200, {{"success", true}, {"config", "x"}}),
       "這個網址不像是 Dovrel RAG 知識庫，請再確認一次"},
      {JsonReply(200, {{"success", false}, {"error", "帳號停用中"}}), "帳號停用中"},
      {JsonReply(200, {{"success", false}}), "連線失敗，請稍後再試一次"},
  };
  // One app serves every case; each iteration queues exactly the one reply its Connect consumes.
  auto app = MakeApp();
  for (const auto& c : cases) {
    worker.Enqueue("POST", testing::kPortalConfigPath, c.reply);
    auto s = app->Connect(tls.HostPort(), "a@x", "pw");
    ASSERT_FALSE(s) << c.want;
    EXPECT_EQ(s.error().text(), c.want);
  }
  EXPECT_TRUE(worker.RequestsTo(testing::kLoginPath).empty());
  EXPECT_FALSE(std::filesystem::exists(ConfigPath()));

  // Plain http is not https: the TLS handshake fails like any unreachable address.
  auto s = app->Connect("127.0.0.1:" + std::to_string(worker.Port()), "a@x", "pw");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "連不上這個網址——請確認網址正確、網路正常");
  // Without our test authority the certificate is not trusted.
  net.caFile.clear();
  worker.Enqueue("POST", testing::kPortalConfigPath, JsonReply(200, ConfigReply()));
  s = MakeApp()->Connect(tls.HostPort(), "a@x", "pw");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "連不上這個網址——請確認網址正確、網路正常");
}

// An unparseable config makes Connect fail with the "cannot read" text. The file is left byte for
// byte and the engine does not start.
TEST_F(PortalTest, ConnectRefusesToReplaceAnUnreadableConfiguration) {
  WriteConfig("{\"accounts\": [ broken");
  worker.Enqueue("POST", testing::kPortalConfigPath, JsonReply(200, ConfigReply()));
  auto app = MakeApp();
  auto s = app->Connect(tls.HostPort(), "a@x", "pw");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().text().starts_with("設定檔 config.json 讀不了")) << s.error().text();
  EXPECT_EQ(ReadConfig(), "{\"accounts\": [ broken");
  EXPECT_FALSE(app->engineStatus());
}

TEST_F(PortalTest, PortalLoginStoresTheSessionOrSaysWhy) {
  // Account 0 is valid, with a trailing slash and a mixed-case e-mail. Account 1 has a blank
  // e-mail and account 2 is plain http on another host. Indexes 3 and -1 are out of range.
  WriteConfig(R"({"accounts":[{"cypher_url":")" + worker.BaseURL() +
              R"(/","email":"Me@X.com","portal_session":"old","portal_session_exp":99},)"
              R"({"cypher_url":")" + worker.BaseURL() + R"(","email":"  "},)"
              R"({"cypher_url":"http://api.example.com","email":"a@x"}],"manifest":"/m.json"})");
  auto app = MakeApp();
  auto fails = [&](int64_t idx, const std::string& want) {
    auto s = app->PortalLogin(idx, "pw");
    ASSERT_FALSE(s) << want;
    EXPECT_EQ(s.error().text(), want);
  };
  fails(3, "找不到這個知識庫");
  fails(-1, "找不到這個知識庫");
  fails(1, "這個知識庫沒有記錄帳號，請用「新增知識庫帳號」重新連一次");
  // A plain-http address on another host never receives the password.
  auto s = app->PortalLogin(2, "pw");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().text().find("https"), std::string::npos);
  // No request at all reached the worker, so none of the failed calls sent the password.
  EXPECT_TRUE(worker.Requests().empty());

  // 401 gives the expired text, success false passes its error on untrimmed, and success without a
  // token reads as "HTTP 200".
  worker.Enqueue("POST", testing::kLoginPath, JsonReply(401, {{"success", false}}));
  fails(0, "這個知識庫的登入已過期");
  worker.Enqueue("POST", testing::kLoginPath, JsonReply(200, {{"success", false}, {"error", " 密碼錯 "}}));
  fails(0, " 密碼錯 ");
  worker.Enqueue("POST", testing::kLoginPath, JsonReply(200, {{"success", true}}));  // no token
  fails(0, "知識庫回了 HTTP 200");
  EXPECT_EQ(Accounts()[0]["portal_session"], "old");  // a failed login changes nothing

  // A lifetime of 0 or below stores no expiry, also over an earlier one.
  for (int64_t life : {0, -5}) {
    worker.Enqueue("POST", testing::kLoginPath,
                   JsonReply(200, {{"success", true}, {"session_token", "t"}, {"session_expires_in", life}}));
    ASSERT_TRUE(app->PortalLogin(0, "pw"));
    EXPECT_EQ(Accounts()[0].value("portal_session_exp", 0), 0);
  }
  worker.Enqueue("POST", testing::kLoginPath,
                 JsonReply(200, {{"success", true}, {"session_token", "t2"}, {"session_expires_in", 120}}));
  // Through the operations table the index arrives as JSON; the string "0" is refused by the Int
  // argument check.
  ASSERT_TRUE(app->operations().CallText("PortalLogin", R"([0,"pw"])"));
  EXPECT_EQ(Accounts()[0]["portal_session"], "t2");
  EXPECT_EQ(Accounts()[0]["portal_session_exp"], now + 120);
  EXPECT_EQ(worker.RequestsTo(testing::kLoginPath).back().body,
            R"({"email":"me@x.com","password":"pw"})");
  EXPECT_FALSE(app->operations().CallText("PortalLogin", R"(["0","pw"])"));
}

// Clearing an already empty session, or an index out of range, leaves the file byte for byte, odd
// spacing included, so nothing is rewritten. Index 1 loses both token and expiry.
TEST_F(PortalTest, ClearSessionWritesOnlyWhenThereIsSomethingToClear) {
  const std::string text =
      R"({"accounts":[{"cypher_url":"https://a.example","portal_session":"","portal_session_exp":0},)"
      R"({"cypher_url":"https://b.example","portal_session":"tok","portal_session_exp":7}],  "manifest":"/m.json"})";
  WriteConfig(text);
  auto app = MakeApp();
  app->clearSession(0);
  app->clearSession(5);
  EXPECT_EQ(ReadConfig(), text);
  app->clearSession(1);
  json acc = Accounts();
  EXPECT_EQ(acc[1].value("portal_session", ""), "");
  EXPECT_EQ(acc[1].value("portal_session_exp", 0), 0);
}

// A worker that gives a plain-http API address to a non-loopback host: the engine would
// send the API key and documents to it in the clear, so the account is not saved, and the
// password goes no further than the configuration login.
TEST_F(PortalTest, ConnectRefusesAnApiAddressThatIsNotHttps) {
  // Every API address that is not https, including a malformed or empty one, is refused after the
  // config login with the same text. No login is attempted, no config is written and no engine
  // starts; a loopback http address is then accepted.
  auto app = MakeApp(kSleepingChild);
  for (const std::string url : {"http://api.example.com", "http://10.0.0.1:8080/", "ftp://api.example.com",
                                "api.example.com", ""}) {
    SCOPED_TRACE(url);
    json reply = ConfigReply();
    reply["config"]["cypher_url"] = url;
    worker.Enqueue("POST", testing::kPortalConfigPath, JsonReply(200, reply));
    auto s = app->Connect(tls.HostPort(), "a@x", "pw");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(),
              "這個知識庫的網址不是 https，為了保護你的密碼和登入，這台電腦不會把它們送過去，請用 https 網址重新連線一次");
  }
  EXPECT_TRUE(worker.RequestsTo(testing::kLoginPath).empty());
  EXPECT_FALSE(std::filesystem::exists(ConfigPath()));
  EXPECT_FALSE(app->engineStatus());
  // A worker on this machine may speak plain http.
  json reply = ConfigReply();
  reply["config"]["cypher_url"] = worker.BaseURL();
  worker.Enqueue("POST", testing::kPortalConfigPath, JsonReply(200, reply));
  ASSERT_TRUE(app->Connect(tls.HostPort(), "a@x", "pw"));
  EXPECT_EQ(Accounts()[0]["cypher_url"], worker.BaseURL());
}

// Answers every request with the given JSON value and then chunked padding that never
// ends, until the client goes away.
class EndlessServer {
 public:
  // Binding to port 0 lets the kernel pick a free loopback port, which getsockname reads back. The
  // acceptor starts one serving thread per connection, adding it to conns_ under mu_.
  explicit EndlessServer(std::string first) : first_(std::move(first)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("endless server: cannot listen");
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // accept fails once the destructor shuts down and closes fd_, which ends the loop.
        if (c < 0) return;
        std::lock_guard lock(mu_);
        conns_.emplace_back([this, c] { Serve(c); });
      }
    });
  }
  ~EndlessServer() {
    // stop_ is set first so serving loops end within one 50 ms poll. shutdown wakes the blocked
    // accept, and the acceptor is joined before conns_ so no thread is added during those joins.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    for (auto& t : conns_) t.join();
  }
  int Port() const { return port_; }

 private:
  // Sends all of data unless the client is gone or the server stops.
  bool Send(int c, std::string_view data) {
    // Polling 50 ms at a time lets stop_ be seen even when the client stops reading. MSG_NOSIGNAL
    // keeps a closed peer from raising SIGPIPE, and a failed send returns false.
    while (!data.empty() && !stop_) {
      pollfd p{c, POLLOUT, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::send(c, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    // Returns false once stopped, even if every byte went out.
    return !stop_;
  }
  // Chunked framing is the size in hex, CRLF, the data, then CRLF; a 64 KiB pad starts
  // "10000\r\n".
  static std::string Chunk(std::string_view s) { return fmt::format("{:x}\r\n{}\r\n", s.size(), s); }
  // Reads only until the blank line that ends the request headers, then sends the response
  // headers, the first value and 64 KiB padding chunks until Send fails.
  void Serve(int c) {
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos && !stop_) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    const std::string pad(64 * 1024, ' ');
    if (Send(c, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n") &&
        Send(c, Chunk(first_))) {
      while (Send(c, Chunk(pad))) {
      }
    }
    ::close(c);
  }

  std::string first_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
};

// A worker whose configuration reply never ends: read as far as any worker reply is (the
// first value decides), so connecting ends at once in bounded memory.
TEST_F(PortalTest, ConnectReadsAnEndlessReplyNoFurtherThanAnyOther) {
  // The server behind `api` answers the config request with an address pointing at `front`, so
  // requests to the API address also meet a reply that never ends. Connect succeeding, with the
  // namespace stored, shows each read stopped after the first JSON value.
  json reply = ConfigReply();
  EndlessServer endless(reply.dump());
  testing::TlsFront front{cert, endless.Port()};
  reply["config"]["cypher_url"] = front.BaseURL();
  EndlessServer endlessWithAddress(reply.dump());
  testing::TlsFront api{cert, endlessWithAddress.Port()};
  const std::string address = api.HostPort();
  const auto run = testing::RunBounded(1ull << 30, 60, [&] { return bool(MakeApp()->Connect(address, "a@x", "pw")); });
  EXPECT_TRUE(run.passed) << run.how;
  EXPECT_EQ(Accounts()[0]["namespace"], "ns-secret");
}

// The stored e-mail signs in lower case by each letter's simple mapping, not ASCII alone.
TEST_F(PortalTest, PortalLoginLowerCasesEveryLetterOfTheEmail) {
  // Latin, fullwidth, Greek and Cyrillic capitals are lowered and surrounding spaces trimmed.
  // Greek capital sigma becomes σ even at the end of a word, as the simple per-letter mapping
  // gives.
  struct Case {
    std::string stored, sent;
  } cases[] = {
      {"ÄDAM@EXAMPLE.COM", "ädam@example.com"},
      {"ＡＢＣ@Ｘ.COM", "ａｂｃ@ｘ.com"},
      {" ΣΟΦΙΑ@Example.Com ", "σοφια@example.com"},
      {"ДМИТРИЙ@ПОЧТА.РФ", "дмитрий@почта.рф"},
      {"plain@x.com", "plain@x.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    WriteConfig(json{{"accounts", {{{"cypher_url", worker.BaseURL()}, {"namespace", "n"}, {"email", c.stored}}}},
                     {"manifest", "/m.json"}}
                    .dump());
    worker.ClearRequests();
    worker.Enqueue("POST", testing::kLoginPath, JsonReply(200, {{"success", true}, {"session_token", "t"}}));
    ASSERT_TRUE(MakeApp()->PortalLogin(0, "pw"));
    const auto sent = worker.RequestsTo(testing::kLoginPath);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].json()["email"], c.sent);
  }
}

// A config.json cut inside a secret: the error says where the file stopped making sense
// and quotes none of it.
TEST_F(PortalTest, AConfigCutInsideASecretIsNeverQuoted) {
  // The file ends inside an unterminated string holding the namespace. The expected error gives
  // only the line and column, and neither PortalLogin, Connect nor the log may contain the secret
  // text.
  WriteConfig("{\"accounts\":[{\"cypher_url\":\"https://a.example\",\n\"namespace\":\"nsSECRET123");
  auto app = MakeApp();
  auto login = app->PortalLogin(0, "pw");
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error().text(),
            "config.json 解析失敗：字串沒有結尾的引號（第 2 行第 25 欄）");
  worker.Enqueue("POST", testing::kPortalConfigPath, JsonReply(200, ConfigReply()));
  auto connect = app->Connect(tls.HostPort(), "a@x", "pw");
  ASSERT_FALSE(connect);
  EXPECT_EQ(connect.error().text(),
            "設定檔 config.json 讀不了，為了不弄丟已經連好的知識庫，這次沒有改動它：config.json 解析失敗："
            "字串沒有結尾的引號（第 2 行第 25 欄）");
  EXPECT_EQ(AppLog().find("SECRET"), std::string::npos);
}

}  // namespace
}  // namespace dovrel::app
