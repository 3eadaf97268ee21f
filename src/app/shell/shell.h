// The desktop app: what `dovrel` without --collector runs. In order: create the App, start
// the thread that ends the app on SIGINT/SIGTERM, wait for the instance an update replaces,
// open the display, claim the single-instance name (a second launch hands over to the first,
// which shows its window, and ends with 0; a first that is slow to answer is waited for, never
// run beside unnamed while the bus works) and the instance locks, in the user's runtime
// folder and on app.lock in the app folder (they keep one instance per config.json where the
// bus name cannot: no session bus, another session; a second launch that finds a lock held
// cannot reach that instance's window and does not run; a launch that can make neither lock
// cannot know and does not run either; each says why on standard error, in app.log and in a
// message box, and returns 0 once it is closed), then the status item
// and the window with its start hook (size to the screen, start the engine). Returns the
// process's exit status; a shell that cannot run writes "Error: …" to standard error and
// returns 0.
#pragma once

#include <string_view>

#include "app/app.h"

namespace dovrel::shell {

// Our reverse-domain identifier: the single-instance name on the session bus.
inline constexpr std::string_view kAppId = "app.dovrel.Dovrel";

// Set in the environment of an updated copy: the process id of the instance it replaces.
inline constexpr std::string_view kReplacesEnv = "DOVREL_REPLACES_PID";

int RunDesktopApp(int argc, char** argv);

// Adds ShowWindow, Quit, OpenURL, OpenLogFolder and LogFolderPath to the App's table.
struct ShellActions {
  std::function<void()> showWindow;
  std::function<void()> quit;
};
void RegisterShellOperations(app::App& app, ShellActions actions);

}  // namespace dovrel::shell
