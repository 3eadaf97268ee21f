/*
 * Works out which part of a watched folder is read and answers the scan's per-directory and
 * per-file questions. PlanIngest inspects the folder once and picks a mode: a folder that is not a
 * software project is read whole; a project with a Markdown wiki among the curated candidates
 * reads only that wiki; any other project reads only its documentation folders and root files.
 * SkipsDirWhy and KeepsFile then run for every path of every pass. Both check the .gitignore rules
 * first and the mode last, so a path the user ignored stays out in every mode.
 */
#include "collector/sync/ingestplan.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/fs.h"
#include "base/path.h"
#include "collector/sync/repoguard.h"
#include "collector/sync/vault.h"

namespace dovrel::collector {

namespace {

template <size_t N>
bool contains(const std::array<std::string_view, N>& table, std::string_view s) {
  return std::find(table.begin(), table.end(), s) != table.end();
}

// rel lies below dir.
bool below(std::string_view rel, std::string_view dir) {
  // The '/' check keeps a sibling with a longer name out: "docs/a.md" is below "docs", "docsx/a"
  // is not, and "docs" is not below itself.
  return rel.size() > dir.size() && rel.starts_with(dir) && rel[dir.size()] == '/';
}

// rel is dir, lies below it, or is one of its ancestors: the walk must pass through it.
bool onPathTo(std::string_view rel, std::string_view dir) {
  // The third case lets the walk descend toward the target: with dir "system-dev/wiki", rel
  // "system-dev" passes because dir lies below it.
  return rel == dir || below(rel, dir) || below(dir, rel);
}

std::string joinWith(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += sep;
    out += items[i];
  }
  return out;
}

// An unreadable directory is passed over, so one bad folder never ends the whole walk.
fs::WalkAction ignoreWalkError(const fs::WalkEntry&, const Error&) { return fs::WalkAction::SkipDir; }

}  // namespace

bool dirHasMarkdown(const std::string& dir) {
  bool found = false;
  (void)fs::Walk(
      dir,
      [&](const fs::WalkEntry& e) {
        if (e.rel == ".") return fs::WalkAction::Continue;
        // With no '/', rfind gives npos, and npos + 1 wraps to 0, so the whole of rel is the name.
        const std::string_view name = std::string_view(e.rel).substr(e.rel.rfind('/') + 1);
        if (e.type == fs::FileType::Directory) {
          // Hidden folders are not entered; hidden files are passed over below.
          return name.starts_with('.') ? fs::WalkAction::SkipDir : fs::WalkAction::Continue;
        }
        if (!name.starts_with('.') && lowerExt(name) == ".md") {
          found = true;
          // The first Markdown file settles the answer, so the walk ends there.
          return fs::WalkAction::Stop;
        }
        return fs::WalkAction::Continue;
      },
      ignoreWalkError);
  return found;
}

std::string findCuratedWiki(const std::string& root) {
  for (std::string_view cand : curatedWikiCandidates) {
    const std::string abs = path::Join(root, cand);
    // Candidates are tried in table order, so "system-dev/wiki" wins over "docs/wiki" when both
    // hold Markdown.
    if (isDir(abs) && dirHasMarkdown(abs)) return std::string(cand);
  }
  return {};
}

std::vector<std::string> existingDocDirs(const std::string& root) {
  std::vector<std::string> out;
  for (std::string_view cand : docDirCandidates) {
    if (isDir(path::Join(root, cand))) out.emplace_back(cand);
  }
  return out;
}

std::vector<std::string> otherWikiDirs(const std::string& root) {
  std::vector<std::string> out;
  (void)fs::Walk(
      root,
      [&](const fs::WalkEntry& e) {
        if (e.rel == "." || e.type != fs::FileType::Directory) return fs::WalkAction::Continue;
        const std::string_view name = std::string_view(e.rel).substr(e.rel.rfind('/') + 1);
        if (name.starts_with('.') || isDependencyDirName(name) ||
            (isBuildOutputDirName(name) && looksGenerated(e.path)) || IsLinkedWorktree(e.path)) {
          return fs::WalkAction::SkipDir;
        }
        // The curated candidates are matched by full relative path, so a root "wiki" is excluded
        // but "notes/wiki" is listed; SkipDir stops a wiki nested inside it from being listed too.
        if (name == "wiki" && !contains(curatedWikiCandidates, e.rel) && dirHasMarkdown(e.path)) {
          out.push_back(e.rel);
          return fs::WalkAction::SkipDir;
        }
        return fs::WalkAction::Continue;
      },
      ignoreWalkError);
  // Sorting makes the list independent of the walk's order.
  std::sort(out.begin(), out.end());
  return out;
}

