/*
 * Tests the card-shaping functions: name and tag cleanup, prose and relation-line cleanup, and
 * rendering of front matter, document cards and concept cards. Most tests are case tables that
 * call one function per input and compare the result exactly. Whole-card tests render a card and
 * compare it with golden files read from the source tree. Other tests cut one section out of a
 * rendered card with Between, so a case checks only the part it cares about.
 */
#include "collector/cards/wikishape.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "support/support.h"

namespace dovrel::collector {
namespace {

// Builds inputs of an exact character count, such as 59, 60 or 61 copies of one character, to
// probe the 60-character cut; n of zero or less gives an empty string.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The text between `from` (excluded) and the next `to` after it.
std::string Between(const std::string& text, const std::string& from, const std::string& to) {
  // Only the first `from` counts. A missing `from` returns a readable placeholder, so the failed
  // comparison shows which heading was absent instead of a wrong slice. A missing `to` takes the
  // rest of the text; e.g. Between("gloss: x\n", "gloss: ", "\n") is "x".
  const size_t b = text.find(from);
  if (b == std::string::npos) return "<missing " + from + ">";
  const size_t start = b + from.size();
  const size_t e = text.find(to, start);
  return text.substr(start, e == std::string::npos ? std::string::npos : e - start);
}

// The cases show the order of steps. Reserved characters are mapped to full-width forms, then
// spaces and dots are trimmed from both ends, a blank result becomes the placeholder name, and the
// 60-character cut comes last. For example, 59 characters plus " x" is 61 characters, and cutting
// to 60 keeps the trailing space because trimming already ran.
TEST(SanitizeCardName, ReplacesTrimsAndCuts) {
  struct Case {
    std::string in;
    std::string want;
  };
  // "../../etc/passwd" keeps its inner ".." because the slashes are already full-width by the time
  // only the leading dots are trimmed.
  const Case cases[] = {
      {"  會議紀錄：Q3/預算  ", "會議紀錄：Q3／預算"},
      {"a/b\\c", "a／b／c"},
      {"[x]#y`z:w*v?u\"t<s>r|q", "〔x〕＃y'z：w＊v？u”t〈s〉r｜q"},
      {"line\nbreak\r\nend", "line break  end"},
      {"..hidden.. ", "hidden"},
      {"\xE3\x80\x80名字\xE3\x80\x80", "名字"},
      {"", "未命名概念"},
      {" \t\n", "未命名概念"},
      {" . . ", "未命名概念"},
      {"..", "未命名概念"},
      {"../../etc/passwd", "／..／etc／passwd"},
      {Repeat("一", 61), Repeat("一", 60)},
      {Repeat("一", 60), Repeat("一", 60)},
      // The cut comes last: a name cut right after a space keeps it.
      {Repeat("一", 59) + " x", Repeat("一", 59) + " "},
      // Control characters and broken bytes never reach a file name.
      {std::string("a\0b", 3), "a b"},
      {"\x01x\x7f", "x"},
      {"a\tb\x1b[0m", "a b 〔0m"},
      {"a\xC2\x85" "b\xC2\x9F" "c", "a b c"},
      {"a\xff" "b", "a\xEF\xBF\xBD" "b"},
  };
  // The quoted input keeps control bytes readable in a failure message.
  for (const auto& c : cases) {
    EXPECT_EQ(sanitizeCardName(c.in), c.want) << utf8::Quote(c.in);
  }
}

// Whatever the model writes, the card lands as one file directly inside its folder.
TEST(SanitizeCardName, ResultIsAlwaysOneSafeFileName) {
  // Each input must come out as one non-empty, valid UTF-8 name that is neither "." nor "..". It
  // must have no separators, brackets, NUL or control characters and fit the length limits.
  const std::string hostile[] = {
      "/", "\\", ".", "..", "...", "../x", "a/../../b", "/etc/passwd", "..\\..\\win",
      std::string("\0", 1), std::string("a\0/b", 4), "\x01\x02\x03", "\n\r", " ",
      Repeat("😀", 100), Repeat("\xff", 100), Repeat("／", 100), Repeat(".", 300) + "x",
      "[[link]]", "name.md", "-rf", "~", "$HOME", "a\xE2\x80\xA8" "b",
  };
  testing::TempDir dir;
  for (const std::string& in : hostile) {
    const std::string name = sanitizeCardName(in);
    SCOPED_TRACE(utf8::Quote(in) + " → " + utf8::Quote(name));
    ASSERT_FALSE(name.empty());
    EXPECT_NE(name, ".");
    EXPECT_NE(name, "..");
    EXPECT_TRUE(utf8::Valid(name));
    EXPECT_LE(utf8::Count(name), 60u);
    // The 60-character cap bounds the byte size: 60 four-byte characters is 240 bytes, plus 3 for
    // ".md" is 243.
    EXPECT_LE(name.size() + 3, 255u);  // with ".md", within a file-name limit
    // The set is built with an explicit length of 5 so the NUL byte is part of it; a plain literal
    // would end at the NUL.
    EXPECT_EQ(name.find_first_of(std::string("/\\[]\0", 5)), std::string::npos);
    // Decode moves i past each character, so the loop has no step of its own.
    for (size_t i = 0; i < name.size();) {
      const char32_t c = utf8::Decode(name, i);
      EXPECT_FALSE(c < 0x20 || (c >= 0x7F && c <= 0x9F))
          << "control U+" << std::hex << static_cast<uint32_t>(c);
    }
    // Written and found again as a direct child of the folder.
    const std::filesystem::path file = std::filesystem::path(dir.path()) / (name + ".md");
    // Actually writing the file proves the name works on the real filesystem, beyond what the
    // string checks show.
    testing::WriteFile(file.string(), "x");
    EXPECT_EQ(file.parent_path(), std::filesystem::path(dir.path()));
    EXPECT_TRUE(std::filesystem::is_regular_file(file));
    // Removing each file lets the final emptiness check catch anything created elsewhere in the
    // folder.
    std::filesystem::remove(file);
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// Cleanup drops one leading '#', trims, turns inner spaces into '-', and drops brackets, commas
// and newlines. Duplicates are counted after cleaning and never take one of the five places, and
// an empty result becomes the placeholder tag. Case is kept, so "AI" and "ai" are both kept.
TEST(CleanTags, CleansDeduplicatesAndCaps) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{"#AI", " ai ", "機器 學習", "[x]", "a,b"}, {"AI", "ai", "機器-學習", "x", "ab"}},
      {{"#AI", " ai ", "機器 學習", "[x]", "a,b", "sixth"}, {"AI", "ai", "機器-學習", "x", "ab"}},
      // Duplicates (also those that only match after cleaning) do not use up a place.
      {{"a", "a", "# a", "[a]", "b", "c", "d", "e", "f"}, {"a", "b", "c", "d", "e"}},
      {{"##x", "# y z ", "a\nb", "\xE3\x80\x80#tag\xE3\x80\x80"}, {"#x", "y-z", "ab", "tag"}},
      {{}, {"未分類"}},
      {{"", "  ", "#", "[]", ",", "\n"}, {"未分類"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cleanTags(c.in), c.want);
  }
}

// Each candidate is trimmed before the blank test; an empty list or all-blank input gives "".
TEST(FirstNonEmpty, SkipsBlankAndTrims) {
  EXPECT_EQ(firstNonEmpty({"", " \n", "\xE3\x80\x80 b ", "c"}), "b");
  EXPECT_EQ(firstNonEmpty({" a "}), "a");
  EXPECT_EQ(firstNonEmpty({" ", "\t"}), "");
  EXPECT_EQ(firstNonEmpty({}), "");
}

// " >> " with spaces becomes an arrow, but a bare ">>" stays; matches do not overlap, so "a >> >>
// b" changes only the first. A well-formed link stays only when its name is in the valid set;
// other links are unwrapped to plain text, and malformed ones such as "[[]]" are left as they are.
// Line breaks become spaces, so "\r\n" turns into two spaces.
TEST(SanitizeProse, KeepsOnlyLinksToValidNames) {
  const NameSet valid{"00-INDEX", "文件卡", "甲"};
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"前 >> 後", "前 → 後"},
      {"前>>後", "前>>後"},
      {"a >> >> b", "a → >> b"},
      {"一\r\n二\n三", "一  二 三"},
      {"見 [[乙]] 與 [[甲]]", "見 乙 與 [[甲]]"},
      {"[[00-INDEX]] 與 [[文件卡]]", "[[00-INDEX]] 與 [[文件卡]]"},
      {"  [[乙]]  ", "乙"},
      {"[[]] 與 [[a]b]]", "[[]] 與 [[a]b]]"},
      {"[[[甲]]", "[甲"},
      {"[[甲\n乙]]", "甲 乙"},
      {"[[甲]][[丙]][[甲]]", "[[甲]]丙[[甲]]"},
      {"\n\t", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitizeProse(c.in, valid), c.want) << utf8::Quote(c.in);
  }
  // With an empty set, every link is unwrapped, the index link included.
  EXPECT_EQ(sanitizeProse("[[甲]] 與 [[00-INDEX]]", NameSet{}), "甲 與 00-INDEX");
}

