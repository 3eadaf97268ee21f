/*
 * Tests the update check against a manifest served by a fake release server, and the diagnostics
 * export. The export asks a save dialog for a path and writes the merged record there, pulling
 * each account's cloud figures from a second fake server. ExportTest builds the App from fixed
 * options: the test's home, a clock read from the fixture's now, a one-hour back-off, an empty
 * executable path and a fixed current version. FakeSaveDialog records what it was asked and
 * answers from its fields. mergeDiagnostics is also tested on its own for key order, omissions and
 * the age of the last sync.
 */
#include <sys/stat.h>

#include <filesystem>

#include "app/diagnostics.h"
#include "app_fixture.h"
#include "support/fake_worker.h"

namespace dovrel::app {
namespace {

using testing::FakeWorker;
using testing::JsonReply;
using testing::TextReply;
using nlohmann::json;

// Records every title and suggested name before answering. A non-empty fail wins over answer, and
// an empty answer stands for a cancelled dialog.
class FakeSaveDialog : public SaveDialog {
 public:
  Result<std::string> SaveFile(std::string_view title, std::string_view name) override {
    titles.emplace_back(title);
    names.emplace_back(name);
    if (!fail.empty()) return Fail(fail);
    return answer;
  }
  std::string answer, fail;
  std::vector<std::string> titles, names;
};

class ExportTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // Keeps a proxy set in the environment out of requests to the local fake servers.
    unsetenv("http_proxy");
    net.timeout = std::chrono::seconds(5);
  }
  std::unique_ptr<App> Make() {
    // Points updates at the release server's /app path and hands the app this fixture's dialog.
    return MakeAppWith([this](AppOptions& o) {
      o.updateLocation = releases.BaseURL() + "/app";
      o.saveDialog = &dialog;
    });
  }
  std::unique_ptr<App> MakeAppWith(const std::function<void(AppOptions&)>& tweak) {
    // MakeApp's options plus the release location of this test.
    AppOptions o;
    const std::string h = home.path();
    // The lambda captures a copy of the path string, so it does not depend on the home object's
    // lifetime.
    o.paths.home = [h] { return h; };
    // now is read at each call, so a test that changes it moves the app's clock.
    o.now = [this] { return timeutil::FromUnix(now); };
    o.engineBackoff = std::chrono::hours(1);
    // An empty executable path keeps the engine from starting unless a test replaces it.
    o.binPath = [] { return std::string(); };
    o.version = "0.18.36";
    o.net = net;
    tweak(o);
    return std::make_unique<App>(std::move(o));
  }
  void Manifest(const std::string& version, const std::string& notes = "") {
    // A default reply, so every later manifest request gets it until another Manifest call
    // replaces it.
    releases.SetDefault("GET", "/app/manifest.json",
                        JsonReply(200, {{"daemon", {{"version", version}, {"notes", notes},
                                                    {"mac", {{"file", "Dovrel.zip"}, {"sha256", "ab"}}}}}}));
  }
  std::string Updates() const { return AppDir() + "/updates"; }

  FakeWorker releases;
  FakeWorker worker;
  FakeSaveDialog dialog;
};

TEST(UpdateRules, AnyDifferenceFromARealVersionIsOffered) {
  struct Case {
    std::string current, latest;
    bool want;
  } cases[] = {{"0.18.36", "0.18.37", true}, {"0.18.36", " 0.18.36 ", false}, {"0.18.36", "0.18.1", true},
               {"dev", "0.18.37", false},    {"  ", "1", false},                {" 1.0 ", "1.0", false}};
  for (const auto& c : cases) EXPECT_EQ(newerThanCurrent(c.current, c.latest), c.want) << c.current << c.latest;
  // The query carries a stamp so that no cache can answer the manifest request.
  EXPECT_EQ(manifestURLNoCache("https://r.example/app", 42), "https://r.example/app/manifest.json?t=42");
}

