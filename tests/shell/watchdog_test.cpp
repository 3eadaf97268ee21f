// The watch over a hosted app's page, fed readings on a clock of the test's own: where each
// of its rules draws the line, for a limit of 10 s (so a span of 60 s), and when it ends a
// page that crosses it. Nothing here waits or reads the real clock. And the reading of the
// web process's CPU time, from processes of the test's own that name themselves as WebKit's.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/watchdog.h"

namespace dovrel::shelltest {
namespace {

using namespace std::chrono_literals;
using shell::Micros;
using shell::PageEnding;
using shell::Watchdog;
using Rule = PageEnding::Rule;

constexpr Micros kLimit = 10s;

// What a story of the watch came to: the rule that ended the page and when, or nothing.
struct Outcome {
  std::optional<Rule> rule;
  Micros at{0};
};

std::string Describe(const Outcome& o) {
  if (!o.rule) return "left alone";
  const char* names[] = {"waited the limit", "waited most of the span", "busy over the limit", "busy over the span"};
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(o.at).count();
  return std::string(names[static_cast<int>(*o.rule)]) + " at " + std::to_string(ms) + " ms";
}

// The window on screen with an app's page shown, driven as the window drives it: a question
// goes out at a moment drawn when none is out, and comes back when the page lets it.
class OnScreen {
 public:
  explicit OnScreen(bool processRuns = true) {
    if (processRuns) dog.ProcessRuns();
    dog.Show(true);
    EXPECT_TRUE(dog.Host(true));
    EXPECT_EQ(dog.watch(), Watchdog::Watch::kAsking);
  }
  void Tick(Micros now) {
    const Watchdog::Step step = dog.Tick(now);
    if (step.ask) out = step.ask;
    Note(step.end, now);
  }
  // The page answers the question out, if one is.
  void Answer(Micros now, bool value = true) {
    if (!out) return;
    const unsigned q = *out;
    out.reset();
    Note(dog.Answered(q, value, now), now);
  }
  void WebKitFindsItUnresponsive(Micros now) { Note(dog.WebKitResponsive(false, now), now); }
  bool Ended() const { return outcome.rule.has_value(); }

  Watchdog dog{kLimit};
  std::optional<unsigned> out;
  Outcome outcome;

