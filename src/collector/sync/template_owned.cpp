#include "collector/sync/template_owned.h"

#include "base/embed.h"

namespace dovrel::collector {

namespace {

constexpr std::string_view templateDirPrefixes[] = {"system-dev/", "scripts/"};

// Built once; the scan asks for every file it sees.
const std::set<std::string>& templateOwned() {
  static const std::set<std::string> owned = templateOwnedPaths();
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
  return templateOwned().contains(std::string(rel));
}

}  // namespace dovrel::collector
