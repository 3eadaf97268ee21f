#include "collector/engine/direct.h"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "base/flags.h"
#include "base/fs.h"
#include "base/fsat.h"
#include "base/path.h"
#include "base/redact.h"
#include "base/utf8.h"
#include "collector/cards/card_ownership.h"
#include "collector/cards/convert.h"
#include "collector/cards/foldercards.h"
#include "collector/cards/inventory.h"
#include "collector/cards/tidy.h"
#include "collector/cards/wikibuild.h"
#include "collector/engine/takedown.h"
#include "collector/sync/cloud_latest.h"
#include "collector/sync/cloud_version.h"
#include "collector/sync/leftovers.h"
#include "collector/sync/probe_workersai.h"
#include "collector/sync/repoguard.h"
#include "collector/sync/safewrite.h"
#include "collector/sync/sync_status.h"
#include "collector/sync/vault.h"

namespace dovrel::collector {

namespace rt = result_type;
namespace rs = result_status;

namespace {

constexpr std::string_view kSaveStepFailed = "manifest 存檔失敗（斷點續傳可能失效）：";
constexpr std::string_view kFinalSaveFailed = "manifest 存檔失敗：";
constexpr std::string_view kRenamedDrainPrefix = "改名/搬移後舊頁下架失敗（下輪重試）：";
constexpr std::string_view resumeAfterCapMessage = "已排入佇列，下一輪會繼續處理（本輪上限已到，還有 {} 筆等待）";
constexpr std::string_view kMigratedCards = "已把 {} 張舊卡片歸位（加上 dovrel- 前綴／搬離筆記軟體看得到的位置）";
constexpr std::string_view kHeldBackCards =
    "這個資料夾在版本控制裡（{}），所以有 {} 個舊卡片我沒有自動整理——改名搬移會變成你 git status 上的刪除。"
    "要整理請自己跑：collector tidy --folder {}（先看清單，確認後再加 --apply）";
constexpr std::string_view kNotConnected = "還沒連上知識庫 ⇒ 按左邊「知識庫」下方的「新增知識庫帳號」，輸入網址與帳密";
constexpr std::string_view kNoGeminiKey =
    "還沒設定 Gemini API Key ⇒ 點托盤選單的「AI 設定…」貼上金鑰（免費申請：https://aistudio.google.com/apikey）";

DirectResult FolderFailure(std::string error) {
  return MakeResult(rt::kFolderFailure, "", rs::kFailed, std::move(error));
}

// Why a file or folder the scan could not read is not synced, as results and the failure
// breakdown tell it.
std::string unreadableText(const UnreadablePath& u) {
  return std::string(u.dir ? kUnreadableDir : kUnreadableFile) + u.error;
}

DirectResult Note(std::string_view type, std::string path, std::string error) {
  return MakeResult(type, std::move(path), rs::kSkipped, std::move(error));
}

// Takedown of a removed document; its entry stays until the worker accepts.
void takedownRemoved(FolderPass& p, const Event& ev) {
  DirectResult r;
  r.type = rt::kRemoved;
  r.path = ev.path;
  if (p.dryRun) {
    r.status = rs::kPlanned;
    p.results.push_back(std::move(r));
    return;
  }
  p.pacer.pace();
  PostResult post = p.cfg.postJSON(p.cfg.triggerURL(p.cfg.removed_workflow),
                                   takedownBody(p.cfg, ev.path, pageNameOf(ev.path), nullptr));
  r.http_status = post.status;
  if (!post.ok()) {
    r.status = rs::kFailed;
    r.error = post.error->text();
    p.failed = true;
    p.results.push_back(std::move(r));
    return;
  }
  r.status = rs::kRemoved;
  p.manifest.ClearTakedown(ev.path);
  // The cards go before the entry is saved away: a pass killed in between then meets the
  // removal again next time, instead of leaving cards no entry leads to; and should the file be
  // back by then, the next process files it again (refileDocumentsWithoutCards).
  std::vector<DirectResult> warnings;
  if (!p.cfg.extractor.empty()) warnings = removeLocalCards(p.root, p.manifest, ev.path, /*warnOnCardDelete=*/true);
  p.manifest.entries.erase(ev.path);
  p.save();
  for (auto& w : warnings) p.results.push_back(std::move(w));
  p.results.push_back(std::move(r));
}

// The wiki manifest as the first pass of a process read it, with the identity its file had
// before the read: the pass's reconcile takes it over while the file is still that one,
// instead of reading some 90 MB again at 100,000 documents.
struct ReadWiki {
  std::optional<FileIdentity> file;
  wikiManifest m;
};

// A removed document's takedown takes its cards and wiki entry away before its manifest entry
// is saved away. A pass killed in between, with the file put back at its path before the next
// pass, leaves an entry that says ingested for a document the knowledge base took down and
// whose cards are gone: no scan would report it again. A document extracted into cards always
// leaves a wiki entry (or, from the worker's single-card reply, its single card); one that has
// neither is filed again, its takedown possibly sent twice, never lost. The wiki manifest it
// read comes back.
std::optional<ReadWiki> refileDocumentsWithoutCards(const std::string& root, Manifest& m) {
  // No wiki manifest yet (or one that cannot be read): nothing to judge by.
  if (wikiEntryAt(root, path::Join(kWikiDirName, kWikiManifestName)) != WikiEntry::Regular) return std::nullopt;
  // Taken before the read: a file replaced meanwhile then no longer matches.
  std::optional<FileIdentity> file = IdentityOf(path::Join(wikiDirFor(root, ""), kWikiManifestName));
  auto wiki = loadWikiManifest(root);
  if (!wiki) return std::nullopt;
  // Every start of the app runs this over every document: entries are looked up in one
  // ordered set, and where a folder's documents are filed is worked out once per folder.
  std::set<std::pair<std::string_view, std::string_view>> filed;
  for (const wikiDoc& d : wiki->docs) filed.emplace(d.node, d.path);
  std::map<std::string, bool, std::less<>> atRoot;  // folder → its documents filed at the root
  for (auto& [rel, e] : m.entries) {
    if (utf8::IsBlank(e.ingested_hash) || e.extracted_by.empty()) continue;
    const std::string folder = nodeOf(rel);
    auto known = atRoot.find(folder);
    if (known == atRoot.end()) known = atRoot.emplace(folder, docNodeAndPath(root, rel).node.empty()).first;
    const DocPlace place = known->second ? DocPlace{"", rel} : DocPlace{folder, path::Base(rel)};
    if (filed.contains({place.label(), place.path})) continue;
    const std::string single = cardRelFor(root, pageNameOf(rel));
    if (checkCardPath(root, path::Join(root, single)) && fs::Exists(path::Join(root, single))) continue;
    e.ingested_hash.clear();
    e.ingested_at = 0;
    e.extracted_by.clear();
  }
  return ReadWiki{file, std::move(*wiki)};
}

// The scan carries a moved document's ingest marks over to its new name. Until the new name
// is ingested they must not be saved: a pass that fails, skips, defers or is killed before
// that would leave a manifest in which no later scan reports the document, while its old
// name is taken down — the document would vanish from the knowledge base.
void forgetCarriedMarks(Manifest& m, const Event& ev) {
  if (ev.type != rt::kRenamed) return;
  if (auto it = m.entries.find(ev.path); it != m.entries.end()) {
    it->second.ingested_hash.clear();
    it->second.ingested_at = 0;
    it->second.extracted_by.clear();
  }
}

// The watched folders strictly inside root, relative to it.
std::vector<std::string> nestedWatched(const std::string& root, const std::vector<std::string>& watched) {
  std::vector<std::string> out;
  for (const auto& w : watched) {
    auto abs = path::Abs(expandHome(w));
    if (!abs || *abs == root || !path::Within(root, *abs)) continue;
    if (auto rel = path::Rel(root, *abs)) out.push_back(*rel);
  }
  return out;
}

bool under(const std::string& rel, const std::vector<std::string>& dirs) {
  return std::any_of(dirs.begin(), dirs.end(), [&](const std::string& d) { return rel.starts_with(d + "/"); });
}

}  // namespace

int64_t mtimeOf(const std::string& p) {
  auto info = fs::Stat(p);
  return info ? info->mtimeSec : 0;
}

std::vector<Event> sortEventsNewestFirst(const std::string& root, const std::vector<Event>& events) {
  std::vector<std::pair<Event, int64_t>> keyed;
  keyed.reserve(events.size());
  for (const auto& e : events) {
    keyed.emplace_back(e, e.type == rt::kRemoved ? 0 : mtimeOf(path::Join(root, e.path)));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    const bool ar = a.first.type == rt::kRemoved, br = b.first.type == rt::kRemoved;
    if (ar != br) return br;
    if (ar) return a.first.path < b.first.path;
    if (a.second != b.second) return a.second > b.second;
    return a.first.path < b.first.path;
  });
  std::vector<Event> out;
  out.reserve(keyed.size());
  for (auto& [e, t] : keyed) out.push_back(std::move(e));
  return out;
}

