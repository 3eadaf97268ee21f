// Everyday file operations under the direct pass, with the real wiki filing: folder renames,
// moves back over a queued takedown, a subfolder swapped for a link, nested watched folders,
// the sync-now signal and the temporary files of a killed write. Every live document must
// end up ingested under its path with its cards, and nothing may keep failing.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "base/fs.h"
#include "base/fsat.h"
#include "base/hash.h"
#include "base/owntemp.h"
#include "collector/cards/card_ownership.h"
#include "collector/cards/cleanup.h"
#include "collector/cards/extract.h"
#include "collector/cards/wikibuild.h"
#include "collector/engine/passcache.h"
#include "collector/engine/takedown.h"
#include "collector/sync/leftovers.h"
#include "collector/sync/vault.h"
#include "direct_fixture.h"
#include "e2e/e2e_fixture.h"
#include "support/documents.h"
#include "support/hostile.h"

namespace dovrel::collector::direct_test {
namespace {

using Strings = std::vector<std::string>;

// A document the fake model's extract grounds in.
std::string Doc(const std::string& tag) {
  return "# 筆記 " + tag + "\n\n團隊每週檢討交付流程，記錄改進事項。\n編號 " + tag + "。\n";
}

// Every card file inside a `.wiki` folder below root (indexes left out), relative to root.
std::set<std::string> CardFiles(const std::string& root, const Strings& skipDirs = {}) {
  std::set<std::string> out;
  (void)fs::Walk(root, [&](const fs::WalkEntry& e) {
    if (std::find(skipDirs.begin(), skipDirs.end(), e.rel) != skipDirs.end()) return fs::WalkAction::SkipDir;
    if (e.type == fs::FileType::Regular && e.rel.find(".wiki/") != std::string::npos && e.rel.ends_with(".md") &&
        path::Base(e.rel) != "00-INDEX.md") {
      out.insert(e.rel);
    }
    return fs::WalkAction::Continue;
  });
  return out;
}

// The wiki manifest of root: document path (relative to root) → its card paths.
std::map<std::string, Strings> WikiDocs(const std::string& root) {
  std::map<std::string, Strings> out;
  auto m = loadWikiManifest(root);
  EXPECT_TRUE(m.has_value());
  if (!m) return out;
  for (const auto& d : m->docs) {
    out[d.node == kRootNodeLabel ? d.path : d.node + "/" + d.path] = d.cards;
  }
  return out;
}

// The warnings among rs whose text holds needle.
Strings WarningsWith(const std::vector<DirectResult>& rs, std::string_view needle) {
  Strings out;
  for (const auto& r : rs) {
    if (r.type == "warning" && r.error.find(needle) != std::string::npos) out.push_back(r.error);
  }
  return out;
}

Strings Failures(const std::vector<DirectResult>& rs) {
  Strings out;
  for (const auto& r : rs) {
    if (r.status == "failed") out.push_back(r.type + ":" + r.path + ": " + r.error);
  }
  return out;
}

class Everyday : public DirectFixture {
 protected:
  // One pass over root, one of the watched folders; its failures join failures, each after
  // the folder's path.
  void PassOver(const std::string& root, const Strings& watched, Strings& failures) {
    FolderOutcome o = runDirectOnceRoot(cfg_, root, false, quota_, timeutil::FromUnix(now_), env_, watched);
    for (auto& f : Failures(o.results)) failures.push_back(root + ": " + f);
  }
  // Edits document a, then b, a pass after each: the warnings of the first pass holding
  // needle. Neither pass fails, and the second says nothing of it again.
  Strings WarnedOnceOverTwoEdits(const std::string& a, const std::string& b, std::string_view needle) {
    Write(a, Doc(a) + "改過。\n");
    const FolderOutcome first = Pass();
    EXPECT_EQ(Failures(first.results), Strings{});
    Write(b, Doc(b) + "改過。\n");
    const FolderOutcome second = Pass();
    EXPECT_EQ(Failures(second.results), Strings{});
    for (const auto& r : second.results) EXPECT_EQ(r.error.find(needle), std::string::npos) << "said once: " << r.error;
    return WarningsWith(first.results, needle);
  }
  void SetUp() override {
    DirectFixture::SetUp();
    // The model's extract goes through the real wiki filing.
    extract_ = [this](const std::string& root, const std::string& rel) -> Result<std::vector<std::string>> {
      auto text = fs::ReadFile(path::Join(root, rel));
      if (!text) return Fail(text.error());
      const auto reply = nlohmann::json::parse(e2e::ExtractReply());
      auto x = parseWikiExtractJSON(reply["output"].get<std::string>());
      if (!x) return Fail(x.error());
      return BuildWikiDoc(root, rel, *text, &*x, timeutil::FromUnix(now_), warnings_);
    };
  }

  // Every document of root on disk is ingested at its content, has its wiki entry, and the
  // cards on disk are exactly those the wiki lists.
  void ExpectSettled(const std::string& root, const Strings& docs, const Strings& skipDirs = {}) {
    auto m = LoadManifest(cfg_.manifestPathFor(root), root);
    ASSERT_TRUE(m.has_value());
    Strings tracked;
    for (const auto& [rel, e] : m->entries) {
      tracked.push_back(rel);
      EXPECT_EQ(e.ingested_hash, e.content_hash) << rel;
    }
    EXPECT_EQ(tracked, docs);
    EXPECT_TRUE(m->pending_takedowns.empty());
    Strings filed;
    std::set<std::string> listed;
    for (const auto& [doc, cards] : WikiDocs(root)) {
      filed.push_back(doc);
      EXPECT_FALSE(cards.empty()) << doc;
      listed.insert(cards.begin(), cards.end());
    }
    EXPECT_EQ(filed, docs);
    EXPECT_EQ(CardFiles(root, skipDirs), listed) << "no card left behind, none missing";
  }

  std::string takedownPath_ = std::string("/webhooks/named/") + kNamespace + "/rag_takedown_direct/trigger";
};

TEST_F(Everyday, FolderRenameKeepsEveryDocumentWithItsCards) {
  Write("sub/a.md", Doc("a"), now_ - 20);
  Write("sub/b.md", Doc("b"), now_ - 10);
  ASSERT_FALSE(Pass().failed);
  ASSERT_EQ(rename((folder_ / "sub").c_str(), (folder_ / "renamed").c_str()), 0);

  FolderOutcome moved = Pass();
  EXPECT_EQ(Failures(moved.results), Strings{});
  EXPECT_EQ(Summary(moved.results), (Strings{"renamed:renamed/b.md:ingested", "renamed:renamed/a.md:ingested",
                                             "renamed_takedown:sub/a.md:removed",
                                             "renamed_takedown:sub/b.md:removed"}));
  EXPECT_EQ(Summary(Pass().results), Strings{}) << "nothing fails or repeats in later passes";
  ExpectSettled(folder_.path(), {"renamed/a.md", "renamed/b.md"});
  for (const auto& card : CardFiles(folder_.path())) EXPECT_TRUE(card.starts_with("renamed/.wiki/")) << card;
  EXPECT_FALSE(fs::Exists(folder_ / "sub")) << "the old folder is not made again";
}

// The folder is renamed while one of its documents is being edited: the scan sees that one
// removed and a new one added, but its cards moved along with the folder all the same.
TEST_F(Everyday, FolderRenamedWhileADocumentIsEditedKeepsItsCards) {
  for (const std::string doc : {"sub/a.md", "sub/b.md", "t1.md", "t2.md", "t3.md"}) Write(doc, Doc(doc), now_ - 20);
  ASSERT_FALSE(Pass().failed);
  ASSERT_EQ(rename((folder_ / "sub").c_str(), (folder_ / "renamed").c_str()), 0);
  Write("renamed/a.md", Doc("a") + "改過了。\n", now_ - 5);

  FolderOutcome moved = Pass();
  EXPECT_EQ(Failures(moved.results), Strings{});
  EXPECT_EQ(Summary(Pass().results), Strings{}) << "nothing fails or repeats in later passes";
  ExpectSettled(folder_.path(), {"renamed/a.md", "renamed/b.md", "t1.md", "t2.md", "t3.md"});
  for (const auto& card : CardFiles(folder_.path())) EXPECT_FALSE(card.starts_with("sub/")) << card;
}

// A build killed half-way recorded a card it never wrote; the folder is renamed before the
// next pass. The cards it did write moved along with the folder and go with the entry.
TEST_F(Everyday, FolderRenamedAfterAKilledBuildKeepsTheCardsItWrote) {
  for (const std::string doc : {"sub/a.md", "sub/b.md"}) Write(doc, Doc(doc), now_ - 20);
  auto build = extract_;
  extract_ = [&](const std::string& root, const std::string& rel) -> Result<std::vector<std::string>> {
    auto cards = build(root, rel);
    if (rel != "sub/a.md" || !cards) return cards;
    // What the kill leaves: the early record lists a card the build had not written yet, and
    // the document was never marked ingested.
    auto m = loadWikiManifest(root);
    if (!m) return Fail(m.error());
    for (auto& d : m->docs) {
      if (d.path == "a.md") d.cards.push_back("sub/.wiki/還沒寫.md");
    }
    if (auto st = saveWikiManifest(root, *m); !st) return Fail(st.error());
    return Fail("killed");
  };
  (void)Pass();
  extract_ = build;
  ASSERT_EQ(rename((folder_ / "sub").c_str(), (folder_ / "renamed").c_str()), 0);
  now_ += 86400;  // past the retry delay of the "killed" ingest

  EXPECT_EQ(Failures(Pass().results), Strings{});
  EXPECT_EQ(Summary(Pass().results), Strings{}) << "nothing fails or repeats in later passes";
  ExpectSettled(folder_.path(), {"renamed/a.md", "renamed/b.md"});
}

// Documents removed one at a time, each pass cut short before its takedown went through (a
// refused takedown stands in for the kill): no scan saw them vanish at once, so the guard
// against mass deletion never holds them back for good.
TEST_F(Everyday, RemovalsSeenOneByOneNeverAddUpToAMassDeletion) {
  Strings docs;
  for (int i = 0; i < 7; ++i) {
    docs.push_back("d" + std::to_string(i) + ".md");
    Write(docs.back(), Doc(docs.back()));
  }
  ASSERT_FALSE(Pass().failed);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(unlink((folder_ / docs[i]).c_str()), 0);
    for (int owed = 0; owed <= i; ++owed) worker_.Enqueue("POST", takedownPath_, testing::TextReply(500, "busy"));
    FolderOutcome cut = Pass();
    for (const auto& r : cut.results) EXPECT_NE(r.type, "warning") << r.error;
    EXPECT_EQ(Stored().entries.count(docs[i]), 1u) << "its entry outlives the refused takedown";
  }

