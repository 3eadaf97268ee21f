/*
 * Tests folder cards. BuildFolderCards turns a manifest's entries under a root into one card per
 * folder, with page name, parent page, relative folder, content and a posting path built from the
 * library name and pathSlug. syncFolderCards posts cards whose content hash differs from the
 * stored one to the trigger webhook, pausing through the pacer before each post. It stores each
 * accepted card's hash and queues takedowns for stored folders no longer in the tree. A pass is
 * capped at 200 posts and stops at the first refusal. Pass gives each scenario its own fake
 * worker, fixture account and counting pacer.
 */
#include "collector/cards/foldercards.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/hash.h"
#include "cards/gencards_fixture.h"

namespace dovrel::collector {
namespace {

using namespace gencards_test;
using testing::FakeWorker;
using testing::Reply;

// Collects each card's relative folder, so card order can be compared as one vector.
std::vector<std::string> Rels(const std::vector<FolderCard>& cards) {
  std::vector<std::string> out;
  for (const auto& c : cards) out.push_back(c.Rel);
  return out;
}

// For text ending in a line feed, "a\n\nb\n" gives {"a", "", "b"}: empty lines in between are
// kept, and no empty piece follows the final newline.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t end = text.find('\n', pos);
    out.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

// Includes a backslash-separated path and a root-level file: the backslash path still yields
// docs/2024 Q1/x, and top.md yields no folder card.
Manifest MixedTree() {
  return ManifestOf({{"docs/b.md", 1710000000},
                     {"docs/A.txt", 0},
                     {"docs/2024 Q1/報告.docx", 1700000000},
                     {"docs\\2024 Q1\\x\\y.md", 1720000000},
                     {"docs/zz/n.md", 1690000000},
                     {"top.md", 1}});
}

// n top-level folders f000, f001, … each holding one file.
Manifest ManyFolders(int n) {
  Manifest m;
  // Zero-padded names keep string order equal to numeric order, which the cap tests rely on when
  // they expect f200 onward to be the ones left out.
  for (int i = 0; i < n; ++i) AddFile(m, fmt::format("f{:03}/a.md", i), 1700000000);
  return m;
}

class FolderCards : public GenCardsTest {};

TEST_F(FolderCards, CardsOfAMixedTreeGolden) {
  const Manifest m = MixedTree();
  // Folders come out sorted, each ancestor before its children, and dirsFromEntries yields the
  // same list.
  const auto cards = BuildFolderCards(kRoot, m.entries, "mylib");
  const std::vector<std::string> want = {"docs", "docs/2024 Q1", "docs/2024 Q1/x", "docs/zz"};
  ASSERT_EQ(Rels(cards), want);
  EXPECT_EQ(dirsFromEntries(m.entries), want);

  EXPECT_EQ(cards[0].Content, Fixture("folder-docs.md"));
  EXPECT_EQ(cards[0].Page, "資料夾：專案A/docs");
  EXPECT_EQ(cards[0].Parent, "資料夾總覽：專案A");
  // The posting path joins the library name with pathSlug of the folder: lower case, spaces and
  // separators as underscores, and a hyphen plus eight hex digits.
  EXPECT_EQ(cards[0].Path, ".dovrel-rag/wiki/cards/dovrel-資料夾-mylib-docs-46b42b42.md");

  EXPECT_EQ(cards[1].Content, Fixture("folder-docs-2024q1.md"));
  EXPECT_EQ(cards[1].Parent, "資料夾：專案A/docs");
  EXPECT_EQ(cards[1].Path, ".dovrel-rag/wiki/cards/dovrel-資料夾-mylib-docs_2024_q1-11d18eff.md");
  EXPECT_EQ(cards[2].Parent, "資料夾：專案A/docs/2024 Q1");
}

// A single deep file makes a card for each ancestor folder, and only the deepest lists the file,
// its mtime 1700000000 shown as the UTC date 2023-11-14. Each card's relation points to its parent
// folder, and the top card's points to the overview page.
TEST_F(FolderCards, OneFileThreeFoldersDeep) {
  const Manifest m = ManifestOf({{"a/b/c/x.md", 1700000000}});
  const auto cards = BuildFolderCards(kRoot, m.entries, "mylib");
  ASSERT_EQ(Rels(cards), (std::vector<std::string>{"a", "a/b", "a/b/c"}));
  EXPECT_EQ(cards[0].Content,
            "# 資料夾：專案A/a\n\n"
            "## 一句話定義\n"
            "這是「專案A」底下的資料夾 `a`：本層直接放了 0 份文件，連同子資料夾共 1 份。"
            "本頁由掃描自動整理，隨檔案變動即時更新，不經 AI 萃取。\n\n"
            "## 子資料夾\n"
            "- b（1 份）\n"
            "\n"
            "## 本層檔案\n"
            "（本層沒有直接放文件，內容都在子資料夾裡）\n"
            "\n"
            "## 關聯\n"
            "- 資料夾：專案A/a >> part_of >> 資料夾總覽：專案A\n");
  EXPECT_EQ(Lines(cards[1].Content).back(), "- 資料夾：專案A/a/b >> part_of >> 資料夾：專案A/a");
  EXPECT_EQ(cards[2].Content,
            "# 資料夾：專案A/a/b/c\n\n"
            "## 一句話定義\n"
            "這是「專案A」底下的資料夾 `a/b/c`：本層直接放了 1 份文件，連同子資料夾共 1 份。"
            "本頁由掃描自動整理，隨檔案變動即時更新，不經 AI 萃取。\n\n"
            "## 子資料夾\n"
            "（沒有子資料夾）\n"
            "\n"
            "## 本層檔案\n"
            "- x.md（2023-11-14）\n"
            "\n"
            "## 關聯\n"
            "- 資料夾：專案A/a/b/c >> part_of >> 資料夾：專案A/a/b\n");
  EXPECT_EQ(cards[2].Path, ".dovrel-rag/wiki/cards/dovrel-資料夾-mylib-a_b_c-d76a7b72.md");
}

// ASCII is lower-cased, slashes and spaces become underscores, leading and trailing underscores
// and slashes are trimmed, and hyphens stay. Non-ASCII is dropped, and a slug with nothing left
// becomes d_ plus the hash. Every other slug ends in a hyphen and eight hex digits.
TEST_F(FolderCards, PathSlugs) {
  const std::pair<std::string, std::string> cases[] = {
      {"2024 Q1/報告", "2024_q1-8ae7c47d"}, {"報告", "d_64442e2b"},
      {"docs/2024 Q1", "docs_2024_q1-11d18eff"}, {"A_/B", "a__b-ddebc04e"},
      {"Foo-Bar", "foo-bar-e32b2ca1"},       {"__x__", "x-a917b03b"},
      {"/lead", "lead-075dbc0d"},            {"a", "a-ca978112"},
  };
  for (const auto& [rel, want] : cases) EXPECT_EQ(pathSlug(rel), want) << rel;
}

// The root may have a trailing separator, be a Windows path or be the bare /: the page name uses
// the root's last component, or 知識資料夾 when there is none.
TEST_F(FolderCards, PageNamesAndTheBareBase) {
  EXPECT_EQ(folderCardPageName(kRoot, ""), "資料夾總覽：專案A");
  EXPECT_EQ(folderCardPageName("C:\\x\\Notes\\", "a/b"), "資料夾：Notes/a/b");
  EXPECT_EQ(folderCardPageName("/", "a"), "資料夾：知識資料夾/a");
  // The description names the folder as it is, without the stand-in name.
  const Manifest m = ManifestOf({{"a/x.md", 1}});
  const auto cards = BuildFolderCards("/", m.entries, "lib");
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(Lines(cards[0].Content).at(3),
            "這是「」底下的資料夾 `a`：本層直接放了 1 份文件，連同子資料夾共 1 份。"
            "本頁由掃描自動整理，隨檔案變動即時更新，不經 AI 萃取。");
  EXPECT_EQ(Lines(cards[0].Content).back(), "- 資料夾：知識資料夾/a >> part_of >> 資料夾總覽：知識資料夾");
}

// 51 child folders and 101 direct files exceed list caps of 50 and 100, so the extras are summed
// up in one line each. The counts in the definition line still include everything: 101 direct, 152
// with subfolders.
TEST_F(FolderCards, ChildAndFileListsAreCapped) {
  Manifest m;
  for (int i = 0; i < 51; ++i) AddFile(m, fmt::format("p/c{:02}/x.md", i), 1700000000);
  for (int i = 0; i < 101; ++i) AddFile(m, fmt::format("p/f{:03}.md", i), 1700000000);
  const auto cards = BuildFolderCards(kRoot, m.entries, "lib");
  ASSERT_EQ(cards.at(0).Rel, "p");
  const auto lines = Lines(cards[0].Content);
  // Index of the first line equal to the given text; headings are found this way so the list
  // checks are offsets from them.
  auto at = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) - lines.begin();
  };
  EXPECT_EQ(lines.at(3),
            "這是「專案A」底下的資料夾 `p`：本層直接放了 101 份文件，連同子資料夾共 152 份。"
            "本頁由掃描自動整理，隨檔案變動即時更新，不經 AI 萃取。");
  const auto children = at("## 子資料夾");
  EXPECT_EQ(lines.at(children + 1), "- c00（1 份）");
  EXPECT_EQ(lines.at(children + 50), "- c49（1 份）");
  EXPECT_EQ(lines.at(children + 51), "- （其餘 1 個子資料夾未列出）");
  EXPECT_EQ(lines.at(children + 52), "");
  const auto files = at("## 本層檔案");
  EXPECT_EQ(lines.at(files + 1), "- f000.md（2023-11-14）");
  EXPECT_EQ(lines.at(files + 100), "- f099.md（2023-11-14）");
  EXPECT_EQ(lines.at(files + 101), "- （其餘 1 份未列出）");
  EXPECT_EQ(lines.at(files + 102), "");
}

