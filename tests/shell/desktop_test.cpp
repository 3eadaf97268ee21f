// The desktop app as a user meets it: the real executable in a private X session with its own
// D-Bus, a temp home whose config.json points at a fake worker, judged from outside (windows,
// app.log, config.json, child processes, D-Bus calls, exit statuses).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/paths.h"
#include "app/state.h"
#include "base/hash.h"
#include "base/json.h"
#include "page_reader.h"
#include "sni_watcher.h"
#include "support/fake_worker.h"
#include "support/process.h"
#include "support/support.h"
#include "support/xsession.h"
#include "xembed_tray.h"

// Last: Xlib's macros would rename names of ours.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Status
#undef IsViewable

namespace dovrel::shelltest {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::WaitFor;

constexpr auto kStartWait = 180s;  // a cold WebKit start on a busy machine

// The window's own icon images (_NET_WM_ICON), by side: each side×side ARGB pixels.
std::map<int, std::vector<uint32_t>> WindowIcons(const std::string& display, const std::string& window) {
  std::map<int, std::vector<uint32_t>> out;
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return out;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, std::stoul(window), XInternAtom(d, "_NET_WM_ICON", False), 0, 1 << 22, False,
                         XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
      data && format == 32) {
    // Format 32 comes as longs, whatever their width.
    const auto* v = reinterpret_cast<const unsigned long*>(data);
    for (unsigned long i = 0; i + 2 <= count;) {
      const auto w = static_cast<int>(v[i]), h = static_cast<int>(v[i + 1]);
      i += 2;
      if (w <= 0 || w != h || i + static_cast<unsigned long>(w) * h > count) break;
      std::vector<uint32_t>& px = out[w];
      for (int k = 0; k < w * h; ++k) px.push_back(static_cast<uint32_t>(v[i + k]));
      i += static_cast<unsigned long>(w) * h;
    }
  }
  if (data) XFree(data);
  XCloseDisplay(d);
  return out;
}

// The status item's image of the given side, as ARGB pixels (the protocol sends them in
// network byte order).
std::vector<uint32_t> ItemImage(GVariant* pixmaps, int side) {
  std::vector<uint32_t> out;
  GVariantIter it;
  g_variant_iter_init(&it, pixmaps);
  gint32 w = 0, h = 0;
  GVariant* bytes = nullptr;
  while (g_variant_iter_next(&it, "(ii@ay)", &w, &h, &bytes)) {
    gsize n = 0;
    const auto* b = static_cast<const uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
    if (w == side && h == side && n == static_cast<gsize>(w) * h * 4) {
      for (gsize i = 0; i < n; i += 4) out.push_back(uint32_t(b[i]) << 24 | uint32_t(b[i + 1]) << 16 | uint32_t(b[i + 2]) << 8 | b[i + 3]);
    }
    g_variant_unref(bytes);
  }
  return out;
}

// The frame the window manager drew around a window: left, right, top, bottom.
std::array<int, 4> FrameExtents(const testing::XSession& x, const std::string& window) {
  const std::string out = x.Run("xprop -id " + window + " _NET_FRAME_EXTENTS").out;
  std::array<int, 4> e{-1, -1, -1, -1};
  const size_t eq = out.find(" = ");
  if (eq != std::string::npos) std::sscanf(out.c_str() + eq + 3, "%d, %d, %d, %d", &e[0], &e[1], &e[2], &e[3]);
  return e;
}

// An instance of the app as a launch meets it on the bus: it holds the single-instance name on
// a session bus and both instance locks, and is slow: the first time it is asked to describe
// itself it never answers (busy, or still starting, on a loaded machine), and answers every
// later time. It counts the questions and the activations (a launch handing over to it).
// Runs its own GLib main context on a thread.
class SlowInstance {
 public:
  SlowInstance(const std::string& busAddress, const std::vector<std::string>& locks) {
    for (const std::string& path : locks) {
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) throw std::runtime_error("cannot lock " + path);
      lockFds_.push_back(fd);
    }
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    std::promise<bool> owned;
    auto ownedFuture = owned.get_future();
    thread_ = std::thread([this, busAddress, &owned] {
      g_main_context_push_thread_default(ctx_);
      bus_ = g_dbus_connection_new_for_address_sync(
          busAddress.c_str(),
          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      if (!bus_) {
        g_main_context_pop_thread_default(ctx_);
        owned.set_value(false);
        return;
      }
      node_ = g_dbus_node_info_new_for_xml(kXML, nullptr);
      static const GDBusInterfaceVTable vtable = {
          +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
              GDBusMethodInvocation* inv, gpointer d) {
            auto* self = static_cast<SlowInstance*>(d);
            std::lock_guard lock(self->mu_);
            if (std::string(method) == "DescribeAll") {
              if (++self->describes_ == 1) {
                self->held_ = inv;
                g_object_ref(inv);
              } else {
                g_dbus_method_invocation_return_value(inv, g_variant_new("(a{s(bgav)})", nullptr));
              }
            } else {
              ++self->activations_;
              g_dbus_method_invocation_return_value(inv, nullptr);
            }
          },
          nullptr,
          nullptr,
          {}};
      for (GDBusInterfaceInfo** i = node_->interfaces; *i; ++i) {
        objects_.push_back(g_dbus_connection_register_object(bus_, "/app/dovrel/Dovrel", *i, &vtable, this, nullptr, nullptr));
      }
      GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "app.dovrel.Dovrel", 4u), G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      guint32 reply = 0;
      if (r) {
        g_variant_get(r, "(u)", &reply);
        g_variant_unref(r);
      }
      owned.set_value(reply == 1);  // the primary owner
      if (reply == 1) g_main_loop_run(loop_);
      g_main_context_pop_thread_default(ctx_);
    });
    if (!ownedFuture.get()) {
      thread_.join();
      throw std::runtime_error("the slow instance could not take its name");
    }
  }

  ~SlowInstance() {
    g_main_context_invoke(
        ctx_, +[](gpointer l) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(l));
          return G_SOURCE_REMOVE;
        },
        loop_);
    if (thread_.joinable()) thread_.join();
    if (held_) g_object_unref(held_);
    for (guint id : objects_) g_dbus_connection_unregister_object(bus_, id);
    if (node_) g_dbus_node_info_unref(node_);
    if (bus_) {
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
    for (int fd : lockFds_) ::close(fd);
  }

  // How often it was asked to describe itself, and to show its window.
  int Describes() {
    std::lock_guard lock(mu_);
    return describes_;
  }
  int Activations() {
    std::lock_guard lock(mu_);
    return activations_;
  }

 private:
  static constexpr const char* kXML = R"XML(<node>
 <interface name="org.gtk.Actions">
  <method name="DescribeAll"><arg type="a{s(bgav)}" direction="out"/></method>
 </interface>
 <interface name="org.gtk.Application">
  <method name="Activate"><arg type="a{sv}" direction="in"/></method>
 </interface>
</node>)XML";
  std::vector<int> lockFds_;
  GDBusConnection* bus_ = nullptr;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  std::vector<guint> objects_;
  std::thread thread_;
  std::mutex mu_;
  GDBusMethodInvocation* held_ = nullptr;  // the first question, never answered
  int describes_ = 0;
  int activations_ = 0;
};

