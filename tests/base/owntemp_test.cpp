// Temporary files that prove themselves: which files a name of that shape makes ours.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/fsat.h"
#include "base/owntemp.h"
#include "support/support.h"

namespace dovrel {
namespace {

using testing::TempDir;
namespace fsys = std::filesystem;

fs::UniqueFd OpenDir(const std::string& dir) { return fs::UniqueFd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)); }

TEST(OwnTempName, ExactShapeOnly) {
  struct Case {
    std::string name, prefix;
    bool shaped;
  };
  const std::vector<Case> cases = {
      {".manifest-0123456789abcdef.tmp", ".manifest-", true},
      {".manifest-0123456789abcdef.tmp", ".manifest.json.", false},
      {".manifest.json.0123456789abcdef.tmp", ".manifest.json.", true},
      {".manifest.json.0123456789abcdef.tmp", ".manifest-", false},
      {".manifest-0123456789abcdeg.tmp", ".manifest-", false},
      {".manifest-0123456789ABCDEF.tmp", ".manifest-", false},
      {".manifest-0123456789abcde.tmp", ".manifest-", false},
      {".manifest-0123456789abcdef.tmp.bak", ".manifest-", false},
      {".manifest-.tmp", ".manifest-", false},
  };
  for (const Case& c : cases) EXPECT_EQ(fs::HasTempShape(c.name, c.prefix), c.shaped) << c.name;
  // The digits come from the identity alone, through a tag: not a bare hash of the numbers.
  const fs::FileStamp s{12, 34, "1700000000.000000001"};
  EXPECT_EQ(fs::ProvenTempName(".card-", s), fs::ProvenTempName(".card-", fs::FileStamp{12, 34, "1700000000.000000001"}));
  EXPECT_NE(fs::ProvenTempName(".card-", s), fs::ProvenTempName(".card-", fs::FileStamp{13, 34, s.born}));
  EXPECT_NE(fs::ProvenTempName(".card-", s), fs::ProvenTempName(".card-", fs::FileStamp{12, 34, ""}));
  EXPECT_NE(fs::ProvenTempName(".card-", s), fs::ProvenTempName(".card-", fs::FileStamp{12, 34, "g7"}));
  // The same disk under another device number (a remount) keeps its files' names proven.
  EXPECT_EQ(fs::ProvenTempName(".card-", s), fs::ProvenTempName(".card-", fs::FileStamp{12, 35, s.born}));
  // A last modification changes as the file is written: no part of a name that must last.
  EXPECT_EQ(fs::ProvenTempName(".card-", fs::FileStamp{12, 34, "m1700000000.000000001"}),
            fs::ProvenTempName(".card-", fs::FileStamp{12, 34, "m1700000009.000000000"}));
  EXPECT_EQ(fs::ProvenTempName(".card-", fs::FileStamp{12, 34, "m1700000000.000000001"}),
            fs::ProvenTempName(".card-", fs::FileStamp{12, 34, ""}));
  EXPECT_TRUE(fs::HasTempShape(fs::ProvenTempName(".card-", s), ".card-"));
}

