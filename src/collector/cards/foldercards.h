// Folder cards: one generated card per sub-folder of a watched folder that holds tracked
// documents at any depth, describing its files and child folders, built from the manifest
// alone, without any model. Cards are posted to the account's card workflow (never written to
// disk) in folder order, at most 200 per pass, and only when their text differs from the one
// last accepted for that folder; the manifest keeps the accepted hashes. The card of a folder
// that is gone is taken down like a document, through the manifest's takedown queue.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "collector/sync/config.h"
#include "collector/sync/direct_pacing.h"
#include "collector/sync/manifest.h"

namespace dovrel::collector {

struct FolderCard {
  std::string Rel;      // relative to the watched folder, "/"-separated, never empty
  std::string Page;     // page name
  std::string Path;     // posting path
  std::string Parent;   // page of the parent folder, or the inventory page at the top
  std::string Content;  // the card's Markdown text
};

// Every folder that is a proper ancestor of a tracked file, in byte order.
std::vector<std::string> dirsFromEntries(const std::map<std::string, ManifestEntry>& entries);

// "資料夾：" + base + "/" + rel; the inventory page name for an empty rel.
std::string folderCardPageName(std::string_view root, std::string_view rel);

// A file-name-safe form of a relative path: lower-case ASCII letters, digits, "-" and "_",
// each run of other characters one "_", then "-" and 8 hex digits of the path's SHA-256.
std::string pathSlug(std::string_view rel);

// ".dovrel-rag/wiki/cards/dovrel-資料夾-" + library + "-" + pathSlug(rel) + ".md".
std::string folderCardPostPath(std::string_view library, std::string_view rel);
// Whether a path of the takedown queue is a folder card's posting path rather than a document
// (no document is ever tracked below a hidden folder).
bool isFolderCardPostPath(std::string_view path);
// The folder (relative to root) whose card the page name names; empty for any other page.
std::string folderOfCardPage(std::string_view root, std::string_view page);

// The cards of a watched folder in folder order.
std::vector<FolderCard> BuildFolderCards(std::string_view root,
                                         const std::map<std::string, ManifestEntry>& entries,
                                         std::string_view library);

// Builds the cards when this pass's scan saw a change or no hash is stored yet, queues the
// takedown of every card whose folder is gone (under its posting path, with its page name;
// its hash stays until the takedown is accepted, see drainPendingTakedowns), and posts (each after a pacing pause) the cards whose text
// differs from the accepted one: at most 200, stopping at the first refusal; the rest are
// reported in one "skipped" result. A dry run plans and stores no hash. Updates
// folder_card_hashes in memory only; the caller saves. Results are "folder" records in the
// order they were made, `account` and `root` left for the caller.
std::vector<DirectResult> syncFolderCards(DirectConfig& cfg, const std::string& root, Manifest& m,
                                          bool changed, bool dryRun, const Pacer& pacer = Pacer{});

inline constexpr size_t kFolderCardsPerPass = 200;

}  // namespace dovrel::collector
