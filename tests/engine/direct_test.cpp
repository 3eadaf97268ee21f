#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <thread>

#include "base/fs.h"
#include "base/hash.h"
#include "collector/cards/cleanup.h"
#include "collector/cards/tidy.h"
#include "direct_fixture.h"
#include "office_cards.h"

namespace dovrel::collector::direct_test {
namespace {

using Strings = std::vector<std::string>;

TEST_F(DirectFixture, FirstPassIngestsEveryDocumentAndPostsItsCard) {
  Write("a.md", kSource, 2000);
  Write("b.txt", kSource + "多一行。\n", 1000);
  FolderOutcome out = Pass();
  EXPECT_FALSE(out.failed);
  EXPECT_EQ(Summary(out.results), (Strings{"added:a.md:ingested", "added:b.txt:ingested"}));
  auto posts = DocCardPosts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0]["page_name"], "a");
  EXPECT_EQ(posts[0]["path"], "a.md");
  EXPECT_EQ(posts[0]["card_content"], kGoodCard);
  EXPECT_EQ(posts[0]["machine"], "u@box");
  EXPECT_FALSE(posts[0].contains("quality"));
  Manifest m = Stored();
  EXPECT_EQ(m.entries["a.md"].ingested_hash, hash::ContentHash(kSource));
  EXPECT_EQ(m.entries["a.md"].extracted_by, "gemma");
  EXPECT_EQ(out.progress.done, 2);
  EXPECT_TRUE(fs::Exists(folder_ / ".dovrel-rag/.gitignore"));

  // Nothing changed: nothing is sent again.
  worker_.ClearRequests();
  FolderOutcome again = Pass();
  EXPECT_TRUE(Summary(again.results).empty());
  EXPECT_TRUE(DocCardPosts().empty());
}

TEST_F(DirectFixture, ADocumentThatRunsOutOfMemoryFailsAlone) {
  // An allocation that fails while one document is handled ends that document, not the pass.
  Write("a.md", kSource, 2000);
  Write("b.md", kSource + "多一行。\n", 1000);
  extract_ = [](const std::string& root, const std::string& rel) -> Result<std::vector<std::string>> {
    if (rel == "a.md") throw std::bad_alloc();
    return WriteCards(root, rel, {kGoodCard});
  };
  FolderOutcome out = Pass();
  EXPECT_TRUE(out.failed);
  EXPECT_EQ(Summary(out.results), (Strings{"added:a.md:failed", "added:b.md:ingested"}));
  Manifest m = Stored();
  EXPECT_EQ(m.entries["a.md"].last_error, "處理這份檔案時記憶體不足，已跳過");
  EXPECT_EQ(m.entries["a.md"].fail_count, 1);
  EXPECT_EQ(m.entries["b.md"].ingested_hash, hash::ContentHash(kSource + "多一行。\n"));
}

// An unreadable file or folder does not stop the folder's pass: it fails alone with its
// reason, its entries stay exactly as they were (nothing of it is taken down), and a new
// document is ingested. It is a failure, not a skip: the pass's exit status says so, and the
// status file counts it where the page shows what cannot be synced.
TEST_F(DirectFixture, UnreadableFileOrFolderFailsAloneInThePass) {
  AccountConfig acct;
  acct.cypher_url = worker_.BaseURL();
  acct.namespace_ = kNamespace;
  acct.watch_folders = {folder_.path()};
  cfg_.accounts = {acct};
  Write("a.md", kSource + "a");
  Write("locked/b.md", kSource + "b");
  ASSERT_EQ(RunDirectOnce(cfg_, false, env_).exitStatus, 0);
  const Manifest before = Stored();
  Write("a.md", kSource + "a, edited");
  Write("c.md", kSource + "c");
  env_.readFault = [](const std::string& rel) -> Status {
    if (rel == "a.md" || rel == "locked") return Fail("open " + rel + ": Permission denied");
    return {};
  };
  worker_.ClearRequests();

  RunOutcome run = RunDirectOnce(cfg_, false, env_);
  EXPECT_EQ(run.exitStatus, 1) << "a read failed";
  ASSERT_EQ(Summary(run.results), (Strings{":a.md:failed", ":locked:failed", "added:c.md:ingested"}));
  EXPECT_EQ(run.results[0].error, "讀不了這個檔案，這輪先略過（帳本裡它的紀錄不動）：open a.md: Permission denied");
  EXPECT_EQ(run.results[1].error, "讀不了這個資料夾，這輪先略過（帳本裡它底下的紀錄不動）：open locked: Permission denied");
  EXPECT_TRUE(Posts("rag_takedown_direct").empty());
  const Manifest after = Stored();
  EXPECT_EQ(after.entries.at("a.md"), before.entries.at("a.md"));
  EXPECT_EQ(after.entries.at("locked/b.md"), before.entries.at("locked/b.md"));
  EXPECT_EQ(after.entries.at("c.md").ingested_hash, hash::ContentHash(kSource + "c"));

  SyncStatus s = LoadSyncStatus(StatusFilePath(cfg_.manifest)).status;
  EXPECT_EQ(s.extract_failed, 2);
  EXPECT_EQ(s.last_activity_failed, 2);
  // Filed under their folder, so the app can leave them out once the folder is removed.
  EXPECT_EQ(s.last_activity_failed_by_folder, (std::map<std::string, int64_t>{{folder_.path(), 2}}));
  ASSERT_EQ(s.failures.size(), 2u);
  EXPECT_EQ(s.failures[0].path, "a.md");
  EXPECT_EQ(s.failure_breakdown.total, 2);
  EXPECT_EQ(s.failure_breakdown.groups, (std::vector<FailureGroup>{{"其他", 2}}));
  // a.md counts as unreadable instead of as sent, the folder once; locked/b.md and c.md are sent.
  EXPECT_EQ(s.progress.total, 4);
  EXPECT_EQ(s.progress.done, 2);
  EXPECT_EQ(s.progress.pending, 0);
  EXPECT_EQ(s.progress.unreadable, 2);

  env_.readFault = nullptr;
  run = RunDirectOnce(cfg_, false, env_);
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(Summary(run.results), Strings{"modified:a.md:ingested"}) << "read again once it can be";
  s = LoadSyncStatus(StatusFilePath(cfg_.manifest)).status;
  EXPECT_EQ(s.failure_breakdown.total, 0);
  EXPECT_EQ(s.progress.unreadable, 0);
}

