#include "collector/cards/inventory.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/hash.h"
#include "cards/gencards_fixture.h"

namespace dovrel::collector {
namespace {

using namespace gencards_test;
using testing::FakeWorker;
using testing::Reply;

constexpr int64_t kNow = 1750000000;

const std::string kEmptyCard =
    "# 資料夾總覽：專案A\n\n"
    "## 一句話定義\n"
    "這個資料夾目前沒有可收錄的文件（本頁由掃描自動整理，隨檔案變動即時更新，不經 AI 萃取）。\n\n"
    "## 最近改了什麼\n"
    "（目前沒有檔案）\n"
    "\n"
    "## 檔案清單\n"
    "（目前沒有檔案）\n"
    "\n"
    "## 關聯\n";

Manifest SmallFolder() {
  return ManifestOf({{"README.md", 1700000000},
                     {"docs/guide.PDF", 1710000000},
                     {"docs/plan.pdf", 1710000000},
                     {"docs\\old.docx", 0},
                     {"notes/a.md", 1720000000},
                     {"Makefile", 1690000000}});
}

// The lines of one "## " section of a card, without its heading.
std::vector<std::string> Section(const std::string& text, const std::string& heading) {
  std::vector<std::string> lines;
  size_t pos = text.find("## " + heading + "\n");
  if (pos == std::string::npos) return lines;
  pos = text.find('\n', pos) + 1;
  while (pos < text.size()) {
    const size_t end = text.find('\n', pos);
    std::string line = text.substr(pos, end - pos);
    if (line.empty() || line.starts_with("## ")) break;
    lines.push_back(line);
    pos = end + 1;
  }
  return lines;
}

class Inventory : public GenCardsTest {};

TEST_F(Inventory, CardTextGolden) {
  InventoryCard card = BuildInventoryCard("/data/專案A/", SmallFolder().entries);
  EXPECT_EQ(card.page, "資料夾總覽：專案A");
  EXPECT_EQ(card.text, Fixture("inventory-small.md"));
  EXPECT_EQ(BuildInventoryCard(kRoot, {}).text, kEmptyCard);
}

TEST_F(Inventory, PageNamesDatesTopFoldersAndExtensions) {
  const std::pair<std::string, std::string> pages[] = {
      {"/data/專案A", "資料夾總覽：專案A"}, {"/data/x///", "資料夾總覽：x"},
      {"C:\\Users\\me\\筆記\\", "資料夾總覽：筆記"}, {"/", "資料夾總覽：知識資料夾"},
      {"", "資料夾總覽：知識資料夾"},          {".", "資料夾總覽：知識資料夾"},
      {"/data/.", "資料夾總覽：知識資料夾"},   {"rel", "資料夾總覽：rel"},
  };
  for (const auto& [root, want] : pages) EXPECT_EQ(inventoryPageName(root), want) << root;

  const std::pair<std::string, std::string> tops[] = {
      {"a.md", "（根目錄）"}, {"/a.md", "（根目錄）"}, {"docs/a.md", "docs"},
      {"docs\\sub\\a.md", "docs"}, {"中文/x/y.md", "中文"},
  };
  for (const auto& [rel, want] : tops) EXPECT_EQ(invTopDirOf(rel), want) << rel;

  const std::pair<std::string, std::string> exts[] = {
      {"a.PDF", ".pdf"},         {"Makefile", "（無副檔名）"}, {"v1.2/readme", "（無副檔名）"},
      {"d\\x.Tar.GZ", ".gz"},    {"a/.hidden", ".hidden"},      {"x.ÄÖ", ".äö"},
  };
  for (const auto& [rel, want] : exts) EXPECT_EQ(invExtOf(rel), want) << rel;

  EXPECT_EQ(invDateOf(0), "（日期不明）");
  EXPECT_EQ(invDateOf(-5), "（日期不明）");
  EXPECT_EQ(invDateOf(1710000000), "2024-03-09");
  EXPECT_EQ(invDateOf(INT64_MAX), "（日期不明）") << "no calendar date, and no crash";
  SetZone("<+08>-8");
  EXPECT_EQ(invDateOf(1710000000), "2024-03-10") << "the date is the local one";
}

TEST_F(Inventory, ExtensionSummaryKeepsFiveAndAddsTheRest) {
  Manifest m = ManifestOf({{"1.b", 1}, {"2.b", 1}, {"3.b", 1}, {"1.a", 1}, {"2.a", 1}, {"3.a", 1},
                           {"1.d", 1}, {"2.d", 1}, {"1.c", 1}, {"2.c", 1}, {"1.e", 1}, {"1.g", 1},
                           {"1.f", 1}});
  const std::string text = BuildInventoryCard(kRoot, m.entries).text;
  EXPECT_EQ(Section(text, "一句話定義").at(0),
            "這個資料夾目前有 13 份文件（a 3 份、b 3 份、c 2 份、d 2 份、e 1 份、其他 2 份），"
            "本頁由掃描自動整理，隨檔案變動即時更新，不經 AI 萃取。");

  Manifest two = ManifestOf({{"x.zip", 1}, {"y.csv", 1}});
  EXPECT_EQ(Section(BuildInventoryCard(kRoot, two.entries).text, "一句話定義").at(0),
            "這個資料夾目前有 2 份文件（csv 1 份、zip 1 份），"
            "本頁由掃描自動整理，隨檔案變動即時更新，不經 AI 萃取。");
}

TEST_F(Inventory, RecentListIsTheTwentyNewestWithPathTieBreak) {
  Manifest m;
  for (int i = 0; i < 25; ++i) AddFile(m, fmt::format("f{:02}.md", i), 1700000000 + i * 86400);
  AddFile(m, "a-tie.md", 1700000000 + 24 * 86400);  // same time as f24, smaller path
  AddFile(m, "zero.md", 0);
  const auto recent = Section(BuildInventoryCard(kRoot, m.entries).text, "最近改了什麼");
  ASSERT_EQ(recent.size(), 20u);
  EXPECT_EQ(recent[0], "- 2023-12-08\u3000a-tie.md");
  EXPECT_EQ(recent[1], "- 2023-12-08\u3000f24.md");
  EXPECT_EQ(recent[19], "- 2023-11-20\u3000f06.md");

  Manifest few = ManifestOf({{"zero.md", 0}, {"one.md", 1}});
  EXPECT_EQ(Section(BuildInventoryCard(kRoot, few.entries).text, "最近改了什麼"),
            (std::vector<std::string>{"- 1970-01-01\u3000one.md", "- （日期不明）\u3000zero.md"}));
}

TEST_F(Inventory, FileListSwitchesToFolderSummaryAbove200) {
  Manifest m;
  for (int i = 0; i < 200; ++i) AddFile(m, fmt::format("d/f{:03}.md", i), 1700000000);
  auto list = Section(BuildInventoryCard(kRoot, m.entries).text, "檔案清單");
  ASSERT_EQ(list.size(), 200u);
  EXPECT_EQ(list.front(), "- d/f000.md（2023-11-14）");
  EXPECT_EQ(list.back(), "- d/f199.md（2023-11-14）");

  AddFile(m, "d/f200.md", 1700000000);
  list = Section(BuildInventoryCard(kRoot, m.entries).text, "檔案清單");
  EXPECT_EQ(list, (std::vector<std::string>{"共 201 份，檔案較多，以下列各目錄的份數與最新一檔：",
                                            "- d：201 份（最新：d/f000.md，2023-11-14）"}));
}

TEST_F(Inventory, FolderSummaryShowsThirtyFoldersAndTheRest) {
  Manifest m;
  // big: 160 files, two sharing the newest time; root: 10 files; t01..t30: 1 file each,
  // t30 has 2 so it ranks right after the root and the last single-file folder drops out.
  for (int i = 0; i < 160; ++i) AddFile(m, fmt::format("big/f{:03}.md", i), 1700000000 + i % 50);
  AddFile(m, "big/a-newest.md", 1700000049);
  for (int i = 0; i < 10; ++i) AddFile(m, fmt::format("top{}.md", i), 1600000000);
  for (int i = 1; i <= 30; ++i) AddFile(m, fmt::format("t{:02}/x.md", i), 1500000000);
  AddFile(m, "t30/y.md", 1500000000);
  const std::string text = BuildInventoryCard(kRoot, m.entries).text;

  const auto list = Section(text, "檔案清單");
  ASSERT_EQ(list.size(), 32u);
  EXPECT_EQ(list[0], "共 202 份，檔案較多，以下列各目錄的份數與最新一檔：");
  EXPECT_EQ(list[1], "- big：161 份（最新：big/a-newest.md，2023-11-14）");
  EXPECT_EQ(list[2], "- （根目錄）：10 份（最新：top0.md，2020-09-13）");
  EXPECT_EQ(list[3], "- t30：2 份（最新：t30/x.md，2017-07-14）");
  EXPECT_EQ(list[4], "- t01：1 份（最新：t01/x.md，2017-07-14）");
  EXPECT_EQ(list[30], "- t27：1 份（最新：t27/x.md，2017-07-14）");
  EXPECT_EQ(list[31], "- （其餘 2 個目錄共 2 份）");

  // Ten top folders, the root among them: nine relation lines.
  const auto relations = Section(text, "關聯");
  ASSERT_EQ(relations.size(), 9u);
  EXPECT_EQ(relations[0], "- big >> part_of >> 資料夾總覽：專案A");
  EXPECT_EQ(relations[1], "- t30 >> part_of >> 資料夾總覽：專案A");
  EXPECT_EQ(relations[8], "- t07 >> part_of >> 資料夾總覽：專案A");
}

// --- posting -------------------------------------------------------------------------

struct Pass {
  FakeWorker worker;
  DirectConfig cfg = AccountFor(worker);
  CountingPacer pacing;

