// The app folder, ~/.dovrel-rag, belongs to the app and the collector: config.json with
// every account's key and session, the manifests, status.json, machine.json, the logs and
// the updates. It has the very name of a watched folder's workspace, and a pass over the
// home folder writes the workspace marker into it, so to anything that handles a watched
// folder it looks like our leftovers. Cleanup, tidying and the card migration ask here
// first and leave these folders, and everything in them, as they are, whichever folder
// they handle; the collector's own files there are managed only by the code that writes
// them.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace dovrel::collector {

// <home>/.dovrel-rag; "" when home is "".
std::string AppFolderOf(const std::string& home);

// The folders that hold the app's and the collector's own files.
class OwnFolders {
 public:
  // The app folder of the user's home folder, and each of extra (the folders of the
  // configuration and of the manifests, when the caller knows them).
  static OwnFolders Find(const std::vector<std::string>& extra = {});
  // Exactly these folders; blank entries and those that cannot be made absolute are
  // passed over.
  explicit OwnFolders(const std::vector<std::string>& dirs);

  // dir is one of them: the same path, or the same folder on disk reached another way (a
  // link above it, a link that stands for the app folder, another spelling).
  bool Is(const std::string& dir) const;
  // dir is one of them or lies inside one.
  bool Holds(const std::string& dir) const;

 private:
  struct Id {
    dev_t dev;
    ino_t ino;
  };
  std::vector<std::string> dirs_;  // absolute and cleaned
  std::vector<Id> ids_;            // of those that were there when this was made
};

}  // namespace dovrel::collector
