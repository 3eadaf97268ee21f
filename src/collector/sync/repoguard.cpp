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
#include "base/random.h"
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
  // (a half marker would be kept forever and never match for cleanup).
  auto suffix = random::Hex(8);
  if (!suffix) return Fail(suffix.error());
  const std::string tmpName = ".gitignore." + *suffix + ".tmp";
  const std::string tmpShown = path::Join(ws, tmpName);
  fs::UniqueFd tmp(::openat(wsFd, tmpName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!tmp.valid()) return Fail(fs::ErrnoError("open", tmpShown, errno));
  Status st = fs::WriteAllFd(tmp.get(), workspaceIgnoreMarker, tmpShown);
  tmp.reset();
  if (st) {
    if (fs::RenameNoReplaceAt(wsFd, tmpName, wsFd, ".gitignore") != 0 && errno != EEXIST) {
      st = Fail(fs::ErrnoError("rename", marker, errno));
    }
  }
  ::unlinkat(wsFd, tmpName.c_str(), 0);  // gone already after a successful rename
  return st;
}

}  // namespace dovrel::collector
