#include "gtk_session.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "app/shell/main_thread.h"

namespace dovrel::shelltest {

namespace {

std::unique_ptr<GtkSession> session;

// Ends the session after the last test, while the process still runs.
class SessionEnd : public ::testing::Environment {
 public:
  void TearDown() override { session.reset(); }
};
[[maybe_unused]] auto* const registered = ::testing::AddGlobalTestEnvironment(new SessionEnd);

}  // namespace

GtkSession& InProcessGtk() {
  if (session) return *session;
  session = std::make_unique<GtkSession>();
  GtkSession& s = *session;
  for (const auto& e : s.x.Env()) {
    const size_t eq = e.find('=');
    setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
  }
  setenv("HOME", s.home.path().c_str(), 1);
  setenv("XDG_RUNTIME_DIR", s.runtime.path().c_str(), 1);
  setenv("XDG_CONFIG_HOME", (s.home / ".config").c_str(), 1);
  setenv("XDG_DATA_HOME", (s.home / ".local/share").c_str(), 1);
  // The file chooser asks the portal only when told to; make sure it is not.
  unsetenv("GTK_USE_PORTAL");
  // No settings daemon: dconf's own bus connection would end the process with SIGTERM when
  // the private bus goes away before it does.
  setenv("GSETTINGS_BACKEND", "memory", 1);
  shell::MarkMainThread();
  if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error("GTK cannot open the test display");
  // The same for GTK's own connection to the session bus.
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    g_object_unref(bus);
  }
  return s;
}

bool Spin(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_usleep(2000);
  }
  return true;
}

}  // namespace dovrel::shelltest
