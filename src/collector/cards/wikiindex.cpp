#include "collector/cards/wikiindex.h"

#include <algorithm>
#include <map>
#include <set>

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

}  // namespace

std::vector<WikiChild> childNodesOf(std::string_view node, const wikiManifest& m) {
  const std::string self = labelNode(node);
  const std::string prefix = self.empty() ? std::string() : self + "/";
  std::map<std::string, int> counts;
  for (const wikiDoc& d : m.docs) {
    const std::string n = labelNode(d.node);
    if (n == self || !n.starts_with(prefix)) continue;
    const std::string_view rest = std::string_view(n).substr(prefix.size());
    if (rest.empty()) continue;
    ++counts[std::string(rest.substr(0, rest.find('/')))];
  }
  std::vector<WikiChild> out;
  for (auto& [name, docs] : counts) out.push_back({name, docs});
  return out;
}

std::string renderNodeIndex(std::string_view node, const wikiManifest& m) {
  const std::string label = nodeLabel(labelNode(node));
  std::vector<const wikiDoc*> docs;
  for (const wikiDoc& d : m.docs) {
    if (d.node == label) docs.push_back(&d);
  }
  std::stable_sort(docs.begin(), docs.end(),
                   [](const wikiDoc* a, const wikiDoc* b) { return a->path < b->path; });
  const std::vector<WikiChild> children = childNodesOf(node, m);

  std::string out(kHeader);
  if (!children.empty()) {
    out += kChildrenHeading;
    for (const WikiChild& c : children) {
      out += fmt::format("- 📁 `{}/` — 內含 {} 篇文件\n", c.name, c.docs);
    }
    out += "\n";
  }
  out += kDocsHeading;
  if (docs.empty()) out += kNoDocs;
  for (const wikiDoc* d : docs) {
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

Status writeNodeIndex(const std::string& root, std::string_view node, const wikiManifest& m) {
  const std::string dir = wikiDirFor(root, labelNode(node));
  return writeWikiFile(root, path::Join(dir, kWikiIndexFile), renderNodeIndex(node, m));
}

Status regenerateWikiIndexes(const std::string& root, const wikiManifest& m, WikiWarnings* warnings,
                             std::vector<StagedWikiFile>* staged) {
  // Indexes are written at paths named by the manifest, so only entries whose label is a
  // plain folder path take part; the others stay in the manifest untouched.
  wikiManifest usable;
  usable.version = m.version;
  for (const wikiDoc& d : m.docs) {
    if (auto st = checkWikiNode(labelNode(d.node)); !st) {
      if (warnings != nullptr) {
        warnings->push_back(st.error().text() + "，這筆 wiki 紀錄不列入索引");
      }
      continue;
    }
    usable.docs.push_back(d);
  }
  std::set<std::string> nodes{""};
  for (const wikiDoc& d : usable.docs) {
    for (std::string n = labelNode(d.node); !n.empty(); n = nodeOf(n)) nodes.insert(n);
  }
  for (const std::string& n : nodes) {
    Status st;
    if (staged == nullptr) {
      st = writeNodeIndex(root, n, usable);
    } else if (auto s = stageWikiFile(root, path::Join(wikiDirFor(root, n), kWikiIndexFile), renderNodeIndex(n, usable),
                                      /*replace=*/true)) {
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