// --- posting -------------------------------------------------------------------------

struct Pass {
  // Each Pass owns a fresh fake worker, account and pacer, so the posts and pauses counted belong
  // to one scenario only.
  FakeWorker worker;
  DirectConfig cfg = AccountFor(worker);
  CountingPacer pacing;

  // One sync of kRoot with the fixture account; changed says an event prompted the pass, and
  // dryRun plans without posting.
  std::vector<DirectResult> Run(Manifest& m, bool changed, bool dryRun = false) {
    return syncFolderCards(cfg, kRoot, m, changed, dryRun, pacing.pacer());
  }
  std::vector<testing::RecordedRequest> Posts() const {
    return worker.RequestsTo(testing::kTriggerPath, "POST");
  }
};

std::vector<std::string> Statuses(const std::vector<DirectResult>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r.status);
  return out;
}

// Three folders give three posts and three pacer pauses. Each body is compact JSON with keys in
// sorted order, the card text escaped, and the machine identity from the fixture.
TEST_F(FolderCards, PostsEachCardWithItsBody) {
  Pass p;
  Manifest m = ManifestOf({{"a/b/c/x.md", 1700000000}});
  const auto results = p.Run(m, true);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0], (DirectResult{"", "", "folder", ".dovrel-rag/wiki/cards/dovrel-資料夾-mylib-a-ca978112.md",
                                      "ingested", 200, ""}));
  const auto posts = p.Posts();
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(p.pacing.calls, 3);
  const auto cards = BuildFolderCards(kRoot, m.entries, "mylib");
  EXPECT_EQ(posts[1].path, "/webhooks/named/ns-Secret-42/rag_ingest_card/trigger");
  EXPECT_EQ(posts[1].body,
            "{\"card_content\":\"" + JsonEscaped(cards[1].Content) +
                "\",\"library\":\"mylib\",\"machine\":\"u@box\",\"machine_label\":\"Box 的電腦\","
                "\"page_name\":\"資料夾：專案A/a/b\","
                "\"path\":\".dovrel-rag/wiki/cards/dovrel-資料夾-mylib-a_b-c14cddc0.md\"}");
  // A card's hash is stored under its folder once it is accepted; with identical content the next
  // run sends nothing.
  EXPECT_EQ(m.folder_card_hashes,
            (std::map<std::string, std::string>{{"a", hash::ContentHash(cards[0].Content)},
                                                {"a/b", hash::ContentHash(cards[1].Content)},
                                                {"a/b/c", hash::ContentHash(cards[2].Content)}}));

  // Nothing changed: nothing is sent again, even with an event.
  EXPECT_TRUE(p.Run(m, true).empty());
  EXPECT_EQ(p.Posts().size(), 3u);
}