 private:
  void Note(const std::optional<PageEnding>& end, Micros now) {
    if (end && !outcome.rule) outcome = {end->rule, now};
  }
};

// On screen, a page frozen for the spans given and free between them: a question asked while
// it is free is answered at once, one asked while it is frozen when the freeze ends. The
// moments are drawn every tickEvery (about a second in the window, but a window whose own main
// loop is held up draws them late). The page is hung once one question waited the limit,
// whenever the watch learns of it: at a moment drawn, or at the answer that came too late.
// An instant that never comes.
constexpr Micros kEver = Micros::max();

struct Frozen {
  Micros from, until;
};

struct Freeze {
  const char* name;
  bool processRuns;  // the process already showed that it runs
  std::vector<Frozen> frozen;
  Micros tickEvery;
  std::optional<Micros> webKitWaits = {};  // when WebKit's own ping found the process unresponsive
  bool errors = false;                     // every answer is an error, not a value
  Outcome want = {};
};

TEST(Watchdog, AQuestionUnansweredForTheLimitEndsThePage) {
  const Freeze cases[] = {
      {"answers within the limit", true, {{0s, 9900ms}}, 1s},
      {"never answers", true, {{0s, kEver}}, 1s, {}, false, {Rule::kWaitedTheLimit, 10s}},
      {"never answers, moments drawn far apart", true, {{0s, kEver}}, 1500ms, {}, false, {Rule::kWaitedTheLimit, 10500ms}},
      // The answer comes between two moments: it waited the limit all the same.
      {"answers at the limit, between two moments", true, {{0s, 10s}}, 1500ms, {}, false, {Rule::kWaitedTheLimit, 10s}},
      {"answers after twice the limit, the window's moments held up", true, {{0s, 20s}}, 25s, {}, false,
       {Rule::kWaitedTheLimit, 20s}},
      {"frozen again later", true, {{0s, 9s}, {30s, kEver}}, 1s, {}, false, {Rule::kWaitedTheLimit, 40s}},
      // WebKit's own word, coming later, does not put off the question's wait.
      {"never answers, WebKit finds it unresponsive later", true, {{0s, kEver}}, 1s, 3s, false, {Rule::kWaitedTheLimit, 10s}},
      // A process still starting on a busy machine is slow until it has answered once with a
      // value, however long that takes, and only its later moments count.
      {"still starting, answers after twice the limit", false, {{0s, 20s}}, 1s},
      {"still starting for most of a span", false, {{0s, 55s}}, 1s},
      {"still starting, never answers", false, {{0s, kEver}}, 1s},
      {"still starting, answers only with errors", false, {{0s, 2s}, {5s, kEver}}, 1s, {}, true},
      {"started, then frozen", false, {{0s, 2s}, {5s, kEver}}, 1s, {}, false, {Rule::kWaitedTheLimit, 15s}},
      // WebKit's own word counts even for a process that never answered.
      {"still starting, WebKit finds it unresponsive", false, {{0s, kEver}}, 1s, 3s, false, {Rule::kWaitedTheLimit, 13s}},
  };
  for (const Freeze& c : cases) {
    SCOPED_TRACE(c.name);
    OnScreen s(c.processRuns);
    const Micros runFor = 120s;
    Micros nextTick{0};
    Micros answerDue = kEver;
    Micros webKit = c.webKitWaits.value_or(kEver);
    // Events in the order of their time; at one time WebKit's word first, then the answer,
    // then the moment: the order that gives the page the benefit of the doubt.
    while (!s.Ended()) {
      const Micros now = std::min({nextTick, answerDue, webKit});
      if (now > runFor) break;
      if (webKit == now) {
        s.WebKitFindsItUnresponsive(now);
        webKit = kEver;
      } else if (answerDue == now) {
        answerDue = kEver;
        s.Answer(now, !c.errors);
      } else {
        const bool asked = !s.out;
        s.Tick(now);
        if (asked && s.out) {
          answerDue = now;
          for (const Frozen& f : c.frozen) {
            if (f.from <= now && now < f.until) answerDue = f.until;
          }
        }
        nextTick += c.tickEvery;
      }
    }
    EXPECT_EQ(Describe(s.outcome), Describe(c.want));
  }
}

// On screen, a moment drawn every second and its question answered before the next one: of
// every `of` moments in a row the first `waited` wait `waits`, the others a tenth of a second
// (every wait shorter than a second, so no question is ever out at the next moment, and far
// below the limit). Once a span of 60 s has passed, a page that kept more than four fifths of
// the span's moments waiting longer than half a second is hung; one that kept four fifths of
// them waiting, or any share waiting exactly half a second, is slow.
TEST(Watchdog, MostOfTheMomentsOfTheSpanWaitingEndsThePage) {
  struct Case {
    const char* name;
    int waited, of;
    Micros waits;
    Outcome want;
  };
  const Case cases[] = {
      {"never waits", 0, 1, 900ms, {}},
      {"three moments in five wait", 3, 5, 900ms, {}},
      {"four moments in five wait", 4, 5, 900ms, {}},
      {"forty-nine moments in sixty wait", 49, 60, 900ms, {Rule::kWaitedMostOfTheSpan, 60s}},
      {"nine moments in ten wait", 9, 10, 900ms, {Rule::kWaitedMostOfTheSpan, 60s}},
      {"every moment waits", 1, 1, 900ms, {Rule::kWaitedMostOfTheSpan, 60s}},
      {"every moment waits exactly half a second", 1, 1, 500ms, {}},
      {"every moment waits just over half a second", 1, 1, 500001us, {Rule::kWaitedMostOfTheSpan, 60s}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OnScreen s;
    for (int i = 0; i <= 120 && !s.Ended(); ++i) {
      const Micros at = Micros(i * 1s);
      s.Tick(at);
      if (!s.Ended()) s.Answer(at + (i % c.of < c.waited ? c.waits : 100ms));
    }
    EXPECT_EQ(Describe(s.outcome), Describe(c.want));
  }
}

// Off screen, the process's CPU time read every half limit from the moment the window hid, for
// a process using a steady share (num / den) of a core. More than a quarter of a core over the
// last limit ends it at the first reading a limit after hiding; more than a twentieth over the
// last span ends it a span after hiding; a share at either line is not more than it.
TEST(Watchdog, AHiddenPageUsingMoreThanItsShareOfACoreIsEnded) {
  struct Case {
    const char* name;
    long long num, den;
    Outcome want;
  };
  const Case cases[] = {
      {"at rest: a hundredth of a core", 1, 100, {}},
      {"three fifths of a twentieth", 3, 100, {}},
      {"four fifths of a twentieth", 4, 100, {}},
      {"a twentieth", 1, 20, {}},
      {"six fifths of a twentieth", 6, 100, {Rule::kBusyOverTheSpan, 60s}},
      {"three fifths of a quarter", 3, 20, {Rule::kBusyOverTheSpan, 60s}},
      {"four fifths of a quarter", 4, 20, {Rule::kBusyOverTheSpan, 60s}},
      {"a quarter", 1, 4, {Rule::kBusyOverTheSpan, 60s}},
      {"six fifths of a quarter", 6, 20, {Rule::kBusyOverTheLimit, 10s}},
      {"a whole core", 1, 1, {Rule::kBusyOverTheLimit, 10s}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Watchdog dog(kLimit);
    dog.ProcessRuns();
    dog.Host(true);
    ASSERT_EQ(dog.watch(), Watchdog::Watch::kWeighing);
    ASSERT_EQ(dog.ReadEvery(), 5s);
    // What the process used before the window hid is not held against it.
    const Micros before = 1000s;
    Outcome got;
    for (Micros now{0}; now <= 180s && !got.rule; now += dog.ReadEvery()) {
      if (auto end = dog.Weigh(now, before + now * c.num / c.den)) got = {end->rule, now};
    }
    EXPECT_EQ(Describe(got), Describe(c.want));
  }
}

// Going off screen or coming back starts that side's watch afresh: a wait begun before the
// window hid, an answer to a question asked then, moments counted then, and readings taken
// while it was hidden before count for nothing. A new process hosts nothing until the page
// says so again, and is still starting then.
TEST(Watchdog, EachSideOfTheWindowWatchesAfresh) {
  {
    SCOPED_TRACE("a question out when the window hid");
    OnScreen s;
    s.Tick(0s);
    ASSERT_TRUE(s.out.has_value());
    const unsigned early = *s.out;
    s.Tick(8s);
    EXPECT_TRUE(s.dog.Show(false));
    EXPECT_EQ(s.dog.watch(), Watchdog::Watch::kWeighing);
    EXPECT_TRUE(s.dog.Show(true));
    EXPECT_EQ(s.dog.watch(), Watchdog::Watch::kAsking);
    s.out.reset();
    s.Tick(9s);
    ASSERT_TRUE(s.out.has_value());
    // The question of the first watch is answered late: it is no answer to this one.
    EXPECT_FALSE(s.dog.Answered(early, true, 12s).has_value());
    for (Micros now = 10s; now < 19s; now += 1s) s.Tick(now);
    EXPECT_FALSE(s.Ended()) << Describe(s.outcome);
    s.Tick(19s);
    EXPECT_EQ(Describe(s.outcome), Describe({Rule::kWaitedTheLimit, 19s}));
  }
  {
    SCOPED_TRACE("nearly a span of moments that waited when the window hid");
    OnScreen s;
    for (Micros now = 0s; now < 50s; now += 1s) {
      s.Tick(now);
      s.Answer(now + 900ms);
    }
    EXPECT_TRUE(s.dog.Show(false));
    EXPECT_TRUE(s.dog.Show(true));
    for (Micros now = 51s; now <= 120s && !s.Ended(); now += 1s) {
      s.Tick(now);
      s.Answer(now + 900ms);
    }
    EXPECT_EQ(Describe(s.outcome), Describe({Rule::kWaitedMostOfTheSpan, 111s}));
  }
  {
    SCOPED_TRACE("hidden twice");
    Watchdog dog(kLimit);
    dog.ProcessRuns();
    EXPECT_TRUE(dog.Host(true));
    EXPECT_FALSE(dog.Weigh(0s, 100s).has_value());
    EXPECT_TRUE(dog.Show(true));
    // 12 s of CPU time since the reading of the first time it hid would be more than a
    // quarter of a core over the limit, but this watch has read nothing before.
    EXPECT_TRUE(dog.Show(false));
    EXPECT_FALSE(dog.Weigh(12s, 112s).has_value());
    EXPECT_FALSE(dog.Weigh(17s, 113s).has_value());
    EXPECT_EQ(dog.CpuReadings(), 3);
  }
  {
    SCOPED_TRACE("a new process");
    OnScreen s;
    EXPECT_TRUE(s.dog.NewProcess());
    EXPECT_EQ(s.dog.watch(), Watchdog::Watch::kNone);
    for (Micros now = 0s; now <= 30s; now += 1s) s.Tick(now);
    EXPECT_FALSE(s.out.has_value());
    EXPECT_TRUE(s.dog.Host(true));
    for (Micros now = 30s; now <= 60s; now += 1s) s.Tick(now);
    EXPECT_TRUE(s.out.has_value());
    EXPECT_FALSE(s.Ended()) << Describe(s.outcome);
  }
}

// A process that names itself `name`, uses `cpu` of processor time, writes its number to
// `told` and waits to be ended. Made by this process, or (grandchild) by a child of it that
// waits too. Returns the child's number.
pid_t Burner(const char* name, Micros cpu, int told, bool grandchild = false) {
  const pid_t child = fork();
  if (child != 0) return child;
  // Only calls that are safe after a fork of a process with threads.
  if (grandchild && fork() != 0) {
    prctl(PR_SET_NAME, "Helper");
    for (;;) pause();
  }
  prctl(PR_SET_NAME, name);
  timespec used{};
  do {
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
  } while (used.tv_sec * 1000000LL + used.tv_nsec / 1000 < cpu.count());
  const pid_t self = getpid();
  if (write(told, &self, sizeof self) != sizeof self) _exit(1);
  for (;;) pause();
}

// The clock reads the web processes it found when asked to look, and those alone: not a
// grandchild or a child of another name, and not a web process started after it looked.
TEST(WebProcessClock, ReadsTheWebProcessesItFoundAlone) {
  int told[2];
  ASSERT_EQ(pipe(told), 0);
  constexpr Micros kBurn = 300ms;
  std::vector<pid_t> started;
  auto await = [&] {
    pid_t pid = 0;
    EXPECT_EQ(read(told[0], &pid, sizeof pid), static_cast<ssize_t>(sizeof pid));
    return pid;
  };
  started.push_back(Burner("WebKitWebProcess", kBurn, told[1]));
  const pid_t web = await();
  started.push_back(Burner("OtherProcess", kBurn, told[1]));
  const pid_t other = await();
  started.push_back(Burner("WebKitWebProcess", kBurn, told[1], true));
  const pid_t grandchild = await();
  started.push_back(grandchild);

  shell::WebProcessClock clock;
  clock.Find();
  auto found = clock.Found();
  EXPECT_NE(std::find(found.begin(), found.end(), web), found.end());
  for (pid_t p : {other, grandchild, started[2]}) EXPECT_EQ(std::find(found.begin(), found.end(), p), found.end()) << p;
  const auto before = clock.Read();
  ASSERT_TRUE(before.has_value());
  // The system counts in ticks, each process's time a little short or long of its own count.
  EXPECT_GE(*before, kBurn / 2);

  started.push_back(Burner("WebKitWebProcess", kBurn, told[1]));
  const pid_t later = await();
  const auto after = clock.Read();
  ASSERT_TRUE(after.has_value());
  EXPECT_LT(*after - *before, kBurn / 2) << "a web process started after the look counted";
  EXPECT_EQ(clock.Found(), found);

  // Once the process found is gone, the readings no longer follow it; a new look finds the
  // one there now.
  kill(web, SIGKILL);
  waitpid(web, nullptr, 0);
  clock.Read();
  found = clock.Found();
  EXPECT_EQ(std::find(found.begin(), found.end(), web), found.end());
  clock.Find();
  found = clock.Found();
  EXPECT_NE(std::find(found.begin(), found.end(), later), found.end());

  for (pid_t p : started) {
    if (p == web) continue;
    kill(p, SIGKILL);
    waitpid(p, nullptr, 0);
  }
  close(told[0]);
  close(told[1]);
}

}  // namespace
}  // namespace dovrel::shelltest