// Every ">>" becomes an arrow without added spaces, matched left to right, so "a>>>b" gives
// "a→>b". Only '\n' becomes a space; '\r' is kept.
TEST(SanitizeTriplePart, ArrowsWithoutAddedSpaces) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"豐田>>汽車", "豐田→汽車"},
      {" a >> b ", "a → b"},
      {"a>>>b", "a→>b"},
      {"a\nb", "a b"},
      {"a\rb", "a\rb"},
      {" \n ", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitizeTriplePart(c.in), c.want) << utf8::Quote(c.in);
  }
}

// A line is rewritten only when it is a "-" bullet whose first item is a link followed by a
// separator. The separator is any run of bold markers, dashes, colons and spaces. The rest is
// trimmed and placed after a full-width colon. With no separator, a "*" bullet, or a link later in
// the line, the text is returned unchanged.
TEST(FixIndexish, RewordsOnlyBulletsThatStartWithALink) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"- [[甲]] — 說明", "- 關於 [[甲]]：說明"},
      {"- **[[甲]]**：說明", "- 關於 [[甲]]：說明"},
      {"- [[甲]]: 說明", "- 關於 [[甲]]：說明"},
      {"- [[甲]] - 說明", "- 關於 [[甲]]：說明"},
      {"-[[甲]]—說明", "- 關於 [[甲]]：說明"},
      {"- [[甲]]**** —— ::說明 ", "- 關於 [[甲]]：說明"},
      {"- [[甲]]：", "- 關於 [[甲]]："},
      {"- [[甲]] — [[乙]] 的上游", "- 關於 [[甲]]：[[乙]] 的上游"},
      {"- 說明 [[甲]] — 中間", "- 說明 [[甲]] — 中間"},
      {"- [[甲]] 是核心", "- [[甲]] 是核心"},
      {"* [[甲]] — 說明", "* [[甲]] — 說明"},
      {"- 甲 — 說明", "- 甲 — 說明"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fixIndexish(c.in), c.want) << c.in;
  }
}

