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
// One call the window answers itself instead of the table: `HostingAppPage` with true or
// false, the page's word that it now shows a hosted app's own page in its inner frame, or no
// longer does. While one shows in a window on screen, a web process that keeps the window
// waiting for the limit within three limits is ended and the page loaded anew (an app's
// endless loop, or work it breaks only for a moment, freezes the whole window); otherwise the
// process is left alone and asked nothing: our own page never loops and a stall there is the
// machine's, with whatever the user typed still in the page, and a window nobody sees waits
// for nobody.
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
  // How long in all a hosted app's page may keep the window waiting (the questions the window
  // asks of its web process waiting for their answers) within three times as long, before the
  // process is ended and the page loaded again. A page busy once for less is left alone.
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
  // The watchdog of hosted pages: whether it asks the web process questions now, and how many
  // it has asked so far.
  bool Probing() const;
  int ProbesSent() const;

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
