// The same disk under another device number (mounted again, plugged into another port):
// every file keeps its inode and birth time, only the device number every stat tells changes.
// The cards of a folder the user moved meanwhile are still the very files we wrote.
#include <cstdio>
#include <filesystem>

#include "disk_fixture.h"
#include "support/support.h"

namespace dovrel::disks {
namespace {

// The card files in the `.wiki` of node (indexes and the ownership marker left out),
// relative to root.
std::set<std::string> CardsIn(const std::string& root, const std::string& node) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(path::Join(root, node + "/.wiki"))) {
    const std::string name = e.path().filename().string();
    if (name.ends_with(".md") && name != "00-INDEX.md") out.insert(node + "/.wiki/" + name);
  }
  return out;
}

class Remount : public DiskFixture, public ::testing::WithParamInterface<Strings> {};

// The user moves a folder, and from the next pass on the disk tells another device number:
// the folder's cards are its document's at that pass, and the build after an edit replaces
// them in place.
TEST_P(Remount, AMovedFoldersCardsStayItsDocuments) {
  for (const std::string doc : {"proj/p.md", "t1.md", "t2.md", "t3.md"}) Write(doc, Doc(doc));
  ASSERT_EQ(Failures(Pass().results), Strings{});
  Strings cards = Filed().at("proj/p.md");
  ASSERT_EQ(cards.size(), 2u) << "a document card and a concept card";
  for (std::string& c : cards) c = "proj2" + c.substr(std::string("proj").size());
  ASSERT_EQ(std::rename((folder_ / "proj").c_str(), (folder_ / "proj2").c_str()), 0);

  Disk remounted(GetParam());
  for (const std::string step : {"the pass after the move", "a build after an edit"}) {
    SCOPED_TRACE(step);
    if (step == std::string("a build after an edit")) Write("proj2/p.md", Doc("proj/p.md") + "改過。\n");
    const collector::FolderOutcome out = Pass();
    EXPECT_EQ(Failures(out.results), Strings{});
    EXPECT_EQ(WarningsWith(out.results, "卡片位置被佔用"), Strings{}) << "no card name held by a card of its own";
    const auto filed = Filed();
    ASSERT_TRUE(filed.contains("proj2/p.md"));
    EXPECT_EQ(filed.at("proj2/p.md"), cards) << "its own cards, where its folder took them";
    EXPECT_EQ(CardsIn(folder_.path(), "proj2"), std::set<std::string>(cards.begin(), cards.end()))
        << "no second cards beside them";
    auto m = collector::loadWikiManifest(folder_.path());
    ASSERT_TRUE(m.has_value());
    for (const auto& d : m->docs) {
      if (d.node != "proj2") continue;
      for (const std::string& c : cards) {
        auto id = d.card_ids.find(c);
        ASSERT_NE(id, d.card_ids.end()) << c << ": its identity recorded";
        EXPECT_TRUE(collector::isRecordedWikiCard(folder_.path(), c, id->second)) << c << ": the very file recorded";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Disks, Remount, ::testing::Values(Strings{}, Strings{"DOVREL_TEST_DEV_SHIFT=7"}),
                         [](const ::testing::TestParamInfo<Strings>& p) {
                           return std::string(p.param.empty() ? "SameDeviceNumber" : "AnotherDeviceNumber");
                         });

}  // namespace
}  // namespace dovrel::disks
