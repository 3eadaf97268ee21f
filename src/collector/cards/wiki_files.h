// The files of the wiki tree and what makes each one ours. Every generated file reaches a
// `.wiki` folder the same way: written in full to a new file beside its place, its identity
// taken, then renamed into place. A card's identity (the inode it lives in and what tells that
// inode's lives apart, never its bytes or its name) is what the wiki manifest records for it,
// and what proves a file that very card wherever it went; a delete takes only the file
// judged ours.
//
// Every path here is relative to the watched folder (the root) and reached from it without
// following a symbolic link.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fsat.h"
#include "base/owntemp.h"
#include "collector/cards/wiki_paths.h"

namespace dovrel::collector {

// The whole content of the `.gitignore` in every `.wiki` folder we create. Cleanup compares
// a found file with this very constant, byte for byte, so it must never be edited on one
// side only.
inline constexpr std::string_view wikiIgnoreMarker =
    "# 這個資料夾是 Dovrel RAG 產生的 wiki（原稿的整理稿），不是你的檔案。\n"
    "# `*` 讓它對 git 隱形；想把 wiki 收進版控就刪掉本檔。\n"
    "*\n";

// Writes the ownership marker into the folder when it has no `.gitignore`; an existing one,
// whatever it holds, is left alone. Best effort: nothing is reported.
void ensureWikiIgnored(const std::string& dir);

// The `.wiki` folder of node below root (clean), opened to write into: made (mode 0755) with
// its ownership marker where missing. Only the `.wiki` folder is ours to make: a node renamed
// or deleted meanwhile is the user's folder, and is not made again (it would come back holding
// nothing but our files). Fails as "mkdir <path>: …".
Result<fs::UniqueFd> openWikiDir(const std::string& root, std::string_view node);

// A generated file on its way into a `.wiki` folder, the one way any of ours gets there:
// written in full to a new file under a temporary name beside its place, so that its
// identity is known (and can be recorded) before any name the user sees holds it, then
// renamed into place. The file it replaces is never written through: another name of it (a
// hard link, a snapshot made with links) keeps its bytes. Dropped before it is placed, the
// temporary file goes; one a kill leaves behind proves itself ours (base/owntemp.h), and at
// the next look at its folder it is placed where a saved manifest records it (a kill between
// a build's save and its renames: ReconcileWikiCards in card_ownership.h), or else goes.
// Renaming keeps its inode and birth time, so id() is the placed file's identity.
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
// `.wiki` folder ("建立 wiki 目錄失敗：…" when that fails) and its ownership marker.
Result<StagedWikiFile> stageWikiFile(const std::string& root, const std::string& file, std::string_view data,
                                     bool replace);

// Stages and places one file of the wiki tree at once. With id given, it receives the
// placed file's identity. createOnly: an existing file there is left as it is, and the
// write fails.
Status writeWikiFile(const std::string& root, const std::string& file, std::string_view data,
                     std::string* id = nullptr, bool createOnly = false);

// What lies at a path relative to root, never following a link: absent, a regular file, or
// something else (a link, a folder, a path through a link).
enum class WikiEntry { Absent, Regular, Other };
WikiEntry wikiEntryAt(const std::string& root, std::string_view rel);

// The bytes of the regular file at a path relative to root, reached without links.
Result<std::string> readWikiCard(const std::string& root, std::string_view rel);

// What makes a file that very file while it lives (fs::FileStamp): its inode, and what tells
// that inode's lives apart (birth time, generation, or on a disk with neither its last
// modification), so that a number freed by a deleted card and given to a new file is not
// taken for the card; compared with fs::IsSameFile.
using WikiFileStamp = fs::FileStamp;
// A card's identity as the wiki manifest records it: the SHA-256 (64 hex digits) of its
// content as written, then ":" inode ":" device ":" the stamp's proof of life. Only the stamp
// proves anything: records of an earlier version (the content alone, or the inode alone, or
// an empty proof of life) prove nothing.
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

}  // namespace dovrel::collector
