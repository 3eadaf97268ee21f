/*
 * Checks the route that sends one document to a Gemini generateContent endpoint and files the
 * reply as wiki cards. The Gemma fixture aims the API base at a FakeWorker, writes one sample
 * document under a temp root, and clears the base again in TearDown. Each test queues replies,
 * calls Run (ExtractWithGemma on that document), and then inspects the recorded requests, the card
 * paths, the error text or the manifest. The free tests pin the prompt template and how the API
 * base is chosen.
 */
#include "collector/cards/extract_gemma.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "collector/cards/convert.h"
#include "collector/cards/wiki_manifest.h"
#include "support/fake_worker.h"
#include "support/support.h"
#include "wiki_test_util.h"

namespace dovrel::collector {
namespace {

using nlohmann::json;
using testing::FakeWorker;
using testing::JsonReply;
using testing::Reply;
using testing::TempDir;
using testing::WriteFile;
using Paths = std::vector<std::string>;

// Any model path under /v1beta/models/ takes the queued reply. kExtractJSON holds one concept, 甲,
// so a successful run yields two card paths: one for the document and one for the concept.
constexpr const char* kGenerate = "/v1beta/models/*";
constexpr const char* kExtractJSON =
    R"({"gloss":"說明","tags":["t"],"summary":"摘要","points":["談 [[甲]]"],)"
    R"("concepts":[{"name":"甲","gloss":"g","summary":"s","points":["p"]}]})";

// A reply with the body as given.
Reply Raw(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

using wikitest::Fixture;

// Wraps a parts array in the smallest reply shape the reader walks, candidates[0].content.parts.
json Parts(const json& parts) { return {{"candidates", {{{"content", {{"parts", parts}}}}}}}; }

class Gemma : public ::testing::Test {
 protected:
  // The base points at the fake worker before any Run, so requests from these tests go only there.
  void SetUp() override {
    wikitest::FixZone();
    SetGeminiAPIBase(gemini.BaseURL());
    WriteFile(root / "docs/週報.md", "# 週報\n本週完成了第一版。\n");
    opts.now = wikitest::Day1;
  }
  void TearDown() override { SetGeminiAPIBase(""); }

  // The default key with an empty model; the first test shows that an empty model selects
  // gemma-4-31b-it.
  Result<Paths> Run(const std::string& key = "k-123456", const std::string& model = "") {
    return ExtractWithGemma(key, model, root.path(), "docs/週報.md", opts);
  }
  // On an unexpected success it returns a placeholder, so the caller's comparison fails with a
  // readable value instead of reading an absent error.
  std::string ErrorOf(Result<Paths> r) {
    EXPECT_FALSE(r);
    return r ? std::string("<no error>") : r.error().text();
  }

  FakeWorker gemini;
  TempDir root;
  ExtractOptions opts;
};

TEST_F(Gemma, SendsThePromptWithKeyModelAndSettings) {
  gemini.Enqueue("POST", kGenerate, JsonReply(200, Parts({{{"text", kExtractJSON}}})));
  auto cards = Run("   ");  // spaces are not blank to this route and go out unchanged
  ASSERT_TRUE(cards) << cards.error().text();
  EXPECT_EQ(*cards, (Paths{"docs/.wiki/週報.md", "docs/.wiki/甲.md"}));

  const auto reqs = gemini.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& req = reqs[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/v1beta/models/gemma-4-31b-it:generateContent");
  EXPECT_TRUE(req.hasHeader("x-goog-api-key"));  // a server reads the blank value as empty
  EXPECT_EQ(req.header("Content-Type"), "application/json");

  auto text = ConvertToText("docs/週報.md", "# 週報\n本週完成了第一版。\n");
  ASSERT_TRUE(text);
  // The prompt is the template, then the document stem, "）：", a newline, and the same converted
  // text that ConvertToText yields for the file.
  const std::string prompt = Fixture("prompt_template.txt") + "週報）：\n" + *text;
  EXPECT_EQ(req.json()["contents"][0]["parts"][0]["text"], prompt);
  json expected = {{"contents", {{{"parts", {{{"text", prompt}}}}}}},
                   {"generationConfig", {{"maxOutputTokens", 8192}, {"temperature", 0.2}}}};
  // The body is compared as dumped text, so key order and number formatting must match, with
  // generationConfig as the last member.
  EXPECT_EQ(req.body, expected.dump());
  EXPECT_TRUE(req.body.ends_with(R"("generationConfig":{"maxOutputTokens":8192,"temperature":0.2}})"));

  gemini.Enqueue("POST", kGenerate, JsonReply(200, Parts({{{"text", kExtractJSON}}})));
  ASSERT_TRUE(Run("k", "gemma-3-1b"));
  EXPECT_EQ(gemini.Requests().back().path, "/v1beta/models/gemma-3-1b:generateContent");
}

TEST(GemmaPrompt, TemplateIsTheFixedTwentyOneLines) {
  // 1498 bytes with 20 newlines make twenty-one lines, the last one without a trailing newline.
  EXPECT_EQ(kWikiExtractPromptTemplate.size(), 1498u);
  EXPECT_EQ(std::count(kWikiExtractPromptTemplate.begin(), kWikiExtractPromptTemplate.end(), '\n'), 20);
  EXPECT_EQ(kWikiExtractPromptTemplate, Fixture("prompt_template.txt"));
  EXPECT_EQ(wikiExtractPrompt("頁", "文"), Fixture("prompt_template.txt") + "頁）：\n文");
}

// Only the first candidate counts. Among its parts, thought parts and empty texts are skipped and
// the last remaining part wins, here kExtractJSON over the earlier no_concept part.
TEST_F(Gemma, PicksTheLastUsablePartOfTheFirstCandidate) {
  const json reply = {{"candidates",
                       {{{"content",
                          {{"parts",
                            {{{"text", "{\"no_concept\":true}"}},
                             {{"text", kExtractJSON}, {"thought", false}},
                             {{"text", ""}},
                             {{"text", "{\"concepts\":[{\"name\":\"想法\"}]}"}, {"thought", true}}}}}},
                         {"finishReason", "STOP"}},
                        {{"content", {{"parts", {{{"text", "{\"no_concept\":true}"}}}}}}}}},
                      {"usageMetadata", {{"totalTokenCount", 10}}}};
  gemini.Enqueue("POST", kGenerate, JsonReply(200, reply));
  auto cards = Run();
  ASSERT_TRUE(cards) << cards.error().text();
  EXPECT_EQ(*cards, (Paths{"docs/.wiki/週報.md", "docs/.wiki/甲.md"}));
}

TEST_F(Gemma, RepliesWithoutUsableText) {
  const std::string kNone = "Gemini 回應沒有可用文字（thought-only 或空回應）";
  // None of these has a non-thought part with non-empty text. Each gives the same message, and
  // nothing is written under docs/.wiki.
  const json cases[] = {
      json::object(),
      {{"candidates", json::array()}},
      {{"candidates", nullptr}},
      Parts(json::array()),
      Parts({{{"text", "{}"}, {"thought", true}}}),
      Parts({{{"text", ""}}, {{"thought", true}, {"text", kExtractJSON}}}),
      {{"candidates", {{{"content", nullptr}}}}},
      nullptr,
  };
  for (const json& body : cases) {
    gemini.Enqueue("POST", kGenerate, JsonReply(200, body));
    EXPECT_EQ(ErrorOf(Run()), kNone) << body.dump();
  }
  EXPECT_FALSE(wikitest::Exists(root / "docs/.wiki"));
}

TEST_F(Gemma, FailuresOfTheCallAndTheReply) {
  struct Case {
    Reply reply;
    std::string prefix;
  };
  // These are 400 three-byte characters, so the 300-character cut is counted in code points, not
  // bytes.
  std::string cjk;
  for (int i = 0; i < 400; ++i) cjk += "字";
  // A 200 body that is not JSON, or whose fields have the wrong types (candidates as an object,
  // thought as a string, text as a number), is a parse failure rather than a no-text reply.
  const Case cases[] = {
      {Raw(429, R"({"error":{"status":"RESOURCE_EXHAUSTED"}})"),
       R"(Gemini API HTTP 429：{"error":{"status":"RESOURCE_EXHAUSTED"}})"},
      {Raw(500, cjk), "Gemini API HTTP 500：" + std::string(utf8::Cut(cjk, 300))},
      {Raw(200, "not json"), "Gemini 回應解析失敗："},
      {Raw(200, R"({"candidates":{}})"), "Gemini 回應解析失敗："},
      {Raw(200, R"({"candidates":[{"content":{"parts":[{"thought":"yes","text":"x"}]}}]})"),
       "Gemini 回應解析失敗："},
      {Raw(200, R"({"candidates":[{"content":{"parts":[{"text":1}]}}]})"), "Gemini 回應解析失敗："},
  };
  for (const Case& c : cases) {
    gemini.Enqueue("POST", kGenerate, c.reply);
    const std::string err = ErrorOf(Run());
    EXPECT_TRUE(err.starts_with(c.prefix)) << err;
  }
  // Exactly the first 300 characters of the body.
  gemini.Enqueue("POST", kGenerate, Raw(500, cjk));
  EXPECT_EQ(utf8::Count(ErrorOf(Run())), utf8::Count("Gemini API HTTP 500：") + 300);

  // A text of spaces is a usable part; the reply parser then finds no object in it.
  gemini.Enqueue("POST", kGenerate, JsonReply(200, Parts({{{"text", "   "}}})));
  EXPECT_NE(ErrorOf(Run()), "Gemini 回應沒有可用文字（thought-only 或空回應）");
}

TEST_F(Gemma, NoConceptReplyFilesNoCardsAndNoError) {
  gemini.Enqueue("POST", kGenerate,
                 JsonReply(200, Parts({{{"text", R"({"no_concept":true,"reason":"只是紀錄"})"}}})));
  auto cards = Run();
  ASSERT_TRUE(cards) << cards.error().text();
  EXPECT_TRUE(cards->empty());
  auto m = loadWikiManifest(root.path());
  ASSERT_TRUE(m);
  ASSERT_EQ(m->docs.size(), 1u);
  EXPECT_EQ(m->docs[0].status, "no_concept");
  EXPECT_EQ(m->docs[0].reason, "只是紀錄");
}

TEST_F(Gemma, ChecksBeforeAnythingIsSent) {
  // missing.md does not exist, yet the empty key is what gets reported, so the key check comes
  // before reading the file.
  EXPECT_EQ(ErrorOf(ExtractWithGemma("", "", root.path(), "missing.md", opts)),
            "gemma 萃取路需要 gemini_api_key（config）");
  // CR, LF and NUL in a key are refused before any request is made; plain spaces were accepted in
  // the first test.
  for (const std::string& key : Paths{"abc\r\nX-Evil: 1", "abc\n", std::string("a\0b", 3)}) {
    const std::string err = ErrorOf(Run(key));
    EXPECT_NE(err.find("gemini_api_key"), std::string::npos) << err;
  }
  EXPECT_TRUE(gemini.Requests().empty());

  // With a usable key, reading and conversion errors still stop before the worker is called, and
  // the Unsupported kind survives the added prefix.
  const std::string unread = ErrorOf(ExtractWithGemma("k", "", root.path(), "missing.md", opts));
  EXPECT_TRUE(unread.starts_with("讀原稿失敗：")) << unread;
  WriteFile(root / "data.xyz", "x");
  auto unsupported = ExtractWithGemma("k", "", root.path(), "data.xyz", opts);
  ASSERT_FALSE(unsupported);
  EXPECT_TRUE(unsupported.error().text().starts_with("轉檔失敗（data.xyz）：")) << unsupported.error().text();
  EXPECT_TRUE(unsupported.error().is(ErrorKind::Unsupported));
  EXPECT_TRUE(gemini.Requests().empty());
}

TEST_F(Gemma, KeyNeverShowsInAnError) {
  const std::string key = "AIzaSecretKey123";
  gemini.Enqueue("POST", kGenerate,
                 Raw(400, "API key AIzaSecretKey123 not valid. Please pass a valid API key."));
  const std::string err = ErrorOf(Run(key));
  EXPECT_TRUE(err.starts_with("Gemini API HTTP 400：")) << err;
  EXPECT_EQ(err.find(key), std::string::npos) << err;
}

// The refusal is quoted up to 300 characters; a key the cut split keeps none of its pieces.
// A reply of megabytes that does not decode gives an error of a few hundred characters.
TEST_F(Gemma, QuotedRepliesAreBoundedAndKeepNoPieceOfTheKey) {
  const std::string key = "AIzaSy0123456789abcdefghijk";
  gemini.Enqueue("POST", kGenerate, Raw(403, std::string(290, 'x') + key));
  // The key starts at character 290, so a 300-character cut would keep ten of its characters; that
  // fragment is shown as *** instead.
  EXPECT_EQ(ErrorOf(Run(key)), "Gemini API HTTP 403：" + std::string(290, 'x') + "***");

  // One reply is an unterminated 3 MiB body; the other is a valid reply whose text is an
  // unterminated 3 MiB object. Both errors stay within 600 code points.
  const std::string huge(3u << 20, 'z');
  for (const Reply& reply : {Raw(200, R"({"candidates":")" + huge),
                             JsonReply(200, Parts({{{"text", R"({"gloss":")" + huge + "}"}}}))}) {
    gemini.Enqueue("POST", kGenerate, reply);
    const std::string err = ErrorOf(Run(key));
    EXPECT_LE(utf8::Count(err), 600u) << err.substr(0, 200);
  }
}

TEST_F(Gemma, UnreachableServiceIsAConnectionFailure) {
  // Nothing is expected to listen on port 1 of loopback.
  SetGeminiAPIBase("http://127.0.0.1:1");
  const std::string err = ErrorOf(Run());
  EXPECT_TRUE(err.starts_with("Gemini API 連線失敗：")) << err;
}

TEST(GemmaAddress, DefaultEnvironmentAndSetting) {
  // The precedence shown below is: the setting, then DOVREL_GEMINI_URL trimmed and stripped of its
  // trailing slash, then the default. A blank variable counts as unset, and the variable's prior
  // state is restored at the end.
  const char* saved = std::getenv("DOVREL_GEMINI_URL");
  const std::string old = saved ? saved : "";
  SetGeminiAPIBase("");
  unsetenv("DOVREL_GEMINI_URL");
  EXPECT_EQ(GeminiAPIBase(), "https://generativelanguage.googleapis.com");
  setenv("DOVREL_GEMINI_URL", "  ", 1);
  EXPECT_EQ(GeminiAPIBase(), "https://generativelanguage.googleapis.com");
  setenv("DOVREL_GEMINI_URL", " http://127.0.0.1:9/ ", 1);
  EXPECT_EQ(GeminiAPIBase(), "http://127.0.0.1:9");
  SetGeminiAPIBase("http://127.0.0.1:8");
  EXPECT_EQ(GeminiAPIBase(), "http://127.0.0.1:8");
  SetGeminiAPIBase("");
  EXPECT_EQ(GeminiAPIBase(), "http://127.0.0.1:9");
  if (saved) {
    setenv("DOVREL_GEMINI_URL", old.c_str(), 1);
  } else {
    unsetenv("DOVREL_GEMINI_URL");
  }
}

}  // namespace
}  // namespace dovrel::collector
