/*
 * End-to-end tests that run the built collector executable in direct mode against a fake worker,
 * and for one test a fake Gemini service, and then check what it printed, its exit status, the
 * files it left and the requests it sent. Each test writes documents into the fixture's watched
 * folder and starts one or more passes, either through the fixture's Once() or as its own child
 * process or shell command when it needs extra environment, limits or another user. The next pass
 * then reads the stdout records, the app folder's status.json and manifest, the folder's .wiki
 * output and the worker's recorded requests. A pass prints a start record and then a done record
 * whose results list the outcome for each path.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <thread>

#include "base/fs.h"
#include "collector/sync/manifest.h"
#include "e2e_fixture.h"
#include "support/documents.h"

namespace dovrel::e2e {
namespace {

using Strings = std::vector<std::string>;

// Keeps only the card posts of documents. A post is dropped when its path begins with "dovrel-" or
// has a later component that begins with it, because the generated cards carry that mark. The * in
// the route matches any namespace.
std::vector<nlohmann::json> DocumentCardPosts(const testing::FakeWorker& w) {
  std::vector<nlohmann::json> out;
  for (const auto& r : w.RequestsTo("/webhooks/named/*/rag_ingest_card/trigger", "POST")) {
    auto j = r.json();
    if (!j.value("path", "").starts_with("dovrel-") && j.value("path", "").find("/dovrel-") == std::string::npos) {
      out.push_back(j);
    }
  }
  return out;
}

// First run: every document in the set is ingested and has a card posted. A second run then sees
// the removal, rename and edit as separate result types.
TEST_F(E2E, OncePassesThenRemovalRenameAndEdit) {
  const Strings docs = testing::WriteDocumentSet(folder_.path(), "一");
  ASSERT_EQ(Once(), 0) << err_;
  ASSERT_EQ(records_.size(), 2u) << "a start and a done record";
  EXPECT_EQ(records_[0]["phase"], "start");
  EXPECT_EQ(records_[1]["phase"], "done");
  EXPECT_EQ(records_[1]["folders"], Strings{folder_.path()});
  Strings want;
  for (const auto& d : docs) want.push_back("added:" + d + ":ingested");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Results(), want);
  EXPECT_EQ(DocumentCardPosts(worker_).size(), docs.size());
  EXPECT_TRUE(fs::Exists(folder_ / ".wiki/manifest.json"));
  EXPECT_TRUE(fs::Exists(folder_ / ".wiki/00-INDEX.md"));
  auto status = json::Parse(testing::ReadFile(app_ / "status.json"));
  ASSERT_TRUE(status.has_value());
  // Counts successful extractions across the whole set, so the test only asks for a lower bound
  // and not an exact number.
  EXPECT_EQ((*status)["extracted_ok"].get<int>() >= 7, true);
  // The namespace must not show in status.json or on stderr.
  EXPECT_EQ(testing::ReadFile(app_ / "status.json").find(kNamespace), std::string::npos);
  EXPECT_EQ(err_.find(kNamespace), std::string::npos);

  // Remove one, move one, edit one.
  unlink((folder_ / docs[1]).c_str());  // the CSV
  ASSERT_TRUE(fs::MkdirAll(folder_ / "封存"));
  ASSERT_EQ(rename((folder_ / docs[2]).c_str(), (folder_ / ("封存/" + docs[2])).c_str()), 0);
  testing::WriteFile(folder_ / docs[5], "說明文件已更新：請改讀新版手冊。\n");
  // Clears the first pass's requests so that the takedown count below covers only the second pass.
  worker_.ClearRequests();
  ASSERT_EQ(Once(), 0) << err_;
  // A rename is reported twice: as an ingest at the new path and as a takedown of the old one. The
  // unlinked CSV adds the second takedown counted below.
  EXPECT_EQ(Results(), (Strings{"modified:" + docs[5] + ":ingested", "removed:" + docs[1] + ":removed",
                                "renamed:封存/" + docs[2] + ":ingested", "renamed_takedown:" + docs[2] + ":removed"}));
  auto takedowns = worker_.RequestsTo("/webhooks/named/*/rag_takedown_direct/trigger", "POST");
  ASSERT_EQ(takedowns.size(), 2u);
  // The per-folder manifest is stored in the app folder under a name starting with "manifest-",
  // not at the config's manifest path. If several names match, the loop keeps the last one.
  std::string manifestPath;
  auto appFiles = fs::ReadDir(app_.path());
  ASSERT_TRUE(appFiles.has_value());
  for (const auto& e : *appFiles) {
    if (e.name.starts_with("manifest-")) manifestPath = app_ / e.name;
  }
  auto m = collector::LoadManifest(manifestPath, folder_.path());
  ASSERT_TRUE(m.has_value());
  EXPECT_FALSE(m->entries.contains(docs[1]));
  EXPECT_FALSE(m->entries.contains(docs[2]));
  // The moved file's entry is ingested under its new path, and the edited file's ingested hash has
  // caught up with its content hash.
  EXPECT_FALSE(m->entries.at("封存/" + docs[2]).ingested_hash.empty());
  EXPECT_EQ(m->entries.at(docs[5]).ingested_hash, m->entries.at(docs[5]).content_hash);
  // Both takedowns succeeded, so none is left waiting for a later pass.
  EXPECT_TRUE(m->pending_takedowns.empty());
}