TEST_F(DirectFixture, RetryGateAndCooldownTexts) {
  Write("a.md", kSource);
  ASSERT_TRUE(Pass(true).payload.has_value());
  Manifest m = Stored();  // a dry run saved nothing
  EXPECT_TRUE(m.entries.empty());

  extract_ = [](const std::string&, const std::string&) -> Result<std::vector<std::string>> {
    return Fail("模型回應壞了");
  };
  FolderOutcome first = Pass();
  ASSERT_EQ(Summary(first.results), Strings{"added:a.md:failed"});
  EXPECT_EQ(first.results.back().error, "本地萃取失敗：模型回應壞了");
  EXPECT_TRUE(first.failed);

  Manifest stored = Stored();
  stored.entries["a.md"].fail_count = 3;
  stored.entries["a.md"].next_retry = now_ + 299;
  ASSERT_TRUE(stored.Save(cfg_.manifestPathFor(folder_.path())));
  FolderOutcome held = Pass();
  ASSERT_EQ(Summary(held.results), Strings{"added:a.md:skipped"});
  EXPECT_EQ(held.results.back().error, "上次失敗（第 3 次），4m59s 後重試｜原因：本地萃取失敗：模型回應壞了");
  EXPECT_FALSE(held.failed);

  stored.entries["a.md"].fail_count = 8;
  ASSERT_TRUE(stored.Save(cfg_.manifestPathFor(folder_.path())));
  FolderOutcome paused = Pass();
  EXPECT_EQ(paused.results.back().error,
            "連續失敗 8 次，已暫停自動重試（改檔或按「立刻同步」會再試）｜原因：本地萃取失敗：模型回應壞了");
  EXPECT_EQ(paused.stuck, Strings{"本地萃取失敗：模型回應壞了"});

  // A forced pass opens the gate.
  extract_ = [](const std::string& root, const std::string& rel) { return WriteCards(root, rel, {kGoodCard}); };
  cfg_.ForceSync = true;
  EXPECT_EQ(Summary(Pass().results), Strings{"added:a.md:ingested"});
  EXPECT_EQ(Stored().entries["a.md"].fail_count, 0);

  // The account's cool-down holds every document back, dry run included.
  cfg_.ForceSync = false;
  Write("b.md", kSource + "另一份。\n");
  quota_.cooldownEnd = ZonedTime{now_ + 3600, 8 * 3600};
  FolderOutcome cool = Pass(true);
  ASSERT_EQ(Summary(cool.results), Strings{"added:b.md:skipped"});
  EXPECT_EQ(cool.results.back().error, quota_.noticeNow(now_).Combined());
}

TEST_F(DirectFixture, QualityGateAndCardPosts) {
  struct Case {
    std::string name;
    std::vector<std::string> cards;
    bool strict;
    std::string status;
    std::string errorStart;
    size_t posts;
  };
  const Case cases[] = {
      {"no concepts", {}, false, "ingested", "", 0},
      {"soft finding posts as low", {SoftCard()}, false, "ingested", "", 1},
      {"soft finding blocks when strict", {SoftCard()}, true, "rejected", "品質未過（不送）：H3: ", 0},
      {"hard finding blocks", {kBlockedCard}, false, "rejected", "品質未過（不送）：H1: ", 0},
      {"concept blocks after the document card", {kGoodCard, kBlockedCard}, false, "rejected",
       "品質未過（不送）：H1: ", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    testing::WriteFile(dir / "d.md", kSource);
    worker_.ClearRequests();
    cfg_.lint_strict = c.strict;
    Manifest m;
    m.entries["d.md"] = EntryWithHash(hash::ContentHash(kSource));
    std::vector<DirectResult> results;
    bool failed = false;
    Extractor ex = [&](DirectConfig&, const std::string& root, const std::string& rel, std::vector<std::string>*) {
      return WriteCards(root, rel, c.cards);
    };
    FolderPass pass{cfg_, dir.path(), m, false, quota_, now_, results, failed, [] {}, env_.pacer, ex};
    Event ev;
    ev.type = "added";
    ev.path = "d.md";
    ev.source_hash = hash::ContentHash(kSource);
    ingestChangedDocument(pass, ev);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].status, c.status);
    EXPECT_TRUE(results[0].error.starts_with(c.errorStart)) << results[0].error;
    EXPECT_EQ(DocCardPosts().size(), c.posts);
    if (c.posts == 1) {
      EXPECT_EQ(results[0].http_status, 200);
    }
    if (c.status == "ingested") {
      EXPECT_EQ(m.entries["d.md"].ingested_hash, ev.source_hash);
      if (c.posts == 1) {
        EXPECT_EQ(DocCardPosts()[0]["quality"], "low");
        EXPECT_TRUE(DocCardPosts()[0]["quality_warnings"][0].get<std::string>().starts_with("H3: "));
      }
    } else {
      EXPECT_EQ(m.entries["d.md"].fail_count, 1);
      EXPECT_EQ(m.entries["d.md"].last_error, results[0].error);
      EXPECT_TRUE(failed);
    }
  }
}

TEST_F(DirectFixture, RawTextBranchWithoutExtractor) {
  cfg_.extractor = "";
  Write("note.txt", "純文字內容");
  Write("report.docx", "not really a docx");
  FolderOutcome out = Pass();
  EXPECT_EQ(Summary(out.results), (Strings{"added:note.txt:ingested", "added:report.docx:failed"}));
  EXPECT_EQ(out.results.back().error, "萃取器未設定，已跳過（不直送原文）");
  auto raw = Posts("rag_ingest_direct");
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_EQ(raw[0].json()["content"], "純文字內容");
  EXPECT_EQ(raw[0].json()["page_name"], "note");
  Manifest m = Stored();
  EXPECT_EQ(m.entries["report.docx"].fail_count, 0) << "never marked failed";
  EXPECT_EQ(m.entries["note.txt"].extracted_by, "");
  // Tried again in every pass.
  EXPECT_EQ(Summary(Pass().results), Strings{"added:report.docx:failed"});
}

// A text past the converted-text cap is no more fit to send raw than to convert: it fails
// alone, is read no further than the cap, and the rest of the folder goes on.
TEST_F(DirectFixture, RawTextPastTheCapFailsAlone) {
  cfg_.extractor = "";
  Write("note.txt", "純文字內容", 2000);
  Write("huge.md", std::string((64u << 20) + 1, 'a'), 3000);
  FolderOutcome out = Pass();
  EXPECT_EQ(Summary(out.results), (Strings{"added:huge.md:failed", "added:note.txt:ingested"}));
  for (const auto& r : out.results) {
    if (r.path == "huge.md") {
      EXPECT_NE(r.error.find("64 MiB"), std::string::npos) << r.error;
    }
  }
  auto raw = Posts("rag_ingest_direct");
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_EQ(raw[0].json()["path"], "note.txt");
  EXPECT_EQ(Stored().entries["huge.md"].fail_count, 1) << "retried after the usual wait, not every pass";
}

// A document moved away after the scan and before its turn (the generated cards of the pass
// go first) failed nothing: it is left to the next pass, which files it under its new name
// at once instead of carrying a retry wait over to it.
TEST_F(DirectFixture, DocumentMovedBeforeItsTurnIsNoFailure) {
  Write("a.md", kSource + "a", 2000);
  Write("b.md", kSource + "b", 1000);
  int pauses = 0;
  env_.pacer.sleep = [&](std::chrono::milliseconds) {
    if (++pauses == 1) {
      ASSERT_TRUE(fs::MkdirAll(folder_ / "sub"));
      ASSERT_EQ(rename((folder_ / "b.md").c_str(), (folder_ / "sub/b.md").c_str()), 0);
    }
  };
  FolderOutcome first = Pass();
  EXPECT_FALSE(first.failed);
  EXPECT_EQ(Summary(first.results), (Strings{"added:a.md:ingested", "added:b.md:skipped"}));
  EXPECT_EQ(Stored().entries["b.md"].fail_count, 0);

  FolderOutcome second = Pass();
  EXPECT_FALSE(second.failed);
  EXPECT_EQ(Stored().entries["sub/b.md"].ingested_hash, hash::ContentHash(kSource + "b"));
}

