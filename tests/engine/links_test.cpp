// A folder inside the watched folder swapped for a link to somewhere else, before or during
// a pass: nothing outside is ever read for the worker, and nothing outside is deleted.
#include <unistd.h>

#include <filesystem>

#include "base/fs.h"
#include "direct_fixture.h"

namespace dovrel::collector::direct_test {
namespace {

using Strings = std::vector<std::string>;

// Moves rel of the watched folder aside and puts a link to target in its place, as a
// user (or anyone) can do at any moment while a pass runs.
void SwapForLink(const std::string& folder, const std::string& rel, const std::string& target) {
  const std::string p = path::Join(folder, rel);
  std::filesystem::rename(p, p + ".aside");
  ASSERT_EQ(::symlink(target.c_str(), p.c_str()), 0);
}

// The single card of a removed or moved document lies in a cards folder that is a link to
// a look-alike folder outside: the outside card stays, whichever way the takedown comes.
TEST_F(DirectFixture, LocalCardTakedownNeverDeletesThroughALinkedCardsFolder) {
  struct Case {
    std::string name;
    bool move;  // moved to another name (queued takedown) instead of removed
    Strings summary;
  };
  const std::vector<Case> cases = {
      {"removed", false, {"removed:victim.md:removed"}},
      {"moved", true, {"renamed:moved/victim.md:ingested", "renamed_takedown:victim.md:removed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir folder, outside;
    const std::string root = folder.path();
    // Enough documents that one removal stays under the share of removals a pass sends.
    for (const char* keep : {"k1.md", "k2.md", "k3.md"}) testing::WriteFile(path::Join(root, keep), kSource + keep);
    testing::WriteFile(path::Join(root, "victim.md"), kSource + "v");
    auto pass = [&] { return runDirectOnceRoot(cfg_, root, false, quota_, timeutil::FromUnix(now_), env_); };
    ASSERT_FALSE(pass().failed);

    // The cards folder of this folder, as a link to an outside tree holding the same card.
    testing::WriteFile(outside / "wiki/cards/dovrel-victim.md", "outside, not ours");
    ASSERT_TRUE(fs::MkdirAll(path::Join(root, "system-dev")));
    SwapForLink(root, "system-dev", outside.path());
    if (c.move) {
      ASSERT_TRUE(fs::MkdirAll(path::Join(root, "moved")));
      std::filesystem::rename(path::Join(root, "victim.md"), path::Join(root, "moved/victim.md"));
    } else {
      ::unlink(path::Join(root, "victim.md").c_str());
    }
    FolderOutcome out = pass();
    Strings s;
    for (const auto& x : Summary(out.results)) {
      if (!x.starts_with("warning:")) s.push_back(x);
    }
    EXPECT_EQ(s, c.summary);
    EXPECT_EQ(testing::ReadFile(outside / "wiki/cards/dovrel-victim.md"), "outside, not ours");
  }
}

// The document's folder is swapped for a link to an outside folder holding a document of
// the same name after the scan saw it (at the first pause of the pass, before the document
// is read): the outside text never reaches the worker, and the document fails to read.
TEST_F(DirectFixture, DocumentReadNeverFollowsAFolderSwappedForALink) {
  cfg_.extractor = "";  // the raw-text branch posts the document's bytes as they were read
  testing::TempDir outside;
  testing::WriteFile(outside / "doc.md", "OUTSIDE SECRET");
  Write("sub/doc.md", kSource);
  int swaps = 0;
  env_.pacer = Pacer{pacingDelay, [&](std::chrono::milliseconds) {
                       if (swaps++ == 0) SwapForLink(folder_.path(), "sub", outside.path());
                     }};
  FolderOutcome out = Pass();
  ASSERT_GE(swaps, 1);
  EXPECT_EQ(Summary(out.results), Strings{"added:sub/doc.md:failed"});
  EXPECT_EQ(out.results.back().error, "讀檔失敗：open " + folder_ / "sub" + ": is a symbolic link");
  for (const auto& r : worker_.Requests()) EXPECT_EQ(r.body.find("OUTSIDE SECRET"), std::string::npos);
  EXPECT_TRUE(Posts("rag_ingest_direct").empty());
}

// A card the model wrote, in a folder swapped for a link before the card is read back: the
// outside look-alike is never posted as the document's card.
TEST_F(DirectFixture, CardReadBackNeverFollowsAFolderSwappedForALink) {
  testing::TempDir outside;
  testing::WriteFile(outside / ".wiki/doc.md", "OUTSIDE SECRET");
  Write("sub/doc.md", kSource);
  extract_ = [&](const std::string& root, const std::string& rel) -> Result<std::vector<std::string>> {
    testing::WriteFile(path::Join(root, "sub/.wiki/doc.md"), kGoodCard);
    SwapForLink(root, "sub", outside.path());
    (void)rel;
    return std::vector<std::string>{"sub/.wiki/doc.md"};
  };
  FolderOutcome out = Pass();
  EXPECT_EQ(Summary(out.results), Strings{"added:sub/doc.md:failed"});
  EXPECT_EQ(out.results.back().error, "讀卡片失敗：open " + folder_ / "sub" + ": is a symbolic link");
  for (const auto& r : worker_.Requests()) EXPECT_EQ(r.body.find("OUTSIDE SECRET"), std::string::npos);
}

}  // namespace
}  // namespace dovrel::collector::direct_test