  FolderOutcome last = Pass();
  EXPECT_EQ(Failures(last.results), Strings{});
  EXPECT_EQ(Summary(last.results), (Strings{"removed:d0.md:removed", "removed:d1.md:removed", "removed:d2.md:removed"}));
  EXPECT_EQ(Summary(Pass().results), Strings{});
  ExpectSettled(folder_.path(), {"d3.md", "d4.md", "d5.md", "d6.md"});
}

// Documents are removed and their takedowns refused; then their folder is renamed. Their cards
// went along with the folder and must not stay there, listed by nothing, taking the card names
// the folder's documents need: whether a live document moved with them or none is left.
TEST_F(Everyday, FolderRenamedAfterARefusedRemovalTakesNoStrayCardsAlong) {
  for (const std::string doc : {"sub/a.md", "sub/b.md", "t1.md", "t2.md", "t3.md"}) Write(doc, Doc(doc), now_ - 20);
  ASSERT_FALSE(Pass().failed);
  ASSERT_EQ(unlink((folder_ / "sub/a.md").c_str()), 0);
  worker_.Enqueue("POST", takedownPath_, testing::TextReply(500, "busy"));
  EXPECT_EQ(Summary(Pass().results), Strings{"removed:sub/a.md:failed"});
  ASSERT_EQ(rename((folder_ / "sub").c_str(), (folder_ / "renamed").c_str()), 0);

  EXPECT_EQ(Failures(Pass().results), Strings{});
  Write("renamed/c.md", Doc("c"));
  EXPECT_EQ(Failures(Pass().results), Strings{}) << "a new document of the folder finds its card names free";
  EXPECT_EQ(Summary(Pass().results), Strings{});
  ExpectSettled(folder_.path(), {"renamed/b.md", "renamed/c.md", "t1.md", "t2.md", "t3.md"});

  // Every document of a folder removed, then the folder renamed: no live document shows
  // where it went.
  for (const std::string doc : {"old/x.md", "old/y.md"}) Write(doc, Doc(doc), now_ - 20);
  ASSERT_FALSE(Pass().failed);
  for (const std::string doc : {"old/x.md", "old/y.md"}) {
    ASSERT_EQ(unlink((folder_ / doc).c_str()), 0);
    worker_.Enqueue("POST", takedownPath_, testing::TextReply(500, "busy"));
  }
  EXPECT_EQ(Failures(Pass().results).size(), 2u);
  ASSERT_EQ(rename((folder_ / "old").c_str(), (folder_ / "new").c_str()), 0);
  EXPECT_EQ(Failures(Pass().results), Strings{});
  Write("new/z.md", Doc("z"));
  EXPECT_EQ(Failures(Pass().results), Strings{});
  EXPECT_EQ(Summary(Pass().results), Strings{});
  ExpectSettled(folder_.path(), {"new/z.md", "renamed/b.md", "renamed/c.md", "t1.md", "t2.md", "t3.md"});
}

// A document moved out of a folder whose old name's takedown the worker refused keeps its
// old cards in that folder's `.wiki` until the takedown goes through; the folder is renamed
// meanwhile and takes them along. They must not stay behind there for good, nor hold the card
// names of a new document of the same name.
TEST_F(Everyday, FolderRenamedAfterARefusedMoveOutTakesNoStrayCardsAlong) {
  for (const std::string doc : {"sub/a.md", "sub/b.md", "only/x.md", "other/o.md", "t1.md"}) {
    Write(doc, Doc(doc), now_ - 20);
  }
  ASSERT_FALSE(Pass().failed);
  for (const std::string doc : {"a.md", "x.md"}) {
    const std::string from = doc == "a.md" ? "sub/a.md" : "only/x.md";
    ASSERT_EQ(rename((folder_ / from).c_str(), (folder_ / ("other/" + doc)).c_str()), 0);
    worker_.Enqueue("POST", takedownPath_, testing::TextReply(500, "busy"));
  }
  EXPECT_EQ(Failures(Pass().results).size(), 2u);
  ASSERT_EQ(Stored().pending_takedowns.size(), 2u);

  // One folder keeps a live document that shows where it went; the other is left with none.
  ASSERT_EQ(rename((folder_ / "sub").c_str(), (folder_ / "renamed").c_str()), 0);
  ASSERT_EQ(rename((folder_ / "only").c_str(), (folder_ / "moved").c_str()), 0);
  for (int i = 0; i < 2; ++i) worker_.Enqueue("POST", takedownPath_, testing::TextReply(500, "busy"));
  EXPECT_EQ(Failures(Pass().results).size(), 2u) << "only the refused takedowns fail";
  Write("renamed/c.md", Doc("c"));
  Write("moved/y.md", Doc("y"));
  EXPECT_EQ(Failures(Pass().results), Strings{}) << "new documents find their card names free";
  EXPECT_EQ(Summary(Pass().results), Strings{});
  ExpectSettled(folder_.path(), {"moved/y.md", "other/a.md", "other/o.md", "other/x.md", "renamed/b.md",
                                 "renamed/c.md", "t1.md"});
}

// Between two passes a document leaves its folder, deleted or moved out, and the folder is
// renamed. Its cards went along with the folder's `.wiki`: they must not stay there, listed by
// nothing, taking the card names of the folder's other documents, and the folder's old name
// must never come back as a folder of ours.
// The user renames a folder, makes a new one of the old name and moves a document back into
// it before the next pass: that document never changed its path, yet its cards went with the
// renamed folder's `.wiki`. They must not stay there under no entry, holding the card names
// of the documents that did move, and the document must get its cards again.
TEST_F(Everyday, DocumentPutBackIntoAFolderMadeAgainGetsItsCards) {
  for (const std::string doc : {"b/d0.md", "b/k.md", "t1.md", "t2.md", "t3.md"}) Write(doc, Doc(doc), now_ - 20);
  ASSERT_FALSE(Pass().failed);
  ASSERT_EQ(rename((folder_ / "b").c_str(), (folder_ / "r0").c_str()), 0);
  ASSERT_TRUE(fs::MkdirAll(folder_ / "b"));
  ASSERT_EQ(rename((folder_ / "r0/d0.md").c_str(), (folder_ / "b/d0.md").c_str()), 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Failures(Pass().results), Strings{}) << "pass " << i;
  EXPECT_EQ(Summary(Pass().results), Strings{});
  ExpectSettled(folder_.path(), {"b/d0.md", "r0/k.md", "t1.md", "t2.md", "t3.md"});
}

TEST_F(Everyday, DocumentLeavesAsItsFolderIsRenamed) {
  struct Case {
    std::string name;
    std::function<void(const std::string& root)> leave;
    Strings settled;
  };
  const std::vector<Case> cases = {
      {"deleted", [](const std::string& r) { ASSERT_EQ(unlink((r + "/sub/a.md").c_str()), 0); },
       {"renamed/b.md", "t1.md", "t2.md", "t3.md"}},
      {"moved out", [](const std::string& r) { ASSERT_EQ(rename((r + "/sub/a.md").c_str(), (r + "/a.md").c_str()), 0); },
       {"a.md", "renamed/b.md", "t1.md", "t2.md", "t3.md"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& e : std::filesystem::directory_iterator(folder_.path())) std::filesystem::remove_all(e.path());
    std::filesystem::remove(cfg_.manifestPathFor(folder_.path()));
    for (const std::string doc : {"sub/a.md", "sub/b.md", "t1.md", "t2.md", "t3.md"}) Write(doc, Doc(doc), now_ - 20);
    ASSERT_FALSE(Pass().failed);
    c.leave(folder_.path());
    ASSERT_EQ(rename((folder_ / "sub").c_str(), (folder_ / "renamed").c_str()), 0);

    EXPECT_EQ(Failures(Pass().results), Strings{});
    EXPECT_EQ(Failures(Pass().results), Strings{}) << "nothing fails in later passes";
    ExpectSettled(folder_.path(), c.settled);
    EXPECT_FALSE(fs::Exists(folder_ / "sub")) << "the old folder is not made again";
  }
}

// A second collector (run by hand beside the app's, or a second app) reaches a folder while a
// pass works there. Two passes reading and rewriting the same manifests at once drop each
// other's entries and leave cards no entry claims, which then take the names of the folder's
// documents for good. The second one leaves the busy folder alone this time and says so.
TEST_F(Everyday, SecondCollectorLeavesABusyFolderAlone) {
  for (const std::string doc : {"a.md", "b.md", "c.md"}) Write(doc, Doc(doc), now_ - 20);
  auto build = extract_;
  std::optional<FolderOutcome> second;
  size_t secondRequests = 0;
  extract_ = [&](const std::string& root, const std::string& rel) {
    if (!second) {
      const size_t before = worker_.Requests().size();
      DirectConfig other = cfg_;
      quotaState quota;
      second.emplace();
      *second = runDirectOnceRoot(other, folder_.path(), false, quota, timeutil::FromUnix(now_), env_);
      secondRequests = worker_.Requests().size() - before;
    }
    return build(root, rel);
  };
  FolderOutcome first = Pass();
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->failed);
  ASSERT_EQ(second->results.size(), 1u);
  EXPECT_EQ(second->results[0].type, "");
  EXPECT_EQ(second->results[0].status, "failed");
  EXPECT_NE(second->results[0].error.find("正在處理這個資料夾"), std::string::npos) << second->results[0].error;
  EXPECT_EQ(Failures(first.results), Strings{});
  EXPECT_EQ(Summary(first.results).size(), 3u);
  extract_ = build;
  EXPECT_EQ(Summary(Pass().results), Strings{}) << "the next pass finds the folder settled";
  ExpectSettled(folder_.path(), {"a.md", "b.md", "c.md"});
  EXPECT_EQ(secondRequests, 0u) << "the second one sent nothing";
}

// A second collector watches a folder inside (or around) the folder a pass works in: a
// collector that does not know the inner folder is watched files its documents as its own,
// so both would rewrite the inner folder's cards and wiki manifest at once. Whichever comes
// second leaves its folder alone this time and says so; the first one's work stands.
TEST_F(Everyday, ASecondCollectorInsideOrAroundABusyFolderStepsAside) {
  for (const bool outerFirst : {true, false}) {
    SCOPED_TRACE(outerFirst ? "inner while outer works" : "outer while inner works");
    const std::string top = outerFirst ? "a" : "b";
    const std::string outer = folder_ / top, inner = folder_ / (top + "/inner");
    struct {
      std::string first, second;  // the pass at work, the one that arrives meanwhile
    } c{outerFirst ? outer : inner, outerFirst ? inner : outer};
    Write(top + "/inner/x.md", Doc(top), now_ - 20);
    auto build = extract_;
    std::optional<FolderOutcome> second;
    size_t secondRequests = 0;
    extract_ = [&](const std::string& root, const std::string& rel) {
      if (!second) {
        const size_t before = worker_.Requests().size();
        DirectConfig other = cfg_;
        quotaState quota;
        second = runDirectOnceRoot(other, c.second, false, quota, timeutil::FromUnix(now_), env_);
        secondRequests = worker_.Requests().size() - before;
      }
      return build(root, rel);
    };
    FolderOutcome first = runDirectOnceRoot(cfg_, c.first, false, quota_, timeutil::FromUnix(now_), env_);
    extract_ = build;
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(second->failed);
    EXPECT_EQ(Failures(second->results), Strings{":: " + std::string(kFolderBusy)});
    EXPECT_EQ(secondRequests, 0u) << "the second one sent nothing";
    EXPECT_EQ(Failures(first.results), Strings{});
  }
}

// An earlier version handed wiki entries over to a renamed folder's new name; a pass killed
// right after that, with the rename then undone, left the entries filed under a folder that
// is gone while their cards are back home. An edited document must find its card names its
// own, and the untouched one gets its entry home too; the entries of the gone folder go.
TEST_F(Everyday, FolderRenameUndoneAfterAKilledPassKeepsEveryCard) {
  for (const std::string doc : {"sub/a.md", "sub/b.md", "t1.md"}) Write(doc, Doc(doc), now_ - 20);
  ASSERT_FALSE(Pass().failed);
  auto wiki = loadWikiManifest(folder_.path());
  ASSERT_TRUE(wiki.has_value());
  auto away = [](const std::string& card) { return card.starts_with("sub/") ? "moved/" + card.substr(4) : card; };
  for (auto& d : wiki->docs) {
    if (d.node != "sub") continue;
    d.node = "moved";
    d.doc_id = docIDOf(d.node, d.path);
    std::map<std::string, std::string> ids;
    for (auto& [card, id] : d.card_ids) ids[away(card)] = id;
    d.card_ids = std::move(ids);
    for (auto& card : d.cards) card = away(card);
  }
  ASSERT_TRUE(saveWikiManifest(folder_.path(), *wiki).has_value());

  Write("sub/a.md", Doc("sub/a.md") + "改過。\n");
  EXPECT_EQ(Failures(Pass().results), Strings{});
  cfg_.ForceSync = true;
  EXPECT_EQ(Failures(Pass().results), Strings{});
  cfg_.ForceSync = false;
  EXPECT_EQ(Summary(Pass().results), Strings{});
  ExpectSettled(folder_.path(), {"sub/a.md", "sub/b.md", "t1.md"});
}

// An entry the wiki cannot carry along (here: its cards were lost before the folder moved)
// stays filed under the old folder name. Writing the indexes must not bring that folder back.
TEST_F(Everyday, FolderRenamedAwayIsNeverMadeAgain) {
  for (const std::string doc : {"sub/a.md", "sub/b.md", "t1.md"}) Write(doc, Doc(doc), now_ - 20);
  ASSERT_FALSE(Pass().failed);
  const auto filed = WikiDocs(folder_.path());
  for (const auto& card : filed.at("sub/b.md")) ASSERT_EQ(unlink((folder_ / card).c_str()), 0);
  ASSERT_EQ(rename((folder_ / "sub").c_str(), (folder_ / "moved").c_str()), 0);
  EXPECT_EQ(Failures(Pass().results), Strings{});
  EXPECT_FALSE(fs::Exists(folder_ / "sub")) << "the renamed folder came back";
  EXPECT_EQ(Failures(Pass().results), Strings{});
  EXPECT_FALSE(fs::Exists(folder_ / "sub"));
}

TEST_F(Everyday, MoveBackOverAQueuedTakedownKeepsTheDocument) {
  Write("doc.md", Doc("d"));
  ASSERT_FALSE(Pass().failed);
  ASSERT_TRUE(fs::MkdirAll(folder_ / "sub"));
  ASSERT_EQ(rename((folder_ / "doc.md").c_str(), (folder_ / "sub/doc.md").c_str()), 0);
  worker_.Enqueue("POST", takedownPath_, testing::TextReply(500, "busy"));
  EXPECT_EQ(Summary(Pass().results), (Strings{"renamed:sub/doc.md:ingested", "renamed_takedown:doc.md:failed"}));
  ASSERT_EQ(Stored().pending_takedowns.count("doc.md"), 1u);

  ASSERT_EQ(rename((folder_ / "sub/doc.md").c_str(), (folder_ / "doc.md").c_str()), 0);
  worker_.ClearRequests();
  FolderOutcome back = Pass();
  EXPECT_EQ(Failures(back.results), Strings{});
  EXPECT_EQ(Summary(back.results), (Strings{"renamed:doc.md:ingested", "renamed_takedown:sub/doc.md:removed"}));
  Strings takenDown;
  for (const auto& r : Posts("rag_takedown_direct")) takenDown.push_back(r.json().value("page_name", ""));
  // The folder sub is gone again, and its card with it.
  EXPECT_EQ(takenDown, (Strings{"資料夾：" + path::Base(folder_.path()) + "/sub", "doc"}))
      << "the live name is never taken down";
  EXPECT_EQ(Summary(Pass().results), Strings{});
  ExpectSettled(folder_.path(), {"doc.md"});
}

// A document moves away and the worker refuses its old name's takedown; then a different file
// appears at the old name, and the model fails on it. Nothing has been posted over the old
// page, so its takedown stays owed, goes out at the next pass, and only then, with the model
// back, does the new file's card follow.
TEST_F(Everyday, NewFileFailingAtAMovedDocumentsOldNameKeepsItsTakedownOwed) {
  Write("a.md", Doc("a"));
  ASSERT_FALSE(Pass().failed);
  ASSERT_EQ(rename((folder_ / "a.md").c_str(), (folder_ / "b.md").c_str()), 0);
  worker_.Enqueue("POST", takedownPath_, testing::TextReply(500, "busy"));
  ASSERT_EQ(Summary(Pass().results), (Strings{"renamed:b.md:ingested", "renamed_takedown:a.md:failed"}));
  ASSERT_EQ(Stored().pending_takedowns, (std::map<std::string, std::string>{{"a.md", "a"}}));

  const auto filing = extract_;
  extract_ = [](const std::string&, const std::string&) -> Result<std::vector<std::string>> {
    return Fail("模型暫時不可用");
  };
  Write("a.md", Doc("另一份"));
  worker_.Enqueue("POST", takedownPath_, testing::TextReply(500, "busy"));  // refused once more
  worker_.ClearRequests();
  EXPECT_EQ(Summary(Pass().results), (Strings{"added:a.md:failed", "renamed_takedown:a.md:failed"}));
  EXPECT_EQ(Stored().pending_takedowns, (std::map<std::string, std::string>{{"a.md", "a"}}))
      << "still owed: nothing was posted over the old page";
  EXPECT_EQ(Stored().entries["a.md"].ingested_hash, "");

  worker_.ClearRequests();
  const FolderOutcome sent = Pass();
  EXPECT_EQ(Summary(sent.results), (Strings{"added:a.md:skipped", "renamed_takedown:a.md:removed"}));
  Strings takenDown;
  for (const auto& r : Posts("rag_takedown_direct")) takenDown.push_back(r.json().value("page_name", ""));
  EXPECT_EQ(takenDown, Strings{"a"});
  EXPECT_TRUE(Stored().pending_takedowns.empty());
  EXPECT_FALSE(WikiDocs(folder_.path()).contains("a.md")) << "the old page's wiki record went with it";

  extract_ = filing;
  now_ += 3600;  // past the failed file's retry time
  worker_.ClearRequests();
  EXPECT_EQ(Summary(Pass().results), Strings{"added:a.md:ingested"});
  EXPECT_EQ(Posts("rag_takedown_direct").size(), 0u) << "the new page is never taken down";
  ExpectSettled(folder_.path(), {"a.md", "b.md"});
}

// A subfolder whose documents were filed is swapped for a link (to a folder outside). Its
// documents are not tracked through the link, its node's index cannot be written any more,
// and that must not stop the other documents of the folder.
TEST_F(Everyday, SubfolderSwappedForALinkDoesNotBlockTheRest) {
  Write("sub/a.md", Doc("a"));
  Write("sub/b.md", Doc("b"));
  Write("top.md", Doc("t"));
  ASSERT_FALSE(Pass().failed);
  testing::TempDir outside;
  ASSERT_EQ(rename((folder_ / "sub").c_str(), (outside / "moved").c_str()), 0);
  ASSERT_EQ(symlink((outside / "moved").c_str(), (folder_ / "sub").c_str()), 0);
  const std::string outsideIndex = testing::ReadFile(outside / "moved/.wiki/00-INDEX.md");
  Write("new.md", Doc("n"));

  FolderOutcome out = Pass();
  EXPECT_EQ(Failures(out.results), Strings{});
  Strings ingested;
  for (const auto& r : out.results) {
    if (r.status == "ingested" && r.type != "inventory" && r.type != "folder") ingested.push_back(r.path);
  }
  EXPECT_EQ(ingested, Strings{"new.md"});
  for (const auto& [rel, e] : Stored().entries) EXPECT_FALSE(rel.starts_with("sub/") && e.ingested_hash.empty()) << rel;
  EXPECT_FALSE(Stored().entries.contains("sub")) << "a linked folder is not tracked";
  EXPECT_EQ(testing::ReadFile(outside / "moved/.wiki/00-INDEX.md"), outsideIndex) << "nothing written through the link";
  EXPECT_TRUE(WikiDocs(folder_.path()).contains("new.md"));
}

// F and F/inner are both watched. Each document has one owner: the inner folder's own pass.
TEST_F(Everyday, NestedWatchedFolderBelongsToItsOwnPass) {
  const std::string inner = folder_ / "inner";
  Write("o.md", Doc("o"));
  Write("inner/i.md", Doc("i"));
  for (const Strings& order : {Strings{folder_.path(), inner}, Strings{inner, folder_.path()}}) {
    SCOPED_TRACE(order.front());
    cfg_.watch_folders = order;
    RunOutcome run = RunDirectOnce(cfg_, false, env_);
    EXPECT_EQ(Failures(run.results), Strings{});
    EXPECT_EQ(run.exitStatus, 0);
    ExpectSettled(folder_.path(), {"o.md"}, {"inner"});
    ExpectSettled(inner, {"i.md"});
  }
  EXPECT_EQ(Posts("rag_takedown_direct").size(), 0u);
}

// F was watched alone and filed inner/i.md; then F/inner is watched as well. The entries
// the outer manifest had there are handed over: taken down under the outer folder's name
// (its cards there with them), and filed again by the inner folder's own pass.
TEST_F(Everyday, NestedWatchedFolderTakesOverWhatTheOuterHad) {
  const std::string inner = folder_ / "inner";
  Write("o.md", Doc("o"));
  Write("inner/i.md", Doc("i"));
  cfg_.watch_folders = {folder_.path()};
  ASSERT_EQ(RunDirectOnce(cfg_, false, env_).exitStatus, 0);
  ASSERT_TRUE(WikiDocs(folder_.path()).contains("inner/i.md"));

  cfg_.watch_folders = {folder_.path(), inner};
  RunOutcome run = RunDirectOnce(cfg_, false, env_);
  EXPECT_EQ(Failures(run.results), Strings{});
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(Summary(run.results), (Strings{"renamed_takedown:inner/i.md:removed", "added:i.md:ingested"}));
  EXPECT_EQ(Summary(RunDirectOnce(cfg_, false, env_).results), Strings{});
  ExpectSettled(folder_.path(), {"o.md"}, {"inner"});
  ExpectSettled(inner, {"i.md"});
  Strings takenDown;
  for (const auto& r : Posts("rag_takedown_direct")) takenDown.push_back(r.json().value("path", ""));
  EXPECT_EQ(takenDown, Strings{"inner/i.md"});
}

// Only a regular file is the app's request for a pass; anything else of that name is left
// alone, and asks for nothing.
TEST(SyncNowSignal, OnlyARegularFileIsTheSignal) {
  struct Case {
    std::string name;
    std::function<void(const std::string& p, const std::string& outside)> make;
    bool signal;
  };
  const std::vector<Case> cases = {
      {"empty file", [](const std::string& p, const std::string&) { testing::WriteFile(p, ""); }, true},
      {"file with content", [](const std::string& p, const std::string&) { testing::WriteFile(p, "x"); }, true},
      {"absent", [](const std::string&, const std::string&) {}, false},
      {"folder with a file", [](const std::string& p, const std::string&) { testing::WriteFile(p + "/keep", "k"); },
       false},
      {"empty folder", [](const std::string& p, const std::string&) { ASSERT_TRUE(fs::MkdirAll(p)); }, false},
      {"link to a file",
       [](const std::string& p, const std::string& o) {
         testing::WriteFile(o + "/target", "t");
         ASSERT_EQ(symlink((o + "/target").c_str(), p.c_str()), 0);
       },
       false},
      {"pipe", [](const std::string& p, const std::string&) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir app, outside;
    const std::string p = app / "sync-now";
    c.make(p, outside.path());
    struct stat before{};
    const bool existed = ::lstat(p.c_str(), &before) == 0;
    EXPECT_EQ(consumeSyncNowSignal(p), c.signal);
    EXPECT_EQ(consumeSyncNowSignal(p), false) << "asked once";
    if (c.signal) {
      EXPECT_FALSE(fs::Exists(p));
    } else if (existed) {
      struct stat after{};
      ASSERT_EQ(::lstat(p.c_str(), &after), 0) << "left alone";
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT);
    }
  }
}

// A temporary file of ours as a writer killed before its rename leaves it behind: made by
// the writers' own way, so its name is its identity. Returns its path.
std::string OurTemp(const std::string& dir, std::string_view prefix) {
  const fs::UniqueFd d(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  auto t = fs::WriteTempAt(d.get(), prefix, "partial", 0600, /*sync=*/false, dir);
  EXPECT_TRUE(t.has_value()) << dir;
  return t ? path::Join(dir, t->name) : dir + "/(none)";
}

// A pass removes what its own killed atomic writes left behind, beside the manifests and
// status.json and in the wiki folders, and only what proves itself ours: nothing of another
// shape, nothing that is not a plain file, nothing outside those folders, and no file that
// merely wears the name (tests/e2e makes real leftovers with real kills).
TEST_F(Everyday, LeftoverTemporaryFilesOfOurWritesGoAtPassStart) {
  Write("doc.md", Doc("d"));
  Write("proj/p.md", Doc("p"));
  cfg_.watch_folders = {folder_.path()};
  ASSERT_EQ(RunDirectOnce(cfg_, false, env_).exitStatus, 0);
  testing::TempDir outside;
  testing::WriteFile(outside / "target", "outside");
  auto at = [&](const std::string& rel) {
    if (rel == "F") return folder_.path();
    return rel.starts_with("F/") ? folder_ / rel.substr(2) : app_ / rel;
  };
  struct Ours {
    std::string dir;  // in the app folder, or below the watched folder with "F/"
    std::string_view prefix;
    bool goes;
  };
  const std::vector<Ours> ours = {
      {"", ".manifest-", true},
      {"", ".status.json.", true},
      {"", ".machine-", true},
      {"F/.wiki", ".manifest.json.", true},
      {"F/.wiki", ".card-", true},
      {"F/proj/.wiki", ".card-", true},
      {"F", ".manifest-", false},              // the user's folder holds no manifest
      {"F/proj/.wiki", ".manifest.json.", false},  // only the root's `.wiki` holds the manifest
      {"F/.wiki", ".manifest-", false},
      // A file a kill caught under the private name of a delete (fs::RemoveIfStill).
      {"", ".removing-0123456789abcdef-", true},
      {"F/.wiki", ".removing-0123456789abcdef-", true},
      {"F/proj/.wiki", ".removing-fedcba9876543210-", true},
  };
  std::vector<std::pair<std::string, bool>> made;
  for (const Ours& o : ours) made.emplace_back(OurTemp(o.dir.empty() ? app_.path() : at(o.dir), o.prefix), o.goes);
  const std::vector<std::string> others = {
      ".config-0123456789abcdef.tmp",  // the app's and config.json's
      "config.json.tmp",
      ".manifest-0123456789ABCDEF.tmp",  // not our digits
      ".manifest-0123456789abcde.tmp",   // one digit short
      ".manifest-0123456789abcdef.tmp.bak",
      ".status.json.0123456789abcdef.tmp/keep",  // a folder of that name
      "F/.wiki/.removing-0123456789abcdef-0123456789abcdef.tmp",  // not its own identity
  };
  for (const std::string& rel : others) testing::WriteFile(at(rel), "partial");
  const std::string link = app_ / ".manifest-ffffffffffffffff.tmp";
  ASSERT_EQ(symlink((outside / "target").c_str(), link.c_str()), 0);

  ASSERT_EQ(RunDirectOnce(cfg_, false, env_).exitStatus, 0);
  for (const auto& [p, goes] : made) EXPECT_EQ(fs::Exists(p), !goes) << p;
  for (const std::string& rel : others) EXPECT_EQ(testing::ReadFileOr(at(rel)), "partial") << rel;
  EXPECT_TRUE(fs::Exists(link)) << "a link is not ours to delete";
  EXPECT_EQ(testing::ReadFile(outside / "target"), "outside");
  EXPECT_TRUE(fs::Exists(app_ / "status.json"));
  EXPECT_TRUE(fs::Exists(folder_ / ".wiki/manifest.json"));
}

// A file of the user's named exactly as our temporary files are, at every place a pass or a
// cleanup removes what our killed writes leave behind (beside the folder manifests too: the
// configuration may put them in a folder of the user's, here the home folder), is the user's:
// it outlives passes and `cleanup --apply` byte for byte, and the cleanup says why it stays.
TEST_F(Everyday, UsersFilesNamedLikeOurTemporaryFilesOutlivePassesAndCleanup) {
  Write("doc.md", Doc("d"));
  Write("proj/p.md", Doc("p"));
  cfg_.watch_folders = {folder_.path()};
  ASSERT_EQ(RunDirectOnce(cfg_, false, env_).exitStatus, 0);
  auto at = [&](const std::string& rel) {
    return rel.starts_with("F/") ? folder_ / rel.substr(2) : app_ / rel;
  };
  const std::vector<std::string> users = {
      ".manifest-0123456789abcdef.tmp",
      ".status.json.fedcba9876543210.tmp",
      ".machine-00112233445566ff.tmp",
      "F/.wiki/.manifest.json.a1b2c3d4e5f60718.tmp",
      "F/.wiki/.card-0123456789abcdef.tmp",
      "F/proj/.wiki/.card-0123456789abcdef.tmp",
  };
  for (const std::string& rel : users) testing::WriteFile(at(rel), "我的檔案 " + rel + "\n");
  // Edited documents: their builds write in both `.wiki` folders.
  Write("doc.md", Doc("d") + "改過。\n");
  Write("proj/p.md", Doc("p") + "改過。\n");
  for (int i = 0; i < 2; ++i) ASSERT_EQ(RunDirectOnce(cfg_, false, env_).exitStatus, 0);
  for (const std::string& rel : users) EXPECT_EQ(testing::ReadFileOr(at(rel)), "我的檔案 " + rel + "\n") << rel;

  auto plan = PlanCleanup(folder_.path(), {});
  ASSERT_TRUE(plan.has_value());
  std::map<std::string, std::string> kept;
  for (const auto& k : plan->Keep) kept[k.Rel] = k.Reason;
  const std::string why =
      "這個檔的名字像我們的暫存檔，但它不是我們寫下的那個檔（名字跟它自己的身分對不上，例如你複製或改名來的）——是你的檔，留著";
  for (const std::string& rel : users) {
    if (rel.starts_with("F/")) {
      EXPECT_EQ(kept[rel.substr(2)], why) << rel;
    }
  }
  ASSERT_TRUE(ApplyCleanup(folder_.path(), {}).has_value());
  for (const std::string& rel : users) EXPECT_EQ(testing::ReadFileOr(at(rel)), "我的檔案 " + rel + "\n") << rel;
}

// Cleanup counts a temporary file that proves itself ours among a `.wiki`'s own files: a
// `.wiki` holding nothing else goes whole.
TEST_F(Everyday, CleanupTakesOurOwnTemporaryFilesWithTheirWiki) {
  Write("doc.md", Doc("d"));
  Write("proj/p.md", Doc("p"));
  cfg_.watch_folders = {folder_.path()};
  ASSERT_EQ(RunDirectOnce(cfg_, false, env_).exitStatus, 0);
  const std::string card = OurTemp(folder_ / "proj/.wiki", ".card-");
  const std::string manifest = OurTemp(folder_ / ".wiki", ".manifest.json.");
  auto plan = PlanCleanup(folder_.path(), {});
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->Keep.size(), 0u) << plan->Keep.front().Rel;
  ASSERT_TRUE(ApplyCleanup(folder_.path(), {}).has_value());
  EXPECT_FALSE(fs::Exists(folder_ / "proj/.wiki"));
  EXPECT_FALSE(fs::Exists(folder_ / ".wiki"));
}

// Files in a `.wiki` that no wiki entry lists are the user's, whatever their names: a copy
// of a generated card the user kept and added to, and a note of their own in a `.wiki` we
// never wrote to. Their documents' folders go away (one with a namesake document written
// elsewhere): the files stay exactly as they are, and the new document gets cards of its own.
TEST_F(Everyday, UsersFilesInAWikiOutliveTheFolderOfACardOfTheirName) {
  for (const std::string doc : {"copied/m.md", "gone/plan.md", "replaced/report.md", "t1.md", "t2.md", "t3.md",
                                "t4.md", "t5.md", "t6.md"}) {
    Write(doc, Doc(path::Dir(doc) == "." ? doc : path::Dir(doc)), now_ - 20);
  }
  const std::string note = "# 我自己的會議筆記\n\n這是我寫的，不是產生的。\n";
  testing::WriteFile(folder_ / "notes/.wiki/筆記 gone.md", note);
  testing::WriteFile(folder_ / "notes/.wiki/筆記 replaced.md", note);
  ASSERT_FALSE(Pass().failed);
  const auto filed = WikiDocs(folder_.path());
  ASSERT_EQ(filed.size(), 9u);
  EXPECT_EQ(filed.at("copied/m.md").front(), "copied/.wiki/筆記 copied.md");
  EXPECT_EQ(filed.at("gone/plan.md").front(), "gone/.wiki/筆記 gone.md");
  EXPECT_EQ(filed.at("replaced/report.md").front(), "replaced/.wiki/筆記 replaced.md");

  // cp copied/.wiki/筆記 copied.md .wiki/ and a line of one's own, then the folder goes.
  const std::string copy = testing::ReadFile(folder_ / "copied/.wiki/筆記 copied.md") + "- 我的補充\n";
  testing::WriteFile(folder_ / ".wiki/筆記 copied.md", copy);
  std::filesystem::remove_all(folder_ / "copied");
  std::filesystem::remove_all(folder_ / "gone");
  EXPECT_EQ(Failures(Pass().results), Strings{});
  // A namesake of a removed document, unrelated to it, written where the user's note lies.
  std::filesystem::remove_all(folder_ / "replaced");
  Write("notes/report.md", Doc("新的報告"), now_ - 5);
  EXPECT_EQ(Failures(Pass().results), Strings{});
  EXPECT_EQ(Summary(Pass().results), Strings{}) << "nothing fails or repeats in later passes";

  EXPECT_EQ(testing::ReadFile(folder_ / ".wiki/筆記 copied.md"), copy);
  EXPECT_EQ(testing::ReadFile(folder_ / "notes/.wiki/筆記 gone.md"), note);
  EXPECT_EQ(testing::ReadFile(folder_ / "notes/.wiki/筆記 replaced.md"), note);
  const auto after = WikiDocs(folder_.path());
  ASSERT_TRUE(after.contains("notes/report.md"));
  EXPECT_EQ(after.at("notes/report.md").front(), "notes/.wiki/筆記 新的報告.md") << "cards of its own";
  EXPECT_EQ(Stored().entries["notes/report.md"].ingested_hash, hash::ContentHash(Doc("新的報告")));
  for (const auto& [doc, cards] : after) {
    for (const auto& c : cards) {
      EXPECT_NE(c, "notes/.wiki/筆記 replaced.md");
      EXPECT_NE(c, ".wiki/筆記 copied.md");
    }
  }
}

// A folder whose name holds a tab or a line feed can name no card path: its documents are
// filed at the root's `.wiki`, and they sync like any other.
TEST_F(Everyday, DocumentsInAFolderNamedWithAControlCharacterAreFiledAtTheRoot) {
  Write("a\tb/x.md", Doc("tab"), now_ - 20);
  Write("c\nd/y.md", Doc("lf"), now_ - 20);
  Write("plain/z.md", Doc("z"), now_ - 20);
  EXPECT_EQ(Failures(Pass().results), Strings{});
  EXPECT_EQ(Summary(Pass().results), Strings{}) << "nothing fails or repeats in later passes";
  ExpectSettled(folder_.path(), {"a\tb/x.md", "c\nd/y.md", "plain/z.md"});
  const auto filed = WikiDocs(folder_.path());
  EXPECT_EQ(filed.at("a\tb/x.md").front(), ".wiki/筆記 tab.md");
  EXPECT_EQ(filed.at("c\nd/y.md").front(), ".wiki/筆記 lf.md");
  EXPECT_EQ(filed.at("plain/z.md").front(), "plain/.wiki/筆記 z.md");
}

// The documents below go through the real extraction: conversion, the model's reply from
// the fake worker, the wiki filing and the card post.
class RealExtraction : public Everyday {
 protected:
  void SetUp() override {
    Everyday::SetUp();
    cfg_.extractor = "workers-ai";
    env_.extract = extractByConfig;
    worker_.SetDefault("POST", testing::kExtractPath,
                       testing::Reply{200, e2e::ExtractReply(), "application/json", {}, {}});
  }
  const std::string source_ = "# 甲\n\n團隊每週檢討交付流程。\n";
};

// A presentation and a workbook whose archive entries overlap (a crafted file that would
// unpack one blob forty times) fail alone, each with the reason, while the rest of the
// folder is ingested; they are tried again after the back-off, not every pass.
TEST_F(RealExtraction, OverlappingArchiveEntriesFailAloneInAPass) {
  Write("a.md", source_);
  Write("deck.pptx", testing::SharedBlobPresentation(40, 64 * 1024));
  Write("book.xlsx", testing::SharedBlobWorkbook(40, 64 * 1024));
  FolderOutcome out = Pass();
  EXPECT_TRUE(out.failed);
  Strings s = Summary(out.results);
  std::sort(s.begin(), s.end());
  EXPECT_EQ(s, (Strings{"added:a.md:ingested", "added:book.xlsx:failed", "added:deck.pptx:failed"}));
  for (const auto& r : out.results) {
    if (r.status != "failed") continue;
    EXPECT_NE(r.error.find("壓縮檔的項目互相重疊（不是正常的檔案）"), std::string::npos) << r.path << ": " << r.error;
  }
  Strings posted;
  for (const auto& c : DocCardPosts()) posted.push_back(c.value("path", ""));
  EXPECT_EQ(posted, Strings{"a.md"});
  const Manifest m = Stored();
  EXPECT_EQ(m.entries.at("a.md").ingested_hash, hash::ContentHash(source_));
  for (const std::string bad : {"deck.pptx", "book.xlsx"}) {
    EXPECT_EQ(m.entries.at(bad).ingested_hash, "") << bad;
    EXPECT_EQ(m.entries.at(bad).fail_count, 1) << bad;
  }
  worker_.ClearRequests();
  EXPECT_EQ(Summary(Pass().results), (Strings{"added:book.xlsx:skipped", "added:deck.pptx:skipped"}))
      << "held back by the retry gate";
  EXPECT_TRUE(worker_.RequestsTo(testing::kExtractPath).empty());
}

// The owner file Word, PowerPoint and Excel keep beside an open document ("~$" and the
// document's name) comes and goes while the user works: a pass never tracks it, posts it,
// fails on it or counts it as skipped, whether it appears, is open or goes away.
TEST_F(RealExtraction, OfficeOwnerFilesNeverReachAPass) {
  AccountConfig acct;
  acct.cypher_url = worker_.BaseURL();
  acct.namespace_ = kNamespace;
  acct.api_key = kNamespace;
  acct.watch_folders = {folder_.path()};
  cfg_.accounts = {acct};
  Write("report.docx", testing::MinimalDocx({"甲", "團隊每週檢討交付流程。"}));
  Write("~$report.docx", std::string(162, 'o'));
  Write("sub/~$deck.pptx", "owner");
  Write("sub/~$old.doc", "owner");
  RunOutcome first = RunDirectOnce(cfg_, false, env_);
  EXPECT_EQ(first.exitStatus, 0);
  // The owner file goes when the document is closed; another one comes with the next edit.
  std::filesystem::remove(folder_ / "~$report.docx");
  Write("~$notes.md", "owner");
  RunOutcome second = RunDirectOnce(cfg_, false, env_);
  EXPECT_EQ(second.exitStatus, 0);

  for (const auto* run : {&first, &second}) {
    for (const auto& r : run->results) EXPECT_EQ(r.path.find("~$"), std::string::npos) << r.type << ":" << r.path;
  }
  EXPECT_EQ(Summary(first.results), Strings{"added:report.docx:ingested"});
  EXPECT_EQ(Summary(second.results), Strings{});
  for (const auto& req : worker_.Requests()) EXPECT_EQ(req.body.find("~$"), std::string::npos) << req.path;
  const Manifest m = Stored();
  ASSERT_EQ(m.entries.size(), 1u);
  EXPECT_TRUE(m.entries.contains("report.docx"));
  const SyncStatus st = LoadSyncStatus(StatusFilePath(cfg_.manifest)).status;
  EXPECT_EQ(st.skipped_doc_count, 0);
  EXPECT_EQ(st.skipped_other_count, 0);
  EXPECT_EQ(st.progress.total, 1);
  EXPECT_EQ(st.progress.done, 1);
}

// Appends to a file in place: the same file, other bytes (as `echo … >> card.md` does).
void AppendTo(const std::string& p, const std::string& text) {
  std::ofstream f(p, std::ios::app | std::ios::binary);
  ASSERT_TRUE(f.good()) << p;
  f << text;
}

// Cards of the wiki manifest that belong to no entry.
std::map<std::string, std::string> LooseCards(const std::string& root) {
  auto m = loadWikiManifest(root);
  EXPECT_TRUE(m.has_value());
  return m ? m->loose_cards : std::map<std::string, std::string>{};
}

// The user adds a line to a generated card. It is still our card, the same file: the next
// build of its document gives it the document's text again, whether its folder was renamed
// in between or not, and the renamed folder's documents go on building, edit after edit.
TEST_F(Everyday, EditedCardStaysOursWithOrWithoutAFolderRename) {
  Write("keep/k.md", Doc("k"), now_ - 30);
  Write("proj/a.md", Doc("a"), now_ - 20);
  Write("proj/b.md", Doc("b"), now_ - 20);
  ASSERT_FALSE(Pass().failed);
  const auto filed = WikiDocs(folder_.path());
  const std::string note = "- 我自己加的一行\n";
  AppendTo(folder_ / filed.at("keep/k.md").front(), note);
  AppendTo(folder_ / filed.at("proj/a.md").back(), note);  // a concept card

  ASSERT_EQ(rename((folder_ / "proj").c_str(), (folder_ / "proj2").c_str()), 0);
  Write("keep/k.md", Doc("k") + "改過。\n");
  EXPECT_EQ(Failures(Pass().results), Strings{});
  for (int i = 1; i <= 3; ++i) {
    Write("proj2/a.md", Doc("a") + "第 " + std::to_string(i) + " 次修改。\n");
    EXPECT_EQ(Failures(Pass().results), Strings{}) << "edit " << i;
  }
  EXPECT_EQ(Summary(Pass().results), Strings{});
  ExpectSettled(folder_.path(), {"keep/k.md", "proj2/a.md", "proj2/b.md"});
  for (const auto& [doc, cards] : WikiDocs(folder_.path())) {
    for (const auto& c : cards) EXPECT_EQ(testing::ReadFile(folder_ / c).find(note), std::string::npos) << c;
  }
  EXPECT_EQ(LooseCards(folder_.path()), (std::map<std::string, std::string>{}));
}

// Cards filed by a version that kept no card identities. The first pass of this one records
// the identities of the cards at their listed places, and a folder renamed after that takes
// its cards along; a card that left its place before that is the user's from then on,
// whatever its name. A name is no proof: no file of the user's is ever taken, overwritten or
// deleted for it, and every document still gets its cards, under other names where needed.
TEST_F(Everyday, UpgradeFromAWikiManifestWithoutCardIdentities) {
  struct Case {
    std::string what;
    std::function<void(const std::string& docCard, const std::string& conceptCard)> act;
    Strings docs;     // the live documents at the end
    Strings userFiles;  // relative paths whose bytes must stay as they were after act
  };
  const std::string dc = "筆記 report";
  const std::vector<Case> cases = {
      {"a note of the card's name in a folder with no document, then the document's folder removed",
       [&](const std::string& d, const std::string&) {
         Write("archive/.wiki/" + d + ".md", "我的筆記");
         std::filesystem::remove_all(folder_ / "proj");
       },
       {"keep/notes.md", "t1.md", "t2.md"},
       {"archive/.wiki/" + dc + ".md"}},
      {"the document removed and its folder renamed, a note of the card's name elsewhere",
       [&](const std::string& d, const std::string&) {
         Write("keep/.wiki/" + d + ".md", "我的筆記");
         std::filesystem::remove(folder_ / "proj/report.md");
         std::filesystem::rename(folder_ / "proj", folder_ / "proj-old");
       },
       {"keep/notes.md", "t1.md", "t2.md"},
       {"keep/.wiki/" + dc + ".md"}},
      {"the folder removed and a new document of the same name with a note of its card's name",
       [&](const std::string& d, const std::string&) {
         Write("keep/.wiki/" + d + ".md", "我的筆記");
         std::filesystem::remove_all(folder_ / "proj");
         Write("keep/report.md", Doc("report") + "另一份。\n");
       },
       {"keep/notes.md", "keep/report.md", "t1.md", "t2.md"},
       {}},
      {"a card kept by copying it, then its folder removed and the copy's folder edited",
       [&](const std::string& d, const std::string&) {
         std::filesystem::copy_file(folder_ / ("proj/.wiki/" + d + ".md"), folder_ / ("keep/.wiki/" + d + ".md"));
         std::filesystem::remove_all(folder_ / "proj");
         Write("keep/notes.md", Doc("notes") + "改過。\n");
       },
       {"keep/notes.md", "t1.md", "t2.md"},
       {}},
      {"the folder renamed before the first pass",
       [&](const std::string&, const std::string&) {
         std::filesystem::rename(folder_ / "proj", folder_ / "proj2");
       },
       {"keep/notes.md", "proj2/report.md", "t1.md", "t2.md"},
       {}},
  };
  // The folder as a version without identities left it: two documents filed.
  auto setUp = [&]() -> std::pair<std::string, std::string> {
    for (const auto& e : std::filesystem::directory_iterator(folder_.path())) std::filesystem::remove_all(e.path());
    std::filesystem::remove(cfg_.manifestPathFor(folder_.path()));
    // Enough documents stay that a removal stays below the mass-deletion guard.
    for (const std::string doc : {"proj/report.md", "keep/notes.md", "t1.md", "t2.md"}) Write(doc, Doc(pageNameOf(doc)), now_ - 20);
    EXPECT_FALSE(Pass().failed);
    const Strings cards = WikiDocs(folder_.path())["proj/report.md"];
    EXPECT_EQ(cards.size(), 2u);
    auto m = loadWikiManifest(folder_.path());
    EXPECT_TRUE(m.has_value());
    for (auto& d : m->docs) d.card_ids.clear();
    EXPECT_TRUE(saveWikiManifest(folder_.path(), *m));
    EXPECT_EQ(encodeWikiManifest(*m).find("card_ids"), std::string::npos);
    auto name = [&](size_t i) { return i < cards.size() ? path::Base(cards[i]).substr(0, path::Base(cards[i]).size() - 3) : ""; };
    return {name(0), name(1)};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto [docCard, conceptCard] = setUp();
    ASSERT_EQ(docCard, dc);
    c.act(docCard, conceptCard);
    // Every file in a `.wiki` that the manifest does not list is the user's from now on.
    std::set<std::string> listedBefore;
    for (const auto& [doc, docCards] : WikiDocs(folder_.path())) listedBefore.insert(docCards.begin(), docCards.end());
    std::map<std::string, std::string> theirs;
    for (const auto& f : CardFiles(folder_.path())) {
      if (!listedBefore.contains(f)) theirs[f] = testing::ReadFile(folder_ / f);
    }
    for (const auto& f : c.userFiles) EXPECT_TRUE(theirs.contains(f)) << f;

    Strings failures;
    for (int i = 0; i < 3; ++i) {
      for (auto& f : Failures(Pass().results)) failures.push_back(f);
      now_ += 86400;
    }
    EXPECT_EQ(failures, Strings{});
    const auto filed = WikiDocs(folder_.path());
    std::set<std::string> listed;
    for (const auto& [doc, docCards] : filed) listed.insert(docCards.begin(), docCards.end());
    for (const auto& [f, text] : theirs) {
      EXPECT_FALSE(listed.contains(f)) << f << " is the user's";
      EXPECT_EQ(testing::ReadFileOr(folder_ / f), text) << f << " is the user's, byte for byte";
    }
    auto stored = LoadManifest(cfg_.manifestPathFor(folder_.path()), folder_.path());
    ASSERT_TRUE(stored.has_value());
    Strings tracked;
    for (const auto& [rel, e] : stored->entries) {
      tracked.push_back(rel);
      EXPECT_EQ(e.ingested_hash, e.content_hash) << rel;
      EXPECT_TRUE(filed.contains(rel) && !filed.at(rel).empty()) << rel << " has its cards";
    }
    EXPECT_EQ(tracked, c.docs);
    for (const auto& card : listed) EXPECT_TRUE(std::filesystem::exists(folder_ / card)) << card;
  }

  // Filed before identities, visited once by this version, then renamed: the cards go along.
  (void)setUp();
  EXPECT_EQ(Summary(Pass().results), Strings{});
  std::filesystem::rename(folder_ / "proj", folder_ / "proj2");
  EXPECT_EQ(Failures(Pass().results), Strings{});
  EXPECT_EQ(Summary(Pass().results), Strings{});
  ExpectSettled(folder_.path(), {"keep/notes.md", "proj2/report.md", "t1.md", "t2.md"});
}

// A folder moved from one watched folder to another on the same disk takes its cards along,
// and the record of them goes from the one wiki manifest to the other: whichever folder's
// pass comes first, or with the removal and the addition seen in different passes.
TEST_F(Everyday, FolderMovedBetweenWatchedFoldersKeepsItsCards) {
  enum class Order { FromFirst, ToFirst };
  for (const Order order : {Order::FromFirst, Order::ToFirst}) {
    SCOPED_TRACE(static_cast<int>(order));
    testing::TempDir from, to;
    const Strings watched = {from.path(), to.path()};
    Strings failures;
    auto pass = [&](const testing::TempDir& root) { PassOver(root.path(), watched, failures); };
    // Enough documents stay behind that the removals stay below the mass-deletion guard.
    for (const std::string doc : {"proj/a.md", "proj/b.md", "t1.md", "t2.md", "t3.md", "t4.md"}) {
      testing::WriteFile(from / doc, Doc(doc));
    }
    testing::WriteFile(to / "u.md", Doc("u"));
    pass(from);
    pass(to);
    ASSERT_EQ(failures, Strings{});
    ASSERT_EQ(WikiDocs(from.path()).at("proj/a.md").size(), 2u);

    switch (order) {
      case Order::FromFirst:
        ASSERT_EQ(rename((from / "proj").c_str(), (to / "proj").c_str()), 0);
        pass(from);
        pass(to);
        break;
      case Order::ToFirst:
        ASSERT_EQ(rename((from / "proj").c_str(), (to / "proj").c_str()), 0);
        pass(to);
        pass(from);
        break;
    }
    testing::WriteFile(to / "proj/a.md", Doc("proj/a.md") + "改過。\n");
    pass(to);
    pass(from);
    EXPECT_EQ(failures, Strings{});
    ExpectSettled(to.path(), {"proj/a.md", "proj/b.md", "u.md"});
    ExpectSettled(from.path(), {"t1.md", "t2.md", "t3.md", "t4.md"});
    EXPECT_EQ(LooseCards(from.path()), (std::map<std::string, std::string>{})) << "handed over";
    EXPECT_EQ(LooseCards(to.path()), (std::map<std::string, std::string>{})) << "taken over";
  }
}

// The user moves a folder while a pass looks for its cards: after the walk went by, or away
// and back between the pass's two looks. The walk's picture has it at its old place. Its
// cards are still ours, wherever the walk last saw them: their records follow them (or stay
// where they are back), and the documents are filed over their own cards, none left behind
// under no record.
TEST_F(Everyday, FolderMovedWhileItsCardsAreLookedForKeepsThem) {
  struct Case {
    std::string name;
    std::string lands;  // where proj is when the reconcile ends
    bool awayAndBack;   // out of the watched folder before the first look, back before the second
  };
  const std::vector<Case> cases = {{"moved into a new folder after the walk", "later/proj", false},
                                   {"away and back between the looks", "proj", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir outside;
    for (const auto& e : std::filesystem::directory_iterator(folder_.path())) std::filesystem::remove_all(e.path());
    std::filesystem::remove(cfg_.manifestPathFor(folder_.path()));
    for (const std::string doc : {"proj/a.md", "proj/b.md", "t1.md", "t2.md", "t3.md", "t4.md"}) {
      Write(doc, Doc(doc), now_ - 20);
    }
    ASSERT_FALSE(Pass().failed);
    const std::map<std::string, Strings> filed = WikiDocs(folder_.path());
    const auto before = loadWikiManifest(folder_.path());
    ASSERT_TRUE(before.has_value());
    std::map<std::string, std::string> moved;  // where each card of proj is now → its identity
    for (const auto& d : before->docs) {
      for (const auto& [card, id] : d.card_ids) {
        if (card.starts_with("proj/")) moved[c.lands + card.substr(4)] = id;
      }
    }
    ASSERT_EQ(moved.size(), 4u);

    // The walk met proj's `.wiki` (and the root's) as changed; then proj left its place.
    const WikiDirStamps walked = {{"", DirStamp{1, 1, 1, 1}}, {"proj", DirStamp{1, 2, 1, 1}}};
    const WikiDirStamps seenBefore = {};
    WikiReconcile rc;
    rc.root = folder_.path();
    rc.dirs = walked;
    rc.seen = &seenBefore;
    rc.docs = {c.lands + "/a.md", c.lands + "/b.md", "t1.md", "t2.md", "t3.md", "t4.md"};
    rc.watched = {folder_.path()};
    if (c.awayAndBack) {
      ASSERT_EQ(rename((folder_ / "proj").c_str(), (outside / "proj").c_str()), 0);
      rc.beforeSecondLook = [&] { ASSERT_EQ(rename((outside / "proj").c_str(), (folder_ / "proj").c_str()), 0); };
    } else {
      ASSERT_TRUE(fs::MkdirAll(folder_ / "later"));
      ASSERT_EQ(rename((folder_ / "proj").c_str(), (folder_ / "later/proj").c_str()), 0);
    }
    const WikiReconciled rec = ReconcileWikiCards(rc);
    EXPECT_TRUE(rec.complete);
    if (c.awayAndBack) {
      EXPECT_EQ(WikiDocs(folder_.path()), filed) << "the records stayed with their entries";
      EXPECT_EQ(LooseCards(folder_.path()), (std::map<std::string, std::string>{}));
    } else {
      EXPECT_EQ(LooseCards(folder_.path()), moved) << "the records followed the cards";
    }

    for (int i = 0; i < 2; ++i) EXPECT_EQ(Failures(Pass().results), Strings{}) << "pass " << i;
    ExpectSettled(folder_.path(), {c.lands + "/a.md", c.lands + "/b.md", "t1.md", "t2.md", "t3.md", "t4.md"});
  }
}

// A folder moved out of every watched folder takes its cards where nothing of ours follows:
// their records go at once, so nothing is kept about files that are gone. Moved back in
// later, the cards are files like any other of the user's: kept byte for byte, while the
// documents are filed again under other names.
TEST_F(Everyday, FolderMovedOutOfEveryWatchedFolderLeavesNoRecordBehind) {
  testing::TempDir outside;
  for (const std::string doc : {"proj/a.md", "proj/b.md", "t1.md", "t2.md", "t3.md", "t4.md"}) Write(doc, Doc(doc), now_ - 20);
  ASSERT_FALSE(Pass().failed);
  const Strings cards = WikiDocs(folder_.path()).at("proj/a.md");
  ASSERT_EQ(rename((folder_ / "proj").c_str(), (outside / "proj").c_str()), 0);
  EXPECT_EQ(Failures(Pass().results), Strings{});
  auto m = loadWikiManifest(folder_.path());
  ASSERT_TRUE(m.has_value());
  for (const auto& d : m->docs) {
    for (const auto& c : d.cards) EXPECT_TRUE(std::filesystem::exists(folder_ / c)) << c << " is recorded";
  }
  EXPECT_EQ(m->loose_cards, (std::map<std::string, std::string>{}));
  EXPECT_EQ(Summary(Pass().results), Strings{});

  std::map<std::string, std::string> back;
  for (const auto& c : cards) back[c] = testing::ReadFile(outside / c);
  ASSERT_EQ(rename((outside / "proj").c_str(), (folder_ / "proj").c_str()), 0);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Failures(Pass().results), Strings{});
  for (const auto& [c, text] : back) EXPECT_EQ(testing::ReadFile(folder_ / c), text) << c;
  auto stored = Stored();
  for (const std::string doc : {"proj/a.md", "proj/b.md"}) {
    EXPECT_EQ(stored.entries.at(doc).ingested_hash, stored.entries.at(doc).content_hash) << doc;
    EXPECT_FALSE(WikiDocs(folder_.path()).at(doc).empty()) << doc;
  }
}

// F and F/inner are both watched; a folder of F moves down into F/inner, in either order of
// the watched folders. Its cards went along: the record of them goes from F's wiki manifest
// to the inner one's as between any two watched folders, and the inner pass files the
// documents over their own cards.
TEST_F(Everyday, FolderMovedIntoANestedWatchedFolderKeepsItsCards) {
  for (const bool innerFirst : {false, true}) {
    SCOPED_TRACE(innerFirst);
    testing::TempDir outer;
    const std::string inner = outer / "inner";
    for (const std::string doc : {"proj/a.md", "proj/b.md", "t1.md", "t2.md", "t3.md", "t4.md", "t5.md", "t6.md"}) {
      testing::WriteFile(outer / doc, Doc(doc));
    }
    testing::WriteFile(inner + "/i.md", Doc("i"));
    cfg_.watch_folders = innerFirst ? Strings{inner, outer.path()} : Strings{outer.path(), inner};
    ASSERT_EQ(Failures(RunDirectOnce(cfg_, false, env_).results), Strings{});

    ASSERT_EQ(rename((outer / "proj").c_str(), (inner + "/proj").c_str()), 0);
    Strings failures;
    for (int i = 0; i < 3; ++i) {
      for (auto& f : Failures(RunDirectOnce(cfg_, false, env_).results)) failures.push_back(f);
      now_ += 86400;  // past the retry delay, should a build have failed
    }
    EXPECT_EQ(failures, Strings{});
    ExpectSettled(outer.path(), {"t1.md", "t2.md", "t3.md", "t4.md", "t5.md", "t6.md"}, {"inner"});
    ExpectSettled(inner, {"i.md", "proj/a.md", "proj/b.md"});
    EXPECT_EQ(LooseCards(outer.path()), (std::map<std::string, std::string>{}));
    EXPECT_EQ(LooseCards(inner), (std::map<std::string, std::string>{}));
  }
}

// The user moves a folder again while the pass is building one of its documents (the model
// is still answering): the build finds its folder gone and fails. The cards it had are still
// its own, now in the folder's new place: their record must stay, so that a later pass takes
// them over there instead of finding the document's card names occupied for good. Moved again
// in the same watched folder, back to its old name, or into the other watched folder.
TEST_F(Everyday, FolderMovedWhileOneOfItsDocumentsIsBuiltKeepsItsCards) {
  struct Case {
    std::string name;
    std::string to;  // where proj2 goes: a path below one of the two watched folders
    bool intoB;
  };
  const std::vector<Case> cases = {
      {"renamed again", "proj3", false}, {"renamed back", "proj", false}, {"into the other watched folder", "proj2", true}};
  const auto build = extract_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir a, b;
    const Strings watched = {a.path(), b.path()};
    Strings failures;
    auto pass = [&](const testing::TempDir& root) {
      FolderOutcome o = runDirectOnceRoot(cfg_, root.path(), false, quota_, timeutil::FromUnix(now_), env_, watched);
      for (auto& f : Failures(o.results)) failures.push_back(f);
    };
    for (const std::string doc : {"proj/a.md", "proj/b.md", "proj/c.md", "t1.md", "t2.md", "t3.md", "t4.md", "t5.md"}) {
      testing::WriteFile(a / doc, Doc(doc));
    }
    testing::WriteFile(b / "u.md", Doc("u"));
    extract_ = build;
    pass(a);
    pass(b);
    ASSERT_EQ(failures, Strings{});

    for (const std::string doc : {"proj/a.md", "proj/b.md", "proj/c.md"}) testing::WriteFile(a / doc, Doc(doc) + "改過。\n");
    ASSERT_EQ(rename((a / "proj").c_str(), (a / "proj2").c_str()), 0);
    const std::string dest = (c.intoB ? b : a) / c.to;
    bool moved = false;
    // The document was read before the model was asked; the folder moves while it answers.
    extract_ = [&](const std::string& root, const std::string& rel) -> Result<std::vector<std::string>> {
      if (moved || !rel.starts_with("proj2/")) return build(root, rel);
      auto text = fs::ReadFile(path::Join(root, rel));
      if (!text) return Fail(text.error());
      moved = true;
      EXPECT_EQ(rename((a / "proj2").c_str(), dest.c_str()), 0);
      auto x = parseWikiExtractJSON(nlohmann::json::parse(e2e::ExtractReply())["output"].get<std::string>());
      if (!x) return Fail(x.error());
      return BuildWikiDoc(root, rel, *text, &*x, timeutil::FromUnix(now_), warnings_);
    };
    pass(a);
    ASSERT_TRUE(moved);
    ASSERT_FALSE(failures.empty()) << "the build in the moved folder failed";
    failures.clear();
    extract_ = build;
    for (int i = 0; i < 3; ++i) {
      now_ += 86400;  // past the retry delay of the failed builds
      pass(a);
      pass(b);
    }
    EXPECT_EQ(failures, Strings{}) << "its own cards never occupy its card names";
    const std::string at = c.to + "/";
    if (c.intoB) {
      ExpectSettled(a.path(), {"t1.md", "t2.md", "t3.md", "t4.md", "t5.md"});
      ExpectSettled(b.path(), {at + "a.md", at + "b.md", at + "c.md", "u.md"});
    } else {
      ExpectSettled(a.path(), {at + "a.md", at + "b.md", at + "c.md", "t1.md", "t2.md", "t3.md", "t4.md", "t5.md"});
    }
    EXPECT_EQ(LooseCards(a.path()), (std::map<std::string, std::string>{}));
    EXPECT_EQ(LooseCards(b.path()), (std::map<std::string, std::string>{}));
  }
}

