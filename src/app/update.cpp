#include "app/update.h"

#include <cstdlib>

#include <fmt/format.h>

#include "app/app.h"
#include "base/fs.h"
#include "base/http.h"
#include "base/utf8.h"

namespace dovrel::app {

namespace {

constexpr size_t kManifestCap = 4 * 1024 * 1024;

Status ReadPackage(const json::Json& obj, std::string_view key, releasePackage& p) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_object()) return Fail(json::TypeError(key, "object", *it));
  if (auto s = json::Read(*it, "file", p.file); !s) return s;
  return json::Read(*it, "sha256", p.sha256);
}

}  // namespace

json::OrderedJson ToJson(const UpdateInfo& u) {
  json::OrderedJson o = json::OrderedJson::object();
  o["current"] = u.current;
  o["latest"] = u.latest;
  o["available"] = u.available;
  if (!u.notes.empty()) o["notes"] = u.notes;
  o["staged"] = u.staged;
  if (!u.err.empty()) o["err"] = u.err;
  return o;
}

std::string manifestURLNoCache(std::string_view location, int64_t unixNow) {
  return fmt::format("{}/manifest.json?t={}", location, unixNow);
}

Result<daemonRelease> fetchLatestRelease(std::string_view location, int64_t unixNow,
                                         const NetOptions& net) {
  auto parts = http::ParseURL(location);
  if (!parts || !(parts->scheme == "https" ||
                  (parts->scheme == "http" && http::IsLoopbackHost(parts->host)))) {
    return Fail("更新位置必須是 https 網址");
  }
  http::Request req;
  req.url = manifestURLNoCache(location, unixNow);
  req.timeout = net.timeout;
  req.maxBody = kManifestCap;
  req.caFile = net.caFile;
  auto resp = http::Do(req);
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) return Fail(fmt::format("manifest HTTP {}", resp->status));
  auto v = json::Parse(resp->body);
  if (!v) return Fail(v.error());
  daemonRelease r;
  bool hasDaemon = false;
  if (!v->is_null()) {
    if (!v->is_object()) return Fail(fmt::format("manifest is a {}, not an object", v->type_name()));
    auto d = v->find("daemon");
    if (d != v->end() && !d->is_null()) {
      if (!d->is_object()) return Fail(json::TypeError("daemon", "object", *d));
      hasDaemon = true;
      for (auto [key, into] : {std::pair<const char*, std::string*>{"version", &r.version},
                               {"built", &r.built},
                               {"notes", &r.notes}}) {
        if (auto s = json::Read(*d, key, *into); !s) return Fail(s.error());
      }
      if (auto s = ReadPackage(*d, "mac", r.mac); !s) return Fail(s.error());
      if (auto s = ReadPackage(*d, "win", r.win); !s) return Fail(s.error());
    }
  }
  if (!hasDaemon || utf8::IsBlank(r.version)) return Fail("manifest 沒有 daemon 版本欄位");
  return r;
}

bool newerThanCurrent(std::string_view current, std::string_view latest) {
  const std::string_view cur = utf8::TrimSpace(current);
  if (cur.empty() || cur == "dev") return false;
  return utf8::TrimSpace(latest) != cur;
}

stagedUpdate loadStaged(const std::string& updatesDir) {
  stagedUpdate s;
  auto text = fs::ReadFile(updatesDir + "/staged.json");
  if (!text) return s;
  auto v = json::Parse(*text);
  if (!v || !v->is_object()) return s;
  stagedUpdate read;
  if (!json::Read(*v, "version", read.version) || !json::Read(*v, "zip_path", read.zip_path) ||
      !json::Read(*v, "ready", read.ready)) {
    return s;
  }
  return read;
}

void clearStaleStaged(const std::string& updatesDir, const stagedUpdate& s) {
  // staged.json is only ours to trust for files we put into the updates folder.
  const std::string prefix = updatesDir + "/";
  if (s.zip_path.starts_with(prefix)) {
    const std::string name = s.zip_path.substr(prefix.size());
    if (!name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
        name.find('\0') == std::string::npos) {
      (void)fs::Remove(s.zip_path);
    }
  }
  (void)fs::Remove(updatesDir + "/staged.json");
}

std::string App::updateLocation() const {
  if (!opts_.updateLocation.empty()) return opts_.updateLocation;
  if (const char* env = std::getenv(kUpdateLocationEnv); env != nullptr && *env != '\0') {
    return env;
  }
  return std::string(kUpdateLocation);
}

UpdateInfo App::CheckUpdate() {
  UpdateInfo info;
  info.current = opts_.version;
  auto rel = fetchLatestRelease(updateLocation(), nowUnix(), opts_.net);
  if (!rel) {
    info.err = "暫時連不上更新伺服器：" + rel.error().text();
    return info;
  }
  info.latest = rel->version;
  info.notes = rel->notes;
  info.available = newerThanCurrent(info.current, info.latest);
  const std::string dir = paths().appDir() + "/updates";
  const stagedUpdate staged = loadStaged(dir);
  if (staged.ready) {
    if (!info.available || staged.version != info.latest) {
      clearStaleStaged(dir, staged);
    } else {
      info.staged = true;
    }
  }
  return info;
}

}  // namespace dovrel::app
