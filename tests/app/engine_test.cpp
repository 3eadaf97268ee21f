/*
 * Tests how the app supervises the sync engine: each test runs a shell script as the child, and
 * LiveChildren counts the children that wrote their process id under a pids folder and are still
 * running. The engine may start only once a configuration exists, and a later restartWatch without
 * one stops it. Concurrent restarts must still leave one start and one child. A restart during the
 * back-off starts at once and keeps the restart count. Separate tests check that the change logger
 * thins out repeated errors and that the status predicates read the right fields.
 */
#include <filesystem>
#include <thread>

#include "app_fixture.h"

namespace dovrel::app {
namespace {

using testing::WaitFor;

class EngineTest : public AppTest {};

// A child that notes its process id and waits to be killed.
constexpr const char* kSleepingChild = "mkdir -p pids\ntouch pids/$$\nexec sleep 1000";

// Reads every entry name in dir as a process id, so every name must be numeric or std::stoi
// throws. Only ids that ProcessLives still reports are kept, and a missing folder yields an empty
// list.
std::vector<int> LiveChildren(const std::string& dir) {
  std::vector<int> out;
  if (!std::filesystem::exists(dir)) return out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const int pid = std::stoi(e.path().filename().string());
    if (testing::ProcessLives(pid)) out.push_back(pid);
  }
  return out;
}

TEST_F(EngineTest, NoEngineWithoutConfigurationUntilTheFirstRestartWatch) {
  auto app = MakeApp(kSleepingChild);
  // CountInLog needs the log file, and the log writes into the app folder without creating it.
  std::filesystem::create_directories(AppDir());  // the log never creates the app folder
  app->startSupervisor();
  // Without config.json there is no engine status at all, rather than a status saying "stopped".
  EXPECT_FALSE(app->engineStatus());
  EXPECT_EQ(CountInLog("尚未連上知識庫（沒有 " + ConfigPath() + "），同步引擎先不啟動\n"), 1);

  WriteConfig(OneAccountConfig());
  app->restartWatch();
  ASSERT_TRUE(app->engineStatus());
  EXPECT_EQ(CountInLog("同步引擎已啟動：" + (home / "bin/dovrel") + "\n"), 1);
  // WaitFor polls, because the child records its id only after the engine has started it.
  ASSERT_TRUE(WaitFor([&] { return LiveChildren(home / "bin/pids").size() == 1; }));

  // config.json gone: the next restart stops the engine and leaves it stopped.
  std::remove(ConfigPath().c_str());
  app->restartWatch();
  // After a removal the status stays present as "stopped", and the child is killed.
  EXPECT_EQ(app->engineStatus()->State, "stopped");
  EXPECT_TRUE(LiveChildren(home / "bin/pids").empty());
}

TEST_F(EngineTest, RacingRestartsLeaveOneEngineAndOneChild) {
  WriteConfig(OneAccountConfig());
  auto app = MakeApp(kSleepingChild);
  std::vector<std::thread> threads;
  // 8 threads make 5 restarts each, 40 racing calls in all.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 5; ++j) app->restartWatch();
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(WaitFor([&] { return LiveChildren(home / "bin/pids").size() == 1; }));
  // The start line is matched as a prefix, so one count covers every start whatever path it names.
  EXPECT_EQ(CountInLog("同步引擎已啟動："), 1);
  // Give a stray start the time to show itself; there must still be one child.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(LiveChildren(home / "bin/pids").size(), 1u);
  // Stopping the supervisor also has to kill the child.
  app->stopSupervisor();
  EXPECT_TRUE(LiveChildren(home / "bin/pids").empty());
}

TEST_F(EngineTest, RestartWatchDuringTheBackoffStartsAtOnceAndKeepsTheCount) {
  WriteConfig(OneAccountConfig());
  // The first run exits; later runs wait.
  auto app = MakeApp("if [ ! -e ran ]; then touch ran; echo boom >&2; exit 1; fi\nexec sleep 1000");
  app->restartWatch();
  ASSERT_TRUE(WaitFor([&] { return app->engineStatus()->State == "error"; }));
  EXPECT_EQ(app->engineStatus()->Restarts, 1);
  // MakeApp sets a one-hour back-off, so reaching "starting" here proves the restart skipped the
  // wait.
  app->restartWatch();  // the back-off is an hour here
  ASSERT_TRUE(WaitFor([&] { return app->engineStatus()->State == "starting"; }));
  // A manual restart does not add to Restarts, and LastError keeps the stderr text and the exit
  // status of the failed run.
  EXPECT_EQ(app->engineStatus()->Restarts, 1);
  EXPECT_EQ(app->engineStatus()->LastError, "boom（exit status 1）");
  EXPECT_EQ(CountInLog("同步引擎異常結束（第 1 次重試）：boom（exit status 1）\n"), 1);
}

// With an unchanged error text, lines come only at Restarts 1, 11 and 21, the first and every
// tenth after it. A "starting" status never yields a line.
TEST(EngineChangeLogger, RepeatsAreLoggedEveryTenRestarts) {
  engineChangeLogger logger;
  std::vector<int64_t> logged;
  for (int64_t r = 1; r <= 25; ++r) {
    supervisor::Status s;
    s.State = "error";
    s.Restarts = r;
    s.LastError = "same";
    if (auto line = logger.Observe(s)) {
      logged.push_back(r);
      EXPECT_EQ(*line, "同步引擎異常結束（第 " + std::to_string(r) + " 次重試）：same");
    }
    s.State = "starting";  // other states are never logged
    EXPECT_FALSE(logger.Observe(s));
  }
  EXPECT_EQ(logged, (std::vector<int64_t>{1, 11, 21}));

  engineChangeLogger changing;
  int lines = 0;
  for (int64_t r = 1; r <= 5; ++r) {
    supervisor::Status s;
    s.State = "error";
    s.Restarts = r;
    s.LastError = "error " + std::to_string(r);
    // Each new error text is logged at once, so 5 different texts give 5 lines.
    lines += changing.Observe(s).has_value();
  }
  EXPECT_EQ(lines, 5);
}

TEST(EnginePredicates, OverStatusCopies) {
  // Builds a present EngineStatus from the raw supervisor fields.
  auto with = [](std::string state, int64_t restarts, std::string err, int64_t inARow) {
    supervisor::Status s;
    s.State = std::move(state);
    s.Restarts = restarts;
    s.ExitsInARow = inARow;
    s.LastError = std::move(err);
    return EngineStatus(s);
  };
  struct Case {
    EngineStatus s;
    bool alive, syncing, looping;
  };
  // A missing status is dead. Any state other than "error" and "stopped" counts as alive, the
  // empty state included, and only "syncing" is syncing. Looping depends on ExitsInARow alone,
  // whatever the state or Restarts: 3 loops and 2 does not.
  const std::vector<Case> cases = {
      {std::nullopt, false, false, false},
      {with("", 0, "", 0), true, false, false},
      {with("starting", 0, "", 0), true, false, false},
      {with("syncing", 2, "x", 2), true, true, false},
      {with("watching", 3, "x", 3), true, false, true},
      {with("error", 1, "x", 1), false, false, false},
      {with("stopped", 0, "", 0), false, false, false},
      // Looping is three exits in a row, however many came before a steady run.
      {with("error", 9, "x", 3), false, false, true},
      {with("error", 9, "x", 2), false, false, false},
      {with("watching", 9, "x", 0), true, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(collectorAlive(c.s), c.alive);
    EXPECT_EQ(collectorSyncing(c.s), c.syncing);
    EXPECT_EQ(collectorFailure(c.s).crashLooping, c.looping);
  }
  // A message is kept when the first flag is false or the second is true. A live engine with the
  // second flag false reports no error.
  EXPECT_EQ(engineLastErrorFor(true, false, "進度訊息"), "");
  EXPECT_EQ(engineLastErrorFor(false, false, "boom"), "boom");
  EXPECT_EQ(engineLastErrorFor(true, true, "boom"), "boom");
}

TEST(CollectorBinPath, IsTheRunningExecutableResolved) {
  // The collector is this same executable, with /proc/self/exe resolved through its links.
  EXPECT_EQ(collectorBinPath(), std::filesystem::canonical("/proc/self/exe").string());
}

}  // namespace
}  // namespace dovrel::app
