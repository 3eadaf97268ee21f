// The collector killed at random moments of many passes: after every kill every file it
// keeps still parses, and a final uninterrupted pass brings every document to "ingested"
// with no card left behind.
#include <signal.h>
#include <unistd.h>

#include <random>
#include <set>
#include <thread>

#include "base/fs.h"
#include "base/path.h"
#include "collector/cards/wiki_manifest.h"
#include "collector/sync/manifest.h"
#include "collector/sync/scan.h"
#include "collector/sync/sync_status.h"
#include "e2e_fixture.h"
#include "support/documents.h"

namespace dovrel::e2e {
namespace {

// Every manifest beside config.json, the wiki manifest and status.json must parse.
void ExpectEverythingParses(const std::string& app, const std::string& folder, int kill) {
  auto files = fs::ReadDir(app);
  ASSERT_TRUE(files.has_value());
  for (const auto& e : *files) {
    if (!e.name.starts_with("manifest-") || !e.name.ends_with(".json")) continue;
    auto m = collector::LoadManifest(app + "/" + e.name, folder);
    EXPECT_TRUE(m.has_value()) << "kill " << kill << ": " << m.error().text();
  }
  if (fs::Exists(app + "/status.json")) {
    auto s = collector::LoadSyncStatus(app + "/status.json");
    EXPECT_FALSE(s.error.has_value()) << "kill " << kill << ": " << s.error->text();
  }
  const std::string wiki = folder + "/.wiki/manifest.json";
  if (fs::Exists(wiki)) {
    auto text = fs::ReadFile(wiki);
    ASSERT_TRUE(text.has_value());
    auto w = collector::parseWikiManifest(*text);
    EXPECT_TRUE(w.has_value()) << "kill " << kill << ": " << w.error().text();
  }
}

// Documents the scan tracks, by relative path.
std::set<std::string> Documents(const std::string& folder) {
  std::set<std::string> out;
  (void)fs::Walk(folder, [&](const fs::WalkEntry& e) {
    if (e.rel != "." && path::Base(e.rel).starts_with(".")) return fs::WalkAction::SkipDir;
    if (e.type == fs::FileType::Regular && collector::formatPriority(e.rel) < 8) out.insert(e.rel);
    return fs::WalkAction::Continue;
  });
  return out;
}

// Card files inside .wiki folders (indexes and the manifest left out).
std::set<std::string> CardFiles(const std::string& folder) {
  std::set<std::string> out;
  (void)fs::Walk(folder, [&](const fs::WalkEntry& e) {
    if (e.type == fs::FileType::Regular && e.rel.find(".wiki/") != std::string::npos && e.rel.ends_with(".md") &&
        path::Base(e.rel) != "00-INDEX.md") {
      out.insert(e.rel);
    }
    return fs::WalkAction::Continue;
  });
  return out;
}

TEST_F(E2E, SurvivesKillsAtRandomMomentsAndConverges) {
  std::mt19937 rng(20261214);
  std::vector<std::string> docs = testing::WriteDocumentSet(folder_.path(), "甲");
  const int kKills = 40;
  int survived = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    // Change the folder now and then so that kills land in takedowns and moves too.
    if (kill % 8 == 4) {
      testing::WriteFile(folder_ / docs[2], "# 筆記\n\n改過的內容，第 " + std::to_string(kill) + " 版。\n");
    } else if (kill % 8 == 6) {
      const std::string from = folder_ / docs[5];
      const std::string to = folder_ / ("移動-" + std::to_string(kill) + ".txt");
      if (rename(from.c_str(), to.c_str()) == 0) docs[5] = path::Base(to);
    } else if (kill == 21) {
      unlink((folder_ / docs[3]).c_str());
      testing::WriteDocumentSet(folder_ / "子資料夾", "乙");
    }
    testing::ChildProcess p({"--collector", "direct", "--config", app_ / "config.json", "--once"}, Env());
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 2500)(rng)));
    p.Kill(SIGKILL);
    p.Wait();
    ExpectEverythingParses(app_.path(), folder_.path(), kill);
    if (::testing::Test::HasFailure()) break;
    ++survived;
  }
  std::printf("collector killed %d times; every kept file parsed after each of %d kills\n", kKills, survived);
  RecordProperty("kills_survived", survived);
  EXPECT_EQ(survived, kKills);

  // Uninterrupted passes until one changes nothing more.
  int status = -1;
  for (int pass = 0; pass < 6; ++pass) {
    status = Once();
    bool settled = true;
    for (const auto& r : Results()) settled = settled && !r.ends_with(":failed") && !r.ends_with(":skipped");
    if (status == 0 && settled && Results().empty()) break;
  }
  EXPECT_EQ(status, 0) << err_;
  EXPECT_TRUE(Results().empty()) << "a last pass has nothing left to do: " << ::testing::PrintToString(Results());

  const std::set<std::string> onDisk = Documents(folder_.path());
  std::string manifestPath;
  auto appFiles = fs::ReadDir(app_.path());
  ASSERT_TRUE(appFiles.has_value());
  for (const auto& e : *appFiles) {
    if (e.name.starts_with("manifest-") && e.name.ends_with(".json")) manifestPath = app_ / e.name;
  }
  auto m = collector::LoadManifest(manifestPath, folder_.path());
  ASSERT_TRUE(m.has_value());
  std::set<std::string> tracked;
  for (const auto& [rel, e] : m->entries) {
    tracked.insert(rel);
    EXPECT_EQ(e.ingested_hash, e.content_hash) << rel << " was not brought to ingested";
  }
  EXPECT_EQ(tracked, onDisk) << "nothing lost, nothing extra";
  EXPECT_TRUE(m->pending_takedowns.empty());

  auto wikiText = fs::ReadFile(folder_ / ".wiki/manifest.json");
  ASSERT_TRUE(wikiText.has_value());
  auto wiki = collector::parseWikiManifest(*wikiText);
  ASSERT_TRUE(wiki.has_value());
  std::set<std::string> listed;
  for (const auto& d : wiki->docs) {
    for (const auto& c : d.cards) listed.insert(c);
  }
  EXPECT_EQ(CardFiles(folder_.path()), listed) << "no card left behind, none missing";
  std::set<std::string> wikiDocs;
  for (const auto& d : wiki->docs) wikiDocs.insert(d.node == collector::kRootNodeLabel ? d.path : d.node + "/" + d.path);
  std::string diff;
  for (const auto& d : wikiDocs) {
    if (!onDisk.contains(d)) diff += " wiki only: " + d;
  }
  for (const auto& d : onDisk) {
    if (!wikiDocs.contains(d)) diff += " disk only: " + d;
  }
  EXPECT_TRUE(diff.empty()) << "every document has its wiki entry, and only those:" << diff;
}

}  // namespace
}  // namespace dovrel::e2e
