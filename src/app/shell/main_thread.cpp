/*
 * Hands closures to GLib's default main context: PostToMain queues one, and RunOnMain waits on a
 * promise until it has run. OnMainThread can only be true once MarkMainThread has run.
 */
#include "app/shell/main_thread.h"

#include <glib.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

namespace dovrel::shell {

namespace {
std::atomic<std::thread::id> mainThread{};
}

void MarkMainThread() { mainThread = std::this_thread::get_id(); }

bool OnMainThread() { return mainThread.load() == std::this_thread::get_id(); }

void PostToMain(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      g_main_context_default(), G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

void RunOnMain(const std::function<void()>& fn) {
  if (OnMainThread()) {
    fn();
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  // Capturing fn by reference holds because this thread waits until done is set.
  PostToMain([&fn, done] {
    fn();
    done->set_value();
  });
  finished.wait();
}

}  // namespace dovrel::shell