class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    // The app runs with TZ=UTC; the header's times are compared in the same zone.
    setenv("TZ", "UTC", 1);
    tzset();
    // A retirement the collector has finished: only the app's state refresh, which runs when
    // the page asks for the state through the bridge, drops it from config.json.
    nlohmann::json cfg = {
        {"manifest", home_ / ".dovrel-rag/manifest.json"},
        {"extractor", "workers-ai"},
        {"extractor_explicit", true},
        {"poll_interval_sec", 3600},
        {"accounts",
         {{{"cypher_url", worker_.BaseURL()},
           {"namespace", "ns-desktop"},
           {"watch_folders", {folder_.path()}},
           {"retiring_folders", {"/gone"}}}}}};
    testing::WriteFile(home_ / ".dovrel-rag/config.json", cfg.dump(2));
    testing::WriteFile(home_ / ".dovrel-rag/status.json",
                       R"({"retiring":{"/gone":{"remaining":0,"done":true}}})");
  }

  // The app's environment on a display of the test's (this test's own one unless given);
  // later entries take the place of earlier ones of the same name.
  std::vector<std::string> Env(const testing::XSession* x = nullptr, const std::vector<std::string>& more = {}) const {
    std::vector<std::string> env = (x ? *x : x_).Env();
    env.insert(env.end(), {"HOME=" + home_.path(), "TZ=UTC", "XDG_RUNTIME_DIR=" + runtime_.path(),
                           "http_proxy=", "https_proxy=", "HTTP_PROXY=", "HTTPS_PROXY=", "no_proxy=*"});
    env.insert(env.end(), more.begin(), more.end());
    return env;
  }

  std::unique_ptr<ChildProcess> Launch(const std::vector<std::string>& args = {}, const std::vector<std::string>& more = {}) {
    return std::make_unique<ChildProcess>(args, Env(nullptr, more));
  }

  // The first mapped window named "Dovrel" whose window type is type, on the test's own
  // display unless given; "" when none came before the limit or until gone() held.
  std::string WaitForDovrel(const std::string& type, const testing::XSession* x,
                            const std::function<bool()>& gone = [] { return false; }) {
    const testing::XSession& on = x ? *x : x_;
    std::string id;
    WaitFor(
        [&] {
          for (const std::string& w : on.WindowsNamed("Dovrel", true)) {
            if (on.Run("xprop -id " + w + " _NET_WM_WINDOW_TYPE").out.find(type) != std::string::npos) {
              id = w;
              return true;
            }
          }
          return gone();
        },
        kStartWait);
    return id;
  }

  // The app's one window, once it is mapped. The icon docked in a tray is a mapped window of
  // the same name; only the top-level one has a window type.
  std::string WaitForWindow(const testing::XSession* x = nullptr) {
    return WaitForDovrel("_NET_WM_WINDOW_TYPE_NORMAL", x);
  }

  // The message box a launch that does not run shows, once it is mapped; "" when the launch
  // ended without one.
  std::string WaitForBox(ChildProcess& launch, const testing::XSession* x = nullptr) {
    return WaitForDovrel("_NET_WM_WINDOW_TYPE_DIALOG", x, [&] { return launch.WaitExit(0ms) != -1; });
  }

  // Collector children of this home, wherever they are in the process tree (an engine
  // restart replaces the child; after the app ends a leftover would be re-parented), or
  // only those of the app process parent.
  std::vector<pid_t> Engines(pid_t parent = -1) const {
    std::vector<pid_t> out;
    const std::string needle = "--collector direct --config " + home_.path() + "/.dovrel-rag/config.json";
    for (auto& c : testing::ChildrenOf(parent)) {
      if (c.cmdline.find(needle) != std::string::npos) out.push_back(c.pid);
    }
    return out;
  }
  bool OneEngine() const { return Engines().size() == 1; }

  std::string AppLog() const { return testing::ReadFileOr(home_ / ".dovrel-rag/app.log"); }

  // The header texts the app's state gives for this home once its engine watches: the same
  // rules the app applies, to what the collector wrote in status.json.
  app::StatusTexts WatchingHeader() const {
    app::Paths paths;
    paths.home = [h = home_.path()] { return h; };
    supervisor::Status watching;
    watching.State = "watching";
    return app::describeStatus(watching, true, app::loadSyncStatus(paths));
  }

  // Every mapped window on the display, menus included.
  std::set<std::string> MappedWindows() const {
    std::set<std::string> out;
    std::istringstream ids(x_.Run("xdotool search --onlyvisible --class .").out);
    for (std::string id; ids >> id;) out.insert(id);
    return out;
  }
  // Waits for a window mapped since `before` was taken (a menu that opened); its id or "".
  std::string NewWindow(const std::set<std::string>& before) const {
    std::string found;
    WaitFor(
        [&] {
          for (const auto& w : MappedWindows()) {
            if (!before.contains(w)) found = w;
          }
          return !found.empty();
        },
        20s);
    return found;
  }
  void Click(const std::string& window, int x, int y, const std::string& button = "1") const {
    // Without --sync: that waits for the pointer to move, forever when it is there already.
    x_.Run("xdotool mousemove --window " + window + " " + std::to_string(x) + " " + std::to_string(y) +
           " click " + button);
  }
  std::string Config() const { return testing::ReadFileOr(home_ / ".dovrel-rag/config.json"); }
  std::string AppDir() const { return home_.path() + "/.dovrel-rag"; }

  // The instance locks the app made in the user's runtime folder.
  std::vector<std::string> RuntimeLocks() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(runtime_.path())) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("dovrel-") && name.ends_with(".lock")) out.push_back(e.path().string());
    }
    return out;
  }

  // Where an instance of this home takes its locks: in the runtime folder, named after the
  // resolved app folder, and app.lock in the app folder.
  std::vector<std::string> InstanceLockPaths() const {
    return {runtime_.path() + "/dovrel-" + hash::Sha256Hex(std::filesystem::canonical(AppDir()).string()).substr(0, 16) +
                ".lock",
            AppDir() + "/app.lock"};
  }

  // Answered by the app's main loop after everything the watcher sent it before: once this
  // returns, the app has taken in the watcher's earlier replies and signals.
  static void Settle(SniWatcher& watcher, const std::string& item) {
    GVariant* status = watcher.ItemProperty(item, "Status");
    ASSERT_NE(status, nullptr);
    g_variant_unref(status);
  }

  testing::XSession x_;
  testing::TempDir home_, folder_, runtime_;
  testing::FakeWorker worker_;
};

