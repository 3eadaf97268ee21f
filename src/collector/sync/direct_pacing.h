// What a direct-mode pass reports and how it spaces its requests.
//
// Every action a pass takes on a watched folder is one DirectResult. Each pass is framed on
// standard output by two round records, "start" and "done": JSON values indented over
// several lines, one after the other, so a reader decodes a stream of values, never lines.
// Standard output carries nothing else.
//
// The pacing pause keeps a pass from flooding the account's worker: it comes before every
// per-item request (takedowns, extractions and raw-text posts, folder and inventory cards).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace dovrel::collector {

// Kinds of action.
namespace result_type {
inline constexpr std::string_view kAdded = "added";
inline constexpr std::string_view kModified = "modified";
inline constexpr std::string_view kRenamed = "renamed";
inline constexpr std::string_view kRemoved = "removed";
inline constexpr std::string_view kRenamedTakedown = "renamed_takedown";
inline constexpr std::string_view kFolderTakedown = "folder_takedown";
inline constexpr std::string_view kFolder = "folder";
inline constexpr std::string_view kInventory = "inventory";
inline constexpr std::string_view kWarning = "warning";
inline constexpr std::string_view kInfo = "info";
inline constexpr std::string_view kFolderFailure = "";  // the folder as a whole, a failed save
}  // namespace result_type

// Outcomes.
namespace result_status {
inline constexpr std::string_view kPlanned = "planned";    // dry run: would be done
inline constexpr std::string_view kIngested = "ingested";  // accepted, or nothing to post
inline constexpr std::string_view kRemoved = "removed";    // takedown accepted
inline constexpr std::string_view kFailed = "failed";      // attempted and failed
inline constexpr std::string_view kSkipped = "skipped";    // not attempted this pass
inline constexpr std::string_view kRejected = "rejected";  // blocked by the quality gate
}  // namespace result_status

// One action of a pass.
struct DirectResult {
  std::string account;  // host of the account's cypher_url
  std::string root;     // the watched folder, when the account has several
  std::string type;
  std::string path;
  std::string status;
  int http_status = 0;  // 0: no request made or no reply
  std::string error;

  bool operator==(const DirectResult&) const = default;
};

// The record as the round records carry it: account, root, http_status and error left out
// when empty; type, path and status always present.
// A result without an HTTP status.
DirectResult MakeResult(std::string_view type, std::string path, std::string_view status,
                        std::string error = "");

json::OrderedJson DirectResultJson(const DirectResult& r);
void WriteDirectResult(json::Writer& w, const DirectResult& r);

// The "start" record: {at, phase}. `at` is Unix seconds, written in the local zone.
std::string StartRecord(int64_t at);
// The "done" record: {at, phase, folders, results}; folders null when there are none,
// results an empty array when the pass produced none.
std::string DoneRecord(int64_t at, const std::vector<std::string>& folders,
                       const std::vector<DirectResult>& results);
// Writes a record and one line break, then flushes, so the supervisor sees a pass begin and
// end when it happens rather than when a buffer fills.
void PrintRoundRecord(std::FILE* out, std::string_view record);

// The fixed pause before each per-item request of a pass.
inline constexpr std::chrono::milliseconds pacingDelay{700};

using Sleeper = std::function<void(std::chrono::milliseconds)>;
// Blocks the calling thread for d.
void SleepFor(std::chrono::milliseconds d);

// The pause as a pass takes it. Passes get the real one; tests give a zero delay or a
// sleeper that records instead of waiting.
struct Pacer {
  std::chrono::milliseconds delay = pacingDelay;
  Sleeper sleep = SleepFor;

  // Sleeps for the delay when it is above zero, else returns at once.
  void pace() const;
};

}  // namespace dovrel::collector
