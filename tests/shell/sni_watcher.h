// A StatusNotifierWatcher of our own on a test's private session bus, as a desktop panel
// would run one, plus the calls a panel makes on a registered item (Activate, the menu's
// click event). It has a host that draws the items unless told otherwise (a panel that
// crashed and left its watcher behind); a host can come and go later. A watcher may also be
// one that answers nothing (hung) or only with errors. Runs its own GLib main context on a
// thread.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dovrel::shelltest {

class SniWatcher {
 public:
  // How the watcher answers the calls made on it (registrations, its properties): as a
  // working one does, never (it keeps every call unanswered until it ends), or with an error.
  enum class Replies { Answer, Hold, Fail };
  explicit SniWatcher(const std::string& busAddress, bool withHost = true, Replies replies = Replies::Answer);
  ~SniWatcher();

  // How a change of host is announced: the watcher's StatusNotifierHostRegistered signal (a
  // host that goes has no signal of its own here), or PropertiesChanged with the new value.
  enum class Announce { HostSignal, PropertiesChanged };
  // A host registers with the watcher, or goes; IsStatusNotifierHostRegistered says so from
  // now on, and the change is announced as asked.
  void SetHost(bool present, Announce how);

  // Waits until an item registered (or asked to, to a watcher that does not answer); its bus
  // name, or "" after the time-out.
  std::string WaitForItem(std::chrono::milliseconds timeout);
  // Calls a method of the item with (x, y) = (0, 0); false when the call failed.
  bool CallItem(const std::string& item, const char* method);
  // A property of the item, or null.
  GVariant* ItemProperty(const std::string& item, const char* name);
  // The labels of the item's menu entries (dbusmenu), in order.
  std::vector<std::string> MenuLabels(const std::string& item);
  // Clicks the menu entry labelled label through the dbusmenu interface.
  bool ClickMenuEntry(const std::string& item, const std::string& label);

 private:
  struct MenuEntry {
    int id;
    std::string label;
  };
  std::vector<MenuEntry> MenuEntries(const std::string& item, std::string* menuPath);
  GDBusConnection* bus_ = nullptr;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> items_;
  std::atomic<bool> host_;
  const Replies replies_;
  std::vector<GDBusMethodInvocation*> held_;  // only touched on the watcher's thread
  guint objectId_ = 0, ownId_ = 0;
  GDBusNodeInfo* node_ = nullptr;
};

}  // namespace dovrel::shelltest
