// The index card 00-INDEX.md of every `.wiki` folder: the node's child folders with their
// document counts, then its documents (document card, gloss, tags and dates, or why the
// document has no concept). Indexes are rebuilt from the whole wiki manifest after every
// change, for the root, every node holding a document and all their ancestors, in one sweep
// over the entries; an index whose text did not change is not written again.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "collector/cards/wiki_manifest.h"

namespace dovrel::collector {

inline constexpr std::string_view kWikiIndexFile = "00-INDEX.md";

// A child folder of a node and the number of documents at any depth below it.
struct WikiChild {
  std::string name;
  int docs = 0;
};

// The children of node (the label "(根)" read as the root), sorted by name in byte order.
std::vector<WikiChild> childNodesOf(std::string_view node, const wikiManifest& m);

// The text of node's index.
std::string renderNodeIndex(std::string_view node, const wikiManifest& m);

// Writes node's 00-INDEX.md with writeWikiFile.
Status writeNodeIndex(const std::string& root, std::string_view node, const wikiManifest& m);

// Writes the index of the root, of every node holding an entry and of all their ancestors,
// each only when it does not already hold its text. With staged given, each index is staged
// there (stageWikiFile) for the caller to place once its manifest is saved, instead of being
// written now. Only the root's own index can fail it: a node whose index cannot be written (its folder
// swapped for a link, say) is reported to warnings and the other nodes go on. An entry
// whose node label is not a plain folder path under root is left out of every index and
// reported to warnings.
Status regenerateWikiIndexes(const std::string& root, const wikiManifest& m, WikiWarnings* warnings = nullptr,
                             std::vector<StagedWikiFile>* staged = nullptr);

}  // namespace dovrel::collector
