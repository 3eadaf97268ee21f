#include "supervisor/supervisor.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/timeutil.h"
#include "support/fake_child.h"
#include "support/support.h"

namespace dovrel::supervisor {
namespace {

using namespace std::chrono_literals;
using testing::ProcessLives;
using testing::TempDir;
using testing::WaitFor;
using testing::WriteScript;

// A supervisor over a script, logging into the temp folder, with a clock that moves one
// second per reading and a record of every change it announced. The supervisor is declared
// last: it goes first, so its thread never outlives the state its callback and clock touch.
struct Harness {
  TempDir dir;
  std::mutex mu;
  std::vector<Status> changes;
  std::atomic<int64_t> tick{1000};
  std::unique_ptr<Supervisor> sup;

  explicit Harness(const std::string& body, std::chrono::nanoseconds backoff = 1h) {
    sup = Supervisor::New(WriteScript(dir / "child.sh", body), dir / "config.json");
    sup->ArgPrefix = {"--collector"};
    sup->Backoff = backoff;
    sup->LogPath = dir / "logs/collector.log";
    sup->nowFn = [this] { return timeutil::FromUnix(tick++); };
    sup->SetOnChange([this](const Status& s) {
      std::lock_guard lock(mu);
      changes.push_back(s);
    });
  }
  std::vector<std::string> States() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& c : changes) out.push_back(c.State);
    return out;
  }
  std::vector<Status> Changes() {
    std::lock_guard lock(mu);
    return changes;
  }
  // The last change the supervisor has told of. A test waits on this, not on Status(): the
  // status is set before the change is told, and a busy machine can run the test in between.
  Status Last() {
    std::lock_guard lock(mu);
    return changes.empty() ? Status{} : changes.back();
  }
  std::string Log() { return testing::ReadFile(dir / "logs/collector.log"); }
};

TEST(Supervisor, TwoPassesGiveTheStateSequenceAndCountRounds) {
  // The second "done" record spans lines and carries an unparsable time; the last record
  // has no phase at all. Both count as rounds.
  Harness h(R"(echo "$@" > args
printf '{\n  "at": "2025-03-01T09:30:00+08:00",\n  "phase": "start"\n}\n'
printf '{\n  "at": "2025-03-01T09:31:00+08:00",\n  "phase": "done",\n  "results": [{"x": "}"}]\n}\n'
printf '{"phase":"start"}{"at":"not a time",\n"phase":\n"done"}\n'
printf '{"at": "2025-03-01T09:40:00Z"}\n'
exec sleep 1000)");
  h.sup->Start();
  ASSERT_TRUE(WaitFor([&] { return h.Last().Rounds == 3; }));
  EXPECT_EQ(h.States(), (std::vector<std::string>{"starting", "syncing", "watching", "syncing",
                                                  "watching", "watching"}));
  const auto changes = h.Changes();
  // Since moves with each new state value, not when "watching" follows "watching".
  for (size_t i = 1; i < changes.size(); ++i) {
    if (changes[i].State == changes[i - 1].State) {
      EXPECT_EQ(changes[i].Since, changes[i - 1].Since) << i;
    } else {
      EXPECT_GT(changes[i].Since, changes[i - 1].Since) << i;
    }
  }
  // The unparsable time left the round time as it was; the last record set a new one.
  EXPECT_EQ(changes[2].LastRoundAt, timeutil::FromUnix(*timeutil::ParseRFC3339("2025-03-01T09:31:00+08:00")));
  EXPECT_EQ(changes[4].LastRoundAt, changes[2].LastRoundAt);
  EXPECT_EQ(changes[5].LastRoundAt, timeutil::FromUnix(*timeutil::ParseRFC3339("2025-03-01T09:40:00Z")));
  EXPECT_EQ(testing::ReadFile(h.dir / "args"), "--collector direct --config " + (h.dir / "config.json") + "\n");
  h.sup->Stop();
  EXPECT_EQ(h.sup->Status().State, "stopped");
  EXPECT_EQ(h.sup->Status().Restarts, 0);
  // Everything the child printed is in the log byte for byte.
  EXPECT_NE(h.Log().find("\"results\": [{\"x\": \"}\"}]"), std::string::npos);
}

