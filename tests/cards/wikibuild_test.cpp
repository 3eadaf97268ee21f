#include "collector/cards/wikibuild.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/hash.h"
#include "base/utf8.h"
#include "collector/cards/card_ownership.h"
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
using wikitest::Exists;
using Paths = std::vector<std::string>;

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

WikiConcept Concept(std::string name, std::vector<WikiRelation> relations = {}) {
  WikiConcept c;
  c.name = std::move(name);
  c.gloss = c.name + " 的說明";
  c.summary = "關於 " + c.name + " 的摘要";
  c.points = {"一個判斷"};
  c.relations = std::move(relations);
  return c;
}

DocExtract Extract(std::vector<WikiConcept> concepts) {
  DocExtract e;
  e.gloss = "文件說明";
  e.tags = {"標籤"};
  e.summary = "文件摘要";
  e.points = {"重點"};
  e.concepts = std::move(concepts);
  return e;
}

wikiManifest Manifest(const std::string& root) {
  auto m = loadWikiManifest(root);
  EXPECT_TRUE(m) << m.error().text();
  return m ? *m : wikiManifest{};
}

class WikiBuild : public ::testing::Test {
 protected:
  void SetUp() override { wikitest::FixZone(); }

  Result<Paths> Build(const std::string& rel, const std::string& text, const DocExtract& e,
                      timeutil::TimePoint now = Day1(), WikiWarnings* w = nullptr) {
    std::error_code ec;  // the document's own folder; a test may have put something else there
    fsys::create_directories(fsys::path(root / rel).parent_path(), ec);
    return BuildWikiDoc(root.path(), rel, text, &e, now, w);
  }
  TempDir root;
};

TEST(DocCardName, HeadingThenFolderAndPageThenPage) {
  struct Case {
    std::string text, rel, want;
  };
  const Case cases[] = {
      {"前言\n# 會議紀錄：Q3/預算\n內文", "x.md", "會議紀錄：Q3／預算"},
      {"# 標題   \n", "a/b.md", "標題"},
      {"## 二級\n#無空白\n  # 縮排", "專案/甲/進度.docx", "甲／進度"},
      {"## 二級", "進度.docx", "進度"},
      {"", "a/b/c.tar.gz", "b／c.tar"},
      {"# 第一\n# 第二", "x.md", "第一"},
  };
  for (const Case& c : cases) EXPECT_EQ(docCardNameFor(c.text, c.rel), c.want) << c.text;
}

TEST(DocCardName, NumberingAlwaysKeepsTheNumber) {
  EXPECT_EQ(numberedCardName("進度", 2), "進度（2）");
  EXPECT_EQ(numberedCardName(" 進度/A ", 12), "進度／A （12）");
  const std::string longPage = Repeat("長", 70);
  std::set<std::string> seen;
  for (int n = 2; n < 200; ++n) {
    const std::string name = numberedCardName(longPage, n);
    EXPECT_TRUE(name.ends_with("（" + std::to_string(n) + "）")) << name;
    EXPECT_LE(utf8::Count(name), 60u);
    EXPECT_TRUE(seen.insert(name).second) << name;
  }
}