TEST_F(ExportTest, CheckUpdateReadsTheManifestAndDropsStaleStagedDownloads) {
  auto app = Make();
  Manifest("0.18.40", "新功能");
  auto info = app->CheckUpdate();
  EXPECT_EQ(dovrel::json::Compact(ToJson(info)),
            R"({"current":"0.18.36","latest":"0.18.40","available":true,"notes":"新功能","staged":false})");
  // The stamp is the fixture clock's Unix time.
  EXPECT_EQ(releases.Requests().back().query, "t=" + std::to_string(now));

  // A ready download of the offered version stays; one of another version goes.
  testing::WriteFile(Updates() + "/0.18.40-Dovrel.zip", "zip");
  // staged.json names a ready zip inside the updates folder for the version now offered.
  testing::WriteFile(Updates() + "/staged.json",
                     R"({"version":"0.18.40","zip_path":")" + Updates() + R"(/0.18.40-Dovrel.zip","ready":true,"sha256":"ab"})");
  EXPECT_TRUE(app->CheckUpdate().staged);
  Manifest("0.18.41");
  // Once the manifest offers another version, the stale zip and its staged.json are deleted.
  EXPECT_FALSE(app->CheckUpdate().staged);
  EXPECT_FALSE(std::filesystem::exists(Updates() + "/0.18.40-Dovrel.zip"));
  EXPECT_FALSE(std::filesystem::exists(Updates() + "/staged.json"));

  // staged.json naming a file elsewhere never deletes it.
  testing::WriteFile(home / "precious.txt", "keep");
  // The zip_path climbs out of the updates folder with "..".
  testing::WriteFile(Updates() + "/staged.json",
                     R"({"version":"old","zip_path":")" + Updates() + R"(/../../precious.txt","ready":true})");
  // Only staged.json is removed. A file outside the updates folder is left alone.
  EXPECT_FALSE(app->CheckUpdate().staged);
  EXPECT_TRUE(std::filesystem::exists(home / "precious.txt"));
  EXPECT_FALSE(std::filesystem::exists(Updates() + "/staged.json"));

  // A server error, a manifest without a daemon version and a blank version each give an error
  // text, an empty latest and nothing available.
  const std::pair<testing::Reply, std::string> failures[] = {
      {TextReply(500), "查不到新版本：更新伺服器暫時出了問題，沒有提供更新清單——稍後再試一次"},
      {JsonReply(200, {{"other", 1}}), "查不到新版本：更新清單裡沒有寫新版本的版本號——這要等更新伺服器那邊修正，現在再試也一樣"},
      {JsonReply(200, {{"daemon", {{"version", "  "}}}}),
       "查不到新版本：更新清單裡沒有寫新版本的版本號——這要等更新伺服器那邊修正，現在再試也一樣"},
  };
  for (const auto& [reply, want] : failures) {
    releases.ClearScript();
    // Each failing reply is queued for the next manifest request only.
    releases.Enqueue("GET", "/app/manifest.json", reply);
    info = app->CheckUpdate();
    EXPECT_EQ(info.err, want);
    EXPECT_EQ(info.latest, "");
    EXPECT_FALSE(info.available);
  }
  auto plain = MakeAppWith([](AppOptions& o) { o.updateLocation = "http://releases.example.com/app"; });
  // A plain http location is refused with its own message.
  EXPECT_EQ(plain->CheckUpdate().err, "查不到新版本：更新位置必須是 https 網址——現在再試也一樣");
}

