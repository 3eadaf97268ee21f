// A system tray of the old XEmbed kind on a test's display, as a panel without
// StatusNotifier support runs one: it owns the tray selection, takes in the icons that ask to
// dock and shows them side by side in a small window of its own at the screen's top left.
// Runs its own X connection on a thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dovrel::shelltest {

class XEmbedTray {
 public:
  explicit XEmbedTray(const std::string& display);
  ~XEmbedTray();
  XEmbedTray(const XEmbedTray&) = delete;
  XEmbedTray& operator=(const XEmbedTray&) = delete;

  // Waits until an icon docked and is mapped; its X window id in decimal, or "" after the
  // time-out.
  std::string WaitForIcon(std::chrono::milliseconds timeout);

  // The side of the square each icon is given, in pixels.
  static constexpr int kIconSize = 24;

 private:
  void Run(const std::string& display);
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false, failed_ = false;
  std::vector<unsigned long> mapped_;
};

}  // namespace dovrel::shelltest
