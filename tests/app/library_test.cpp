/*
 * Exercises the one-time example library: `defaultLibraryFiles` supplies three notes, and
 * `seedDefaultLibraryIfFirstEver` writes them into a folder under Documents, puts that folder
 * first in the given account's watch folders and writes a marker file in the app folder. A second
 * seeding, for any account, adds nothing, even after the folder was deleted. A failed seeding
 * reports one line through the log callback, adds no folder and writes no marker.
 * `pruneMissingDefaultLibrary` reads that marker to drop the example folder from every account
 * once the folder is gone.
 */
#include "app/library.h"

#include <filesystem>
#include <functional>

#include "app_fixture.h"
#include "base/fs.h"

namespace dovrel::app {
namespace {

using testing::ReadFile;

class LibraryTest : public AppTest {
 protected:
  std::string Example() const { return home / "Documents/Dovrel 範例庫（可刪除）"; }
  // Hands the code under test a log sink; each message lands in `logged`, so a test can count or
  // match failure lines.
  std::function<void(std::string_view)> Collect() {
    return [this](std::string_view m) { logged.emplace_back(m); };
  }
  std::vector<std::string> logged;
};

TEST_F(LibraryTest, TheThreeNotesByteForByte) {
  const std::string fixtures = DOVREL_SOURCE_DIR "/tests/fixtures/app/library";
  ASSERT_EQ(defaultLibraryFiles().size(), 3u);
  // Expected byte lengths of the three notes, in the order `defaultLibraryFiles` returns them.
  const std::vector<size_t> sizes = {568, 572, 577};
  for (size_t i = 0; i < 3; ++i) {
    const auto& [name, text] = defaultLibraryFiles()[i];
    EXPECT_EQ(text.size(), sizes[i]) << name;
    EXPECT_TRUE(text == ReadFile(fixtures + "/" + name)) << name;
  }
}

TEST_F(LibraryTest, FirstConnectionSeedsOnceEver) {
  directConfig cfg;
  cfg.Accounts.resize(2);
  cfg.Accounts[0].WatchFolders = {"/z"};
  seedDefaultLibraryIfFirstEver(paths(), cfg, 0, now, Collect());
  // The example folder goes in front of the folders the account already watched.
  EXPECT_EQ(cfg.Accounts[0].WatchFolders, (std::vector<std::string>{Example(), "/z"}));
  for (const auto& [name, text] : defaultLibraryFiles()) {
    EXPECT_TRUE(ReadFile(Example() + "/" + name) == text);
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Example()), {}), 3);
  // The marker records the folder and the fixture's clock, written with a +08:00 offset.
  EXPECT_EQ(ReadFile(AppDir() + "/default-library-seeded.json"),
            "{\n  \"path\": \"" + Example() + "\",\n  \"seeded_at\": \"2025-03-01T09:30:00+08:00\"\n}");

  // A later account gets nothing, even after the user deleted the folder.
  std::filesystem::remove_all(Example());
  seedDefaultLibraryIfFirstEver(paths(), cfg, 1, now, Collect());
  EXPECT_TRUE(cfg.Accounts[1].WatchFolders.empty());
  EXPECT_FALSE(fs::Exists(Example()));
  // Declining to seed again is silent: nothing reaches the log callback.
  EXPECT_TRUE(logged.empty());
}

TEST_F(LibraryTest, EditedNoteSurvivesARepeatedSeeding) {
  // A note already on disk keeps its text; the notes that are missing are still written, for
  // example 03 at its full 577 bytes.
  testing::WriteFile(Example() + "/02-Dovrel-是什麼.md", "my edit");
  directConfig cfg;
  cfg.Accounts.resize(1);
  seedDefaultLibraryIfFirstEver(paths(), cfg, 0, now, Collect());
  EXPECT_EQ(ReadFile(Example() + "/02-Dovrel-是什麼.md"), "my edit");
  EXPECT_EQ(ReadFile(Example() + "/03-怎麼使用.md").size(), 577u);
}