TEST(Supervisor, ExitTextsWithAndWithoutAStandardErrorLine) {
  struct Case {
    std::string body;
    std::string want;  // a prefix for the start failure
  };
  const std::vector<Case> cases = {
      {"exit 0", "行程結束"},
      {"echo boom >&2\nexit 0", "boom（行程結束）"},
      {"echo '  first ' >&2\necho '  boom  ' >&2\necho '   ' >&2\nexit 3", "boom（exit status 3）"},
      {"echo 行程結束 >&2\nexit 0", "行程結束"},
      {"kill -9 $$", "signal: killed"},
      {"echo boom >&2\nkill -TERM $$", "boom（signal: terminated）"},
  };
  for (const auto& c : cases) {
    Harness h(c.body);
    h.sup->Start();
    ASSERT_TRUE(WaitFor([&] { return h.Last().State == "error"; })) << c.body;
    const Status s = h.sup->Status();
    EXPECT_EQ(s.LastError, c.want) << c.body;
    EXPECT_EQ(s.Restarts, 1) << c.body;
    // Stop during the back-off (an hour here) returns at once, with no new child.
    h.sup->Stop();
    EXPECT_EQ(h.sup->Status().State, "stopped");
    EXPECT_EQ(h.States(), (std::vector<std::string>{"starting", "error", "stopped", "stopped"}))
        << c.body;
  }
}

TEST(Supervisor, PauseAfterAnExitIsThreeSecondsUnlessSetAbove0) {
  struct Case {
    std::chrono::nanoseconds set, want;
  } cases[] = {{0ns, 3s}, {-1ns, 3s}, {-1h, 3s}, {1ns, 1ns}, {250ms, 250ms}, {1h, 1h}};
  for (const auto& c : cases) {
    auto sup = Supervisor::New("x", "c");
    sup->Backoff = c.set;
    EXPECT_EQ(sup->backoff(), c.want) << c.set.count();
  }
  EXPECT_EQ(Supervisor::New("x", "c")->backoff(), 3s);
}

TEST(Supervisor, MissingExecutableCountsAsAnExit) {
  TempDir dir;
  auto sup = Supervisor::New(dir / "no-such-binary", dir / "config.json");
  sup->Backoff = 1ms;
  sup->LogPath = dir / "collector.log";
  sup->Start();
  ASSERT_TRUE(WaitFor([&] { return sup->Status().Restarts >= 3; }));
  sup->Stop();
  const Status s = sup->Status();
  EXPECT_EQ(s.State, "stopped");
  EXPECT_EQ(s.LastError, "fork/exec " + (dir / "no-such-binary") + ": no such file or directory");
}

TEST(Supervisor, ExitTextNeverNestsOverQuietRestarts) {
  // Only the first run says something on standard error; the runs after it exit quietly.
  Harness h(R"(if [ ! -e ran ]; then touch ran; echo boom >&2; fi
exit 1)", 1ms);
  h.sup->Start();
  ASSERT_TRUE(WaitFor([&] { return h.Last().Restarts >= 4; }));
  h.sup->Stop();
  const auto changes = h.Changes();
  std::vector<std::string> errors;
  for (const auto& c : changes) {
    if (c.State == "error") errors.push_back(c.LastError);
  }
  ASSERT_GE(errors.size(), 4u);
  EXPECT_EQ(errors[0], "boom（exit status 1）");
  for (size_t i = 1; i < errors.size(); ++i) EXPECT_EQ(errors[i], "exit status 1") << i;
}

TEST(Supervisor, ShortBackoffRestartsAndCountersSurviveStopAndStart) {
  Harness h("printf '{\"phase\":\"done\"}'\nexit 0", 1ms);
  h.sup->Start();
  ASSERT_TRUE(WaitFor([&] { return h.Last().Restarts >= 3; }));
  h.sup->Stop();
  const Status stopped = h.sup->Status();
  EXPECT_GE(stopped.Rounds, 3);
  h.sup->Start();
  h.sup->Start();  // no second loop
  ASSERT_TRUE(WaitFor([&] { return h.Last().Restarts >= stopped.Restarts + 2; }));
  h.sup->Stop();
  EXPECT_GE(h.sup->Status().Rounds, stopped.Rounds + 2);
}

