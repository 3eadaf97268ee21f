#include "collector/sync/trigger.h"

#include <algorithm>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "base/http.h"
#include "base/json.h"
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

}  // namespace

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
    out.error = Error(fmt::format(kBadStatus, out.status, utf8::TrimSpace(resp->body)));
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
