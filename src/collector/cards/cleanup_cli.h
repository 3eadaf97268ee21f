// The `cleanup` command: shows, and with --apply carries out, the cleanup of one folder
// from the command line. Without --apply nothing is touched.
#pragma once

#include <string>
#include <vector>

#include "collector/cards/cleanup.h"

namespace dovrel::collector {

// The text report of a plan and, when something was applied, its result.
std::string CleanupReport(const CleanupPlan& plan, const CleanupResult* result, bool applied);

// The JSON output: {"plan": …} with "result" only when something was applied; two-space
// indentation and a final line feed.
std::string CleanupJSON(const CleanupPlan& plan, const CleanupResult* result);

// `cleanup --folder <dir> [--keep <dir>]… [--apply] [--json]`: the arguments after the
// subcommand → exit status (0 done, 1 a failed planning or deletion, 2 wrong usage).
int runCleanup(const std::vector<std::string>& args);

}  // namespace dovrel::collector