TEST_F(DirectFixture, QuotaErrorCoolsDownTheRestOfThePass) {
  for (int i = 0; i < 3; ++i) Write("d" + std::to_string(i) + ".md", kSource + std::to_string(i), 1000 - i);
  int calls = 0;
  extract_ = [&](const std::string&, const std::string&) -> Result<std::vector<std::string>> {
    ++calls;
    return Fail("HTTP 429：you have used up your daily free allocation of 10,000 neurons");
  };
  FolderOutcome out = Pass();
  EXPECT_EQ(calls, 1) << "after the first quota error the model is not asked again";
  EXPECT_EQ(Summary(out.results), (Strings{"added:d0.md:failed", "added:d1.md:skipped", "added:d2.md:skipped"}));
  EXPECT_EQ(out.results[out.results.size() - 3].error, quota_.noticeNow(now_).Combined());
  EXPECT_TRUE(quota_.inCooldown(now_));
}

TEST_F(DirectFixture, CapOrdersNewestFirstAndDefersTheRest) {
  for (int i = 0; i < 30; ++i) Write("d" + std::to_string(100 + i) + ".md", kSource + std::to_string(i), 5000 + i);
  FolderOutcome out = Pass();
  Strings s = Summary(out.results);
  ASSERT_EQ(s.size(), 26u);
  EXPECT_EQ(s.front(), "added:d129.md:ingested");
  EXPECT_EQ(s[24], "added:d105.md:ingested");
  EXPECT_EQ(out.results.back().type, "info");
  EXPECT_EQ(out.results.back().error, "已排入佇列，下一輪會繼續處理（本輪上限已到，還有 5 筆等待）");
  FolderOutcome next = Pass();
  EXPECT_EQ(Summary(next.results).size(), 5u);
}

// A reorganised tree can queue hundreds of old names at once. Their takedowns are events of
// the pass like any other and count against its cap, after the changes: the new documents
// go first, the queue goes out as far as the cap leaves room, and the rest waits, saved, for
// the next pass. Until then the folder's progress counts the waiting takedowns as pending.
TEST_F(DirectFixture, QueuedTakedownsCountAgainstTheCapAfterTheChanges) {
  struct Case {
    int changed, queued;
    int firstSent;  // takedowns sent in the first pass (the cap is 25)
    int held;       // left for the second pass
  };
  const std::string takedowns = std::string("/webhooks/named/") + kNamespace + "/rag_takedown_direct/trigger";
  int n = 0;
  for (const Case c : {Case{1, 30, 24, 6}, Case{25, 3, 0, 3}, Case{0, 10, 10, 0}}) {
    SCOPED_TRACE(::testing::Message() << c.changed << " changed, " << c.queued << " queued");
    const std::string root = folder_ / ("case" + std::to_string(n++));
    ASSERT_TRUE(fs::MkdirAll(root));
    auto pass = [&] { return runDirectOnceRoot(cfg_, root, false, quota_, timeutil::FromUnix(now_), env_); };
    ASSERT_FALSE(pass().failed);
    const std::string manifestPath = cfg_.manifestPathFor(root);
    auto m = LoadManifest(manifestPath, root);
    ASSERT_TRUE(m.has_value());
    for (int i = 0; i < c.queued; ++i) m->QueueTakedown("old/q" + std::to_string(i) + ".md", "q" + std::to_string(i));
    ASSERT_TRUE(m->Save(manifestPath));
    for (int i = 0; i < c.changed; ++i) {
      testing::WriteFile(path::Join(root, "new" + std::to_string(i) + ".md"), kSource + std::to_string(i));
    }
    worker_.ClearRequests();
    pauses_ = 0;

    FolderOutcome first = pass();
    EXPECT_FALSE(first.failed);
    Strings s = Summary(first.results);
    size_t ingested = 0, removed = 0;
    for (const auto& r : s) {
      if (r.starts_with("added:") && r.ends_with(":ingested")) ++ingested;
      if (r.starts_with("renamed_takedown:") && r.ends_with(":removed")) ++removed;
    }
    EXPECT_EQ(ingested, static_cast<size_t>(c.changed));
    EXPECT_EQ(removed, static_cast<size_t>(c.firstSent));
    if (c.changed > 0) {
      EXPECT_TRUE(s.front().starts_with("added:")) << "the changes go first";
    }
    EXPECT_EQ(worker_.RequestsTo(takedowns, "POST").size(), static_cast<size_t>(c.firstSent));
    if (c.held > 0) {
      EXPECT_EQ(s.back(), "info::skipped");
      EXPECT_EQ(first.results.back().error,
                "已排入佇列，下一輪會繼續處理（本輪上限已到，還有 " + std::to_string(c.held) + " 筆等待）");
    } else {
      EXPECT_NE(s.back(), "info::skipped");
    }
    auto kept = LoadManifest(manifestPath, root);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->pending_takedowns.size(), static_cast<size_t>(c.held)) << "the rest stays queued, saved";
    EXPECT_EQ(first.progress.pending, c.held) << "waiting takedowns are work still to do";
    EXPECT_EQ(first.progress.total, c.changed + c.held);

    FolderOutcome second = pass();
    EXPECT_FALSE(second.failed);
    EXPECT_EQ(worker_.RequestsTo(takedowns, "POST").size(), static_cast<size_t>(c.queued));
    for (const auto& r : second.results) EXPECT_NE(r.type, "info");
    kept = LoadManifest(manifestPath, root);
    ASSERT_TRUE(kept.has_value());
    EXPECT_TRUE(kept->pending_takedowns.empty());
    EXPECT_EQ(second.progress.pending, 0);
    EXPECT_EQ(second.progress.done, c.changed);
  }
}

