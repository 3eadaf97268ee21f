#include "collector/sync/trigger.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "base/http.h"
#include "base/json.h"
#include "base/redact.h"
#include "base/utf8.h"
#include "collector/sync/worker_api.h"

namespace dovrel::collector {

namespace {

constexpr std::string_view kMissingURL =
    "sync 缺環境變數：DOVREL_TRIGGER_URL（named-webhook 觸發完整 URL，設定只走環境變數，絕不寫進 repo/code）";
constexpr std::string_view kNotAURL = "DOVREL_TRIGGER_URL 必須是完整 URL（http/https），得到：{}";
constexpr std::string_view kPostFailed = "觸發 POST 失敗（不回寫 manifest，下輪自然重試）：";
constexpr std::string_view kBadStatus = "觸發回 HTTP {}（不回寫 manifest，下輪自然重試）：{}";
constexpr size_t kReplyCap = 512;

bool IsContentEvent(const Event& e) { return e.type == "added" || e.type == "modified"; }

// What the refusal may say about a rejected value: the webhook URL carries the service's
// secret in its path, so only a scheme is shown, and otherwise the length.
std::string DescribeRejected(const std::string& value) {
  const size_t sep = value.find("://");
  if (sep != std::string::npos && sep <= 16) return value.substr(0, sep) + "://…";
  return fmt::format("（不顯示內容，{} 個位元組）", value.size());
}

// "%41" → "A"; a malformed escape stays as written.
std::string PercentDecoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i] == '+' ? ' ' : s[i]);
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> TriggerURLSecrets(std::string_view url) {
  std::vector<std::string> out;
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return out;
  std::string_view rest = url.substr(scheme + 3);
  const size_t authorityEnd = std::min(rest.find_first_of("/?#"), rest.size());
  const std::string_view authority = rest.substr(0, authorityEnd);
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    out.emplace_back(userinfo);
    if (const size_t colon = userinfo.find(':'); colon != std::string_view::npos) {
      out.emplace_back(userinfo.substr(colon + 1));
    }
  }
  const std::string_view tail = rest.substr(authorityEnd);  // path, query and fragment
  out.emplace_back(tail);
  const size_t q = tail.find_first_of("?#");
  const std::string_view pathPart = tail.substr(0, q);
  // The named-webhook form carries its namespace, the service's key, as a path segment.
  const std::vector<std::string_view> segments = utf8::Split(pathPart, '/');
  for (size_t i = 0; i + 1 < segments.size(); ++i) {
    if (segments[i] == "named") out.emplace_back(segments[i + 1]);
  }
  if (q != std::string_view::npos) {
    const std::string_view query = tail.substr(q + 1);
    out.emplace_back(query);
    for (std::string_view pair : utf8::Split(query, '&')) {
      if (const size_t hash = pair.find('#'); hash != std::string_view::npos) pair = pair.substr(0, hash);
      const size_t eq = pair.find('=');
      const std::string_view value = eq == std::string_view::npos ? pair : pair.substr(eq + 1);
      out.emplace_back(value);
      out.push_back(PercentDecoded(value));
    }
  }
  // A piece this short ("/", "1") is no secret, and masking it would blank the reply.
  std::erase_if(out, [](const std::string& s) { return utf8::Count(s) < redact::kMinTrailingPiece; });
  return out;
}

Result<std::string> LoadTriggerURLFromEnv() {
  const char* v = std::getenv("DOVREL_TRIGGER_URL");
  const std::string url = v == nullptr ? "" : v;
  if (url.empty()) return Fail(std::string(kMissingURL));
  if (url.starts_with("http://") || url.starts_with("https://")) return url;
  return Fail(fmt::format(kNotAURL, DescribeRejected(url)));
}

SendablePayload BuildSendablePayload(const TriggerPayload& payload,
                                     const std::vector<UploadResult>& uploads) {
  std::set<std::string> stored;
  for (const auto& u : uploads) {
    if (u.status == kUploadUploaded || u.status == kUploadSkippedExists) stored.insert(u.path);
  }
  SendablePayload out;
  out.payload = payload;
  out.payload.events.clear();
  for (const Event& e : payload.events) {
    if (!IsContentEvent(e) || stored.contains(e.path)) {
      out.payload.events.push_back(e);
    } else {
      out.droppedPaths.push_back(e.path);
    }
  }
  return out;
}

TriggerReply SendTrigger(const std::string& url, const TriggerPayload& payload, const HttpClient* client) {
  const HttpClient fallback{worker::kTriggerTimeout};
  if (client == nullptr) client = &fallback;
  TriggerReply out;
  http::Request req;
  req.method = "POST";
  req.url = url;
  req.body = json::Compact(ToJson(payload));
  req.headers = {{"Content-Type", "application/json"}};
  req.timeout = client->timeout;
  req.maxBody = kReplyCap;
  req.partialBodyOk = true;
  auto resp = http::Do(req);
  if (!resp) {
    out.error = Wrap(kPostFailed, resp.error());
    return out;
  }
  out.status = resp->status;
  if (out.status < 200 || out.status > 299) {
    // A receiver may echo the request line, and with it the secret the URL carries.
    out.error = Error(fmt::format(kBadStatus, out.status,
                                  utf8::TrimSpace(redact::Mask(resp->body, TriggerURLSecrets(url)))));
  }
  return out;
}

int64_t MarkIngestedEvents(Manifest& manifest, const std::vector<Event>& events,
                           const std::vector<std::string>& droppedPaths, int64_t now) {
  const std::set<std::string> dropped(droppedPaths.begin(), droppedPaths.end());
  // Every marked event counts, so a file moved before it was ever ingested (a "renamed" and
  // an "added" event for one entry) counts twice: the receiver was sent two events.
  int64_t marked = 0;
  for (const Event& e : events) {
    if (e.type != "added" && e.type != "renamed" && e.type != "modified") continue;
    if (dropped.contains(e.path)) continue;
    if (manifest.MarkIngested(e.path, e.source_hash, now)) ++marked;
  }
  return marked;
}

}  // namespace dovrel::collector