TEST_F(ExportTest, ExportWritesTheRecordWhereTheUserChose) {
  Manifest("0.18.36");
  // Account A points at the fake worker. Account B has no cloud address, so it gets an error entry
  // instead of a request.
  WriteConfig(R"({"accounts":[)"
              R"({"cypher_url":")" + worker.BaseURL() + R"(/","namespace":"ns-a","instance_name":"A"},)"
              R"({"namespace":"ns-b","email":"b@x"}],"manifest":"/m.json"})");
  worker.Enqueue("GET", testing::kDiagnosticsPath, JsonReply(200, {{"docs", 7}}));
  auto app = Make();
  dialog.answer = home / "out/diag.json";
  std::filesystem::create_directories(home / "out");
  // Called through the operations table with no arguments. The result is the chosen path as a JSON
  // string.
  auto r = app->operations().CallText("ExportDiagnostics", "[]");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(json::parse(*r), dialog.answer);
  EXPECT_EQ(dialog.titles.back(), "匯出診斷檔");
  // The suggested name uses local time, while generated_at below is the same instant in UTC.
  EXPECT_EQ(dialog.names.back(), "dovrel-diagnostics-2025-03-01-09-30-00.json");

  const std::string text = testing::ReadFile(dialog.answer);
  // The file does not end in a newline.
  EXPECT_NE(text.back(), '\n');
  json got = json::parse(text);
  EXPECT_EQ(got["generated_at"], "2025-03-01T01:30:00Z");
  EXPECT_EQ(got["local"]["daemon_version"], "0.18.36");
  EXPECT_EQ(got["local"]["update_check"], json::parse(R"({"current":"0.18.36","latest":"0.18.36","available":false,"staged":false})"));
  const json& eng = got["local"]["engine"];
  // The engine never started, because the executable path is empty. The flags are false, restarts
  // is 0, and last_error and seconds_since_last_sync are left out.
  EXPECT_EQ(eng["alive"], false);
  EXPECT_EQ(eng["syncing"], false);
  EXPECT_EQ(eng["crash_looping"], false);
  EXPECT_EQ(eng["restarts"], 0);
  EXPECT_FALSE(eng.contains("last_error"));
  EXPECT_FALSE(eng.contains("seconds_since_last_sync"));
  ASSERT_EQ(got["accounts"].size(), 2u);
  // host is the host and port from cypher_url, and cloud is the worker's reply as given.
  EXPECT_EQ(got["accounts"][0], json::parse(R"({"instance_name":"A","host":"127.0.0.1:)" +
                                            std::to_string(worker.Port()) + R"(","cloud":{"docs":7}})"));
  EXPECT_EQ(got["accounts"][1]["cloud_error"], "這個帳號還沒設定知識庫網址");
  EXPECT_FALSE(got["accounts"][1].contains("cloud"));
  ASSERT_EQ(worker.Requests().size(), 1u);  // the account without an address asks nobody
  // With no api_key configured, the key header falls back to the namespace.
  EXPECT_EQ(worker.Requests()[0].header("X-Dovrel-API-Key"), "ns-a");  // no api_key: the namespace
  struct stat st {};
  ASSERT_EQ(::stat(dialog.answer.c_str(), &st), 0);
  // The record is written with mode 0644.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Cancelled: nothing written; a dialog failure is the export's failure.
  std::filesystem::remove(dialog.answer);
  // An empty answer is a cancel: success with an empty path and no file.
  dialog.answer.clear();
  r = app->ExportDiagnostics();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "");
  dialog.fail = "dialog broke";
  r = app->ExportDiagnostics();
  ASSERT_FALSE(r);
  // The dialog's own error text is returned unchanged.
  EXPECT_EQ(r.error().text(), "dialog broke");
}

