/*
 * Exercises ExtractWithWorkersAI against a FakeWorker. Each test queues canned replies on the
 * extract route and runs the call on a one-note tree in a temporary root. It then checks the
 * returned card paths, the recorded request, the error text, or what was written under the root.
 * The WorkersAI fixture writes the source note and sets opts.now in SetUp, so every test starts
 * from the same tree. Run and ErrorOf wrap the call with a default key and turn a failed Result
 * into its message. cleanGemmaCard is tested on its own as a free function.
 */
#include "collector/cards/extract_workersai.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/utf8.h"
#include "collector/cards/convert.h"
#include "collector/cards/wiki_manifest.h"
#include "collector/sync/vault.h"
#include "support/fake_worker.h"
#include "support/support.h"
#include "wiki_test_util.h"

namespace dovrel::collector {
namespace {

using nlohmann::json;
using testing::FakeWorker;
using testing::JsonReply;
using testing::ReadFile;
using testing::Reply;
using testing::TempDir;
using testing::WriteFile;
using wikitest::Exists;
using Paths = std::vector<std::string>;

// The route every extract request is expected on; replies are queued against this path with POST.
constexpr const char* kExtract = "/portal/daemon/extract";
// A well-formed model output with a gloss and one concept; a successful extract from it yields two
// card paths, the page card and one for the concept.
constexpr const char* kExtractJSON =
    R"({"gloss":"說明","concepts":[{"name":"甲","summary":"s","points":["p"]}]})";

// Builds a plain-text reply, so tests can hand back bodies that the JSON decoder rejects or that
// must be quoted as they are in an error.
Reply Raw(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.contentType = "text/plain";
  return r;
}

class WorkersAI : public ::testing::Test {
 protected:
  // Fixes the zone and sets opts.now to wikitest::Day1, so anything dated in the written cards
  // does not depend on the machine running the test.
  void SetUp() override {
    wikitest::FixZone();
    WriteFile(root / "notes/計畫.txt", "第一段。\n第二段。\n");
    opts.now = wikitest::Day1;
  }
  // Tests pass other keys to check trimming, rejection of header injection, and masking in errors.
  Result<Paths> Run(const std::string& key = "key-0001") {
    return ExtractWithWorkersAI(worker.BaseURL(), key, root.path(), "notes/計畫.txt", opts);
  }
  // Records a test failure if r succeeded and returns a marker instead of aborting, so loops over
  // cases keep going.
  std::string ErrorOf(Result<Paths> r) {
    EXPECT_FALSE(r);
    return r ? std::string("<no error>") : r.error().text();
  }

