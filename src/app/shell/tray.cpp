#include "app/shell/tray.h"

#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "app/shell/icon.h"

namespace dovrel::shell {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kHostProperty = "IsStatusNotifierHostRegistered";
// How long the fallback icon may take to dock in a tray that runs before the item counts as
// gone; a tray answers in a moment, a busy one in a few.
constexpr guint kDockWaitSeconds = 10;

constexpr const char* kHostGone = "StatusNotifier 主機不在了";
constexpr const char* kWatcherGone = "StatusNotifierWatcher 不在了";
constexpr const char* kNotTaken = "StatusNotifierWatcher 沒有接下圖示";
constexpr const char* kTrayGone = "系統匣不在了";

constexpr const char* kItemXML = R"XML(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
 </interface>
</node>)XML";

// Icon pixmaps as the protocol wants them: ARGB32 in network byte order.
GVariant* Pixmaps() {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  for (int size : {22, 44}) {
    IconImage img = DrawChevronIcon(size);
    std::string bytes;
    bytes.reserve(img.argb.size() * 4);
    for (uint32_t p : img.argb) {
      bytes.push_back(static_cast<char>(p >> 24));
      bytes.push_back(static_cast<char>(p >> 16));
      bytes.push_back(static_cast<char>(p >> 8));
      bytes.push_back(static_cast<char>(p));
    }
    GVariant* data = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
    g_variant_builder_add(&list, "(ii@ay)", size, size, data);
  }
  return g_variant_builder_end(&list);
}

// Whether an XEmbed tray runs on the default screen, so that the fallback icon can dock.
bool TrayRuns() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
  return XGetSelectionOwner(x, XInternAtom(x, selection.c_str(), False)) != None;
}

// Runs a callback from the main loop, after the D-Bus reply has gone out.
void Later(const std::function<void()>& fn) {
  if (!fn) return;
  auto* boxed = new std::function<void()>(fn);
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

}  // namespace

struct StatusItem::Impl {
  TrayCallbacks cb;
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  guint objectId = 0;
  guint ownId = 0;
  guint watchId = 0;
  std::string serviceName;
  DbusmenuServer* menuServer = nullptr;
  GtkWidget* popup = nullptr;  // the same one entry as a GTK menu
  GtkStatusIcon* fallback = nullptr;
  bool registered = false;          // the present watcher holds our item
  bool hostPresent = false;         // the present watcher has a host that draws its items
  unsigned watcherGeneration = 0;   // counts the watcher's comings and goings
  guint watcherSignals = 0;
  bool wasShown = false;            // on screen when last looked at
  guint dockWait = 0;               // gives the fallback icon its time to dock
  std::string lostWhy;

  bool ShownNow() const {
    if (registered && hostPresent) return true;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    return fallback && gtk_status_icon_get_visible(fallback) && gtk_status_icon_is_embedded(fallback);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }

  // Only a watcher that took our registration and has a host puts the item on screen; until
  // then (a watcher that is slow to answer, or never does) the fallback icon stands in.
  void Follow(const char* why) {
    ShowFallback(!(registered && hostPresent));
    Look(why);
  }

  // Called after every change: an item that was on screen and is no longer is gone once the
  // fallback icon cannot dock in its place, or did not in its time.
  void Look(const char* why) {
    if (ShownNow()) {
      wasShown = true;
      if (dockWait) g_source_remove(dockWait);
      dockWait = 0;
      return;
    }
    if (!wasShown) return;
    wasShown = false;
    lostWhy = why;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    const bool mayDock = fallback && gtk_status_icon_get_visible(fallback) && TrayRuns();
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (!mayDock) {
      Later([this] { Gone(); });
      return;
    }
    dockWait = g_timeout_add_seconds(
        kDockWaitSeconds,
        [](gpointer d) -> gboolean {
          auto* self = static_cast<Impl*>(d);
          self->dockWait = 0;
          self->Gone();
          return G_SOURCE_REMOVE;
        },
        this);
  }
  void Gone() {
    if (ShownNow() || wasShown) return;
    if (cb.onGone) cb.onGone(lostWhy);
  }