// The export's header texts are the page's: a removed folder's failures are not in them.
TEST_F(ExportTest, ARemovedFolderContributesNoFailuresToTheExport) {
  Manifest("0.18.36");
  WriteConfig(OneAccountConfig(R"(["/docs","/pdfs"])"));
  // status.json charges one failed file to /pdfs.
  WriteStatus(R"({"last_sync":"2025-03-01T06:05:00Z","extractor_ok":true,
"last_activity_at":"2025-03-01T05:58:00Z","last_activity_ok":2,"last_activity_failed":1,
"last_activity_failed_by_folder":{"/pdfs":1}})");
  // A real script, so the engine starts and the detail line is built from status.json.
  const std::string bin = testing::WriteScript(home / "bin/dovrel", "exec sleep 1000");
  auto app = MakeAppWith([&](AppOptions& o) {
    o.updateLocation = releases.BaseURL() + "/app";
    o.saveDialog = &dialog;
    o.binPath = [bin] { return bin; };
  });
  app->startSupervisor();
  ASSERT_TRUE(testing::WaitFor([&] { return app->engineStatus()->State == "starting"; }));
  auto detail = [&] {
    // Each export overwrites the same file, which is then read back for the engine detail.
    dialog.answer = home / "diag.json";
    auto r = app->ExportDiagnostics();
    EXPECT_TRUE(r) << r.error().text();
    return json::parse(testing::ReadFile(dialog.answer))["local"]["engine"]["detail"];
  };
  EXPECT_EQ(detail(), "上次檢查 14:05 · 13:58 已整理 2 份 · ⚠ 1 份失敗");

  ASSERT_TRUE(app->RemoveFolder(0, "/pdfs", true, false));
  // The removal restarts the engine, so the test waits for "starting" again.
  ASSERT_TRUE(testing::WaitFor([&] { return app->engineStatus()->State == "starting"; }));
  EXPECT_EQ(detail(), "上次檢查 14:05 · 13:58 已整理 2 份");
  // The export's detail matches the page's statusSub text.
  EXPECT_EQ(app->GetState().statusSub, "上次檢查 14:05 · 13:58 已整理 2 份");
}

TEST(MergeDiagnostics, KeyOrderOmissionsAndTheAgeOfTheLastSync) {
  syncStatus st;
  st.last_sync = "2025-03-01T09:29:00+08:00";
  st.progress.total = 5;
  st.failure_breakdown.total = 2;
  st.failure_breakdown.groups = {{"網路", 2}};
  UISkipped skipped;
  skipped.files = {"a.xyz"};
  skipped.more = 3;
  engineDiagnostics eng;
  eng.alive = true;
  eng.headline = "同步中";
  UpdateInfo up;
  up.current = "1";
  accountDiagnostics acc;
  acc.instance_name = "A";
  acc.host = "h";
  acc.cloud = json{{"z", 1}, {"a", 2}};
  const int64_t now = 1740792600;  // 2025-03-01T01:30:00Z
  // Keys come out in a fixed order, and the cloud object's keys are sorted, z/a becoming a/z.
  // progress is filled with zeros for the fields not set. A last_sync one minute before now gives
  // seconds_since_last_sync of 60.
  EXPECT_EQ(dovrel::json::Compact(mergeDiagnostics(skipped, "1", up, eng, st, {acc}, now)),
            R"({"generated_at":"2025-03-01T01:30:00Z","local":{"daemon_version":"1",)"
            R"("update_check":{"current":"1","latest":"","available":false,"staged":false},)"
            R"("engine":{"alive":true,"syncing":false,"crash_looping":false,"restarts":0,"headline":"同步中",)"
            R"("last_sync":"2025-03-01T09:29:00+08:00","seconds_since_last_sync":60},)"
            R"("progress":{"total":5,"done":0,"pending":0,"stuck":0,"unreadable":0},)"
            R"("failure_breakdown":{"total":2,"groups":[{"category":"網路","count":2}]},)"
            R"("skipped_sample":["a.xyz"],"skipped_more":3},)"
            R"("accounts":[{"instance_name":"A","host":"h","cloud":{"a":2,"z":1}}]})");
  st.last_sync = "2025-03-01T09:31:00.5+08:00";
  // A last_sync half a second past one minute after now gives -60, so the fraction does not add a
  // second.
  EXPECT_EQ(mergeDiagnostics(std::nullopt, "1", up, eng, st, {}, now)["local"]["engine"]["seconds_since_last_sync"], -60);
  st.last_sync = "yesterday";
  auto out = mergeDiagnostics(std::nullopt, "1", up, eng, st, {}, now);
  // An unparseable last_sync drops the age field. A missing skipped sample drops both skipped
  // keys, and no accounts gives an empty array.
  EXPECT_FALSE(out["local"]["engine"].contains("seconds_since_last_sync"));
  EXPECT_FALSE(out["local"].contains("skipped_sample"));
  EXPECT_EQ(dovrel::json::Compact(out["accounts"]), "[]");
}

}  // namespace
}  // namespace dovrel::app
