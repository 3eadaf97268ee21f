#include "collector/cards/grounding.h"

#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/utf8.h"

namespace dovrel::collector {
namespace {

using Strings = std::vector<std::string>;

TEST(Grounding, BlankCardOrSourceGivesEmptyReport) {
  const std::string card = "## 重點\n- Alpha 42\n- b\n- c\n- d\n- e\n";
  for (const auto& [c, s] : std::vector<std::pair<std::string, std::string>>{
           {card, " \n\t\u3000"}, {" \n ", "Alpha"}, {card, ""}}) {
    const GroundingReport r = CheckGrounding(c, s);
    EXPECT_TRUE(r.Missing.empty());
    EXPECT_EQ(r.Claims, 0);
    EXPECT_EQ(r.SourceUnits, 0);
  }
  // The lint calls the check for any source that is not empty, white space included; the
  // check then finds nothing.
  for (const auto& f : LintCard(card, "   ").Soft) {
    EXPECT_NE(f.Code, "H7");
    EXPECT_NE(f.Code, "H8");
  }
}

TEST(Grounding, FoldsCaseAndFullWidth) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"ＡＢＣＺａｂｃｚ０１９ABCxyz", "abczabcz019abcxyz"},
      // Neighbours of the folded ranges stay as they are.
      {"＠［｀｛／：", "＠［｀｛／："},
      {"中文 Ä", "中文 Ä"},
      {"A\xff" "B\xc1\xa1", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeAnchorText(c.in), c.want) << c.in;

  // Full-width capitals and digit on the card, ASCII lower case in the document.
  EXPECT_TRUE(CheckGrounding("## 摘要\nＡＰＩ２ 介面\n", "uses api2 today").Missing.empty());
  // A plain substring test: "api" is found inside "rapid".
  EXPECT_TRUE(CheckGrounding("## 摘要\nAPI\n", "a rapid test").Missing.empty());
  // The document is folded too.
  EXPECT_TRUE(CheckGrounding("## 摘要\nkubernetes\n", "ＫＵＢＥＲＮＥＴＥＳ cluster").Missing.empty());
  EXPECT_EQ(CheckGrounding("## 摘要\nkubernetes\n", "kubernete s").Missing,
            Strings{"kubernetes"});
}

TEST(Grounding, Anchors) {
  struct Case {
    std::string body;
    Strings want;
  };
  const Case cases[] = {
      {"a pdf the ok", {"ok"}},              // one letter and stop words are never anchors
      {"The AND Index gloss Created", {}},   // stop words after folding
      {"7.5 42 3 50%", {"7.5", "42", "50%"}},
      // Leftmost-first: a single digit with a fraction takes the first alternative's place.
      {"3.14.15", {"3.14", "15"}},
      {"31.4.15", {"31.4.15"}},
      {"v2024 build v2024", {"v2024", "build", "2024"}},
      {"Node.js node.js NODE.JS", {"node.js"}},
      {"foo_bar-baz.qux x-", {"foo_bar-baz.qux"}},
      {"README.md", {"readme.md"}},
      {"1.2.3 v1.2", {"v1.2", "1.2"}},
      {"12abc", {"abc", "12"}},
      {"中文ＡＰＩ２說明", {"api2"}},
  };
  for (const auto& c : cases) EXPECT_EQ(anchorsOf(c.body), c.want) << c.body;
}

TEST(Grounding, MissingAnchorsMessage) {
  GroundingReport r;
  r.Missing = {"a1", "b2", "c3", "d4", "e5", "f6", "g7", "h8"};
  EXPECT_EQ(groundingFindings(r).size(), 1u);
  EXPECT_EQ(groundingFindings(r)[0].Code, "H7");
  EXPECT_EQ(groundingFindings(r)[0].Message,
            "卡上有 8 個原文查不到的具體指稱：a1、b2、c3、d4、e5、f6…"
            "（改寫可以換措辭，但不會憑空長出專名或數量）");
  r.Missing.resize(6);
  EXPECT_EQ(groundingFindings(r)[0].Message,
            "卡上有 6 個原文查不到的具體指稱：a1、b2、c3、d4、e5、f6"
            "（改寫可以換措辭，但不會憑空長出專名或數量）");
  r.Missing.clear();
  EXPECT_TRUE(groundingFindings(r).empty());

  // End to end: anchors in card order, words before numbers.
  const GroundingReport got =
      CheckGrounding("## 摘要\nZeta 2024 uses Omega and 3.5% of Alpha\n", "alpha only");
  // A single digit's fraction takes the second alternative, which has no percent sign.
  EXPECT_EQ(got.Missing, (Strings{"zeta", "uses", "omega", "2024", "3.5"}));
}

