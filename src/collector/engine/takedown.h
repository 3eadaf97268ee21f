// Takedowns that do not come from a removed file: the old name of a moved document and
// every document of a folder the user stopped watching. Both go through the manifest's
// takedown queue, so a takedown that fails stays queued and is sent again next pass. And the
// local side of every takedown: a document's cards, and its wiki record, which a disk that
// refuses the removal leaves owed until a later pass gets it through.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "collector/sync/config.h"
#include "collector/sync/direct_pacing.h"
#include "collector/sync/manifest.h"

namespace dovrel::collector {

// What a pass reports for a folder in which another collector is at work: it leaves the
// folder alone this time (see fs::TryLockFolderTree).
inline constexpr std::string_view kFolderBusy =
    "另一個 collector 正在處理這個資料夾，這一輪先略過（等它做完，下一輪再接著處理）";

// Runs after every queued takedown, accepted or not (saves the manifest outside a dry run).
using SaveStep = std::function<void()>;

struct DrainOutcome {
  std::vector<DirectResult> results;
  bool failed = false;
  int64_t held = 0;  // left queued for a later pass: this pass's cap was reached
};

// Sends the folder's takedown queue, at most `budget` of its entries: each one costs a paced
// request like any event of the pass, so a long queue goes out over several passes instead of
// holding one for minutes. Accepted entries leave the queue and, with an extractor
// configured, take the document's local card and wiki cards with them. A queued path filed
// again (its entry ingested since the pass began) leaves the queue unsent (and costs
// nothing); a file that is merely there again, not yet filed, does not stop the takedown.
// A gone folder's card (queued by syncFolderCards under its posting path) is reported as a
// "folder" result; once accepted its stored hash goes, and a folder that holds documents
// again before that leaves the queue unsent.
DrainOutcome drainPendingTakedowns(DirectConfig& cfg, Manifest& m, const std::string& root,
                                   std::string_view type, std::string_view failurePrefix,
                                   const Pacer& pacer, bool dryRun, const SaveStep& save,
                                   size_t budget);

struct RetireOutcome {
  std::vector<DirectResult> results;
  bool failed = false;
  int64_t remaining = 0;  // takedowns still queued
  bool done = false;      // taken down and its manifest deleted
};

// One pass over a folder being retired: queue every ingested document, empty the entries,
// send as much of the queue as one pass's cap allows, delete the manifest once nothing is
// left.
RetireOutcome retireRootOnce(DirectConfig& cfg, const std::string& folder, bool dryRun,
                             const Pacer& pacer = Pacer{});

// Deletes root's single card of the page and the document's wiki cards after an accepted
// takedown; problems come back as warning results (they never block the takedown). A wiki
// removal that fails (a full disk, a `.wiki` that refuses writes) is owed from then on: m
// keeps it in wiki_removals_owed for retryOwedWikiRemovals.
std::vector<DirectResult> removeLocalCards(const std::string& root, Manifest& m, std::string_view rel,
                                           bool warnOnCardDelete);

struct OwedRetry {
  std::vector<DirectResult> warnings;
  bool changed = false;  // m's owed removals changed (the caller saves)
};

// Tries the wiki removals m owes again, all in one load and save of the wiki manifest, so
// the records, cards and indexes follow once the disk takes writes. What is owed goes
// whatever is at its path now: a file there has filed nothing while its path is owed (see
// payOwedWikiRemovalAt). Removals that still fail stay owed, with a warning, never a
// failure. Nothing owed costs nothing.
OwedRetry retryOwedWikiRemovals(const std::string& root, Manifest& m);

// Before anything is filed in the wiki at rel: the removal owed there, if any, goes first. A
// build over the old record would take it and its cards over, and the owed removal, once
// through, would then take the new document's record and cards with it; so a removal owed
// is dropped only when it went through, and nothing is filed at its path until then.
// Returns whether m changed (the caller saves), or the disk's refusal, rel still owed.
Result<bool> payOwedWikiRemovalAt(const std::string& root, Manifest& m, const std::string& rel,
                                  std::vector<DirectResult>& warnings);

// What the load of the folder manifest at manifestPath left out (Manifest::ignored) as a
// warning, once: the list is emptied, and the next save no longer holds it.
std::vector<DirectResult> takeIgnoredKeys(Manifest& m, const std::string& manifestPath);

// The takedown body of a queued entry (with library) or of a removed file (without).
json::Json takedownBody(DirectConfig& cfg, std::string_view rel, std::string_view page,
                        const std::string* library);

}  // namespace dovrel::collector
