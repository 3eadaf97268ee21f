#include "collector/sync/repoguard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "base/utf8.h"
#include "folder_tree.h"

namespace dovrel::collector {
namespace {

using testing::MakeTree;
using testing::ModeOf;
using testing::PathExists;
using testing::ReadFile;
using testing::ScopedEnv;
using testing::TempDir;

TEST(RepoGuard, GitMarkers) {
  struct Case {
    const char* name;
    std::vector<std::string> tree;
    bool repo;
    bool worktree;
  };
  const Case cases[] = {
      {"none", {"w/"}, false, false},
      {"git folder", {"w/.git/"}, true, false},
      {"git file of a linked worktree", {"w/.git=gitdir: /src/main/.git/worktrees/w\n"}, true, true},
      {"git link, not followed", {"real/", "w/.git->../real"}, true, true},
      {"dangling git link", {"w/.git->../nowhere"}, true, true},
  };
  for (const auto& c : cases) {
    TempDir d;
    MakeTree(d.path(), c.tree);
    EXPECT_EQ(IsRepoRoot(d / "w"), c.repo) << c.name;
    EXPECT_EQ(IsLinkedWorktree(d / "w"), c.worktree) << c.name;
  }
}

TEST(RepoGuard, DetectRepoRootWalksUpToHome) {
  struct Case {
    const char* name;
    std::vector<std::string> tree;
    std::string folder;
    std::string home;  // "" puts HOME outside the fixture
    std::string want;  // relative; "" for none
  };
  const Case cases[] = {
      {"the folder itself", {"r/.git/"}, "r", "", "r"},
      {"an ancestor", {"r/.git/", "r/a/b/"}, "r/a/b", "", "r"},
      {"the nearest one", {"r/.git/", "r/s/.git/", "r/s/t/"}, "r/s/t", "", "r/s"},
      {"a worktree file", {"r/.git=gitdir: x", "r/a/"}, "r/a", "", "r"},
      {"none", {"p/q/"}, "p/q", "", ""},
      {"only home holds one", {"h/.git/", "h/w/"}, "h/w", "h", ""},
      {"home is the folder", {"h/.git/"}, "h", "h", ""},
      {"between the folder and home", {"h/r/.git/", "h/r/w/"}, "h/r/w", "h", "h/r"},
      {"above home is never reached", {"a/.git/", "a/h/w/"}, "a/h/w", "a/h", ""},
  };
  for (const auto& c : cases) {
    TempDir d;
    MakeTree(d.path(), c.tree);
    ScopedEnv home("HOME", c.home.empty() ? std::string("/nonexistent-home") : d / c.home + "/");
    const std::string want = c.want.empty() ? std::string() : d / c.want;
    EXPECT_EQ(DetectRepoRoot(d / c.folder), want) << c.name;
    EXPECT_EQ(UnderVersionControl(d / c.folder), !want.empty()) << c.name;
  }
}

// Cleanup recognises a workspace by these very bytes, so a one-word change is a fault: the
// fixture holds the exact text.
TEST(RepoGuard, WorkspaceMarkerText) {
  EXPECT_EQ(workspaceIgnoreMarker,
            ReadFile(std::string(DOVREL_SOURCE_DIR) + "/tests/fixtures/markers/workspace-gitignore.txt"));
  EXPECT_EQ(workspaceIgnoreMarker.size(), 281u);
  EXPECT_TRUE(utf8::Valid(workspaceIgnoreMarker));
  EXPECT_FALSE(workspaceIgnoreMarker.starts_with("\xEF\xBB\xBF"));
  EXPECT_TRUE(workspaceIgnoreMarker.ends_with("\n*\n"));
  EXPECT_EQ(std::count(workspaceIgnoreMarker.begin(), workspaceIgnoreMarker.end(), '\n'), 4);
}

TEST(RepoGuard, EnsureWorkspaceIgnoredWritesTheMarkerOnce) {
  TempDir d;
  const mode_t old = ::umask(022);
  ASSERT_TRUE(EnsureWorkspaceIgnored(d.path()));
  ::umask(old);
  const std::string marker = d / ".dovrel-rag/.gitignore";
  EXPECT_EQ(ReadFile(marker), workspaceIgnoreMarker);
  EXPECT_EQ(ModeOf(marker), 0644u);
  EXPECT_EQ(ModeOf(d / ".dovrel-rag"), 0755u);
  // Nothing but the marker is left behind.
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(d / ".dovrel-rag")) ++n;
  EXPECT_EQ(n, 1u);

  // An edited marker is the user's business now.
  testing::WriteFile(marker, "# mine\n");
  ASSERT_TRUE(EnsureWorkspaceIgnored(d.path()));
  EXPECT_EQ(ReadFile(marker), "# mine\n");
}

TEST(RepoGuard, EnsureWorkspaceIgnoredNeverRecreatesAMissingFolder) {
  TempDir d;
  const std::string gone = d / "watched";
  auto st = EnsureWorkspaceIgnored(gone);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrorKind::NotExist)) << st.error().text();
  EXPECT_FALSE(PathExists(gone));
}

TEST(RepoGuard, EnsureWorkspaceIgnoredNeverWritesThroughALink) {
  TempDir d;
  MakeTree(d.path(), {"outside/", "w/.dovrel-rag->../outside", "v/.dovrel-rag/.gitignore->../../outside/target",
                      "f/.dovrel-rag"});
  // A workspace that is a link: refused, nothing lands where it points.
  EXPECT_FALSE(EnsureWorkspaceIgnored(d / "w"));
  EXPECT_FALSE(PathExists(d / "outside/.gitignore"));
  // A marker that is a dangling link: something is there, so nothing is written, and the
  // link's target is not created.
  EXPECT_TRUE(EnsureWorkspaceIgnored(d / "v"));
  EXPECT_FALSE(PathExists(d / "outside/target"));
  // A workspace that is a plain file: the write fails, the file stays.
  EXPECT_FALSE(EnsureWorkspaceIgnored(d / "f"));
  EXPECT_EQ(ReadFile(d / "f/.dovrel-rag"), "x");
}

}  // namespace
}  // namespace dovrel::collector
