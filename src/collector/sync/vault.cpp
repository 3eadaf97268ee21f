/*
 * Judges whether a folder is, or lies inside, a Logseq or Obsidian vault by stat-ing marker
 * folders, and from that picks where its cards go. DetectVaultContext tests the folder itself with
 * the plain markers, then walks up through parents with the stricter ancestor test. VaultDirUnder
 * walks down from a root with that same ancestor test. cardsRelDirFor joins the vault answer with
 * the repository check.
 */
#include "collector/sync/vault.h"

#include <sys/stat.h>

#include "base/fs.h"
#include "base/path.h"
#include "collector/sync/machineid.h"
#include "collector/sync/repoguard.h"

namespace dovrel::collector {

bool isDir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isFile(const std::string& p) {
  struct stat st;
  // Any entry stat reaches that is not a folder counts, so a special file named config.edn
  // corroborates too.
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

VaultType DetectVaultType(const std::string& dir) {
  if (isDir(path::Join(dir, "logseq"))) return VaultType(kVaultLogseq);
  if (isDir(path::Join(dir, ".obsidian"))) return VaultType(kVaultObsidian);
  return {};
}

bool logseqCorroborated(const std::string& dir) {
  return isFile(path::Join(dir, "logseq", "config.edn")) || isDir(path::Join(dir, "journals")) ||
         isDir(path::Join(dir, "pages"));
}

VaultType ancestorVaultTypeAt(const std::string& dir) {
  // A bare "logseq" folder higher up is too weak a sign: plenty of projects have one.
  if (isDir(path::Join(dir, "logseq")) && logseqCorroborated(dir)) return VaultType(kVaultLogseq);
  if (isDir(path::Join(dir, ".obsidian"))) return VaultType(kVaultObsidian);
  return {};
}

VaultContext DetectVaultContext(const std::string& dir) {
  const std::string d = path::Clean(dir);
  if (VaultType t = DetectVaultType(d); !t.empty()) return {t, d, true};
  const std::string rawHome = fs::HomeDir();
  const std::string home = rawHome.empty() ? std::string() : path::Clean(rawHome);
  std::string cur = d;
  while (true) {
    const std::string parent = path::Dir(cur);
    // Home is compared before it is examined, so it never is: for /home/u/notes/a, /home/u/notes
    // is tested, then /home/u stops the walk with no vault.
    if (parent == cur || (!home.empty() && parent == home)) return {};
    if (VaultType t = ancestorVaultTypeAt(parent); !t.empty()) return {t, parent, false};
    cur = parent;
  }
}

VaultDir VaultDirUnder(const std::string& root, const std::string& p) {
  const std::string r = path::Clean(root);
  auto rel = path::Rel(r, path::Clean(p));
  // A p equal to root, or a rel of "..", or one starting with "../", lies outside root; a name
  // like "..x" stays inside.
  if (!rel || *rel == "." || *rel == ".." || rel->starts_with("../")) return {};
  std::string cur = r;
  std::string_view rest = *rel;
  // Every element but the last is a folder on the way down; the last is the target itself.
  for (size_t slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/')) {
    cur = path::Join(cur, rest.substr(0, slash));
    rest.remove_prefix(slash + 1);
    // For root /r and p /r/a/b/c.md, /r/a then /r/a/b are tested, and the first match wins.
    if (VaultType t = ancestorVaultTypeAt(cur); !t.empty()) return {cur, t};
  }
  return {};
}

std::string cardsRelDirFor(const std::string& folder) {
  if (DetectVaultContext(folder).InVault() || UnderVersionControl(folder)) {
    return std::string(kWorkspaceCardsRelDir);
  }
  return std::string(kPlainCardsRelDir);
}

std::string cardRelFor(const std::string& folder, std::string_view page) {
  return path::Join(cardsRelDirFor(folder), MarkName(page) + ".md");
}

}  // namespace dovrel::collector
