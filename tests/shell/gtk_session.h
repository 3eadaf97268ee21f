// GTK in the test process itself, for tests that drive the shell's own objects (the window,
// the bridge, the dialogs): a private X session and home, made on first use and kept until
// every test of the binary has run, since GTK and GLib bind a process to one display and one
// set of folders for good.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "support/support.h"
#include "support/xsession.h"

namespace dovrel::shelltest {

struct GtkSession {
  testing::XSession x{testing::XSession::Options{1280, 800, false}};
  testing::TempDir home, runtime;
};

// The session, with GTK initialised on it and this thread marked as the main thread.
GtkSession& InProcessGtk();

// Turns the main loop until cond holds or the time is up; whether it held.
bool Spin(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace dovrel::shelltest