// Every exit is a restart for good; only the exits since a child last stayed up kSteadyRun
// are in a row. The child fails while the file "fail" exists, else it notes its process id
// and stays; the pause after an exit is an hour, so each run is one Start.
TEST(Supervisor, ExitsInARowStartAgainOnceAChildRunsSteadily) {
  std::atomic<int64_t> steadyNs{0};  // outlives the supervisor, which reads it as it stops
  Harness h("if [ -e fail ]; then echo boom >&2; exit 1; fi\necho $$ > up.pid\nexec sleep 1000");
  h.sup->steadyNowFn = [&] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(steadyNs.load())); };
  const std::string fail = h.dir / "fail";
  const std::string upPid = h.dir / "up.pid";
  // Runs once more (the first time: starts), and waits for the exit it is expected to end in.
  auto runToExit = [&] {
    const int64_t before = h.Last().Restarts;
    h.sup->Stop();
    h.sup->Start();
    return WaitFor([&] { return h.Last().Restarts == before + 1 && h.Last().State == "error"; });
  };
  // Runs once more, to a child that stays up.
  auto runToStay = [&] {
    std::filesystem::remove(upPid);
    h.sup->Stop();
    h.sup->Start();
    return WaitFor([&] { return testing::ReadFileOr(upPid).size() > 1; });
  };
  auto inARow = [&] { return h.sup->Status().ExitsInARow; };

  testing::WriteFile(fail, "");
  for (int64_t n = 1; n <= 3; ++n) {
    ASSERT_TRUE(runToExit());
    EXPECT_EQ(inARow(), n);
    EXPECT_EQ(h.Last().ExitsInARow, n);  // what the change callback was told
  }

  std::filesystem::remove(fail);
  ASSERT_TRUE(runToStay());
  // Up, but not yet for long enough: a clock that stands still keeps the failures in a row.
  steadyNs += std::chrono::nanoseconds(kSteadyRun).count() - 1;
  EXPECT_EQ(inARow(), 3);
  steadyNs += 1;
  EXPECT_EQ(inARow(), 0);
  EXPECT_EQ(h.sup->Status().Restarts, 3);  // never reset

  // The child that ran steadily ends: one exit, not the fourth in a row.
  testing::WriteFile(fail, "");
  const int64_t before = h.Last().Restarts;
  ASSERT_EQ(::kill(std::stoi(testing::ReadFile(upPid)), SIGKILL), 0);
  ASSERT_TRUE(WaitFor([&] { return h.Last().Restarts == before + 1; }));
  EXPECT_EQ(inARow(), 1);
  ASSERT_TRUE(runToExit());
  EXPECT_EQ(inARow(), 2);

  // Stopped while it ran steadily: nothing in a row is left, and the next failure is the first.
  std::filesystem::remove(fail);
  ASSERT_TRUE(runToStay());
  steadyNs += std::chrono::nanoseconds(kSteadyRun).count();
  h.sup->Stop();
  EXPECT_EQ(inARow(), 0);
  testing::WriteFile(fail, "");
  ASSERT_TRUE(runToExit());
  EXPECT_EQ(inARow(), 1);
  // A child stopped before it ran steadily leaves the count as it was.
  std::filesystem::remove(fail);
  ASSERT_TRUE(runToStay());
  h.sup->Stop();
  EXPECT_EQ(inARow(), 1);
  EXPECT_EQ(h.sup->Status().Restarts, 6);
}

TEST(Supervisor, StopOnANeverStartedSupervisorLeavesTheStateEmpty) {
  TempDir dir;
  auto sup = Supervisor::New(dir / "x", dir / "c");
  sup->Stop();
  EXPECT_EQ(sup->Status().State, "");
}

TEST(Supervisor, StopKillsTheWholeGroupAndLeavesNoZombie) {
  Harness h(R"(sleep 1000 &
echo $! > grandchild.pid
echo $$ > child.pid
wait)");
  h.sup->Start();
  ASSERT_TRUE(WaitFor([&] {
    return testing::ReadFileOr(h.dir / "grandchild.pid").size() > 1 &&
           testing::ReadFileOr(h.dir / "child.pid").size() > 1;
  }));
  const int child = std::stoi(testing::ReadFile(h.dir / "child.pid"));
  const int grandchild = std::stoi(testing::ReadFile(h.dir / "grandchild.pid"));
  ASSERT_TRUE(ProcessLives(child));
  h.sup->Stop();
  // The child is reaped by the time Stop returns (not even a zombie is left); the
  // grandchild belonged to its group and died with it.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(child)));
  EXPECT_TRUE(WaitFor([&] { return !ProcessLives(grandchild); }));
  EXPECT_EQ(h.sup->Status().State, "stopped");
  EXPECT_EQ(h.sup->Status().Restarts, 0);
}

TEST(Supervisor, LeftoverHoldingTheOutputDoesNotKeepAnExitWaiting) {
  // The child exits while something it started still holds its output open.
  Harness h("sleep 1000 &\necho $! > grandchild.pid\nexit 0");
  h.sup->Start();
  ASSERT_TRUE(WaitFor([&] { return h.Last().State == "error"; }));
  EXPECT_EQ(h.sup->Status().LastError, "行程結束");
  const int grandchild = std::stoi(testing::ReadFile(h.dir / "grandchild.pid"));
  EXPECT_TRUE(WaitFor([&] { return !ProcessLives(grandchild); }));
  h.sup->Stop();
}

