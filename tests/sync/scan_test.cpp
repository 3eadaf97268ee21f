#include "collector/sync/scan.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "base/hash.h"
#include "support/other_user.h"
#include "support/support.h"

namespace dovrel::collector {
namespace {

using testing::TempDir;
using testing::WriteFile;

Manifest WithId(const std::string& id) {
  Manifest m;
  m.folder_id = id;
  return m;
}

// A plain notes folder: the plan reads everything.
class ScanTest : public ::testing::Test {
 protected:
  Result<TriggerPayload> Run(ScanOptions opts = {}) {
    return Scan(dir_.path(), manifest_, std::move(opts), [] { return timeutil::FromUnix(1700000000); });
  }
  // type:path for each event, in order.
  static std::vector<std::string> Kinds(const TriggerPayload& p) {
    std::vector<std::string> out;
    for (const auto& e : p.events) out.push_back(e.type + ":" + e.path + (e.old_path.empty() ? "" : "<" + e.old_path));
    return out;
  }
  // Marks every entry ingested at its current content.
  void IngestAll() {
    for (auto& [rel, e] : manifest_.entries) manifest_.MarkIngested(rel, e.content_hash, 1);
  }
  void SetMtime(const std::string& rel, int64_t sec) {
    struct timeval tv[2] = {{sec, 0}, {sec, 0}};
    utimes((dir_ / rel).c_str(), tv);
  }