// Two collectors on one folder at once (the app's engine and one run by hand): the second one
// leaves the folder to the pass already working there, says why and exits with 1; the first
// one's work stands, and the next pass finds nothing left to do.
TEST_F(E2E, SecondCollectorOnABusyFolderStepsAside) {
  testing::WriteFile(folder_ / "a.md", "# 甲\n\n團隊每週檢討交付流程。\n");
  // The first pass's readiness probe is answered at once; its extraction waits for the test.
  auto held = std::make_shared<testing::Latch>();
  // Queued replies are served in order. This first one answers the readiness probe, and the second
  // is held on the latch until the test opens it.
  worker_.Enqueue("POST", testing::kExtractPath, testing::JsonReply(200, nlohmann::json::object()));
  worker_.Enqueue("POST", testing::kExtractPath,
                  testing::Reply{200, ExtractReply(), "application/json", {}, {}, held});
  testing::ChildProcess first({"--collector", "direct", "--config", app_ / "config.json", "--once"}, Env());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Two extract requests mean the first pass has sent its probe and is now stuck in the held
  // extraction, so the folder is busy. The loop polls every 20 ms and gives up after 60 s.
  while (worker_.RequestsTo(testing::kExtractPath).size() < 2) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the first pass never asked the model";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  EXPECT_EQ(Once(), 1);
  // The count goes from 2 to 3: the second collector probed the model but sent no document before
  // it stepped aside.
  EXPECT_EQ(worker_.RequestsTo(testing::kExtractPath).size(), 3u) << "the second sent its probe, no document";
  ASSERT_EQ(records_.size(), 2u) << err_;
  ASSERT_EQ(records_[1]["results"].size(), 1u) << records_[1].dump(2);
  const auto& busy = records_[1]["results"][0];
  // The busy result has an empty type, which is why it carries no path type.
  EXPECT_EQ(busy.value("type", "?"), "");
  EXPECT_EQ(busy.value("status", ""), "failed");
  EXPECT_NE(busy.value("error", "").find("正在處理這個資料夾"), std::string::npos) << busy.dump();

  held->Open();
  EXPECT_EQ(first.Wait(), 0) << first.Err();
  EXPECT_EQ(Once(), 0) << err_;
  // The third pass finds nothing to do. Requests were never cleared, so the single document card
  // post is the first pass's post of a.md.
  EXPECT_EQ(Results(), Strings{});
  EXPECT_EQ(DocumentCardPosts(worker_).size(), 1u);
}

