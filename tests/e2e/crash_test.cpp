// The collector killed at random moments of many passes: after every kill every file it
// keeps still parses, and a final uninterrupted pass brings every document to "ingested"
// with no card left behind, and with every file the user wrote in a `.wiki` folder kept.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "base/fs.h"
#include "base/path.h"
#include "collector/cards/wiki_manifest.h"
#include "collector/sync/config.h"
#include "collector/sync/leftovers.h"
#include "collector/sync/manifest.h"
#include "collector/sync/scan.h"
#include "collector/sync/sync_status.h"
#include "e2e_fixture.h"
#include "support/documents.h"

namespace dovrel::e2e {
namespace {

// How often what occurs in text.
size_t Count(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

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

// Where a simulated user's choices come from: one seed, so a story can be told again.
class Chooser {
 protected:
  explicit Chooser(uint32_t seed) : rng_(seed) {}
  template <class C>
  std::string Pick(const C& c) {
    if (c.empty()) return "";
    auto it = c.begin();
    std::advance(it, std::uniform_int_distribution<size_t>(0, c.size() - 1)(rng_));
    return *it;
  }
  bool Coin() { return std::bernoulli_distribution(0.5)(rng_); }
  std::mt19937 rng_;
};

// A small tree of text documents, each with content of its own, and the user's everyday
// operations on it: edits, moves into another folder, folder renames, and moves undone.
class MovingUser : Chooser {
 public:
  MovingUser(World& w, uint32_t seed) : Chooser(seed), w_(w) {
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

  struct Moved {
    std::string from, to;
    bool folder;
  };
  World& w_;
  std::vector<std::string> dirs_;
  std::vector<Moved> moves_;
  int added_ = 0, edits_ = 0, renames_ = 0;
};

// The loop's first pass, then the one the sync-now signal asks for; reported as one.
std::string SyncNowPass(const World& w) {
  testing::WriteFile(w.app_ / "sync-now", "");
  testing::ChildProcess p({"--collector", "direct", "--config", w.app_ / "config.json"}, w.Env());
  const bool done = p.ReadUntil(
      [](const std::string& out) {
        const size_t first = out.find("\"done\"");
        return first != std::string::npos && out.find("\"done\"", first + 1) != std::string::npos;
      },
      std::chrono::seconds(120));
  p.Kill(SIGTERM);
  p.Wait();
  EXPECT_TRUE(done) << "the sync-now pass ends";
  EXPECT_FALSE(fs::Exists(w.app_ / "sync-now")) << "the loop took the signal";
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

// After the user stops: the sync-now pass, then plain passes until one has nothing left to do
// (eight at most). Each pass's report, and the last pass's exit status.
struct Settled {
  std::vector<std::string> passes;
  int status = -1;
};
Settled Settle(World& w) {
  Settled out;
  out.passes.push_back(SyncNowPass(w));
  for (int pass = 0; pass < 8; ++pass) {
    out.status = w.Once();
    out.passes.push_back(PassReport(w.records_, out.status, w.err_));
    if (out.status == 0 && w.Results().empty()) break;
  }
  return out;
}

class KilledWhileMoving : public ::testing::TestWithParam<uint32_t>, public World {};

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
  auto [passes, status] = Settle(*this);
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

// ---- Kills while the user works in two watched folders and in their wikis ---------------

// Files lying directly in a `.wiki` folder below root, by path relative to root.
std::set<std::string> WikiFiles(const std::string& root) {
  std::set<std::string> out;
  (void)fs::Walk(root, [&](const fs::WalkEntry& e) {
    if (e.type == fs::FileType::Regular && path::Base(path::Dir(e.rel)) == collector::kWikiDirName) out.insert(e.rel);
    return fs::WalkAction::Continue;
  });
  return out;
}

// The collector's own bookkeeping in a `.wiki` folder: the root's wiki manifest, the index
// cards and the ownership marker as we write it.
bool IsWikiBookkeeping(const std::string& root, const std::string& rel) {
  const std::string base = path::Base(rel);
  if (base == "00-INDEX.md") return true;
  if (rel == std::string(collector::kWikiDirName) + "/" + std::string(collector::kWikiManifestName)) return true;
  return base == ".gitignore" && testing::ReadFileOr(path::Join(root, rel)) == collector::wikiIgnoreMarker;
}

// What the wiki manifests of both folders prove of a card file now: nothing; its place (an
// entry lists that path: the file there is ours, but a move takes it out of the listing); or
// the very file (a record holds its identity, which a move of its folder keeps).
enum class Proof { None, Place, Identity };

// Both folders' wiki manifests, read while no collector runs: how the user learns what a
// killed pass managed to record.
class Records {
 public:
  explicit Records(const std::vector<std::string>& roots) {
    for (const std::string& root : roots) {
      if (auto m = collector::loadWikiManifest(root)) manifests_.emplace(root, std::move(*m));
    }
  }

  Proof Of(const std::string& root, const std::string& rel) const {
    const std::optional<std::string> now = collector::wikiFileIdAt(root, rel);
    if (!now) return Proof::None;
    const std::optional<collector::WikiFileStamp> stamp = collector::wikiIdStamp(*now);
    // A record finds its file by the stamp alone.
    auto same = [&](const std::string& id) {
      const std::optional<collector::WikiFileStamp> was = collector::wikiIdStamp(id);
      return was && stamp && fs::IsSameFile(*was, *stamp);
    };
    bool listed = false;
    for (const auto& [r, m] : manifests_) {
      for (const auto& d : m.docs) {
        for (const auto& c : d.cards) {
          listed = listed || (r == root && c == rel);
          if (auto id = d.card_ids.find(c); id != d.card_ids.end() && same(id->second)) return Proof::Identity;
        }
      }
      for (const auto& [c, id] : m.loose_cards) {
        if (same(id)) return Proof::Identity;
      }
    }
    return listed ? Proof::Place : Proof::None;
  }

 private:
  std::map<std::string, collector::wikiManifest> manifests_;
};

// The user of two watched folders of one account. Besides editing, adding, removing and
// moving documents, this user works in the wiki: appends lines to generated cards, saves
// them with an editor that renames a new file over the card, writes notes of their own into
// `.wiki` folders (some named much like cards), copies cards within a `.wiki` folder and into
// others, and moves folders from one watched folder to the other and back, out of both and
// back in. Between passes the user also upgrades from the version that kept no card
// identities, and stops watching a folder right after moving a folder out of it (its
// retirement), watching it again once the retirement is done.
//
// Every file the user wrote (documents, notes, copies) is remembered with its bytes and
// followed through every move. A generated card the user edited stays the collector's (a
// rebuild of its document overwrites it, its document's removal deletes it), so it is only
// remembered by name, apart from the user's bytes. But a card that left its listed place
// while no record held its identity (the editor made a new file, an upgrade dropped the
// identities, or it was outside every watched folder when a pass looked for it) is the
// user's from then on, and a file of the user's moved to a place a manifest lists is that
// document's card. Which of these happened can hang on where a kill cut a pass, so the user
// reads the records once the collector is stopped (Resolve).
class WikiUser : Chooser {
 public:
  WikiUser(std::vector<std::string> roots, std::string config, testing::FakeWorker& worker, uint32_t seed)
      : Chooser(seed),
        roots_(std::move(roots)),
        base_(path::Dir(roots_[0])),
        outside_(path::Join(base_, "別處")),
        config_(std::move(config)),
        worker_(worker),
        watched_(roots_) {
    std::filesystem::create_directories(outside_);
    const std::vector<std::vector<std::string>> dirs = {{"", "子A", "子B"}, {"", "子C"}};
    for (size_t r = 0; r < roots_.size(); ++r) {
      for (const std::string& dir : dirs[r]) {
        for (int i = 0; i < 2; ++i) Add(dir.empty() ? roots_[r] : path::Join(roots_[r], dir));
      }
    }
  }

  // Every file the user wrote and where it is now (absolute path → bytes).
  const std::map<std::string, std::string>& Written() const { return written_; }
  // Generated cards the user edited, where they are now.
  const std::set<std::string>& Edited() const { return edited_; }
  // Cards of ours that no record may prove yet, where they are now.
  bool Unproven(const std::string& p) const { return pending_.contains(p); }
  // How many cards became the user's, and how many files of the user's became cards.
  int Became() const { return became_; }
  int Regained() const { return regained_; }
  // Every relative path a document ever had in that watched folder, as of the latest look.
  std::set<std::string> EverAt(const std::string& root) {
    Look();
    return ever_[root];
  }
  // A path as the failure message shows it: below the folder holding both watched folders.
  std::string Show(const std::string& p) const { return path::Rel(base_, p).value_or(p); }

  // One operation; returns what it did, for the failure message. Between passes (no
  // collector runs) the user may also upgrade and change which folders are watched.
  std::string Act(bool betweenPasses) {
    Look();
    const std::string did = Do(betweenPasses);
    Look();
    if (betweenPasses) Resolve();
    return did;
  }

  // Called while no collector runs: what the records now say of each card whose owner was
  // open. One no record proves that left its listed place is the user's, with its bytes as
  // they were when it left; one of the user's files moved to a listed place is ours.
  void Resolve() {
    const Records records(roots_);
    for (const std::string& p : arrived_) {
      const auto at = Within(p);
      auto it = written_.find(p);
      if (!at || it == written_.end() || records.Of(at->first, at->second) == Proof::None) continue;
      pending_[p] = {it->second, false};
      written_.erase(it);
      ++regained_;
    }
    arrived_.clear();
    for (auto it = pending_.begin(); it != pending_.end();) {
      const auto at = Within(it->first);
      if (!at) {  // outside every watched folder nothing proves anything yet
        ++it;
        continue;
      }
      if (!fs::Exists(it->first)) {
        it = pending_.erase(it);
        continue;
      }
      switch (records.Of(at->first, at->second)) {
        case Proof::Identity:
          it = pending_.erase(it);
          break;
        case Proof::Place:
          it->second = {testing::ReadFileOr(it->first), false};
          ++it;
          break;
        case Proof::None:
          // Never moved, it lost its listing to the collector: no owner, which the end
          // state reports.
          if (!it->second.moved) {
            ++it;
            break;
          }
          written_[it->first] = it->second.bytes;
          it = pending_.erase(it);
          ++became_;
          break;
      }
    }
  }

  bool WatchingAll() const { return watched_.size() == roots_.size(); }
  // Watches a retired folder again once status.json says its retirement is done (before
  // that the app refuses to). What it did, or "nothing".
  std::string WatchAgain() {
    if (WatchingAll()) return "nothing";
    const collector::LoadedSyncStatus st = collector::LoadSyncStatus(path::Join(path::Dir(config_), "status.json"));
    std::vector<std::string> retiring;
    for (const std::string& root : roots_) {
      if (std::find(watched_.begin(), watched_.end(), root) != watched_.end()) continue;
      auto it = st.status.retiring.find(root);
      if (it == st.status.retiring.end() || !it->second.done) return "nothing";
      retiring.push_back(root);
    }
    watched_ = roots_;
    WriteWatch({});
    std::string did = "watch again";
    for (const std::string& r : retiring) did += " " + Show(r);
    return did;
  }

 private:
  // The operation itself, picked by its weight.
  std::string Do(bool betweenPasses) {
    switch (std::discrete_distribution<int>({2, 2, 3, 3, 2, 3, 1, 1, 2, 3, 3, 3, 1, 2, 1, 1, 1, 1, 1, 1, 2})(rng_)) {
      case 0:
        return "nothing";
      case 1: {  // edit a document
        const std::string doc = Pick(DocsNow());
        if (doc.empty()) return "nothing";
        Write(doc, Text(doc) + "改過第 " + std::to_string(++count_) + " 次。\n");
        return "edit " + Show(doc);
      }
      case 2: {  // move a document into another folder, of either watched folder
        const std::string doc = Pick(DocsNow());
        std::vector<std::string> places = FoldersNow();
        places.insert(places.end(), roots_.begin(), roots_.end());
        const std::string dir = Pick(places);
        if (doc.empty() || path::Dir(doc) == dir) return "nothing";
        FailNextTakedownNowAndThen();
        return Move(doc, path::Join(dir, path::Base(doc)), false);
      }
      case 3: {  // undo the latest move that can still be undone
        while (!moves_.empty()) {
          const Moved m = moves_.back();
          moves_.pop_back();
          if (fs::Exists(m.to) && !fs::Exists(m.from) && fs::Exists(path::Dir(m.from)) &&
              rename(m.to.c_str(), m.from.c_str()) == 0) {
            Follow(m.to, m.from);
            return "move back " + Show(m.to) + " → " + Show(m.from);
          }
        }
        return "nothing";
      }
      case 4:  // rename a folder inside its watched folder
        return RenameFolder();
      case 5:  // move a folder, its `.wiki` with it, into the other watched folder
        return MoveFolderAcross(Pick(FoldersNow()));
      case 6: {  // remove a document
        const std::vector<std::string> docs = DocsNow();
        if (docs.size() < 6) return "nothing";
        const std::string doc = Pick(docs);
        if (unlink(doc.c_str()) != 0) return "nothing";
        Forget(doc);
        return "remove " + Show(doc);
      }
      case 7: {  // remove a folder with everything in it
        const std::vector<std::string> dirs = FoldersNow();
        if (dirs.size() < 3 || DocsNow().size() < 8) return "nothing";
        const std::string dir = Pick(dirs);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        Forget(dir);
        return "remove folder " + Show(dir);
      }
      case 8: {  // add a document, now and then in a new folder
        std::vector<std::string> places = FoldersNow();
        places.insert(places.end(), roots_.begin(), roots_.end());
        std::string dir = Pick(places);
        if (std::bernoulli_distribution(0.25)(rng_)) dir = path::Join(Pick(roots_), "子新" + std::to_string(++count_));
        return "add " + Show(Add(dir));
      }
      case 9: {  // append a line to a generated card, in place (the same file)
        const std::string card = Pick(CardsNow());
        const int fd = card.empty() ? -1 : open(card.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd < 0) return "nothing";
        const std::string line = "\n我補充的第 " + std::to_string(++count_) + " 條。\n";
        const bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
        close(fd);
        if (!ok) return "nothing";
        Through(card);
        edited_.insert(card);
        if (auto it = pending_.find(card); it != pending_.end()) it->second.bytes += line;
        return "append to card " + Show(card);
      }
      case 10: {  // a note of the user's own in a `.wiki` folder, named like a card or not
        std::vector<std::string> wikis = WikiDirsNow();
        for (const std::string& d : FoldersNow()) wikis.push_back(path::Join(d, collector::kWikiDirName));
        const std::string wiki = Pick(wikis);
        if (wiki.empty()) return "nothing";
        const std::string n = std::to_string(++count_);
        const std::string card = Pick(CardsNow());
        const std::vector<std::string> names = {
            "交付檢討 心得-" + n + ".md", "我的想法-" + n + ".md", "待辦-" + n + ".txt",
            card.empty() ? "筆記-" + n + ".md" : Stem(card) + " 補充-" + n + ".md"};
        const std::string note = path::Join(wiki, Pick(names));
        mkdir(wiki.c_str(), 0755);
        if (!Create(note, "# 我自己的筆記 " + n + "\n\n不是產生的卡，是我寫的。\n")) return "nothing";
        return "write note " + Show(note);
      }
      case 11: {  // copy a card (a new file) inside its `.wiki` folder or into another one
        const std::string card = Pick(CardsNow());
        if (card.empty()) return "nothing";
        const std::string wiki = Coin() ? path::Dir(card) : Pick(WikiDirsNow());
        auto bytes = fs::ReadFile(card);
        if (!bytes || wiki.empty()) return "nothing";
        const std::string n = std::to_string(++count_);
        const std::string copy =
            path::Join(wiki, Stem(card) + (wiki == path::Dir(card) ? " 複本-" + n : "（複本-" + n + "）") + ".md");
        if (!Create(copy, *bytes)) return "nothing";
        return "copy " + Show(card) + " → " + Show(copy);
      }
      case 12:  // the worker refuses the next takedowns
        worker_.Enqueue("POST", kTakedowns, testing::TextReply(500, "busy"));
        worker_.Enqueue("POST", kTakedowns, testing::TextReply(500, "busy"));
        return "takedowns fail";
      case 13: {  // save a generated card with an editor that writes a new file and renames it over the card
        const std::string card = Pick(CardsNow());
        if (card.empty()) return "nothing";
        auto bytes = fs::ReadFile(card);
        if (!bytes) return "nothing";
        const std::string n = std::to_string(++count_);
        const std::string saved = *bytes + "\n我用編輯器改的第 " + n + " 處。\n";
        const std::string temp = path::Join(path::Dir(card), ".goutputstream-" + n);
        if (!WriteNew(temp, saved)) return "nothing";
        // Exchanged rather than renamed over, so that a card the collector deleted meanwhile
        // does not come back as a file of the user's: what stays under the card's name is
        // always a new file.
        const bool swapped = renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, card.c_str(), RENAME_EXCHANGE) == 0;
        unlink(temp.c_str());
        if (!swapped) return "nothing";
        edited_.insert(card);
        pending_[card] = {saved, false};
        return "save card by rename " + Show(card);
      }
      case 14: {  // an upgrade from the version that kept no card identities, maybe a move at once
        if (!betweenPasses) return "nothing";
        std::string did = Upgrade(Coin() ? roots_ : std::vector<std::string>{Pick(roots_)});
        if (Coin()) did += "; before any pass: " + (Coin() ? RenameFolder() : MoveFolderAcross(Pick(FoldersNow())));
        return did;
      }
      case 15: {  // move a folder out of every watched folder
        const std::string dir = Pick(FoldersNow());
        if (dir.empty()) return "nothing";
        FailNextTakedownNowAndThen();
        return Move(dir, Free(path::Join(outside_, path::Base(dir))), true);
      }
      case 16: {  // move a folder from outside back into either watched folder
        const std::string dir = Pick(FoldersIn(outside_));
        if (dir.empty()) return "nothing";
        return Move(dir, Free(path::Join(Pick(roots_), path::Base(dir))), true);
      }
      case 17: {  // move a folder into the other watched folder, then stop watching the first
        if (!betweenPasses || !WatchingAll()) return "nothing";
        const std::string dir = Pick(FoldersNow());
        const std::string moved = MoveFolderAcross(dir);
        if (moved == "nothing") return moved;
        const std::string from = path::Dir(dir);
        std::erase(watched_, from);
        WriteWatch({from});
        return moved + "; retire " + Show(from);
      }
      case 18:  // a backup made with hard links (cp -al), outside every watched folder
        return Snapshot(Coin() ? Pick(roots_) : Pick(FoldersNow()));
      case 19: {  // copy a card out of every watched folder
        const std::string card = Pick(CardsNow());
        auto bytes = card.empty() ? std::nullopt : std::optional<std::string>(testing::ReadFileOr(card));
        if (!bytes) return "nothing";
        std::filesystem::create_directories(copies_);
        const std::string copy = path::Join(copies_, Stem(card) + "-" + std::to_string(++count_) + ".md");
        if (!Create(copy, *bytes)) return "nothing";
        return "copy " + Show(card) + " → " + Show(copy);
      }
      default:
        return betweenPasses ? WatchAgain() : "nothing";
    }
  }

  // Links every regular file below dir into a new folder outside every watched folder, as
  // cp -al and rsync --link-dest do, and remembers what each held.
  std::string Snapshot(const std::string& dir) {
    if (dir.empty() || snapshotCount_ >= 4) return "nothing";
    const std::string to = path::Join(base_, "快照-" + std::to_string(++snapshotCount_));
    (void)fs::Walk(dir, [&](const fs::WalkEntry& e) {
      const std::string at = e.rel == "." ? to : path::Join(to, e.rel);
      if (e.type == fs::FileType::Directory) {
        std::filesystem::create_directories(at);
      } else if (e.type == fs::FileType::Regular && link(e.path.c_str(), at.c_str()) == 0) {
        snapshots_[at] = testing::ReadFileOr(at);
      }
      return fs::WalkAction::Continue;
    });
    return "snapshot " + Show(dir) + " → " + Show(to);
  }
  // The user wrote in place to p: a snapshot holding the same file holds the new bytes too.
  void Through(const std::string& p) {
    struct stat was;
    if (stat(p.c_str(), &was) != 0) return;
    for (auto& [at, bytes] : snapshots_) {
      struct stat st;
      if (stat(at.c_str(), &st) == 0 && st.st_ino == was.st_ino && st.st_dev == was.st_dev) {
        bytes = testing::ReadFileOr(at);
      }
    }
  }

 public:
  // Every file of every snapshot, and the bytes it must still hold.
  const std::map<std::string, std::string>& Snapshots() const { return snapshots_; }

 private:

  static constexpr const char* kTakedowns = "/webhooks/named/*/rag_takedown_direct/trigger";

  // Strips the card identities and loose cards from the wiki manifests of those folders, as
  // the version before identities wrote them. What only an identity proved ours is the
  // user's from then on; what a manifest lists stays ours where it lies, until a move.
  std::string Upgrade(const std::vector<std::string>& roots) {
    std::map<std::string, Proof> before;
    {
      const Records records(roots_);
      for (const std::string& root : roots_) {
        for (const std::string& rel : WikiFiles(root)) {
          const std::string p = path::Join(root, rel);
          if (rel.ends_with(".md") && !IsWikiBookkeeping(root, rel) && !written_.contains(p)) {
            before[p] = records.Of(root, rel);
          }
        }
      }
    }
    std::string did = "upgrade";
    for (const std::string& root : roots) {
      const std::string file = path::Join(root, std::string(collector::kWikiDirName) + "/" +
                                                    std::string(collector::kWikiManifestName));
      if (!fs::Exists(file)) continue;
      auto m = collector::loadWikiManifest(root);
      if (!m) continue;
      for (auto& d : m->docs) d.card_ids.clear();
      m->loose_cards.clear();
      testing::WriteFile(file, collector::encodeWikiManifest(*m));
      Through(file);
      did += " " + Show(root);
    }
    const Records records(roots_);
    for (const auto& [p, proof] : before) {
      if (proof == Proof::None) continue;
      const auto at = Within(p);
      switch (records.Of(at->first, at->second)) {
        case Proof::Identity:
          break;
        case Proof::Place:
          pending_[p] = {testing::ReadFileOr(p), false};
          break;
        case Proof::None:
          written_[p] = testing::ReadFileOr(p);
          pending_.erase(p);
          ++became_;
          break;
      }
    }
    return did;
  }

  std::string RenameFolder() {
    const std::string dir = Pick(FoldersNow());
    if (dir.empty()) return "nothing";
    const std::string name = path::Base(dir);
    FailNextTakedownNowAndThen();
    return Move(dir, path::Join(path::Dir(dir), name.substr(0, name.find('-')) + "-" + std::to_string(++count_)), true);
  }
  std::string MoveFolderAcross(const std::string& dir) {
    if (dir.empty()) return "nothing";
    const std::string other = path::Dir(dir) == roots_[0] ? roots_[1] : roots_[0];
    FailNextTakedownNowAndThen();
    return Move(dir, Free(path::Join(other, path::Base(dir))), true);
  }
  // The path, or one beside it that is free.
  std::string Free(const std::string& p) { return fs::Exists(p) ? p + "-" + std::to_string(++count_) : p; }
  // The watched folder holding p and p's path in it.
  std::optional<std::pair<std::string, std::string>> Within(const std::string& p) const {
    for (const std::string& root : roots_) {
      if (p.starts_with(root + "/")) return std::pair{root, p.substr(root.size() + 1)};
    }
    return std::nullopt;
  }
  // config.json watching watched_ and retiring those.
  void WriteWatch(const std::vector<std::string>& retiring) {
    nlohmann::json cfg = nlohmann::json::parse(testing::ReadFile(config_));
    cfg["accounts"][0]["watch_folders"] = watched_;
    cfg["accounts"][0]["retiring_folders"] = retiring;
    testing::WriteFile(config_, cfg.dump(2));
  }

  void Look() {
    for (const std::string& root : roots_) {
      for (const std::string& rel : Documents(root)) ever_[root].insert(rel);
    }
  }
  std::vector<std::string> DocsNow() const {
    std::vector<std::string> out;
    for (const std::string& root : roots_) {
      for (const std::string& rel : Documents(root)) out.push_back(path::Join(root, rel));
    }
    return out;
  }
  // The folders directly in dir.
  static std::vector<std::string> FoldersIn(const std::string& dir) {
    std::vector<std::string> out;
    auto entries = fs::ReadDir(dir);
    if (!entries) return out;
    for (const auto& e : *entries) {
      if (e.type == fs::FileType::Directory && !e.name.starts_with(".")) out.push_back(path::Join(dir, e.name));
    }
    return out;
  }
  // The folders at the top of both watched folders.
  std::vector<std::string> FoldersNow() const {
    std::vector<std::string> out;
    for (const std::string& root : roots_) {
      for (std::string& d : FoldersIn(root)) out.push_back(std::move(d));
    }
    return out;
  }
  std::vector<std::string> WikiDirsNow() const {
    std::vector<std::string> out;
    for (const std::string& root : roots_) {
      (void)fs::Walk(root, [&](const fs::WalkEntry& e) {
        if (e.type == fs::FileType::Directory && path::Base(e.rel) == collector::kWikiDirName) out.push_back(e.path);
        return fs::WalkAction::Continue;
      });
    }
    return out;
  }
  // The cards the collector wrote, as the user sees them: Markdown in a `.wiki` folder that
  // is not an index and not one of the user's own files.
  std::vector<std::string> CardsNow() const {
    std::vector<std::string> out;
    for (const std::string& root : roots_) {
      for (const std::string& rel : WikiFiles(root)) {
        const std::string p = path::Join(root, rel);
        if (rel.ends_with(".md") && !IsWikiBookkeeping(root, rel) && !written_.contains(p)) out.push_back(p);
      }
    }
    return out;
  }

  std::string Text(const std::string& doc) const {
    const std::string stem = path::Base(doc);
    return "# 筆記 " + stem + "\n\n團隊每週檢討交付流程，記錄改進事項。\n編號 " + stem + "。\n";
  }
  static std::string Stem(const std::string& card) {
    const std::string base = path::Base(card);
    return base.substr(0, base.size() - 3);
  }
  std::string Add(const std::string& dir) {
    const std::string doc = path::Join(dir, "文件-" + std::to_string(++added_) + ".md");
    Write(doc, Text(doc));
    return doc;
  }
  void Write(const std::string& p, const std::string& bytes) {
    testing::WriteFile(p, bytes);
    written_[p] = bytes;
    Through(p);
  }
  // A new file only: nothing of anyone's is replaced, and nothing appears where a file went
  // away meanwhile.
  static bool WriteNew(const std::string& p, const std::string& bytes) {
    const int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    close(fd);
    return ok;
  }
  bool Create(const std::string& p, const std::string& bytes) {
    if (!WriteNew(p, bytes)) return false;
    written_[p] = bytes;
    return true;
  }
  std::string Move(const std::string& from, const std::string& to, bool folder) {
    if (fs::Exists(to) || rename(from.c_str(), to.c_str()) != 0) return "nothing";
    moves_.push_back({from, to});
    Follow(from, to);
    return std::string(folder ? "move folder " : "move ") + Show(from) + " → " + Show(to);
  }
  // What the user knows of follows a file or a folder to its new place. A card leaving its
  // place takes the bytes it has now with it (until then the collector may rewrite it); the
  // cards of a folder coming in from outside are ours only if a record still knows them.
  void Follow(const std::string& from, const std::string& to) {
    auto moved = [&](const std::string& p) -> std::optional<std::string> {
      if (p == from) return to;
      if (p.starts_with(from + "/")) return to + p.substr(from.size());
      return std::nullopt;
    };
    std::set<std::string> edited, arrived;
    for (const auto& p : edited_) edited.insert(moved(p).value_or(p));
    edited_ = std::move(edited);
    for (const auto& p : arrived_) arrived.insert(moved(p).value_or(p));
    std::map<std::string, std::string> written;
    for (auto& [p, bytes] : written_) {
      const auto now = moved(p);
      if (now && Within(*now) && path::Base(path::Dir(*now)) == collector::kWikiDirName) arrived.insert(*now);
      written[now.value_or(p)] = std::move(bytes);
    }
    written_ = std::move(written);
    arrived_ = std::move(arrived);
    std::map<std::string, Pending> pending;
    for (auto& [p, was] : pending_) {
      const auto now = moved(p);
      if (now && !was.moved) was = {testing::ReadFileOr(*now), true};
      pending[now.value_or(p)] = std::move(was);
    }
    pending_ = std::move(pending);
    if (!Within(from) && Within(to)) {
      for (const std::string& rel : WikiFiles(to)) {
        const std::string p = path::Join(to, rel);
        if (rel.ends_with(".md") && !IsWikiBookkeeping(to, rel) && !written_.contains(p) && !pending_.contains(p)) {
          pending_[p] = {testing::ReadFileOr(p), true};
        }
      }
    }
  }
  void Forget(const std::string& gone) {
    auto under = [&](const std::string& p) { return p == gone || p.starts_with(gone + "/"); };
    std::erase_if(written_, [&](const auto& w) { return under(w.first); });
    std::erase_if(edited_, under);
    std::erase_if(arrived_, under);
    std::erase_if(pending_, [&](const auto& w) { return under(w.first); });
  }
  void FailNextTakedownNowAndThen() {
    if (Coin()) worker_.Enqueue("POST", kTakedowns, testing::TextReply(500, "busy"));
  }

  struct Moved {
    std::string from, to;
  };
  struct Pending {
    std::string bytes;   // what becomes the user's should no record prove it ours
    bool moved = false;  // it left its listed place since the records last spoke
  };
  const std::vector<std::string> roots_;
  const std::string base_;
  const std::string outside_;  // a folder no account watches
  const std::string copies_ = path::Join(base_, "複本");  // where cards are copied out of every watched folder
  std::map<std::string, std::string> snapshots_;
  int snapshotCount_ = 0;
  const std::string config_;
  testing::FakeWorker& worker_;
  std::vector<std::string> watched_;
  std::map<std::string, std::string> written_;
  std::set<std::string> edited_;
  // Cards of ours no record may prove yet, path → what becomes the user's should none ever.
  std::map<std::string, Pending> pending_;
  // Files of the user's moved into a `.wiki` since the records last spoke.
  std::set<std::string> arrived_;
  std::map<std::string, std::set<std::string>> ever_;
  std::vector<Moved> moves_;
  int added_ = 0, count_ = 0, became_ = 0, regained_ = 0;
};

// One account watching two folders side by side.
class KilledWhileFiling : public ::testing::TestWithParam<uint32_t>, public World {
 protected:
  KilledWhileFiling() : roots_{base_ / "notes-a", base_ / "notes-b"} {
    for (const auto& r : roots_) std::filesystem::create_directories(r);
    nlohmann::json cfg = {
        {"manifest", app_ / "manifest.json"},
        {"extractor", "workers-ai"},
        {"extractor_explicit", true},
        {"poll_interval_sec", 5},
        // A folder moved to the other watched folder takes half of a tree this small away
        // at once; the mass-delete guard would hold every takedown until the user lets it
        // pass, which is not what this story is about.
        {"max_removed_ratio", 1.5},
        {"accounts", {{{"cypher_url", worker_.BaseURL()}, {"namespace", kNamespace}, {"watch_folders", roots_}}}}};
    testing::WriteFile(app_ / "config.json", cfg.dump(2));
  }

  // The folder manifest the collector keeps for root.
  std::optional<collector::Manifest> ManifestOf(const collector::DirectConfig& cfg, const std::string& root) const {
    const auto accounts = cfg.EffectiveAccounts();
    if (accounts.empty()) return std::nullopt;
    auto m = collector::LoadManifest(cfg.makeAccountSubConfig(accounts[0]).manifestPathFor(root), root);
    if (!m) return std::nullopt;
    return *m;
  }

  testing::TempDir base_;
  std::vector<std::string> roots_;
};

// The user works in the wiki, moves folders between two watched folders and out of both,
// upgrades and retires a folder while the collector is killed at random moments (now and
// then the user acts in the middle of a pass). Once the user stops, the retired folder is
// watched again and the passes settle: every live document is ingested under its final path,
// in its folder's manifest, its wiki manifest and the worker's last word; every byte the user
// wrote (documents, notes, copies, cards that became the user's) is as the user left it; no
// file in a `.wiki` folder is owned by no one (neither recorded by a wiki manifest nor the
// user's); no wiki-manifest entry names a folder that is gone, and no record names a card
// file that is gone.
TEST_P(KilledWhileFiling, SettlesWithEveryUserByteKeptAndNoCardOwnedByNoOne) {
  const int wanted = KillsPerRun();
  const uint32_t seed = GetParam() + SeedOffset();
  std::mt19937 rng(seed);
  WikiUser user(roots_, app_ / "config.json", worker_, seed * 7919u);
  int landed = 0, tries = 0;
  std::vector<std::string> story;
  while (landed < wanted && tries < wanted * 4) {
    ++tries;
    story.push_back(std::to_string(tries) + ". " + user.Act(true));
    // Now and then the app's way, the loop: a pass after the first looks again only at
    // what changed since the one before, so the user acts between two of them, then asks for
    // the next one (sync now).
    const bool loop = std::bernoulli_distribution(0.1)(rng);
    std::vector<std::string> args = {"--collector", "direct", "--config", app_ / "config.json"};
    if (!loop) args.push_back("--once");
    std::vector<std::string> env = Env();
    // Now and then the kill lands at a chosen point of the writes instead: right before a
    // card or an index is renamed into place, or before a wiki manifest is.
    if (std::bernoulli_distribution(0.3)(rng)) {
      const std::string at = std::bernoulli_distribution(0.7)(rng) ? std::string(collector::kWikiCardTmpPrefix) : "manifest.json";
      const int n = std::uniform_int_distribution<int>(1, 8)(rng);
      env.push_back(std::string("LD_PRELOAD=") + DOVREL_DISK_SHIM_LIB);
      env.push_back("DOVREL_TEST_KILL_AT_RENAME=" + at + ":" + std::to_string(n));
      story.push_back(std::to_string(tries) + ". (the collector dies before rename " + std::to_string(n) + " of " + at + ")");
    }
    testing::ChildProcess p(args, env);
    auto records = [](size_t n, std::string_view record) {
      return [n, record](const std::string& out) { return Count(out, record) >= n; };
    };
    bool started = p.ReadUntil(records(1, "\"start\""), std::chrono::seconds(30));
    for (size_t passes = 1; loop && started && (passes == 1 || std::bernoulli_distribution(0.5)(rng)); ++passes) {
      if (!p.ReadUntil(records(passes, "\"done\""), std::chrono::seconds(120))) break;
      story.push_back(std::to_string(tries) + ". (between two passes of the loop) " + user.Act(false));
      testing::WriteFile(app_ / "sync-now", "");
      started = p.ReadUntil(records(passes + 1, "\"start\""), std::chrono::seconds(30));
    }
    // The kill's moment is drawn, not awaited: it lands wherever the pass happens to be.
    int killIn = std::uniform_int_distribution<int>(0, 3000)(rng);
    if (started && std::bernoulli_distribution(0.4)(rng)) {
      const int at = std::uniform_int_distribution<int>(0, killIn)(rng);
      std::this_thread::sleep_for(std::chrono::milliseconds(at));
      story.push_back(std::to_string(tries) + ". (during the pass) " + user.Act(false));
      killIn -= at;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(killIn));
    p.Kill(SIGKILL);
    const int status = p.Wait();
    if (started && status == 128 + SIGKILL && Count(p.Out(), "\"done\"") < Count(p.Out(), "\"start\"")) ++landed;
    user.Resolve();
    for (const auto& root : roots_) ExpectEverythingParses(app_.path(), root, tries);
    if (::testing::Test::HasFailure()) break;
  }
  std::printf("run %u: %d kills landed in a running pass (%d started), every kept file parsed after each\n",
              seed, landed, tries);
  RecordProperty("kills_landed", landed);
  EXPECT_EQ(landed, wanted) << "too few kills landed in a running pass";

  // A folder still being retired is watched again once its retirement is done, as the app
  // lets the user: until then, plain passes.
  for (int pass = 0; !user.WatchingAll() && pass < 8; ++pass) {
    if (const std::string did = user.WatchAgain(); did != "nothing") {
      story.push_back("(once the user stopped) " + did);
      break;
    }
    Once();
    user.Resolve();
  }
  EXPECT_TRUE(user.WatchingAll()) << "a retirement that never ends";

  auto [passes, status] = Settle(*this);
  EXPECT_EQ(status, 0) << err_;
  EXPECT_TRUE(Results().empty()) << "a last pass has nothing left to do";

  auto cfg = collector::LoadDirectConfig(app_ / "config.json");
  ASSERT_TRUE(cfg.has_value());
  // The worker's view, by the order its requests came in: the latest card and takedown of
  // each (library, path), and the latest takedown of a path that names no library (the
  // takedown of a removed document carries none).
  std::map<std::pair<std::string, std::string>, size_t> lastCard, lastTakedown;
  std::map<std::string, size_t> lastUnnamed;
  const auto requests = worker_.Requests();
  for (size_t i = 0; i < requests.size(); ++i) {
    const nlohmann::json body = requests[i].json();
    if (!body.is_object()) continue;
    const std::string p = body.value("path", "");
    if (requests[i].path.ends_with("/rag_ingest_card/trigger")) lastCard[{body.value("library", ""), p}] = i + 1;
    if (requests[i].path.ends_with("/rag_takedown_direct/trigger")) {
      if (body.contains("library")) {
        lastTakedown[{body.value("library", ""), p}] = i + 1;
      } else {
        lastUnnamed[p] = i + 1;
      }
    }
  }

  // Each finding is one line naming the watched folder and the path.
  std::string unsettled, orphans, lost, gone, missing, unknown, late, shared;
  // On a disk with neither birth times nor inode generations a card is known away from its
  // place by its last modification, so one the user edited may have become the user's when
  // its folder moved, and a listed one's record may date from before the edit.
  const bool editsMakeCardsTheUsers = std::getenv("DOVREL_TEST_NO_BIRTH") != nullptr &&
                                      std::getenv("DOVREL_TEST_NO_GENERATION") != nullptr;
  auto differ = [](const std::string& where, const std::set<std::string>& have, const std::set<std::string>& want,
                   const std::string& extra, const std::string& absent) {
    std::string out;
    for (const auto& p : have) {
      if (!want.contains(p)) out += "\n  " + where + "/" + p + ": " + extra;
    }
    for (const auto& p : want) {
      if (!have.contains(p)) out += "\n  " + where + "/" + p + ": " + absent;
    }
    return out;
  };
  for (const auto& root : roots_) {
    const std::string shown = user.Show(root);
    const std::set<std::string> onDisk = Documents(root);
    auto m = ManifestOf(*cfg, root);
    ASSERT_TRUE(m.has_value()) << shown;
    std::set<std::string> tracked;
    for (const auto& [rel, e] : m->entries) {
      tracked.insert(rel);
      if (e.ingested_hash != e.content_hash) unsettled += "\n  " + shown + "/" + rel + ": not brought to ingested";
    }
    unsettled += differ(shown, tracked, onDisk, "in the folder's manifest, not on disk", "on disk, not in the manifest");
    for (const auto& [rel, page] : m->pending_takedowns) unsettled += "\n  " + shown + "/" + rel + ": takedown pending";

    auto wiki = collector::loadWikiManifest(root);
    ASSERT_TRUE(wiki.has_value()) << shown;
    std::set<std::string> listed, filed;
    for (const auto& d : wiki->docs) {
      const std::string node = collector::labelNode(d.node);
      const std::string doc = node.empty() ? d.path : node + "/" + d.path;
      filed.insert(doc);
      if (!node.empty() && !std::filesystem::is_directory(path::Join(root, node))) {
        gone += "\n  " + shown + "/" + node + "/" + d.path + " (" + std::to_string(d.cards.size()) + " cards)";
      }
      for (const auto& c : d.cards) {
        listed.insert(c);
        if (collector::wikiEntryAt(root, c) != collector::WikiEntry::Regular) {
          missing += "\n  " + shown + "/" + c + " (a card of " + doc + ")";
          continue;
        }
        // Without its identity, a move of its folder would make it the user's.
        auto id = d.card_ids.find(c);
        if ((id == d.card_ids.end() || !collector::hasWikiFileStamp(id->second) ||
             !collector::isRecordedWikiCard(root, c, id->second)) &&
            !(editsMakeCardsTheUsers && user.Edited().contains(path::Join(root, c)))) {
          unknown += "\n  " + shown + "/" + c + (user.Edited().contains(path::Join(root, c)) ? " (edited by the user)" : "");
        }
      }
    }
    // A loose card is ours while it is the very file recorded: another file at its path
    // means ours is gone.
    for (const auto& [c, id] : wiki->loose_cards) {
      listed.insert(c);
      if (!collector::isRecordedWikiCard(root, c, id)) {
        missing += "\n  " + shown + "/" + c + (fs::Exists(path::Join(root, c)) ? " (loose, another file there)" : " (loose)");
      }
    }
    unsettled += differ(shown, filed, onDisk, "in the wiki manifest, not on disk", "on disk, not in the wiki manifest");

    for (const auto& rel : WikiFiles(root)) {
      const std::string p = path::Join(root, rel);
      if (IsWikiBookkeeping(root, rel) || listed.contains(rel) || user.Written().contains(p)) continue;
      if (editsMakeCardsTheUsers && user.Edited().contains(p)) continue;
      orphans += "\n  " + shown + "/" + rel + (user.Unproven(p)        ? " (a card no record proved ours, never moved)"
                                                : user.Edited().contains(p) ? " (a card the user edited)"
                                                                            : "");
    }

    const std::string library = cfg->libraryFor(root);
    for (const auto& d : onDisk) {
      const size_t card = lastCard[{library, d}];
      if (card == 0) {
        late += "\n  " + shown + "/" + d + ": no card";
      } else if (lastTakedown[{library, d}] > card) {
        late += "\n  " + shown + "/" + d + ": a takedown of library " + library + " after its card";
      } else if (lastUnnamed[d] > card) {
        // The takedown of a removed document names no library. When the other watched folder
        // had a document at this path, that takedown was its own; which one the worker takes
        // down is the worker's call, so it is shown, not judged.
        const std::string line = "\n  " + shown + "/" + d + ": a takedown naming no library after its card";
        bool elsewhere = false;
        for (const auto& other : roots_) elsewhere = elsewhere || (other != root && user.EverAt(other).contains(d));
        (elsewhere ? shared : late) += line;
      }
    }
  }
  for (const auto& [p, bytes] : user.Written()) {
    if (testing::ReadFileOr(p) != bytes) lost += "\n  " + user.Show(p) + (fs::Exists(p) ? ": changed" : ": gone");
  }
  for (const auto& [p, bytes] : user.Snapshots()) {
    if (testing::ReadFileOr(p) != bytes) lost += "\n  " + user.Show(p) + (fs::Exists(p) ? ": snapshot changed" : ": snapshot gone");
  }
  EXPECT_TRUE(unsettled.empty()) << "every live document ingested under its final path, and only those:"
                                 << unsettled;
  EXPECT_TRUE(late.empty()) << "the worker's last word on every live document is its card:" << late;
  EXPECT_TRUE(lost.empty()) << "every file the user wrote is as the user left it:" << lost;
  EXPECT_TRUE(orphans.empty()) << "no file in a .wiki folder that no wiki manifest lists and the user did not write:"
                               << orphans;
  EXPECT_TRUE(gone.empty()) << "no wiki-manifest entry in a folder that is gone:" << gone;
  EXPECT_TRUE(missing.empty()) << "no record of a card file that is gone:" << missing;
  EXPECT_TRUE(unknown.empty()) << "every listed card's identity recorded as it is now:" << unknown;
  if (!shared.empty()) {
    std::printf("takedowns naming no library after the card of a document at the same path in the other watched "
                "folder:%s\n", shared.c_str());
  }
  RecordProperty("unnamed_takedowns_after_card", static_cast<int>(std::count(shared.begin(), shared.end(), '\n')));

  auto appFiles = fs::ReadDir(app_.path());
  ASSERT_TRUE(appFiles.has_value());
  for (const auto& e : *appFiles) EXPECT_FALSE(e.name.ends_with(".tmp")) << e.name << " left behind";

  if (::testing::Test::HasFailure()) {
    std::string what = "last passes:";
    for (size_t i = passes.size() > 3 ? passes.size() - 3 : 0; i < passes.size(); ++i) what += passes[i];
    what += "\nfailures the manifests hold:";
    for (const auto& root : roots_) {
      if (auto m = ManifestOf(*cfg, root)) {
        for (const auto& [rel, e] : m->entries) {
          if (e.fail_count > 0 || !e.last_error.empty()) {
            what += "\n  " + user.Show(root) + "/" + rel + " (" + std::to_string(e.fail_count) + "): " + e.last_error;
          }
        }
      }
    }
    what += "\nwhat the user did (run " + std::to_string(seed) + "):";
    for (const auto& s : story) what += "\n  " + s;
    std::printf("%s\n", what.c_str());
  }
  std::printf("run %u: %zu files of the user's kept, %zu files of hard-link snapshots kept, %zu cards edited, %d cards "
              "became the user's, %d files of the user's became cards\n",
              seed, user.Written().size(), user.Snapshots().size(), user.Edited().size(), user.Became(),
              user.Regained());
}

INSTANTIATE_TEST_SUITE_P(Runs, KilledWhileFiling, ::testing::Values(1u, 2u, 3u));

}  // namespace
}  // namespace dovrel::e2e
