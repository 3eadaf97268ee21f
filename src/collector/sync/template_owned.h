// Which paths of a watched folder belong to the workspace template. The scan skips them and
// tidying finds template leftovers by them; both ask here, next to the records they use,
// so the scan never needs the card side to know what the template owns.
#pragma once

#include <set>
#include <string>
#include <string_view>

namespace dovrel::collector {

// The relative paths of every file of the embedded template tree.
std::set<std::string> templateOwnedPaths();

// True for the path of a template file and for any path below "system-dev/" or "scripts/",
// whether the template put it there or the user did.
bool TemplateOwns(std::string_view rel);

}  // namespace dovrel::collector
