// The collector killed at random moments of many passes: after every kill every file it
// keeps still parses, and a final uninterrupted pass brings every document to "ingested"
// with no card left behind.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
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

// One settling pass for a failure message: its status, every result with its error text and
// what it wrote to standard error.
std::string PassReport(const std::vector<nlohmann::json>& records, int status, const std::string& err) {
  std::string out = "\n  pass exit " + std::to_string(status);
  if (records.size() >= 2) {
    for (const auto& r : records[1]["results"]) {
      out += "\n    " + r.value("type", "") + ":" + r.value("path", "") + ":" + r.value("status", "");
      if (const std::string e = r.value("error", ""); !e.empty()) out += " — " + e;
    }
  }
  if (!err.empty()) out += "\n    stderr: " + err;
  return out;
}

// Every entry of the folder's manifest that still carries a failure, with its text.
std::string FailuresHeld(const std::string& app, const std::string& folder) {
  std::string out;
  auto files = fs::ReadDir(app);
  if (!files) return out;
  for (const auto& f : *files) {
    if (!f.name.starts_with("manifest-") || !f.name.ends_with(".json")) continue;
    auto m = collector::LoadManifest(app + "/" + f.name, folder);
    if (!m) continue;
    for (const auto& [rel, e] : m->entries) {
      if (e.fail_count > 0 || !e.last_error.empty()) {
        out += "\n  " + rel + " (" + std::to_string(e.fail_count) + " failures): " + e.last_error;
      }
    }
  }
  return out;
}

// ---- Kills while the user moves things about -------------------------------------------

// Kills per run: a few dozen in the default test run; DOVREL_CRASH_KILLS asks for more (the
// long run that is done now and then by hand).
int KillsPerRun() {
  if (const char* v = std::getenv("DOVREL_CRASH_KILLS"); v != nullptr && std::atoi(v) > 0) return std::atoi(v);
  return 50;
}

// Added to each run's seed: the long run by hand goes through other stories as well
// (DOVREL_CRASH_SEED_OFFSET).
uint32_t SeedOffset() {
  if (const char* v = std::getenv("DOVREL_CRASH_SEED_OFFSET"); v != nullptr) return static_cast<uint32_t>(std::atoi(v));
  return 0;
}

// A small tree of text documents, each with content of its own, and the user's everyday
// operations on it: edits, moves into another folder, folder renames, and moves undone.
class MovingUser {
 public:
  MovingUser(World& w, uint32_t seed) : w_(w), rng_(seed) {
    for (const std::string dir : {"", "子A/", "子B/"}) {
      for (int i = 0; i < 2; ++i) Add(dir);
    }
    dirs_ = {"子A", "子B"};
  }

  // One everyday operation; returns what it did, for the failure message.
  std::string Act() {
    const std::string takedowns = "/webhooks/named/*/rag_takedown_direct/trigger";
    switch (std::discrete_distribution<int>({2, 1, 3, 3, 2, 2, 1, 1})(rng_)) {
      case 0:
        return "nothing";
      case 1: {  // edit
        const std::string doc = Pick(Docs());
        if (doc.empty()) return "nothing";
        testing::WriteFile(w_.folder_ / doc, Text(doc) + "改過第 " + std::to_string(++edits_) + " 次。\n");
        return "edit " + doc;
      }
      case 2: {  // move a document into another folder (its old name's takedown may fail)
        const std::string doc = Pick(Docs());
        const std::string dir = Pick(dirs_);
        if (doc.empty() || dir.empty() || path::Dir(doc) == dir) return "nothing";
        if (Coin()) w_.worker_.Enqueue("POST", takedowns, testing::TextReply(500, "busy"));
        return Move(doc, dir + "/" + path::Base(doc), false);
      }
      case 3: {  // undo the latest move that can still be undone
        while (!moves_.empty()) {
          auto [from, to, folder] = moves_.back();
          moves_.pop_back();
          if (fs::Exists(w_.folder_ / to) && !fs::Exists(w_.folder_ / from) &&
              fs::Exists(w_.folder_ / path::Dir(from))) {
            if (folder) std::replace(dirs_.begin(), dirs_.end(), to, from);
            rename((w_.folder_ / to).c_str(), (w_.folder_ / from).c_str());
            return "move back " + to + " → " + from;
          }
        }
        return "nothing";
      }
      case 4: {  // rename a folder that holds documents and their cards
        const std::string dir = Pick(dirs_);
        if (dir.empty()) return "nothing";
        const std::string to = dir.substr(0, dir.find('-')) + "-" + std::to_string(++renames_);
        std::replace(dirs_.begin(), dirs_.end(), dir, to);
        if (Coin()) w_.worker_.Enqueue("POST", takedowns, testing::TextReply(500, "busy"));
        return Move(dir, to, true);
      }
      case 5:  // the worker refuses the next takedowns
        w_.worker_.Enqueue("POST", takedowns, testing::TextReply(500, "busy"));
        w_.worker_.Enqueue("POST", takedowns, testing::TextReply(500, "busy"));
        return "takedowns fail";
      case 6: {  // remove one
        const std::string doc = Pick(Docs());
        if (doc.empty() || Docs().size() < 4) return "nothing";
        unlink((w_.folder_ / doc).c_str());
        return "remove " + doc;
      }
      default: {
        const std::string dir = Pick(dirs_);
        return "add " + Add(Coin() || dir.empty() ? "" : dir + "/");
      }
    }
  }

