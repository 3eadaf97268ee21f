// Tidying of old cards and template leftovers: what is found where, what moves, what is
// only listed, the reports people and programs read, the command as a whole process, and
// the promises that matter most: nothing replaced (not even in a race), nothing moved
// through a symbolic link, nothing deleted.
#include "collector/cards/tidy.h"

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "collector/cards/lint.h"
#include "support/process.h"
#include "sync/folder_tree.h"

namespace dovrel::collector {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::MakeTree;
using testing::ScopedEnv;
using testing::TempDir;

constexpr const char* kDestNote = "目的地已經有同名檔案了，我不覆蓋——請自己看一眼哪一份要留";
constexpr const char* kReportOnlyNote =
    "這不是 vault，可能是你自己的開發 repo（template 本來就該在）——我不動它，要清請自己確認";

constexpr const char* kUserFileNote =
    "這不是我們寫的卡（沒有 daemon 單卡的格式），應該是你自己放的——我不改名、不搬、也不刪";

// A single card titled t, laid out as our writer lays it out: what an earlier release left
// in a cards folder.
std::string Card(const std::string& t) {
  return "# " + t + "\n\n## 一句話定義\n" + t + " 是一個測試用的概念。\n\n## 要點\n- 第一點\n- 第二點\n- 第三點\n\n"
         "## 關鍵實體\n- **甲**（概念）— 說明\n\n## 關聯\n- 甲 >> 屬於 >> 乙\n";
}

// How a file shows in the tables below: a card of ours by its title, anything else as it is.
std::string Shown(const std::string& text) {
  if (carriesSingleCardLayout(text)) return text.substr(2, text.find('\n') - 2);
  return text;
}

// MakeTree, where a file in a cards folder is a card of ours titled by its content, unless
// that content begins with "!": then it is written as it is, without the "!" (a user's file).
void MakeCards(const std::string& root, const std::vector<std::string>& entries) {
  std::vector<std::string> tree;
  for (const std::string& e : entries) {
    const size_t eq = e.find('=');
    const bool inCards = e.find("/wiki/cards/") != std::string::npos && e.find("->") == std::string::npos &&
                         !e.ends_with('/');
    if (!inCards) {
      tree.push_back(e);
    } else if (eq == std::string::npos) {
      tree.push_back(e + "=" + Card("x"));
    } else if (e.compare(eq + 1, 1, "!") == 0) {
      tree.push_back(e.substr(0, eq + 1) + e.substr(eq + 2));
    } else {
      tree.push_back(e.substr(0, eq + 1) + Card(e.substr(eq + 1)));
    }
  }
  MakeTree(root, tree);
}

std::string ReadShown(const std::string& path) { return Shown(testing::ReadFile(path)); }

// Every file and link below root: rel → content (Shown), or "->target" for a link.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  namespace sfs = std::filesystem;
  std::map<std::string, std::string> out;
  for (const auto& e : sfs::recursive_directory_iterator(root)) {
    const std::string rel = sfs::relative(e.path(), root).string();
    if (e.is_symlink()) {
      out[rel] = "->" + sfs::read_symlink(e.path()).string();
    } else if (e.is_regular_file()) {
      out[rel] = ReadShown(e.path().string());
    }
  }
  return out;
}

// One item as a line, so a failing table shows the whole difference at once.
std::string Line(const TidyItem& i) {
  return i.rel + " | " + i.to + " | " + i.kind + " | " + i.action + " | " + i.note;
}
std::vector<std::string> Lines(const std::vector<TidyItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(Line(i));
  return out;
}

std::string Golden(const std::string& name, const std::string& root) {
  std::string text = testing::ReadFile(std::string(DOVREL_SOURCE_DIR) + "/tests/fixtures/tidy/" + name);
  for (size_t at; (at = text.find("@ROOT@")) != std::string::npos;) text.replace(at, 6, root);
  return text;
}

// A plain folder (no vault, no repository): cards are renamed where they are; template
// files are the user's business.
const std::vector<std::string> kPlainTree = {
    "f/system-dev/wiki/cards/topic.md=topic",
    "f/system-dev/wiki/cards/dovrel-done.md=done",
    "f/system-dev/wiki/cards/.DS_Store=!finder",
    "f/system-dev/wiki/cards/my-own-card.md=!# 我自己寫的卡\n重要筆記\n",
    "f/.dovrel-rag/wiki/cards/dovrel-old.md=old",
    "f/CLAUDE.md=instructions",
    "f/system-dev/docs/README.md=docs",
    "f/scripts/mine.sh=mine",
    "f/notes/CLAUDE.md=not the template's place",
    "f/.claude/settings.json={}",
    "f/readme.md=readme",
};