TEST(RenameLinks, RewritesOnlyMappedTargets) {
  const CardRenames renames{{"甲", "甲（文件）"}, {"b]", "never"}};
  const std::pair<std::string, std::string> cases[] = {
      {"見 [[甲]] 與 [[乙]]", "見 [[甲（文件）]] 與 [[乙]]"},
      {"[[甲]][[甲]]", "[[甲（文件）]][[甲（文件）]]"},
      {"[[[甲]]", "[[[甲]]"},  // the target is "[甲"
      {"[[甲] ]] [[]] [[甲", "[[甲] ]] [[]] [[甲"},
      {"bad \xff [[甲]] \xfe", "bad \xff [[甲（文件）]] \xfe"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(renameLinks(in, renames), want) << in;
  EXPECT_EQ(renameLinks("[[甲]]", {}), "[[甲]]");
}

TEST_F(WikiBuild, FirstBuildFilesCardsEntryAndIndexes) {
  WriteFile(root / "專案/甲/進度.md", "# 週報\n內容");
  const std::string text = "# 週報\n內容";
  DocExtract e = Extract({Concept("甲", {{"乙", "依賴"}}), Concept("乙")});
  e.points = {"提到 [[甲]] 的重點"};
  auto cards = Build("專案/甲/進度.md", text, e);
  ASSERT_TRUE(cards) << cards.error().text();
  EXPECT_EQ(*cards, (Paths{"專案/甲/.wiki/週報.md", "專案/甲/.wiki/甲.md", "專案/甲/.wiki/乙.md"}));
  for (const auto& p : *cards) EXPECT_TRUE(Exists(root / p)) << p;

  const wikiManifest m = Manifest(root.path());
  ASSERT_EQ(m.docs.size(), 1u);
  const wikiDoc& d = m.docs[0];
  EXPECT_EQ(d.node, "專案/甲");
  EXPECT_EQ(d.path, "進度.md");
  EXPECT_EQ(d.doc_id, docIDOf("專案/甲", "進度.md"));
  EXPECT_EQ(d.sha256, hash::Sha256Hex(text));
  EXPECT_EQ(d.status, "extracted");
  EXPECT_EQ(d.card, "週報");
  EXPECT_EQ(d.gloss, "文件說明");
  EXPECT_EQ(d.tags, Paths{"標籤"});
  EXPECT_EQ(d.created, "2024-03-02");
  EXPECT_EQ(d.updated, "2024-03-02");
  EXPECT_EQ(d.concepts, (Paths{"甲", "乙"}));
  EXPECT_EQ(d.cards, *cards);

  // Only 甲 relates to 乙, so 乙's card gets the back-link; the source points at the document.
  const std::string b = ReadFile(root / "專案/甲/.wiki/乙.md");
  EXPECT_NE(b.find("- [[乙]] >> 相關 >> [[甲]]\n"), std::string::npos) << b;
  EXPECT_EQ(ReadFile(root / "專案/甲/.wiki/甲.md").find(">> 相關 >> [[乙]]"), std::string::npos);
  EXPECT_NE(b.find("`../進度.md`"), std::string::npos);
  EXPECT_NE(ReadFile(root / "專案/甲/.wiki/週報.md").find("提到 [[甲]] 的重點"), std::string::npos);

  for (const char* idx : {".wiki/00-INDEX.md", "專案/.wiki/00-INDEX.md", "專案/甲/.wiki/00-INDEX.md"}) {
    EXPECT_TRUE(Exists(root / idx)) << idx;
  }
  EXPECT_NE(ReadFile(root / "專案/甲/.wiki/00-INDEX.md").find("- [[週報]] — 文件說明（原稿 `進度.md`）"),
            std::string::npos);
  EXPECT_EQ(ReadFile(root / "專案/甲/.wiki/.gitignore"), wikiIgnoreMarker);
  EXPECT_EQ(ReadFile(root / ".wiki/.gitignore"), wikiIgnoreMarker);
}

TEST_F(WikiBuild, BackLinksOnlyForOneWayRelationsBetweenConceptCards) {
  DocExtract e = Extract({
      Concept("甲", {{"乙", "p"}, {"文件", "p"}, {"不存在", "p"}, {"甲", "自己"}}),
      Concept("乙", {{"甲", "p"}}),
      Concept("丙", {{"甲", "p"}, {" 甲 ", "重複"}}),
  });
  auto cards = Build("x.md", "# 文件\n", e);
  ASSERT_TRUE(cards) << cards.error().text();
  const std::string a = ReadFile(root / ".wiki/甲.md");
  const std::string b = ReadFile(root / ".wiki/乙.md");
  const std::string doc = ReadFile(root / ".wiki/文件.md");
  EXPECT_EQ(b.find(">> 相關 >>"), std::string::npos) << b;
  EXPECT_EQ(doc.find(">> 相關 >>"), std::string::npos);
  // 丙 → 甲, twice over: one line in 甲's card.
  const std::string line = "- [[甲]] >> 相關 >> [[丙]]\n";
  ASSERT_NE(a.find(line), std::string::npos) << a;
  EXPECT_EQ(a.find(line, a.find(line) + 1), std::string::npos);
  EXPECT_EQ(a.find("[[乙]] >> 相關"), std::string::npos);
}

TEST_F(WikiBuild, NamesAvoidOtherDocumentsOfTheFolder) {
  ASSERT_TRUE(Build("進度.md", "無標題", Extract({Concept("甲")})));
  auto second = Build("進度.txt", "無標題", Extract({Concept("乙")}));
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->front(), ".wiki/進度（2）.md");
  auto third = Build("進度.rst", "# 進度\n", Extract({Concept("丙")}));
  ASSERT_TRUE(third) << third.error().text();
  EXPECT_EQ(third->front(), ".wiki/進度（3）.md");
  // Rebuilding the first keeps its own name: its earlier names are not taken from itself.
  auto again = Build("進度.md", "無標題", Extract({Concept("甲")}));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (Paths{".wiki/進度.md", ".wiki/甲.md"}));
  // The same concept name in a second document of the folder is told apart.
  auto other = Build("其他.md", "", Extract({Concept("甲")}));
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, (Paths{".wiki/其他.md", ".wiki/甲（其他）.md"}));
  // A document in another folder shares nothing.
  auto elsewhere = Build("sub/進度.md", "# 進度\n", Extract({Concept("甲")}));
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(*elsewhere, (Paths{"sub/.wiki/進度.md", "sub/.wiki/甲.md"}));
}

