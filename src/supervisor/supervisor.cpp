#include "supervisor/supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <optional>

#include "base/fs.h"
#include "base/path.h"
#include "base/utf8.h"
#include "supervisor/process_tree.h"
#include "supervisor/round_stream.h"

namespace dovrel::supervisor {

namespace {

constexpr size_t kStderrLineMax = 64 * 1024;
// The child's output is read in large pieces from a pipe made as large, so a busy child
// costs few wake-ups and few log writes (each of which opens and closes the log).
constexpr size_t kReadChunk = 256 * 1024;
// Once the child is gone and whatever it left holding its pipes has been killed, their ends
// come at once; this bound only matters for a holder we could not kill.
constexpr auto kDrainGrace = std::chrono::seconds(2);

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The platform's words for how a child ended.
std::string WaitText(int st) {
  if (WIFEXITED(st)) return "exit status " + std::to_string(WEXITSTATUS(st));
  if (WIFSIGNALED(st)) {
    const char* name = strsignal(WTERMSIG(st));
    return "signal: " + (name ? Lower(name) : std::to_string(WTERMSIG(st)));
  }
  return "wait status " + std::to_string(st);
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A line cut to the limit ends on a whole code point (a line of stray continuation bytes
// still keeps its first 64 KiB, less at most three).
std::string_view CutLine(std::string_view line) {
  if (line.size() <= kStderrLineMax) return line;
  size_t n = kStderrLineMax;
  for (int k = 0; k < 3 && (static_cast<unsigned char>(line[n]) & 0xC0) == 0x80; ++k) --n;
  return line.substr(0, n);
}

// Milliseconds left until the deadline for poll; -1 (wait) without one.
int PollTimeout(const std::optional<std::chrono::steady_clock::time_point>& deadline) {
  if (!deadline) return -1;
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<int64_t>(left.count(), 0));
}

}  // namespace

std::string defaultLogPath() {
  const std::string home = fs::HomeDir();
  if (home.empty()) return "";
  return path::Join(home, ".dovrel-rag", "collector.log");
}

// One Start's run: Stop cancels it, which kills the child with all it started and ends
// the wait.
struct Supervisor::Run {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  pid_t pid = 0;  // the running child, not yet reaped; 0 when none

