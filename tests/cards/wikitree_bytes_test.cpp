// The bytes of every index and of the wiki manifest after a history of builds, pinned by a
// fixture made with an earlier implementation: a faster way to build the same files must
// write exactly the same files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "collector/cards/wikibuild.h"
#include "collector/cards/wikiindex.h"
#include "support/support.h"
#include "wiki_test_util.h"

namespace dovrel::collector {
namespace {

namespace fsys = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
using wikitest::Day1;
using wikitest::Day2;

WikiConcept Concept(std::string name, std::vector<WikiRelation> relations = {}) {
  WikiConcept c;
  c.name = std::move(name);
  c.gloss = c.name + " 的說明";
  c.summary = "關於 " + c.name + " 的摘要";
  c.points = {"一個判斷"};
  c.relations = std::move(relations);
  return c;
}

DocExtract Extract(std::string gloss, std::vector<std::string> tags, std::vector<WikiConcept> concepts) {
  DocExtract e;
  e.gloss = std::move(gloss);
  e.tags = std::move(tags);
  e.summary = "文件摘要";
  e.points = {"重點"};
  e.concepts = std::move(concepts);
  return e;
}

// Every 00-INDEX.md below root and the wiki manifest, each as "=== <path>\n" and its bytes,
// in byte order of the paths. Card identities name inodes and birth times, which differ from
// run to run: they are taken out of the manifest, everything else stays as written.
std::string Snapshot(const std::string& root) {
  std::vector<std::string> files;
  for (const auto& e : fsys::recursive_directory_iterator(root)) {
    const std::string name = e.path().filename().string();
    if (e.is_regular_file() && (name == "00-INDEX.md" || name == "manifest.json")) {
      files.push_back(fsys::relative(e.path(), root).string());
    }
  }
  std::sort(files.begin(), files.end());
  std::string out;
  for (const std::string& f : files) {
    std::string text = ReadFile(root + "/" + f);
    if (f.ends_with("manifest.json")) {
      static const RE2 ids(R"(,\n *"card_ids": \{[^}]*\})");
      RE2::GlobalReplace(&text, ids, "");
    }
    out += "=== " + f + "\n" + text;
  }
  return out;
}

class WikiTreeBytes : public ::testing::Test {
 protected:
  void SetUp() override { wikitest::FixZone(); }
  void Build(const std::string& rel, const std::string& text, const DocExtract& e, timeutil::TimePoint now) {
    fsys::create_directories(fsys::path(root / rel).parent_path());
    WriteFile(root / rel, text);
    auto built = BuildWikiDoc(root.path(), rel, text, &e, now);
    ASSERT_TRUE(built) << rel << ": " << built.error().text();
  }
  TempDir root;
};

// Nested folders, a sibling whose name extends another's (a, ab), names that are not ASCII,
// a folder name with a space, upper case before lower case, the root's own documents (one of
// them from below a notes vault, filed at the root with its whole path), a gloss that JSON
// must escape, a document with no tags, no-concept entries, a rebuild with a concept fewer,
// and a removal that empties a folder.
TEST_F(WikiTreeBytes, IndexesAndManifestAfterAHistoryOfBuilds) {
  fsys::create_directories(root / "筆記庫/.obsidian");
  Build("總覽.md", "# 總覽\n內容", Extract("全貌。", {"總覽", "流程"}, {Concept("流程")}), Day1());
  Build("readme.md", "沒有標題", Extract("說明檔", {}, {Concept("起步")}), Day1());
  Build("筆記庫/想法.md", "# 想法\n", Extract("一個想法", {"筆記"}, {Concept("靈感")}), Day1());
  Build("專案/甲/進度.md", "進度內容",
        Extract("專案進度", {"專案", "進度"}, {Concept("里程碑", {{"風險", "影響"}}), Concept("風險")}), Day1());
  ASSERT_TRUE(MarkDocNoConcept(root.path(), "專案/甲/會議.md", "純紀錄", Day1()));
  Build("專案/乙/深/層/筆記.md", "# 深層筆記\n", Extract("很深的筆記", {"深"}, {Concept("細節")}), Day1());
  Build("a/b.md", "# B\n", Extract("引號\"與\\反斜線\t定位 😀 <>&", {"符號"}, {Concept("跳脫")}), Day1());
  Build("ab/c.md", "# C\n", Extract("兄弟資料夾", {"c"}, {Concept("兄弟")}), Day1());
  Build("Z/大寫.md", "# 大寫\n", Extract("大寫資料夾", {"Z"}, {Concept("排序")}), Day1());
  Build("a b/空 格.md", "# 空格\n", Extract("有空格的資料夾", {"空格"}, {Concept("空白")}), Day1());
  Build("專案/甲/進度.md", "進度內容第二版", Extract("專案進度", {"專案"}, {Concept("里程碑")}), Day2());
  ASSERT_TRUE(RemoveWikiDoc(root.path(), "ab/c.md"));
  ASSERT_TRUE(MarkDocNoConcept(root.path(), "readme.md", "", Day2()));

  const std::string got = Snapshot(root.path());
  const std::string fixture = std::string(DOVREL_SOURCE_DIR) + "/tests/fixtures/wiki/tree_bytes.golden";
  if (const char* update = std::getenv("DOVREL_WRITE_GOLDEN"); update != nullptr && std::string(update) == "1") {
    WriteFile(fixture, got);
  }
  EXPECT_EQ(got, wikitest::Fixture("tree_bytes.golden"));
}

// An index whose text is what it already holds is left alone; one whose text changed is
// written. The file's modification time tells which was written.
TEST_F(WikiTreeBytes, UnchangedIndexIsNotWrittenAgain) {
  Build("甲/一.md", "# 一\n", Extract("一", {"t"}, {Concept("一的概念")}), Day1());
  Build("乙/二.md", "# 二\n", Extract("二", {"t"}, {Concept("二的概念")}), Day1());
  const std::string untouched = root / "甲/.wiki/00-INDEX.md";
  const std::string rewritten = root / "乙/.wiki/00-INDEX.md";
  const std::string before = ReadFile(untouched);
  const struct timespec past[2] = {{946684800, 0}, {946684800, 0}};  // 2000-01-01
  for (const std::string& p : {untouched, rewritten}) ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), past, 0), 0);

  Build("乙/二.md", "# 二\n", Extract("二，第二版", {"t"}, {Concept("二的概念")}), Day2());

  struct stat st;
  ASSERT_EQ(::stat(untouched.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 946684800) << "甲's index was written again with the same text";
  EXPECT_EQ(ReadFile(untouched), before);
  ASSERT_EQ(::stat(rewritten.c_str(), &st), 0);
  EXPECT_NE(st.st_mtim.tv_sec, 946684800);
  EXPECT_NE(ReadFile(rewritten).find("二，第二版"), std::string::npos);
}

}  // namespace
}  // namespace dovrel::collector
