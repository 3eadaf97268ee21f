// The inventory card: one generated overview of a watched folder (how many documents of
// which kinds, what changed lately, the file list or a per-folder summary for a big folder,
// how its top-level folders relate to it), built from the folder's manifest alone, without
// any model. It is posted to the account's card workflow, never written to disk, and sent
// again only when its text changes; a refused text is held back for ten minutes.
//
// Also here: what the folder cards share with it (the tracked files, the folder's name, the
// date text, the section headings and relation line, the card body and the post's failure
// text).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "collector/sync/config.h"
#include "collector/sync/direct_pacing.h"
#include "collector/sync/machineid.h"
#include "collector/sync/manifest.h"

namespace dovrel::collector {

// A tracked file: a relative path (or a bare name in a folder card) and its Unix mtime.
struct invFile {
  std::string path;
  int64_t mtime = 0;

  bool operator==(const invFile&) const = default;
};

struct InventoryCard {
  std::string page;
  std::string text;
};

// Every manifest entry as a tracked file, backslashes read as "/", in the map's order.
std::vector<invFile> trackedFiles(const std::map<std::string, ManifestEntry>& entries);

// The last element of the watched folder's path (backslashes read as "/", trailing
// separators dropped); may be empty, "." or "/".
std::string watchedFolderBase(std::string_view root);

// The watched folder as card page names show it: its base, or "知識資料夾" in place of an
// empty, "." or "/" base.
std::string cardFolderName(std::string_view root);

// "資料夾總覽：" + cardFolderName(root).
std::string inventoryPageName(std::string_view root);

// Where the card is posted for the folder's library.
std::string inventoryPostPath(std::string_view library);

// The local calendar date "2006-01-02" of a Unix time; "（日期不明）" when it is not positive
// (or lies past the year 9999, which no real file has).
std::string invDateOf(int64_t mtime);

// The first element of a relative path; "（根目錄）" for a file lying directly in the folder.
std::string invTopDirOf(std::string_view rel);

// The extension of a path (from the last "." of its last element, lower-cased), or
// "（無副檔名）".
std::string invExtOf(std::string_view rel);

// The page name and text of a folder's inventory card.
InventoryCard BuildInventoryCard(std::string_view root,
                                 const std::map<std::string, ManifestEntry>& entries);

// Builds the card and, after one pacing pause, posts it to the card workflow when it is due:
// the folder has entries or had a card accepted, its hash differs from inventory_hash, a
// refused copy of the same text is not held (inventory_next_retry still ahead of now), and
// either nothing was accepted yet or this pass's scan saw a change. Acceptance stores the
// hash; refusal holds the text for ten minutes. A dry run plans and changes nothing. Updates
// the manifest in memory only; the caller saves. One "inventory" result, or none; `account`
// and `root` are left for the caller.
std::optional<DirectResult> syncInventory(DirectConfig& cfg, const std::string& root,
                                          Manifest& m, bool changed, bool dryRun, int64_t now,
                                          const Pacer& pacer = Pacer{});

// Shared by the generated cards.

// The card workflow: card_ingest_workflow, or "rag_ingest_card" when that is blank.
std::string cardWorkflow(const DirectConfig& cfg);

// The body of a generated card's post (sent compact, keys in byte order).
json::Json cardBody(std::string_view content, std::string_view library,
                    const MachineIdentity& machine, std::string_view page, std::string_view path);

// The relation line tying a card's page to the page it belongs to:
// "- <page> >> part_of >> <parent>\n".
std::string cardPartOfLine(std::string_view page, std::string_view parent);

// The failure text of a refused card post (cause: the post's error text, whose quote of the
// reply is already masked): quotaText when the daily allocation is used up, else
// failurePrefix and the cause.
std::string cardPostError(const std::string& cause,
                          std::string_view quotaText, std::string_view failurePrefix);

// The section headings every generated card shares.
inline constexpr std::string_view kCardDefinitionHead = "## 一句話定義\n";
inline constexpr std::string_view kCardRelationHead = "## 關聯\n";

inline constexpr int64_t kInventoryRetryWait = 600;  // seconds a refused text is held back

}  // namespace dovrel::collector