  std::set<std::string> Docs() const { return Documents(w_.folder_.path()); }

 private:
  std::string Text(const std::string& doc) const {
    const std::string stem = path::Base(doc);
    return "# 筆記 " + stem + "\n\n團隊每週檢討交付流程，記錄改進事項。\n編號 " + stem + "。\n";
  }
  std::string Add(const std::string& dir) {
    const std::string doc = dir + "文件-" + std::to_string(++added_) + ".md";
    testing::WriteFile(w_.folder_ / doc, Text(doc));
    return doc;
  }
  std::string Move(const std::string& from, const std::string& to, bool folder) {
    if (fs::Exists(w_.folder_ / to)) return "nothing";
    if (rename((w_.folder_ / from).c_str(), (w_.folder_ / to).c_str()) != 0) return "nothing";
    moves_.push_back({from, to, folder});
    return "move " + from + " → " + to;
  }
  template <class C>
  std::string Pick(const C& c) {
    if (c.empty()) return "";
    auto it = c.begin();
    std::advance(it, std::uniform_int_distribution<size_t>(0, c.size() - 1)(rng_));
    return *it;
  }
  bool Coin() { return std::bernoulli_distribution(0.5)(rng_); }

  struct Moved {
    std::string from, to;
    bool folder;
  };
  World& w_;
  std::mt19937 rng_;
  std::vector<std::string> dirs_;
  std::vector<Moved> moves_;
  int added_ = 0, edits_ = 0, renames_ = 0;
};

class KilledWhileMoving : public ::testing::TestWithParam<uint32_t>, public World {
 protected:
  // The loop's first pass, then the one the sync-now signal asks for; reported as one.
  std::string SyncNowPass() {
    testing::WriteFile(app_ / "sync-now", "");
    testing::ChildProcess p({"--collector", "direct", "--config", app_ / "config.json"}, Env());
    const bool done = p.ReadUntil(
        [](const std::string& out) {
          const size_t first = out.find("\"done\"");
          return first != std::string::npos && out.find("\"done\"", first + 1) != std::string::npos;
        },
        std::chrono::seconds(120));
    p.Kill(SIGTERM);
    p.Wait();
    EXPECT_TRUE(done) << "the sync-now pass ends";
    EXPECT_FALSE(fs::Exists(app_ / "sync-now")) << "the loop took the signal";
    // The loop may have begun a further pass before it was stopped: the forced one is the
    // last that ended.
    const auto records = testing::JsonValues(p.Out());
    std::vector<nlohmann::json> forced;
    for (size_t i = records.size(); i-- > 1;) {
      if (records[i].is_object() && records[i].contains("results")) {
        forced = {records[i - 1], records[i]};
        break;
      }
    }
    return " (sync now)" + PassReport(forced, 0, p.Err());
  }
};

