// Filing one document's cards into the wiki of its watched folder. BuildWikiDoc names the
// document card and one card per concept so that no name clashes inside the `.wiki` folder
// they share with the folder's other documents, points links at renamed concepts, adds
// back-links between concept cards, replaces the document's earlier cards and its manifest
// entry, and rebuilds the indexes. Only files provably the document's are ever overwritten
// or deleted (card_ownership.h); a name held by any other file is skipped like a name another
// document holds, with the occupied text as a warning.
#pragma once

#include <map>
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

// Takes a removed (or renamed) document's cards and entry away; nothing happens, and
// nothing is created, when the document has no entry.
Status RemoveWikiDoc(const std::string& root, std::string_view rel,
                     WikiWarnings* warnings = nullptr);

// The same for several documents at once, with one load and one save of the wiki manifest
// (removals a refusing disk left owed may be many): all of them go, or, when the indexes or
// the manifest cannot be written, none of their records does.
Status RemoveWikiDocs(const std::string& root, const std::vector<std::string>& rels,
                      WikiWarnings* warnings = nullptr);

}  // namespace dovrel::collector
