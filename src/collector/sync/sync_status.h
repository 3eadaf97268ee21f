// status.json: the collector's report to the desktop app, rewritten after every pass (not
// in a dry run) and read back by the next pass for the daily counts, the quota cool-down
// and the last activity. It lives in the folder of the configured manifest path, beside the
// signal file sync-now whose mere existence asks the collector for a pass at once.
//
// The file is replaced atomically: the app reads it at any moment and must never see half
// of it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "collector/sync/progress.h"
#include "collector/sync/quota.h"

namespace dovrel::collector {

// A failed (or retry-held) result: its path and its error cut by shortError.
struct ExtractFail {
  std::string path;
  std::string error;
  bool operator==(const ExtractFail&) const = default;
};

// A recognised document the collector cannot convert.
struct SkippedFile {
  std::string path;  // relative to its watched folder
  std::string ext;
  bool operator==(const SkippedFile&) const = default;
};

// A folder the ingest plan left out, and why.
struct ExcludedDir {
  std::string path;
  std::string reason;
  bool operator==(const ExcludedDir&) const = default;
};

struct FolderPlanStatus {
  std::string mode;  // "all", "docs-only" or "curated-wiki"
  std::string reason;
  int64_t excluded_files = 0;
  std::vector<ExcludedDir> excluded_dirs;  // at most 20, as the scan listed them
  int64_t excluded_dir_count = 0;
  std::vector<std::string> other_wiki_dirs;
  bool operator==(const FolderPlanStatus&) const = default;
};

struct RetiringStatus {
  int64_t remaining = 0;   // takedowns still queued
  bool done = false;       // the folder is fully taken down
  std::string last_error;  // the last failed takedown, cut by shortError
  bool operator==(const RetiringStatus&) const = default;
};

struct AccountSyncStatus {
  std::string last_sync;
  std::string cloud_version;
  bool cloud_check_ok = false;
  bool cloud_update_known = false;
  bool cloud_update_stale = false;
  std::string cloud_latest;
  int64_t extracted_ok = 0;
  int64_t extract_failed = 0;
  bool cloud_ai_ready = false;
  std::string cloud_ai_note;
  std::string daily_ingested_date;  // UTC, "2006-01-02"
  int64_t daily_ingested_count = 0;
  std::string quota_cooldown_until;  // only while it lies ahead
  std::optional<QuotaNotice> quota_message;
  bool operator==(const AccountSyncStatus&) const = default;
};

struct SyncStatus {
  std::string last_sync;
  int64_t extracted_ok = 0;
  int64_t extract_failed = 0;
  std::vector<ExtractFail> failures;  // at most 20
  bool extractor_ok = false;
  std::string extractor_error;
  std::string last_activity_at;
  int64_t last_activity_ok = 0;
  int64_t last_activity_failed = 0;
  // The folder (watched or retiring, as the pass names it) of each of last_activity_failed's
  // failures: a reader can tell those of a folder no longer watched. Before
  // CarryForwardActivity it holds this pass's own split.
  std::map<std::string, int64_t> last_activity_failed_by_folder;
  std::string cloud_version;
  bool cloud_check_ok = false;
  std::map<std::string, AccountSyncStatus> account_details;  // by account host
  std::map<std::string, RetiringStatus> retiring;            // by retiring folder
  std::vector<SkippedFile> skipped_docs;                     // sorted by path, at most 20
  int64_t skipped_doc_count = 0;
  int64_t skipped_other_count = 0;
  std::vector<std::string> skipped_other_names;  // sorted, at most 5
  std::map<std::string, FolderPlanStatus> folder_plans;  // by watched folder
  SyncProgress progress;
  FailureBreakdown failure_breakdown;
  bool operator==(const SyncStatus&) const = default;
};

// <folder of the manifest path>/status.json and <…>/sync-now.
std::string StatusFilePath(std::string_view manifestPath);
std::string SyncNowSignalPath(std::string_view manifestPath);

// The record as the file holds it: keys in record order, map keys sorted, empty optional
// keys left out.
json::OrderedJson SyncStatusJson(const SyncStatus& s);
// A quota notice as status.json holds it (also the page's form).
json::OrderedJson QuotaNoticeJson(const QuotaNotice& n);
// The file's text: two-space indentation, no final line break.
std::string EncodeSyncStatus(const SyncStatus& s);

// Creates the folder (0755) when missing, then replaces the file by a temporary file and a
// rename (0644 for a new file; an existing file keeps its permissions).
Status SaveSyncStatus(const std::string& path, const SyncStatus& s);

struct LoadedSyncStatus {
  SyncStatus status;
  std::optional<Error> error;
};
// A missing or unreadable file gives an empty record and the read error; text that is not
// JSON gives an empty record and the parse error; a key of the wrong type is passed over
// (the rest still read) and its error returned. Unknown keys are ignored.
LoadedSyncStatus LoadSyncStatus(const std::string& path);
// The same from text.
LoadedSyncStatus DecodeSyncStatus(std::string_view text);

// The text itself when it has at most 240 code points, else its first 240 and "…".
std::string shortError(std::string_view text);

// A pass that counted anything becomes the last activity; otherwise the last activity, with
// its split by folder, is carried from the previous file.
void CarryForwardActivity(SyncStatus& cur, const SyncStatus& previous);

// The quota state of an account at the start of a pass, from its entry in the previous
// status (a fresh state when there is none).
quotaState ResumeQuota(const SyncStatus& previous, const std::string& host, int64_t now);
// Stores the account's daily count for now's UTC date and, while the cool-down lies ahead,
// its end and notice. Returns whether the account is in the cool-down.
bool StoreQuota(AccountSyncStatus& acct, const quotaState& q, int64_t now);

}  // namespace dovrel::collector