  TempDir dir_;
  Manifest manifest_ = WithId("fid");
};

TEST_F(ScanTest, FirstScanAddsEveryDocumentAndSkipsTheRest) {
  WriteFile(dir_ / "b.md", "bee");
  WriteFile(dir_ / "a/empty.txt", "");
  WriteFile(dir_ / "old.doc", "x");
  WriteFile(dir_ / "photo.jpg", "x");
  WriteFile(dir_ / ".hidden.md", "x");
  WriteFile(dir_ / ".git/config.md", "x");
  WriteFile(dir_ / "CLAUDE.md", "template-owned");
  WriteFile(dir_ / "scripts/run.md", "template-owned");
  auto p = Run();
  ASSERT_TRUE(p.has_value()) << p.error().text();
  EXPECT_EQ(Kinds(*p), (std::vector<std::string>{"added:a/empty.txt", "added:b.md"}));
  EXPECT_EQ(p->events[0].size, 0);
  EXPECT_EQ(p->events[1].source_hash, hash::ContentHash("bee"));
  EXPECT_EQ(p->events[1].r2_key, "raw/" + hash::Sha256Hex("bee"));
  EXPECT_TRUE(p->warnings.empty());
  ASSERT_EQ(p->Skipped.size(), 1u);
  EXPECT_EQ(p->Skipped[0].ext, ".doc");
  EXPECT_EQ(p->SkippedOther, 1);
  EXPECT_EQ(p->SkippedOtherNames, std::vector<std::string>{"photo.jpg"});
  EXPECT_EQ(manifest_.entries.size(), 2u);
  EXPECT_EQ(manifest_.root, dir_.path());
  EXPECT_EQ(p->generated_at, 1700000000);

  const std::string json = json::Compact(ToJson(*p));
  EXPECT_TRUE(json.starts_with(R"({"schema_version":1,"folder_id":"fid","root":")")) << json;
  EXPECT_NE(json.find(R"({"type":"added","path":"a/empty.txt","source_hash":")"), std::string::npos);
}

TEST_F(ScanTest, MovesEditsAndEditsBack) {
  WriteFile(dir_ / "done.md", "ingested content");
  WriteFile(dir_ / "never.md", "never ingested");
  WriteFile(dir_ / "edit.md", "v1");
  ASSERT_TRUE(Run());
  manifest_.MarkIngested("done.md", manifest_.entries["done.md"].content_hash, 5);
  manifest_.MarkIngested("edit.md", manifest_.entries["edit.md"].content_hash, 5);
  manifest_.MarkFailed("done.md", 6, "boom");  // same content: the marks travel with the move

  ASSERT_EQ(mkdir((dir_ / "moved").c_str(), 0755), 0);
  ASSERT_EQ(rename((dir_ / "done.md").c_str(), (dir_ / "moved/done.md").c_str()), 0);
  ASSERT_EQ(rename((dir_ / "never.md").c_str(), (dir_ / "never2.md").c_str()), 0);
  WriteFile(dir_ / "edit.md", "v2");
  SetMtime("edit.md", 2000);  // same size: only a new time makes the scan look again
  auto p = Run();
  ASSERT_TRUE(p.has_value()) << p.error().text();
  EXPECT_EQ(Kinds(*p), (std::vector<std::string>{"renamed:moved/done.md<done.md", "renamed:never2.md<never.md",
                                                 "added:never2.md", "modified:edit.md"}));
  const ManifestEntry& moved = manifest_.entries.at("moved/done.md");
  EXPECT_EQ(moved.ingested_hash, hash::ContentHash("ingested content"));
  EXPECT_EQ(moved.fail_count, 1);
  EXPECT_FALSE(manifest_.entries.contains("done.md"));

  WriteFile(dir_ / "edit.md", "v1");  // back to the ingested content
  SetMtime("edit.md", 1000);
  auto back = Run();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(Kinds(*back), std::vector<std::string>{"added:never2.md"}) << "never ingested: added every scan";
}

TEST_F(ScanTest, EditedFailureStartsWithoutFailureMarks) {
  WriteFile(dir_ / "x.md", "bad");
  ASSERT_TRUE(Run());
  for (int i = 0; i < 8; ++i) manifest_.MarkFailed("x.md", 10, "boom");
  ASSERT_TRUE(Run());
  EXPECT_EQ(manifest_.entries["x.md"].fail_count, 8) << "unchanged content keeps its marks";
  WriteFile(dir_ / "x.md", "better");
  auto p = Run();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(Kinds(*p), std::vector<std::string>{"added:x.md"});
  EXPECT_EQ(manifest_.entries["x.md"].fail_count, 0);
  EXPECT_EQ(manifest_.entries["x.md"].last_error, "");
  EXPECT_TRUE(manifest_.ShouldRetry("x.md", 11, false));
}

TEST_F(ScanTest, SameContentPairsInSortedOrder) {
  for (const char* f : {"o1.md", "o2.md"}) WriteFile(dir_ / f, "same");
  ASSERT_TRUE(Run());
  IngestAll();
  for (const char* f : {"o1.md", "o2.md"}) unlink((dir_ / f).c_str());
  for (const char* f : {"n2.md", "n1.md"}) WriteFile(dir_ / f, "same");
  auto p = Run();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(Kinds(*p), (std::vector<std::string>{"renamed:n1.md<o1.md", "renamed:n2.md<o2.md"}));
}

TEST_F(ScanTest, MassDeleteGuard) {
  struct Case {
    int vanish;
    bool guard;
  };
  for (const Case c : {Case{4, false}, Case{5, true}}) {
    TempDir d;
    Manifest m = WithId("f");
    for (int i = 0; i < 10; ++i) WriteFile(d / ("f" + std::to_string(i) + ".md"), std::to_string(i));
    ASSERT_TRUE(Scan(d.path(), m, {}));
    for (auto& [rel, e] : m.entries) m.MarkIngested(rel, e.content_hash, 1);
    for (int i = 0; i < c.vanish; ++i) unlink((d / ("f" + std::to_string(i) + ".md")).c_str());
    auto p = Scan(d.path(), m, {});
    ASSERT_TRUE(p.has_value());
    if (c.guard) {
      EXPECT_TRUE(p->events.empty());
      ASSERT_EQ(p->warnings.size(), 1u);
      const Warning& w = p->warnings[0];
      EXPECT_EQ(w.code, "mass_delete_guard");
      EXPECT_EQ(w.message,
                "本輪偵測到 5/10 個檔案消失（超過 40% 門檻）——可能是資料夾未掛載或同步半途。本輪全部「不」下架，請確認資料夾完好後再放行。");
      EXPECT_EQ(w.removed_count, 5);
      EXPECT_EQ(w.manifest_count, 10);
      EXPECT_DOUBLE_EQ(w.threshold_ratio, 0.4);
      EXPECT_EQ(m.entries.size(), 10u) << "vanished entries are kept";
      EXPECT_TRUE(p->RemovedEntries.empty());
    } else {
      EXPECT_EQ(p->events.size(), 4u);
      for (const auto& e : p->events) {
        EXPECT_EQ(e.type, "removed");
        EXPECT_FALSE(e.size.has_value());
        EXPECT_EQ(e.r2_key, "");
      }
      EXPECT_EQ(m.entries.size(), 6u);
      ASSERT_EQ(p->RemovedEntries.size(), 4u) << "handed back for the takedowns";
      EXPECT_EQ(p->RemovedEntries.at("f0.md").content_hash, p->events[0].source_hash);
      EXPECT_FALSE(p->RemovedEntries.at("f0.md").ingested_hash.empty());
    }
  }
}

TEST_F(ScanTest, FormatDuplicatesAcrossTheTree) {
  WriteFile(dir_ / "report.docx", "d");
  WriteFile(dir_ / "Report.PDF", "p");
  WriteFile(dir_ / "a/notes.md", "1");
  WriteFile(dir_ / "b/notes.md", "2");
  auto p = Run();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(Kinds(*p), (std::vector<std::string>{"added:a/notes.md", "added:report.docx"}));
  ASSERT_EQ(p->DuplicateFormats.size(), 2u);
  EXPECT_EQ(p->DuplicateFormats[0].path, "b/notes.md");
  EXPECT_EQ(p->DuplicateFormats[0].kept_path, "a/notes.md");
  EXPECT_EQ(p->DuplicateFormats[1].path, "Report.PDF");
  EXPECT_EQ(p->DuplicateFormats[1].stem, "report");
  EXPECT_EQ(manifest_.entries.size(), 4u) << "losers stay in the manifest";
}

TEST_F(ScanTest, UnchangedSizeAndTimeReuseTheStoredHash) {
  WriteFile(dir_ / "x.md", "aaaa");
  SetMtime("x.md", 5000);
  ASSERT_TRUE(Run());
  IngestAll();
  WriteFile(dir_ / "x.md", "bbbb");  // same size
  SetMtime("x.md", 5000);
  auto p = Run();
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->events.empty()) << "a change hidden by size and time goes unnoticed";
  EXPECT_EQ(manifest_.entries["x.md"].content_hash, hash::ContentHash("aaaa"));
}

// A manifest edited by hand may hold any text as a hash: the file is read again instead of
// building an event (or ending the process) from it.
TEST_F(ScanTest, DamagedStoredHashIsNeverReused) {
  WriteFile(dir_ / "x.md", "aaaa");
  SetMtime("x.md", 5000);
  ASSERT_TRUE(Run());
  for (const std::string& damaged :
       std::vector<std::string>{"x", "", "sha256:", "sha256:" + std::string(64, 'Z'), "md5:0123"}) {
    SCOPED_TRACE(damaged);
    manifest_.entries["x.md"].content_hash = damaged;
    manifest_.entries["x.md"].ingested_hash.clear();
    auto p = Run();
    ASSERT_TRUE(p.has_value());
    ASSERT_EQ(Kinds(*p), std::vector<std::string>{"added:x.md"});
    EXPECT_EQ(p->events[0].source_hash, hash::ContentHash("aaaa"));
    EXPECT_EQ(manifest_.entries["x.md"].content_hash, hash::ContentHash("aaaa"));
  }
}

// A folder where nothing changed still owes the events its entries owe: documents never
// sent, or sent with other content. A rescan gives them and leaves every entry as it was,
// and gives the same ones when another file appears beside them.
TEST_F(ScanTest, UntouchedFolderGivesWhatItsEntriesOwe) {
  for (const char* rel : {"a.md", "b.md", "c.md", "report.docx", "Report.PDF"}) {
    WriteFile(dir_ / rel, std::string("content of ") + rel);
    SetMtime(rel, 4000);
  }
  ASSERT_TRUE(Run());
  IngestAll();
  manifest_.entries["b.md"].ingested_hash = hash::ContentHash("an older b");
  manifest_.entries["c.md"].ingested_hash.clear();
  manifest_.MarkFailed("c.md", 4100, "failed once");
  manifest_.entries["report.docx"].ingested_hash.clear();
  manifest_.entries["Report.PDF"].ingested_hash.clear();  // the other format's loser
  const auto before = manifest_.entries;

  auto p = Run();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(Kinds(*p), (std::vector<std::string>{"added:c.md", "added:report.docx", "modified:b.md"}));
  EXPECT_EQ(manifest_.entries, before);
  ASSERT_EQ(p->DuplicateFormats.size(), 1u);
  EXPECT_EQ(p->DuplicateFormats[0].path, "Report.PDF");
  const Event& added = p->events[0];
  EXPECT_EQ(added.source_hash, before.at("c.md").content_hash);
  EXPECT_EQ(added.size, before.at("c.md").size);
  EXPECT_EQ(added.r2_key, "raw/" + before.at("c.md").content_hash.substr(7));

  WriteFile(dir_ / "z.md", "new");
  auto q = Run();
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(Kinds(*q), (std::vector<std::string>{"added:c.md", "added:report.docx", "added:z.md", "modified:b.md"}));
  for (const auto& [rel, e] : before) EXPECT_EQ(manifest_.entries.at(rel), e) << rel;
  ASSERT_EQ(q->DuplicateFormats.size(), 1u);
}

// The walk visits "a/" before "a b.md", "a-c.md" and "a.md"; the manifest sorts "a/b.md"
// after them. Every path must still meet its own entry.
TEST_F(ScanTest, WalkOrderUnlikeManifestOrder) {
  const std::vector<std::string> files = {"a/b.md", "a b.md", "a-c.md", "a.md", "a/z/y.md", "a0.md"};
  for (size_t i = 0; i < files.size(); ++i) {
    WriteFile(dir_ / files[i], "content " + std::to_string(i));
    SetMtime(files[i], 3000);
  }
  ASSERT_TRUE(Run());
  IngestAll();
  const auto before = manifest_.entries;
  for (size_t i = 0; i < files.size(); ++i) {
    WriteFile(dir_ / files[i], "CONTENT " + std::to_string(i));  // same size and time
    SetMtime(files[i], 3000);
  }
  auto same = Run();
  ASSERT_TRUE(same.has_value());
  EXPECT_TRUE(same->events.empty());
  EXPECT_EQ(manifest_.entries, before) << "each path kept its own stored hash";

  unlink((dir_ / "a/b.md").c_str());
  WriteFile(dir_ / "a/c.md", "content 0");  // what the manifest holds for a/b.md
  WriteFile(dir_ / "a.md", "changed");
  unlink((dir_ / "a0.md").c_str());
  auto p = Run();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(Kinds(*p), (std::vector<std::string>{"renamed:a/c.md<a/b.md", "modified:a.md", "removed:a0.md"}));
  EXPECT_EQ(manifest_.entries.at("a/c.md").ingested_hash, before.at("a/b.md").ingested_hash);
  EXPECT_EQ(manifest_.entries.at("a b.md"), before.at("a b.md"));
  EXPECT_EQ(manifest_.entries.size(), 5u);
}

TEST_F(ScanTest, OnlyRegularFilesWithValidNamesAreTracked) {
  TempDir outside;
  WriteFile(outside / "secret.md", "never send me");
  WriteFile(dir_ / "ok.md", "fine");
  ASSERT_EQ(symlink((outside / "secret.md").c_str(), (dir_ / "link.md").c_str()), 0);
  ASSERT_EQ(symlink(outside.path().c_str(), (dir_ / "linkdir").c_str()), 0);
  ASSERT_EQ(mkfifo((dir_ / "pipe.md").c_str(), 0644), 0);
  WriteFile(dir_ / "bad\xff.md", "x");
  WriteFile(dir_ / "dir\xfe/inner.md", "x");
  auto p = Run();  // must not hang on the FIFO
  ASSERT_TRUE(p.has_value()) << p.error().text();
  EXPECT_EQ(Kinds(*p), std::vector<std::string>{"added:ok.md"});
  EXPECT_EQ(manifest_.entries.size(), 1u);
  // Names we cannot spell are passed over, and they are no change of the folder: the
  // payload (which a trigger receiver gets) does not mention them.
  EXPECT_TRUE(p->warnings.empty());
  EXPECT_EQ(p->InvalidNames, (std::vector<std::string>{"bad\xff.md", "dir\xfe"}));
  EXPECT_EQ(json::Compact(ToJson(*p)).find("warnings"), std::string::npos);
}

// Each such name is told on standard error once per path for as long as the notices live.
TEST(InvalidNameNotices, TellEachPathOnce) {
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* err = open_memstream(&buf, &len);
  ASSERT_NE(err, nullptr);
  {
    InvalidNameNotices notices(err);
    TriggerPayload a;
    a.root = "/w/a";
    a.InvalidNames = {"bad\xff.md", "sub/x\xfe"};
    TriggerPayload b = a;
    b.root = "/w/b";
    b.InvalidNames = {"bad\xff.md"};
    notices.Report(a);
    notices.Report(a);  // the next pass
    notices.Report(b);  // the same name in another folder is another file
    TriggerPayload none;
    notices.Report(none);
  }
  std::fclose(err);
  const std::string text(buf, len);
  std::free(buf);
  EXPECT_EQ(text,
            "檔名不是有效的 UTF-8，已略過：\"/w/a/bad\\xff.md\"\n"
            "檔名不是有效的 UTF-8，已略過：\"/w/a/sub/x\\xfe\"\n"
            "檔名不是有效的 UTF-8，已略過：\"/w/b/bad\\xff.md\"\n");
}

TEST_F(ScanTest, WalkErrorsEndTheScanAndLeaveTheManifest) {
  WriteFile(dir_ / "x.md", "x");
  ASSERT_TRUE(Run());
  const auto before = manifest_.entries;
  auto p = Scan(dir_ / "missing", manifest_, {});
  EXPECT_FALSE(p.has_value());
  EXPECT_EQ(manifest_.entries, before);
}

TEST_F(ScanTest, SkipAbsAndSkipDirNamesAndExcludedDirCap) {
  WriteFile(dir_ / "manifest.md", "m");
  WriteFile(dir_ / "keep/x.md", "x");
  WriteFile(dir_ / "skipme/y.md", "y");
  ScanOptions opts;
  opts.SkipAbs = {dir_ / "manifest.md"};
  opts.SkipDirNames = {"skipme"};
  auto p = Run(opts);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(Kinds(*p), std::vector<std::string>{"added:keep/x.md"});

  // A software project with many dependency folders: at most 20 listed, all counted.
  TempDir proj;
  WriteFile(proj / "package.json", "{}");
  for (int i = 0; i < 25; ++i) {
    WriteFile(proj / ("pkg" + std::to_string(100 + i) + "/node_modules/a.js"), "");
    WriteFile(proj / ("pkg" + std::to_string(100 + i) + "/index.js"), "");
  }
  for (int i = 0; i < 30; ++i) WriteFile(proj / ("src/f" + std::to_string(i) + ".js"), "");
  Manifest m = WithId("p");
  auto pp = Scan(proj.path(), m, {});
  ASSERT_TRUE(pp.has_value()) << pp.error().text();
  EXPECT_GT(pp->ExcludedDirCount, 20);
  EXPECT_EQ(pp->ExcludedDirs.size(), 20u);
  EXPECT_TRUE(std::is_sorted(pp->ExcludedDirs.begin(), pp->ExcludedDirs.end(),
                             [](const ExcludedDir& a, const ExcludedDir& b) { return a.path < b.path; }));
}

}  // namespace
}  // namespace dovrel::collector

namespace dovrel::collector {
namespace {

// The tree changes between the listing and the read (an editor's lock file appears and is
// gone a moment later, a document is moved away, a folder is renamed). What vanished is not
// there this time: no event, no failure, and whatever the manifest knew of it stays exactly
// as it was; the next scan decides on what is there then.
TEST_F(ScanTest, VanishingBetweenListingAndReading) {
  struct Case {
    std::string name;
    std::string at;  // the path whose read triggers the change
    std::function<void(const std::string& root)> change;
    std::vector<std::string> kept;  // known entries held as they were
    std::vector<std::string> next;  // events of the following scan
  };
  const std::vector<Case> cases = {
      {"new lock file deleted", "~$report.docx",
       [](const std::string& r) { ::unlink((r + "/~$report.docx").c_str()); }, {}, {}},
      {"known file deleted", "known.md", [](const std::string& r) { ::unlink((r + "/known.md").c_str()); },
       {"known.md"}, {"removed:known.md"}},
      {"known file swapped for a link", "known.md",
       [](const std::string& r) {
         ::unlink((r + "/known.md").c_str());
         ASSERT_EQ(::symlink("/etc/hostname", (r + "/known.md").c_str()), 0);
       },
       {"known.md"}, {"removed:known.md"}},
      // What the listing showed is read from the folder as it was listed, never through the
      // link now standing in its place (that would hash a file outside the watched folder).
      {"folder swapped for a link after it was listed", "sub/one.md",
       [](const std::string& r) {
         ASSERT_EQ(::rename((r + "/sub").c_str(), (r + "/sub-away").c_str()), 0);
         ASSERT_EQ(::mkdir((r + "-outside").c_str(), 0755), 0);
         WriteFile(r + "-outside/one.md", "outside one");
         WriteFile(r + "-outside/two.md", "outside two");
         ASSERT_EQ(::symlink((r + "-outside").c_str(), (r + "/sub").c_str()), 0);
       },
       {"sub/one.md", "sub/two.md"},
       {"renamed:sub-away/one.md<sub/one.md", "renamed:sub-away/two.md<sub/two.md"}},
      {"folder renamed before it was listed", "sub",
       [](const std::string& r) { ASSERT_EQ(::rename((r + "/sub").c_str(), (r + "/zz").c_str()), 0); },
       {"sub/one.md", "sub/two.md"}, {"renamed:zz/one.md<sub/one.md", "renamed:zz/two.md<sub/two.md"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir / "known.md", "known");
    WriteFile(dir / "sub/one.md", "one");
    WriteFile(dir / "sub/two.md", "two");
    WriteFile(dir / "stay.md", "stay");
    Manifest m = WithId("fid");
    ASSERT_TRUE(Scan(dir.path(), m, {}));
    for (auto& [rel, e] : m.entries) m.MarkIngested(rel, e.content_hash, 1);
    m.MarkFailed("known.md", 5, "earlier failure");
    const Manifest before = m;
    if (c.at == "~$report.docx") WriteFile(dir / c.at, "lock");
    WriteFile(dir / "fresh.md", "fresh");

    ScanOptions opts;
    opts.BeforeRead = [&](const std::string& rel) {
      if (rel == c.at) c.change(dir.path());
    };
    auto p = Scan(dir.path(), m, std::move(opts));
    ASSERT_TRUE(p.has_value()) << p.error().text();
    EXPECT_EQ(Kinds(*p), std::vector<std::string>{"added:fresh.md"}) << "the rest of the folder goes on";
    EXPECT_FALSE(m.entries.contains("~$report.docx"));
    for (const auto& rel : c.kept) {
      ASSERT_TRUE(m.entries.contains(rel)) << rel;
      const ManifestEntry& was = before.entries.at(rel);
      const ManifestEntry& now = m.entries.at(rel);
      EXPECT_EQ(now.content_hash, was.content_hash) << rel;
      EXPECT_EQ(now.ingested_hash, was.ingested_hash) << rel;
      EXPECT_EQ(now.fail_count, was.fail_count) << rel;
      EXPECT_EQ(now.last_error, was.last_error) << rel;
    }

    m.MarkIngested("fresh.md", m.entries["fresh.md"].content_hash, 2);
    auto again = Scan(dir.path(), m, {});
    ASSERT_TRUE(again.has_value()) << again.error().text();
    EXPECT_EQ(Kinds(*again), c.next);
    std::filesystem::remove_all(dir.path() + "-outside");
  }
}

// The owner file Word, PowerPoint and Excel keep beside an open document is no document: it
// is never tracked nor counted. An entry an earlier version made for one, never ingested,
// leaves quietly: a removal of it would hold the mass-delete guard in a small folder.
TEST_F(ScanTest, OfficeOwnerFilesAreNoDocuments) {
  WriteFile(dir_ / "report.docx", "a document");
  WriteFile(dir_ / "~$report.docx", std::string(162, 'o'));
  WriteFile(dir_ / "sub/~$deck.pptx", "owner");
  WriteFile(dir_ / "sub/~$old.doc", "owner");
  auto p = Run();
  ASSERT_TRUE(p.has_value()) << p.error().text();
  EXPECT_EQ(Kinds(*p), std::vector<std::string>{"added:report.docx"});
  EXPECT_TRUE(p->Skipped.empty());
  EXPECT_EQ(p->SkippedOther, 0);

  IngestAll();
  ManifestEntry owner;
  owner.content_hash = hash::ContentHash("owner");
  owner.size = 5;
  manifest_.entries["~$book.xlsx"] = owner;
  auto again = Run();
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(Kinds(*again), std::vector<std::string>{});
  EXPECT_TRUE(again->warnings.empty()) << "1 of 2 entries gone is no mass deletion here";
  EXPECT_EQ(manifest_.entries.size(), 1u);
  EXPECT_TRUE(manifest_.entries.contains("report.docx"));
}

// A file or folder that cannot be read fails alone: it is reported, every entry at or below
// it stays exactly as it was (nothing is taken down for it), and the rest of the folder is
// scanned. Once it can be read again the next scan sees what changed there.
TEST_F(ScanTest, UnreadableFileOrFolderFailsAlone) {
  struct Case {
    std::string name;
    std::string at;  // the file or folder whose read fails
    bool dir;
    std::vector<std::string> next;  // events once it reads again
  };
  const std::vector<Case> cases = {
      {"edited file", "edited.md", false, {"modified:edited.md"}},
      {"subfolder", "locked", true, {"added:locked/new.md", "modified:locked/one.md", "removed:locked/two.md"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir / "edited.md", "edited");
    WriteFile(dir / "locked/one.md", "one");
    WriteFile(dir / "locked/two.md", "two");
    Manifest m = WithId("fid");
    ASSERT_TRUE(Scan(dir.path(), m, {}));
    for (auto& [rel, e] : m.entries) m.MarkIngested(rel, e.content_hash, 1);
    m.MarkFailed("locked/one.md", 5, "earlier failure");
    const Manifest before = m;
    WriteFile(dir / "edited.md", "edited again");
    WriteFile(dir / "locked/one.md", "one again");
    WriteFile(dir / "locked/new.md", "new");
    ::unlink((dir / "locked/two.md").c_str());
    WriteFile(dir / "fresh.md", "fresh");

    ScanOptions opts;
    opts.ReadFault = [&](const std::string& rel) -> Status {
      if (rel == c.at) return Fail("open " + rel + ": Permission denied");
      return {};
    };
    auto p = Scan(dir.path(), m, std::move(opts));
    ASSERT_TRUE(p.has_value()) << p.error().text();
    const std::vector<std::string> rest =
        c.dir ? std::vector<std::string>{"added:fresh.md", "modified:edited.md"}
              : std::vector<std::string>{"added:fresh.md", "added:locked/new.md", "modified:locked/one.md",
                                         "removed:locked/two.md"};
    EXPECT_EQ(Kinds(*p), rest);
    ASSERT_EQ(p->Unreadable.size(), 1u);
    EXPECT_EQ(p->Unreadable[0].path, c.at);
    EXPECT_EQ(p->Unreadable[0].dir, c.dir);
    EXPECT_EQ(p->Unreadable[0].error, "open " + c.at + ": Permission denied");
    for (const auto& [rel, was] : before.entries) {
      if (rel != c.at && !rel.starts_with(c.at + "/")) continue;
      ASSERT_TRUE(m.entries.contains(rel)) << rel;
      EXPECT_EQ(m.entries.at(rel), was) << rel;
    }

    m.MarkIngested("fresh.md", m.entries["fresh.md"].content_hash, 2);
    for (const auto& e : p->events) {
      if (e.type == "added" || e.type == "modified") m.MarkIngested(e.path, e.source_hash, 2);
    }
    for (const auto& e : p->events) {
      if (e.type == "removed") m.entries.erase(e.path);
    }
    auto again = Scan(dir.path(), m, {});
    ASSERT_TRUE(again.has_value()) << again.error().text();
    EXPECT_EQ(Kinds(*again), c.next);
    EXPECT_TRUE(again->Unreadable.empty());
  }
}

// What a scan of dir makes of the manifest before, one line each: its events, what it could
// not read, and whether each entry is still as it was.
std::string ScanReport(const std::string& dir, const Manifest& before) {
  Manifest m = before;
  auto p = Scan(dir, m, {}, [] { return timeutil::FromUnix(1700000000); });
  if (!p) return "scan failed: " + p.error().text() + "\n";
  std::string out;
  for (const auto& e : p->events) out += e.type + ":" + e.path + "\n";
  for (const auto& u : p->Unreadable) out += std::string(u.dir ? "unreadable folder " : "unreadable file ") + u.path + "\n";
  for (const auto& [rel, was] : before.entries) {
    auto it = m.entries.find(rel);
    out += rel + (it == m.entries.end() ? " gone" : it->second == was ? " kept" : " changed") + "\n";
  }
  return out;
}

// The same with the file system's own refusal. As root (as CI runs) the scan is another
// user's, whose folder the fixture then is.
TEST_F(ScanTest, UnreadableByPermissionsFailsAlone) {
  WriteFile(dir_ / "a.md", "a");
  WriteFile(dir_ / "locked/one.md", "one");
  ASSERT_TRUE(Run());
  IngestAll();
  WriteFile(dir_ / "a.md", "a changed");
  WriteFile(dir_ / "fresh.md", "fresh");
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_TRUE(testing::GiveToOtherUser(dir_.path()));
  }
  ASSERT_EQ(::chmod((dir_ / "a.md").c_str(), 0), 0);
  ASSERT_EQ(::chmod((dir_ / "locked").c_str(), 0), 0);
  const std::string seen = root ? testing::AsOtherUser([&] { return ScanReport(dir_.path(), manifest_); })
                                : ScanReport(dir_.path(), manifest_);
  ::chmod((dir_ / "locked").c_str(), 0755);
  ::chmod((dir_ / "a.md").c_str(), 0644);
  EXPECT_EQ(seen,
            "added:fresh.md\n"
            "unreadable file a.md\n"
            "unreadable folder locked\n"
            "a.md kept\n"
            "locked/one.md kept\n");
}

// Each unreadable file and folder is told on standard error with the read's error.
TEST(ReportUnreadable, TellsEachWithItsError) {
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* err = open_memstream(&buf, &len);
  ASSERT_NE(err, nullptr);
  TriggerPayload p;
  p.root = "/w";
  p.Unreadable = {{"a.md", false, "open /w/a.md: Permission denied"}, {"sub", true, "open /w/sub: Permission denied"}};
  ReportUnreadable(p, err);
  std::fclose(err);
  const std::string text(buf, len);
  std::free(buf);
  EXPECT_EQ(text,
            "讀不了這個檔案，這輪先略過（帳本裡它的紀錄不動）：open /w/a.md: Permission denied\n"
            "讀不了這個資料夾，這輪先略過（帳本裡它底下的紀錄不動）：open /w/sub: Permission denied\n");
}

// A folder given as an absolute path to skip (another watched folder inside this one) is
// not entered at all.
TEST_F(ScanTest, SkippedAbsoluteFolderIsNotEntered) {
  WriteFile(dir_ / "inner/i.md", "inner");
  WriteFile(dir_ / "innermost.md", "outer");
  ScanOptions opts;
  opts.SkipAbs = {dir_ / "inner"};
  auto p = Run(std::move(opts));
  ASSERT_TRUE(p.has_value()) << p.error().text();
  EXPECT_EQ(Kinds(*p), std::vector<std::string>{"added:innermost.md"});
  EXPECT_EQ(p->SkippedOther, 0);
}

}  // namespace
}  // namespace dovrel::collector