// A folder whose documents have all left (deleted, or moved out) keeps their cards in its
// `.wiki`, and then moves to the other watched folder, or comes back from it under another
// name. No document is left there to show where it went or to take the cards over: they must
// not lie there for good, listed by no one, while the record of them stays behind.
TEST_F(Everyday, FolderMovedAfterItsDocumentsLeftTakesNoCardsAlong) {
  cfg_.max_removed_ratio = 1.5;  // a tree this small: the mass-delete guard is not the story
  struct Case {
    std::string name;
    Strings docs;  // in notes-a at the start
    std::function<void(const std::string& a, const std::string& b, const std::function<void()>& passes)> act;
    Strings settledA, settledB;
  };
  auto mv = [](const std::string& from, const std::string& to) { ASSERT_EQ(rename(from.c_str(), to.c_str()), 0); };
  const std::vector<Case> cases = {
      {"deleted, then moved", {"子A/文件-1.md", "子A/文件-2.md", "t1.md"},
       [&](const std::string& a, const std::string& b, const std::function<void()>&) {
         ASSERT_EQ(unlink((a + "/子A/文件-1.md").c_str()), 0);
         ASSERT_EQ(unlink((a + "/子A/文件-2.md").c_str()), 0);
         mv(a + "/子A", b + "/子A");
       },
       {"t1.md"}, {"u.md"}},
      {"one moved out, one deleted, then moved", {"子A/文件-1.md", "子A/文件-2.md", "t1.md"},
       [&](const std::string& a, const std::string& b, const std::function<void()>&) {
         mv(a + "/子A/文件-1.md", a + "/文件-1.md");
         ASSERT_EQ(unlink((a + "/子A/文件-2.md").c_str()), 0);
         mv(a + "/子A", b + "/子A");
       },
       {"t1.md", "文件-1.md"}, {"u.md"}},
      {"moved there and back, emptied and renamed", {"子A/文件-1.md", "t1.md"},
       [&](const std::string& a, const std::string& b, const std::function<void()>& passes) {
         mv(a + "/子A", b + "/子A");
         passes();
         mv(b + "/子A", a + "/子A");
         ASSERT_EQ(unlink((a + "/子A/文件-1.md").c_str()), 0);
         mv(a + "/子A", a + "/子G");
       },
       {"t1.md"}, {"u.md"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir a, b;
    const Strings watched = {a.path(), b.path()};
    Strings failures;
    auto pass = [&](const std::string& root) {
      FolderOutcome o = runDirectOnceRoot(cfg_, root, false, quota_, timeutil::FromUnix(now_), env_, watched);
      for (auto& f : Failures(o.results)) failures.push_back(root + ": " + f);
    };
    auto passes = [&] {
      pass(a.path());
      pass(b.path());
    };
    for (const auto& doc : c.docs) testing::WriteFile(a / doc, Doc(doc));
    testing::WriteFile(b / "u.md", Doc("u"));
    passes();
    ASSERT_EQ(failures, Strings{});

    c.act(a.path(), b.path(), passes);
    for (int i = 0; i < 3; ++i) passes();
    EXPECT_EQ(failures, Strings{});
    ExpectSettled(a.path(), c.settledA);
    ExpectSettled(b.path(), c.settledB);
    EXPECT_EQ(LooseCards(a.path()), (std::map<std::string, std::string>{}));
    EXPECT_EQ(LooseCards(b.path()), (std::map<std::string, std::string>{}));
  }
}

// The put-back stories below: sub/a.md is filed and posted again in the next pass, the one
// after has nothing to do, and its card is the knowledge base's last word on it.
class PutBack : public Everyday {
 protected:
  void ExpectPutBackFiledAgain() {
    EXPECT_EQ(Summary(Pass().results), Strings{"added:sub/a.md:ingested"});
    EXPECT_EQ(Summary(Pass().results), Strings{});
    ExpectSettled(folder_.path(), {"sub/a.md", "t1.md", "t2.md", "t3.md"});
    Strings posted;
    for (const auto& c : DocCardPosts()) posted.push_back(c.value("path", ""));
    EXPECT_EQ(posted, Strings{"sub/a.md"}) << "its card comes after the takedown";
  }
};

// A removed document's takedown went through and took its cards away, and the pass was killed
// before its manifest was saved (the manifest from before the pass stands in for the kill).
// The user puts the file back before the next pass: it must be filed and sent again, not stay
// "ingested" without cards while the knowledge base's last word on it is its takedown.
TEST_F(PutBack, DocumentPutBackAfterATakedownKilledBeforeItsSaveIsFiledAgain) {
  for (const std::string doc : {"sub/a.md", "t1.md", "t2.md", "t3.md"}) Write(doc, Doc(doc), now_ - 20);
  ASSERT_FALSE(Pass().failed);
  const std::string manifestPath = cfg_.manifestPathFor(folder_.path());
  const std::string before = testing::ReadFile(manifestPath);
  testing::TempDir aside;
  ASSERT_EQ(rename((folder_ / "sub/a.md").c_str(), (aside / "a.md").c_str()), 0);
  ASSERT_EQ(Summary(Pass().results), Strings{"removed:sub/a.md:removed"});
  ASSERT_FALSE(WikiDocs(folder_.path()).contains("sub/a.md")) << "the takedown took its cards away";

  testing::WriteFile(manifestPath, before);
  ASSERT_EQ(rename((aside / "a.md").c_str(), (folder_ / "sub/a.md").c_str()), 0);
  worker_.ClearRequests();
  ExpectPutBackFiledAgain();
}

// A removed document's takedown reached the worker, but the pass never heard it was accepted
// (killed right after sending it; a refused reply stands in): the takedown stays owed and the
// cards stay. The user puts the file back: it must be sent again, its card after the takedown.
TEST_F(PutBack, DocumentPutBackWhileItsTakedownIsOwedIsSentAgain) {
  for (const std::string doc : {"sub/a.md", "t1.md", "t2.md", "t3.md"}) Write(doc, Doc(doc), now_ - 20);
  ASSERT_FALSE(Pass().failed);
  testing::TempDir aside;
  ASSERT_EQ(rename((folder_ / "sub/a.md").c_str(), (aside / "a.md").c_str()), 0);
  worker_.Enqueue("POST", takedownPath_, testing::TextReply(500, "busy"));
  ASSERT_EQ(Summary(Pass().results), Strings{"removed:sub/a.md:failed"});
  ASSERT_EQ(Stored().pending_takedowns.count("sub/a.md"), 1u);

  ASSERT_EQ(rename((aside / "a.md").c_str(), (folder_ / "sub/a.md").c_str()), 0);
  worker_.ClearRequests();
  ExpectPutBackFiledAgain();
}

// A build fails half-way because its node's `.wiki` cannot be reached (a link stands in for
// a folder the user made unreadable). Its cards are still there and still its own: once the
// folder is back, the next edit builds again instead of finding its card names occupied.
TEST_F(Everyday, BuildFailingOnAnUnreachableWikiKeepsItsCards) {
  Write("sub/a.md", Doc("a"), now_ - 20);
  Write("t1.md", Doc("t1"), now_ - 20);
  ASSERT_FALSE(Pass().failed);
  const Strings cards = WikiDocs(folder_.path()).at("sub/a.md");

  testing::TempDir aside;
  ASSERT_EQ(rename((folder_ / "sub/.wiki").c_str(), (aside / "wiki").c_str()), 0);
  ASSERT_EQ(symlink((aside / "wiki").c_str(), (folder_ / "sub/.wiki").c_str()), 0);
  Write("sub/a.md", Doc("a") + "改過。\n");
  FolderOutcome failing = Pass();
  ASSERT_EQ(Failures(failing.results).size(), 1u);
  EXPECT_NE(Failures(failing.results).front().find("建立 wiki 目錄失敗"), std::string::npos);
  EXPECT_EQ(WikiDocs(folder_.path()).at("sub/a.md"), cards) << "still recorded";

  ASSERT_EQ(unlink((folder_ / "sub/.wiki").c_str()), 0);
  ASSERT_EQ(rename((aside / "wiki").c_str(), (folder_ / "sub/.wiki").c_str()), 0);
  Write("sub/a.md", Doc("a") + "又改過。\n");
  EXPECT_EQ(Failures(Pass().results), Strings{});
  EXPECT_EQ(Summary(Pass().results), Strings{});
  ExpectSettled(folder_.path(), {"sub/a.md", "t1.md"});
}

// A copy of a card is another file: the user's, even byte for byte what we wrote. It is never
// overwritten, taken over or deleted, through its document's folder rename, rebuild and
// removal, while the card it was copied from (edited by the user) stays ours. A copy that sits
// where the document's card would go only sends the card to another name.
TEST_F(Everyday, CopyOfACardStaysTheUsers) {
  for (const std::string doc : {"proj/a.md", "proj/b.md", "t1.md", "t2.md", "t3.md"}) Write(doc, Doc(doc), now_ - 20);
  ASSERT_FALSE(Pass().failed);
  const std::string card = WikiDocs(folder_.path()).at("proj/a.md").front();
  AppendTo(folder_ / card, "- 我自己加的一行\n");
  const std::string copied = testing::ReadFile(folder_ / card);
  std::filesystem::copy_file(folder_ / card, folder_ / "proj/.wiki/副本.md");
  ASSERT_EQ(rename((folder_ / "proj").c_str(), (folder_ / "proj2").c_str()), 0);
  EXPECT_EQ(Failures(Pass().results), Strings{});
  Write("proj2/a.md", Doc("proj/a.md") + "改過。\n");
  EXPECT_EQ(Failures(Pass().results), Strings{});
  ExpectSettled(folder_.path(), {"proj2/a.md", "proj2/b.md", "t1.md", "t2.md", "t3.md"}, {"proj2/.wiki/副本.md"});
  ASSERT_EQ(unlink((folder_ / "proj2/a.md").c_str()), 0);
  EXPECT_EQ(Failures(Pass().results), Strings{});
  EXPECT_FALSE(WikiDocs(folder_.path()).contains("proj2/a.md"));
  EXPECT_EQ(testing::ReadFile(folder_ / "proj2/.wiki/副本.md"), copied) << "the copy outlives its document";

  // The whole folder copied and the original removed: the copies sit at the card paths.
  Write("solo/c.md", Doc("c"), now_ - 20);
  ASSERT_FALSE(Pass().failed);
  std::filesystem::copy(folder_ / "solo", folder_ / "solo2", std::filesystem::copy_options::recursive);
  std::filesystem::remove_all(folder_ / "solo");
  const std::string solo2Card = "solo2/.wiki/筆記 c.md";
  const std::string before = testing::ReadFile(folder_ / solo2Card);
  const FolderOutcome copied2 = Pass();
  EXPECT_EQ(Failures(copied2.results), Strings{}) << "a copy at a card path never stops the document";
  const bool told = std::any_of(copied2.results.begin(), copied2.results.end(), [&](const DirectResult& r) {
    return r.type == "warning" && r.error == "卡片位置被佔用（不覆蓋既有檔案）：" + solo2Card;
  });
  EXPECT_TRUE(told) << "the user hears why the card got another name";
  EXPECT_EQ(testing::ReadFile(folder_ / solo2Card), before);
  ASSERT_EQ(unlink((folder_ / "solo2/c.md").c_str()), 0);
  Pass();
  EXPECT_EQ(testing::ReadFile(folder_ / solo2Card), before) << "never overwritten nor deleted";
  EXPECT_FALSE(WikiDocs(folder_.path()).contains("solo2/c.md"));
}

// The card file replaced at its listed place, by an editor that saves by writing a new file
// and renaming it over the card (a new inode), or by the user deleting it and writing their
// own: listed there, it is ours, and a poll loop records what it is now as soon as its `.wiki`
// changes, so a folder rename afterwards takes it along like any card of ours. Replaced and
// renamed between two passes, nothing proves it ours: it stays the user's, and the document
// is filed under other names. Either way every edit of the document goes through.
TEST_F(Everyday, CardReplacedInPlaceThenFolderRenamedKeepsTheDocumentSyncing) {
  struct Case {
    std::string what;
    bool saveByRename;  // else deleted and written anew
    bool passBetween;   // a pass of the poll loop between the replacement and the rename
  };
  for (const Case& c : {Case{"an editor's save by rename", true, true}, Case{"deleted and written anew", false, true},
                        Case{"saved by rename and renamed before the next pass", true, false}}) {
    SCOPED_TRACE(c.what);
    for (const auto& e : std::filesystem::directory_iterator(folder_.path())) std::filesystem::remove_all(e.path());
    std::filesystem::remove(cfg_.manifestPathFor(folder_.path()));
    PassCache cache;  // the poll loop's
    env_.cache = &cache;
    for (const std::string doc : {"proj/a.md", "proj/b.md", "t1.md", "t2.md", "t3.md"}) Write(doc, Doc(doc), now_ - 20);
    ASSERT_FALSE(Pass().failed);
    const std::string card = WikiDocs(folder_.path()).at("proj/a.md").front();
    const std::string mine = testing::ReadFile(folder_ / card) + "- 我改的一行\n";
    if (c.saveByRename) {
      testing::WriteFile(folder_ / (card + ".swp"), mine);
      ASSERT_EQ(rename((folder_ / (card + ".swp")).c_str(), (folder_ / card).c_str()), 0);
    } else {
      ASSERT_EQ(unlink((folder_ / card).c_str()), 0);
      testing::WriteFile(folder_ / card, mine);
    }
    if (c.passBetween) {
      // Until the loop has seen the folder settle (a change within a tick of a pass is looked
      // at again), and once more.
      for (int i = 0; i < 2; ++i) EXPECT_EQ(Summary(Pass().results), Strings{});
    }
    ASSERT_EQ(rename((folder_ / "proj").c_str(), (folder_ / "proj2").c_str()), 0);
    const std::string moved = "proj2" + card.substr(4);
    Strings failures;
    for (auto& f : Failures(Pass().results)) failures.push_back(f);
    for (int i = 1; i <= 3; ++i) {
      Write("proj2/a.md", Doc("proj/a.md") + std::string(i, '+') + "\n");
      for (auto& f : Failures(Pass().results)) failures.push_back(f);
    }
    EXPECT_EQ(failures, Strings{});
    auto stored = Stored();
    EXPECT_EQ(stored.entries.at("proj2/a.md").ingested_hash, stored.entries.at("proj2/a.md").content_hash);
    const Strings filed = WikiDocs(folder_.path()).at("proj2/a.md");
    ASSERT_FALSE(filed.empty());
    if (c.passBetween) {
      EXPECT_EQ(filed.front(), moved) << "taken along and rebuilt in place";
      EXPECT_EQ(testing::ReadFile(folder_ / moved).find("- 我改的一行"), std::string::npos) << "rebuilt";
      ExpectSettled(folder_.path(), {"proj2/a.md", "proj2/b.md", "t1.md", "t2.md", "t3.md"});
    } else {
      EXPECT_NE(filed.front(), moved);
      EXPECT_EQ(testing::ReadFile(folder_ / moved), mine) << "the user's, byte for byte";
    }
    env_.cache = nullptr;
  }
}

// A card with a second name elsewhere (a hard link, as a link-based snapshot makes) is one
// file at two places: when its folder moves, neither place can be told for where the card
// went, so neither is taken. Nothing of either is deleted or changed, and the document is
// filed again under other names.
TEST_F(Everyday, HardLinkedCardIsNeverTakenByGuess) {
  for (const std::string doc : {"proj/a.md", "keep/k.md", "t1.md", "t2.md"}) Write(doc, Doc(doc), now_ - 20);
  ASSERT_FALSE(Pass().failed);
  const std::string card = WikiDocs(folder_.path()).at("proj/a.md").front();
  const std::string name = path::Base(card);
  const std::string text = testing::ReadFile(folder_ / card);
  for (const std::string dir : {"0snap/.wiki", "keep/.wiki"}) {
    std::filesystem::create_directories(folder_ / dir);
    ASSERT_EQ(link((folder_ / card).c_str(), (folder_ / (dir + "/" + name)).c_str()), 0);
  }
  ASSERT_EQ(rename((folder_ / "proj").c_str(), (folder_ / "proj2").c_str()), 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Failures(Pass().results), Strings{});
  for (const std::string& at : {"0snap/.wiki/" + name, "keep/.wiki/" + name, "proj2/.wiki/" + name}) {
    EXPECT_EQ(testing::ReadFileOr(folder_ / at), text) << at;
  }
  auto stored = Stored();
  EXPECT_EQ(stored.entries.at("proj2/a.md").ingested_hash, stored.entries.at("proj2/a.md").content_hash);
  EXPECT_FALSE(WikiDocs(folder_.path()).at("proj2/a.md").empty());
  EXPECT_EQ(LooseCards(folder_.path()), (std::map<std::string, std::string>{}));
}

// A project moved from one watched folder into another, after which the first stops being
// watched and is retired: the cards that came along are found through the retiring folder's
// wiki manifest, and the project goes on syncing in its new place.
TEST_F(Everyday, FolderMovedOutOfAFolderThenRetiredKeepsSyncing) {
  testing::TempDir w1, w2;
  Strings failures;
  auto pass = [&](const testing::TempDir& root, const Strings& watched) {
    FolderOutcome o = runDirectOnceRoot(cfg_, root.path(), false, quota_, timeutil::FromUnix(now_), env_, watched);
    for (auto& f : Failures(o.results)) failures.push_back(root.path() + ": " + f);
  };
  for (const std::string doc : {"proj/a.md", "proj/b.md", "t1.md"}) testing::WriteFile(w1 / doc, Doc(doc));
  testing::WriteFile(w2 / "u.md", Doc("u"));
  pass(w1, {w1.path(), w2.path()});
  pass(w2, {w1.path(), w2.path()});
  ASSERT_EQ(failures, Strings{});

  ASSERT_EQ(rename((w1 / "proj").c_str(), (w2 / "proj").c_str()), 0);
  cfg_.retiring_folders = {w1.path()};
  for (int i = 0; i < 3; ++i) {
    pass(w2, {w2.path()});
    RetireOutcome r = retireRootOnce(cfg_, w1.path(), false, env_.pacer);
    for (auto& f : Failures(r.results)) failures.push_back("retiring: " + f);
    testing::WriteFile(w2 / "proj/a.md", Doc("proj/a.md") + std::string(i + 1, '+'));
    now_ += 60;
  }
  pass(w2, {w2.path()});
  EXPECT_EQ(failures, Strings{});
  ExpectSettled(w2.path(), {"proj/a.md", "proj/b.md", "u.md"});
  auto w1Wiki = loadWikiManifest(w1.path());
  ASSERT_TRUE(w1Wiki.has_value());
  for (const auto& d : w1Wiki->docs) EXPECT_TRUE(d.cards.empty()) << d.node << "/" << d.path;
  EXPECT_EQ(w1Wiki->loose_cards, (std::map<std::string, std::string>{}));
}

// The keys kept beside the wiki manifest's entries in a form nobody wrote (a list where the
// loose cards go, a string for a document's identities): no build fails, the pass says so
// once, and the next save leaves them out.
TEST_F(Everyday, MalformedOwnershipKeysFailNoBuild) {
  for (const std::string doc : {"proj/a.md", "t1.md"}) Write(doc, Doc(doc), now_ - 20);
  ASSERT_FALSE(Pass().failed);
  const std::string wiki = folder_ / ".wiki/manifest.json";
  auto j = nlohmann::json::parse(testing::ReadFile(wiki));
  j["loose_cards"] = nlohmann::json::array({"proj/.wiki/x.md"});
  j["docs"][0]["card_ids"] = "broken";
  testing::WriteFile(wiki, j.dump(2) + "\n");

  EXPECT_EQ(WarnedOnceOverTwoEdits("proj/a.md", "t1.md", "格式不對"),
            Strings{"wiki 清單 " + wiki + " 裡的 card_ids、loose_cards 格式不對，已略過不用（卡片照常處理）"});
  ExpectSettled(folder_.path(), {"proj/a.md", "t1.md"});
}

// A document a hand edit lists twice in the wiki manifest: the pass says so once and keeps
// one entry for it, so its next build leaves no entry naming cards that are gone. A card only
// the dropped entry listed, still the very file it recorded, stays ours and is settled as a
// loose card is (never left unlisted); one it listed without an identity is the user's.
TEST_F(Everyday, DocumentListedTwiceInTheWikiManifestSettlesToOneEntry) {
  for (const std::string doc : {"proj/a.md", "proj/b.md"}) Write(doc, Doc(doc), now_ - 20);
  ASSERT_FALSE(Pass().failed);
  std::string extraId;
  ASSERT_TRUE(writeWikiFile(folder_.path(), folder_ / "proj/.wiki/extra.md", "extra card\n", &extraId));
  testing::WriteFile(folder_ / "proj/.wiki/mine.md", "the user's note\n");
  const std::string wiki = folder_ / ".wiki/manifest.json";
  auto j = nlohmann::json::parse(testing::ReadFile(wiki));
  nlohmann::json twice;
  for (const auto& d : j["docs"]) {
    if (d["node"] == "proj" && d["path"] == "a.md") twice = d;
  }
  ASSERT_FALSE(twice.is_null());
  twice["sha256"] = std::string(64, '1');
  twice["cards"].push_back("proj/.wiki/extra.md");
  twice["cards"].push_back("proj/.wiki/mine.md");
  twice["card_ids"]["proj/.wiki/extra.md"] = extraId;
  j["docs"].push_back(twice);
  testing::WriteFile(wiki, j.dump(2) + "\n");

  EXPECT_EQ(WarnedOnceOverTwoEdits("proj/a.md", "proj/b.md", "不只一次"),
            Strings{"wiki 清單 " + wiki + " 把同一份文件列了不只一次（proj/a.md），只留第一筆；其他筆的卡片照常核對歸屬"});

  auto saved = nlohmann::json::parse(testing::ReadFile(wiki));
  Strings entries;
  for (const auto& d : saved["docs"]) entries.push_back(d["node"].get<std::string>() + "/" + d["path"].get<std::string>());
  EXPECT_EQ(entries, (Strings{"proj/a.md", "proj/b.md"}));
  EXPECT_EQ(testing::ReadFile(folder_ / "proj/.wiki/mine.md"), "the user's note\n");
  ASSERT_TRUE(fs::Remove(folder_ / "proj/.wiki/mine.md"));
  ExpectSettled(folder_.path(), {"proj/a.md", "proj/b.md"});
}

// A record handed from one wiki manifest to another is saved in the gaining one first: a
// kill before the losing one is saved leaves it twice. The next pass keeps the one whose file
// is there and drops the other; nothing is deleted and nothing is left unlisted.
TEST_F(Everyday, RecordLeftTwiceByAKilledHandOverSettles) {
  testing::TempDir from, to;
  const Strings watched = {from.path(), to.path()};
  Strings failures;
  auto pass = [&](const testing::TempDir& root) { PassOver(root.path(), watched, failures); };
  for (const std::string doc : {"proj/a.md", "t1.md", "t2.md", "t3.md"}) testing::WriteFile(from / doc, Doc(doc));
  testing::WriteFile(to / "u.md", Doc("u"));
  pass(from);
  pass(to);
  ASSERT_EQ(failures, Strings{});
  auto before = loadWikiManifest(from.path());
  ASSERT_TRUE(before.has_value());
  ASSERT_EQ(rename((from / "proj").c_str(), (to / "proj").c_str()), 0);
  pass(to);  // takes the records over from `from`, whose manifest is saved second
  ASSERT_TRUE(saveWikiManifest(from.path(), *before));  // as if killed before that save
  auto twice = loadWikiManifest(to.path());
  ASSERT_TRUE(twice.has_value());
  EXPECT_FALSE(twice->loose_cards.empty() && WikiDocs(to.path()).at("proj/a.md").empty());

  testing::WriteFile(to / "proj/a.md", Doc("proj/a.md") + "改過。\n");
  pass(from);
  pass(to);
  pass(from);
  EXPECT_EQ(failures, Strings{});
  ExpectSettled(to.path(), {"proj/a.md", "u.md"});
  ExpectSettled(from.path(), {"t1.md", "t2.md", "t3.md"});
  EXPECT_EQ(LooseCards(from.path()), (std::map<std::string, std::string>{}));
}

// A document whose worker replied with a single card (no wiki entry, its card in the cards
// folder) is ingested as it stands: a new process (the app started again) does not file it
// again.
TEST_F(Everyday, SingleCardDocumentsAreNotFiledAgainByANewProcess) {
  const auto filing = extract_;  // the real wiki filing
  extract_ = [](const std::string& root, const std::string& rel) -> Result<std::vector<std::string>> {
    const std::string card = cardRelFor(root, pageNameOf(rel));  // where the worker's single card goes
    testing::WriteFile(path::Join(root, card), kGoodCard);
    return std::vector<std::string>{card};
  };
  for (const std::string doc : {"a.md", "sub/b.md"}) Write(doc, Doc(doc), now_ - 20);
  ASSERT_FALSE(Pass().failed);
  // A wiki manifest exists (another document's), so a document without an entry is judged.
  Write("c.md", Doc("c"), now_ - 20);
  extract_ = filing;
  ASSERT_FALSE(Pass().failed);
  ASSERT_TRUE(std::filesystem::exists(folder_ / ".wiki/manifest.json"));
  worker_.ClearRequests();
  PassCache fresh;  // a new process
  env_.cache = &fresh;
  EXPECT_EQ(Summary(Pass().results), Strings{});
  env_.cache = nullptr;
  EXPECT_EQ(DocCardPosts().size(), 0u);
}

// Two accounts watch one folder, so one wiki manifest serves both; a folder in it is renamed.
// In one pass each account files and posts the moved document once, and nothing more follows.
TEST_F(Everyday, TwoAccountsOnOneFolderFileAMovedDocumentOncePerAccount) {
  AccountConfig one, two;
  one.cypher_url = worker_.BaseURL();
  two.cypher_url = "http://localhost:" + std::to_string(worker_.Port());
  for (AccountConfig* a : {&one, &two}) {
    a->namespace_ = kNamespace;
    a->api_key = kNamespace;
    a->watch_folders = {folder_.path()};
  }
  cfg_.accounts = {one, two};
  for (const std::string doc : {"proj/a.md", "t1.md", "t2.md", "t3.md"}) Write(doc, Doc(doc), now_ - 20);
  ASSERT_EQ(RunDirectOnce(cfg_, false, env_).exitStatus, 0);
  std::map<std::string, int> built;
  auto build = extract_;
  extract_ = [&](const std::string& root, const std::string& rel) {
    ++built[rel];
    return build(root, rel);
  };
  ASSERT_EQ(rename((folder_ / "proj").c_str(), (folder_ / "proj2").c_str()), 0);
  worker_.ClearRequests();
  const RunOutcome moved = RunDirectOnce(cfg_, false, env_);
  EXPECT_EQ(Failures(moved.results), Strings{});
  EXPECT_EQ(built, (std::map<std::string, int>{{"proj2/a.md", 2}}));
  Strings posted;
  for (const auto& c : DocCardPosts()) posted.push_back(c.value("path", ""));
  EXPECT_EQ(posted, (Strings{"proj2/a.md", "proj2/a.md"}));
  built.clear();
  worker_.ClearRequests();
  EXPECT_EQ(Failures(RunDirectOnce(cfg_, false, env_).results), Strings{});
  EXPECT_EQ(built, (std::map<std::string, int>{}));
  EXPECT_EQ(DocCardPosts().size(), 0u);
  for (const auto& [doc, cards] : WikiDocs(folder_.path())) {
    for (const auto& c : cards) EXPECT_TRUE(std::filesystem::exists(folder_ / c)) << c;
  }
  EXPECT_FALSE(WikiDocs(folder_.path()).at("proj2/a.md").empty());
}

// A document put back where it was after its folder went to another watched folder: its
// cards went with the folder, and whichever folder's pass hands their record over marks the
// document, so it is built again with cards of its own.
TEST_F(Everyday, DocumentPutBackAfterItsFolderWentToAnotherWatchedFolderGetsItsCards) {
  for (const bool aFirst : {true, false}) {
    SCOPED_TRACE(aFirst ? "its own folder's pass first" : "the other folder's pass first");
    testing::TempDir a, b;
    const Strings watched = {a.path(), b.path()};
    Strings failures;
    auto pass = [&](const testing::TempDir& root) { PassOver(root.path(), watched, failures); };
    for (const std::string doc : {"proj/a.md", "proj/k.md", "t1.md", "t2.md", "t3.md"}) testing::WriteFile(a / doc, Doc(doc));
    testing::WriteFile(b / "u.md", Doc("u"));
    pass(a);
    pass(b);
    ASSERT_EQ(failures, Strings{});
    ASSERT_EQ(rename((a / "proj").c_str(), (b / "proj").c_str()), 0);
    ASSERT_TRUE(fs::MkdirAll(a / "proj"));
    ASSERT_EQ(rename((b / "proj/a.md").c_str(), (a / "proj/a.md").c_str()), 0);
    for (int i = 0; i < 3; ++i) {
      pass(aFirst ? a : b);
      pass(aFirst ? b : a);
    }
    EXPECT_EQ(failures, Strings{});
    ExpectSettled(a.path(), {"proj/a.md", "t1.md", "t2.md", "t3.md"});
    ExpectSettled(b.path(), {"proj/k.md", "u.md"});
  }
}

// Records of an earlier form (the content alone, as a pass killed between writing a card and
// recording it left them, or "sha256:inode") prove nothing: the user's copy of such a card,
// under another name, in another folder, in another watched folder, beside a live document,
// is never taken for it, by a pass or by a cleanup, after the card's folder is removed.
TEST_F(Everyday, UsersCopyIsNeverTakenForACardByItsBytes) {
  for (const bool inodeForm : {false, true}) {
    SCOPED_TRACE(inodeForm ? "sha256:inode" : "content alone");
    testing::TempDir a, b;
    const Strings watched = {a.path(), b.path()};
    Strings failures;
    auto pass = [&](const testing::TempDir& root) { PassOver(root.path(), watched, failures); };
    for (const std::string doc : {"proj/a.md", "keep/k.md", "t1.md", "t2.md", "t3.md"}) testing::WriteFile(a / doc, Doc(doc));
    testing::WriteFile(b / "u.md", Doc("u"));
    pass(a);
    pass(b);
    ASSERT_EQ(failures, Strings{});
    auto m = loadWikiManifest(a.path());
    ASSERT_TRUE(m.has_value());
    std::string card;
    for (auto& d : m->docs) {
      if (d.path != "a.md") continue;
      card = d.cards.front();
      for (auto& [c, id] : d.card_ids) {
        struct stat st;
        ASSERT_EQ(stat((a / c).c_str(), &st), 0);
        const std::string content = hash::Sha256Hex(testing::ReadFile(a / c));
        id = inodeForm ? content + ":" + std::to_string(st.st_ino) : content;
      }
    }
    ASSERT_FALSE(card.empty());
    testing::WriteFile(a / ".wiki/manifest.json", encodeWikiManifest(*m));
    const std::string bytes = testing::ReadFile(a / card);
    const std::string name = path::Base(card);
    const Strings copies = {a / ("archive/.wiki/" + name), a / "archive/.wiki/我的副本.md", a / ("keep/.wiki/" + name),
                            b / (".wiki/" + name)};
    for (const std::string& c : copies) {
      std::filesystem::create_directories(path::Dir(c));
      testing::WriteFile(c, bytes);
    }
    std::filesystem::remove_all(a / "proj");
    for (int i = 0; i < 2; ++i) {
      pass(a);
      pass(b);
    }
    EXPECT_EQ(failures, Strings{});
    for (const std::string& c : copies) EXPECT_EQ(testing::ReadFileOr(c), bytes) << c;
    for (const std::string& root : watched) {
      auto plan = PlanCleanup(root, {});
      ASSERT_TRUE(plan.has_value());
      for (const auto& item : plan->Remove) {
        for (const std::string& c : copies) {
          EXPECT_FALSE(path::Join(plan->Root, item.Rel) == c || path::Within(path::Join(plan->Root, item.Rel), c))
              << item.Rel << " would take " << c;
        }
      }
    }
    testing::WriteFile(a / "keep/k.md", Doc("keep/k.md") + "改過。\n");
    pass(a);
    EXPECT_EQ(failures, Strings{});
    for (const std::string& c : copies) EXPECT_EQ(testing::ReadFileOr(c), bytes) << c << " after a build beside it";
  }
}

// A backup made with hard links outside every watched folder (cp -al, rsync --link-dest):
// the next build and the removal of the document give the knowledge base new files and
// never write through the backup's names.
TEST_F(Everyday, HardLinkedBackupKeepsItsBytesThroughARebuildAndARemoval) {
  testing::TempDir outside;
  for (const std::string doc : {"proj/a.md", "t1.md", "t2.md", "t3.md"}) Write(doc, Doc(doc), now_ - 20);
  ASSERT_FALSE(Pass().failed);
  std::map<std::string, std::string> snapshot;  // its path → the bytes it had
  for (const std::string dir : {"proj/.wiki", ".wiki"}) {
    std::filesystem::create_directories(outside / dir);
    for (const auto& e : std::filesystem::directory_iterator(folder_ / dir)) {
      if (!e.is_regular_file()) continue;
      const std::string to = outside / (dir + "/" + e.path().filename().string());
      ASSERT_EQ(link(e.path().c_str(), to.c_str()), 0);
      snapshot[to] = testing::ReadFile(to);
    }
  }
  ASSERT_GE(snapshot.size(), 4u);
  Write("proj/a.md", Doc("proj/a.md") + "改過。\n");
  EXPECT_EQ(Failures(Pass().results), Strings{});
  ASSERT_EQ(unlink((folder_ / "proj/a.md").c_str()), 0);
  EXPECT_EQ(Failures(Pass().results), Strings{});
  EXPECT_FALSE(WikiDocs(folder_.path()).contains("proj/a.md"));
  for (const auto& [p, bytes] : snapshot) EXPECT_EQ(testing::ReadFileOr(p), bytes) << p;
}

// A card saved by an editor (a new file renamed over it) in a `.wiki` the poll loop has
// already seen settle: the loop looks at it again, records the new file, and a move of its
// folder afterwards takes it along as ours.
TEST_F(Everyday, EditorSaveInASettledWikiIsRecordedBeforeItsFolderMoves) {
  PassCache cache;  // the poll loop's
  env_.cache = &cache;
  for (const std::string doc : {"proj/a.md", "proj/b.md", "t1.md", "t2.md", "t3.md"}) Write(doc, Doc(doc), now_ - 20);
  ASSERT_FALSE(Pass().failed);
  // Until no change is near enough to a pass to be looked at again for its own sake.
  auto settle = [&](const std::string& dir) {
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    const int64_t changed = std::max(st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec,
                                     st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec);
    while (FileClockNs() < changed + 500'000'000LL) std::this_thread::yield();
  };
  settle(folder_ / "proj/.wiki");
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Summary(Pass().results), Strings{});
  const std::string card = WikiDocs(folder_.path()).at("proj/a.md").front();
  const std::string mine = testing::ReadFile(folder_ / card) + "- 我改的一行\n";
  testing::WriteFile(folder_ / (card + ".swp"), mine);
  ASSERT_EQ(rename((folder_ / (card + ".swp")).c_str(), (folder_ / card).c_str()), 0);
  settle(folder_ / "proj/.wiki");
  EXPECT_EQ(Summary(Pass().results), Strings{});
  ASSERT_EQ(rename((folder_ / "proj").c_str(), (folder_ / "proj2").c_str()), 0);
  Write("proj2/a.md", Doc("proj/a.md") + "改過。\n");
  EXPECT_EQ(Failures(Pass().results), Strings{});
  const std::string moved = "proj2" + card.substr(4);
  EXPECT_EQ(WikiDocs(folder_.path()).at("proj2/a.md").front(), moved) << "taken along and rebuilt in place";
  ExpectSettled(folder_.path(), {"proj2/a.md", "proj2/b.md", "t1.md", "t2.md", "t3.md"});
  env_.cache = nullptr;
}

// What stops a look at the cards for a while (another watched folder busy while a moved
// folder's cards are searched for, a read-only `.wiki`, a folder moved while one of its
// documents is built) drops no record and leaves no file owned by no one: once it is over,
// every document settles with exactly its cards.
TEST_F(Everyday, RecordsOutliveWhatStopsALookAtTheCards) {
  struct Case {
    std::string what;
    // Acts between the settled start and the passes; returns what undoes it, if anything.
    std::function<std::function<void()>(const std::string& a, const std::string& b)> act;
    Strings docsA, docsB;
  };
  std::optional<fs::FolderLock> held;
  const std::vector<Case> cases = {
      {"the other watched folder busy",
       [&](const std::string& a, const std::string& b) -> std::function<void()> {
         EXPECT_EQ(rename(path::Join(a, "proj").c_str(), path::Join(b, "proj").c_str()), 0);
         held = fs::TryLockFolder(b);
         EXPECT_TRUE(held->held.valid());
         return [&] { held.reset(); };
       },
       {"t1.md", "t2.md", "t3.md", "t4.md"},
       {"proj/a.md", "proj/b.md", "u.md"}},
      {"a read-only .wiki",
       [](const std::string& a, const std::string&) -> std::function<void()> {
         testing::WriteFile(path::Join(a, "proj/a.md"), Doc("proj/a.md") + "改過。\n");
         EXPECT_EQ(chmod(path::Join(a, "proj/.wiki").c_str(), 0555), 0);
         return [a] { chmod(path::Join(a, "proj/.wiki").c_str(), 0755); };
       },
       {"proj/a.md", "proj/b.md", "t1.md", "t2.md", "t3.md", "t4.md"},
       {"u.md"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir a, b;
    const Strings watched = {a.path(), b.path()};
    Strings failures;
    auto pass = [&](const testing::TempDir& root) { PassOver(root.path(), watched, failures); };
    for (const std::string doc : {"proj/a.md", "proj/b.md", "t1.md", "t2.md", "t3.md", "t4.md"}) {
      testing::WriteFile(a / doc, Doc(doc));
    }
    testing::WriteFile(b / "u.md", Doc("u"));
    pass(a);
    pass(b);
    ASSERT_EQ(failures, Strings{});
    const auto undo = c.act(a.path(), b.path());
    pass(a);
    undo();
    failures.clear();
    for (int i = 0; i < 3; ++i) {
      now_ += 86400;  // past the retry delay of a failed build
      pass(a);
      pass(b);
    }
    EXPECT_EQ(failures, Strings{});
    ExpectSettled(a.path(), c.docsA);
    ExpectSettled(b.path(), c.docsB);
    EXPECT_EQ(LooseCards(a.path()), (std::map<std::string, std::string>{}));
    EXPECT_EQ(LooseCards(b.path()), (std::map<std::string, std::string>{}));
    for (const std::string& root : watched) {
      (void)fs::Walk(root, [&](const fs::WalkEntry& e) {
        EXPECT_FALSE(fs::HasTempShape(path::Base(e.rel), kWikiCardTmpPrefix)) << e.rel << " left behind";
        return fs::WalkAction::Continue;
      });
    }
  }
}

// A wiki manifest that cannot be decoded, in another watched folder, costs only that
// folder's records: the user hears of it once while it stays so, a folder removed here
// leaves no record behind, and once it is mended its folder's cards are looked at again.
TEST_F(Everyday, AnUndecodableWikiManifestCostsOnlyItsOwnFolder) {
  PassCache cache;  // the poll loop's
  env_.cache = &cache;
  testing::TempDir a, b;
  const Strings watched = {a.path(), b.path()};
  Strings failures, told;
  auto pass = [&](const testing::TempDir& root) {
    FolderOutcome o = runDirectOnceRoot(cfg_, root.path(), false, quota_, timeutil::FromUnix(now_), env_, watched);
    for (auto& f : Failures(o.results)) failures.push_back(root.path() + ": " + f);
    for (const auto& r : o.results) {
      if (r.type == "warning" && r.error.starts_with("wiki 清單讀不出來")) told.push_back(r.error);
    }
  };
  for (const std::string doc : {"proj/a.md", "t1.md", "t2.md", "t3.md", "t4.md"}) testing::WriteFile(a / doc, Doc(doc));
  testing::WriteFile(b / "u.md", Doc("u"));
  pass(a);
  pass(b);
  ASSERT_EQ(failures, Strings{});
  const std::string good = testing::ReadFile(b / ".wiki/manifest.json");
  testing::WriteFile(b / ".wiki/manifest.json", "{\"docs\": [");
  std::filesystem::remove_all(a / "proj");
  for (int i = 0; i < 3; ++i) {
    pass(a);
    pass(b);
  }
  EXPECT_EQ(failures, Strings{});
  ASSERT_EQ(told.size(), 1u) << "said once while it stays so";
  EXPECT_NE(told[0].find(b.path()), std::string::npos) << told[0];
  ExpectSettled(a.path(), {"t1.md", "t2.md", "t3.md", "t4.md"});
  EXPECT_EQ(LooseCards(a.path()), (std::map<std::string, std::string>{}));

  testing::WriteFile(b / ".wiki/manifest.json", good);
  testing::WriteFile(b / "v.md", Doc("v"));
  pass(b);
  EXPECT_EQ(failures, Strings{});
  ExpectSettled(b.path(), {"u.md", "v.md"});
  env_.cache = nullptr;
}

// Folders that refuse every change of what they hold, as a full disk or one gone read-only
// refuses our writes (each is a new file renamed into place): as root, permissions refuse
// nothing, the immutable flag refuses root too. Lifted at the latest when it goes, so that a
// test stopped early leaves folders its clean-up can delete.
class RefusingFolders {
 public:
  explicit RefusingFolders(Strings dirs) : dirs_(std::move(dirs)) {
    for (const auto& d : dirs_) {
      if (!set(d, true)) return;
      refusing_.push_back(d);
    }
  }
  RefusingFolders(const RefusingFolders&) = delete;
  RefusingFolders& operator=(const RefusingFolders&) = delete;
  ~RefusingFolders() { Lift(); }
  // Whether every folder refuses (the file system keeps the flag and we may set it).
  bool all() const { return refusing_.size() == dirs_.size(); }
  const std::string& why() const { return why_; }
  void Lift() {
    for (const auto& d : refusing_) EXPECT_TRUE(set(d, false)) << why_;
    refusing_.clear();
  }

 private:
  bool set(const std::string& dir, bool on) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    bool ok = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    if (!ok) why_ = dir + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return ok;
  }
  Strings dirs_, refusing_;
  std::string why_;
};

// A document is taken down while the disk refuses to let its wiki cards and record go (the
// watched folder's `.wiki` and the document's own refuse every write). The page goes down all
// the same, with a warning that names the file that could not be written, never a hidden
// temporary file of ours. The removal stays owed: a later pass that still meets the refusal
// says so without failing, and once the disk takes writes again, a pass removes the record and
// the cards, and the watched folder's index stops listing the folder. A document back at that
// path before then keeps the cards its new build gives it.
TEST_F(Everyday, WikiRemovalTheDiskRefusedIsDoneOnceItTakesWritesAgain) {
  struct Case {
    std::string name;
    std::function<void(const std::string& root)> leave;  // how old/doc.md leaves
    Strings refusedFailures;  // what fails while the disk refuses
    std::function<void(const std::string& root)> meanwhile;  // before the disk takes writes again
    Strings settled;
  };
  const std::vector<Case> cases = {
      {"removed", [](const std::string& r) { ASSERT_EQ(unlink((r + "/old/doc.md").c_str()), 0); }, {},
       [](const std::string&) {}, {"a.md", "b.md", "c.md"}},
      // The old name goes through the takedown queue.
      {"moved out",
       [](const std::string& r) { ASSERT_EQ(rename((r + "/old/doc.md").c_str(), (r + "/moved.md").c_str()), 0); },
       {"renamed:moved.md"}, [](const std::string&) {}, {"a.md", "b.md", "c.md", "moved.md"}},
      {"put back", [](const std::string& r) { ASSERT_EQ(unlink((r + "/old/doc.md").c_str()), 0); }, {},
       [](const std::string& r) { testing::WriteFile(r + "/old/doc.md", Doc("old/doc.md") + "又放回來了。\n"); },
       {"a.md", "b.md", "c.md", "old/doc.md"}},
  };
  auto TakedownsOf = [&](const std::string& rel) {
    int n = 0;
    for (const auto& r : Posts("rag_takedown_direct")) n += r.json().value("path", "") == rel;
    return n;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& e : std::filesystem::directory_iterator(folder_.path())) std::filesystem::remove_all(e.path());
    std::filesystem::remove(cfg_.manifestPathFor(folder_.path()));
    PassCache cache;  // the poll loop's
    env_.cache = &cache;
    for (const std::string doc : {"a.md", "b.md", "c.md", "old/doc.md"}) Write(doc, Doc(doc), now_ - 20);
    ASSERT_FALSE(Pass().failed);
    const Strings cards = WikiDocs(folder_.path()).at("old/doc.md");
    ASSERT_NE(testing::ReadFile(folder_ / ".wiki/00-INDEX.md").find("`old/`"), std::string::npos);

    c.leave(folder_.path());
    RefusingFolders refusing({folder_ / ".wiki", folder_ / "old/.wiki"});
    ASSERT_TRUE(refusing.all()) << "the test needs a disk that keeps the immutable flag: " << refusing.why();
    const FolderOutcome refused = Pass();
    Strings failed;
    for (const auto& f : Failures(refused.results)) failed.push_back(f.substr(0, f.find(": ")));
    EXPECT_EQ(failed, c.refusedFailures);
    const Strings told = WarningsWith(refused.results, "wiki 卡收走失敗（不擋下架）：");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].find(folder_ / ".wiki/"), std::string::npos) << "names what it could not write: " << told[0];
    EXPECT_EQ(told[0].find(".tmp"), std::string::npos) << "never our hidden temporary file: " << told[0];
    EXPECT_FALSE(Stored().entries.contains("old/doc.md")) << "the page went down all the same";
    EXPECT_EQ(TakedownsOf("old/doc.md"), 1);
    EXPECT_EQ(WikiDocs(folder_.path()).at("old/doc.md"), cards) << "the disk kept the record";
    for (const auto& card : cards) EXPECT_TRUE(fs::Exists(folder_ / card)) << "and the card " << card;

    const FolderOutcome still = Pass();
    EXPECT_EQ(Failures(still.results), Strings{}) << "an owed removal fails no pass";
    const Strings owed = WarningsWith(still.results, "還收不走");
    EXPECT_EQ(owed.size(), 1u) << "the user hears it is still owed";
    for (const auto& w : owed) EXPECT_EQ(w.find(".tmp"), std::string::npos) << w;
    EXPECT_TRUE(WikiDocs(folder_.path()).contains("old/doc.md"));

    c.meanwhile(folder_.path());
    refusing.Lift();
    now_ += 3600;  // past the retry wait of a build the refusal failed
    EXPECT_EQ(Failures(Pass().results), Strings{});
    const FolderOutcome after = Pass();
    EXPECT_EQ(Summary(after.results), Strings{}) << "nothing is left to do";
    for (const auto& r : after.results) EXPECT_NE(r.type, "warning") << r.error;
    EXPECT_EQ(TakedownsOf("old/doc.md"), 1) << "the page went down once";
    ExpectSettled(folder_.path(), c.settled);
    const bool back = std::count(c.settled.begin(), c.settled.end(), "old/doc.md") > 0;
    if (!back) {
      for (const auto& card : cards) EXPECT_FALSE(fs::Exists(folder_ / card)) << card;
    }
    EXPECT_EQ(testing::ReadFile(folder_ / ".wiki/00-INDEX.md").find("`old/`") != std::string::npos, back);
    EXPECT_EQ(LooseCards(folder_.path()), (std::map<std::string, std::string>{}));
    env_.cache = nullptr;
    worker_.ClearRequests();
  }
}

