// The state view: the record the page renders once a second, made of config.json, the
// collector's status.json and the engine's live status, and the Traditional Chinese texts
// the user reads (headline, sub-line, steps, skipped-files card). describeStatus,
// buildSkipped, accountName and shortHost are shared with the diagnostics and apps client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/config.h"
#include "app/engine.h"
#include "collector/sync/sync_status.h"

namespace dovrel::app {

using syncStatus = collector::SyncStatus;

struct UIFolder {
  std::string path;
  int64_t accIdx = 0;
  bool retiring = false;
  int64_t retireRemaining = 0;
  std::string retireError;
};

struct UIAccount {
  std::string name;
  std::string host;
  std::vector<UIFolder> folders;
  bool cloudVerKnown = false;
  bool cloudVerStale = false;
  std::string cloudVerMine;
  std::string cloudVerLatest;
  std::string email;
};

struct Step {
  std::string title;
  std::string meta;
  std::string state;  // "done", "now" or empty
};

struct UISkipped {
  std::string title;
  std::string note;
  std::vector<std::string> files;
  int64_t more = 0;
  std::string other;
};

struct UIFailGroup {
  std::string category;
  int64_t count = 0;
};

struct UIProgress {
  int64_t total = 0;
  int64_t done = 0;
  int64_t pending = 0;
  int64_t cantSync = 0;
  std::vector<UIFailGroup> groups;
};

// A config.json the app refuses: why (its refusal as the app's edits give it) and which file.
// While it is refused nothing rewrites it, so the page offers no edit and says what to mend.
struct UIRefusedConfig {
  std::string text;
  std::string file;
};

struct UIState {
  std::string version;
  std::string statusBig;
  std::string statusSub;
  bool syncing = false;
  std::vector<UIAccount> accounts;  // empty: null
  std::string engine;
  std::string geminiKey;
  std::vector<Step> steps;
  std::optional<UISkipped> skipped;
  bool engineTrouble = false;
  UIProgress progress;
  std::string logFolder;
  std::optional<collector::QuotaNotice> quota;
  std::optional<UIRefusedConfig> configRefused;
};

// The page's JSON form: every key present (lists and records null when absent), except the
// keys the records omit when empty.
std::string ToJson(const UIState& s);

// <appDir>/status.json; missing, unreadable or invalid (a wrong type anywhere included) gives
// the empty status.
syncStatus loadSyncStatus(const Paths& paths);
syncStatus decodeSyncStatus(std::string_view text);

struct StatusTexts {
  bool syncing = false;
  std::string headline;
  std::string subline;
};
// connected: the configuration loaded and has at least one account.
StatusTexts describeStatus(const EngineStatus& engine, bool connected, const syncStatus& st);
// The header while config.json is refused: it says so before anything the engine says, since
// the engine reads the same file and stops at the same fault.
StatusTexts describeRefusedConfig(const Error& refusal);

std::vector<Step> buildSteps(bool syncing, const syncStatus& st);
std::optional<UISkipped> buildSkipped(const syncStatus& st);
UIProgress buildProgress(const syncStatus& st);
std::string extLabel(std::string_view ext);
// The notice whose resume_at lies ahead and comes first (host order on a tie).
std::optional<collector::QuotaNotice> pickQuotaNotice(const syncStatus& st, int64_t now);
std::string accountName(const accountCfg& a);
std::string shortHost(std::string_view url);

// status.json's entry for a retiring folder, none when it has none. The collector files a
// folder written with "~" under its expanded path.
const collector::RetiringStatus* retiringEntry(const syncStatus& st, const std::string& folder);

// Leaves out of the last activity's failures those status.json files under a folder the
// configuration no longer watches (removed, or being retired): nothing the user can act on
// any more. Failures filed under no folder (by an older collector) stay.
void dropUnwatchedFailures(syncStatus& st, const directConfig& cfg);

// Drops from every account's retiring folders each folder status.json reports done.
bool pruneFinishedRetirements(directConfig& cfg, const syncStatus& st);

// The accounts as the page lists them.
std::vector<UIAccount> buildAccounts(const directConfig& cfg, const syncStatus& st);

}  // namespace dovrel::app
