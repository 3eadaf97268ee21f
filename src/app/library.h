// The example library: the first time ever a user connects an account, a small folder of
// three notes that explain Dovrel goes into ~/Documents and onto the new account's watched
// folders, so the first sync has something to turn into cards. A marker in the app folder
// makes that happen at most once per user; a deleted example folder is quietly forgotten.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/config.h"
#include "app/paths.h"
#include "base/error.h"

namespace dovrel::app {

// File name → text of the three notes.
const std::vector<std::pair<std::string, std::string>>& defaultLibraryFiles();

// Creates the folder (0755, with parents) and writes each note that is not there yet (0644);
// a note already present is left as it is.
Status writeDefaultLibraryContents(const std::string& folder);

// Once ever (no marker yet): writes the example folder, adds it to account accIdx's watched
// folders in memory (sorted) and writes the marker {path, seeded_at}. The caller saves.
void seedDefaultLibraryIfFirstEver(const Paths& paths, directConfig& cfg, int64_t accIdx,
                                   int64_t unixNow,
                                   const std::function<void(std::string_view)>& log);

// The marked example folder's path, or empty when the marker is missing, unreadable,
// invalid or names no path.
std::string defaultLibraryMarkedPath(const Paths& paths);

// When the marked example folder is gone, removes it from every account's watched folders;
// true when anything was removed. The marker stays.
bool pruneMissingDefaultLibrary(const Paths& paths, directConfig& cfg);
// The same with the marked path already read.
bool pruneMissingDefaultLibraryAt(const std::string& marked, directConfig& cfg);

}  // namespace dovrel::app
