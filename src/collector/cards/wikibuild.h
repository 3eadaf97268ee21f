// Filing one document's cards into the wiki of its watched folder. BuildWikiDoc names the
// document card and one card per concept so that no name clashes inside the `.wiki` folder
// they share with the folder's other documents, points links at renamed concepts, adds
// back-links between concept cards, replaces the document's earlier cards and its manifest
// entry, and rebuilds the indexes. Only files the manifest lists for the document are ever
// overwritten or deleted.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timeutil.h"
#include "collector/cards/extract.h"
#include "collector/cards/wiki_manifest.h"

namespace dovrel::collector {

// Concept card names that had to change: cleaned name → final name.
using CardRenames = std::map<std::string, std::string, std::less<>>;

// The preferred document card name: the first "# " heading of the converted text, else the
// node's last folder, "／" and the page name, else the page name.
std::string docCardNameFor(std::string_view text, std::string_view rel);

// The numbered form "<page>（n）" of a document card name. A page name too long to keep the
// number within the card-name limit is shortened, so every number gives a different name.
std::string numberedCardName(std::string_view page, int n);

// Rewrites every [[link]] whose target is a key of renames to the mapped name.
std::string renameLinks(std::string_view text, const CardRenames& renames);

// Files the document's cards; returns their paths relative to root, the document card
// first, then the concept cards in the model's order (none when no concept survives, and
// the document is recorded as having none). Refused manifest paths go to warnings.
Result<std::vector<std::string>> BuildWikiDoc(const std::string& root, std::string_view rel,
                                              std::string_view text, const DocExtract* extract,
                                              timeutil::TimePoint now,
                                              WikiWarnings* warnings = nullptr);

// Records a document that yields no concept, deleting the cards it had.
Status MarkDocNoConcept(const std::string& root, std::string_view rel, std::string_view reason,
                        timeutil::TimePoint now, WikiWarnings* warnings = nullptr);

// One document that moved inside the root: its old and its new relative path.
struct WikiMove {
  std::string from;
  std::string to;
  // The document was removed before its folder moved: the cards that went along are
  // deleted at their new place and the entry dropped, as its removal would have done.
  bool gone = false;
};

// Hands the entries of moved documents over to their new names when their cards moved along
// (a renamed or moved folder takes its `.wiki` with it): an entry whose every card is gone
// from its recorded path and lies, as the very file we wrote (its recorded identity) and
// listed by no other entry, at the same place below the new node's `.wiki` is re-filed under
// the new name with those paths, so the next build of the new name owns and rewrites them
// instead of finding its card names occupied. A card recorded by a killed build but never
// written is found at neither place and is dropped from the entry. Any other file there is
// the user's and is never taken, moved or deleted. Entries whose cards stayed behind are
// left to the takedown of the old name. Saves the
// manifest (and the indexes) once, only when something moved; returns whether it did.
Result<bool> MoveWikiDocs(const std::string& root, const std::vector<WikiMove>& moves,
                          WikiWarnings* warnings = nullptr);

// Records, for every listed card that lies at its listed path, its identity as it is now
// where none is recorded, or only the content it was about to get (a pass killed while
// writing), or another one (the card was edited in place): a card there is ours by being
// listed, and a later folder move can then hand it over. Saves the manifest only when
// something was recorded; returns whether it was.
Result<bool> RecordWikiCardIds(const std::string& root);

// Entries filed under a node folder that is no longer there: a pass killed after the wiki
// followed a folder rename but before the folder's manifest did, the rename then undone or
// renamed again, leaves them behind while their cards went on with the folder. Each is handed
// to a document of its name in another node whose `.wiki` holds its cards, unlisted, as a
// folder move would; nothing is deleted. Returns whether any moved.
// `skip` names the folders below root (relative) that are another watched folder's.
Result<bool> RelocateStrandedWikiDocs(const std::string& root, WikiWarnings* warnings = nullptr,
                                      const std::vector<std::string>& skip = {});

// Cards of ours that left their place and now lie, listed by nothing, in the `.wiki` of one of
// the given nodes of root: a folder moved inside root, or in from another watched folder
// (others: absolute paths), takes its cards along while their records stay behind. A record,
// in root's wiki manifest or in another's, of a card whose file is no longer at its recorded
// place and is the very file found here (whatever its bytes) is handed over to root's
// manifest as a loose card at its new place, for the document built there to take over. A
// copy is another file and stays the user's. Root's manifest is saved before another gives
// the record up, so a kill in between leaves the record twice, never nowhere; another
// watched folder busy with a pass of its own is left for a later pass. Returns whether any
// record moved.
Result<bool> ClaimMovedWikiCards(const std::string& root, const std::set<std::string>& nodes,
                                 const std::vector<std::string>& others);

// Whether root's wiki manifest keeps a loose card whose file is no longer the one at its
// recorded place: it left with its folder, maybe for another watched folder, where no
// document of the folder need ever change for the claim above to look.
bool HasAwayLooseWikiCards(const std::string& root);

// Loose cards of ours that lie where they are recorded, as the very file, in the `.wiki` of a
// node where root holds no live document (live: the nodes of the folder's documents): no
// build will ever come to take them over, so they are deleted and their records with them. A
// record whose file cannot be deleted stays. Saves the manifest only when something went;
// returns whether it did.
Result<bool> DropUnclaimableLooseWikiCards(const std::string& root, const std::set<std::string>& live);

// The nodes below root (relative paths, "" for root itself) that have a `.wiki` folder,
// none inside the folders `skip` names (relative to root).
std::set<std::string> wikiNodesBelow(const std::string& root, const std::vector<std::string>& skip = {});

// Takes a removed (or renamed) document's cards and entry away; nothing happens, and
// nothing is created, when the document has no entry.
Status RemoveWikiDoc(const std::string& root, std::string_view rel,
                     WikiWarnings* warnings = nullptr);

}  // namespace dovrel::collector
