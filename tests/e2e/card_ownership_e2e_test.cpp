// Whose a card file is, seen from outside: the built collector runs single passes against a
// fake worker while the user renames folders, edits generated cards, moves a folder from one
// watched folder to another and makes a `.wiki` unreadable for a while. A document's own
// cards never stop it: every live document ends up filed with exactly the cards on disk.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/hash.h"
#include "base/path.h"
#include "collector/cards/wiki_manifest.h"
#include "collector/cards/wikiindex.h"
#include "e2e_fixture.h"

namespace dovrel::e2e {
namespace {

using Strings = std::vector<std::string>;

std::string Doc(const std::string& tag) {
  return "# 筆記 " + tag + "\n\n團隊每週檢討交付流程，記錄改進事項。\n編號 " + tag + "。\n";
}

void AppendTo(const std::string& p, const std::string& text) {
  std::ofstream f(p, std::ios::app | std::ios::binary);
  ASSERT_TRUE(f.good()) << p;
  f << text;
}

// The wiki manifest of root: document path → its card paths.
std::map<std::string, Strings> Filed(const std::string& root) {
  std::map<std::string, Strings> out;
  auto m = collector::loadWikiManifest(root);
  EXPECT_TRUE(m.has_value());
  if (!m) return out;
  for (const auto& d : m->docs) out[d.node == collector::kRootNodeLabel ? d.path : d.node + "/" + d.path] = d.cards;
  return out;
}

std::set<std::string> CardFiles(const std::string& root) {
  std::set<std::string> out;
  (void)fs::Walk(root, [&](const fs::WalkEntry& e) {
    if (e.type == fs::FileType::Regular && e.rel.find(".wiki/") != std::string::npos && e.rel.ends_with(".md") &&
        path::Base(e.rel) != "00-INDEX.md") {
      out.insert(e.rel);
    }
    return fs::WalkAction::Continue;
  });
  return out;
}

// Every document of docs is filed with cards, nothing else is, and the card files on disk are
// exactly those the wiki manifest lists.
void ExpectFiled(const std::string& root, const Strings& docs) {
  Strings filed;
  std::set<std::string> listed;
  for (const auto& [doc, cards] : Filed(root)) {
    filed.push_back(doc);
    EXPECT_FALSE(cards.empty()) << doc;
    listed.insert(cards.begin(), cards.end());
  }
  EXPECT_EQ(filed, docs) << root;
  EXPECT_EQ(CardFiles(root), listed) << root;
}

// What the last pass reported, for a failing expectation.
std::string Report(const std::vector<nlohmann::json>& records, const std::string& err) {
  return records.size() >= 2 ? records[1].dump() : err;
}

void Rename(const std::string& from, const std::string& to) {
  ASSERT_EQ(rename(from.c_str(), to.c_str()), 0) << from << " → " << to;
}

// The app folder's config.json: one account watching folders, in that order (a pass goes over
// them in it), extracting with the worker at url.
void WatchFolders(const std::string& app, const std::string& url, const Strings& folders) {
  nlohmann::json cfg = {
      {"manifest", path::Join(app, "manifest.json")},
      {"extractor", "workers-ai"},
      {"extractor_explicit", true},
      {"accounts", {{{"cypher_url", url}, {"namespace", kNamespace}, {"watch_folders", folders}}}}};
  testing::WriteFile(path::Join(app, "config.json"), cfg.dump(2));
}

// The user appends a line to one generated card and renames the folder; then edits the
// document three times. Every pass succeeds.
TEST_F(E2E, EditedCardThenFolderRenameKeepsTheDocumentBuilding) {
  testing::WriteFile(folder_ / "proj/a.md", Doc("a"));
  testing::WriteFile(folder_ / "proj/b.md", Doc("b"));
  ASSERT_EQ(Once(), 0) << err_;
  AppendTo(folder_ / Filed(folder_.path()).at("proj/a.md").back(), "- 我自己加的一行\n");
  Rename(folder_ / "proj", folder_ / "proj2");
  EXPECT_EQ(Once(), 0) << err_ << Report(records_, err_);
  EXPECT_EQ(Results(), (Strings{"renamed:proj2/a.md:ingested", "renamed:proj2/b.md:ingested",
                                "renamed_takedown:proj/a.md:removed", "renamed_takedown:proj/b.md:removed"}));
  for (int i = 1; i <= 3; ++i) {
    // Each edit changes the size too: two edits within one second are told apart by it.
    testing::WriteFile(folder_ / "proj2/a.md", Doc("a") + std::string(i, '+') + " 修改。\n");
    EXPECT_EQ(Once(), 0) << "edit " << i << ": " << Report(records_, err_);
    EXPECT_EQ(Results(), Strings{"modified:proj2/a.md:ingested"}) << Report(records_, err_);
  }
  ExpectFiled(folder_.path(), {"proj2/a.md", "proj2/b.md"});
}

// The app's way: one long-running collector. The user saves a generated card with an editor
// that writes a new file and renames it over the card (a new inode), then renames the folder.
// The loop saw the card's `.wiki` change and knows the new file for ours, so the card goes
// along with the folder; every later pass files the document without a failure.
TEST_F(E2E, EditorSaveThenFolderRenameInThePollLoopKeepsTheDocumentSyncing) {
  WriteConfig(/*pollSeconds=*/3600);
  for (const std::string doc : {"proj/a.md", "proj/b.md", "t1.md", "t2.md"}) testing::WriteFile(folder_ / doc, Doc(doc));
  testing::ChildProcess p({"--collector", "direct", "--config", app_ / "config.json"}, Env());
  int passes = 0;
  Strings failed;
  // Runs one more pass (the sync-now signal) and waits for its done record.
  auto pass = [&]() -> std::vector<std::string> {
    if (passes > 0) testing::WriteFile(app_ / "sync-now", "");
    ++passes;
    auto done = [&](const std::string& out) {
      int n = 0;
      for (const auto& v : testing::JsonValues(out)) n += v.value("phase", "") == "done";
      return n;
    };
    EXPECT_TRUE(p.ReadUntil([&](const std::string& o) { return done(o) >= passes; }, std::chrono::seconds(120)))
        << p.Out() << p.Err();
    std::vector<std::string> results;
    for (const auto& v : testing::JsonValues(p.Out())) {
      if (v.value("phase", "") != "done") continue;
      results.clear();
      for (const auto& r : v["results"]) {
        const std::string line = r.value("type", "") + ":" + r.value("path", "") + ":" + r.value("status", "");
        if (r.value("status", "") == "failed") failed.push_back(line + " " + r.value("error", ""));
        results.push_back(line);
      }
    }
    return results;
  };
  pass();
  const std::string card = Filed(folder_.path()).at("proj/a.md").front();
  testing::WriteFile(folder_ / (card + ".tmp"), testing::ReadFile(folder_ / card) + "- 我改的一行\n");
  Rename(folder_ / (card + ".tmp"), folder_ / card);
  pass();
  pass();
  Rename(folder_ / "proj", folder_ / "proj2");
  pass();
  for (int i = 1; i <= 2; ++i) {
    testing::WriteFile(folder_ / "proj2/a.md", Doc("a") + std::string(i, '+'));
    const Strings results = pass();
    EXPECT_NE(std::find(results.begin(), results.end(), "modified:proj2/a.md:ingested"), results.end()) << i;
  }
  p.Kill(SIGTERM);
  p.Wait();
  EXPECT_EQ(failed, Strings{});
  ExpectFiled(folder_.path(), {"proj2/a.md", "proj2/b.md", "t1.md", "t2.md"});
}

// The wiki manifest was written by a version that kept no card identities, and the folder
// is renamed before the first pass of this one: nothing proves the cards that went along
// ours, so they are the user's from then on, kept byte for byte. The documents are filed
// under other names, each pass succeeds, and the user is told why.
TEST_F(E2E, FolderRenamedUnderAWikiManifestWithoutCardIdentities) {
  testing::WriteFile(folder_ / "proj/a.md", Doc("a"));
  testing::WriteFile(folder_ / "proj/b.md", Doc("b"));
  ASSERT_EQ(Once(), 0) << err_;
  const std::string wiki = folder_ / ".wiki/manifest.json";
  auto m = nlohmann::json::parse(testing::ReadFile(wiki));
  for (auto& d : m["docs"]) d.erase("card_ids");
  testing::WriteFile(wiki, m.dump(2) + "\n");
  ASSERT_EQ(testing::ReadFile(wiki).find("card_ids"), std::string::npos);
  std::map<std::string, std::string> theirs;
  for (const auto& card : CardFiles(folder_.path())) {
    theirs["proj2" + card.substr(4)] = testing::ReadFile(folder_ / card);
  }

  Rename(folder_ / "proj", folder_ / "proj2");
  EXPECT_EQ(Once(), 0) << Report(records_, err_);
  const Strings moved = Results();
  EXPECT_NE(std::find(moved.begin(), moved.end(), "renamed:proj2/a.md:ingested"), moved.end()) << Report(records_, err_);
  EXPECT_NE(std::find(moved.begin(), moved.end(), "warning:proj2/a.md:skipped"), moved.end()) << Report(records_, err_);
  testing::WriteFile(folder_ / "proj2/a.md", Doc("a") + "改過。\n");
  EXPECT_EQ(Once(), 0) << Report(records_, err_);
  // Its preferred names are still held by the user's files, and each build says so again.
  EXPECT_EQ(Results(), (Strings{"modified:proj2/a.md:ingested", "warning:proj2/a.md:skipped",
                                "warning:proj2/a.md:skipped"}));
  for (const auto& [card, text] : theirs) EXPECT_EQ(testing::ReadFile(folder_ / card), text) << card;
  for (const auto& [doc, cards] : Filed(folder_.path())) {
    EXPECT_FALSE(cards.empty()) << doc;
    for (const auto& c : cards) {
      EXPECT_FALSE(theirs.contains(c)) << c;
      EXPECT_TRUE(std::filesystem::exists(folder_ / c)) << c;
    }
  }
}

// Two watched folders on one disk; a folder moves from the one to the other
// (mv ~/Desktop/proj ~/Documents/proj), with either folder's pass first. Its documents are
// filed in the second one with the cards that came along, and the first keeps no record of
// them.
TEST_F(E2E, FolderMovedBetweenWatchedFoldersKeepsItsCards) {
  for (const bool fromFirst : {true, false}) {
    SCOPED_TRACE(fromFirst ? "the folder moved from passes first" : "the folder moved to passes first");
    testing::TempDir from, to;
    const Strings order = fromFirst ? Strings{from.path(), to.path()} : Strings{to.path(), from.path()};
    WatchFolders(app_.path(), worker_.BaseURL(), order);
    // Enough documents stay behind that the removals stay below the mass-deletion guard.
    for (const std::string doc : {"proj/a.md", "proj/b.md", "t1.md", "t2.md", "t3.md", "t4.md"}) {
      testing::WriteFile(from / doc, Doc(doc));
    }
    ASSERT_EQ(Once(), 0) << err_;
    Rename(from / "proj", to / "proj");
    EXPECT_EQ(Once(), 0) << Report(records_, err_);
    EXPECT_EQ(Results(), (Strings{"added:proj/a.md:ingested", "added:proj/b.md:ingested", "removed:proj/a.md:removed",
                                  "removed:proj/b.md:removed"}));
    testing::WriteFile(to / "proj/a.md", Doc("proj/a.md") + "改過。\n");
    EXPECT_EQ(Once(), 0) << Report(records_, err_);
    EXPECT_EQ(Results(), Strings{"modified:proj/a.md:ingested"});
    ExpectFiled(to.path(), {"proj/a.md", "proj/b.md"});
    ExpectFiled(from.path(), {"t1.md", "t2.md", "t3.md", "t4.md"});
    for (const std::string& root : {from.path(), to.path()}) {
      auto w = collector::loadWikiManifest(root);
      ASSERT_TRUE(w.has_value());
      EXPECT_TRUE(w->loose_cards.empty()) << root << ": handed over and taken over";
    }
  }
}

// A folder moved into the other watched folder, the collector killed for real between the
// two saves of the hand-over: the folder that gains the record saves first, so the kill
// leaves it recorded twice, never nowhere, and the next passes settle with every card ours.
TEST_F(E2E, HandOverKilledBetweenItsTwoSavesLeavesTheRecordTwice) {
  testing::TempDir from, to;
  WatchFolders(app_.path(), worker_.BaseURL(), {from.path(), to.path()});
  for (const std::string doc : {"proj/a.md", "proj/b.md", "t1.md", "t2.md", "t3.md", "t4.md"}) {
    testing::WriteFile(from / doc, Doc(doc));
  }
  testing::WriteFile(to / "u.md", Doc("u"));
  ASSERT_EQ(Once(), 0) << err_;
  const Strings cards = Filed(from.path()).at("proj/a.md");
  ASSERT_FALSE(cards.empty());
  Rename(from / "proj", to / "proj");

  std::vector<std::string> env = Env();
  env.push_back(std::string("LD_PRELOAD=") + DOVREL_DISK_SHIM_LIB);
  env.push_back("DOVREL_TEST_KILL_AT_RENAME=manifest.json:2");
  testing::ChildProcess p({"--collector", "direct", "--config", app_ / "config.json", "--once"}, env);
  ASSERT_EQ(p.Wait(), 128 + SIGKILL) << p.Err();
  auto gained = collector::loadWikiManifest(to.path());
  auto gave = collector::loadWikiManifest(from.path());
  ASSERT_TRUE(gained.has_value() && gave.has_value());
  for (const std::string& c : cards) {
    EXPECT_TRUE(gained->loose_cards.contains(c)) << c << ": recorded where it went";
  }
  EXPECT_EQ(Filed(from.path()).at("proj/a.md"), cards) << "and still where it was";

  for (int i = 0; i < 2; ++i) EXPECT_EQ(Once(), 0) << Report(records_, err_);
  testing::WriteFile(to / "proj/a.md", Doc("proj/a.md") + "改過。\n");
  EXPECT_EQ(Once(), 0) << Report(records_, err_);
  ExpectFiled(to.path(), {"proj/a.md", "proj/b.md", "u.md"});
  ExpectFiled(from.path(), {"t1.md", "t2.md", "t3.md", "t4.md"});
  EXPECT_EQ(Filed(to.path()).at("proj/a.md"), cards) << "its own cards, taken over";
}

// A document put back into its watched folder after its folder went to the other one
// (mv A/proj B/proj; mkdir A/proj; mv B/proj/a.md A/proj/a.md): the record of its cards is
// handed over to B, and the collector is killed for real, whichever folder's reconcile met
// the move first (a pass goes over the watched folders in the order the configuration lists
// them): between the hand-over's two saves, which leaves the record in both manifests, or
// once A's manifest gave it up but before A's folder manifest marked the document for a
// build. The next passes still build the document again, with cards of its own, and keep
// every file of the user's.
TEST_F(E2E, DocumentPutBackAfterAHandOverKilledMidwayIsBuiltAgain) {
  struct Case {
    const char* name;
    bool giverFirst;  // A's reconcile gives the record up, else B's takes it
    // Where the kill falls, as the n-th rename of a name holding the text (strace -f -e
    // trace=rename,renameat,renameat2 on the pass): the hand-over saves the taker's wiki
    // manifest, then the giver's; the giver's folder manifest (manifest-<hash>.json) is saved
    // next in A's pass, after B's four saves of its own when B passes first.
    const char* killAt;
    bool given;  // A's wiki manifest gave the record up before the kill
    bool loose;  // B's still lists the cards as loose: no build in B took them over yet
  };
  for (const Case& c :
       {Case{"A's reconcile gives; killed between the two saves", true, "manifest.json:2", false, true},
        Case{"B's reconcile takes; killed between the two saves", false, "manifest.json:2", false, true},
        Case{"A's reconcile gives; killed before the mark", true, "manifest-:1", true, true},
        Case{"B's reconcile takes; killed before A's mark", false, "manifest-:5", true, false}}) {
    SCOPED_TRACE(c.name);
    testing::TempDir a, b;
    const Strings order = c.giverFirst ? Strings{a.path(), b.path()} : Strings{b.path(), a.path()};
    WatchFolders(app_.path(), worker_.BaseURL(), order);
    std::map<std::string, std::string> users;  // every document, where it ends, with its bytes
    for (const std::string doc : {"proj/a.md", "proj/k.md", "t1.md", "t2.md", "t3.md", "t4.md"}) {
      testing::WriteFile(a / doc, Doc(doc));
      users[doc == "proj/k.md" ? b / doc : a / doc] = Doc(doc);
    }
    testing::WriteFile(b / "u.md", Doc("u"));
    users[b / "u.md"] = Doc("u");
    ASSERT_EQ(Once(), 0) << err_;
    const Strings cards = Filed(a.path()).at("proj/a.md");
    ASSERT_FALSE(cards.empty());
    Rename(a / "proj", b / "proj");
    ASSERT_TRUE(fs::MkdirAll(a / "proj"));
    Rename(b / "proj/a.md", a / "proj/a.md");

    std::vector<std::string> env = Env();
    env.push_back(std::string("LD_PRELOAD=") + DOVREL_DISK_SHIM_LIB);
    env.push_back(std::string("DOVREL_TEST_KILL_AT_RENAME=") + c.killAt);
    testing::ChildProcess p({"--collector", "direct", "--config", app_ / "config.json", "--once"}, env);
    ASSERT_EQ(p.Wait(), 128 + SIGKILL) << p.Err();
    {
      auto taker = collector::loadWikiManifest(b.path());
      ASSERT_TRUE(taker.has_value());
      for (const std::string& card : cards) EXPECT_EQ(taker->loose_cards.contains(card), c.loose) << card;
      EXPECT_EQ(Filed(a.path()).at("proj/a.md"), c.given ? Strings{} : cards) << "given up or not";
    }

    worker_.ClearRequests();
    for (int i = 0; i < 2; ++i) EXPECT_EQ(Once(), 0) << Report(records_, err_);
    int built = 0;
    for (const auto& r : worker_.RequestsTo(testing::kExtractPath)) {
      built += r.json().value("text", "").find("編號 proj/a.md。") != std::string::npos;
    }
    EXPECT_EQ(built, 1) << "proj/a.md is built again";
    ExpectFiled(a.path(), {"proj/a.md", "t1.md", "t2.md", "t3.md", "t4.md"});
    ExpectFiled(b.path(), {"proj/k.md", "u.md"});
    for (const std::string& root : {a.path(), b.path()}) {
      auto w = collector::loadWikiManifest(root);
      ASSERT_TRUE(w.has_value());
      std::map<std::string, int> listed;
      for (const auto& d : w->docs) {
        for (const auto& card : d.cards) ++listed[card];
      }
      for (const auto& [card, id] : w->loose_cards) ++listed[card];
      for (const auto& [card, n] : listed) EXPECT_EQ(n, 1) << root << ": " << card;
      EXPECT_EQ(w->cards_left, Strings{}) << root;
    }
    for (const auto& [file, bytes] : users) EXPECT_EQ(testing::ReadFileOr(file), bytes) << file;
  }
}

// Whether a name has the shape of our temporary files: a prefix of ours, 16 lower-case hex
// digits, ".tmp".
bool TempShaped(const std::string& name) {
  for (const std::string prefix : {".card-", ".manifest.json.", ".manifest-", ".status.json.", ".machine-"}) {
    if (name.size() != prefix.size() + 20 || !name.starts_with(prefix) || !name.ends_with(".tmp")) continue;
    const std::string digits = name.substr(prefix.size(), 16);
    if (digits.find_first_not_of("0123456789abcdef") == std::string::npos) return true;
  }
  return false;
}

// The files below dir named like our temporary files: relative path → bytes.
std::map<std::string, std::string> TempFiles(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() && !e.is_symlink() && TempShaped(e.path().filename().string())) {
      out[std::filesystem::relative(e.path(), dir).string()] = testing::ReadFileOr(e.path().string());
    }
  }
  return out;
}

