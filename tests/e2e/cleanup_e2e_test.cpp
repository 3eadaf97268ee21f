// Cleanup against a real collector at work: the command leaves a folder a pass is busy in,
// and the app's engine, supervising the real collector over a watched home folder whose
// ".dovrel-rag" is the app folder itself, removes the home folder with retirement and
// cleanup: the home's own leftovers go, config.json and everything else in the app folder
// stay, the retirement's takedowns reach the worker and the engine goes on.
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "app/app.h"
#include "base/json.h"
#include "collector/sync/repoguard.h"
#include "e2e_fixture.h"
#include "support/fake_child.h"
#include "support/process.h"

namespace dovrel::e2e {
namespace {

constexpr const char* kTakedownPath = "/webhooks/named/*/rag_takedown_direct/trigger";

// Every regular file below dir: path → contents.
std::map<std::string, std::string> Files(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() && !e.is_symlink()) out[e.path().string()] = testing::ReadFileOr(e.path().string());
  }
  return out;
}

// A pass holds the folder's lock while it writes cards and lists them; cleanup --apply in
// the meantime deletes nothing and says why, and once the pass is over it cleans.
TEST_F(E2E, CleanupApplyLeavesAFolderAPassIsWorkingIn) {
  testing::WriteFile(folder_ / "a.md", "# 甲\n\n團隊每週檢討交付流程。\n");
  ASSERT_EQ(Once(), 0) << err_;

  // The next pass's first card post waits for the test, inside the folder pass.
  testing::WriteFile(folder_ / "b.md", "# 乙\n\n下一季的交付檢討排程。\n");
  const size_t posted = worker_.RequestsTo(testing::kTriggerPath, "POST").size();
  auto held = std::make_shared<testing::Latch>();
  worker_.SetDefault("POST", testing::kTriggerPath, testing::Reply{200, "{}", "application/json", {}, {}, held});
  testing::ChildProcess pass({"--collector", "direct", "--config", app_ / "config.json", "--once"}, Env());
  ASSERT_TRUE(testing::WaitFor([&] { return worker_.RequestsTo(testing::kTriggerPath, "POST").size() > posted; },
                               std::chrono::seconds(120)))
      << "the pass never posted";

  // The pass stands still now; what its cards look like is what must stay.
  const auto wiki = Files(folder_ / ".wiki");
  ASSERT_FALSE(wiki.empty());
  const std::string cleanup =
      std::string(DOVREL_BINARY) + " --collector cleanup --apply --folder " + testing::ShellQuote(folder_.path());
  auto busy = testing::RunCommand(cleanup);
  EXPECT_EQ(busy.status, 1);
  EXPECT_EQ(busy.err, "collector cleanup: 另一個 collector 正在處理這個資料夾，這次什麼都沒刪；等它這一輪做完再清理一次\n");
  EXPECT_EQ(Files(folder_ / ".wiki"), wiki);

  held->Open();
  EXPECT_EQ(pass.Wait(), 0) << pass.Err();
  auto done = testing::RunCommand(cleanup);
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_FALSE(std::filesystem::exists(folder_ / ".wiki"));
  EXPECT_EQ(testing::ReadFile(folder_ / "a.md"), "# 甲\n\n團隊每週檢討交付流程。\n");
}

class RemoveHome : public ::testing::Test {
 protected:
  void SetUp() override {
    // The engine's child inherits this process's environment.
    setenv("HOME", home_.path().c_str(), 1);
    setenv("TZ", "UTC", 1);
    setenv("DOVREL_RELEASE_URL", worker_.BaseURL().c_str(), 1);
    for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"}) unsetenv(v);
    worker_.SetDefault("POST", testing::kExtractPath, testing::Reply{200, ExtractReply(), "application/json", {}, {}});
  }

  std::unique_ptr<app::App> MakeApp() {
    app::AppOptions o;
    const std::string h = home_.path();
    o.paths.home = [h] { return h; };
    o.binPath = [] { return std::string(DOVREL_BINARY); };
    o.engineBackoff = std::chrono::hours(1);  // a crash would stay visible as "error"
    return std::make_unique<app::App>(std::move(o));
  }

  std::string AppDir() const { return home_ / ".dovrel-rag"; }

  testing::FakeWorker worker_;
  testing::TempDir home_;
};