TEST_F(FolderCards, OnlyTopLevelFilesGiveNoCardsAndQueueTheGoneOnesTakedown) {
  Pass p;
  Manifest m = ManifestOf({{"a.md", 1}, {"b.md", 2}});
  // A stored hash for a folder missing from the tree queues a takedown, keyed by posting path,
  // with its page name.
  m.folder_card_hashes = {{"gone", "sha256:x"}};
  EXPECT_TRUE(p.Run(m, true).empty());
  EXPECT_EQ(m.pending_takedowns,
            (std::map<std::string, std::string>{
                {".dovrel-rag/wiki/cards/dovrel-資料夾-mylib-gone-283bb9de.md", "資料夾：專案A/gone"}}));
  EXPECT_EQ(m.folder_card_hashes, (std::map<std::string, std::string>{{"gone", "sha256:x"}}))
      << "the hash goes only once the takedown is accepted";
  EXPECT_TRUE(p.Posts().empty());
}

// folderOfCardPage maps back only page names of this root's folders; another root or the overview
// page gives an empty folder. isFolderCardPostPath matches the posting path's shape, not any file
// that merely has the word in its name.
TEST_F(FolderCards, FolderOfACardPage) {
  EXPECT_EQ(folderOfCardPage(kRoot, "資料夾：專案A/docs/2024 Q1"), "docs/2024 Q1");
  EXPECT_EQ(folderOfCardPage(kRoot, "資料夾：別的/docs"), "");
  EXPECT_EQ(folderOfCardPage(kRoot, "資料夾總覽：專案A"), "");
  EXPECT_TRUE(isFolderCardPostPath(".dovrel-rag/wiki/cards/dovrel-資料夾-mylib-docs-1a2b3c4d.md"));
  EXPECT_FALSE(isFolderCardPostPath("docs/資料夾-x.md"));
}