// A file the collector's user may not read, met by the real collector run as that user (as
// root every read succeeds): `--once` fails the pass (exit status 1) with the file's reason,
// the rest of the folder is ingested, and status.json counts it where the page shows what
// cannot be synced.
TEST_F(E2E, OnceFailsWhenAFileCannotBeRead) {
  testing::WriteFile(folder_ / "a.md", "# 甲\n\n團隊每週檢討交付流程。\n");
  testing::WriteFile(folder_ / "secret.md", "# 乙\n\n新進同事先讀完這份。\n");
  constexpr const char* kUser = "65534";  // nobody
  // Both folders are handed to that user so it can write the app folder and the .wiki output.
  // chmod 0 then leaves only secret.md unreadable.
  for (const std::string& d : {app_.path(), folder_.path()}) {
    ASSERT_EQ(testing::RunCommand("chown -R " + std::string(kUser) + ":" + kUser + " " + testing::ShellQuote(d)).status,
              0);
  }
  ASSERT_EQ(::chmod((folder_ / "secret.md").c_str(), 0), 0);
  // setpriv drops to the unprivileged user and group with no extra groups. env -i starts from an
  // empty environment, so the child gets only the fixture's variables.
  std::string cmd = "cd / && setpriv --reuid=" + std::string(kUser) + " --regid=" + kUser + " --clear-groups env -i";
  for (const auto& e : Env()) cmd += " " + testing::ShellQuote(e);
  cmd += " " + testing::ShellQuote(DOVREL_BINARY) + " --collector direct --config " +
         testing::ShellQuote(app_ / "config.json") + " --once";
  const testing::CommandOutcome run = testing::RunCommand(cmd);
  records_ = testing::JsonValues(run.out);
  EXPECT_EQ(run.status, 1) << run.err;
  // The unreadable file's result has an empty type, giving ":secret.md:failed", while a.md is
  // added normally.
  EXPECT_EQ(Results(), (Strings{":secret.md:failed", "added:a.md:ingested"})) << run.err;
  for (const auto& r : records_.at(1)["results"]) {
    if (r.value("path", "") != "secret.md") continue;
    EXPECT_TRUE(r.value("error", "").starts_with("讀不了這個檔案，這輪先略過（帳本裡它的紀錄不動）："))
        << r.value("error", "");
  }
  const auto status = nlohmann::json::parse(testing::ReadFile(app_ / "status.json"));
  EXPECT_EQ(status["failure_breakdown"]["total"], 1);
  // The read failure is counted once, in a single failure category, and also under the unreadable
  // progress count.
  EXPECT_EQ(status["failure_breakdown"]["groups"], nlohmann::json::parse(R"([{"category":"其他","count":1}])"));
  EXPECT_EQ(status["progress"]["unreadable"], 1);
  EXPECT_EQ(status["last_activity_failed"], 1);
}

TEST_F(E2E, DryRunChangesNothing) {
  testing::WriteDocumentSet(folder_.path(), "二");
  testing::ChildProcess p({"--collector", "direct", "--config", app_ / "config.json", "--once", "--dry-run"}, Env());
  ASSERT_EQ(p.Wait(), 0) << p.Err();
  records_ = testing::JsonValues(p.Out());
  // Each result of a dry run is only planned. No status file, no .wiki folder and no card posts
  // appear.
  for (const auto& r : Results()) EXPECT_TRUE(r.ends_with(":planned")) << r;
  EXPECT_FALSE(fs::Exists(app_ / "status.json"));
  EXPECT_FALSE(fs::Exists(folder_ / ".wiki"));
  EXPECT_TRUE(DocumentCardPosts(worker_).empty());
}