TEST_F(Desktop, WindowPageEngineCloseHidesStatusItemShowsAndQuits) {
  SniWatcher watcher(x_.busAddress());
  auto app = Launch();
  const std::string win = WaitForWindow();
  ASSERT_FALSE(win.empty()) << app->Err();

  // 70% of the 1920×1080 screen, centred, and said so in the log.
  ASSERT_TRUE(WaitFor([&] { return x_.GeometryOf(win).width == 1344; }, 20s));
  const auto g = x_.GeometryOf(win);
  EXPECT_EQ(g.width, 1344);
  EXPECT_EQ(g.height, 756);
  // The frame's title bar shifts the client area down by a few pixels at most.
  EXPECT_NEAR(g.x, (1920 - 1344) / 2, 8);
  EXPECT_NEAR(g.y, (1080 - 756) / 2, 40);
  EXPECT_NE(AppLog().find("視窗依螢幕 1920x1080 設為 1344x756（70%）"), std::string::npos) << AppLog();

  // The page came from the embedded files and its first call reached the app.
  ASSERT_TRUE(WaitFor([&] { return Config().find("/gone") == std::string::npos; }, kStartWait))
      << Config() << app->Err();

  ASSERT_TRUE(WaitFor([&] { return OneEngine(); }, kStartWait));

  // The header the web view rendered shows this configuration's state once the first pass
  // is done, read back as a screen reader reads it.
  PageReader reader(x_.busAddress());
  std::optional<PageReader::Header> shown;
  app::StatusTexts want;
  EXPECT_TRUE(WaitFor(
      [&] {
        want = WatchingHeader();
        shown = reader.ReadHeader();
        return shown && shown->headline == want.headline && shown->subline == want.subline;
      },
      kStartWait))
      << (shown ? shown->headline + " / " + shown->subline : "no header: " + reader.Why()) << "; want " << want.headline << " / "
      << want.subline;
  EXPECT_TRUE(want.subline.starts_with("上次檢查 ")) << want.subline;

  // Closing only hides: the process and its engine live on.
  x_.Run("wmctrl -c Dovrel");
  ASSERT_TRUE(WaitFor([&] { return !x_.IsViewable(win); }, 20s));
  EXPECT_EQ(app->WaitExit(300ms), -1);
  EXPECT_TRUE(WaitFor([&] { return OneEngine(); }, 10s));

  // The status item's Activate shows it again.
  const std::string item = watcher.WaitForItem(20s);
  ASSERT_FALSE(item.empty());
  ASSERT_TRUE(watcher.CallItem(item, "Activate"));
  ASSERT_TRUE(WaitFor([&] { return x_.IsViewable(win); }, 20s));

  // Its tooltip and menu are the app's own.
  GVariant* tip = watcher.ItemProperty(item, "ToolTip");
  ASSERT_NE(tip, nullptr);
  const gchar* title = nullptr;
  g_variant_get(tip, "(&s@a(iiay)&s&s)", nullptr, nullptr, &title, nullptr);
  EXPECT_STREQ(title, "Dovrel — 你的知識庫同步小幫手");
  g_variant_unref(tip);

  // The window carries the item's own image as its icon (the title bar, task bar and
  // window switcher show it), not GTK's generic one.
  GVariant* pixmaps = watcher.ItemProperty(item, "IconPixmap");
  ASSERT_NE(pixmaps, nullptr);
  const std::vector<uint32_t> itemImage = ItemImage(pixmaps, 44);
  g_variant_unref(pixmaps);
  ASSERT_EQ(itemImage.size(), 44u * 44u);
  EXPECT_GT(std::count_if(itemImage.begin(), itemImage.end(), [](uint32_t p) { return p >> 24 == 0xff; }), 100);
  auto icons = WindowIcons(x_.display(), win);
  ASSERT_TRUE(icons.contains(44)) << icons.size() << " icon images";
  EXPECT_TRUE(icons[44] == itemImage);

  // The menu holds one entry; ContextMenu opens it on screen, Escape closes it again.
  EXPECT_EQ(watcher.MenuLabels(item), std::vector<std::string>{"結束 Dovrel"});
  const auto before = MappedWindows();
  ASSERT_TRUE(watcher.CallItem(item, "ContextMenu"));
  const std::string menu = NewWindow(before);
  ASSERT_FALSE(menu.empty()) << app->Err();
  // Opened without GTK complaining that nothing triggered it.
  EXPECT_EQ(app->Err().find("no trigger event for menu popup"), std::string::npos) << app->Err();
  x_.Run("xdotool key Escape");
  ASSERT_TRUE(WaitFor([&] { return !x_.IsViewable(menu); }, 20s));
  EXPECT_EQ(app->WaitExit(300ms), -1);

  // The menu's one entry quits with 0, the engine's child first.
  ASSERT_TRUE(watcher.ClickMenuEntry(item, "結束 Dovrel"));
  EXPECT_EQ(app->WaitExit(30s), 0) << app->Err();
  EXPECT_TRUE(Engines().empty());
}

// Without a StatusNotifier watcher on the bus the item docks in the XEmbed tray instead, and
// answers the mouse there as the status item does.
TEST_F(Desktop, WithoutAWatcherTheIconDocksInTheTrayAndItsMenuQuits) {
  XEmbedTray tray(x_.display());
  auto app = Launch();
  const std::string win = WaitForWindow();
  ASSERT_FALSE(win.empty()) << app->Err();
  const std::string icon = tray.WaitForIcon(kStartWait);
  ASSERT_FALSE(icon.empty()) << app->Err();
  const int mid = XEmbedTray::kIconSize / 2;

  x_.Run("wmctrl -c Dovrel");
  ASSERT_TRUE(WaitFor([&] { return !x_.IsViewable(win); }, 20s));

  // A Control-click opens the menu, not the window; once it is closed a plain click shows
  // the window.
  auto before = MappedWindows();
  x_.Run("xdotool mousemove --window " + icon + " " + std::to_string(mid) + " " + std::to_string(mid) +
         " keydown ctrl click 1 keyup ctrl");
  std::string menu = NewWindow(before);
  ASSERT_FALSE(menu.empty());
  EXPECT_FALSE(x_.IsViewable(win));
  x_.Run("xdotool key Escape");
  ASSERT_TRUE(WaitFor([&] { return !x_.IsViewable(menu); }, 20s));
  Click(icon, mid, mid);
  ASSERT_TRUE(WaitFor([&] { return x_.IsViewable(win); }, 20s));

  // A right click opens the menu; its one entry quits with 0, the engine's child first.
  ASSERT_TRUE(WaitFor([&] { return OneEngine(); }, kStartWait));
  before = MappedWindows();
  Click(icon, mid, mid, "3");
  menu = NewWindow(before);
  ASSERT_FALSE(menu.empty());
  const auto g = x_.GeometryOf(menu);
  Click(menu, g.width / 2, g.height / 2);
  EXPECT_EQ(app->WaitExit(30s), 0) << app->Err();
  EXPECT_TRUE(Engines().empty());
}

// A panel that crashes takes its tray and the icon docked in it down with it (this tray, like
// many, never saves its icons from its own end). The app lives on with its engine: launched
// again it shows its window, and with no status area left closing the window quits.
TEST_F(Desktop, WhenTheTrayDiesTheAppLivesOn) {
  auto tray = std::make_unique<XEmbedTray>(x_.display());
  auto app = Launch();
  const std::string win = WaitForWindow();
  ASSERT_FALSE(win.empty()) << app->Err();
  ASSERT_FALSE(tray->WaitForIcon(kStartWait).empty()) << app->Err();
  ASSERT_TRUE(WaitFor([&] { return OneEngine(); }, kStartWait));
  x_.Run("wmctrl -c Dovrel");
  ASSERT_TRUE(WaitFor([&] { return !x_.IsViewable(win); }, 20s));

  tray.reset();
  // Showing the window asks the display for its time, which reads whatever the display had
  // to say about the icon's end before it.
  auto again = Launch();
  EXPECT_EQ(again->WaitExit(30s), 0) << again->Err();
  EXPECT_TRUE(WaitFor([&] { return x_.IsViewable(win); }, 20s));
  ASSERT_EQ(app->WaitExit(0ms), -1) << app->Err();
  EXPECT_TRUE(WaitFor([&] { return OneEngine(); }, 10s));

  x_.Run("wmctrl -c Dovrel");
  EXPECT_EQ(app->WaitExit(30s), 0) << app->Err();
  EXPECT_TRUE(Engines().empty());
  EXPECT_NE(AppLog().find("關閉視窗：沒有狀態列圖示可以再叫出視窗，所以像「結束 Dovrel」一樣結束"), std::string::npos)
      << AppLog();
}

TEST_F(Desktop, SigtermEndsWithZeroAndTheEngineGone) {
  auto app = Launch();
  ASSERT_TRUE(WaitFor([&] { return OneEngine(); }, kStartWait)) << app->Err();
  app->Kill(SIGTERM);
  EXPECT_EQ(app->WaitExit(30s), 0) << app->Err();
  EXPECT_TRUE(Engines().empty());
}