  // From the fallback icon's own click: the click is the event GTK places the menu by.
  void ShowMenu() {
    gtk_menu_popup_at_pointer(GTK_MENU(popup), nullptr);
  }

  // From a panel's ContextMenu call: no event of ours to place the menu by (GTK would not show
  // it at all), only the screen position the panel names. GTK takes the time and the device
  // it grabs with from the event that opens a menu, and warns without one; the panel's click
  // happened on its side of the bus, so a press on the root window, now, stands in for it.
  void ShowMenuAt(int x, int y) {
    GdkWindow* root = gdk_get_default_root_window();
    const int scale = std::max(1, gdk_window_get_scale_factor(root));
    GdkRectangle at{x / scale, y / scale, 1, 1};
    GdkEvent* trigger = gdk_event_new(GDK_BUTTON_PRESS);
    trigger->button.window = GDK_WINDOW(g_object_ref(root));  // freed with the event
    trigger->button.send_event = TRUE;
    trigger->button.time = GDK_CURRENT_TIME;
    trigger->button.x_root = x / scale;
    trigger->button.y_root = y / scale;
    if (GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(root))) {
      gdk_event_set_device(trigger, gdk_seat_get_pointer(seat));
    }
    gtk_menu_popup_at_rect(GTK_MENU(popup), root, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, trigger);
    gdk_event_free(trigger);
  }

  static void OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                     GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const std::string m = method;
    g_dbus_method_invocation_return_value(inv, nullptr);
    if (m == "Activate" || m == "SecondaryActivate") {
      Later(self->cb.onActivate);
    } else if (m == "ContextMenu") {
      gint32 x = 0, y = 0;
      g_variant_get(params, "(ii)", &x, &y);
      Later([self, x, y] { self->ShowMenuAt(x, y); });
    }
  }

  static GVariant* OnGet(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop,
                         GError**, gpointer) {
    const std::string p = prop;
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string("dovrel");
    if (p == "Title") return g_variant_new_string("Dovrel");
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "IconName" || p == "OverlayIconName" || p == "AttentionIconName") return g_variant_new_string("");
    if (p == "IconPixmap") return Pixmaps();
    if (p == "ToolTip") {
      return g_variant_new("(s@a(iiay)ss)", "", Pixmaps(), std::string(kTrayTooltip).c_str(), "");
    }
    if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (p == "Menu") return g_variant_new_object_path(std::string(kMenuPath).c_str());
    return nullptr;
  }

  // The item is on screen once the watcher took it; a reply that comes after that watcher
  // went (or a newer one came) says nothing of the present one.
  void Register() {
    struct Pending {
      Impl* self;
      unsigned generation;
    };
    g_dbus_connection_call(
        bus, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
        g_variant_new("(s)", serviceName.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        +[](GObject* source, GAsyncResult* res, gpointer data) {
          auto* p = static_cast<Pending*>(data);
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, nullptr);
          if (p->generation == p->self->watcherGeneration) {
            p->self->registered = reply != nullptr;
            p->self->Follow(kNotTaken);
          }
          if (reply) g_variant_unref(reply);
          delete p;
        },
        new Pending{this, watcherGeneration});
  }

  // A watcher outlives the panel that drew its items (the panel crashed, its watcher did
  // not): without a host our registration puts nothing on screen, so the fallback stands in
  // as it does without a watcher.
  void SetHost(bool present) {
    hostPresent = present;
    Follow(kHostGone);
  }
  // A watcher that cannot say whether it has a host is taken to have one, as it always was;
  // the item still counts only once that watcher took our registration.
  void ReadHost() {
    struct Pending {
      Impl* self;
      unsigned generation;
    };
    g_dbus_connection_call(
        bus, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kWatcherName, kHostProperty), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr,
        +[](GObject* source, GAsyncResult* res, gpointer data) {
          auto* p = static_cast<Pending*>(data);
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, nullptr);
          bool present = true;
          if (reply) {
            GVariant* v = nullptr;
            g_variant_get(reply, "(v)", &v);
            if (g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN)) present = g_variant_get_boolean(v);
            g_variant_unref(v);
            g_variant_unref(reply);
          }
          if (p->generation == p->self->watcherGeneration) p->self->SetHost(present);
          delete p;
        },
        new Pending{this, watcherGeneration});
  }

  // A host that registers is announced by its own signal (some watchers send nothing else);
  // a change of the property by PropertiesChanged, with the new value or without it. A host
  // that goes may leave others behind, so its going is read back from the watcher.
  static void OnWatcherSignal(GDBusConnection*, const gchar*, const gchar*, const gchar* iface,
                              const gchar* signal, GVariant* params, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const std::string i = iface, s = signal;
    if (i == kWatcherName && s == "StatusNotifierHostRegistered") {
      self->SetHost(true);
    } else if (i == kWatcherName && s == "StatusNotifierHostUnregistered") {
      self->ReadHost();
    } else if (i == "org.freedesktop.DBus.Properties" && s == "PropertiesChanged" &&
               g_variant_is_of_type(params, G_VARIANT_TYPE("(sa{sv}as)"))) {
      const gchar* of = nullptr;
      GVariant* changed = nullptr;
      GVariant* invalidated = nullptr;
      g_variant_get(params, "(&s@a{sv}@as)", &of, &changed, &invalidated);
      gboolean present = FALSE;
      if (std::string(of) == kWatcherName && g_variant_lookup(changed, kHostProperty, "b", &present)) {
        self->SetHost(present);
      } else if (std::string(of) == kWatcherName) {
        const gchar** names = g_variant_get_strv(invalidated, nullptr);
        for (const gchar** n = names; *n; ++n) {
          if (std::string(*n) == kHostProperty) {
            self->ReadHost();
            break;
          }
        }
        g_free(names);
      }
      g_variant_unref(changed);
      g_variant_unref(invalidated);
    }
  }

  void ShowFallback(bool show) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (show && !fallback) {
      GdkPixbuf* pb = ChevronPixbuf(44);
      fallback = gtk_status_icon_new_from_pixbuf(pb);
      g_object_unref(pb);
      gtk_status_icon_set_tooltip_text(fallback, std::string(kTrayTooltip).c_str());
      gtk_status_icon_set_title(fallback, "Dovrel");
      g_signal_connect(fallback, "activate", G_CALLBACK(+[](GtkStatusIcon*, gpointer d) {
                         auto* self = static_cast<Impl*>(d);
                         if (self->cb.onActivate) self->cb.onActivate();
                       }),
                       this);
      g_signal_connect(fallback, "popup-menu", G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer d) {
                         static_cast<Impl*>(d)->ShowMenu();
                       }),
                       this);
      g_signal_connect(fallback, "button-press-event",
                       G_CALLBACK(+[](GtkStatusIcon*, GdkEventButton* ev, gpointer d) -> gboolean {
                         if (ev->button == 1 && (ev->state & GDK_CONTROL_MASK)) {
                           static_cast<Impl*>(d)->ShowMenu();
                           return TRUE;
                         }
                         return FALSE;
                       }),
                       this);
      // Docked, or out of a tray that went.
      g_signal_connect(fallback, "notify::embedded", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer d) {
                         static_cast<Impl*>(d)->Look(kTrayGone);
                       }),
                       this);
    }
    if (fallback) gtk_status_icon_set_visible(fallback, show);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
};

