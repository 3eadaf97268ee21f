/*
 * Walks a folder once, up to a cap on entries, and counts the project files, source files and
 * documents it finds into a FolderShape. IsSoftwareProject judges those counts, Evidence turns
 * them into a sentence for the user, and ToJson reports them. The walk never enters hidden folders
 * or dependency folders, and it skips a build-output folder only when a project file sits in that
 * folder's parent.
 */
#include "collector/sync/foldershape.h"

#include <sys/stat.h>

#include <algorithm>

#include "base/fs.h"
#include "base/path.h"
#include "base/utf8.h"
#include "collector/sync/ignorerules.h"

namespace dovrel::collector {

namespace {
template <size_t N>
bool contains(const std::array<std::string_view, N>& table, std::string_view s) {
  return std::find(table.begin(), table.end(), s) != table.end();
}
}  // namespace

bool isCodeFileExt(std::string_view e) { return contains(codeFileExts, e); }
bool isSupportedDocExt(std::string_view e) { return contains(supportedDocExts, e); }
bool isProjectManifestFile(std::string_view name) { return contains(projectManifestFiles, name); }
bool isBuildOutputDirName(std::string_view name) { return contains(buildOutputDirNames, name); }

std::string lowerExt(std::string_view name) { return utf8::AsciiLower(path::Ext(name)); }

// The check looks in the parent of dir, the folder that holds it, and stat follows links. For
// "proj/dist", a "proj/package.json" marks dist as generated.
bool looksGenerated(const std::string& dir) {
  const std::string parent = path::Dir(dir);
  struct stat st;
  for (std::string_view name : projectManifestFiles) {
    if (::stat(path::Join(parent, name).c_str(), &st) == 0) return true;
  }
  return false;
}

// With one project file and 20 source files, up to 80 documents still counts as a project; 81
// documents does not.
bool FolderShape::IsSoftwareProject() const {
  return manifest_count >= 1 && code_files >= 20 && doc_files <= 4 * code_files;
}

// For n = 1234567 the digits are "1234567" (size 7), so commas go before index 1 and index 4,
// giving "1,234,567".
std::string groupThousands(int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

std::string FolderShape::Evidence() const {
  if (!IsSoftwareProject()) return {};
  std::string out = "我看到 ";
  for (size_t i = 0; i < manifest_files.size(); ++i) {
    if (i != 0) out += "、";
    out += manifest_files[i];
  }
  // manifest_files holds at most three names, so a larger manifest_count picks the wording that
  // says there are more than the ones listed.
  out += manifest_count > static_cast<int64_t>(manifest_files.size()) ? " 等專案檔" : " 這類專案檔";
  out += "，還有 " + groupThousands(code_files) + " 個原始碼檔";
  return out;
}

FolderShape InspectFolder(const std::string& root, size_t cap) {
  FolderShape shape;
  size_t seen = 0;
  auto visit = [&](const fs::WalkEntry& e) {
    // The cap is checked before counting, and the root "." takes one slot too, so at most cap
    // entries are seen before the walk stops and is marked truncated.
    if (seen == cap) {
      shape.truncated = true;
      return fs::WalkAction::Stop;
    }
    ++seen;
    if (e.rel == ".") return fs::WalkAction::Continue;
    // When rel has no "/", rfind returns npos and npos + 1 wraps to 0, so the name is the whole of
    // rel.
    const std::string_view name = std::string_view(e.rel).substr(e.rel.rfind('/') + 1);
    if (e.type == fs::FileType::Directory) {
      if (name.starts_with('.') || isDependencyDirName(name) ||
          (isBuildOutputDirName(name) && looksGenerated(e.path))) {
        return fs::WalkAction::SkipDir;
      }
      return fs::WalkAction::Continue;
    }
    if (name.starts_with('.')) return fs::WalkAction::Continue;
    // A project file is counted only as a project file, so names such as requirements.txt or
    // CMakeLists.txt never add to the document or source counts.
    if (isProjectManifestFile(name)) {
      ++shape.manifest_count;
      if (shape.manifest_files.size() < 3) shape.manifest_files.push_back(e.rel);
      return fs::WalkAction::Continue;
    }
    const std::string ext = lowerExt(name);
    if (isCodeFileExt(ext)) {
      ++shape.code_files;
    } else if (isSupportedDocExt(ext)) {
      ++shape.doc_files;
    }
    return fs::WalkAction::Continue;
  };
  // Unreadable folders only make the counts smaller.
  (void)fs::Walk(root, visit, [](const fs::WalkEntry&, const Error&) { return fs::WalkAction::SkipDir; });
  return shape;
}

// manifest_files is left out when empty and truncated when false, while the three counts are
// always written.
json::OrderedJson ToJson(const FolderShape& shape) {
  json::OrderedJson j = json::OrderedJson::object();
  if (!shape.manifest_files.empty()) j["manifest_files"] = shape.manifest_files;
  j["manifest_count"] = shape.manifest_count;
  j["code_files"] = shape.code_files;
  j["doc_files"] = shape.doc_files;
  if (shape.truncated) j["truncated"] = true;
  return j;
}

}  // namespace dovrel::collector
