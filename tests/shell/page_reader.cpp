/*
 * Reads the rendered page header from WebKit's accessibility tree through AT-SPI calls over D-Bus.
 * Connect finds the accessibility bus through the session bus once and keeps that connection in
 * a11y_ until the reader is destroyed. ReadHeader then picks the web process from the bus names
 * and reads its root object by introspection. It walks the tree with Find, which fetches
 * attributes and children through Call. Any failing step ends ReadHeader with a reason kept in
 * why_, which Why returns.
 */
#include "page_reader.h"

#include <cstring>
#include <vector>

namespace dovrel::shelltest {

namespace {

// A connection made by address does not authenticate or register with the bus on its own; these
// flags make it do both, so it gets a unique name and can call other names.
constexpr GDBusConnectionFlags kBusFlags =
    GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
// WebKit's web process names itself so on the accessibility bus.
constexpr const char* kWebProcessName = ".WebProcess-";
// Object path whose single child node is the web process's root accessible; ReadHeader appends
// that child's name to it.
constexpr const char* kRootParent = "/org/a11y/webkit/accessible";

// attrs is the (a{ss}) reply of GetAttributes. Returns the value for key, or "" when the node
// lacks that attribute, so a search for "" also matches nodes without it.
std::string Attribute(GVariant* attrs, const char* key) {
  const gchar* v = nullptr;
  GVariant* dict = g_variant_get_child_value(attrs, 0);
  std::string out = g_variant_lookup(dict, key, "&s", &v) ? v : "";
  g_variant_unref(dict);
  return out;
}

}  // namespace

PageReader::PageReader(const std::string& sessionBusAddress) : sessionAddress_(sessionBusAddress) {}

PageReader::~PageReader() {
  if (a11y_) {
    g_dbus_connection_close_sync(a11y_, nullptr, nullptr);
    g_object_unref(a11y_);
  }
}

// Once a11y_ is set, later calls return true at once. The session bus is used only to ask
// org.a11y.Bus for the accessibility bus address, and it is closed right after, whether or not
// that call succeeded.
bool PageReader::Connect() {
  if (a11y_) return true;
  GDBusConnection* session = g_dbus_connection_new_for_address_sync(sessionAddress_.c_str(), kBusFlags, nullptr,
                                                                    nullptr, nullptr);
  if (!session) return false;
  GVariant* r = g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                                            nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
                                            nullptr);
  g_dbus_connection_close_sync(session, nullptr, nullptr);
  g_object_unref(session);
  if (!r) return false;
  const gchar* address = nullptr;
  g_variant_get(r, "(&s)", &address);
  // address points into r, so the connection is made before r is released.
  a11y_ = g_dbus_connection_new_for_address_sync(address, kBusFlags, nullptr, nullptr, nullptr);
  g_variant_unref(r);
  return a11y_ != nullptr;
}

