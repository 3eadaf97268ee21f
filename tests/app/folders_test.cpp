#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include "app_fixture.h"
#include "base/fs.h"
#include "base/fsat.h"
#include "collector/cards/wiki_manifest.h"
#include "collector/sync/repoguard.h"

namespace dovrel::app {
namespace {

using testing::ReadFile;
using testing::WriteFile;

class FoldersTest : public AppTest {
 protected:
  std::vector<std::string> Watched(App& app, size_t acct = 0) {
    return app.LoadConfig().cfg.Accounts.at(acct).WatchFolders;
  }
  std::vector<std::string> Retiring(App& app, size_t acct = 0) {
    return app.LoadConfig().cfg.Accounts.at(acct).RetiringFolders;
  }
  // Each engine restart without an executable path logs this once.
  int Restarts() { return CountInLog("啟動同步引擎失敗：取不到自己的執行檔路徑"); }
};

TEST_F(FoldersTest, AddFolderKeepsTheListSortedAndRestartsOnlyOnChange) {
  WriteConfig(OneAccountConfig());
  for (const char* name : {"a", "b", "odd\nname "}) std::filesystem::create_directories(home / name);
  auto app = MakeApp();
  ASSERT_TRUE(app->AddFolder(0, home / "b"));
  ASSERT_TRUE(app->AddFolder(0, home / "a"));
  EXPECT_EQ(Watched(*app), (std::vector<std::string>{home / "a", home / "b"}));
  EXPECT_EQ(Restarts(), 2);
  ASSERT_TRUE(app->AddFolder(0, home / "a"));  // already watched
  ASSERT_TRUE(app->AddFolder(0, "  \t"));      // blank
  EXPECT_EQ(Restarts(), 2);
  // A path is taken exactly as given, line breaks included.
  ASSERT_TRUE(app->AddFolder(0, home / "odd\nname "));
  EXPECT_EQ(Watched(*app), (std::vector<std::string>{home / "a", home / "b", home / "odd\nname "}));
  // A NUL would make the system calls name another folder.
  EXPECT_FALSE(app->AddFolder(0, std::string("/a\0/b", 5)));
}

// Only a folder that can be read is watched: anything else would be saved and shown as
// syncing while nothing is. The refusal says why, and nothing is saved or restarted.
TEST_F(FoldersTest, OnlyAFolderThatCanBeReadIsAdded) {
  WriteConfig(OneAccountConfig(R"(["/gone"])"));
  std::filesystem::create_directories(home / "docs");
  WriteFile(home / "notes.txt", "a file");
  std::filesystem::create_symlink(home / "docs", home / "docs-link");
  std::filesystem::create_symlink(home / "nowhere", home / "dangling");
  auto app = MakeApp();
  const std::string before = ReadConfig();
  const std::string notFound = "找不到這個資料夾，請確認路徑有沒有打錯：";
  const std::string aFile = "這是一個檔案，不是資料夾——請選它所在的資料夾，或另一個資料夾：";
  struct Case {
    std::string folder, want;
  } cases[] = {
      {home / "missing", notFound + home / "missing"},
      {"~/missing", notFound + "~/missing"},
      {home / "dangling", notFound + home / "dangling"},
      {home / "notes.txt", aFile + home / "notes.txt"},
      {home / "notes.txt/sub", notFound + home / "notes.txt/sub"},
      {home / "missing\nline", notFound + "\"" + home / "missing\\nline\""},
      // The folder the test runs in exists and can be read, but named relative to it.
      {".", "資料夾要寫完整路徑（從 / 或 ~/ 開始），不然下次從別的地方啟動就會指到別的資料夾：."},
      {"docs", "資料夾要寫完整路徑（從 / 或 ~/ 開始），不然下次從別的地方啟動就會指到別的資料夾：docs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    auto s = app->AddFolder(0, c.folder);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), c.want);
  }
  EXPECT_EQ(ReadConfig(), before);
  EXPECT_EQ(Restarts(), 0);
  // A folder already watched that has gone since is still just "already watched".
  EXPECT_TRUE(app->AddFolder(0, "/gone"));

  // A folder, named as the collector reads it: through a link, or from the home folder.
  for (const std::string& folder : {home / "docs", home / "docs-link", std::string("~/docs")}) {
    EXPECT_TRUE(app->AddFolder(0, folder)) << folder;
  }
  EXPECT_EQ(Watched(*app), (std::vector<std::string>{"/gone", home / "docs", home / "docs-link", "~/docs"}));
}

TEST_F(FoldersTest, AccountIndexOutsideTheListIsRefused) {
  WriteConfig(OneAccountConfig(R"(["/a"])"));
  auto app = MakeApp();
  const std::string before = ReadConfig();
  for (int64_t idx : {int64_t{-1}, int64_t{1}, int64_t{1} << 40}) {
    EXPECT_EQ(app->AddFolder(idx, "/x").error().text(), "找不到這個知識庫帳號");
    EXPECT_EQ(app->RemoveFolder(idx, "/a", true, true).error().text(), "找不到這個知識庫帳號");
    EXPECT_EQ(app->PlanFolderCleanup(idx, "/a").error().text(), "找不到這個知識庫帳號");
  }
  EXPECT_EQ(ReadConfig(), before);
}

TEST_F(FoldersTest, RetiringFolderCannotBeAddedBack) {
  WriteConfig(OneAccountConfig(R"(["/a"])"));
  auto app = MakeApp();
  ASSERT_TRUE(app->RemoveFolder(0, "/a", true, false));
  EXPECT_EQ(Retiring(*app), std::vector<std::string>{"/a"});
  EXPECT_TRUE(fs::Exists(AppDir() + "/sync-now"));
  EXPECT_EQ(app->AddFolder(0, "/a").error().text(),
            "這個資料夾正在從雲端收回資料，等它收完再加回來（可在畫面上看到進度）");
}

TEST_F(FoldersTest, RemoveWithRetireOfAnUnwatchedFolderSavesAndSignalsOnly) {
  WriteConfig(OneAccountConfig(R"(["/a"])"));
  auto app = MakeApp();
  ASSERT_TRUE(app->RemoveFolder(0, "/elsewhere", true, true));
  EXPECT_TRUE(Retiring(*app).empty());
  EXPECT_EQ(Watched(*app), std::vector<std::string>{"/a"});
  EXPECT_EQ(Restarts(), 1);
  EXPECT_TRUE(fs::Exists(AppDir() + "/sync-now"));
  EXPECT_NE(ReadConfig().find("\"extractor_explicit\": false"), std::string::npos);
}

TEST_F(FoldersTest, RemoveWithRetireAndCleanupKeepsNestedWatchedFoldersAndCleansTheRest) {
  const std::string root = home / "docs";
  WriteFile(root + "/notes.md", "mine");
  WriteFile(root + "/.dovrel-rag/.gitignore", std::string(collector::workspaceIgnoreMarker));
  WriteFile(root + "/inner/.dovrel-rag/.gitignore", std::string(collector::workspaceIgnoreMarker));
  WriteConfig(OneAccountConfig("[\"" + root + "\",\"" + root + "/inner\"]"));
  auto app = MakeApp();

  auto plan = app->operations().Call("PlanFolderCleanup", json::Json::array({0, root}));
  ASSERT_TRUE(plan) << plan.error().text();
  auto planJson = json::Json::parse(*plan);
  EXPECT_EQ(planJson["root"], root);
  EXPECT_EQ(planJson["files"], 1);
  EXPECT_EQ(planJson["remove"][0]["rel"], ".dovrel-rag");
  EXPECT_TRUE(planJson.contains("keep") && planJson.contains("bytes"));

  ASSERT_TRUE(app->RemoveFolder(0, root, true, true));
  EXPECT_EQ(Retiring(*app), std::vector<std::string>{root});
  EXPECT_EQ(Watched(*app), std::vector<std::string>{root + "/inner"});
  EXPECT_FALSE(fs::Exists(root + "/.dovrel-rag"));
  EXPECT_TRUE(fs::Exists(root + "/notes.md"));
  EXPECT_TRUE(fs::Exists(root + "/inner/.dovrel-rag/.gitignore"));
  EXPECT_TRUE(fs::Exists(AppDir() + "/sync-now"));
}

TEST_F(FoldersTest, CleanupFailureIsReportedAfterTheRemovalWasSaved) {
  const std::string file = home / "plain-file";
  WriteFile(file, "x");
  WriteConfig(OneAccountConfig("[\"" + file + "\"]"));
  auto app = MakeApp();
  auto s = app->RemoveFolder(0, file, false, true);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().text().starts_with("資料夾已經移除，但清理 Dovrel RAG 建立的檔案時出錯："))
      << s.error().text();
  EXPECT_TRUE(Watched(*app).empty());
}

// config.json, the manifests and status.json are no documents; the home folder around them
// may be watched.
TEST_F(FoldersTest, AddFolderRefusesTheAppFolderAndWhatIsInsideIt) {
  WriteConfig(OneAccountConfig());
  std::filesystem::create_directories(AppDir() + "/wiki/cards");
  std::filesystem::create_symlink(AppDir(), home / "shortcut");
  auto app = MakeApp();
  const std::string before = ReadConfig();
  for (const std::string& folder : {AppDir(), AppDir() + "/", AppDir() + "/wiki/cards", home / "x/../.dovrel-rag",
                                    std::string("~/.dovrel-rag"), home / "shortcut", home / "shortcut/wiki"}) {
    SCOPED_TRACE(folder);
    auto s = app->AddFolder(0, folder);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "這是 Dovrel RAG 自己的資料夾（放設定檔、帳本和同步狀態），不能拿來同步——請選別的資料夾");
  }
  EXPECT_EQ(ReadConfig(), before);
  std::filesystem::create_directories(home / ".dovrel-rag-notes");
  ASSERT_TRUE(app->AddFolder(0, home.path()));
  ASSERT_TRUE(app->AddFolder(0, home / ".dovrel-rag-notes"));
  EXPECT_EQ(Watched(*app), (std::vector<std::string>{home.path(), home / ".dovrel-rag-notes"}));
}

// The app folder of a watched home folder holds the workspace marker a pass writes there;
// a removal with cleanup takes the home's own leftovers and leaves the app folder whole,
// and so does the folder that the configuration names for the manifests.
TEST_F(FoldersTest, RemovingTheHomeFolderWithCleanupKeepsTheAppFolder) {
  const std::string other = home / "other";
  const std::string manifests = other + "/.dovrel-rag";
  WriteConfig(R"({"accounts":[{"cypher_url":"https://api.example.com","namespace":"ns1","watch_folders":[")" +
              home.path() + R"(",")" + other + R"("]}],"manifest":")" + manifests + R"(/manifest.json"})");
  const std::string marker(collector::workspaceIgnoreMarker);
  const std::map<std::string, std::string> own = {
      {AppDir() + "/.gitignore", marker},
      {AppDir() + "/manifest-0123456789abcdef.json", R"({"entries":{}})"},
      {AppDir() + "/status.json", "{}"},
      {AppDir() + "/machine.json", R"({"id":"m"})"},
      {manifests + "/.gitignore", marker},
      {manifests + "/manifest-fedcba9876543210.json", R"({"entries":{}})"},
  };
  for (const auto& [p, data] : own) WriteFile(p, data);
  WriteFile(home / ".wiki/.gitignore", std::string(collector::wikiIgnoreMarker));
  WriteFile(home / ".wiki/dovrel-card.md", "card");
  WriteFile(home / "notes.md", "mine");
  auto app = MakeApp();

  auto plan = app->PlanFolderCleanup(0, home.path());
  ASSERT_TRUE(plan) << plan.error().text();
  ASSERT_EQ(plan->Keep.size(), 2u);
  EXPECT_EQ(plan->Keep[0].Rel, ".dovrel-rag");
  EXPECT_EQ(plan->Keep[0].Reason,
            "這是 Dovrel RAG 自己的資料夾（設定檔、帳本、同步狀態都在這裡），不管清理哪個資料夾都不碰它和裡面的任何東西");
  EXPECT_EQ(plan->Keep[1].Rel, "other");  // still watched

  ASSERT_TRUE(app->RemoveFolder(0, home.path(), true, true));
  ASSERT_TRUE(app->RemoveFolder(0, other, false, true));
  for (const auto& [p, data] : own) EXPECT_EQ(testing::ReadFileOr(p), data) << p;
  LoadedCfg c = app->LoadConfig();
  ASSERT_FALSE(c.error) << c.error->text();
  EXPECT_EQ(Retiring(*app), std::vector<std::string>{home.path()});
  EXPECT_TRUE(Watched(*app).empty());
  EXPECT_FALSE(fs::Exists(home / ".wiki"));
  EXPECT_EQ(ReadFile(home / "notes.md"), "mine");
}