TEST_F(WikiBuild, LongPageNamesStillGetAFreeName) {
  const std::string page = Repeat("長", 70);
  std::set<std::string> names;
  for (const char* ext : {".md", ".txt", ".rst", ".org"}) {
    auto cards = Build(page + ext, "", Extract({Concept(std::string("概念") + ext)}));
    ASSERT_TRUE(cards) << cards.error().text();
    EXPECT_TRUE(names.insert(cards->front()).second) << cards->front();
  }
  EXPECT_EQ(names.size(), 4u);
}

TEST_F(WikiBuild, ConceptNameClashesAreRenamedOrDropped) {
  DocExtract e = Extract({Concept("文件"), Concept("甲"), Concept("甲", {{"乙", "p"}}),
                          Concept("甲"), Concept("乙", {{"甲", "p"}})});
  e.summary = "總結 [[甲]] 與 [[文件]]";
  e.concepts[1].points = {"第一個 [[甲]]"};
  auto cards = Build("x.md", "# 文件\n", e);
  ASSERT_TRUE(cards) << cards.error().text();
  EXPECT_EQ(*cards, (Paths{".wiki/文件.md", ".wiki/文件（文件）.md", ".wiki/甲.md",
                           ".wiki/甲（文件）.md", ".wiki/乙.md"}));
  const wikiManifest m = Manifest(root.path());
  EXPECT_EQ(m.docs[0].concepts, (Paths{"文件（文件）", "甲", "甲（文件）", "乙"}));
  // Links to a renamed name now lead to its final card (the later one wins for 甲 and 文件).
  const std::string doc = ReadFile(root / ".wiki/文件.md");
  EXPECT_NE(doc.find("總結 [[甲（文件）]] 與 [[文件（文件）]]"), std::string::npos) << doc;
  EXPECT_NE(ReadFile(root / ".wiki/甲.md").find("第一個 [[甲（文件）]]"), std::string::npos);
  // 乙 → 甲 was renamed to 甲（文件）, which relates back to 乙: no back-links either way.
  EXPECT_EQ(ReadFile(root / ".wiki/乙.md").find(">> 相關 >>"), std::string::npos);
  EXPECT_EQ(ReadFile(root / ".wiki/甲（文件）.md").find(">> 相關 >>"), std::string::npos);
}

TEST_F(WikiBuild, NoUsableConceptRecordsTheDocument) {
  ASSERT_TRUE(Build("one.md", "# 一\n", Extract({Concept("甲"), Concept("甲（二）")})));
  auto dropped = Build("two.md", "# 二\n", Extract({Concept("甲")}));
  ASSERT_TRUE(dropped) << dropped.error().text();
  EXPECT_TRUE(dropped->empty());

  DocExtract none = Extract({});
  none.reason = "  ";
  ASSERT_TRUE(Build("three.md", "", none));
  DocExtract said = Extract({Concept("丙")});
  said.no_concept = true;
  said.reason = "只是發票";
  auto r = Build("four.md", "", said);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_FALSE(Exists(root / ".wiki/丙.md"));

  const wikiManifest m = Manifest(root.path());
  auto reason = [&](const char* p) { return m.find("(根)", p)->reason; };
  EXPECT_EQ(m.find("(根)", "two.md")->status, "no_concept");
  EXPECT_EQ(reason("two.md"), "概念名全數無效");
  EXPECT_EQ(reason("three.md"), "模型未能整理出可獨立成立的概念");
  EXPECT_EQ(reason("four.md"), "只是發票");
  EXPECT_TRUE(m.find("(根)", "four.md")->cards.empty());
  EXPECT_NE(ReadFile(root / ".wiki/00-INDEX.md").find("- `four.md` — 空：只是發票\n"),
            std::string::npos);

  auto missing = BuildWikiDoc(root.path(), "x.md", "", nullptr, Day1());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "BuildWikiDoc: 沒有萃取結果");
}

