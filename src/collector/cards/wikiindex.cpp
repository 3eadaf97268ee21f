#include "collector/cards/wikiindex.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "base/path.h"

namespace dovrel::collector {

namespace {

constexpr std::string_view kHeader = "# 00-INDEX\n\n";
constexpr std::string_view kChildrenHeading = "## 子節點\n";
constexpr std::string_view kDocsHeading = "## 文件\n";
constexpr std::string_view kNoDocs = "（本層沒有文件；見子節點。）\n";
constexpr std::string_view kFooter =
    "\n## 說明\n"
    "本索引由 Dovrel RAG 自動維護（機械產生，改了會被覆寫）。\n"
    "「空」表示該檔沒有可萃取的概念（例如純紀錄），不是被漏掉。\n"
    "每張文件卡是那份原稿的 hub；概念卡從文件卡點進去。\n";
constexpr std::string_view kIndexNotWritten = "{} 的 wiki 索引寫不進去（不擋其他資料夾）：{}";

// What one node's index shows: its own documents and, per child folder, the documents at
// any depth below it.
struct NodeShare {
  std::vector<const wikiDoc*> docs;  // in the manifest's order until sorted
  std::map<std::string, int> children;
};

// Adds d to the share of every node whose index counts it: its own node lists it (a label
// that names no node, the empty one, is listed nowhere), and each folder above its node
// counts it under the child on the way down. `share` gives the share of a node (root "").
template <typename Share>
void addDoc(const wikiDoc& d, Share&& share) {
  if (!d.node.empty()) share(labelNode(d.node)).docs.push_back(&d);
  for (std::string n = labelNode(d.node); !n.empty();) {
    std::string parent = nodeOf(n);
    const size_t cut = parent.empty() ? 0 : parent.size() + 1;
    ++share(parent).children[n.substr(cut)];
    n = std::move(parent);
  }
}

std::string renderShare(NodeShare& s) {
  std::stable_sort(s.docs.begin(), s.docs.end(),
                   [](const wikiDoc* a, const wikiDoc* b) { return a->path < b->path; });
  std::string out(kHeader);
  if (!s.children.empty()) {
    out += kChildrenHeading;
    for (const auto& [name, docs] : s.children) {
      out += fmt::format("- 📁 `{}/` — 內含 {} 篇文件\n", name, docs);
    }
    out += "\n";
  }
  out += kDocsHeading;
  if (s.docs.empty()) out += kNoDocs;
  for (const wikiDoc* d : s.docs) {
    if (d->status == kWikiNoConcept) {
      out += fmt::format("- `{}` — 空：{}\n", d->path, d->reason);
      continue;
    }
    std::string tags;
    for (const std::string& t : d->tags) {
      if (!tags.empty()) tags += ' ';
      tags += '#';
      tags += t;
    }
    out += fmt::format("- [[{}]] — {}（原稿 `{}`）\n", d->card, d->gloss, d->path);
    out += fmt::format("  {}　建 {}　更 {}\n", tags, d->created, d->updated);
  }
  out += kFooter;
  return out;
}

// The share of one node alone, found by one look at every entry.
NodeShare shareOf(std::string_view node, const wikiManifest& m) {
  const std::string self = labelNode(node);
  NodeShare mine, elsewhere;
  for (const wikiDoc& d : m.docs) {
    addDoc(d, [&](const std::string& n) -> NodeShare& { return n == self ? mine : elsewhere; });
    elsewhere = {};
  }
  return mine;
}

// Whether the node's index already holds exactly this text. Reading it back costs far less
// than writing it, and an index rewritten with the same bytes still counts as a change for
// every backup, sync tool and editor watching the folder.
bool indexHolds(const std::string& root, const std::string& self, std::string_view text) {
  auto have = readWikiCard(root, path::Join(wikiRelDirFor(self), kWikiIndexFile));
  return have && *have == text;
}

}  // namespace

std::vector<WikiChild> childNodesOf(std::string_view node, const wikiManifest& m) {
  std::vector<WikiChild> out;
  for (auto& [name, docs] : shareOf(node, m).children) out.push_back({name, docs});
  return out;
}

std::string renderNodeIndex(std::string_view node, const wikiManifest& m) {
  NodeShare s = shareOf(node, m);
  return renderShare(s);
}

Status writeNodeIndex(const std::string& root, std::string_view node, const wikiManifest& m) {
  const std::string dir = wikiDirFor(root, labelNode(node));
  return writeWikiFile(root, path::Join(dir, kWikiIndexFile), renderNodeIndex(node, m));
}

Status regenerateWikiIndexes(const std::string& root, const wikiManifest& m, WikiWarnings* warnings,
                             std::vector<StagedWikiFile>* staged) {
  // One sweep over the entries gives every node its share. Indexes are written at paths
  // named by the manifest, so only entries whose label is a plain folder path take part;
  // the others stay in the manifest untouched.
  std::map<std::string, NodeShare> shares{{"", {}}};
  // A hand-edited or hostile manifest may hold a million of them: the first few are named,
  // the rest counted, so that a build's report stays readable and small.
  constexpr size_t kNamedRefusals = 10;
  size_t refused = 0;
  for (const wikiDoc& d : m.docs) {
    if (auto st = checkWikiNode(labelNode(d.node)); !st) {
      if (warnings != nullptr && ++refused <= kNamedRefusals) {
        warnings->push_back(st.error().text() + "，這筆 wiki 紀錄不列入索引");
      }
      continue;
    }
    addDoc(d, [&](const std::string& n) -> NodeShare& { return shares[n]; });
  }
  if (warnings != nullptr && refused > kNamedRefusals) {
    warnings->push_back(fmt::format("另有 {} 筆 wiki 紀錄的節點也不是看守資料夾裡的一般資料夾路徑，一樣不列入索引",
                                    refused - kNamedRefusals));
  }
  for (auto& [n, share] : shares) {
    // A folder named like the root's label stands for the root, as everywhere else: its
    // index is the root's, written once.
    if (labelNode(n) != n) continue;
    const std::string text = renderShare(share);
    if (indexHolds(root, n, text)) continue;
    const std::string at = path::Join(wikiDirFor(root, n), kWikiIndexFile);
    Status st;
    if (staged == nullptr) {
      st = writeWikiFile(root, at, text);
    } else if (auto s = stageWikiFile(root, at, text, /*replace=*/true)) {
      staged->push_back(std::move(*s));
    } else {
      st = Fail(s.error());
    }
    if (st) continue;
    if (n.empty()) return st;
    // The folder is gone (renamed or deleted since): there is nothing to index there.
    if (st.error().is(ErrorKind::NotExist)) continue;
    if (warnings != nullptr) warnings->push_back(fmt::format(kIndexNotWritten, n, st.error().text()));
  }
  return {};
}

}  // namespace dovrel::collector