  std::optional<DirectResult> Run(Manifest& m, bool changed, int64_t now, bool dryRun = false) {
    return syncInventory(cfg, kRoot, m, changed, dryRun, now, pacing.pacer());
  }
  size_t Posts() const { return worker.RequestsTo(testing::kTriggerPath, "POST").size(); }
};

TEST_F(Inventory, PostsCompactBodyToTheCardWorkflow) {
  Pass p;
  Manifest m = SmallFolder();
  auto r = p.Run(m, true, kNow);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (DirectResult{"", "", "inventory", ".dovrel-rag/wiki/cards/dovrel-資料夾總覽-mylib.md",
                              "ingested", 200, ""}));
  auto reqs = p.worker.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/webhooks/named/ns-Secret-42/rag_ingest_card/trigger");
  EXPECT_EQ(reqs[0].header("X-Dovrel-API-Key"), kApiKey);
  EXPECT_EQ(reqs[0].body,
            "{\"card_content\":\"" + JsonEscaped(Fixture("inventory-small.md")) +
                "\",\"library\":\"mylib\",\"machine\":\"u@box\",\"machine_label\":\"Box 的電腦\","
                "\"page_name\":\"資料夾總覽：專案A\","
                "\"path\":\".dovrel-rag/wiki/cards/dovrel-資料夾總覽-mylib.md\"}");
  EXPECT_EQ(p.pacing.calls, 1);
  EXPECT_EQ(m.inventory_hash, hash::ContentHash(Fixture("inventory-small.md")));

