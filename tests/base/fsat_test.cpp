/*
 * Tests the descriptor-based helpers that step through a path one element at a time from an open
 * folder and stop at symlinks below the root. OpenDirChain and OpenDirChainAt return a DirChain
 * holding the opened folder. On failure it also holds the path reached, whether that element was a
 * link, whether the failure was at the root, and the errno. The read, remove and walk cases show
 * the same refusal of links at every element, and the last tests cover the folder lock and
 * UniqueFd ownership. Every case builds a fresh ChainTree so no case sees another's folders or
 * links.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/fsat.h"
#include "support/support.h"

namespace dovrel {
namespace {

using testing::TempDir;

// F_GETFD fails on a closed descriptor, so this tells whether a descriptor number is still open.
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
    // The dangling link lets create cases check that nothing is ever made at its target.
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
    // err is compared only when it is non-zero.
    int err;            // 0: any failure errno
  };
  // shown is the path reached when the chain stopped, or the full target on success, and "." and
  // "" both mean the root itself. A link stops the chain whether or not create is set, and a file
  // in the way gives ENOTDIR.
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
    // The expected shown path is rebuilt from the root because the chain reports the full path.
    EXPECT_EQ(r.shown, *c.shown ? t.root / c.shown : t.root.path());
    EXPECT_EQ(r.isLink, c.isLink);
    EXPECT_FALSE(r.atRoot);
    EXPECT_FALSE(r.mkdirFailed);
    if (c.err != 0) {
      EXPECT_EQ(r.err, c.err);
    }
    // On success the descriptor must have the same inode as the shown path, so it really opened
    // that folder.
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

  // With default options, a root that is itself a link is followed to outside/in.
  fs::DirChain followed = fs::OpenDirChain(linkedRoot, "in");
  EXPECT_TRUE(followed.ok());

  fs::DirChain refused = fs::OpenDirChain(linkedRoot, "in", {.followRootLink = false});
  EXPECT_FALSE(refused.ok());
  // atRoot marks a failure at the root itself rather than below it.
  EXPECT_TRUE(refused.atRoot);
  EXPECT_TRUE(refused.isLink);
  EXPECT_EQ(refused.shown, linkedRoot);

  // Even with create, a missing root fails at the root with ENOENT.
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
    // An empty rel gives a new descriptor for the caller's folder, not the caller's own.
    // Destroying the chains at the end of the block therefore leaves root open, as checked after
    // it.
    fs::DirChain self = fs::OpenDirChainAt(root.get(), t.root.path(), "");
    ASSERT_TRUE(self.ok());
    EXPECT_NE(self.dir.get(), root.get());
    // Starting from a caller's descriptor, a link below the root is still refused and reported.
    fs::DirChain linked = fs::OpenDirChainAt(root.get(), t.root.path(), "ln");
    EXPECT_TRUE(linked.isLink);
    EXPECT_EQ(linked.shown, t.root / "ln");
  }
  EXPECT_TRUE(IsOpen(root.get()));

  // pathOnly opens the folder with O_PATH. Such a descriptor still serves as a base for fstatat,
  // and the flag check confirms which kind was opened.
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

  // The third argument is the name used in error text, whatever the real name is.
  EXPECT_EQ(*fs::ReadAtNoFollow(dir.get(), "card.md", "shown/card.md"), "body");

  struct Case {
    const char* name;
    const char* text;
    bool notExist;
  };
  // Each error text is "<step> <shown>: <reason>". A link fails at open, while a FIFO and a folder
  // fail at read as not regular. Only the missing file carries NotExist.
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

// Reading and deleting a file below a root: a link at any element below the root is
// refused, not only at the last one, and nothing outside is read or deleted.
TEST(FsAt, ReadAndRemoveBelowFollowNoLinkAtAnyElement) {
  struct Case {
    const char* rel;
    std::string readError;    // empty: read "in"
    std::string removeError;  // empty: removed
    bool notExist;
  };
  // A link in the middle of the path stops both read and remove at that element. A link as the
  // last element is refused on read as a link and on remove as not a regular file, so the link is
  // never unlinked. Only missing elements carry NotExist.
  const std::vector<Case> cases = {
      {"a/b/keep", "", "", false},
      {"ln/x", "open <root>/ln: is a symbolic link", "remove <root>/ln: is a symbolic link", false},
      {"ln/deep/x", "open <root>/ln: is a symbolic link", "remove <root>/ln: is a symbolic link", false},
      {"a/lastlink", "open <root>/a/lastlink: is a symbolic link", "remove <root>/a/lastlink: not a regular file", false},
      {"a/b", "read <root>/a/b: not a regular file", "remove <root>/a/b: not a regular file", false},
      {"a/fifo", "read <root>/a/fifo: not a regular file", "remove <root>/a/fifo: not a regular file", false},
      {"a/missing/x", "open <root>/a/missing: no such file or directory",
       "remove <root>/a/missing: no such file or directory", true},
      {"a/absent", "open <root>/a/absent: no such file or directory", "remove <root>/a/absent: no such file or directory",
       true},
  };
  // Replaces the first "<root>" placeholder with this case's real root.
  auto fill = [](std::string text, const std::string& root) {
    if (auto at = text.find("<root>"); at != std::string::npos) text.replace(at, 6, root);
    return text;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    ChainTree t;
    // keep is rewritten to "in" so a successful read can be told apart from the outside files'
    // "out".
    testing::WriteFile(t.root / "a/b/keep", "in");
    testing::WriteFile(t.outside / "x", "out");
    testing::WriteFile(t.outside / "deep/x", "out");
    ASSERT_EQ(::symlink((t.outside / "x").c_str(), (t.root / "a/lastlink").c_str()), 0);
    ASSERT_EQ(::mkfifo((t.root / "a/fifo").c_str(), 0644), 0);

    auto r = fs::ReadFileBelow(t.root.path(), c.rel);
    if (c.readError.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(*r, "in");
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), fill(c.readError, t.root.path()));
      EXPECT_EQ(r.error().is(ErrorKind::NotExist), c.notExist);
    }
    auto rm = fs::RemoveFileBelow(t.root.path(), c.rel);
    if (c.removeError.empty()) {
      EXPECT_TRUE(rm.has_value()) << rm.error().text();
      // A successful remove deletes the file itself.
      EXPECT_FALSE(fs::Exists(t.root / c.rel));
    } else {
      ASSERT_FALSE(rm.has_value());
      EXPECT_EQ(rm.error().text(), fill(c.removeError, t.root.path()));
      EXPECT_EQ(rm.error().is(ErrorKind::NotExist), c.notExist);
    }
    // The outside files must survive every case.
    EXPECT_EQ(testing::ReadFile(t.outside / "x"), "out");
    EXPECT_EQ(testing::ReadFile(t.outside / "deep/x"), "out");
    EXPECT_TRUE(fs::Exists(t.root / "a/lastlink")) << "a link is never deleted in a file's stead";
  }
}

// A folder swapped for a link after the walk listed it is not entered: the walk reports it
// and never lists what lies behind the link.
TEST(FsAt, WalkEntersNoFolderSwappedForALinkMidway) {
  TempDir root, outside;
  testing::WriteFile(root / "a/in.md", "");
  testing::WriteFile(root / "b/in.md", "");
  testing::WriteFile(outside / "secret.md", "");
  std::vector<std::string> seen, errors;
  // The third argument is the error callback, and returning SkipDir lets the walk go on past the
  // folder that failed.
  auto st = fs::Walk(
      root.path(),
      [&](const fs::WalkEntry& e) {
        seen.push_back(e.rel);
        if (e.rel == "b") {  // listed as a folder; now it becomes a link
          ::rename((root / "b").c_str(), (root / "b.aside").c_str());
          EXPECT_EQ(::symlink(outside.path().c_str(), (root / "b").c_str()), 0);
        }
        return fs::WalkAction::Continue;
      },
      [&](const fs::WalkEntry& e, const Error& err) {
        errors.push_back(e.rel + ": " + err.text());
        return fs::WalkAction::SkipDir;
      });
  ASSERT_TRUE(st.has_value());
  // b was listed but nothing inside it was. The walk's open of b refused the link it had become
  // and reported that through the error callback.
  EXPECT_EQ(seen, (std::vector<std::string>{".", "a", "a/in.md", "b"}));
  EXPECT_EQ(errors, (std::vector<std::string>{"b: open " + root / "b" + ": is a symbolic link"}));

  // WalkBelow starts below the root only through real folders.
  std::vector<std::string> below;
  auto visit = [&](const fs::WalkEntry& e) {
    below.push_back(e.rel);
    return fs::WalkAction::Continue;
  };
  // WalkBelow reports paths relative to the subfolder, starting with ".".
  EXPECT_TRUE(fs::WalkBelow(root.path(), "a", visit).has_value());
  EXPECT_EQ(below, (std::vector<std::string>{".", "in.md"}));
  auto linked = fs::WalkBelow(root.path(), "b", visit);
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().text(), "open " + root / "b" + ": is a symbolic link");
  // The refused call added nothing to below.
  EXPECT_EQ(below.size(), 2u);
}

// The folder lock keeps two collectors apart: a second taker is told the folder is busy
// until the first lets go (or its process ends); a folder that cannot be opened gives
// neither a lock nor a refusal.
TEST(FsAt, FolderLockIsHeldUntilItsDescriptorGoes) {
  TempDir dir;
  // Held in an optional so the first lock can be released mid-test with reset.
  std::optional<fs::FolderLock> first = fs::TryLockFolder(dir.path());
  ASSERT_TRUE(first->held.valid());
  EXPECT_FALSE(first->busy);
  // A second attempt in the same process is refused as busy, so the lock belongs to the descriptor
  // and is freed only when that descriptor goes.
  fs::FolderLock second = fs::TryLockFolder(dir.path());
  EXPECT_TRUE(second.busy);
  EXPECT_FALSE(second.held.valid());
  first.reset();
  fs::FolderLock third = fs::TryLockFolder(dir.path());
  EXPECT_TRUE(third.held.valid());
  EXPECT_FALSE(third.busy);
  EXPECT_TRUE(fs::ReadDir(dir.path())->empty()) << "nothing is written into the folder";

  // A folder that can't be opened gives neither a held lock nor busy, so callers must check both
  // fields.
  fs::FolderLock none = fs::TryLockFolder(dir / "missing");
  EXPECT_FALSE(none.held.valid());
  EXPECT_FALSE(none.busy);
}

TEST(FsAt, WriteAllAndTheOwnedDescriptor) {
  TempDir d;
  const std::string p = d / "out";
  // 300000 bytes with a distinct last byte checks that WriteAllFd writes every byte to the end.
  std::string big(300000, 'x');
  big.back() = 'y';
  {
    fs::UniqueFd f(::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(f.valid());
    ASSERT_TRUE(fs::WriteAllFd(f.get(), big, p));
    // Close takes the path used in its error text and leaves the descriptor invalid, and a second
    // Close succeeds with nothing to do.
    EXPECT_TRUE(f.Close(p));
    EXPECT_FALSE(f.valid());
    EXPECT_TRUE(f.Close(p));  // nothing left to close
  }
  EXPECT_EQ(testing::ReadFile(p), big);

  fs::UniqueFd ro(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  // Writing through a read-only descriptor fails with EBADF, reported under the given name.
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
  // The descriptor survives the move assignment, and only reset on its last owner closes it.
  EXPECT_TRUE(IsOpen(raw));
  other.reset();
  EXPECT_FALSE(IsOpen(raw));
}

}  // namespace
}  // namespace dovrel
