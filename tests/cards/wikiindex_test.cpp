#include "collector/cards/wikiindex.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/support.h"
#include "wiki_test_util.h"

namespace dovrel::collector {
namespace {

namespace fsys = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
using wikitest::Exists;

using wikitest::Fixture;

wikiDoc Extracted(std::string node, std::string path, std::string card, std::string gloss,
                  std::vector<std::string> tags, std::string created, std::string updated) {
  wikiDoc d;
  d.node = std::move(node);
  d.path = std::move(path);
  d.status = "extracted";
  d.card = std::move(card);
  d.gloss = std::move(gloss);
  d.tags = std::move(tags);
  d.created = std::move(created);
  d.updated = std::move(updated);
  return d;
}

wikiDoc NoConcept(std::string node, std::string path, std::string reason) {
  wikiDoc d;
  d.node = std::move(node);
  d.path = std::move(path);
  d.status = "no_concept";
  d.reason = std::move(reason);
  return d;
}

// Root with x.md (no tags), a/b with c.md (no concept) and d.md, listed out of order.
wikiManifest Sample() {
  wikiManifest m;
  m.docs = {
      Extracted("a/b", "d.md", "D 卡", "D 說明", {"甲", "乙"}, "2024-03-02", "2024-03-02"),
      Extracted("(根)", "x.md", "X 卡", "X 說明", {}, "2024-03-02", "2024-04-02"),
      NoConcept("a/b", "c.md", "純紀錄"),
  };
  return m;
}

TEST(WikiIndex, ChildNodesCountDocumentsAtAnyDepth) {
  wikiManifest m = Sample();
  m.docs.push_back(NoConcept("a", "top.md", "r"));
  m.docs.push_back(NoConcept("z/y/x", "deep.md", "r"));
  m.docs.push_back(NoConcept("ab", "near.md", "r"));  // a sibling, not a child of a

  auto names = [](const std::vector<WikiChild>& cs) {
    std::vector<std::pair<std::string, int>> out;
    for (const auto& c : cs) out.emplace_back(c.name, c.docs);
    return out;
  };
  using V = std::vector<std::pair<std::string, int>>;
  EXPECT_EQ(names(childNodesOf("", m)), (V{{"a", 3}, {"ab", 1}, {"z", 1}}));
  EXPECT_EQ(names(childNodesOf("(根)", m)), (V{{"a", 3}, {"ab", 1}, {"z", 1}}));
  EXPECT_EQ(names(childNodesOf("a", m)), (V{{"b", 2}}));
  EXPECT_EQ(names(childNodesOf("a/b", m)), V{});
  EXPECT_EQ(names(childNodesOf("z", m)), (V{{"y", 1}}));
}

TEST(WikiIndex, GoldenTextsOfEveryIndexedNode) {
  TempDir root;
  fsys::create_directories(root / "a/b");
  ASSERT_TRUE(regenerateWikiIndexes(root.path(), Sample()));
  EXPECT_EQ(ReadFile(root / ".wiki/00-INDEX.md"), Fixture("index_root.md"));
  EXPECT_EQ(ReadFile(root / "a/.wiki/00-INDEX.md"), Fixture("index_a.md"));
  EXPECT_EQ(ReadFile(root / "a/b/.wiki/00-INDEX.md"), Fixture("index_ab.md"));
  for (const char* dir : {".wiki", "a/.wiki", "a/b/.wiki"}) {
    EXPECT_EQ(ReadFile(root / (std::string(dir) + "/.gitignore")), wikiIgnoreMarker) << dir;
  }
  // Only the nodes holding documents and their ancestors get an index.
  EXPECT_FALSE(Exists(root / "a/b/c"));
  EXPECT_FALSE(Exists(root / "b"));
}

// A folder the user renamed or deleted may still be named by entries that a later step of
// the pass moves or drops. Its index is not written, and above all the folder is not made
// again: it would come back to the user as a folder holding only our index.
TEST(WikiIndex, FolderThatIsGoneIsNeverMadeAgain) {
  TempDir root;
  fsys::create_directories(root / "a");
  WikiWarnings warnings;
  ASSERT_TRUE(regenerateWikiIndexes(root.path(), Sample(), &warnings));
  EXPECT_TRUE(Exists(root / ".wiki/00-INDEX.md"));
  EXPECT_TRUE(Exists(root / "a/.wiki/00-INDEX.md"));
  EXPECT_FALSE(Exists(root / "a/b"));
  EXPECT_TRUE(warnings.empty()) << warnings.front();

  auto card = writeWikiFile(root.path(), root / "gone/.wiki/卡.md", "x");
  ASSERT_FALSE(card.has_value());
  EXPECT_TRUE(card.error().is(ErrorKind::NotExist)) << card.error().text();
  EXPECT_FALSE(Exists(root / "gone"));
}

TEST(WikiIndex, EmptyRootIndexStillWritten) {
  TempDir root;
  ASSERT_TRUE(regenerateWikiIndexes(root.path(), wikiManifest{}));
  const std::string text = ReadFile(root / ".wiki/00-INDEX.md");
  EXPECT_TRUE(text.starts_with("# 00-INDEX\n\n## 文件\n（本層沒有文件；見子節點。）\n\n## 說明\n"))
      << text;
}

TEST(WikiIndex, RemovingANodesLastDocumentLeavesItsIndexAsItWas) {
  TempDir root;
  fsys::create_directories(root / "a/b");
  ASSERT_TRUE(regenerateWikiIndexes(root.path(), Sample()));
  wikiManifest m = Sample();
  m.removeDoc("a/b", "c.md");
  m.removeDoc("a/b", "d.md");
  ASSERT_TRUE(regenerateWikiIndexes(root.path(), m));
  EXPECT_EQ(ReadFile(root / "a/b/.wiki/00-INDEX.md"), Fixture("index_ab.md"));
  EXPECT_EQ(ReadFile(root / "a/.wiki/00-INDEX.md"), Fixture("index_a.md"));
  EXPECT_EQ(ReadFile(root / ".wiki/00-INDEX.md").find("## 子節點"), std::string::npos);
}

TEST(WikiIndex, LabelThatIsNoFolderBelowTheRootIsSkippedAndReported) {
  TempDir root;
  TempDir outside;
  wikiManifest m = Sample();
  const std::string escape = "../" + fsys::path(outside.path()).filename().string();
  m.docs.push_back(NoConcept(escape, "x.md", "r"));
  m.docs.push_back(NoConcept("/tmp", "x.md", "r"));
  m.docs.push_back(NoConcept("a\nb", "x.md", "r"));
  WikiWarnings warnings;
  ASSERT_TRUE(regenerateWikiIndexes(root.path(), m, &warnings));
  EXPECT_EQ(warnings.size(), 3u);
  EXPECT_FALSE(Exists(outside / ".wiki"));
  EXPECT_EQ(ReadFile(root / ".wiki/00-INDEX.md"), Fixture("index_root.md"));

  // A flood of them: ten named, the rest counted in one line.
  for (int i = 0; i < 1000; ++i) m.docs.push_back(NoConcept("..", "f" + std::to_string(i) + ".md", "r"));
  warnings.clear();
  ASSERT_TRUE(regenerateWikiIndexes(root.path(), m, &warnings));
  ASSERT_EQ(warnings.size(), 11u);
  EXPECT_EQ(warnings.back(), "另有 993 筆 wiki 紀錄的節點也不是看守資料夾裡的一般資料夾路徑，一樣不列入索引");
  EXPECT_EQ(ReadFile(root / ".wiki/00-INDEX.md"), Fixture("index_root.md"));
}

// One node whose index cannot be written (its folder swapped for a link to somewhere else,
// or a file where its `.wiki` goes) must not stop the others; only the root's own index,
// beside the manifest, fails the call.
TEST(WikiIndex, UnwritableNodeIsReportedAndTheOthersGoOn) {
  struct Case {
    std::string name;
    std::function<void(const std::string& root, const std::string& outside)> spoil;
    std::string failingNode;
  };
  const std::vector<Case> cases = {
      {"node folder is a link", [](const std::string& r, const std::string& o) {
         ASSERT_EQ(::symlink(o.c_str(), (r + "/a").c_str()), 0);
       }, "a"},
      {"a file where the .wiki goes", [](const std::string& r, const std::string&) {
         WriteFile(r + "/a/.wiki", "a file where the index folder goes");
       }, "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    TempDir outside;
    c.spoil(root.path(), outside.path());
    WikiWarnings warnings;
    ASSERT_TRUE(regenerateWikiIndexes(root.path(), Sample(), &warnings));
    ASSERT_GE(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with(c.failingNode + " 的 wiki 索引寫不進去（不擋其他資料夾）：")) << warnings[0];
    EXPECT_EQ(ReadFile(root / ".wiki/00-INDEX.md"), Fixture("index_root.md"));
    EXPECT_FALSE(Exists(outside / ".wiki")) << "nothing is written through the link";
    EXPECT_FALSE(Exists(outside / "b"));
  }

  TempDir root;
  WriteFile(root / ".wiki", "a file where the root's index folder goes");
  auto st = regenerateWikiIndexes(root.path(), Sample());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("建立 wiki 目錄失敗：")) << st.error().text();
}

}  // namespace
}  // namespace dovrel::collector
