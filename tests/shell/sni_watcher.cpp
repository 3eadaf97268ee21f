/*
 * Runs a stand-alone StatusNotifierWatcher on its own thread and GLib main context, and plays the
 * panel's part towards registered items. The constructor starts the thread, which connects to the
 * bus, exports the watcher object, requests the watcher's well-known name and then runs loop_; the
 * constructor blocks until the name request is done. Registrations arrive on that thread and are
 * appended to items_ under mu_, with cv_ woken for WaitForItem. SetHost, CallItem and the menu
 * calls use bus_ synchronously from the caller's thread.
 */
#include "sni_watcher.h"

#include <future>
#include <stdexcept>

namespace dovrel::shelltest {

namespace {
// Introspection data for the exported interface; the constructor registers the first and only
// interface in it.
constexpr const char* kXML = R"XML(<node>
 <interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierHostRegistered"/>
 </interface>
</node>)XML";
}  // namespace

SniWatcher::SniWatcher(const std::string& busAddress, bool withHost, Replies replies)
    : host_(withHost), replies_(replies) {
  // ctx_ is pushed as the thread default on the watcher thread, so the connection made there
  // dispatches incoming calls on that thread's loop.
  ctx_ = g_main_context_new();
  loop_ = g_main_loop_new(ctx_, FALSE);
  std::promise<bool> owned;
  auto ownedFuture = owned.get_future();
  // owned lives on the constructor's stack; the thread touches it only before entering the loop,
  // and the constructor waits for its value.
  thread_ = std::thread([this, busAddress, &owned] {
    g_main_context_push_thread_default(ctx_);
    GError* err = nullptr;
    bus_ = g_dbus_connection_new_for_address_sync(
        busAddress.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    // A failed connection reports false and ends the thread before any object is exported.
    if (!bus_) {
      g_clear_error(&err);
      owned.set_value(false);
      return;
    }
    node_ = g_dbus_node_info_new_for_xml(kXML, nullptr);
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
            GVariant* params, GDBusMethodInvocation* inv, gpointer d) {
          auto* self = static_cast<SniWatcher*>(d);
          if (std::string(method) == "RegisterStatusNotifierItem") {
            const gchar* service = nullptr;
            g_variant_get(params, "(&s)", &service);
            // An item may register by its object path; then the sender is its bus name.
            std::string name = service && service[0] == '/' ? sender : service;
            // items_ is read by WaitForItem on another thread, hence the lock and the notify.
            std::lock_guard lock(self->mu_);
            self->items_.push_back(name);
            self->cv_.notify_all();
          }
          // The reply to every method call, including RegisterStatusNotifierHost and, when no
          // getter is set, property reads, is chosen by replies_ alone.
          switch (self->replies_) {
            case Replies::Answer:
              g_dbus_method_invocation_return_value(inv, nullptr);
              break;
            case Replies::Hold:
              // The extra reference keeps the invocation alive and unanswered until the destructor
              // drops it.
              self->held_.push_back(inv);
              g_object_ref(inv);
              break;
            case Replies::Fail:
              g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.Failed", "the watcher failed");
              break;
          }
        },
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop, GError**,
            gpointer d) -> GVariant* {
          const std::string p = prop;
          // host_ is atomic because SetHost changes it from the test's thread while this getter
          // runs on the watcher thread.
          if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(static_cast<SniWatcher*>(d)->host_);
          if (p == "ProtocolVersion") return g_variant_new_int32(0);
          // Any other property, here RegisteredStatusNotifierItems, reads as an empty list
          // whatever has registered.
          return g_variant_new_strv(nullptr, 0);
        },
        nullptr,
        {}};
    // Without a getter of its own GDBus hands property reads to the method handler, which then
    // answers them as it answers everything else.
    static const GDBusInterfaceVTable unanswering = {vtable.method_call, nullptr, nullptr, {}};
    // Hold and Fail use the table without a getter, so a property read is held or failed just like
    // a method call.
    objectId_ = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node_->interfaces[0],
                                                  replies_ == Replies::Answer ? &vtable : &unanswering, this, nullptr,
                                                  nullptr);
    // Synchronous with no time limit; only a failed call counts as failure, and the reply's result
    // code is not inspected.
    GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
                                              nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    owned.set_value(r != nullptr);
    if (r) g_variant_unref(r);
    // Dispatches ctx_ until the destructor quits the loop.
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(ctx_);
  });
  if (!ownedFuture.get()) throw std::runtime_error("watcher could not start");
}

SniWatcher::~SniWatcher() {
  // The quit is queued onto ctx_ so it runs on the watcher thread, which then leaves the loop and
  // can be joined.
  g_main_context_invoke(
      ctx_, +[](gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
      },
      loop_);
  if (thread_.joinable()) thread_.join();
  // Runs after the join, because held_ is touched only on the watcher thread; this releases the
  // references taken under Hold.
  for (GDBusMethodInvocation* inv : held_) g_object_unref(inv);
  if (objectId_) g_dbus_connection_unregister_object(bus_, objectId_);
  if (node_) g_dbus_node_info_unref(node_);
  if (bus_) {
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }
  g_main_loop_unref(loop_);
  g_main_context_unref(ctx_);
}

