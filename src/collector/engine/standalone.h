// The standalone folder commands and the card check. `scan`, `upload` and `sync` work on one
// folder against one manifest file, without a configuration: `scan` prints the changes,
// `upload` also stores the changed content in object storage, `sync` also fires the trigger
// webhook with the changes. `lint` checks one card file. Results go to standard output as
// JSON, progress and errors to standard error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"

namespace dovrel::collector {

// The `dispatch` record of `sync`.
struct TriggerResult {
  std::string status;  // "planned", "skipped_no_changes", "sent", "failed"
  int http_status = 0;
  std::string error;
  int64_t marked_count = 0;
  std::vector<std::string> dropped_paths;
};

json::OrderedJson ToJson(const TriggerResult& r);

// `scan` (neither flag), `upload` (upload) and `sync` (both): arguments after the
// subcommand → exit status (0 success, 1 a failed operation, 2 wrong usage or a missing
// environment variable). `sync` leaves the manifest as it was when the trigger failed, so
// the next run reports the same changes again.
int run(const std::vector<std::string>& args, bool upload, bool sync);

// `lint <card> [--source <document>] [--strict]`, flags before or after the card → exit
// status (1 when the card is blocked).
int runLint(const std::vector<std::string>& args);

}  // namespace dovrel::collector
