// The application object without its window: the engine it supervises, its configuration
// edits, the example library, the state view and the table of operations the page calls.
// The shell owns one App, fills in the dialogs and adds its own operations to the table.
//
// Every read-modify-write of config.json runs under one app-wide lock (EditConfig), so one
// operation never drops another's change; the lock never spans a network call, a folder
// cleanup or an engine restart. Creating, stopping and restarting the engine is serialised
// by a lock of its own, so at most one engine and one child ever exist.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app/apps.h"
#include "app/config.h"
#include "app/engine.h"
#include "app/operations.h"
#include "app/paths.h"
#include "app/platform.h"
#include "app/portal.h"
#include "app/state.h"
#include "app/update.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "collector/cards/cleanup.h"
#include "supervisor/supervisor.h"

namespace dovrel::app {

// What the folder-choice dialog answered: the chosen path (empty when cancelled) and, when
// the dialog itself made that folder while it was open (a name typed that it did not find),
// which folder it made. Such a folder is not one the user chose: App::PickFolder refuses it.
struct PickedFolder {
  struct Made {
    uint64_t dev = 0;
    uint64_t ino = 0;
  };
  std::string path;
  std::optional<Made> made;
};

// The platform's folder-choice dialog.
class FolderPicker {
 public:
  virtual ~FolderPicker() = default;
  virtual Result<PickedFolder> PickFolder(std::string_view title) = 0;
};

// Asks an account's worker for its diagnostics object: cypher_url and key in.
using CloudDiagnosticsFetcher =
    std::function<Result<json::Json>(std::string_view cypherURL, std::string_view apiKey)>;

inline constexpr std::string_view kPickFolderTitle = "選一個要自動整理的資料夾";
inline constexpr std::string_view kNoSuchAccount = "找不到這個知識庫帳號";

// A value shorter than this is not learned as a secret to mask everywhere.
inline constexpr size_t kMinKnownSecretChars = 8;

struct AppOptions {
  Paths paths;                                // home folder seam
  timeutil::Clock now;                        // empty: the wall clock
  // The running executable: what the engine runs as and what an update replaces (inside its
  // Dovrel.app). Empty: collectorBinPath.
  std::function<std::string()> binPath;
  std::chrono::nanoseconds engineBackoff{0};  // <= 0: the supervisor's 3 seconds
  supervisor::SteadyClock engineSteadyNow;    // how long the engine's child is up; empty: monotonic
  std::string version;                        // empty: this build's version
  SaveDialog* saveDialog = nullptr;           // the diagnostics export's dialog; outlives App
  RelaunchHook relaunch;                      // starts the updated copy after an apply
  NetOptions net;                             // worker time-outs; a test's CA bundle
  std::string updateLocation;                 // empty: $DOVREL_APP_UPDATE_URL, else ours
  FileCopier bundleCopier;                    // writes an update's files; empty: copyFileExclusive
  // How long an update's new executable has to answer its check; <= 0: kVersionCheckTime.
  std::chrono::milliseconds versionCheckTime{0};
  // Test seam: runs in an apply between the package's digest check and its unpacking.
  std::function<void(const std::string& package)> packageChecked;
  CloudDiagnosticsFetcher cloudDiagnostics;   // empty: fetchCloudDiagnostics
};

class App {
 public:
  explicit App(AppOptions opts = {});
  ~App();  // stops the engine
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const Paths& paths() const { return opts_.paths; }
  int64_t nowUnix() const;
  // Appends one line to app.log, every secret the app knows masked.
  void Log(std::string_view message) const;

  // --- secrets ---
  // Every secret the app knows: each account's namespace, API key and portal session, the
  // Gemini keys, and a password while it is being sent. Learned from every configuration
  // the app reads or writes, and kept for the life of the process, so a text that comes
  // from an older configuration (a child's last words) is masked as well.
  std::vector<std::string> KnownSecrets() const;
  // text with every secret the app knows masked (redact::Mask).
  std::string MaskSecrets(std::string_view text) const;

  // --- configuration ---
  // loadCfg under the configuration lock.
  LoadedCfg LoadConfig();
  // Load, change, save as one step under the configuration lock. change returns whether to
  // save (false: nothing changed) or an error; a load failure is returned and the file is
  // never rewritten from an empty configuration. True when the file was saved.
  Result<bool> EditConfig(const std::function<Result<bool>(directConfig&)>& change);
  // The same, starting from the empty configuration when config.json does not exist yet.
  Result<bool> EditConfigOrNew(const std::function<Result<bool>(directConfig&)>& change);

  // --- engine ---
  void startSupervisor();
  // Applies a configuration change: stops and restarts the engine (again only while
  // config.json exists), or creates it when there is none yet. whileStopped, when given,
  // runs while no child of ours runs, before the engine starts again.
  void restartWatch(const std::function<void()>& whileStopped = nullptr);
  void stopSupervisor();
  // A copy of the engine's status; none before the engine exists.
  EngineStatus engineStatus() const;

