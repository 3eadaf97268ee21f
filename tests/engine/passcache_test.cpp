// Passes that keep the manifest and the plan between them give exactly what passes that load
// and plan afresh give: the same folder changed the same way, twice, once under each.
#include "collector/engine/passcache.h"

#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "direct_fixture.h"

namespace dovrel::collector::direct_test {
namespace {

namespace fsys = std::filesystem;

class PassCacheTest : public DirectFixture {
 protected:
  void SetUp() override {
    DirectFixture::SetUp();
    // The same folder name in both places: names derived from it (the library, the
    // inventory page) must come out the same.
    a_ = path::Join(folder_.path(), "library");
    b_ = path::Join(copy_.path(), "library");
    fsys::create_directories(a_);
    fsys::create_directories(b_);
    cfgA_ = Watching(a_, app_.path());
    cfgB_ = Watching(b_, appB_.path());
  }

  DirectConfig Watching(const std::string& folder, const std::string& app) {
    DirectConfig c = cfg_;
    c.manifest = path::Join(app, "manifest.json");
    AccountConfig acct;
    acct.cypher_url = worker_.BaseURL();
    acct.namespace_ = kNamespace;
    acct.watch_folders = {folder};
    c.accounts = {acct};
    return c;
  }

  // One change, made the same way in both copies of the folder: what it writes gets the
  // same modification time in both.
  using Change = std::function<void(const std::string& root)>;

  // One pass over each copy, the first keeping what it may between passes, and everything
  // either pass left behind compared: its round record, status.json, the manifest file and
  // every file of the folder. settle: let the change rest longer than the cache's tick
  // margin before the pass, so that the pass trusts what it keeps and the next change must
  // be noticed by the identities alone.
  void Step(const std::string& what, const Change& change, bool settle = true) {
    SCOPED_TRACE(what);
    if (change) {
      change(a_);
      change(b_);
    }
    if (settle) std::this_thread::sleep_for(std::chrono::milliseconds(150));
    now_ += 60;
    DirectEnv cached = env_;
    cached.cache = &cache_;
    const RunOutcome a = RunDirectOnce(cfgA_, false, cached);
    const RunOutcome b = RunDirectOnce(cfgB_, false, env_);
    EXPECT_EQ(a.exitStatus, b.exitStatus);
    EXPECT_EQ(Norm(DoneRecord(now_, cfgA_.Folders(), a.results), a_),
              Norm(DoneRecord(now_, cfgB_.Folders(), b.results), b_));
    EXPECT_EQ(Norm(testing::ReadFile(StatusFilePath(cfgA_.manifest)), a_),
              Norm(testing::ReadFile(StatusFilePath(cfgB_.manifest)), b_));
    EXPECT_EQ(StoredText(cfgA_, a_), StoredText(cfgB_, b_));
    EXPECT_EQ(Tree(a_), Tree(b_));
  }

  static std::string Norm(std::string text, const std::string& root) {
    for (size_t at; (at = text.find(root)) != std::string::npos;) text.replace(at, root.size(), "<root>");
    return text;
  }

  // The folder's manifest file as written, without its folder id.
  static std::string StoredText(const DirectConfig& cfg, const std::string& root) {
    auto m = LoadManifest(cfg.makeAccountSubConfig(cfg.accounts[0]).manifestPathFor(root), root);
    EXPECT_TRUE(m) << m.error().text();
    if (!m) return {};
    m->folder_id.clear();
    return Norm(EncodeManifest(*m), root);
  }

  // Every file below root, hidden ones and cards included, with its content.
  static std::map<std::string, std::string> Tree(const std::string& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fsys::recursive_directory_iterator(root)) {
      if (!e.is_regular_file()) continue;
      out[fsys::relative(e.path(), root).string()] = Norm(testing::ReadFile(e.path()), root);
    }
    return out;
  }