IngestPlan PlanIngest(const std::string& root) {
  IngestPlan plan;
  plan.shape = InspectFolder(root);
  // Shape and rules are loaded before the mode is chosen, so every plan carries them, including
  // the early return below.
  plan.rules = LoadIgnoreRules(root);
  if (!plan.shape.IsSoftwareProject()) {
    plan.mode = kModeAll;
    plan.reason = kPlanReasonAll;
    return plan;
  }
  const std::string evidence = plan.shape.Evidence();
  plan.other_wiki_dirs = otherWikiDirs(root);
  plan.wiki_rel_dir = findCuratedWiki(root);
  // A curated wiki takes precedence; documentation folders are looked for only when there is none.
  if (!plan.wiki_rel_dir.empty()) {
    plan.mode = kModeCuratedWiki;
    plan.reason = "這是一個開發專案（" + evidence + "），而且你已經整理好一份知識庫（" + plan.wiki_rel_dir +
                  "）——" + "我直接讀那一份就好，不再把整個專案的原始碼與零散檔案重萃一次。";
    return plan;
  }
  // Docs-only is chosen even when no documentation folder exists; SkipsDirWhy then skips every
  // directory and KeepsFile keeps only root files.
  plan.mode = kModeDocsOnly;
  plan.doc_rel_dirs = existingDocDirs(root);
  if (!plan.doc_rel_dirs.empty()) {
    plan.reason = "這是一個開發專案（" + evidence + "），我只讀文件（" + joinWith(plan.doc_rel_dirs, "、") +
                  "）與根目錄的說明檔，不讀程式碼。";
  } else {
    plan.reason = "這是一個開發專案（" + evidence + "），我只讀文件、不讀程式碼。";
  }
  return plan;
}

std::pair<bool, std::string> IngestPlan::SkipsDirWhy(std::string_view rel, const std::string& abs, int parentFd) const {
  const std::string_view base = rel.substr(rel.rfind('/') == std::string_view::npos ? 0 : rel.rfind('/') + 1);
  // The checks run in a fixed order and the first that applies gives the reason, so an ignored
  // dependency folder reports the .gitignore reason.
  if (rules && rules->Ignores(rel, true)) return {true, std::string(kSkipIgnored)};
  if (isDependencyDirName(base)) return {true, std::string(kSkipDependency)};
  if (isBuildOutputDirName(base) && looksGenerated(abs)) return {true, std::string(kSkipBuildOutput)};
  // The template folder is kept when the curated wiki lies in it: with wiki "system-dev/wiki",
  // "system-dev" is on the path and is entered.
  if (contains(templateDirNames, base) && !(mode == kModeCuratedWiki && onPathTo(rel, wiki_rel_dir))) {
    return {true, std::string(kSkipTemplate)};
  }
  // One look at ".git" answers both repository questions; this runs for every directory of
  // every pass.
  struct stat git;
  // The name is resolved relative to the open parent descriptor; AT_SYMLINK_NOFOLLOW makes a
  // symbolic link named ".git" count as a non-directory.
  const int found = parentFd >= 0 ? ::fstatat(parentFd, (std::string(base) + "/.git").c_str(), &git, AT_SYMLINK_NOFOLLOW)
                                  : ::lstat(path::Join(abs, ".git").c_str(), &git);
  if (found == 0) {
    // A ".git" that is not a directory, such as the file a linked worktree has, means a second
    // checkout; a ".git" directory means a separate repository. Both are skipped even inside the
    // docs or the wiki.
    if (!S_ISDIR(git.st_mode)) return {true, std::string(kSkipWorktree)};
    return {true, std::string(kSkipNestedRepo)};
  }
  if (mode == kModeDocsOnly) {
    const bool wanted = std::any_of(doc_rel_dirs.begin(), doc_rel_dirs.end(),
                                    [&](const std::string& d) { return onPathTo(rel, d); });
    // An empty doc_rel_dirs leaves any_of false, so every directory is skipped.
    if (!wanted) return {true, std::string(kSkipOutsideDocs)};
  }
  if (mode == kModeCuratedWiki && !onPathTo(rel, wiki_rel_dir)) {
    return {true, std::string(kSkipOutsideWikiPrefix) + wiki_rel_dir};
  }
  return {false, {}};
}

bool IngestPlan::KeepsFile(std::string_view rel) const {
  if (rules && rules->Ignores(rel, false)) return false;
  const std::string_view base = rel.substr(rel.rfind('/') == std::string_view::npos ? 0 : rel.rfind('/') + 1);
  // Lock files are dropped by base name at any depth and in every mode.
  if (contains(lockFileNames, base)) return false;
  if (mode == kModeDocsOnly) {
    if (std::any_of(doc_rel_dirs.begin(), doc_rel_dirs.end(), [&](const std::string& d) { return below(rel, d); })) {
      return true;
    }
    // Outside the documentation folders only files at the root are kept.
    return rel.find('/') == std::string_view::npos;
  }
  // Only paths strictly below the wiki count, never the wiki path itself.
  if (mode == kModeCuratedWiki) return below(rel, wiki_rel_dir);
  return true;
}

bool IngestPlan::OverridesTemplateOwned(std::string_view rel) const {
  return mode == kModeCuratedWiki && below(rel, wiki_rel_dir);
}

json::OrderedJson ToJson(const IngestPlan& plan) {
  json::OrderedJson j = json::OrderedJson::object();
  j["mode"] = plan.mode;
  j["shape"] = ToJson(plan.shape);
  // Empty optional fields are left out; rules are never written.
  if (!plan.wiki_rel_dir.empty()) j["wiki_rel_dir"] = plan.wiki_rel_dir;
  if (!plan.doc_rel_dirs.empty()) j["doc_rel_dirs"] = plan.doc_rel_dirs;
  j["reason"] = plan.reason;
  if (!plan.other_wiki_dirs.empty()) j["other_wiki_dirs"] = plan.other_wiki_dirs;
  return j;
}

}  // namespace dovrel::collector
