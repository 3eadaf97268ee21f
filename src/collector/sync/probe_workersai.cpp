#include "collector/sync/probe_workersai.h"

#include <fmt/format.h>

#include "base/http.h"
#include "base/json.h"
#include "base/utf8.h"

namespace dovrel::collector {

namespace {

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A URL no request can be made from: control characters, a broken "%" escape, or no
// scheme before a leading ":".
bool Unbuildable(std::string_view url) {
  if (url.starts_with(":")) return true;
  for (size_t i = 0; i < url.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(url[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == '%' && (i + 2 >= url.size() || !IsHex(url[i + 1]) || !IsHex(url[i + 2]))) {
      return true;
    }
  }
  return false;
}

}  // namespace

ProbeResult ProbeWorkersAI(std::string_view baseURL, std::string_view apiKey,
                           std::chrono::milliseconds timeout) {
  std::string base(utf8::TrimSpace(baseURL));
  if (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) return {false, std::string(kProbeNotConnected)};

  http::Request req;
  req.method = "POST";
  req.url = base + std::string(worker::kExtractPath);
  if (Unbuildable(req.url)) return {false, std::string(kProbeUnbuildable)};
  req.body = json::Compact(json::Json{{"page_name", ""}, {"text", ""}});
  req.headers = {{"Content-Type", "application/json"},
                 {std::string(worker::kApiKeyHeader), std::string(utf8::TrimSpace(apiKey))}};
  req.timeout = timeout;
  req.maxBody = 0;  // only the status matters
  // A worker behind a redirect answers at its target: a redirect to a missing page is
  // missing, not ready.
  req.followRedirects = true;
  auto resp = http::Do(req);
  if (!resp) return {false, std::string(kProbeUnreachable)};
  if (resp->status == 404) return {false, std::string(kProbeMissing)};
  if (resp->status >= 500) {
    return {false, fmt::format(fmt::runtime(kProbeServerTrouble), resp->status)};
  }
  // Anything else, a refusal of the empty request or of the key included, proves the
  // endpoint exists.
  return {true, ""};
}

}  // namespace dovrel::collector
