// The app's window: a GTK window hosting a WebKit view of the embedded page, and the bridge
// that carries the page's calls into the operations table.
//
// The page is served from the embedded tree through our own URI scheme, never from disk or
// the network. The bridge is one global `dovrel` with `call(op, args)`, injected into the
// top frame alone before the page's scripts run; every call carries a secret made for this
// window, checked here before anything runs, because WebKit hands its message handler to
// every frame, sandboxed inner frames included. Calls run on a bounded set of worker threads
// and their results or error texts go back to the page's promise. The main frame never
// leaves the embedded page (and comes back to it when its web process dies) and no new
// window is ever opened.
//
// One call the window answers itself instead of the table: `HostingAppPage`, the page's word
// that it now shows a hosted app's own page in its inner frame (with the app's name), or no
// longer does. While such a page shows, the window watches over it (the rule and its figures
// are in watchdog.h) and ends a page it finds hung: the web process is ended, our page loaded
// anew at the apps view, which says which app was ended and why, and app.log keeps a line
// saying why.
#pragma once

#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/operations.h"
#include "base/embed.h"

namespace dovrel::shell {

inline constexpr std::string_view kWindowTitle = "Dovrel";
inline constexpr int kWindowWidth = 960, kWindowHeight = 600;
inline constexpr int kMinWidth = 820, kMinHeight = 560;
// The page's address under our scheme.
inline constexpr std::string_view kPageScheme = "dovrel";
inline constexpr std::string_view kPageURL = "dovrel://app/index.html";

struct WindowOptions {
  EmbeddedTree page;                              // the files the scheme serves
  app::Operations* ops = nullptr;                 // where the page's calls go
  std::function<bool()> mayClose;                 // false: a close only hides the window
  std::function<void(const std::string&)> openExternal;  // a link the page follows
  std::function<void(const std::string&)> log;           // a line for app.log
  // L in the watch over a hosted app's page (the rule is at the top of watchdog.h).
  std::chrono::milliseconds unresponsiveLimit = std::chrono::seconds(10);
};

class AppWindow {
 public:
  // Builds the window (not yet shown) and starts loading the page; on the main thread.
  AppWindow(GtkApplication* application, WindowOptions opts);
  ~AppWindow();
  AppWindow(const AppWindow&) = delete;
  AppWindow& operator=(const AppWindow&) = delete;

  GtkWindow* window() const { return window_; }
  // Unminimise, show, keep above for a moment, so the window comes to the front.
  void ShowWindow();
  void Hide();
  // Sizes the window to 70% of its screen and centres it by the size it gets (the minimum
  // wins over a smaller share), never letting its top-left corner leave the screen's work
  // area; returns the log line, or "" when no usable screen was found (the window keeps its
  // size).
  std::string ResizeToScreenFraction();

  // Messages the bridge refused before reading them: without this window's secret, or too
  // large (never run).
  int RefusedCalls() const { return refused_.load(); }
  // The watch over hosted pages: whether it asks the web process questions now, and how many
  // it has asked so far; how many times it read the process's CPU time while off screen.
  bool Probing() const;
  int ProbesSent() const;
  int CpuReadings() const;

  struct Bridge;

 private:
  GtkWindow* window_ = nullptr;
  std::unique_ptr<Bridge> bridge_;
  std::atomic<int> refused_{0};
};

// The new size for a screen of the given logical size: each side × 0.7, truncated.
void ScreenFraction(int screenW, int screenH, int* w, int* h);

// Whether url is an http or https address: the only kind the app hands to the browser, so
// neither the page nor an app it hosts can start any other handler on the machine.
bool IsWebAddress(const std::string& url);

}  // namespace dovrel::shell
