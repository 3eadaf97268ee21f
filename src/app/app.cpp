#include "app/app.h"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "app/library.h"
#include "base/fs.h"
#include "base/redact.h"
#include "base/utf8.h"

#ifndef DOVREL_VERSION
#define DOVREL_VERSION "dev"
#endif

namespace dovrel::app {

namespace {

// Who a file is right now. The collector and the app replace their files by rename, so a
// new version is a new inode; an edit in place moves the change time.
struct FileKey {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtimeNs = 0;
  int64_t ctimeNs = 0;
  bool operator==(const FileKey&) const = default;
};

FileKey KeyOf(const std::string& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return {};
  return {true,
          st.st_dev,
          st.st_ino,
          st.st_size,
          st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
          st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec};
}

bool AnyWatches(const directConfig& cfg, const std::string& folder) {
  if (folder.empty()) return false;
  for (const auto& a : cfg.Accounts) {
    if (std::find(a.WatchFolders.begin(), a.WatchFolders.end(), folder) != a.WatchFolders.end()) {
      return true;
    }
  }
  return false;
}

// Every string (and key) of a JSON value masked; it stays valid JSON whatever the secrets
// look like.
void MaskStrings(json::OrderedJson& v, const std::vector<std::string>& secrets) {
  if (v.is_string()) {
    v = redact::Mask(v.get_ref<const std::string&>(), secrets);
  } else if (v.is_array()) {
    for (auto& e : v) MaskStrings(e, secrets);
  } else if (v.is_object()) {
    json::OrderedJson masked = json::OrderedJson::object();
    for (auto it = v.begin(); it != v.end(); ++it) {
      MaskStrings(it.value(), secrets);
      masked[redact::Mask(it.key(), secrets)] = std::move(it.value());
    }
    v = std::move(masked);
  }
}

// Each string on its own: one that ends in the first characters of a secret (a reply the
// worker cut) is masked there too.
std::string MaskResult(const std::string& text, const std::vector<std::string>& secrets) {
  if (secrets.empty()) return text;
  auto v = json::ParseOrdered(text);
  if (!v) return redact::Mask(text, secrets);
  MaskStrings(*v, secrets);
  return json::Compact(*v);
}

bool AnyRetirementDone(const directConfig& cfg, const syncStatus& st) {
  for (const auto& a : cfg.Accounts) {
    for (const auto& f : a.RetiringFolders) {
      if (const collector::RetiringStatus* r = retiringEntry(st, f); r && r->done) return true;
    }
  }
  return false;
}

}  // namespace

// What GetState reads, kept while the files stay the same: the page asks every second and
// almost always nothing has changed. Guarded by the configuration lock.
struct App::StateCache {
  FileKey cfgKey;
  bool cfgRead = false;
  LoadedCfg cfg;
  std::string refusalLogged;  // the refusedKey last logged, while the file stays refused
  FileKey markerKey;
  bool markerRead = false;
  std::string marked;
  FileKey statusKey;
  bool statusRead = false;
  syncStatus status;

