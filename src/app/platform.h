// What the app core asks of the platform beyond the operations table: the save-file dialog
// and the start of an updated copy of the app. The desktop shell supplies both; tests hand
// in fakes.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace dovrel::app {

// The platform's save-file dialog: the chosen path, or an empty path when cancelled.
class SaveDialog {
 public:
  virtual ~SaveDialog() = default;
  virtual Result<std::string> SaveFile(std::string_view title, std::string_view defaultName) = 0;
};

// Starts the executable at the given path as the updated app, detached. On success the
// running app ends on its own shortly after (engine stopped, status 0), leaving the updated
// copy as the one instance; a failure to start is returned unchanged and nothing ends.
using RelaunchHook = std::function<Status(const std::string& executable)>;

}  // namespace dovrel::app