  // Writes a file and gives it this step's time, the same in both copies.
  void Put(const std::string& root, const std::string& rel, const std::string& text) {
    testing::WriteFile(path::Join(root, rel), text);
    struct timeval tv[2] = {{now_, 0}, {now_, 0}};
    ASSERT_EQ(utimes(path::Join(root, rel).c_str(), tv), 0);
  }

  testing::TempDir copy_;
  testing::TempDir appB_;
  std::string a_, b_;
  DirectConfig cfgA_, cfgB_;
  PassCache cache_;
};

TEST_F(PassCacheTest, CachedPassesMatchFreshOnesOverAChangingFolder) {
  Step("first pass", [&](const std::string& r) {
    Put(r, "a.md", "# A\n" + kSource);
    Put(r, "b/c.md", "# C\n" + kSource);
    Put(r, "b/d.txt", "plain " + kSource);
    Put(r, "notes/n1.md", "# N1\n" + kSource);
  });
  Step("idle", nullptr);
  const int plansBefore = cache_.plansMade();
  const int reusedBefore = cache_.manifestsReused();
  Step("idle again", nullptr);
  Step("and again", nullptr);
  // Nothing moved: the plan and the manifest were kept.
  EXPECT_EQ(cache_.plansMade(), plansBefore);
  EXPECT_EQ(cache_.manifestsReused(), reusedBefore + 2);

  Step("an edit", [&](const std::string& r) { Put(r, "a.md", "# A\n第二版\n" + kSource); });
  Step("an edit of the same size", [&](const std::string& r) {
    Put(r, "notes/n1.md", "# N2\n" + kSource);
    Put(r, "notes/n1.md", "# N3\n" + kSource);
  });
  Step("added and removed", [&](const std::string& r) {
    Put(r, "b/e.md", "# E\n" + kSource);
    fsys::remove(path::Join(r, "b/d.txt"));
  });
  Step("moved into a new folder", [&](const std::string& r) {
    fsys::create_directories(path::Join(r, "x"));
    fsys::rename(path::Join(r, "b/c.md"), path::Join(r, "x/c.md"));
  });
  Step("a new .gitignore", [&](const std::string& r) { Put(r, ".gitignore", "x/\n"); });
  Step("the .gitignore rewritten in place", [&](const std::string& r) {
    std::FILE* f = std::fopen(path::Join(r, ".gitignore").c_str(), "r+");
    ASSERT_NE(f, nullptr);
    std::fputs("b/\n", f);
    std::fclose(f);
  });
  Step("a subfolder's .gitignore", [&](const std::string& r) { Put(r, "notes/.gitignore", "*.md\n"); });
  Step("it becomes a software project", [&](const std::string& r) {
    Put(r, "package.json", "{}\n");
    for (int i = 0; i < 20; ++i) Put(r, fmt::format("src/m{:02}.ts", i), "export const x = 1;\n");
    Put(r, "docs/guide.md", "# Guide\n" + kSource);
  });
  Step("with a curated wiki", [&](const std::string& r) { Put(r, "wiki/page.md", "# Page\n" + kSource); });
  Step("a nested repository", [&](const std::string& r) {
    Put(r, "wiki/lib/.git", "gitdir: elsewhere\n");
    Put(r, "wiki/lib/inner.md", "# Inner\n" + kSource);
  });
  Step("the wiki goes", [&](const std::string& r) { fsys::remove_all(path::Join(r, "wiki")); });
  auto manifestOf = [&](const std::string& r) {
    const DirectConfig& c = r == a_ ? cfgA_ : cfgB_;
    return c.makeAccountSubConfig(c.accounts[0]).manifestPathFor(r);
  };
  Step("the manifest edited by someone else", [&](const std::string& r) {
    const std::string p = manifestOf(r);
    auto m = LoadManifest(p, r);
    ASSERT_TRUE(m);
    for (auto& [rel, e] : m->entries) e.ingested_hash.clear();
    ASSERT_TRUE(m->Save(p));
  });
  Step("the manifest removed", [&](const std::string& r) { fsys::remove(manifestOf(r)); });
  Step("idle again after it", nullptr);

  // Changes an idle scan must not take for "nothing changed": each leaves every other file
  // as it was, so only the changed one can tell.
  Step("more documents", [&](const std::string& r) {
    Put(r, "docs/shape.md", "# Shape\n" + kSource);
    Put(r, "docs/sub/s.md", "# S\n" + kSource);
    Put(r, "docs/linked.md", "# Linked\n" + kSource);
    Put(r, "docs/locked.md", "# Locked\n" + kSource);
    Put(r, "target.md", "# Target\n" + kSource);
  });
  Step("a document replaced by a folder of its name", [&](const std::string& r) {
    fsys::remove(path::Join(r, "docs/shape.md"));
    Put(r, "docs/shape.md/inner.md", "# Inner\n" + kSource);
  });
  Step("a folder renamed", [&](const std::string& r) {
    fsys::rename(path::Join(r, "docs/sub"), path::Join(r, "docs/moved"));
  });
  Step("a link swapped in for a document", [&](const std::string& r) {
    fsys::remove(path::Join(r, "docs/linked.md"));
    fsys::create_symlink("../target.md", path::Join(r, "docs/linked.md"));
  });
  Step("a document's permissions taken away", [&](const std::string& r) {
    fsys::permissions(path::Join(r, "docs/locked.md"), fsys::perms::none);
  });
  Step("idle at the end", nullptr);
}

// Changes that follow one another faster than the file system's clock ticks: each still
// reaches the pass after it.
TEST_F(PassCacheTest, ChangesInQuickSuccessionAreSeen) {
  Step("first pass", [&](const std::string& r) { Put(r, "a.md", "# A\n" + kSource); });
  for (int i = 0; i < 4; ++i) {
    Step("a project file appears", [&](const std::string& r) {
      Put(r, "package.json", "{}\n");
      for (int j = 0; j < 20; ++j) Put(r, fmt::format("src/m{:02}.ts", j), "export const x = 1;\n");
    }, /*settle=*/false);
    Step("and goes", [&](const std::string& r) { fsys::remove(path::Join(r, "package.json")); },
         /*settle=*/false);
    Step("a document appears", [&](const std::string& r) { Put(r, fmt::format("q{}.md", i), "# Q\n" + kSource); },
         /*settle=*/false);
  }
  Step("settled", nullptr);
}

}  // namespace
}  // namespace dovrel::collector::direct_test

