// Where the wiki tree's files live. Each watched folder (the root) files a document under a
// node: the document's folder relative to the root ("" for the root itself, written "(根)" in
// the wiki manifest). The cards and the index of node N live in N/.wiki.
//
// Node labels and card paths come from a stored file a person can edit, so none is trusted as
// a path: each is checked before anything is written or deleted, and what fails the check is
// left alone and reported as a warning.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace dovrel::collector {

inline constexpr std::string_view kWikiDirName = ".wiki";
inline constexpr std::string_view kRootNodeLabel = "(根)";

// Refused manifest paths, each with why; the caller reports them.
using WikiWarnings = std::vector<std::string>;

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

// Whether s holds NUL, a C0 or C1 control or DEL: none of them belongs in a path we write or
// delete.
bool hasPathControl(std::string_view s);
// A node is a relative, clean folder path whose elements are real names (no "", ".", "..",
// nothing beginning with "."), without NUL or control characters.
Status checkWikiNode(std::string_view node);
// A card path of the entry with that node label: a ".md" file directly inside that node's
// `.wiki` folder, clean and relative, without NUL or control characters.
Status checkWikiCardPath(std::string_view label, std::string_view card);

}  // namespace dovrel::collector
