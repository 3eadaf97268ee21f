#include "app/state.h"

#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>

#include "app/library.h"
#include "app_fixture.h"

namespace dovrel::app {
namespace {

using testing::WaitFor;

class StateTest : public AppTest {
 protected:
  // GetState's JSON, indented, with the temp home folder spelled $HOME.
  std::string Pretty(App& app) {
    auto got = app.operations().Call("GetState", json::Json::array());
    EXPECT_TRUE(got);
    std::string text = json::OrderedJson::parse(*got).dump(2);
    for (size_t p; (p = text.find(home.path())) != std::string::npos;) {
      text.replace(p, home.path().size(), "$HOME");
    }
    return text;
  }
  void ExpectGolden(App& app, const std::string& name) {
    const std::string got = Pretty(app);
    const std::string file = DOVREL_SOURCE_DIR "/tests/fixtures/app/" + name;
    if (std::getenv("UPDATE_GOLDEN")) testing::WriteFile(file, got);
    EXPECT_EQ(got, testing::ReadFile(file)) << name;
  }
};

TEST_F(StateTest, GoldenFreshInstall) {
  auto app = MakeApp();
  ExpectGolden(*app, "state_fresh.json");
}

TEST_F(StateTest, GoldenCrashLoop) {
  WriteConfig(OneAccountConfig(R"(["/docs"])"));
  // Three runs fail with the same line; the fourth waits.
  auto app = MakeApp(R"(n=$(cat count 2>/dev/null || echo 0); n=$((n+1)); echo $n > count
if [ $n -le 3 ]; then echo boom >&2; exit 1; fi
exec sleep 1000)");
  app->restartWatch();
  ASSERT_TRUE(WaitFor([&] { return app->engineStatus()->State == "error"; }));
  // Two exits: not alive, not yet looping.
  for (int i = 0; i < 2; ++i) {
    const int64_t before = app->engineStatus()->Restarts;
    app->restartWatch();
    ASSERT_TRUE(WaitFor([&] { return app->engineStatus()->Restarts == before + 1; }));
  }
  ASSERT_TRUE(WaitFor([&] { return app->engineStatus()->State == "error"; }));
  ASSERT_EQ(app->engineStatus()->Restarts, 3);
  ExpectGolden(*app, "state_crash_loop.json");
}

// A config.json the app refuses is said in the state the page polls every second, and in
// app.log once for each content refused in a row (a file written again as it was is no news);
// the file is never rewritten.
TEST_F(StateTest, ARefusedConfigIsSaidOnThePageAndOnceInTheLog) {
  const std::string big5 = "{\"accounts\": [{\"cypher_url\": \"https://a\", \"namespace\": \"n\", "
                           "\"watch_folders\": [\"/docs/\xb8\xea\xae\xc6\"]}]}";
  const std::string deep = "{\"x\": " + std::string(101, '[') + std::string(101, ']') + "}";
  const std::string big5Refusal =
      "config.json 解析失敗：第 1 行第 86 個位元組不是 UTF-8 文字（可能是用別的編碼存的，請改存成 UTF-8）";
  const std::string good = OneAccountConfig();
  const std::string deepRefusal = "config.json 解析失敗：內容一層包一層超過 100 層，讀不了";
  const std::string logged = "設定檔 " + ConfigPath() + " 讀不了，修好之前不會改寫它，同步也停著：";
  // Each write a new file under the name, so the app sees a change whatever the clock's grain.
  auto replace = [&](const std::string& text) {
    testing::WriteFile(ConfigPath() + ".next", text);
    std::filesystem::rename(ConfigPath() + ".next", ConfigPath());
  };
  auto app = MakeApp();
  auto poll = [&](const std::string& written, int times = 3) {
    json::Json st;
    for (int i = 0; i < times; ++i) {
      auto got = app->operations().Call("GetState", json::Json::array());
      EXPECT_TRUE(got);
      st = json::Json::parse(*got);
    }
    EXPECT_TRUE(ReadConfig() == written) << "rewritten";
    return st;
  };
  const struct {
    const char* name;
    const std::string& text;
    const std::string* refusal;  // none: read well
    int logged;                  // refusal lines in app.log after it
    int loggedSo;                // of them, lines with this refusal
  } steps[] = {
      {"Big5", big5, &big5Refusal, 1, 1},
      {"the same bytes again", big5, &big5Refusal, 1, 1},
      {"nested too deep", deep, &deepRefusal, 2, 1},
      {"mended", good, nullptr, 2, 0},
      {"Big5 once more", big5, &big5Refusal, 3, 2},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    replace(step.text);
    const json::Json st = poll(step.text);
    EXPECT_EQ(CountInLog(logged), step.logged);
    if (!step.refusal) {
      EXPECT_TRUE(st["configRefused"].is_null());
      EXPECT_EQ(st["accounts"].size(), 1u);
      continue;
    }
    EXPECT_EQ(st["configRefused"], (json::Json{{"text", *step.refusal}, {"file", ConfigPath()}}));
    EXPECT_EQ(st["statusBig"], "設定檔 config.json 讀不了，同步停著");
    EXPECT_EQ(st["statusSub"], *step.refusal);
    EXPECT_TRUE(st["accounts"].is_null());
    EXPECT_EQ(CountInLog(logged + *step.refusal + "\n"), step.loggedSo);
  }
}

TEST_F(StateTest, NotAliveBeforeTheThirdExit) {
  WriteConfig(OneAccountConfig());
  auto app = MakeApp("echo boom >&2\nexit 1");
  app->restartWatch();
  ASSERT_TRUE(WaitFor([&] { return app->engineStatus()->State == "error"; }));
  const int64_t before = app->engineStatus()->Restarts;
  app->restartWatch();
  ASSERT_TRUE(WaitFor([&] { return app->engineStatus()->Restarts == before + 1; }));
  const UIState s = app->GetState();
  EXPECT_EQ(s.statusBig, "同步引擎沒有在跑");
  EXPECT_EQ(s.statusSub, "原因：boom（exit status 1）（已重試 2 次）");
  EXPECT_TRUE(s.engineTrouble);
}

// The header that says the engine keeps failing goes once the engine's child has stayed up for
// the supervisor's steady run, and comes back only after three more exits in a row, counting
// those alone. The child fails while the file "fail" exists, else stays; the pause after an
// exit is an hour here, so each run is one restartWatch.
TEST_F(StateTest, TheCrashLoopHeaderGoesOnceTheEngineRunsSteadily) {
  WriteConfig(OneAccountConfig(R"(["/docs"])"));
  std::atomic<int64_t> steadyNs{0};  // outlives the app, whose engine reads it as it stops
  AppOptions o;
  const std::string h = home.path();
  o.paths.home = [h] { return h; };
  o.now = [this] { return timeutil::FromUnix(now); };
  o.engineBackoff = std::chrono::hours(1);
  const std::string bin = testing::WriteScript(
      home / "bin/dovrel", "if [ -e fail ]; then echo boom >&2; exit 1; fi\necho $$ > up.pid\nexec sleep 1000");
  o.binPath = [bin] { return bin; };
  o.engineSteadyNow = [&] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(steadyNs.load())); };
  auto app = std::make_unique<App>(std::move(o));
  const std::string fail = home / "bin/fail";
  const std::string upPid = home / "bin/up.pid";
  // What the page reads: GetState's JSON, as the page polls it.
  auto header = [&] {
    auto got = app->operations().Call("GetState", json::Json::array());
    if (!got) return std::string("GetState failed");
    const json::Json s = json::Json::parse(*got);
    return s.value("statusBig", std::string()) + " | " + s.value("statusSub", std::string());
  };
  auto runToExit = [&] {
    const int64_t before = app->engineStatus() ? app->engineStatus()->Restarts : 0;
    app->restartWatch();
    return WaitFor([&] { return app->engineStatus()->Restarts == before + 1 && app->engineStatus()->State == "error"; });
  };
  auto runToStay = [&] {
    std::filesystem::remove(upPid);
    app->restartWatch();
    return WaitFor([&] { return testing::ReadFileOr(upPid).size() > 1; });
  };
  const std::string looping3 = "同步引擎一直啟動失敗 | 已自動重試 3 次都失敗，所以重新開啟也沒有用。原因：boom（exit status 1）";