// The same folder, or a folder around it, watched by another account: that account's pass
// still files cards there and lists them in the wiki manifest.
TEST_F(FoldersTest, CleanupKeepsWhatAnotherAccountStillWatches) {
  const std::string docs = home / "docs";
  const std::string proj = docs + "/proj";
  for (const std::string& dir : {docs, proj}) {
    WriteFile(dir + "/.wiki/.gitignore", std::string(collector::wikiIgnoreMarker));
    WriteFile(dir + "/.wiki/manifest.json", R"({"version":1,"docs":[]})");
    WriteFile(dir + "/.wiki/dovrel-card.md", "card");
  }
  WriteConfig(R"({"accounts":[{"cypher_url":"https://a","namespace":"n0","watch_folders":[")" + docs + R"(",")" +
              proj + R"("]},{"cypher_url":"https://b","namespace":"n1","watch_folders":[")" + docs +
              R"("]}],"manifest":"/m/manifest.json"})");
  auto app = MakeApp();
  for (const std::string& dir : {docs, proj}) {
    auto plan = app->PlanFolderCleanup(0, dir);
    ASSERT_TRUE(plan) << plan.error().text();
    EXPECT_TRUE(plan->Remove.empty());
    ASSERT_EQ(plan->Keep.size(), 1u);
    EXPECT_EQ(plan->Keep[0].Rel, ".");
    EXPECT_EQ(plan->Keep[0].Reason,
              "這個資料夾（或包著它的資料夾）還在別的同步清單裡（另一個知識庫帳號或另一個看守資料夾還在用），裡面的東西一個都不刪");
  }
  ASSERT_TRUE(app->RemoveFolder(0, proj, true, true));
  ASSERT_TRUE(app->RemoveFolder(0, docs, true, true));
  for (const std::string& dir : {docs, proj}) {
    EXPECT_EQ(testing::ReadFileOr(dir + "/.wiki/manifest.json"), R"({"version":1,"docs":[]})") << dir;
    EXPECT_EQ(testing::ReadFileOr(dir + "/.wiki/dovrel-card.md"), "card") << dir;
  }
  EXPECT_EQ(Watched(*app, 1), std::vector<std::string>{docs});
}