// Names lose bold markers and links, and blank or asterisk-only names are dropped. An empty type
// or description gets a placeholder. Descriptions go through prose cleanup with the given set, so
// only links to 甲 survive. An empty list still yields the heading and a blank line.
TEST(RenderEntities, CleansNamesTypesAndDescriptions) {
  const std::vector<WikiEntity> entities{
      {"**甲**", "", ""},
      {"  ", "工具", "沒有名字的不寫"},
      {"**", "工具", "只有星號的也不寫"},
      {"乙", "組織", "見 [[丙]] 與 [[甲]]"},
      {"[[甲]]", "[[人物]]", " \n "},
  };
  EXPECT_EQ(renderEntities(entities, NameSet{"甲"}),
            "## 實體\n"
            "- **甲**（未分類）— （原稿未提供描述）\n"
            "- **乙**（組織）— 見 丙 與 [[甲]]\n"
            "- **甲**（人物）— （原稿未提供描述）\n"
            "\n");
  EXPECT_EQ(renderEntities({}, NameSet{}), "## 實體\n\n");
}

// Entities with blank names are dropped. Only when none are left does one entity stand for the
// card, using the trimmed gloss, or a default description if the gloss is empty.
TEST(EntityFallback, KeepsNamedEntitiesOrStandsInForTheCard) {
  const std::vector<WikiEntity> some{{" ", "a", "b"}, {"甲", "", ""}, {"\n", "c", "d"}};
  const auto kept = entityFallback(some, "卡", "釋義");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].name, "甲");

  const auto self = entityFallback({{" ", "人物", "x"}}, "卡", " 釋義 ");
  ASSERT_EQ(self.size(), 1u);
  EXPECT_EQ(self[0].name, "卡");
  EXPECT_EQ(self[0].type, "概念");
  EXPECT_EQ(self[0].desc, "釋義");
  EXPECT_EQ(entityFallback({}, "卡", "").at(0).desc, "本卡描述的概念");
}

