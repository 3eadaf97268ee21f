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

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"

namespace dovrel::shell {

// Our reverse-domain identifier: the single-instance name on the session bus.
inline constexpr std::string_view kAppId = "app.dovrel.Dovrel";

// Set in the environment of an updated copy: the process id of the instance it replaces.
inline constexpr std::string_view kReplacesEnv = "DOVREL_REPLACES_PID";

int RunDesktopApp(int argc, char** argv);

// GTK writes its own texts (the file chooser's places, columns and refusals, a message box's
// buttons) in the language the environment asks gettext for, not in the app's. Where the
// user's environment names no language and GTK's Traditional Chinese translations are
// installed, the app asks for those, so that GTK reads as the rest of the app does:
// - LANGUAGE set, or a messages locale (LC_ALL, else LC_MESSAGES, else LANG) naming a
//   language: the user's choice, left as it is;
// - a plain C or POSIX locale, or none: left as well. gettext translates nothing there whatever
//   LANGUAGE says, and moving the messages alone to C.UTF-8 would leave the text in ASCII,
//   where the system's own translated messages come out as question marks;
// - C in UTF-8 ("C.UTF-8", what a system with no language set up runs), with text (LC_CTYPE)
//   in UTF-8 too: LANGUAGE=zh_TW.
// The app's own process then also gets the system's error texts in Traditional Chinese. What
// it set is the app's, not the user's: no program the app starts for the user (the browser, a
// file manager, an updated copy) inherits it.
inline constexpr std::string_view kGtkDomain = "gtk30";  // GTK 3's catalogue
inline constexpr std::string_view kGtkLanguage = "zh_TW";
// The LANGUAGE to set for the environment read through env (an empty value counts as unset),
// or none.
std::optional<std::string> GtkLanguageFor(const std::function<std::string(const char*)>& env,
                                          bool catalogueInstalled);
// Sets LANGUAGE when GtkLanguageFor says so for this process's environment and GTK's
// catalogue; the names of the variables it set. Called before any thread starts and before
// GTK is initialised.
std::vector<std::string> AskGtkForTraditionalChinese();

// Adds ShowWindow, Quit, OpenURL, OpenLogFolder and LogFolderPath to the App's table.
struct ShellActions {
  std::function<void()> showWindow;
  std::function<void()> quit;
  // Variables the app set for itself (AskGtkForTraditionalChinese): what OpenURL and
  // OpenLogFolder start does not inherit them.
  std::vector<std::string> ownEnv;
};
void RegisterShellOperations(app::App& app, ShellActions actions);

}  // namespace dovrel::shell
