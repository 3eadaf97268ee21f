/*
 * Tests notes-vault detection on real trees built in a temp folder, with HOME pinned per case
 * because the upward search stops at home. The cases cover finding a logseq or obsidian root at or
 * above a folder, finding the top vault strictly between a root and a path, the write guard built
 * on that search, where generated cards are placed, and whether directory and file checks follow
 * links.
 */
#include "collector/sync/vault.h"

#include <gtest/gtest.h>

#include "collector/sync/safewrite.h"
#include "folder_tree.h"

namespace dovrel::collector {
namespace {

using testing::MakeTree;
using testing::ScopedEnv;
using testing::TempDir;

// Tree entries ending in '/' are directories, those without are files, and "->" makes a link. An
// empty home sends HOME to a path that does not exist, so the real home never takes part.
struct ContextCase {
  const char* name;
  std::vector<std::string> tree;
  std::string folder;  // relative to the temp folder
  std::string home;    // relative; "" puts HOME outside the fixture
  VaultType type;
  std::string root;  // relative; "" for none
  bool atRoot;
};

TEST(Vault, DetectsContextAtAndAboveTheFolder) {
  const ContextCase cases[] = {
      {"logseq at the folder needs no corroboration", {"w/logseq/"}, "w", "", "logseq", "w", true},
      {"obsidian at the folder", {"w/.obsidian/"}, "w", "", "obsidian", "w", true},
      {"logseq wins over obsidian", {"w/logseq/", "w/.obsidian/"}, "w", "", "logseq", "w", true},
      {"bare logseq above is no vault", {"v/logseq/", "v/w/"}, "v/w", "", "", "", false},
      {"config.edn corroborates", {"v/logseq/config.edn", "v/w/"}, "v/w", "", "logseq", "v", false},
      {"journals corroborates", {"v/logseq/", "v/journals/", "v/w/"}, "v/w", "", "logseq", "v", false},
      {"pages corroborates", {"v/logseq/", "v/pages/", "v/w/"}, "v/w", "", "logseq", "v", false},
      {"config.edn must be a file", {"v/logseq/config.edn/", "v/w/"}, "v/w", "", "", "", false},
      {"a logseq file is no marker", {"v/logseq", "v/pages/", "v/w/"}, "v/w", "", "", "", false},
      {"obsidian two levels up", {"g/.obsidian/", "g/p/w/"}, "g/p/w", "", "obsidian", "g", false},
      {"markers are judged through links", {"real/", "v/.obsidian->../real", "v/w/"}, "v/w", "", "obsidian", "v",
       false},
      {"a dangling link is no marker", {"v/.obsidian->../gone", "v/w/"}, "v/w", "", "", "", false},
      {"home is never a vault", {"h/.obsidian/", "h/w/"}, "h/w", "h", "", "", false},
      {"nothing above home is looked at", {"a/.obsidian/", "a/h/w/"}, "a/h/w", "a/h", "", "", false},
      {"a vault below home still counts", {"h/n/.obsidian/", "h/n/w/"}, "h/n/w", "h", "obsidian", "h/n", false},
      {"the folder itself may be home", {"h/.obsidian/"}, "h", "h", "obsidian", "h", true},
      {"outside home every ancestor counts", {"a/.obsidian/", "a/b/c/"}, "a/b/c", "", "obsidian", "a", false},
      {"plain folder", {"w/notes/"}, "w", "", "", "", false},
  };
  for (const auto& c : cases) {
    TempDir d;
    MakeTree(d.path(), c.tree);
    ScopedEnv home("HOME", c.home.empty() ? std::string("/nonexistent-home") : d / c.home);
    // The trailing slash does not show up in the reported root.
    const VaultContext got = DetectVaultContext(d / c.folder + "/");
    EXPECT_EQ(got.Type, c.type) << c.name;
    EXPECT_EQ(got.Root, c.root.empty() ? std::string() : d / c.root) << c.name;
    EXPECT_EQ(got.AtRoot, c.atRoot) << c.name;
    EXPECT_EQ(got.InVault(), !c.type.empty()) << c.name;
  }
}

// Only the given folder's own markers count, so a subfolder of a vault and a missing folder both
// give "".
TEST(Vault, DetectVaultTypeLooksAtTheFolderOnly) {
  TempDir d;
  MakeTree(d.path(), {"v/logseq/config.edn", "v/w/", "o/.obsidian/"});
  EXPECT_EQ(DetectVaultType(d / "v"), "logseq");
  EXPECT_EQ(DetectVaultType(d / "v/w"), "");
  EXPECT_EQ(DetectVaultType(d / "o"), "obsidian");
  EXPECT_EQ(DetectVaultType(d / "missing"), "");
}

struct UnderCase {
  const char* name;
  std::vector<std::string> tree;
  std::string root;
  std::string path;
  std::string dir;  // relative; "" for none
  VaultType type;
};

// Only the directories strictly between the root and the path's last element are examined, from
// the top down, and the first vault found wins. A path outside the root, or equal to it, gives
// none. "..n" is an ordinary name.
TEST(Vault, VaultDirUnderLooksStrictlyBetween) {
  const UnderCase cases[] = {
      {"vault subfolder", {"r/notes/logseq/", "r/notes/pages/"}, "r", "r/notes/.wiki/a.md", "r/notes", "logseq"},
      {"root itself is not examined", {"r/logseq/", "r/pages/"}, "r", "r/.wiki/a.md", "", ""},
      {"last element is not examined", {"r/notes/.obsidian/"}, "r", "r/notes", "", ""},
      {"deeper vault", {"r/a/b/.obsidian/"}, "r", "r/a/b/c/d.md", "r/a/b", "obsidian"},
      {"first from the top wins", {"r/a/.obsidian/", "r/a/b/.obsidian/"}, "r", "r/a/b/c.md", "r/a", "obsidian"},
      {"uncorroborated logseq", {"r/n/logseq/"}, "r", "r/n/a.md", "", ""},
      {"path outside the root", {"x/.obsidian/"}, "r", "x/y/a.md", "", ""},
      {"path is the root", {"r/"}, "r", "r", "", ""},
      {"a name that merely begins with two dots", {"r/..n/.obsidian/"}, "r", "r/..n/a.md", "r/..n", "obsidian"},
  };
  for (const auto& c : cases) {
    TempDir d;
    MakeTree(d.path(), c.tree);
    const VaultDir got = VaultDirUnder(d / c.root, d / c.path);
    EXPECT_EQ(got.dir, c.dir.empty() ? std::string() : d / c.dir) << c.name;
    EXPECT_EQ(got.type, c.type) << c.name;
  }
}

// The refusal names the target, the vault type and the vault directory. The root r is itself a
// vault, but it is not examined, and an empty root turns the check off.
TEST(Vault, EnsureWritableRefusesAVaultBelowTheRoot) {
  TempDir d;
  MakeTree(d.path(), {"r/notes/logseq/", "r/notes/pages/", "r/logseq/", "r/pages/"});
  const std::string target = d / "r/notes/.wiki/card.md";
  auto st = ensureWritable(d / "r", target);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "拒絕寫入 " + target + "：這個位置在使用者的 logseq 筆記庫裡（" + (d / "r/notes") +
                                   "），機器產物不得寫進筆記庫的命名空間（dovrel-rag#60）");
  EXPECT_TRUE(ensureWritable(d / "r", d / "r/.wiki/card.md")) << "the root itself is not examined";
  EXPECT_TRUE(ensureWritable("", target)) << "no root, no guard";
}

struct PlacementCase {
  const char* name;
  std::vector<std::string> tree;
  std::string folder;
  std::string home;
  std::string page;
  std::string want;
};

// A plain folder places cards under system-dev/wiki/cards. Inside a vault or a git repository,
// including a linked worktree whose .git is a file, cards go under .dovrel-rag/wiki/cards. A
// repository found only at home does not count. The page gets a "dovrel-" prefix unless it already
// has one.
TEST(Vault, CardPlacement) {
  const PlacementCase cases[] = {
      {"plain folder", {"w/"}, "w", "", "會議紀錄", "system-dev/wiki/cards/dovrel-會議紀錄.md"},
      {"inside a vault", {"v/.obsidian/", "v/w/"}, "v/w", "", "note", ".dovrel-rag/wiki/cards/dovrel-note.md"},
      {"a vault itself", {"w/logseq/"}, "w", "", "note", ".dovrel-rag/wiki/cards/dovrel-note.md"},
      {"below a repository", {"r/.git/", "r/w/"}, "r/w", "", "note", ".dovrel-rag/wiki/cards/dovrel-note.md"},
      {"a linked worktree", {"w/.git=gitdir: /x/.git/worktrees/w"}, "w", "", "n", ".dovrel-rag/wiki/cards/dovrel-n.md"},
      {"repository only in home", {"h/.git/", "h/w/"}, "h/w", "h", "note", "system-dev/wiki/cards/dovrel-note.md"},
      {"marked once", {"w/"}, "w", "", "dovrel-x", "system-dev/wiki/cards/dovrel-x.md"},
  };
  for (const auto& c : cases) {
    TempDir d;
    MakeTree(d.path(), c.tree);
    ScopedEnv home("HOME", c.home.empty() ? std::string("/nonexistent-home") : d / c.home);
    EXPECT_EQ(cardRelFor(d / c.folder, c.page), c.want) << c.name;
    // cardsRelDirFor must give the directory part of the card path.
    EXPECT_EQ(cardsRelDirFor(d / c.folder) + "/", c.want.substr(0, c.want.rfind('/') + 1)) << c.name;
  }
}

// Links are followed, so a link to a directory is a directory and not a file. A dangling link is
// neither.
TEST(Vault, IsDirAndIsFileFollowLinks) {
  TempDir d;
  MakeTree(d.path(), {"dir/", "file", "ldir->dir", "lfile->file", "dangling->nowhere"});
  EXPECT_TRUE(isDir(d / "ldir"));
  EXPECT_FALSE(isFile(d / "ldir"));
  EXPECT_TRUE(isFile(d / "lfile"));
  EXPECT_FALSE(isDir(d / "lfile"));
  EXPECT_FALSE(isDir(d / "dangling"));
  EXPECT_FALSE(isFile(d / "dangling"));
}

}  // namespace
}  // namespace dovrel::collector