// Values are written verbatim, with no quoting or escaping, and tags are joined with ", ".
TEST(RenderFrontmatter, SixLinesWithoutQuoting) {
  EXPECT_EQ(renderFrontmatter({"a", "b: c"}, "說明: \"x\"", "2024-01-02", "2024-02-03"),
            "---\ntags: [a, b: c]\ngloss: 說明: \"x\"\ncreated: 2024-01-02\n"
            "updated: 2024-02-03\n---\n");
  EXPECT_EQ(renderFrontmatter({}, "", "", ""),
            "---\ntags: []\ngloss: \ncreated: \nupdated: \n---\n");
}

// --- whole cards --------------------------------------------------------------------------

std::string Fixture(const std::string& name) {
  // Reading from DOVREL_SOURCE_DIR instead of the working directory keeps the fixture paths stable
  // wherever the test runs.
  return testing::ReadFile(std::string(DOVREL_SOURCE_DIR) + "/tests/fixtures/cards/" + name);
}

// Parses a stored model reply, then renders the document card and both concept cards and compares
// them byte for byte with golden files. The second concept also gets a back-link line.
TEST(Cards, GoldenDocumentAndConceptCards) {
  auto parsed = parseWikiExtractJSON(Fixture("kanban-reply.txt"));
  ASSERT_TRUE(parsed) << parsed.error().text();
  const DocExtract& ex = *parsed;
  ASSERT_EQ(ex.concepts.size(), 2u);

  const std::vector<std::string> names{"看板方法", "在製品上限"};
  const NameSet valid{"00-INDEX", "看板交付流程", "看板方法", "在製品上限"};
  // The document gloss is cleaned with an empty set, so any link in it is unwrapped.
  const DocCardInfo entry{"看板交付流程", sanitizeProse(ex.gloss, NameSet{}), cleanTags(ex.tags),
                          "2024-03-01", "2024-05-20"};
  const std::string ref = "../看板.docx";

  EXPECT_EQ(renderDocCard(entry, ex, names, ref), Fixture("kanban-doc.md"));
  EXPECT_EQ(renderConceptCard(ex.concepts[0], names[0], entry.card, ref, "2024-03-01",
                              "2024-05-20", valid, {}),
            Fixture("kanban-concept-1.md"));
  EXPECT_EQ(renderConceptCard(ex.concepts[1], names[1], entry.card, ref, "2024-03-01",
                              "2024-05-20", valid, {"- [[在製品上限]] >> 相關 >> [[看板方法]]"}),
            Fixture("kanban-concept-2.md"));
}

DocCardInfo Entry() { return DocCardInfo{"文件卡", "文件的定義", {"t"}, "2024-01-01", "2024-01-02"}; }

// The entry line pointing to the first card is added only when no rendered point still holds a
// link. A link to an unknown card is unwrapped and no longer counts, while the index link does
// count. Blank points are dropped, and with no cards there is no entry line.
TEST(DocCard, EntryLineOnlyWhenNoPointKeepsALink) {
  struct Case {
    std::vector<std::string> points;
    std::vector<std::string> cards;
    std::string want;
  };
  const std::vector<std::string> three{"甲", "乙", "丙"};
  const Case cases[] = {
      {{"沒有連結的判斷"},
       three,
       "- 沒有連結的判斷\n- 本文件整理成 3 張概念卡，入口是 [[甲]]\n\n"},
      // A link to a card the document did not get is no link any more.
      {{"提到 [[丁]]"}, three, "- 提到 丁\n- 本文件整理成 3 張概念卡，入口是 [[甲]]\n\n"},
      {{"回到 [[00-INDEX]]"}, three, "- 回到 [[00-INDEX]]\n\n"},
      {{"[[乙]] — 第二張"}, three, "- 關於 [[乙]]：第二張\n\n"},
      {{"沒有連結", " "}, {}, "- 沒有連結\n\n"},
      {{}, {"甲"}, "- 本文件整理成 1 張概念卡，入口是 [[甲]]\n\n"},
  };
  for (const auto& c : cases) {
    DocExtract ex;
    ex.points = c.points;
    EXPECT_EQ(Between(renderDocCard(Entry(), ex, c.cards, "../a.md"), "## 重點\n", "## 實體"),
              c.want);
  }
}

