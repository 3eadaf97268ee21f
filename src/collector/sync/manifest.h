// Per-folder manifest: what the collector has seen and sent for one watched folder of one
// account (file hashes, ingest marks, failures and retry times, the takedown queue, the wiki
// removals still owed and the generated cards' change hashes). Saved atomically.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>
#include <string_view>

#include "base/error.h"
#include "base/random.h"

namespace dovrel::collector {

struct ManifestEntry {
  std::string content_hash;  // "sha256:" + 64 hex at the last scan
  int64_t size = 0;
  int64_t mtime = 0;
  std::string ingested_hash;
  int64_t ingested_at = 0;
  std::string extracted_by;
  int64_t fail_count = 0;
  int64_t last_fail_at = 0;
  int64_t next_retry = 0;
  std::string last_error;

  bool operator==(const ManifestEntry&) const = default;
};

struct Manifest {
  std::string folder_id;
  std::map<std::string, std::string> folder_card_hashes;
  std::string root;
  std::map<std::string, ManifestEntry> entries;  // relative "/"-separated path → entry
  std::string inventory_hash;
  std::string inventory_fail_hash;
  int64_t inventory_next_retry = 0;
  std::map<std::string, std::string> pending_takedowns;  // relative path → page name
  // The queued path the next pass's takedowns begin at (the queue goes round in path order),
  // so that failing takedowns never keep the ones after them waiting for good.
  std::string takedown_next;
  // Documents taken down whose wiki cards and wiki record the disk would not let go (a full
  // disk, a `.wiki` that refuses writes): relative paths, tried again at each pass until the
  // removal goes through, or the document is live at that path again.
  std::set<std::string> wiki_removals_owed;
  // Keys of ours read in a form we cannot use, in whole or in part: what could not be used was
  // left out, and is gone at the next save. For the pass to report; never saved.
  std::vector<std::string> ignored;

  bool operator==(const Manifest&) const = default;

  // Writes the manifest (two-space JSON, final line feed) by temporary file and rename.
  Status Save(const std::string& path) const;

  void QueueTakedown(const std::string& rel, const std::string& pageName);
  void ClearTakedown(const std::string& rel);
  bool MarkIngested(const std::string& rel, const std::string& hash, int64_t now);
  bool MarkIngestedBy(const std::string& rel, const std::string& hash, int64_t now,
                      const std::string& extractor);
  bool MarkFailed(const std::string& rel, int64_t now, const std::string& message);
  bool ShouldRetry(const std::string& rel, int64_t now, bool force) const;
};

// The manifest at path for the folder root; a missing file gives a new manifest with a fresh
// folder id (nothing written). A file that does not decode is an error and stays untouched:
// not JSON, or a value of the wrong type, a map or list of ours (entries, the generated
// cards' hashes, the takedown queue, the owed wiki removals) included. Only where the queue
// goes on (`takedown_next`, a hint) is read leniently, and an owed removal that names no plain
// relative path is left out and named in ignored.
Result<Manifest> LoadManifest(const std::string& path, const std::string& root,
                              const random::Source& random = random::SecureBytes);

// The manifest's text as Save writes it.
std::string EncodeManifest(const Manifest& m);

// Seconds to wait after the n-th failure: 60, 300, 900, 3600, then 21600.
int64_t retryBackoff(int64_t n);

// A random version-4 UUID in lower-case 8-4-4-4-12 form.
Result<std::string> newUUID(const random::Source& random = random::SecureBytes);

}  // namespace dovrel::collector
