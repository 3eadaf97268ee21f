#include "collector/engine/takedown.h"

#include <optional>
#include <set>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/fsat.h"
#include "base/path.h"
#include "base/utf8.h"
#include "collector/cards/foldercards.h"
#include "collector/cards/wikibuild.h"
#include "collector/sync/safewrite.h"
#include "collector/sync/vault.h"

namespace dovrel::collector {

namespace rt = result_type;
namespace rs = result_status;

namespace {

constexpr std::string_view kWikiRemoveFailed = "wiki 卡收走失敗（不擋下架）：";
constexpr std::string_view kWikiRemovalStillOwed = "已下架文件的 wiki 卡還收不走（{} 篇，下一輪再試）：{}";
constexpr std::string_view kManifestKeysIgnored = "帳本 {} 裡的 {} 格式不對，已略過不用（其他紀錄照常處理）";
constexpr std::string_view kLocalCardDeleteFailed = "本地卡刪除失敗（不擋下架）：";
constexpr std::string_view kRetireDrainPrefix = "移除資料夾後的雲端撤除失敗（下輪重試）：";
constexpr std::string_view kFolderCardDrainPrefix = "資料夾已經不在了，它的資料夾索引下架失敗（下輪重試）：";


}  // namespace

json::Json takedownBody(DirectConfig& cfg, std::string_view rel, std::string_view page,
                        const std::string* library) {
  const MachineIdentity& who = cfg.machineIdentity();
  json::Json body = {{"page_name", page}, {"path", rel}, {"machine", who.id}, {"machine_label", who.label}};
  if (library != nullptr) body["library"] = *library;
  return body;
}

std::vector<DirectResult> removeLocalCards(const std::string& root, Manifest& m, std::string_view rel,
                                           bool warnOnCardDelete) {
  std::vector<DirectResult> out;
  // The page name comes from a stored path: the card it names must lie in the cards folder
  // before anything is deleted, and it is deleted only through folders opened from root
  // down, so a cards folder swapped for a link reaches nothing outside.
  const std::string cardRel = cardRelFor(root, pageNameOf(rel));
  const std::string card = path::Join(root, cardRel);
  if (checkCardPath(root, card)) {
    if (auto st = fs::RemoveFileBelow(path::Clean(root), cardRel);
        !st && !st.error().is(ErrorKind::NotExist) && warnOnCardDelete) {
      out.push_back(MakeResult(rt::kWarning, card, rs::kSkipped,
                               std::string(kLocalCardDeleteFailed) + st.error().text()));
    }
  }
  WikiWarnings refused;
  if (auto st = RemoveWikiDoc(root, rel, &refused); !st) {
    out.push_back(MakeResult(rt::kWarning, std::string(rel), rs::kSkipped,
                         std::string(kWikiRemoveFailed) + st.error().text()));
    // The page is down; its record and cards would otherwise stay for good, and the indexes
    // would go on listing it.
    m.wiki_removals_owed.emplace(rel);
  } else {
    m.wiki_removals_owed.erase(std::string(rel));
  }
  for (auto& w : refused) out.push_back(MakeResult(rt::kWarning, std::string(rel), rs::kSkipped, std::move(w)));
  return out;
}

OwedRetry retryOwedWikiRemovals(const std::string& root, Manifest& m) {
  OwedRetry out;
  if (m.wiki_removals_owed.empty()) return out;
  const std::vector<std::string> rels(m.wiki_removals_owed.begin(), m.wiki_removals_owed.end());
  WikiWarnings refused;
  if (auto st = RemoveWikiDocs(root, rels, &refused); !st) {
    // Said at each pass it still fails: the user may free the disk, and nothing else shows
    // why a document that left still has its cards.
    out.warnings.push_back(MakeResult(rt::kWarning, rels.size() == 1 ? rels.front() : "", rs::kSkipped,
                                      fmt::format(kWikiRemovalStillOwed, rels.size(), st.error().text())));
  } else {
    m.wiki_removals_owed.clear();
    out.changed = true;
  }
  for (auto& w : refused) out.warnings.push_back(MakeResult(rt::kWarning, "", rs::kSkipped, std::move(w)));
  return out;
}

Result<bool> payOwedWikiRemovalAt(const std::string& root, Manifest& m, const std::string& rel,
                                  std::vector<DirectResult>& warnings) {
  if (!m.wiki_removals_owed.contains(rel)) return false;
  WikiWarnings refused;
  Status st = RemoveWikiDoc(root, rel, &refused);
  for (auto& w : refused) warnings.push_back(MakeResult(rt::kWarning, rel, rs::kSkipped, std::move(w)));
  if (!st) return Fail(st.error());
  m.wiki_removals_owed.erase(rel);
  return true;
}

std::vector<DirectResult> takeIgnoredKeys(Manifest& m, const std::string& manifestPath) {
  std::vector<DirectResult> out;
  if (m.ignored.empty()) return out;
  out.push_back(MakeResult(rt::kWarning, "", rs::kSkipped,
                           fmt::format(kManifestKeysIgnored, manifestPath, fmt::join(m.ignored, "、"))));
  m.ignored.clear();
  return out;
}

DrainOutcome drainPendingTakedowns(DirectConfig& cfg, Manifest& m, const std::string& root,
                                   std::string_view type, std::string_view failurePrefix,
                                   const Pacer& pacer, bool dryRun, const SaveStep& save,
                                   size_t budget) {
  DrainOutcome out;
  if (m.pending_takedowns.empty()) return out;
  // A gone folder's card is queued under its posting path (syncFolderCards) and reported as
  // a folder card, whichever queue it leaves.
  auto typeOf = [&](const std::string& rel) { return isFolderCardPostPath(rel) ? rt::kFolder : type; };
  if (dryRun) {
    for (const auto& [rel, page] : m.pending_takedowns) {
      if (out.results.size() < budget) {
        out.results.push_back(MakeResult(typeOf(rel), rel, rs::kPlanned));
      } else {
        out.held++;
      }
    }
    return out;
  }
  const std::string library = cfg.libraryFor(root);
  const std::string url = cfg.triggerURL(cfg.removed_workflow);
  // The queue goes round: this pass begins where the last one stopped, so a takedown that
  // fails goes behind the others and every one is tried within (queue ÷ cap) passes. A copy,
  // since accepted entries leave the queue while it is walked.
  std::vector<std::pair<std::string, std::string>> queue;
  queue.reserve(m.pending_takedowns.size());
  const auto from = m.pending_takedowns.lower_bound(m.takedown_next);
  queue.insert(queue.end(), from, m.pending_takedowns.end());
  queue.insert(queue.end(), m.pending_takedowns.begin(), from);
  m.takedown_next.clear();
  size_t sent = 0;
  // The folders that hold documents, found once and only when a folder card is queued.
  std::optional<std::set<std::string>> liveFolders;
  for (const auto& [rel, page] : queue) {
    const bool folderCard = isFolderCardPostPath(rel);
    const std::string folder = folderCard ? folderOfCardPage(root, page) : std::string();
    bool live = false;
    if (!folderCard) {
      // Filed again, not merely there: a file new at the name, or one that failed or waits
      // behind the cap, has posted nothing over the old page, which must still go.
      const auto it = m.entries.find(rel);
      live = it != m.entries.end() && !it->second.ingested_hash.empty();
    } else if (!folder.empty()) {
      if (!liveFolders) {
        const std::vector<std::string> dirs = dirsFromEntries(m.entries);
        liveFolders.emplace(dirs.begin(), dirs.end());
      }
      live = liveFolders->contains(folder);
    }
    // A document filed again at a name whose takedown is still queued (moved back, or a new
    // file there whose post was accepted) is live there again: taking that name down would
    // delete it from the knowledge base, and its cards, while the manifest says it is
    // ingested. The old name simply stops being old. A folder back before its card's
    // takedown went out keeps its card, and the hash that says so.
    if (live) {
      m.ClearTakedown(rel);
      save();
      continue;
    }
    // What is left stays queued as saved; a later pass begins with it.
    if (sent == budget) {
      if (out.held++ == 0) m.takedown_next = rel;
      continue;
    }
    ++sent;
    pacer.pace();
    DirectResult r = MakeResult(typeOf(rel), rel, "");
    PostResult post = cfg.postJSON(url, takedownBody(cfg, rel, page, &library));
    r.http_status = post.status;
    std::vector<DirectResult> warnings;
    if (!post.ok()) {
      r.status = rs::kFailed;
      r.error = std::string(folderCard ? kFolderCardDrainPrefix : failurePrefix) + post.error->text();
      out.failed = true;
    } else {
      r.status = rs::kRemoved;
      m.ClearTakedown(rel);
      if (folderCard) {
        // Only now is the card gone; a folder that comes back is posted anew.
        if (!folder.empty()) m.folder_card_hashes.erase(folder);
      } else if (!cfg.extractor.empty()) {
        // A folder card was never written to disk: only a document has local cards.
        warnings = removeLocalCards(root, m, rel, /*warnOnCardDelete=*/false);
      }
    }
    save();
    for (auto& w : warnings) out.results.push_back(std::move(w));
    out.results.push_back(std::move(r));
  }
  if (out.held > 0) save();  // where the next pass begins
  return out;
}

RetireOutcome retireRootOnce(DirectConfig& cfg, const std::string& folder, bool dryRun,
                             const Pacer& pacer) {
  RetireOutcome out;
  auto fail = [&](std::string_view prefix, const Error& e) {
    out.results.push_back(MakeResult(rt::kFolderTakedown, folder, rs::kFailed, std::string(prefix) + e.text()));
    out.failed = true;
    return out;
  };
  auto root = path::Abs(expandHome(folder));
  if (!root) return fail("解析資料夾路徑失敗：", root.error());
  // A folder watched again is the watch's: taking its documents down while the watch files
  // them anew would send every document to the model and take it down in every pass. The
  // retirement is over, so the app drops it.
  for (const auto& w : cfg.Folders()) {
    if (path::Abs(expandHome(w)).value_or("") == *root) {
      out.done = true;
      return out;
    }
  }
  fs::FolderTreeLock lock;
  if (!dryRun) lock = fs::TryLockFolderTree(*root);
  if (lock.busy) {
    out.results.push_back(MakeResult(rt::kFolderTakedown, folder, rs::kFailed, std::string(kFolderBusy)));
    out.failed = true;
    return out;
  }
  auto manifestPath = path::Abs(cfg.manifestPathFor(*root));
  if (!manifestPath) return fail("解析帳本路徑失敗：", manifestPath.error());
  cfg.migrateManifestIfNeeded(*root, *manifestPath);
  if (!fs::Exists(*manifestPath)) {
    out.done = true;
    return out;
  }
  auto m = LoadManifest(*manifestPath, *root);
  if (!m) return fail("讀不了這個資料夾的帳本，暫不撤除（下輪重試）：", m.error());
  for (auto& w : takeIgnoredKeys(*m, *manifestPath)) out.results.push_back(std::move(w));

  if (!m->entries.empty()) {
    for (const auto& [rel, e] : m->entries) {
      if (!utf8::IsBlank(e.ingested_hash)) m->QueueTakedown(rel, pageNameOf(rel));
    }
    if (!dryRun) {
      m->entries.clear();
      if (auto st = m->Save(*manifestPath); !st) {
        out.remaining = static_cast<int64_t>(m->pending_takedowns.size());
        return fail("撤除待辦存檔失敗（下輪重試）：", st.error());
      }
    }
  }

  auto save = [&] {
    if (dryRun) return;
    if (auto st = m->Save(*manifestPath); !st) {
      out.results.push_back(
          MakeResult(rt::kFolderTakedown, folder, rs::kFailed, "撤除待辦存檔失敗：" + st.error().text()));
    }
  };
  // While the folder's manifest lives, the wiki removals it owes are tried again; its end
  // waits only for the knowledge base (what a folder no longer watched still owes is left).
  if (!dryRun) {
    OwedRetry retried = retryOwedWikiRemovals(*root, *m);
    for (auto& w : retried.warnings) out.results.push_back(std::move(w));
    if (retried.changed) save();
  }
  DrainOutcome drained = drainPendingTakedowns(cfg, *m, *root, rt::kFolderTakedown, kRetireDrainPrefix, pacer,
                                               dryRun, save, static_cast<size_t>(cfg.effectiveMaxEventsPerRun()));
  for (auto& r : drained.results) out.results.push_back(std::move(r));
  out.failed = drained.failed;
  out.remaining = static_cast<int64_t>(m->pending_takedowns.size());
  if (out.remaining == 0 && !dryRun) {
    (void)fs::Remove(*manifestPath);
    out.done = true;
  }
  return out;
}

}  // namespace dovrel::collector