// A summary that is blank after trimming is replaced by the entry gloss.
TEST(DocCard, SummaryFallsBackToTheEntryGloss) {
  DocExtract ex;
  ex.summary = " \n ";
  EXPECT_EQ(Between(renderDocCard(Entry(), ex, {}, "../a.md"), "## 摘要\n", "## 重點"),
            "文件的定義\n\n");
}

// Precedence runs like this: the document's own named entities come first. If it lists entities
// but all are blank, the document card stands in. If it lists none, each concept gives its first
// named entity or, failing that, itself, up to six.
TEST(DocCard, EntitiesFromTheDocumentOrItsConcepts) {
  const auto entities = [](const DocExtract& ex, const DocCardInfo& entry) {
    return Between(renderDocCard(entry, ex, {"甲"}, "../a.md"), "## 實體\n", "## 關聯");
  };

  DocExtract own;
  own.entities = {{"人", "人物", "寫文件的人"}};
  own.concepts.resize(1);
  own.concepts[0].name = "甲";
  own.concepts[0].entities = {{"別的", "工具", ""}};
  EXPECT_EQ(entities(own, Entry()), "- **人**（人物）— 寫文件的人\n\n");

  // An own list whose names are all blank shows the document itself, not the concepts.
  DocExtract blank;
  blank.entities = {{" ", "人物", "x"}};
  blank.concepts = own.concepts;
  EXPECT_EQ(entities(blank, Entry()), "- **文件卡**（概念）— 文件的定義\n\n");

  // Without own entities: the first entity of each concept, at most six.
  DocExtract many;
  // Eight concepts are made so the cap of six shows. Concept 2 skips its blank first entity.
  // Slashes in names appear full-width in the output.
  for (int i = 1; i <= 8; ++i) {
    WikiConcept c;
    c.name = "概念/" + std::to_string(i);
    c.gloss = "釋義" + std::to_string(i);
    if (i == 2) c.entities = {{"", "x", "y"}, {"工具二", "工具", "第二個"}, {"另一個", "", ""}};
    many.concepts.push_back(c);
  }
  EXPECT_EQ(entities(many, Entry()),
            "- **概念／1**（概念）— 釋義1\n"
            "- **工具二**（工具）— 第二個\n"
            "- **概念／3**（概念）— 釋義3\n"
            "- **概念／4**（概念）— 釋義4\n"
            "- **概念／5**（概念）— 釋義5\n"
            "- **概念／6**（概念）— 釋義6\n"
            "\n");

  DocCardInfo bare = Entry();
  bare.gloss = "";
  EXPECT_EQ(entities(DocExtract{}, bare), "- **文件卡**（概念）— 本卡描述的概念\n\n");
}

// The card ends with one "整理出" line per concept card and a source line that keeps the path, spaces
// included, inside backticks.
TEST(DocCard, EndsWithTheSourceLine) {
  const std::string card = renderDocCard(Entry(), DocExtract{}, {"甲", "乙"}, "../資料/a b.md");
  EXPECT_TRUE(card.ends_with("## 關聯\n### 內文知識關係\n### 卡片關係\n"
                             "- [[文件卡]] >> 整理出 >> [[甲]]\n"
                             "- [[文件卡]] >> 整理出 >> [[乙]]\n"
                             "### 出處\n- `../資料/a b.md` >> 提及 >> 文件卡\n"))
      << card;
}

WikiConcept Make(std::string gloss, std::string summary, std::vector<std::string> points) {
  WikiConcept c;
  c.gloss = std::move(gloss);
  c.summary = std::move(summary);
  c.points = std::move(points);
  return c;
}

// Fixes the concept name, document card, source and dates. The valid set includes "a／b" so that a
// cleaned relation target can match.
std::string Concept(const WikiConcept& c, const std::vector<std::string>& backLinks = {}) {
  return renderConceptCard(c, "甲", "文件卡", "../a.md", "2024-01-01", "2024-01-09",
                           NameSet{"00-INDEX", "文件卡", "甲", "乙", "a／b"}, backLinks);
}

