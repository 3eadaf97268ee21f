/*
 * Tests the knowledge-base App operations against a fake HTTP worker. It covers the free helpers
 * that escape path segments, parse app lists and decode action payloads, and then ListApps, GetApp
 * and RunAppAction, called through the operations table or directly. Each test writes one account
 * into config.json, with a session expiry relative to the fixture clock, and queues canned replies
 * on the worker. It then checks both the returned record and the requests the worker received.
 * Session handling is judged by the stored token: a 401 or 403 on a listing or detail clears it,
 * while a 403 on an action leaves it.
 */
#include "app_fixture.h"
#include "base/json.h"
#include "support/fake_worker.h"

namespace dovrel::app {
namespace {

using testing::FakeWorker;
using testing::JsonReply;
using testing::TextReply;
using nlohmann::json;

class AppsTest : public AppTest {
 protected:
  // MakeApp copies net into each new App, so these time-outs must be set here, before any test
  // builds one; unsetting http_proxy keeps a proxy from the environment out of the path to the
  // fake worker.
  void SetUp() override {
    AppTest::SetUp();
    unsetenv("http_proxy");
    net.timeout = std::chrono::seconds(5);
    net.actionTimeout = std::chrono::seconds(5);
  }

  // One account at the fake worker with a session that expires expIn seconds from now
  // (no session when token is empty).
  void WriteAccount(const std::string& token, int64_t expIn, const std::string& apiKey = "key-1",
                    const std::string& base = "") {
    // The trailing slash is added to the URL on purpose; the expiry is 0 without a token, else now
    // + expIn, e.g. 1740792600 + 3600 = 1740796200.
    json acc = {{"cypher_url", (base.empty() ? worker.BaseURL() : base) + "/"},
                {"namespace", apiKey},
                {"api_key", apiKey},
                {"email", "me@x.com"},
                {"instance_name", "KB"},
                {"portal_session", token},
                {"portal_session_exp", token.empty() ? 0 : now + expIn}};
    // The whole file is replaced, so a second WriteAccount in a test restores a token that an
    // earlier call may have cleared.
    WriteConfig(json{{"accounts", {acc}}, {"manifest", "/m.json"}}.dump());
  }
  std::string StoredToken() {
    // Reads the first account's session back from disk, or "" once the key is gone.
    return json::parse(ReadConfig())["accounts"][0].value("portal_session", "");
  }
  // On failure this records a non-fatal test failure and returns null JSON, so later checks on the
  // result fail instead of crashing.
  json Call(App& app, const std::string& op, const json& args) {
    auto r = app.operations().CallText(op, args.dump());
    EXPECT_TRUE(r) << op << ": " << (r ? "" : r.error().text());
    return r ? json::parse(*r) : json();
  }

  FakeWorker worker;
  // The first app's blank name and the second's padded name show which names are replaced by the
  // id and which are kept untrimmed.
  const json twoApps = {{"apps",
                         {{{"id", "notes"}, {"name", "  "}, {"icon", "N"}, {"has_ui", true}, {"version", "1.2"}},
                          {{"id", "q"}, {"name", " Quiz "}, {"icon", "Q"}, {"has_ui", false}, {"version", ""}}}}};
};

// Unreserved characters and ".." stay as they are; '/', space and the reserved signs are escaped;
// the invalid byte 0xff is escaped as the UTF-8 bytes of U+FFFD.
TEST(AppsHelpers, UrlPathEscape) {
  const std::pair<std::string, std::string> cases[] = {
      {"a/b c", "a%2Fb%20c"},
      {"Az09-_.~", "Az09-_.~"},
      {"..", ".."},
      {"é?#%", "%C3%A9%3F%23%25"},
      {std::string("x\xff"), "x%EF%BF%BD"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(urlPathEscape(in), want) << in;
}

// A name made only of blanks becomes the id, and other names keep their padding; an empty "apps"
// array is still a success.
TEST(AppsHelpers, ParseAppListKeepsOrderAndNamesBlankAppsByTheirId) {
  auto list = parseAppList(R"({"apps":[{"id":"a","name":"  "},{"id":"b","name":" B ","has_ui":true}]})");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, "a");
  EXPECT_EQ((*list)[1].name, " B ");
  EXPECT_TRUE((*list)[1].hasUi);
  ASSERT_TRUE(parseAppList(R"({"apps":[]})"));
  EXPECT_TRUE(parseAppList(R"({"apps":[]})")->empty());
  // A wrong type at any level, or a non-object top level or entry, rejects the whole list.
  for (const char* bad : {"not json", R"({"apps":{}})", R"({"apps":[{"id":5}]})",
                          R"({"apps":[{"has_ui":"yes"}]})", R"([1])", R"({"apps":[1]})"}) {
    EXPECT_FALSE(parseAppList(bad)) << bad;
  }
}

// An empty or whitespace-only input becomes {}, numbers pass through doubles (so 2^53+1 comes back
// as 2^53), and object keys come out sorted.
TEST(AppsHelpers, ActionPayloadIsAnyJsonValueWithNumbersAsDoubles) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "{}"},
      {" \n\t", "{}"},
      {" [1, \"a\", null] ", R"([1,"a",null])"},
      {R"("text")", R"("text")"},
      {"null", "null"},
      {"false", "false"},
      {"9007199254740993", "9007199254740992"},
      {"1.5", "1.5"},
      {R"({"b":{"c":[2]},"a":1})", R"({"a":1,"b":{"c":[2]}})"},
  };
  for (const auto& [in, want] : cases) {
    auto v = decodeActionPayload(in);
    ASSERT_TRUE(v) << in;
    EXPECT_EQ(dovrel::json::Compact(*v), want) << in;
  }
  // 1e400 overflows a double, and "{} {}" has a second value after the first; both are refused.
  for (const char* bad : {"{", "{\"a\":1", "[1,]", "1e400", "{} {}", "nope"}) {
    EXPECT_FALSE(decodeActionPayload(bad)) << bad;
  }
  // The depth bound is exactly 10000: 10000 nested arrays pass, and 10001 or an unclosed run
  // fails.
  EXPECT_TRUE(decodeActionPayload(std::string(10000, '[') + std::string(10000, ']')));
  EXPECT_FALSE(decodeActionPayload(std::string(10001, '[') + std::string(10001, ']')));
  EXPECT_FALSE(decodeActionPayload(std::string(100000, '[')));
}