FolderOutcome runDirectOnceRoot(DirectConfig& cfg, const std::string& folder, bool dryRun,
                                quotaState& quota, timeutil::TimePoint now, const DirectEnv& env,
                                const std::vector<std::string>& watched) {
  FolderOutcome out;
  const int64_t nowSec = timeutil::UnixSeconds(now);
  auto end = [&](const Error& e) {
    out.results.push_back(FolderFailure(e.text()));
    out.failed = true;
    return out;
  };
  auto root = path::Abs(folder);
  if (!root) return end(root.error());
  // Two collectors on one folder (the app's engine and one run by hand) would each rewrite
  // the manifests the other just read, dropping its entries and stranding its cards. A pass
  // over a folder around this one works in it too (one that does not know this one is
  // watched), so the folders above count as well.
  fs::FolderTreeLock lock;
  if (!dryRun) lock = fs::TryLockFolderTree(*root);
  if (lock.busy) return end(Error(std::string(kFolderBusy)));
  auto manifestPath = path::Abs(cfg.manifestPathFor(*root));
  if (!manifestPath) return end(manifestPath.error());
  cfg.migrateManifestIfNeeded(*root, *manifestPath);

  if (!dryRun) {
    // Nothing of ours writes here yet in this pass: what a killed pass left half-written goes.
    (void)removeLeftoverTemps(path::Dir(*manifestPath), "", {kManifestTmpPrefix});
    (void)removeLeftoverTemps(*root, kWikiDirName, {kWikiManifestTmpPrefix});
    (void)removeLeftoverTemps(*root, kWorkspaceDirName, {kWorkspaceIgnoreTmpPrefix});
    // A folder that is gone fails below at the manifest or the scan; the marker never
    // recreates it.
    (void)EnsureWorkspaceIgnored(*root);
    // The manifests' folder is the app folder, or stands in for it in a configuration of
    // one's own.
    const CardMigration mig = MigrateCardNames(*root, RealTidyDisk(), OwnFolders::Find({path::Dir(*manifestPath)}));
    if (mig.moved > 0) out.results.push_back(Note(rt::kWarning, *root, fmt::format(kMigratedCards, mig.moved)));
    if (mig.heldBack > 0) {
      out.results.push_back(
          Note(rt::kWarning, *root, fmt::format(kHeldBackCards, mig.repoRoot, mig.heldBack, *root)));
    }
  }

  // A dry run changes the manifest in memory only, so nothing of it may be kept.
  PassCache* cache = dryRun ? nullptr : env.cache;
  std::optional<Manifest> kept = cache ? cache->TakeManifest(*manifestPath, *root) : std::nullopt;
  auto loaded = kept ? Result<Manifest>(std::move(*kept)) : LoadManifest(*manifestPath, *root);
  if (!loaded) return end(loaded.error());
  Manifest& m = *loaded;
  for (auto& w : takeIgnoredKeys(m, *manifestPath)) out.results.push_back(std::move(w));

  // A watched folder inside this one is its own pass's: this pass neither scans nor files
  // cards there, so every document has one owner. What this manifest already held there is
  // handed over like a retiring folder's documents: the ingested ones are queued for
  // takedown (which also takes their cards here away), and the entries leave without a
  // removal that the mass-delete guard could hold back for good.
  const std::vector<std::string> nested = nestedWatched(*root, watched);
  for (auto it = m.entries.begin(); it != m.entries.end();) {
    if (!under(it->first, nested)) {
      ++it;
      continue;
    }
    if (!utf8::IsBlank(it->second.ingested_hash)) m.QueueTakedown(it->first, pageNameOf(it->first));
    it = m.entries.erase(it);
  }

  // What one process did is all in the manifest it keeps; only a pass after another process
  // (one killed, maybe) can find it at odds with the wiki.
  const bool firstVisit = !dryRun && (cache == nullptr || cache->FirstVisit(*root));
  std::optional<ReadWiki> wikiRead;
  if (firstVisit && !cfg.extractor.empty()) wikiRead = refileDocumentsWithoutCards(*root, m);
  // A removal whose takedown is still owed may have reached the worker all the same (a pass
  // killed right after sending it, a reply lost on the way): a file back at that path is
  // filed again rather than trusted to be in the knowledge base.
  if (!dryRun) {
    for (const auto& [rel, page] : m.pending_takedowns) {
      if (auto it = m.entries.find(rel); it != m.entries.end()) {
        it->second.ingested_hash.clear();
        it->second.ingested_at = 0;
        it->second.extracted_by.clear();
      }
    }
  }

  ScanOptions opts;
  opts.MaxRemovedRatio = cfg.max_removed_ratio;
  opts.SkipAbs = {*manifestPath, path::Join(*root, "CLAUDE.md")};
  for (const auto& rel : nested) opts.SkipAbs.insert(path::Join(*root, rel));
  opts.Plan = cache ? cache->Plan(*root) : PlanIngest(*root);
  opts.ReadFault = env.readFault;
  opts.StampDirName = std::string(kWikiDirName);
  const int64_t scanStarted = FileClockNs();
  auto payload = Scan(*root, m, std::move(opts), env.clock);
  if (!payload) return end(payload.error());
  if (env.invalidNames) env.invalidNames->Report(*payload);
  // An unreadable file or folder fails alone, every pass until it can be read again; what
  // the manifest holds for it stays as it is. It is a failure all the same: a warning would
  // let a file that never syncs pass for a successful pass.
  for (const auto& u : payload->Unreadable) {
    out.results.push_back(MakeResult(rt::kFolderFailure, u.path, rs::kFailed, unreadableText(u)));
    out.failed = true;
  }

  if (!dryRun) {
    for (const auto& e : payload->events) forgetCarriedMarks(m, e);
  }

  // The scan dropped the entries of vanished files, but each must outlive its takedown. The
  // generated cards below are built without them, yet every save, theirs included, writes
  // them, so a pass killed early never loses a removal or the old name of a moved document.
  std::map<std::string, ManifestEntry> unsentRemovals = std::move(payload->RemovedEntries);
  for (const auto& e : payload->events) {
    if (e.type == rt::kRenamed && !e.old_path.empty()) m.QueueTakedown(e.old_path, pageNameOf(e.old_path));
  }

  // Each removal this scan reported is saved with its takedown marked as owed (see the scan's
  // guard) until the worker accepts it; the mark is lent to every save only, so the queue's
  // drain never sends it a second time in this pass.
  std::map<std::string, std::string> owed;
  for (const auto& e : payload->events) {
    if (e.type != rt::kRemoved) continue;
    owed.emplace(e.path, pageNameOf(e.path));
    m.ClearTakedown(e.path);
  }
  auto save = [&] {
    if (dryRun) return;
    std::vector<std::string> lent, marked;
    for (const auto& [rel, e] : unsentRemovals) {
      if (m.entries.emplace(rel, e).second) lent.push_back(rel);
    }
    for (const auto& [rel, page] : owed) {
      if (m.entries.contains(rel) && m.pending_takedowns.emplace(rel, page).second) marked.push_back(rel);
    }
    auto st = m.Save(*manifestPath);
    // What the file now holds is kept beside it, so that the final save, when nothing changed
    // since this one, does not write the same bytes again.
    if (cache && st) cache->KeepManifest(*manifestPath, m);
    if (cache && !st) cache->ForgetManifest(*manifestPath);
    for (const auto& rel : lent) m.entries.erase(rel);
    for (const auto& rel : marked) m.ClearTakedown(rel);
    if (!st) {
      out.results.push_back(FolderFailure(std::string(kSaveStepFailed) + st.error().text()));
      out.failed = true;
    }
  };

  // A moved folder took its `.wiki` along, maybe from or into another watched folder: before
  // any document is built, each record of a card of ours follows its file or is dropped, so
  // that the builds below know what they may overwrite.
  const WikiDirStamps* wikiSeen = cache ? cache->WikiDirsSeen(*root) : nullptr;
  // A wiki manifest that cannot be read is tried again only once something changed.
  const std::string wikiManifestPath = path::Join(wikiDirFor(*root, ""), kWikiManifestName);
  bool reconcile = !dryRun && wikiDirsChanged(payload->StampedDirs, wikiSeen);
  if (reconcile && cache && cache->SameUnreadableTry(*root, payload->StampedDirs, IdentityOf(wikiManifestPath))) {
    reconcile = false;
  }
  if (reconcile) {
    WikiReconcile rc;
    rc.root = *root;
    if (wikiRead && wikiRead->file && wikiRead->file == IdentityOf(wikiManifestPath)) rc.manifest = &wikiRead->m;
    rc.dirs = payload->StampedDirs;
    rc.seen = wikiSeen;
    for (const auto& [rel, e] : m.entries) rc.docs.insert(rel);
    // A wiki manifest is the folder's, whichever accounts watch it: a card may come from, or
    // go to, any watched folder, or one of this account's that is being retired.
    std::vector<std::string> folders = watched;
    for (const auto& f : cfg.RetiringRoots()) folders.push_back(f);
    for (const auto& f : folders) {
      auto abs = path::Abs(expandHome(f));
      if (!abs) continue;
      if (*abs != *root && std::find(rc.others.begin(), rc.others.end(), *abs) == rc.others.end()) {
        rc.others.push_back(*abs);
      }
      rc.watched.push_back(*abs);
    }
    WikiReconciled rec = ReconcileWikiCards(rc);
    for (auto& w : rec.warnings) out.results.push_back(Note(rt::kWarning, "", std::move(w)));
    for (const auto& f : rec.readable) {
      if (cache) cache->ReadAgain(f);
    }
    for (auto& [folder, text] : rec.unreadable) {
      if (!cache || cache->FirstToldUnreadable(folder)) out.results.push_back(Note(rt::kWarning, "", std::move(text)));
    }
    // A document whose cards left with its folder is built again, with cards of its own.
    bool refiled = false;
    for (const auto& rel : rec.lost) {
      if (auto it = m.entries.find(rel); it != m.entries.end() && !it->second.ingested_hash.empty()) {
        it->second.ingested_hash.clear();
        it->second.ingested_at = 0;
        it->second.extracted_by.clear();
        refiled = true;
      }
    }
    if (refiled) save();
    if (cache) {
      if (rec.unreadable.contains(*root)) {
        cache->KeepUnreadableTry(*root, payload->StampedDirs, scanStarted, IdentityOf(wikiManifestPath));
      } else if (rec.complete) {
        cache->KeepWikiDirs(*root, payload->StampedDirs, scanStarted);
      } else {
        cache->ForgetWikiDirs(*root);
      }
    }
  }
  wikiRead.reset();  // what the reconcile did not take over is not kept through the pass

  // Wiki removals the disk refused in an earlier pass go first, once it takes writes again,
  // with the cards the reconcile above found where they are now.
  if (!dryRun) {
    OwedRetry retried = retryOwedWikiRemovals(*root, m);
    for (auto& w : retried.warnings) out.results.push_back(std::move(w));
    if (retried.changed) save();
  }

  const bool changed = !payload->events.empty();
  if (auto r = syncInventory(cfg, *root, m, changed, dryRun, nowSec, env.pacer)) {
    const bool planned = r->status == rs::kPlanned;
    out.results.push_back(std::move(*r));
    if (!planned) save();
  }
  if (auto cards = syncFolderCards(cfg, *root, m, changed, dryRun, env.pacer); !cards.empty()) {
    const bool planned = cards.front().status == rs::kPlanned;
    for (auto& r : cards) out.results.push_back(std::move(r));
    if (!planned) save();
  }

  for (auto& [rel, e] : unsentRemovals) m.entries[rel] = std::move(e);
  unsentRemovals.clear();
  if (!m.pending_takedowns.empty()) save();

  std::vector<Event> events = sortEventsNewestFirst(*root, payload->events);
  // A moved document whose old entry was never marked ingested comes as a rename and as an
  // addition of the same path: it is built and posted once.
  std::set<std::string> renamedTo;
  for (const auto& e : events) {
    if (e.type == rt::kRenamed) renamedTo.insert(e.path);
  }
  std::erase_if(events, [&](const Event& e) { return e.type != rt::kRenamed && renamedTo.contains(e.path); });
  const auto limit = static_cast<size_t>(cfg.effectiveMaxEventsPerRun());
  size_t deferred = 0;
  if (events.size() > limit) {
    deferred = events.size() - limit;
    events.resize(limit);
  }

  FolderPass pass{cfg, *root, m, dryRun, quota, nowSec, out.results, out.failed, save, env.pacer, env.extract};
  for (const auto& e : events) {
    if (e.type == rt::kRemoved) {
      takedownRemoved(pass, e);
    } else if (e.type == rt::kAdded || e.type == rt::kModified || e.type == rt::kRenamed) {
      ingestChangedDocument(pass, e);
    }
  }

  // Queued takedowns count against the same cap, after the changes and removals: a long
  // queue (a reorganised tree) goes out over several passes and never holds back new edits.
  DrainOutcome drained = drainPendingTakedowns(cfg, m, *root, rt::kRenamedTakedown, kRenamedDrainPrefix, env.pacer,
                                               dryRun, save, limit - events.size());
  for (auto& r : drained.results) out.results.push_back(std::move(r));
  if (drained.failed) out.failed = true;
  deferred += static_cast<size_t>(drained.held);
  if (!dryRun) {
    for (const auto& [rel, page] : owed) {
      if (m.entries.contains(rel)) m.QueueTakedown(rel, page);
    }
  }

  for (const auto& w : payload->warnings) {
    out.results.push_back(Note(rt::kWarning, "", w.code + ": " + w.message));
  }
  if (deferred > 0) out.results.push_back(Note(rt::kInfo, "", fmt::format(resumeAfterCapMessage, deferred)));

  out.progress = Progress(m);
  // A file that cannot be read is counted as one that cannot be synced, whatever its entry
  // last said; an unreadable folder counts once, its entries as they were.
  std::set<std::string> unreadableFiles;
  for (const auto& u : payload->Unreadable) {
    out.progress.total++;
    out.progress.unreadable++;
    if (u.dir) continue;
    unreadableFiles.insert(u.path);
    if (auto it = m.entries.find(u.path); it != m.entries.end()) {
      Manifest one;
      one.entries.emplace(it->first, it->second);
      const SyncProgress was = Progress(one);
      out.progress.total -= was.total;
      out.progress.done -= was.done;
      out.progress.pending -= was.pending;
      out.progress.stuck -= was.stuck;
    }
  }
  // A takedown still queued is work still to do: the folder is not shown as all sent while
  // old pages wait in the knowledge base.
  for (const auto& [rel, page] : m.pending_takedowns) {
    if (m.entries.contains(rel)) continue;
    out.progress.total++;
    out.progress.pending++;
  }
  for (const auto& [rel, e] : m.entries) {
    if (e.fail_count >= kStuckFailCount && !unreadableFiles.contains(rel)) out.stuck.push_back(e.last_error);
  }
  // A file that already holds exactly this manifest is not written again. Either way the
  // manifest then equals the one kept for the file, and it goes back to the cache as the
  // next pass's copy.
  if (!dryRun) {
    if (cache && cache->Holds(*manifestPath, m)) {
      cache->GiveBack(*manifestPath, std::move(m));
    } else if (auto st = m.Save(*manifestPath); !st) {
      out.results.push_back(FolderFailure(std::string(kFinalSaveFailed) + st.error().text()));
      out.failed = true;
      if (cache) cache->ForgetManifest(*manifestPath);
    } else if (cache) {
      cache->KeepManifest(*manifestPath, m);
      cache->GiveBack(*manifestPath, std::move(m));
    }
  }
  out.payload = std::move(*payload);
  return out;
}

