// The repository guard. A file created inside someone's working copy shows up in their
// version-control status, so writers ask here first: where the repository root is, and
// whether a folder is a repository or a linked worktree of its own. The workspace marker
// hides the collector's workspace from version control and later proves to cleanup that
// the workspace is ours.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace dovrel::collector {

// The repository root at or above the folder, or "". The folder itself counts; the home
// folder never does, and the walk ends there.
std::string DetectRepoRoot(const std::string& dir);
// DetectRepoRoot finds a root.
bool UnderVersionControl(const std::string& dir);
// The folder holds an entry ".git" of any kind (links not followed).
bool IsRepoRoot(const std::string& dir);
// The folder holds a ".git" that is not a folder (a linked worktree's pointer file).
bool IsLinkedWorktree(const std::string& dir);

// The whole content of the workspace's .gitignore. Cleanup compares a found file with this
// very constant, byte for byte, so it must never be edited on one side only.
inline constexpr std::string_view workspaceIgnoreMarker =
    "# 這個資料夾是 Dovrel RAG 同步小幫手的工作區，不是你的檔案。\n"
    "# `*` 讓整個目錄對 git 隱形，你的 git status 不會因為我們跑過而變髒。\n"
    "# 整個資料夾可以安全刪除（下次同步會重建，已同步的紀錄會重來一次）。\n"
    "*\n";

// Writes <root>/.dovrel-rag/.gitignore when nothing is there yet; an existing entry is
// never rewritten, whatever it holds. The watched folder itself is never created: a folder
// that is gone is an error. Nothing is written through a symbolic link.
Status EnsureWorkspaceIgnored(const std::string& root);

}  // namespace dovrel::collector
