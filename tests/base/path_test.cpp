/*
 * Table tests for the path helpers: Clean normalises slashes, dots and `..`, Base, Dir, Ext and
 * Join take paths apart and put them together, Rel finds one path relative to another or fails,
 * and Within tells whether one path lies inside another.
 */
#include "base/path.h"

#include <gtest/gtest.h>

namespace dovrel::path {
namespace {

TEST(Path, Clean) {
  // Empty cleans to ".", a `..` past a relative start is kept ("a/../.." gives ".."), and a `..`
  // at the root is dropped ("/../a" gives "/a").
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},           {"/", "/"},         {"a/b/", "a/b"},   {"a//b", "a/b"},
      {"./a", "a"},        {"a/../..", ".."},  {"/../a", "/a"},   {"a/./b/../c", "a/c"},
      {"//x//", "/x"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(Clean(in), want) << in;
}

TEST(Path, BaseDirExtJoin) {
  EXPECT_EQ(Base("a/b/"), "b");
  EXPECT_EQ(Base(""), ".");
  EXPECT_EQ(Base("///"), "/");
  EXPECT_EQ(Dir("a/b"), "a");
  EXPECT_EQ(Dir("b"), ".");
  EXPECT_EQ(Dir("/b"), "/");
  EXPECT_EQ(Ext("a/b.tar.gz"), ".gz");
  EXPECT_EQ(Ext("a.b/c"), "");
  // Join does not expand `~`, and it cleans what it joins, so "a" joined with "../b" collapses to
  // "b"; two empty parts stay empty rather than becoming ".".
  EXPECT_EQ(Join("/home/u", "~/x"), "/home/u/~/x");
  EXPECT_EQ(Join("/home/u", ""), "/home/u");
  EXPECT_EQ(Join("", ""), "");
  EXPECT_EQ(Join("a", "../b"), "b");
}

TEST(Path, Rel) {
  struct Case {
    const char* base;
    const char* targ;
    const char* want;  // nullptr: error
  };
  // Rel fails when one path is absolute and the other relative, and when the base climbs with `..`
  // that the target cannot follow.
  const Case cases[] = {
      {"/a", "/a/b/c", "b/c"}, {"/a/b", "/a/c", "../c"}, {"/a", "/a", "."},
      {"a", "b", "../b"},      {"/a", "b", nullptr},     {"..", "a", nullptr},
      {"/", "/x", "x"},        {".", "a/b", "a/b"},
  };
  for (const auto& c : cases) {
    auto r = Rel(c.base, c.targ);
    if (c.want == nullptr) {
      EXPECT_FALSE(r.has_value()) << c.base << " " << c.targ;
    } else {
      ASSERT_TRUE(r.has_value()) << c.base << " " << c.targ;
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(Path, Within) {
  EXPECT_TRUE(Within("/a/b", "/a/b"));
  EXPECT_TRUE(Within("/a/b", "/a/b/c"));
  EXPECT_FALSE(Within("/a/b", "/a/bc"));
  // A path that climbs out through `..` is not within, and "/a/bc" is not within "/a/b": the
  // shared prefix must end at a separator.
  EXPECT_FALSE(Within("/a/b", "/a/b/../c"));
  EXPECT_TRUE(Within("/", "/x"));
}

}  // namespace
}  // namespace dovrel::path