  FakeWorker worker;
  TempDir root;
  ExtractOptions opts;
};

TEST_F(WorkersAI, SendsPageNamePromptAndTextWithTheKey) {
  worker.Enqueue("POST", kExtract, JsonReply(200, {{"success", true}, {"output", kExtractJSON}}));
  // Whitespace around the URL and the key, and a trailing slash on the URL, are stripped before
  // use: the request still reaches kExtract and carries the bare key.
  auto cards = ExtractWithWorkersAI("  " + worker.BaseURL() + "/ ", " key-0001 ", root.path(),
                                    "notes/計畫.txt", opts);
  ASSERT_TRUE(cards) << cards.error().text();
  // The page card's file name keeps the note's folder by writing its slash as a full-width one;
  // the concept card is named after the concept.
  EXPECT_EQ(*cards, (Paths{"notes/.wiki/notes／計畫.md", "notes/.wiki/甲.md"}));

  const auto reqs = worker.RequestsTo(kExtract, "POST");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("X-Dovrel-API-Key"), "key-0001");  // sent as configured
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  // The expected text and prompt are rebuilt with ConvertToText and wikiExtractPrompt, so the
  // check is that the body carries exactly their output.
  auto text = ConvertToText("notes/計畫.txt", "第一段。\n第二段。\n");
  ASSERT_TRUE(text);
  const std::string prompt = wikiExtractPrompt("計畫", *text);
  const json body = reqs[0].json();
  EXPECT_EQ(body["page_name"], "計畫");
  EXPECT_EQ(body["prompt"], prompt);
  EXPECT_EQ(body["text"], *text);
  // Keys go out in the order page_name, prompt, text.
  const std::string& raw = reqs[0].body;
  EXPECT_TRUE(raw.starts_with(R"({"page_name":"計畫","prompt":")")) << raw.substr(0, 60);
  EXPECT_NE(raw.find(R"(","text":")"), std::string::npos);
}

// Only one slash is stripped from a URL ending in two, so the request path keeps a leading double
// slash; the test pins that behaviour.
TEST_F(WorkersAI, OnlyOneTrailingSlashIsRemoved) {
  // SetDefault answers any method and path, so the request is recorded whatever path the doubled
  // slash produces.
  worker.SetDefault("*", "/**", JsonReply(200, {{"success", true}, {"output", kExtractJSON}}));
  ASSERT_TRUE(ExtractWithWorkersAI(worker.BaseURL() + "//", "k", root.path(), "notes/計畫.txt", opts));
  EXPECT_EQ(worker.Requests().back().path, "//portal/daemon/extract");
}

TEST_F(WorkersAI, StatusFailures) {
  // 300 CJK characters, 900 bytes in UTF-8, so the quote below shows that the 200-character cut
  // counts characters rather than bytes.
  std::string longBody;
  for (int i = 0; i < 300; ++i) longBody += "錯";
  struct Case {
    Reply reply;
    std::string want;
  };
  // In the cases, 404 gets a fixed upgrade hint. Other HTTP errors quote a non-blank string error
  // field, or else the raw body cut to 200 characters. A 200 whose body is not JSON, or whose
  // success is not a boolean, is a parse failure. No usable output or card gives the empty-card
  // message, success false with an error quotes that error, and a card not starting with # is
  // refused with its text quoted. A 201 counts as success.
  const Case cases[] = {
      {JsonReply(404, {{"error", "no such route"}}),
       "你的知識庫還是舊版（沒有雲端萃取功能）⇒ 請到 portal 按「立即更新」重裝一次"},
      {JsonReply(500, {{"error", "model overloaded"}}), "雲端萃取失敗（HTTP 500）：model overloaded"},
      {JsonReply(429, {{"error", "  "}}), R"(雲端萃取失敗（HTTP 429）：{"error":"  "})"},
      {JsonReply(400, {{"error", 5}}), R"(雲端萃取失敗（HTTP 400）：{"error":5})"},
      {Raw(502, longBody), "雲端萃取失敗（HTTP 502）：" + std::string(utf8::Cut(longBody, 200))},
      {Raw(200, "<html>"), "雲端回應解析失敗："},
      {Raw(200, R"({"success":"yes"})"), "雲端回應解析失敗："},
      {JsonReply(200, {{"success", false}, {"card", "# 計畫\n內容"}}), "雲端沒有回傳卡片內容"},
      {JsonReply(200, {{"success", false}, {"output", kExtractJSON}, {"error", "quota"}}),
       "雲端萃取失敗：quota"},
      {JsonReply(200, {{"success", true}, {"output", " \n"}, {"card", ""}}), "雲端沒有回傳卡片內容"},
      {JsonReply(200, nullptr), "雲端沒有回傳卡片內容"},
      {JsonReply(201, {{"success", true}, {"card", "沒有標題的內容"}}),
       "萃出內容不像卡片（未以 # 開頭）：沒有標題的內容\n"},
  };
  // Each iteration queues exactly one reply, consumed by the single POST the call makes.
  for (const Case& c : cases) {
    worker.Enqueue("POST", kExtract, c.reply);
    const std::string err = ErrorOf(Run());
    EXPECT_TRUE(err.starts_with(c.want)) << err << "\nwant: " << c.want;
    // A want ending in the full-width colon is only a prefix: the rest is the decoder's message,
    // which the test does not fix.
    if (c.want.ends_with("：")) continue;
    EXPECT_EQ(err, c.want);
  }
  // No case may leave anything written, neither the wiki folder beside the note nor a system-dev
  // folder at the root.
  EXPECT_FALSE(Exists(root / "notes/.wiki"));
  EXPECT_FALSE(Exists(root / "system-dev"));
}

// When a reply has both output and card, the structured output is used: two cards result, the wiki
// manifest records one doc, and the single-card system-dev location is untouched.
TEST_F(WorkersAI, OutputWinsOverCard) {
  worker.Enqueue("POST", kExtract,
                 JsonReply(200, {{"success", true}, {"output", kExtractJSON}, {"card", "# 計畫\n舊式"}}));
  auto cards = Run();
  ASSERT_TRUE(cards) << cards.error().text();
  EXPECT_EQ(cards->size(), 2u);
  EXPECT_FALSE(Exists(root / "system-dev"));
  auto m = loadWikiManifest(root.path());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->docs.size(), 1u);
}

// A reply with only card text takes the single-card path. The preamble before the heading is
// dropped and trailing blank lines collapse to one newline. The file goes where cardRelFor says,
// with no wiki folder made at the root or beside the note.
TEST_F(WorkersAI, OlderFormWritesTheSingleCardOutsideTheWiki) {
  worker.Enqueue("POST", kExtract,
                 JsonReply(200, {{"success", true}, {"card", "好的，以下是卡片：\n# 計畫\n\n內容\n\n"}}));
  auto cards = Run();
  ASSERT_TRUE(cards) << cards.error().text();
  const std::string rel = cardRelFor(root.path(), "計畫");
  EXPECT_EQ(*cards, Paths{rel});
  EXPECT_EQ(ReadFile(root / rel), "# 計畫\n\n內容\n");
  EXPECT_FALSE(Exists(root / ".wiki"));
  EXPECT_FALSE(Exists(root / "notes/.wiki"));
}

// Text before a heading is dropped, and of two headings the last wins. Indent and trailing blanks
// are trimmed, empty input becomes a lone newline, and a second-level heading is raised to first
// level.
TEST(CleanGemmaCard, CutsToTheLastPageHeading) {
  const std::pair<std::string, std::string> cases[] = {
      {"前言\n# 計畫\n內容", "# 計畫\n內容\n"},
      {"# 計畫\n一\n# 計畫\n二\n", "# 計畫\n二\n"},
      {"  # 別的\n內容  \n\n", "# 別的\n內容\n"},
      {"", "\n"},
      {"## 計畫書", "# 計畫書\n"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanGemmaCard(in, "計畫"), want) << in;
}

// Each check fails before any request is made: a blank URL, a blank key, a key carrying CR LF plus
// a header, and a missing source file.
TEST_F(WorkersAI, ChecksBeforeAnythingIsSent) {
  EXPECT_EQ(ErrorOf(ExtractWithWorkersAI(" \t", "k", root.path(), "missing.txt", opts)),
            "workers-ai 萃取路需要 cypher_url（config）");
  EXPECT_EQ(ErrorOf(ExtractWithWorkersAI(worker.BaseURL(), "  ", root.path(), "missing.txt", opts)),
            "workers-ai 萃取路需要 api_key（config）");
  // The injected key is refused by naming api_key, and the key's own text must not appear in the
  // message.
  const std::string injected = ErrorOf(Run("key-0001\r\nX-Other: 1"));
  EXPECT_NE(injected.find("api_key"), std::string::npos) << injected;
  EXPECT_EQ(injected.find("key-0001"), std::string::npos) << injected;
  EXPECT_TRUE(worker.Requests().empty());
  EXPECT_TRUE(ErrorOf(ExtractWithWorkersAI(worker.BaseURL(), "k", root.path(), "missing.txt", opts))
                  .starts_with("讀原稿失敗："));
  EXPECT_TRUE(worker.Requests().empty());
}

TEST_F(WorkersAI, KeyNeverShowsInAnError) {
  const std::string key = "wk_live_7f3a9c";
  // The worker echoes the key inside its error field; the quoted error keeps the rest of the
  // message but masks the key.
  worker.Enqueue("POST", kExtract, JsonReply(401, {{"error", "unknown key wk_live_7f3a9c"}}));
  const std::string err = ErrorOf(Run(key));
  EXPECT_TRUE(err.starts_with("雲端萃取失敗（HTTP 401）：unknown key ")) << err;
  EXPECT_EQ(err.find(key), std::string::npos) << err;
}

// The body of a refusal is cut at 200 characters: a reply that echoes the key there keeps
// neither the key nor the part of it the cut left; the account's namespace, passed in with
// the options, is masked the same way.
TEST_F(WorkersAI, KeyCutByTheQuoteNeverShows) {
  const std::string key = "wk_live_0123456789abcdefgh";  // 26 characters
  opts.secrets = {"ns-Secret-42"};
  // 180 filler characters plus the 26-character key cross the 200-character cut, leaving 20 key
  // characters; the expected text shows even that fragment masked as ***. In the third case 100 +
  // 26 stays under the cut, so the whole key is masked.
  const std::string filler(180, 'x');
  struct Case {
    Reply reply;
    std::string want;
  };
  const Case cases[] = {
      {Raw(500, filler + key + " rejected"), "雲端萃取失敗（HTTP 500）：" + filler + "***"},
      {Raw(500, "ns ns-Secret-42 key " + key), "雲端萃取失敗（HTTP 500）：ns *** key ***"},
      {JsonReply(200, {{"success", true}, {"card", std::string(100, 'y') + key}}),
       "萃出內容不像卡片（未以 # 開頭）：" + std::string(100, 'y') + "***"},
  };
  for (const Case& c : cases) {
    worker.Enqueue("POST", kExtract, c.reply);
    const std::string err = ErrorOf(Run(key));
    EXPECT_EQ(err, c.want);
    // Searching for the key's first four characters catches a partial key left by the cut as well
    // as the whole one.
    EXPECT_EQ(err.find(key.substr(0, 4)), std::string::npos) << err;
  }
}

// A reply of megabytes becomes an error of a few hundred characters, whichever part of it
// the error quotes: the error field, the failed reply's error, the decoder's description of
// an unterminated string, the wiki parser's description of the model's output.
TEST_F(WorkersAI, HugeRepliesAreQuotedInABoundedPiece) {
  // Three MiB of one letter, far beyond the 600-character bound checked below.
  const std::string huge(3u << 20, 'z');
  const Reply cases[] = {
      JsonReply(500, {{"error", huge}}),
      JsonReply(200, {{"success", false}, {"error", huge}}),
      Raw(200, R"({"success":true,"output":")" + huge),
      JsonReply(200, {{"success", true}, {"output", "{\"gloss\":\"" + huge + "}"}}),
      JsonReply(200, {{"success", true}, {"output", R"({"gloss":)" + huge + "}"}}),
  };
  for (const Reply& reply : cases) {
    worker.Enqueue("POST", kExtract, reply);
    const std::string err = ErrorOf(Run());
    // Counts characters, not bytes, so the bound holds for the CJK message text around the quote.
    EXPECT_LE(utf8::Count(err), 600u) << err.substr(0, 200);
  }
}

TEST_F(WorkersAI, UnreachableWorker) {
  // Port 1 on loopback refuses the connection, so the error is the transport prefix rather than an
  // HTTP status.
  const std::string err = ErrorOf(ExtractWithWorkersAI("http://127.0.0.1:1", "k", root.path(),
                                                       "notes/計畫.txt", opts));
  EXPECT_TRUE(err.starts_with("連不上你的知識庫：")) << err;
}

}  // namespace
}  // namespace dovrel::collector
