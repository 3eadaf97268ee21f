/*
 * Asks the account's worker service to extract one document and files whatever it returns. extract
 * trims and checks the address and key, converts the document with prepareExtraction, and posts
 * the page name, prompt and converted text as JSON to the worker's extract path. It reads the
 * reply through decodeReply. A reply with output carries the model's JSON, which goes through
 * parseWikiExtractJSON to BuildWikiDoc; a reply with only card is cleaned by cleanGemmaCard and
 * written as one card with safeWriteCard. Every quoted piece of a reply is masked with the
 * caller's secrets plus the key.
 */
#include "collector/cards/extract_workersai.h"

#include <fmt/format.h>

#include "base/http.h"
#include "base/json.h"
#include "base/path.h"
#include "base/redact.h"
#include "base/utf8.h"
#include "collector/cards/wikibuild.h"
#include "collector/sync/safewrite.h"
#include "collector/sync/vault.h"
#include "collector/sync/worker_api.h"

namespace dovrel::collector {

namespace {

constexpr std::string_view kNoAddress = "workers-ai 萃取路需要 cypher_url（config）";
constexpr std::string_view kNoKey = "workers-ai 萃取路需要 api_key（config）";
constexpr std::string_view kOldWorker =
    "你的知識庫還是舊版（沒有雲端萃取功能）⇒ 請到 portal 按「立即更新」重裝一次";
constexpr std::string_view kNoContent = "雲端沒有回傳卡片內容";
constexpr size_t kStatusBodyChars = 200;
constexpr size_t kCardQuoteChars = 120;

// A null body decodes as these defaults, unsuccessful and empty, which extract then reports as
// kNoContent.
struct WorkerReply {
  bool success = false;
  std::string card;
  std::string output;
  std::string error;
};

Result<WorkerReply> decodeReply(const std::string& body) {
  auto v = json::Parse(body);
  if (!v) return Fail(v.error());
  WorkerReply r;
  if (v->is_null()) return r;
  if (!v->is_object()) return Fail(json::TypeError("reply", "object", *v));
  // The braced list runs all four reads before any result is checked, and the first failure in
  // list order is the one returned.
  for (auto st : {json::Read(*v, "success", r.success), json::Read(*v, "card", r.card),
                  json::Read(*v, "output", r.output), json::Read(*v, "error", r.error)}) {
    if (!st) return Fail(st.error());
  }
  return r;
}

// The `error` of a failed call's body, "" when the body is no such object.
std::string errorField(const std::string& body) {
  // Any parse or type problem yields "", so the caller quotes the raw body instead.
  auto v = json::Parse(body);
  std::string e;
  if (!v || !v->is_object() || !json::Read(*v, "error", e)) return {};
  return e;
}

Result<std::vector<std::string>> extract(const std::string& address, const std::string& key,
                                         const std::string& root, const std::string& rel,
                                         const ExtractOptions& opts) {
  // e.g. " host/ " becomes "host" before kExtractPath is appended. A blank address fails before
  // the key is looked at.
  std::string base(utf8::TrimSpace(address));
  if (base.empty()) return Fail(std::string(kNoAddress));
  if (utf8::IsBlank(key)) return Fail(std::string(kNoKey));
  if (auto st = checkHeaderKey(key, "api_key"); !st) return Fail(st.error());
  if (base.ends_with('/')) base.pop_back();

  auto src = prepareExtraction(root, rel);
  if (!src) return Fail(src.error());
  // What a reply may echo and an error must not show: the key as sent and as configured.
  std::vector<std::string> hidden = opts.secrets;
  hidden.emplace_back(key);
  hidden.emplace_back(utf8::TrimSpace(key));

  json::OrderedJson body;
  body["page_name"] = src->page;
  body["prompt"] = src->prompt;
  body["text"] = src->text;

  http::Request req;
  req.method = "POST";
  req.url = base + std::string(worker::kExtractPath);
  req.headers = {{"Content-Type", "application/json"},
                 {std::string(worker::kApiKeyHeader), key}};
  req.body = json::Compact(body);
  req.timeout = worker::kExtractTimeout;
  req.maxBody = kMaxExtractReplyBytes;
  auto resp = http::Do(req);
  if (!resp) return Fail(Wrap("連不上你的知識庫：", resp.error()));
  // A 404 is read as a worker without the extract route and is answered before the generic status
  // branch.
  if (resp->status == 404) return Fail(std::string(kOldWorker));
  if (resp->status < 200 || resp->status > 299) {
    const std::string e = errorField(resp->body);
    if (!utf8::IsBlank(e)) {
      return Fail(fmt::format("雲端萃取失敗（HTTP {}）：{}", resp->status,
                              redact::Quote(e, kReplyQuoteChars, hidden)));
    }
    return Fail(fmt::format("雲端萃取失敗（HTTP {}）：{}", resp->status,
                            redact::Quote(resp->body, kStatusBodyChars, hidden)));
  }

  auto reply = decodeReply(resp->body);
  if (!reply) return Fail(replyError("雲端回應解析失敗：", reply.error(), hidden));
  // A non-success, or a success with neither card nor output, fails with the worker's own error
  // when it has one, and with kNoContent otherwise.
  if (!reply->success || (utf8::IsBlank(reply->card) && utf8::IsBlank(reply->output))) {
    if (!utf8::IsBlank(reply->error)) {
      return Fail(fmt::format("雲端萃取失敗：{}", redact::Quote(reply->error, kReplyQuoteChars, hidden)));
    }
    return Fail(std::string(kNoContent));
  }

  // output wins: when both output and card are set, card is ignored.
  if (!utf8::IsBlank(reply->output)) {
    auto parsed = parseWikiExtractJSON(reply->output, hidden);
    if (!parsed) return Fail(parsed.error());
    return BuildWikiDoc(root, rel, src->text, &*parsed, opts.now(), opts.warnings);
  }

  // The older form: one finished card for the page, outside the wiki tree.
  const std::string card = cleanGemmaCard(reply->card, src->page);
  // After cleanGemmaCard, a card that holds its "# <page>" heading always passes; only a card
  // without that heading must itself start with "# ".
  if (!card.starts_with("# ")) {
    return Fail(fmt::format("萃出內容不像卡片（未以 # 開頭）：{}", redact::Quote(card, kCardQuoteChars, hidden)));
  }
  const std::string cardRel = cardRelFor(root, src->page);
  if (auto st = safeWriteCard(root, path::Join(root, cardRel), card, opts.now); !st) {
    return Fail(st.error());
  }
  return std::vector<std::string>{cardRel};
}

}  // namespace

std::string cleanGemmaCard(std::string_view card, std::string_view page) {
  const std::string heading = "# " + std::string(page);
  // rfind keeps the last heading, e.g. "draft # P old # P final" for page P leaves "# P final".
  // The match is a plain substring, so "# Pages" also matches for page P.
  if (const size_t at = card.rfind(heading); at != std::string_view::npos) card.remove_prefix(at);
  std::string out(utf8::TrimSpace(card));
  out.push_back('\n');
  return out;
}

Result<std::vector<std::string>> ExtractWithWorkersAI(const std::string& address,
                                                      const std::string& key,
                                                      const std::string& root,
                                                      const std::string& rel,
                                                      const ExtractOptions& opts) {
  return extract(address, key, root, rel, opts);
}

}  // namespace dovrel::collector