// Every card identity the wiki manifest records is that of the file at its place now: the
// identity taken of the temporary file survives its naming and its rename into place.
void ExpectRecordedIdsAreTheirFiles(const std::string& root) {
  auto m = collector::loadWikiManifest(root);
  ASSERT_TRUE(m.has_value());
  size_t ids = 0;
  for (const auto& d : m->docs) {
    for (const auto& [card, id] : d.card_ids) {
      EXPECT_EQ(collector::wikiFileIdAt(root, card), id) << card;
      ++ids;
    }
  }
  EXPECT_GT(ids, 0u);
}

// The collector killed for real right before it renames a temporary file of its own into
// place leaves that file behind, and the next pass removes it wherever it lies: cards in a
// folder's `.wiki`, the wiki manifest's in the root `.wiki`, the folder manifest's beside it
// (here in the home folder). A copy of such a leftover (`cp`) under the very same name in
// another `.wiki` is the user's: it outlives the passes and `cleanup --apply` byte for byte.
// Killed before a finished card's first name, a pass leaves nothing at all.
TEST_F(E2E, OnlyOurOwnLeftoversGoNeverACopyUnderTheirName) {
  for (const std::string doc : {"a.md", "proj/p.md", "other/o.md"}) testing::WriteFile(folder_ / doc, Doc(doc));
  ASSERT_EQ(Once(), 0) << err_;
  auto killedAt = [&](const std::string& var, const std::string& at, const std::string& doc, int edit) {
    testing::WriteFile(folder_ / doc, Doc(doc) + std::string(edit, '+') + "\n");
    std::vector<std::string> env = Env();
    env.push_back(std::string("LD_PRELOAD=") + DOVREL_DISK_SHIM_LIB);
    env.push_back(var + "=" + at);
    testing::ChildProcess p({"--collector", "direct", "--config", app_ / "config.json", "--once"}, env);
    EXPECT_EQ(p.Wait(), 128 + SIGKILL) << at << ": " << p.Err();
  };

  killedAt("DOVREL_TEST_KILL_AT_RENAME", ".card-:1", "proj/p.md", 1);
  const auto left = TempFiles(folder_.path());
  ASSERT_FALSE(left.empty()) << "the staged cards stay behind";
  std::map<std::string, std::string> copies;
  for (const auto& [rel, bytes] : left) {
    EXPECT_TRUE(rel.starts_with("proj/.wiki/")) << rel;
    const std::string copy = "other/.wiki/" + path::Base(rel);
    std::filesystem::copy_file(folder_ / rel, folder_ / copy);
    copies[copy] = bytes;
  }
  ASSERT_EQ(Once(), 0) << err_;
  EXPECT_EQ(TempFiles(folder_.path()), copies) << "the leftovers went, their copies stayed";

  killedAt("DOVREL_TEST_KILL_AT_RENAME", ".manifest.json.:1", "a.md", 2);
  const auto wikiLeft = TempFiles(folder_ / ".wiki");
  ASSERT_EQ(std::count_if(wikiLeft.begin(), wikiLeft.end(), [](const auto& f) { return f.first.starts_with(".manifest.json."); }),
            1) << "the wiki manifest's, beside the staged cards";
  killedAt("DOVREL_TEST_KILL_AT_RENAME", ".manifest-:1", "a.md", 3);
  ASSERT_EQ(TempFiles(app_.path()).size(), 1u) << "beside the folder manifest";
  ASSERT_EQ(Once(), 0) << err_;
  EXPECT_EQ(TempFiles(folder_.path()), copies);
  EXPECT_EQ(TempFiles(app_.path()), (std::map<std::string, std::string>{}));

  killedAt("DOVREL_TEST_KILL_AT_LINK", ".card-:1", "proj/p.md", 4);
  EXPECT_EQ(TempFiles(folder_.path()), copies) << "nothing named before the kill";

  ASSERT_EQ(Once(), 0) << err_;
  ExpectFiled(folder_.path(), {"a.md", "other/o.md", "proj/p.md"});
  ExpectRecordedIdsAreTheirFiles(folder_.path());
  const testing::CommandOutcome o = testing::RunCommand(std::string(DOVREL_BINARY) + " --collector cleanup --apply --folder " +
                                                        testing::ShellQuote(folder_.path()));
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(TempFiles(folder_.path()), copies) << "the user's copies outlive a cleanup";
  EXPECT_FALSE(std::filesystem::exists(folder_ / "proj/.wiki"));
}

