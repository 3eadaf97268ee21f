// The collector's command line: picks the subcommand and hands it the remaining arguments.
#pragma once

#include <string>
#include <vector>

namespace dovrel::collector {

// Arguments after "--collector" → exit status (0 success, 1 failed operation, 2 wrong usage
// or configuration).
int Run(const std::vector<std::string>& args);

// The version text: "<version> (build <time>)", or the version alone without a build time.
std::string VersionText(const std::string& version, const std::string& buildTime);

}  // namespace dovrel::collector