// A notes vault root: cards move into the hidden workspace, template files into the
// legacy-template folder.
const std::vector<std::string> kVaultTree = {
    "v/logseq/",
    "v/pages/today.md=my page",
    "v/system-dev/wiki/cards/topic.md=topic",
    "v/system-dev/wiki/cards/topic.md.bak-1712000000=topic backup",
    "v/system-dev/wiki/cards/note.bak-=no digits",
    "v/system-dev/wiki/cards/my-note.md=!# 我的筆記\n重要筆記\n",
    "v/system-dev/wiki/cards/sub/deep.md=deep",
    "v/system-dev/wiki/cards/clash.md=old clash",
    "v/.dovrel-rag/wiki/cards/dovrel-clash.md=new clash",
    "v/.dovrel-rag/wiki/cards/dovrel-fine.md=fine",
    "v/.dovrel-rag/wiki/cards/old.md=old",
    "v/CLAUDE.md=instructions",
    "v/system-dev/docs/README.md=docs",
};

struct PreviewCase {
  const char* name;
  std::vector<std::string> tree;
  std::string folder;  // relative to the temp folder, which is HOME
  VaultType vaultType;
  std::string vaultRoot;  // relative; "" for none
  std::vector<std::string> items;
};

TEST(Tidy, PreviewFindsWhatEachKindOfFolderNeeds) {
  const PreviewCase cases[] = {
      {"plain folder",
       kPlainTree,
       "f",
       "",
       "",
       {
           ".dovrel-rag/wiki/cards/dovrel-old.md | system-dev/wiki/cards/dovrel-old.md | card | would-move | ",
           std::string("CLAUDE.md |  | template-leftover | report-only | ") + kReportOnlyNote,
           std::string("scripts/mine.sh |  | template-leftover | report-only | ") + kReportOnlyNote,
           std::string("system-dev/docs/README.md |  | template-leftover | report-only | ") + kReportOnlyNote,
           std::string("system-dev/wiki/cards/.DS_Store |  | user-file | report-only | ") + kUserFileNote,
           std::string("system-dev/wiki/cards/my-own-card.md |  | user-file | report-only | ") + kUserFileNote,
           "system-dev/wiki/cards/topic.md | system-dev/wiki/cards/dovrel-topic.md | card | would-rename | ",
       }},
      {"logseq vault root",
       kVaultTree,
       "v",
       "logseq",
       "v",
       {
           ".dovrel-rag/wiki/cards/old.md | .dovrel-rag/wiki/cards/dovrel-old.md | card | would-rename | ",
           "CLAUDE.md | .dovrel-rag/legacy-template/CLAUDE.md | template-leftover | would-move | ",
           "system-dev/docs/README.md | .dovrel-rag/legacy-template/system-dev/docs/README.md | "
           "template-leftover | would-move | ",
           std::string("system-dev/wiki/cards/clash.md | .dovrel-rag/wiki/cards/dovrel-clash.md | card | skipped | ") +
               kDestNote,
           std::string("system-dev/wiki/cards/my-note.md |  | user-file | report-only | ") + kUserFileNote,
           std::string("system-dev/wiki/cards/note.bak- |  | user-file | report-only | ") + kUserFileNote,
           "system-dev/wiki/cards/sub/deep.md | .dovrel-rag/wiki/cards/dovrel-deep.md | card | would-move | ",
           "system-dev/wiki/cards/topic.md | .dovrel-rag/wiki/cards/dovrel-topic.md | card | would-move | ",
           "system-dev/wiki/cards/topic.md.bak-1712000000 | .dovrel-rag/wiki/cards/dovrel-topic.md.bak-1712000000 | "
           "card-backup | would-move | ",
       }},
      {"folder below an obsidian vault",
       {"v/.obsidian/", "v/notes/CLAUDE.md", "v/notes/system-dev/wiki/cards/a.md"},
       "v/notes",
       "obsidian",
       "v",
       {
           std::string("CLAUDE.md |  | template-leftover | report-only | ") + kReportOnlyNote,
           "system-dev/wiki/cards/a.md | .dovrel-rag/wiki/cards/dovrel-a.md | card | would-move | ",
       }},
      {"repository",
       {"r/.git/", "r/CLAUDE.md", "r/system-dev/wiki/cards/a.md", "r/system-dev/wiki/cards/dovrel-b.md"},
       "r",
       "",
       "",
       {
           std::string("CLAUDE.md |  | template-leftover | report-only | ") + kReportOnlyNote,
           "system-dev/wiki/cards/a.md | .dovrel-rag/wiki/cards/dovrel-a.md | card | would-move | ",
           "system-dev/wiki/cards/dovrel-b.md | .dovrel-rag/wiki/cards/dovrel-b.md | card | would-move | ",
       }},
      {"links are neither searched nor moved",
       {"outside/wiki/cards/evil.md", "outside/CLAUDE.md", "l/system-dev->../outside",
        "l/scripts->../outside", "l/CLAUDE.md->../outside/CLAUDE.md",
        "l/.dovrel-rag/wiki/cards/link.md->../../../../outside/CLAUDE.md"},
       "l",
       "",
       "",
       {}},
      {"clean folder", {"c/notes/a.md", "c/system-dev/wiki/cards/dovrel-a.md"}, "c", "", "", {}},
  };
  for (const auto& c : cases) {
    TempDir d;
    ScopedEnv home("HOME", d.path());
    MakeCards(d.path(), c.tree);
    const auto before = Snapshot(d.path());
    auto report = Tidy(d / c.folder, false);
    ASSERT_TRUE(report) << c.name << ": " << report.error().text();
    EXPECT_EQ(report->root, d / c.folder) << c.name;
    EXPECT_EQ(report->vaultType, c.vaultType) << c.name;
    EXPECT_EQ(report->vaultRoot, c.vaultRoot.empty() ? std::string() : d / c.vaultRoot) << c.name;
    EXPECT_FALSE(report->applied) << c.name;
    EXPECT_EQ(Lines(report->items), c.items) << c.name;
    EXPECT_EQ(Snapshot(d.path()), before) << c.name << ": a preview changed the disk";
  }
}

