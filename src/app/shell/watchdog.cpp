#include "app/shell/watchdog.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace dovrel::shell {

namespace {

// A click answered within this kept nobody waiting.
constexpr Micros kMoment = std::chrono::milliseconds(500);
// The span over which the moments are counted, in limits, and the share of them that may have
// waited longer than kMoment: more than four fifths is a window kept waiting, not a slow page.
constexpr int kJudgedLimits = 6;
constexpr int kWaitedParts = 4, kOfParts = 5;
// Off screen: the web process's CPU time is read every limit / kReadsPerLimit, and a page that
// used more than 1 / kCoreParts of a core over the last limit is ended, and so is one that used
// more than 1 / kRestParts of a core over the last kJudgedLimits limits: a web process at rest
// uses a small part of that, and a page that keeps a steady fifth of a core would otherwise go
// on costing it for as long as the window stays closed.
constexpr int kReadsPerLimit = 2;
constexpr int kCoreParts = 4;
constexpr int kRestParts = 20;

long long Seconds(Micros span) { return std::chrono::duration_cast<std::chrono::seconds>(span).count(); }

// What WebKit names its web processes (a process's name is cut to 15 bytes).
constexpr std::string_view kWebProcessName = "WebKitWebProc";

// A process's line in the system's accounting, as far as the watch needs it.
struct ProcessStat {
  bool webProcess = false;  // named as WebKit names its web processes
  int parent = 0;
  unsigned long long cpuTicks = 0;    // user and system time, in clock ticks
  unsigned long long startTicks = 0;  // when it started, in clock ticks after boot
};

std::optional<ProcessStat> ReadProcessStat(int pid) {
  const std::string path = fmt::format("/proc/{}/stat", pid);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[1024];
  const ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return std::nullopt;
  buf[n] = 0;
  // "pid (name) state ppid …": the name may hold anything, so the fields start after its last ")".
  const char* lp = std::strchr(buf, '(');
  const char* rp = std::strrchr(buf, ')');
  if (!lp || !rp || rp < lp) return std::nullopt;
  ProcessStat stat;
  stat.webProcess = std::string_view(lp + 1, static_cast<size_t>(rp - lp - 1)).starts_with(kWebProcessName);
  unsigned long long user = 0, kernel = 0;
  if (std::sscanf(rp + 1, " %*c %d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu %*d %*d %*d %*d %*d %*d %llu",
                  &stat.parent, &user, &kernel, &stat.startTicks) != 4) {
    return std::nullopt;
  }
  stat.cpuTicks = user + kernel;
  return stat;
}

}  // namespace

Watchdog::Watchdog(Micros limit) : limit_(limit) {}

Watchdog::Watch Watchdog::watch() const {
  if (asking_) return Watch::kAsking;
  if (weighing_) return Watch::kWeighing;
  return Watch::kNone;
}

bool Watchdog::Host(bool on) {
  hosting_ = on;
  return follow();
}

bool Watchdog::Show(bool onScreen) {
  onScreen_ = onScreen;
  return follow();
}

bool Watchdog::NewProcess() {
  processRuns_ = false;
  return Host(false);
}

bool Watchdog::follow() {
  const bool ask = hosting_ && onScreen_;
  const bool weigh = hosting_ && !onScreen_;
  if (ask == asking_ && weigh == weighing_) return false;
  stopAsking();
  weighing_ = weigh;
  readings_.clear();
  asking_ = ask;
  return true;
}

// No question is out and none will be asked; the moments counted so far are forgotten, and an
// answer still on its way belongs to no question any more.
void Watchdog::stopAsking() {
  asking_ = false;
  questionAt_.reset();
  webKitWaits_.reset();
  counting_.reset();
  unanswered_.clear();
  moments_.clear();
  ++question_;
}

Watchdog::Step Watchdog::Tick(Micros now) {
  Step step;
  if (!asking_) return step;
  if (!questionAt_) {
    questionAt_ = now;
    ++probesSent_;
    step.ask = question_;
  }
  // A process still starting on a busy machine is slow, not hung, until it has shown that it
  // runs: only then do moments count.
  if (processRuns_) {
    if (!counting_) counting_ = now;
    unanswered_.push_back(now);
  }
  step.end = judge(now);
  return step;
}

std::optional<PageEnding> Watchdog::Answered(unsigned question, bool gotValue, Micros now) {
  if (!asking_ || question != question_) return std::nullopt;
  // The wait this answer ends is judged before it is forgotten: the moments are drawn about a
  // second apart, or later on a window whose main loop was held up, and an answer that comes
  // between two of them after the limit came too late all the same.
  if (const auto since = waitingSince(); since && now - *since >= limit_) return waitedTheLimit();
  for (Micros at : unanswered_) moments_.emplace_back(at, now - at);
  unanswered_.clear();
  questionAt_.reset();
  webKitWaits_.reset();
  // An error ends the question too, but only a value shows that the process runs.
  processRuns_ = processRuns_ || gotValue;
  return judge(now);
}