  testing::WriteFile(fail, "");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(runToExit());
  EXPECT_EQ(header(), looping3);

  // Running again: at first nobody can tell, and the header stays until the run is steady.
  std::filesystem::remove(fail);
  ASSERT_TRUE(runToStay());
  EXPECT_EQ(header(), looping3);
  steadyNs += std::chrono::nanoseconds(supervisor::kSteadyRun).count() - 1;
  EXPECT_EQ(header(), looping3);
  steadyNs += 1;
  EXPECT_EQ(header(), "看守中 · 資料夾有變動就會自動整理 | 還沒有同步紀錄");
  EXPECT_FALSE(app->GetState().engineTrouble);

  // It fails again: one exit is not a loop; the third in a row is, and says three.
  testing::WriteFile(fail, "");
  ASSERT_TRUE(runToExit());
  EXPECT_EQ(header(), "同步引擎沒有在跑 | 原因：boom（exit status 1）（已重試 4 次）");
  ASSERT_TRUE(runToExit());
  ASSERT_TRUE(runToExit());
  EXPECT_EQ(app->engineStatus()->Restarts, 6);
  EXPECT_EQ(header(), looping3);
}

constexpr const char* kWatchingStatus = R"({
  "last_sync": "2025-03-01T06:05:00Z",
  "extractor_ok": true,
  "last_activity_at": "2025-03-01T05:58:00Z",
  "last_activity_ok": 3,
  "last_activity_failed": 1,
  "account_details": {
    "api.example.com": {"cloud_version": "1.2.0", "cloud_update_known": true,
      "cloud_update_stale": true, "cloud_latest": "1.3.0",
      "quota_message": {"achievement": "a1", "exit_options": "e1", "guarantee": "g1",
        "resume_at": "2025-03-02T08:00:00+08:00"}},
    "other.example.com": {"quota_message": {"achievement": "past", "exit_options": "",
      "guarantee": "", "resume_at": "2025-03-01T08:00:00+08:00"}}
  },
  "retiring": {"/old": {"remaining": 4, "done": false, "last_error": "takedown failed"}},
  "progress": {"total": 10, "done": 6, "pending": 2, "stuck": 1, "unreadable": 1},
  "failure_breakdown": {"total": 2, "groups": [{"category": "格式不支援", "count": 1},
    {"category": "其他", "count": 1}]}
})";

