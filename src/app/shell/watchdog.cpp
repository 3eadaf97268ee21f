#include "app/shell/watchdog.h"

#include <fmt/format.h>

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
                      fmt::format("在視窗關著時 {} 秒裡仍用掉超過四分之一個處理器核心", Seconds(limit_))};
  }
  if (usedMoreThan(span, kRestParts)) {
    return PageEnding{PageEnding::Rule::kBusyOverTheSpan,
                      fmt::format("在視窗關著時 {} 秒裡平均用掉超過二十分之一個處理器核心", Seconds(span))};
  }
  return std::nullopt;
}

}  // namespace dovrel::shell
