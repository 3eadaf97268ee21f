// Two collectors on one app folder (the app's engine and one run by hand, each with its own
// configuration and watched folder): their folder manifests and status.json lie side by
// side, and so do the temporary files of their writes. On a disk without unnamed files each
// temporary file has a name while it is written, and one collector must never take the
// other's for a leftover.
#include <signal.h>
#include <sys/wait.h>

#include "collector/sync/manifest.h"
#include "collector/sync/sync_status.h"
#include "disk_fixture.h"
#include "support/support.h"

namespace dovrel::disks {
namespace {

// Where a pass of collector A stops: right before the n-th rename of a name holding text.
struct Hold {
  const char* name;
  const char* text;
};
void PrintTo(const Hold& h, std::ostream* os) { *os << h.name; }

class SharedAppFolder : public ::testing::TestWithParam<Hold> {};

// Collector A is held right before a rename of one of its temporary files in the app folder,
// for each such rename of its pass in turn; meanwhile collector B runs a whole pass over its
// own folder with the same app folder. Let go, A ends without a failed write, and what it
// was writing is saved.
TEST_P(SharedAppFolder, OneCollectorNeverTakesTheOthersTemporaryFile) {
  const Hold& h = GetParam();
  Disk disk({"DOVREL_TEST_NO_TMPFILE=1"});
  int held = 0;
  for (int n = 1; !HasFailure(); ++n) {
    SCOPED_TRACE(std::string("A held at rename ") + std::to_string(n) + " of " + h.text);
    e2e::World w;
    testing::TempDir folderB;
    nlohmann::json cfg = nlohmann::json::parse(testing::ReadFile(w.app_ / "config.json"));
    cfg["accounts"][0]["watch_folders"] = {folderB.path()};
    testing::WriteFile(w.app_ / "config-b.json", cfg.dump(2));
    for (const std::string doc : {"a.md", "sub/b.md"}) {
      testing::WriteFile(w.folder_ / doc, Doc("A " + doc));
      testing::WriteFile(folderB / doc, Doc("B " + doc));
    }

    std::vector<std::string> envA = w.Env();
    envA.push_back(std::string("DOVREL_TEST_STOP_AT_RENAME=") + h.text + ":" + std::to_string(n));
    testing::ChildProcess a({"--collector", "direct", "--config", w.app_ / "config.json", "--once"}, envA);
    if (!StoppedOrEnded(a.pid())) {
      EXPECT_EQ(a.Wait(), 0) << a.Err();
      break;
    }
    ++held;
    testing::ChildProcess b({"--collector", "direct", "--config", w.app_ / "config-b.json", "--once"}, w.Env());
    EXPECT_EQ(b.Wait(), 0) << "B, while A is held: " << b.Err();
    a.Kill(SIGCONT);
    const int status = a.Wait();
    EXPECT_EQ(status, 0) << a.Err();
    for (const std::string failed : {"寫入失敗", "存檔失敗"}) {
      EXPECT_EQ(a.Err().find(failed), std::string::npos) << a.Err();
      EXPECT_EQ(a.Out().find(failed), std::string::npos) << a.Out();
    }

    auto cfgA = collector::LoadDirectConfig(w.app_ / "config.json");
    ASSERT_TRUE(cfgA.has_value());
    const auto accounts = cfgA->EffectiveAccounts();
    ASSERT_EQ(accounts.size(), 1u);
    auto m = collector::LoadManifest(cfgA->makeAccountSubConfig(accounts[0]).manifestPathFor(w.folder_.path()),
                                     w.folder_.path());
    ASSERT_TRUE(m.has_value()) << m.error().text();
    Strings ingested;
    for (const auto& [rel, e] : m->entries) {
      if (!e.ingested_hash.empty() && e.ingested_hash == e.content_hash) ingested.push_back(rel);
    }
    EXPECT_EQ(ingested, (Strings{"a.md", "sub/b.md"})) << "A's folder manifest";
    const collector::LoadedSyncStatus st = collector::LoadSyncStatus(collector::StatusFilePath(cfgA->manifest));
    ASSERT_FALSE(st.error.has_value()) << st.error->text();
    EXPECT_TRUE(st.status.folder_plans.contains(w.folder_.path())) << "status.json as A wrote it last";
  }
  std::printf("%s: A held %d times\n", h.name, held);
  EXPECT_GT(held, 0) << "no rename of " << h.text << " in A's pass";
}

INSTANTIATE_TEST_SUITE_P(Disks, SharedAppFolder,
                         ::testing::Values(Hold{"StatusFile", ".status.json."}, Hold{"FolderManifest", ".manifest-"}),
                         [](const ::testing::TestParamInfo<Hold>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace dovrel::disks
