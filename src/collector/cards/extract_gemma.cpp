/*
 * Sends one document's extraction prompt to the Gemini API's generateContent endpoint and files
 * the cards built from the reply. ExtractWithGemma hands straight to extract, which checks the
 * key, converts the document with prepareExtraction and posts the prompt. It then picks the usable
 * text out of the reply with replyText, which is built on member, and passes that text through
 * parseWikiExtractJSON to BuildWikiDoc. The only shared state is the API base override, a
 * function-local string guarded by a function-local mutex, which GeminiAPIBase consults on every
 * request.
 */
#include "collector/cards/extract_gemma.h"

#include <cstdlib>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/http.h"
#include "base/json.h"
#include "base/redact.h"
#include "base/utf8.h"
#include "collector/cards/extract.h"
#include "collector/cards/wikibuild.h"
#include "collector/sync/config.h"

namespace dovrel::collector {

namespace {

constexpr std::string_view kNoKey = "gemma 萃取路需要 gemini_api_key（config）";
constexpr std::string_view kNoUsableText = "Gemini 回應沒有可用文字（thought-only 或空回應）";
constexpr size_t kStatusBodyChars = 300;

// The process-wide API base override, empty while none is set; it is only reached with baseMutex()
// held.
std::mutex& baseMutex() {
  static std::mutex mu;
  return mu;
}
std::string& baseValue() {
  static std::string base;
  return base;
}

// Builds one user turn that holds the whole prompt as a single text part, with at most 8192 output
// tokens and temperature 0.2, e.g. {"contents":[{"parts":[{"text":"…"}]}],"generationConfig":{…}}.
std::string requestBody(const std::string& prompt) {
  json::Json body;
  body["contents"] = json::Json::array({{{"parts", json::Json::array({{{"text", prompt}}})}}});
  body["generationConfig"] = {{"maxOutputTokens", 8192}, {"temperature", 0.2}};
  return json::Compact(body);
}

// A member that is absent or null reads as empty; one of another type is a decode error.
Result<const json::Json*> member(const json::Json& obj, std::string_view key, bool wantArray) {
  // One static null stands for every absent member, so callers test is_null() on the result. A
  // null obj reads as an object with no members, and wantArray decides whether the member must be
  // an array or an object.
  static const json::Json kNull;
  if (obj.is_null()) return &kNull;
  if (!obj.is_object()) return Fail(json::TypeError(key, "object", obj));
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return &kNull;
  if (wantArray ? !it->is_array() : !it->is_object()) {
    return Fail(json::TypeError(key, wantArray ? "array" : "object", *it));
  }
  return &*it;
}

// The text of the first candidate's last part that is not a thought and not empty; "" when
// there is none.
Result<std::string> replyText(const json::Json& reply) {
  auto candidates = member(reply, "candidates", true);
  if (!candidates) return Fail(candidates.error());
  if ((*candidates)->is_null() || (*candidates)->empty()) return std::string();
  auto content = member((**candidates)[0], "content", false);
  if (!content) return Fail(content.error());
  auto parts = member(**content, "parts", true);
  if (!parts) return Fail(parts.error());
  if ((*parts)->is_null()) return std::string();
  // Every part is decoded (a wrong type anywhere fails the reply), then the last usable wins.
  std::string found;
  for (const json::Json& p : **parts) {
    bool thought = false;
    std::string text;
    if (!p.is_null() && !p.is_object()) return Fail(json::TypeError("parts", "object", p));
    if (p.is_object()) {
      if (auto st = json::Read(p, "thought", thought); !st) return Fail(st.error());
      if (auto st = json::Read(p, "text", text); !st) return Fail(st.error());
    }
    // e.g. parts [{thought:true,text:"a"},{text:"b"},{text:""}] give "b": thoughts and empty texts
    // are passed over, and a later usable part replaces an earlier one.
    if (!thought && !text.empty()) found = std::move(text);
  }
  return found;
}

Result<std::vector<std::string>> extract(const std::string& key, const std::string& model,
                                         const std::string& root, const std::string& rel,
                                         const ExtractOptions& opts) {
  if (key.empty()) return Fail(std::string(kNoKey));
  if (auto st = checkHeaderKey(key, "gemini_api_key"); !st) return Fail(st.error());
  const std::string useModel = model.empty() ? std::string(kDefaultLLMModel) : model;

  auto src = prepareExtraction(root, rel);
  if (!src) return Fail(src.error());
  // What a reply may echo and an error must not show.
  std::vector<std::string> hidden = opts.secrets;
  hidden.emplace_back(key);

  http::Request req;
  req.method = "POST";
  req.url = fmt::format("{}/v1beta/models/{}:generateContent", GeminiAPIBase(), useModel);
  req.headers = {{"Content-Type", "application/json"}, {"x-goog-api-key", key}};
  req.body = requestBody(src->prompt);
  req.timeout = kGeminiTimeout;
  req.maxBody = kMaxExtractReplyBytes;
  req.partialBodyOk = true;  // a body cut short is judged by what arrived
  auto resp = http::Do(req);
  if (!resp) return Fail(Wrap("Gemini API 連線失敗：", resp.error()));
  // The status is judged before the body is parsed, so a non-2xx body is quoted raw, cut to
  // kStatusBodyChars and masked.
  if (resp->status < 200 || resp->status > 299) {
    return Fail(fmt::format("Gemini API HTTP {}：{}", resp->status,
                            redact::Quote(resp->body, kStatusBodyChars, hidden)));
  }
  auto reply = json::Parse(resp->body);
  if (!reply) return Fail(replyError("Gemini 回應解析失敗：", reply.error(), hidden));
  auto text = replyText(*reply);
  if (!text) return Fail(replyError("Gemini 回應解析失敗：", text.error(), hidden));
  // A reply holding only thoughts, or no text at all, is refused here instead of being handed on
  // as empty text.
  if (text->empty()) return Fail(std::string(kNoUsableText));

  auto parsed = parseWikiExtractJSON(*text, hidden);
  if (!parsed) return Fail(parsed.error());
  return BuildWikiDoc(root, rel, src->text, &*parsed, opts.now(), opts.warnings);
}

}  // namespace

std::string GeminiAPIBase() {
  {
    std::lock_guard<std::mutex> lock(baseMutex());
    // The lock is dropped before the environment is read. A set override wins; without one,
    // DOVREL_GEMINI_URL is read again on every call.
    if (!baseValue().empty()) return baseValue();
  }
  const char* env = std::getenv(std::string(kGeminiAPIBaseEnv).c_str());
  // An unset or blank variable falls back to the default; otherwise the value is trimmed and one
  // trailing '/' is dropped, e.g. " x/ " becomes "x".
  if (env == nullptr || utf8::IsBlank(env)) return std::string(kDefaultGeminiAPIBase);
  std::string base(utf8::TrimSpace(env));
  if (base.ends_with('/')) base.pop_back();
  return base;
}

// The value is stored as given, with no trimming and no '/' stripped; an empty value clears the
// override.
void SetGeminiAPIBase(std::string base) {
  std::lock_guard<std::mutex> lock(baseMutex());
  baseValue() = std::move(base);
}

Result<std::vector<std::string>> ExtractWithGemma(const std::string& key, const std::string& model,
                                                  const std::string& root, const std::string& rel,
                                                  const ExtractOptions& opts) {
  return extract(key, model, root, rel, opts);
}

}  // namespace dovrel::collector
