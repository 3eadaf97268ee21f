#include "app/app.h"

#include <sys/stat.h>

#include <algorithm>

#include "app/library.h"
#include "base/fs.h"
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
                      a->LastError == b->LastError);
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

void App::Log(std::string_view message) const { appLog(paths(), nowUnix(), message); }

LoadedCfg App::LoadConfig() {
  std::lock_guard lock(configMu_);
  return loadCfg(paths(), [this](std::string_view m) { Log(m); });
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
  // An unreadable or undecodable file is never replaced by an edit of the empty stand-in.
  if (loaded.error && !(missingIsEmpty && loaded.error->is(ErrorKind::NotExist))) {
    return Fail(*loaded.error);
  }
  auto changed = change(loaded.cfg);
  if (!changed) return Fail(changed.error());
  if (!*changed) return false;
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
    // The identity seen before the read: a file replaced meanwhile (or by loadCfg's own
    // fill-in) differs from it and is read again next time, never taken for the one read.
    c.cfgKey = key;
    c.cfgRead = true;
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
  const syncStatus& st = c.status;
  UIState s;
  s.version = opts_.version;
  s.accounts = buildAccounts(cfg, st);
  s.engine = cfg.ExtractorExplicit && !cfg.Extractor.empty() ? cfg.Extractor : "workers-ai";
  s.geminiKey = utf8::IsBlank(cfg.GeminiAPIKey) ? "" : "••••••••";
  const bool connected = !c.cfg.error && !cfg.Accounts.empty();
  const StatusTexts texts = describeStatus(answerKey.engine, connected, st);
  s.syncing = texts.syncing;
  s.statusBig = texts.headline;
  s.statusSub = texts.subline;
  s.steps = buildSteps(s.syncing, st);
  s.skipped = buildSkipped(st);
  s.progress = buildProgress(st);
  s.quota = std::move(quota);
  s.engineTrouble = !collectorAlive(answerKey.engine);
  s.logFolder = p.appDir();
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
  ops_.Register("GetState", {}, [this](const Args&) -> Result<std::string> {
    return GetStateJSON();
  });
  ops_.Register("SyncNow", {}, [this, none](const Args&) { return none(SyncNow()); });
  ops_.Register("PickFolder", {}, [this](const Args&) -> Result<std::string> {
    auto p = PickFolder();
    if (!p) return Fail(p.error());
    return OpResult(*p);
  });
  ops_.Register("AddFolder", {Int, String}, [this, none](const Args& a) {
    return none(AddFolder(a.Int(0), a.String(1)));
  });
  ops_.Register("RemoveFolder", {Int, String, Bool, Bool}, [this, none](const Args& a) {
    return none(RemoveFolder(a.Int(0), a.String(1), a.Bool(2), a.Bool(3)));
  });
  ops_.Register("PlanFolderCleanup", {Int, String}, [this](const Args& a) -> Result<std::string> {
    auto plan = PlanFolderCleanup(a.Int(0), a.String(1));
    if (!plan) return Fail(plan.error());
    return json::Compact(collector::ToJson(*plan));
  });
  ops_.Register("SetAI", {Bool, String}, [this, none](const Args& a) {
    return none(SetAI(a.Bool(0), a.String(1)));
  });
  ops_.Register("Connect", {String, String, String}, [this, none](const Args& a) {
    return none(Connect(a.String(0), a.String(1), a.String(2)));
  });
  ops_.Register("PortalLogin", {Int, String}, [this, none](const Args& a) {
    return none(PortalLogin(a.Int(0), a.String(1)));
  });
  ops_.Register("CheckUpdate", {}, [this](const Args&) -> Result<std::string> {
    return json::Compact(ToJson(CheckUpdate()));
  });
  ops_.Register("DownloadUpdate", {}, [this](const Args&) -> Result<std::string> {
    return json::Compact(ToJson(DownloadUpdate()));
  });
  ops_.Register("ApplyUpdate", {}, [this, none](const Args&) { return none(ApplyUpdate()); });
  ops_.Register("ExportDiagnostics", {}, [this](const Args&) -> Result<std::string> {
    auto path = ExportDiagnostics();
    if (!path) return Fail(path.error());
    return OpResult(*path);
  });
  ops_.Register("ListApps", {Int}, [this](const Args& a) -> Result<std::string> {
    return json::Compact(ToJson(ListApps(a.Int(0))));
  });
  ops_.Register("GetApp", {Int, String}, [this](const Args& a) -> Result<std::string> {
    return json::Compact(ToJson(GetApp(a.Int(0), a.String(1))));
  });
  ops_.Register("RunAppAction", {Int, String, String, String},
                [this](const Args& a) -> Result<std::string> {
                  auto r = RunAppAction(a.Int(0), a.String(1), a.String(2), a.String(3));
                  if (!r) return Fail(r.error());
                  return OpResult(*r);
                });
}

}  // namespace dovrel::app
