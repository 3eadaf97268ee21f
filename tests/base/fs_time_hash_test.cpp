/*
 * Tests file reading, atomic writes, sorted walks, folder creation, SHA-256 digests, random hex
 * and time text. Each file test works in its own TempDir and checks both the results and what is
 * left on disk. The last time test sets TZ and calls tzset, which changes process-wide state.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/hash.h"
#include "base/random.h"
#include "base/timeutil.h"
#include "support/support.h"

namespace dovrel {
namespace {

using testing::TempDir;

// ReadFile follows a symlink but ReadFileNoFollow refuses one. A FIFO, a folder and a missing path
// all fail, and only the missing one fails as NotExist.
TEST(Fs, ReadsRegularFilesOnly) {
  TempDir d;
  testing::WriteFile(d / "a.txt", "hello");
  ASSERT_EQ(symlink((d / "a.txt").c_str(), (d / "link").c_str()), 0);
  ASSERT_EQ(mkfifo((d / "fifo").c_str(), 0644), 0);

  EXPECT_EQ(*fs::ReadFile(d / "a.txt"), "hello");
  EXPECT_EQ(*fs::ReadFile(d / "link"), "hello");
  EXPECT_FALSE(fs::ReadFileNoFollow(d / "link").has_value());
  EXPECT_FALSE(fs::ReadFile(d / "fifo").has_value());  // must not hang
  EXPECT_FALSE(fs::ReadFile(d.path()).has_value());
  auto missing = fs::ReadFile(d / "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(ErrorKind::NotExist));
}

TEST(Fs, AtomicWriteReplacesWholeAndLeavesNoTemp) {
  TempDir d;
  const std::string p = d / "m.json";
  ASSERT_TRUE(fs::WriteFileAtomic(p, "old", 0600, ".m-"));
  // After two writes the folder holds only m.json, so no temporary file outlives a write, and the
  // given mode is applied.
  ASSERT_TRUE(fs::WriteFileAtomic(p, "new contents", 0600, ".m-"));
  EXPECT_EQ(testing::ReadFile(p), "new contents");
  EXPECT_EQ(fs::Stat(p)->mode & 0777, 0600u);
  auto entries = fs::ReadDir(d.path());
  ASSERT_EQ(entries->size(), 1u);
  // A missing parent folder makes the write fail instead of being created.
  EXPECT_FALSE(fs::WriteFileAtomic(d / "no/such/dir/x", "x", 0600).has_value());
}

TEST(Fs, WalkIsSortedAndNeverFollowsLinks) {
  TempDir d;
  TempDir outside;
  testing::WriteFile(outside / "secret.txt", "s");
  testing::WriteFile(d / "b/2.txt", "");
  testing::WriteFile(d / "b/1.txt", "");
  testing::WriteFile(d / "a.txt", "");
  ASSERT_EQ(symlink(outside.path().c_str(), (d / "c").c_str()), 0);
  std::vector<std::string> seen;
  // Walk reports the root as "." first, then entries in name order, depth first. A link to a
  // folder is reported with type Symlink and is not entered, so nothing from the outside folder
  // appears.
  ASSERT_TRUE(fs::Walk(d.path(), [&](const fs::WalkEntry& e) {
    seen.push_back(e.rel + (e.type == fs::FileType::Symlink ? "@" : ""));
    return fs::WalkAction::Continue;
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{".", "a.txt", "b", "b/1.txt", "b/2.txt", "c@"}));
}

TEST(Fs, MkdirAllCreatesParents) {
  TempDir d;
  ASSERT_TRUE(fs::MkdirAll(d / "x/y/z"));
  EXPECT_TRUE(fs::Stat(d / "x/y/z")->isDir());
  testing::WriteFile(d / "f", "");
  // MkdirAll fails when an existing element of the path is a regular file.
  EXPECT_FALSE(fs::MkdirAll(d / "f/g").has_value());
}

TEST(Hash, KnownDigests) {
  EXPECT_EQ(hash::Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hash::ContentHash("abc"),
            "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  TempDir d;
  // A 200000-byte file checks the file digest against the digest of the same bytes in memory.
  std::string big(200000, 'x');
  testing::WriteFile(d / "big", big);
  EXPECT_EQ(*fs::Sha256FileHex(d / "big"), hash::Sha256Hex(big));
}

TEST(Random, HexAndFailingSource) {
  auto a = random::Hex(4);
  ASSERT_TRUE(a.has_value());
  // Four random bytes give 8 characters, two hex digits per byte.
  EXPECT_EQ(a->size(), 8u);
  // The second argument replaces the byte source, and when it fails Hex returns the failure
  // instead of a value.
  auto bad = random::Hex(4, [](unsigned char*, size_t) -> Status { return Fail("no entropy"); });
  EXPECT_FALSE(bad.has_value());
}

TEST(Time, Texts) {
  const int64_t t = 1700000000;  // 2023-11-14T22:13:20Z
  EXPECT_EQ(timeutil::RFC3339UTC(t), "2023-11-14T22:13:20Z");
  EXPECT_EQ(timeutil::RFC3339(t, timeutil::kTaipeiOffset), "2023-11-15T06:13:20+08:00");
  // Offsets are seconds east of UTC: -(5×3600 + 30×60) gives a -05:30 suffix, and the clock shifts
  // with it.
  EXPECT_EQ(timeutil::RFC3339(t, -(5 * 3600 + 30 * 60)), "2023-11-14T16:43:20-05:30");
  EXPECT_EQ(timeutil::UTCDate(t), "2023-11-14");
  // The date follows the shifted clock, so the same instant can fall on a later day.
  EXPECT_EQ(timeutil::DateAt(t, timeutil::kTaipeiOffset), "2023-11-15");
  EXPECT_EQ(*timeutil::ParseRFC3339("2023-11-15T06:13:20+08:00"), t);
  // Fractional seconds are accepted and dropped, while a space in place of "T" is rejected.
  EXPECT_EQ(*timeutil::ParseRFC3339("2023-11-14T22:13:20.5Z"), t);
  EXPECT_FALSE(timeutil::ParseRFC3339("2023-11-14 22:13:20").has_value());
}

TEST(Time, DurationText) {
  using namespace std::chrono;
  // DurationText has no day unit, so 25 hours stays 25h. It keeps zero minutes and seconds after
  // an hour part. Below one second it switches to ms, µs or ns with a decimal fraction, so 1500µs
  // is 1.5ms.
  const std::pair<nanoseconds, const char*> cases[] = {
      {0s, "0s"},           {299s, "4m59s"},      {3600s, "1h0m0s"},   {1500ms, "1.5s"},
      {300ms, "300ms"},     {1500us, "1.5ms"},    {12ns, "12ns"},      {-90s, "-1m30s"},
      {hours(25) + 1s, "25h0m1s"},
  };
  for (auto [d, want] : cases) EXPECT_EQ(timeutil::DurationText(d), want);
}

TEST(Time, LocalOffsetFollowsTZ) {
  // A POSIX zone string: no zone database needs to be installed.
  setenv("TZ", "CST-8", 1);
  tzset();
  // In POSIX TZ strings the sign is inverted, so "CST-8" is eight hours east of UTC.
  EXPECT_EQ(timeutil::LocalOffset(1700000000), 8 * 3600);
  EXPECT_EQ(timeutil::RFC3339Local(1700000000), "2023-11-15T06:13:20+08:00");
  setenv("TZ", "UTC", 1);
  tzset();
  // A zero offset is written as Z, not +00:00.
  EXPECT_EQ(timeutil::RFC3339Local(1700000000), "2023-11-14T22:13:20Z");
}

}  // namespace
}  // namespace dovrel
