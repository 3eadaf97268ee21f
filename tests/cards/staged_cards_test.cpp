// Staged cards a build killed after its save left behind: the reconcile puts each one the
// saved wiki manifest records where its record says, and takes every other one away as a
// leftover. The killed build is made by hand here: a card written under its temporary name
// (as stageWikiFile writes it) and the manifest saved recording it, with a gloss the indexes
// show; tests/e2e kills the real collector at its renames.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/fsat.h"
#include "base/owntemp.h"
#include "base/path.h"
#include "collector/cards/card_ownership.h"
#include "collector/cards/wikibuild.h"
#include "collector/cards/wikiindex.h"
#include "collector/sync/leftovers.h"
#include "support/support.h"
#include "wiki_test_util.h"

namespace dovrel::collector {
namespace {

namespace fsys = std::filesystem;
using testing::ReadFile;
using testing::ReadFileOr;
using testing::TempDir;
using testing::WriteFile;

DocExtract OneConcept(const std::string& name) {
  WikiConcept c;
  c.name = name;
  c.gloss = name + " 的說明";
  c.summary = "關於 " + name + " 的摘要";
  c.points = {"一個判斷"};
  DocExtract e;
  e.gloss = "文件說明";
  e.tags = {"標籤"};
  e.summary = "文件摘要";
  e.points = {"重點"};
  e.concepts = {c};
  return e;
}

wikiManifest Manifest(const std::string& root) {
  auto m = loadWikiManifest(root);
  EXPECT_TRUE(m) << m.error().text();
  return m ? *m : wikiManifest{};
}

struct Staged {
  std::string name;  // its temporary name
  std::string id;    // the identity a build records for it
  uint64_t ino = 0;
};

// A card written beside its place under its temporary name, as a build stages it.
Staged StageIn(const std::string& root, const std::string& wikiRel, const std::string& text) {
  fs::DirChain c = fs::OpenDirChain(root, wikiRel);
  EXPECT_TRUE(c.ok()) << wikiRel;
  auto t = fs::WriteTempAt(c.dir.get(), kWikiCardTmpPrefix, text, 0644, false, path::Join(root, wikiRel));
  EXPECT_TRUE(t.has_value());
  if (!t) return {};
  t->held.reset();  // the build lets go of it, as a staged card holds nothing open
  return {t->name, wikiCardId(text, t->stamp), t->stamp.ino};
}

// The names in dir shaped like our temporary files of cards.
std::vector<std::string> StagedNames(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fsys::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (fs::HasTempShape(name, kWikiCardTmpPrefix)) out.push_back(name);
  }
  return out;
}

uint64_t InodeOf(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(StagedCard, PlacedWhereTheSavedManifestRecordsItAndNowhereElse) {
  wikitest::FixZone();
  enum class At { OldCard, Nothing, Link, Folder, TheStagedFile };  // what holds the card's name
  enum class Record { CardId, Loose, None };                        // what records the staged file
  struct Case {
    const char* name;
    At at;
    Record record;
    bool move;        // mv proj proj2 after the kill
    bool secondName;  // the staged file also has a name outside the watched folder
    bool placed;
  };
  const Case cases[] = {
      {"over the card it was to replace", At::OldCard, Record::CardId, false, false, true},
      {"where no card lies yet", At::Nothing, Record::CardId, false, false, true},
      {"under the name of a loose card's record", At::OldCard, Record::Loose, false, false, true},
      {"where its folder went, over the card that went along", At::OldCard, Record::CardId, true, false, true},
      {"linked into place, its temporary name kept by the kill", At::TheStagedFile, Record::CardId, false, false, true},
      {"never over a link", At::Link, Record::CardId, false, false, false},
      {"never over a folder", At::Folder, Record::CardId, false, false, false},
      {"not recorded: killed before the save", At::OldCard, Record::None, false, false, false},
      {"not with a second name elsewhere", At::OldCard, Record::CardId, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root, outside;
    WriteFile(root / "proj/a.md", "# A\n");
    const DocExtract extract = OneConcept("甲");
    ASSERT_TRUE(BuildWikiDoc(root.path(), "proj/a.md", "# A\n", &extract, wikitest::Day1(), nullptr));
    const std::string card = "proj/.wiki/甲.md";
    const std::string old = ReadFile(root / card);
    const uint64_t oldIno = InodeOf(root / card);

    // The killed build: its card staged, the manifest saved with it and a new gloss.
    const Staged s = StageIn(root.path(), "proj/.wiki", "# 甲\n\n新的內容。\n");
    if (c.record != Record::None) {
      wikiManifest m = Manifest(root.path());
      ASSERT_EQ(m.docs.size(), 1u);
      wikiDoc& d = m.docs[0];
      d.gloss = "改過的文件說明";
      if (c.record == Record::CardId) {
        d.card_ids[card] = s.id;
      } else {
        std::erase(d.cards, card);
        d.card_ids.erase(card);
        m.loose_cards[card] = s.id;
      }
      ASSERT_TRUE(saveWikiManifest(root.path(), m));
    }
    const std::string mine = outside / "mine.md";
    WriteFile(mine, "我的檔案\n");
    switch (c.at) {
      case At::OldCard:
        break;
      case At::Nothing:
        fsys::remove(root / card);
        break;
      case At::Link:
        fsys::remove(root / card);
        fsys::create_symlink(mine, root / card);
        break;
      case At::Folder:
        fsys::remove(root / card);
        fsys::create_directory(root / card);
        break;
      case At::TheStagedFile:
        fsys::remove(root / card);
        fsys::create_hard_link(root / ("proj/.wiki/" + s.name), root / card);
        break;
    }
    if (c.secondName) fsys::create_hard_link(root / ("proj/.wiki/" + s.name), outside / "second.md");
    const std::string dir = c.move ? "proj2" : "proj";
    if (c.move) fsys::rename(root / "proj", root / "proj2");

    WikiReconcile rc;
    rc.root = root.path();
    rc.dirs = {{"", DirStamp{}}, {dir, DirStamp{}}};
    rc.docs = {dir + "/a.md"};
    rc.watched = {root.path()};
    const WikiReconciled rec = ReconcileWikiCards(rc);
    EXPECT_TRUE(rec.complete);

    const std::string at = dir + "/.wiki/甲.md";
    if (c.placed) {
      EXPECT_EQ(ReadFileOr(root / at), "# 甲\n\n新的內容。\n");
      EXPECT_EQ(InodeOf(root / at), s.ino) << "the staged file itself";
    } else if (c.at == At::Link) {
      EXPECT_TRUE(fsys::is_symlink(root / at));
      EXPECT_EQ(fsys::read_symlink(root / at), mine);
    } else if (c.at == At::Folder) {
      EXPECT_TRUE(fsys::is_directory(fsys::symlink_status(root / at)));
    } else {
      EXPECT_EQ(ReadFileOr(root / at), old);
      EXPECT_EQ(InodeOf(root / at), oldIno);
    }
    EXPECT_EQ(ReadFile(mine), "我的檔案\n");
    if (c.secondName) {
      EXPECT_EQ(ReadFile(outside / "second.md"), "# 甲\n\n新的內容。\n");
    } else {
      EXPECT_EQ(StagedNames(root / (dir + "/.wiki")), std::vector<std::string>{}) << "no temporary file stays";
    }

    const wikiManifest after = Manifest(root.path());
    if (c.placed && c.move) {
      EXPECT_EQ(after.loose_cards.contains(at) ? after.loose_cards.at(at) : "", s.id) << "handed over where it lies";
    } else if (c.placed && c.record == Record::Loose) {
      EXPECT_EQ(after.loose_cards.contains(card) ? after.loose_cards.at(card) : "", s.id);
    } else if (c.placed) {
      const wikiDoc* d = after.find("proj", "a.md");
      ASSERT_NE(d, nullptr);
      EXPECT_EQ(d->card_ids.contains(card) ? d->card_ids.at(card) : "", s.id);
    }
    // The indexes the killed build staged went with the leftovers; they tell what the manifest
    // holds all the same.
    EXPECT_EQ(ReadFile(root / ".wiki/00-INDEX.md"), renderNodeIndex(kRootNodeLabel, after));
    if (!c.move) {
      EXPECT_EQ(ReadFile(root / "proj/.wiki/00-INDEX.md"), renderNodeIndex("proj", after));
    }
  }
}

}  // namespace
}  // namespace dovrel::collector
