// What a hostile worker, collector or page may hand the app core: the app stays whole, keeps
// its secrets and writes nothing where it should not.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "app/diagnostics.h"
#include "app_fixture.h"
#include "base/json.h"
#include "support/fake_child.h"
#include "support/fake_worker.h"
#include "support/hostile.h"
#include "support/tls_front.h"

namespace dovrel::app {
namespace {

using testing::JsonReply;
using testing::TextReply;
using nlohmann::json;
namespace stdfs = std::filesystem;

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

  // An app whose save dialog answers path and whose engine runs binPath (a script that
  // waits, unless a test wants something else).
  std::unique_ptr<App> MakeExporting(SaveDialog* dialog, std::string binPath = "") {
    if (binPath.empty()) binPath = testing::WriteScript(home / "bin/dovrel", "exec sleep 1000");
    AppOptions o;
    o.paths = paths();
    o.binPath = [binPath] { return binPath; };
    o.engineBackoff = std::chrono::hours(1);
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
    bool quoted = true;  // the worker's text is shown (masked); a decode error quotes none of it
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
      {"signing in again, the worker echoes the account's key",
       [&](auto& w) { w.Enqueue("POST", testing::kLoginPath, JsonReply(401, {{"error", std::string("who is ") + kKey}})); },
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
       "ExportDiagnostics", "[]", false},
      {"diagnostics refused, echoing the session",
       [&](auto& w) { w.Enqueue("GET", testing::kDiagnosticsPath, TextReply(500, std::string("Bearer ") + kToken)); },
       "ExportDiagnostics", "[]"},
      {"diagnostics holding the session",
       [&](auto& w) {
         w.Enqueue("GET", testing::kDiagnosticsPath, JsonReply(200, {{"session", kToken}, {kToken, 1}}));
       },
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
    if (c.quoted) {
      EXPECT_NE(seen.find("***"), std::string::npos) << seen;
    }
  }
}

// Whatever line the app writes to app.log, every secret it knows is masked there: those of
// config.json (namespaces, API keys, the portal session, both Gemini keys) and a password
// while it is being sent; the words around them stay.
TEST_F(HostileWorkerTest, AppLogMasksEverySecretTheAppKnows) {
  WriteConfig(json{{"accounts",
                    {{{"cypher_url", tls.BaseURL()},
                      {"namespace", kKey},
                      {"api_key", "ak-fedcba9876543210"},
                      {"email", "owner@example.com"},
                      {"gemini_api_key", "gk-acct-00112233"},
                      {"portal_session", kToken}}}},
                   {"gemini_api_key", "gk-top-44556677"},
                   {"manifest", "/m/manifest.json"}}
                  .dump());
  stdfs::create_directories(AppDir());
  auto app = MakeExporting(nullptr);
  ASSERT_FALSE(app->LoadConfig().error);
  const std::vector<std::string> known = {kKey, "ak-fedcba9876543210", kToken, "gk-acct-00112233", "gk-top-44556677"};
  for (const auto& x : known) app->Log("line with " + x + " in it");

  // A password is known only while it is sent: the sign-in below waits in the worker.
  testing::Reply held = JsonReply(401, {{"error", "no"}});
  held.latch = std::make_shared<testing::Latch>();
  worker.Enqueue("POST", testing::kLoginPath, held);
  std::thread login([&] { (void)app->PortalLogin(0, kPassword); });
  ASSERT_TRUE(testing::WaitFor([&] { return !worker.RequestsTo(testing::kLoginPath).empty(); }));
  app->Log(std::string("line with ") + kPassword + " in it");
  held.latch->Open();
  login.join();

  const std::string log = testing::ReadFile(AppDir() + "/app.log");
  for (const auto& x : known) EXPECT_EQ(log.find(x), std::string::npos) << x << " in:\n" << log;
  EXPECT_EQ(log.find(kPassword), std::string::npos) << log;
  size_t masked = 0;
  for (size_t at = log.find("line with *** in it\n"); at != std::string::npos; at = log.find("line with *** in it\n", at + 1)) {
    ++masked;
  }
  EXPECT_EQ(masked, known.size() + 1) << log;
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

// A collector child that prints the account's secrets: none of it reaches collector.log,
// app.log, the page or the diagnostics file; the rest of its words do, and the file sent to
// support holds the last segment of a local path alone.
TEST_F(HostileWorkerTest, WhatTheChildPrintsIsMaskedWhereverItGoes) {
  WriteConfig(json{{"accounts",
                    {{{"cypher_url", tls.BaseURL()},
                      {"namespace", kKey},
                      {"api_key", "ak-fedcba9876543210"},
                      {"gemini_api_key", "gk-acct-00112233"},
                      {"portal_session", kToken}}}},
                   {"gemini_api_key", "gk-top-44556677"},
                   {"manifest", "/m/manifest.json"}}
                  .dump());
  const std::vector<std::string> secrets = {kKey, kToken, "ak-fedcba9876543210", "gk-acct-00112233",
                                            "gk-top-44556677"};
  std::string said;
  for (const auto& x : secrets) said += " " + x;
  const std::string bin = testing::WriteScript(
      home / "bin/dovrel", "echo '{\"phase\":\"done\",\"note\":\"" + said + "\"}'\necho 'out:" + said +
                               "'\necho 'open /home/me/Private/taxes.pdf:" + said + "' >&2\nexit 1");
  SaveAt dialog(home / "diagnostics.json");
  auto app = MakeExporting(&dialog, bin);
  app->startSupervisor();
  ASSERT_TRUE(testing::WaitFor([&] { return app->engineStatus() && app->engineStatus()->Restarts >= 1; }));
  ASSERT_TRUE(app->ExportDiagnostics());
  const std::string state = *app->operations().CallText("GetState", "[]");
  app->stopSupervisor();
  const std::string collectorLog = testing::ReadFileOr(AppDir() + "/collector.log");
  const std::string exported = testing::ReadFile(home / "diagnostics.json");
  const std::string lastError = json::parse(exported)["local"]["engine"].value("last_error", "");
  for (const auto& [where, text] : std::vector<std::pair<std::string, std::string>>{
           {"collector.log", collectorLog}, {"app.log", AppLog()}, {"export", exported},
           {"state", state}, {"status", app->engineStatus()->LastError}}) {
    for (const auto& x : secrets) EXPECT_EQ(text.find(x), std::string::npos) << x << " in " << where << ":\n" << text;
  }
  EXPECT_EQ(lastError, "open …/taxes.pdf: *** *** *** *** ***（exit status 1）");
  EXPECT_NE(collectorLog.find("[stderr] open /home/me/Private/taxes.pdf: *** *** *** *** ***\n"), std::string::npos)
      << collectorLog;
  EXPECT_NE(collectorLog.find("out: *** *** *** *** ***\n"), std::string::npos) << collectorLog;
  EXPECT_NE(AppLog().find("open /home/me/Private/taxes.pdf: *** *** *** *** ***（exit status 1）"), std::string::npos)
      << AppLog();
}

// Every secret the app knows, each a marker that occurs nowhere else.
constexpr const char* kSweepNamespace = "NSQ7ZXV2KJ";
constexpr const char* kSweepApiKey = "AKW4YZQ8RP";
constexpr const char* kSweepSession = "PSJ3XVK9QZ";
constexpr const char* kSweepAccountGemini = "GAZ8QWX5VT";
constexpr const char* kSweepTopGemini = "GTK2VZQ7XW";
constexpr const char* kSweepPassword = "PWX9QZJ4KV";

// Every field of a request as one text, as a worker that echoes them would put it.
std::string EchoOf(const testing::RecordedRequest& r) {
  std::string s = r.method + " " + r.path + "?" + r.query + "\n";
  for (const auto& h : r.headers) s += h.name + ": " + h.value + "\n";
  return s + r.body;
}

enum class Shape { Refused, Accepted, Truncated, Undecodable };

// The reply of a worker that echoes the request in every text it sends, in one of four
// shapes: a refusal, an acceptance, an acceptance cut in the middle of an echoed secret, and
// a text that is not JSON at all.
testing::Reply EchoReply(Shape shape, const testing::RecordedRequest& r, const std::string& apiBase) {
  const std::string echo = EchoOf(r);
  const json body = {
      {"success", shape != Shape::Refused},
      {"error", echo},
      {"echo", echo},
      {"config", {{"cypher_url", apiBase}, {"namespace", kSweepNamespace}, {"email", "owner@example.com"}, {"instance_name", "KB"}}},
      {"session_token", kSweepSession},
      {"apps", json::array({{{"id", "notes"}, {"name", echo}, {"description", echo}}})},
      {"app", {{"id", "notes"}, {"name", echo}}},
      {echo, echo},
      {"version", echo},
      {"results", json::array({{{"error", echo}, {"status", "failed"}}})},
  };
  switch (shape) {
    case Shape::Refused: return JsonReply(r.path.ends_with("login") ? 401 : 500, body);
    case Shape::Accepted: return JsonReply(200, body);
    case Shape::Truncated: {
      // Cut right inside the first secret the reply echoes.
      std::string text = body.dump();
      size_t cut = text.size() / 2;
      for (const char* m : {kSweepPassword, kSweepSession, kSweepApiKey, kSweepNamespace, kSweepAccountGemini, kSweepTopGemini}) {
        if (auto at = text.find(m); at != std::string::npos) cut = std::min(cut, at + 6);
      }
      return TextReply(200, text.substr(0, cut));
    }
    case Shape::Undecodable: return TextReply(500, "\x01 not json \x02\n" + echo);
  }
  return {};
}

// A sweep with every secret the app knows filled in: every operation runs against a worker
// that echoes everything it is sent, in every reply shape, with the real collector as the
// engine; then neither any text the page got nor any file the app or its child wrote (but
// config.json) holds a secret or any four characters of one.
TEST_F(HostileWorkerTest, NoSecretOrPieceOfOneIsWrittenOrShownAnywhere) {
  const std::string docs = home / "docs";
  testing::WriteFile(docs + "/report.md", "# Report\n\nQuarterly numbers.\n");
  testing::WriteFile(docs + "/notes.txt", "some notes\n");
  WriteConfig(json{{"accounts",
                    {{{"cypher_url", worker.BaseURL()},
                      {"namespace", kSweepNamespace},
                      {"api_key", kSweepApiKey},
                      {"email", "owner@example.com"},
                      {"portal_session", kSweepSession},
                      {"gemini_api_key", kSweepAccountGemini},
                      {"watch_folders", {docs}}}}},
                   {"gemini_api_key", kSweepTopGemini},
                   {"manifest", AppDir() + "/manifest.json"}}
                  .dump());
  setenv("DOVREL_GEMINI_URL", worker.BaseURL().c_str(), 1);
  SaveAt dialog(home / "exports/diagnostics.json");
  std::filesystem::create_directories(home / "exports");
  std::filesystem::create_directories(home / "more");  // the folder the sweep adds and removes
  auto app = MakeExporting(&dialog, DOVREL_BINARY);
  const std::string connect = json::array({tls.HostPort(), "owner@example.com", kSweepPassword}).dump();
  const std::string signIn = json::array({0, kSweepPassword}).dump();
  const std::vector<std::pair<std::string, std::string>> ops = {
      {"GetState", "[]"},
      {"SyncNow", "[]"},
      {"PickFolder", "[]"},
      {"AddFolder", json::array({0, home / "more"}).dump()},
      {"RemoveFolder", json::array({0, home / "more", true, true}).dump()},
      {"PlanFolderCleanup", json::array({0, docs}).dump()},
      {"SetAI", json::array({true, kSweepTopGemini}).dump()},
      {"Connect", connect},
      {"PortalLogin", signIn},
      {"ListApps", "[0]"},
      {"GetApp", R"([0,"notes"])"},
      {"RunAppAction", R"([0,"notes","go","{\"q\":1}"])"},
      {"CheckUpdate", "[]"},
      {"DownloadUpdate", "[]"},
      {"ApplyUpdate", "[]"},
      {"ExportDiagnostics", "[]"},
      {"GetState", "[]"},
  };
  std::string shown;
  int exportNo = 0;
  for (const Shape shape : {Shape::Refused, Shape::Accepted, Shape::Truncated, Shape::Undecodable}) {
    worker.SetResponder([shape, base = worker.BaseURL()](const testing::RecordedRequest& r) {
      return EchoReply(shape, r, base);
    });
    for (const auto& [op, args] : ops) {
      auto r = app->operations().CallText(op, args);
      shown += op + ": " + (r ? *r : "error: " + r.error().text()) + "\n";
      if (op == "ExportDiagnostics" && r) {
        std::filesystem::rename(home / "exports/diagnostics.json",
                                home / ("exports/diagnostics-" + std::to_string(exportNo++) + ".json"));
      }
    }
    // The engine (the real collector, restarted by the edits above) makes a pass against
    // the same worker.
    const int64_t rounds = app->engineStatus() ? app->engineStatus()->Rounds : 0;
    (void)app->SyncNow();
    EXPECT_TRUE(testing::WaitFor([&] { return app->engineStatus() && app->engineStatus()->Rounds > rounds; },
                                 std::chrono::seconds(120)));
    shown += *app->operations().CallText("GetState", "[]") + "\n";
  }
  app->stopSupervisor();
  unsetenv("DOVREL_GEMINI_URL");
  // Something of each kind was written and shown.
  ASSERT_TRUE(std::filesystem::exists(AppDir() + "/status.json"));
  ASSERT_TRUE(std::filesystem::exists(AppDir() + "/collector.log"));
  ASSERT_EQ(exportNo, 4);
  ASSERT_FALSE(worker.Requests().empty());

  std::vector<std::pair<std::string, std::string>> texts = {{"page", shown}};
  for (const auto& root : {AppDir(), home / "exports"}) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
      if (!e.is_regular_file() || e.path() == ConfigPath()) continue;
      texts.emplace_back(e.path().string(), testing::ReadFile(e.path().string()));
    }
  }
  for (const char* marker : {kSweepNamespace, kSweepApiKey, kSweepSession, kSweepAccountGemini,
                             kSweepTopGemini, kSweepPassword}) {
    const std::string m = marker;
    for (size_t at = 0; at + 4 <= m.size(); ++at) {
      const std::string piece = m.substr(at, 4);
      for (const auto& [where, text] : texts) {
        const size_t hit = text.find(piece);
        if (hit == std::string::npos) continue;
        // The line it is on.
        const size_t from = text.rfind('\n', hit) == std::string::npos ? 0 : text.rfind('\n', hit) + 1;
        ADD_FAILURE() << piece << " of " << m << " in " << where << ": "
                      << text.substr(from, std::min<size_t>(text.find('\n', hit) - from, 2000));
      }
    }
  }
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
