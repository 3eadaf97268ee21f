#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/fsat.h"
#include "support/support.h"

namespace dovrel {
namespace {

using testing::TempDir;

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// The folder tree every chain case starts from: root/a/b, a file root/f, a link
// root/ln -> outside, a dangling link root/dead -> outside/none.
struct ChainTree {
  TempDir root;
  TempDir outside;
  ChainTree() {
    testing::WriteFile(root / "a/b/keep", "");
    testing::WriteFile(root / "f", "");
    EXPECT_EQ(::symlink(outside.path().c_str(), (root / "ln").c_str()), 0);
    EXPECT_EQ(::symlink((outside / "none").c_str(), (root / "dead").c_str()), 0);
  }
};

TEST(FsAt, DirChainReachesFoldersAndStopsAtLinks) {
  struct Case {
    const char* rel;
    bool create;
    bool ok;
    const char* shown;  // below root
    bool isLink;
    int err;            // 0: any failure errno
  };
  const std::vector<Case> cases = {
      {"a/b", false, true, "a/b", false, 0},
      {".", false, true, "", false, 0},
      {"", false, true, "", false, 0},
      {"a/missing/x", false, false, "a/missing", false, ENOENT},
      {"a/new/deeper", true, true, "a/new/deeper", false, 0},
      {"ln/x", false, false, "ln", true, 0},
      {"ln/x", true, false, "ln", true, 0},
      {"dead/x", true, false, "dead", true, 0},
      {"f/x", true, false, "f", false, ENOTDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel + std::string(c.create ? " (create)" : ""));
    ChainTree t;
    fs::DirChain r = fs::OpenDirChain(t.root.path(), c.rel, {.create = c.create});
    EXPECT_EQ(r.ok(), c.ok);
    EXPECT_EQ(r.dir.valid(), c.ok);
    EXPECT_EQ(r.shown, *c.shown ? t.root / c.shown : t.root.path());
    EXPECT_EQ(r.isLink, c.isLink);
    EXPECT_FALSE(r.atRoot);
    EXPECT_FALSE(r.mkdirFailed);
    if (c.err != 0) {
      EXPECT_EQ(r.err, c.err);
    }
    if (c.ok) {
      struct stat here, want;
      ASSERT_EQ(::fstat(r.dir.get(), &here), 0);
      ASSERT_EQ(::stat(r.shown.c_str(), &want), 0);
      EXPECT_EQ(here.st_ino, want.st_ino);
    }
    // Nothing was ever made through a link.
    EXPECT_FALSE(fs::Exists(t.outside / "x"));
    EXPECT_FALSE(fs::Exists(t.outside / "none"));
  }
}

TEST(FsAt, DirChainRootLinkIsFollowedOnlyWhenAllowed) {
  ChainTree t;
  const std::string linkedRoot = t.root / "ln";
  testing::WriteFile(t.outside / "in/keep", "");

  fs::DirChain followed = fs::OpenDirChain(linkedRoot, "in");
  EXPECT_TRUE(followed.ok());

  fs::DirChain refused = fs::OpenDirChain(linkedRoot, "in", {.followRootLink = false});
  EXPECT_FALSE(refused.ok());
  EXPECT_TRUE(refused.atRoot);
  EXPECT_TRUE(refused.isLink);
  EXPECT_EQ(refused.shown, linkedRoot);

  fs::DirChain absent = fs::OpenDirChain(t.root / "gone", "", {.create = true});
  EXPECT_TRUE(absent.atRoot);
  EXPECT_EQ(absent.err, ENOENT);
  EXPECT_FALSE(fs::Exists(t.root / "gone"));  // the root itself is never made
}

TEST(FsAt, DirChainAtLeavesTheCallersFolderOpenAndPathOnlyCannotList) {
  ChainTree t;
  fs::UniqueFd root(::open(t.root.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root.valid());
  {
    fs::DirChain self = fs::OpenDirChainAt(root.get(), t.root.path(), "");
    ASSERT_TRUE(self.ok());
    EXPECT_NE(self.dir.get(), root.get());
    fs::DirChain linked = fs::OpenDirChainAt(root.get(), t.root.path(), "ln");
    EXPECT_TRUE(linked.isLink);
    EXPECT_EQ(linked.shown, t.root / "ln");
  }
  EXPECT_TRUE(IsOpen(root.get()));

  fs::DirChain path = fs::OpenDirChain(t.root.path(), "a", {.pathOnly = true});
  ASSERT_TRUE(path.ok());
  struct stat st;
  EXPECT_EQ(::fstatat(path.dir.get(), "b", &st, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_NE(::fcntl(path.dir.get(), F_GETFL) & O_PATH, 0);
}

TEST(FsAt, ReadAtNoFollowTakesRegularFilesOnly) {
  TempDir d;
  testing::WriteFile(d / "card.md", "body");
  ASSERT_EQ(::symlink((d / "card.md").c_str(), (d / "link.md").c_str()), 0);
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0644), 0);
  ::mkdir((d / "sub").c_str(), 0755);
  fs::UniqueFd dir(::open(d.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.valid());

  EXPECT_EQ(*fs::ReadAtNoFollow(dir.get(), "card.md", "shown/card.md"), "body");

  struct Case {
    const char* name;
    const char* text;
    bool notExist;
  };
  for (const Case& c : std::vector<Case>{
           {"link.md", "open shown: is a symbolic link", false},
           {"fifo", "read shown: not a regular file", false},  // and it must not hang
           {"sub", "read shown: not a regular file", false},
           {"absent", "open shown: no such file or directory", true},
       }) {
    SCOPED_TRACE(c.name);
    auto r = fs::ReadAtNoFollow(dir.get(), c.name, "shown");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_EQ(r.error().is(ErrorKind::NotExist), c.notExist);
  }
}

TEST(FsAt, WriteAllAndTheOwnedDescriptor) {
  TempDir d;
  const std::string p = d / "out";
  std::string big(300000, 'x');
  big.back() = 'y';
  {
    fs::UniqueFd f(::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(f.valid());
    ASSERT_TRUE(fs::WriteAllFd(f.get(), big, p));
    EXPECT_TRUE(f.Close(p));
    EXPECT_FALSE(f.valid());
    EXPECT_TRUE(f.Close(p));  // nothing left to close
  }
  EXPECT_EQ(testing::ReadFile(p), big);

  fs::UniqueFd ro(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  auto w = fs::WriteAllFd(ro.get(), "x", "shown");
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().text(), "write shown: bad file descriptor");

  // Moves hand the descriptor over; exactly one owner closes it.
  const int raw = ro.get();
  fs::UniqueFd moved(std::move(ro));
  EXPECT_FALSE(ro.valid());
  EXPECT_EQ(moved.get(), raw);
  fs::UniqueFd other;
  other = std::move(moved);
  EXPECT_TRUE(IsOpen(raw));
  other.reset();
  EXPECT_FALSE(IsOpen(raw));
}

}  // namespace
}  // namespace dovrel
