// Folder shape: the evidence by which the ingest plan tells a software project from a
// folder of notes and documents — how many project files, source files and document files
// a bounded walk of the folder finds.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace dovrel::collector {

// Source-file extensions (compared lower-cased).
inline constexpr std::array<std::string_view, 44> codeFileExts = {
    ".go",  ".rs",   ".java", ".kt",  ".kts",    ".swift", ".m",   ".mm",     ".c",   ".h",    ".cc",
    ".cpp", ".hpp",  ".cs",   ".ts",  ".tsx",    ".js",    ".jsx", ".mjs",    ".cjs", ".vue",  ".svelte",
    ".py",  ".rb",   ".php",  ".pl",  ".lua",    ".ex",    ".exs", ".erl",    ".hs",  ".clj",  ".scala",
    ".dart", ".groovy", ".sh", ".bash", ".zsh", ".ps1",   ".bat", ".sql",    ".proto", ".tf", ".wat",
};

// The document extensions the collector tracks (compared lower-cased): the shape counts
// documents by them and the scan tracks exactly these files.
inline constexpr std::array<std::string_view, 13> supportedDocExts = {
    ".md",  ".markdown", ".txt",     ".docx", ".pptx", ".pdf", ".csv",
    ".xlsx", ".feature", ".yaml", ".yml",  ".org",  ".rst",
};

// Project files, in the order the evidence lists them when found.
inline constexpr std::array<std::string_view, 14> projectManifestFiles = {
    "package.json", "go.mod",   "Cargo.toml",     "pyproject.toml",   "requirements.txt",
    "pom.xml",      "build.gradle", "build.gradle.kts", "Gemfile",     "composer.json",
    "CMakeLists.txt", "Makefile", "pnpm-workspace.yaml", "tsconfig.json",
};

// Folders skipped only when a project file sits beside them (see looksGenerated).
inline constexpr std::array<std::string_view, 11> buildOutputDirNames = {
    "dist", "build", "out", "target", "bin", "obj", "coverage", "vendor", "skeleton", "testdata", "fixtures",
};

bool isCodeFileExt(std::string_view lowerExt);
bool isSupportedDocExt(std::string_view lowerExt);
bool isProjectManifestFile(std::string_view name);
bool isBuildOutputDirName(std::string_view name);

// The lower-cased extension of a file name ("" when none).
std::string lowerExt(std::string_view name);

// InspectFolder stops after this many walk entries.
inline constexpr size_t kInspectEntryCap = 60000;

struct FolderShape {
  std::vector<std::string> manifest_files;  // the first 3 project files, in walk order
  int64_t manifest_count = 0;
  int64_t code_files = 0;
  int64_t doc_files = 0;
  bool truncated = false;  // the walk hit its cap

  // A project file, at least 20 source files, and no more than four documents per source
  // file.
  bool IsSoftwareProject() const;
  // "我看到 … 這類專案檔，還有 N 個原始碼檔"; empty for a folder that is no software project.
  std::string Evidence() const;
};

// Counts project, source and document files in lexical walk order, never entering hidden,
// dependency or generated build folders; at most `cap` entries are counted.
FolderShape InspectFolder(const std::string& root, size_t cap = kInspectEntryCap);

// The folder's parent holds an entry (links followed) named like a project file.
bool looksGenerated(const std::string& dir);

// Keys in the record's order; empty lists and a false `truncated` are left out.
json::OrderedJson ToJson(const FolderShape& shape);

// A count in decimal with "," between groups of three digits.
std::string groupThousands(int64_t n);

}  // namespace dovrel::collector