// Each case shows a fallback. An empty gloss falls back to the concept name, and an empty summary
// to the gloss. Empty points become a single point taken from the gloss. The front matter unwraps
// every link, but the body keeps the valid ones. Blank points leave an empty section, and points
// also go through fixIndexish.
TEST(ConceptCard, FallbacksWhenTheModelLeftThingsOut) {
  struct Case {
    WikiConcept item;
    std::string gloss;    // front matter
    std::string summary;  // 摘要 body
    std::string points;   // 重點 body
  };
  const Case cases[] = {
      {Make("", "", {}), "甲", "甲\n\n", "- 甲\n\n"},
      {Make("見 [[乙]] 與 [[丙]]", "", {}), "見 乙 與 丙", "見 [[乙]] 與 丙\n\n",
       "- 見 [[乙]] 與 丙\n\n"},
      {Make("釋義", "摘要", {" ", "\n"}), "釋義", "摘要\n\n", "\n"},
      {Make("", "", {"[[乙]] — 上游"}), "甲", "甲\n\n", "- 關於 [[乙]]：上游\n\n"},
  };
  for (const auto& c : cases) {
    const std::string card = Concept(c.item);
    EXPECT_EQ(Between(card, "gloss: ", "\n"), c.gloss);
    EXPECT_EQ(Between(card, "## 摘要\n", "## 重點"), c.summary);
    EXPECT_EQ(Between(card, "## 重點\n", "## 實體"), c.points);
  }
  // A concept with no entities is stood in for by itself.
  EXPECT_EQ(Between(Concept(WikiConcept{}), "## 實體\n", "## 關聯"),
            "- **甲**（概念）— 本卡描述的概念\n\n");
}

// Only three-part facts with a verb that is not blank after cleaning are kept, with each part
// cleaned like a relation part. Card relations start with "出自" to the document card. An empty
// label becomes "相關", and a relation to the concept itself or to a target outside the valid set is
// dropped. Targets are cleaned before the check, and back-links are appended last, as given.
TEST(ConceptCard, FactAndRelationLines) {
  WikiConcept c;
  c.facts = {{"主", "謂>>語", "賓"},
             {"只有", "兩段"},
             {"一", "二", "三", "四"},
             {"主", " \n", "賓"},
             {"多\n行", " 謂 ", " 賓 "}};
  c.relations = {{"乙", ""},       {"乙", "上游 >> 下游"}, {"甲", "自己"}, {"丙", "不是卡"},
                 {"文件卡", "屬於"}, {" a/b ", "清理後是卡"}, {"00-INDEX", "索引"}};
  const std::string card = Concept(c, {"- [[乙]] >> 相關 >> [[甲]]"});
  EXPECT_EQ(Between(card, "## 關聯\n", "### 出處"),
            "### 內文知識關係\n"
            "- 主 >> 謂→語 >> 賓\n"
            "- 多 行 >> 謂 >> 賓\n"
            "### 卡片關係\n"
            "- [[甲]] >> 出自 >> [[文件卡]]\n"
            "- [[甲]] >> 相關 >> [[乙]]\n"
            "- [[甲]] >> 上游 → 下游 >> [[乙]]\n"
            "- [[甲]] >> 屬於 >> [[文件卡]]\n"
            "- [[甲]] >> 清理後是卡 >> [[a／b]]\n"
            "- [[甲]] >> 索引 >> [[00-INDEX]]\n"
            "- [[乙]] >> 相關 >> [[甲]]\n");
  EXPECT_TRUE(card.ends_with("### 出處\n- `../a.md` >> 提及 >> 甲\n")) << card;
}

// Tags are cleaned and the gloss is flattened to one line with arrows. The front matter is
// followed by the title, the link back to the document card and then the summary heading.
TEST(ConceptCard, FrontMatterUsesCleanTagsAndGivenDates) {
  WikiConcept c;
  c.tags = {"#x", "y z"};
  c.gloss = "一\n二 >> 三";
  EXPECT_TRUE(Concept(c).starts_with("---\ntags: [x, y-z]\ngloss: 一 二 → 三\n"
                                     "created: 2024-01-01\nupdated: 2024-01-09\n---\n"
                                     "# 甲\n\n← [[文件卡]]\n\n## 摘要\n"))
      << Concept(c);
}

}  // namespace
}  // namespace dovrel::collector
