// Temporary files that prove themselves: which files a name of that shape makes ours.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
  EXPECT_NE(fs::ProvenTempName(".card-", s), fs::ProvenTempName(".card-", fs::FileStamp{12, 35, s.born}));
  EXPECT_NE(fs::ProvenTempName(".card-", s), fs::ProvenTempName(".card-", fs::FileStamp{12, 34, ""}));
  EXPECT_TRUE(fs::HasTempShape(fs::ProvenTempName(".card-", s), ".card-"));
}

// Our temporary file is ours wherever it goes under its name; nothing else is, whatever its
// name or bytes: not a copy, not a user's file of that shape, not ours under another name,
// not another file put in its place, not a link to it.
TEST(OwnTemp, OnlyTheFileItsNameSaysIsOurs) {
  TempDir a, b;
  const fs::UniqueFd da = OpenDir(a.path());
  auto t = fs::WriteTempAt(da.get(), ".card-", "partial card", 0644, /*sync=*/true, a.path(), a / "card.md");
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

}  // namespace
}  // namespace dovrel
