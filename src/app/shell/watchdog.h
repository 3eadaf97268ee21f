// The watch over a hosted app's page: whether the page the window shows is hung, or costs the
// machine while nobody looks, judged from readings the window feeds it (the answers of the web
// process to questions, WebKit's own word that the process is unresponsive, the process's CPU
// time, the window's visibility, and the monotonic clock). It touches no window, process or
// timer itself, so every rule below is decided the same whatever drives it; the window
// (`src/app/shell/window.cpp`) drives it and carries out what it decides.
//
// Only an app's page can loop: our own page never does, so a stall there is the machine's and
// is sat out, with whatever the user typed still in the page. While an app's page shows, the
// watch runs by the rule below (figures for the default limit L of 10 s), and a page found
// hung is ended: the web process is ended, our page loaded anew at the apps view, which says
// which app was ended and why, and app.log keeps a line saying why.
// - On screen, the window asks the page a question at moments drawn at random, about once a
//   second; each moment tells how long a click made then would have waited. A page is hung
//   when one question waits L without an answer (a page that never yields; an answer that
//   comes L or more after its question is too late, whenever the window learns of it), or
//   when over the last 6 L (a minute) more than four fifths of the moments had to wait longer
//   than half a second (a page that yields only for a moment between long runs). A page that
//   answers within a few seconds and leaves the window free more than a fifth of the time is
//   slow, not hung, and is left alone however long it works: one busy for 9 s now and then,
//   one busy in bursts of a second or two most of the time, one working on and on in slices
//   of a third of a second. A process still starting on a busy machine is slow too, until it
//   has answered once.
// - Hidden or minimised, nobody waits and the page is asked nothing, but what it costs is
//   still read: the web process's own CPU time, from the system's accounting, every L/2.
//   A page that used more than a quarter of a core over the last L is ended (an endless loop
//   within about 1.5 L), and so is one that used more than a twentieth of a core over the
//   last 6 L (a page busy a fifth of every second within about 6.5 L), so a window closed to
//   the status area costs what an idle one does whatever the app's page does; the ordinary
//   work of a web process at rest is a small fraction of that.
// Coming back on screen or going off it starts that side's watch afresh.
#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace dovrel::shell {

// Instants on a monotonic clock, and spans of time or of CPU time.
using Micros = std::chrono::microseconds;

// Why the watch ended a page.
struct PageEnding {
  enum class Rule {
    kWaitedTheLimit,       // on screen: one question went unanswered for the limit
    kWaitedMostOfTheSpan,  // on screen: more than four fifths of the span's moments waited
    kBusyOverTheLimit,     // off screen: more than a quarter of a core over the last limit
    kBusyOverTheSpan,      // off screen: more than a twentieth of a core over the span
  };
  Rule rule;
  std::string why;  // for app.log, said after the app's name: what the page did

  // Whether the page used the processor while the window was hidden, rather than stopped
  // answering: the two things the user is told.
  bool WhileHidden() const { return rule == Rule::kBusyOverTheLimit || rule == Rule::kBusyOverTheSpan; }
};

class Watchdog {
 public:
  // The watch that runs: none, questions to the page (on screen), or readings of what its
  // process costs (off screen).
  enum class Watch { kNone, kAsking, kWeighing };

  // limit: L in the rule above.
  explicit Watchdog(Micros limit);

  Micros Limit() const { return limit_; }
  Watch watch() const;

  // What the window learnt. Each returns whether the watch changed: the window then stops the
  // old watch's timer and starts the new one's, and (asking) passes WebKit's word and calls
  // Tick() at once and at every moment drawn, or (weighing) calls Weigh() at once and every
  // ReadEvery().
  // The page shows an app's page in its inner frame, or no longer does.
  bool Host(bool on);
  // The window is shown and not minimised, or not.
  bool Show(bool onScreen);
  // The web process died or was ended, and a new one takes its place: it hosts nothing and
  // has not shown yet that it runs.
  bool NewProcess();
  // The page finished loading, so its process runs.
  void ProcessRuns() { processRuns_ = true; }

  // On screen. A moment drawn: a question goes out unless one is out already (ask: its number),
  // and a click made now waits for the same answer.
  struct Step {
    std::optional<unsigned> ask;
    std::optional<PageEnding> end;
  };
  Step Tick(Micros now);
  // The answer to question number `question` came (gotValue: with a value, not an error, so
  // the process runs). An answer to a question asked before the watch last changed counts for
  // nothing.
  std::optional<PageEnding> Answered(unsigned question, bool gotValue, Micros now);
  // Whether WebKit finds the process responsive now (its own pings, on a key press).
  std::optional<PageEnding> WebKitResponsive(bool responsive, Micros now);

  // Off screen: how often the process's CPU time is read, and one reading (all the CPU time it
  // used so far).
  Micros ReadEvery() const;
  std::optional<PageEnding> Weigh(Micros now, Micros cpuUsed);

  // Questions asked so far; readings of the CPU time taken so far.
  int ProbesSent() const { return probesSent_; }
  int CpuReadings() const { return cpuReadings_; }

 private:
  // Changes the watch to what hosting and onScreen call for; whether it changed.
  bool follow();
  void stopAsking();
  std::optional<Micros> waitingSince() const;
  std::optional<PageEnding> judge(Micros now);
  PageEnding waitedTheLimit() const;

  Micros limit_;
  bool hosting_ = false;
  bool onScreen_ = false;
  bool processRuns_ = false;  // the present process answered, or finished loading the page
  // On screen.
  bool asking_ = false;
  std::optional<Micros> questionAt_;  // when the unanswered question went out
  unsigned question_ = 0;             // which question an answer belongs to
  int probesSent_ = 0;
  std::optional<Micros> webKitWaits_;  // since when WebKit finds the process unresponsive
  std::optional<Micros> counting_;     // since when moments count
  std::vector<Micros> unanswered_;                 // moments waiting for the question's answer
  std::deque<std::pair<Micros, Micros>> moments_;  // moments of the judged span, and how long each waited
  // Off screen.
  bool weighing_ = false;
  std::deque<std::pair<Micros, Micros>> readings_;  // when, and the CPU time used by then
  int cpuReadings_ = 0;
};

// The CPU time of the web processes that serve the window's page (one, as a rule: the app has
// one window), from the system's accounting. WebKit starts them as our own children; they are
// found when a watch off screen begins, the one time anything looks at the machine's other
// processes, and each reading then reads those processes alone, each only while it is still
// the very process found (the same number, parent and start), so a web process started later,
// or a number taken again by another process, never counts.
class WebProcessClock {
 public:
  // Looks for the web processes among our children now.
  void Find();
  // The CPU time they have used so far; none when none found is still there.
  std::optional<Micros> Read();
  // The numbers of the processes the readings follow.
  std::vector<int> Found() const;

 private:
  struct Process {
    int pid;
    unsigned long long start;  // when it started, in clock ticks after boot
  };
  std::vector<Process> found_;
};

}  // namespace dovrel::shell
