// The wiki manifest. Each watched folder (the root) keeps one, <root>/.wiki/manifest.json,
// listing every document whose cards we filed: where the document lives (its node and path),
// which card files belong to it, their identities and its dates. The manifest is our proof of
// ownership: a card file is overwritten or deleted only when the manifest lists it for that
// document (or records it as the very file we wrote), and cleanup treats a `.wiki` folder
// with a valid manifest as ours.
//
// This header is the manifest's format: the record, its text and the file it is kept in. The
// manifest names nodes and card paths (wiki_paths.h) and records the identities of the files
// of the wiki tree (wiki_files.h); both come with it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "collector/cards/wiki_files.h"
#include "collector/cards/wiki_paths.h"

namespace dovrel::collector {

inline constexpr std::string_view kWikiManifestName = "manifest.json";
inline constexpr std::string_view kWikiExtracted = "extracted";
inline constexpr std::string_view kWikiNoConcept = "no_concept";

// One filed document; fields in the order they are saved.
struct wikiDoc {
  std::string node;    // node label
  std::string path;    // file name within the node; the whole relative path at the root node
  std::string doc_id;  // docIDOf(node, path)
  std::string sha256;  // 64 hex digits of the converted text ("extracted" only)
  std::string status;  // "extracted" or "no_concept"
  std::string reason;  // why no concept
  std::string card;    // document card name
  std::string gloss;
  std::vector<std::string> tags;
  std::string created;  // YYYY-MM-DD of the first filing
  std::string updated;  // YYYY-MM-DD of the latest filing
  std::vector<std::string> concepts;  // concept card names, model's order
  std::vector<std::string> cards;     // card paths relative to the root, document card first
  // Card path → the identity of the card we wrote there (wikiCardId): when the card leaves
  // its listed place (a renamed folder takes its `.wiki` along) it is ours only while it is
  // that very file; a copy, or the user's own note of that name, never is.
  std::map<std::string, std::string> card_ids;
};

struct wikiManifest {
  int64_t version = 1;
  std::vector<wikiDoc> docs;
  // Cards of ours that belong to no entry, card path → identity: a card found where its
  // folder went (its entry stays with the old path until its takedown), or one that could
  // not be deleted. Ours while each is the very file; the next build in its `.wiki` takes it
  // over (card_ownership.h).
  std::map<std::string, std::string> loose_cards;
  // Live documents (relative to the root) whose cards a folder took along into another
  // watched folder: marked for a build at each reconcile of this folder until that build
  // (or their removal), they get cards of their own.
  std::vector<std::string> cards_left;
  // Keys of ours read in a form we cannot use: left out, and gone at the next save.
  std::vector<std::string> ignored;
  // Documents (relative to the root) the text read listed in more than one entry: only the
  // first entry was kept, and the cards only the others listed with a recorded identity
  // became loose cards. Gone at the next save.
  std::vector<std::string> twice;

  // The first entry with that node label and path, or nullptr.
  const wikiDoc* find(std::string_view label, std::string_view path) const;
  // Removes and returns the first entry with that node label and path.
  std::optional<wikiDoc> removeDoc(std::string_view label, std::string_view path);
};

// Decodes a manifest's text; a value of the wrong type fails. Version 0 or none reads as 1.
Result<wikiManifest> parseWikiManifest(std::string_view text);
// The saved text: entries sorted by node label then path, two-space indentation, one final
// line feed.
std::string encodeWikiManifest(const wikiManifest& m);

// The root's manifest; an absent one is an empty manifest of version 1. A manifest that
// cannot be read or decoded fails, so that the next save cannot replace what a person may
// still want to see.
Result<wikiManifest> loadWikiManifest(const std::string& root);
// Sorts the entries and replaces the manifest atomically (mode 0644), creating the root's
// `.wiki` folder with its ownership marker when needed.
Status saveWikiManifest(const std::string& root, wikiManifest& m);

}  // namespace dovrel::collector