TEST(Grounding, SkippedLinesGiveNoAnchorsOrClaims) {
  const std::string card =
      "---\ntitle: Frontmatter\ngloss: Glossy\n---\n"
      "# Title Heading\n"
      "## 重點\n"
      "- Beta 11\n"
      "### 出處\n"
      "- Gamma 22\n"
      "### 卡片關係\n"
      "- Delta 33\n"
      "## 摘要\n"
      "← [[Epsilon]]\n"
      "  ←[[Theta]] 55\n"
      "- 本文件整理成 5 張概念卡 Zeta\n"
      "#### Iota\n"
      "\n"
      "Eta 44\n";
  const GroundingReport r = CheckGrounding(card, "nothing relevant here");
  EXPECT_EQ(r.Missing, (Strings{"beta", "eta", "11", "44"}));
  EXPECT_EQ(r.Claims, 1);

  // A front matter that never closes swallows the whole card.
  const GroundingReport open = CheckGrounding("---\ntitle: x\n## 重點\n- Alpha 42\n- b\n- c\n- d\n",
                                              "nothing");
  EXPECT_TRUE(open.Missing.empty());
  EXPECT_EQ(open.Claims, 0);
  EXPECT_EQ(open.SourceUnits, 1);
}

TEST(Grounding, Claims) {
  struct Case {
    std::string name;
    std::string card;
    int64_t claims;
  };
  const std::string wikiHead = "---\ngloss: 說明\n---\n";
  const Case cases[] = {
      {"key points, indented bullet included", "## 重點\n- 一\n  - 縮排\n散文\n* 星號\n", 2},
      {"legacy key points", "## 要點\n- 一\n- 二\n", 2},
      {"legacy relations", "## 關聯\n- 甲 >> 是 >> 乙\n- 乙 >> 是 >> 丙\n", 2},
      {"wiki relations are not claims", wikiHead + "## 關聯\n- 甲 >> 是 >> 乙\n", 0},
      {"in-text relations, wiki", wikiHead + "## 關聯\n### 內文知識關係\n- 甲 >> 是 >> 乙\n", 1},
      {"in-text relations, legacy", "## 其他\n### 內文知識關係\n- 甲 >> 是 >> 乙\n", 1},
      {"a sub-heading keeps the section", "## 重點\n### 細節\n- 一\n", 1},
      {"a new section clears the sub-section",
       "## 摘要\n### 內文知識關係\n- 一\n## 摘要\n- 二\n", 1},
      {"summary bullets are not claims", "## 摘要\n- 一\n- 二\n", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckGrounding(c.card, "x").Claims, c.claims) << c.name;
}

TEST(Grounding, InflationBoundaries) {
  struct Case {
    int64_t claims, units;
    bool inflated;
  };
  const Case cases[] = {
      {4, 1, true}, {3, 1, false}, {3, 0, false}, {7, 2, true}, {6, 2, false}, {100, 40, false},
  };
  for (const auto& c : cases) {
    GroundingReport r;
    r.Claims = c.claims;
    r.SourceUnits = c.units;
    EXPECT_EQ(r.Inflated(), c.inflated) << c.claims << "/" << c.units;
    EXPECT_EQ(groundingFindings(r).size(), c.inflated ? 1u : 0u);
  }
  GroundingReport r;
  r.Claims = 7;
  r.SourceUnits = 2;
  r.Missing = {"zeta"};
  const auto f = groundingFindings(r);
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].Code, "H7");
  EXPECT_EQ(f[1].Code, "H8");
  EXPECT_EQ(f[1].Message,
            "卡片有 7 條宣稱，原文只有 2 條斷言（上限 6）＝輸入貧乏卻產出豐富，"
            "是模型拿通用先驗補滿的典型情況");
}