TEST_F(StateTest, GoldenWatchingWithTheFullSummary) {
  WriteConfig(R"({"accounts":[{"cypher_url":"https://api.example.com/base","namespace":"n",
"instance_name":"  我的知識庫 ","email":"me@example.com","watch_folders":["/docs"],
"retiring_folders":["/old"]}],"manifest":"/m","extractor":"gemma","extractor_explicit":true,
"gemini_api_key":"secret"})");
  WriteStatus(kWatchingStatus);
  auto app = MakeApp("exec sleep 1000");
  app->startSupervisor();
  ASSERT_TRUE(WaitFor([&] { return app->engineStatus()->State == "starting"; }));
  ExpectGolden(*app, "state_watching.json");
}

TEST_F(StateTest, GoldenSkippedCard) {
  std::string docs;
  for (int i = 0; i < 20; ++i) {
    docs += std::string(i ? "," : "") + R"({"path":"sub/file)" + std::to_string(i) +
            (i == 0 ? ".XLS" : i == 1 ? ".abc" : ".key") + R"(","ext":")" +
            (i == 0 ? ".XLS" : i == 1 ? ".abc" : ".key") + "\"}";
  }
  WriteStatus(R"({"skipped_docs":[)" + docs +
              R"(],"skipped_doc_count":25,"skipped_other_count":3,"skipped_other_names":["a.png"]})");
  auto app = MakeApp();
  ExpectGolden(*app, "state_skipped.json");
}

