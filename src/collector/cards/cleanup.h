// Cleanup: when a user stops syncing a folder, remove from it what we generated there and
// nothing else. A path is deleted only when it proves to be ours: a marker file whose bytes
// are exactly the ones we write, a wiki manifest of our form, a card that manifest lists, a
// temporary file of ours whose name is its own identity (base/owntemp.h), or the
// generated-file mark "dovrel-" in a file's name. Everything else stays, each kept path
// with a sentence saying why. Other watched folders inside this one are left to their own
// sync, and a folder that another watched folder is, or lies in, is kept whole: whatever is
// there is still in use. The app's and the collector's own folders (the app folder
// ~/.dovrel-rag above all, which a watched home folder holds) are never planned.
//
// Applying takes the folder's lock, the one a pass takes, so it never deletes cards that a
// pass is writing and listing there at the same moment.
//
// Symbolic links are never followed and never deleted on their own; only regular files are
// read (a FIFO named like a marker cannot hang us). Applying plans again from scratch and
// deletes relative to folders opened without following links at any element, so a folder
// swapped for a link between planning and deleting carries nothing outside the root.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"
#include "collector/sync/appfolder.h"

namespace dovrel::collector {

// Why an applied cleanup did nothing: a pass (or another cleanup) holds the folder's lock.
inline constexpr std::string_view kCleanupBusy =
    "另一個 collector 正在處理這個資料夾，這次什麼都沒刪；等它這一輪做完再清理一次";

// One path to delete.
struct CleanupItem {
  std::string Rel;       // relative to the plan's root, "/"-separated
  bool IsDir = false;    // deleted as a whole tree
  std::string Kind;      // "workspace", "work-file", "wiki-dir", "wiki-file", "marked-card"
  std::string Evidence;  // why it is ours
  int64_t Files = 0;     // entries that are not folders (1 for a single file)
  int64_t Bytes = 0;
  // For a tree: every entry below it that planning saw, relative to the item. Applying
  // deletes these and keeps whatever appeared since (a user may write into the folder
  // while we work); not part of the JSON form.
  std::set<std::string> Listed;
};

// One path left alone, with why.
struct CleanupKeep {
  std::string Rel;
  std::string Reason;
};

// What a cleanup would do; both lists sorted by Rel in byte order.
struct CleanupPlan {
  std::string Root;  // absolute and cleaned
  std::vector<CleanupItem> Remove;
  std::vector<CleanupKeep> Keep;
  int64_t Files = 0;  // sums over Remove
  int64_t Bytes = 0;
};

struct CleanupFailure {
  std::string Rel;
  std::string Error;
};

// What an applied cleanup did. Files and Bytes sum the deleted items' counts from the plan.
struct CleanupResult {
  std::vector<std::string> Removed;      // sorted in byte order
  std::vector<CleanupFailure> Failed;    // in the order the deletions were tried
  int64_t Files = 0;
  int64_t Bytes = 0;
};

struct CleanupApplied {
  CleanupPlan plan;  // the fresh plan that was applied
  CleanupResult result;
};

// The JSON forms: every key present, an empty list written as null.
json::OrderedJson ToJson(const CleanupItem& item);
json::OrderedJson ToJson(const CleanupKeep& keep);
json::OrderedJson ToJson(const CleanupPlan& plan);
json::OrderedJson ToJson(const CleanupFailure& failure);
json::OrderedJson ToJson(const CleanupResult& result);

// The file-system effects of cleanup that tests must be able to fail or race: listing a
// folder, checking a path just before deleting it, and deleting it.
class CleanupDisk {
 public:
  virtual ~CleanupDisk() = default;
  // The entries of a folder in byte order, links not followed.
  virtual Result<std::vector<fs::DirEntry>> ReadDir(const std::string& dir) = 0;
  // The status of root/rel without following any link below root: a link at the last
  // element, or on the way to it, reads as FileType::Symlink. An absent path is NotExist.
  virtual Result<fs::FileInfo> LstatBelow(const std::string& root, const std::string& rel) = 0;
  // Deletes root/rel through folders opened without following links; a link at any
  // element below root is refused. A tree goes with those of its entries that listed
  // names (relative to rel; a link among them goes as a link) and stays, with everything
  // else in it, when anything unlisted is there.
  virtual Status RemoveBelow(const std::string& root, const std::string& rel, bool tree,
                             const std::set<std::string>& listed) = 0;
};

// The real file system.
CleanupDisk& SystemCleanupDisk();

struct CleanupOptions {
  // Never planned, whichever folder is cleaned: a folder inside the cleaned one that is one
  // of these, or holds one, is kept; a cleaned folder inside one of them keeps everything.
  OwnFolders own = OwnFolders::Find();
  // The caller holds the folder's lock already (fs::TryLockFolder of the folder), so
  // ApplyCleanup takes none of its own.
  bool lockHeld = false;
};

// Lists what a cleanup of folder would delete and keep. keep names the other watched
// folders: one strictly inside folder is kept with everything below it; one that is folder
// itself or holds it keeps the whole folder (a single keep entry "."). Fails only when
// folder cannot be made absolute, cannot be read, or is not a folder (a link to a folder
// included: "cleanup <root>: invalid argument").
Result<CleanupPlan> PlanCleanup(const std::string& folder, const std::vector<std::string>& keep,
                                CleanupDisk& disk = SystemCleanupDisk(), const CleanupOptions& opts = {});

// Plans afresh and deletes what that plan lists, the deepest paths first, re-checking each
// one just before deleting it. A path gone meanwhile is skipped silently; a path that is
// (or runs through) a link, or lies outside the root, is a failure and stays; a folder is
// emptied only of what the plan saw in it and, when anything else has appeared there,
// stays with it as a failure. The folder's lock is held throughout, and so are the locks of
// the folders around it and of those inside it on the way to a planned path (a pass locks
// only the folder it watches); when another process holds any of them the error is
// kCleanupBusy, of kind Busy. An error means nothing was deleted.
Result<CleanupApplied> ApplyCleanup(const std::string& folder,
                                    const std::vector<std::string>& keep,
                                    CleanupDisk& disk = SystemCleanupDisk(), const CleanupOptions& opts = {});

}  // namespace dovrel::collector
