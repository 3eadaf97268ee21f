// What a hostile worker, collector or page may hand the app core: the app stays whole, keeps
// its secrets and writes nothing where it should not.
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include <fmt/format.h>

#include "app/diagnostics.h"
#include "app_fixture.h"
#include "base/json.h"
#include "support/fake_worker.h"
#include "support/hostile.h"
#include "support/tls_front.h"

namespace dovrel::app {
namespace {

using testing::JsonReply;
using testing::TextReply;
using nlohmann::json;

constexpr const char* kPassword = "hunter2-Pass";
constexpr const char* kToken = "tok-0123456789abcdef";
constexpr const char* kKey = "ns-0123456789abcdef";

class SaveAt : public SaveDialog {
 public:
  explicit SaveAt(std::string path) : path_(std::move(path)) {}
  Result<std::string> SaveFile(std::string_view, std::string_view) override { return path_; }

 private:
  std::string path_;
};

class HostileWorkerTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"}) unsetenv(v);
    net.caFile = cert.certFile;
    net.timeout = std::chrono::seconds(5);
    net.actionTimeout = std::chrono::seconds(5);
    setenv(kUpdateLocationEnv, (worker.BaseURL() + "/app").c_str(), 1);
  }
  void TearDown() override { unsetenv(kUpdateLocationEnv); }

  // One account on the worker with a usable session.
  std::string Account() const {
    return json{{"accounts",
                 {{{"cypher_url", tls.BaseURL()},
                   {"namespace", kKey},
                   {"api_key", kKey},
                   {"email", "owner@example.com"},
                   {"portal_session", kToken}}}},
                {"manifest", "/m/manifest.json"}}
        .dump();
  }

  // An app whose save dialog answers path.
  std::unique_ptr<App> MakeExporting(SaveDialog* dialog) {
    AppOptions o;
    o.paths = paths();
    o.now = [this] { return timeutil::FromUnix(now); };
    o.version = "0.18.36";
    o.net = net;
    o.saveDialog = dialog;
    return std::make_unique<App>(std::move(o));
  }

  testing::TempDir certDir;
  testing::TestCert cert = testing::MakeTestCert(certDir.path());
  testing::FakeWorker worker;
  testing::TlsFront tls{cert, worker.Port()};
};