// Takedowns that keep failing at the head of the queue never starve the rest: each pass
// begins where the last one stopped, so with a cap of 4 every one of 8 queued takedowns is
// tried within two passes, and the ones the worker accepts leave.
TEST_F(DirectFixture, FailingTakedownsGoBehindTheOthers) {
  cfg_.max_events_per_run = 4;
  const std::string takedowns = std::string("/webhooks/named/") + kNamespace + "/rag_takedown_direct/trigger";
  worker_.SetResponder([](const testing::RecordedRequest& r) {
    const bool refused = r.path.ends_with("/rag_takedown_direct/trigger") &&
                         nlohmann::json::parse(r.body).value("path", "").starts_with("A/");
    return refused ? testing::TextReply(500, "busy") : testing::TextReply(200, "{}");
  });
  auto pass = [&] { return runDirectOnceRoot(cfg_, folder_.path(), false, quota_, timeutil::FromUnix(now_), env_); };
  ASSERT_FALSE(pass().failed);
  const std::string manifestPath = cfg_.manifestPathFor(folder_.path());
  auto m = LoadManifest(manifestPath, folder_.path());
  ASSERT_TRUE(m.has_value());
  for (const std::string rel : {"A/a1.md", "A/a2.md", "A/a3.md", "A/a4.md", "A/a5.md", "A/a6.md", "B/b1.md", "B/b2.md"}) {
    m->QueueTakedown(rel, pageNameOf(rel));
  }
  ASSERT_TRUE(m->Save(manifestPath));
  worker_.ClearRequests();

  std::map<std::string, int> tried;
  for (int i = 0; i < 2; ++i) {
    (void)pass();
    now_ += 60;
  }
  for (const auto& r : worker_.RequestsTo(takedowns, "POST")) tried[nlohmann::json::parse(r.body).value("path", "")]++;
  EXPECT_EQ(tried, (std::map<std::string, int>{{"A/a1.md", 1}, {"A/a2.md", 1}, {"A/a3.md", 1}, {"A/a4.md", 1},
                                                {"A/a5.md", 1}, {"A/a6.md", 1}, {"B/b1.md", 1}, {"B/b2.md", 1}}));
  auto kept = LoadManifest(manifestPath, folder_.path());
  ASSERT_TRUE(kept.has_value());
  Strings queued;
  for (const auto& [rel, page] : kept->pending_takedowns) queued.push_back(rel);
  EXPECT_EQ(queued, (Strings{"A/a1.md", "A/a2.md", "A/a3.md", "A/a4.md", "A/a5.md", "A/a6.md"}));

  // The failing ones keep going round, four a pass, and nothing else waits behind them.
  worker_.ClearRequests();
  tried.clear();
  for (int i = 0; i < 3; ++i) (void)pass();
  for (const auto& r : worker_.RequestsTo(takedowns, "POST")) tried[nlohmann::json::parse(r.body).value("path", "")]++;
  EXPECT_EQ(tried, (std::map<std::string, int>{{"A/a1.md", 2}, {"A/a2.md", 2}, {"A/a3.md", 2}, {"A/a4.md", 2},
                                                {"A/a5.md", 2}, {"A/a6.md", 2}}));
}

// A retiring folder's queue goes out under the same cap, over as many passes as it takes; the
// status tells how many wait, and the folder is done (its manifest gone) only once none does.
TEST_F(DirectFixture, RetirementSendsItsQueueOverPassesUnderTheCap) {
  const std::string root = folder_ / "retired";
  const std::string manifestPath = cfg_.manifestPathFor(root);
  auto m = LoadManifest(manifestPath, root);
  ASSERT_TRUE(m.has_value());
  for (int i = 0; i < 30; ++i) {
    ManifestEntry e = EntryWithHash("sha256:" + std::to_string(i));
    e.ingested_hash = e.content_hash;
    m->entries["d" + std::to_string(i) + ".md"] = e;
  }
  ASSERT_TRUE(m->Save(manifestPath));
  AccountConfig acct;
  acct.cypher_url = worker_.BaseURL();
  acct.namespace_ = kNamespace;
  acct.retiring_folders = {root};
  cfg_.accounts = {acct};

  struct Step {
    size_t sentSoFar;
    int64_t remaining;
    bool done;
  };
  for (const Step step : {Step{25, 5, false}, Step{30, 0, true}, Step{30, 0, true}}) {
    RunOutcome run = RunDirectOnce(cfg_, false, env_);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(Posts("rag_takedown_direct").size(), step.sentSoFar);
    SyncStatus s = LoadSyncStatus(StatusFilePath(cfg_.manifest)).status;
    ASSERT_EQ(s.retiring.count(root), 1u);
    EXPECT_EQ(s.retiring.at(root).remaining, step.remaining);
    EXPECT_EQ(s.retiring.at(root).done, step.done);
    EXPECT_EQ(fs::Exists(manifestPath), !step.done) << "the manifest goes once nothing waits";
  }
}

TEST_F(DirectFixture, RemovalTakedownAndItsFailure) {
  Write("keep1.md", kSource + "1");
  Write("keep2.md", kSource + "2");
  Write("gone.md", kSource + "3");
  ASSERT_FALSE(Pass().failed);
  unlink((folder_ / "gone.md").c_str());

  worker_.Enqueue("POST", std::string("/webhooks/named/") + kNamespace + "/rag_takedown_direct/trigger",
                  testing::TextReply(500, "boom " + std::string(kNamespace)));
  FolderOutcome failed = Pass();
  EXPECT_EQ(Summary(failed.results), Strings{"removed:gone.md:failed"});
  EXPECT_EQ(failed.results.back().error, "HTTP 500：boom ***") << "the namespace never shows";
  EXPECT_TRUE(Stored().entries.contains("gone.md")) << "kept until the takedown is accepted";

  FolderOutcome ok = Pass();
  EXPECT_EQ(Summary(ok.results), Strings{"removed:gone.md:removed"});
  EXPECT_FALSE(Stored().entries.contains("gone.md"));
  auto body = Posts("rag_takedown_direct").back().json();
  EXPECT_EQ(body, (nlohmann::json{{"page_name", "gone"}, {"path", "gone.md"}, {"machine", "u@box"},
                                  {"machine_label", "box"}}));
}

// The results of one type, as type:path:status.
Strings OfType(const std::vector<DirectResult>& rs, const std::string& type) {
  Strings out;
  for (const auto& r : rs) {
    if (r.type == type) out.push_back(r.type + ":" + r.path + ":" + r.status);
  }
  return out;
}

TEST_F(DirectFixture, GoneFolderHasItsCardTakenDownOnceAndRetriedAfterAFailure) {
  cfg_.libraries[folder_.path()] = "w";
  const std::string card = ".dovrel-rag/wiki/cards/dovrel-資料夾-w-proj-e73c023a.md";
  const std::string page = "資料夾：" + path::Base(folder_.path()) + "/proj";
  const std::string takedowns = std::string("/webhooks/named/") + kNamespace + "/rag_takedown_direct/trigger";
  // Enough documents stay that the removal is no mass deletion.
  for (const char* keep : {"k1.md", "k2.md", "k3.md", "k4.md", "k5.md"}) Write(keep, kSource + keep);
  Write("proj/a.md", kSource + "a");
  Write("proj/b.md", kSource + "b");
  ASSERT_FALSE(Pass().failed);
  ASSERT_TRUE(Stored().folder_card_hashes.contains("proj"));
  std::filesystem::remove_all(folder_ / "proj");

  // Both documents go; the folder's card is refused once.
  worker_.Enqueue("POST", takedowns, testing::TextReply(200, "{}"));
  worker_.Enqueue("POST", takedowns, testing::TextReply(200, "{}"));
  worker_.Enqueue("POST", takedowns, testing::TextReply(503, "busy"));
  FolderOutcome refused = Pass();
  EXPECT_EQ(Summary(refused.results), (Strings{"removed:proj/a.md:removed", "removed:proj/b.md:removed"}));
  EXPECT_EQ(OfType(refused.results, "folder"), Strings{"folder:" + card + ":failed"});
  EXPECT_EQ(refused.results.back().error, "資料夾已經不在了，它的資料夾索引下架失敗（下輪重試）：HTTP 503：busy");
  EXPECT_TRUE(refused.failed);
  Manifest m = Stored();
  EXPECT_EQ(m.pending_takedowns, (std::map<std::string, std::string>{{card, page}}));
  EXPECT_TRUE(m.folder_card_hashes.contains("proj")) << "kept until the takedown is accepted";

  // Retried in the next pass, though its scan finds nothing new.
  FolderOutcome retried = Pass();
  EXPECT_EQ(OfType(retried.results, "folder"), Strings{"folder:" + card + ":removed"});
  EXPECT_FALSE(retried.failed);
  auto sent = worker_.RequestsTo(takedowns, "POST");
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent.back().json(), (nlohmann::json{{"page_name", page}, {"path", card}, {"library", "w"},
                                                {"machine", "u@box"}, {"machine_label", "box"}}));
  m = Stored();
  EXPECT_TRUE(m.pending_takedowns.empty());
  EXPECT_FALSE(m.folder_card_hashes.contains("proj"));

  // Never sent again, with or without events.
  EXPECT_TRUE(OfType(Pass().results, "folder").empty());
  Write("other.md", kSource + "o");
  EXPECT_TRUE(OfType(Pass().results, "folder").empty());
  EXPECT_EQ(worker_.RequestsTo(takedowns, "POST").size(), 4u);
}

