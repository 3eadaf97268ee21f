// What the poll loop keeps between passes so that a pass over a folder where nothing
// changed costs little more than the scan's own walk: each folder's manifest as this
// process last wrote it, and each folder's ingest plan. Both are handed out only while
// what they were made from is provably unchanged, so a pass gives exactly what a pass that
// loads and plans afresh gives:
// - the manifest, while its file is the very file we wrote (device, inode, size, and
//   modification and change times to the nanosecond);
// - the plan, while every folder the planning could have looked into, and every .gitignore
//   it could have read, still has the identity it had just before the plan was made.
//
// The plan depends on the names in the folders it walks (project files, source and document
// files, wiki and documentation folders, ".git") and on the .gitignore files; any change of
// a name changes its folder's modification and change times. A folder or file touched within
// the file system's timestamp granularity of the planning is not trusted, since a second
// change in the same tick would leave its times as they were. A link named like something
// the plan follows (a project file, a documentation or wiki folder, ".git", ".gitignore")
// can change what it points at without any of these times moving, so a folder with one is
// planned afresh every pass.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "collector/sync/ingestplan.h"
#include "collector/sync/manifest.h"
#include "collector/sync/scan.h"

namespace dovrel::collector {

// Who a file or folder is, as far as stat can tell.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t size = 0;
  int64_t mtimeNs = 0;
  int64_t ctimeNs = 0;
  bool operator==(const FileIdentity&) const = default;
};
// The identity of the path (links followed); none when it cannot be looked at.
std::optional<FileIdentity> IdentityOf(const std::string& path);
// Now on the clock file times are taken from, in nanoseconds.
int64_t FileClockNs();

class PassCache {
 public:
  // The manifest last kept for this path, while the file is still the one it was kept with;
  // otherwise none, and the caller loads the file.
  std::optional<Manifest> TakeManifest(const std::string& manifestPath, const std::string& root);
  // True when the file at the path already holds exactly m: the manifest kept for it equals
  // m and the file is still the one it was kept with. Saving would then rewrite the same bytes.
  bool Holds(const std::string& manifestPath, const Manifest& m) const;
  // Keeps m as the content of the file just saved at the path.
  void KeepManifest(const std::string& manifestPath, const Manifest& m);
  // Takes back a manifest handed out by TakeManifest once it equals the one kept for the
  // path again (Holds answered true, or it was kept just now): the next TakeManifest hands
  // it out as it is, instead of copying the kept one.
  void GiveBack(const std::string& manifestPath, Manifest&& m);
  // Forgets the path's manifest (its save failed).
  void ForgetManifest(const std::string& manifestPath);

  // The folder's ingest plan: the kept one while nothing it depends on changed, else a fresh
  // PlanIngest, kept for the next pass.
  IngestPlan Plan(const std::string& root);

  // True the first time it is asked for a folder, then false: what one process did is all in
  // the manifest it keeps, so only its first pass can find that manifest at odds with the
  // wiki (a process killed in between).
  bool FirstVisit(const std::string& root) { return visited_.insert(root).second; }

  // The folder's `.wiki` folders as the last complete reconcile of its cards met them; none
  // before the first.
  const std::map<std::string, DirStamp>* WikiDirsSeen(const std::string& root) const;
  // Keeps them as a scan that began at walkStartNs (FileClockNs) met them. One changed too
  // close to then to be told apart from a later change in the same tick is kept as changed,
  // and so looked at again next pass; one dated later than now (a clock set back, a tree
  // restored with its times) is compared like any other, since no change made from now on
  // can give it that time again.
  void KeepWikiDirs(const std::string& root, const std::map<std::string, DirStamp>& dirs, int64_t walkStartNs);
  void ForgetWikiDirs(const std::string& root) { wikiDirs_.erase(root); }
  // A reconcile that could not read the folder's own wiki manifest: its `.wiki` folders and
  // the manifest file as the try met them (kept as KeepWikiDirs keeps them). While both stay
  // so, another try would only fail again: SameUnreadableTry says so, and none is made.
  void KeepUnreadableTry(const std::string& root, const std::map<std::string, DirStamp>& dirs, int64_t walkStartNs,
                         const std::optional<FileIdentity>& manifest);
  bool SameUnreadableTry(const std::string& root, const std::map<std::string, DirStamp>& dirs,
                         const std::optional<FileIdentity>& manifest) const;
  // True the first time a folder's wiki manifest is found unreadable, then false until it has
  // been read again (ReadAgain): the user hears of it once while it stays so.
  bool FirstToldUnreadable(const std::string& folder) { return toldUnreadable_.insert(folder).second; }
  void ReadAgain(const std::string& folder) { toldUnreadable_.erase(folder); }

  // How often a plan was made and a kept manifest handed out, for tests and benchmarks.
  int plansMade() const { return plansMade_; }
  int manifestsReused() const { return manifestsReused_; }

 private:
  struct KeptManifest {
    Manifest manifest;
    FileIdentity file;
    std::optional<Manifest> spare;  // equal to manifest, ready to be handed out
  };
  struct KeptPlan {
    IngestPlan plan;
    std::vector<std::pair<std::string, FileIdentity>> watched;  // relative to the folder
  };
  std::map<std::string, KeptManifest> manifests_;
  std::map<std::string, KeptPlan> plans_;
  std::set<std::string> visited_;
  std::map<std::string, std::map<std::string, DirStamp>> wikiDirs_;
  struct UnreadableTry {
    std::map<std::string, DirStamp> dirs;
    std::optional<FileIdentity> manifest;
  };
  std::map<std::string, UnreadableTry> unreadableTries_;
  std::set<std::string> toldUnreadable_;
  int plansMade_ = 0;
  int manifestsReused_ = 0;
};

}  // namespace dovrel::collector