// host_ changes first, so a property read prompted by the announcement already sees the new value.
void SniWatcher::SetHost(bool present, Announce how) {
  host_ = present;
  // With HostSignal, a departing host emits nothing; only the property reads false from now on.
  if (how == Announce::HostSignal) {
    if (present) {
      g_dbus_connection_emit_signal(bus_, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                    "StatusNotifierHostRegistered", nullptr, nullptr);
    }
    return;
  }
  // The invalidated list is empty because the new value travels in the changed dictionary.
  const gchar* noneInvalidated[] = {nullptr};
  GVariantBuilder changed;
  g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&changed, "{sv}", "IsStatusNotifierHostRegistered", g_variant_new_boolean(present));
  g_dbus_connection_emit_signal(bus_, nullptr, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties",
                                "PropertiesChanged",
                                g_variant_new("(sa{sv}^as)", "org.kde.StatusNotifierWatcher", &changed, noneInvalidated),
                                nullptr);
}

// Returns at once if an item has already registered, otherwise waits up to timeout. With several
// items, the most recent registration is returned.
std::string SniWatcher::WaitForItem(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return !items_.empty(); });
  return items_.empty() ? "" : items_.back();
}

// The item is addressed by the bus name from WaitForItem, at the fixed path /StatusNotifierItem. A
// D-Bus error and the 5 second time-out both give false.
bool SniWatcher::CallItem(const std::string& item, const char* method) {
  GVariant* r = g_dbus_connection_call_sync(bus_, item.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                                            method, g_variant_new("(ii)", 0, 0), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                            5000, nullptr, nullptr);
  if (!r) return false;
  g_variant_unref(r);
  return true;
}

// The (v) reply of Get is unwrapped; the caller owns the returned value and must unref it.
GVariant* SniWatcher::ItemProperty(const std::string& item, const char* name) {
  GVariant* r = g_dbus_connection_call_sync(bus_, item.c_str(), "/StatusNotifierItem",
                                            "org.freedesktop.DBus.Properties", "Get",
                                            g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!r) return nullptr;
  GVariant* v = nullptr;
  g_variant_get(r, "(v)", &v);
  g_variant_unref(r);
  return v;
}

// Reads the menu's object path from the item's Menu property, then fetches the layout from id 0
// with depth -1 and keeps only the top level. It is empty when either call fails.
std::vector<SniWatcher::MenuEntry> SniWatcher::MenuEntries(const std::string& item, std::string* menuPath) {
  std::vector<MenuEntry> out;
  GVariant* pathValue = ItemProperty(item, "Menu");
  if (!pathValue) return out;
  const std::string path = g_variant_get_string(pathValue, nullptr);
  g_variant_unref(pathValue);
  // menuPath is written as soon as the path is known, even if GetLayout then fails.
  if (menuPath) *menuPath = path;
  const gchar* noProperties[] = {nullptr};
  GVariant* layout = g_dbus_connection_call_sync(
      bus_, item.c_str(), path.c_str(), "com.canonical.dbusmenu", "GetLayout",
      g_variant_new("(ii^as)", 0, -1, noProperties), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!layout) return out;
  guint revision = 0;
  GVariant* root = nullptr;
  // The layout is (revision, (id, properties, children)); child 2 of the root is the av of
  // children, each a variant boxing another (ia{sv}av).
  g_variant_get(layout, "(u@(ia{sv}av))", &revision, &root);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* props = nullptr;
    // Only the id and properties are taken; the grandchildren are skipped.
    g_variant_get(child, "(i@a{sv}av)", &id, &props, nullptr);
    const gchar* l = nullptr;
    // An entry without a label gets "".
    out.push_back({id, g_variant_lookup(props, "label", "&s", &l) ? l : ""});
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(layout);
  return out;
}

std::vector<std::string> SniWatcher::MenuLabels(const std::string& item) {
  std::vector<std::string> labels;
  for (const auto& e : MenuEntries(item, nullptr)) labels.push_back(e.label);
  return labels;
}

bool SniWatcher::ClickMenuEntry(const std::string& item, const std::string& label) {
  std::string path;
  int found = -1;
  for (const auto& e : MenuEntries(item, &path)) {
    // There is no break, so with duplicate labels the last matching entry wins.
    if (e.label == label) found = e.id;
  }
  if (found < 0) return false;
  // Sends the dbusmenu "clicked" event, with int32 0 as data and timestamp 0, to the menu path
  // found by MenuEntries.
  GVariant* r = g_dbus_connection_call_sync(
      bus_, item.c_str(), path.c_str(), "com.canonical.dbusmenu", "Event",
      g_variant_new("(isvu)", found, "clicked", g_variant_new_int32(0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, nullptr);
  if (!r) return false;
  g_variant_unref(r);
  return true;
}

}  // namespace dovrel::shelltest
