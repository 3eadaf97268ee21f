#include "app/portal.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/redact.h"
#include "base/utf8.h"

namespace dovrel::app {

namespace {

constexpr std::string_view kPasteAddress = "請貼上你的知識庫網址";
constexpr std::string_view kBadAddress = "網址看起來不太對，請從信裡或瀏覽器網址列複製整段";
constexpr std::string_view kAddressUnreachable = "連不上這個網址——請確認網址正確、網路正常";
constexpr std::string_view kNotAKnowledgeBase = "這個網址不像是 Dovrel RAG 知識庫，請再確認一次";
constexpr std::string_view kWrongPassword = "帳號或密碼不對——用你在知識庫網站設定的那組";
constexpr std::string_view kConnectFailed = "連線失敗，請稍後再試一次";
constexpr std::string_view kUnbuildable = "這個知識庫的網址看不懂，請重新連線一次";

// Reads the configuration reply; any key of the wrong type makes it unreadable.
Result<daemonConfigResp> DecodeConfigResp(std::string_view body) {
  auto v = json::ParseFirst(body);
  if (!v) return Fail(v.error());
  daemonConfigResp r;
  if (v->is_null()) return r;
  if (!v->is_object()) return Fail("not an object");
  if (auto s = json::Read(*v, "success", r.success); !s) return Fail(s.error());
  if (auto s = json::Read(*v, "error", r.error); !s) return Fail(s.error());
  auto it = v->find("config");
  if (it != v->end() && !it->is_null()) {
    if (!it->is_object()) return Fail("config is not an object");
    for (auto [key, into] : {std::pair<const char*, std::string*>{"cypher_url", &r.config.cypher_url},
                             {"namespace", &r.config.namespace_},
                             {"library", &r.config.library},
                             {"email", &r.config.email},
                             {"instance_name", &r.config.instance_name}}) {
      if (auto s = json::Read(*it, key, *into); !s) return Fail(s.error());
    }
  }
  return r;
}

std::vector<std::string> WithPassword(std::vector<std::string> hidden, std::string_view password) {
  hidden.emplace_back(password);
  return hidden;
}

// The "error" of a JSON object reply, "" when there is none.
std::string ReplyError(std::string_view body) {
  auto v = json::Parse(body);
  if (!v || !v->is_object()) return "";
  std::string err;
  if (!json::Read(*v, "error", err)) return "";
  return err;
}

}  // namespace

Result<std::string> normalizePortalURL(std::string_view raw) {
  const std::string_view trimmed = utf8::TrimSpace(raw);
  if (trimmed.empty()) return Fail(std::string(kPasteAddress));
  std::string text(trimmed);
  if (text.find("://") == std::string::npos) text = "https://" + text;
  auto parts = http::ParseURL(text);
  if (!parts) return Fail(std::string(kBadAddress));
  std::string host = parts->hostPort();
  if (host.starts_with(portalHostPrefix)) {
    host = std::string(executorHostPrefix) + host.substr(portalHostPrefix.size());
  }
  return "https://" + host;
}

std::string hostOf(std::string_view url) {
  const std::string trimmed(utf8::TrimSpace(url));
  auto parts = http::ParseURL(trimmed);
  if (!parts) return trimmed;
  return parts->hostPort();
}

Result<daemonConfigResp> fetchConfigByLogin(std::string_view raw, std::string_view email,
                                            std::string_view password, const NetOptions& net,
                                            const std::vector<std::string>& hidden) {
  auto base = normalizePortalURL(raw);
  if (!base) return Fail(base.error());
  json::Json body = {{"email", std::string(utf8::TrimSpace(email))},
                     {"password", std::string(password)}};
  http::Request req;
  req.method = "POST";
  req.url = *base + "/portal/daemon/config";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = json::Compact(body);
  req.timeout = net.timeout;
  req.caFile = net.caFile;
  // The one value this needs lies at the start; a reply that never ends is read no further
  // than any other worker reply.
  req.maxBody = kAppReplyCap;
  auto resp = http::Do(req);
  if (!resp) return Fail(std::string(kAddressUnreachable));
  // The shape is checked before the status, so a rejection from something that is not a
  // worker reads as the wrong address rather than as a wrong password.
  auto decoded = DecodeConfigResp(resp->body);
  if (!decoded) return Fail(std::string(kNotAKnowledgeBase));
  if (resp->status == 401 || resp->status == 403) return Fail(std::string(kWrongPassword));
  if (decoded->success) return std::move(*decoded);
  if (!decoded->error.empty()) return Fail(redact::Mask(decoded->error, WithPassword(hidden, password)));
  return Fail(std::string(kConnectFailed));
}

Result<PortalToken> portalLogin(std::string_view base, std::string_view email,
                                std::string_view password, const NetOptions& net,
                                const std::vector<std::string>& hidden) {
  // Every letter, not ASCII alone: an address stored as ÄDAM@… or in full-width letters
  // signs in as the same account.
  json::Json body = {{"email", utf8::Lower(utf8::TrimSpace(email))},
                     {"password", std::string(password)}};
  http::Request req;
  req.method = "POST";
  req.url = std::string(base) + "/portal/login";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = json::Compact(body);
  auto reply = appDo(std::move(req), net.timeout, net);
  if (!reply) return Fail(reply.error());
  bool success = false;
  PortalToken t;
  std::string err;
  if (auto v = json::Parse(reply->body); v && v->is_object()) {
    // A field of the wrong type leaves the record empty, as an undecodable reply does.
    if (!json::Read(*v, "success", success) || !json::Read(*v, "session_token", t.token) ||
        !json::Read(*v, "session_expires_in", t.expiresIn) || !json::Read(*v, "error", err)) {
      success = false;
      t = {};
      err.clear();
    }
  }
  if (reply->status == 200 && success && !t.token.empty()) return t;
  const std::vector<std::string> secrets = WithPassword(hidden, password);
  if (!utf8::IsBlank(err)) return Fail(redact::Mask(err, secrets));
  return Fail(appErrMessage(reply->status, reply->body, secrets));
}

bool sessionValid(const accountCfg& acct, int64_t unixNow) {
  if (utf8::IsBlank(acct.PortalSession)) return false;
  if (acct.PortalSessionExp == 0) return true;
  // The expiry comes from a file or a worker: any value, the ends of the range included.
  int64_t usableUntil = 0;
  if (__builtin_sub_overflow(acct.PortalSessionExp, kSessionMarginSec, &usableUntil)) return false;
  return unixNow < usableUntil;
}

std::string apiBaseOf(const accountCfg& acct) {
  std::string_view s = utf8::TrimSpace(acct.CypherURL);
  while (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

Status secretSafeURL(std::string_view url) {
  auto parts = http::ParseURL(url);
  if (!parts) return Fail(std::string(kUnbuildable));
  if (parts->scheme == "https") return {};
  if (parts->scheme == "http" && http::IsLoopbackHost(parts->host)) return {};
  if (parts->scheme == "http") return Fail(std::string(kNotHttps));
  return Fail(std::string(kAppUnreachable));
}

Result<AppReply> appDo(http::Request req, std::chrono::milliseconds timeout,
                       const NetOptions& net) {
  // A base without a scheme or host cannot be reached at all; one that is written but
  // does not parse cannot even be sent.
  if (req.url.find("://") == std::string::npos) return Fail(std::string(kAppUnreachable));
  if (auto s = secretSafeURL(req.url); !s) return Fail(s.error());
  req.timeout = timeout;
  req.maxBody = kAppReplyCap;
  req.partialBodyOk = true;
  req.caFile = net.caFile;
  auto resp = http::Do(req);
  if (!resp) return Fail(std::string(kAppUnreachable));
  return AppReply{resp->status, std::move(resp->body)};
}

std::string appErrMessage(int status, std::string_view body, const std::vector<std::string>& secrets) {
  std::string err = ReplyError(body);
  if (!utf8::IsBlank(err)) return redact::Mask(err, secrets);
  if (status == 401 || status == 403) return "這個知識庫的登入已過期";
  if (status == 404) return "這個知識庫還沒有 App 功能（實例版本較舊，更新後就會出現）";
  return fmt::format("知識庫回了 HTTP {}", status);
}

void setSession(accountCfg& acct, const PortalToken& t, int64_t unixNow) {
  acct.PortalSession = t.token;
  int64_t exp = 0;
  // A lifetime past the end of time is the latest expiry there is.
  if (t.expiresIn > 0 && __builtin_add_overflow(unixNow, t.expiresIn, &exp)) exp = INT64_MAX;
  acct.PortalSessionExp = exp;
}

}  // namespace dovrel::app
