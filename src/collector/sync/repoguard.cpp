#include "collector/sync/repoguard.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"
#include "base/fsat.h"
#include "base/owntemp.h"
#include "base/path.h"
#include "collector/sync/leftovers.h"
#include "collector/sync/vault.h"

namespace dovrel::collector {

namespace {

bool lexists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

bool IsRepoRoot(const std::string& dir) { return lexists(path::Join(dir, ".git")); }

bool IsLinkedWorktree(const std::string& dir) {
  struct stat st;
  return ::lstat(path::Join(dir, ".git").c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string DetectRepoRoot(const std::string& dir) {
  std::string cur = path::Clean(dir);
  const std::string rawHome = fs::HomeDir();
  const std::string home = rawHome.empty() ? std::string() : path::Clean(rawHome);
  while (true) {
    // A dotfiles repository in home must not make every folder below it "versioned".
    if (!home.empty() && cur == home) return {};
    if (IsRepoRoot(cur)) return cur;
    const std::string parent = path::Dir(cur);
    if (parent == cur) return {};
    cur = parent;
  }
}

bool UnderVersionControl(const std::string& dir) { return !DetectRepoRoot(dir).empty(); }

Status EnsureWorkspaceIgnored(const std::string& root) {
  const std::string ws = path::Join(root, std::string(kWorkspaceDirName));
  const std::string marker = path::Join(ws, ".gitignore");
  if (lexists(marker)) return {};

  // The watched folder must already be there: recreating a folder the user removed would
  // bring back an empty ghost that the next pass reads as "everything was deleted". A
  // workspace that is a link would carry our write somewhere else.
  fs::DirChain c = fs::OpenDirChain(root, kWorkspaceDirName, {.create = true});
  if (!c.ok()) {
    if (c.atRoot) return Fail(fs::ErrnoError("open", root, c.err));
    return Fail(fs::ErrnoError(c.mkdirFailed ? "mkdir" : "open", ws, c.err));
  }
  const int wsFd = c.dir.get();

  // Written aside and moved in without replacing, so the marker is either whole or absent
  // (a half marker would be kept forever and never match for cleanup). The file aside proves
  // itself, so one a kill leaves goes at the next pass (removeLeftoverTemps).
  auto tmp = fs::WriteTempAt(wsFd, kWorkspaceIgnoreTmpPrefix, workspaceIgnoreMarker, 0644, /*sync=*/false, marker);
  if (!tmp) return Fail(tmp.error());
  if (fs::RenameNoReplaceAt(wsFd, tmp->name, wsFd, ".gitignore") != 0) {
    const int e = errno;
    fs::RemoveIfStill(wsFd, tmp->name, tmp->stamp);
    if (e != EEXIST) return Fail(fs::ErrnoError("rename", marker, e));
  }
  return {};
}

}  // namespace dovrel::collector
