// The wiki manifest and the wiki tree's files. Each watched folder (the root) keeps one
// manifest, <root>/.wiki/manifest.json, listing every document whose cards we filed: where
// the document lives (its node and path), which card files belong to it and its dates. The
// manifest is our proof of ownership: a card file is overwritten or deleted only when the
// manifest lists it for that document, and cleanup treats a `.wiki` folder with a valid
// manifest as ours.
//
// A node is the folder of a document relative to the root ("" for the root itself, written
// "(根)" in the manifest). The cards and the index of node N live in N/.wiki.
//
// The manifest is a stored file a person can edit, so nothing read from it is trusted as a
// path: node labels and card paths are checked before anything is written or deleted, and
// what fails the check is left alone and reported as a warning.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/owntemp.h"

namespace dovrel::collector {

inline constexpr std::string_view kWikiDirName = ".wiki";
inline constexpr std::string_view kWikiManifestName = "manifest.json";
inline constexpr std::string_view kRootNodeLabel = "(根)";
inline constexpr std::string_view kWikiExtracted = "extracted";
inline constexpr std::string_view kWikiNoConcept = "no_concept";

// The whole content of the `.gitignore` in every `.wiki` folder we create. Cleanup compares
// a found file with this very constant, byte for byte, so it must never be edited on one
// side only.
inline constexpr std::string_view wikiIgnoreMarker =
    "# 這個資料夾是 Dovrel RAG 產生的 wiki（原稿的整理稿），不是你的檔案。\n"
    "# `*` 讓它對 git 隱形；想把 wiki 收進版控就刪掉本檔。\n"
    "*\n";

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

// Refused manifest paths, each with why; the caller reports them.
using WikiWarnings = std::vector<std::string>;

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

// The node of a document's relative path: its folder part, "" for the root.
std::string nodeOf(std::string_view rel);
// "(根)" for the root node, the node itself otherwise; and back.
std::string nodeLabel(std::string_view node);
std::string labelNode(std::string_view label);

// Where a document is filed: its node and its path within the node.
struct DocPlace {
  std::string node;
  std::string path;
  std::string label() const { return nodeLabel(node); }
};
// A document below a notes vault (between the root and the node's `.wiki`), or in a folder
// that is no plain node (a name holding a control character), is filed at the root node
// with its whole relative path, so that no card lands inside the vault or on such a path.
DocPlace docNodeAndPath(const std::string& root, std::string_view rel);

// 16 lower-case hex digits: the first 8 bytes of SHA-256(label + "/" + path).
std::string docIDOf(std::string_view label, std::string_view path);

// The node's `.wiki` folder: absolute below root / relative to root.
std::string wikiDirFor(const std::string& root, std::string_view node);
std::string wikiRelDirFor(std::string_view node);
// The relative path of the card `name` of a node: <node>/.wiki/<name>.md.
std::string wikiCardPath(std::string_view node, std::string_view name);

// A node is a relative, clean folder path whose elements are real names (no "", ".", "..",
// nothing beginning with "."), without NUL or control characters.
Status checkWikiNode(std::string_view node);
// A card path of the entry with that node label: a ".md" file directly inside that node's
// `.wiki` folder, clean and relative, without NUL or control characters.
Status checkWikiCardPath(std::string_view label, std::string_view card);

// A generated file on its way into a `.wiki` folder, the one way any of ours gets there:
// written in full to a new file under a temporary name beside its place, so that its
// identity is known (and can be recorded) before any name the user sees holds it, then
// renamed into place. The file it replaces is never written through: another name of it (a
// hard link, a snapshot made with links) keeps its bytes. Dropped before it is placed, the
// temporary file goes; one a kill leaves behind proves itself ours (kWikiCardTmpPrefix,
// base/owntemp.h), and at the next look at its folder it is placed where a saved manifest
// records it (a kill between a build's save and its renames: ReconcileWikiCards in
// card_ownership.h), or else goes. Renaming keeps its inode and birth time, so id() is the
// placed file's identity.
class StagedWikiFile {
 public:
  StagedWikiFile() = default;
  StagedWikiFile(StagedWikiFile&& other) noexcept;
  StagedWikiFile& operator=(StagedWikiFile&& other) noexcept;
  StagedWikiFile(const StagedWikiFile&) = delete;
  StagedWikiFile& operator=(const StagedWikiFile&) = delete;
  ~StagedWikiFile();

