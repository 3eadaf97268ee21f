// Connecting the app to an account's worker and keeping the account's portal session: the
// configuration login that records the account, the portal login that yields a bearer
// token with a lifetime, and the three small request helpers the apps client shares.
//
// A password, a bearer token or an API key only ever travels over https; plain http is
// accepted for a loopback peer alone (a worker on this machine, a test). None of them is
// written to app.log or put into an error text: a worker's own texts are passed on with
// whatever secret the request carried masked.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/config.h"
#include "base/error.h"
#include "base/http.h"

namespace dovrel::app {

// First host labels of the knowledge base's own portal and of the account's API worker.
inline constexpr std::string_view portalHostPrefix = "portal.";
inline constexpr std::string_view executorHostPrefix = "api.";

inline constexpr size_t kAppReplyCap = 4 * 1024 * 1024;
inline constexpr int64_t kSessionMarginSec = 60;

// How the app reaches workers: time-outs and, for tests, the CA bundle https peers are
// checked against (empty: the system trust store).
struct NetOptions {
  std::chrono::milliseconds timeout{std::chrono::seconds(20)};
  std::chrono::milliseconds actionTimeout{std::chrono::seconds(120)};
  std::chrono::milliseconds downloadTimeout{std::chrono::seconds(600)};  // update packages
  std::string caFile;
};

inline constexpr std::string_view kNoSuchKnowledgeBase = "找不到這個知識庫";
inline constexpr std::string_view kAppUnreachable = "連不上這個知識庫——請確認網路正常";
inline constexpr std::string_view kNotHttps =
    "這個知識庫的網址不是 https，為了保護你的密碼和登入，這台電腦不會把它們送過去，請用 https 網址重新連線一次";

struct daemonConfig {
  std::string cypher_url;
  std::string namespace_;
  std::string library;
  std::string email;
  std::string instance_name;
};

struct daemonConfigResp {
  bool success = false;
  daemonConfig config;
  std::string error;
};

// A portal session as the worker hands it out.
struct PortalToken {
  std::string token;
  int64_t expiresIn = 0;  // seconds from now; <= 0: no known expiry
};

struct AppReply {
  int status = 0;
  std::string body;  // at most kAppReplyCap bytes
};

// "https://" + the host (and port) of a pasted address; the portal prefix becomes the
// executor prefix.
Result<std::string> normalizePortalURL(std::string_view raw);
// The host (with port) of a URL, or the trimmed text when it has none.
std::string hostOf(std::string_view url);
// Exchanges e-mail and password for the account's settings. The worker's own error text
// comes back with the password and every one of `hidden` masked.
Result<daemonConfigResp> fetchConfigByLogin(std::string_view raw, std::string_view email,
                                            std::string_view password, const NetOptions& net,
                                            const std::vector<std::string>& hidden = {});
// Exchanges e-mail and password for a portal session; errors masked as above.
Result<PortalToken> portalLogin(std::string_view base, std::string_view email,
                                std::string_view password, const NetOptions& net,
                                const std::vector<std::string>& hidden = {});

// The token is set and expires more than a minute from now (or has no known expiry).
bool sessionValid(const accountCfg& acct, int64_t unixNow);
// cypher_url trimmed, without trailing "/".
std::string apiBaseOf(const accountCfg& acct);

// Refuses a URL a secret must not travel to: anything but https, or http to a loopback host.
Status secretSafeURL(std::string_view url);
// Sends one request with the given total time-out and reads at most 4 MiB of the reply
// (more is cut silently). Every transport failure is the one fixed text.
Result<AppReply> appDo(http::Request req, std::chrono::milliseconds timeout,
                       const NetOptions& net);
// The user text for a failed reply: the reply's JSON "error" with every secret the request
// carried masked (a worker may echo what it was sent), else a text per status.
std::string appErrMessage(int status, std::string_view body, const std::vector<std::string>& secrets);

// Sets the session of the entry: token and now + lifetime, or 0 without a lifetime.
void setSession(accountCfg& acct, const PortalToken& t, int64_t unixNow);

}  // namespace dovrel::app
