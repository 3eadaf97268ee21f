#include <signal.h>
#include <unistd.h>

#include <algorithm>

#include "base/fs.h"
#include "collector/sync/manifest.h"
#include "e2e_fixture.h"
#include "support/documents.h"

namespace dovrel::e2e {
namespace {

using Strings = std::vector<std::string>;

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
  EXPECT_EQ((*status)["extracted_ok"].get<int>() >= 7, true);
  EXPECT_EQ(testing::ReadFile(app_ / "status.json").find(kNamespace), std::string::npos);
  EXPECT_EQ(err_.find(kNamespace), std::string::npos);

  // Remove one, move one, edit one.
  unlink((folder_ / docs[1]).c_str());  // the CSV
  ASSERT_TRUE(fs::MkdirAll(folder_ / "封存"));
  ASSERT_EQ(rename((folder_ / docs[2]).c_str(), (folder_ / ("封存/" + docs[2])).c_str()), 0);
  testing::WriteFile(folder_ / docs[5], "說明文件已更新：請改讀新版手冊。\n");
  worker_.ClearRequests();
  ASSERT_EQ(Once(), 0) << err_;
  EXPECT_EQ(Results(), (Strings{"modified:" + docs[5] + ":ingested", "removed:" + docs[1] + ":removed",
                                "renamed:封存/" + docs[2] + ":ingested", "renamed_takedown:" + docs[2] + ":removed"}));
  auto takedowns = worker_.RequestsTo("/webhooks/named/*/rag_takedown_direct/trigger", "POST");
  ASSERT_EQ(takedowns.size(), 2u);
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
  EXPECT_FALSE(m->entries.at("封存/" + docs[2]).ingested_hash.empty());
  EXPECT_EQ(m->entries.at(docs[5]).ingested_hash, m->entries.at(docs[5]).content_hash);
  EXPECT_TRUE(m->pending_takedowns.empty());
}

TEST_F(E2E, DryRunChangesNothing) {
  testing::WriteDocumentSet(folder_.path(), "二");
  testing::ChildProcess p({"--collector", "direct", "--config", app_ / "config.json", "--once", "--dry-run"}, Env());
  ASSERT_EQ(p.Wait(), 0) << p.Err();
  records_ = testing::JsonValues(p.Out());
  for (const auto& r : Results()) EXPECT_TRUE(r.ends_with(":planned")) << r;
  EXPECT_FALSE(fs::Exists(app_ / "status.json"));
  EXPECT_FALSE(fs::Exists(folder_ / ".wiki"));
  EXPECT_TRUE(DocumentCardPosts(worker_).empty());
}

TEST_F(E2E, SyncNowForcesAPassInLoopMode) {
  WriteConfig(/*pollSeconds=*/3600);
  testing::WriteFile(folder_ / "a.md", "# 甲\n\n團隊每週檢討交付流程。\n");
  testing::ChildProcess p({"--collector", "direct", "--config", app_ / "config.json"}, Env());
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
  for (const auto& r : values.back()["results"]) sawB = sawB || r.value("path", "") == "b.md";
  EXPECT_TRUE(sawB);
  EXPECT_NE(p.Err().find("collector direct daemon 啟動"), std::string::npos);
  EXPECT_EQ(p.Err().find(kNamespace), std::string::npos) << "the banner never shows the namespace";
  p.Kill(SIGTERM);
  p.Wait();
}

TEST_F(E2E, ConfigErrorsExitWithTwo) {
  testing::ChildProcess missing({"--collector", "direct"}, Env());
  EXPECT_EQ(missing.Wait(), 2);
  EXPECT_EQ(missing.Err(), "錯誤：--config 為必填\n");
  testing::ChildProcess bad({"--collector", "direct", "--config", app_ / "nope.json", "--once"}, Env());
  EXPECT_EQ(bad.Wait(), 2);
  EXPECT_TRUE(bad.Err().starts_with("collector direct: 讀 config 失敗：")) << bad.Err();
}

}  // namespace
}  // namespace dovrel::e2e
