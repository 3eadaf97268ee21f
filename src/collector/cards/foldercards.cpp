/*
 * Builds one index card per folder of the watched tree from the manifest, without the model, and
 * posts the cards that changed. GatherFolders turns the tracked files into a map of folders, each
 * with its direct files, its total at any depth and its sorted children. CardText renders one
 * folder as Markdown, and BuildFolderCards pairs each rendering with its page name, post path and
 * parent page. syncFolderCards queues takedowns for vanished folders, compares each card's content
 * hash with m.folder_card_hashes, and posts up to kFolderCardsPerPass changed cards in byte order
 * of folder path, storing a hash only once its post is accepted. folderOfCardPage maps a page name
 * back to its folder, and isFolderCardPostPath recognises a post path.
 */
#include "collector/cards/foldercards.h"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/hash.h"
#include "base/utf8.h"
#include "collector/cards/inventory.h"

namespace dovrel::collector {

namespace {

// A page name is this prefix, the card folder name, '/' and the relative folder path;
// folderOfCardPage strips the same prefix again.
constexpr std::string_view kPagePrefix = "資料夾：";
constexpr std::string_view kPostPathPrefix = ".dovrel-rag/wiki/cards/dovrel-資料夾-";

constexpr std::string_view kDefinition =
    "這是「{}」底下的資料夾 `{}`：本層直接放了 {} 份文件，連同子資料夾共 {} 份。"
    "本頁由掃描自動整理，隨檔案變動即時更新，不經 AI 萃取。\n\n";
constexpr std::string_view kChildrenHead = "## 子資料夾\n";
constexpr std::string_view kNoChildren = "（沒有子資料夾）\n";
constexpr std::string_view kChildLine = "- {}（{} 份）\n";
constexpr std::string_view kChildRest = "- （其餘 {} 個子資料夾未列出）\n";
constexpr std::string_view kFilesHead = "## 本層檔案\n";
constexpr std::string_view kNoDirectFiles = "（本層沒有直接放文件，內容都在子資料夾裡）\n";
constexpr std::string_view kFileRest = "- （其餘 {} 份未列出）\n";

constexpr std::string_view kQuotaError =
    "雲端今天的額度用完了，資料夾索引會稍後自動補送（不影響檔案同步）";
constexpr std::string_view kFailurePrefix = "資料夾索引上傳失敗（不影響檔案同步）：";
constexpr std::string_view kOverflow =
    "資料夾超過單輪上限 {} 個，這輪少送 {} 個（例：{}）——下一輪會接著送";

constexpr size_t kChildLines = 50;
constexpr size_t kFileLines = 100;
constexpr size_t kOverflowExamples = 3;

// The part before the last "/"; empty for a top-level path.
std::string_view ParentOf(std::string_view rel) {
  // e.g. "a/b/c" gives "a/b" and "a" gives "". Calling ParentOf repeatedly until the result is
  // empty visits every ancestor.
  const size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
}

std::string_view LastElement(std::string_view rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

struct Folder {
  std::vector<invFile> files;  // bare names
  int64_t total = 0;           // files at any depth
  std::vector<std::string> children;
};

// Folders keyed by relative path, each with its own files, its count at any depth and its
// children in byte order.
std::map<std::string, Folder> GatherFolders(const std::map<std::string, ManifestEntry>& entries) {
  std::map<std::string, Folder> folders;
  for (auto& f : trackedFiles(entries)) {
    std::string_view dir = ParentOf(f.path);
    if (dir.empty()) continue;  // lies directly in the watched folder
    std::string name(LastElement(f.path));
    folders[std::string(dir)].files.push_back({std::move(name), f.mtime});
    // Each file adds one to its own folder and to every ancestor, e.g. "a/b/x.md" gives a and a/b
    // a total of 1 each while only a/b lists x.md. Ancestors without direct files still get an
    // entry this way.
    for (std::string_view d = dir; !d.empty(); d = ParentOf(d)) ++folders[std::string(d)].total;
  }
  // The map is in byte order, so children are appended in byte order too.
  for (const auto& [rel, folder] : folders) {
    std::string_view parent = ParentOf(rel);
    // The loop inserts into the map it is iterating, but the parent already exists from the totals
    // loop, so operator[] finds it and adds no element.
    if (!parent.empty()) folders[std::string(parent)].children.push_back(rel);
  }
  return folders;
}

std::string CardText(std::string_view root, const std::string& rel, const Folder& folder,
                     const std::map<std::string, Folder>& folders, const std::string& page,
                     const std::string& parentPage) {
  std::string out = "# " + page + "\n\n";
  out += kCardDefinitionHead;
  out += fmt::format(fmt::runtime(kDefinition), watchedFolderBase(root), rel, folder.files.size(),
                     folder.total);

  out += kChildrenHead;
  if (folder.children.empty()) {
    out += kNoChildren;
  } else {
    for (size_t i = 0; i < folder.children.size() && i < kChildLines; ++i) {
      const std::string& child = folder.children[i];
      out += fmt::format(fmt::runtime(kChildLine), LastElement(child), folders.at(child).total);
    }
    if (folder.children.size() > kChildLines) {
      out += fmt::format(fmt::runtime(kChildRest), folder.children.size() - kChildLines);
    }
  }
  out += "\n";

  out += kFilesHead;
  if (folder.files.empty()) {
    out += kNoDirectFiles;
  } else {
    // The copy is sorted by bare name, so the listing does not follow manifest order and the
    // shared Folder stays untouched.
    std::vector<invFile> files = folder.files;
    std::stable_sort(files.begin(), files.end(),
                     [](const invFile& a, const invFile& b) { return a.path < b.path; });
    for (size_t i = 0; i < files.size() && i < kFileLines; ++i) {
      out += "- " + files[i].path + "（" + invDateOf(files[i].mtime) + "）\n";
    }
    if (files.size() > kFileLines) {
      out += fmt::format(fmt::runtime(kFileRest), files.size() - kFileLines);
    }
  }
  out += "\n";

  out += kCardRelationHead;
  // The relation line names the parent folder's page; for a top-level folder, that is
  // folderCardPageName with an empty path, i.e. the inventory page name.
  out += cardPartOfLine(page, parentPage);
  return out;
}

}  // namespace

std::vector<std::string> dirsFromEntries(const std::map<std::string, ManifestEntry>& entries) {
  std::set<std::string> dirs;
  for (const auto& f : trackedFiles(entries)) {
    for (std::string_view d = ParentOf(f.path); !d.empty(); d = ParentOf(d)) {
      // Ancestors are added from the deepest up; once one is already present, every folder above
      // it is too. e.g. after "a/b/x" added a/b and a, "a/b/y" stops at a/b.
      if (!dirs.emplace(d).second) break;  // its ancestors are in already
    }
  }
  return {dirs.begin(), dirs.end()};
}

std::string folderCardPageName(std::string_view root, std::string_view rel) {
  if (rel.empty()) return inventoryPageName(root);
  return std::string(kPagePrefix) + cardFolderName(root) + "/" + std::string(rel);
}

// Keeps ASCII lowercase letters, digits, '-' and '_', lowercases ASCII capitals, turns each run of
// other code points into one '_', and trims '_' from both ends. It then appends the first 8 hex
// digits of the SHA-256 of the raw path, so paths that slug alike stay apart. e.g. "Docs/報告" gives
// "docs-" plus eight hex digits, and a path with no ASCII letter or digit gives "d_" plus the
// digits.
std::string pathSlug(std::string_view rel) {
  std::string slug;
  bool lastReplaced = false;
  size_t i = 0;
  while (i < rel.size()) {
    const char32_t c = utf8::Decode(rel, i);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      slug.push_back(static_cast<char>(c));
      lastReplaced = false;
    } else if (c >= 'A' && c <= 'Z') {
      slug.push_back(static_cast<char>(c - 'A' + 'a'));
      lastReplaced = false;
    } else if (!slug.empty() && !lastReplaced) {
      slug.push_back('_');
      lastReplaced = true;
    }
  }
  const size_t first = slug.find_first_not_of('_');
  slug = first == std::string::npos ? std::string() : slug.substr(first, slug.find_last_not_of('_') - first + 1);
  const std::string digits = hash::Sha256Hex(rel).substr(0, 8);
  return slug.empty() ? "d_" + digits : slug + "-" + digits;
}

std::string folderCardPostPath(std::string_view library, std::string_view rel) {
  return std::string(kPostPathPrefix) + std::string(library) + "-" + pathSlug(rel) + ".md";
}

bool isFolderCardPostPath(std::string_view path) { return path.starts_with(kPostPathPrefix); }

// Inverts folderCardPageName for non-empty paths and returns "" for any page not built with this
// root's card folder name.
std::string folderOfCardPage(std::string_view root, std::string_view page) {
  const std::string prefix = std::string(kPagePrefix) + cardFolderName(root) + "/";
  if (!page.starts_with(prefix)) return {};
  return std::string(page.substr(prefix.size()));
}

std::vector<FolderCard> BuildFolderCards(std::string_view root,
                                         const std::map<std::string, ManifestEntry>& entries,
                                         std::string_view library) {
  const std::map<std::string, Folder> folders = GatherFolders(entries);
  std::vector<FolderCard> cards;
  cards.reserve(folders.size());
  // Cards come out in byte order of folder path, which is also the order in which pending cards
  // are posted.
  for (const auto& [rel, folder] : folders) {
    FolderCard c;
    c.Rel = rel;
    c.Page = folderCardPageName(root, rel);
    c.Path = folderCardPostPath(library, rel);
    c.Parent = folderCardPageName(root, ParentOf(rel));
    c.Content = CardText(root, rel, folder, folders, c.Page, c.Parent);
    cards.push_back(std::move(c));
  }
  return cards;
}

// Cards are rebuilt when the scan saw a change or while no hash was ever stored; a card is
// pending when its text differs from the last accepted one. The first failure ends the
// posting for this pass: what is left waits, unhashed, for a later one.
std::vector<DirectResult> syncFolderCards(DirectConfig& cfg, const std::string& root, Manifest& m,
                                          bool changed, bool dryRun, const Pacer& pacer) {
  std::vector<DirectResult> results;
  // An unchanged scan with stored hashes returns before building anything, so takedowns are only
  // queued on a changed scan or while no hash is stored.
  if (!changed && !m.folder_card_hashes.empty()) return results;

  const std::string library = cfg.libraryFor(root);
  std::vector<FolderCard> cards = BuildFolderCards(root, m.entries, library);

  // A folder that is gone takes its card down like a document: queued with its page name, so
  // a refused takedown is sent again, and its hash kept until the takedown is accepted, so it
  // is queued once (a page already queued, maybe under an older library name, is not queued
  // again) and a folder back before then still counts as posted.
  std::set<std::string_view> live;
  for (const auto& c : cards) live.insert(c.Rel);
  std::set<std::string> queuedPages;
  for (const auto& [path, page] : m.pending_takedowns) {
    if (isFolderCardPostPath(path)) queuedPages.insert(page);
  }
  for (const auto& [rel, h] : m.folder_card_hashes) {
    if (live.contains(rel)) continue;
    std::string page = folderCardPageName(root, rel);
    // A gone folder's hash is not erased here, so later passes meet it again; the queuedPages
    // check is what keeps its takedown from being queued twice.
    if (queuedPages.insert(page).second) m.QueueTakedown(folderCardPostPath(library, rel), page);
  }
  if (cards.empty()) return results;

  struct Pending {
    const FolderCard* card;
    std::string hash;
  };
  std::vector<Pending> pending;
  for (const auto& c : cards) {
    std::string h = hash::ContentHash(c.Content);
    auto it = m.folder_card_hashes.find(c.Rel);
    if (it == m.folder_card_hashes.end() || it->second != h) pending.push_back({&c, std::move(h)});
  }
  if (pending.empty()) return results;

  // Only the first kFolderCardsPerPass pending cards are handled this pass; the rest are reported
  // together as one skipped result below.
  const size_t handled = std::min(pending.size(), kFolderCardsPerPass);
  const std::string url = cfg.triggerURL(cardWorkflow(cfg));
  for (size_t i = 0; i < handled; ++i) {
    const FolderCard& c = *pending[i].card;
    DirectResult r;
    r.type = std::string(result_type::kFolder);
    r.path = c.Path;
    // A dry run plans each handled card without posting and stores no hash, so the same cards stay
    // pending.
    if (dryRun) {
      r.status = std::string(result_status::kPlanned);
      results.push_back(std::move(r));
      continue;
    }
    pacer.pace();
    const PostResult posted =
        cfg.postJSON(url, cardBody(c.Content, library, cfg.machineIdentity(), c.Page, c.Path));
    r.http_status = posted.status;
    if (!posted.ok()) {
      r.status = std::string(result_status::kFailed);
      r.error = cardPostError(posted.error->text(), kQuotaError, kFailurePrefix);
      results.push_back(std::move(r));
      // Posting stops at the first refusal. The refused card and every card after it keep their
      // old or absent hash and are pending next pass, while cards accepted earlier in this pass
      // keep their new hashes.
      break;
    }
    r.status = std::string(result_status::kIngested);
    m.folder_card_hashes[c.Rel] = pending[i].hash;
    results.push_back(std::move(r));
  }

  // This summary depends only on the pending count, so it is also added after a break or on a dry
  // run. It lists at most kOverflowExamples folder paths, joined by '、'.
  if (pending.size() > handled) {
    std::string examples;
    for (size_t i = handled; i < pending.size() && i < handled + kOverflowExamples; ++i) {
      if (!examples.empty()) examples += "、";
      examples += pending[i].card->Rel;
    }
    DirectResult r;
    r.type = std::string(result_type::kFolder);
    r.status = std::string(result_status::kSkipped);
    r.error = fmt::format(fmt::runtime(kOverflow), kFolderCardsPerPass, pending.size() - handled,
                          examples);
    results.push_back(std::move(r));
  }
  return results;
}

}  // namespace dovrel::collector
