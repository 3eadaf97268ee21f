// A card its document no longer lists is let go: judged ours, then deleted. A user who puts a
// file of their own at the card's name in that instant (an editor saving a note of that name
// by renaming it into place) has replaced our card; the file at the name is theirs. It must not
// be recorded as a loose card of ours, since a loose card in a folder with no document left is
// deleted by the next reconcile.
//
// The instant is hit exactly: the collector code runs in a child process that the disk shim
// stops right before it renames the card aside to delete it, and the user's rename happens
// while it waits.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "collector/cards/card_ownership.h"
#include "collector/cards/wiki_manifest.h"
#include "disk_fixture.h"
#include "support/support.h"

namespace dovrel::disks {
namespace {

TEST(ReleaseWikiCard, AUsersFileRenamedOntoTheNameBeforeTheDeleteStaysTheUsers) {
  testing::TempDir root;
  std::filesystem::create_directories(root / "p");
  const std::string card = "p/.wiki/舊概念.md";
  std::string id;
  ASSERT_TRUE(collector::writeWikiFile(root.path(), root / card, "# 舊概念\n\n我們寫的卡。\n", &id));
  const std::string mine = "我自己的筆記，剛好也叫這個名字。\n";
  testing::WriteFile(root / "p/note.md", mine);
  struct stat userFile {};
  ASSERT_EQ(::stat((root / "p/note.md").c_str(), &userFile), 0);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The first rename of the card's name is the one that moves it aside to delete it.
    setenv("DOVREL_TEST_STOP_AT_RENAME", "舊概念.md:1", 1);
    collector::wikiManifest m;
    collector::releaseWikiCard(root.path(), m, "p", card, &id, nullptr);
    unsetenv("DOVREL_TEST_STOP_AT_RENAME");
    _exit(collector::saveWikiManifest(root.path(), m) ? 0 : 1);
  }
  ASSERT_TRUE(StoppedOrEnded(child)) << "the delete renamed nothing aside";
  std::filesystem::rename(root / "p/note.md", root / card);
  ASSERT_EQ(kill(child, SIGCONT), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

  auto m = collector::loadWikiManifest(root.path());
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->loose_cards, (std::map<std::string, std::string>{})) << "the user's file is no card of ours";
  struct stat now {};
  ASSERT_EQ(::stat((root / card).c_str(), &now), 0);
  EXPECT_EQ(now.st_ino, userFile.st_ino) << "the user's very file holds the name";
  EXPECT_EQ(testing::ReadFileOr(root / card), mine);

  // No document is left in p: a loose card of ours there would go now.
  collector::WikiReconcile in;
  in.root = root.path();
  const collector::WikiReconciled out = collector::ReconcileWikiCards(in);
  EXPECT_TRUE(out.unreadable.empty());
  EXPECT_EQ(testing::ReadFileOr(root / card), mine) << "kept byte for byte after the reconcile";
}

}  // namespace
}  // namespace dovrel::disks
