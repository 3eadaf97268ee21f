// The collector supervisor keeps one collector child alive for the desktop app: it starts
// `<BinPath> <ArgPrefix…> direct --config <ConfigPath>`, reads the child's round records to
// know whether a pass is running, copies everything the child prints to a size-limited log,
// restarts the child a fixed pause after every exit without limit, and publishes a status
// record with a change callback. It knows nothing of the app.
//
// Every exit counts as a restart for good; how many came in a row tells a child that keeps
// failing from one that ran and ended once. A child that has stayed up kSteadyRun since the
// supervisor started it runs steadily, and what failed before it no longer counts as in a row.
//
// The child runs in a process group of its own with no standard input; cancelling a run
// kills the child, its group and every process below it with SIGKILL and reaps the child,
// and a child's exit kills what it left in its group or holding its pipes, so Stop returns
// only when nothing of the run is left.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/timeutil.h"
#include "supervisor/rotating_log.h"

namespace dovrel::supervisor {

inline constexpr std::string_view kStarting = "starting";
inline constexpr std::string_view kSyncing = "syncing";
inline constexpr std::string_view kWatching = "watching";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kStopped = "stopped";

// The text of a clean exit.
inline constexpr std::string_view kCleanExitText = "行程結束";

inline constexpr std::chrono::seconds kDefaultBackoff{3};

// How long a child stays up before it counts as running steadily: ten of the default pauses
// between restarts. A start that fails (a configuration refused, a lock held, an executable
// that does not run) ends well within it even on a busy machine, and a child that works has
// passed it long before anyone would call the engine broken.
inline constexpr std::chrono::seconds kSteadyRun{30};

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// The published record, handed out as a copy. Rounds, Restarts, LastRoundAt and LastError
// live as long as the supervisor, across Stop and Start.
struct Status {
  std::string State;                // empty until the first start
  timeutil::TimePoint Since{};      // when State last changed value
  timeutil::TimePoint LastRoundAt{};  // zero until a record's `at` parsed
  int64_t Rounds = 0;               // records other than "start"
  int64_t Restarts = 0;             // every exit and every failed start
  // Exits and failed starts since a child last ran steadily: 0 once the present child has
  // stayed up kSteadyRun, 1 at the first exit after that. Kept across Stop and Start, except
  // that a child stopped after running steadily leaves 0.
  int64_t ExitsInARow = 0;
  std::string LastError;            // last standard-error line, replaced by the exit text
};

// "<home>/.dovrel-rag/collector.log"; empty when the home folder is unknown.
std::string defaultLogPath();

class Supervisor {
 public:
  // A supervisor for the executable and configuration; the optional fields below may be set
  // before the first Start.
  static std::unique_ptr<Supervisor> New(std::string binPath, std::string configPath);
  Supervisor(std::string binPath, std::string configPath);
  ~Supervisor();  // stops a running loop
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  std::string BinPath;
  std::vector<std::string> ArgPrefix;
  std::string ConfigPath;
  std::chrono::nanoseconds Backoff{0};  // <= 0: kDefaultBackoff
  std::string LogPath;                  // empty: defaultLogPath()
  int64_t LogMaxBytes = 0;              // <= 0: kDefaultLogMaxBytes
  timeutil::Clock nowFn;                // empty: the wall clock
  SteadyClock steadyNowFn;              // how long a child is up; empty: the monotonic clock
  // Every text copied from the child passes through this before it is logged or kept:
  // each standard-error line (and so LastError) and standard output in whole lines. The
  // app masks its secrets here. Empty: copied as they are.
  std::function<std::string(std::string_view)> Redact;

  // The pause after an exit: Backoff, or kDefaultBackoff when that is zero or negative.
  std::chrono::nanoseconds backoff() const;

  // Starts the loop on a thread of its own; nothing when already running.
  void Start();
  // Kills the child, waits for the loop to end and sets "stopped"; nothing when not running.
  void Stop();
  // A copy of the status.
  supervisor::Status Status() const;
  // The callback receives a copy after every status change, outside the lock; it must not
  // wait for the supervisor to stop nor call Start or Stop (it may run on the loop thread).
  void SetOnChange(std::function<void(const supervisor::Status&)> fn);

 private:
  struct Run;
  struct Exit;

  void Loop(const std::shared_ptr<Run>& run);
  Exit RunOnce(const std::shared_ptr<Run>& run);
  void ReadStderr(int fd, int goneFd, rotatingLog& log, std::string& runLastError);
  rotatingLog& logWriter();
  void setState(const std::function<void(supervisor::Status&)>& change);
  timeutil::TimePoint now() const;
  std::chrono::steady_clock::time_point steadyNow() const;
  // Under mu_: whether the child started last has stayed up kSteadyRun, and the status as
  // published, with that taken into account.
  bool runsSteadily() const;
  supervisor::Status published() const;

  std::mutex controlMu_;  // serialises Start and Stop
  mutable std::mutex mu_;
  supervisor::Status status_;
  // When the supervisor last started a child (a start that fails included); none between an
  // exit and the next start.
  std::optional<std::chrono::steady_clock::time_point> startedAt_;
  std::shared_ptr<Run> run_;  // cancel handle of the current run
  std::thread loop_;          // joined by Stop: the run's completion
  bool running_ = false;
  std::function<void(const supervisor::Status&)> onChange_;
  std::unique_ptr<rotatingLog> logw_;
};

}  // namespace dovrel::supervisor