// a.md leaves while the disk refuses to let its wiki record and cards go; then a file turns
// up at a.md (a new one, or the same document moved back) and the model fails on it. An entry
// there files nothing: the old record stays owed its removal, which goes through once the disk
// takes writes again, whatever the file at a.md does. Once the model works, a.md is filed
// anew and keeps its new cards, also when the disk comes back in the middle of that very pass
// (while the model works on another document), after the pass's retry of what is owed.
TEST_F(Everyday, NewFileFailingWhereAWikiRemovalIsOwedKeepsItOwed) {
  struct Case {
    std::string name;
    std::function<void()> leave;  // how the first a.md goes
    std::function<void()> back;   // what turns up at a.md
    bool midPass;                 // the disk comes back while the model works on c.md
    Strings settled;
  };
  auto move = [&](const std::string& from, const std::string& to) {
    ASSERT_EQ(rename((folder_ / from).c_str(), (folder_ / to).c_str()), 0);
  };
  auto another = [&] { Write("a.md", Doc("另一份"), now_ - 10); };
  const std::vector<Case> cases = {
      {"deleted, a new file", [&] { ASSERT_EQ(unlink((folder_ / "a.md").c_str()), 0); }, another, false,
       {"a.md", "c.md", "d.md", "e.md"}},
      {"moved, a new file", [&] { move("a.md", "b.md"); }, another, true, {"a.md", "b.md", "c.md", "d.md", "e.md"}},
      {"moved, then moved back", [&] { move("a.md", "b.md"); }, [&] { move("b.md", "a.md"); }, true,
       {"a.md", "c.md", "d.md", "e.md"}},
  };
  const auto filing = extract_;
  bool modelDown = false;
  int askedForA = 0;
  RefusingFolders* refusing = nullptr;
  extract_ = [&](const std::string& root, const std::string& rel) -> Result<std::vector<std::string>> {
    askedForA += rel == "a.md";
    if (modelDown && rel == "a.md") return Fail("模型暫時不可用");
    if (refusing != nullptr && rel == "c.md") refusing->Lift();
    return filing(root, rel);
  };
  auto owed = [&] { return Stored().wiki_removals_owed; };
  using Owed = std::set<std::string>;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& e : std::filesystem::directory_iterator(folder_.path())) std::filesystem::remove_all(e.path());
    std::filesystem::remove(cfg_.manifestPathFor(folder_.path()));
    PassCache cache;  // the poll loop's
    env_.cache = &cache;
    modelDown = false;
    // Enough documents stay that one leaving is no mass deletion.
    for (const std::string doc : {"a.md", "c.md", "d.md", "e.md"}) Write(doc, Doc(doc), now_ - 20);
    ASSERT_FALSE(Pass().failed);
    const Strings oldCards = WikiDocs(folder_.path()).at("a.md");
    ASSERT_FALSE(oldCards.empty());

    c.leave();
    RefusingFolders wiki({folder_ / ".wiki"});
    ASSERT_TRUE(wiki.all()) << "the test needs a disk that keeps the immutable flag: " << wiki.why();
    (void)Pass();
    ASSERT_EQ(owed(), Owed{"a.md"});
    ASSERT_EQ(WikiDocs(folder_.path()).at("a.md"), oldCards);

    modelDown = true;
    c.back();
    now_ += 86400;  // past any retry wait
    askedForA = 0;
    const FolderOutcome refused = Pass();
    EXPECT_EQ(Stored().entries["a.md"].ingested_hash, "") << "nothing filed at a.md";
    // Asked now, its cards would go over the old record should the disk take writes again
    // while the model works.
    EXPECT_EQ(askedForA, 0) << "the model is not asked while the disk refuses the removal";
    EXPECT_EQ(owed(), Owed{"a.md"}) << "an entry at a.md files nothing over the old record";
    EXPECT_EQ(WarningsWith(refused.results, "還收不走").size(), 1u);
    EXPECT_EQ(WikiDocs(folder_.path()).at("a.md"), oldCards);

    if (!c.midPass) {
      wiki.Lift();
      now_ += 86400;
      (void)Pass();
      EXPECT_EQ(Stored().entries["a.md"].ingested_hash, "");
      EXPECT_EQ(owed(), Owed{}) << "the removal went through";
      EXPECT_FALSE(WikiDocs(folder_.path()).contains("a.md"));
      for (const auto& card : oldCards) EXPECT_FALSE(fs::Exists(folder_ / card)) << card;
    }

    // The model works again; with midPass, the disk takes writes again once the pass's retry
    // of what is owed has been refused, while the model works on c.md (edited, so first).
    modelDown = false;
    now_ += 86400;
    if (c.midPass) {
      refusing = &wiki;
      Write("c.md", Doc("c.md") + "改過。\n", now_);
    }
    const FolderOutcome filed = Pass();
    refusing = nullptr;
    EXPECT_EQ(Failures(filed.results), Strings{});
    if (c.midPass) {
      EXPECT_EQ(WarningsWith(filed.results, "還收不走").size(), 1u) << "the pass's retry was refused";
    }
    EXPECT_EQ(owed(), Owed{});
    const Strings newCards = WikiDocs(folder_.path())["a.md"];
    EXPECT_FALSE(newCards.empty());

    EXPECT_EQ(Summary(Pass().results), Strings{}) << "nothing is left to do";
    ExpectSettled(folder_.path(), c.settled);
    EXPECT_EQ(WikiDocs(folder_.path())["a.md"], newCards) << "the new record kept its cards";
    for (const auto& card : newCards) EXPECT_TRUE(fs::Exists(folder_ / card)) << card;
    EXPECT_EQ(LooseCards(folder_.path()), (std::map<std::string, std::string>{}));
    env_.cache = nullptr;
    worker_.ClearRequests();
  }
}