// A pass at work in the folder, or in a folder around it, holds a lock the cleanup needs: the
// removal stands, nothing is deleted, and the page is told in its own words that the sync
// engine is busy there (the page never says "collector").
TEST_F(FoldersTest, CleanupOfAFolderAPassHoldsDeletesNothing) {
  const std::string root = home / "docs";
  struct Case {
    std::string what, locked;
  } cases[] = {
      {"the folder itself", root},
      {"the folder around it", home.path()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(root + "/.wiki/.gitignore", std::string(collector::wikiIgnoreMarker));
    WriteFile(root + "/.wiki/dovrel-card.md", "card");
    WriteConfig(OneAccountConfig("[\"" + root + "\"]"));
    auto app = MakeApp();
    fs::FolderLock pass = fs::TryLockFolder(c.locked);
    ASSERT_TRUE(pass.held.valid());
    auto s = app->RemoveFolder(0, root, false, true);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(),
              "資料夾已經移除，但清理 Dovrel RAG 建立的檔案時出錯："
              "同步引擎正在處理這個資料夾，這次什麼都沒刪；等它這一輪做完再清理一次");
    EXPECT_TRUE(Watched(*app).empty());
    EXPECT_EQ(ReadFile(root + "/.wiki/dovrel-card.md"), "card");
  }
}

