// The change scan: compares one watched folder with its manifest and says what changed
// since the last pass (renamed, added, modified, removed), pairing moved files with their
// old paths by content and refusing to send removals when too much vanished at once.
#pragma once

#include <cstdint>
#include <functional>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timeutil.h"
#include "collector/sync/ingestplan.h"
#include "collector/sync/manifest.h"
#include "collector/sync/sync_status.h"

namespace dovrel::collector {

// Who a folder is and when its list of names last changed: a file created, deleted or renamed
// in it moves its modification and change times; one moved or replaced is another inode.
struct DirStamp {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t mtimeNs = 0;
  int64_t ctimeNs = 0;
  bool operator==(const DirStamp&) const = default;
};

struct ScanOptions {
  double MaxRemovedRatio = 0;          // 0 or below: 0.4
  std::set<std::string> SkipAbs;       // absolute paths never tracked; a folder here is not entered
  std::set<std::string> SkipDirNames;  // directory names never entered
  IngestPlan Plan;                     // empty mode: planned on the root
  // Called with the relative path of each folder just before it is listed and of each
  // tracked file just before it is read: tests change the tree there, between the listing
  // and the read.
  std::function<void(const std::string& rel)> BeforeRead;
  // Asked with the same paths right after BeforeRead: an error it returns stands for that
  // listing or read failing. Tests fail reads this way; as root no permission ever does.
  std::function<Status(const std::string& rel)> ReadFault;
  // Hidden folders of this name are not entered either, but each one met is reported with
  // its stamp (StampedDirs), so a caller learns which of them changed without a walk of its own.
  std::string StampDirName;
};

// A file or folder below the root that could not be read in this scan.
struct UnreadablePath {
  std::string path;  // relative to the root
  bool dir = false;
  std::string error;
};

struct Event {
  std::string type;  // "renamed", "added", "modified", "removed"
  std::string path;
  std::string old_path;
  std::string source_hash;
  std::optional<int64_t> size;  // "added" and "modified" only
  std::string r2_key;           // "added" and "modified" only
};

struct Warning {
  std::string code;
  std::string message;
  int64_t removed_count = 0;
  int64_t manifest_count = 0;
  double threshold_ratio = 0;
};

struct FormatDuplicate {
  std::string path;       // left out
  std::string kept_path;  // tracked instead
  std::string stem;
};

struct TriggerPayload {
  int schema_version = 1;
  std::string folder_id;
  std::string root;
  int64_t generated_at = 0;
  std::vector<Event> events;
  std::vector<Warning> warnings;

  // Not serialised: for the status file.
  std::vector<SkippedFile> Skipped;
  int64_t SkippedOther = 0;
  std::vector<std::string> SkippedOtherNames;
  std::vector<FormatDuplicate> DuplicateFormats;
  IngestPlan Plan;
  int64_t ExcludedByPlan = 0;
  std::vector<ExcludedDir> ExcludedDirs;
  int64_t ExcludedDirCount = 0;
  // The entries of the "removed" events as the manifest held them, for a caller that keeps
  // them until their takedown is accepted.
  std::map<std::string, ManifestEntry> RemovedEntries;
  // Relative paths of the files and folders passed over because their names are not UTF-8,
  // in walk order. A name we cannot spell would reach the manifest, the status file and the
  // cards; it is no change of the folder either, so it stays out of the payload and the
  // callers tell the user on standard error (InvalidNameNotices).
  std::vector<std::string> InvalidNames;
  // Files and folders that could not be read, in walk order. Each fails alone: it gives no
  // event, the manifest's entries at or below it stay exactly as they were (nothing is taken
  // down for it), and the rest of the folder is scanned. The callers report them.
  std::vector<UnreadablePath> Unreadable;
  // The folders named StampDirName met by the walk: the folder holding one (relative, "" for
  // the root) → its stamp. A link of that name is no such folder.
  std::map<std::string, DirStamp> StampedDirs;
};

// What is told of an unreadable file or folder, followed by the read's error.
inline constexpr std::string_view kUnreadableFile = "讀不了這個檔案，這輪先略過（帳本裡它的紀錄不動）：";
inline constexpr std::string_view kUnreadableDir = "讀不了這個資料夾，這輪先略過（帳本裡它底下的紀錄不動）：";

// Tells on standard error which files and folders the scan could not read.
void ReportUnreadable(const TriggerPayload& p, std::FILE* err = stderr);

// Tells on standard error that a name which is not UTF-8 was passed over, once per path in
// the life of the object: a process keeps one, so a poll loop does not repeat itself every
// few seconds.
class InvalidNameNotices {
 public:
  explicit InvalidNameNotices(std::FILE* err = stderr) : err_(err) {}
  void Report(const TriggerPayload& p);

 private:
  std::FILE* err_;
  std::set<std::string> told_;  // absolute paths
};

json::OrderedJson ToJson(const Event& e);
json::OrderedJson ToJson(const Warning& w);
json::OrderedJson ToJson(const TriggerPayload& p);

// Scans root against the manifest. On success the manifest's entries and root are replaced
// by what the folder holds now (not saved); on failure (the root itself cannot be read) the
// manifest is untouched. A file or folder that vanishes (or stops being a plain file or
// folder) between the listing and the read is not there this time: it gives no event, and
// the entries the manifest holds for it stay exactly as they were, so the next scan decides
// on what is there then. One that cannot be read is kept the same way and listed in
// Unreadable.
Result<TriggerPayload> Scan(const std::string& root, Manifest& manifest, ScanOptions opts,
                            const timeutil::Clock& clock = timeutil::SystemNow);

// "sha256:" + hex of the file's bytes, streamed; a symbolic link is refused.
Result<std::string> hashFile(const std::string& path);

// The recognised documents we cannot convert (reported as skipped).
inline constexpr std::array<std::string_view, 14> unsupportedDocExts = {
    ".doc", ".xls", ".ppt", ".pages", ".numbers", ".key", ".odt",
    ".ods", ".odp", ".rtf", ".epub",  ".wpd",     ".msg", ".eml"};
// Preference among several formats of one document; others rank after all of these.
inline constexpr std::array<std::string_view, 8> formatPriorityOrder = {
    ".docx", ".pptx", ".xlsx", ".csv", ".pdf", ".md", ".markdown", ".txt"};

struct fileState {
  std::string hash;
  int64_t size = 0;
  int64_t mtime = 0;
};

int formatPriority(std::string_view path);
std::string dedupStemOf(std::string_view path);
// Loser path → kept path, and the records, for the tracked files.
std::pair<std::map<std::string, std::string>, std::vector<FormatDuplicate>> detectFormatDuplicates(
    const std::map<std::string, fileState>& tracked);

inline constexpr std::string_view kMassDeleteGuard = "mass_delete_guard";

}  // namespace dovrel::collector
