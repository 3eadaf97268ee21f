// A private graphical session for tests of the real window: an Xvfb server on a free display
// number, a D-Bus session daemon of its own and, when asked, the openbox window manager
// (focus, raising, keep-above and closing need one). Everything is stopped when the object
// dies. Nothing here uses GTK: the session is judged from outside with the X tools.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "support/fake_child.h"  // WaitFor
#include "support/process.h"
#include "support/support.h"

namespace dovrel::testing {

class XSession {
 public:
  struct Options {
    int width = 1920, height = 1080;
    bool windowManager = true;
  };
  XSession() : XSession(Options{}) {}
  explicit XSession(Options o);
  ~XSession();
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;

  const std::string& display() const { return display_; }   // ":N"
  const std::string& busAddress() const { return bus_; }
  pid_t busPid() const { return busPid_; }  // the session bus's daemon
  // DISPLAY, DBUS_SESSION_BUS_ADDRESS and the quiet-accessibility setting, "NAME=value".
  std::vector<std::string> Env() const;
  // Runs an X tool (xdotool, xwininfo, wmctrl, import…) against this display.
  CommandOutcome Run(const std::string& commandLine) const;

  // Top-level windows whose name is exactly this text (xdotool search).
  std::vector<std::string> WindowsNamed(const std::string& name, bool onlyVisible = false) const;
  bool IsViewable(const std::string& window) const;
  struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
  };
  Geometry GeometryOf(const std::string& window) const;  // the client area, root coordinates
  std::string ActiveWindow() const;

 private:
  pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv);
  // Where services the session bus starts (the accessibility bus among them) put their
  // sockets; without it they share one under $HOME and sessions running side by side answer
  // each other's calls.
  TempDir runtime_;
  std::vector<pid_t> pids_;
  std::string display_;
  std::string bus_;
  pid_t busPid_ = -1;
};

// Processes whose parent is pid (every process for -1), with their command lines
// (arguments joined by spaces).
struct ProcInfo {
  pid_t pid = 0;
  std::string cmdline;
};
std::vector<ProcInfo> ChildrenOf(pid_t pid);
bool Alive(pid_t pid);

}  // namespace dovrel::testing