// With a session valid for an hour, one request goes to the portal route with only the Bearer
// header; the record keeps this key order, and host is the worker's address and port.
TEST_F(AppsTest, ListThroughTheSessionWithEveryKeyInOrder) {
  WriteAccount("tok", 3600);
  worker.Enqueue("GET", testing::kPortalAppsPath, JsonReply(200, twoApps));
  auto app = MakeApp();
  auto r = app->operations().CallText("ListApps", "[0]");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, R"({"accIdx":0,"account":"KB","host":"127.0.0.1:)" + std::to_string(worker.Port()) +
                R"(","apps":[)"
                R"({"id":"notes","name":"notes","icon":"N","hasUi":true,"version":"1.2"},)"
                R"({"id":"q","name":" Quiz ","icon":"Q","hasUi":false,"version":""}],)"
                R"("error":"","source":"session"})");
  auto sent = worker.Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok");
  EXPECT_FALSE(sent[0].hasHeader("X-Dovrel-API-Key"));
}

// A 30-second remaining life counts as unusable, so only the API key is tried and the stored token
// is kept.
TEST_F(AppsTest, AStaleOrRejectedSessionFallsBackToTheApiKeyInTheSameCall) {
  // Expires in 30 s: not usable, so the key lists and nothing is cleared.
  WriteAccount("tok", 30);
  worker.SetDefault("GET", testing::kAppsPath, JsonReply(200, twoApps));
  auto app = MakeApp();
  json got = Call(*app, "ListApps", {0});
  EXPECT_EQ(got["source"], "apikey");
  EXPECT_EQ(got["apps"].size(), 2u);
  ASSERT_EQ(worker.Requests().size(), 1u);
  EXPECT_EQ(worker.Requests()[0].header("X-Dovrel-API-Key"), "key-1");
  EXPECT_FALSE(worker.Requests()[0].hasHeader("Authorization"));
  EXPECT_EQ(StoredToken(), "tok");

  // A 401 or 403 from the session route costs two requests in one call, session then key, yields
  // no error, and clears the stored token.
  for (int status : {401, 403}) {
    WriteAccount("tok", 3600);
    worker.ClearRequests();
    worker.Enqueue("GET", testing::kPortalAppsPath, JsonReply(status, {{"error", "x"}}));
    got = Call(*app, "ListApps", {0});
    EXPECT_EQ(got["source"], "apikey") << status;
    EXPECT_EQ(got["error"], "") << status;
    EXPECT_EQ(worker.Requests().size(), 2u);
    EXPECT_EQ(StoredToken(), "") << status;
  }
}

