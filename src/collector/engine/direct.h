// Direct mode: the collector's main job. One folder pass brings a watched folder's manifest
// up to date and sends what changed; one run goes over every account and writes
// status.json; the poll loop runs pass after pass, framed by round records on stdout.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/timeutil.h"
#include "collector/engine/ingest.h"
#include "collector/engine/passcache.h"
#include "collector/sync/config.h"
#include "collector/sync/direct_pacing.h"
#include "collector/sync/progress.h"
#include "collector/sync/quota.h"
#include "collector/sync/scan.h"

namespace dovrel::collector {

// What a pass takes from the world; tests replace the clock, the pauses and the model.
struct DirectEnv {
  timeutil::Clock clock = timeutil::SystemNow;
  Pacer pacer;
  Extractor extract = extractByConfig;
  Sleeper sleep = SleepFor;  // the poll loop's one-second tick
  // Elapsed time between passes: a monotonic clock, which a change of the wall clock (clock
  // keeps the time stored and shown) never moves.
  std::function<std::chrono::steady_clock::time_point()> elapsed = [] { return std::chrono::steady_clock::now(); };
  std::FILE* out = stdout;   // round records
  PassCache* cache = nullptr;  // what the poll loop keeps between passes; none: load afresh
  // Names that are not UTF-8, told once per path for as long as the env lives (the process).
  std::shared_ptr<InvalidNameNotices> invalidNames = std::make_shared<InvalidNameNotices>();
  // Read failures of the folder scan (ScanOptions::ReadFault); none in the program.
  std::function<Status(const std::string& rel)> readFault;
};

struct FolderOutcome {
  std::vector<DirectResult> results;
  bool failed = false;
  std::optional<TriggerPayload> payload;  // absent when the pass ended before or in the scan
  SyncProgress progress;
  std::vector<std::string> stuck;  // last errors of entries that failed 8 times or more
};

// One watched folder for one account (cfg is the account's sub-configuration). watched lists
// every watched folder of the configuration: those inside root belong to their own pass and
// are left out of this one.
FolderOutcome runDirectOnceRoot(DirectConfig& cfg, const std::string& root, bool dryRun,
                                quotaState& quota, timeutil::TimePoint now,
                                const DirectEnv& env = DirectEnv{},
                                const std::vector<std::string>& watched = {});

// Changes newest first (by file time, then path), removals last in path order.
std::vector<Event> sortEventsNewestFirst(const std::string& root, const std::vector<Event>& events);
// The file's modification time in Unix seconds; 0 when it cannot be read.
int64_t mtimeOf(const std::string& path);

struct RunOutcome {
  std::vector<DirectResult> results;
  int exitStatus = 0;  // 1 when any folder or retirement failed
};

// One pass over every account; writes status.json unless dry.
RunOutcome RunDirectOnce(DirectConfig& cfg, bool dryRun, const DirectEnv& env = DirectEnv{});

bool accountsConnected(const DirectConfig& cfg);

// True (and the file deleted) when the signal file existed.
bool consumeSyncNowSignal(const std::string& signalPath);

// The `direct` command: the arguments after the subcommand → exit status.
int runDirect(const std::vector<std::string>& args);
int runDirectWith(const std::vector<std::string>& args, const DirectEnv& env);

}  // namespace dovrel::collector