bool accountsConnected(const DirectConfig& cfg) {
  if (!utf8::IsBlank(cfg.cypher_url) && !utf8::IsBlank(cfg.api_key)) return true;
  return std::any_of(cfg.accounts.begin(), cfg.accounts.end(), [](const AccountConfig& a) {
    return !utf8::IsBlank(a.cypher_url) && !utf8::IsBlank(a.api_key);
  });
}

RunOutcome RunDirectOnce(DirectConfig& cfg, bool dryRun, const DirectEnv& env) {
  RunOutcome out;
  const timeutil::TimePoint now = env.clock();
  const int64_t nowSec = timeutil::UnixSeconds(now);
  SyncStatus previous;
  if (!cfg.manifest.empty()) previous = LoadSyncStatus(StatusFilePath(cfg.manifest)).status;
  if (!dryRun && !cfg.manifest.empty()) {
    (void)removeLeftoverTemps(path::Dir(StatusFilePath(cfg.manifest)), "", {kStatusTmpPrefix, kMachineTmpPrefix});
  }
  // Every folder watched by any account: a folder inside another is left to its own pass.
  const std::vector<std::string> watched = cfg.Folders();

  if (cfg.extractor == "claude") cfg.extractor = "gemma";
  if (!cfg.extractor_explicit) {
    cfg.extractor = "workers-ai";
    for (auto& a : cfg.accounts) a.extractor = "workers-ai";
  }
  bool ready = true;
  std::string readyText;
  if (cfg.extractor == "workers-ai" && !accountsConnected(cfg)) {
    ready = false;
    readyText = kNotConnected;
  } else if (cfg.extractor == "gemma" && utf8::IsBlank(cfg.gemini_api_key)) {
    ready = false;
    readyText = kNoGeminiKey;
  }

  std::vector<AccountConfig> accounts = cfg.EffectiveAccounts();
  const VersionLookup latest = FetchLatestCloudRelease();

  const bool countExtraction = !cfg.extractor.empty();
  SyncProgress progress;
  std::vector<std::string> stuck;
  std::vector<std::string> unreadable;  // why each file or folder a scan could not read
  std::map<std::string, SkippedFile> skipped;
  int64_t skippedOther = 0;
  std::vector<std::string> skippedOtherNames;
  std::map<std::string, FolderPlanStatus> plans;
  std::map<std::string, AccountSyncStatus> details;
  std::map<std::string, RetiringStatus> retiring;
  std::map<std::string, int64_t> failedIn;  // failed results by watched or retiring folder

  for (const auto& acct : accounts) {
    if (acct.cypher_url.empty() || acct.namespace_.empty()) continue;
    DirectConfig sub = cfg.makeAccountSubConfig(acct);
    const std::string host = instanceHostOf(acct.cypher_url);
    const VersionLookup deployed = bundleVersionFetcher(sub.cypher_url);
    const CloudUpdate update = EvalCloudUpdate(deployed.text, deployed.ok, latest.text, latest.ok);
    AccountSyncStatus st;
    st.last_sync = timeutil::RFC3339Local(timeutil::UnixSeconds(env.clock()));
    // The version is the worker's own text, shown as it came unless it echoes a secret.
    st.cloud_version = deployed.ok ? redact::Mask(deployed.text, sub.Secrets()) : "";
    st.cloud_check_ok = deployed.ok;
    st.cloud_update_known = update.known;
    st.cloud_update_stale = update.stale;
    st.cloud_latest = update.latest;
    if (sub.extractor == "workers-ai") {
      const ProbeResult probe = ProbeWorkersAI(sub.cypher_url, sub.api_key);
      st.cloud_ai_ready = probe.ready;
      st.cloud_ai_note = probe.reason;
      if (!probe.ready && !probe.reason.empty()) {
        ready = false;
        readyText = probe.reason;
      }
    }
    quotaState quota = ResumeQuota(previous, host, nowSec);

    const std::vector<std::string> folders = sub.Folders();
    for (const auto& folder : folders) {
      FolderOutcome fo = runDirectOnceRoot(sub, folder, dryRun, quota, now, env, watched);
      progress = progress.Add(fo.progress);
      for (auto& s : fo.stuck) stuck.push_back(std::move(s));
      if (fo.payload) {
        for (const auto& u : fo.payload->Unreadable) unreadable.push_back(unreadableText(u));
      }
      for (auto& r : fo.results) {
        r.account = host;
        if (folders.size() > 1) r.root = folder;
        if (countExtraction) {
          if (r.status == rs::kFailed) {
            st.extract_failed++;
            failedIn[folder]++;
          }
          if (r.status == rs::kIngested) st.extracted_ok++;
        }
        out.results.push_back(std::move(r));
      }
      if (fo.failed) out.exitStatus = 1;
      if (fo.payload) {
        const TriggerPayload& pl = *fo.payload;
        for (const auto& s : pl.Skipped) skipped[s.path] = s;
        skippedOther += pl.SkippedOther;
        for (const auto& n : pl.SkippedOtherNames) skippedOtherNames.push_back(n);
        FolderPlanStatus plan;
        plan.mode = pl.Plan.mode;
        plan.reason = pl.Plan.reason;
        plan.excluded_files = pl.ExcludedByPlan;
        plan.excluded_dirs = pl.ExcludedDirs;
        plan.excluded_dir_count = pl.ExcludedDirCount;
        plan.other_wiki_dirs = pl.Plan.other_wiki_dirs;
        plans[folder] = std::move(plan);
      }
    }

    for (const auto& folder : sub.RetiringRoots()) {
      RetireOutcome ro = retireRootOnce(sub, folder, dryRun, env.pacer);
      std::string lastError;
      for (auto& r : ro.results) {
        r.account = host;
        r.root = folder;
        if (r.status == rs::kFailed && !r.error.empty()) lastError = shortError(r.error);
        if (r.status == rs::kFailed && countExtraction) failedIn[folder]++;
        out.results.push_back(std::move(r));
      }
      if (ro.failed) out.exitStatus = 1;
      retiring[folder] = RetiringStatus{ro.remaining, ro.done, lastError};
    }

    if (StoreQuota(st, quota, nowSec)) {
      ready = false;
      readyText = st.quota_message ? st.quota_message->Combined() : quota.noticeNow(nowSec).Combined();
    }
    details[host] = std::move(st);
  }

  if (dryRun || cfg.manifest.empty()) return out;

  SyncStatus s;
  s.last_sync = timeutil::RFC3339Local(timeutil::UnixSeconds(env.clock()));
  s.extractor_ok = ready;
  s.extractor_error = readyText;
  s.account_details = std::move(details);
  s.retiring = std::move(retiring);
  s.skipped_other_count = skippedOther;
  std::set<std::string> seen;
  for (const auto& n : skippedOtherNames) {
    if (seen.insert(n).second) s.skipped_other_names.push_back(n);
  }
  std::sort(s.skipped_other_names.begin(), s.skipped_other_names.end());
  if (s.skipped_other_names.size() > 5) s.skipped_other_names.resize(5);
  s.folder_plans = std::move(plans);
  s.skipped_doc_count = static_cast<int64_t>(skipped.size());
  for (const auto& [p, f] : skipped) {
    if (s.skipped_docs.size() == 20) break;
    s.skipped_docs.push_back(f);
  }
  s.progress = progress;
  s.progress.unreadable += s.skipped_doc_count;
  s.progress.total += s.skipped_doc_count;
  std::vector<std::string> texts = stuck;
  texts.insert(texts.end(), unreadable.begin(), unreadable.end());
  for (int64_t i = 0; i < s.skipped_doc_count; ++i) texts.push_back(ErrUnsupported().text());
  s.failure_breakdown = BuildFailureBreakdown(texts);
  if (countExtraction) {
    for (const auto& r : out.results) {
      if (r.status == rs::kFailed) {
        s.extract_failed++;
        s.failures.push_back({r.path, shortError(r.error)});
      } else if (r.status == rs::kSkipped &&
                 (r.error.find("後重試") != std::string::npos || r.error.find("已暫停自動重試") != std::string::npos ||
                  r.error.find("會自動恢復") != std::string::npos)) {
        s.failures.push_back({r.path, shortError(r.error)});
      } else if (r.status == rs::kIngested) {
        s.extracted_ok++;
      }
    }
    if (s.failures.size() > 20) s.failures.resize(20);
  }
  for (const auto& [host, a] : s.account_details) {
    if (a.cloud_check_ok) s.cloud_check_ok = true;
    if (s.cloud_version.empty() && !a.cloud_version.empty()) s.cloud_version = a.cloud_version;
  }
  s.last_activity_failed_by_folder = std::move(failedIn);
  CarryForwardActivity(s, previous);
  if (auto st = SaveSyncStatus(StatusFilePath(cfg.manifest), s); !st) {
    std::fprintf(stderr, "status 寫入失敗（不擋看守）：%s\n", st.error().text().c_str());
  }
  return out;
}

