#include "collector/sync/template_owned.h"

#include <functional>

#include "base/embed.h"

namespace dovrel::collector {

namespace {

constexpr std::string_view templateDirPrefixes[] = {"system-dev/", "scripts/"};

// Built once; the scan asks for every file it sees, so a look takes no copy of the path.
const std::set<std::string, std::less<>>& templateOwned() {
  static const std::set<std::string, std::less<>> owned = [] {
    const std::set<std::string> paths = templateOwnedPaths();
    return std::set<std::string, std::less<>>(paths.begin(), paths.end());
  }();
  return owned;
}

}  // namespace

std::set<std::string> templateOwnedPaths() {
  std::set<std::string> paths;
  for (const auto& f : embedded::templatefs()) paths.emplace(f.path);
  return paths;
}

bool TemplateOwns(std::string_view rel) {
  for (std::string_view prefix : templateDirPrefixes) {
    if (rel.starts_with(prefix)) return true;
  }
  return templateOwned().contains(rel);
}

}  // namespace dovrel::collector