// Whether the process has a handler of its own for sig.
bool Catches(pid_t pid, int sig) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("SigCgt:")) return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
  }
  return false;
}

// A session ending while the app still starts: an updated copy waits for the instance it
// replaces (here the test itself, which never ends in time) before it opens the display.
// SIGTERM, sent twice as an impatient session manager does, ends it with 0 all the same.
TEST_F(Desktop, SigtermWhileStillStartingEndsWithZero) {
  std::vector<std::string> env = Env();
  env.push_back("DOVREL_REPLACES_PID=" + std::to_string(getpid()));
  ChildProcess app({}, env);
  WaitFor([&] { return Catches(app.pid(), SIGTERM); }, 10s);
  app.Kill(SIGTERM);
  app.Kill(SIGTERM);
  EXPECT_EQ(app.WaitExit(20s), 0) << app.Err();
  EXPECT_TRUE(x_.WindowsNamed("Dovrel").empty());
  EXPECT_TRUE(Engines().empty());
}

TEST_F(Desktop, SecondLaunchEndsAtOnceAndBringsTheFirstWindowToFront) {
  auto first = Launch();
  const std::string win = WaitForWindow();
  ASSERT_FALSE(win.empty()) << first->Err();
  ASSERT_TRUE(WaitFor([&] { return OneEngine(); }, kStartWait));

  x_.Run("xdotool windowminimize --sync " + win);
  ASSERT_TRUE(WaitFor([&] { return !x_.IsViewable(win); }, 20s));

  auto second = Launch();
  EXPECT_EQ(second->WaitExit(30s), 0) << second->Err();
  EXPECT_TRUE(testing::ChildrenOf(second->pid()).empty());
  ASSERT_TRUE(WaitFor([&] { return x_.IsViewable(win) && x_.ActiveWindow() == win; }, 20s))
      << "active " << x_.ActiveWindow() << " ours " << win;
  // Still one window and one engine.
  EXPECT_EQ(x_.WindowsNamed("Dovrel", true).size(), 1u);
  EXPECT_TRUE(WaitFor([&] { return OneEngine(); }, 10s));
  // Ended as a user's session would end it, so that no engine outlives the test.
  first->Kill(SIGTERM);
  EXPECT_EQ(first->WaitExit(30s), 0) << first->Err();
  EXPECT_TRUE(Engines().empty());
}

// Launches racing each other still make one instance: one window, one engine; the others
// end with 0.
TEST_F(Desktop, LaunchesAtOnceMakeOneInstance) {
  std::vector<std::unique_ptr<ChildProcess>> apps;
  for (int i = 0; i < 3; ++i) apps.push_back(Launch());
  ASSERT_FALSE(WaitForWindow().empty());
  ASSERT_TRUE(WaitFor([&] { return OneEngine(); }, kStartWait));
  // Two end; the one that stays is the first.
  std::vector<int> status(apps.size(), -1);
  auto ended = [&] {
    for (size_t i = 0; i < apps.size(); ++i) {
      if (status[i] == -1) status[i] = apps[i]->WaitExit(0ms);
    }
    return std::count_if(status.begin(), status.end(), [](int s) { return s != -1; });
  };
  WaitFor([&] { return ended() == 2; }, 30s);
  EXPECT_EQ(ended(), 2);
  ChildProcess* first = nullptr;
  for (size_t i = 0; i < apps.size(); ++i) {
    if (status[i] == -1) first = apps[i].get();
    else EXPECT_EQ(status[i], 0) << apps[i]->Err();
  }
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(x_.WindowsNamed("Dovrel", true).size(), 1u);
  EXPECT_TRUE(OneEngine());
  first->Kill(SIGTERM);
  EXPECT_EQ(first->WaitExit(30s), 0) << first->Err();
  EXPECT_TRUE(Engines().empty());
}

// The panel's watcher goes away and comes back (a panel restart): the item registers with the
// new one, which can show the window (asked many times over) and quit the app through it.
TEST_F(Desktop, TheStatusItemFollowsAWatcherThatComesBack) {
  auto watcher = std::make_unique<SniWatcher>(x_.busAddress());
  auto app = Launch();
  const std::string win = WaitForWindow();
  ASSERT_FALSE(win.empty()) << app->Err();
  ASSERT_FALSE(watcher->WaitForItem(20s).empty());
  x_.Run("wmctrl -c Dovrel");
  ASSERT_TRUE(WaitFor([&] { return !x_.IsViewable(win); }, 20s));

  watcher.reset();
  watcher = std::make_unique<SniWatcher>(x_.busAddress());
  const std::string item = watcher->WaitForItem(20s);
  ASSERT_FALSE(item.empty());
  for (int i = 0; i < 200; ++i) watcher->CallItem(item, "Activate");
  ASSERT_TRUE(WaitFor([&] { return x_.IsViewable(win); }, 20s));
  EXPECT_EQ(x_.WindowsNamed("Dovrel", true).size(), 1u);
  EXPECT_EQ(app->WaitExit(300ms), -1);
  ASSERT_TRUE(watcher->ClickMenuEntry(item, "結束 Dovrel"));
  EXPECT_EQ(app->WaitExit(30s), 0) << app->Err();
  EXPECT_TRUE(Engines().empty());
}

// The session bus dies under the running app (the session ends): the app ends with 0, its
// engine's child first, instead of hanging without its bus.
TEST_F(Desktop, WhenTheSessionBusDiesTheAppEndsWithZero) {
  auto app = Launch();
  ASSERT_FALSE(WaitForWindow().empty()) << app->Err();
  ASSERT_TRUE(WaitFor([&] { return OneEngine(); }, kStartWait));
  ASSERT_EQ(kill(x_.busPid(), SIGKILL), 0);
  EXPECT_EQ(app->WaitExit(30s), 0) << app->Err();
  EXPECT_TRUE(Engines().empty());
}

// An update's hand-over: the updated copy waits while the old instance runs (a launch
// meanwhile still goes to the old one) and takes over the moment it ends, even before
// anyone has collected the old process's exit; afterwards exactly one instance and one
// engine run, and a launch goes to the new one.
TEST_F(Desktop, AnUpdatedCopyTakesOverWhenTheOldInstanceEnds) {
  auto old = Launch();
  ASSERT_FALSE(WaitForWindow().empty()) << old->Err();
  ASSERT_TRUE(WaitFor([&] { return OneEngine(); }, kStartWait));
  std::vector<std::string> env = Env();
  env.push_back("DOVREL_REPLACES_PID=" + std::to_string(old->pid()));
  ChildProcess updated({}, env);

  auto meanwhile = Launch();
  EXPECT_EQ(meanwhile->WaitExit(30s), 0) << meanwhile->Err();
  EXPECT_EQ(updated.WaitExit(300ms), -1);
  EXPECT_EQ(x_.WindowsNamed("Dovrel", true).size(), 1u);

  old->Kill(SIGTERM);
  // The old process's exit is collected only at the end: until then it is a zombie. The X
  // server may give the new window the old one's id, so the window is told by its process.
  std::string win;
  ASSERT_TRUE(WaitFor(
      [&] {
        auto ws = x_.WindowsNamed("Dovrel", true);
        if (ws.size() != 1 || x_.Run("xdotool getwindowpid " + ws.front()).out != std::to_string(updated.pid()) + "\n") {
          return false;
        }
        win = ws.front();
        return true;
      },
      kStartWait))
      << "updated copy: " << updated.WaitExit(0ms) << " " << updated.Err();
  // One engine, the updated copy's own: the old instance's may still be on its way out
  // while the new one starts, and one engine of either is not yet the hand-over.
  auto onlyTheUpdatedEngine = [&] {
    const std::vector<pid_t> all = Engines();
    return all.size() == 1 && all == Engines(updated.pid());
  };
  ASSERT_TRUE(WaitFor(onlyTheUpdatedEngine, kStartWait));
  auto later = Launch();
  EXPECT_EQ(later->WaitExit(30s), 0) << later->Err();
  EXPECT_EQ(x_.WindowsNamed("Dovrel", true), std::vector<std::string>{win});
  EXPECT_TRUE(onlyTheUpdatedEngine()) << Engines().size() << " engines, " << Engines(updated.pid()).size()
                                      << " of the updated copy; app.log:\n"
                                      << AppLog();

  EXPECT_EQ(old->WaitExit(10s), 0) << old->Err();
  updated.Kill(SIGTERM);
  EXPECT_EQ(updated.WaitExit(30s), 0) << updated.Err();
  EXPECT_TRUE(Engines().empty());
}

