// The status area a desktop panel gives the app: a StatusNotifier watcher with its host on
// the bench's session bus (the tests' own watcher), so the app keeps its status item and
// closing its window hides it, as on a user's desktop. Prints "ready" once the watcher holds
// its name; ends on SIGTERM. Built and run by ./run.
#include <signal.h>

#include <cstdio>

#include "sni_watcher.h"

int main() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // Blocked before the watcher's thread starts, so only sigwait below takes them.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!bus) return 2;
  dovrel::shelltest::SniWatcher watcher(bus);
  std::puts("ready");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
