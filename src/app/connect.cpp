#include <fmt/format.h>

#include "app/app.h"
#include "app/library.h"
#include "base/fs.h"
#include "base/utf8.h"

namespace dovrel::app {

namespace {

constexpr std::string_view kNoStoredEmail =
    "這個知識庫沒有記錄帳號，請用「新增知識庫帳號」重新連一次";
constexpr std::string_view kConfigUnreadable =
    "設定檔 config.json 讀不了，為了不弄丟已經連好的知識庫，這次沒有改動它：";

Result<accountCfg*> KnowledgeBaseAt(directConfig& cfg, int64_t accIdx) {
  if (accIdx < 0 || static_cast<uint64_t>(accIdx) >= cfg.Accounts.size()) {
    return Fail(std::string(kNoSuchKnowledgeBase));
  }
  return &cfg.Accounts[static_cast<size_t>(accIdx)];
}

// The passing portal login's outcome applied to one entry. The login itself ran before the
// configuration was loaded, so no lock is held over the network.
void tryStoreSessionFromLogin(directConfig& cfg, int64_t accIdx,
                              const Result<PortalToken>& login, int64_t unixNow,
                              const std::function<void(std::string_view)>& log) {
  if (accIdx < 0 || static_cast<uint64_t>(accIdx) >= cfg.Accounts.size()) return;
  if (!login) {
    log("連線成功但沒換到知識庫的 App 登入（不影響同步）：" + login.error().text());
    return;
  }
  setSession(cfg.Accounts[static_cast<size_t>(accIdx)], *login, unixNow);
}

}  // namespace

Status App::Connect(const std::string& url, const std::string& email,
                    const std::string& password) {
  const SendingSecret sending(*this, password);
  auto resp = fetchConfigByLogin(url, email, password, opts_.net, KnownSecrets());
  if (!resp) return Fail(resp.error());
  const daemonConfig& dc = resp->config;
  // The new account's namespace is a secret from here on, whatever happens to the account.
  LearnSecret(dc.namespace_);
  // The engine will send the API key and document text to this address, and the portal
  // login below the password: a plain-http address is refused before either happens.
  if (!secretSafeURL(dc.cypher_url)) return Fail(std::string(kNotHttps));
  // Whichever entry the account lands in, its API base is the reply's address.
  accountCfg probe;
  probe.CypherURL = dc.cypher_url;
  const Result<PortalToken> login =
      portalLogin(apiBaseOf(probe), dc.email, password, opts_.net, KnownSecrets());
  if (login) LearnSecret(login->token);

  const std::string host = hostOf(dc.cypher_url);
  bool loaded = false;
  auto saved = EditConfigOrNew([&](directConfig& cfg) -> Result<bool> {
    loaded = true;
    // A first connection makes the app folder only when it saves; the lines logged on the
    // way (a failed portal login, a failed seeding) need it already.
    (void)fs::MkdirAll(paths().appDir(), 0755);
    auto log = [this](std::string_view m) { Log(m); };
    int64_t idx = -1;
    for (size_t i = 0; i < cfg.Accounts.size(); ++i) {
      if (hostOf(cfg.Accounts[i].CypherURL) == host) {
        idx = static_cast<int64_t>(i);
        break;
      }
    }
    const bool firstAccount = cfg.Accounts.empty();
    if (idx < 0) {
      cfg.Accounts.emplace_back();
      idx = static_cast<int64_t>(cfg.Accounts.size() - 1);
    }
    accountCfg& a = cfg.Accounts[static_cast<size_t>(idx)];
    a.CypherURL = dc.cypher_url;
    a.Namespace = dc.namespace_;
    a.APIKey = dc.namespace_;
    a.Email = dc.email;
    a.InstanceName = dc.instance_name;
    tryStoreSessionFromLogin(cfg, idx, login, nowUnix(), log);
    if (firstAccount) seedDefaultLibraryIfFirstEver(paths(), cfg, idx, nowUnix(), log);
    return true;
  });
  if (!saved) {
    if (!loaded) return Fail(Wrap(kConfigUnreadable, saved.error()));
    return Fail(saved.error());
  }
  restartWatch();
  return {};
}

Status App::PortalLogin(int64_t accIdx, const std::string& password) {
  LoadedCfg loaded = LoadConfig();
  if (loaded.error) return Fail(*loaded.error);
  auto acct = KnowledgeBaseAt(loaded.cfg, accIdx);
  if (!acct) return Fail(acct.error());
  if (utf8::IsBlank((*acct)->Email)) return Fail(std::string(kNoStoredEmail));
  const SendingSecret sending(*this, password);
  auto t = portalLogin(apiBaseOf(**acct), (*acct)->Email, password, opts_.net, KnownSecrets());
  if (!t) return Fail(t.error());
  LearnSecret(t->token);
  return storeSession(accIdx, *t);
}

Status App::storeSession(int64_t accIdx, const PortalToken& t) {
  auto saved = EditConfig([&](directConfig& cfg) -> Result<bool> {
    auto acct = KnowledgeBaseAt(cfg, accIdx);
    if (!acct) return Fail(acct.error());
    setSession(**acct, t, nowUnix());
    return true;
  });
  if (!saved) return Fail(saved.error());
  return {};
}

void App::clearSession(int64_t accIdx) {
  bool loaded = false;
  auto saved = EditConfig([&](directConfig& cfg) -> Result<bool> {
    loaded = true;
    if (accIdx < 0 || static_cast<uint64_t>(accIdx) >= cfg.Accounts.size()) return false;
    accountCfg& a = cfg.Accounts[static_cast<size_t>(accIdx)];
    if (a.PortalSession.empty() && a.PortalSessionExp == 0) return false;
    a.PortalSession.clear();
    a.PortalSessionExp = 0;
    return true;
  });
  if (!saved && loaded) Log("清掉過期的知識庫登入失敗：" + saved.error().text());
}

}  // namespace dovrel::app
