#include "app/config.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "app_fixture.h"
#include "base/json.h"

namespace dovrel::app {
namespace {

using testing::ReadFile;

class ConfigTest : public AppTest {};

// Top-level keys the app does not model survive its edits; in an account, the collector's
// per-folder library names and model choice stay (the folder cards keep their library), and
// a key that neither the app nor the collector knows ("mystery") is gone.
TEST_F(ConfigTest, SaveKeepsTopLevelKeysAndTheCollectorsAccountKeys) {
  WriteConfig(R"({"zeta":{"b":1,"a":[true,null]},"accounts":[{"namespace":"ns","cypher_url":"https://api.x.com",
"libraries":{"/d":"kb"},"llm_model":"m","portal_session":"tok","portal_session_exp":1700000000,
"watch_folders":["/b","/a"],"email":"","mystery":1}],"manifest":"/m.json","poll_interval_sec":5,
"watch_folders":["/legacy"]})");
  auto app = MakeApp();
  ASSERT_TRUE(app->AddFolder(0, "/tmp"));  // a folder every system has
  EXPECT_EQ(ReadConfig(), ReadFile(DOVREL_SOURCE_DIR "/tests/fixtures/app/saved_config.json"));
  struct stat st {};
  ASSERT_EQ(::stat(ConfigPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Owned keys an edit empties go; the collector's account keys stay through every kind of
// edit, and a key nobody reads goes at the first.
TEST_F(ConfigTest, CollectorAccountKeysSurviveEveryEdit) {
  WriteConfig(R"({"accounts":[{"namespace":"ns","cypher_url":"https://api.x.com","libraries":{"/a":"mine"},
"llm_model":"m","old_flag":{"x":1},"portal_session":"tok","portal_session_exp":17,"gemini_api_key":"g","watch_folders":["/a"]}],
"manifest":"/m.json"})");
  auto app = MakeApp();
  ASSERT_TRUE(app->AddFolder(0, "/tmp"));
  ASSERT_TRUE(app->RemoveFolder(0, "/tmp", false, false));
  ASSERT_TRUE(app->SetAI(false, ""));
  app->clearSession(0);
  const auto saved = json::Parse(ReadConfig());
  ASSERT_TRUE(saved);
  EXPECT_EQ(json::Compact((*saved)["accounts"][0]),
            R"({"cypher_url":"https://api.x.com","extractor":"workers-ai","libraries":{"/a":"mine"},)"
            R"("llm_model":"m","namespace":"ns","watch_folders":["/a"]})");
}