TEST(Tidy, ApplyMovesEverythingOnceAndLosesNothing) {
  TempDir d;
  ScopedEnv home("HOME", d.path());
  MakeCards(d.path(), kVaultTree);
  const auto before = Snapshot(d.path());

  auto report = Tidy(d / "v", true);
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_TRUE(report->applied);
  const std::map<std::string, int> counts = {{"moved", 5}, {"renamed", 1}, {"report-only", 2}, {"skipped", 1}};
  EXPECT_EQ(report->Counts(), counts);

  const auto after = Snapshot(d.path());
  const std::map<std::string, std::string> expected = {
      {"v/pages/today.md", "my page"},
      {"v/system-dev/wiki/cards/clash.md", "old clash"},
      {"v/system-dev/wiki/cards/my-note.md", "# 我的筆記\n重要筆記\n"},
      {"v/system-dev/wiki/cards/note.bak-", "no digits"},
      {"v/.dovrel-rag/wiki/cards/dovrel-clash.md", "new clash"},
      {"v/.dovrel-rag/wiki/cards/dovrel-fine.md", "fine"},
      {"v/.dovrel-rag/wiki/cards/dovrel-old.md", "old"},
      {"v/.dovrel-rag/wiki/cards/dovrel-topic.md", "topic"},
      {"v/.dovrel-rag/wiki/cards/dovrel-topic.md.bak-1712000000", "topic backup"},
      {"v/.dovrel-rag/wiki/cards/dovrel-deep.md", "deep"},
      {"v/.dovrel-rag/legacy-template/CLAUDE.md", "instructions"},
      {"v/.dovrel-rag/legacy-template/system-dev/docs/README.md", "docs"},
  };
  EXPECT_EQ(after, expected);
  EXPECT_EQ(after.size(), before.size());

  // A second run finds only what was held back, and the user's files again.
  auto again = Tidy(d / "v", true);
  ASSERT_TRUE(again);
  EXPECT_EQ(Lines(again->items),
            (std::vector<std::string>{
                std::string("system-dev/wiki/cards/clash.md | .dovrel-rag/wiki/cards/dovrel-clash.md | card | skipped | ") +
                    kDestNote,
                std::string("system-dev/wiki/cards/my-note.md |  | user-file | report-only | ") + kUserFileNote,
                std::string("system-dev/wiki/cards/note.bak- |  | user-file | report-only | ") + kUserFileNote}));
  EXPECT_EQ(Snapshot(d.path()), after);
}

