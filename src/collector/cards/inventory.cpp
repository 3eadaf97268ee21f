/*
 * Turns a watched folder's manifest entries into an inventory card, a Markdown page about its
 * tracked files, and posts that card to the account's card workflow. BuildInventoryCard sorts the
 * files by path and tallies them by extension and by top-level folder. From those tallies it
 * writes, in order, a definition line, the twenty latest changes, a file list (or a per-folder
 * summary when there are many files) and part_of relation lines. syncInventory decides whether to
 * build and post the card by comparing its content hash with the manifest's accepted hash and its
 * failed-hash hold. It then records the outcome in the manifest's inventory fields, which the
 * caller must save.
 */
#include "collector/cards/inventory.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <utf8proc.h>

#include "base/hash.h"
#include "base/timeutil.h"
#include "base/utf8.h"
#include "collector/sync/quota.h"
#include "collector/sync/sync_status.h"

namespace dovrel::collector {

namespace {

constexpr std::string_view kPagePrefix = "資料夾總覽：";
constexpr std::string_view kDefaultBase = "知識資料夾";
constexpr std::string_view kPartOf = "part_of";
constexpr std::string_view kPostPathPrefix = ".dovrel-rag/wiki/cards/dovrel-資料夾總覽-";
constexpr std::string_view kUnknownDate = "（日期不明）";
// Label for files that sit directly in the watched folder; it is never written as a part_of
// relation.
constexpr std::string_view kRootDir = "（根目錄）";
constexpr std::string_view kNoExt = "（無副檔名）";

constexpr std::string_view kEmptyDefinition =
    "這個資料夾目前沒有可收錄的文件（本頁由掃描自動整理，隨檔案變動即時更新，不經 AI 萃取）。\n\n";
constexpr std::string_view kDefinition =
    "這個資料夾目前有 {} 份文件（{}），本頁由掃描自動整理，隨檔案變動即時更新，不經 AI 萃取。\n\n";
constexpr std::string_view kExtPart = "{} {} 份";
constexpr std::string_view kOtherExtPart = "其他 {} 份";
constexpr std::string_view kRecentHead = "## 最近改了什麼\n";
constexpr std::string_view kNoFiles = "（目前沒有檔案）\n";
constexpr std::string_view kListHead = "## 檔案清單\n";
constexpr std::string_view kSummaryIntro = "共 {} 份，檔案較多，以下列各目錄的份數與最新一檔：\n";
constexpr std::string_view kSummaryLine = "- {}：{} 份（最新：{}，{}）\n";
constexpr std::string_view kSummaryRest = "- （其餘 {} 個目錄共 {} 份）\n";

constexpr std::string_view kQuotaError =
    "雲端今天的額度用完了，資料夾總覽會稍後自動補送（不影響檔案同步）";
constexpr std::string_view kFailurePrefix = "資料夾總覽上傳失敗（不影響檔案同步）：";

// Output limits: five named extensions, twenty recent lines, a full list up to 200 files, thirty
// summarised folders and ten relation lines.
constexpr size_t kExtParts = 5;
constexpr size_t kRecentLines = 20;
constexpr size_t kMaxListedFiles = 200;
constexpr size_t kSummaryDirs = 30;
constexpr size_t kRelationDirs = 10;

// 9999-12-31T23:59:59Z: past it the calendar conversion has nothing sensible to show.
constexpr int64_t kLastDatedSecond = 253402300799;

// Manifest keys may use backslashes; after this every split and comparison below sees "/" only.
std::string Slashed(std::string_view p) {
  std::string out(p);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// Unicode lower case per code point; invalid bytes stay as they are.
std::string Lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const size_t start = i;
    const char32_t c = utf8::Decode(s, i);
    // An invalid byte decodes to U+FFFD after one byte; copying the raw byte keeps the original
    // bytes. A genuine U+FFFD spans three bytes, so it takes the normal path.
    if (c == utf8::kReplacement && i - start == 1 && static_cast<unsigned char>(s[start]) >= 0x80) {
      out.push_back(s[start]);
      continue;
    }
    utf8::Append(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
  }
  return out;
}

// Per top-level folder totals. The name is left empty while the folder is a map value and is
// filled in from the key when the folders are sorted.
struct TopDir {
  std::string name;
  int64_t count = 0;
  std::string newestPath;
  int64_t newestMtime = 0;
};

// Highest count first, then name in byte order.
template <class T>
bool ByCountThenName(const T& a, const T& b) {
  // Used with stable_sort; a name tie cannot occur because the inputs come from map keys.
  if (a.count != b.count) return a.count > b.count;
  return a.name < b.name;
}

struct ExtCount {
  std::string name;
  int64_t count = 0;
};

}  // namespace

// Built in manifest key order. Slashing can change that order, so BuildInventoryCard sorts the
// paths again.
std::vector<invFile> trackedFiles(const std::map<std::string, ManifestEntry>& entries) {
  std::vector<invFile> files;
  files.reserve(entries.size());
  for (const auto& [rel, entry] : entries) files.push_back({Slashed(rel), entry.mtime});
  return files;
}

// Trailing slashes are dropped first, so "C:\docs\kb\" gives "kb". A bare "/" gives an empty name.
std::string watchedFolderBase(std::string_view root) {
  std::string p = Slashed(root);
  while (!p.empty() && p.back() == '/') p.pop_back();
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string cardFolderName(std::string_view root) {
  std::string base = watchedFolderBase(root);
  // An empty or "." base would make a meaningless page name, so the fixed default is used instead.
  if (base.empty() || base == "." || base == "/") base = std::string(kDefaultBase);
  return base;
}

std::string inventoryPageName(std::string_view root) {
  return std::string(kPagePrefix) + cardFolderName(root);
}

std::string inventoryPostPath(std::string_view library) {
  return std::string(kPostPathPrefix) + std::string(library) + ".md";
}

std::string invDateOf(int64_t mtime) {
  // A zero or negative mtime, or one past year 9999, is shown as an unknown date rather than
  // converted.
  if (mtime <= 0 || mtime > kLastDatedSecond) return std::string(kUnknownDate);
  return timeutil::LocalDate(mtime);
}

// "a/b/c.md" gives "a"; "c.md" and "/c.md" both count as the root.
std::string invTopDirOf(std::string_view rel) {
  const std::string p = Slashed(rel);
  const size_t slash = p.find('/');
  if (slash == std::string::npos || slash == 0) return std::string(kRootDir);
  return p.substr(0, slash);
}

std::string invExtOf(std::string_view rel) {
  const std::string p = Slashed(rel);
  // Only a dot after the last slash starts an extension. "a.b/readme" has none, and "x/Doc.PDF"
  // gives ".pdf" with its dot kept.
  const size_t dot = p.rfind('.');
  const size_t slash = p.rfind('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    return std::string(kNoExt);
  }
  return Lower(std::string_view(p).substr(dot));
}

InventoryCard BuildInventoryCard(std::string_view root,
                                 const std::map<std::string, ManifestEntry>& entries) {
  InventoryCard card;
  card.page = inventoryPageName(root);

  std::vector<invFile> files = trackedFiles(entries);
  std::stable_sort(files.begin(), files.end(),
                   [](const invFile& a, const invFile& b) { return a.path < b.path; });

  std::map<std::string, int64_t> extCounts;
  std::map<std::string, TopDir> topDirs;
  for (const auto& f : files) {
    ++extCounts[invExtOf(f.path)];
    std::string top = invTopDirOf(f.path);
    TopDir& t = topDirs[top];
    // Files arrive in path order, so the first of the newest time is the smallest path.
    if (t.count == 0 || f.mtime > t.newestMtime) {
      t.newestMtime = f.mtime;
      t.newestPath = f.path;
    }
    ++t.count;
  }

  std::vector<ExtCount> exts;
  exts.reserve(extCounts.size());
  for (auto& [name, count] : extCounts) exts.push_back({name, count});
  // Extensions in map (name) order sorted by count, so the most common ones come first.
  std::stable_sort(exts.begin(), exts.end(), ByCountThenName<ExtCount>);

  std::vector<TopDir> tops;
  tops.reserve(topDirs.size());
  for (auto& [name, t] : topDirs) {
    t.name = name;
    tops.push_back(std::move(t));
  }
  std::stable_sort(tops.begin(), tops.end(), ByCountThenName<TopDir>);

  std::string& out = card.text;
  out += "# " + card.page + "\n\n";

  out += kCardDefinitionHead;
  if (files.empty()) {
    out += kEmptyDefinition;
  } else {
    std::string summary;
    int64_t others = 0;
    for (size_t i = 0; i < exts.size(); ++i) {
      // Past the fifth extension the counts are only summed. With seven extensions, five are named
      // and one "其他" part holds the last two.
      if (i >= kExtParts) {
        others += exts[i].count;
        continue;
      }
      std::string_view name = exts[i].name;
      // The leading dot is dropped for display; the no-extension label has none to drop.
      if (name.starts_with('.')) name.remove_prefix(1);
      if (!summary.empty()) summary += "、";
      summary += fmt::format(fmt::runtime(kExtPart), name, exts[i].count);
    }
    if (exts.size() > kExtParts) summary += "、" + fmt::format(fmt::runtime(kOtherExtPart), others);
    out += fmt::format(fmt::runtime(kDefinition), files.size(), summary);
  }

  out += kRecentHead;
  if (files.empty()) {
    out += kNoFiles;
  } else {
    std::vector<const invFile*> recent;
    recent.reserve(files.size());
    for (const auto& f : files) recent.push_back(&f);
    const size_t n = std::min(kRecentLines, recent.size());
    // Only the first twenty need ordering: newest first, ties by path. The pointers into files
    // stay valid because files is not changed after this point.
    std::partial_sort(recent.begin(), recent.begin() + static_cast<std::ptrdiff_t>(n), recent.end(),
                      [](const invFile* a, const invFile* b) {
                        if (a->mtime != b->mtime) return a->mtime > b->mtime;
                        return a->path < b->path;
                      });
    for (size_t i = 0; i < n; ++i) {
      out += "- " + invDateOf(recent[i]->mtime) + "\u3000" + recent[i]->path + "\n";
    }
  }
  out += "\n";

  out += kListHead;
  if (files.empty()) {
    out += kNoFiles;
  } else if (files.size() <= kMaxListedFiles) {
    for (const auto& f : files) out += "- " + f.path + "（" + invDateOf(f.mtime) + "）\n";
  } else {
    out += fmt::format(fmt::runtime(kSummaryIntro), files.size());
    int64_t restDirs = 0;
    int64_t restFiles = 0;
    for (size_t i = 0; i < tops.size(); ++i) {
      const TopDir& t = tops[i];
      if (i >= kSummaryDirs) {
        ++restDirs;
        restFiles += t.count;
        continue;
      }
      out += fmt::format(fmt::runtime(kSummaryLine), t.name, t.count, t.newestPath,
                         invDateOf(t.newestMtime));
    }
    if (restDirs > 0) out += fmt::format(fmt::runtime(kSummaryRest), restDirs, restFiles);
  }
  out += "\n";

  out += kCardRelationHead;
  // The ten largest folders are considered. The root label uses up one of those ten slots yet
  // writes no line, so fewer than ten relations can appear.
  for (size_t i = 0; i < tops.size() && i < kRelationDirs; ++i) {
    if (tops[i].name == kRootDir) continue;
    out += cardPartOfLine(tops[i].name, card.page);
  }
  return card;
}

std::string cardWorkflow(const DirectConfig& cfg) {
  // A blank workflow setting falls back to the default card workflow.
  if (utf8::IsBlank(cfg.card_ingest_workflow)) return std::string(kDefaultCardWorkflow);
  return cfg.card_ingest_workflow;
}

json::Json cardBody(std::string_view content, std::string_view library,
                    const MachineIdentity& machine, std::string_view page, std::string_view path) {
  json::Json body = json::Json::object();
  body["card_content"] = std::string(content);
  body["library"] = std::string(library);
  body["machine"] = machine.id;
  body["machine_label"] = machine.label;
  body["page_name"] = std::string(page);
  body["path"] = std::string(path);
  return body;
}

std::string cardPartOfLine(std::string_view page, std::string_view parent) {
  return fmt::format("- {} >> {} >> {}\n", page, kPartOf, parent);
}

std::string cardPostError(const std::string& cause,
                          std::string_view quotaText, std::string_view failurePrefix) {
  // Quota exhaustion gets a fixed user-facing message; any other cause is shown after the failure
  // prefix.
  if (isQuotaExhausted(cause)) return std::string(quotaText);
  return std::string(failurePrefix) + cause;
}

// The card is built and hashed every pass. It is posted when the folder has (or had) an
// accepted card or has documents, the text differs from the accepted one, a refused copy of
// the same text is not waiting out its hold, and either nothing was ever accepted or this
// pass's scan saw a change.
std::optional<DirectResult> syncInventory(DirectConfig& cfg, const std::string& root,
                                          Manifest& m, bool changed, bool dryRun, int64_t now,
                                          const Pacer& pacer) {
  // Nothing is tracked and no card was ever accepted, so there is nothing to post or replace.
  if (m.entries.empty() && m.inventory_hash.empty()) return std::nullopt;
  // A card posted once goes again only after a pass that saw a change; knowing that, an
  // idle pass need not build it at all.
  if (!changed && !m.inventory_hash.empty()) return std::nullopt;
  const std::string library = cfg.libraryFor(root);
  const InventoryCard card = BuildInventoryCard(root, m.entries);
  const std::string h = hash::ContentHash(card.text);
  // Identical text to the accepted card: posting again would change nothing.
  if (h == m.inventory_hash) return std::nullopt;
  // This exact text was refused recently and its hold has not run out; a different text is not
  // held.
  if (h == m.inventory_fail_hash && m.inventory_next_retry > now) return std::nullopt;

  DirectResult r;
  r.type = std::string(result_type::kInventory);
  r.path = inventoryPostPath(library);
  // A dry run reports the plan without pacing, posting or touching the manifest.
  if (dryRun) {
    r.status = std::string(result_status::kPlanned);
    return r;
  }

  // Pauses before each post.
  pacer.pace();
  const MachineIdentity& machine = cfg.machineIdentity();
  const PostResult posted = cfg.postJSON(cfg.triggerURL(cardWorkflow(cfg)),
                                         cardBody(card.text, library, machine, card.page, r.path));
  r.http_status = posted.status;
  if (!posted.ok()) {
    r.status = std::string(result_status::kFailed);
    r.error = cardPostError(posted.error->text(), kQuotaError, kFailurePrefix);
    // Remembering the refused hash and a retry time makes the next passes skip this same text
    // until kInventoryRetryWait has passed.
    m.inventory_fail_hash = h;
    m.inventory_next_retry = now + kInventoryRetryWait;
    return r;
  }
  r.status = std::string(result_status::kIngested);
  // The accepted hash is what later passes compare against, and clearing the hold lets any future
  // refusal start fresh.
  m.inventory_hash = h;
  m.inventory_fail_hash.clear();
  m.inventory_next_retry = 0;
  return r;
}

}  // namespace dovrel::collector