TEST(Grounding, SourceUnits) {
  struct Case {
    std::string source;
    int64_t units;
  };
  const Case cases[] = {
      {"```\na\nb\n\nc\nd\n```\n", 5},  // fence lines count nothing, blank fenced lines count
      {"~~~\nx\n~~~\n", 1},
      {"```\na\n", 2},                  // unclosed: the empty last line is inside too
      {"| a | b |\n---\n----\n[!note] x\n# Heading\n> ## Quoted heading\nOne. Two.\n", 2},
      {"| a |\n", 1},                   // nothing counted still gives 1
      {"", 1},
      {"一。二。三。", 3},
      {"一！二？三；四", 4},
      {"Version 1.2 is out.", 1},
      {"a. b. c", 3},
      {"Hello!World", 1},
      {"a;b", 1},
      {"...", 1},
      {"。。。", 1},
      {"- item one. Two.\n1. first. second.\n2) x\n+ y\n* z\n", 5},
      {"-x. y.", 2},                    // no blank after the dash: not a list item
      {"> quoted. Two.\n>> twice. more.", 4},
      {"  Indented sentence. Another one!  \r\n", 2},
      {"\xff\xfe. \xfd", 2},
      {"PK\x03\x04\xff\n\xfe\xfd\n", 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(countSourceUnits(c.source), c.units) << utf8::Quote(c.source);
  }
}

TEST(Grounding, BinaryDocumentMissesAnchors) {
  // The bytes of a container, not its text: an overlong "a" reads as two U+FFFD, so the
  // anchor hidden behind it is not found.
  const std::string source = std::string("PK\x03\x04\x14\x00", 6) + "\xc1\xa1lpha \xff units 42\n";
  const GroundingReport r = CheckGrounding("## 摘要\nAlpha uses 42 units\n", source);
  EXPECT_EQ(r.Missing, (Strings{"alpha", "uses"}));
}

TEST(Grounding, AnchorsAcrossTheWholeOfALargeDocument) {
  // Three MiB of filler with anchors straddling the first and second MiB and at the end.
  std::string source;
  while (source.size() < (3u << 20)) source += std::string(63, ',') + "\n";
  source.replace((1u << 20) - 3, 7, "zebra42");
  source.replace((2u << 20) - 6, 7, "quokka7");
  source += "YAK99";
  const GroundingReport r =
      CheckGrounding("## 摘要\nZebra42 quokka7 yak99 walrus\n", source);
  EXPECT_EQ(r.Missing, Strings{"walrus"});
}

// A card stuffed with a hundred thousand distinct words (a hostile or runaway reply) is
// checked against a document of several MiB with the same answers an ordinary card gets:
// anchors found across chunk seams, in folded forms, as suffixes of other anchors and
// inside longer words; the rest missing, in card order.
TEST(Grounding, CardWithAHundredThousandAnchors) {
  const size_t n = 100000;
  auto word = [](size_t i) {
    std::string w = "w";
    for (size_t v = i;; v /= 22) {  // letters a to v: no word holds another's "w"
      w.push_back(static_cast<char>('a' + v % 22));
      if (v < 22) break;
    }
    return w + std::to_string(i % 7);
  };
  std::string card = "## 摘要\n";
  for (size_t i = 0; i < n; ++i) card += word(i) + (i % 12 == 11 ? "\n" : " ");
  card += "\nsuffixword fixword ixwo\n";

  // Every third word is in the document, upper-cased or in full width now and then.
  // "suffixword" straddles the first 1 MiB seam of the folded text; "fixword" and "ixwo"
  // occur only inside it.
  std::string source = std::string((1u << 20) - 3, '.') + "suffixword ";
  Strings want;
  for (size_t i = 0; i < n; ++i) {
    std::string w = word(i);
    if (i % 3 != 0) {
      want.push_back(w);
      continue;
    }
    if (i % 5 == 0) {
      for (char& c : w) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    if (i % 11 == 0) w = "\uff37" + w.substr(1);  // full-width W
    source += "（" + w + "）";
  }
  source += std::string(3u << 20, '-');
  const GroundingReport r = CheckGrounding(card, source);
  EXPECT_EQ(r.Missing.size(), want.size());
  EXPECT_EQ(r.Missing, want);
}

TEST(Grounding, LintAppendsFindingsAfterSimilarity) {
  const std::string card = "## 重點\n- Kappa one\n- two\n- three\n- four\n";
  const LintResult r = LintCard(card, "Short note.");
  ASSERT_EQ(r.Soft.size(), 3u);
  EXPECT_EQ(r.Soft[0].Code, "H6");
  EXPECT_EQ(r.Soft[1].Message,
            "卡上有 5 個原文查不到的具體指稱：kappa、one、two、three、four"
            "（改寫可以換措辭，但不會憑空長出專名或數量）");
  EXPECT_EQ(r.Soft[2].Message,
            "卡片有 4 條宣稱，原文只有 1 條斷言（上限 3）＝輸入貧乏卻產出豐富，"
            "是模型拿通用先驗補滿的典型情況");
  EXPECT_TRUE(r.Blocks(true));

  // The same card against a document that backs it: no grounding findings.
  const LintResult backed = LintCard(
      card, "Kappa has one part. It has two. Then three. And four. Plenty more here.");
  for (const auto& f : backed.Soft) {
    EXPECT_NE(f.Code, "H7") << f.Message;
    EXPECT_NE(f.Code, "H8") << f.Message;
  }
}

}  // namespace
}  // namespace dovrel::collector