bool consumeSyncNowSignal(const std::string& signalPath) {
  // Only a plain file is the app's request. A folder, link or pipe of that name is someone
  // else's: it stays as it is, and it must not ask for a pass every second forever because
  // it cannot be deleted. unlink never takes a folder, even one swapped in after the check.
  auto info = fs::Lstat(signalPath);
  if (!info || !info->isRegular()) return false;
  (void)::unlink(signalPath.c_str());
  return true;
}

namespace {

int Tick(DirectConfig& cfg, bool dryRun, const DirectEnv& env) {
  PrintRoundRecord(env.out, StartRecord(timeutil::UnixSeconds(env.clock())));
  RunOutcome run = RunDirectOnce(cfg, dryRun, env);
  PrintRoundRecord(env.out, DoneRecord(timeutil::UnixSeconds(env.clock()), cfg.Folders(), run.results));
  return run.exitStatus;
}

// Where each account's raw posts go, without the namespace (it is also the API key).
std::string BannerTargets(const DirectConfig& cfg) {
  std::vector<std::string> targets;
  auto target = [&](const std::string& base) {
    return fmt::format("{}/webhooks/named/{}/{}/trigger", base, redact::kMasked, cfg.ingest_workflow);
  };
  for (const auto& a : cfg.accounts) targets.push_back(target(a.cypher_url));
  if (cfg.accounts.empty()) targets.push_back(target(cfg.cypher_url));
  return fmt::format("{}", fmt::join(targets, "、"));
}

}  // namespace

