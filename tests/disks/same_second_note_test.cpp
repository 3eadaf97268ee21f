// A disk with neither birth times nor inode generations that keeps modification times to the
// second (ext4 with 128-byte inodes, ext3 or FAT behind a network share): a note the user
// writes in the second its card was written, after deleting that card, can get the card's
// freed inode number and the very modification time the card's identity recorded. The note
// holds other bytes than the card: it is the user's, and must never be taken for the card.
//
// As in inode_reuse_test.cpp, the reuse is made exactly: the record is given the note's inode,
// and the note the recorded modification time, as that disk would have given it.
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "disk_fixture.h"
#include "support/support.h"

namespace dovrel::disks {
namespace {

// The recorded identity of card in root's wiki manifest, listed under a document.
std::string RecordedId(const std::string& root, const std::string& card) {
  const auto m = nlohmann::json::parse(testing::ReadFile(path::Join(root, ".wiki/manifest.json")));
  for (const auto& d : m["docs"]) {
    if (d.contains("card_ids") && d["card_ids"].contains(card)) return d["card_ids"][card].get<std::string>();
  }
  return "";
}

// Gives the record the note's inode and the note the record's modification time
// ("<hash>:<inode>:<device>:m<seconds>.<9 digits>").
void SameInodeSameSecond(const std::string& root, const std::string& card, const std::string& note) {
  const std::string id = RecordedId(root, card);
  const size_t a = id.find(':');
  const size_t b = id.find(':', a + 1);
  const size_t c = id.find(':', b + 1);
  ASSERT_NE(c, std::string::npos) << id;
  const std::string born = id.substr(c + 1);
  ASSERT_TRUE(born.starts_with("m")) << "the weak proof is recorded: " << born;
  const size_t dot = born.find('.');
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = std::stoll(born.substr(1, dot - 1));
  ts[0].tv_nsec = ts[1].tv_nsec = std::stol(born.substr(dot + 1));
  ASSERT_EQ(utimensat(AT_FDCWD, note.c_str(), ts, 0), 0);
  struct stat st;
  ASSERT_EQ(lstat(note.c_str(), &st), 0);
  const std::string manifest = path::Join(root, ".wiki/manifest.json");
  nlohmann::ordered_json m = nlohmann::ordered_json::parse(testing::ReadFile(manifest));
  for (auto& d : m["docs"]) {
    if (d.contains("card_ids") && d["card_ids"].contains(card)) {
      d["card_ids"][card] = id.substr(0, a + 1) + std::to_string(st.st_ino) + id.substr(b);
    }
  }
  testing::WriteFile(manifest, m.dump(2) + "\n");
}

struct Place {
  const char* name;
  const char* note;     // where the user writes the note
  const char* rebuilt;  // the document whose build follows
};

void PrintTo(const Place& p, std::ostream* os) { *os << p.name; }

const Place kPlaces[] = {
    {"BesideTheDocument", "proj/.wiki/我的筆記.md", "proj/p.md"},
    {"InAnotherFoldersWiki", "other/.wiki/我的筆記.md", "other/o.md"},
};

class SameSecondNote : public DiskFixture, public ::testing::WithParamInterface<Place> {};

TEST_P(SameSecondNote, IsNeverTakenForTheDeletedCard) {
  const Place& place = GetParam();
  for (const std::string doc : {"proj/p.md", "other/o.md", "t.md"}) Write(doc, Doc(doc));
  {
    Disk disk(kNoBirthNoGeneration);
    ASSERT_EQ(Failures(Pass().results), Strings{});
  }
  const std::string card = Filed().at("proj/p.md").front();
  ASSERT_EQ(unlink((folder_ / card).c_str()), 0);
  const std::string bytes = "# 我自己的筆記\n\n跟卡片同一秒寫下的。\n";
  testing::WriteFile(folder_ / place.note, bytes);
  SameInodeSameSecond(folder_.path(), card, folder_ / place.note);
  ASSERT_FALSE(HasFatalFailure());

  Disk disk(kNoBirthNoGeneration);
  EXPECT_EQ(Failures(Pass().results), Strings{});
  EXPECT_EQ(testing::ReadFileOr(folder_ / place.note), bytes) << "at the next pass";
  Write(place.rebuilt, Doc(place.rebuilt) + "改過。\n");
  EXPECT_EQ(Failures(Pass().results), Strings{});
  EXPECT_EQ(testing::ReadFileOr(folder_ / place.note), bytes) << "at the next build of " << place.rebuilt;
  Write("proj/p.md", Doc("proj/p.md") + "又改過。\n");
  Write("other/o.md", Doc("other/o.md") + "又改過。\n");
  EXPECT_EQ(Failures(Pass().results), Strings{});
  EXPECT_EQ(testing::ReadFileOr(folder_ / place.note), bytes) << "at the next build of both documents";
}

INSTANTIATE_TEST_SUITE_P(NoBirthNoGeneration, SameSecondNote, ::testing::ValuesIn(kPlaces),
                         [](const ::testing::TestParamInfo<Place>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace dovrel::disks