TEST_F(LibraryTest, FailedSeedingIsLoggedAndLeavesNoMarker) {
  // A plain file where Documents should be makes the folder impossible to create.
  testing::WriteFile(home / "Documents", "a file where the folder should be");
  directConfig cfg;
  cfg.Accounts.resize(1);
  seedDefaultLibraryIfFirstEver(paths(), cfg, 0, now, Collect());
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].starts_with("預設庫建立失敗（不影響本次連線）：")) << logged[0];
  EXPECT_TRUE(cfg.Accounts[0].WatchFolders.empty());
  EXPECT_FALSE(fs::Exists(AppDir() + "/default-library-seeded.json"));
}

// The example folder, or a note's name in it, replaced by a link before the seeding: nothing
// is written through it.
TEST_F(LibraryTest, LinksInThePlaceOfTheFolderOrANoteCarryNothingOutside) {
  const std::string outside = home / "outside";
  // `seeded` says whether this arrangement should still end in a seeding with a marker.
  struct Case {
    std::string what;
    std::function<void()> arrange;
    bool seeded;
  } cases[] = {
      {"folder replaced by a link",
       [&] {
         std::filesystem::create_directories(outside);
         std::filesystem::create_directories(home / "Documents");
         // The example folder path is itself a symlink, so seeding is refused outright.
         std::filesystem::create_directory_symlink(outside, Example());
       },
       false},
      {"a note's name taken by a dangling link",
       [&] {
         std::filesystem::create_directories(Example());
         std::filesystem::create_directories(outside);
         // Only one note's name is a dangling link; the seeding goes on, but nothing may be
         // created at the link's target.
         std::filesystem::create_symlink(outside + "/note.md", Example() + "/01-關於這個資料夾.md");
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts with no Documents, no outside folder and no marker, so one case's result
    // cannot leak into the next.
    std::filesystem::remove_all(home / "Documents");
    std::filesystem::remove_all(outside);
    std::filesystem::remove_all(AppDir());
    logged.clear();
    c.arrange();
    directConfig cfg;
    cfg.Accounts.resize(1);
    seedDefaultLibraryIfFirstEver(paths(), cfg, 0, now, Collect());
    // The outside folder exists in both cases and must still be empty afterwards.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outside), {}), 0);
    EXPECT_EQ(!cfg.Accounts[0].WatchFolders.empty(), c.seeded);
    EXPECT_EQ(fs::Exists(AppDir() + "/default-library-seeded.json"), c.seeded);
    if (c.seeded) {
      EXPECT_EQ(ReadFile(Example() + "/03-怎麼使用.md").size(), 577u);
    } else {
      ASSERT_EQ(logged.size(), 1u);
      EXPECT_EQ(logged[0], "預設庫建立失敗（不影響本次連線）：open " + Example() + ": is a symbolic link");
    }
  }
}

TEST_F(LibraryTest, PruneForgetsOnlyADeletedMarkedFolder) {
  auto configWith = [&] {
    directConfig cfg;
    cfg.Accounts.resize(2);
    cfg.Accounts[0].WatchFolders = {"/a", Example()};
    cfg.Accounts[1].WatchFolders = {Example()};
    return cfg;
  };
  struct Case {
    std::optional<std::string> marker;
    bool folderExists;
    bool pruned;
  };
  // Only the last case prunes: the marker names the example folder as a string and that folder is
  // missing. No marker, unparsable text, an empty path or a non-string path all leave the config
  // alone.
  const std::vector<Case> cases = {
      {std::nullopt, false, false},
      {"not json", false, false},
      {R"({"path":""})", false, false},
      {R"({"path":7})", false, false},
      {"{\"path\":\"" + Example() + "\"}", true, false},
      {"{\"path\":\"" + Example() + "\"}", false, true},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(AppDir() + "/default-library-seeded.json");
    std::filesystem::remove_all(Example());
    if (c.marker) testing::WriteFile(AppDir() + "/default-library-seeded.json", *c.marker);
    if (c.folderExists) std::filesystem::create_directories(Example());
    directConfig cfg = configWith();
    EXPECT_EQ(pruneMissingDefaultLibrary(paths(), cfg), c.pruned) << c.marker.value_or("none");
    if (c.pruned) {
      EXPECT_EQ(cfg.Accounts[0].WatchFolders, std::vector<std::string>{"/a"});
      EXPECT_TRUE(cfg.Accounts[1].WatchFolders.empty());
      // Pruning leaves the marker file in place.
      EXPECT_TRUE(fs::Exists(AppDir() + "/default-library-seeded.json"));
    }
  }
}

}  // namespace
}  // namespace dovrel::app