TEST_F(DirectFixture, FolderBackBeforeItsCardsTakedownKeepsItsCard) {
  cfg_.libraries[folder_.path()] = "w";
  const std::string takedowns = std::string("/webhooks/named/") + kNamespace + "/rag_takedown_direct/trigger";
  for (const char* keep : {"k1.md", "k2.md", "k3.md"}) Write(keep, kSource + keep);
  Write("proj/a.md", kSource + "a", 1764900000);
  ASSERT_FALSE(Pass().failed);
  const std::string hash = Stored().folder_card_hashes.at("proj");
  std::filesystem::remove_all(folder_ / "proj");
  worker_.Enqueue("POST", takedowns, testing::TextReply(200, "{}"));
  worker_.Enqueue("POST", takedowns, testing::TextReply(500, "boom"));
  ASSERT_TRUE(Pass().failed);
  ASSERT_EQ(Stored().pending_takedowns.size(), 1u);

  // The same document is back before the retry: its folder's card stays, as posted.
  Write("proj/a.md", kSource + "a", 1764900000);
  Pass();
  EXPECT_EQ(worker_.RequestsTo(takedowns, "POST").size(), 2u);
  Manifest m = Stored();
  EXPECT_TRUE(m.pending_takedowns.empty());
  EXPECT_EQ(m.folder_card_hashes.at("proj"), hash);
}

TEST_F(DirectFixture, OfficeAndPdfCardsAreJudgedByTheDocumentsText) {
  cfg_.lint_strict = true;
  extract_ = [](const std::string& root, const std::string& rel) {
    return WriteCards(root, rel, {rel.starts_with("bad") ? office_cards::UngroundedCard() : office_cards::GroundedCard()});
  };
  Strings want;
  for (const std::string ext : {".docx", ".pdf", ".pptx"}) {
    // One document per base name is ingested: each name is its own.
    const std::string name = ext.substr(1);
    Write("good-" + name + ext, office_cards::Document(ext));
    Write("bad-" + name + ext, office_cards::Document(ext));
    want.push_back("added:bad-" + name + ext + ":rejected");
    want.push_back("added:good-" + name + ext + ":ingested");
  }
  FolderOutcome out = Pass();
  Strings got = Summary(out.results);
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  for (const auto& r : out.results) {
    if (r.status == "rejected") {
      EXPECT_EQ(r.error, std::string("品質未過（不送）：") + office_cards::kUngroundedFinding) << r.path;
    }
  }
  const auto posts = DocCardPosts();
  ASSERT_EQ(posts.size(), 3u);
  for (const auto& body : posts) {
    EXPECT_FALSE(body.contains("quality")) << body.dump();
    EXPECT_FALSE(body.contains("quality_warnings")) << body.dump();
  }
}

// A single card as an earlier release wrote it, before cards carried the mark.
const std::string kOldCard =
    "# 舊卡\n\n## 一句話定義\n以前寫的卡。\n\n## 要點\n- 第一點\n- 第二點\n- 第三點\n\n"
    "## 關鍵實體\n- **甲**（概念）— 說明\n\n## 關聯\n- 甲 >> 屬於 >> 乙\n";