TEST(Supervisor, FloodsOnBothStreamsAreDrainedAndLogged) {
  // 100 MB of output that is not JSON, a 1 MB line on standard error, then a last line.
  Harness h(R"(head -c 1048576 /dev/zero | tr '\0' e >&2
echo >&2
head -c 100000000 /dev/zero | tr '\0' x
echo last >&2
exit 0)");
  h.sup->Start();
  ASSERT_TRUE(WaitFor([&] { return h.Last().State == "error"; }, std::chrono::seconds(60)));
  EXPECT_EQ(h.sup->Status().LastError, "last（行程結束）");
  EXPECT_EQ(h.States(), (std::vector<std::string>{"starting", "error"}));
  h.sup->Stop();
  // The log kept rotating at its limit and never grew past it.
  const auto size = std::filesystem::file_size(h.dir / "logs/collector.log");
  const auto old = std::filesystem::file_size(h.dir / "logs/collector.log.old");
  EXPECT_LE(size, 5'242'880u);
  EXPECT_LE(old, 5'242'880u);
  EXPECT_NE(h.Log().find("[stderr] last\n"), std::string::npos);
}

TEST(Supervisor, LongStandardErrorLineIsLoggedCut) {
  // The cut keeps whole code points; a line of stray continuation bytes still keeps its
  // first 64 KiB rather than vanishing.
  struct Case {
    std::string byte;  // as tr writes it
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"e", std::string(64 * 1024, 'e')},
      {"\\200", std::string(64 * 1024 - 3, '\x80')},
  };
  for (const auto& c : cases) {
    Harness h("head -c 200000 /dev/zero | tr '\\0' '" + c.byte + "' >&2\necho >&2\necho tail >&2\nexit 0");
    h.sup->Start();
    ASSERT_TRUE(WaitFor([&] { return h.Last().State == "error"; }));
    h.sup->Stop();
    EXPECT_TRUE(h.Log() == "[stderr] " + c.logged + "\n[stderr] tail\n") << c.byte;
    EXPECT_EQ(h.sup->Status().LastError, "tail（行程結束）");
  }
}

// Children of this process that ended and were never reaped.
int Zombies() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string stat = testing::ReadFileOr(e.path().string() + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == ::getpid() &&
        state == 'Z') {
      ++n;
    }
  }
  return n;
}

// The pids a hostile child wrote into the file "pids", one a line.
std::vector<int> Pids(const std::string& file) {
  std::vector<int> out;
  std::istringstream in(testing::ReadFileOr(file));
  for (int pid; in >> pid;) out.push_back(pid);
  return out;
}

// Runs f, but gives up after a while: a supervisor stuck on a hostile child is unstuck by
// killing what the child started, so the test fails instead of hanging.
bool FinishesInTime(const std::function<void()>& f, const std::string& pidFile) {
  auto done = std::async(std::launch::async, f);
  if (done.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return true;
  for (int pid : Pids(pidFile)) ::kill(pid, SIGKILL);
  done.wait();
  return false;
}

// A helper that leaves the child's group and session: its pid goes to "helper" once it has.
std::string Detached(const std::string& redirect) {
  return "setsid sh -c 'echo $$ > helper; exec sleep 1000' " + redirect +
         " &\nwhile [ ! -s helper ]; do sleep 0.01; done\n";
}

TEST(Supervisor, StopLeavesNothingOfAHostileChild) {
  // Each child writes the pids of everything it starts into "pids" and then "ready".
  struct Case {
    std::string name;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"closes its output and keeps running", "exec >&- 2>&-\necho $$ > pids\ntouch ready\nexec sleep 1000"},
      {"ignores SIGTERM", "trap '' TERM\necho $$ > pids\ntouch ready\nwhile :; do sleep 1; done"},
      {"floods its output without a line break",
       "echo $$ > pids\ntouch ready\nhead -c 100000000 /dev/zero | tr '\\0' '{'\nexec sleep 1000"},
      {"leaves a helper outside its group holding the pipes",
       Detached("") + "echo $$ $(cat helper) > pids\ntouch ready\nexec sleep 1000"},
      {"leaves a quiet helper outside its group",
       Detached("</dev/null >/dev/null 2>&1") + "echo $$ $(cat helper) > pids\ntouch ready\nexec sleep 1000"},
      {"moves itself into the app's group",
       "echo $$ > pids\nexec perl -e 'setpgrp(0, getpgrp(getppid())) or die $!; open(F, \">ready\"); close(F); "
       "sleep 1000'"},
  };
  for (const auto& c : cases) {
    Harness h(c.body);
    h.sup->Start();
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(h.dir / "ready"); })) << c.name;
    const std::vector<int> pids = Pids(h.dir / "pids");
    ASSERT_FALSE(pids.empty()) << c.name;
    EXPECT_TRUE(FinishesInTime([&] { h.sup->Stop(); }, h.dir / "pids")) << c.name << ": Stop is stuck";
    EXPECT_EQ(h.sup->Status().State, "stopped") << c.name;
    // The child itself is reaped by the time Stop returns; whatever it started dies.
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pids[0]))) << c.name;
    EXPECT_EQ(Zombies(), 0) << c.name;
    for (int pid : pids) {
      if (WaitFor([&] { return !ProcessLives(pid); }, 5s)) continue;
      ADD_FAILURE() << c.name << ": " << pid << " lives on";
      ::kill(pid, SIGKILL);
    }
  }
}

