// A folder the user may not read is refused when it is added. Tests run as root, which reads
// every folder, so each add runs in a child process that has become another user (nobody):
// the home folder and its config.json are that user's, the folders offered are root's.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "app_fixture.h"
#include "support/other_user.h"

namespace dovrel::app {
namespace {

class UnreadableFolder : public AppTest {
 protected:
  // AddFolder run by the other user: "" when it was accepted, else the refusal's text.
  std::string AddAsOtherUser(const std::string& folder) {
    return testing::AsOtherUser([&] {
      auto app = MakeApp();
      auto added = app->AddFolder(0, folder);
      return added ? std::string() : added.error().text();
    });
  }

  // A folder of root's with the given mode.
  void MakeRootFolder(const std::string& path, mode_t mode) {
    std::filesystem::create_directories(path);
    ASSERT_EQ(::chown(path.c_str(), 0, 0), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  }
};

TEST_F(UnreadableFolder, IsRefusedAndNothingIsSaved) {
  if (::geteuid() != 0) GTEST_SKIP() << "becoming another user takes root";
  WriteConfig(OneAccountConfig());
  std::filesystem::create_directories(home / "shared");
  std::filesystem::create_symlink(home / "private", home / "to-private");
  ASSERT_TRUE(testing::GiveToOtherUser(home.path()));
  MakeRootFolder(home / "private", 0700);          // root's alone
  MakeRootFolder(home / "private/inner", 0755);     // readable, behind a folder that is not
  MakeRootFolder(home / "enter-only", 0711);        // may be entered, not listed
  MakeRootFolder(home / "shared", 0755);            // root's, but anyone may read it
  const std::string before = ReadConfig();

  const std::string refused = "Dovrel RAG 沒有權限讀這個資料夾，請換一個資料夾或先開放讀取權限：";
  struct Case {
    std::string folder, shown;
  } cases[] = {
      {home / "private", home / "private"},
      {"~/private", "~/private"},
      {home / "private/inner", home / "private/inner"},
      {home / "enter-only", home / "enter-only"},
      {home / "to-private", home / "to-private"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    EXPECT_EQ(AddAsOtherUser(c.folder), refused + c.shown);
  }
  EXPECT_EQ(ReadConfig(), before);

  // The same user adds a folder it may read: the refusals above were the folders', not the
  // config's.
  EXPECT_EQ(AddAsOtherUser(home / "shared"), "");
  EXPECT_EQ(MakeApp()->LoadConfig().cfg.Accounts.at(0).WatchFolders, std::vector<std::string>{home / "shared"});
}

}  // namespace
}  // namespace dovrel::app