TEST_F(FoldersTest, SetAIWritesTheChoiceEverywhere) {
  WriteConfig(R"({"accounts":[{"cypher_url":"https://a","namespace":"n","gemini_api_key":"old"},
{"cypher_url":"https://b","namespace":"m"}],"manifest":"/m"})");
  auto app = MakeApp();
  const std::string before = ReadConfig();
  EXPECT_EQ(app->SetAI(true, "   ").error().text(),
            "選了 Gemini 就要貼上金鑰；不想申請的話請改選「雲端 AI」");
  EXPECT_EQ(ReadConfig(), before);

  ASSERT_TRUE(app->SetAI(true, " k1 "));
  LoadedCfg c = app->LoadConfig();
  EXPECT_EQ(c.cfg.Extractor, "gemma");
  EXPECT_TRUE(c.cfg.ExtractorExplicit);
  EXPECT_EQ(c.cfg.GeminiAPIKey, " k1 ");
  for (const auto& a : c.cfg.Accounts) {
    EXPECT_EQ(a.Extractor, "gemma");
    EXPECT_EQ(a.GeminiAPIKey, " k1 ");
  }
  ASSERT_TRUE(app->SetAI(false, ""));
  c = app->LoadConfig();
  EXPECT_EQ(c.cfg.Extractor, "workers-ai");
  EXPECT_TRUE(c.cfg.ExtractorExplicit);
  EXPECT_EQ(c.cfg.GeminiAPIKey, "");
  for (const auto& a : c.cfg.Accounts) EXPECT_EQ(a.GeminiAPIKey, "");
  EXPECT_NE(ReadConfig().find("\"gemini_api_key\": \"\""), std::string::npos);
}