// The line an edit adds to a document, and the model's extract for a text holding it: another
// gloss (so every index above the document changes), and a concept added before the one kept,
// so that building the edit replaces two cards and creates one.
constexpr std::string_view kEditLine = "改成每兩週檢討一次。";
nlohmann::json EditedExtract() {
  nlohmann::json e = Extract();
  e["gloss"] = "改過之後的交付流程整理。";
  e["summary"] = "文件改寫了團隊檢討交付的方式。";
  nlohmann::json added = e["concepts"][0];
  added["name"] = "新做法";
  added["gloss"] = "改過之後的檢討做法。";
  e["concepts"][0]["summary"] = "大家改成每兩週回顧一次交付。";
  e["concepts"].insert(e["concepts"].begin(), added);
  return e;
}

// The text last sent to the model for the document made by Doc(tag); "" when none was.
std::string LastSent(const testing::FakeWorker& worker, const std::string& tag) {
  std::string text;
  for (const auto& r : worker.RequestsTo(testing::kExtractPath)) {
    const std::string t = r.json().value("text", "");
    if (t.find("編號 " + tag + "。") != std::string::npos) text = t;
  }
  return text;
}

// The collector killed for real right before it renames one of an edit's staged cards into
// place, after the wiki manifest recorded every one of them (the kill points are the three
// renames, in the order the build places the cards: the document card, the new concept, the
// kept concept). The next pass puts each staged card where its record says before anything
// else looks at the folder. Without a move, when the rebuild asks the model again, every
// listed card already is the file the manifest recorded and every index tells what the
// manifest holds. With the folder moved (mv proj proj2) before the next pass, the staged cards
// are placed where the folder went, so the cards they were to replace are nobody's
// leftovers: the document is built again over its own cards, never with a second card beside
// one ("交付檢討（a）"). Either way a user's note in the `.wiki` stays as it was.
TEST(StagedCards, AKillWhileAnEditPlacesItsCardsIsRolledForward) {
  struct Case {
    int killAt;  // the n-th rename of a name holding ".card-" in the edit's pass
    bool move;
  };
  for (const Case c : {Case{1, false}, Case{2, false}, Case{3, false}, Case{1, true}, Case{2, true}, Case{3, true}}) {
    SCOPED_TRACE(fmt::format("killed at the rename {} of a staged card{}", c.killAt, c.move ? ", then mv proj proj2" : ""));
    // What was wrong when the rebuild asked the model; written on the fake worker's thread.
    std::mutex mu;
    std::function<void()> probe;
    Strings probed;
    bool asked = false;
    World w;
    const std::string root = w.folder_.path();
    w.worker_.ClearScript();
    w.worker_.SetResponder([&](const testing::RecordedRequest& req) {
      if (req.path != testing::kExtractPath) return testing::Reply{};
      const bool edited = req.json().value("text", "").find(kEditLine) != std::string::npos;
      std::lock_guard lock(mu);
      if (edited && probe && !std::exchange(asked, true)) probe();
      const nlohmann::json extract = edited ? EditedExtract() : Extract();
      return testing::JsonReply(200, {{"success", true}, {"output", extract.dump()}});
    });
    for (const std::string doc : {"proj/a.md", "proj/b.md", "t1.md", "t2.md", "t3.md", "t4.md"}) {
      testing::WriteFile(w.folder_ / doc, Doc(doc));
    }
    ASSERT_EQ(w.Once(), 0) << w.err_;
    const std::string note = "proj/.wiki/我的筆記.md";
    const std::string noteText = "# 我的筆記\n\n我自己寫的。\n";
    testing::WriteFile(w.folder_ / note, noteText);
    // The names the first pass gave, some of them with a document's name in brackets.
    std::set<std::string> named;
    for (const std::string& card : CardFiles(root)) named.insert(path::Base(card));

    testing::WriteFile(w.folder_ / "proj/a.md", Doc("proj/a.md") + std::string(kEditLine) + "\n");
    std::vector<std::string> env = w.Env();
    env.push_back(std::string("LD_PRELOAD=") + DOVREL_DISK_SHIM_LIB);
    env.push_back(fmt::format("DOVREL_TEST_KILL_AT_RENAME=.card-:{}", c.killAt));
    testing::ChildProcess killed({"--collector", "direct", "--config", w.app_ / "config.json", "--once"}, env);
    ASSERT_EQ(killed.Wait(), 128 + SIGKILL) << killed.Err();
    // Killed where it was meant to be: the edit's cards are recorded, and some still wait under
    // their temporary names.
    auto saved = collector::loadWikiManifest(root);
    ASSERT_TRUE(saved.has_value());
    const collector::wikiDoc* entry = saved->find("proj", "a.md");
    ASSERT_NE(entry, nullptr);
    ASSERT_NE(LastSent(w.worker_, "proj/a.md").find(kEditLine), std::string::npos);
    ASSERT_EQ(entry->sha256, hash::Sha256Hex(LastSent(w.worker_, "proj/a.md"))) << "saved before the kill";
    ASSERT_EQ(entry->cards.size(), 3u);
    ASSERT_FALSE(TempFiles(w.folder_ / "proj/.wiki").empty()) << "staged cards wait";

    const std::string dir = c.move ? "proj2" : "proj";
    if (c.move) {
      Rename(w.folder_ / "proj", w.folder_ / "proj2");
    } else {
      const std::map<std::string, std::string> meant = entry->card_ids;
      probe = [&, meant] {
        for (const auto& [card, id] : meant) {
          if (collector::wikiFileIdAt(root, card) != id) probed.push_back(card + " is not the card the manifest records");
        }
        auto now = collector::loadWikiManifest(root);
        if (!now) {
          probed.push_back("the wiki manifest cannot be read");
          return;
        }
        for (const std::string& label : {std::string(collector::kRootNodeLabel), std::string("proj")}) {
          const std::string index = path::Join(collector::wikiDirFor(root, collector::labelNode(label)), "00-INDEX.md");
          if (testing::ReadFileOr(index) != collector::renderNodeIndex(label, *now)) {
            probed.push_back(label + "'s index does not tell what the manifest holds");
          }
        }
        if (!TempFiles(w.folder_ / "proj/.wiki").empty()) probed.push_back("a staged card still waits");
      };
    }

    // Passes until one finds nothing to do; none fails or finds a card's place held.
    bool settled = false;
    for (int pass = 0; pass < 4 && !settled; ++pass) {
      ASSERT_EQ(w.Once(), 0) << Report(w.records_, w.err_);
      const Strings results = w.Results();
      for (const std::string& r : results) {
        EXPECT_TRUE(r.ends_with(":ingested") || r.ends_with(":removed")) << r << " " << Report(w.records_, w.err_);
      }
      settled = results.empty();
    }
    EXPECT_TRUE(settled);
    {
      std::lock_guard lock(mu);
      probe = nullptr;
      if (!c.move) {
        EXPECT_TRUE(asked) << "the document is built again";
        EXPECT_EQ(probed, Strings{});
      }
    }

    const std::string movedNote = dir + "/.wiki/我的筆記.md";
    EXPECT_EQ(testing::ReadFileOr(w.folder_ / movedNote), noteText);
    std::set<std::string> listed;
    for (const auto& [doc, cards] : Filed(root)) listed.insert(cards.begin(), cards.end());
    std::set<std::string> cards = CardFiles(root);
    cards.erase(movedNote);
    EXPECT_EQ(cards, listed) << "every card file is listed";
    for (const std::string& card : cards) {
      EXPECT_TRUE(named.contains(path::Base(card)) || card.find("（") == std::string::npos) << "a second card: " << card;
    }
    EXPECT_EQ(Filed(root)[dir + "/a.md"], (Strings{dir + "/.wiki/筆記 proj／a.md.md", dir + "/.wiki/新做法.md",
                                                    dir + "/.wiki/交付檢討.md"}));
    EXPECT_EQ(TempFiles(root), (std::map<std::string, std::string>{}));
    auto final = collector::loadWikiManifest(root);
    ASSERT_TRUE(final.has_value());
    EXPECT_EQ(final->loose_cards, (std::map<std::string, std::string>{}));
    Strings docs;
    for (const auto& d : final->docs) {
      const std::string rel = d.node == collector::kRootNodeLabel ? d.path : d.node + "/" + d.path;
      docs.push_back(rel);
      const std::string tag = rel.starts_with(dir + "/") ? "proj/" + path::Base(rel) : rel;
      EXPECT_EQ(d.sha256, hash::Sha256Hex(LastSent(w.worker_, tag))) << rel << " is filed at the text last sent";
    }
    std::sort(docs.begin(), docs.end());
    EXPECT_EQ(docs, (Strings{dir + "/a.md", dir + "/b.md", "t1.md", "t2.md", "t3.md", "t4.md"}));
    EXPECT_NE(LastSent(w.worker_, "proj/a.md").find(kEditLine), std::string::npos) << "the edit was sent";
    ExpectRecordedIdsAreTheirFiles(root);
    for (const std::string& label : {std::string(collector::kRootNodeLabel), dir}) {
      EXPECT_EQ(testing::ReadFileOr(path::Join(collector::wikiDirFor(root, collector::labelNode(label)), "00-INDEX.md")),
                collector::renderNodeIndex(label, *final))
          << label;
    }
  }
}