TEST_F(DirectFixture, UsersPageInACardsFolderSurvivesPassTidyAndCleanup) {
  const std::string userPage = "# 我自己寫的卡\n重要筆記\n";
  struct Case {
    const char* name;
    bool vault;
    std::string migrated;  // where the old card of ours goes
  };
  const Case cases[] = {
      {"plain folder", false, "system-dev/wiki/cards/dovrel-old.md"},
      {"notes vault", true, ".dovrel-rag/wiki/cards/dovrel-old.md"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string root = dir.path();
    if (c.vault) {
      ASSERT_TRUE(fs::MkdirAll(root + "/.obsidian"));
    }
    testing::WriteFile(root + "/system-dev/wiki/cards/my-own-card.md", userPage);
    testing::WriteFile(root + "/system-dev/wiki/cards/.hidden-note", "mine too");
    testing::WriteFile(root + "/system-dev/wiki/cards/old.md", kOldCard);
    testing::WriteFile(root + "/doc.md", kSource);
    auto userFilesIntact = [&] {
      EXPECT_EQ(testing::ReadFile(root + "/system-dev/wiki/cards/my-own-card.md"), userPage);
      EXPECT_EQ(testing::ReadFile(root + "/system-dev/wiki/cards/.hidden-note"), "mine too");
      EXPECT_FALSE(fs::Exists(root + "/system-dev/wiki/cards/dovrel-my-own-card.md"));
      EXPECT_FALSE(fs::Exists(root + "/.dovrel-rag/wiki/cards/dovrel-my-own-card.md"));
    };

    FolderOutcome pass = runDirectOnceRoot(cfg_, root, false, quota_, timeutil::FromUnix(now_), env_);
    EXPECT_FALSE(pass.failed);
    userFilesIntact();
    EXPECT_EQ(testing::ReadFile(root + "/" + c.migrated), kOldCard) << "a card of ours still migrates";
    EXPECT_FALSE(fs::Exists(root + "/system-dev/wiki/cards/old.md"));

    auto tidied = Tidy(root, true);
    ASSERT_TRUE(tidied);
    for (const auto& item : tidied->items) EXPECT_EQ(item.action, "report-only") << item.rel;
    EXPECT_EQ(tidied->items.size(), 2u);
    userFilesIntact();

    auto cleaned = ApplyCleanup(root, {});
    ASSERT_TRUE(cleaned);
    userFilesIntact();
    EXPECT_FALSE(fs::Exists(root + "/" + c.migrated)) << "the card of ours is cleaned up";
  }
}

TEST_F(DirectFixture, MovedDocumentIsNeverLostWhenItsNewNameFails) {
  Write("old/doc.md", kSource);
  ASSERT_FALSE(Pass().failed);
  ASSERT_TRUE(fs::MkdirAll(folder_ / "new"));
  ASSERT_EQ(rename((folder_ / "old/doc.md").c_str(), (folder_ / "new/doc.md").c_str()), 0);
  extract_ = [](const std::string&, const std::string&) -> Result<std::vector<std::string>> {
    return Fail("模型暫時不可用");
  };
  FolderOutcome moved = Pass();
  EXPECT_EQ(Summary(moved.results),
            (Strings{"renamed:new/doc.md:failed", "renamed_takedown:old/doc.md:removed"}));
  Manifest m = Stored();
  EXPECT_EQ(m.entries["new/doc.md"].ingested_hash, "") << "the carried marks are dropped";
  EXPECT_TRUE(m.pending_takedowns.empty());

  // The next scan reports the document again; once the model is back it is ingested.
  extract_ = [](const std::string& root, const std::string& rel) { return WriteCards(root, rel, {kGoodCard}); };
  cfg_.ForceSync = true;
  EXPECT_EQ(Summary(Pass().results), Strings{"added:new/doc.md:ingested"});
}

TEST_F(DirectFixture, EarlySavesAlreadyHoldRemovalsAndOldNames) {
  Write("sub/stay.md", kSource + "s");
  Write("sub/gone.md", kSource + "g");
  Write("sub/old.md", kSource + "o");
  ASSERT_FALSE(Pass().failed);
  unlink((folder_ / "sub/gone.md").c_str());
  ASSERT_EQ(rename((folder_ / "sub/old.md").c_str(), (folder_ / "sub/new.md").c_str()), 0);
  Write("sub/extra.txt", kSource + "x");  // the inventory and the folder's card both change

  // Hold the folder-card post, which comes after the inventory card's save, and look at the
  // manifest on disk meanwhile: a pass killed there must not have lost anything.
  const std::string cards = std::string("/webhooks/named/") + kNamespace + "/rag_ingest_card/trigger";
  worker_.ClearRequests();
  worker_.Enqueue("POST", cards, testing::TextReply(200, "{}"));
  testing::Reply gated = testing::TextReply(200, "{}");
  gated.latch = std::make_shared<testing::Latch>();
  worker_.Enqueue("POST", cards, gated);
  std::thread pass([&] { Pass(); });
  const bool arrived = worker_.WaitForRequests(2, std::chrono::seconds(30));
  const auto held = worker_.Requests();
  Manifest midway = Stored();
  gated.latch->Open();
  pass.join();
  ASSERT_TRUE(arrived);
  ASSERT_EQ(held.size(), 2u);
  ASSERT_TRUE(IsMarked(path::Base(held[0].json().value("path", "")))) << "the inventory card";
  ASSERT_TRUE(IsMarked(path::Base(held[1].json().value("path", "")))) << "a folder card";
  EXPECT_TRUE(midway.entries.contains("sub/gone.md")) << "the removal is not yet sent";
  EXPECT_EQ(midway.pending_takedowns.count("sub/old.md"), 1u) << "the old name is queued";
  EXPECT_EQ(midway.entries["sub/new.md"].ingested_hash, "") << "the new name is not yet ingested";
  Manifest after = Stored();
  EXPECT_FALSE(after.entries.contains("sub/gone.md"));
  EXPECT_TRUE(after.pending_takedowns.empty());
}

// A name that is not UTF-8 is passed over and told on standard error once, not reported as
// a warning result pass after pass.
TEST_F(DirectFixture, UnspellableNamesAreToldOnceNotEveryPass) {
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* err = open_memstream(&buf, &len);
  ASSERT_NE(err, nullptr);
  env_.invalidNames = std::make_shared<InvalidNameNotices>(err);
  Write("a.md", kSource);
  Write("bad\xff.md", kSource + "b");
  EXPECT_EQ(Summary(Pass().results), Strings{"added:a.md:ingested"});
  EXPECT_EQ(Summary(Pass().results), Strings{});
  env_.invalidNames.reset();
  std::fclose(err);
  const std::string told(buf, len);
  std::free(buf);
  EXPECT_EQ(told, "檔名不是有效的 UTF-8，已略過：\"" + folder_.path() + "/bad\\xff.md\"\n");
  EXPECT_FALSE(Stored().entries.contains("bad\xff.md"));
}

TEST_F(DirectFixture, DryRunWritesNothing) {
  Write("a.md", kSource);
  FolderOutcome out = Pass(true);
  EXPECT_EQ(Summary(out.results), Strings{"added:a.md:planned"});
  EXPECT_FALSE(fs::Exists(cfg_.manifestPathFor(folder_.path())));
  EXPECT_FALSE(fs::Exists(folder_ / ".dovrel-rag"));
  EXPECT_FALSE(fs::Exists(folder_ / ".wiki"));
  EXPECT_TRUE(Posts("rag_ingest_card").empty());
}

TEST_F(DirectFixture, MissingFolderFailsOnlyItself) {
  FolderOutcome out = runDirectOnceRoot(cfg_, folder_ / "nope", false, quota_, timeutil::FromUnix(now_), env_);
  EXPECT_TRUE(out.failed);
  ASSERT_EQ(out.results.size(), 1u);
  EXPECT_EQ(out.results[0].type, "");
  EXPECT_EQ(out.results[0].status, "failed");
  EXPECT_FALSE(fs::Exists(folder_ / "nope")) << "never recreated";
}

// A folder manifest in which a map or list of ours has turned into something else (a hand
// edit, another program) is undecodable: the folder's pass and its retirement fail with the
// decoding message and leave the file byte for byte as it was. Read as empty, the pass would
// send every document to the model again and save that, and the retirement would call the
// folder done and delete the file.
TEST_F(DirectFixture, FolderManifestWithAMapOfTheWrongTypeIsLeftAsItWas) {
  Write("a.md", kSource);
  Write("sub/b.md", kSource + "另一份。\n");
  ASSERT_FALSE(Pass().failed);
  const std::string manifestPath = cfg_.manifestPathFor(folder_.path());
  Manifest m = Stored();
  m.QueueTakedown("old.md", "old");
  m.wiki_removals_owed = {"gone.md"};
  ASSERT_TRUE(m.Save(manifestPath));
  const nlohmann::json stored = nlohmann::json::parse(testing::ReadFile(manifestPath));
  ASSERT_TRUE(stored.contains("folder_card_hashes"));
  int extracted = 0;
  extract_ = [&](const std::string& root, const std::string& rel) {
    ++extracted;
    return WriteCards(root, rel, {kGoodCard});
  };

  const struct {
    const char* key;
    nlohmann::json wrong;
    const char* cause;
  } cases[] = {
      {"entries", 0, "cannot unmarshal number into field entries"},
      {"entries", "a.md", "cannot unmarshal string into field entries"},
      {"folder_card_hashes", "x", "cannot unmarshal string into field folder_card_hashes"},
      {"pending_takedowns", true, "cannot unmarshal bool into field pending_takedowns"},
      {"pending_takedowns", nlohmann::json::array({"old.md"}), "cannot unmarshal array into field pending_takedowns"},
      {"wiki_removals_owed", {{"gone.md", 1}}, "cannot unmarshal object into field wiki_removals_owed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.wrong.dump());
    nlohmann::json changed = stored;
    changed[c.key] = c.wrong;
    const std::string text = changed.dump(2) + "\n";
    testing::WriteFile(manifestPath, text);
    worker_.ClearRequests();
    const std::string want = "manifest " + manifestPath + " 解析失敗（不覆寫、直接報錯）: " + c.cause;

    const FolderOutcome pass = Pass();
    EXPECT_TRUE(pass.failed);
    ASSERT_EQ(pass.results.size(), 1u);
    EXPECT_EQ(pass.results[0].status, "failed");
    EXPECT_EQ(pass.results[0].error, want);
    EXPECT_EQ(testing::ReadFile(manifestPath), text);

    const RetireOutcome retired = retireRootOnce(cfg_, folder_.path(), false, env_.pacer);
    EXPECT_TRUE(retired.failed);
    EXPECT_FALSE(retired.done);
    ASSERT_EQ(retired.results.size(), 1u);
    EXPECT_EQ(retired.results[0].error, "讀不了這個資料夾的帳本，暫不撤除（下輪重試）：" + want);
    EXPECT_EQ(testing::ReadFile(manifestPath), text);

    EXPECT_EQ(extracted, 0);
    EXPECT_EQ(worker_.Requests().size(), 0u) << "nothing is sent again, nothing taken down";
  }
}

TEST_F(DirectFixture, RetirementTakesEveryIngestedDocumentDown) {
  for (int i = 0; i < 3; ++i) Write("in" + std::to_string(i) + ".md", kSource + std::to_string(i));
  ASSERT_FALSE(Pass().failed);
  Manifest m = Stored();
  m.entries["never1.md"] = EntryWithHash("sha256:x");
  m.entries["never2.md"] = EntryWithHash("sha256:y");
  ASSERT_TRUE(m.Save(cfg_.manifestPathFor(folder_.path())));

  RetireOutcome dry = retireRootOnce(cfg_, folder_.path(), true, env_.pacer);
  EXPECT_EQ(dry.results.size(), 3u);
  EXPECT_FALSE(dry.done);

  worker_.Enqueue("POST", std::string("/webhooks/named/") + kNamespace + "/rag_takedown_direct/trigger",
                  testing::TextReply(503, "busy"));
  RetireOutcome first = retireRootOnce(cfg_, folder_.path(), false, env_.pacer);
  EXPECT_TRUE(first.failed);
  EXPECT_EQ(first.remaining, 1);
  EXPECT_FALSE(first.done);
  EXPECT_EQ(first.results[0].error, "移除資料夾後的雲端撤除失敗（下輪重試）：HTTP 503：busy");
  EXPECT_EQ(Posts("rag_takedown_direct")[0].json()["library"], cfg_.libraryFor(folder_.path()));

  RetireOutcome second = retireRootOnce(cfg_, folder_.path(), false, env_.pacer);
  EXPECT_EQ(second.results.size(), 1u);
  EXPECT_TRUE(second.done);
  EXPECT_FALSE(fs::Exists(cfg_.manifestPathFor(folder_.path())));
  EXPECT_EQ(Posts("rag_takedown_direct").size(), 4u);

  RetireOutcome gone = retireRootOnce(cfg_, folder_ / "never-synced", false, env_.pacer);
  EXPECT_TRUE(gone.done);
  EXPECT_TRUE(gone.results.empty());
}

// A retirement with more takedowns than a pass may send, whose first ones fail: where the
// next pass begins is saved, so the queue goes round and the failing ones never hold the
// others back.
TEST_F(DirectFixture, RetirementWhoseTakedownsFailSavesWhereTheNextPassBegins) {
  for (int i = 0; i < 4; ++i) Write("in" + std::to_string(i) + ".md", kSource + std::to_string(i));
  ASSERT_FALSE(Pass().failed);
  cfg_.max_events_per_run = 2;
  const std::string takedowns = std::string("/webhooks/named/") + kNamespace + "/rag_takedown_direct/trigger";
  worker_.Enqueue("POST", takedowns, testing::TextReply(503, "busy"));
  worker_.Enqueue("POST", takedowns, testing::TextReply(503, "busy"));
  RetireOutcome first = retireRootOnce(cfg_, folder_.path(), false, env_.pacer);
  EXPECT_TRUE(first.failed);
  EXPECT_EQ(first.remaining, 4);
  auto saved = LoadManifest(cfg_.manifestPathFor(folder_.path()), folder_.path());
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->takedown_next, "in2.md");

  worker_.ClearRequests();
  RetireOutcome second = retireRootOnce(cfg_, folder_.path(), false, env_.pacer);
  EXPECT_FALSE(second.failed);
  Strings sent;
  for (const auto& r : Posts("rag_takedown_direct")) sent.push_back(r.json().value("path", ""));
  EXPECT_EQ(sent, (Strings{"in2.md", "in3.md"}));
  EXPECT_EQ(second.remaining, 2);
}

// A folder listed both as watched and as retiring (a configuration edited by hand, or the
// app's write racing a restart): taking its documents down while the watch files them again
// would send every document to the model and take it down in every pass, forever. The watch
// keeps it: the retirement leaves the folder and its manifest alone and reports itself done,
// so the app drops it from the retiring list.
TEST_F(DirectFixture, WatchedFolderIsNotRetired) {
  Write("a.md", kSource);
  AccountConfig acct;
  acct.cypher_url = worker_.BaseURL();
  acct.namespace_ = kNamespace;
  acct.watch_folders = {folder_.path()};
  acct.retiring_folders = {folder_.path() + "/"};
  cfg_.accounts = {acct};
  for (int pass = 0; pass < 2; ++pass) {
    RunOutcome run = RunDirectOnce(cfg_, false, env_);
    EXPECT_EQ(run.exitStatus, 0);
    for (const auto& r : run.results) EXPECT_NE(r.type, "folder_takedown") << r.path;
  }
  EXPECT_TRUE(Posts("rag_takedown_direct").empty());
  EXPECT_EQ(DocCardPosts().size(), 1u) << "filed once, never again";
  EXPECT_EQ(Stored().entries["a.md"].ingested_hash, hash::ContentHash(kSource));
  SyncStatus s = LoadSyncStatus(StatusFilePath(cfg_.manifest)).status;
  ASSERT_EQ(s.retiring.size(), 1u);
  EXPECT_TRUE(s.retiring.begin()->second.done);
  EXPECT_EQ(s.retiring.begin()->second.remaining, 0);
}

// Runs the poll loop for 60 one-second ticks with a fake wall clock and a fake monotonic
// clock, both moved by the ticks; onTick may step the wall clock besides. Counts the passes
// that started.
class PollLoop : public DirectFixture {
 protected:
  size_t LoopPasses(int64_t interval, const std::function<void(int tick)>& onTick = nullptr) {
    nlohmann::json config = {
        {"manifest", app_ / "loop/manifest.json"},
        {"poll_interval_sec", interval},
        {"extractor", "workers-ai"},
        {"extractor_explicit", true},
        {"accounts", {{{"cypher_url", worker_.BaseURL()}, {"namespace", kNamespace}}}}};
    testing::WriteFile(app_ / "loop/config.json", config.dump());
    struct Stop {};
    int ticks = 0;
    std::FILE* out = std::tmpfile();
    EXPECT_NE(out, nullptr);
    if (out == nullptr) return 0;
    DirectEnv env = env_;
    env.out = out;
    auto elapsed = std::chrono::steady_clock::time_point{};
    env.elapsed = [&] { return elapsed; };
    env.sleep = [&](std::chrono::milliseconds d) {
      if (++ticks > 60) throw Stop{};
      now_ += d.count() / 1000;
      elapsed += d;
      if (onTick) onTick(ticks);
    };
    EXPECT_THROW(runDirectWith({"--config", app_ / "loop/config.json"}, env), Stop);
    std::rewind(out);
    std::string printed;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) printed.append(buf, n);
    std::fclose(out);
    size_t passes = 0;
    for (size_t at = 0; (at = printed.find("\"phase\": \"start\"", at)) != std::string::npos; ++at) ++passes;
    return passes;
  }
};