TEST_F(RemoveHome, RetireAndCleanupKeepTheAppFolderAndTakeDownTheDocuments) {
  testing::WriteFile(home_ / "notes.md", "# 交付\n\n團隊每週檢討交付流程。\n");
  testing::WriteFile(home_ / "Documents/plan.md", "# 計畫\n\n下一季的交付檢討排程。\n");
  // An old card left in the app folder: a pass's card migration of the home folder would
  // take it out into system-dev.
  testing::WriteFile(AppDir() + "/wiki/cards/old.md", "old card");
  nlohmann::json cfg = {
      {"manifest", AppDir() + "/manifest.json"},
      {"extractor", "workers-ai"},
      {"extractor_explicit", true},
      {"poll_interval_sec", 3600},
      {"accounts",
       {{{"cypher_url", worker_.BaseURL()}, {"namespace", kNamespace}, {"watch_folders", {home_.path()}}}}}};
  testing::WriteFile(AppDir() + "/config.json", cfg.dump(2));
  const auto user = std::map<std::string, std::string>{
      {home_ / "notes.md", testing::ReadFile(home_ / "notes.md")},
      {home_ / "Documents/plan.md", testing::ReadFile(home_ / "Documents/plan.md")}};

  auto app = MakeApp();
  app->startSupervisor();
  ASSERT_TRUE(app->engineStatus());
  ASSERT_TRUE(testing::WaitFor([&] { return app->engineStatus()->Rounds >= 1; }, std::chrono::seconds(120)))
      << "the first pass never ended";
  ASSERT_EQ(app->engineStatus()->State, "watching") << app->engineStatus()->LastError;
  ASSERT_TRUE(std::filesystem::exists(home_ / ".wiki")) << "the pass filed no cards";
  ASSERT_EQ(testing::ReadFileOr(AppDir() + "/.gitignore"), std::string(collector::workspaceIgnoreMarker))
      << "the pass writes the workspace marker into the app folder";
  EXPECT_EQ(testing::ReadFileOr(AppDir() + "/wiki/cards/old.md"), "old card");
  const int64_t restarts = app->engineStatus()->Restarts;
  const auto before = Files(AppDir());

  // The first takedown is held, so the folder's manifest is still there to be seen.
  auto held = std::make_shared<testing::Latch>();
  worker_.Enqueue("POST", kTakedownPath, testing::Reply{200, "{}", "application/json", {}, {}, held});
  const Status removed = app->RemoveFolder(0, home_.path(), /*retire=*/true, /*cleanup=*/true);
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_FALSE(std::filesystem::exists(home_ / ".wiki"));
  ASSERT_TRUE(testing::WaitFor([&] { return !worker_.RequestsTo(kTakedownPath, "POST").empty(); },
                               std::chrono::seconds(120)))
      << "no takedown reached the worker";

  // Every file of the app folder is still there; what only the collector rewrites (status,
  // manifests, logs) may have changed, the rest is byte for byte as it was.
  for (const auto& [p, data] : before) {
    ASSERT_TRUE(std::filesystem::exists(p)) << p;
    const std::string name = std::filesystem::path(p).filename().string();
    if (name == "config.json" || name == "status.json" || name.starts_with("manifest-") || name.ends_with(".log")) {
      continue;
    }
    EXPECT_EQ(testing::ReadFileOr(p), data) << p;
  }
  auto saved = json::Parse(testing::ReadFile(AppDir() + "/config.json"));
  ASSERT_TRUE(saved && saved->is_object());
  const auto& account = (*saved)["accounts"][0];
  EXPECT_EQ(account["namespace"], kNamespace);
  EXPECT_EQ(account["retiring_folders"], nlohmann::json::array({home_.path()}));
  EXPECT_FALSE(account.contains("watch_folders") && !account["watch_folders"].empty());

  held->Open();
  ASSERT_TRUE(testing::WaitFor([&] { return worker_.RequestsTo(kTakedownPath, "POST").size() >= 2; },
                               std::chrono::seconds(120)))
      << "the second document was never taken down";
  std::set<std::string> pages;
  for (const auto& r : worker_.RequestsTo(kTakedownPath, "POST")) pages.insert(r.json().value("page_name", ""));
  EXPECT_EQ(pages, (std::set<std::string>{"notes", "plan"}));

  // The engine goes on: the pass at its restart and the one the removal asked for both end
  // with a record (three in all, with the first), the retirement is done, nothing exits.
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        auto s = app->engineStatus();
        return s->Rounds >= 3 && s->State == "watching";
      },
      std::chrono::seconds(120)))
      << app->engineStatus()->State << " " << app->engineStatus()->LastError;
  auto status = json::Parse(testing::ReadFile(AppDir() + "/status.json"));
  ASSERT_TRUE(status && status->is_object());
  EXPECT_EQ((*status)["retiring"][home_.path()]["done"], true) << status->dump(2);
  EXPECT_EQ(app->engineStatus()->Restarts, restarts);
  EXPECT_TRUE(std::filesystem::exists(AppDir() + "/config.json"));
  EXPECT_EQ(testing::ReadFileOr(AppDir() + "/wiki/cards/old.md"), "old card");
  for (const auto& [p, data] : user) EXPECT_EQ(testing::ReadFileOr(p), data) << p;
  app->stopSupervisor();
}

}  // namespace
}  // namespace dovrel::e2e
