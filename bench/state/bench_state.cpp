// The app's two steady costs.
//
// getstate <dir> <calls>: GetState through the operations table, as the page calls it once a
// second, with 10 accounts, 200 watched folders and the largest status.json the collector
// writes for them; calls per second when nothing changed, and the cost of a call right after
// the collector replaced status.json.
//
// supervise <dir> <MB>: the supervisor copying a child's round records (MB megabytes of them)
// to its log while decoding them; its own CPU time beside `cat` of the same bytes to a file,
// each the best of a few runs.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "app/app.h"
#include "base/fs.h"
#include "base/path.h"
#include "collector/sync/sync_status.h"

using namespace dovrel;

namespace {

double CpuSeconds(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double Since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The largest status the collector writes for 10 accounts and 200 folders: every list at
// its cap, every folder with a plan of 20 excluded folders, every account with a notice.
collector::SyncStatus LargestStatus() {
  collector::SyncStatus s;
  s.last_sync = "2025-03-01T06:05:00Z";
  s.last_activity_at = "2025-03-01T05:58:00Z";
  s.last_activity_ok = 25;
  s.last_activity_failed = 3;
  s.extractor_ok = true;
  const std::string longErr(240, 'x');
  for (int i = 0; i < 20; ++i) {
    s.failures.push_back({fmt::format("/home/u/folder-{:03}/sub/document-{}.pdf", i, i), longErr});
    s.skipped_docs.push_back({fmt::format("sub/legacy-{}.doc", i), ".doc"});
  }
  s.skipped_doc_count = 400;
  s.skipped_other_count = 3000;
  for (int i = 0; i < 5; ++i) s.skipped_other_names.push_back(fmt::format("image-{}.png", i));
  for (int a = 0; a < 10; ++a) {
    auto& acct = s.account_details[fmt::format("api{}.example.com", a)];
    acct.last_sync = s.last_sync;
    acct.cloud_version = "1.2.0";
    acct.cloud_latest = "1.3.0";
    acct.cloud_update_known = true;
    acct.cloud_ai_note = longErr;
    collector::QuotaNotice n;
    n.achievement = std::string(200, 'a');
    n.exit_options = std::string(200, 'e');
    n.guarantee = std::string(200, 'g');
    n.resume_at = "2099-03-02T08:00:00+08:00";
    acct.quota_message = n;
  }
  for (int f = 0; f < 200; ++f) {
    const std::string folder = fmt::format("/home/u/folder-{:03}", f);
    auto& plan = s.folder_plans[folder];
    plan.mode = "docs-only";
    plan.reason = std::string(120, 'r');
    for (int d = 0; d < 20; ++d) plan.excluded_dirs.push_back({fmt::format("node_modules-{}", d), "dependencies"});
    plan.excluded_dir_count = 20;
    plan.excluded_files = 5000;
    s.retiring[folder + "-old"] = {3, false, longErr};
  }
  s.progress = {20000, 15000, 3000, 1000, 1000};
  s.failure_breakdown.total = 2000;
  s.failure_breakdown.groups = {{"格式不支援", 1000}, {"其他", 1000}};
  return s;
}

int GetState(const std::string& dir, int calls) {
  app::AppOptions o;
  o.paths.home = [dir] { return dir; };
  o.binPath = [] { return std::string(); };  // no engine: the state view alone
  app::App a(o);
  const std::string appDir = a.paths().appDir();
  (void)fs::MkdirAll(appDir, 0755);
  std::string cfg = R"({"manifest":"/m","accounts":[)";
  for (int acc = 0; acc < 10; ++acc) {
    cfg += fmt::format(R"({}{{"cypher_url":"https://api{}.example.com","namespace":"ns{}","watch_folders":[)",
                       acc ? "," : "", acc, acc);
    for (int f = 0; f < 20; ++f) cfg += fmt::format(R"({}"/home/u/folder-{:03}")", f ? "," : "", acc * 20 + f);
    cfg += "]}";
  }
  cfg += "]}";
  (void)fs::WriteFile(a.paths().configPath(), cfg, 0600);
  const std::string statusText = collector::EncodeSyncStatus(LargestStatus());
  (void)collector::SaveSyncStatus(a.paths().statusPath(), LargestStatus());

  auto first = a.operations().Call("GetState", json::Json::array());
  if (!first) {
    std::fprintf(stderr, "GetState failed: %s\n", first.error().text().c_str());
    return 1;
  }
  auto t = std::chrono::steady_clock::now();
  const double cpu0 = CpuSeconds(RUSAGE_SELF);
  size_t bytes = 0;
  for (int i = 0; i < calls; ++i) bytes += a.operations().Call("GetState", json::Json::array())->size();
  const double steady = Since(t);
  const double steadyCpu = CpuSeconds(RUSAGE_SELF) - cpu0;

  // Each call after the collector replaced status.json: the whole file is read again.
  const int changedCalls = std::max(1, calls / 100);
  double changed = 0;
  for (int i = 0; i < changedCalls; ++i) {
    (void)collector::SaveSyncStatus(a.paths().statusPath(), LargestStatus());
    t = std::chrono::steady_clock::now();
    (void)a.operations().Call("GetState", json::Json::array());
    changed += Since(t);
  }
  std::printf("getstate: 10 accounts, 200 folders, status.json %zu bytes, answer %zu bytes\n",
              statusText.size(), first->size());
  std::printf("  nothing changed:      %10.0f calls/s   %7.2f us per call (cpu %.2f us)\n",
              calls / steady, steady / calls * 1e6, steadyCpu / calls * 1e6);
  std::printf("  status.json replaced: %10.0f calls/s   %7.2f us per call\n", changedCalls / changed,
              changed / changedCalls * 1e6);
  (void)bytes;
  return 0;
}

int Supervise(const std::string& dir, int megabytes) {
  const std::string records = path::Join(dir, "rounds.jsonl");
  {
    // A pass's records as the collector prints them: "start", then "done" with its results.
    std::string done = "{\n  \"at\": \"2025-03-01T09:30:05+08:00\",\n  \"phase\": \"done\",\n  \"folders\": [\n    \"/home/u/docs\"\n  ],\n  \"results\": [\n";
    for (int i = 0; i < 400; ++i) {
      done += fmt::format(
          "    {{\n      \"account\": \"api.example.com\",\n      \"root\": \"/home/u/docs\",\n"
          "      \"type\": \"added\",\n      \"path\": \"notes/會議紀錄-{}.md\",\n      \"status\": \"ingested\",\n"
          "      \"http_status\": 200,\n      \"error\": \"\\\"quoted\\\" text\"\n    }}{}\n",
          i, i == 399 ? "" : ",");
    }
    done += "  ]\n}\n";
    const std::string start = "{\n  \"at\": \"2025-03-01T09:30:00+08:00\",\n  \"phase\": \"start\"\n}\n";
    std::string all;
    const size_t want = static_cast<size_t>(megabytes) * 1000000;
    while (all.size() < want) all += start + done;
    (void)fs::WriteFile(records, all, 0644);
  }
  const auto size = fs::Stat(records)->size;

  // Other work on the machine only ever adds time, so each side is run a few times, turn
  // about, and its best run counts.
  constexpr int kRuns = 5;
  double supCpu = 1e9, wall = 1e9, catCpu = 1e9, catWall = 1e9;
  int64_t rounds = 0;
  for (int run = 0; run < kRuns; ++run) {
    // The supervisor: its child is cat of the records, so the child's own cost is cat's.
    supervisor::Supervisor sup("/bin/sh", path::Join(dir, "config.json"));
    sup.ArgPrefix = {"-c", "exec cat \"$0\"", records};
    sup.LogPath = path::Join(dir, "logs/collector.log");
    sup.Backoff = std::chrono::hours(1);
    const double cpu0 = CpuSeconds(RUSAGE_SELF);
    auto t = std::chrono::steady_clock::now();
    sup.Start();
    while (sup.Status().State != "error") std::this_thread::sleep_for(std::chrono::milliseconds(1));
    wall = std::min(wall, Since(t));
    sup.Stop();
    supCpu = std::min(supCpu, CpuSeconds(RUSAGE_SELF) - cpu0);
    rounds = sup.Status().Rounds;

    // cat of the same bytes to a fresh file, measured as a child of its own.
    const std::string out = path::Join(dir, "cat.out");
    (void)fs::Remove(out);
    const double child0 = CpuSeconds(RUSAGE_CHILDREN);
    t = std::chrono::steady_clock::now();
    const std::string cmd = fmt::format("cat '{}' > '{}'", records, out);
    if (std::system(cmd.c_str()) != 0) return 1;
    catWall = std::min(catWall, Since(t));
    // The supervisor's child (sh + cat) was reaped earlier and is part of the children's sum
    // already taken before child0, so this difference is cat (and its sh) alone.
    catCpu = std::min(catCpu, CpuSeconds(RUSAGE_CHILDREN) - child0);
  }

  std::printf("supervise: %.0f MB of round records, %lld rounds decoded, best of %d runs\n", size / 1e6,
              static_cast<long long>(rounds), kRuns);
  std::printf("  supervisor  cpu %7.3f s   wall %7.3f s   %6.0f MB/s\n", supCpu, wall, size / 1e6 / wall);
  std::printf("  cat > file  cpu %7.3f s   wall %7.3f s   %6.0f MB/s\n", catCpu, catWall, size / 1e6 / catWall);
  std::printf("  cpu ratio (supervisor/cat): %.1fx\n", supCpu / catCpu);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "getstate") return GetState(argv[2], std::stoi(argv[3]));
  if (argc == 4 && std::string(argv[1]) == "supervise") return Supervise(argv[2], std::stoi(argv[3]));
  std::fprintf(stderr, "usage: bench_state getstate <dir> <calls> | supervise <dir> <MB>\n");
  return 2;
}