// The poll loop waits the configured interval between passes however large it is: a value
// near the integer limit once overflowed the clock's arithmetic and ran a pass every second.
TEST_F(PollLoop, PollIntervalNearTheIntegerLimitStillWaits) {
  for (const int64_t interval : {int64_t{5}, int64_t{9'223'372'036}, std::numeric_limits<int64_t>::max()}) {
    SCOPED_TRACE(interval);
    EXPECT_EQ(LoopPasses(interval), interval == 5 ? 13u : 1u)
        << "one pass at start, then one per interval of 60 ticks";
  }
}

// The interval is elapsed time: the wall clock set back (or forward) by an hour while the
// loop runs neither stops the timed passes until it catches up nor runs them in a burst.
TEST_F(PollLoop, WallClockStepsDoNotChangeThePollInterval) {
  for (const int64_t step : {int64_t{-3600}, int64_t{3600}}) {
    SCOPED_TRACE(step);
    const size_t passes = LoopPasses(5, [&](int tick) {
      if (tick == 3) now_ += step;
    });
    EXPECT_EQ(passes, 13u) << "one pass at start, then one every 5 of the 60 ticks";
  }
}

TEST_F(DirectFixture, RunOverAccountsWritesStatus) {
  Write("a.md", kSource);
  testing::TempDir second;
  testing::WriteFile(second / "b.md", kSource + "b");
  AccountConfig acct;
  acct.cypher_url = worker_.BaseURL();
  acct.namespace_ = kNamespace;
  acct.watch_folders = {folder_.path(), second.path()};
  AccountConfig noNamespace;
  noNamespace.cypher_url = "http://127.0.0.1:1";
  noNamespace.watch_folders = {folder_.path()};
  cfg_.accounts = {acct, noNamespace};

  // Yesterday's count does not carry over; today's does.
  SyncStatus prev;
  prev.account_details[instanceHostOf(worker_.BaseURL())].daily_ingested_date = todayUTC(now_ - 86400);
  prev.account_details[instanceHostOf(worker_.BaseURL())].daily_ingested_count = 7;
  ASSERT_TRUE(SaveSyncStatus(StatusFilePath(cfg_.manifest), prev));

  RunOutcome run = RunDirectOnce(cfg_, false, env_);
  EXPECT_EQ(run.exitStatus, 0);
  const std::string host = instanceHostOf(worker_.BaseURL());
  for (const auto& r : run.results) {
    EXPECT_EQ(r.account, host);
    EXPECT_FALSE(r.root.empty()) << "two folders: every result names its folder";
  }
  SyncStatus s = LoadSyncStatus(StatusFilePath(cfg_.manifest)).status;
  ASSERT_EQ(s.account_details.size(), 1u);
  EXPECT_EQ(s.account_details[host].daily_ingested_count, 2);
  EXPECT_EQ(s.account_details[host].daily_ingested_date, todayUTC(now_));
  EXPECT_EQ(s.extracted_ok, std::count_if(run.results.begin(), run.results.end(),
                                          [](const DirectResult& r) { return r.status == "ingested"; }));
  EXPECT_TRUE(s.extractor_ok);
  EXPECT_EQ(s.cloud_version, "1.2.0");
  EXPECT_EQ(s.folder_plans.size(), 2u);
  EXPECT_EQ(testing::ReadFile(StatusFilePath(cfg_.manifest)).find(kNamespace), std::string::npos);

  // Same UTC day: the count goes on.
  testing::WriteFile(second / "c.md", kSource + "c");
  RunDirectOnce(cfg_, false, env_);
  EXPECT_EQ(LoadSyncStatus(StatusFilePath(cfg_.manifest)).status.account_details[host].daily_ingested_count, 3);

  // A dry run leaves status.json as it is.
  const std::string before = testing::ReadFile(StatusFilePath(cfg_.manifest));
  testing::WriteFile(second / "d.md", kSource + "d");
  RunDirectOnce(cfg_, true, env_);
  EXPECT_EQ(testing::ReadFile(StatusFilePath(cfg_.manifest)), before);
}

TEST_F(DirectFixture, ExtractorSettling) {
  cfg_.extractor = "gemma";
  cfg_.extractor_explicit = false;
  AccountConfig acct;
  acct.cypher_url = worker_.BaseURL();
  acct.namespace_ = kNamespace;
  acct.api_key = kNamespace;
  cfg_.accounts = {acct};
  RunDirectOnce(cfg_, true, env_);
  EXPECT_EQ(cfg_.extractor, "workers-ai");
  EXPECT_EQ(cfg_.accounts[0].extractor, "workers-ai");

  cfg_.extractor = "claude";
  cfg_.extractor_explicit = true;
  cfg_.gemini_api_key = " ";
  cfg_.manifest = app_ / "m2/manifest.json";
  RunDirectOnce(cfg_, false, env_);
  EXPECT_EQ(cfg_.extractor, "gemma");
  SyncStatus s = LoadSyncStatus(StatusFilePath(cfg_.manifest)).status;
  EXPECT_FALSE(s.extractor_ok);
  EXPECT_TRUE(s.extractor_error.starts_with("還沒設定 Gemini API Key")) << s.extractor_error;
}

TEST(SortEvents, NewestFirstRemovalsLast) {
  testing::TempDir d;
  auto touch = [&](const std::string& rel, int64_t t) {
    testing::WriteFile(d / rel, "x");
    struct timeval tv[2] = {{t, 0}, {t, 0}};
    utimes((d / rel).c_str(), tv);
  };
  touch("old.md", 100);
  touch("new.md", 300);
  touch("b.md", 200);
  touch("a.md", 200);
  auto ev = [](std::string type, std::string p) {
    Event e;
    e.type = std::move(type);
    e.path = std::move(p);
    return e;
  };
  std::vector<Event> in = {ev("removed", "z.md"), ev("added", "old.md"), ev("removed", "c.md"),
                           ev("modified", "b.md"), ev("added", "a.md"),   ev("added", "vanished.md"),
                           ev("added", "new.md")};
  Strings got;
  for (const auto& e : sortEventsNewestFirst(d.path(), in)) got.push_back(e.path);
  EXPECT_EQ(got, (Strings{"new.md", "a.md", "b.md", "old.md", "vanished.md", "c.md", "z.md"}));
}

}  // namespace
}  // namespace dovrel::collector::direct_test
