#include "app/shell/shell.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gdk/gdkx.h>
// Xlib names a type with a macro that would rename ours.
#undef Status
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libintl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/shell/dialogs.h"
#include "app/shell/main_thread.h"
#include "app/shell/tray.h"
#include "app/shell/window.h"
#include "base/fs.h"
#include "base/hash.h"

extern char** environ;

namespace dovrel::shell {

namespace {

// How long an updated copy waits for the instance it replaces to end.
constexpr auto kReplaceWait = std::chrono::seconds(30);
// How long a launch keeps claiming the single-instance name while the bus refuses it for
// another reason than an instance of this session not answering.
constexpr auto kClaimWait = std::chrono::seconds(5);
// After an update was applied the app ends this long after starting the new copy, so the
// page still gets its answer.
constexpr guint kEndAfterRelaunchSeconds = 2;
// The file whose lock marks the running instance, in the app folder.
constexpr std::string_view kLockName = "app.lock";
constexpr const char* kRunningElsewhere =
    "Dovrel 已在另一個工作階段執行（{} 被它鎖住），從這裡叫不出它的視窗，這次啟動直接結束";
constexpr const char* kInstanceSlow = "這個工作階段已有 Dovrel 在執行，但它還沒回應（{}），繼續等它叫出視窗";
constexpr const char* kLockFailed = "單一執行個體的鎖無法建立（{}）：{}";
constexpr const char* kLockNotOurs = "單一執行個體的鎖不放在 {}：{}";
constexpr const char* kFolderNotOurs = "執行期資料夾屬於另一個使用者（uid {}）";
constexpr const char* kFolderShared = "執行期資料夾別人也能進入（權限 {:04o}），應只有自己能用（0700）";
constexpr const char* kNotAFile = "這個名字的東西不是一般檔案";
constexpr const char* kFileNotOurs = "這個檔案屬於另一個使用者（uid {}）";
constexpr const char* kNoLockAnywhere =
    "單一執行個體的鎖在哪裡都建立不了（{}），無法確定沒有另一個 Dovrel 正在使用 {}；"
    "為了不讓兩個同步引擎同時處理同一份設定，這次啟動直接結束";
constexpr const char* kCloseHides = "關閉視窗：狀態列有 Dovrel 的圖示可以再叫出視窗，視窗只是隱藏";
constexpr const char* kCloseQuits = "關閉視窗：沒有狀態列圖示可以再叫出視窗，所以像「結束 Dovrel」一樣結束";
constexpr const char* kItemGoneShows = "狀態列圖示不見了（{}），隱藏的視窗沒有別的方法可以叫出來，所以重新顯示視窗";

int signalPipe[2] = {-1, -1};
// The App whose engine the signal thread stops; cleared before the App goes, since the app
// may also end by returning (no display, a second launch) while that thread still waits.
std::mutex signalMu;
app::App* signalApp = nullptr;

void OnSignal(int) {
  const char b = 1;
  [[maybe_unused]] ssize_t n = write(signalPipe[1], &b, 1);
}

// SIGINT/SIGTERM end the app from a thread of their own: the engine's child is stopped and
// the process ends with 0 without asking the window to quit. A handler that writes to a
// pipe, not a blocked mask, so no child process inherits blocked signals.
void InstallSignalHandler(app::App& app) {
  if (pipe2(signalPipe, O_CLOEXEC) != 0) return;
  {
    std::lock_guard lock(signalMu);
    signalApp = &app;
  }
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  std::thread([] {
    char b = 0;
    while (read(signalPipe[0], &b, 1) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(signalMu);
    if (signalApp) signalApp->stopSupervisor();
    std::fflush(nullptr);
    _exit(0);
  }).detach();
}

// Whether the process still runs. A process that has ended but whose exit nobody collected
// yet (its parent may be slow to, or never do so) counts as ended: its bus name is free.
bool StillRuns(pid_t pid) {
  if (kill(pid, 0) != 0) return false;
  const std::string stat = fs::ReadFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

// An updated copy starts while the old instance still holds the single-instance name; it
// waits for that instance to end instead of handing over to it.
void WaitForReplacedInstance() {
  const char* v = std::getenv(std::string(kReplacesEnv).c_str());
  if (!v) return;
  const pid_t old = static_cast<pid_t>(std::atoll(v));
  unsetenv(std::string(kReplacesEnv).c_str());
  if (old <= 1 || old == getpid()) return;
  const auto until = std::chrono::steady_clock::now() + kReplaceWait;
  while (StillRuns(old) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Whether the "NAME=value" entry sets one of the names.
bool SetsOneOf(std::string_view entry, const std::vector<std::string>& names) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) {
    return entry.size() > n.size() && entry.starts_with(n) && entry[n.size()] == '=';
  });
}

// Starts the updated executable in a session of its own, told which instance it replaces; it
// decides for itself what to set of ownEnv.
Status SpawnDetached(const std::string& executable, const std::vector<std::string>& ownEnv) {
  std::vector<std::string> env;
  const std::string key = std::string(kReplacesEnv) + "=";
  for (char** e = environ; *e; ++e) {
    if (std::string_view(*e).starts_with(key) || SetsOneOf(*e, ownEnv)) continue;
    env.emplace_back(*e);
  }
  env.push_back(key + std::to_string(getpid()));
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = executable;
  char* argv[] = {arg0.data(), nullptr};
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, executable.c_str(), nullptr, &attr, argv, envp.data());
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail(std::string(std::strerror(rc)));
  // Reaped by whoever remains; the copy outlives us by design.
  return {};
}

// Whether a claim failed on an instance of this session: the name was held on our own bus
// by one that did not answer in time (busy, or still starting, on a loaded machine) or that
// went as it was asked (it was ending). Either way it is here, not in another session.
bool MetAnInstanceHere(const GError* e) {
  if (!e) return false;
  if (g_error_matches(e, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) return true;
  if (e->domain != G_DBUS_ERROR) return false;
  switch (e->code) {
    case G_DBUS_ERROR_NO_REPLY:
    case G_DBUS_ERROR_TIMEOUT:
    case G_DBUS_ERROR_TIMED_OUT:
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      return true;
    default:
      return false;
  }
}

// The single-instance name: this process's application, primary or handing over to the
// running one; null with the reason when it cannot be registered. A registration that finds
// the name held asks its holder to describe itself, and fails when the holder does not
// answer in time or goes meanwhile. That holder is an instance of this session (an instance
// with a bus holds the name from before it takes the locks until it ends), so the claim is
// made again for as long as that goes on, however slow the instance is: given up, this
// launch would run unnamed beside it, and every later launch would take one of them for an
// instance of another session. Only a failure that meets no instance (the bus refuses us the
// name, or what holds it is not an app of ours) is given up, after a while.
GtkApplication* ClaimInstance(GError** err, const std::function<void(const std::string&)>& log) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  // Set at the first of a run of failures that met no instance.
  constexpr auto kNotSet = std::chrono::steady_clock::time_point::max();
  auto until = kNotSet;
  bool toldSlow = false;
  for (;;) {
    GtkApplication* a = gtk_application_new(std::string(kAppId).c_str(), G_APPLICATION_DEFAULT_FLAGS);
    g_clear_error(err);
    if (g_application_register(G_APPLICATION(a), nullptr, err)) {
      if (bus) g_object_unref(bus);
      return a;
    }
    g_object_unref(a);
    if (!bus || g_dbus_connection_is_closed(bus)) break;
    if (MetAnInstanceHere(*err)) {
      until = kNotSet;
      if (!toldSlow && g_error_matches(*err, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
        log(fmt::format(fmt::runtime(kInstanceSlow), (*err)->message));
        toldSlow = true;
      }
    } else {
      const auto now = std::chrono::steady_clock::now();
      if (until == kNotSet) until = now + kClaimWait;
      if (now >= until) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (bus) g_object_unref(bus);
  return nullptr;
}

// The single-instance name needs the session bus; without one GLib registers every launch
// as an instance of its own, and two of them would run two engines on one config.json. A lock
// on a file keeps the instance unique whatever the bus does. It is held for the life of the
// process (the descriptor is never closed, and no child inherits it); an instance that is
// ending still holds it for a moment, so it is asked for again for a while, as the name is.
struct InstanceLock {
  int fd = -1;
  bool heldElsewhere = false;  // another instance holds it
  int error = 0;               // why it could not be taken otherwise
  std::string notOurs;         // why the place is not ours to lock in
};
struct LockPlace {
  std::string path;
  bool inRuntimeFolder = false;
};
// Where the instance lock is taken, in order. First the user's runtime folder: a local file
// system, where a lock can always be made, shared by every session of the user on this
// machine; named after the app folder it guards (resolved, so two spellings of one folder
// meet), so that two homes never shut each other out. Then the app folder itself, which also
// reaches a launch on another machine sharing the home, when that file system can lock at
// all: a network home without a lock service cannot, and then the runtime folder's lock is
// what keeps this machine to one instance.
std::vector<LockPlace> InstanceLockPaths(const std::string& appDir) {
  std::vector<LockPlace> out;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') {
    char* resolved = realpath(appDir.c_str(), nullptr);
    const std::string key = resolved ? resolved : appDir;
    std::free(resolved);
    out.push_back({std::string(runtime) + "/dovrel-" + hash::Sha256Hex(key).substr(0, 16) + ".lock", true});
  }
  out.push_back({appDir + "/" + std::string(kLockName), false});
  return out;
}

// A launch that does not run says why where a user who started it from the desktop sees it:
// one that could make no lock anywhere (it cannot tell whether another one runs an engine on
// the same config.json), and one that found the lock held by an instance it cannot reach (in
// another login session, on another session bus or none), whose window it cannot bring up.
void TellWhyNotRunning(const std::string& why) {
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s", why.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Dovrel");
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

// A runtime folder others can write in (a shared one, 1777) would let any of them hold our
// lock first and keep us from starting, so the lock goes only into a folder that is the
// user's alone, and only a file of the user's own there is taken as the lock. Both are
// judged by what was opened, so nothing swapped in between is trusted.
std::string RuntimeLockNotOurs(int dirFd, int lockFd) {
  struct stat st {};
  if (fstat(dirFd, &st) != 0) return std::strerror(errno);
  if (st.st_uid != geteuid()) return fmt::format(fmt::runtime(kFolderNotOurs), st.st_uid);
  if ((st.st_mode & 077) != 0) return fmt::format(fmt::runtime(kFolderShared), st.st_mode & 07777);
  if (lockFd < 0) return "";
  if (fstat(lockFd, &st) != 0) return std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return kNotAFile;
  if (st.st_uid != geteuid()) return fmt::format(fmt::runtime(kFileNotOurs), st.st_uid);
  return "";
}

InstanceLock LockInstance(const LockPlace& place) {
  InstanceLock out;
  const std::string& lockPath = place.path;
  if (place.inRuntimeFolder) {
    const size_t slash = lockPath.rfind('/');
    const std::string dir = lockPath.substr(0, std::max<size_t>(slash, 1));
    const int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
      out.error = errno;
      return out;
    }
    out.notOurs = RuntimeLockNotOurs(dirFd, -1);
    if (out.notOurs.empty()) {
      out.fd = openat(dirFd, lockPath.c_str() + slash + 1, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
      out.error = out.fd < 0 ? errno : 0;
      if (out.fd >= 0) out.notOurs = RuntimeLockNotOurs(dirFd, out.fd);
    }
    close(dirFd);
    if (!out.notOurs.empty() && out.fd >= 0) {
      close(out.fd);
      out.fd = -1;
    }
  } else {
    out.fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    out.error = out.fd < 0 ? errno : 0;
  }
  if (out.fd < 0) return out;
  const auto until = std::chrono::steady_clock::now() + kClaimWait;
  while (flock(out.fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= until) {
      out.heldElsewhere = errno == EWOULDBLOCK;
      out.error = errno;
      close(out.fd);
      out.fd = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return out;
}

// Opens the uri with the user's default handler, in the user's environment: without what
// the app set for itself (ownEnv).
Status LaunchDefault(const std::string& uri, const std::vector<std::string>& ownEnv) {
  Status out;
  RunOnMain([&] {
    GAppLaunchContext* context = nullptr;
    if (!ownEnv.empty()) {
      context = g_app_launch_context_new();
      for (const std::string& name : ownEnv) g_app_launch_context_unsetenv(context, name.c_str());
    }
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), context, &err)) {
      out = Fail(err ? err->message : "unknown error");
      g_clear_error(&err);
    }
    if (context) g_object_unref(context);
  });
  return out;
}

// Whether a locale's name gives UTF-8 as its character set ("zh_TW.UTF-8@x", "C.utf8").
bool InUtf8(std::string_view locale) {
  const size_t dot = locale.find('.');
  if (dot == std::string_view::npos) return false;
  std::string charset(locale.substr(dot + 1));
  charset.resize(std::min(charset.size(), charset.find('@')));
  std::transform(charset.begin(), charset.end(), charset.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return charset == "utf-8" || charset == "utf8";
}

}  // namespace

std::optional<std::string> GtkLanguageFor(const std::function<std::string(const char*)>& env,
                                          bool catalogueInstalled) {
  if (!catalogueInstalled || !env("LANGUAGE").empty()) return std::nullopt;
  // The value a category takes: LC_ALL over the category's own variable over LANG.
  auto category = [&](const char* own) {
    for (const char* name : {"LC_ALL", own, "LANG"}) {
      if (std::string v = env(name); !v.empty()) return v;
    }
    return std::string();
  };
  const std::string messages = category("LC_MESSAGES");
  const bool namesNoLanguage = messages.starts_with("C.") && InUtf8(messages);
  if (!namesNoLanguage || !InUtf8(category("LC_CTYPE"))) return std::nullopt;
  return std::string(kGtkLanguage);
}

std::vector<std::string> AskGtkForTraditionalChinese() {
  const std::string domain(kGtkDomain);
  // GTK has not bound its catalogue yet: this is where gettext, and a GTK of the system, keep it.
  const char* dir = bindtextdomain(domain.c_str(), nullptr);
  struct stat st {};
  const bool installed =
      dir && ::stat(fmt::format("{}/{}/LC_MESSAGES/{}.mo", dir, kGtkLanguage, domain).c_str(), &st) == 0 &&
      S_ISREG(st.st_mode);
  const auto language = GtkLanguageFor(
      [](const char* name) {
        const char* v = std::getenv(name);
        return std::string(v ? v : "");
      },
      installed);
  if (!language) return {};
  setenv("LANGUAGE", language->c_str(), 1);
  return {"LANGUAGE"};
}

void RegisterShellOperations(app::App& app, ShellActions actions) {
  app::Operations& ops = app.operations();
  ops.Register("ShowWindow", {}, [actions](const app::Args&) -> Result<std::string> {
    if (actions.showWindow) RunOnMain(actions.showWindow);
    return app::OpNone();
  });
  ops.Register("Quit", {}, [actions](const app::Args&) -> Result<std::string> {
    if (actions.quit) actions.quit();
    return app::OpNone();
  });
  // Only web addresses: the page and the apps it hosts must not start arbitrary handlers.
  ops.Register("OpenURL", {app::ArgType::String}, [actions](const app::Args& a) -> Result<std::string> {
    const std::string& url = a.String(0);
    if (!IsWebAddress(url)) return Fail("只能開啟 http 或 https 網址");
    if (auto s = LaunchDefault(url, actions.ownEnv); !s) return Fail(Wrap("無法開啟網址：", s.error()));
    return app::OpNone();
  });
  ops.Register("OpenLogFolder", {}, [&app, actions](const app::Args&) -> Result<std::string> {
    const std::string dir = app.paths().appDir();
    if (auto s = fs::MkdirAll(dir, 0755); !s) return Fail(s.error());
    GFile* f = g_file_new_for_path(dir.c_str());
    char* uri = g_file_get_uri(f);
    const std::string u = uri;
    g_free(uri);
    g_object_unref(f);
    if (auto s = LaunchDefault(u, actions.ownEnv); !s) return Fail(Wrap("無法開啟資料夾：", s.error()));
    return app::OpNone();
  });
  ops.Register("LogFolderPath", {}, [&app](const app::Args&) -> Result<std::string> {
    return app::OpResult(app.paths().appDir());
  });
}

// The arguments are never handed to GTK: anything but the collector role starts the app,
// and GTK would end it on an option it does not know.
int RunDesktopApp([[maybe_unused]] int argc, [[maybe_unused]] char** argv) {
  MarkMainThread();
  // First: the environment may change only while this is the process's one thread.
  const std::vector<std::string> ownEnv = AskGtkForTraditionalChinese();

  std::unique_ptr<AppWindow> window;
  GtkDialogs dialogs([&window] { return window ? window->window() : nullptr; });
  std::atomic<bool> quitting{false};
  GtkApplication* application = nullptr;

  // Quit: the status menu or the page. The engine's child goes first, then the window.
  auto quit = [&] {
    quitting = true;
    // Only the first quit does the work; the page may ask again while we end.
    static std::atomic<bool> once{false};
    if (once.exchange(true)) return;
    PostToMain([&] { g_application_quit(G_APPLICATION(application)); });
  };

  app::AppOptions opts;
  opts.saveDialog = &dialogs;
  opts.relaunch = [&](const std::string& executable) -> Status {
    if (auto s = SpawnDetached(executable, ownEnv); !s) return s;
    PostToMain([&] {
      g_timeout_add_seconds(
          kEndAfterRelaunchSeconds,
          [](gpointer q) -> gboolean {
            (*static_cast<std::function<void()>*>(q))();
            return G_SOURCE_REMOVE;
          },
          new std::function<void()>(quit));
    });
    return {};
  };
  app::App app(std::move(opts));
  app.SetFolderPicker(&dialogs);
  // From here on a SIGINT or SIGTERM ends the app with 0, also while it still starts: an
  // updated copy may wait many seconds for the instance it replaces, and the display and
  // the bus can be slow to answer.
  InstallSignalHandler(app);
  struct ForgetApp {
    ~ForgetApp() {
      std::lock_guard lock(signalMu);
      signalApp = nullptr;
    }
  } forgetApp;
  WaitForReplacedInstance();

  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    std::fprintf(stderr, "Error: cannot open display: %s\n", display ? display : "");
    return 0;
  }
  // A tray that crashes or restarts (its panel does) takes the fallback icon's window down
  // with its own, and GTK's next request on that window is an X error. GDK ends the process
  // on any X error nobody expected, engine and all, so for the life of the app every X error
  // is expected: the app loses the icon, not itself.
  if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) gdk_x11_display_error_trap_push(gdk_display_get_default());

