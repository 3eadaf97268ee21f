// Disks that refuse what a modern local disk offers for atomic writes: unnamed files
// (O_TMPFILE), rename flags (RENAME_NOREPLACE) and, on some, hard links. Every write of
// ours must still reach its place, and whatever a kill leaves behind on the way must go at
// the next pass.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <future>

#include "collector/sync/manifest.h"
#include "collector/sync/sync_status.h"
#include "disk_fixture.h"
#include "support/support.h"

namespace dovrel::disks {
namespace {

struct Refusing {
  const char* name;
  Strings disk;
};
void PrintTo(const Refusing& r, std::ostream* os) { *os << r.name; }

class Refused : public DiskFixture, public ::testing::WithParamInterface<Refusing> {};

// Every document filed, and the folder manifest, the wiki manifest and status.json saved
// with what the pass did; a second pass finds nothing to do and posts nothing, the folder's
// inventory card included.
TEST_P(Refused, EveryWriteReachesItsPlace) {
  collector::AccountConfig acct;
  acct.cypher_url = worker_.BaseURL();
  acct.namespace_ = collector::direct_test::kNamespace;
  acct.api_key = collector::direct_test::kNamespace;
  acct.watch_folders = {folder_.path()};
  cfg_.accounts = {acct};
  const Strings docs = {"a.md", "proj/p.md", "proj/sub/q.md"};
  for (const std::string& doc : docs) Write(doc, Doc(doc));

  Disk disk(GetParam().disk);
  const collector::RunOutcome first = collector::RunDirectOnce(cfg_, false, env_);
  EXPECT_EQ(Failures(first.results), Strings{});
  EXPECT_EQ(first.exitStatus, 0);

  auto m = collector::LoadManifest(cfg_.manifestPathFor(folder_.path()), folder_.path());
  ASSERT_TRUE(m.has_value()) << m.error().text();
  Strings tracked;
  for (const auto& [rel, e] : m->entries) {
    tracked.push_back(rel);
    EXPECT_EQ(e.ingested_hash, e.content_hash) << rel << ": ingested, as the folder manifest says";
  }
  EXPECT_EQ(tracked, docs) << "the folder manifest";
  Strings filed;
  for (const auto& [doc, cards] : Filed()) {
    filed.push_back(doc);
    for (const auto& c : cards) EXPECT_TRUE(std::filesystem::is_regular_file(folder_ / c)) << c;
  }
  EXPECT_EQ(filed, docs) << "the wiki manifest";
  const collector::LoadedSyncStatus st = collector::LoadSyncStatus(collector::StatusFilePath(cfg_.manifest));
  EXPECT_FALSE(st.error.has_value()) << st.error->text();
  EXPECT_EQ(st.status.progress.total, 3) << "status.json";
  EXPECT_EQ(st.status.progress.done, 3) << "status.json";

  worker_.ClearRequests();
  const collector::RunOutcome second = collector::RunDirectOnce(cfg_, false, env_);
  EXPECT_EQ(second.exitStatus, 0);
  EXPECT_EQ(Failures(second.results), Strings{});
  Strings posted;
  for (const auto& r : worker_.Requests()) {
    if (r.method == "POST") posted.push_back(r.path + " " + r.json().value("path", ""));
  }
  EXPECT_EQ(posted, Strings{}) << "a second pass has nothing to post";
  EXPECT_EQ(TempFilesBelow(folder_.path()), std::set<std::string>{});
  EXPECT_EQ(TempFilesBelow(app_.path()), std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Disks, Refused,
                         ::testing::Values(Refusing{"ModernDisk", {}}, Refusing{"LinkFallback", kLinkFallback},
                                           Refusing{"AllRefused", kAllRefused}),
                         [](const ::testing::TestParamInfo<Refusing>& p) { return std::string(p.param.name); });

// ---- a kill at every link, unlink and rename of a pass ------------------------------------

struct KillAt {
  const char* name;
  Strings disk;
  const char* var;  // which kind of call the kill lands before
};
void PrintTo(const KillAt& k, std::ostream* os) { *os << k.name; }

class KilledOnARefusingDisk : public ::testing::TestWithParam<KillAt> {};

// One collector's story: a pass on the disk, then the user edits, removes and adds documents,
// and the next pass is killed right before the n-th call of the kind (var "=:n"); then a
// pass that is not. What that last pass left that it should not have, one line each; and
// how the killed pass ended (128 + SIGKILL when the kill landed).
struct Story {
  int status = -1;
  std::string findings;
};
Story KilledAt(const std::string& var, int n) {
  Story out;
  e2e::World w;
  for (const std::string doc : {"a.md", "proj/p.md", "gone/g.md"}) testing::WriteFile(w.folder_ / doc, Doc(doc));
  if (w.Once() != 0) {
    out.findings = "\n  the first pass failed: " + w.err_;
    return out;
  }
  testing::WriteFile(w.folder_ / "a.md", Doc("a.md") + "改過。\n");
  std::filesystem::remove_all(w.folder_ / "gone");
  testing::WriteFile(w.folder_ / "new.md", Doc("new.md"));

  std::vector<std::string> env = w.Env();
  env.push_back(var + "=:" + std::to_string(n));
  testing::ChildProcess p({"--collector", "direct", "--config", w.app_ / "config.json", "--once"}, env);
  out.status = p.Wait();
  if (out.status != 128 + SIGKILL) {
    if (out.status != 0) out.findings = "\n  the pass ended " + std::to_string(out.status) + ": " + p.Err();
    return out;
  }
  if (w.Once() != 0) out.findings += "\n  the pass after the kill failed: " + w.err_;
  for (const auto& t : TempFilesBelow(w.folder_.path())) out.findings += "\n  left in the watched folder: " + t;
  for (const auto& t : TempFilesBelow(w.app_.path())) out.findings += "\n  left beside the manifests: " + t;
  auto wiki = collector::loadWikiManifest(w.folder_.path());
  Strings filed;
  if (wiki) {
    for (const auto& d : wiki->docs) filed.push_back(d.node == collector::kRootNodeLabel ? d.path : d.node + "/" + d.path);
  }
  std::sort(filed.begin(), filed.end());
  if (filed != Strings{"a.md", "new.md", "proj/p.md"}) {
    out.findings += "\n  filed: " + ::testing::PrintToString(filed) + ", not every document";
  }
  return out;
}

// The collector as the app runs it, killed right before the n-th call of a kind in a pass,
// for n = 1, 2, … until a pass ends before its n-th: after each kill, the next pass leaves
// no file shaped like a temporary file of ours anywhere (in the watched folder or beside the
// manifests), and every document is filed. The killed pass has something of every kind to
// do: documents to file, one edited (its cards replaced), one removed (its cards deleted).
// Each story runs a collector of its own, several at a time: a pass mostly waits out the
// pause between its requests.
TEST_P(KilledOnARefusingDisk, TheNextPassLeavesNoTemporaryFileOfOurs) {
  const KillAt& k = GetParam();
  Disk disk(k.disk);
  constexpr int kAtOnce = 8;
  int kills = 0;
  bool ended = false;
  for (int first = 1; !ended && !HasFailure(); first += kAtOnce) {
    std::vector<std::future<Story>> stories;
    for (int n = first; n < first + kAtOnce; ++n) stories.push_back(std::async(std::launch::async, KilledAt, k.var, n));
    for (int i = 0; i < kAtOnce; ++i) {
      const Story s = stories[i].get();
      if (s.status == 128 + SIGKILL) {
        ++kills;
      } else {
        ended = true;
      }
      if (!s.findings.empty()) ADD_FAILURE() << k.var << "=:" << first + i << s.findings;
    }
  }
  std::printf("%s: %d kills, each before another call\n", k.name, kills);
  EXPECT_GT(kills, 0) << "no call of that kind in a pass";
}

INSTANTIATE_TEST_SUITE_P(
    Disks, KilledOnARefusingDisk,
    ::testing::Values(KillAt{"LinkFallback_AtLink", kLinkFallback, "DOVREL_TEST_KILL_AT_LINK"},
                      KillAt{"LinkFallback_AtUnlink", kLinkFallback, "DOVREL_TEST_KILL_AT_UNLINK"},
                      KillAt{"LinkFallback_AtRename", kLinkFallback, "DOVREL_TEST_KILL_AT_RENAME"},
                      // Without links a write never unlinks (a name is moved, never doubled):
                      // no unlink row there.
                      KillAt{"AllRefused_AtLink", kAllRefused, "DOVREL_TEST_KILL_AT_LINK"},
                      KillAt{"AllRefused_AtRename", kAllRefused, "DOVREL_TEST_KILL_AT_RENAME"}),
    [](const ::testing::TestParamInfo<KillAt>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace dovrel::disks