// Where the file system makes no unnamed files, a temporary file is made under a name its
// folder and the moment give, and renamed to the name its identity gives before it is
// written: passes work as before, and what a kill in between leaves proves itself by that
// moment and goes at the next pass. A user's empty file of that shape, and a copy of the
// left file in another folder, prove nothing and stay.
TEST_F(E2E, WithoutUnnamedFilesAKillBeforeTheProvenNameLeavesNothingAfterTheNextPass) {
  for (const std::string doc : {"a.md", "proj/p.md"}) testing::WriteFile(folder_ / doc, Doc(doc));
  std::vector<std::string> env = Env();
  env.push_back(std::string("LD_PRELOAD=") + DOVREL_DISK_SHIM_LIB);
  env.push_back("DOVREL_TEST_NO_TMPFILE=1");
  auto once = [&](const std::vector<std::string>& e) {
    testing::ChildProcess p({"--collector", "direct", "--config", app_ / "config.json", "--once"}, e);
    const int status = p.Wait();
    err_ = p.Err();
    return status;
  };
  ASSERT_EQ(once(env), 0) << err_;
  ExpectFiled(folder_.path(), {"a.md", "proj/p.md"});
  ExpectRecordedIdsAreTheirFiles(folder_.path());
  EXPECT_EQ(TempFiles(folder_.path()), (std::map<std::string, std::string>{}));

  testing::WriteFile(folder_ / "proj/p.md", Doc("proj/p.md") + "改過。\n");
  std::vector<std::string> killed = env;
  killed.push_back("DOVREL_TEST_KILL_AT_RENAME=.card-:1");
  ASSERT_EQ(once(killed), 128 + SIGKILL) << err_;
  const auto left = TempFiles(folder_.path());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left.begin()->second, "") << "killed before a byte was written";
  // Beside it, what only looks like ours: a user's empty file of the shape, and a copy of
  // the left file in another `.wiki`, made at once.
  const std::string leftName = path::Base(left.begin()->first);
  testing::WriteFile(folder_ / "proj/.wiki/.card-0123456789abcdef.tmp", "");
  std::filesystem::copy_file(folder_ / left.begin()->first, folder_ / (".wiki/" + leftName));
  const std::map<std::string, std::string> users = {{"proj/.wiki/.card-0123456789abcdef.tmp", ""},
                                                    {".wiki/" + leftName, ""}};
  for (int i = 0; i < 2; ++i) ASSERT_EQ(once(env), 0) << err_;
  EXPECT_EQ(TempFiles(folder_.path()), users) << "ours went, the look-alikes stayed";
  ExpectFiled(folder_.path(), {"a.md", "proj/p.md"});
}