TEST_F(WikiBuild, ReExtractionDeletesDroppedCardsAndKeepsCreated) {
  ASSERT_TRUE(Build("a/x.md", "# X\n", Extract({Concept("甲"), Concept("乙")}), Day1()));
  ASSERT_TRUE(Exists(root / "a/.wiki/乙.md"));
  auto again = Build("a/x.md", "# X\n第二版", Extract({Concept("甲")}), Day2());
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, (Paths{"a/.wiki/X.md", "a/.wiki/甲.md"}));
  EXPECT_FALSE(Exists(root / "a/.wiki/乙.md"));
  const wikiManifest m = Manifest(root.path());
  ASSERT_EQ(m.docs.size(), 1u);
  EXPECT_EQ(m.docs[0].created, "2024-03-02");
  EXPECT_EQ(m.docs[0].updated, "2024-04-02");
  EXPECT_NE(ReadFile(root / "a/.wiki/甲.md").find("created: 2024-03-02\nupdated: 2024-04-02\n"),
            std::string::npos);

  // Then without concepts: every card goes, the creation date stays.
  ASSERT_TRUE(MarkDocNoConcept(root.path(), "a/x.md", "", Day2()));
  EXPECT_FALSE(Exists(root / "a/.wiki/X.md"));
  EXPECT_FALSE(Exists(root / "a/.wiki/甲.md"));
  const wikiManifest n = Manifest(root.path());
  ASSERT_EQ(n.docs.size(), 1u);
  EXPECT_EQ(n.docs[0].status, "no_concept");
  EXPECT_EQ(n.docs[0].reason, "純紀錄，無可萃取概念");
  EXPECT_EQ(n.docs[0].created, "2024-03-02");
  EXPECT_TRUE(n.docs[0].sha256.empty());

  // And back to concepts: still the first date.
  ASSERT_TRUE(Build("a/x.md", "# X\n", Extract({Concept("丙")}), Day2()));
  EXPECT_EQ(Manifest(root.path()).docs[0].created, "2024-03-02");
}