// Owed removals are read from the folder manifest as a new process finds it, after a restart
// or a hand edit: a usable path there is still removed from the wiki, and a path that is no
// plain relative path below the folder is left out and said once, never a failed pass.
TEST_F(Everyday, OwedRemovalsAreReadLenientlyFromTheFolderManifest) {
  for (const std::string doc : {"a.md", "b.md", "c.md", "old/doc.md"}) Write(doc, Doc(doc), now_ - 20);
  ASSERT_FALSE(Pass().failed);
  // What a pass the disk refused leaves behind: the document taken down and gone from the
  // folder manifest, its wiki record and cards still there.
  ASSERT_EQ(unlink((folder_ / "old/doc.md").c_str()), 0);
  Manifest m = Stored();
  m.entries.erase("old/doc.md");
  const std::string manifestPath = cfg_.manifestPathFor(folder_.path());
  ASSERT_TRUE(m.Save(manifestPath));
  std::string text = testing::ReadFile(manifestPath);
  ASSERT_TRUE(text.ends_with("\n}\n"));
  text.insert(text.size() - 3, ",\n  \"wiki_removals_owed\": [\"old/doc.md\", \"/old/doc.md\", \"../up.md\"]");
  testing::WriteFile(manifestPath, text);
  ASSERT_TRUE(WikiDocs(folder_.path()).contains("old/doc.md"));

  const FolderOutcome first = Pass();
  EXPECT_EQ(Failures(first.results), Strings{});
  const Strings told = WarningsWith(first.results, "格式不對");
  EXPECT_EQ(told.size(), 1u);
  for (const auto& w : told) {
    EXPECT_NE(w.find("wiki_removals_owed"), std::string::npos) << w;
    EXPECT_NE(w.find(manifestPath), std::string::npos) << w;
  }
  const FolderOutcome second = Pass();
  EXPECT_EQ(Summary(second.results), Strings{});
  for (const auto& r : second.results) EXPECT_NE(r.type, "warning") << r.error;
  EXPECT_EQ(testing::ReadFile(manifestPath).find("wiki_removals_owed"), std::string::npos) << "nothing is owed now";
  ExpectSettled(folder_.path(), {"a.md", "b.md", "c.md"});
  EXPECT_EQ(testing::ReadFile(folder_ / ".wiki/00-INDEX.md").find("`old/`"), std::string::npos);
}

}  // namespace
}  // namespace dovrel::collector::direct_test