TEST_F(StateTest, RepairsSaveRestartOnceAndThenOnlyRead) {
  const std::string example = home / "Documents/Dovrel 範例庫（可刪除）";
  WriteConfig(R"({"accounts":[{"cypher_url":"https://a","namespace":"n","watch_folders":["/docs",")" +
              example + R"("],"retiring_folders":["/gone","/old","~/gone","~/old"]}],"manifest":"/m","keep":1})");
  testing::WriteFile(AppDir() + "/default-library-seeded.json",
                     R"({"path":")" + example + R"(","seeded_at":"x"})");
  // The collector files a folder written with "~" under its expanded path.
  WriteStatus(R"({"retiring":{"/gone":{"remaining":0,"done":true},"/old":{"remaining":2},")" + home.path() +
              R"(/gone":{"done":true},")" + home.path() + R"(/old":{"remaining":4}}})");
  auto app = MakeApp("mkdir -p pids\ntouch pids/$$\nexec sleep 1000");
  app->startSupervisor();
  auto starts = [&] {
    return std::distance(std::filesystem::directory_iterator(home / "bin/pids"),
                         std::filesystem::directory_iterator{});
  };
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(home / "bin/pids") && starts() == 1; }));

  const UIState s = app->GetState();
  ASSERT_EQ(s.accounts.size(), 1u);
  ASSERT_EQ(s.accounts[0].folders.size(), 3u);
  EXPECT_EQ(s.accounts[0].folders[0].path, "/docs");
  EXPECT_EQ(s.accounts[0].folders[1].path, "/old");
  EXPECT_EQ(s.accounts[0].folders[1].retireRemaining, 2);
  EXPECT_EQ(s.accounts[0].folders[2].path, "~/old");
  EXPECT_EQ(s.accounts[0].folders[2].retireRemaining, 4);
  LoadedCfg saved = app->LoadConfig();
  EXPECT_EQ(saved.cfg.Accounts[0].WatchFolders, std::vector<std::string>{"/docs"});
  EXPECT_EQ(saved.cfg.Accounts[0].RetiringFolders, (std::vector<std::string>{"/old", "~/old"}));
  EXPECT_EQ(saved.cfg.raw["keep"], 1);
  ASSERT_TRUE(WaitFor([&] { return starts() == 2; }));

  const std::string text = ReadConfig();
  for (int i = 0; i < 3; ++i) app->GetStateJSON();
  EXPECT_EQ(ReadConfig(), text);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(starts(), 2);
  // The example folder is never created again.
  EXPECT_FALSE(fs::Exists(example));
}