TEST(Tidy, ApplyInPlainFolderRenamesInPlaceAndLeavesTemplateFiles) {
  TempDir d;
  ScopedEnv home("HOME", d.path());
  MakeCards(d.path(), kPlainTree);
  auto report = Tidy(d / "f", true);
  ASSERT_TRUE(report);
  const std::map<std::string, int> counts = {{"moved", 1}, {"renamed", 1}, {"report-only", 5}};
  EXPECT_EQ(report->Counts(), counts);
  const auto after = Snapshot(d / "f");
  EXPECT_EQ(after.at("system-dev/wiki/cards/dovrel-topic.md"), "topic");
  EXPECT_EQ(after.at("system-dev/wiki/cards/.DS_Store"), "finder");
  EXPECT_EQ(after.at("system-dev/wiki/cards/my-own-card.md"), "# 我自己寫的卡\n重要筆記\n");
  EXPECT_EQ(after.at("system-dev/wiki/cards/dovrel-old.md"), "old");
  EXPECT_EQ(after.at("CLAUDE.md"), "instructions");
  EXPECT_EQ(after.at("scripts/mine.sh"), "mine");
  EXPECT_EQ(after.at("system-dev/docs/README.md"), "docs");
  EXPECT_EQ(after.size(), kPlainTree.size());
}

// Passes every effect to the real disk; `beforeMove` runs right before each rename, with
// the absolute paths of both ends.
class RacingDisk : public TidyDisk {
 public:
  std::function<void(const std::string& from, const std::string& to)> beforeMove;
  bool Exists(const std::string& root, const std::string& rel) override {
    return RealTidyDisk().Exists(root, rel);
  }
  Status MakeFolder(const std::string& root, const std::string& relDir) override {
    return RealTidyDisk().MakeFolder(root, relDir);
  }
  Status Move(const std::string& root, const std::string& from, const std::string& to) override {
    if (beforeMove) beforeMove(root + "/" + from, root + "/" + to);
    return RealTidyDisk().Move(root, from, to);
  }
};

TEST(Tidy, FileAppearingAtTheDestinationMeanwhileIsNeverReplaced) {
  TempDir d;
  ScopedEnv home("HOME", d.path());
  MakeCards(d.path(), {"v/logseq/", "v/system-dev/wiki/cards/topic.md=ours", "v/CLAUDE.md=ours too"});
  RacingDisk disk;
  disk.beforeMove = [](const std::string&, const std::string& to) { testing::WriteFile(to, "theirs"); };

  auto report = Tidy(d / "v", true, disk);
  ASSERT_TRUE(report);
  ASSERT_EQ(report->items.size(), 2u);
  for (const auto& item : report->items) {
    EXPECT_EQ(item.action, "skipped") << item.rel;
    EXPECT_EQ(item.note, kDestNote) << item.rel;
  }
  const auto after = Snapshot(d / "v");
  EXPECT_EQ(after.at("system-dev/wiki/cards/topic.md"), "ours");
  EXPECT_EQ(after.at(".dovrel-rag/wiki/cards/dovrel-topic.md"), "theirs");
  EXPECT_EQ(after.at("CLAUDE.md"), "ours too");
  EXPECT_EQ(after.at(".dovrel-rag/legacy-template/CLAUDE.md"), "theirs");

  // The automatic migration holds the same line.
  TempDir d2;
  ScopedEnv home2("HOME", d2.path());
  MakeCards(d2.path(), {"p/system-dev/wiki/cards/a.md=ours"});
  const CardMigration m = MigrateCardNames(d2 / "p", disk);
  EXPECT_EQ(m.moved, 0);
  EXPECT_EQ(ReadShown(d2 / "p/system-dev/wiki/cards/a.md"), "ours");
  EXPECT_EQ(testing::ReadFile(d2 / "p/system-dev/wiki/cards/dovrel-a.md"), "theirs");
}