  void Cancel() {
    std::lock_guard lock(mu);
    cancelled = true;
    if (pid > 0) KillTree(pid);
    cv.notify_all();
  }
  bool Cancelled() {
    std::lock_guard lock(mu);
    return cancelled;
  }
};

struct Supervisor::Exit {
  bool clean = false;
  std::string text;         // the failure in the platform's words
  std::string stderrLine;   // the last standard-error line of this run
};

std::unique_ptr<Supervisor> Supervisor::New(std::string binPath, std::string configPath) {
  return std::make_unique<Supervisor>(std::move(binPath), std::move(configPath));
}

Supervisor::Supervisor(std::string binPath, std::string configPath)
    : BinPath(std::move(binPath)), ConfigPath(std::move(configPath)) {}

Supervisor::~Supervisor() { Stop(); }

void Supervisor::Start() {
  std::lock_guard control(controlMu_);
  std::lock_guard lock(mu_);
  if (running_) return;
  running_ = true;
  run_ = std::make_shared<Run>();
  loop_ = std::thread([this, run = run_] { Loop(run); });
}

void Supervisor::Stop() {
  // Held to the end: a second Stop returns only once the child is gone, and a Start waits
  // until this run has ended, so the final "stopped" never lands on a newer run.
  std::lock_guard control(controlMu_);
  std::shared_ptr<Run> run;
  std::thread loop;
  {
    std::lock_guard lock(mu_);
    if (!running_) return;
    running_ = false;
    run = std::move(run_);
    loop = std::move(loop_);
  }
  run->Cancel();
  if (loop.joinable()) loop.join();
  setState([](supervisor::Status& s) { s.State = kStopped; });
}

supervisor::Status Supervisor::Status() const {
  std::lock_guard lock(mu_);
  return published();
}

void Supervisor::SetOnChange(std::function<void(const supervisor::Status&)> fn) {
  std::lock_guard lock(mu_);
  onChange_ = std::move(fn);
}

timeutil::TimePoint Supervisor::now() const { return nowFn ? nowFn() : timeutil::SystemNow(); }

std::chrono::steady_clock::time_point Supervisor::steadyNow() const {
  return steadyNowFn ? steadyNowFn() : std::chrono::steady_clock::now();
}

bool Supervisor::runsSteadily() const { return startedAt_ && steadyNow() - *startedAt_ >= kSteadyRun; }

// Nothing marks the moment a child has been up long enough, so every copy handed out says
// whether it has by then.
supervisor::Status Supervisor::published() const {
  supervisor::Status copy = status_;
  if (runsSteadily()) copy.ExitsInARow = 0;
  return copy;
}

void Supervisor::setState(const std::function<void(supervisor::Status&)>& change) {
  supervisor::Status copy;
  std::function<void(const supervisor::Status&)> cb;
  {
    std::lock_guard lock(mu_);
    const std::string before = status_.State;
    change(status_);
    if (status_.State != before) status_.Since = now();
    copy = published();
    cb = onChange_;
  }
  if (cb) cb(copy);
}

rotatingLog& Supervisor::logWriter() {
  std::lock_guard lock(mu_);
  if (!logw_) {
    logw_ = std::make_unique<rotatingLog>(LogPath.empty() ? defaultLogPath() : LogPath,
                                          LogMaxBytes);
  }
  return *logw_;
}

std::chrono::nanoseconds Supervisor::backoff() const {
  return Backoff > std::chrono::nanoseconds::zero() ? Backoff
                                                    : std::chrono::nanoseconds(kDefaultBackoff);
}

void Supervisor::Loop(const std::shared_ptr<Run>& run) {
  const auto pause = backoff();
  for (;;) {
    if (run->Cancelled()) return;
    setState([&](supervisor::Status& s) {
      s.State = kStarting;
      startedAt_ = steadyNow();
    });
    Exit exit = RunOnce(run);
    if (run->Cancelled()) {
      // Stopped, not ended: no exit to count, but a child that ran steadily until then has
      // shown that the failures before it are over.
      setState([&](supervisor::Status& s) {
        s.State = kStopped;
        if (runsSteadily()) s.ExitsInARow = 0;
        startedAt_.reset();
      });
      return;
    }
    std::string text = exit.clean ? std::string(kCleanExitText) : exit.text;
    // Only this run's own last line joins the exit text: LastError may still hold the text
    // of an earlier exit, and wrapping that again would nest over every quiet restart.
    if (!exit.stderrLine.empty() && exit.stderrLine != text) {
      text = exit.stderrLine + "（" + text + "）";
    }
    setState([&](supervisor::Status& s) {
      s.State = kError;
      s.LastError = text;
      s.Restarts++;
      s.ExitsInARow = runsSteadily() ? 1 : s.ExitsInARow + 1;
      startedAt_.reset();
    });
    std::unique_lock lock(run->mu);
    if (run->cv.wait_for(lock, pause, [&] { return run->cancelled; })) {
      lock.unlock();
      setState([](supervisor::Status& s) { s.State = kStopped; });
      return;
    }
  }
}

void Supervisor::ReadStderr(int fd, int goneFd, rotatingLog& log, std::string& runLastError) {
  std::string buf;
  bool skipping = false;  // inside a line already handled at its cut
  auto handle = [&](std::string_view line) {
    const std::string_view cut = utf8::TrimSpace(CutLine(line));
    if (cut.empty()) return;
    const std::string t = Redact ? Redact(cut) : std::string(cut);
    std::string entry;
    entry.reserve(t.size() + 10);
    entry.append("[stderr] ").append(t).push_back('\n');
    log.Write(entry);
    runLastError.assign(t);
    std::lock_guard lock(mu_);
    status_.LastError.assign(t);
  };
  // Once the child is gone (goneFd) what is left is read to its end, for a bounded time.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  char chunk[8192];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {goneFd, POLLIN, 0}};
    const int ready = ::poll(fds, deadline ? 1 : 2, PollTimeout(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    if (!deadline && (fds[1].revents & POLLIN)) {
      deadline = std::chrono::steady_clock::now() + kDrainGrace;
    }
    if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Only the new bytes can hold a line break: a long line is not searched again.
    size_t searchFrom = buf.size();
    buf.append(chunk, static_cast<size_t>(n));
    size_t from = 0;
    for (;;) {
      const size_t nl = buf.find('\n', searchFrom);
      if (nl == std::string::npos) break;
      if (!skipping) handle(std::string_view(buf).substr(from, nl - from));
      skipping = false;
      from = searchFrom = nl + 1;
    }
    buf.erase(0, from);
    // A line past the limit is handled at its cut; the rest of it is drained unread.
    if (buf.size() > kStderrLineMax) {
      if (!skipping) handle(buf);
      skipping = true;
      buf.clear();
    }
  }
  if (!skipping) handle(buf);
}

Supervisor::Exit Supervisor::RunOnce(const std::shared_ptr<Run>& run) {
  Exit exit;
  std::vector<std::string> args;
  args.push_back(BinPath);
  args.insert(args.end(), ArgPrefix.begin(), ArgPrefix.end());
  args.insert(args.end(), {"direct", "--config", ConfigPath});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
    exit.text = std::string("pipe: ") + std::strerror(errno);
    CloseFd(outPipe[0]), CloseFd(outPipe[1]);
    return exit;
  }
  // Best effort: the system may cap the size for this user.
  (void)::fcntl(outPipe[0], F_SETPIPE_SZ, static_cast<int>(kReadChunk));

  // The child's descriptors must not land on 0 to 2, where they would be taken for its own
  // standard streams (an app started with those closed).
  bool placed = true;
  for (int* fd : {&outPipe[0], &outPipe[1], &errPipe[0], &errPipe[1]}) {
    if (*fd > 2) continue;
    const int moved = ::fcntl(*fd, F_DUPFD_CLOEXEC, 3);
    placed = placed && moved >= 0;
    ::close(*fd);
    *fd = moved;
  }
  SpawnFailure startFailure{EMFILE, "fork"};
  const pid_t pid =
      placed ? SpawnChild(BinPath.c_str(), argv.data(), outPipe[1], errPipe[1], startFailure) : -1;
  CloseFd(outPipe[1]);
  CloseFd(errPipe[1]);
  if (pid < 0) {
    exit.text = fs::ErrnoError("fork/exec", BinPath, startFailure.error).text();
    CloseFd(outPipe[0]);
    CloseFd(errPipe[0]);
    return exit;
  }
  {
    std::lock_guard lock(run->mu);
    run->pid = pid;
    if (run->cancelled) KillTree(pid);
  }

  rotatingLog& log = logWriter();
  std::string runLastError;
  const int goneFd = ::eventfd(0, EFD_CLOEXEC);
  std::thread errReader([&, fd = errPipe[0]] { ReadStderr(fd, goneFd, log, runLastError); });

  // The child's exit is watched beside its output. When it comes, whatever the child left
  // running in its group, or holding its pipes from outside the group, is killed, so a
  // leftover cannot keep us reading (or waiting for the end of standard error) forever.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  RoundStream rounds;
  auto onRound = [&](const round& r) {
    if (r.phase == "start") {
      setState([](supervisor::Status& s) { s.State = kSyncing; });
      return;
    }
    auto at = timeutil::ParseRFC3339(r.at);
    setState([&](supervisor::Status& s) {
      s.State = kWatching;
      s.Rounds++;
      if (!r.at.empty() && at) s.LastRoundAt = timeutil::FromUnix(*at);
    });
  };
  // Masked output goes to the log in whole lines, so a secret is never split between two
  // writes; only a line longer than kStderrLineMax goes out in pieces.
  std::string held;
  auto copyOut = [&](std::string_view got, bool end) {
    if (!Redact) {
      log.Write(got);
      return;
    }
    held.append(got);
    const size_t nl = held.rfind('\n');
    size_t upTo = nl == std::string::npos ? 0 : nl + 1;
    if (end || held.size() - upTo > kStderrLineMax) upTo = held.size();
    if (upTo == 0) return;
    log.Write(Redact(std::string_view(held).substr(0, upTo)));
    held.erase(0, upTo);
  };
  std::optional<std::chrono::steady_clock::time_point> deadline;  // set once the child is gone
  bool outOpen = true;
  std::string chunk(kReadChunk, '\0');
  // Without an exit watch the end of the output has to stand for the child's end.
  while (pidfd >= 0 ? (outOpen || !deadline) : outOpen) {
    pollfd fds[2] = {{outOpen ? outPipe[0] : -1, POLLIN, 0}, {deadline ? -1 : pidfd, POLLIN, 0}};
    const int ready = ::poll(fds, 2, PollTimeout(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) break;  // a holder we could not kill: give up on the rest
    if (fds[1].revents & POLLIN) {
      // Not yet reaped, so the group id is still the child's.
      ::kill(-pid, SIGKILL);
      if (!PipesClosed({outPipe[0], errPipe[0]})) KillPipeHolders({outPipe[0], errPipe[0]});
      deadline = std::chrono::steady_clock::now() + kDrainGrace;
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::read(outPipe[0], chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        outOpen = false;
        continue;
      }
      const std::string_view got(chunk.data(), static_cast<size_t>(n));
      copyOut(got, false);
      if (!rounds.stopped()) rounds.Feed(got, onRound);
    }
  }
  CloseFd(outPipe[0]);
  copyOut({}, true);

  int st = 0;
  siginfo_t info{};
  // Wait without reaping, clear the group, then reap: the group id cannot have been reused.
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  {
    std::lock_guard lock(run->mu);
    run->pid = 0;
  }
  ::kill(-pid, SIGKILL);
  if (pidfd < 0 && !PipesClosed({errPipe[0]})) KillPipeHolders({errPipe[0]});
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  CloseFd(pidfd);
  // Without the signal the reader still ends at the end of standard error.
  if (goneFd >= 0) (void)::eventfd_write(goneFd, 1);
  errReader.join();
  CloseFd(errPipe[0]);
  if (goneFd >= 0) ::close(goneFd);

  exit.stderrLine = std::move(runLastError);
  if (WIFEXITED(st) && WEXITSTATUS(st) == 0) {
    exit.clean = true;
  } else {
    exit.text = WaitText(st);
  }
  return exit;
}

}  // namespace dovrel::supervisor