TEST_F(StateTest, AnswerFollowsEveryChangeOfItsSources) {
  WriteConfig(OneAccountConfig(R"(["/a"])"));
  auto app = MakeApp("exec sleep 1000");
  app->startSupervisor();
  ASSERT_TRUE(WaitFor([&] { return app->engineStatus()->State == "starting"; }));
  EXPECT_EQ(app->GetState().statusSub, "還沒有同步紀錄");
  const std::string first = app->GetStateJSON();
  EXPECT_EQ(app->GetStateJSON(), first);

  WriteStatus(R"({"last_activity_ok":0,"last_activity_failed":2})");
  UIState s = app->GetState();
  EXPECT_EQ(s.statusSub, "⚠ 2 份失敗");
  EXPECT_EQ(s.steps[3].meta, "⚠ 2 份失敗");
  EXPECT_EQ(s.steps[1].meta, "已處理");

  ASSERT_TRUE(app->AddFolder(0, "/tmp"));
  ASSERT_TRUE(WaitFor([&] { return app->engineStatus()->State == "starting"; }));
  EXPECT_EQ(app->GetState().accounts[0].folders.size(), 2u);

  // The quota notice goes away once its time has passed.
  WriteStatus(R"({"account_details":{"h":{"quota_message":{"achievement":"a","exit_options":"",
"guarantee":"","resume_at":"2025-03-01T09:31:00+08:00"}}}})");
  EXPECT_TRUE(app->GetState().quota);
  now += 120;
  EXPECT_FALSE(app->GetState().quota);

  // Torn or wrongly typed status files read as the empty status.
  for (const std::string bad : {"", "{\"progress\":", "{\"last_activity_ok\":\"3\"}", "[]"}) {
    WriteStatus(bad);
    s = app->GetState();
    EXPECT_EQ(s.statusSub, "還沒有同步紀錄") << bad;
    EXPECT_FALSE(s.skipped);
  }
}

// The header's failures are the last activity's; those of a folder the configuration no
// longer watches (removed, or being retired) are nothing the user can act on and are left
// out. Failures a collector filed under no folder stay as they are.
TEST_F(StateTest, AFolderNoLongerWatchedContributesNoFailures) {
  const std::string h = home.path();
  struct Case {
    std::string what;
    std::string account;  // the account's folder keys
    std::string byFolder;  // status.json's split, "" for none
    std::string wantSub;
    std::string wantUploadMeta;
    std::string top = "";  // keys of the top level the collector also watches by
  } cases[] = {
      {"both folders watched", R"("watch_folders":["/docs","/pdfs"])", R"({"/docs":1,"/pdfs":2})",
       "上次檢查 14:05 · 13:58 已整理 3 份 · ⚠ 3 份失敗", "上次 3 份 · ⚠ 3 份失敗"},
      {"the failing folder removed", R"("watch_folders":["/docs"])", R"({"/docs":1,"/pdfs":2})",
       "上次檢查 14:05 · 13:58 已整理 3 份 · ⚠ 1 份失敗", "上次 3 份 · ⚠ 1 份失敗"},
      {"the failing folder being retired", R"("watch_folders":["/docs"],"retiring_folders":["/pdfs"])",
       R"({"/pdfs":3})", "上次檢查 14:05 · 13:58 已整理 3 份", "上次 3 份"},
      {"a folder written with ~, filed expanded", R"("watch_folders":["~/pdfs"])",
       R"({")" + h + R"(/pdfs":3})", "上次檢查 14:05 · 13:58 已整理 3 份 · ⚠ 3 份失敗", "上次 3 份 · ⚠ 3 份失敗"},
      {"no folder left", R"("watch_folders":[])", R"({")" + h + R"(/pdfs":3})",
       "上次檢查 14:05 · 13:58 已整理 3 份", "上次 3 份"},
      {"filed under no folder", R"("watch_folders":[])", "",
       "上次檢查 14:05 · 13:58 已整理 3 份 · ⚠ 3 份失敗", "上次 3 份 · ⚠ 3 份失敗"},
      {"watched by the one-folder form", R"("watch_folders":[])", R"({"/pdfs":3})",
       "上次檢查 14:05 · 13:58 已整理 3 份 · ⚠ 3 份失敗", "上次 3 份 · ⚠ 3 份失敗", R"("watch_folder":"/pdfs",)"},
      {"watched by the top-level list", R"("watch_folders":[])", R"({"/pdfs":3})",
       "上次檢查 14:05 · 13:58 已整理 3 份 · ⚠ 3 份失敗", "上次 3 份 · ⚠ 3 份失敗", R"("watch_folders":["/pdfs"],)"},
  };
  // Each configuration a new file, as the app's own edits make it: never taken for the last.
  auto replaceConfig = [&](const std::string& text) {
    testing::WriteFile(ConfigPath() + ".new", text);
    std::filesystem::rename(ConfigPath() + ".new", ConfigPath());
  };
  WriteConfig(OneAccountConfig());
  auto app = MakeApp("exec sleep 1000");
  app->startSupervisor();
  ASSERT_TRUE(WaitFor([&] { return app->engineStatus()->State == "starting"; }));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    replaceConfig("{" + c.top + R"("accounts":[{"cypher_url":"https://api.example.com","namespace":"n",)" + c.account +
                R"(}],"manifest":"/m/manifest.json"})");
    WriteStatus(R"({"last_sync":"2025-03-01T06:05:00Z","last_activity_at":"2025-03-01T05:58:00Z",
"last_activity_ok":3,"last_activity_failed":3)" +
                (c.byFolder.empty() ? "" : R"(,"last_activity_failed_by_folder":)" + c.byFolder) + "}");
    const UIState s = app->GetState();
    EXPECT_EQ(s.statusSub, c.wantSub);
    ASSERT_EQ(s.steps.size(), 4u);
    EXPECT_EQ(s.steps[3].meta, c.wantUploadMeta);
  }

  // Nothing ingested and the only failures gone: the steps wait again.
  replaceConfig(OneAccountConfig(R"(["/docs"])"));
  WriteStatus(R"({"last_activity_at":"2025-03-01T05:58:00Z","last_activity_failed":2,
"last_activity_failed_by_folder":{"/pdfs":2}})");
  const UIState s = app->GetState();
  EXPECT_EQ(s.statusSub, "還沒有同步紀錄");
  EXPECT_EQ(s.steps[1].meta, "等待中");
  EXPECT_EQ(s.steps[3].state, "");
}