TEST(Tidy, NothingMovesThroughASymbolicLink) {
  struct Case {
    const char* name;
    std::vector<std::string> tree;
    std::string folder;
    std::string rel;  // the item that must stay
    std::string linkedElement;
  };
  const Case cases[] = {
      {"hidden workspace is a link",
       {"elsewhere/", "v/logseq/", "v/.dovrel-rag->../elsewhere", "v/system-dev/wiki/cards/a.md=a"},
       "v",
       "system-dev/wiki/cards/a.md",
       "v/.dovrel-rag"},
      {"legacy-template folder is a link",
       {"elsewhere/", "v/logseq/", "v/.dovrel-rag/legacy-template->../../elsewhere", "v/CLAUDE.md=a"},
       "v",
       "CLAUDE.md",
       "v/.dovrel-rag/legacy-template"},
      {"visible cards folder is reached through a link",
       {"elsewhere/wiki/", "p/system-dev->../elsewhere", "p/.dovrel-rag/wiki/cards/dovrel-a.md=a"},
       "p",
       ".dovrel-rag/wiki/cards/dovrel-a.md",
       "p/system-dev"},
  };
  for (const auto& c : cases) {
    TempDir d;
    ScopedEnv home("HOME", d.path());
    MakeCards(d.path(), c.tree);
    auto report = Tidy(d / c.folder, true);
    ASSERT_TRUE(report) << c.name;
    ASSERT_EQ(report->items.size(), 1u) << c.name;
    EXPECT_EQ(report->items[0].rel, c.rel) << c.name;
    EXPECT_EQ(report->items[0].action, "skipped") << c.name;
    EXPECT_EQ(report->items[0].note, "建目的地資料夾失敗：mkdir " + (d / c.linkedElement) + ": 是符號連結，不經由連結搬檔")
        << c.name;
    EXPECT_EQ(ReadShown(d / c.folder + "/" + c.rel), "a") << c.name;
    EXPECT_TRUE(Snapshot(d / "elsewhere").empty()) << c.name << ": something went through the link";

    EXPECT_EQ(MigrateCardNames(d / c.folder).moved, 0) << c.name;
    EXPECT_TRUE(Snapshot(d / "elsewhere").empty()) << c.name;
  }
}

// The cards folder's parent is swapped for a link to a look-alike tree outside while the
// renames run (right before the first one): no outside file is renamed, by `tidy --apply`
// or by the migration of every pass, and the cards still inside stay where they were.
TEST(Tidy, FolderSwappedForALinkMidwayCarriesNoRenameOutside) {
  for (const bool migrate : {false, true}) {
    SCOPED_TRACE(migrate ? "migration" : "tidy --apply");
    TempDir d;
    ScopedEnv home("HOME", d.path());
    const std::vector<std::string> cards = {"system-dev/wiki/cards/a.md=a", "system-dev/wiki/cards/b.md=b",
                                            "system-dev/wiki/cards/sub/c.md=c"};
    for (const std::string base : {"p/", "decoy/"}) {
      std::vector<std::string> tree;
      for (const auto& c : cards) tree.push_back(base + c);
      MakeCards(d.path(), tree);
    }
    const auto decoyBefore = Snapshot(d / "decoy");
    RacingDisk disk;
    bool swapped = false;
    disk.beforeMove = [&](const std::string&, const std::string&) {
      if (std::exchange(swapped, true)) return;
      std::filesystem::rename(d / "p/system-dev", d / "p/system-dev.aside");
      std::filesystem::create_directory_symlink(d / "decoy/system-dev", d / "p/system-dev");
    };
    if (migrate) {
      EXPECT_EQ(MigrateCardNames(d / "p", disk).moved, 0);
    } else {
      auto report = Tidy(d / "p", true, disk);
      ASSERT_TRUE(report);
      ASSERT_EQ(report->items.size(), 3u);
      // The first rename meets the link on its way; the later ones already at their folder.
      for (const auto& item : report->items) {
        EXPECT_EQ(item.action, "skipped") << item.rel;
        EXPECT_EQ(item.note, item.rel == "system-dev/wiki/cards/a.md"
                                 ? "搬不動：rename " + (d / "p/system-dev") + ": is a symbolic link"
                                 : "建目的地資料夾失敗：mkdir " + (d / "p/system-dev") + ": 是符號連結，不經由連結搬檔")
            << item.rel;
      }
    }
    EXPECT_TRUE(swapped);
    EXPECT_EQ(Snapshot(d / "decoy"), decoyBefore) << "an outside file was renamed";
    EXPECT_EQ(ReadShown(d / "p/system-dev.aside/wiki/cards/a.md"), "a");
  }
}

// Fails one effect the way a real disk can, which a test run as root cannot provoke.
class FailingDisk : public RacingDisk {
 public:
  bool failMkdir = false;
  Status MakeFolder(const std::string& root, const std::string& relDir) override {
    if (failMkdir) return Fail("mkdir x: permission denied");
    return RacingDisk::MakeFolder(root, relDir);
  }
  Status Move(const std::string&, const std::string&, const std::string&) override {
    return Fail("rename x: permission denied");
  }
};

