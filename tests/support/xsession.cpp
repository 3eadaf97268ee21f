/*
 * Starts a headless X server, a session message bus and optionally a window manager as child
 * processes, and gives tests the environment and shell commands to reach them. The constructor
 * goes in a fixed order: Xvfb reports its display number, dbus-daemon is given that display and
 * reports its address, and openbox gets both. Each started child is recorded in pids_, so the
 * destructor can signal them in reverse order and reap them. The free functions read /proc to list
 * a process's children or check whether one still lives.
 */
#include "support/xsession.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/support.h"

namespace dovrel::testing {

namespace {

// Reads one line from fd within the time-out ("" when none came).
std::string ReadLine(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[256];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
  return line;
}

}  // namespace

pid_t XSession::Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv) {
  std::vector<std::string> env = EnvironmentWith(extraEnv);
  const pid_t pid = fork();
  if (pid == 0) {
    const int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    std::vector<char*> av, ev;
    for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    for (auto& e : env) ev.push_back(e.data());
    ev.push_back(nullptr);
    execvpe(av[0], av.data(), ev.data());
    _exit(127);
  }
  if (pid > 0) pids_.push_back(pid);
  return pid;
}

XSession::XSession(Options o) {
  // Xvfb and dbus-daemon tell us where they listen through a pipe; the descriptor stays
  // open across exec on purpose.
  int xp[2], dp[2];
  if (pipe(xp) != 0 || pipe(dp) != 0) throw std::runtime_error("pipe");
  // -displayfd makes Xvfb pick a free display and write its number on that descriptor. -noreset
  // keeps the server running when its last client leaves.
  Spawn({"Xvfb", "-displayfd", std::to_string(xp[1]), "-screen", "0",
         std::to_string(o.width) + "x" + std::to_string(o.height) + "x24", "-nolisten", "tcp", "-noreset"},
        {});
  // The parent closes its write end, so ReadLine sees end of file if Xvfb exits without writing.
  close(xp[1]);
  const std::string number = ReadLine(xp[0], std::chrono::seconds(60));
  close(xp[0]);
  if (number.empty()) throw std::runtime_error("Xvfb did not start");
  display_ = ":" + number;
  // --nofork keeps dbus-daemon itself as the recorded pid, so the destructor's signal reaches it.
  busPid_ = Spawn({"dbus-daemon", "--session", "--nofork", "--print-address=" + std::to_string(dp[1])},
                 {"DISPLAY=" + display_, "XDG_RUNTIME_DIR=" + runtime_.path()});
  close(dp[1]);
  bus_ = ReadLine(dp[0], std::chrono::seconds(60));
  close(dp[0]);
  if (bus_.empty()) throw std::runtime_error("dbus-daemon did not start");
  if (o.windowManager) {
    Spawn({"openbox", "--sm-disable"}, {"DISPLAY=" + display_, "DBUS_SESSION_BUS_ADDRESS=" + bus_});
    // The manager is ready once it has announced itself on the root window.
    if (!WaitFor([&] { return Run("xprop -root _NET_SUPPORTING_WM_CHECK").out.find("window id") != std::string::npos; },
                 std::chrono::seconds(60))) {
      throw std::runtime_error("openbox did not start");
    }
  }
}

XSession::~XSession() {
  // Reverse order ends the window manager and the bus before the X server they are connected to.
  for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) kill(*it, SIGTERM);
  for (pid_t p : pids_) waitpid(p, nullptr, 0);
}

std::vector<std::string> XSession::Env() const {
  // The last two entries switch off the accessibility bridge and blank any Wayland display, so
  // started programs use this X display.
  return {"DISPLAY=" + display_, "DBUS_SESSION_BUS_ADDRESS=" + bus_, "NO_AT_BRIDGE=1", "WAYLAND_DISPLAY="};
}

CommandOutcome XSession::Run(const std::string& commandLine) const {
  // The bus address is quoted as one shell word because it holds characters such as commas and
  // equals signs.
  return RunCommand("DISPLAY=" + display_ + " DBUS_SESSION_BUS_ADDRESS=" + ShellQuote(bus_) + " " + commandLine);
}

std::vector<std::string> XSession::WindowsNamed(const std::string& name, bool onlyVisible) const {
  std::string cmd = "xdotool search ";
  if (onlyVisible) cmd += "--onlyvisible ";
  // The name is anchored with ^ and $, so the pattern matches whole titles only: Notes does not
  // match Notes 2.
  cmd += "--name " + ShellQuote("^" + name + "$");
  std::vector<std::string> out;
  std::istringstream lines(Run(cmd).out);
  for (std::string l; std::getline(lines, l);) {
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

bool XSession::IsViewable(const std::string& window) const {
  return Run("xwininfo -id " + window).out.find("Map State: IsViewable") != std::string::npos;
}

XSession::Geometry XSession::GeometryOf(const std::string& window) const {
  const std::string out = Run("xwininfo -id " + window).out;
  auto field = [&](const std::string& key) {
    const size_t p = out.find(key);
    // A missing field reads as -1. atoi skips the spaces after the key.
    return p == std::string::npos ? -1 : std::atoi(out.c_str() + p + key.size());
  };
  return {field("Absolute upper-left X:"), field("Absolute upper-left Y:"), field("Width:"), field("Height:")};
}

std::string XSession::ActiveWindow() const {
  std::string s = Run("xdotool getactivewindow").out;
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::vector<ProcInfo> ChildrenOf(pid_t pid) {
  std::vector<ProcInfo> out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    const pid_t p = std::atoi(e->d_name);
    if (p <= 0) continue;
    // A process may end between the listing and the read: its files then read as "".
    const std::string s = ReadFileOr("/proc/" + std::string(e->d_name) + "/stat");
    // The command name in parentheses may itself hold spaces or ')', so parsing starts after the
    // last ')', where the state and the parent pid follow.
    const size_t close = s.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(s.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    // A pid of -1 lists every process, and zombies are left out in either case.
    if ((pid != -1 && ppid != pid) || state == 'Z') continue;
    std::string cmd = ReadFileOr("/proc/" + std::string(e->d_name) + "/cmdline");
    // cmdline separates arguments with NUL bytes, which become spaces here for matching.
    for (char& c : cmd) {
      if (c == '\0') c = ' ';
    }
    out.push_back({p, cmd});
  }
  closedir(d);
  return out;
}

bool Alive(pid_t pid) {
  const std::string s = ReadFileOr("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = s.rfind(')');
  // A process that is gone, or that is a zombie, counts as not alive.
  return close != std::string::npos && s.size() > close + 2 && s[close + 2] != 'Z';
}

}  // namespace dovrel::testing