  GError* err = nullptr;
  application = ClaimInstance(&err, [&app](const std::string& line) { app.Log(line); });
  if (!application) {
    // No session bus: run alone rather than not at all.
    app.Log(std::string("單一執行個體註冊失敗：") + (err ? err->message : ""));
    g_clear_error(&err);
    application = gtk_application_new(std::string(kAppId).c_str(), G_APPLICATION_NON_UNIQUE);
    g_application_register(G_APPLICATION(application), nullptr, nullptr);
  }
  if (g_application_get_is_remote(G_APPLICATION(application))) {
    // The running instance shows its window; this one ends without a window of its own
    // (run activates the remote instance and flushes the bus before returning).
    g_application_run(G_APPLICATION(application), 0, nullptr);
    g_object_unref(application);
    return 0;
  }

  (void)fs::MkdirAll(app.paths().appDir(), 0755);
  // Ends this launch without running: line goes to standard error, why to app.log and a
  // message box.
  auto refuse = [&](const std::string& line, const std::string& why) {
    std::fprintf(stderr, "%s\n", line.c_str());
    app.Log(why);
    // A launch handing over to this one would find nobody to show a window.
    g_object_unref(application);
    TellWhyNotRunning(why);
    return 0;
  };
  // Every lock that can be made is held: one held elsewhere means another instance, one this
  // launch could not reach through its session bus, or it would have handed over to it. The
  // bus name alone is not enough, since every session (and a launch without one) has a bus of
  // its own.
  std::string unlocked;
  size_t held = 0;
  for (const LockPlace& place : InstanceLockPaths(app.paths().appDir())) {
    const std::string& lockPath = place.path;
    const InstanceLock lock = LockInstance(place);
    if (lock.heldElsewhere) {
      const std::string why = fmt::format(fmt::runtime(kRunningElsewhere), lockPath);
      return refuse(why, why);
    }
    if (lock.fd >= 0) {
      ++held;
      continue;
    }
    if (!lock.notOurs.empty()) {
      app.Log(fmt::format(fmt::runtime(kLockNotOurs), lockPath, lock.notOurs));
    } else {
      app.Log(fmt::format(fmt::runtime(kLockFailed), lockPath, std::strerror(lock.error)));
    }
    unlocked += (unlocked.empty() ? "" : "、") + lockPath;
  }
  if (held == 0) {
    const std::string why = fmt::format(fmt::runtime(kNoLockAnywhere), unlocked, app.paths().configPath());
    return refuse("Error: " + why, why);
  }

