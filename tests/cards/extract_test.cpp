/*
 * Checks parseWikiExtract, which locates a JSON object in model output and decodes it into a
 * DocExtract with concepts, entities, facts and relations. It also checks prepareExtraction, which
 * reads a document under the watched root. MustParse and MustFail record a gtest failure on the
 * wrong outcome yet still return a usable value, so the checks after them keep running. Cases
 * cover finding the object, quoted error text, key case, duplicate keys, nulls, type errors,
 * broken UTF-8 and surrogates, deep nesting, and links along the path.
 */
#include "collector/cards/extract.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "base/utf8.h"
#include "support/support.h"

namespace dovrel::collector {
namespace {

// A failed parse yields a default DocExtract, so the field checks that follow see empty values.
DocExtract MustParse(const std::string& text) {
  auto r = parseWikiExtractJSON(text);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
  return r.value_or(DocExtract{});
}

// Returns an empty string when parsing unexpectedly succeeded.
std::string MustFail(const std::string& text) {
  auto r = parseWikiExtractJSON(text);
  EXPECT_FALSE(r.has_value()) << "parsed: " << text;
  return r ? std::string() : r.error().text();
}

// The span from the first { to the last } is decoded, so surrounding prose and a code fence do not
// matter.
TEST(ParseWikiExtract, FindsTheObjectInsideProse) {
  const DocExtract ex = MustParse(
      "Sure! Here it is:\n```json\n{\"gloss\": \"定義\", \"tags\": [\"a\"]}\n```\nHope it helps.");
  EXPECT_EQ(ex.gloss, "定義");
  EXPECT_EQ(ex.tags, std::vector<std::string>{"a"});
}

// When no { comes before a later }, the raw text is quoted, cut to 120 code points; 150 characters
// give the first 120.
TEST(ParseWikiExtract, NoObjectQuotesTheFirst120CodePoints) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  std::string chinese;
  for (int i = 0; i < 150; ++i) chinese += "字";
  std::string first120;
  for (int i = 0; i < 120; ++i) first120 += "字";
  const Case cases[] = {
      {"", ""},
      {"模型沒有給出物件", "模型沒有給出物件"},
      {"only a closing } then an opening {", "only a closing } then an opening {"},
      {chinese, first120},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MustFail(c.text), "模型輸出裡找不到 JSON 物件：" + c.quoted) << c.text;
  }
}

TEST(ParseWikiExtract, UndecodableObjectNamesCauseAndCutText) {
  struct Case {
    std::string text;
    std::string cut;  // what the message quotes after the cause
  };
  const Case cases[] = {
      // Two objects: the span from the first "{" to the last "}" is not one value.
      {"a {\"gloss\":\"x\"} and {\"gloss\":\"y\"} b", "{\"gloss\":\"x\"} and {\"gloss\":\"y\"}"},
      {"{\"gloss\": \"unterminated}", "{\"gloss\": \"unterminated}"},
      {"{gloss: 'x'}", "{gloss: 'x'}"},
  };
  for (const auto& c : cases) {
    const std::string err = MustFail(c.text);
    EXPECT_TRUE(err.starts_with("萃取 JSON 解析失敗：")) << err;
    EXPECT_TRUE(err.ends_with("（" + c.cut + "）")) << err;
  }

  // The text is about 223 code points long. The number given for gloss fails the parse, and the
  // quote is cut to the first 120 code points.
  std::string big = "{\"gloss\": 1, \"pad\": \"";
  for (int i = 0; i < 200; ++i) big += "長";
  big += "\"}";
  const std::string err = MustFail(big);
  EXPECT_TRUE(err.ends_with("（" + std::string(utf8::Cut(big, 120)) + "）")) << err;
}

