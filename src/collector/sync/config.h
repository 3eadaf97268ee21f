// The collector's configuration (config.json): the top-level record, one record per
// connected account, loading with migration and defaults, and what every pass derives from
// it (folders, per-account copies, library names, manifest names, webhook URLs).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "collector/sync/machineid.h"
#include "collector/sync/worker_api.h"

namespace dovrel::collector {

struct AccountConfig {
  std::string instance_name;
  std::string email;
  std::string cypher_url;
  std::string namespace_;  // JSON key "namespace"
  std::string api_key;
  std::vector<std::string> watch_folders;
  std::map<std::string, std::string> libraries;
  std::vector<std::string> retiring_folders;
  std::string extractor;
  std::string gemini_api_key;
  std::string llm_model;

  // Keys of the account object that the collector does not own (the app's portal session
  // and whatever comes later); kept so a write-back never loses them.
  json::OrderedJson foreign = json::OrderedJson::object();
};

// Outcome of one webhook call: status 0 when no reply arrived; error set on any failure.
struct PostResult {
  int status = 0;
  std::string reply;
  std::optional<Error> error;
  bool ok() const { return !error.has_value(); }
};

struct DirectConfig {
  std::vector<AccountConfig> accounts;
  std::string watch_folder;
  std::vector<std::string> watch_folders;
  std::vector<std::string> retiring_folders;
  std::string manifest;
  std::string cypher_url;
  std::string namespace_;  // JSON key "namespace"
  std::string api_key;
  std::string email;
  std::string instance_name;
  std::string library;
  std::map<std::string, std::string> libraries;
  std::string ingest_workflow;
  std::string removed_workflow;
  std::string extractor;
  bool extractor_explicit = false;
  std::string claude_bin;
  std::string gemini_api_key;
  std::string llm_model;
  std::string card_ingest_workflow;
  int64_t poll_interval_sec = 0;
  double max_removed_ratio = 0;
  int64_t max_events_per_run = 0;
  bool lint_strict = false;
  std::string machine_label;

  // In memory only.
  std::optional<MachineIdentity> machineCache;
  bool ForceSync = false;
  std::chrono::milliseconds webhookTimeout = worker::kWebhookTimeout;
  json::OrderedJson foreign = json::OrderedJson::object();  // unknown top-level keys

  std::vector<std::string> Folders() const;
  std::vector<std::string> RetiringRoots() const;
  // The accounts to work through: `accounts`, or, when there are none, the one-account form
  // (a top-level cypher_url) as the single account.
  std::vector<AccountConfig> EffectiveAccounts() const;
  DirectConfig makeAccountSubConfig(const AccountConfig& acct) const;
  std::string libraryFor(const std::string& folder) const;
  std::string manifestPathFor(const std::string& root) const;
  std::vector<std::string> oldManifestPaths(const std::string& root) const;
  void migrateManifestIfNeeded(const std::string& root, const std::string& manifestPath) const;
  int64_t effectiveMaxEventsPerRun() const;
  std::string triggerURL(std::string_view workflow) const;
  // The identity of this computer, resolved once per record (Machine env injectable).
  const MachineIdentity& machineIdentity(const MachineEnv& env = SystemMachineEnv());
  // Every namespace and API key of the configuration and its accounts. No text of ours is
  // built from them; a reply that echoes one is masked before it is quoted (base/redact.h).
  std::vector<std::string> Secrets() const;
  // Authenticated JSON POST to a workflow URL; the reply is read up to 1024 bytes. The error
  // quotes the reply with the secrets masked.
  PostResult postJSON(const std::string& url, const json::Json& payload) const;
};

// Reads, migrates, validates and completes config.json. A failed one-time write-back is
// only a warning on standard error. Text nesting deeper than kMaxConfigDepth is refused as
// undecodable, never read.
Result<DirectConfig> LoadDirectConfig(const std::string& path);

// The deepest nesting of arrays and objects config.json may have. Its records nest four
// levels; the app reads the same file with the same bound (counted the same way), so the two
// never disagree on which files they can read.
inline constexpr size_t kMaxConfigDepth = 100;

// Writes the record (two-space indentation, no final line feed, mode 0600), keeping foreign
// keys, by a temporary file and a rename; a linked config.json stays a link, its file replaced.
Status saveDirectConfig(const std::string& path, const DirectConfig& cfg);

// The record as config.json holds it.
json::OrderedJson configToJson(const DirectConfig& cfg);

std::string librarySlug(std::string_view folder);
std::string instanceHostOf(std::string_view url);
std::string pageNameOf(std::string_view path);
std::string expandHome(std::string_view path);

inline constexpr std::string_view kDefaultLibrary = "kb";
inline constexpr std::string_view kDefaultIngestWorkflow = "rag_ingest_direct";
inline constexpr std::string_view kDefaultRemovedWorkflow = "rag_takedown_direct";
inline constexpr std::string_view kDefaultCardWorkflow = "rag_ingest_card";
inline constexpr std::string_view kDefaultLLMModel = "gemma-4-31b-it";

}  // namespace dovrel::collector