  auto showWindow = [&] {
    if (window) window->ShowWindow();
  };
  auto quitFromShell = [&] {
    quitting = true;
    app.stopSupervisor();
    quit();
  };
  RegisterShellOperations(app, {showWindow, quitFromShell, ownEnv});

  // A hidden window whose item went would leave the app running out of everyone's reach: it
  // comes back, and closing it then quits, as without an item.
  auto itemGone = [&](const std::string& why) {
    if (quitting.load() || !window || gtk_widget_get_visible(GTK_WIDGET(window->window()))) return;
    app.Log(fmt::format(fmt::runtime(kItemGoneShows), why));
    window->ShowWindow();
  };
  StatusItem tray({showWindow, quitFromShell, itemGone});

  struct Ctx {
    std::function<void()> onActivate;
  } ctx;
  ctx.onActivate = [&] {
    if (window) {
      window->ShowWindow();
      return;
    }
    WindowOptions wo;
    wo.page = embedded::frontend();
    wo.ops = &app.operations();
    // Closing hides the window while the status item can bring it back; with no item on
    // screen (no watcher took it, no tray embedded the icon) nothing could, so closing quits.
    wo.mayClose = [&] {
      if (quitting.load()) return true;
      if (tray.Shown()) {
        app.Log(kCloseHides);
        return false;
      }
      app.Log(kCloseQuits);
      PostToMain(quitFromShell);
      return false;
    };
    wo.openExternal = [&ownEnv](const std::string& url) { LaunchDefault(url, ownEnv); };
    wo.log = [&app](const std::string& line) { app.Log(line); };
    window = std::make_unique<AppWindow>(application, std::move(wo));
    // The start hook: the window exists, so its screen is known.
    gtk_widget_realize(GTK_WIDGET(window->window()));
    if (std::string line = window->ResizeToScreenFraction(); !line.empty()) app.Log(line);
    gtk_widget_show(GTK_WIDGET(window->window()));
    window->ShowWindow();
    app.startSupervisor();
  };
  g_signal_connect(application, "activate", G_CALLBACK(+[](GApplication*, gpointer d) {
                     static_cast<Ctx*>(d)->onActivate();
                   }),
                   &ctx);

  g_application_run(G_APPLICATION(application), 0, nullptr);
  quitting = true;
  app.stopSupervisor();
  // GTK, WebKit and the worker pool are torn down by the process's end; nothing of them
  // holds data that must be written.
  std::fflush(nullptr);
  _exit(0);
}

}  // namespace dovrel::shell
