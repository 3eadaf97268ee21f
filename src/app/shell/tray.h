// The status-area item. Where the desktop runs a StatusNotifierWatcher we speak the
// StatusNotifierItem protocol over D-Bus ourselves (Debian's indicator library cannot report
// a plain click), with the one-entry menu exported through libdbusmenu; where none runs we
// fall back to a GtkStatusIcon. The item follows the watcher: it registers when one appears
// and falls back when it goes away, or while the watcher has no host to draw the item.
//
//   Activate, SecondaryActivate, a left click on the fallback icon → onActivate
//   ContextMenu, a right click or Ctrl-click on the fallback icon → the menu
//   the menu's one entry "結束 Dovrel" → onQuit
//
// A desktop may have neither (a plain window manager): then nothing of ours is on screen
// once the window is closed, and Shown() says so. An item that was on screen and goes (its
// host, its watcher or the tray went) without the fallback icon docking in its place is
// reported by onGone, so that a hidden window does not stay out of reach.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace dovrel::shell {

inline constexpr std::string_view kTrayTooltip = "Dovrel — 你的知識庫同步小幫手";
inline constexpr std::string_view kTrayQuitTitle = "結束 Dovrel";
inline constexpr std::string_view kItemPath = "/StatusNotifierItem";
inline constexpr std::string_view kMenuPath = "/MenuBar";

struct TrayCallbacks {
  std::function<void()> onActivate;
  std::function<void()> onQuit;
  // The item was on screen and nothing of ours is any longer; why names what went.
  std::function<void(const std::string& why)> onGone;
};

class StatusItem {
 public:
  // On the main thread; the item appears once the main loop runs.
  explicit StatusItem(TrayCallbacks callbacks);
  ~StatusItem();
  StatusItem(const StatusItem&) = delete;
  StatusItem& operator=(const StatusItem&) = delete;

  // Whether the item is on screen now: a watcher with a host took our registration, or a
  // tray embedded the fallback icon. On the main thread.
  bool Shown() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace dovrel::shell
