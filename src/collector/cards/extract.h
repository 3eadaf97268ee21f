// The model's extraction reply: one JSON object describing a document and its atomic
// concepts. The model wraps the object in prose now and then, writes keys in any letter
// case and repeats keys; parseWikiExtractJSON takes all of that in its stride, but a value
// of the wrong JSON type rejects the whole reply.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timeutil.h"

namespace dovrel::collector {

// A named thing of a document or a concept.
struct WikiEntity {
  std::string name;
  std::string type;  // the prompt asks for 人物, 組織, 工具, 概念, 地點, 事件 or 檔案
  std::string desc;
};

// A relation from a concept to another concept of the same document.
struct WikiRelation {
  std::string to;    // the other concept's name
  std::string pred;  // the relation's wording
};

// One atomic concept; becomes one concept card.
struct WikiConcept {
  std::string name;
  std::string gloss;
  std::vector<std::string> tags;
  std::string summary;
  std::vector<std::string> points;
  std::vector<WikiEntity> entities;
  // Subject, predicate, object; an entry of another length is ignored when rendering.
  std::vector<std::vector<std::string>> facts;
  std::vector<WikiRelation> relations;
};

// The reply for one document.
struct DocExtract {
  std::string gloss;
  std::vector<std::string> tags;
  std::string summary;
  std::vector<std::string> points;  // may link concepts as [[name]]
  std::vector<WikiEntity> entities;
  bool no_concept = false;
  std::string reason;  // why no_concept
  std::vector<WikiConcept> concepts;
};

// Finds the object between the first "{" and the last "}" of a model's text and decodes it.
// Keys match regardless of ASCII letter case and the later of two keys wins; unknown keys
// are ignored; a missing key or null leaves the empty value; a wrong type fails. The error
// quotes a bounded piece of the text with the secrets masked.
Result<DocExtract> parseWikiExtractJSON(std::string_view text, const std::vector<std::string>& secrets = {});

// ---- The request both extraction routes send (ExtractWithGemma, ExtractWithWorkersAI) ----

// The fixed instructions; the page name follows the last line directly.
inline constexpr std::string_view kWikiExtractPromptTemplate =
    "你是知識整理員。讀完原稿後，把它整理成「一份文件的總覽＋N 個原子概念」。只輸出一個 JSON 物件，不要任何說明、markdown 圍欄或思考過程。\n"
    "\n"
    "規則（違反任何一條都算失敗）：\n"
    "- 卡片內容是你的**判斷與重組**（正體中文），禁止整句照抄原稿。\n"
    "- 概念數由內容決定（多數文件 1-5 個）；每個概念要能**離開原稿獨立成立**。\n"
    "- 報價單、發票、純待辦、純流水帳＝沒有可萃取概念：回 {\"no_concept\":true,\"reason\":\"一句話理由\"} 即可。\n"
    "- gloss＝一句話（40 字內）。summary＝一小段（80-200 字）。points＝3-8 條判斷句（不是條列複述）。\n"
    "- 文件層的 points 每條要把相關概念名用 [[概念名]] 嵌在**句子中間**（不可放句首當標題）。\n"
    "- entities：每個實體帶 type（人物/組織/工具/概念/地點/事件/檔案 擇一）與一句描述。\n"
    "- facts＝[主詞,述詞,受詞] 三元組，端點盡量用 entities 的名字；任何欄位不得含雙箭頭符號。\n"
    "- relations＝概念之間的關係（to 填另一個概念的 name）。\n"
    "\n"
    "JSON 形狀（照這個結構填）：\n"
    "{\"gloss\":\"\",\"tags\":[\"\"],\"summary\":\"\",\"points\":[\"…句子中間嵌 [[概念名]]…\"],\n"
    " \"no_concept\":false,\"reason\":\"\",\n"
    " \"concepts\":[{\"name\":\"\",\"gloss\":\"\",\"tags\":[\"\"],\"summary\":\"\",\"points\":[\"\"],\n"
    "   \"entities\":[{\"name\":\"\",\"type\":\"\",\"desc\":\"\"}],\n"
    "   \"facts\":[[\"\",\"\",\"\"]],\n"
    "   \"relations\":[{\"to\":\"\",\"pred\":\"\"}]}]}\n"
    "\n"
    "原稿（檔名：";

// The template, the page name, "）：\n" and the document's converted text.
std::string wikiExtractPrompt(std::string_view page, std::string_view text);

// What both routes need of a document before the model is asked.
struct ExtractSource {
  std::string text;    // converted text
  std::string page;    // page name of the document
  std::string prompt;  // wikiExtractPrompt(page, text)
};
// Reads root/rel (a regular file, never through a link at any element below root), converts it
// and builds the prompt. Failures: "讀原稿失敗：…", "轉檔失敗（<rel>）：…" (kinds kept).
Result<ExtractSource> prepareExtraction(const std::string& root, const std::string& rel);

// The text the quality gate compares a document's cards with: what the model was given.
// A plain-text document is its own text, read from root/rel as far as the text cap
// (ConvertReadLimit); any other format is converted from its file again, as
// prepareExtraction converts it, so a card is never judged against a container's bytes.
// Failures as prepareExtraction's: "讀原稿失敗：…", "轉檔失敗（<rel>）：…".
Result<std::string> gateSourceText(const std::string& root, const std::string& rel);

// Refuses a key with a line break or another control character: sent as a header, it would
// smuggle extra headers into the request. `setting` names the configuration key.
Status checkHeaderKey(std::string_view key, std::string_view setting);

// What the caller may set for one extraction.
struct ExtractOptions {
  timeutil::Clock now = timeutil::SystemNow;     // the filing date of the cards
  std::vector<std::string>* warnings = nullptr;  // refused wiki paths, when wanted
  // Texts a reply must never carry into an error besides the route's own key (the account's
  // namespace and keys): masked wherever a piece of a reply is quoted.
  std::vector<std::string> secrets;
};

// Reply bodies of both routes are read up to 4 MiB.
inline constexpr size_t kMaxExtractReplyBytes = 4u << 20;

// The most of a reply's own wording (its `error`, a decoder's description of it) that an
// error quotes where no shorter cut is set: a reply of megabytes must not become an error
// of megabytes in every manifest entry, result line and retry text.
inline constexpr size_t kReplyQuoteChars = 300;

// A failure whose text describes or quotes a reply (a decode error, the wiki reply parser's
// error): cut to kReplyQuoteChars after `prefix` and masked with the secrets.
Error replyError(std::string_view prefix, const Error& cause, const std::vector<std::string>& secrets);

}  // namespace dovrel::collector
