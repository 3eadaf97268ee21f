// Ignore rules: the subset of the .gitignore format the collector honours, so that what a
// user excluded from their repository is neither scanned nor read. Files are read from the
// folders at depths 0 to 3 only; each line becomes a pair of regular expressions. Lines
// that do not compile are dropped without a word: a hostile file costs linear time and
// never fills our standard error.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace dovrel::collector {

// Folders of other people's packages, caches and tool output, skipped wherever they are.
inline constexpr std::array<std::string_view, 20> dependencyDirNames = {
    "node_modules", "bower_components", "site-packages", "venv",          "virtualenv",
    "__pycache__",  "Pods",             "Carthage",      ".next",         ".nuxt",
    ".vercel",      ".output",          ".turbo",        ".parcel-cache", ".pytest_cache",
    ".gradle",      "templatefs",       "template-fs",   "__fixtures__",  "__snapshots__",
};
bool isDependencyDirName(std::string_view name);

// One compiled line.
struct ignorePattern {
  bool negate = false;   // the line began with "!"
  bool dirOnly = false;  // the line ended with "/"
  std::shared_ptr<const re2::RE2> re;       // the path itself
  std::shared_ptr<const re2::RE2> reUnder;  // any path below a match
  std::string raw;                          // the trimmed line

  // path is relative to the set's folder.
  bool matches(std::string_view path, bool isDir) const;
  // The same answer from the two expressions alone.
  bool matchesRegexp(std::string_view path, bool isDir) const;

  // Most lines are a plain name, "*" and a plain suffix, or an anchored plain path. Those
  // are answered by comparing path elements, which is what keeps checking every path of a
  // 100,000-file folder each pass cheap; the answer is the expressions' answer for any
  // valid UTF-8 path without a line feed, and other paths go to the expressions.
  enum class Shortcut { None, Name, Suffix, Exact };
  Shortcut shortcut = Shortcut::None;
  std::string literal;
  // For a path known to be valid UTF-8 without a line feed.
  bool matchesPlain(std::string_view path, bool isDir) const;
};

// The patterns of one .gitignore, in file order.
struct ignoreSet {
  std::string dir;  // relative to the watched folder; "" for the root
  std::vector<ignorePattern> pats;
};

// Every set of one watched folder: the root's first, then depth first in name order.
struct IgnoreRules {
  std::vector<ignoreSet> sets;

  // The last matching pattern wins, so a deeper file overrides a shallower one; a set
  // never applies to its own folder.
  bool Ignores(std::string_view rel, bool isDir) const;
};

// Reads the .gitignore files of the folder's top four levels (hidden and dependency
// folders are not visited). Never fails; no sets when nothing was found.
std::shared_ptr<const IgnoreRules> LoadIgnoreRules(const std::string& root);

// The compiled patterns of one .gitignore; none when it cannot be opened. A line longer
// than 64 KiB ends the reading.
std::vector<ignorePattern> parseIgnoreFile(const std::string& file);

// One trimmed line → its pattern, or nullopt when the line yields none.
std::optional<ignorePattern> compileIgnorePattern(std::string_view line);

// The body of a regular expression for a glob ("**/", "**", "*", "?", "[...]").
std::string globToRegexp(std::string_view glob);

// The memory budget of one compiled pattern; a pattern that needs more yields none.
inline constexpr int64_t kIgnoreRegexpMaxMem = 1 << 20;

// The longest line parseIgnoreFile accepts.
inline constexpr size_t kMaxIgnoreLine = 64 * 1024;

}  // namespace dovrel::collector
