// Work handed to the GTK main thread. Every GTK and WebKit object lives there; the page's
// calls run on worker threads and come here for anything that touches the window.
#pragma once

#include <functional>

namespace dovrel::shell {

// Runs fn on the main thread and waits for it; runs it at once when already there.
void RunOnMain(const std::function<void()>& fn);
// Queues fn for the main thread without waiting.
void PostToMain(std::function<void()> fn);
// Records the calling thread as the main thread; called once before GTK starts.
void MarkMainThread();
bool OnMainThread();

}  // namespace dovrel::shell