// With 250 folders and no stored hashes, a pass without an event still builds and posts, but only
// 200. A trailing skipped result gives how many were left and names the first three.
TEST_F(FolderCards, CapOfTwoHundredSpreadsAFirstSyncOverPasses) {
  Pass p;
  Manifest m = ManyFolders(250);
  auto first = p.Run(m, false);  // no hash stored yet: built without an event
  ASSERT_EQ(first.size(), 201u);
  EXPECT_EQ(first[199].status, "ingested");
  EXPECT_EQ(first[199].path, ".dovrel-rag/wiki/cards/dovrel-資料夾-mylib-" + pathSlug("f199") + ".md");
  EXPECT_EQ(first[200], (DirectResult{"", "", "folder", "", "skipped", 0,
                                      "資料夾超過單輪上限 200 個，這輪少送 50 個"
                                      "（例：f200、f201、f202）——下一輪會接著送"}));
  EXPECT_EQ(p.Posts().size(), 200u);
  EXPECT_EQ(p.pacing.calls, 200);
  EXPECT_EQ(m.folder_card_hashes.size(), 200u);

  EXPECT_TRUE(p.Run(m, false).empty()) << "hashes stored and no event: nothing is built";
  EXPECT_EQ(p.Posts().size(), 200u);

  // An event triggers the next pass, which sends only the 50 cards still without a stored hash.
  auto second = p.Run(m, true);
  ASSERT_EQ(second.size(), 50u);
  EXPECT_EQ(second.front().path, ".dovrel-rag/wiki/cards/dovrel-資料夾-mylib-" + pathSlug("f200") + ".md");
  EXPECT_EQ(second.back().status, "ingested");
  EXPECT_EQ(m.folder_card_hashes.size(), 250u);
  EXPECT_EQ(p.Posts().size(), 250u);
}

// The worker accepts two posts and refuses the third. No further post is made, and only the two
// accepted folders get hashes. The error is the trimmed body, a fixed retry-later message for the
// quota reply, or the fixture key and namespace masked as ***.
TEST_F(FolderCards, FirstFailureStopsThePosting) {
  struct Case {
    const char* name;
    Reply refusal;
    std::string wantError;
  };
  const Case cases[] = {
      {"plain", Reply{500, " boom \n", "text/plain", {}, {}},
       "資料夾索引上傳失敗（不影響檔案同步）：HTTP 500：boom"},
      {"quota", Reply{429, "Error 4006: you used up 10,000 neurons", "text/plain", {}, {}},
       "雲端今天的額度用完了，資料夾索引會稍後自動補送（不影響檔案同步）"},
      {"echoed secrets", Reply{401, std::string(kApiKey) + "@" + kNamespace, "text/plain", {}, {}},
       "資料夾索引上傳失敗（不影響檔案同步）：HTTP 401：***@***"},
  };
  for (const auto& c : cases) {
    Pass p;
    // An empty Reply is taken as acceptance for the first two posts.
    p.worker.Enqueue("POST", testing::kTriggerPath, Reply{});
    p.worker.Enqueue("POST", testing::kTriggerPath, Reply{});
    p.worker.Enqueue("POST", testing::kTriggerPath, c.refusal);
    Manifest m = ManyFolders(5);
    const auto results = p.Run(m, true);
    EXPECT_EQ(Statuses(results), (std::vector<std::string>{"ingested", "ingested", "failed"})) << c.name;
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[2].http_status, c.refusal.status) << c.name;
    EXPECT_EQ(results[2].error, c.wantError) << c.name;
    EXPECT_EQ(p.Posts().size(), 3u) << c.name;
    EXPECT_EQ(m.folder_card_hashes.size(), 2u) << c.name;
    EXPECT_TRUE(m.folder_card_hashes.contains("f001")) << c.name;
    EXPECT_FALSE(m.folder_card_hashes.contains("f002")) << c.name;
  }
}