// A name held by a file the manifest does not list for the document is taken, like a name
// another document holds: the file stays byte for byte, the naming picks the next name and
// says why, and the build goes through.
TEST_F(WikiBuild, OccupiedNameGoesToTheNextFreeName) {
  ASSERT_TRUE(Build("x.md", "# X\n", Extract({Concept("甲"), Concept("乙")})));
  WriteFile(root / ".wiki/丙.md", "使用者自己的筆記");
  WikiWarnings warnings;
  auto r = Build("x.md", "# X\n", Extract({Concept("甲"), Concept("丙")}), Day2(), &warnings);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, (Paths{".wiki/X.md", ".wiki/甲.md", ".wiki/丙（X）.md"}));
  EXPECT_EQ(warnings, (WikiWarnings{"卡片位置被佔用（不覆蓋既有檔案）：.wiki/丙.md"}));
  EXPECT_EQ(ReadFile(root / ".wiki/丙.md"), "使用者自己的筆記");
  EXPECT_FALSE(Exists(root / ".wiki/乙.md")) << "a card the document no longer makes";

  // The document card's preferred name, then its page name, held by the user's files: the
  // numbered form; so too for a concept whose both names are held (another document's name
  // still drops a concept, as the naming always did).
  WriteFile(root / "d/.wiki/Y.md", "mine");
  WriteFile(root / "d/.wiki/y.md", "mine too");
  WriteFile(root / "d/.wiki/甲.md", "甲 of mine");
  WriteFile(root / "d/.wiki/甲（y（2））.md", "甲 of mine again");
  warnings.clear();
  auto numbered = Build("d/y.md", "# Y\n", Extract({Concept("甲"), Concept("丁")}), Day1(), &warnings);
  ASSERT_TRUE(numbered) << numbered.error().text();
  EXPECT_EQ(*numbered, (Paths{"d/.wiki/y（2）.md", "d/.wiki/甲（y（2））（2）.md", "d/.wiki/丁.md"}));
  EXPECT_EQ(warnings, (WikiWarnings{"卡片位置被佔用（不覆蓋既有檔案）：d/.wiki/Y.md",
                                    "卡片位置被佔用（不覆蓋既有檔案）：d/.wiki/y.md",
                                    "卡片位置被佔用（不覆蓋既有檔案）：d/.wiki/甲.md",
                                    "卡片位置被佔用（不覆蓋既有檔案）：d/.wiki/甲（y（2））.md"}));
  for (const auto& [file, text] : std::map<std::string, std::string>{
           {"d/.wiki/Y.md", "mine"}, {"d/.wiki/y.md", "mine too"}, {"d/.wiki/甲.md", "甲 of mine"},
           {"d/.wiki/甲（y（2））.md", "甲 of mine again"}}) {
    EXPECT_EQ(ReadFile(root / file), text) << file;
  }
  EXPECT_EQ(Manifest(root.path()).find("d", "y.md")->concepts, (Paths{"甲（y（2））（2）", "丁"}));

  // So many held names that the numbering walks past all of them: a few say why.
  for (int n = 2; n <= 30; ++n) WriteFile(root / ("e/.wiki/z（" + std::to_string(n) + "）.md"), "mine");
  WriteFile(root / "e/.wiki/Z.md", "mine");
  WriteFile(root / "e/.wiki/z.md", "mine");
  warnings.clear();
  auto many = Build("e/z.md", "# Z\n", Extract({Concept("戊")}), Day1(), &warnings);
  ASSERT_TRUE(many) << many.error().text();
  EXPECT_EQ(many->front(), "e/.wiki/z（31）.md");
  EXPECT_EQ(warnings.size(), 10u);
}