// Another program (the collector migrating a setting, an editor) may replace config.json at
// any moment, also between the state view's read of it and its look at the file's identity:
// the next answer shows the file as it is, not the one read before it was replaced.
TEST_F(StateTest, AConfigurationReplacedJustAfterItWasReadIsReadAgain) {
  const std::string h = home.path();
  int swapAt = 0;  // the home folder's lookups until the file is replaced; 0: never
  auto replace = [&] {
    testing::WriteFile(ConfigPath() + ".new", OneAccountConfig(R"(["/a","/b","/c"])"));
    std::filesystem::rename(ConfigPath() + ".new", ConfigPath());
  };
  AppOptions o;
  // Every path is made from the home folder: its third lookup in a state answer comes after
  // config.json was read (the first finds the file, the second reads it).
  o.paths.home = [&] {
    if (swapAt > 0 && --swapAt == 0) replace();
    return h;
  };
  o.now = [this] { return timeutil::FromUnix(now); };
  o.version = "0.18.36";
  App app(std::move(o));
  WriteConfig(OneAccountConfig(R"(["/a"])"));
  ASSERT_EQ(app.GetState().accounts[0].folders.size(), 1u);

  WriteConfig(OneAccountConfig(R"(["/a","/b"])"));
  swapAt = 3;
  app.GetStateJSON();
  ASSERT_EQ(swapAt, 0);
  EXPECT_EQ(app.GetState().accounts[0].folders.size(), 3u);
}

