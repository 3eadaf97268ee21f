// A disk without birth times: a card of ours is deleted by the user while its record stays,
// and the freed inode number goes to a file of the user's. That file is not the card, and
// the collector must never take it for one: it is kept byte for byte at the next pass and at
// the next build of the document beside it.
//
// The kernel hands a freed inode number to whoever asks next, which on a busy machine is
// rarely the test; so the reuse is made exactly instead: the deleted card's recorded identity
// in the wiki manifest is given the user's file's inode number, and keeps the device and the
// rest as the collector recorded them on that disk.
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>

#include "disk_fixture.h"
#include "support/support.h"

namespace dovrel::disks {
namespace {

// The recorded identity "<content hash>:<inode>:<device>:<the rest>" with another inode.
std::string WithInode(const std::string& id, uint64_t ino) {
  const size_t a = id.find(':');
  const size_t b = a == std::string::npos ? a : id.find(':', a + 1);
  if (b == std::string::npos) return "";
  return id.substr(0, a + 1) + std::to_string(ino) + id.substr(b);
}

// Gives the record of card (in root's wiki manifest, listed or loose) the inode of file.
void ReuseInode(const std::string& root, const std::string& card, const std::string& file) {
  struct stat st;
  ASSERT_EQ(lstat(file.c_str(), &st), 0) << file;
  const std::string manifest = path::Join(root, ".wiki/manifest.json");
  nlohmann::ordered_json m = nlohmann::ordered_json::parse(testing::ReadFile(manifest));
  int rewritten = 0;
  for (auto& d : m["docs"]) {
    if (!d.contains("card_ids") || !d["card_ids"].contains(card)) continue;
    const std::string id = WithInode(d["card_ids"][card].get<std::string>(), st.st_ino);
    ASSERT_FALSE(id.empty()) << d["card_ids"][card];
    d["card_ids"][card] = id;
    ++rewritten;
  }
  if (m.contains("loose_cards") && m["loose_cards"].contains(card)) {
    m["loose_cards"][card] = WithInode(m["loose_cards"][card].get<std::string>(), st.st_ino);
    ++rewritten;
  }
  ASSERT_EQ(rewritten, 1) << card << " is recorded once";
  testing::WriteFile(manifest, m.dump(2) + "\n");
}

// The user's file is written well after the card it replaces: a later modification time,
// whatever the clock's grain.
void WrittenLater(const std::string& file) {
  struct timeval tv[2] = {{1700000000, 0}, {1800000000, 0}};
  ASSERT_EQ(utimes(file.c_str(), tv), 0);
}

// What became of the user's file that held bytes.
std::string Fate(const std::string& file, const std::string& bytes) {
  if (!std::filesystem::exists(file)) return "deleted";
  return testing::ReadFileOr(file) == bytes ? "kept" : "overwritten";
}

void RemoveCard(const std::string& p) { ASSERT_EQ(unlink(p.c_str()), 0) << p; }

// Where the user's file gets the freed inode, and of which card.
struct Story {
  const char* name;
  // Run once the first pass filed every document of root: deletes the card whose inode goes
  // to the user's file and writes that file; returns the card and the file (relative paths).
  std::pair<std::string, std::string> (*act)(const std::string& root, const std::map<std::string, Strings>& filed);
  const char* rebuilt;  // the document beside the user's file, whose next build must keep it
};

void PrintTo(const Story& s, std::ostream* os) { *os << s.name; }

const Story kStories[] = {
    {"NoteInAnotherFoldersWiki",
     [](const std::string& root, const std::map<std::string, Strings>& filed) {
       const std::string card = filed.at("proj/p.md").front();
       RemoveCard(path::Join(root, card));
       testing::WriteFile(path::Join(root, "other/.wiki/我的筆記.md"), "# 我自己的筆記\n\n別刪掉。\n");
       return std::pair{card, std::string("other/.wiki/我的筆記.md")};
     },
     "other/o.md"},
    {"NoteBesideTheDocument",
     [](const std::string& root, const std::map<std::string, Strings>& filed) {
       const std::string card = filed.at("proj/p.md").back();
       RemoveCard(path::Join(root, card));
       testing::WriteFile(path::Join(root, "proj/.wiki/我的筆記.md"), "# 我自己的筆記\n\n寫在卡片旁邊。\n");
       return std::pair{card, std::string("proj/.wiki/我的筆記.md")};
     },
     "proj/p.md"},
    {"CopyOfACardInArchiveAfterRmRfOld",
     [](const std::string& root, const std::map<std::string, Strings>& filed) {
       const std::string card = filed.at("old/x.md").front();
       std::filesystem::remove_all(path::Join(root, "old"));
       const std::string from = filed.at("proj/p.md").front();
       const std::string copy = "archive/.wiki/" + path::Base(from);
       std::filesystem::copy_file(path::Join(root, from), path::Join(root, copy));
       return std::pair{card, copy};
     },
     "archive/r.md"},
};

class InodeReuse : public DiskFixture, public ::testing::WithParamInterface<std::tuple<Story, Strings>> {};

TEST_P(InodeReuse, TheUsersFileWithAFreedCardsInodeIsKept) {
  const auto& [story, kind] = GetParam();
  for (const std::string doc : {"proj/p.md", "other/o.md", "old/x.md", "archive/r.md", "t.md"}) Write(doc, Doc(doc));
  {
    Disk disk(kind);
    ASSERT_EQ(Failures(Pass().results), Strings{});
  }
  const auto filed = Filed();
  ASSERT_EQ(filed.size(), 5u);
  const auto [card, file] = story.act(folder_.path(), filed);
  ASSERT_FALSE(HasFatalFailure());
  WrittenLater(folder_ / file);
  const std::string bytes = testing::ReadFile(folder_ / file);
  ReuseInode(folder_.path(), card, folder_ / file);
  ASSERT_FALSE(HasFatalFailure());

  Disk disk(kind);
  EXPECT_EQ(Failures(Pass().results), Strings{});
  EXPECT_EQ(Fate(folder_ / file, bytes), "kept") << file << " at the next pass";
  Write(story.rebuilt, Doc(story.rebuilt) + "改過。\n");
  EXPECT_EQ(Failures(Pass().results), Strings{});
  EXPECT_EQ(Fate(folder_ / file, bytes), "kept") << file << " at the next build of " << story.rebuilt;
  EXPECT_TRUE(Filed().contains(story.rebuilt));
}

INSTANTIATE_TEST_SUITE_P(Disks, InodeReuse, ::testing::Combine(::testing::ValuesIn(kStories),
                                                               ::testing::Values(Strings{}, kNoBirthNoGeneration, kNoBirth)),
                         [](const ::testing::TestParamInfo<std::tuple<Story, Strings>>& p) {
                           const size_t lacks = std::get<1>(p.param).size();
                           return std::string(std::get<0>(p.param).name) +
                                  (lacks == 0 ? "_BirthTimes" : lacks == 1 ? "_NoBirth" : "_NoBirthNoGeneration");
                         });

}  // namespace
}  // namespace dovrel::disks
