// The ingest plan: which part of a watched folder holds the user's knowledge. A folder of
// notes is read whole; a software project is not (its code, packages and build output
// would flood the knowledge base), so only its documentation or its curated wiki is read.
// The plan carries a one-sentence reason for the user, answers the scan's two questions
// (skip this directory? read this file?) and holds the folder's .gitignore rules.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "collector/sync/foldershape.h"
#include "collector/sync/ignorerules.h"

namespace dovrel::collector {

// "all", "docs-only" or "curated-wiki".
using IngestMode = std::string;
inline constexpr std::string_view kModeAll = "all";
inline constexpr std::string_view kModeDocsOnly = "docs-only";
inline constexpr std::string_view kModeCuratedWiki = "curated-wiki";

// Lock files, never read.
inline constexpr std::array<std::string_view, 9> lockFileNames = {
    "pnpm-lock.yaml", "package-lock.json", "yarn.lock",    "go.sum",              "Cargo.lock",
    "composer.lock",  "Gemfile.lock",      "poetry.lock",  "pnpm-workspace.yaml",
};
// Folders laid down by the development template.
inline constexpr std::array<std::string_view, 1> templateDirNames = {"system-dev"};
// In order of preference.
inline constexpr std::array<std::string_view, 3> curatedWikiCandidates = {"system-dev/wiki", "docs/wiki", "wiki"};
inline constexpr std::array<std::string_view, 3> docDirCandidates = {"docs", "doc", "documentation"};

// Why a directory is skipped, as the user reads it.
inline constexpr std::string_view kSkipIgnored = "你的 .gitignore 說不要收這裡";
inline constexpr std::string_view kSkipDependency = "這是工具產生的（別人的套件、快取或建置產物），不是你寫的東西";
inline constexpr std::string_view kSkipBuildOutput = "這是建置工具產生的目錄（旁邊就是產生它的專案檔）";
inline constexpr std::string_view kSkipTemplate = "這是開發範本鋪出來的目錄，不是你的知識";
inline constexpr std::string_view kSkipWorktree = "這是同一個專案的第二份簽出（git worktree），內容與主資料夾重複";
inline constexpr std::string_view kSkipNestedRepo = "這是另一個獨立的專案，要收請把它自己加進看守清單";
inline constexpr std::string_view kSkipOutsideDocs = "這是一個開發專案，這次只讀文件區，不讀程式碼";
inline constexpr std::string_view kSkipOutsideWikiPrefix = "這次只讀你整理好的 ";

// Why the plan reads what it reads.
inline constexpr std::string_view kPlanReasonAll =
    "這是一般資料夾或筆記庫（裡面沒有成套的程式碼），裡面的文件我全部都會讀（別人的套件與建置產物除外）。";

struct IngestPlan {
  IngestMode mode;
  FolderShape shape;
  std::string wiki_rel_dir;                  // curated-wiki only
  std::vector<std::string> doc_rel_dirs;     // docs-only only, in table order
  std::string reason;
  std::vector<std::string> other_wiki_dirs;  // software projects only, sorted
  std::shared_ptr<const IgnoreRules> rules;  // not serialised; absent rules ignore nothing

  // Whether the directory (relative path rel, full path abs; never the root) is skipped,
  // and the reason; the first applying rule decides. A walk that has the folder listing
  // the directory open passes it as parentFd: the directory is then looked into from there
  // by its name instead of by its full path.
  std::pair<bool, std::string> SkipsDirWhy(std::string_view rel, const std::string& abs, int parentFd = -1) const;
  bool SkipsDir(std::string_view rel, const std::string& abs) const { return SkipsDirWhy(rel, abs).first; }
  // Whether the file at rel may be read.
  bool KeepsFile(std::string_view rel) const;
  // A template-owned path inside the curated wiki is the user's wiki, so it is read.
  bool OverridesTemplateOwned(std::string_view rel) const;
};

// Inspects the folder, picks the mode and loads its ignore rules. Never fails.
IngestPlan PlanIngest(const std::string& root);

// The first curated wiki candidate that is a folder holding Markdown; "" when none.
std::string findCuratedWiki(const std::string& root);
// Any non-hidden file with the extension ".md" (any case) below the folder, hidden
// folders not entered.
bool dirHasMarkdown(const std::string& dir);
// The documentation candidates that are folders under root, in table order.
std::vector<std::string> existingDocDirs(const std::string& root);
// Folders named "wiki" with Markdown that are not curated candidates, sorted.
std::vector<std::string> otherWikiDirs(const std::string& root);

// Keys in the record's order; empty optional fields are left out.
json::OrderedJson ToJson(const IngestPlan& plan);

}  // namespace dovrel::collector