  Pass custom;
  custom.cfg.card_ingest_workflow = "my_cards";
  Manifest m2 = SmallFolder();
  ASSERT_TRUE(custom.Run(m2, true, kNow));
  EXPECT_EQ(custom.worker.Requests().at(0).path, "/webhooks/named/ns-Secret-42/my_cards/trigger");

  Pass blank;
  blank.cfg.card_ingest_workflow = "  ";
  Manifest m3 = SmallFolder();
  ASSERT_TRUE(blank.Run(m3, true, kNow));
  EXPECT_EQ(blank.worker.Requests().at(0).path,
            "/webhooks/named/ns-Secret-42/rag_ingest_card/trigger");
}

TEST_F(Inventory, WhenACardIsDue) {
  const std::string smallHash = hash::ContentHash(Fixture("inventory-small.md"));
  struct Case {
    const char* name;
    bool hasEntries;
    std::string accepted;  // inventory_hash before the pass
    bool changed;
    bool wantPost;
  };
  const Case cases[] = {
      {"no entries, never accepted", false, "", true, false},
      {"no entries, accepted before: the empty card goes", false, "sha256:old", true, true},
      {"never accepted: goes without a change", true, "", false, true},
      {"accepted, text differs, no change", true, "sha256:old", false, false},
      {"accepted, text differs, change", true, "sha256:old", true, true},
      {"accepted and unchanged text", true, smallHash, true, false},
  };
  for (const auto& c : cases) {
    Pass p;
    Manifest m = c.hasEntries ? SmallFolder() : Manifest{};
    m.inventory_hash = c.accepted;
    auto r = p.Run(m, c.changed, kNow);
    EXPECT_EQ(r.has_value(), c.wantPost) << c.name;
    EXPECT_EQ(p.Posts(), c.wantPost ? 1u : 0u) << c.name;
    EXPECT_EQ(p.pacing.calls, c.wantPost ? 1 : 0) << c.name;
    if (c.wantPost && !c.hasEntries) {
      EXPECT_EQ(p.worker.Requests().at(0).json()["card_content"], kEmptyCard) << c.name;
    }
  }
}

TEST_F(Inventory, RefusedTextWaitsTenMinutesButANewTextGoesAtOnce) {
  Pass p;
  Manifest m = SmallFolder();
  m.inventory_hash = "sha256:accepted-earlier";
  const std::string h = hash::ContentHash(Fixture("inventory-small.md"));

  p.worker.Enqueue("POST", testing::kTriggerPath, Reply{500, "boom", "text/plain", {}, {}});
  auto failed = p.Run(m, true, kNow);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, "failed");
  EXPECT_EQ(failed->http_status, 500);
  EXPECT_EQ(failed->error, "資料夾總覽上傳失敗（不影響檔案同步）：HTTP 500：boom");
  EXPECT_EQ(m.inventory_hash, "sha256:accepted-earlier");
  EXPECT_EQ(m.inventory_fail_hash, h);
  EXPECT_EQ(m.inventory_next_retry, kNow + 600);