// Our temporary file is ours wherever it goes under its name; nothing else is, whatever its
// name or bytes: not a copy, not a user's file of that shape, not ours under another name,
// not another file put in its place, not a link to it.
TEST(OwnTemp, OnlyTheFileItsNameSaysIsOurs) {
  TempDir a, b;
  const fs::UniqueFd da = OpenDir(a.path());
  auto t = fs::WriteTempAt(da.get(), ".card-", "partial card", 0644, /*sync=*/true, a / "card.md");
  ASSERT_TRUE(t.has_value()) << t.error().text();
  EXPECT_TRUE(fs::HasTempShape(t->name, ".card-")) << t->name;
  EXPECT_EQ(testing::ReadFile(a / t->name), "partial card");
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(fsys::status(a / t->name).permissions() & fsys::perms::all, fsys::perms(0644 & ~mask));
  struct stat st{};
  ASSERT_EQ(::stat((a / t->name).c_str(), &st), 0);
  EXPECT_EQ(t->stamp.ino, st.st_ino);
  EXPECT_EQ(t->stamp.dev, st.st_dev);
  EXPECT_FALSE(t->stamp.born.empty()) << "this disk keeps birth times";
  std::vector<std::string> names;
  for (const auto& e : fsys::directory_iterator(a.path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{t->name}) << "nothing but the named file";
  EXPECT_FALSE(fs::IsOwnTempAt(da.get(), t->name, ".card-")) << "its writer still holds it: not left behind";
  t->held.reset();  // the writer is gone
  EXPECT_TRUE(fs::IsOwnTempAt(da.get(), t->name, ".card-"));
  EXPECT_FALSE(fs::IsOwnTempAt(da.get(), t->name, ".manifest-")) << "another writer's prefix";

  const std::string users = ".card-0123456789abcdef.tmp";
  testing::WriteFile(a / users, "my own file");
  fsys::copy_file(a / t->name, b / t->name);
  EXPECT_FALSE(fs::IsOwnTemp(a.path(), users, ".card-")) << "a user's file of our shape";
  EXPECT_FALSE(fs::IsOwnTemp(b.path(), t->name, ".card-")) << "a copy under the same name";

  // Ours under another name of that shape, and another file under ours.
  fsys::rename(a / t->name, a / ".card-fedcba9876543210.tmp");
  EXPECT_FALSE(fs::IsOwnTemp(a.path(), ".card-fedcba9876543210.tmp", ".card-"));
  fsys::rename(a / users, a / t->name);
  EXPECT_FALSE(fs::IsOwnTemp(a.path(), t->name, ".card-")) << "a file renamed into our name";
  fsys::remove(a / t->name);
  fsys::rename(a / ".card-fedcba9876543210.tmp", a / t->name);
  EXPECT_TRUE(fs::IsOwnTemp(a.path(), t->name, ".card-")) << "its own name again";

  fsys::remove(b / t->name);
  fsys::create_symlink(a / t->name, b / t->name);
  EXPECT_FALSE(fs::IsOwnTemp(b.path(), t->name, ".card-")) << "a link is never ours";
  fsys::remove(b / t->name);
  fsys::rename(a / t->name, b / t->name);
  EXPECT_TRUE(fs::IsOwnTemp(b.path(), t->name, ".card-")) << "the very file, moved along";
}

// The atomic write leaves no temporary file, and one it fails on leaves nothing either.
TEST(OwnTemp, AtomicWriteLeavesNothingBehind) {
  TempDir d;
  ASSERT_TRUE(fs::WriteFileAtomic(d / "status.json", "{}", 0600, ".status.json."));
  ASSERT_TRUE(fs::WriteFileAtomic(d / "status.json", "{\"a\":1}", 0600, ".status.json."));
  fsys::create_directory(d / "dir");
  EXPECT_FALSE(fs::WriteFileAtomic(d / "dir", "x", 0600, ".status.json.").has_value()) << "a folder is not replaced";
  std::vector<std::string> names;
  for (const auto& e : fsys::directory_iterator(d.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"dir", "status.json"}));
  EXPECT_EQ(testing::ReadFile(d / "status.json"), "{\"a\":1}");
}

std::vector<std::string> NamesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fsys::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