  // --- folder operations ---
  Status SyncNow();
  // The folder the user chose in the dialog, "" when cancelled. A folder the dialog made
  // while it was open is refused as not found, and removed again while it is still empty.
  Result<std::string> PickFolder();
  Status AddFolder(int64_t accIdx, const std::string& folder);
  Status RemoveFolder(int64_t accIdx, const std::string& folder, bool retire, bool cleanup);
  Result<collector::CleanupPlan> PlanFolderCleanup(int64_t accIdx, const std::string& folder);
  Status SetAI(bool useGemini, const std::string& key);
  void SetFolderPicker(FolderPicker* picker);

  // --- account connection and portal session ---
  // Logs in at the address, records the account (new, or the one with the same host) with
  // a portal session when one could be had, saves and restarts the engine.
  Status Connect(const std::string& url, const std::string& email, const std::string& password);
  // Signs account accIdx in again with its stored e-mail and stores the new session.
  Status PortalLogin(int64_t accIdx, const std::string& password);
  // Stores a session for account accIdx (load, set, save).
  Status storeSession(int64_t accIdx, const PortalToken& t);
  // Forgets account accIdx's session; a failed save is only logged.
  void clearSession(int64_t accIdx);

  // --- knowledge-base apps (never fail: problems travel in the record) ---
  UIAppList ListApps(int64_t accIdx);
  UIAppDetail GetApp(int64_t accIdx, const std::string& appID);
  // Runs one action of an app; the worker's reply body as text.
  Result<std::string> RunAppAction(int64_t accIdx, const std::string& appID,
                                   const std::string& action, const std::string& payload);

  // --- self-update (one download or apply at a time; another is refused) ---
  // Reads the release manifest and drops a staged download the manifest no longer offers.
  UpdateInfo CheckUpdate();
  // Downloads and checks the manifest's package and records it as staged.
  UpdateInfo DownloadUpdate();
  // Unpacks the staged package, copies its Dovrel.app over the running one, takes the package
  // and what was unpacked out of the updates folder and starts the new copy through the
  // relaunch hook (which then ends this app). A failure says whether the package stayed for a
  // retry and what a retry needs.
  Status ApplyUpdate();
  // Whether a checked package waits in the updates folder for an apply, read there alone (no
  // network): after a failed apply, whether the page offers the apply again.
  bool UpdateStaged() const;
  std::string updateLocation() const;
  std::string updatesDir() const;  // <appDir>/updates
  // Deletes the temporary files an apply that was killed midway left in the installed bundle
  // (nothing while an apply runs). Runs once as the app starts.
  void removeUpdateLeftovers();

  // --- diagnostics export ---
  // Builds the diagnostics record, asks where to save it and writes it: the saved path, or
  // "" when the user cancelled.
  Result<std::string> ExportDiagnostics();
  json::OrderedJson buildDiagnosticsPayload();

  // --- state view ---
  UIState GetState();
  // GetState's JSON text; the same text while nothing it reads has changed.
  std::string GetStateJSON();

  // The operations table the page calls (the shell adds its own).
  Operations& operations() { return ops_; }

 private:
  void RegisterOperations();
  Status applyStagedAndRestart();
  Result<bool> EditConfigImpl(const std::function<Result<bool>(directConfig&)>& change,
                              bool missingIsEmpty);
  void OnEngineChange(const supervisor::Status& s);
  void LearnSecret(const std::string& secret);
  void LearnSecrets(const directConfig& cfg);
  // Learns from config.json as it is now, without filling anything in or logging.
  void LearnSecretsFromFile();
  class SendingSecret;
  struct StateInputs;
  StateInputs ReadStateInputs();

  AppOptions opts_;
  Operations ops_;
  std::mutex configMu_;  // every read-modify-write of config.json

  std::mutex engineMu_;  // start, stop and restart of the engine
  std::unique_ptr<supervisor::Supervisor> engine_;
  std::atomic<supervisor::Supervisor*> enginePtr_{nullptr};  // for readers, never reset
  engineChangeLogger changeLogger_;

  mutable std::mutex secretsMu_;
  std::set<std::string> secrets_;        // from configurations
  std::multiset<std::string> sending_;   // passwords of the calls now running

  std::atomic<FolderPicker*> picker_{nullptr};
  std::atomic<int> updateBusy_{0};  // the download or apply now running, 0 for none
  std::atomic<bool> started_{false};  // the first startSupervisor has run

  struct StateCache;
  std::unique_ptr<StateCache> cache_;  // guarded by configMu_
};

// A password known as a secret while the call that sends it runs.
class App::SendingSecret {
 public:
  SendingSecret(App& app, const std::string& secret) : app_(app) {
    std::lock_guard lock(app_.secretsMu_);
    at_ = app_.sending_.insert(secret);
  }
  ~SendingSecret() {
    std::lock_guard lock(app_.secretsMu_);
    app_.sending_.erase(at_);
  }
  SendingSecret(const SendingSecret&) = delete;
  SendingSecret& operator=(const SendingSecret&) = delete;

 private:
  App& app_;
  std::multiset<std::string>::iterator at_;
};

}  // namespace dovrel::app