  // The last answer and what it was made from.
  struct Key {
    FileKey cfg, status;
    EngineStatus engine;
    std::string quotaHost;
    bool operator==(const Key& o) const {
      auto same = [](const EngineStatus& a, const EngineStatus& b) {
        if (a.has_value() != b.has_value()) return false;
        return !a || (a->State == b->State && a->Restarts == b->Restarts &&
                      a->ExitsInARow == b->ExitsInARow && a->LastError == b->LastError);
      };
      return cfg == o.cfg && status == o.status && same(engine, o.engine) &&
             quotaHost == o.quotaHost;
    }
  };
  std::optional<Key> answered;
  UIState state;
  std::string json;
};

struct App::StateInputs {
  const LoadedCfg* cfg = nullptr;
  const syncStatus* status = nullptr;
};

App::App(AppOptions opts) : opts_(std::move(opts)), cache_(std::make_unique<StateCache>()) {
  if (opts_.version.empty()) opts_.version = DOVREL_VERSION;
  RegisterOperations();
}

App::~App() { stopSupervisor(); }

int64_t App::nowUnix() const {
  return timeutil::UnixSeconds(opts_.now ? opts_.now() : timeutil::SystemNow());
}

void App::Log(std::string_view message) const {
  appLog(paths(), nowUnix(), MaskSecrets(message));
}

std::vector<std::string> App::KnownSecrets() const {
  std::lock_guard lock(secretsMu_);
  std::vector<std::string> out(secrets_.begin(), secrets_.end());
  for (const auto& p : sending_) {
    if (utf8::Count(p) >= kMinKnownSecretChars) out.push_back(p);
  }
  return out;
}

std::string App::MaskSecrets(std::string_view text) const {
  return redact::Mask(text, KnownSecrets());
}

void App::LearnSecret(const std::string& secret) {
  // Masked in every text the app writes or shows, a value this short would mangle words
  // and our own paths; real keys, namespaces and tokens are far longer. The places that
  // quote a worker's reply mask their own request's secrets whatever their length.
  if (utf8::IsBlank(secret) || utf8::Count(secret) < kMinKnownSecretChars) return;
  std::lock_guard lock(secretsMu_);
  secrets_.insert(secret);
}

void App::LearnSecrets(const directConfig& cfg) {
  LearnSecret(cfg.GeminiAPIKey);
  for (const auto& a : cfg.Accounts) {
    for (const std::string* s : {&a.Namespace, &a.APIKey, &a.PortalSession, &a.GeminiAPIKey}) {
      LearnSecret(*s);
    }
  }
}

void App::LearnSecretsFromFile() {
  auto text = fs::ReadFile(paths().configPath());
  if (!text) return;
  LoadedCfg loaded = decodeCfg(*text);
  if (!loaded.error) LearnSecrets(loaded.cfg);
}

LoadedCfg App::LoadConfig() {
  std::lock_guard lock(configMu_);
  LoadedCfg loaded = loadCfg(paths(), [this](std::string_view m) { Log(m); });
  LearnSecrets(loaded.cfg);
  return loaded;
}

Result<bool> App::EditConfig(const std::function<Result<bool>(directConfig&)>& change) {
  return EditConfigImpl(change, false);
}

Result<bool> App::EditConfigOrNew(const std::function<Result<bool>(directConfig&)>& change) {
  return EditConfigImpl(change, true);
}

Result<bool> App::EditConfigImpl(const std::function<Result<bool>(directConfig&)>& change,
                                 bool missingIsEmpty) {
  std::lock_guard lock(configMu_);
  LoadedCfg loaded = loadCfg(paths(), [this](std::string_view m) { Log(m); });
  LearnSecrets(loaded.cfg);
  // An unreadable or undecodable file is never replaced by an edit of the empty stand-in.
  if (loaded.error && !(missingIsEmpty && loaded.error->is(ErrorKind::NotExist))) {
    return Fail(*loaded.error);
  }
  auto changed = change(loaded.cfg);
  if (!changed) return Fail(changed.error());
  if (!*changed) return false;
  LearnSecrets(loaded.cfg);
  if (auto s = saveCfg(paths(), loaded.cfg); !s) return Fail(s.error());
  return true;
}

UIState App::GetState() {
  GetStateJSON();
  std::lock_guard lock(configMu_);
  return cache_->state;
}

std::string App::GetStateJSON() {
  bool repaired = false;
  std::unique_lock lock(configMu_);
  StateCache& c = *cache_;
  const Paths& p = paths();
  auto log = [this](std::string_view m) { Log(m); };

  FileKey key = KeyOf(p.configPath());
  if (!c.cfgRead || !(key == c.cfgKey)) {
    c.cfg = loadCfg(p, log);
    LearnSecrets(c.cfg.cfg);
    // The identity seen before the read: a file replaced meanwhile (or by loadCfg's own
    // fill-in) differs from it and is read again next time, never taken for the one read.
    c.cfgKey = key;
    c.cfgRead = true;
    // The page asks every second, and a file touched is read again: a refusal is logged once
    // for each content refused in a row.
    if (!c.cfg.refused()) {
      c.refusalLogged.clear();
    } else if (c.cfg.refusedKey != c.refusalLogged) {
      c.refusalLogged = c.cfg.refusedKey;
      Log(fmt::format("設定檔 {} 讀不了，修好之前不會改寫它，同步也停著：{}", p.configPath(),
                      c.cfg.error->text()));
    }
  }
  FileKey mkey = KeyOf(p.defaultLibraryMarkerPath());
  if (!c.markerRead || !(mkey == c.markerKey)) {
    c.marked = defaultLibraryMarkedPath(p);
    c.markerKey = mkey;
    c.markerRead = true;
  }
  // The repairs work on a copy; a failed save leaves the cache as read, so the next call
  // tries again.
  std::optional<directConfig> repairedCfg;
  if (!c.cfg.error && AnyWatches(c.cfg.cfg, c.marked)) {
    directConfig work = c.cfg.cfg;
    if (pruneMissingDefaultLibraryAt(c.marked, work)) {
      if (auto s = saveCfg(p, work); !s) {
        Log("清理已刪除的預設庫引用失敗：" + s.error().text());
      } else {
        repaired = true;
      }
      repairedCfg = std::move(work);
    }
  }
  FileKey skey = KeyOf(p.statusPath());
  if (!c.statusRead || !(skey == c.statusKey)) {
    c.status = loadSyncStatus(p);
    c.statusKey = skey;
    c.statusRead = true;
  }
  const directConfig& current = repairedCfg ? *repairedCfg : c.cfg.cfg;
  if (!c.cfg.error && AnyRetirementDone(current, c.status)) {
    directConfig work = current;
    pruneFinishedRetirements(work, c.status);
    if (auto s = saveCfg(p, work); !s) {
      Log("清理已收回的資料夾失敗：" + s.error().text());
    } else {
      repaired = true;
    }
    repairedCfg = std::move(work);
  }

  const int64_t now = nowUnix();
  std::optional<collector::QuotaNotice> quota = pickQuotaNotice(c.status, now);
  StateCache::Key answerKey{c.cfgKey, c.statusKey, engineStatus(),
                            quota ? quota->resume_at + "\n" + quota->achievement : ""};
  if (!repairedCfg && c.answered && *c.answered == answerKey) return c.json;

  const directConfig& cfg = repairedCfg ? *repairedCfg : c.cfg.cfg;
  syncStatus st = c.status;
  dropUnwatchedFailures(st, cfg);
  UIState s;
  s.version = opts_.version;
  s.accounts = buildAccounts(cfg, st);
  s.engine = cfg.ExtractorExplicit && !cfg.Extractor.empty() ? cfg.Extractor : "workers-ai";
  s.geminiKey = utf8::IsBlank(cfg.GeminiAPIKey) ? "" : "••••••••";
  const bool connected = !c.cfg.error && !cfg.Accounts.empty();
  const StatusTexts texts = c.cfg.refused() ? describeRefusedConfig(*c.cfg.error)
                                             : describeStatus(answerKey.engine, connected, st);
  s.syncing = texts.syncing;
  s.statusBig = texts.headline;
  s.statusSub = texts.subline;
  s.steps = buildSteps(s.syncing, st);
  s.skipped = buildSkipped(st);
  s.progress = buildProgress(st);
  s.quota = std::move(quota);
  s.engineTrouble = !collectorAlive(answerKey.engine);
  s.logFolder = p.appDir();
  if (c.cfg.refused()) s.configRefused = UIRefusedConfig{c.cfg.error->text(), p.configPath()};
  c.json = ToJson(s);
  c.state = std::move(s);
  // A repaired configuration is read back from the file on the next call.
  if (repairedCfg) {
    c.answered.reset();
  } else {
    c.answered = std::move(answerKey);
  }
  std::string out = c.json;
  lock.unlock();
  if (repaired) restartWatch();
  return out;
}

void App::RegisterOperations() {
  using enum ArgType;
  auto none = [](Status s) -> Result<std::string> {
    if (!s) return Fail(s.error());
    return OpNone();
  };
  // Whatever an operation answers or fails with, the page sees it with every known secret
  // masked: its texts carry workers' replies, the child's last words and status.json.
  struct MaskingTable {
    App* app;
    void Register(std::string name, std::vector<ArgType> args, OpHandler handler) {
      app->ops_.Register(std::move(name), std::move(args),
                         [app = app, handler = std::move(handler)](const Args& a) -> Result<std::string> {
                           auto r = handler(a);
                           if (!r) return Fail(Error(app->MaskSecrets(r.error().text()), r.error().kind()));
                           return MaskResult(*r, app->KnownSecrets());
                         });
    }
  } table{this};
  table.Register("GetState", {}, [this](const Args&) -> Result<std::string> {
    return GetStateJSON();
  });
  table.Register("SyncNow", {}, [this, none](const Args&) { return none(SyncNow()); });
  table.Register("PickFolder", {}, [this](const Args&) -> Result<std::string> {
    auto p = PickFolder();
    if (!p) return Fail(p.error());
    return OpResult(*p);
  });
  table.Register("AddFolder", {Int, String}, [this, none](const Args& a) {
    return none(AddFolder(a.Int(0), a.String(1)));
  });
  table.Register("RemoveFolder", {Int, String, Bool, Bool}, [this, none](const Args& a) {
    return none(RemoveFolder(a.Int(0), a.String(1), a.Bool(2), a.Bool(3)));
  });
  table.Register("PlanFolderCleanup", {Int, String}, [this](const Args& a) -> Result<std::string> {
    auto plan = PlanFolderCleanup(a.Int(0), a.String(1));
    if (!plan) return Fail(plan.error());
    return json::Compact(collector::ToJson(*plan));
  });
  table.Register("SetAI", {Bool, String}, [this, none](const Args& a) {
    return none(SetAI(a.Bool(0), a.String(1)));
  });
  table.Register("Connect", {String, String, String}, [this, none](const Args& a) {
    return none(Connect(a.String(0), a.String(1), a.String(2)));
  });
  table.Register("PortalLogin", {Int, String}, [this, none](const Args& a) {
    return none(PortalLogin(a.Int(0), a.String(1)));
  });
  table.Register("CheckUpdate", {}, [this](const Args&) -> Result<std::string> {
    return json::Compact(ToJson(CheckUpdate()));
  });
  table.Register("DownloadUpdate", {}, [this](const Args&) -> Result<std::string> {
    return json::Compact(ToJson(DownloadUpdate()));
  });
  table.Register("ApplyUpdate", {}, [this, none](const Args&) { return none(ApplyUpdate()); });
  table.Register("UpdateStaged", {}, [this](const Args&) -> Result<std::string> {
    return UpdateStaged() ? "true" : "false";
  });
  table.Register("ExportDiagnostics", {}, [this](const Args&) -> Result<std::string> {
    auto path = ExportDiagnostics();
    if (!path) return Fail(path.error());
    return OpResult(*path);
  });
  table.Register("ListApps", {Int}, [this](const Args& a) -> Result<std::string> {
    return json::Compact(ToJson(ListApps(a.Int(0))));
  });
  table.Register("GetApp", {Int, String}, [this](const Args& a) -> Result<std::string> {
    return json::Compact(ToJson(GetApp(a.Int(0), a.String(1))));
  });
  table.Register("RunAppAction", {Int, String, String, String},
                [this](const Args& a) -> Result<std::string> {
                  auto r = RunAppAction(a.Int(0), a.String(1), a.String(2), a.String(3));
                  if (!r) return Fail(r.error());
                  return OpResult(*r);
                });
}

}  // namespace dovrel::app