namespace dovrel::collector::direct_test {
namespace {

// A `.wiki` folder's stamp is kept as met unless it lies within a tick of the walk: one
// dated a year ahead (a clock set back) is compared like any other, and one of the walk's own
// moment is kept as changed, so it is looked at again.
TEST(WikiDirsKept, OnlyStampsNearTheWalkAreLookedAtAgain) {
  const int64_t walk = FileClockNs();
  const int64_t year = 365LL * 24 * 3600 * 1'000'000'000LL;
  const std::map<std::string, DirStamp> met = {{"ahead", DirStamp{1, 2, walk + year, walk + year}},
                                               {"settled", DirStamp{1, 3, walk - year, walk - year}},
                                               {"racy", DirStamp{1, 4, walk - 1'000'000, walk - 1'000'000}}};
  PassCache cache;
  cache.KeepWikiDirs("/r", met, walk);
  const auto* seen = cache.WikiDirsSeen("/r");
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen->at("ahead"), (DirStamp{1, 2, walk + year, walk + year}));
  EXPECT_EQ(seen->at("settled"), (DirStamp{1, 3, walk - year, walk - year}));
  EXPECT_EQ(seen->at("racy"), (DirStamp{0, 0, -1, -1}));
}

}  // namespace
}  // namespace dovrel::collector::direct_test