// Keys match without regard to case at every level. Unknown keys such as extra, score and weight
// are skipped whatever their values.
TEST(ParseWikiExtract, KeysMatchRegardlessOfCaseAndUnknownKeysAreIgnored) {
  const DocExtract ex = MustParse(R"({
    "GLOSS": "g", "Tags": ["t"], "sUmmary": "s", "Points": ["p"], "No_Concept": true,
    "REASON": "r", "extra": {"deep": [1, {"x": null}]},
    "Entities": [{"NAME": "n", "Type": "人物", "DESC": "d", "score": 3}],
    "Concepts": [{
      "Name": "c", "Gloss": "cg", "TAGS": ["ct"], "Summary": "cs", "POINTS": ["cp"],
      "ENTITIES": [{"name": "e"}], "Facts": [["a", "b", "c"]],
      "Relations": [{"TO": "d", "Pred": "p", "weight": 1.5}]
    }]})");
  EXPECT_EQ(ex.gloss, "g");
  EXPECT_EQ(ex.tags, std::vector<std::string>{"t"});
  EXPECT_EQ(ex.summary, "s");
  EXPECT_EQ(ex.points, std::vector<std::string>{"p"});
  EXPECT_TRUE(ex.no_concept);
  EXPECT_EQ(ex.reason, "r");
  ASSERT_EQ(ex.entities.size(), 1u);
  EXPECT_EQ(ex.entities[0].name, "n");
  EXPECT_EQ(ex.entities[0].type, "人物");
  EXPECT_EQ(ex.entities[0].desc, "d");
  ASSERT_EQ(ex.concepts.size(), 1u);
  const WikiConcept& c = ex.concepts[0];
  EXPECT_EQ(c.name, "c");
  EXPECT_EQ(c.gloss, "cg");
  EXPECT_EQ(c.tags, std::vector<std::string>{"ct"});
  EXPECT_EQ(c.summary, "cs");
  EXPECT_EQ(c.points, std::vector<std::string>{"cp"});
  ASSERT_EQ(c.entities.size(), 1u);
  EXPECT_EQ(c.entities[0].name, "e");
  ASSERT_EQ(c.facts.size(), 1u);
  EXPECT_EQ(c.facts[0], (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_EQ(c.relations.size(), 1u);
  EXPECT_EQ(c.relations[0].to, "d");
  EXPECT_EQ(c.relations[0].pred, "p");
}

TEST(ParseWikiExtract, LaterDuplicateKeyWinsInDocumentOrder) {
  struct Case {
    std::string json;
    std::string gloss;
    std::vector<std::string> tags;
  };
  const Case cases[] = {
      {R"({"gloss": "a", "gloss": "b"})", "b", {}},
      // Upper case sorts first in a key-ordered map; document order must still decide.
      {R"({"gloss": "a", "Gloss": "b"})", "b", {}},
      {R"({"Gloss": "b", "gloss": "a"})", "a", {}},
      {R"({"gloss": "a", "GLOSS": "b", "gloss": "c"})", "c", {}},
      // Null changes no text but empties a list.
      {R"({"gloss": "a", "Gloss": null})", "a", {}},
      {R"({"tags": ["x"], "TAGS": null})", "", {}},
      {R"({"tags": ["x", "y"], "tags": ["z"]})", "", {"z"}},
  };
  // Values apply in document order, so the last spelling seen decides. A null for a text field
  // keeps the earlier value, while a null for a list clears it.
  for (const auto& c : cases) {
    const DocExtract ex = MustParse(c.json);
    EXPECT_EQ(ex.gloss, c.gloss) << c.json;
    EXPECT_EQ(ex.tags, c.tags) << c.json;
  }
}

// A top-level null gives the field's empty value. A null list element stays as an empty element
// (empty string, entity, concept or fact) rather than being dropped.
TEST(ParseWikiExtract, NullLeavesEmptyValues) {
  const DocExtract ex = MustParse(R"({
    "gloss": null, "tags": null, "no_concept": null, "entities": [null],
    "points": ["a", null], "concepts": [null, {"name": "x", "facts": [null, ["s", null, "o"]],
    "relations": [null]}]})");
  EXPECT_EQ(ex.gloss, "");
  EXPECT_TRUE(ex.tags.empty());
  EXPECT_FALSE(ex.no_concept);
  ASSERT_EQ(ex.entities.size(), 1u);
  EXPECT_EQ(ex.entities[0].name, "");
  EXPECT_EQ(ex.points, (std::vector<std::string>{"a", ""}));
  ASSERT_EQ(ex.concepts.size(), 2u);
  EXPECT_EQ(ex.concepts[0].name, "");
  EXPECT_EQ(ex.concepts[1].name, "x");
  ASSERT_EQ(ex.concepts[1].facts.size(), 2u);
  EXPECT_TRUE(ex.concepts[1].facts[0].empty());
  EXPECT_EQ(ex.concepts[1].facts[1], (std::vector<std::string>{"s", "", "o"}));
  ASSERT_EQ(ex.concepts[1].relations.size(), 1u);
  EXPECT_EQ(ex.concepts[1].relations[0].to, "");
}