// Run as a user without root's override: a `.wiki` made unreadable (chmod 000) fails one
// build; with the permissions back, the next edit builds again with the same cards.
TEST_F(E2E, UnreadableWikiFailsOneBuildAndKeepsItsCards) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand the folders to another user";
  // The executable, where the other user can reach it.
  testing::TempDir bin;
  const std::string exe = bin / "dovrel";
  std::filesystem::copy_file(DOVREL_BINARY, exe);
  const uid_t nobody = 65534;
  for (const std::string& dir : {bin.path(), app_.path(), folder_.path()}) {
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  }
  auto handOver = [&] {
    for (const std::string& dir : {app_.path(), folder_.path()}) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        ASSERT_EQ(lchown(e.path().c_str(), nobody, nobody), 0) << e.path();
      }
      ASSERT_EQ(lchown(dir.c_str(), nobody, nobody), 0);
    }
  };
  auto once = [&] {
    handOver();
    std::string line = "cd / && env";
    for (const auto& v : Env()) line += " " + testing::ShellQuote(v);
    line += " setpriv --reuid=65534 --regid=65534 --clear-groups " + testing::ShellQuote(exe) +
            " --collector direct --config " + testing::ShellQuote(app_ / "config.json") + " --once";
    testing::CommandOutcome o = testing::RunCommand(line);
    records_ = testing::JsonValues(o.out);
    err_ = o.err;
    return o.status;
  };

  testing::WriteFile(folder_ / "sub/a.md", Doc("a"));
  testing::WriteFile(folder_ / "t1.md", Doc("t1"));
  ASSERT_EQ(once(), 0) << err_;
  const Strings cards = Filed(folder_.path()).at("sub/a.md");

  testing::WriteFile(folder_ / "sub/a.md", Doc("a") + "改過。\n");
  handOver();
  ASSERT_EQ(chmod((folder_ / "sub/.wiki").c_str(), 0), 0);
  EXPECT_EQ(once(), 1) << err_;
  ASSERT_EQ(records_.size(), 2u) << err_;
  std::string error;
  for (const auto& r : records_[1]["results"]) {
    if (r.value("path", "") == "sub/a.md") error = r.value("error", "");
  }
  EXPECT_NE(error.find("建立 wiki 目錄失敗"), std::string::npos) << error;
  EXPECT_NE(error.find("ermission denied"), std::string::npos) << error;
  ASSERT_EQ(chmod((folder_ / "sub/.wiki").c_str(), 0755), 0);
  EXPECT_EQ(Filed(folder_.path()).at("sub/a.md"), cards) << "still recorded";

  testing::WriteFile(folder_ / "sub/a.md", Doc("a") + "又改過。\n");
  EXPECT_EQ(once(), 0) << Report(records_, err_);
  EXPECT_EQ(Results(), Strings{"modified:sub/a.md:ingested"});
  ExpectFiled(folder_.path(), {"sub/a.md", "t1.md"});
}

}  // namespace
}  // namespace dovrel::e2e
