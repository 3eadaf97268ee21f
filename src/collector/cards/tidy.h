// Tidying of what older releases left in a watched folder: single cards without the
// generated-file mark or in the cards folder a notes application shows as pages, and the
// workspace template's own files laid into notes vaults. Nothing is ever deleted or
// replaced: a file is only renamed or moved, never onto an existing name (not even one that
// appears while we work), and never through a symbolic link. Nothing in the app's own
// folders is touched: a watched home folder's ".dovrel-rag" is the app folder.
//
// Two entry points share one collector of candidates: `MigrateCardNames`, which the direct
// pass runs before every folder pass, and `Tidy`, behind the `tidy` command, which previews
// by default and also handles template leftovers.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "collector/sync/appfolder.h"
#include "collector/sync/vault.h"

namespace dovrel::collector {

// Kinds of file tidying handles.
inline constexpr std::string_view kTidyKindCard = "card";
inline constexpr std::string_view kTidyKindCardBackup = "card-backup";
inline constexpr std::string_view kTidyKindTemplateLeftover = "template-leftover";
// A file in a cards folder that is neither marked nor laid out as our cards: the user's,
// listed as "report-only" and never renamed, moved or deleted.
inline constexpr std::string_view kTidyKindUserFile = "user-file";

// What happened (or would happen) to one file.
inline constexpr std::string_view kTidyWouldRename = "would-rename";
inline constexpr std::string_view kTidyWouldMove = "would-move";
inline constexpr std::string_view kTidyRenamed = "renamed";
inline constexpr std::string_view kTidyMoved = "moved";
inline constexpr std::string_view kTidySkipped = "skipped";
inline constexpr std::string_view kTidyReportOnly = "report-only";

// Where template files found in a vault are moved to, keeping their relative path below.
inline constexpr std::string_view kLegacyTemplateRelDir = ".dovrel-rag/legacy-template";

// One file handled; paths are relative to the tidied folder and "/"-separated.
struct TidyItem {
  std::string rel;     // where the file is
  std::string to;      // where it goes; empty for a file that is only listed
  std::string kind;    // one of the kinds above
  std::string action;  // one of the actions above; empty until decided
  std::string note;    // why nothing was done, when that is the case
};

// The outcome of one tidying run.
struct TidyReport {
  std::string root;             // the folder, absolute
  VaultType vaultType;          // the vault at or above the folder, empty when none
  std::string vaultRoot;        // that vault's root folder
  bool applied = false;         // the run was allowed to change files
  std::vector<TidyItem> items;  // sorted by rel

  // Number of items per action.
  std::map<std::string, int> Counts() const;
};

// {"rel", "to"?, "kind", "action", "note"?}
json::OrderedJson ToJson(const TidyItem& item);
// {"root", "vault_type", "vault_root"?, "applied", "items"}; items is null when empty.
json::OrderedJson ToJson(const TidyReport& report);

// The file-system effects of tidying, every path relative to the tidied folder's root and
// reached from it one folder at a time without following a link, so a folder swapped for
// a link while we work carries no rename outside. The program uses the real disk; tests
// put in one that fails or races where a test run as root cannot make the real disk do so.
class TidyDisk {
 public:
  virtual ~TidyDisk() = default;
  // Anything at all (a dangling link too) stands at root/rel. False when nothing does, or
  // when the way there is blocked by a link or a file (MakeFolder then says why).
  virtual bool Exists(const std::string& root, const std::string& rel) = 0;
  // Makes root/relDir a folder, creating missing elements with 0755; an element that is a
  // symbolic link or no folder is an error, so nothing is ever moved through a link.
  virtual Status MakeFolder(const std::string& root, const std::string& relDir) = 0;
  // Renames root/from → root/to, failing rather than replacing whatever is at `to`, and
  // failing when a folder on either way is a link.
  virtual Status Move(const std::string& root, const std::string& from, const std::string& to) = 0;
};
// The real file system.
TidyDisk& RealTidyDisk();

// Card items (kind, rel, to; no action) of the folder (absolute), in collection order: both
// cards folders walked in turn, every file that lacks the mark or lies outside the folder's
// target cards folder. Only a file that carries the mark or our single-card layout
// (carriesSingleCardLayout) is a card to rename or move; any other is a "user-file" item,
// "report-only" with its note and no destination. A cards folder reached through a symbolic
// link, or lying in one of the own folders, is not searched.
std::vector<TidyItem> collectCardItems(const std::string& folder, const OwnFolders& own = OwnFolders::Find());

// Template files of the folder outside the cards folders, in collection order. Inside a
// vault root they are to move below the legacy-template folder; elsewhere they are listed
// as "report-only", because a user's own repository is where the template belongs. None in
// the own folders.
std::vector<TidyItem> collectTemplateItems(const std::string& folder, bool inVault,
                                           const OwnFolders& own = OwnFolders::Find());

// Collects and (with apply) carries out the renames and moves of the folder. Only a folder
// that cannot be used fails; a file that cannot be handled becomes a "skipped" item.
Result<TidyReport> Tidy(const std::string& folder, bool apply, TidyDisk& disk = RealTidyDisk(),
                        const OwnFolders& own = OwnFolders::Find());

// What the direct pass's automatic card migration did for one watched folder.
struct CardMigration {
  int moved = 0;         // cards renamed or moved now
  int heldBack = 0;      // marked cards left in the wrong cards folder inside a repository
  std::string repoRoot;  // that repository's root; empty outside one
};

// Renames and moves the old cards of a watched folder's root at once, unless the folder is
// under version control, where every move would read as a deletion in the user's status:
// there it only counts. Never fails; what cannot move stays for the next pass.
CardMigration MigrateCardNames(const std::string& root, TidyDisk& disk = RealTidyDisk(),
                               const OwnFolders& own = OwnFolders::Find());

// The report as the `tidy` command shows it to people.
std::string FormatTidyReport(const TidyReport& report);

// The `tidy` command: the arguments after the subcommand → exit status.
int runTidy(const std::vector<std::string>& args);

}  // namespace dovrel::collector
