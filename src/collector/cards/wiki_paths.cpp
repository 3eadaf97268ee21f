/*
 * Turns a document's path relative to the root into the node it is filed under and the paths of
 * its cards, and checks node labels and card paths read from the manifest before anything is
 * written or deleted. docNodeAndPath picks the node: the document's own folder, or the root node
 * with the whole relative path when a vault lies below that node's `.wiki` or the folder name
 * holds a control character. checkWikiNode and checkWikiCardPath gate stored values, and docIDOf
 * derives an entry's id from its label and path.
 */
#include "collector/cards/wiki_paths.h"

#include <fmt/format.h>

#include "base/hash.h"
#include "base/path.h"
#include "base/utf8.h"
#include "collector/sync/vault.h"

namespace dovrel::collector {

namespace {

constexpr std::string_view kCardExt = ".md";

}  // namespace

bool hasPathControl(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // Decodes whole code points and advances i, so multibyte text such as "根" passes while C1
    // controls, which span two bytes in UTF-8, are still caught.
    const char32_t c = utf8::Decode(s, i);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

std::string nodeOf(std::string_view rel) {
  const std::string d = path::Dir(rel);
  // A bare file name such as "a.md" has "." as its folder and belongs to the root node, returned
  // as "".
  if (d == "." || d == "/") return {};
  return d;
}

std::string nodeLabel(std::string_view node) {
  return node.empty() ? std::string(kRootNodeLabel) : std::string(node);
}

std::string labelNode(std::string_view label) {
  return label == kRootNodeLabel ? std::string() : std::string(label);
}

DocPlace docNodeAndPath(const std::string& root, std::string_view rel) {
  const std::string node = nodeOf(rel);
  if (node.empty()) return {"", std::string(rel)};
  // A folder whose name holds a tab or a line feed can name no card path: its documents are
  // filed at the root node, like those below a vault.
  if (hasPathControl(node)) {
    std::string plain(node);
    for (char& c : plain) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '_';
    }
    if (checkWikiNode(plain)) return {"", std::string(rel)};
  }
  // A would-be card path in the node's `.wiki`: a non-empty vault type means a vault lies between
  // the root and it.
  const std::string probe = path::Join(wikiDirFor(root, node), "probe.md");
  if (!VaultDirUnder(root, probe).type.empty()) return {"", std::string(rel)};
  return {node, path::Base(rel)};
}

std::string docIDOf(std::string_view label, std::string_view path) {
  std::string key(label);
  key += '/';
  key += path;
  // Eight raw bytes give 16 hex digits; a root document "a.md" hashes the key "(根)/a.md".
  return hash::ToHex(hash::Sha256Raw(key).substr(0, 8));
}

std::string wikiDirFor(const std::string& root, std::string_view node) {
  return path::Join(root, node, kWikiDirName);
}

std::string wikiRelDirFor(std::string_view node) { return path::Join(node, kWikiDirName); }

std::string wikiCardPath(std::string_view node, std::string_view name) {
  std::string file(name);
  file += kCardExt;
  return wikiRelDirFor(node) + "/" + file;
}

Status checkWikiNode(std::string_view node) {
  auto refuse = [&] {
    return Fail(fmt::format("wiki 節點 {} 不是看守資料夾裡的一般資料夾路徑", utf8::Quote(node)));
  };
  if (node.empty()) return {};
  if (hasPathControl(node) || path::IsAbs(node)) return refuse();
  // Walks the elements one by one: "a//b" fails on its empty element, "a/.x" and ".." on a leading
  // dot, and "a/" on the empty rest after the final slash.
  for (std::string_view rest = node; !rest.empty();) {
    const size_t slash = rest.find('/');
    const std::string_view elem = rest.substr(0, slash);
    if (elem.empty() || elem.front() == '.') return refuse();
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
    if (rest.empty()) return refuse();
  }
  return {};
}

Status checkWikiCardPath(std::string_view label, std::string_view card) {
  const std::string node = labelNode(label);
  if (auto st = checkWikiNode(node); !st) return st;
  const std::string base = path::Base(card);
  // The folder must be exactly <node>/.wiki, so a card in a subfolder of `.wiki` or in another
  // node's folder fails, as does any path that cleaning would change.
  if (hasPathControl(card) || path::IsAbs(card) || path::Clean(card) != card ||
      path::Dir(card) != wikiRelDirFor(node) || base.front() == '.' ||
      !base.ends_with(kCardExt)) {
    return Fail(fmt::format("wiki 清單裡的卡片路徑 {} 不在 {} 節點自己的 .wiki 資料夾裡",
                            utf8::Quote(card), utf8::Quote(label)));
  }
  return {};
}

}  // namespace dovrel::collector