// A card folder that cannot be made is said so; nothing occupies the card's path.
TEST_F(WikiBuild, CardFolderThatCannotBeMadeSaysSo) {
  WriteFile(root / "n/.wiki", "a plain file where the card folder goes");
  auto r = Build("n/x.md", "# X\n", Extract({Concept("甲")}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("建立 wiki 目錄失敗：")) << r.error().text();
  EXPECT_EQ(ReadFile(root / "n/.wiki"), "a plain file where the card folder goes");
  EXPECT_TRUE(Manifest(root.path()).docs.empty());
}

// A build that fails after it recorded its cards leaves the document as it was: what it
// wrote is gone, the earlier entry is back, less cards that no longer exist, and no index
// names a card that is not there.
TEST_F(WikiBuild, FailedBuildRestoresTheEarlierEntry) {
  auto files = [&](const std::string& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fsys::recursive_directory_iterator(root / dir)) {
      if (e.is_regular_file()) out[fsys::relative(e.path(), root.path()).string()] = ReadFile(e.path());
    }
    return out;
  };
  auto indexesNameOnlyExistingCards = [&] {
    const wikiManifest m = Manifest(root.path());
    for (const auto& e : fsys::recursive_directory_iterator(root.path())) {
      if (e.path().filename() != "00-INDEX.md" || !e.is_regular_file()) continue;
      const std::string index = ReadFile(e.path());
      for (const wikiDoc& d : m.docs) {
        if (index.find("[[" + d.card + "]]") == std::string::npos) continue;
        EXPECT_TRUE(Exists(root / wikiCardPath(labelNode(d.node), d.card)))
            << e.path() << " names " << d.card;
      }
    }
  };

  // The root's own index cannot be written (a folder stands at its name) after every card
  // was written, on a re-extraction that drops a concept and adds one and on a first build.
  // An index below the root that cannot be written only gives a warning, so it is the root's
  // that fails a build.
  ASSERT_TRUE(Build("y.md", "# Y\n", Extract({Concept("乙")})));
  ASSERT_TRUE(Build("a/b/x.md", "# X\n", Extract({Concept("甲"), Concept("乙")}), Day1()));
  const std::string rootIndex = ReadFile(root / ".wiki/00-INDEX.md");
  fsys::remove(root / ".wiki/00-INDEX.md");
  fsys::create_directory(root / ".wiki/00-INDEX.md");
  const std::string manifestBefore = ReadFile(root / ".wiki/manifest.json");
  const auto rootWikiBefore = files(".wiki");
  const auto cardsBefore = files("a/b/.wiki");

  auto again = Build("a/b/x.md", "# X\n第二版", Extract({Concept("甲"), Concept("丙")}), Day2());
  ASSERT_FALSE(again);
  EXPECT_EQ(ReadFile(root / ".wiki/manifest.json"), manifestBefore);
  EXPECT_EQ(files(".wiki"), rootWikiBefore);
  EXPECT_EQ(files("a/b/.wiki"), cardsBefore);  // 甲 and X as they were, 乙 kept, no 丙
  indexesNameOnlyExistingCards();

  auto first = Build("a/c/z.md", "# Z\n", Extract({Concept("丁")}), Day2());
  ASSERT_FALSE(first);
  EXPECT_FALSE(Exists(root / "a/c/.wiki/Z.md"));
  EXPECT_FALSE(Exists(root / "a/c/.wiki/丁.md"));
  EXPECT_EQ(ReadFile(root / ".wiki/manifest.json"), manifestBefore);
  EXPECT_EQ(files(".wiki"), rootWikiBefore);
  indexesNameOnlyExistingCards();

  fsys::remove(root / ".wiki/00-INDEX.md");
  WriteFile(root / ".wiki/00-INDEX.md", rootIndex);

  // The cards' own folder became a plain file: the build cannot write, and the entry is back
  // as it was, dates and all; the records of the cards that are gone go at the next reconcile.
  fsys::remove_all(root / "a/b/.wiki");
  WriteFile(root / "a/b/.wiki", "in the way");
  auto gone = Build("a/b/x.md", "# X\n", Extract({Concept("甲")}), Day2());
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().text().starts_with("建立 wiki 目錄失敗：")) << gone.error().text();
  const wikiManifest m = Manifest(root.path());
  const wikiDoc* x = m.find("a/b", "x.md");
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->created, "2024-03-02");
  EXPECT_EQ(x->updated, "2024-03-02");
  EXPECT_EQ(x->cards, (std::vector<std::string>{"a/b/.wiki/X.md", "a/b/.wiki/甲.md", "a/b/.wiki/乙.md"}));
  EXPECT_EQ(ReadFile(root / ".wiki/00-INDEX.md"), rootIndex);
  const WikiReconciled rec = ReconcileWikiCards({root.path(), {}, nullptr, {"a/b/x.md", "y.md"}, {}, {}, nullptr, {}});
  EXPECT_TRUE(rec.complete);
  EXPECT_TRUE(Manifest(root.path()).find("a/b", "x.md")->cards.empty());
}

TEST_F(WikiBuild, RemoveTakesCardsAndEntryAway) {
  ASSERT_TRUE(RemoveWikiDoc(root.path(), "never.md"));
  ASSERT_TRUE(RemoveWikiDoc(root.path(), "a/never.md"));
  EXPECT_FALSE(Exists(root / ".wiki"));
  EXPECT_FALSE(Exists(root / "a"));

  ASSERT_TRUE(Build("a/b/x.md", "# X\n", Extract({Concept("甲")})));
  ASSERT_TRUE(Build("y.md", "# Y\n", Extract({Concept("乙")})));
  const std::string indexAB = ReadFile(root / "a/b/.wiki/00-INDEX.md");
  ASSERT_TRUE(RemoveWikiDoc(root.path(), "a/b/x.md"));
  EXPECT_FALSE(Exists(root / "a/b/.wiki/X.md"));
  EXPECT_FALSE(Exists(root / "a/b/.wiki/甲.md"));
  const wikiManifest m = Manifest(root.path());
  ASSERT_EQ(m.docs.size(), 1u);
  EXPECT_EQ(m.docs[0].path, "y.md");
  EXPECT_EQ(ReadFile(root / "a/b/.wiki/00-INDEX.md"), indexAB);
  EXPECT_EQ(ReadFile(root / ".wiki/00-INDEX.md").find("子節點"), std::string::npos);
}