TEST_F(FoldersTest, SyncNowCreatesTheEmptySignal) {
  auto app = MakeApp();
  WriteFile(AppDir() + "/sync-now", "left over");
  ASSERT_TRUE(app->SyncNow());
  EXPECT_EQ(ReadFile(AppDir() + "/sync-now"), "");
}

// Whatever else stands under the signal's name is replaced by the empty file: a link would
// carry the truncation to its target, a FIFO would hold the call until someone reads it.
TEST_F(FoldersTest, SyncNowReplacesALinkOrAFifoUnderItsName) {
  const std::string signal = AppDir() + "/sync-now";
  const std::string outside = home / "precious.md";
  struct Case {
    std::string what;
    std::function<void()> arrange;
  } cases[] = {
      {"link to a file", [&] { std::filesystem::create_symlink(outside, signal); }},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(signal.c_str(), 0644), 0); }},
  };
  auto app = MakeApp();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(outside, "mine");
    std::filesystem::create_directories(AppDir());
    std::filesystem::remove(signal);
    c.arrange();
    std::promise<Status> done;
    auto called = done.get_future();
    std::thread t([&] { done.set_value(app->SyncNow()); });
    const bool returned = called.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!returned) ::close(::open(signal.c_str(), O_RDONLY | O_NONBLOCK));  // let it go
    t.join();
    EXPECT_TRUE(returned) << "SyncNow blocked";
    const Status s = called.get();
    EXPECT_TRUE(s) << s.error().text();
    EXPECT_EQ(ReadFile(outside), "mine");
    auto st = fs::Lstat(signal);
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->isRegular());
    EXPECT_EQ(st->size, 0);
  }
}