// One App serves every case; each setup rewrites config.json before the call, so the App must
// reread it on each ListApps.
TEST_F(AppsTest, ListFailuresGoIntoTheRecord) {
  auto app = MakeApp();
  struct Case {
    std::function<void()> setup;
    std::string error;
    // Null is the expected list whenever no list was read.
    json apps = nullptr;
    std::string source;
  } cases[] = {
      {[&] { WriteAccount("tok", 3600); worker.Enqueue("GET", testing::kPortalAppsPath, JsonReply(500, {{"error", "boom"}})); },
       "boom", nullptr, ""},
      {[&] { WriteAccount("tok", 3600); worker.Enqueue("GET", testing::kPortalAppsPath, TextReply(502, "bad gateway")); },
       "知識庫回了 HTTP 502", nullptr, ""},
      {[&] { WriteAccount("", 0); worker.Enqueue("GET", testing::kAppsPath, TextReply(401)); },
       "這個知識庫的登入已過期", nullptr, ""},
      {[&] { WriteAccount("", 0); worker.Enqueue("GET", testing::kAppsPath, TextReply(404)); },
       "這個知識庫還沒有 App 功能（實例版本較舊，更新後就會出現）", nullptr, ""},
      {[&] { WriteAccount("", 0, " "); }, "這台電腦還沒有這個知識庫的鑰匙，請重新連線一次", nullptr, ""},
      {[&] { WriteAccount("", 0, "k", "https://127.0.0.1:1"); }, "連不上這個知識庫——請確認網路正常", nullptr, ""},
      {[&] { WriteAccount("", 0, "k", "http://api.example.com"); },
       "這個知識庫的網址不是 https，為了保護你的密碼和登入，這台電腦不會把它們送過去，請用 https 網址重新連線一次", nullptr, ""},
      {[&] { WriteConfig(R"({"accounts":[{"cypher_url":" / ","api_key":"k"}]})"); },
       "這個知識庫沒有網址，請重新連線一次", nullptr, ""},
      // Unreadable lists, and one cut at 4 MiB, give no list and no error.
      {[&] { WriteAccount("", 0); worker.Enqueue("GET", testing::kAppsPath, JsonReply(200, {{"apps", "x"}})); },
       "", nullptr, "apikey"},
      {[&] {
         WriteAccount("tok", 3600);
         // 10 << 20 is 10 MiB of id characters, well past the 4 MiB cut.
         worker.Enqueue("GET", testing::kPortalAppsPath,
                        TextReply(200, R"({"apps":[{"id":")" + std::string(10 << 20, 'a') + "\"}]}"));
       },
       "", nullptr, "session"},
      {[&] { WriteAccount("", 0); worker.Enqueue("GET", testing::kAppsPath, JsonReply(200, json::object())); },
       "", json::array(), "apikey"},
  };
  for (auto& c : cases) {
    c.setup();
    json got = Call(*app, "ListApps", {0});
    EXPECT_EQ(got["error"], c.error);
    EXPECT_EQ(got["apps"], c.apps) << c.error;
    EXPECT_EQ(got["source"], c.source) << c.error;
  }
  // Only one account exists, so index 4 yields a record with empty account and host and no
  // request.
  json got = Call(*app, "ListApps", {4});
  EXPECT_EQ(got, json::parse(R"({"accIdx":4,"account":"","host":"","apps":null,"error":"找不到這個知識庫","source":""})"));
}

// Without a usable session the record asks for a login, carries the account's email, and sends
// nothing.
TEST_F(AppsTest, DetailsNeedAUsableSession) {
  WriteAccount("tok", 30);
  auto app = MakeApp();
  EXPECT_EQ(Call(*app, "GetApp", {0, "a/b c"}),
            json::parse(R"({"id":"a/b c","name":"","icon":"","version":"","hasUi":false,"uiHtml":"",)"
                        R"("workflows":null,"actions":null,"needsLogin":true,"email":"me@x.com","error":""})"));
  EXPECT_TRUE(worker.Requests().empty());

  WriteAccount("tok", 3600);
  worker.Enqueue("GET", testing::kPortalAppPath,
                 JsonReply(200, {{"id", "real"}, {"name", ""}, {"icon", "R"}, {"version", "2"}, {"has_ui", true},
                                 {"ui_html", "<p>hi</p>"}, {"actions", {"go", "stop"}}}));
  // The reply's id replaces the requested one, and its blank name becomes that id; the requested
  // id is escaped into the path.
  auto r = app->operations().CallText("GetApp", R"([0,"a/b c"])");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, R"({"id":"real","name":"real","icon":"R","version":"2","hasUi":true,"uiHtml":"<p>hi</p>",)"
                R"("workflows":null,"actions":["go","stop"],"needsLogin":false,"email":"me@x.com","error":""})");
  EXPECT_EQ(worker.Requests().back().path, "/portal/data/apps/a%2Fb%20c");
  EXPECT_EQ(worker.Requests().back().header("Authorization"), "Bearer tok");

  worker.Enqueue("GET", testing::kPortalAppPath,
                 JsonReply(200, {{"id", "w"}, {"name", "W"}, {"workflows", {{{"name", "n1"}, {"description", "d1"}}}}}));
  json got = Call(*app, "GetApp", {0, "w"});
  EXPECT_EQ(got["workflows"], json::parse(R"([{"name":"n1","description":"d1"}])"));

  const std::pair<testing::Reply, std::string> failures[] = {
      {TextReply(404), "這個知識庫還沒有 App 功能（實例版本較舊，更新後就會出現）"},
      {JsonReply(500, {{"error", "down"}}), "down"},
      {TextReply(200, "<html>"), "這個知識庫回的內容看不懂（版本可能不相容）"},
      {JsonReply(200, {{"workflows", "x"}}), "這個知識庫回的內容看不懂（版本可能不相容）"},
  };
  // Each failure keeps the requested id and does not ask for a login, and the token stays stored.
  for (const auto& [reply, want] : failures) {
    worker.Enqueue("GET", testing::kPortalAppPath, reply);
    got = Call(*app, "GetApp", {0, "x"});
    EXPECT_EQ(got["error"], want);
    EXPECT_EQ(got["id"], "x");
    EXPECT_FALSE(got["needsLogin"]);
  }
  EXPECT_EQ(StoredToken(), "tok");
  // Only a 403 here flips needsLogin and clears the token, with an empty error.
  worker.Enqueue("GET", testing::kPortalAppPath, TextReply(403));
  got = Call(*app, "GetApp", {0, "x"});
  EXPECT_TRUE(got["needsLogin"]);
  EXPECT_EQ(got["error"], "");
  EXPECT_EQ(StoredToken(), "");
  EXPECT_EQ(Call(*app, "GetApp", {1, "x"})["error"], "找不到這個知識庫");
}