TEST(Tidy, FileProblemsBecomeSkippedItemsWithTheirCause) {
  for (bool failMkdir : {true, false}) {
    TempDir d;
    ScopedEnv home("HOME", d.path());
    MakeCards(d.path(), {"v/logseq/", "v/system-dev/wiki/cards/a.md=a", "v/CLAUDE.md=c"});
    FailingDisk disk;
    disk.failMkdir = failMkdir;
    auto report = Tidy(d / "v", true, disk);
    ASSERT_TRUE(report) << "a file problem must not fail the run";
    ASSERT_EQ(report->items.size(), 2u);
    for (const auto& item : report->items) {
      EXPECT_EQ(item.action, "skipped");
      EXPECT_EQ(item.note, failMkdir ? "建目的地資料夾失敗：mkdir x: permission denied"
                                     : "搬不動：rename x: permission denied");
    }
    EXPECT_EQ(MigrateCardNames(d / "v", disk).moved, 0);
  }
}

TEST(Tidy, UnusableFolderFails) {
  TempDir d;
  MakeTree(d.path(), {"file.md"});
  auto missing = Tidy(d / "gone", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "看不到這個資料夾（" + (d / "gone") + "）：stat " + (d / "gone") + ": no such file or directory");
  auto file = Tidy(d / "file.md", false);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().text(), d / "file.md" + " 不是資料夾");
}

// A card the user's assistant wrote by the workspace's own instructions: another layout.
constexpr const char* kAssistantCard =
    "---\ntitle: 筆記\ngloss: 我自己整理的\n---\n# 筆記\n\n## 摘要\n內容\n\n## 重點\n- 一\n\n## 實體\n\n## 關聯\n";

struct MigrateCase {
  const char* name;
  std::vector<std::string> tree;
  std::string root;
  CardMigration want;  // repoRoot relative
  std::map<std::string, std::string> after;  // below root
  std::string home;  // HOME relative to the temp folder; "" for the temp folder itself
};

TEST(MigrateCardNames, MovesOutsideVersionControlAndOnlyCountsInside) {
  const MigrateCase cases[] = {
      {"plain folder",
       {"p/system-dev/wiki/cards/topic.md=t", "p/system-dev/wiki/cards/sub/x.md=x",
        "p/system-dev/wiki/cards/dovrel-ok.md=ok", "p/.dovrel-rag/wiki/cards/dovrel-y.md=y",
        "p/.dovrel-rag/wiki/cards/c.md=new c", "p/system-dev/wiki/cards/dovrel-c.md=old c", "p/CLAUDE.md=keep",
        "p/system-dev/wiki/cards/mine.md=!# 我自己寫的卡\n重要筆記\n"},
       "p",
       {3, 0, ""},
       {{"system-dev/wiki/cards/dovrel-topic.md", "t"},
        {"system-dev/wiki/cards/dovrel-x.md", "x"},
        {"system-dev/wiki/cards/dovrel-ok.md", "ok"},
        {"system-dev/wiki/cards/dovrel-y.md", "y"},
        {".dovrel-rag/wiki/cards/c.md", "new c"},
        {"system-dev/wiki/cards/dovrel-c.md", "old c"},
        {"system-dev/wiki/cards/mine.md", "# 我自己寫的卡\n重要筆記\n"},
        {"CLAUDE.md", "keep"}},
       ""},
      {"vault",
       {"v/.obsidian/", "v/system-dev/wiki/cards/a.md=a", "v/system-dev/wiki/cards/dovrel-b.md=b", "v/CLAUDE.md=keep",
        "v/system-dev/wiki/cards/note.md=!" + std::string(kAssistantCard)},
       "v",
       {2, 0, ""},
       {{".dovrel-rag/wiki/cards/dovrel-a.md", "a"},
        {".dovrel-rag/wiki/cards/dovrel-b.md", "b"},
        {"system-dev/wiki/cards/note.md", kAssistantCard},
        {"CLAUDE.md", "keep"}},
       ""},
      {"repository: two marked cards in the wrong folder are held back",
       {"r/.git/", "r/system-dev/wiki/cards/dovrel-a.md=a", "r/system-dev/wiki/cards/dovrel-b.md=b",
        "r/system-dev/wiki/cards/c.md=c", "r/system-dev/wiki/cards/d.md=d", "r/system-dev/wiki/cards/e.md=e"},
       "r",
       {0, 2, "r"},
       {{"system-dev/wiki/cards/dovrel-a.md", "a"},
        {"system-dev/wiki/cards/dovrel-b.md", "b"},
        {"system-dev/wiki/cards/c.md", "c"},
        {"system-dev/wiki/cards/d.md", "d"},
        {"system-dev/wiki/cards/e.md", "e"}},
       ""},
      {"folder inside a repository",
       {"r/.git", "r/w/system-dev/wiki/cards/dovrel-a.md=a"},
       "r/w",
       {0, 1, "r"},
       {{"system-dev/wiki/cards/dovrel-a.md", "a"}},
       ""},
      // The watched home folder's ".dovrel-rag" is the app folder: nothing leaves it.
      {"the home folder",
       {"h/system-dev/wiki/cards/topic.md=t", "h/.dovrel-rag/wiki/cards/c.md=c",
        "h/.dovrel-rag/wiki/cards/dovrel-y.md=y", "h/.dovrel-rag/config.json={}"},
       "h",
       {1, 0, ""},
       {{"system-dev/wiki/cards/dovrel-topic.md", "t"},
        {".dovrel-rag/wiki/cards/c.md", "c"},
        {".dovrel-rag/wiki/cards/dovrel-y.md", "y"},
        {".dovrel-rag/config.json", "{}"}},
       "h"},
  };
  for (const auto& c : cases) {
    TempDir d;
    ScopedEnv home("HOME", c.home.empty() ? d.path() : d / c.home);
    MakeCards(d.path(), c.tree);
    const CardMigration got = MigrateCardNames(d / c.root);
    EXPECT_EQ(got.moved, c.want.moved) << c.name;
    EXPECT_EQ(got.heldBack, c.want.heldBack) << c.name;
    EXPECT_EQ(got.repoRoot, c.want.repoRoot.empty() ? std::string() : d / c.want.repoRoot) << c.name;
    auto after = Snapshot(d / c.root);
    std::erase_if(after, [](const auto& kv) { return kv.first == ".git"; });
    EXPECT_EQ(after, c.after) << c.name;
  }
}