// WebKit's own pings went unanswered for a while: the window waits from now at the latest,
// even for a process that has not shown yet that it runs.
std::optional<PageEnding> Watchdog::WebKitResponsive(bool responsive, Micros now) {
  if (asking_ && !webKitWaits_ && !responsive) webKitWaits_ = now;
  return judge(now);
}

// Since when the window waits for the process now; none: it does not, or the process has not
// shown yet that it runs.
std::optional<Micros> Watchdog::waitingSince() const {
  std::optional<Micros> since = processRuns_ ? questionAt_ : std::nullopt;
  if (webKitWaits_ && (!since || *webKitWaits_ < *since)) since = webKitWaits_;
  return since;
}

// Ends the page once it kept the window waiting for the limit without a break, or most of the
// moments of the judged span.
std::optional<PageEnding> Watchdog::judge(Micros now) {
  if (!asking_) return std::nullopt;
  if (const auto since = waitingSince(); since && now - *since >= limit_) return waitedTheLimit();
  const Micros span = kJudgedLimits * limit_;
  if (!counting_ || now - *counting_ < span) return std::nullopt;
  while (!moments_.empty() && moments_.front().first < now - span) moments_.pop_front();
  // A moment still waiting counts once it waited longer than kMoment; until then it is not
  // known yet either way.
  size_t all = moments_.size(), waited = 0;
  for (const auto& [at, waits] : moments_) waited += waits > kMoment;
  for (Micros at : unanswered_) {
    if (now - at > kMoment) ++all, ++waited;
  }
  if (all > 0 && waited * kOfParts > all * kWaitedParts) {
    return PageEnding{PageEnding::Rule::kWaitedMostOfTheSpan,
                      fmt::format("最近 {} 秒裡超過五分之四的時間讓視窗等著", Seconds(span))};
  }
  return std::nullopt;
}

PageEnding Watchdog::waitedTheLimit() const {
  return PageEnding{PageEnding::Rule::kWaitedTheLimit, fmt::format("讓視窗等了 {} 秒沒有回應", Seconds(limit_))};
}

Micros Watchdog::ReadEvery() const { return limit_ / kReadsPerLimit; }

// Ends the page once its process used more than its share of a core over the last limit, or
// more than its share at rest over the span judged, each measured from the latest reading at
// least that old.
std::optional<PageEnding> Watchdog::Weigh(Micros now, Micros cpuUsed) {
  if (!weighing_) return std::nullopt;
  ++cpuReadings_;
  readings_.emplace_back(now, cpuUsed);
  const Micros span = kJudgedLimits * limit_;
  while (readings_.size() > 1 && now - readings_[1].first >= span) readings_.pop_front();
  // Whether the process used more than 1 / parts of a core since the latest reading at least
  // `over` old (none that old: not yet judged).
  auto usedMoreThan = [&](Micros over, int parts) {
    for (auto it = readings_.rbegin(); it != readings_.rend(); ++it) {
      if (now - it->first >= over) return (cpuUsed - it->second) * parts > now - it->first;
    }
    return false;
  };
  if (usedMoreThan(limit_, kCoreParts)) {
    return PageEnding{PageEnding::Rule::kBusyOverTheLimit,
                      fmt::format("在視窗縮到最小或關起來時 {} 秒裡仍用掉超過四分之一個處理器核心", Seconds(limit_))};
  }
  if (usedMoreThan(span, kRestParts)) {
    return PageEnding{PageEnding::Rule::kBusyOverTheSpan,
                      fmt::format("在視窗縮到最小或關起來時 {} 秒裡平均用掉超過二十分之一個處理器核心", Seconds(span))};
  }
  return std::nullopt;
}

void WebProcessClock::Find() {
  found_.clear();
  const int self = getpid();
  DIR* proc = opendir("/proc");
  if (!proc) return;
  while (const dirent* e = readdir(proc)) {
    if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
    const int pid = std::atoi(e->d_name);
    if (const auto stat = ReadProcessStat(pid); stat && stat->webProcess && stat->parent == self) {
      found_.push_back({pid, stat->startTicks});
    }
  }
  closedir(proc);
}

std::optional<Micros> WebProcessClock::Read() {
  static const long ticksPerSecond = sysconf(_SC_CLK_TCK);
  const int self = getpid();
  unsigned long long ticks = 0;
  std::erase_if(found_, [&](const Process& p) {
    const auto stat = ReadProcessStat(p.pid);
    if (!stat || !stat->webProcess || stat->parent != self || stat->startTicks != p.start) return true;
    ticks += stat->cpuTicks;
    return false;
  });
  if (found_.empty() || ticksPerSecond <= 0) return std::nullopt;
  return Micros(static_cast<long long>(ticks) * 1000000 / ticksPerSecond);
}

std::vector<int> WebProcessClock::Found() const {
  std::vector<int> pids;
  for (const Process& p : found_) pids.push_back(p.pid);
  return pids;
}

}  // namespace dovrel::shell
