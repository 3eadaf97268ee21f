// Card ownership: which files in a `.wiki` folder are ours to overwrite or delete.
//
// A file is ours only where we can prove it. At a path the wiki manifest lists for a
// document it is that document's card, whatever lies there now: the listing is the proof.
// Anywhere else it is ours only while it is the very file we wrote, by the identity recorded
// for it (device, inode and birth time), whatever its bytes: a copy is another file, and a
// name proves nothing. Every other file is the user's: never moved, overwritten or deleted,
// and a build that wants its name counts the name as taken and picks the next one, so no file
// we cannot prove ours can keep a document out of the knowledge base. The records are kept
// true by one reconcile before a folder's builds: each record's file is found at its place,
// or else by its identity in a `.wiki` of this folder, of another watched folder or of one the
// account is retiring (a moved folder takes its `.wiki` along), and the record follows the file
// to the wiki manifest of the folder that holds it, as a loose card for the next build in
// that `.wiki` to take over; a record whose file two looks in a row find nowhere (the second
// walking every folder afresh, so that a folder moved while the first looked is not missed)
// is dropped. Identities of listed cards are refreshed whenever their `.wiki` changed (an
// editor that saves by renaming makes a new file). A build records its cards by their staged
// files before it renames them into place; one killed in between leaves staged cards that the
// manifest already records, while the cards they were to replace still hold their names.
// The reconcile finishes such a build rather than undoing it: before it looks for any
// record's file it puts each such staged card under its record's card name in the `.wiki`
// where it lies now, over the regular file there (never a link or a folder), so that a folder
// moved meanwhile holds the very file recorded and hands its record over like any card, and
// what the build meant to replace is not left behind as a file no record proves ours. The
// reconcile looks only at the `.wiki` folders the scan's walk saw change, so after any
// history an idle pass costs what it cost before.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "collector/cards/wiki_manifest.h"
#include "collector/sync/scan.h"

namespace dovrel::collector {

// `.wiki` folders as a scan's walk met them: the node holding one → its stamp.
using WikiDirStamps = std::map<std::string, DirStamp>;

struct WikiReconcile {
  std::string root;  // absolute
  WikiDirStamps dirs;
  // The folders as the last complete reconcile of root met them; none: look at everything
  // (the first pass of a process).
  const WikiDirStamps* seen = nullptr;
  // Root's live documents (relative paths): a loose card in a node with none of them has
  // no build to take it over, and goes.
  std::set<std::string> docs;
  // The other watched folders and the account's retiring ones (absolute), where a moved
  // folder may have taken a card of ours, or from where one may have come.
  std::vector<std::string> others;
  // Every one of those folders and root: one inside a folder being searched is its own.
  std::vector<std::string> watched;
  // Root's wiki manifest as this pass already read it, while its file is still the one it
  // was read from: taken over instead of read again. None: it is read.
  wikiManifest* manifest = nullptr;
  // For tests: runs before the second look for records the first did not find, where a
  // user's move would fall between the two.
  std::function<void()> beforeSecondLook;
};

struct WikiReconciled {
  // False when something could not be looked at for now (another folder busy, a manifest
  // that could not be saved): the caller looks at everything again next pass.
  bool complete = true;
  // Folders (absolute) whose wiki manifest could not be read or decoded, each with what to
  // tell the user: only their own records are unknown, for as long as they stay so; root's
  // among them means nothing of root was looked at.
  std::map<std::string, std::string> unreadable;
  // Folders whose wiki manifest was read.
  std::vector<std::string> readable;
  // Live documents whose cards left with their folder (the user moved the folder away and
  // put the document back): built again, they get cards of their own.
  std::vector<std::string> lost;
  WikiWarnings warnings;
};

// Whether any `.wiki` folder changed, came or went since seen (none seen: all of them did).
bool wikiDirsChanged(const WikiDirStamps& dirs, const WikiDirStamps* seen);

// Places the staged cards of a build killed after its save, finds every record's file again,
// by its identity alone, hands records over to where their files are, drops the rest,
// refreshes identities, deletes loose cards no build will take over and the other temporary
// files of a killed build (and then writes the indexes again, which that build had staged
// too). Saves each manifest it changed, the one
// gaining a record before the one giving it up, so a kill in between leaves the record
// twice, never nowhere: a record found where it was handed over to, as a loose card there
// that is still its file, was handed over already, by whichever folder's reconcile meets
// it. A live document whose cards went to another watched folder is marked for a build in
// root's manifest (cards_left) until that build, and in lost at each reconcile of root.
WikiReconciled ReconcileWikiCards(const WikiReconcile& in);

// The card names in the `.wiki` of node held by a file not provably ours: anything at a path
// outside own (the paths a build may overwrite: its document's listed cards and the loose
// cards it took over), and anything but a regular file at one of them.
std::set<std::string, std::less<>> heldWikiCardNames(const std::string& root, std::string_view node,
                                                     const std::set<std::string>& own);

// The loose cards lying in the `.wiki` of node as the very files recorded: a build there
// takes them over as its own. Removes them from m and returns them, path → identity.
std::map<std::string, std::string> takeLooseWikiCards(const std::string& root, wikiManifest& m,
                                                      std::string_view node);

// Lets go of a card the manifest listed for the entry with that label: deletes it, and keeps
// a loose record for it while its file is still ours somewhere — one that could not be
// deleted (with its identity now), or one that left its place (with its recorded stamp, for
// the next reconcile to find). id: its recorded identity, if any.
void releaseWikiCard(const std::string& root, wikiManifest& m, std::string_view label, const std::string& card,
                     const std::string* id, WikiWarnings* warnings);

}  // namespace dovrel::collector
