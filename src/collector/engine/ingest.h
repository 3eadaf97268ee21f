// One added, modified or moved document in a folder pass: the quota cool-down and the retry
// gate decide whether it is handled now; then its raw text is posted (no extractor) or a
// model turns it into cards, every card passes the quality gate and the document card is
// posted. Exactly one result describes the document; the manifest records the outcome.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "collector/engine/takedown.h"
#include "collector/sync/config.h"
#include "collector/sync/direct_pacing.h"
#include "collector/sync/manifest.h"
#include "collector/sync/quota.h"
#include "collector/sync/scan.h"

namespace dovrel::collector {

// Turns one document into card files; their paths relative to root, the document card first.
// Paths the wiki refused to touch are added to warnings.
using Extractor = std::function<Result<std::vector<std::string>>(
    DirectConfig& cfg, const std::string& root, const std::string& rel, std::vector<std::string>* warnings)>;
// The extractor the configuration names ("gemma", "workers-ai"); any other name fails.
Result<std::vector<std::string>> extractByConfig(DirectConfig& cfg, const std::string& root,
                                                 const std::string& rel, std::vector<std::string>* warnings);

// The state of one folder pass that a document's handling reads and changes.
struct FolderPass {
  DirectConfig& cfg;
  std::string root;  // absolute
  Manifest& manifest;
  bool dryRun;
  quotaState& quota;
  int64_t now;  // Unix seconds of the pass
  std::vector<DirectResult>& results;
  bool& failed;
  SaveStep save;
  const Pacer& pacer;
  const Extractor& extract;
};

void ingestChangedDocument(FolderPass& pass, const Event& ev);

// Why the retry gate holds a document back.
std::string retrySkipReason(const Manifest& m, const std::string& rel, int64_t now);

}  // namespace dovrel::collector