// A worker may echo what it was sent: the password, the portal session token and the API key
// never reach an error text, a result record, app.log or the diagnostics file in the clear.
TEST_F(HostileWorkerTest, EchoedSecretsAreMaskedWhereverTheTextGoes) {
  const json accountReply = {{"success", true},
                             {"config", {{"cypher_url", tls.BaseURL()}, {"namespace", kKey}, {"email", "owner@example.com"}}}};
  const std::string tail(290, 'x');
  struct Case {
    std::string what;
    std::function<void(testing::FakeWorker&)> script;
    std::string op, args;
  };
  const std::string connect = json::array({tls.HostPort(), "owner@example.com", kPassword}).dump();
  const std::string login = json::array({0, kPassword}).dump();
  const std::vector<Case> cases = {
      {"configuration login refused",
       [&](auto& w) { w.Enqueue("POST", testing::kPortalConfigPath, JsonReply(200, {{"success", false}, {"error", std::string("wrong password ") + kPassword}})); },
       "Connect", connect},
      {"portal login refused while connecting (app.log)",
       [&](auto& w) {
         w.Enqueue("POST", testing::kPortalConfigPath, JsonReply(200, accountReply));
         w.Enqueue("POST", testing::kLoginPath, JsonReply(401, {{"error", std::string(kPassword) + " is not it"}}));
       },
       "Connect", connect},
      {"signing in again refused",
       [&](auto& w) { w.Enqueue("POST", testing::kLoginPath, JsonReply(401, {{"error", std::string("bad ") + kPassword}})); },
       "PortalLogin", login},
      {"signing in again, a reply of the wrong shape",
       [&](auto& w) { w.Enqueue("POST", testing::kLoginPath, JsonReply(500, {{"success", "no"}, {"error", kPassword}})); },
       "PortalLogin", login},
      {"list through the session",
       [&](auto& w) { w.Enqueue("GET", testing::kPortalAppsPath, JsonReply(500, {{"error", std::string("token ") + kToken}})); },
       "ListApps", "[0]"},
      {"list through the key",
       [&](auto& w) {
         w.Enqueue("GET", testing::kPortalAppsPath, JsonReply(401, json::object()));
         w.Enqueue("GET", testing::kAppsPath, JsonReply(403, {{"error", std::string("key ") + kKey + " refused"}}));
       },
       "ListApps", "[0]"},
      {"details",
       [&](auto& w) { w.Enqueue("GET", testing::kPortalAppPath, JsonReply(500, {{"error", std::string("Bearer ") + kToken}})); },
       "GetApp", R"([0,"notes"])"},
      {"action",
       [&](auto& w) { w.Enqueue("POST", testing::kPortalAppActionPath, JsonReply(400, {{"error", std::string("Bearer ") + kToken}})); },
       "RunAppAction", R"([0,"notes","go",""])"},
      {"diagnostics refused",
       [&](auto& w) { w.Enqueue("GET", testing::kDiagnosticsPath, TextReply(500, std::string("key was ") + kKey)); },
       "ExportDiagnostics", "[]"},
      {"diagnostics refused, the key cut at 300 characters",
       [&](auto& w) { w.Enqueue("GET", testing::kDiagnosticsPath, TextReply(500, tail + kKey)); },
       "ExportDiagnostics", "[]"},
      {"diagnostics that do not parse",
       [&](auto& w) { w.Enqueue("GET", testing::kDiagnosticsPath, TextReply(200, std::string("{\"a\":\"") + kKey + "\x01")); },
       "ExportDiagnostics", "[]"},
      {"diagnostics holding the key",
       [&](auto& w) {
         w.Enqueue("GET", testing::kDiagnosticsPath,
                   JsonReply(200, {{kKey, {{"namespace", kKey}, {"seen", json::array({std::string("x-") + kKey, 3})}}}}));
       },
       "ExportDiagnostics", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove(ConfigPath().c_str());
    std::remove((AppDir() + "/app.log").c_str());
    std::remove((home / "diagnostics.json").c_str());
    if (c.op != "Connect") WriteConfig(Account());
    worker.ClearScript();
    c.script(worker);
    SaveAt dialog(home / "diagnostics.json");
    auto app = MakeExporting(&dialog);
    auto r = app->operations().CallText(c.op, c.args);
    std::string seen = (r ? *r : "error: " + r.error().text()) + "\n" + AppLog() + "\n" +
                       testing::ReadFileOr(home / "diagnostics.json") + "\n" +
                       app->GetStateJSON();
    for (const char* secret : {kPassword, kToken, kKey}) {
      EXPECT_EQ(seen.find(secret), std::string::npos) << secret << " in:\n" << seen;
    }
    // The worker's text itself still comes through.
    EXPECT_NE(seen.find("***"), std::string::npos) << seen;
  }
}

// The worker's diagnostics object goes into the file as decoded; one nested far deeper than
// any diagnostics need (a 1 MiB reply of brackets) is refused instead of taking the stack.
TEST_F(HostileWorkerTest, DiagnosticsNestedTooDeepAreRefused) {
  WriteConfig(Account());
  SaveAt dialog(home / "diagnostics.json");
  auto app = MakeExporting(&dialog);
  for (size_t depth : {101u, 400'000u}) {
    SCOPED_TRACE(depth);
    worker.ClearScript();
    worker.SetDefault("GET", testing::kDiagnosticsPath,
                      TextReply(200, "{\"x\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}"));
    const auto run = testing::RunBounded(1ull << 30, 60, [&] { return bool(app->ExportDiagnostics()); });
    ASSERT_TRUE(run.passed) << run.how;
    ASSERT_TRUE(app->ExportDiagnostics());
    const json file = json::parse(testing::ReadFile(home / "diagnostics.json"));
    EXPECT_EQ(file["accounts"][0].value("cloud_error", ""), "雲端回應解析失敗：nesting deeper than 100 levels");
    EXPECT_FALSE(file["accounts"][0].contains("cloud"));
  }
  // A hundred levels are kept.
  worker.SetDefault("GET", testing::kDiagnosticsPath,
                    TextReply(200, "{\"x\":" + std::string(99, '[') + std::string(99, ']') + "}"));
  ASSERT_TRUE(app->ExportDiagnostics());
  const json file = json::parse(testing::ReadFile(home / "diagnostics.json"));
  EXPECT_TRUE(file["accounts"][0].contains("cloud"));
}

// Files in the app folder that another program wrote or replaced.
using HostileFilesTest = AppTest;

// status.json as a broken or hostile collector might write it: counts at the ends of the
// range or below zero, lists far longer than the collector ever writes. The state keeps to
// what the collector could mean and stays small.
TEST_F(HostileFilesTest, CountsAtTheEndsAndListsLongerThanTheCollectorWrites) {
  WriteConfig(OneAccountConfig());
  auto app = MakeApp();
  std::string docs, names;
  for (int i = 0; i < 100'000; ++i) {
    docs += fmt::format(R"({}{{"path":"d/f{}.xls","ext":".xls"}})", i ? "," : "", i);
    names += fmt::format(R"({}"n{}.png")", i ? "," : "", i);
  }
  std::string groups;
  for (int i = 0; i < 100'000; ++i) groups += fmt::format(R"({}{{"category":"c{}","count":1}})", i ? "," : "", i);
  struct Case {
    std::string what, status;
    json want;  // the keys of the state to compare
  } cases[] = {
      {"counts at the ends of the range",
       R"({"progress":{"stuck":9223372036854775807,"unreadable":9223372036854775807}})",
       {{"progress", {{"total", 0}, {"done", 0}, {"pending", 0}, {"cantSync", INT64_MAX}, {"groups", nullptr}}}}},
      {"negative skipped documents", R"({"skipped_doc_count":-5,"skipped_other_count":0})", {{"skipped", nullptr}}},
      {"negative skipped others", R"({"skipped_doc_count":0,"skipped_other_count":-5})", {{"skipped", nullptr}}},
      {"100,000 skipped documents listed", R"({"skipped_doc_count":100000,"skipped_docs":[)" + docs + "]}", {}},
      {"100,000 other names", R"({"skipped_other_count":100000,"skipped_other_names":[)" + names + "]}", {}},
      {"100,000 failure groups", R"({"failure_breakdown":{"total":100000,"groups":[)" + groups + "]}}", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteStatus(c.status);
    auto text = app->operations().CallText("GetState", "[]");
    ASSERT_TRUE(text);
    EXPECT_LT(text->size(), 10'000u);
    const json st = json::parse(*text);
    for (const auto& [key, want] : c.want.items()) EXPECT_EQ(st[key], want) << key;
    if (c.what == "100,000 skipped documents listed") {
      EXPECT_EQ(st["skipped"]["files"].size(), 20u);
      EXPECT_EQ(st["skipped"]["files"][19], "f19.xls（舊版 Excel）");
      EXPECT_EQ(st["skipped"]["more"], 99'980);
    } else if (c.what == "100,000 other names") {
      EXPECT_EQ(st["skipped"]["files"], json({"n0.png", "n1.png", "n2.png", "n3.png", "n4.png"}));
      EXPECT_EQ(st["skipped"]["more"], 99'995);
    } else if (c.what == "100,000 failure groups") {
      EXPECT_EQ(st["progress"]["groups"].size(), collector::failureCategoryOrder.size());
    }
  }
}

// app.log replaced by a link or a FIFO: a line is lost, never appended elsewhere, and never
// holds the operation that logs it.
TEST_F(HostileFilesTest, LogLinesNeverGoThroughALinkOrWaitOnAFifo) {
  const std::string log = AppDir() + "/app.log";
  const std::string outside = home / "precious.md";
  std::filesystem::create_directories(AppDir());
  for (const bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "FIFO" : "link");
    testing::WriteFile(outside, "mine");
    std::filesystem::remove(log);
    if (fifo) {
      ASSERT_EQ(::mkfifo(log.c_str(), 0644), 0);
    } else {
      std::filesystem::create_symlink(outside, log);
    }
    const auto run = testing::RunBounded(1ull << 30, 10, [&] {
      appLog(paths(), now, "a line");
      return true;
    });
    EXPECT_TRUE(run.passed) << run.how;
    EXPECT_EQ(testing::ReadFile(outside), "mine");
  }
}

}  // namespace
}  // namespace dovrel::app