TEST_F(E2E, SyncNowForcesAPassInLoopMode) {
  // An hour-long poll interval means the second pass within 30 s can only come from the sync-now
  // file.
  WriteConfig(/*pollSeconds=*/3600);
  testing::WriteFile(folder_ / "a.md", "# 甲\n\n團隊每週檢討交付流程。\n");
  testing::ChildProcess p({"--collector", "direct", "--config", app_ / "config.json"}, Env());
  // Counts done records across all stdout read so far, so 1 and then 2 mark the first and second
  // finished passes.
  auto donePasses = [](const std::string& out) {
    int n = 0;
    for (const auto& v : testing::JsonValues(out)) n += v.value("phase", "") == "done";
    return n;
  };
  ASSERT_TRUE(p.ReadUntil([&](const std::string& o) { return donePasses(o) == 1; }, std::chrono::seconds(30)));
  testing::WriteFile(folder_ / "b.md", "# 乙\n\n新進同事先讀完這份。\n");
  testing::WriteFile(app_ / "sync-now", "");
  ASSERT_TRUE(p.ReadUntil([&](const std::string& o) { return donePasses(o) == 2; }, std::chrono::seconds(30)))
      << p.Out() << p.Err();
  EXPECT_FALSE(fs::Exists(app_ / "sync-now")) << "the signal is consumed";
  auto values = testing::JsonValues(p.Out());
  bool sawB = false;
  // values.back() is the second pass's done record, and b.md, written after the first pass, must
  // be among its results.
  for (const auto& r : values.back()["results"]) sawB = sawB || r.value("path", "") == "b.md";
  EXPECT_TRUE(sawB);
  EXPECT_NE(p.Err().find("collector direct daemon 啟動"), std::string::npos);
  EXPECT_EQ(p.Err().find(kNamespace), std::string::npos) << "the banner never shows the namespace";
  // The loop-mode collector never exits on its own, so it is stopped with SIGTERM and reaped.
  p.Kill(SIGTERM);
  p.Wait();
}