fs::FileStamp StampOf(const std::string& file) {
  fs::UniqueFd f(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  auto s = fs::StampOfFd(f.get());
  return s ? *s : fs::FileStamp{};
}

// A delete is of the file that was judged, never of whatever holds the name by then: the
// user's file renamed onto the name after the check survives byte for byte, and the file
// expected goes only when it is the one there.
TEST(RemoveIfStill, DeletesOnlyTheFileExpected) {
  TempDir d;
  const fs::UniqueFd dir = OpenDir(d.path());
  testing::WriteFile(d / "ours", "generated");
  testing::WriteFile(d / "mine", "the user's own words\n");
  const fs::FileStamp ours = StampOf(d / "ours");
  // A second name of ours shows whether our file itself went.
  fsys::create_hard_link(d / "ours", d / "ours-link");

  // Judged, then the user's file renamed over it before the delete.
  fsys::rename(d / "mine", d / "ours");
  fs::Removal r = fs::RemoveIfStill(dir.get(), "ours", ours);
  EXPECT_EQ(r.outcome, fs::RemoveOutcome::Kept);
  EXPECT_EQ(r.keptAs, "ours");
  EXPECT_EQ(testing::ReadFile(d / "ours"), "the user's own words\n");
  EXPECT_EQ(NamesIn(d.path()), (std::vector<std::string>{"ours", "ours-link"})) << "nothing under a private name";

  // Our file at the name again: it goes, and only that name of it.
  fsys::remove(d / "ours");
  fsys::create_hard_link(d / "ours-link", d / "ours");
  r = fs::RemoveIfStill(dir.get(), "ours", ours);
  EXPECT_EQ(r.outcome, fs::RemoveOutcome::Removed);
  EXPECT_EQ(NamesIn(d.path()), std::vector<std::string>{"ours-link"});
  EXPECT_EQ(fsys::hard_link_count(d / "ours-link"), 1u);

  EXPECT_EQ(fs::RemoveIfStill(dir.get(), "ours", ours).outcome, fs::RemoveOutcome::Absent);

  // Not a regular file: a link to our very file, and a folder, stay as they are.
  fsys::create_symlink(d / "ours-link", d / "link");
  fsys::create_directory(d / "folder");
  EXPECT_EQ(fs::RemoveIfStill(dir.get(), "link", StampOf(d / "ours-link")).outcome, fs::RemoveOutcome::Kept);
  EXPECT_EQ(fs::RemoveIfStill(dir.get(), "folder", ours).outcome, fs::RemoveOutcome::Kept);
  EXPECT_TRUE(fsys::is_symlink(d / "link"));
  EXPECT_TRUE(fsys::is_directory(d / "folder"));
  EXPECT_EQ(testing::ReadFile(d / "ours-link"), "generated");
}

// The name taken again while the file found there stood aside: neither file is lost, and the
// one found keeps a name beside its own.
TEST(RemoveIfStill, FileFoundKeepsANameWhenItsOwnIsTaken) {
  TempDir d;
  const fs::UniqueFd dir = OpenDir(d.path());
  testing::WriteFile(d / "card.md", "the user's first file\n");
  testing::WriteFile(d / "card.md.kept", "an older keep\n");
  const fs::FileStamp stale{1, 2, "3.000000004"};
  std::vector<std::string> seenAside;
  const fs::Removal r = fs::RemoveIfStill(dir.get(), "card.md", stale, [&] {
    seenAside = NamesIn(d.path());
    testing::WriteFile(d / "card.md", "the user's second file\n");
  });
  ASSERT_EQ(seenAside.size(), 2u);
  EXPECT_TRUE(fs::HasRemovingShape(seenAside[0])) << seenAside[0];
  EXPECT_FALSE(fs::RemovingStampAt(dir.get(), seenAside[0])) << "another file under it proves nothing";
  EXPECT_EQ(r.outcome, fs::RemoveOutcome::Kept);
  EXPECT_EQ(r.keptAs, "card.md.kept-2");
  EXPECT_EQ(testing::ReadFile(d / "card.md"), "the user's second file\n");
  EXPECT_EQ(testing::ReadFile(d / "card.md.kept"), "an older keep\n");
  EXPECT_EQ(testing::ReadFile(d / "card.md.kept-2"), "the user's first file\n");
  EXPECT_EQ(NamesIn(d.path()), (std::vector<std::string>{"card.md", "card.md.kept", "card.md.kept-2"}));
}

// A kill while our file stood under its private name leaves a file that proves itself ours
// there; a copy, or another file renamed to that name, does not.
TEST(RemoveIfStill, PrivateNameProvesOnlyTheFileItNames) {
  TempDir d, e;
  const fs::UniqueFd dir = OpenDir(d.path());
  testing::WriteFile(d / "card.md", "generated");
  const fs::FileStamp ours = StampOf(d / "card.md");
  std::string aside;
  fs::RemoveIfStill(dir.get(), "card.md", ours, [&] {
    aside = NamesIn(d.path()).at(0);
    fsys::create_hard_link(d / aside, e / aside);  // what a kill right now would leave
  });
  EXPECT_EQ(aside.size(), std::string_view(".removing-0123456789abcdef-0123456789abcdef.tmp").size()) << aside;
  EXPECT_TRUE(aside.starts_with(".removing-")) << aside;
  EXPECT_TRUE(fs::IsRemovingLeftover(e.path(), aside));
  const std::string copy = e / "copy";
  fsys::copy_file(e / aside, copy);
  fsys::rename(copy, e / aside);
  EXPECT_FALSE(fs::IsRemovingLeftover(e.path(), aside)) << "a copy under the very name";
  EXPECT_FALSE(fs::HasRemovingShape(".removing-0123456789abcdef.tmp"));
  EXPECT_FALSE(fs::HasRemovingShape(".removing-0123456789ABCDEF-0123456789abcdef.tmp"));
}

}  // namespace
}  // namespace dovrel