// What migration moves, cleanup later deletes: a file moves only when it is one of our single
// cards line for line. An old card of ours that an editor gave a byte order mark or a blank
// first line still moves; a page of the user's built on our four sections stays as it is, and
// so does a backup holding it.
TEST(MigrateCardNames, MovesOnlyOurSingleCardsLineForLine) {
  const std::string card = Card("舊卡");
  auto with = [&](std::string_view after, std::string_view insert) {
    std::string text = card;
    return text.insert(text.find(after) + after.size(), insert);
  };
  std::string big = card;
  while (big.size() <= 256u << 10) big.insert(big.find("## 關鍵實體"), "- 又一點\n");
  struct Case {
    const char* name;
    std::string text;
    bool moves;
  };
  const Case cases[] = {
      {"an old card of ours", card, true},
      {"with a byte order mark", "\xEF\xBB\xBF" + card, true},
      {"with a blank first line", "\n" + card, true},
      {"with a byte order mark and a blank first line", "\xEF\xBB\xBF\n" + card, true},
      {"an introduction of the user's", with("# 舊卡\n", "我的讀書筆記，請勿刪除。\n"), false},
      {"a subsection of the user's", with("## 要點\n", "### 我的分類\n"), false},
      {"a note of the user's among the key points", with("- 第三點\n", "我覺得第二點最重要。\n"), false},
      {"a second line of definition", with("概念。\n", "我補的第二句。\n"), false},
      {"a front matter", "---\ntags: [筆記]\n---\n" + card, false},
      {"a fifth section", card + "\n## 我的補充\n心得\n", false},
      {"our layout past 256 KiB", big, false},
  };
  for (const auto& c : cases) {
    for (const std::string name : {"topic.md", "topic.md.bak-1712000000"}) {
      SCOPED_TRACE(std::string(c.name) + ", " + name);
      TempDir d;
      ScopedEnv home("HOME", d.path());
      const std::string cards = d / "p/system-dev/wiki/cards/";
      testing::WriteFile(cards + name, c.text);
      const CardMigration got = MigrateCardNames(d / "p");
      EXPECT_EQ(got.moved, c.moves ? 1 : 0);
      const std::string now = cards + (c.moves ? "dovrel-" + name : name);
      EXPECT_EQ(testing::ReadFileOr(now), c.text);
      EXPECT_FALSE(std::filesystem::exists(cards + (c.moves ? name : "dovrel-" + name)));
    }
  }
}