// Each case puts a value of the wrong JSON type somewhere, at any depth. The last case shows that
// the whole input is type-checked, even where a later duplicate would replace the bad value.
TEST(ParseWikiExtract, AWrongTypeAnywhereFailsTheWholeReply) {
  const char* cases[] = {
      R"({"tags": "a"})",
      R"({"tags": ["a", 1]})",
      R"({"gloss": 3})",
      R"({"gloss": ["a"]})",
      R"({"no_concept": "true"})",
      R"({"no_concept": 1})",
      R"({"points": {"a": "b"}})",
      R"({"entities": ["Alice"]})",
      R"({"entities": [{"name": 1}]})",
      R"({"concepts": {"name": "x"}})",
      R"({"concepts": [{"name": "x", "facts": ["a", "b", "c"]}]})",
      R"({"concepts": [{"name": "x", "facts": [["a", 2, "c"]]}]})",
      R"({"concepts": [{"name": "x", "relations": {"to": "y"}}]})",
      R"({"concepts": [{"name": "x", "relations": [{"to": false}]}]})",
      R"({"concepts": ["x"]})",
      // A good later value does not excuse an earlier bad one.
      R"({"Tags": "a", "tags": ["b"]})",
  };
  for (const char* json : cases) {
    const std::string err = MustFail(json);
    EXPECT_TRUE(err.starts_with("萃取 JSON 解析失敗：cannot unmarshal ")) << json << " → " << err;
  }
}

// An empty concepts list does not by itself set no_concept.
TEST(ParseWikiExtract, NoConceptReplyHasNoConcepts) {
  const DocExtract a = MustParse(R"({"no_concept": true, "reason": "純會議紀錄"})");
  EXPECT_TRUE(a.no_concept);
  EXPECT_EQ(a.reason, "純會議紀錄");
  EXPECT_TRUE(a.concepts.empty());
  const DocExtract b = MustParse(R"({"gloss": "g", "concepts": []})");
  EXPECT_FALSE(b.no_concept);
  EXPECT_TRUE(b.concepts.empty());
}

TEST(ParseWikiExtract, BrokenTextReadsAsReplacementCharacters) {
  struct Case {
    std::string json;
    std::string gloss;
  };
  const Case cases[] = {
      {"{\"gloss\": \"a\xff" "b\"}", "a\xEF\xBF\xBD" "b"},
      {"{\"gloss\": \"\xe4\xb8\"}", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      // Half a surrogate pair, alone or followed by something else.
      {R"({"gloss": "x\ud83dy"})", "x\xEF\xBF\xBDy"},
      {R"({"gloss": "\ude00"})", "\xEF\xBF\xBD"},
      {R"({"gloss": "\ud83d\u0041"})", "\xEF\xBF\xBD" "A"},
      {R"({"gloss": "\ud83d\ud83d\ude00"})", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      // A whole pair, and escapes that only look like one.
      {R"({"gloss": "\ud83d\ude00"})", "\xF0\x9F\x98\x80"},
      {R"({"gloss": "\\ud83d"})", "\\ud83d"},
      {R"({"gloss": "\"\ud83d\ude00\""})", "\"\xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MustParse(c.json).gloss, c.gloss) << c.json;
  }
}

// 200000 nested arrays must give a parse error, not a crash.
TEST(ParseWikiExtract, HostileNestingFailsWithoutCrashing) {
  const std::string deep =
      "{\"x\": " + std::string(200000, '[') + std::string(200000, ']') + "}";
  EXPECT_TRUE(MustFail(deep).starts_with("萃取 JSON 解析失敗：")) << "";
}

// The document is read from the watched folder down: a link at any element, not only the
// last, is refused, so a folder swapped for a link never sends outside text to the model.
TEST(PrepareExtraction, ReadsThroughNoLinkAtAnyElement) {
  testing::TempDir root, outside;
  testing::WriteFile(outside / "doc.md", "# Outside\nOUTSIDE SECRET\n");
  testing::WriteFile(outside / "sub/doc.md", "# Outside\nOUTSIDE SECRET\n");
  testing::WriteFile(root / "real/doc.md", "# Inside\ntext\n");
  // linked is a link to the outside folder, and last.md is a file link inside a real folder. The
  // error names the first element of the path that is a link.
  ASSERT_EQ(::symlink(outside.path().c_str(), (root / "linked").c_str()), 0);
  ASSERT_EQ(::symlink((outside / "doc.md").c_str(), (root / "real/last.md").c_str()), 0);
  struct Case {
    std::string rel;
    std::string error;  // empty: read
  };
  const std::vector<Case> cases = {
      {"real/doc.md", ""},
      {"linked/doc.md", "讀原稿失敗：open " + root / "linked" + ": is a symbolic link"},
      {"linked/sub/doc.md", "讀原稿失敗：open " + root / "linked" + ": is a symbolic link"},
      {"real/last.md", "讀原稿失敗：open " + root / "real/last.md" + ": is a symbolic link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    auto src = prepareExtraction(root.path(), c.rel);
    if (c.error.empty()) {
      ASSERT_TRUE(src.has_value()) << src.error().text();
      EXPECT_NE(src->text.find("text"), std::string::npos);
    } else {
      ASSERT_FALSE(src.has_value());
      EXPECT_EQ(src.error().text(), c.error);
    }
  }
}

}  // namespace
}  // namespace dovrel::collector
