// A folder the user may not read is refused when it is added. Tests run as root, which reads
// every folder, so each add runs in a child process that has become another user (nobody):
// the home folder and its config.json are that user's, the folders offered are root's.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "app_fixture.h"

namespace dovrel::app {
namespace {

constexpr uid_t kOtherUser = 65534;  // nobody
constexpr gid_t kOtherGroup = 65534;

class UnreadableFolder : public AppTest {
 protected:
  // AddFolder run by the other user: "" when it was accepted, else the refusal's text.
  std::string AddAsOtherUser(const std::string& folder) {
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(fds[0]);
      std::string said;
      if (::setgroups(0, nullptr) != 0 || ::setresgid(kOtherGroup, kOtherGroup, kOtherGroup) != 0 ||
          ::setresuid(kOtherUser, kOtherUser, kOtherUser) != 0) {
        said = "could not become the other user";
      } else {
        auto app = MakeApp();
        auto added = app->AddFolder(0, folder);
        said = added ? "" : added.error().text();
        app.reset();
      }
      const bool written = ::write(fds[1], said.data(), said.size()) == static_cast<ssize_t>(said.size());
      _exit(written ? 0 : 1);
    }
    ::close(fds[1]);
    std::string said;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      return "the child did not finish: " + said;
    }
    return said;
  }

  // Everything at and below path becomes the other user's, links themselves included.
  static void GiveToOtherUser(const std::string& path) {
    ASSERT_EQ(::lchown(path.c_str(), kOtherUser, kOtherGroup), 0) << path;
    for (const auto& e : std::filesystem::recursive_directory_iterator(path)) {
      ASSERT_EQ(::lchown(e.path().c_str(), kOtherUser, kOtherGroup), 0) << e.path();
    }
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
  GiveToOtherUser(home.path());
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