// Removals left owed go together: every document named loses its entry and cards in the one
// save, the others keep theirs, and the indexes count what is left. A name with nothing
// filed costs nothing, and a document marked for a build of its own is no longer marked.
TEST_F(WikiBuild, SeveralRemovalsGoTogether) {
  ASSERT_TRUE(Build("a/x.md", "# X\n", Extract({Concept("甲")})));
  ASSERT_TRUE(Build("a/y.md", "# Y\n", Extract({Concept("乙")})));
  ASSERT_TRUE(Build("b/z.md", "# Z\n", Extract({Concept("丙")})));
  ASSERT_TRUE(Build("w.md", "# W\n", Extract({Concept("丁")})));
  wikiManifest marked = Manifest(root.path());
  marked.cards_left = {"a/x.md", "w.md"};
  ASSERT_TRUE(saveWikiManifest(root.path(), marked));

  ASSERT_TRUE(RemoveWikiDocs(root.path(), {"b/z.md", "a/x.md", "never/n.md", "a/x.md"}));
  const wikiManifest m = Manifest(root.path());
  Paths left;
  for (const wikiDoc& d : m.docs) left.push_back(d.node + "/" + d.path);
  EXPECT_EQ(left, (Paths{"(根)/w.md", "a/y.md"}));
  EXPECT_EQ(m.cards_left, Paths{"w.md"});
  for (const char* gone : {"a/.wiki/X.md", "a/.wiki/甲.md", "b/.wiki/Z.md", "b/.wiki/丙.md"}) {
    EXPECT_FALSE(Exists(root / gone)) << gone;
  }
  EXPECT_TRUE(Exists(root / "a/.wiki/Y.md"));
  EXPECT_TRUE(Exists(root / ".wiki/W.md"));
  const std::string index = ReadFile(root / ".wiki/00-INDEX.md");
  EXPECT_NE(index.find("`a/` — 內含 1 篇文件"), std::string::npos) << index;
  EXPECT_EQ(index.find("`b/`"), std::string::npos) << index;
  EXPECT_FALSE(Exists(root / "never"));
}

TEST_F(WikiBuild, DocumentInAVaultIsFiledAtTheRoot) {
  fsys::create_directories(root / "notes/.obsidian");
  auto cards = Build("notes/daily/x.md", "# 日記\n", Extract({Concept("甲")}));
  ASSERT_TRUE(cards) << cards.error().text();
  EXPECT_EQ(*cards, (Paths{".wiki/日記.md", ".wiki/甲.md"}));
  EXPECT_FALSE(Exists(root / "notes/daily/.wiki"));
  EXPECT_NE(ReadFile(root / ".wiki/甲.md").find("`../notes/daily/x.md`"), std::string::npos);
  const wikiManifest m = Manifest(root.path());
  EXPECT_EQ(m.docs[0].node, "(根)");
  EXPECT_EQ(m.docs[0].path, "notes/daily/x.md");
  EXPECT_NE(ReadFile(root / ".wiki/00-INDEX.md").find("（原稿 `notes/daily/x.md`）"),
            std::string::npos);
}

TEST_F(WikiBuild, UndecodableManifestFailsAndStays) {
  WriteFile(root / ".wiki/manifest.json", "{\"docs\": [ oops");
  for (int op = 0; op < 3; ++op) {
    Status st;
    if (op == 0) {
      auto r = Build("x.md", "# X\n", Extract({Concept("甲")}));
      st = r ? Status{} : Status(std::unexpected(r.error()));
    } else if (op == 1) {
      st = MarkDocNoConcept(root.path(), "x.md", "r", Day1());
    } else {
      st = RemoveWikiDoc(root.path(), "x.md");
    }
    ASSERT_FALSE(st) << op;
    EXPECT_NE(st.error().text().find("解析失敗"), std::string::npos) << st.error().text();
  }
  EXPECT_EQ(ReadFile(root / ".wiki/manifest.json"), "{\"docs\": [ oops");
  EXPECT_FALSE(Exists(root / ".wiki/X.md"));
  EXPECT_FALSE(Exists(root / ".wiki/00-INDEX.md"));
}