int runDirectWith(const std::vector<std::string>& args, const DirectEnv& env) {
  std::string configPath;
  bool once = false, dryRun = false, strict = false;
  flags::FlagSet fs("collector");
  fs.String(&configPath, "config", "", "direct 模式設定檔（JSON）路徑（必填）");
  fs.Bool(&once, "once", false, "掃一輪即退出（測試/cron；預設常駐輪詢）");
  fs.Bool(&dryRun, "dry-run", false, "只列出會送出的動作，不 POST、不寫 manifest");
  fs.Bool(&strict, "strict", false, "B2 品質檢查嚴格模式：軟項（H3/H4/H6）也擋，不只硬缺");
  if (auto o = fs.Parse(args); o != flags::Outcome::Ok) return flags::ExitStatus(o);
  if (configPath.empty()) {
    std::fputs("錯誤：--config 為必填\n", stderr);
    return 2;
  }
  auto loaded = LoadDirectConfig(configPath);
  if (!loaded) {
    std::fprintf(stderr, "collector direct: %s\n", loaded.error().text().c_str());
    return 2;
  }
  DirectConfig& cfg = *loaded;
  if (strict) cfg.lint_strict = true;
  if (once) return Tick(cfg, dryRun, env);

  std::fprintf(stderr, "collector direct daemon 啟動：監看 %s → %s（每 %llds 掃一輪）\n",
               fmt::format("{}", fmt::join(cfg.Folders(), "、")).c_str(), BannerTargets(cfg).c_str(),
               static_cast<long long>(cfg.poll_interval_sec));
  // What the loop keeps between its passes; `--once` has no next pass to keep it for.
  PassCache cache;
  DirectEnv loopEnv = env;
  loopEnv.cache = &cache;
  Tick(cfg, dryRun, loopEnv);
  const std::string signal = SyncNowSignalPath(cfg.manifest);
  // Compared in whole seconds: an interval near the integer limit would overflow the clock's
  // finer unit.
  auto due = [&](std::chrono::steady_clock::time_point last) {
    return std::chrono::duration_cast<std::chrono::seconds>(env.elapsed() - last).count() >= cfg.poll_interval_sec;
  };
  auto last = env.elapsed();
  while (true) {
    env.sleep(std::chrono::seconds(1));
    if (consumeSyncNowSignal(signal)) {
      cfg.ForceSync = true;
      Tick(cfg, dryRun, loopEnv);
      cfg.ForceSync = false;
      last = env.elapsed();
    } else if (due(last)) {
      Tick(cfg, dryRun, loopEnv);
      last = env.elapsed();
    }
  }
}

int runDirect(const std::vector<std::string>& args) { return runDirectWith(args, DirectEnv{}); }

}  // namespace dovrel::collector