// An instance of this session that is slow to answer (busy, or still starting, on a loaded
// machine) is still the one a launch hands over to, however long it takes: the launch asks
// again when its question goes unanswered in time, instead of running unnamed beside it and
// then taking it, by the lock it holds, for an instance of another session. Here the instance
// answers only the second question: the launch shows no box, no window and no engine of its
// own, asks the instance to show its window, ends with 0, and logs that it waited.
TEST_F(Desktop, ALaunchWaitsForASlowInstanceOfItsOwnSession) {
  SlowInstance running(x_.busAddress(), InstanceLockPaths());
  auto launch = Launch();
  const std::string box = WaitForBox(*launch);
  EXPECT_TRUE(box.empty()) << "took the slow instance for one elsewhere: " << launch->Err();
  if (!box.empty()) x_.Run("wmctrl -i -c " + box);
  EXPECT_EQ(launch->WaitExit(30s), 0) << launch->Err();
  EXPECT_GE(running.Describes(), 2);
  EXPECT_TRUE(WaitFor([&] { return running.Activations() == 1; }, 20s)) << running.Activations();
  EXPECT_TRUE(x_.WindowsNamed("Dovrel").empty());
  EXPECT_TRUE(Engines().empty());
  const std::string log = AppLog();
  // Inside the brackets is the bus library's own word for the time-out, in the language the
  // app asked GTK for.
  const size_t said = log.find("這個工作階段已有 Dovrel 在執行，但它還沒回應（");
  ASSERT_NE(said, std::string::npos) << log;
  const std::string line = log.substr(said, log.find('\n', said) - said);
  EXPECT_TRUE(line.ends_with("），繼續等它叫出視窗")) << line;
  EXPECT_EQ(log.find("另一個工作階段"), std::string::npos) << log;
}

// On a desktop with neither a StatusNotifier watcher nor a tray (a plain window manager)
// nothing could bring a hidden window back: closing it quits as the menu's entry does, the
// engine's child first, and the log says so.
TEST_F(Desktop, WithoutAStatusAreaClosingTheWindowQuits) {
  auto app = Launch();
  const std::string win = WaitForWindow();
  ASSERT_FALSE(win.empty()) << app->Err();
  ASSERT_TRUE(WaitFor([&] { return OneEngine(); }, kStartWait));
  x_.Run("wmctrl -c Dovrel");
  EXPECT_EQ(app->WaitExit(30s), 0) << app->Err();
  EXPECT_TRUE(Engines().empty());
  EXPECT_NE(AppLog().find("關閉視窗：沒有狀態列圖示可以再叫出視窗，所以像「結束 Dovrel」一樣結束"), std::string::npos)
      << AppLog();
}

constexpr const char* kClosingHides = "關閉視窗：狀態列有 Dovrel 的圖示可以再叫出視窗，視窗只是隱藏";
constexpr const char* kClosingQuits = "關閉視窗：沒有狀態列圖示可以再叫出視窗，所以像「結束 Dovrel」一樣結束";

// A panel that crashed and left its watcher behind: the watcher takes the item, but with no
// host nothing draws it. That is no status item, so closing the window quits, as on a
// desktop without a status area, the engine's child first.
TEST_F(Desktop, AWatcherWithoutAHostIsNoStatusItem) {
  SniWatcher watcher(x_.busAddress(), false);
  auto app = Launch();
  const std::string win = WaitForWindow();
  ASSERT_FALSE(win.empty()) << app->Err();
  const std::string item = watcher.WaitForItem(kStartWait);
  ASSERT_FALSE(item.empty());
  Settle(watcher, item);
  ASSERT_TRUE(WaitFor([&] { return OneEngine(); }, kStartWait));

  x_.Run("wmctrl -c Dovrel");
  EXPECT_EQ(app->WaitExit(30s), 0) << app->Err() << AppLog();
  EXPECT_TRUE(Engines().empty());
  EXPECT_NE(AppLog().find(kClosingQuits), std::string::npos) << AppLog();
}

// The same watcher beside an XEmbed tray: the icon docks in the tray, as it does without a
// watcher, and brings back the window that closing hid.
TEST_F(Desktop, AWatcherWithoutAHostLeavesTheIconToTheTray) {
  XEmbedTray tray(x_.display());
  SniWatcher watcher(x_.busAddress(), false);
  auto app = Launch();
  const std::string win = WaitForWindow();
  ASSERT_FALSE(win.empty()) << app->Err();
  ASSERT_FALSE(watcher.WaitForItem(kStartWait).empty());
  const std::string icon = tray.WaitForIcon(kStartWait);
  ASSERT_FALSE(icon.empty()) << app->Err();

  x_.Run("wmctrl -c Dovrel");
  ASSERT_TRUE(WaitFor([&] { return !x_.IsViewable(win); }, 20s));
  EXPECT_EQ(app->WaitExit(0ms), -1) << app->Err();
  Click(icon, XEmbedTray::kIconSize / 2, XEmbedTray::kIconSize / 2);
  ASSERT_TRUE(WaitFor([&] { return x_.IsViewable(win); }, 20s));
  app->Kill(SIGTERM);
  EXPECT_EQ(app->WaitExit(30s), 0) << app->Err();
}