StatusItem::StatusItem(TrayCallbacks callbacks) : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.cb = std::move(callbacks);

  s.popup = gtk_menu_new();
  g_object_ref_sink(s.popup);
  GtkWidget* entry = gtk_menu_item_new_with_label(std::string(kTrayQuitTitle).c_str());
  g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer d) {
                     Later(static_cast<Impl*>(d)->cb.onQuit);
                   }),
                   &s);
  gtk_menu_shell_append(GTK_MENU_SHELL(s.popup), entry);
  gtk_widget_show_all(s.popup);

  GError* err = nullptr;
  s.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!s.bus) {
    g_clear_error(&err);
    s.ShowFallback(true);
    return;
  }

  DbusmenuMenuitem* root = dbusmenu_menuitem_new();
  DbusmenuMenuitem* quit = dbusmenu_menuitem_new();
  dbusmenu_menuitem_property_set(quit, DBUSMENU_MENUITEM_PROP_LABEL, std::string(kTrayQuitTitle).c_str());
  g_signal_connect(quit, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                   G_CALLBACK(+[](DbusmenuMenuitem*, guint, gpointer d) { Later(static_cast<Impl*>(d)->cb.onQuit); }),
                   &s);
  dbusmenu_menuitem_child_append(root, quit);
  g_object_unref(quit);
  s.menuServer = dbusmenu_server_new(std::string(kMenuPath).c_str());
  dbusmenu_server_set_root(s.menuServer, root);
  g_object_unref(root);

  s.node = g_dbus_node_info_new_for_xml(kItemXML, nullptr);
  static const GDBusInterfaceVTable vtable = {&Impl::OnCall, &Impl::OnGet, nullptr, {}};
  s.objectId = g_dbus_connection_register_object(s.bus, std::string(kItemPath).c_str(),
                                                 g_dbus_node_info_lookup_interface(s.node, kItemInterface),
                                                 &vtable, &s, nullptr, nullptr);
  s.serviceName = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
  s.ownId = g_bus_own_name_on_connection(s.bus, s.serviceName.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
                                         nullptr, nullptr, nullptr);
  s.watcherSignals = g_dbus_connection_signal_subscribe(s.bus, kWatcherName, nullptr, nullptr, kWatcherPath, nullptr,
                                                        G_DBUS_SIGNAL_FLAGS_NONE, &Impl::OnWatcherSignal, &s, nullptr);
  s.watchId = g_bus_watch_name_on_connection(
      s.bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, gpointer d) {
        auto* self = static_cast<Impl*>(d);
        ++self->watcherGeneration;
        self->registered = false;
        self->hostPresent = false;
        self->Follow(kNotTaken);
        // Asked before registering: the watcher answers in order, so whoever sees our
        // registration can count on the answer about its host being on its way to us.
        self->ReadHost();
        self->Register();
      },
      +[](GDBusConnection*, const gchar*, gpointer d) {
        auto* self = static_cast<Impl*>(d);
        ++self->watcherGeneration;
        self->registered = false;
        self->hostPresent = false;
        self->Follow(kWatcherGone);
      },
      &s, nullptr);
}

bool StatusItem::Shown() const { return impl_->ShownNow(); }

StatusItem::~StatusItem() {
  Impl& s = *impl_;
  if (s.dockWait) g_source_remove(s.dockWait);
  if (s.watchId) g_bus_unwatch_name(s.watchId);
  if (s.watcherSignals) g_dbus_connection_signal_unsubscribe(s.bus, s.watcherSignals);
  if (s.ownId) g_bus_unown_name(s.ownId);
  if (s.objectId) g_dbus_connection_unregister_object(s.bus, s.objectId);
  if (s.node) g_dbus_node_info_unref(s.node);
  if (s.menuServer) g_object_unref(s.menuServer);
  if (s.fallback) g_object_unref(s.fallback);
  if (s.popup) g_object_unref(s.popup);
  if (s.bus) g_object_unref(s.bus);
}

}  // namespace dovrel::shell