  EXPECT_FALSE(p.Run(m, true, kNow + 300)) << "same text inside the hold";
  EXPECT_FALSE(p.Run(m, true, kNow + 599)) << "same text inside the hold";
  EXPECT_FALSE(p.Run(m, false, kNow + 660)) << "no event: nothing even after the hold";
  EXPECT_EQ(p.Posts(), 1u);

  auto retried = p.Run(m, true, kNow + 600);
  ASSERT_TRUE(retried);
  EXPECT_EQ(retried->status, "ingested");
  EXPECT_EQ(m.inventory_hash, h);
  EXPECT_EQ(m.inventory_fail_hash, "");
  EXPECT_EQ(m.inventory_next_retry, 0);
  EXPECT_EQ(p.Posts(), 2u);

  // A different text is not held back by an earlier refusal.
  Pass q;
  Manifest n = SmallFolder();
  n.inventory_hash = "sha256:accepted-earlier";
  q.worker.Enqueue("POST", testing::kTriggerPath, Reply{502, "", "text/plain", {}, {}});
  ASSERT_EQ(q.Run(n, true, kNow)->status, "failed");
  AddFile(n, "docs/new.md", 1740000000);
  auto fresh = q.Run(n, true, kNow + 60);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->status, "ingested");
  EXPECT_EQ(q.Posts(), 2u);
}

TEST_F(Inventory, NeverAcceptedFolderRetriesAfterTheHoldWithoutEvents) {
  Pass p;
  Manifest m = SmallFolder();
  p.worker.Enqueue("POST", testing::kTriggerPath, Reply{503, "later", "text/plain", {}, {}});
  ASSERT_EQ(p.Run(m, false, kNow)->status, "failed");
  EXPECT_FALSE(p.Run(m, false, kNow + 599));
  ASSERT_TRUE(p.Run(m, false, kNow + 601));
  EXPECT_EQ(p.Posts(), 2u);
}

TEST_F(Inventory, QuotaAndTransportFailuresAndNoSecretInTheError) {
  struct Case {
    const char* name;
    Reply reply;
    std::string want;
  };
  const Case cases[] = {
      {"quota", Reply{429, "error 4006: daily free allocation used", "text/plain", {}, {}},
       "雲端今天的額度用完了，資料夾總覽會稍後自動補送（不影響檔案同步）"},
      {"echo of the secrets",
       Reply{403, std::string("bad namespace ") + kNamespace + " key " + kApiKey, "text/plain", {}, {}},
       "資料夾總覽上傳失敗（不影響檔案同步）：HTTP 403：bad namespace *** key ***"},
  };
  for (const auto& c : cases) {
    Pass p;
    p.worker.Enqueue("POST", testing::kTriggerPath, c.reply);
    Manifest m = SmallFolder();
    auto r = p.Run(m, true, kNow);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, "failed") << c.name;
    EXPECT_EQ(r->error, c.want) << c.name;
    EXPECT_EQ(m.inventory_next_retry, kNow + 600) << c.name;
  }

  FakeWorker unused;
  DirectConfig dead = AccountFor(unused);
  dead.cypher_url = "http://127.0.0.1:1";
  Manifest m = SmallFolder();
  auto r = syncInventory(dead, kRoot, m, true, false, kNow, Pacer{std::chrono::milliseconds(0)});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, "failed");
  EXPECT_EQ(r->http_status, 0);
  EXPECT_TRUE(r->error.starts_with("資料夾總覽上傳失敗（不影響檔案同步）：")) << r->error;
  EXPECT_EQ(r->error.find(kNamespace), std::string::npos) << r->error;
}

TEST_F(Inventory, DryRunPlansWithoutPostingOrChangingTheManifest) {
  Pass p;
  Manifest m = SmallFolder();
  m.inventory_hash = "sha256:old";
  m.inventory_fail_hash = "sha256:other";
  m.inventory_next_retry = kNow + 100;
  auto r = p.Run(m, true, kNow, /*dryRun=*/true);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (DirectResult{"", "", "inventory", ".dovrel-rag/wiki/cards/dovrel-資料夾總覽-mylib.md",
                              "planned", 0, ""}));
  EXPECT_EQ(m.inventory_hash, "sha256:old");
  EXPECT_EQ(m.inventory_fail_hash, "sha256:other");
  EXPECT_EQ(m.inventory_next_retry, kNow + 100);
  EXPECT_EQ(p.Posts(), 0u);
  EXPECT_EQ(p.pacing.calls, 0);
}

}  // namespace
}  // namespace dovrel::collector
