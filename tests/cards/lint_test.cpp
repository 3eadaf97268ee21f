#include "collector/cards/lint.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "base/utf8.h"
#include "support/support.h"

namespace dovrel::collector {
namespace {

// Every finding as "hard H1: …" / "soft H3: …", hard ones first, each list in order.
std::vector<std::string> All(const LintResult& r) {
  std::vector<std::string> out;
  for (const auto& f : r.Hard) out.push_back("hard " + f.Code + ": " + f.Message);
  for (const auto& f : r.Soft) out.push_back("soft " + f.Code + ": " + f.Message);
  return out;
}

std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

const std::string kEntities = "- **甲**：第一個\n- **乙**：第二個\n- **丙**：第三個\n";
const std::string kTriples = "- 甲 >> 包含 >> 乙\n- 乙 >> 依賴 >> 丙\n- 丙 >> 屬於 >> 甲\n";
const std::string kPoints = "- 第一點\n- 第二點\n- 第三點\n";

std::string Legacy(const std::string& def = "一個簡短的定義。\n",
                   const std::string& points = kPoints,
                   const std::string& entities = kEntities,
                   const std::string& relations = kTriples) {
  return "# 標題\n\n## 一句話定義\n" + def + "\n## 要點\n" + points + "\n## 關鍵實體\n" +
         entities + "\n## 關聯\n" + relations;
}

std::string Wiki(const std::string& gloss = "gloss: 一個簡短的說明\n",
                 const std::string& points = "- 第一點\n",
                 const std::string& relations = "- 甲 >> 屬於 >> 乙\n") {
  return "---\ntitle: 標題\n" + gloss + "tags: [a]\n---\n# 標題\n\n## 摘要\n摘要文字。\n\n## 重點\n" +
         points + "\n## 實體\n- **甲**\n\n## 關聯\n" + relations;
}

const std::string kLegacyMissingAll =
    "hard H1: 缺段名：一句話定義、要點、關鍵實體、關聯（四段須齊：一句話定義→要點→關鍵實體→關聯）";
// A wiki card read as a legacy one: only "關聯" is shared, and its one triple is too few.
const std::vector<std::string> kWikiReadAsLegacy = {
    "hard H1: 缺段名：一句話定義、要點、關鍵實體（四段須齊：一句話定義→要點→關鍵實體→關聯）",
    "soft H4: 關聯 1 條合法三元組（應 3–8 條）"};

TEST(LintCard, WellFormedCardsHaveNoFindings) {
  EXPECT_EQ(All(LintCard(Legacy(), "")), std::vector<std::string>{});
  EXPECT_EQ(All(LintCard(Wiki(), "")), std::vector<std::string>{});
}

// Card-name migration moves only a file that is one of our single cards line for line; cleanup
// later deletes what it moved, so a page carrying anything our writer never wrote is the
// user's, while what an editor adds to our own card (a byte order mark, blank lines, CR LF
// line ends) does not make it the user's.
TEST(SingleCardLayout, OursOnlyLineForLine) {
  struct Case {
    const char* name;
    std::string text;
    bool ours;
  };
  auto with = [](std::string text, std::string_view after, std::string_view insert) {
    return text.insert(text.find(after) + after.size(), insert);
  };
  std::string crlf;
  for (char ch : Legacy()) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  const std::string bom = "\xEF\xBB\xBF";
  const Case cases[] = {
      {"a single card of ours", Legacy(), true},
      {"no blank lines at all",
       "# 標題\n## 一句話定義\n定義\n## 要點\n- 一\n## 關鍵實體\n- **甲**\n## 關聯\n- 甲 >> 是 >> 乙\n", true},
      {"list sections the model left empty", Legacy("定義。\n", "", "", ""), true},
      {"lines ended by CR LF", crlf, true},
      {"heading and bullet marks with wider white space",
       "#  標題\n##   一句話定義  \n定義\n##\t要點\n-   一\n## 關鍵實體\n-\t**甲**\n## 關聯 \n- 甲>>是>>乙\n", true},
      // An editor's marks before the title.
      {"a byte order mark", bom + Legacy(), true},
      {"a blank first line", "\n" + Legacy(), true},
      {"lines of white space before the title", " \n\t\n\n" + Legacy(), true},
      {"a byte order mark and a blank line", bom + "\n" + Legacy(), true},

      // Anything our writer never wrote.
      {"a user's page", "# 我自己寫的卡\n重要筆記\n", false},
      {"a wiki card", Wiki(), false},
      {"a front matter", "---\ntags: [筆記]\n---\n" + Legacy(), false},
      {"an introduction under the title", with(Legacy(), "# 標題\n", "這頁是我的讀書筆記。\n"), false},
      {"a subsection of the user's", with(Legacy(), "## 關鍵實體\n", "### 人物\n"), false},
      {"a heading of another level", Legacy() + "\n#### 附註\n", false},
      {"a second title", Legacy() + "\n# 另一頁\n", false},
      {"a fifth section", Legacy() + "\n## 我的補充\n心得\n", false},
      {"a section twice", Legacy() + "\n## 要點\n- 第四點\n", false},
      {"a section missing", "# 標題\n\n## 一句話定義\n定義\n\n## 要點\n- 一\n\n## 關聯\n", false},
      {"sections out of order",
       "# 標題\n\n## 要點\n- 一\n\n## 一句話定義\n定義\n\n## 關鍵實體\n\n## 關聯\n", false},
      {"a title without text", "#  \n" + Legacy().substr(Legacy().find('\n')), false},
      {"a definition left empty", Legacy(""), false},
      {"a second line of definition", Legacy("一個簡短的定義。\n我的補充說明。\n"), false},
      {"a prose line among the key points", Legacy("定義。\n", kPoints + "我覺得第二點最重要。\n"), false},
      {"an indented bullet", Legacy("定義。\n", kPoints + "  - 我的子項\n"), false},
      {"a numbered list", Legacy("定義。\n", "1. 第一點\n2. 第二點\n"), false},
      {"an entity without a bold name", Legacy("定義。\n", kPoints, kEntities + "- 丁：我加的\n"), false},
      {"a note under the entities", Legacy("定義。\n", kPoints, kEntities + "以上是我查到的。\n"), false},
      {"a relation that is no triple", Legacy("定義。\n", kPoints, kEntities, kTriples + "- 甲和乙有關\n"), false},
      {"a closing note after the relations", Legacy() + "\n心得：值得再讀。\n", false},
      {"not UTF-8", Legacy("\xff\xfe\n"), false},
      {"empty", "", false},
      {"a byte order mark alone", bom, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(carriesSingleCardLayout(c.text), c.ours);
    // One definition: what migration takes for ours, the lint finds in our shape.
    if (!c.ours) continue;
    const LintResult r = LintCard(c.text, "");
    EXPECT_EQ(r.Hard.size(), 0u) << ::testing::PrintToString(All(r));
    for (const std::string& f : All(r)) {
      EXPECT_EQ(f.find("散文行"), std::string::npos) << f;
      EXPECT_EQ(f.find("不合三元組形"), std::string::npos) << f;
    }
  }
}

TEST(LintCard, ShapeFollowsFrontMatterAndGlossLine) {
  std::string noGloss = Wiki("summary: 沒有 gloss 行\n");
  EXPECT_EQ(All(LintCard(noGloss, "")), kWikiReadAsLegacy);
  EXPECT_EQ(All(LintCard("---\n# 標題\n正文\n", "")), std::vector<std::string>{kLegacyMissingAll});
  // "gloss:" must start a line; in the middle of one it does not count.
  EXPECT_EQ(All(LintCard(Wiki("note: gloss: 不算\n"), "")),
            kWikiReadAsLegacy);
  // The first four bytes must be "---\n".
  std::string leadingBlank = "\n" + Wiki();
  EXPECT_EQ(All(LintCard(leadingBlank, "")), kWikiReadAsLegacy);
  std::string crlf = Wiki();
  crlf.replace(0, 4, "---\r\n");
  EXPECT_EQ(All(LintCard(crlf, "")), kWikiReadAsLegacy);
}

TEST(LintCard, SectionPresenceAndOrder) {
  struct Case {
    std::string name;
    std::string card;
    std::vector<std::string> want;
  };
  const std::string orderMsg = "hard H1: 段名順序錯（須依序：一句話定義→要點→關鍵實體→關聯）";
  const Case cases[] = {
      {"one missing",
       "## 一句話定義\n定義。\n## 要點\n" + kPoints + "## 關聯\n" + kTriples,
       {"hard H1: 缺段名：關鍵實體（四段須齊：一句話定義→要點→關鍵實體→關聯）"}},
      {"relations before key points",
       "## 一句話定義\n定義。\n## 關聯\n" + kTriples + "## 要點\n" + kPoints + "## 關鍵實體\n" +
           kEntities,
       {orderMsg}},
      {"missing wins over order",
       "## 關聯\n" + kTriples + "## 要點\n" + kPoints + "## 一句話定義\n定義。\n",
       {"hard H1: 缺段名：關鍵實體（四段須齊：一句話定義→要點→關鍵實體→關聯）"}},
      {"only the first of two same-named sections counts",
       Legacy() + "\n## 要點\n散文一行\n", {}},
      {"a later duplicate does not repair the order",
       "## 一句話定義\n定義。\n## 關聯\n" + kTriples + "## 要點\n" + kPoints + "## 關鍵實體\n" +
           kEntities + "## 關聯\n" + kTriples,
       {orderMsg}},
      {"a level-three heading stays inside its section",
       Legacy("一個簡短的定義。\n", "- 第一點\n### 小節\n- 第二點\n- 第三點\n"),
       {"soft H3: 要點段夾了非列點的散文行（要點應為 - 開頭的 bullet）"}},
      {"heading names are trimmed; names must match exactly",
       "##   一句話定義   \n定義。\n##\t要點\n" + kPoints + "## 關鍵實體\n" + kEntities +
           "## 關聯 \n" + kTriples,
       {}},
      {"heading needs white space after ##",
       "##一句話定義\n定義。\n## 要點\n" + kPoints + "## 關鍵實體\n" + kEntities + "## 關聯\n" +
           kTriples,
       {"hard H1: 缺段名：一句話定義（四段須齊：一句話定義→要點→關鍵實體→關聯）"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(All(LintCard(c.card, "")), c.want) << c.name;
  }

  // The wiki texts.
  std::string wikiMissing = Wiki();
  wikiMissing.replace(wikiMissing.find("## 實體"), 9, "## 實體們");
  EXPECT_EQ(All(LintCard(wikiMissing, "")),
            std::vector<std::string>{"hard H1: 缺段名：實體（四段須齊：摘要→重點→實體→關聯）"});
  const std::string wikiOrder =
      "---\ngloss: 說明\n---\n## 重點\n- 一點\n## 摘要\n文字\n## 實體\n- **甲**\n## 關聯\n";
  EXPECT_EQ(All(LintCard(wikiOrder, "")),
            std::vector<std::string>{"hard H1: 段名順序錯（須依序：摘要→重點→實體→關聯）"});
}

TEST(LintCard, LegacyDefinition) {
  struct Case {
    std::string def;
    std::vector<std::string> want;
  };
  const std::string a80 = Repeat("定", 80);
  const Case cases[] = {
      {"\n   \n", {"hard H2: 一句話定義段是空的"}},
      {"第一行。\n\n第二行。\n", {"hard H2: 一句話定義有 2 行（須恰一行；多行＝那是摘要不是定義）"}},
      // Too many lines wins over length.
      {a80 + "定\n另一行\n", {"hard H2: 一句話定義有 2 行（須恰一行；多行＝那是摘要不是定義）"}},
      {a80 + "\n", {}},
      {"  " + a80 + "\u3000\n", {}},  // length is taken after trimming
      {a80 + "定\n", {"soft H2: 一句話定義 81 全形字（建議 ≤80，過長像小作文）"}},
      // Each invalid byte is one character.
      {Repeat("定", 79) + "\xff\xfe\n", {"soft H2: 一句話定義 81 全形字（建議 ≤80，過長像小作文）"}},
      {Repeat("定", 78) + "\xff\xfe\n", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(All(LintCard(Legacy(c.def), "")), c.want) << utf8::Quote(c.def);
  }
}

TEST(LintCard, WikiGloss) {
  struct Case {
    std::string name;
    std::string card;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"value on the next line", Wiki("gloss:\n"), {}},  // takes "tags: [a]" as its value
      {"blank value", Wiki("gloss:   \n"), {}},
      {"only white space to the end",
       "---\ntitle: t\ngloss: \n  \n\t\n",
       {"hard H1: 缺段名：摘要、重點、實體、關聯（四段須齊：摘要→重點→實體→關聯）",
        "hard H2: frontmatter 的 gloss 是空的"}},
      {"81 characters", Wiki("gloss: " + Repeat("詞", 81) + "\n"),
       {"soft H2: gloss 81 全形字（建議 ≤80，過長像小作文）"}},
      {"80 characters", Wiki("gloss: " + Repeat("詞", 80) + "  \n"), {}},
      {"first gloss line wins", Wiki("gloss: 短\ngloss: " + Repeat("詞", 90) + "\n"), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(All(LintCard(c.card, "")), c.want) << c.name;
  }
}

TEST(LintCard, LegacyKeyPoints) {
  const std::string prose = "soft H3: 要點段夾了非列點的散文行（要點應為 - 開頭的 bullet）";
  auto count = [](int n) {
    return "soft H3: 要點 " + std::to_string(n) +
           " 條（應 3–12 條；太少該併回定義、太多是沒消化的地毯複製）";
  };
  struct Case {
    std::string points;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"- 一\n- 二\n這是散文。\n", {prose, count(2)}},
      {"- 一\n- 二\n  - 縮排的列點\n", {prose, count(2)}},
      {"- 一\n- 二\n* 星號列點\n", {prose, count(2)}},
      {"- 一\n\n- 二\n\n- 三\n", {}},
      {Repeat("- 點\n", 12), {}},
      {Repeat("- 點\n", 13), {count(13)}},
      {"", {count(0)}},
      {"-\n- 一\n- 二\n- 三\n", {prose}},  // a dash alone is no bullet
  };
  for (const auto& c : cases) {
    EXPECT_EQ(All(LintCard(Legacy("定義。\n", c.points), "")), c.want) << c.points;
  }
}

TEST(LintCard, WikiKeyPointsCountOnlyBullets) {
  auto count = [](int n) { return "soft H3: 重點 " + std::to_string(n) + " 條（應 1–12 條）"; };
  struct Case {
    std::string points;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"只有散文。\n", {count(0)}},
      {"散文。\n- 一點\n", {}},
      {Repeat("- 點\n", 12), {}},
      {Repeat("- 點\n", 13), {count(13)}},
      {"  - 縮排\n", {count(0)}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(All(LintCard(Wiki("gloss: 說明\n", c.points), "")), c.want) << c.points;
  }
}

TEST(LintCard, LegacyRelations) {
  auto shape = [](const std::string& line) {
    return "soft H4: 關聯行不合三元組形（須「- 主詞 >> 謂詞 >> 受詞」）：" + line;
  };
  auto endpoint = [](const std::string& e) {
    return "soft H4: 關聯端點「" + e + "」不在關鍵實體清單（會長出無 gloss 的孤兒節點）";
  };
  auto count = [](int n) {
    return "soft H4: 關聯 " + std::to_string(n) + " 條合法三元組（應 3–8 條）";
  };
  const std::string fifty = "- " + Repeat("長", 48);
  struct Case {
    std::string name;
    std::string entities;
    std::string relations;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"both endpoints unknown, subject first", kEntities,
       kTriples + "- 丁 >> 認識 >> 戊\n", {endpoint("丁"), endpoint("戊")}},
      {"no bold names: no endpoint rule", "- 甲\n- 乙\n",
       "- 丁 >> 認識 >> 戊\n不是三元組\n",
       {shape("不是三元組"), count(1)}},
      {"four parts is one triple whose object holds the rest", kEntities,
       "- 甲 >> 包含 >> 乙 >> 丙\n- 乙 >> 依賴 >> 丙\n- 丙 >> 屬於 >> 甲\n",
       {endpoint("乙 >> 丙")}},
      {"a long line is quoted by its first 40 characters", kEntities,
       kTriples + fifty + "\n", {shape("- " + Repeat("長", 38) + "…")}},
      {"a 40-character line is quoted whole", kEntities,
       kTriples + "- " + Repeat("長", 38) + "\n", {shape("- " + Repeat("長", 38))}},
      {"indented triple is no triple", kEntities, kTriples + "  - 甲 >> 是 >> 乙\n",
       {shape("- 甲 >> 是 >> 乙")}},
      {"entity names trimmed, first bold per line", "- ** 甲 ** 與 **乙**\n- **乙**\n- **丙**\n",
       kTriples, {}},
      {"eight triples", kEntities, Repeat("- 甲 >> 是 >> 乙\n", 8), {}},
      {"nine triples", kEntities, Repeat("- 甲 >> 是 >> 乙\n", 9), {count(9)}},
      {"two triples", kEntities, "- 甲 >> 是 >> 乙\n\n- 乙 >> 是 >> 丙\n", {count(2)}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(All(LintCard(Legacy("定義。\n", kPoints, c.entities, c.relations), "")), c.want)
        << c.name;
  }
}

TEST(LintCard, WikiRelationSeparators) {
  const std::string msg = "soft H4: 三元組不是三項（述詞裡夾了分隔符）：";
  struct Case {
    std::string relations;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"- 甲 >> 包含 >> 乙 >> 丙\n", {msg + "- 甲 >> 包含 >> 乙 >> 丙"}},
      {"### 內文知識關係\n  - 甲 >> 包含 >> 乙 >> 丙\n", {msg + "- 甲 >> 包含 >> 乙 >> 丙"}},
      {"- 甲 >> 包含 >> 乙\n- 不是三元組\n", {}},  // no shape or count rule here
      {"甲 >> 包含 >> 乙 >> 丙\n", {}},           // not a "- " line
      {"- 甲>>包含>>乙>>丙\n", {}},               // the separator is " >> "
  };
  for (const auto& c : cases) {
    EXPECT_EQ(All(LintCard(Wiki("gloss: 說明\n", "- 一點\n", c.relations), "")), c.want)
        << c.relations;
  }
}

// ---- secrets ----

struct SecretCase {
  std::vector<std::string> labels;
  std::string line;
};

std::vector<SecretCase> LoadSecretCases() {
  const std::string text =
      testing::ReadFile(std::string(DOVREL_SOURCE_DIR) + "/tests/fixtures/secrets/cases.txt");
  std::vector<SecretCase> cases;
  std::istringstream in(text);
  std::string row;
  while (std::getline(in, row)) {
    if (row.empty() || row[0] == '#') continue;
    const size_t tab = row.find('\t');
    if (tab == std::string::npos) {
      ADD_FAILURE() << "fixture row without a tab: " << row;
      continue;
    }
    SecretCase c;
    c.line = row.substr(tab + 1);
    const std::string want = row.substr(0, tab);
    if (want != "-") {
      std::istringstream nums(want);
      std::string n;
      while (std::getline(nums, n, ',')) {
        c.labels.emplace_back(secretPatterns.at(std::stoul(n) - 1).label);
      }
    }
    cases.push_back(std::move(c));
  }
  return cases;
}

TEST(ScanSecrets, SharedFixture) {
  const auto cases = LoadSecretCases();
  ASSERT_GT(cases.size(), 20u);
  std::vector<int> hits(secretPatterns.size(), 0);
  for (const auto& c : cases) {
    EXPECT_EQ(scanSecrets(c.line), c.labels) << c.line;
    for (size_t i = 0; i < secretPatterns.size(); ++i) {
      for (const auto& l : c.labels) hits[i] += l == secretPatterns[i].label;
    }
  }
  // The fixture must exercise every pattern, so the hook and the lint cannot drift apart
  // on one of them unnoticed.
  for (size_t i = 0; i < hits.size(); ++i) EXPECT_GT(hits[i], 0) << secretPatterns[i].label;
}

TEST(ScanSecrets, PatternsCompile) {
  for (const auto& p : secretPatterns) {
    RE2 re(re2::StringPiece(p.pattern.data(), p.pattern.size()), RE2::Quiet);
    EXPECT_TRUE(re.ok()) << p.label << ": " << re.error();
  }
}

TEST(ScanSecrets, EachLabelOnceInOrderFirstFound) {
  const std::string card =
      "AKIAIOSFODNN7EXAMPLE\n"
      "password: hunter2secret\n"
      "AKIAIOSFODNN7EXAMPL2\n"
      "token=AKIAIOSFODNN7EXAMPL3\n"
      "身分證 A123456789 wiki-secret-ok\n"
      "postgres://u:p@h/db\n";
  EXPECT_EQ(scanSecrets(card),
            (std::vector<std::string>{"服務金鑰特徵", "密碼/密鑰賦值", "連線字串內嵌帳密"}));
}

TEST(LintCard, SecretsAreHardInBothShapes) {
  const std::string want =
      "hard H5: 疑似機敏值：私鑰 PEM 區塊、JWT token（依規約該段應改寫成描述，不得照抄）";
  const std::string lines =
      "-----BEGIN EC PRIVATE KEY-----\n"
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N\n"
      "-----BEGIN PRIVATE KEY-----\n";
  // Lines before the first section: no other rule looks at them.
  auto withLines = [](std::string card, const std::string& extra) {
    const size_t at = card.find("# 標題\n") + std::string("# 標題\n").size();
    return card.insert(at, extra);
  };
  EXPECT_EQ(All(LintCard(withLines(Legacy(), lines), "")), std::vector<std::string>{want});
  EXPECT_EQ(All(LintCard(withLines(Wiki(), lines), "")), std::vector<std::string>{want});
  // Opting a line out exempts that line only.
  const std::string optOut = "-----BEGIN EC PRIVATE KEY----- wiki-secret-ok\n";
  EXPECT_EQ(All(LintCard(withLines(Legacy(), optOut), "")), std::vector<std::string>{});
  EXPECT_EQ(All(LintCard(withLines(Legacy(), optOut + lines), "")),
            std::vector<std::string>{want});
}

TEST(ScanSecrets, InvalidBytesReadAsReplacement) {
  // An invalid byte is a non-digit, so the card number still stands alone.
  EXPECT_EQ(scanSecrets("\xff" "4111111111111111\xfe"),
            std::vector<std::string>{"疑似信用卡號"});
  EXPECT_EQ(scanSecrets("\xff" "A123456789"), std::vector<std::string>{"台灣身分證字號"});
}

// ---- copy and overlap ----

TEST(LintCard, CopyCeiling) {
  // Source of 100 characters: ceiling 60. Body of the card below is 61 characters: the
  // heading lines are not counted, the front matter and the text are.
  const std::string source = Repeat("源", 100);
  const std::string card = "# 標題\n" + Repeat("卡", 61) + "\n## 節\n";
  const LintResult r = LintCard(card, source);
  ASSERT_FALSE(r.Soft.empty());
  EXPECT_EQ(r.Soft[0].Code, "H6");
  EXPECT_EQ(r.Soft[0].Message, "卡片 61 全形字，超過上限 60（min(4000, 原稿×60%)）＝疑似整段照抄");

  // Body of 60 characters stays under; its own grams do not occur in the source.
  const LintResult under = LintCard("# 標題\n" + Repeat("卡", 60) + "\n", source);
  for (const auto& f : under.Soft) EXPECT_NE(f.Code, "H6") << f.Message;

  // The ceiling never passes 4000, however long the source.
  const LintResult big = LintCard(Repeat("卡", 4001), Repeat("x", 100000));
  ASSERT_FALSE(big.Soft.empty());
  EXPECT_EQ(big.Soft[0].Message,
            "卡片 4001 全形字，超過上限 4000（min(4000, 原稿×60%)）＝疑似整段照抄");

  // Invalid source bytes count one character each: 10 bytes give a ceiling of 6.
  const LintResult bytes = LintCard("abcdefg", std::string(10, '\xff'));
  ASSERT_FALSE(bytes.Soft.empty());
  EXPECT_EQ(bytes.Soft[0].Message,
            "卡片 7 全形字，超過上限 6（min(4000, 原稿×60%)）＝疑似整段照抄");
}

TEST(LintCard, EmptySourceSkipsSimilarityAndGrounding) {
  const std::string card = Repeat("卡", 100) + " Zeta 42\n";
  for (const auto& f : LintCard(card, "").Soft) {
    EXPECT_NE(f.Code, "H6");
    EXPECT_NE(f.Code, "H7");
    EXPECT_NE(f.Code, "H8");
  }
}

// H6 findings only, from a card whose body is `body` (no headings) against source.
std::vector<std::string> Overlap(const std::string& body, const std::string& source) {
  std::vector<std::string> out;
  for (const auto& f : LintCard(body, source).Soft) {
    if (f.Code == "H6") out.push_back(f.Message);
  }
  return out;
}

std::string OverlapMsg(int p) {
  return "卡片與原稿 8-gram 重疊率 " + std::to_string(p) +
         "%（上限 40%）＝地毯複製，違 D16 精耕非 RAG";
}

TEST(LintCard, Overlap) {
  // A body of 12 distinct characters and its line feed: "ABCDEFGHIJKL\n" has 6 grams.
  const std::string body = "ABCDEFGHIJKL";
  const std::string pad = Repeat("-", 100);  // keeps the ceiling above the body
  struct Case {
    std::string name;
    std::string source;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"all grams shared", pad + "ABCDEFGHIJKL\n" + pad, {OverlapMsg(100)}},
      // Grams ABCDEFGH, BCDEFGHI, CDEFGHIJ: 3 of 6 = 50%.
      {"half", pad + "ABCDEFGHIJ" + pad, {OverlapMsg(50)}},
      // Two of five would be 40%; here 2 of 6 = 33%: none.
      {"a third", pad + "ABCDEFGHI" + pad, {}},
      {"nothing shared", pad + "abcdefghijkl" + pad, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Overlap(body, c.source), c.want) << c.name;

  // Exactly 40%: "ABCDEFGHIJK\n" has 5 grams; the source shares 2.
  EXPECT_EQ(Overlap("ABCDEFGHIJK", pad + "ABCDEFGHI" + pad),
            std::vector<std::string>{OverlapMsg(40)});
  // A card that ends in a line feed gains an empty last line, so its body "ABCDEFGHI\n\n"
  // has 4 grams, the last of which the source lacks.
  EXPECT_EQ(Overlap("ABCDEFGHI\n", pad + "ABCDEFGHI\n" + pad),
            std::vector<std::string>{OverlapMsg(75)});
  // Fewer than 8 characters: no grams, no finding.
  EXPECT_EQ(Overlap("ABCDEF", pad + "ABCDEF\n" + pad), std::vector<std::string>{});
  // Grams of white space only are left out: of "          ABC\n" four grams remain, all in
  // a source that never holds eight blanks in a row.
  EXPECT_EQ(Overlap("          ABC", pad + "       ABC\n" + pad),
            std::vector<std::string>{OverlapMsg(100)});
  // Repeated grams count once: "AAAAAAAAA\n" has two distinct grams, one shared.
  EXPECT_EQ(Overlap("AAAAAAAAA", pad + "AAAAAAAA" + pad),
            std::vector<std::string>{OverlapMsg(50)});
}

TEST(LintCard, OverlapSpellsInvalidBytesAsReplacement) {
  const std::string pad = Repeat("-", 100);
  const std::string body = "AB\xff" "CDEFGHI";  // 10 characters and a line feed: 4 grams
  // The same invalid byte, a different invalid byte and a real U+FFFD all read the same.
  for (const std::string mark : {"\xff", "\xc0", "\xEF\xBF\xBD"}) {
    EXPECT_EQ(Overlap(body, pad + "AB" + mark + "CDEFGHI\n" + pad),
              std::vector<std::string>{OverlapMsg(100)})
        << utf8::Quote(mark);
  }
  // Two invalid bytes are two characters.
  EXPECT_EQ(Overlap(body, pad + "AB\xff\xff" "CDEFGHI\n" + pad),
            std::vector<std::string>{OverlapMsg(50)});
}

// Peak resident memory growth in KiB while fn runs, measured in a child process so the
// rest of the test run does not mask it.
template <class Fn>
long PeakGrowthKiB(Fn fn) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    fn();
    getrusage(RUSAGE_SELF, &after);
    const long growth = after.ru_maxrss - before.ru_maxrss;
    (void)!write(fds[1], &growth, sizeof growth);
    _exit(0);
  }
  close(fds[1]);
  long growth = -1;
  if (read(fds[0], &growth, sizeof growth) != sizeof growth) growth = -1;
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return growth;
}

TEST(LintCard, LargeSourceKeepsMemoryBoundedByTheCard) {
  // 6 MiB of varied words: nearly every 8-gram distinct, so a set of the document's grams
  // would take hundreds of MiB. The card's text sits at the very end of the source.
  std::mt19937 rng(7);
  const char* words[] = {"alpha", "beta", "gamma", "delta", "omega", "river", "stone", "cloud",
                         "light", "north", "south", "ember", "quartz", "maple", "cedar", "pine"};
  std::string source;
  source.reserve(6u << 20);
  size_t col = 0;
  while (source.size() < (6u << 20)) {
    const char* w = words[rng() % 16];
    source += w;
    source += std::to_string(rng() % 1000);
    col += 8;
    source += col > 70 ? '\n' : ' ';
    if (col > 70) col = 0;
  }
  const std::string cardText = "Xylophone kappa9 rests under the quiet harbour lights tonight.";
  source += "\n" + cardText + "\n";
  const std::string card = "# 標題\n" + cardText + "\n";

  LintResult r;
  const long growth = PeakGrowthKiB([&] { r = LintCard(card, source); });
  ASSERT_GE(growth, 0);
  EXPECT_LT(growth, 48 * 1024) << "KiB";

  r = LintCard(card, source);
  // The body is the text, a line feed, the empty last line and its line feed: 57 grams, of
  // which all but the one that reaches the second line feed are shared. Every anchor is
  // found at the end of the document.
  EXPECT_EQ(r.SoftMessages(), std::vector<std::string>{"H6: " + OverlapMsg(98)});
}

// ---- results ----

TEST(LintResult, BlocksAndMessages) {
  LintResult none;
  LintResult soft;
  soft.Soft.push_back({"H3", "要點 2 條"});
  LintResult hard;
  hard.Hard.push_back({"H1", "缺段名"});
  struct Case {
    const LintResult* r;
    bool strict;
    bool blocks;
  };
  const Case cases[] = {
      {&none, false, false}, {&none, true, false}, {&soft, false, false},
      {&soft, true, true},   {&hard, false, true}, {&hard, true, true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.r->Blocks(c.strict), c.blocks);

  LintResult both = hard;
  both.Soft = {{"H3", "甲"}, {"H6", "乙"}};
  EXPECT_EQ(both.HardMessages(), std::vector<std::string>{"H1: 缺段名"});
  EXPECT_EQ(both.SoftMessages(), (std::vector<std::string>{"H3: 甲", "H6: 乙"}));
  EXPECT_EQ(json::Compact(ToJson(both)),
            R"({"hard":[{"code":"H1","message":"缺段名"}],"soft":[{"code":"H3","message":"甲"},{"code":"H6","message":"乙"}]})");
  EXPECT_EQ(json::Compact(ToJson(soft)), R"({"soft":[{"code":"H3","message":"要點 2 條"}]})");
  EXPECT_EQ(json::Compact(ToJson(none)), "{}");
}

TEST(LintCard, NeverFailsOnOddInput) {
  const std::string odd[] = {"", "\n", "---\n", "---\ngloss:", std::string("\0\xff\xfe\n##", 6),
                             "## \n## \n", "\xff\xff\xff"};
  for (const auto& card : odd) {
    for (const auto& source : odd) {
      const LintResult r = LintCard(card, source);
      for (const auto& f : r.Hard) EXPECT_TRUE(utf8::Valid(f.Message));
      for (const auto& f : r.Soft) EXPECT_TRUE(utf8::Valid(f.Message));
    }
  }
}

}  // namespace
}  // namespace dovrel::collector