// The "gemma" route of the built executable against a fake Gemini service reached through
// its address setting: what is sent, which part of the reply is used, each kind of failure,
// and the quota cool-down that a quota text starts.
TEST_F(E2E, GemmaRouteAgainstAFakeGemini) {
  testing::FakeWorker gemini;
  nlohmann::json cfg = {
      {"manifest", app_ / "manifest.json"},
      {"extractor", "gemma"},
      {"extractor_explicit", true},
      {"gemini_api_key", "gkey-E2E"},
      {"llm_model", "gemma-3-27b-it"},
      {"accounts",
       {{{"cypher_url", worker_.BaseURL()}, {"namespace", kNamespace}, {"watch_folders", {folder_.path()}}}}}};
  testing::WriteFile(app_ / "config.json", cfg.dump(2));
  // Newest first: a, b, c, d, then e.
  const Strings docs = {"a.md", "b.md", "c.md", "d.md", "e.md"};
  for (size_t i = 0; i < docs.size(); ++i) {
    const std::string file = folder_ / docs[i];
    testing::WriteFile(file, "# 週報\n\n團隊每週檢討交付流程並找出可以改進的地方。");
    // Access and modification times are set to 5000, 4000, 3000, 2000 and 1000 seconds for a to e.
    // The collector's newest-first order then matches the queue order of the replies.
    const struct timeval tv[2] = {{static_cast<time_t>(5000 - 1000 * i), 0}, {static_cast<time_t>(5000 - 1000 * i), 0}};
    ASSERT_EQ(utimes(file.c_str(), tv), 0);
  }
  const std::string generate = "/v1beta/models/*";
  const nlohmann::json withThoughts = {
      {"candidates",
       {{{"content",
          {{"parts",
            {{{"text", Extract().dump()}},
             {{"text", "{\"no_concept\":true,\"reason\":\"想一想\"}"}, {"thought", true}}}}}}}}}};
  gemini.Enqueue("POST", generate, testing::JsonReply(200, withThoughts));                      // a
  gemini.Enqueue("POST", generate, testing::JsonReply(200, {{"candidates", nlohmann::json::array()}}));  // b
  gemini.Enqueue("POST", generate, testing::TextReply(404, "models/gemma-3-27b-it is not found"));  // c
  gemini.Enqueue("POST", generate,
                 testing::TextReply(429, "You have used up your daily free allocation of requests."));  // d

  std::vector<std::string> env = Env();
  // The trailing slash is part of the base address; the requests below must still land on
  // /v1beta/models/....
  env.push_back("DOVREL_GEMINI_URL=" + gemini.BaseURL() + "/");
  testing::ChildProcess p({"--collector", "direct", "--config", app_ / "config.json", "--once"}, env);
  EXPECT_EQ(p.Wait(), 1) << p.Err();
  records_ = testing::JsonValues(p.Out());
  ASSERT_EQ(records_.size(), 2u) << p.Out() << p.Err();

  // Four requests, e never asked: the quota stopped the account's pass.
  const auto reqs = gemini.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  for (size_t i = 0; i < reqs.size(); ++i) {
    const auto& r = reqs[i];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/v1beta/models/gemma-3-27b-it:generateContent");
    EXPECT_EQ(r.header("X-Goog-Api-Key"), "gkey-E2E");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    const nlohmann::json body = r.json();
    EXPECT_EQ(body["generationConfig"], (nlohmann::json{{"maxOutputTokens", 8192}, {"temperature", 0.2}}));
    ASSERT_EQ(body["contents"].size(), 1u);
    ASSERT_EQ(body["contents"][0]["parts"].size(), 1u);
    // docs[i].substr(0, 1) is the file name without ".md", e.g. "a" for "a.md". That is the name
    // the prompt quotes before the source text.
    EXPECT_TRUE(body["contents"][0]["parts"][0]["text"].get<std::string>().ends_with(
        "原稿（檔名：" + docs[i].substr(0, 1) + "）：\n# 週報\n\n團隊每週檢討交付流程並找出可以改進的地方。"))
        << body.dump();
  }
  // The body is written with sorted keys, so "contents" comes before "generationConfig" and the
  // text starts at offset 0.
  EXPECT_EQ(reqs[0].body.find(R"({"contents":[{"parts":[{"text":)"), 0u) << "keys in sorted order";

  // Only "added" results are kept. A path that never appears reads as an empty string, which would
  // fail the checks below.
  std::map<std::string, std::string> outcome;  // path → status and error
  for (const auto& r : records_[1]["results"]) {
    const std::string type = r.value("type", "");
    if (type != "added") continue;
    outcome[r.value("path", "")] = r.value("status", "") + "|" + r.value("error", "");
  }
  EXPECT_EQ(outcome["a.md"], "ingested|");
  EXPECT_EQ(outcome["b.md"], "failed|本地萃取失敗：Gemini 回應沒有可用文字（thought-only 或空回應）");
  EXPECT_EQ(outcome["c.md"], "failed|本地萃取失敗：Gemini API HTTP 404：models/gemma-3-27b-it is not found");
  // The 429 quota text fails d and starts the cool-down. e is then skipped with the same message
  // without being sent.
  EXPECT_TRUE(outcome["d.md"].starts_with("failed|今天已經幫你整理了 1 份。")) << outcome["d.md"];
  EXPECT_TRUE(outcome["e.md"].starts_with("skipped|今天已經幫你整理了 1 份。")) << outcome["e.md"];

  // a's cards are on disk (named by its title), the thought part's answer nowhere, and only
  // a is filed.
  auto wiki = fs::ReadDir(folder_ / ".wiki");
  ASSERT_TRUE(wiki.has_value());
  Strings files;
  for (const auto& e : *wiki) files.push_back(e.name);
  std::sort(files.begin(), files.end());
  // The document card is named after the "# 週報" heading and the concept card after the extract's
  // concept name. Only a reached the wiki manifest.
  EXPECT_EQ(files, (Strings{".gitignore", "00-INDEX.md", "manifest.json", "交付檢討.md", "週報.md"}));
  const auto wikiManifest = json::Parse(testing::ReadFile(folder_ / ".wiki/manifest.json"));
  ASSERT_TRUE(wikiManifest.has_value());
  ASSERT_EQ((*wikiManifest)["docs"].size(), 1u);
  EXPECT_EQ((*wikiManifest)["docs"][0]["path"], "a.md");
  EXPECT_EQ(testing::ReadFile(folder_ / ".wiki/manifest.json").find("想一想"), std::string::npos);
  const auto posts = DocumentCardPosts(worker_);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["path"], "a.md");
  // The posted card content is byte for byte the card file on disk.
  EXPECT_EQ(posts[0]["card_content"], testing::ReadFile(folder_ / ".wiki/週報.md"));
  EXPECT_TRUE(worker_.RequestsTo(testing::kExtractPath).empty()) << "the worker's model is not asked";

  const std::string status = testing::ReadFile(app_ / "status.json");
  EXPECT_NE(status.find("\"quota_cooldown_until\""), std::string::npos) << status;
  // The Gemini key must not leak into status.json, stderr or stdout.
  EXPECT_EQ(status.find("gkey-E2E"), std::string::npos);
  EXPECT_EQ(p.Err().find("gkey-E2E"), std::string::npos);
  EXPECT_EQ(p.Out().find("gkey-E2E"), std::string::npos);
}

