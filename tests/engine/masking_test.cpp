// The namespace of an account is also its API key. Nothing of ours is built from it, so it
// is masked only where a reply from outside echoes it; our own dates, paths and names that
// happen to hold the same characters are written as they are.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/path.h"
#include "base/timeutil.h"
#include "collector/cards/extract_gemma.h"
#include "collector/sync/quota.h"
#include "collector/sync/sync_status.h"
#include "direct_fixture.h"

namespace dovrel::collector::direct_test {
namespace {

constexpr const char* kGenerate = "/v1beta/models/*";

class Masking : public DirectFixture {
 protected:
  void SetUp() override {
    DirectFixture::SetUp();
    SetGeminiAPIBase(worker_.BaseURL());
    now_ = 1796100000;  // 2026-12-01T04:00:00Z
  }
  void TearDown() override {
    SetGeminiAPIBase(std::string(kDefaultGeminiAPIBase));
    DirectFixture::TearDown();
  }
};

TEST_F(Masking, OnlyRepliesAreMaskedNeverOurOwnTexts) {
  enum class Model { Quota, Real, MissingCard, Echo };
  struct Row {
    const char* name;
    Model model;
    std::string doc, body;
    std::string wantError;  // the document's error begins so
  };
  const Row rows[] = {
      {"a namespace that is a year", Model::Quota, "plan.md", kSource, ""},
      {"a namespace that is a document's base name", Model::Real, "locked.pdf", "not a pdf at all",
       "本地萃取失敗：轉檔失敗（locked.pdf）："},
      {"a namespace that is part of the watched folder's path", Model::MissingCard, "a.md", kSource,
       "讀卡片失敗：open <folder>/.wiki"},
      {"a reply that echoes the key", Model::Echo, "a.md", kSource,
       std::string("本地萃取失敗：Gemini API HTTP 401：bad key *** for 2026")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::TempDir watched, app;
    const std::string ns = row.model == Model::Quota     ? "2026"
                           : row.model == Model::Real    ? "locked"
                           : row.model == Model::Echo    ? kNamespace
                                                         : path::Base(watched.path());
    AccountConfig acct;
    acct.cypher_url = worker_.BaseURL();
    acct.namespace_ = ns;
    acct.api_key = ns;
    acct.watch_folders = {watched.path()};
    cfg_.accounts = {acct};
    cfg_.manifest = app / "manifest.json";
    testing::WriteFile(watched / row.doc, row.body);
    worker_.ClearScript();
    env_.extract = extractByConfig;
    if (row.model == Model::Quota) {
      worker_.SetDefault("POST", kGenerate, testing::TextReply(429, "daily free allocation of 10,000 neurons used up"));
    } else if (row.model == Model::Echo) {
      worker_.SetDefault("POST", kGenerate, testing::TextReply(401, "bad key " + ns + " for 2026"));
    } else if (row.model == Model::MissingCard) {
      // Our own error text then holds the watched folder's path.
      env_.extract = [](DirectConfig&, const std::string&, const std::string&, std::vector<std::string>*) {
        return Result<std::vector<std::string>>(std::vector<std::string>{".wiki/gone.md"});
      };
    }

    RunOutcome run = RunDirectOnce(cfg_, false, env_);
    const DirectResult* r = nullptr;
    for (const auto& x : run.results) {
      if (x.path == row.doc) r = &x;
    }
    ASSERT_NE(r, nullptr);
    const std::string statusText = testing::ReadFile(StatusFilePath(cfg_.manifest));
    const SyncStatus s = LoadSyncStatus(StatusFilePath(cfg_.manifest)).status;
    const std::string host = instanceHostOf(worker_.BaseURL());
    auto m = LoadManifest(cfg_.manifestPathFor(watched.path()), watched.path());
    ASSERT_TRUE(m);

    // Our times and dates stay whole, and the next pass reads them back.
    EXPECT_EQ(s.last_sync, timeutil::RFC3339Local(now_));
    ASSERT_TRUE(s.account_details.contains(host));
    EXPECT_EQ(s.account_details.at(host).daily_ingested_date, todayUTC(now_));
    if (row.model == Model::Quota) {
      EXPECT_TRUE(s.account_details.at(host).quota_cooldown_until.starts_with("2026-12-"))
          << s.account_details.at(host).quota_cooldown_until;
      EXPECT_TRUE(ResumeQuota(s, host, now_ + 60).inCooldown(now_ + 60)) << "the cool-down is read back";
    } else {
      std::string want = row.wantError;
      if (auto at = want.find("<folder>"); at != std::string::npos) want.replace(at, 8, watched.path());
      EXPECT_TRUE(r->error.starts_with(want)) << r->error;
    }
    // The manifest and the status file carry the document's error exactly as the result does.
    EXPECT_EQ(m->entries[row.doc].last_error, r->error);
    ASSERT_FALSE(s.failures.empty());
    EXPECT_EQ(s.failures[0].error, shortError(r->error));
    // "***" only where a reply echoed the key, and the key nowhere then.
    if (row.model == Model::Echo) {
      EXPECT_EQ(statusText.find(ns), std::string::npos) << statusText;
    } else {
      EXPECT_EQ(statusText.find("***"), std::string::npos) << statusText;
      EXPECT_EQ(r->error.find("***"), std::string::npos) << r->error;
    }
  }
}

}  // namespace
}  // namespace dovrel::collector::direct_test