TEST(Supervisor, AnExitIsSeenWhileAHelperOutsideTheGroupHoldsThePipes) {
  Harness h(Detached("") + "cat helper > pids\necho bye >&2\nexit 3");
  h.sup->Start();
  const auto sawExit = [&] { EXPECT_TRUE(WaitFor([&] { return h.Last().State == "error"; }, 8s)); };
  EXPECT_TRUE(FinishesInTime(sawExit, h.dir / "pids"));
  EXPECT_EQ(h.sup->Status().LastError, "bye（exit status 3）");
  for (int pid : Pids(h.dir / "pids")) {
    if (WaitFor([&] { return !ProcessLives(pid); }, 5s)) continue;
    ADD_FAILURE() << pid << " lives on";
    ::kill(pid, SIGKILL);
  }
  h.sup->Stop();
}

TEST(Supervisor, TheChildEndsWithAnAppThatWasKilled) {
  // An app that crashes or is killed never runs Stop; its collector must not go on beside
  // the one the next launch starts.
  TempDir dir;
  const std::string script = WriteScript(dir / "child.sh", "echo $$ > pids\nexec sleep 1000");
  const pid_t app = ::fork();
  if (app == 0) {
    Supervisor sup(script, dir / "config.json");
    sup.LogPath = dir / "collector.log";
    sup.Start();
    for (;;) ::pause();
  }
  ASSERT_GT(app, 0);
  const bool started = WaitFor([&] { return !Pids(dir / "pids").empty(); });
  ::kill(app, SIGKILL);
  ::waitpid(app, nullptr, 0);
  ASSERT_TRUE(started);
  const int child = Pids(dir / "pids")[0];
  if (!WaitFor([&] { return !ProcessLives(child); }, 5s)) {
    ADD_FAILURE() << child << " lives on";
    ::kill(child, SIGKILL);
  }
}

TEST(Supervisor, StartAndStopFromManyThreads) {
  {
    // Two Stops at once: neither returns before the child is gone.
    Harness h("echo $$ > pids\nexec sleep 1000");
    h.sup->Start();
    ASSERT_TRUE(WaitFor([&] { return !Pids(h.dir / "pids").empty(); }));
    const std::string child = "/proc/" + std::to_string(Pids(h.dir / "pids")[0]);
    std::atomic<int> early{0};
    std::thread a([&] { h.sup->Stop(), early += std::filesystem::exists(child); });
    std::thread b([&] { h.sup->Stop(), early += std::filesystem::exists(child); });
    a.join(), b.join();
    EXPECT_EQ(early, 0);
  }
  // Callers race: once they are done the state says "stopped" exactly when no child is left
  // (a Stop that lost the race must not mark a newer run stopped).
  Harness h("echo $$ >> pids\nexec sleep 1000", 1ms);
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
      const bool start = (rng() % 2) == 0;
      const auto delay = std::chrono::microseconds(rng() % 3000);
      callers.emplace_back([&, start, delay] {
        std::this_thread::sleep_for(delay);
        start ? h.sup->Start() : h.sup->Stop();
      });
    }
    for (auto& c : callers) c.join();
    EXPECT_TRUE(WaitFor(
        [&] {
          const auto pids = Pids(h.dir / "pids");
          const bool childLives = !pids.empty() && ProcessLives(pids.back());
          const std::string state = h.sup->Status().State;
          return (state == "stopped" || state.empty()) == !childLives;  // empty: never started
        },
        10s))
        << round << " " << h.sup->Status().State;
  }
  h.sup->Stop();
  for (int pid : Pids(h.dir / "pids")) EXPECT_FALSE(ProcessLives(pid)) << pid;
  EXPECT_EQ(Zombies(), 0);
}

}  // namespace
}  // namespace dovrel::supervisor