// Synchronous call on the accessibility bus with a 5 second limit. It gives null on any error, on
// time-out, or when the reply's type differs from type; a floating args is consumed by the call.
GVariant* PageReader::Call(const Node& n, const char* interface, const char* method, GVariant* args,
                           const char* type) {
  return g_dbus_connection_call_sync(a11y_, n.name.c_str(), n.path.c_str(), interface, method, args,
                                     G_VARIANT_TYPE(type), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
}

// Depth first, in document order: the first node whose attribute has the value.
std::optional<PageReader::Node> PageReader::Find(const Node& from, const char* attribute, const std::string& value,
                                                 int depth) {
  // Stops the recursion 40 levels below the starting node, so a very deep or cyclic tree ends with
  // no match.
  if (depth > 40) return std::nullopt;
  // A node whose attributes cannot be read is not a match, but its children are still searched.
  if (GVariant* attrs = Call(from, "org.a11y.atspi.Accessible", "GetAttributes", nullptr, "(a{ss})")) {
    const bool match = Attribute(attrs, attribute) == value;
    g_variant_unref(attrs);
    if (match) return from;
  }
  GVariant* kids = Call(from, "org.a11y.atspi.Accessible", "GetChildren", nullptr, "(a(so))");
  if (!kids) return std::nullopt;
  // Children are copied out first, so the reply and its iterator are freed before recursing.
  std::vector<Node> children;
  GVariantIter* it = nullptr;
  g_variant_get(kids, "(a(so))", &it);
  const gchar *name = nullptr, *path = nullptr;
  while (g_variant_iter_next(it, "(&s&o)", &name, &path)) children.push_back({name, path});
  g_variant_iter_free(it);
  g_variant_unref(kids);
  for (const auto& c : children) {
    if (auto found = Find(c, attribute, value, depth + 1)) return found;
  }
  return std::nullopt;
}

std::optional<PageReader::Header> PageReader::ReadHeader() {
  // Cleared on every call so Why reports only this attempt; it stays empty on success.
  why_.clear();
  auto fail = [&](const char* why) -> std::optional<Header> {
    why_ = why;
    return std::nullopt;
  };
  if (!Connect()) return fail("no accessibility bus");
  GVariant* names = g_dbus_connection_call_sync(a11y_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "ListNames", nullptr, G_VARIANT_TYPE("(as)"),
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!names) return fail("the accessibility bus does not list its names");
  std::string web;
  GVariantIter* it = nullptr;
  g_variant_get(names, "(as)", &it);
  const gchar* n = nullptr;
  while (g_variant_iter_next(it, "&s", &n)) {
    // If several web processes are on the bus, the last one listed is used.
    if (std::strstr(n, kWebProcessName)) web = n;
  }
  g_variant_iter_free(it);
  g_variant_unref(names);
  if (web.empty()) return fail("no web process on the accessibility bus");

  // The web process's root object is the one node under its accessible folder.
  GVariant* xml = g_dbus_connection_call_sync(a11y_, web.c_str(), kRootParent, "org.freedesktop.DBus.Introspectable",
                                              "Introspect", nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
                                              5000, nullptr, nullptr);
  if (!xml) return fail("the web process has no accessible root");
  const gchar* text = nullptr;
  g_variant_get(xml, "(&s)", &text);
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(text, nullptr);
  g_variant_unref(xml);
  if (!info) return fail("the web process's root cannot be read");
  std::string root;
  // Only the first child node is taken; with none, root stays empty.
  if (info->nodes && info->nodes[0]) root = std::string(kRootParent) + "/" + info->nodes[0]->path;
  g_dbus_node_info_unref(info);
  if (root.empty()) return fail("the web process has no accessible root");

  auto header = Find({web, root}, "id", "header", 0);
  if (!header) return fail("no #header in the tree");
  // Both searches start at the header node itself, so they stay within its subtree, and the header
  // itself could match.
  auto heading = Find(*header, "tag", "h1", 0);
  auto sub = Find(*header, "id", "status-sub", 0);
  if (!heading || !sub) return fail("the header has no heading or no #status-sub");
  Header out;
  if (GVariant* v = Call(*heading, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.a11y.atspi.Accessible", "Name"), "(v)")) {
    GVariant* s = nullptr;
    g_variant_get(v, "(v)", &s);
    out.headline = g_variant_get_string(s, nullptr);
    g_variant_unref(s);
    g_variant_unref(v);
  } else {
    return fail("the heading has no name");
  }
  // The range 0 to -1 asks for the whole text.
  if (GVariant* v = Call(*sub, "org.a11y.atspi.Text", "GetText", g_variant_new("(ii)", 0, -1), "(s)")) {
    const gchar* s = nullptr;
    g_variant_get(v, "(&s)", &s);
    out.subline = s;
    g_variant_unref(v);
  } else {
    return fail("#status-sub has no text");
  }
  return out;
}

}  // namespace dovrel::shelltest