// Even when the very first post fails, the overflow result is still appended after it, and no hash
// is stored.
TEST_F(FolderCards, FailureBeforeTheCapStillReportsTheOverflow) {
  Pass p;
  p.worker.Enqueue("POST", testing::kTriggerPath, Reply{503, "", "text/plain", {}, {}});
  Manifest m = ManyFolders(201);
  const auto results = p.Run(m, true);
  EXPECT_EQ(Statuses(results), (std::vector<std::string>{"failed", "skipped"}));
  EXPECT_EQ(results.back().error,
            "資料夾超過單輪上限 200 個，這輪少送 1 個（例：f200）——下一輪會接著送");
  EXPECT_TRUE(m.folder_card_hashes.empty());
}

// A dry run gives at most 200 planned results without an HTTP status, plus the overflow line, and
// makes no post, no pause and no hash change.
TEST_F(FolderCards, DryRunPlansUpToTheCapAndChangesNoHash) {
  Pass p;
  Manifest m = ManyFolders(202);
  const auto results = p.Run(m, true, /*dryRun=*/true);
  ASSERT_EQ(results.size(), 201u);
  for (size_t i = 0; i < 200; ++i) {
    EXPECT_EQ(results[i].status, "planned");
    EXPECT_EQ(results[i].http_status, 0);
  }
  EXPECT_EQ(results[200].error,
            "資料夾超過單輪上限 200 個，這輪少送 2 個（例：f200、f201）——下一輪會接著送");
  EXPECT_TRUE(m.folder_card_hashes.empty());
  EXPECT_TRUE(p.Posts().empty());
  EXPECT_EQ(p.pacing.calls, 0);
}

// A vanished folder is queued for takedown but keeps its hash. Renaming a file changes only its
// own folder's card, and an mtime change within the same UTC day changes nothing. A new library
// name moves paths but not texts.
TEST_F(FolderCards, WhatChangesACardAndWhatDoesNot) {
  Pass p;
  Manifest m = ManifestOf({{"a/b/x.md", 1700000000}, {"a/k.md", 1700000000}, {"c/y.md", 1}});
  m.folder_card_hashes = {{"vanished", "sha256:old"}};
  // Three folders result: a, a/b and c.
  ASSERT_EQ(p.Run(m, true).size(), 3u);
  const std::map<std::string, std::string> queued = {
      {".dovrel-rag/wiki/cards/dovrel-資料夾-mylib-vanished-81ebed61.md", "資料夾：專案A/vanished"}};
  EXPECT_EQ(m.pending_takedowns, queued) << "a folder no longer there has its card taken down";
  EXPECT_EQ(m.folder_card_hashes["vanished"], "sha256:old");
  const auto accepted = m.folder_card_hashes;

  // Renaming the only file of a/b changes a/b's card alone: a still counts the same.
  m.entries.erase("a/b/x.md");
  AddFile(m, "a/b/z.md", 1700000000);
  auto renamed = p.Run(m, true);
  ASSERT_EQ(renamed.size(), 1u);
  EXPECT_EQ(renamed[0].path, ".dovrel-rag/wiki/cards/dovrel-資料夾-mylib-a_b-c14cddc0.md");
  EXPECT_NE(m.folder_card_hashes["a/b"], accepted.at("a/b"));
  EXPECT_EQ(m.folder_card_hashes["a"], accepted.at("a"));

  // Same calendar day, another second: no change. Another day: the card is sent.
  m.entries["a/k.md"].mtime = 1700000000 + 60;
  EXPECT_TRUE(p.Run(m, true).empty());
  m.entries["a/k.md"].mtime = 1700000000 + 86400;
  EXPECT_EQ(p.Run(m, true).size(), 1u);

  // Another library name moves the posting paths but not the texts.
  p.cfg.libraries[kRoot] = "renamed-lib";
  // Hashes are keyed by folder and taken from content, so the new library name sends nothing;
  // posts stay at five: three, then a/b, then a.
  EXPECT_TRUE(p.Run(m, true).empty());
  EXPECT_EQ(p.Posts().size(), 5u);
  EXPECT_EQ(m.pending_takedowns, queued) << "a page already queued is not queued again";
}

}  // namespace
}  // namespace dovrel::collector
