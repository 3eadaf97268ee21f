/*
 * Finds the app's own executable, reads supervisor status as alive, syncing or failing, and keeps
 * the single supervisor that runs that executable with "--collector" on config.json.
 * startSupervisor creates it under engineMu_ and publishes the pointer atomically, so engineStatus
 * reads it without the lock. restartWatch stops the supervisor, runs a step while it is stopped,
 * then restarts it; when there is none, it starts one.
 */
#include "app/engine.h"

#include <climits>
#include <cstdlib>

#include <fmt/format.h>
#include <unistd.h>

#include "app/app.h"
#include "base/fs.h"

namespace dovrel::app {

std::string collectorBinPath() {
  char buf[PATH_MAX];
  // One byte is held back because readlink writes no terminator. A failure gives an empty path,
  // which startSupervisor refuses.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  const std::string exe(buf, static_cast<size_t>(n));
  char* real = ::realpath(exe.c_str(), nullptr);
  if (!real) return exe;
  std::string out(real);
  std::free(real);
  return out;
}

bool collectorAlive(const EngineStatus& s) {
  return s && s->State != supervisor::kError && s->State != supervisor::kStopped;
}

bool collectorSyncing(const EngineStatus& s) { return s && s->State == supervisor::kSyncing; }

EngineFailure collectorFailure(const EngineStatus& s) {
  if (!s) return {};
  // Three exits in a row count as crash-looping: 2 gives false, 3 gives true.
  return {s->Restarts, s->ExitsInARow, s->LastError, s->ExitsInARow >= 3};
}

std::string engineLastErrorFor(bool alive, bool crashLooping, const std::string& lastError) {
  return !alive || crashLooping ? lastError : "";
}

std::optional<std::string> engineChangeLogger::Observe(const supervisor::Status& s) {
  if (s.State != supervisor::kError) return std::nullopt;
  // The same error is logged at most once per 10 restarts: after logging at 5, restarts 6 to 14
  // stay silent and 15 logs again. A different text logs at once.
  if (s.LastError == lastLogged_ && s.Restarts - loggedAt_ < 10) return std::nullopt;
  lastLogged_ = s.LastError;
  loggedAt_ = s.Restarts;
  return fmt::format("同步引擎異常結束（第 {} 次重試）：{}", s.Restarts, s.LastError);
}

// --- the app's engine ---

void App::OnEngineChange(const supervisor::Status& s) {
  if (auto line = changeLogger_.Observe(s)) Log(*line);
}

EngineStatus App::engineStatus() const {
  supervisor::Supervisor* e = enginePtr_.load(std::memory_order_acquire);
  if (!e) return std::nullopt;
  return e->Status();
}

void App::startSupervisor() {
  // Leftovers are removed only on the first call.
  if (!started_.exchange(true)) removeUpdateLeftovers();
  std::lock_guard lock(engineMu_);
  if (engine_) return;  // reached only while none exists; a racing caller made it already
  const std::string bin = opts_.binPath ? opts_.binPath() : collectorBinPath();
  if (bin.empty()) {
    Log("啟動同步引擎失敗：取不到自己的執行檔路徑");
    return;
  }
  const std::string cfgPath = paths().configPath();
  if (!fs::Stat(cfgPath)) {
    Log(fmt::format("尚未連上知識庫（沒有 {}），同步引擎先不啟動", cfgPath));
    return;
  }
  // Secrets are learned before Start, so the child's first output is already masked.
  LearnSecretsFromFile();
  engine_ = supervisor::Supervisor::New(bin, cfgPath);
  engine_->ArgPrefix = {"--collector"};
  // What the child prints reaches collector.log, app.log, the page and the diagnostics.
  engine_->Redact = [this](std::string_view text) { return MaskSecrets(text); };
  engine_->Backoff = opts_.engineBackoff;
  if (opts_.now) engine_->nowFn = opts_.now;
  if (opts_.engineSteadyNow) engine_->steadyNowFn = opts_.engineSteadyNow;
  engine_->SetOnChange([this](const supervisor::Status& s) { OnEngineChange(s); });
  // The release store follows full setup, so an acquire load never sees a half-configured
  // supervisor.
  enginePtr_.store(engine_.get(), std::memory_order_release);
  engine_->Start();
  Log("同步引擎已啟動：" + bin);
}

void App::restartWatch(const std::function<void()>& whileStopped) {
  {
    std::lock_guard lock(engineMu_);
    if (engine_) {
      engine_->Stop();
      if (whileStopped) whileStopped();
      // The new configuration's secrets are known before its child prints anything.
      LearnSecretsFromFile();
      // A missing configuration leaves the supervisor stopped but kept, and a later restart can
      // start it.
      if (fs::Stat(paths().configPath())) engine_->Start();
      return;
    }
  }
  if (whileStopped) whileStopped();
  startSupervisor();
}

void App::stopSupervisor() {
  std::lock_guard lock(engineMu_);
  if (engine_) engine_->Stop();
}

}  // namespace dovrel::app
