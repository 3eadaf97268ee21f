/*
 * Serves the page's knowledge-base app grid, app detail and app actions. Each App method loads
 * config.json under the configuration lock and picks the account by index, then calls the
 * account's worker through appDo and turns the reply into a UI record that carries any problem as
 * text rather than failing. Listing tries the portal session first and, on 401 or 403, clears it
 * and falls back to the API key. Detail and actions need a valid session and report an expired one
 * instead. Worker error texts go through appErrMessage with the account's secrets and every known
 * secret, so none reach the page.
 */
#include "app/apps.h"

#include <cmath>

#include <fmt/format.h>

#include "app/app.h"
#include "base/utf8.h"

namespace dovrel::app {

namespace {

using json::OrderedJson;

constexpr std::string_view kNoAddress = "這個知識庫沒有網址，請重新連線一次";
constexpr std::string_view kNoKey = "這台電腦還沒有這個知識庫的鑰匙，請重新連線一次";
constexpr std::string_view kUnreadableDetail = "這個知識庫回的內容看不懂（版本可能不相容）";
constexpr std::string_view kNoAction = "沒有指定要做什麼";
constexpr std::string_view kSessionExpired = "這個知識庫的登入已過期，請在畫面上重新登入一次";
constexpr std::string_view kBadPayload = "送出的內容格式不對";
// Payload text that nests deeper than this is refused before it is parsed, which also bounds how
// deep AsDoubles recurses.
constexpr size_t kMaxPayloadDepth = 10000;

const accountCfg* AccountAt(const directConfig& cfg, int64_t accIdx) {
  // The sign check comes first, so the unsigned cast never turns -1 into a huge index that happens
  // to compare in range; the result is null for any index outside the list.
  if (accIdx < 0 || static_cast<uint64_t>(accIdx) >= cfg.Accounts.size()) return nullptr;
  return &cfg.Accounts[static_cast<size_t>(accIdx)];
}

http::Request Bearer(std::string url, const accountCfg& a) {
  http::Request req;
  req.url = std::move(url);
  req.headers = {{"Authorization", "Bearer " + a.PortalSession}};
  return req;
}

bool Rejected(int status) { return status == 401 || status == 403; }

// What a request for the account may carry, and a worker's reply must not show.
// The account's own secrets, then every other one the app knows.
std::vector<std::string> SecretsOf(const accountCfg& a, std::vector<std::string> known) {
  // The account's session, key and namespace follow the known ones; duplicates are harmless
  // because the whole list only feeds masking.
  known.insert(known.end(), {a.PortalSession, a.APIKey, a.Namespace});
  return known;
}

// Every number as a double, as the worker's own decoder would see it; integral values
// within range are written back without a fraction.
bool AsDoubles(json::Json& v) {
  if (v.is_number()) {
    // A big integer is rounded the way the worker's decoder would round it: 9007199254740993 reads
    // as the double 9007199254740992 and is sent as that.
    const double d = v.get<double>();
    if (!std::isfinite(d)) return false;
    // 3.0 becomes 3 and 2.5 stays 2.5; 1e19 stays a double because it lies beyond int64's range,
    // which 9e18 keeps under.
    if (std::trunc(d) == d && std::fabs(d) < 9.0e18) {
      v = static_cast<int64_t>(d);
    } else {
      v = d;
    }
    return true;
  }
  // Objects and arrays are walked element by element; strings, booleans and null are left as they
  // are.
  if (v.is_structured()) {
    for (auto& e : v) {
      if (!AsDoubles(e)) return false;
    }
  }
  return true;
}

Status ReadApp(const json::Json& e, UIApp& a) {
  if (!e.is_object()) return Fail("app entry is not an object");
  if (auto s = json::Read(e, "id", a.id); !s) return s;
  if (auto s = json::Read(e, "name", a.name); !s) return s;
  if (auto s = json::Read(e, "icon", a.icon); !s) return s;
  if (auto s = json::Read(e, "has_ui", a.hasUi); !s) return s;
  return json::Read(e, "version", a.version);
}

Status ReadDetail(const json::Json& v, UIAppDetail& d) {
  // A null detail is accepted and leaves every field at its default.
  if (v.is_null()) return {};
  if (!v.is_object()) return Fail("not an object");
  UIApp head;
  if (auto s = ReadApp(v, head); !s) return s;
  d.id = head.id;
  d.name = head.name;
  d.icon = head.icon;
  d.version = head.version;
  d.hasUi = head.hasUi;
  if (auto s = json::Read(v, "ui_html", d.uiHtml); !s) return s;
  // A missing or null actions key leaves d.actions unset, which ToJson writes as null rather than
  // an empty list.
  if (auto it = v.find("actions"); it != v.end() && !it->is_null()) {
    std::vector<std::string> actions;
    if (auto s = json::Read(v, "actions", actions); !s) return s;
    d.actions = std::move(actions);
  }
  if (auto it = v.find("workflows"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return Fail("workflows is not a list");
    std::vector<UIAppWorkflow> flows;
    for (const auto& w : *it) {
      if (!w.is_object()) return Fail("workflow is not an object");
      UIAppWorkflow f;
      if (auto s = json::Read(w, "name", f.name); !s) return s;
      if (auto s = json::Read(w, "description", f.description); !s) return s;
      flows.push_back(std::move(f));
    }
    // An empty workflows list stays unset as well, so the page sees null either way.
    if (!flows.empty()) d.workflows = std::move(flows);
  }
  return {};
}

}  // namespace

OrderedJson ToJson(const UIApp& a) {
  OrderedJson o = OrderedJson::object();
  o["id"] = a.id;
  o["name"] = a.name;
  o["icon"] = a.icon;
  o["hasUi"] = a.hasUi;
  o["version"] = a.version;
  return o;
}

OrderedJson ToJson(const UIAppList& l) {
  OrderedJson o = OrderedJson::object();
  o["accIdx"] = l.accIdx;
  o["account"] = l.account;
  o["host"] = l.host;
  // Unset apps, meaning an error or an unreadable list, is written as null so the page can tell it
  // apart from an empty list [].
  if (l.apps) {
    o["apps"] = OrderedJson::array();
    for (const auto& a : *l.apps) o["apps"].push_back(ToJson(a));
  } else {
    o["apps"] = nullptr;
  }
  o["error"] = l.error;
  o["source"] = l.source;
  return o;
}

OrderedJson ToJson(const UIAppDetail& d) {
  OrderedJson o = OrderedJson::object();
  o["id"] = d.id;
  o["name"] = d.name;
  o["icon"] = d.icon;
  o["version"] = d.version;
  o["hasUi"] = d.hasUi;
  o["uiHtml"] = d.uiHtml;
  if (d.workflows) {
    o["workflows"] = OrderedJson::array();
    for (const auto& w : *d.workflows) {
      o["workflows"].push_back(OrderedJson{{"name", w.name}, {"description", w.description}});
    }
  } else {
    o["workflows"] = nullptr;
  }
  o["actions"] = d.actions ? OrderedJson(*d.actions) : OrderedJson(nullptr);
  o["needsLogin"] = d.needsLogin;
  o["email"] = d.email;
  o["error"] = d.error;
  return o;
}

// A null body, or one without apps, is an empty list. A non-object body, a non-list apps value or
// any malformed entry rejects the whole list.
std::optional<std::vector<UIApp>> parseAppList(std::string_view body) {
  auto v = json::Parse(body);
  if (!v) return std::nullopt;
  std::vector<UIApp> out;
  if (v->is_null()) return out;
  if (!v->is_object()) return std::nullopt;
  auto it = v->find("apps");
  if (it == v->end() || it->is_null()) return out;
  if (!it->is_array()) return std::nullopt;
  for (const auto& e : *it) {
    UIApp a;
    if (!ReadApp(e, a)) return std::nullopt;
    // A blank name shows the id instead.
    if (utf8::IsBlank(a.name)) a.name = a.id;
    out.push_back(std::move(a));
  }
  return out;
}

// Unreserved ASCII bytes pass through. Anything else is decoded as one UTF-8 character and each of
// its bytes is written as %XX, so "a b" becomes "a%20b" and "/" becomes "%2F", keeping an id
// inside one path segment.
std::string urlPathEscape(std::string_view id) {
  std::string out;
  for (size_t i = 0; i < id.size();) {
    const unsigned char c = static_cast<unsigned char>(id[i]);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    std::string bytes;
    utf8::Append(bytes, utf8::Decode(id, i));
    for (unsigned char b : bytes) out += fmt::format("%{:02X}", b);
  }
  return out;
}

std::optional<json::Json> decodeActionPayload(std::string_view text) {
  const std::string_view trimmed = utf8::TrimSpace(text);
  // A blank payload is sent as an empty object.
  if (trimmed.empty()) return json::Json::object();
  if (json::NestsDeeperThan(trimmed, kMaxPayloadDepth)) return std::nullopt;
  auto v = json::Parse(trimmed);
  if (!v || !AsDoubles(*v)) return std::nullopt;
  return std::move(*v);
}

UIAppList App::ListApps(int64_t accIdx) {
  UIAppList out;
  out.accIdx = accIdx;
  LoadedCfg loaded = LoadConfig();
  const accountCfg* a = AccountAt(loaded.cfg, accIdx);
  if (a == nullptr) {
    out.error = kNoSuchKnowledgeBase;
    return out;
  }
  out.account = accountName(*a);
  out.host = shortHost(a->CypherURL);
  const std::string base = apiBaseOf(*a);
  if (base.empty()) {
    out.error = kNoAddress;
    return out;
  }
  // The session is used only while sessionValid says so at the current time; otherwise the API key
  // is used directly.
  if (sessionValid(*a, nowUnix())) {
    auto r = appDo(Bearer(base + "/portal/data/apps", *a), opts_.net.timeout, opts_.net);
    if (!r) {
      out.error = r.error().text();
      return out;
    }
    // Status 200 with an unreadable body still counts as from the session, with apps left unset.
    if (r->status == 200) {
      out.apps = parseAppList(r->body);
      out.source = "session";
      return out;
    }
    if (!Rejected(r->status)) {
      out.error = appErrMessage(r->status, r->body, SecretsOf(*a, KnownSecrets()));
      return out;
    }
    // The grid stays available after a session expires: the API key lists the same apps.
    clearSession(accIdx);
  }
  if (utf8::IsBlank(a->APIKey)) {
    out.error = kNoKey;
    return out;
  }
  // The API-key route lists apps at /apps, not the portal path.
  http::Request req;
  req.url = base + "/apps";
  req.headers = {{"X-Dovrel-API-Key", a->APIKey}};
  auto r = appDo(std::move(req), opts_.net.timeout, opts_.net);
  if (!r) {
    out.error = r.error().text();
  } else if (r->status == 200) {
    out.apps = parseAppList(r->body);
    out.source = "apikey";
  } else {
    out.error = appErrMessage(r->status, r->body, SecretsOf(*a, KnownSecrets()));
  }
  return out;
}

UIAppDetail App::GetApp(int64_t accIdx, const std::string& appID) {
  UIAppDetail out;
  out.id = appID;
  LoadedCfg loaded = LoadConfig();
  const accountCfg* a = AccountAt(loaded.cfg, accIdx);
  if (a == nullptr) {
    out.error = kNoSuchKnowledgeBase;
    return out;
  }
  out.email = a->Email;
  // Without a valid session no request is made; the page gets needsLogin and the stored e-mail to
  // offer a sign-in.
  if (!sessionValid(*a, nowUnix())) {
    out.needsLogin = true;
    return out;
  }
  auto r = appDo(Bearer(apiBaseOf(*a) + "/portal/data/apps/" + urlPathEscape(appID), *a),
                 opts_.net.timeout, opts_.net);
  if (!r) {
    out.error = r.error().text();
    return out;
  }
  if (Rejected(r->status)) {
    clearSession(accIdx);
    out.needsLogin = true;
    return out;
  }
  if (r->status != 200) {
    out.error = appErrMessage(r->status, r->body, SecretsOf(*a, KnownSecrets()));
    return out;
  }
  // The parsed detail replaces out entirely, so the e-mail is copied into it first.
  UIAppDetail got;
  got.email = out.email;
  auto v = json::Parse(r->body);
  // A body that is not JSON and one whose fields have the wrong types both give the same
  // unreadable message.
  if (!v || !ReadDetail(*v, got)) {
    out.error = kUnreadableDetail;
    return out;
  }
  if (utf8::IsBlank(got.name)) got.name = got.id;
  return got;
}

Result<std::string> App::RunAppAction(int64_t accIdx, const std::string& appID,
                                      const std::string& action, const std::string& payload) {
  LoadedCfg loaded = LoadConfig();
  const accountCfg* a = AccountAt(loaded.cfg, accIdx);
  if (a == nullptr) return Fail(std::string(kNoSuchKnowledgeBase));
  if (utf8::IsBlank(action)) return Fail(std::string(kNoAction));
  // Checks run in this order: account, then action, then session, then payload, so the first
  // problem found is the one reported.
  if (!sessionValid(*a, nowUnix())) return Fail(std::string(kSessionExpired));
  auto body = decodeActionPayload(payload);
  if (!body) return Fail(std::string(kBadPayload));
  // Keys in byte order: "action", then "payload".
  json::Json sent = {{"action", action}, {"payload", std::move(*body)}};
  http::Request req =
      Bearer(apiBaseOf(*a) + "/portal/data/apps/" + urlPathEscape(appID) + "/action", *a);
  req.method = "POST";
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = json::Compact(sent);
  // Actions use their own timeout from the net options rather than the one used for listing and
  // detail.
  auto r = appDo(std::move(req), opts_.net.actionTimeout, opts_.net);
  if (!r) return Fail(r.error());
  if (r->status == 200) return std::move(r->body);
  // A 403 may refuse this action only; a 401 says the session itself is gone.
  if (r->status == 401) clearSession(accIdx);
  // Any non-200 reply, a 403 included, returns the masked worker message as the failure.
  return Fail(appErrMessage(r->status, r->body, SecretsOf(*a, KnownSecrets())));
}

}  // namespace dovrel::app
