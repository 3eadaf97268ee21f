/*
 * Runs an XEmbed-style tray on its own thread and X connection. The constructor starts Run and
 * blocks until Run has either taken the tray selection or failed, and throws on failure. Run then
 * polls its connection until stop_ is set. It reparents each window that asks to dock into the
 * tray window and lays the docked windows out left to right. Run records which of them are mapped
 * in mapped_, guarded by mu_ and signalled through cv_, and WaitForIcon reads that list from the
 * test's thread.
 */
#include "xembed_tray.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <algorithm>
#include <stdexcept>

namespace dovrel::shelltest {

namespace {
constexpr long kRequestDock = 0;     // SYSTEM_TRAY_REQUEST_DOCK
constexpr long kEmbeddedNotify = 0;  // XEMBED_EMBEDDED_NOTIFY
}  // namespace

XEmbedTray::XEmbedTray(const std::string& display) {
  thread_ = std::thread([this, display] { Run(display); });
  std::unique_lock lock(mu_);
  // Run sets ready_ or failed_ under mu_ before notifying, so this wait cannot miss the wakeup
  // even if Run finishes first.
  cv_.wait(lock, [&] { return ready_ || failed_; });
  if (failed_) {
    lock.unlock();
    // The thread must be joined before throwing, since destroying a joinable std::thread calls
    // std::terminate.
    thread_.join();
    throw std::runtime_error("the test tray could not take the tray selection");
  }
}

XEmbedTray::~XEmbedTray() {
  // Run checks stop_ after each poll, which times out every 50 ms, so the join waits roughly that
  // long plus any pending events.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

std::string XEmbedTray::WaitForIcon(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return !mapped_.empty(); });
  // mapped_ keeps windows in the order they were last mapped, so this returns the earliest icon
  // still mapped.
  return mapped_.empty() ? "" : std::to_string(mapped_.front());
}

void XEmbedTray::Run(const std::string& display) {
  Display* dpy = XOpenDisplay(display.c_str());
  auto fail = [&] {
    std::lock_guard lock(mu_);
    failed_ = true;
    cv_.notify_all();
  };
  if (!dpy) return fail();
  const Window root = DefaultRootWindow(dpy);
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.background_pixel = WhitePixel(dpy, DefaultScreen(dpy));
  // The window is eight icons wide: place puts icon i at x = i * 24, so the third icon sits at x =
  // 48 and icons past the eighth lie beyond the width.
  const Window tray = XCreateWindow(dpy, root, 0, 0, 8 * kIconSize, kIconSize, 0, CopyFromParent, InputOutput,
                                    CopyFromParent, CWOverrideRedirect | CWBackPixel, &attrs);
  XSelectInput(dpy, tray, SubstructureNotifyMask);
  const long horizontal = 0;
  XChangeProperty(dpy, tray, XInternAtom(dpy, "_NET_SYSTEM_TRAY_ORIENTATION", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&horizontal), 1);
  XMapWindow(dpy, tray);
  const Atom selection = XInternAtom(dpy, "_NET_SYSTEM_TRAY_S0", False);
  const Atom opcode = XInternAtom(dpy, "_NET_SYSTEM_TRAY_OPCODE", False);
  const Atom xembed = XInternAtom(dpy, "_XEMBED", False);
  XSetSelectionOwner(dpy, selection, tray, CurrentTime);
  // Setting the owner does not report failure, so reading it back shows whether another tray still
  // holds the selection.
  if (XGetSelectionOwner(dpy, selection) != tray) {
    XCloseDisplay(dpy);
    return fail();
  }
  // Tells clients already waiting for a tray that one is here.
  XEvent manager{};
  manager.xclient.type = ClientMessage;
  manager.xclient.window = root;
  manager.xclient.message_type = XInternAtom(dpy, "MANAGER", False);
  manager.xclient.format = 32;
  manager.xclient.data.l[0] = CurrentTime;
  manager.xclient.data.l[1] = static_cast<long>(selection);
  manager.xclient.data.l[2] = static_cast<long>(tray);
  XSendEvent(dpy, root, False, StructureNotifyMask, &manager);
  XFlush(dpy);
  {
    std::lock_guard lock(mu_);
    ready_ = true;
    cv_.notify_all();
  }

  std::vector<Window> icons;
  auto place = [&] {
    for (size_t i = 0; i < icons.size(); ++i) {
      XMoveResizeWindow(dpy, icons[i], static_cast<int>(i) * kIconSize, 0, kIconSize, kIconSize);
    }
  };
  while (!stop_) {
    pollfd p{ConnectionNumber(dpy), POLLIN, 0};
    poll(&p, 1, 50);
    while (XPending(dpy)) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ev.type == ClientMessage && ev.xclient.message_type == opcode && ev.xclient.data.l[1] == kRequestDock) {
        const Window icon = static_cast<Window>(ev.xclient.data.l[2]);
        // Events may also arrive through the tray's SubstructureNotifyMask; erasing before pushing
        // keeps a window at most once in mapped_.
        XSelectInput(dpy, icon, StructureNotifyMask);
        XReparentWindow(dpy, icon, tray, 0, 0);
        icons.push_back(icon);
        place();
        XMapRaised(dpy, icon);
        XEvent notify{};
        notify.xclient.type = ClientMessage;
        notify.xclient.window = icon;
        notify.xclient.message_type = xembed;
        notify.xclient.format = 32;
        notify.xclient.data.l[0] = CurrentTime;
        notify.xclient.data.l[1] = kEmbeddedNotify;
        notify.xclient.data.l[3] = static_cast<long>(tray);
        XSendEvent(dpy, icon, False, NoEventMask, &notify);
        XFlush(dpy);
      } else if (ev.type == MapNotify || ev.type == UnmapNotify || ev.type == DestroyNotify) {
        const Window w = ev.type == MapNotify ? ev.xmap.window : ev.type == UnmapNotify ? ev.xunmap.window : ev.xdestroywindow.window;
        if (std::find(icons.begin(), icons.end(), w) == icons.end()) continue;
        std::lock_guard lock(mu_);
        std::erase(mapped_, w);
        if (ev.type == MapNotify) mapped_.push_back(w);
        // Only destruction frees a slot; an unmapped icon keeps its place in the row.
        if (ev.type == DestroyNotify) {
          std::erase(icons, w);
          place();
        }
        cv_.notify_all();
      }
    }
  }
  XDestroyWindow(dpy, tray);
  XCloseDisplay(dpy);
}

}  // namespace dovrel::shelltest