TEST(StateTexts, DescribeStatusRules) {
  // In a row as many exits as in all, unless told otherwise.
  auto engine = [](std::string state, int64_t restarts, std::string err, std::optional<int64_t> inARow = {}) {
    supervisor::Status s;
    s.State = std::move(state);
    s.Restarts = restarts;
    s.ExitsInARow = inARow.value_or(restarts);
    s.LastError = std::move(err);
    return EngineStatus(s);
  };
  syncStatus st;
  st.extractor_error = "金鑰無效";
  struct Case {
    EngineStatus e;
    bool connected;
    std::string big, sub;
    bool syncing;
  };
  const std::vector<Case> cases = {
      {engine("starting", 3, ""), true, "同步引擎一直啟動失敗",
       "已自動重試 3 次都失敗，所以重新開啟也沒有用。詳細訊息請看記錄檔 app.log。", false},
      {engine("watching", 7, "boom"), true, "同步引擎一直啟動失敗",
       "已自動重試 7 次都失敗，所以重新開啟也沒有用。原因：boom", false},
      // Seven exits, the last three in a row: the text counts the three.
      {engine("error", 7, "boom", 3), true, "同步引擎一直啟動失敗",
       "已自動重試 3 次都失敗，所以重新開啟也沒有用。原因：boom", false},
      // Seven exits, and the child now runs steadily: the header is what a watching engine has.
      {engine("watching", 7, "boom", 0), true, "需要你處理一下", "⚠ 金鑰無效", false},
      {engine("error", 7, "boom", 2), true, "同步引擎沒有在跑", "原因：boom（已重試 7 次）", false},
      {std::nullopt, false, "同步引擎沒有在跑", "還沒連上知識庫 ⇒ 按「新增知識庫帳號」就會開始", false},
      {std::nullopt, true, "同步引擎沒有在跑", "正在啟動同步引擎，請稍候…", false},
      {engine("stopped", 0, ""), true, "同步引擎沒有在跑", "正在啟動同步引擎，請稍候…", false},
      {engine("syncing", 1, "x"), true, "同步中… 正在讀檔並整理成知識卡",
       "請稍候，完成後會顯示整理了幾份", true},
      {engine("watching", 0, ""), true, "需要你處理一下", "⚠ 金鑰無效", false},
  };
  for (const auto& c : cases) {
    const StatusTexts t = describeStatus(c.e, c.connected, st);
    EXPECT_EQ(t.headline, c.big);
    EXPECT_EQ(t.subline, c.sub);
    EXPECT_EQ(t.syncing, c.syncing);
  }
  st.extractor_ok = true;
  st.last_sync = "not a time";
  EXPECT_EQ(describeStatus(engine("", 0, ""), true, st).subline, "還沒有同步紀錄");
}

TEST(StateTexts, SmallHelpers) {
  EXPECT_EQ(extLabel(".XLS"), "舊版 Excel");
  EXPECT_EQ(extLabel(".abc"), "abc");
  EXPECT_EQ(extLabel(".Pages"), "Pages");
  EXPECT_EQ(extLabel(""), "");
  EXPECT_EQ(shortHost("https://api.x.com:8443/a/b"), "api.x.com:8443");
  EXPECT_EQ(shortHost("http://h"), "h");
  EXPECT_EQ(shortHost("ftp://h/x"), "ftp:");
  accountCfg a;
  a.CypherURL = "https://api.x.com/";
  EXPECT_EQ(accountName(a), "api.x.com");
  a.Email = " me@x.com ";
  EXPECT_EQ(accountName(a), "me@x.com");
  a.InstanceName = "\u3000名字 ";
  EXPECT_EQ(accountName(a), "名字");

  syncStatus st;
  const auto notice = [](std::string at, std::string a) {
    collector::QuotaNotice n;
    n.achievement = std::move(a);
    n.resume_at = std::move(at);
    return n;
  };
  st.account_details["b"].quota_message = notice("2025-03-02T00:00:00Z", "b");
  st.account_details["a"].quota_message = notice("2025-03-02T08:00:00+08:00", "a");  // same time
  st.account_details["c"].quota_message = notice("2025-03-01T23:00:00Z", "c");
  st.account_details["d"].quota_message = notice("garbage", "d");
  EXPECT_EQ(pickQuotaNotice(st, 1740800000)->achievement, "c");
  st.account_details.erase("c");
  EXPECT_EQ(pickQuotaNotice(st, 1740800000)->achievement, "a");
  EXPECT_FALSE(pickQuotaNotice(st, 1740873600));
}

}  // namespace
}  // namespace dovrel::app