  // The identity the file will have in place (wikiCardId with its stamp).
  const std::string& id() const { return id_; }
  // Renames it into place in the `.wiki` folder at the path it was staged at, looked up
  // again: nothing is held open while it waits (a build stages a file for every index that
  // changed, thousands in a large tree). A folder moved or replaced meanwhile does not hold
  // its temporary file, and this fails. replace: over a regular file there, never over
  // anything else; else only where nothing lies (an existing file stays, and this fails).
  Status place();

 private:
  friend Result<StagedWikiFile> stageWikiFile(const std::string&, const std::string&, std::string_view, bool);
  void drop();
  std::string root_, dir_;  // the clean root, and the `.wiki` folder relative to it
  std::string name_, tmp_, shown_, id_;
  bool replace_ = false;
};

// Stages one file of the wiki tree (mode 0644). Refuses a path in a notes vault below root
// (that error unchanged), a path outside root or not directly in a `.wiki` folder, and any
// symbolic link or non-regular file on the way or (replace) at the place. Creates the
// folders (mode 0755; "建立 wiki 目錄失敗：…" when that fails) and the ownership marker.
Result<StagedWikiFile> stageWikiFile(const std::string& root, const std::string& file, std::string_view data,
                                     bool replace);

// Stages and places one file of the wiki tree at once. With id given, it receives the
// placed file's identity. createOnly: an existing file there is left as it is, and the
// write fails.
Status writeWikiFile(const std::string& root, const std::string& file, std::string_view data,
                     std::string* id = nullptr, bool createOnly = false);

// Writes the ownership marker into the folder when it has no `.gitignore`; an existing one,
// whatever it holds, is left alone. Best effort: nothing is reported.
void ensureWikiIgnored(const std::string& dir);

// What lies at a path relative to root, never following a link: absent, a regular file, or
// something else (a link, a folder, a path through a link).
enum class WikiEntry { Absent, Regular, Other };
WikiEntry wikiEntryAt(const std::string& root, std::string_view rel);

// What makes a file that very file while it lives (fs::FileStamp): its inode, and what tells
// that inode's lives apart (birth time, generation, or on a disk with neither its last
// modification), so that a number freed by a deleted card and given to a new file is not
// taken for the card; compared with fs::IsSameFile.
using WikiFileStamp = fs::FileStamp;
// A card's identity as card_ids records it: the SHA-256 (64 hex digits) of its content as
// written, then ":" inode ":" device ":" the stamp's proof of life. Only the stamp proves
// anything: records of an earlier version (the content alone, or the inode alone, or an
// empty proof of life) prove nothing.
std::string wikiCardId(std::string_view content, const std::optional<WikiFileStamp>& stamp = std::nullopt);
// The stamp an identity records; none for one of an earlier form.
std::optional<WikiFileStamp> wikiIdStamp(std::string_view id);
// Whether the identity holds the full stamp this version records (inode, device, birth).
bool hasWikiFileStamp(std::string_view id);
// The identity of the regular file at a path relative to root (reached without links) as
// it is now; none when nothing regular lies there or it cannot be read.
std::optional<std::string> wikiFileIdAt(const std::string& root, std::string_view rel);
// Whether the regular file there is the card with that recorded identity: the very file
// the stamp names, whatever its bytes now (the user may have edited it; a copy is another
// file). An identity without a full stamp names no file.
bool isRecordedWikiCard(const std::string& root, std::string_view rel, std::string_view id);

// Deletes a card file the manifest lists for the entry with that label, when the path
// passes checkWikiCardPath and is a regular file reached without symbolic links: the file
// expected when given (a recorded identity), else the one found there at the check. Another
// file at the name, or one put there after the check, stays (fs::RemoveIfStill). A file
// already gone is fine; a refused path is left alone and reported to warnings, and so is a
// file that had to be kept under another name; a failed delete is ignored. Returns the stamp
// of the file judged ours, deleted or not; none where no file was.
std::optional<WikiFileStamp> removeWikiCard(const std::string& root, std::string_view label, std::string_view card,
                                            const WikiFileStamp* expected, WikiWarnings* warnings);

// The bytes of the regular file at a path relative to root, reached without links.
Result<std::string> readWikiCard(const std::string& root, std::string_view rel);

}  // namespace dovrel::collector
