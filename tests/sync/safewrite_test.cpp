/*
 * Tests for safeWriteCard(root, card, bytes, clock), which writes a card file inside the cards
 * folder that belongs to a watched root and creates the folders on the way. Identical bytes are
 * left untouched, and different bytes first move the old file to a backup named with the clock's
 * nanoseconds. Paths outside that cards folder, inside a user's vault, or through links are
 * refused and touch nothing. Each test starts from a fresh temp tree holding w/ (the watched root)
 * and outside/ (where any escape would land).
 */
#include "collector/sync/safewrite.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "folder_tree.h"

namespace dovrel::collector {
namespace {

using testing::MakeTree;
using testing::ModeOf;
using testing::PathExists;
using testing::ReadFile;
using testing::ScopedEnv;
using testing::TempDir;

// The backup name later in the file is this exact number in decimal: .bak-1700000000123456789.
constexpr int64_t kNs = 1700000000123456789;
timeutil::TimePoint fixedNow() {
  return timeutil::TimePoint(std::chrono::duration_cast<timeutil::TimePoint::duration>(std::chrono::nanoseconds(kNs)));
}

class SafeWrite : public ::testing::Test {
 protected:
  TempDir d;
  // HOME points at a missing path, so the real home folder does not affect the result.
  ScopedEnv home{"HOME", "/nonexistent-home"};
  std::string root() const { return d / "w"; }
  // This is the plain cards folder. When the root holds .obsidian, it is refused (see
  // WorkspaceCardsFolderInAVault).
  std::string card() const { return d / "w/system-dev/wiki/cards/dovrel-page.md"; }
  // Names are sorted so assertions do not depend on the order of the directory listing.
  std::vector<std::string> entries(const std::string& dir) const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  void SetUp() override { MakeTree(d.path(), {"w/", "outside/"}); }
};

TEST_F(SafeWrite, NewIdenticalAndChangedCards) {
  // Setting umask 022 makes the expected 0644 file and 0755 folder modes hold on any runner.
  const mode_t old = ::umask(022);
  ASSERT_TRUE(safeWriteCard(root(), card(), "# one\n", fixedNow));
  ::umask(old);
  EXPECT_EQ(ReadFile(card()), "# one\n");
  EXPECT_EQ(ModeOf(card()), 0644u);
  EXPECT_EQ(ModeOf(d / "w/system-dev/wiki"), 0755u);

  // The same bytes: no write at all (the modification time stays) and no backup.
  const struct timespec times[2] = {{1000, 0}, {1000, 0}};
  // The mtime is set to 1000 so that any rewrite of the identical bytes would show up as a new
  // modification time.
  ASSERT_EQ(::utimensat(AT_FDCWD, card().c_str(), times, 0), 0);
  ASSERT_TRUE(safeWriteCard(root(), card(), "# one\n", fixedNow));
  struct stat st;
  ASSERT_EQ(::stat(card().c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000);
  EXPECT_EQ(entries(d / "w/system-dev/wiki/cards"), std::vector<std::string>{"dovrel-page.md"});

  // Different bytes: the old ones go to a backup named after the time in nanoseconds.
  ASSERT_TRUE(safeWriteCard(root(), card(), "# two\n", fixedNow));
  EXPECT_EQ(ReadFile(card()), "# two\n");
  const std::string bak = card() + ".bak-1700000000123456789";
  EXPECT_EQ(ReadFile(bak), "# one\n");
  // The backup mode is 0644 masked by the umask restored at the start: a umask of 022 leaves 0644.
  EXPECT_EQ(ModeOf(bak) & 0777, 0644u & ~old & 0777);
}

TEST_F(SafeWrite, BackupWithTheSystemClockIsDecimalNanoseconds) {
  MakeTree(d.path(), {"w/system-dev/wiki/cards/dovrel-page.md=old"});
  // No clock is passed, so the system clock names the backup.
  ASSERT_TRUE(safeWriteCard(root(), card(), "new"));
  const auto names = entries(d / "w/system-dev/wiki/cards");
  ASSERT_EQ(names.size(), 2u);
  const std::string prefix = "dovrel-page.md.bak-";
  // After sorting, the backup sorts after the card because it shares the card's name as a prefix.
  ASSERT_TRUE(names[1].starts_with(prefix)) << names[1];
  const std::string digits = names[1].substr(prefix.size());
  // A current nanosecond count since 1970 has 19 decimal digits.
  EXPECT_GE(digits.size(), 19u);
  EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos);
}

TEST_F(SafeWrite, AFailedBackupLeavesTheCardAlone) {
  MakeTree(d.path(), {"w/system-dev/wiki/cards/dovrel-page.md=old",
                      "w/system-dev/wiki/cards/dovrel-page.md.bak-1700000000123456789/"});
  auto st = safeWriteCard(root(), card(), "new", fixedNow);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("寫卡前備份既有檔失敗，中止避免覆蓋（" + card() + "）："))
      << st.error().text();
  // Because the backup failed, the card is never overwritten.
  EXPECT_EQ(ReadFile(card()), "old");
}

TEST_F(SafeWrite, RefusalsTouchNothing) {
  MakeTree(d.path(), {"w/notes/.obsidian/", "w/f"});
  struct Case {
    const char* name;
    std::string card;
    std::string errorStart;
  };
  const std::string cards = d / "w/system-dev/wiki/cards";
  // Only the vault case checks the whole message. The others check just the common refusal prefix.
  const Case cases[] = {
      {"inside a vault", d / "w/notes/.wiki/dovrel-a.md", "拒絕寫入 " + (d / "w/notes/.wiki/dovrel-a.md") + "：這個位置在使用者的 obsidian 筆記庫裡"},
      {"escaping the cards folder", cards + "/../../../../outside/x.md", "拒絕寫入 "},
      {"elsewhere in the folder", d / "w/readme.md", "拒絕寫入 "},
      {"the cards folder itself", cards, "拒絕寫入 "},
      {"another watched folder", d / "outside/system-dev/wiki/cards/dovrel-a.md", "拒絕寫入 "},
      {"a line feed in the name", cards + "/dovrel-a\nb.md", "拒絕寫入 "},
      {"a NUL in the name", cards + std::string("/dovrel-a\0b.md", 14), "拒絕寫入 "},
  };
  for (const auto& c : cases) {
    auto st = safeWriteCard(root(), c.card, "data", fixedNow);
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(st.error().text().starts_with(c.errorStart)) << c.name << ": " << st.error().text();
  }
  // None of the refused writes created a folder, not even a parent.
  EXPECT_FALSE(PathExists(d / "w/system-dev"));
  EXPECT_FALSE(PathExists(d / "w/notes/.wiki"));
  EXPECT_EQ(entries(d / "outside"), std::vector<std::string>{});
  // An empty root gives no cards folder to stay inside, so the write is refused.
  EXPECT_FALSE(safeWriteCard("", card(), "data", fixedNow)) << "no root, no cards folder to stay in";
}

TEST_F(SafeWrite, NeverFollowsALinkInsideTheFolder) {
  struct Case {
    const char* name;
    std::vector<std::string> tree;
    std::string errorStart;
  };
  const Case cases[] = {
      {"a linked template folder", {"w/system-dev->../outside"}, "建立卡片目錄失敗："},
      {"a linked cards folder", {"w/system-dev/wiki/cards->../../../outside"}, "建立卡片目錄失敗："},
      {"a linked card", {"w/system-dev/wiki/cards/dovrel-page.md->../../../../outside/victim"}, "檢查既有卡片失敗（"},
  };
  for (const auto& c : cases) {
    // The tree is rebuilt for each case so a link from the previous case cannot remain.
    std::filesystem::remove_all(d / "w");
    std::filesystem::remove_all(d / "outside");
    MakeTree(d.path(), {"w/", "outside/victim=precious"});
    MakeTree(d.path(), c.tree);
    auto st = safeWriteCard(root(), card(), "data", fixedNow);
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(st.error().text().starts_with(c.errorStart)) << c.name << ": " << st.error().text();
    // Whatever the link, outside/ still holds only victim with its original bytes.
    EXPECT_EQ(entries(d / "outside"), std::vector<std::string>{"victim"}) << c.name;
    EXPECT_EQ(ReadFile(d / "outside/victim"), "precious") << c.name;
  }
}

TEST_F(SafeWrite, FolderAndReadFailures) {
  // A file where a folder must go.
  MakeTree(d.path(), {"w/system-dev=file"});
  auto st = safeWriteCard(root(), card(), "data", fixedNow);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("建立卡片目錄失敗：")) << st.error().text();
  // The blocking file keeps its content.
  EXPECT_EQ(ReadFile(d / "w/system-dev"), "file");

  // Something that is not a file where the card goes.
  std::filesystem::remove(d / "w/system-dev");
  // A folder takes the card's own path, so the check of the existing card fails.
  MakeTree(d.path(), {"w/system-dev/wiki/cards/dovrel-page.md/"});
  st = safeWriteCard(root(), card(), "data", fixedNow);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("檢查既有卡片失敗（" + card() + "）：")) << st.error().text();
}

TEST_F(SafeWrite, WorkspaceCardsFolderInAVault) {
  // The .obsidian folder marks w as a vault, so cards belong under .dovrel-rag/wiki/cards instead.
  MakeTree(d.path(), {"w/.obsidian/"});
  const std::string wsCard = d / "w/.dovrel-rag/wiki/cards/dovrel-page.md";
  ASSERT_TRUE(safeWriteCard(root(), wsCard, "data", fixedNow));
  EXPECT_EQ(ReadFile(wsCard), "data");
  EXPECT_FALSE(safeWriteCard(root(), card(), "data", fixedNow)) << "the plain cards folder is not this folder's";
}

}  // namespace
}  // namespace dovrel::collector