// A config.json kept elsewhere and linked into the app folder stays linked, and the file
// it points to holds the edit; so does the end of a chain of links, relative or absolute.
TEST_F(ConfigTest, LinkedFileStaysALinkAndItsTargetGetsTheEdit) {
  testing::TempDir elsewhere;
  const std::string real = elsewhere / "dotfiles/dovrel.json";
  testing::WriteFile(real, OneAccountConfig());
  std::filesystem::create_directories(AppDir());
  struct Case {
    std::string what;
    std::function<void()> link;
  } cases[] = {
      {"absolute link", [&] { std::filesystem::create_symlink(real, ConfigPath()); }},
      {"relative link to an absolute link",
       [&] {
         std::filesystem::create_symlink(real, AppDir() + "/abs.json");
         std::filesystem::create_symlink("abs.json", ConfigPath());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(ConfigPath());
    std::filesystem::remove(AppDir() + "/abs.json");
    testing::WriteFile(real, OneAccountConfig());
    c.link();
    auto app = MakeApp();
    ASSERT_TRUE(app->AddFolder(0, "/tmp"));
    EXPECT_TRUE(std::filesystem::is_symlink(ConfigPath()));
    EXPECT_NE(ReadFile(real).find("\"/tmp\""), std::string::npos) << ReadFile(real);
    struct stat st {};
    ASSERT_EQ(::stat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Nothing was left beside the link or the target.
    for (const auto& dir : {AppDir(), elsewhere / "dotfiles"}) {
      for (const auto& e : std::filesystem::directory_iterator(dir)) {
        EXPECT_FALSE(e.path().filename().string().starts_with(".config-")) << e.path();
      }
    }
  }
}

TEST_F(ConfigTest, LoadFillsAMissingManifestOnceAndLogsIt) {
  for (const std::string manifest : {"", R"(,"manifest":"  ")"}) {
    WriteConfig(R"({"accounts":null,"x":1)" + manifest + "}");
    auto app = MakeApp();
    LoadedCfg first = app->LoadConfig();
    ASSERT_FALSE(first.error) << manifest;
    EXPECT_EQ(first.cfg.Manifest, AppDir() + "/manifest.json");
    EXPECT_EQ(ReadConfig(), "{\n  \"accounts\": null,\n  \"manifest\": \"" + AppDir() +
                                "/manifest.json\",\n  \"x\": 1\n}");
    const std::string after = ReadConfig();
    app->LoadConfig();
    EXPECT_EQ(ReadConfig(), after);
    EXPECT_EQ(CountInLog("設定檔缺必填欄位，已自動補上 manifest=" + AppDir() + "/manifest.json\n"),
              1);
    std::remove((AppDir() + "/app.log").c_str());
  }
}

TEST_F(ConfigTest, UnreadableOrUndecodableFileIsNeverReplacedByAnEdit) {
  struct Case {
    std::string name;
    std::optional<std::string> text;  // none: no file
    std::string error;                // a part of the error text
  };
  std::string large = R"({"accounts":[{"cypher_url":"https://a","namespace":"n","watch_folders":[)";
  while (large.size() < 10'000'000) large += R"("/folder/with/a/long/name/0123456789",)";
  large += R"("/z"]}],"manifest":"/m"})";
  const std::vector<Case> cases = {
      {"missing", std::nullopt, "no such file or directory"},
      {"empty", "", ""},
      {"torn", R"({"accounts":[{"cypher_url":"https://a","namesp)", ""},
      {"wrong top type", "[1,2]", "cannot unmarshal"},
      {"wrong accounts type", R"({"accounts":{"a":1}})", "cannot unmarshal"},
      {"wrong folder type", R"({"accounts":[{"watch_folders":"/a"}]})", "cannot unmarshal"},
      {"wrong expiry type", R"({"accounts":[{"portal_session_exp":1.5}]})", "cannot unmarshal"},
      {"wrong flag type", R"({"extractor_explicit":"yes"})", "cannot unmarshal"},
      {"truncated large", large.substr(0, large.size() - 9), ""},
      // A valid account beside an unknown key nested far deeper than any record: writing it
      // back would exhaust the stack (and, indented, grow with the square of its depth).
      {"nested too deep", OneAccountConfig().insert(1, R"("x":)" + std::string(100'000, '[') +
                                                        std::string(100'000, ']') + ","),
       "config.json 解析失敗：內容一層包一層超過 100 層，讀不了"},
      {"nested just too deep", OneAccountConfig().insert(1, R"("x":)" + std::string(100, '[') +
                                                             "{}" + std::string(100, ']') + ","),
       "config.json 解析失敗：內容一層包一層超過 100 層，讀不了"},
  };
  for (const auto& c : cases) {
    std::remove(ConfigPath().c_str());
    if (c.text) WriteConfig(*c.text);
    auto app = MakeApp();
    using Op = std::function<Status()>;
    for (const Op& op : {Op([&] { return app->AddFolder(0, "/new"); }),
                         Op([&] { return app->RemoveFolder(0, "/z", true, false); }),
                         Op([&] { return app->SetAI(false, ""); })}) {
      auto s = op();
      ASSERT_FALSE(s) << c.name;
      EXPECT_NE(s.error().text().find(c.error), std::string::npos) << c.name << ": " << s.error().text();
    }
    if (c.text) {
      EXPECT_TRUE(ReadConfig() == *c.text) << c.name;
    } else {
      EXPECT_FALSE(fs::Exists(ConfigPath()));
    }
    EXPECT_FALSE(app->PlanFolderCleanup(0, home.path()));
    // The state view goes on with the empty configuration; a file that is there but refused is
    // no first start: the view says why it is refused, and where the file is.
    const UIState st = app->GetState();
    EXPECT_TRUE(st.accounts.empty()) << c.name;
    if (!c.text) {
      EXPECT_FALSE(st.configRefused) << c.name;
      EXPECT_EQ(st.statusSub, "還沒連上知識庫 ⇒ 按「新增知識庫帳號」就會開始") << c.name;
      continue;
    }
    ASSERT_TRUE(st.configRefused) << c.name;
    EXPECT_TRUE(st.configRefused->text.starts_with("config.json 解析失敗：")) << c.name;
    EXPECT_NE(st.configRefused->text.find(c.error), std::string::npos) << c.name << ": " << st.configRefused->text;
    EXPECT_EQ(st.configRefused->file, ConfigPath()) << c.name;
    EXPECT_EQ(st.statusBig, "設定檔 config.json 讀不了，同步停著") << c.name;
    EXPECT_EQ(st.statusSub, st.configRefused->text) << c.name;
    EXPECT_TRUE(c.text && ReadConfig() == *c.text) << c.name << ": rewritten by the state view";
  }
}

// A folder saved by an editor that writes Big5 ("/docs/資料" as B8 EA AE C6) is no UTF-8: the
// collector refuses the whole file, and so does the app. Read with its bad bytes replaced, the
// path would name a folder that does not exist, and the next edit would save it so for good.
TEST_F(ConfigTest, BytesThatAreNotUtf8AreRefusedAndTheFileStaysAsItWas) {
  const std::string big5 = "{\n  \"accounts\": [{\"cypher_url\": \"https://a\", \"namespace\": \"n\",\n"
                           "    \"watch_folders\": [\"/docs/\xb8\xea\xae\xc6\"]}]\n}";
  WriteConfig(big5);
  std::filesystem::create_directories(home / "new");
  auto app = MakeApp();
  const std::string refusal =
      "config.json 解析失敗：第 3 行第 30 個位元組不是 UTF-8 文字（可能是用別的編碼存的，請改存成 UTF-8）";
  using Op = std::function<Status()>;
  for (const Op& op : {Op([&] { return app->AddFolder(0, home / "new"); }),
                       Op([&] { return app->RemoveFolder(0, "/docs/\xb8\xea\xae\xc6", false, false); }),
                       Op([&] { return app->SetAI(false, ""); })}) {
    auto s = op();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), refusal);
  }
  EXPECT_EQ(app->LoadConfig().error.value_or(Error("read")).text(), refusal);
  (void)app->GetState();
  EXPECT_TRUE(ReadConfig() == big5) << "the file was rewritten";

  // A U+FFFD written out as UTF-8 is text like any other.
  WriteConfig(OneAccountConfig("[\"/caf\\ufffd\", \"/caf\xef\xbf\xbd\"]"));
  LoadedCfg loaded = app->LoadConfig();
  ASSERT_FALSE(loaded.error) << loaded.error->text();
  EXPECT_EQ(loaded.cfg.Accounts[0].WatchFolders,
            (std::vector<std::string>{"/caf\xef\xbf\xbd", "/caf\xef\xbf\xbd"}));
}

// The app writes its keys sorted at every level; an unknown key given twice keeps its last
// value, however many keys one object holds.
TEST_F(ConfigTest, ManyUnknownKeysAreWrittenBackSortedWithTheLastOfTwins) {
  std::string unknown, sorted;
  std::set<std::string> names;
  for (int i = 0; i < 3000; ++i) {
    const std::string k = "u" + std::to_string((i * 7919) % 3000);
    unknown += "\"" + k + "\":" + std::to_string(i) + ",";
    names.insert(k);
  }
  WriteConfig(OneAccountConfig().insert(1, R"("twin":1,)" + unknown + R"("twin":2,)"));
  auto app = MakeApp();
  ASSERT_TRUE(app->AddFolder(0, "/tmp"));
  auto saved = json::ParseOrdered(ReadConfig());
  ASSERT_TRUE(saved) << saved.error().text();
  std::vector<std::string> order;
  for (auto it = saved->begin(); it != saved->end(); ++it) order.push_back(it.key());
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  EXPECT_EQ((*saved)["twin"], 2);
  for (const auto& k : names) ASSERT_TRUE(saved->contains(k)) << k;
}

TEST_F(ConfigTest, NestingUpToTheBoundIsKeptAsItWas) {
  // Nesting up to the bound (the top level counts as one) is kept as it was.
  const std::string nested = std::string(98, '[') + "{}" + std::string(98, ']');
  WriteConfig(OneAccountConfig().insert(1, R"("x":)" + nested + ","));
  auto app = MakeApp();
  ASSERT_TRUE(app->AddFolder(0, "/tmp"));
  auto saved = json::Parse(ReadConfig());
  ASSERT_TRUE(saved);
  EXPECT_EQ(json::Compact((*saved)["x"]), nested);
}

TEST_F(ConfigTest, ConcurrentEditsAllLand) {
  WriteConfig(OneAccountConfig());
  auto app = MakeApp();
  constexpr int kThreads = 16;
  auto folder = [&](int i) { return home / ("folder-" + std::to_string(100 + i)); };
  for (int i = 0; i < kThreads; ++i) std::filesystem::create_directories(folder(i));
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] { ASSERT_TRUE(app->AddFolder(0, folder(i))); });
  }
  // The state view's once-a-second reads and AI edits run alongside.
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) app->GetStateJSON();
  });
  threads.emplace_back([&] { ASSERT_TRUE(app->SetAI(true, "key")); });
  for (auto& t : threads) t.join();
  LoadedCfg loaded = app->LoadConfig();
  ASSERT_FALSE(loaded.error);
  ASSERT_EQ(loaded.cfg.Accounts[0].WatchFolders.size(), static_cast<size_t>(kThreads));
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(loaded.cfg.Accounts[0].WatchFolders[static_cast<size_t>(i)], folder(i));
  }
  EXPECT_EQ(loaded.cfg.Extractor, "gemma");
  EXPECT_EQ(loaded.cfg.Accounts[0].GeminiAPIKey, "key");
}

// A retiring folder that is the cleaned folder (removed with retirement) or holds it is no
// longer synced, so it does not keep the cleaned folder whole; one inside it still keeps
// its own part.
TEST(OtherWatchedRoots, EveryOtherWatchedThenEveryRetiringNotHoldingTheFolder) {
  directConfig cfg;
  cfg.Accounts.resize(2);
  cfg.Accounts[0].WatchFolders = {"/a", "/b"};
  cfg.Accounts[0].RetiringFolders = {"/r1", "/a", "/a/in"};
  cfg.Accounts[1].WatchFolders = {"/a", "/c"};
  cfg.Accounts[1].RetiringFolders = {"/r2", "/", "/a/"};
  EXPECT_EQ(otherWatchedRoots(cfg, 0, "/a"),
            (std::vector<std::string>{"/b", "/a", "/c", "/r1", "/a/in", "/r2"}));
}

}  // namespace
}  // namespace dovrel::app
