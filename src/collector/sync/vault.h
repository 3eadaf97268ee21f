// Notes vaults and card placement. A watched folder may be, or lie inside, the vault of an
// outside notes application; a generated card written where that application looks becomes
// a page of the user's vault. Detection here never fails: a path that cannot be examined
// reads as the absence of the marker.
#pragma once

#include <string>
#include <string_view>

namespace dovrel::collector {

// "logseq", "obsidian", or empty for no vault.
using VaultType = std::string;
inline constexpr std::string_view kVaultLogseq = "logseq";
inline constexpr std::string_view kVaultObsidian = "obsidian";

// The vault found for a folder.
struct VaultContext {
  VaultType Type;      // empty when none
  std::string Root;    // the vault's root folder, cleaned; empty when none
  bool AtRoot = false; // the folder itself is the vault root
  bool InVault() const { return !Type.empty(); }
};

// The hidden workspace every watched folder gets, and where cards go when the folder's own
// namespace belongs to someone else (a vault or a repository).
inline constexpr std::string_view kWorkspaceDirName = ".dovrel-rag";
inline constexpr std::string_view kWorkspaceCardsRelDir = ".dovrel-rag/wiki/cards";
inline constexpr std::string_view kPlainCardsRelDir = "system-dev/wiki/cards";

// The folder's vault kind judged by the markers at the folder itself ("logseq" first).
VaultType DetectVaultType(const std::string& dir);

// The vault at or above the folder. Below the home folder the walk stops before home, so
// home and its ancestors are never a vault; elsewhere it goes up to the file-system root.
VaultContext DetectVaultContext(const std::string& dir);

// The vault kind of a folder judged as an ancestor: Logseq needs corroboration.
VaultType ancestorVaultTypeAt(const std::string& dir);

// The folder's "logseq" folder holds a file "config.edn", or the folder holds a folder
// "journals" or "pages".
bool logseqCorroborated(const std::string& dir);

// The first vault folder strictly between root and p, with its kind; two empty strings
// when none (or when p is not below root). Neither root nor p's last element is examined.
struct VaultDir {
  std::string dir;
  VaultType type;
};
VaultDir VaultDirUnder(const std::string& root, const std::string& p);

// Exists (links followed) and is / is not a folder.
bool isDir(const std::string& p);
bool isFile(const std::string& p);

// The cards folder of a watched folder, relative and "/"-separated: inside the workspace
// when a vault or a repository owns the folder, "system-dev/wiki/cards" otherwise.
std::string cardsRelDirFor(const std::string& folder);

// The relative path of a page's single card: the cards folder, then the marked page name
// with ".md".
std::string cardRelFor(const std::string& folder, std::string_view page);

}  // namespace dovrel::collector