TEST(TidyReport, TextForPeople) {
  struct Case {
    const char* name;
    std::vector<std::string> tree;
    std::string folder;
    bool apply;
    std::string golden;
  };
  const Case cases[] = {
      {"plain folder preview", kPlainTree, "f", false, "plain-preview.txt"},
      {"plain folder applied", kPlainTree, "f", true, "plain-applied.txt"},
      {"folder below a vault", {"v/.obsidian/", "v/notes/CLAUDE.md", "v/notes/system-dev/wiki/cards/a.md"},
       "v/notes", false, "below-vault-preview.txt"},
  };
  for (const auto& c : cases) {
    TempDir d;
    ScopedEnv home("HOME", d.path());
    MakeCards(d.path(), c.tree);
    auto report = Tidy(d / c.folder, c.apply);
    ASSERT_TRUE(report) << c.name;
    std::string golden = Golden(c.golden, d / c.folder);
    for (size_t at; (at = golden.find("@VAULT@")) != std::string::npos;) golden.replace(at, 7, d / "v");
    EXPECT_EQ(FormatTidyReport(*report), golden) << c.name;
  }
}

TEST(TidyReport, CleanFolder) {
  TidyReport r;
  r.root = "/home/u/notes";
  EXPECT_EQ(FormatTidyReport(r), "/home/u/notes：沒有找到任何沒帶標記的舊產物，這個資料夾是乾淨的。\n");
  EXPECT_EQ(json::Indent(ToJson(r)),
            "{\n  \"root\": \"/home/u/notes\",\n  \"vault_type\": \"\",\n  \"applied\": false,\n  \"items\": null\n}");
}

using Outcome = testing::CommandOutcome;

Outcome RunTidy(const std::string& args) {
  return testing::RunCommand(std::string(DOVREL_BINARY) + " --collector tidy " + args);
}

TEST(TidyCommand, PreviewJsonThenApply) {
  TempDir d;
  ScopedEnv home("HOME", d.path());
  MakeCards(d.path(), kVaultTree);
  const std::string v = d / "v";
  const auto before = Snapshot(d.path());

  Outcome preview = RunTidy("--folder " + v);
  EXPECT_EQ(preview.status, 0) << preview.err;
  EXPECT_EQ(preview.out, Golden("vault-preview.txt", v));
  EXPECT_EQ(preview.err, "");

  Outcome asJson = RunTidy("-folder=" + v + " -json");
  EXPECT_EQ(asJson.status, 0) << asJson.err;
  EXPECT_EQ(asJson.out, Golden("vault-preview.json", v));
  EXPECT_EQ(Snapshot(d.path()), before);

  Outcome applied = RunTidy("--folder " + v + " --apply");
  EXPECT_EQ(applied.status, 0) << applied.err;
  EXPECT_EQ(applied.out, Golden("vault-applied.txt", v));
  EXPECT_EQ(ReadShown(v + "/.dovrel-rag/wiki/cards/dovrel-topic.md"), "topic");
  EXPECT_EQ(testing::ReadFile(v + "/.dovrel-rag/legacy-template/CLAUDE.md"), "instructions");

  Outcome clean = RunTidy("--folder " + (d / "v/pages") + " --json");
  EXPECT_EQ(clean.status, 0);
  EXPECT_EQ(clean.out, "{\n  \"root\": \"" + (d / "v/pages") + "\",\n  \"vault_type\": \"logseq\",\n  \"vault_root\": \"" +
                           v + "\",\n  \"applied\": false,\n  \"items\": null\n}\n");
}

TEST(TidyCommand, WrongUsageAndUnusableFolder) {
  TempDir d;
  ScopedEnv home("HOME", d.path());
  MakeTree(d.path(), {"file.md"});

  Outcome noFolder = RunTidy("--apply");
  EXPECT_EQ(noFolder.status, 2);
  EXPECT_EQ(noFolder.out, "");
  EXPECT_EQ(noFolder.err, "錯誤：--folder 為必填\n");

  Outcome badFlag = RunTidy("--folder " + d.path() + " --force");
  EXPECT_EQ(badFlag.status, 2);
  EXPECT_EQ(badFlag.out, "");
  EXPECT_THAT(badFlag.err, HasSubstr("-folder string"));

  Outcome help = RunTidy("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.err, HasSubstr("真的動手改名/搬移（不加＝只列出會動到什麼）"));

  Outcome missing = RunTidy("--folder " + (d / "gone"));
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "collector tidy: 看不到這個資料夾（" + (d / "gone") + "）：stat " + (d / "gone") +
                             ": no such file or directory\n");

  Outcome file = RunTidy("--folder " + (d / "file.md"));
  EXPECT_EQ(file.status, 1);
  EXPECT_EQ(file.err, "collector tidy: " + (d / "file.md") + " 不是資料夾\n");
}

}  // namespace
}  // namespace dovrel::collector