// The action name is sent untrimmed, and a blank payload becomes {}.
TEST_F(AppsTest, ActionsSendTheDecodedPayloadAndReturnTheReplyText) {
  WriteAccount("tok", 3600);
  auto app = MakeApp();
  const std::pair<std::string, std::string> payloads[] = {
      {"", R"({"action":" go ","payload":{}})"},
      {"   ", R"({"action":" go ","payload":{}})"},
      {" [1,{\"k\":true}] ", R"({"action":" go ","payload":[1,{"k":true}]})"},
  };
  for (const auto& [payload, body] : payloads) {
    worker.Enqueue("POST", testing::kPortalAppActionPath, TextReply(200, R"({"ok":true})"));
    auto r = app->operations().CallText("RunAppAction", json::array({0, "a b", " go ", payload}).dump());
    ASSERT_TRUE(r) << r.error().text();
    // The reply text comes back as a JSON string, not as parsed JSON, so it equals the raw text.
    EXPECT_EQ(json::parse(*r), R"({"ok":true})");
    const auto sent = worker.Requests().back();
    EXPECT_EQ(sent.body, body);
    EXPECT_EQ(sent.path, "/portal/data/apps/a%20b/action");
    EXPECT_EQ(sent.header("Content-Type"), "application/json");
    EXPECT_EQ(sent.header("Authorization"), "Bearer tok");
  }

  worker.ClearRequests();
  // This calls RunAppAction directly, bypassing the JSON operation table, and expects an error
  // with the given text.
  auto fails = [&](int64_t idx, const std::string& action, const std::string& payload,
                   const std::string& want) {
    auto r = app->RunAppAction(idx, "a", action, payload);
    ASSERT_FALSE(r) << want;
    EXPECT_EQ(r.error().text(), want);
  };
  // A missing account, a blank action, a torn payload and 20000 unclosed brackets (over the depth
  // bound) are all refused before any request is sent.
  fails(2, "go", "", "找不到這個知識庫");
  fails(0, " \t", "", "沒有指定要做什麼");
  fails(0, "go", "{\"a\":", "送出的內容格式不對");
  fails(0, "go", std::string(20000, '['), "送出的內容格式不對");
  EXPECT_TRUE(worker.Requests().empty());

  // A 204 with no body counts as a failure and reports its status.
  worker.Enqueue("POST", testing::kPortalAppActionPath, TextReply(204));
  fails(0, "go", "", "知識庫回了 HTTP 204");
  worker.Enqueue("POST", testing::kPortalAppActionPath, JsonReply(403, {{"error", "not this one"}}));
  fails(0, "go", "", "not this one");
  EXPECT_EQ(StoredToken(), "tok");  // a 403 may refuse this action only
  // A 401, unlike the 403 above, clears the stored token.
  worker.Enqueue("POST", testing::kPortalAppActionPath, TextReply(401));
  fails(0, "go", "", "這個知識庫的登入已過期");
  EXPECT_EQ(StoredToken(), "");
  // Without a usable session nothing is sent.
  worker.ClearRequests();
  // With the token gone, the message adds a prompt to log in again on screen, which differs from
  // the 401 text.
  fails(0, "go", "", "這個知識庫的登入已過期，請在畫面上重新登入一次");
  EXPECT_TRUE(worker.Requests().empty());
}

}  // namespace
}  // namespace dovrel::app