class FakePicker : public FolderPicker {
 public:
  explicit FakePicker(PickedFolder answer) : answer_(std::move(answer)) {}
  Result<PickedFolder> PickFolder(std::string_view title) override {
    title_ = title;
    return answer_;
  }
  std::string title_;

 private:
  PickedFolder answer_;
};

TEST_F(FoldersTest, PickFolderAsksTheShellsDialog) {
  auto app = MakeApp();
  EXPECT_FALSE(app->operations().Call("PickFolder", nullptr));
  FakePicker chosen({"/chosen", std::nullopt}), cancelled({"", std::nullopt});
  app->SetFolderPicker(&chosen);
  EXPECT_EQ(*app->operations().Call("PickFolder", json::Json::array()), "\"/chosen\"");
  EXPECT_EQ(chosen.title_, "選一個要自動整理的資料夾");
  app->SetFolderPicker(&cancelled);
  EXPECT_EQ(*app->operations().Call("PickFolder", json::Json::array()), "\"\"");
}

PickedFolder::Made IdentityOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {st.st_dev, st.st_ino};
}

// A folder the dialog made while it was open (a mistyped name) is no folder the user chose: the
// pick is refused as a missing folder is, and the empty folder goes again. Only that very
// folder, and only while nothing is in it: whatever took its place or was put into it stays.
TEST_F(FoldersTest, AFolderThePickerMadeIsRefusedAndGoesWhileEmpty) {
  const std::string typo = home / "Docs-typo";
  struct Case {
    std::string what;
    std::function<PickedFolder()> pick;  // sets the disk up as the dialog left it
    std::string answer;                  // the pick's path, or "refused"
    bool folderStays;
    std::string fileInside;  // a file that must still be there
  };
  const std::vector<Case> cases = {
      {"a folder that was there before",
       [&] {
         std::filesystem::create_directories(typo);
         return PickedFolder{typo, std::nullopt};
       },
       typo, true, ""},
      {"made by the dialog, empty",
       [&] {
         std::filesystem::create_directories(typo);
         return PickedFolder{typo, IdentityOf(typo)};
       },
       "refused", false, ""},
      {"made by the dialog, a file put in since",
       [&] {
         std::filesystem::create_directories(typo);
         WriteFile(typo + "/note.md", "mine");
         return PickedFolder{typo, IdentityOf(typo)};
       },
       "refused", true, "note.md"},
      {"made by the dialog, another empty folder in its place since",
       [&] {
         std::filesystem::create_directories(home / "elsewhere");
         const PickedFolder::Made made = IdentityOf(home / "elsewhere");
         std::filesystem::create_directories(typo);
         return PickedFolder{typo, made};
       },
       "refused", true, ""},
      {"made by the dialog, a link to it in its place since",
       [&] {
         std::filesystem::create_directories(home / "made");
         std::filesystem::create_directory_symlink(home / "made", typo);
         return PickedFolder{typo, IdentityOf(home / "made")};
       },
       "refused", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(typo);
    std::filesystem::remove_all(home / "elsewhere");
    std::filesystem::remove_all(home / "made");
    auto app = MakeApp();
    FakePicker picker(c.pick());
    app->SetFolderPicker(&picker);
    auto r = app->operations().Call("PickFolder", json::Json::array());
    if (c.answer == "refused") {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), "找不到這個資料夾，請確認路徑有沒有打錯：" + typo);
    } else {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, json::Json(c.answer).dump());
    }
    EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(typo)), c.folderStays);
    if (!c.fileInside.empty()) {
      EXPECT_EQ(ReadFile(typo + "/" + c.fileInside), "mine");
    }
  }
}

}  // namespace
}  // namespace dovrel::app