// A watcher that never answers (hung) or answers only with errors has not taken the item, so
// the icon docks in the XEmbed tray beside it, whether the watcher was there first or came
// after the icon docked, and stays there once the watcher's answers (or its failures) are in:
// closing hides the window and the icon brings it back.
TEST_F(Desktop, AWatcherThatDoesNotTakeTheItemLeavesTheIconToTheTray) {
  struct Case {
    const char* name;
    SniWatcher::Replies replies;
    bool watcherFirst;  // else it comes once the icon docked
  };
  const Case cases[] = {
      {"hung, there first", SniWatcher::Replies::Hold, true},
      {"failing, there first", SniWatcher::Replies::Fail, true},
      {"hung, comes later", SniWatcher::Replies::Hold, false},
      {"failing, comes later", SniWatcher::Replies::Fail, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    XEmbedTray tray(x_.display());
    std::unique_ptr<SniWatcher> watcher;
    if (c.watcherFirst) watcher = std::make_unique<SniWatcher>(x_.busAddress(), true, c.replies);
    auto app = Launch();
    const std::string win = WaitForWindow();
    ASSERT_FALSE(win.empty()) << app->Err();
    if (!watcher) {
      ASSERT_FALSE(tray.WaitForIcon(kStartWait).empty()) << app->Err();
      watcher = std::make_unique<SniWatcher>(x_.busAddress(), true, c.replies);
    }
    // Asked to take the item; by the answer to a call made after that, the app has taken in
    // what the watcher said (or has yet to say) about the registration.
    const std::string item = watcher->WaitForItem(kStartWait);
    ASSERT_FALSE(item.empty());
    Settle(*watcher, item);
    const std::string icon = tray.WaitForIcon(kStartWait);
    ASSERT_FALSE(icon.empty()) << app->Err();

    const size_t logged = AppLog().size();
    x_.Run("wmctrl -c Dovrel");
    ASSERT_TRUE(WaitFor([&] { return AppLog().find(kClosingHides, logged) != std::string::npos; }, 20s)) << AppLog();
    ASSERT_TRUE(WaitFor([&] { return !x_.IsViewable(win); }, 20s));
    EXPECT_EQ(app->WaitExit(0ms), -1) << app->Err();
    Click(icon, XEmbedTray::kIconSize / 2, XEmbedTray::kIconSize / 2);
    EXPECT_TRUE(WaitFor([&] { return x_.IsViewable(win); }, 20s));
    app->Kill(SIGTERM);
    EXPECT_EQ(app->WaitExit(30s), 0) << app->Err();
    ASSERT_TRUE(WaitFor([&] { return x_.WindowsNamed("Dovrel").empty(); }, 20s));
  }
}

// The last status item goes while closing has hidden the window (its host unregisters, its
// watcher or the tray goes, and no tray takes the icon in): nothing would be left to bring
// the window back or to quit from, so the window shows itself again, the log says why, and
// closing it then quits. Where a tray takes the icon in, the window stays hidden and the
// icon brings it back.
TEST_F(Desktop, WhenTheLastStatusItemGoesAHiddenWindowComesBack) {
  enum class Goes { Host, Watcher, Tray };
  struct Case {
    const char* name;
    Goes goes;
    bool watcher, tray;
    const char* why;  // "" when the tray takes the icon in
  };
  const Case cases[] = {
      {"the host unregisters", Goes::Host, true, false, "StatusNotifier 主機不在了"},
      {"the watcher goes", Goes::Watcher, true, false, "StatusNotifierWatcher 不在了"},
      {"the tray goes", Goes::Tray, false, true, "系統匣不在了"},
      {"the host unregisters beside a tray", Goes::Host, true, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tray = c.tray ? std::make_unique<XEmbedTray>(x_.display()) : nullptr;
    auto watcher = c.watcher ? std::make_unique<SniWatcher>(x_.busAddress()) : nullptr;
    auto app = Launch();
    const std::string win = WaitForWindow();
    ASSERT_FALSE(win.empty()) << app->Err();
    std::string item;
    if (watcher) {
      item = watcher->WaitForItem(kStartWait);
      ASSERT_FALSE(item.empty());
      Settle(*watcher, item);
    } else {
      ASSERT_FALSE(tray->WaitForIcon(kStartWait).empty()) << app->Err();
    }
    size_t logged = AppLog().size();
    x_.Run("wmctrl -c Dovrel");
    ASSERT_TRUE(WaitFor([&] { return AppLog().find(kClosingHides, logged) != std::string::npos; }, 20s)) << AppLog();
    ASSERT_TRUE(WaitFor([&] { return !x_.IsViewable(win); }, 20s));

    logged = AppLog().size();
    if (c.goes == Goes::Host) watcher->SetHost(false, SniWatcher::Announce::PropertiesChanged);
    if (c.goes == Goes::Watcher) watcher.reset();
    if (c.goes == Goes::Tray) tray.reset();
    if (std::string(c.why).empty()) {
      const std::string icon = tray->WaitForIcon(kStartWait);
      ASSERT_FALSE(icon.empty()) << app->Err();
      Settle(*watcher, item);
      EXPECT_FALSE(x_.IsViewable(win));
      EXPECT_EQ(AppLog().find("狀態列圖示不見了", logged), std::string::npos) << AppLog();
      Click(icon, XEmbedTray::kIconSize / 2, XEmbedTray::kIconSize / 2);
      EXPECT_TRUE(WaitFor([&] { return x_.IsViewable(win); }, 20s));
      app->Kill(SIGTERM);
    } else {
      ASSERT_TRUE(WaitFor([&] { return x_.IsViewable(win); }, 30s)) << AppLog();
      EXPECT_NE(AppLog().find(std::string("狀態列圖示不見了（") + c.why + "）", logged), std::string::npos) << AppLog();
      x_.Run("wmctrl -c Dovrel");
    }
    EXPECT_EQ(app->WaitExit(30s), 0) << app->Err();
    if (!std::string(c.why).empty()) {
      EXPECT_NE(AppLog().find(kClosingQuits, logged), std::string::npos) << AppLog();
    }
    ASSERT_TRUE(WaitFor([&] { return x_.WindowsNamed("Dovrel").empty(); }, 20s));
  }
}

// A host comes and goes under a watcher that stays (a panel restarting beside its watcher),
// announced either way a watcher announces it: while a host draws the item closing hides
// the window and the item brings it back; once none does, closing quits again.
TEST_F(Desktop, TheStatusItemFollowsTheWatchersHost) {
  SniWatcher watcher(x_.busAddress(), false);
  auto app = Launch();
  const std::string win = WaitForWindow();
  ASSERT_FALSE(win.empty()) << app->Err();
  const std::string item = watcher.WaitForItem(kStartWait);
  ASSERT_FALSE(item.empty());
  ASSERT_TRUE(WaitFor([&] { return OneEngine(); }, kStartWait));

  for (const auto how : {SniWatcher::Announce::HostSignal, SniWatcher::Announce::PropertiesChanged}) {
    SCOPED_TRACE(how == SniWatcher::Announce::HostSignal ? "by its signal" : "by PropertiesChanged");
    watcher.SetHost(true, how);
    Settle(watcher, item);
    const size_t logged = AppLog().size();
    x_.Run("wmctrl -c Dovrel");
    ASSERT_TRUE(WaitFor([&] { return AppLog().find(kClosingHides, logged) != std::string::npos; }, 20s)) << AppLog();
    ASSERT_TRUE(WaitFor([&] { return !x_.IsViewable(win); }, 20s));
    EXPECT_EQ(app->WaitExit(0ms), -1) << app->Err();
    ASSERT_TRUE(watcher.CallItem(item, "Activate"));
    ASSERT_TRUE(WaitFor([&] { return x_.IsViewable(win); }, 20s));

    watcher.SetHost(false, SniWatcher::Announce::PropertiesChanged);
    Settle(watcher, item);
  }

  x_.Run("wmctrl -c Dovrel");
  EXPECT_EQ(app->WaitExit(30s), 0) << app->Err() << AppLog();
  EXPECT_TRUE(Engines().empty());
  EXPECT_NE(AppLog().find(kClosingQuits), std::string::npos) << AppLog();
}

// A panel that starts after the app: once its watcher holds the item, closing hides again.
TEST_F(Desktop, OnceAStatusItemAppearsClosingHidesAgain) {
  auto app = Launch();
  const std::string win = WaitForWindow();
  ASSERT_FALSE(win.empty()) << app->Err();
  SniWatcher watcher(x_.busAddress());
  const std::string item = watcher.WaitForItem(kStartWait);
  ASSERT_FALSE(item.empty());
  // A call the app answers from its main loop after the watcher's reply to the registration
  // (both come from the watcher's connection, in order): by its answer the app knows.
  GVariant* status = watcher.ItemProperty(item, "Status");
  ASSERT_NE(status, nullptr);
  g_variant_unref(status);

  x_.Run("wmctrl -c Dovrel");
  ASSERT_TRUE(WaitFor(
      [&] { return AppLog().find("關閉視窗：狀態列有 Dovrel 的圖示可以再叫出視窗，視窗只是隱藏") != std::string::npos; },
      20s))
      << AppLog();
  ASSERT_TRUE(WaitFor([&] { return !x_.IsViewable(win); }, 20s));
  EXPECT_EQ(app->WaitExit(0ms), -1);
  ASSERT_TRUE(watcher.CallItem(item, "Activate"));
  ASSERT_TRUE(WaitFor([&] { return x_.IsViewable(win); }, 20s));
  EXPECT_EQ(AppLog().find("所以像「結束 Dovrel」一樣結束"), std::string::npos) << AppLog();
  ASSERT_TRUE(watcher.ClickMenuEntry(item, "結束 Dovrel"));
  EXPECT_EQ(app->WaitExit(30s), 0) << app->Err();
}

// The window is centred by the size it gets: where the minimum 820×560 wins over 70% of the
// screen it is that large and centred as such (to within the frame the window manager adds),
// and on a screen narrower than the minimum its top-left corner stays on the screen. The log
// line still says what 70% came to.
TEST_F(Desktop, TheWindowIsCentredByTheSizeItGets) {
  struct Case {
    int screenW, screenH;
    int width, height;  // the client area
    std::string log;
  };
  const Case cases[] = {
      {1366, 768, 956, 560, "視窗依螢幕 1366x768 設為 956x537（70%）"},
      {1024, 600, 820, 560, "視窗依螢幕 1024x600 設為 716x420（70%）"},
      {800, 600, 820, 560, "視窗依螢幕 800x600 設為 560x420（70%）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.screenW) + "x" + std::to_string(c.screenH));
    testing::XSession screen(testing::XSession::Options{c.screenW, c.screenH, true});
    ChildProcess app({}, Env(&screen));
    const std::string win = WaitForWindow(&screen);
    ASSERT_FALSE(win.empty()) << app.Err();
    ASSERT_TRUE(WaitFor([&] { return AppLog().find(c.log) != std::string::npos; }, 20s)) << AppLog();
    // Margins around the client area, and the frame's share of them.
    struct Seen {
      testing::XSession::Geometry g;
      std::array<int, 4> e;  // frame: left, right, top, bottom
      int left() const { return g.x; }
      int right(int screenW) const { return screenW - g.x - g.width; }
      int top() const { return g.y; }
      int bottom(int screenH) const { return screenH - g.y - g.height; }
    } seen;
    auto settled = [&] {
      seen = {screen.GeometryOf(win), FrameExtents(screen, win)};
      if (seen.g.width != c.width || seen.g.height != c.height || seen.e[0] < 0) return false;
      // Centred by the client area: the frame's margins differ by the frame's own parts.
      const int frameLeft = seen.left() - seen.e[0], frameRight = seen.right(c.screenW) - seen.e[1];
      const int frameTop = seen.top() - seen.e[2], frameBottom = seen.bottom(c.screenH) - seen.e[3];
      if (frameLeft < 0 || frameTop < 0) return false;
      const bool fitsAcross = frameRight >= 0;
      if (fitsAcross && std::abs(frameLeft - frameRight) > seen.e[0] + seen.e[1] + 1) return false;
      return std::abs(frameTop - frameBottom) <= seen.e[2] + seen.e[3] + 1;
    };
    EXPECT_TRUE(WaitFor(settled, 20s)) << "client " << seen.g.width << "x" << seen.g.height << " margins left "
                                        << seen.left() << " right " << seen.right(c.screenW) << " top " << seen.top()
                                        << " bottom " << seen.bottom(c.screenH) << "; frame " << seen.e[0] << ","
                                        << seen.e[1] << "," << seen.e[2] << "," << seen.e[3];
    app.Kill(SIGTERM);
    EXPECT_EQ(app.WaitExit(30s), 0) << app.Err();
  }
}

// Anything but the collector role starts the app, whatever else the command line holds:
// the toolkit never reads our arguments.
TEST_F(Desktop, UnknownArgumentsStillStartTheApp) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--foo"}, std::vector<std::string>{"--help", "x"}}) {
    SCOPED_TRACE(args.front());
    auto app = Launch(args);
    EXPECT_FALSE(WaitForWindow().empty()) << app->Err();
    EXPECT_EQ(app->Err().find("Unknown option"), std::string::npos) << app->Err();
    app->Kill(SIGTERM);
    EXPECT_EQ(app->WaitExit(30s), 0) << app->Err();
    ASSERT_TRUE(WaitFor([&] { return x_.WindowsNamed("Dovrel").empty(); }, 20s));
  }
}

// Without a session bus the app still runs as one instance, also on a home whose file system
// cannot lock (a network home without a lock service): a second launch on the same home
// cannot reach the running one's window; it says why on standard error, in app.log and in a
// message box, naming the lock it found held (in the user's runtime folder where there is
// one), opens neither a window nor an engine, and ends with 0 once the box is closed.
TEST_F(Desktop, WithoutASessionBusASecondLaunchEndsAndSaysWhy) {
  const std::string noBus = "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus";
  struct Case {
    const char* name;
    std::vector<std::string> env;
    bool inRuntimeFolder;  // else app.lock in the app folder
    std::string alsoLogged;
  };
  const Case cases[] = {
      {"every lock works", {noBus}, true, ""},
      // The cause is the system's own words, in the language the user asked for: English here,
      // whatever the system would say under the language the app asks for on its own.
      {"the home cannot lock",
       {noBus, "LD_PRELOAD=" DOVREL_FLOCK_FAILS_LIB, "DOVREL_TEST_FLOCK_FAILS=" + AppDir(), "LANGUAGE=en"},
       true,
       "單一執行個體的鎖無法建立（" + AppDir() + "/app.lock）：No locks available"},
      {"no runtime folder", {noBus, "XDG_RUNTIME_DIR="}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t logged = AppLog().size();
    auto first = Launch({}, c.env);
    ASSERT_FALSE(WaitForWindow().empty()) << first->Err();
    ASSERT_TRUE(WaitFor([&] { return OneEngine(); }, kStartWait)) << first->Err();

    auto second = Launch({}, c.env);
    const std::string box = WaitForBox(*second);
    ASSERT_FALSE(box.empty()) << "ended with nothing shown: " << second->Err();
    EXPECT_EQ(x_.WindowsNamed("Dovrel", true).size(), 2u);
    EXPECT_TRUE(OneEngine());
    x_.Run("wmctrl -i -c " + box);
    EXPECT_EQ(second->WaitExit(30s), 0) << second->Err();
    EXPECT_EQ(x_.WindowsNamed("Dovrel", true).size(), 1u);

    std::string lock = AppDir() + "/app.lock";
    if (c.inRuntimeFolder) {
      const auto locks = RuntimeLocks();
      EXPECT_EQ(locks.size(), 1u);
      lock = locks.empty() ? runtime_.path() + "/dovrel-….lock" : locks.front();
    }
    const std::string why = "Dovrel 已在另一個工作階段執行（" + lock + " 被它鎖住），從這裡叫不出它的視窗，這次啟動直接結束";
    EXPECT_NE(second->Err().find(why), std::string::npos) << second->Err();
    EXPECT_NE(AppLog().find(why, logged), std::string::npos) << AppLog();
    if (!c.alsoLogged.empty()) {
      EXPECT_NE(AppLog().find(c.alsoLogged, logged), std::string::npos) << AppLog();
    }

    first->Kill(SIGTERM);
    EXPECT_EQ(first->WaitExit(30s), 0) << first->Err();
    EXPECT_TRUE(Engines().empty());
    ASSERT_TRUE(WaitFor([&] { return x_.WindowsNamed("Dovrel").empty(); }, 20s));
  }
}

// A runtime folder others can write in (a shared 1777 one), or a lock file there that is not
// the user's, is no place for the instance lock: another user holding that file locked keeps
// nobody from starting. The app says why in app.log and keeps to one instance by app.lock.
TEST_F(Desktop, ALockInAPlaceOthersCanWriteInShutsNobodyOut) {
  const std::string noBus = "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus";
  struct Case {
    const char* name;
    mode_t folderMode;
    bool otherUsersFile;  // needs root to give the file away
    std::string why;
  };
  const Case cases[] = {
      {"a shared runtime folder", 01777, false, "執行期資料夾別人也能進入（權限 1777），應只有自己能用（0700）"},
      {"another user's lock file", 0700, true, "這個檔案屬於另一個使用者（uid 65534）"},
  };
  std::vector<std::string> skipped;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.otherUsersFile && geteuid() != 0) {
      skipped.push_back(c.name);
      continue;
    }
    testing::TempDir runtime;
    ASSERT_EQ(::chmod(runtime.path().c_str(), c.folderMode), 0);
    const std::string planted =
        runtime.path() + "/dovrel-" + hash::Sha256Hex(std::filesystem::canonical(AppDir()).string()).substr(0, 16) + ".lock";
    const int fd = ::open(planted.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_GE(fd, 0);
    if (c.otherUsersFile) {
      ASSERT_EQ(::fchown(fd, 65534, 65534), 0);
    }
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    const std::vector<std::string> env = {noBus, "XDG_RUNTIME_DIR=" + runtime.path()};

    const size_t logged = AppLog().size();
    auto first = Launch({}, env);
    ASSERT_FALSE(WaitForWindow().empty()) << first->Err() << AppLog();
    EXPECT_NE(AppLog().find("單一執行個體的鎖不放在 " + planted + "：" + c.why, logged), std::string::npos) << AppLog();

    auto second = Launch({}, env);
    const std::string box = WaitForBox(*second);
    ASSERT_FALSE(box.empty()) << "ended with nothing shown: " << second->Err();
    x_.Run("wmctrl -i -c " + box);
    EXPECT_EQ(second->WaitExit(30s), 0) << second->Err();
    EXPECT_NE(second->Err().find("Dovrel 已在另一個工作階段執行（" + AppDir() + "/app.lock 被它鎖住）"), std::string::npos)
        << second->Err();
    EXPECT_EQ(x_.WindowsNamed("Dovrel", true).size(), 1u);

    first->Kill(SIGTERM);
    EXPECT_EQ(first->WaitExit(30s), 0) << first->Err();
    ::close(fd);
    ASSERT_TRUE(WaitFor([&] { return x_.WindowsNamed("Dovrel").empty(); }, 20s));
  }
  if (!skipped.empty()) GTEST_SKIP() << "needs root to give a file to another user: " << skipped.front();
}

// Where no lock can be made at all, a launch cannot know whether another one runs an engine
// on this config.json, so it runs neither window nor engine: it says why on standard error,
// in app.log and in a message box, and ends with 0 once that is closed.
TEST_F(Desktop, WhereNoLockCanBeMadeALaunchSaysSoAndDoesNotRun) {
  auto app = Launch({}, {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus", "LD_PRELOAD=" DOVREL_FLOCK_FAILS_LIB,
                         "DOVREL_TEST_FLOCK_FAILS=" + AppDir() + ":" + runtime_.path()});
  ASSERT_FALSE(WaitForBox(*app).empty()) << app->Err();
  EXPECT_EQ(x_.WindowsNamed("Dovrel", true).size(), 1u);
  ASSERT_EQ(RuntimeLocks().size(), 1u);
  const std::string why = "單一執行個體的鎖在哪裡都建立不了（" + RuntimeLocks().front() + "、" + AppDir() +
                          "/app.lock），無法確定沒有另一個 Dovrel 正在使用 " + AppDir() +
                          "/config.json；為了不讓兩個同步引擎同時處理同一份設定，這次啟動直接結束";
  EXPECT_NE(app->Err().find("Error: " + why), std::string::npos) << app->Err();
  EXPECT_NE(AppLog().find(why), std::string::npos) << AppLog();
  EXPECT_TRUE(Engines().empty());

  x_.Run("wmctrl -c Dovrel");
  EXPECT_EQ(app->WaitExit(30s), 0) << app->Err();
  EXPECT_TRUE(Engines().empty());
}

// The same home in another login session (a remote desktop beside a local login): its own
// display and session bus, so a launch there cannot hand over to the running instance. It
// brings up nothing of its own either: it says on standard error, in app.log and in a message
// box on its own display that Dovrel runs in another session, and ends with 0 once the box is
// closed; the running instance keeps its one window and engine.
TEST_F(Desktop, ALaunchFromAnotherSessionSaysTheAppRunsThere) {
  auto first = Launch();
  ASSERT_FALSE(WaitForWindow().empty()) << first->Err();
  ASSERT_TRUE(WaitFor([&] { return OneEngine(); }, kStartWait)) << first->Err();

  testing::XSession other;
  ChildProcess second({}, Env(&other));
  const std::string box = WaitForBox(second, &other);
  ASSERT_FALSE(box.empty()) << "ended with nothing shown: " << second.Err();
  ASSERT_EQ(RuntimeLocks().size(), 1u);
  const std::string why = "Dovrel 已在另一個工作階段執行（" + RuntimeLocks().front() +
                          " 被它鎖住），從這裡叫不出它的視窗，這次啟動直接結束";
  EXPECT_NE(second.Err().find(why), std::string::npos) << second.Err();
  EXPECT_NE(AppLog().find(why), std::string::npos) << AppLog();
  EXPECT_EQ(other.WindowsNamed("Dovrel", true), std::vector<std::string>{box});
  EXPECT_EQ(x_.WindowsNamed("Dovrel", true).size(), 1u);
  EXPECT_TRUE(OneEngine());

  other.Run("wmctrl -i -c " + box);
  EXPECT_EQ(second.WaitExit(30s), 0) << second.Err();
  EXPECT_EQ(first->WaitExit(0ms), -1);
  EXPECT_TRUE(OneEngine());
  first->Kill(SIGTERM);
  EXPECT_EQ(first->WaitExit(30s), 0) << first->Err();
  EXPECT_TRUE(Engines().empty());
}

TEST(DesktopRoles, CollectorVersionNeverTouchesTheDisplay) {
  // A display that does not exist: any attempt to open it would fail loudly.
  ChildProcess p({"--collector", "version"}, {"DISPLAY=:65000", "WAYLAND_DISPLAY=", "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent"});
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_NE(p.Out().find("0.18.36"), std::string::npos) << p.Out();
  EXPECT_EQ(p.Err(), "");
}

TEST(DesktopRoles, NoDisplayWritesErrorAndEndsWithZero) {
  testing::TempDir home;
  ChildProcess p({}, {"DISPLAY=", "WAYLAND_DISPLAY=", "HOME=" + home.path(), "NO_AT_BRIDGE=1"});
  EXPECT_EQ(p.WaitExit(30s), 0);
  EXPECT_EQ(p.Err().rfind("Error: ", 0), 0u) << p.Err();
  EXPECT_TRUE(testing::ChildrenOf(p.pid()).empty());
}

}  // namespace
}  // namespace dovrel::shelltest