TEST_F(E2E, AHugeDocumentFailsAloneAndThePassGoesOn) {
  // A 1.5 GiB CSV (sparse: it costs no disk) beside a note, in a collector whose address
  // space is held to 1.25 GiB, so reading the CSV whole could never fit: the CSV fails with
  // its own error, the note is ingested, and the pass ends with its done record.
  testing::WriteFile(folder_ / "ok.md", "# 交付\n\n每週檢討一次交付流程。\n");
  {
    const int fd = ::open((folder_ / "export.csv").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // 3 << 29 is 3 × 536,870,912 = 1,610,612,736 bytes, or 1.5 GiB. ftruncate only sets the
    // length, so the file stays sparse.
    ASSERT_EQ(::ftruncate(fd, 3ll << 29), 0);
    ::close(fd);
  }
  // ulimit -v takes KiB: 1280 × 1024 = 1,310,720 KiB, or 1.25 GiB. exec makes the limited shell
  // process become the collector.
  std::string line = "ulimit -v " + std::to_string(1280 * 1024) + " && exec env";
  for (const auto& e : Env()) line += " " + testing::ShellQuote(e);
  line += " " + testing::ShellQuote(DOVREL_BINARY) + " --collector direct --config " +
          testing::ShellQuote(app_ / "config.json") + " --once";
  const testing::CommandOutcome run = testing::RunCommand(line);
  // Exit status 1 comes from the one failed file; the done record shows the pass still finished.
  EXPECT_EQ(run.status, 1) << run.err;
  records_ = testing::JsonValues(run.out);
  ASSERT_EQ(records_.size(), 2u) << run.err;
  EXPECT_EQ(records_[1]["phase"], "done");
  EXPECT_EQ(Results(), (Strings{"added:export.csv:failed", "added:ok.md:ingested"}));
  for (const auto& r : records_[1]["results"]) {
    if (r.value("path", "") != "export.csv") continue;
    EXPECT_EQ(r.value("error", ""),
              "本地萃取失敗：轉檔失敗（export.csv）：CSV 的前 500 列超過 64 MiB，這份檔案不轉換");
  }
  ASSERT_EQ(DocumentCardPosts(worker_).size(), 1u);
  EXPECT_EQ(DocumentCardPosts(worker_)[0].value("path", ""), "ok.md");
}

TEST_F(E2E, ConfigErrorsExitWithTwo) {
  // Without --config the collector prints exactly one error line and exits with 2. A config path
  // that does not exist also exits with 2, with a read-failure prefix.
  testing::ChildProcess missing({"--collector", "direct"}, Env());
  EXPECT_EQ(missing.Wait(), 2);
  EXPECT_EQ(missing.Err(), "錯誤：--config 為必填\n");
  testing::ChildProcess bad({"--collector", "direct", "--config", app_ / "nope.json", "--once"}, Env());
  EXPECT_EQ(bad.Wait(), 2);
  EXPECT_TRUE(bad.Err().starts_with("collector direct: 讀 config 失敗：")) << bad.Err();
}

}  // namespace
}  // namespace dovrel::e2e
