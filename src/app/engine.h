// The app's one collector supervisor (the engine) and the small predicates over its status
// that the state view and the diagnostics share. Each predicate takes a status copy, or none
// when no engine exists yet.
#pragma once

#include <optional>
#include <string>

#include "supervisor/supervisor.h"

namespace dovrel::app {

using EngineStatus = std::optional<supervisor::Status>;

// The running executable's path with links resolved; the unresolved path when resolving
// fails; empty when it cannot be determined.
std::string collectorBinPath();

// An engine exists and is neither "error" nor "stopped" (not yet reporting counts as alive).
bool collectorAlive(const EngineStatus& s);
// An engine exists and a pass is running.
bool collectorSyncing(const EngineStatus& s);

struct EngineFailure {
  int64_t restarts = 0;     // every exit since the engine was created
  int64_t exitsInARow = 0;  // since its child last ran steadily (supervisor::kSteadyRun)
  std::string lastError;
  // 3 or more exits in a row: the engine keeps failing, and over once a child runs steadily.
  bool crashLooping = false;
};
EngineFailure collectorFailure(const EngineStatus& s);

// The last error when the engine is not alive or is crash-looping; a healthy engine's last
// standard-error line is only progress talk.
std::string engineLastErrorFor(bool alive, bool crashLooping, const std::string& lastError);

// The change logger: logs an exit with a new error text, and a repeating one every 10
// restarts. It lives on the engine's loop thread.
class engineChangeLogger {
 public:
  // The line to log for this change, or nothing.
  std::optional<std::string> Observe(const supervisor::Status& s);

 private:
  std::string lastLogged_;
  int64_t loggedAt_ = 0;
};

}  // namespace dovrel::app