// A manifest someone edited by hand may name any path; only the entry's own card files
// are ever deleted or overwritten.
TEST_F(WikiBuild, TamperedManifestPathsAreLeftAloneAndReported) {
  TempDir outside;
  WriteFile(outside / "victim.md", "keep");
  WriteFile(root / "x.md", "doc");
  WriteFile(root / "other/.wiki/foreign.md", "keep");
  fsys::create_directories(root / ".wiki");
  fsys::create_symlink(outside / "victim.md", root / ".wiki/linked.md");
  const std::string escape = "../" + fsys::path(outside.path()).filename().string() + "/victim.md";

  wikiManifest m;
  wikiDoc d;
  d.node = "(根)";
  d.path = "x.md";
  d.status = "extracted";
  d.card = "X";
  d.cards = {escape, ".wiki/../" + escape, "other/.wiki/foreign.md", ".wiki/linked.md",
             outside / "victim.md"};
  m.docs.push_back(d);
  ASSERT_TRUE(saveWikiManifest(root.path(), m));

  WikiWarnings warnings;
  auto r = Build("x.md", "# X\n", Extract({Concept("甲")}), Day1(), &warnings);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(warnings.size(), 5u);
  EXPECT_EQ(ReadFile(outside / "victim.md"), "keep");
  EXPECT_EQ(ReadFile(root / "other/.wiki/foreign.md"), "keep");
  EXPECT_TRUE(fsys::is_symlink(root / ".wiki/linked.md"));

  warnings.clear();
  ASSERT_TRUE(RemoveWikiDoc(root.path(), "x.md", &warnings));
  EXPECT_TRUE(warnings.empty());  // the rebuilt entry lists only its own cards
  EXPECT_FALSE(Exists(root / ".wiki/X.md"));
}

// A file put at a card's name after the card's identity was last recorded (after the pass
// looked at its cards) is not that card: removing or rebuilding its document deletes only the
// file recorded, never what took its name since.
TEST_F(WikiBuild, AUsersFileRenamedOntoACardsNameOutlivesItsDocument) {
  for (const bool removed : {true, false}) {
    SCOPED_TRACE(removed ? "document removed" : "document rebuilt without the card");
    fsys::remove_all(root / ".wiki");
    ASSERT_TRUE(Build("x.md", "# X\n", Extract({Concept("甲")})));
    ASSERT_TRUE(Exists(root / ".wiki/甲.md"));
    WriteFile(root / "mine.md", "我的筆記\n");
    fsys::rename(root / "mine.md", root / ".wiki/甲.md");
    if (removed) {
      ASSERT_TRUE(RemoveWikiDoc(root.path(), "x.md"));
    } else {
      ASSERT_TRUE(Build("x.md", "# X\n", Extract({Concept("乙")}), Day2()));
    }
    EXPECT_EQ(ReadFile(root / ".wiki/甲.md"), "我的筆記\n");
  }
}

TEST_F(WikiBuild, OwnCardPathThatIsALinkIsNotWrittenThrough) {
  TempDir outside;
  WriteFile(outside / "victim.md", "keep");
  ASSERT_TRUE(Build("x.md", "# X\n", Extract({Concept("甲")})));
  fsys::remove(root / ".wiki/甲.md");
  fsys::create_symlink(outside / "victim.md", root / ".wiki/甲.md");
  auto r = Build("x.md", "# X\n", Extract({Concept("甲")}), Day2());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, (Paths{".wiki/X.md", ".wiki/甲（X）.md"}));
  EXPECT_EQ(ReadFile(outside / "victim.md"), "keep");
  EXPECT_TRUE(fsys::is_symlink(root / ".wiki/甲.md"));
}

TEST_F(WikiBuild, DocumentPathThatIsNoPlainFolderIsRefused) {
  for (const std::string rel : {".hidden/x.md", "../up/x.md"}) {
    auto r = Build(rel, "# X\n", Extract({Concept("甲")}));
    EXPECT_FALSE(r) << utf8::Quote(rel);
    EXPECT_FALSE(MarkDocNoConcept(root.path(), rel, "", Day1())) << utf8::Quote(rel);
  }
  EXPECT_FALSE(Exists(root / ".wiki"));
}

// A folder named with a line feed or a tab is a plain folder of the user's whose name can
// be in no card path: its documents are filed at the root node under their whole path.
TEST_F(WikiBuild, DocumentInAFolderNamedWithAControlCharacterIsFiledAtTheRoot) {
  for (const std::string rel : {"a\nb/x.md", "c\td/y.md"}) {
    auto r = Build(rel, "正文\n", Extract({Concept(rel == "a\nb/x.md" ? "甲" : "乙")}));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->front(), rel == "a\nb/x.md" ? ".wiki/x.md" : ".wiki/y.md");
  }
}

}  // namespace
}  // namespace dovrel::collector