// Many kills that land while a pass runs, with moves, folder renames and moves back between
// them: after each kill every file the collector keeps parses; at the end, uninterrupted
// passes bring every document to "ingested" under its final path, each with its cards and
// none left over, and the worker's last word on every live document is its card, never a
// takedown.
TEST_P(KilledWhileMoving, ConvergesWithEveryDocumentUnderItsFinalPath) {
  const int wanted = KillsPerRun();
  const uint32_t seed = GetParam() + SeedOffset();
  std::mt19937 rng(seed);
  MovingUser user(*this, seed * 7919u);
  int landed = 0, tries = 0;
  std::vector<std::string> story;
  while (landed < wanted && tries < wanted * 4) {
    ++tries;
    story.push_back(user.Act());
    testing::ChildProcess p({"--collector", "direct", "--config", app_ / "config.json", "--once"}, Env());
    const bool started = p.ReadUntil([](const std::string& out) { return out.find("\"start\"") != std::string::npos; },
                                     std::chrono::seconds(30));
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 3000)(rng)));
    p.Kill(SIGKILL);
    const int status = p.Wait();
    // Counted only when the pass had begun and had not ended: the kill cut it short.
    if (started && status == 128 + SIGKILL && p.Out().find("\"done\"") == std::string::npos) ++landed;
    ExpectEverythingParses(app_.path(), folder_.path(), tries);
    if (::testing::Test::HasFailure()) break;
  }
  std::printf("run %u: %d kills landed in a running pass (%d started), every kept file parsed after each\n",
              seed, landed, tries);
  RecordProperty("kills_landed", landed);
  EXPECT_EQ(landed, wanted) << "too few kills landed in a running pass";

  // A document whose ingest a kill or a refused request made fail waits out its retry delay
  // (a minute and more) that these passes do not live to see. The user's "sync now" lets every
  // failed or paused document through, so the settling starts with such a pass, as the app
  // asks for it: the sync-now file beside the manifest, read by the running loop.
  std::vector<std::string> passes;
  passes.push_back(SyncNowPass());
  int status = -1;
  for (int pass = 0; pass < 8; ++pass) {
    status = Once();
    passes.push_back(PassReport(records_, status, err_));
    if (status == 0 && Results().empty()) break;
  }
  std::string what = "\nlast passes:";
  for (size_t i = passes.size() > 3 ? passes.size() - 3 : 0; i < passes.size(); ++i) what += passes[i];
  what += "\nfailures the manifest holds:" + FailuresHeld(app_.path(), folder_.path()) + "\nwhat the user did:";
  for (const auto& s : story) what += "\n  " + s;
  EXPECT_EQ(status, 0) << err_ << what;
  EXPECT_TRUE(Results().empty()) << ::testing::PrintToString(Results()) << what;

  const std::set<std::string> onDisk = user.Docs();
  std::string manifestPath;
  auto appFiles = fs::ReadDir(app_.path());
  ASSERT_TRUE(appFiles.has_value());
  for (const auto& e : *appFiles) {
    if (e.name.starts_with("manifest-") && e.name.ends_with(".json")) manifestPath = app_ / e.name;
    EXPECT_FALSE(e.name.ends_with(".tmp")) << e.name << " left behind";
  }
  auto m = collector::LoadManifest(manifestPath, folder_.path());
  ASSERT_TRUE(m.has_value());
  std::set<std::string> tracked;
  for (const auto& [rel, e] : m->entries) {
    tracked.insert(rel);
    EXPECT_EQ(e.ingested_hash, e.content_hash) << rel << " was not brought to ingested" << what;
  }
  EXPECT_EQ(tracked, onDisk) << "nothing lost, nothing extra" << what;
  EXPECT_TRUE(m->pending_takedowns.empty());

  auto wiki = collector::loadWikiManifest(folder_.path());
  ASSERT_TRUE(wiki.has_value());
  std::set<std::string> listed, filed;
  for (const auto& d : wiki->docs) {
    listed.insert(d.cards.begin(), d.cards.end());
    filed.insert(d.node == collector::kRootNodeLabel ? d.path : d.node + "/" + d.path);
  }
  EXPECT_EQ(filed, onDisk) << "every document has its wiki entry, and only those" << what;
  EXPECT_EQ(CardFiles(folder_.path()), listed) << "no card left behind, none missing" << what;

  // The worker's view: the last request about a live document is its card, not a takedown.
  std::map<std::string, std::string> last;
  for (const auto& r : worker_.Requests()) {
    const std::string p = r.json().is_object() ? r.json().value("path", "") : "";
    if (r.path.ends_with("/rag_ingest_card/trigger")) last[p] = "card";
    if (r.path.ends_with("/rag_takedown_direct/trigger")) last[p] = "takedown";
  }
  for (const auto& d : onDisk) EXPECT_EQ(last[d], "card") << d << what;
}

INSTANTIATE_TEST_SUITE_P(Runs, KilledWhileMoving, ::testing::Values(1u, 2u, 3u, 4u));

}  // namespace
}  // namespace dovrel::e2e
