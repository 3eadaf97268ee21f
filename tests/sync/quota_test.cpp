#include "collector/sync/quota.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "base/timeutil.h"
#include "collector/sync/sync_status.h"
#include "support/support.h"

namespace dovrel::collector {
namespace {

int64_t At(const char* rfc3339) {
  auto t = timeutil::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(0);
}

// The notices must not depend on the machine's zone: run them in one far from UTC+8.
class QuotaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "<-05>5", 1);
    tzset();
  }
  void TearDown() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

const std::string kShortExit = "可以換一個模型，或升級 Cloudflare（每月 5 美元）";
const std::string kLongExit =
    "換一個模型救不了這個：你的雲端知識庫本身也在用同一份免費額度做別的事（例如重新整理索引），額度是在那邊被用光的，不是被這次的整理用掉的。真正能解除限制的只有升級 Cloudflare（每月 5 美元，移除每日免費上限）";

TEST_F(QuotaTest, ResetTimeAndDayWordAtTheUTCDayBoundary) {
  struct Case {
    const char* now;
    const char* reset;  // as written in the notice
    const char* word;
  };
  const Case cases[] = {
      // 07:59 in UTC+8: the reset is a minute away, this same morning.
      {"2025-03-10T23:59:00Z", "2025-03-11T08:00:00+08:00", "今天"},
      // 08:00 in UTC+8: the allocation just reset, the next reset is tomorrow morning.
      {"2025-03-11T00:00:00Z", "2025-03-12T08:00:00+08:00", "明天"},
      {"2025-03-11T00:00:01Z", "2025-03-12T08:00:00+08:00", "明天"},
      // Late evening in UTC+8 is still the previous UTC day; the reset is the next morning.
      {"2025-03-10T15:59:59Z", "2025-03-11T08:00:00+08:00", "明天"},
      // Just after midnight in UTC+8: the reset falls on the same calendar day there.
      {"2025-03-10T16:00:00Z", "2025-03-11T08:00:00+08:00", "今天"},
      // Year end and a leap day.
      {"2024-12-31T23:30:00Z", "2025-01-01T08:00:00+08:00", "今天"},
      {"2024-02-28T12:00:00Z", "2024-02-29T08:00:00+08:00", "明天"},
      // Before 1970 the UTC day still ends at midnight.
      {"1969-12-31T12:00:00Z", "1970-01-01T08:00:00+08:00", "明天"},
  };
  for (const auto& c : cases) {
    const int64_t now = At(c.now);
    const ZonedTime reset = nextQuotaResetTaiwan(now);
    EXPECT_EQ(reset.RFC3339(), c.reset) << c.now;
    EXPECT_EQ(reset.offset, 8 * 3600);
    EXPECT_EQ(quotaResetDayWord(now, reset), c.word) << c.now;
    EXPECT_EQ(buildQuotaNotice(now, 1, reset).resume_at, c.reset);
  }
}

TEST_F(QuotaTest, NoticeTextsForNothingDoneAndForWorkDone) {
  const int64_t now = At("2025-03-10T23:59:00Z");
  const ZonedTime reset = nextQuotaResetTaiwan(now);

  QuotaNotice none = buildQuotaNotice(now, 0, reset);
  EXPECT_EQ(none.achievement, "今天已經幫你整理了 0 份");
  EXPECT_EQ(none.exit_options, kLongExit);
  EXPECT_EQ(none.guarantee,
            "額度會在今天早上 8:00 重置，但如果同一件事還在佔用額度，你可能會再撞到同一面牆——不是保證接下來就會一路處理完");
  EXPECT_EQ(none.resume_at, "2025-03-11T08:00:00+08:00");
  EXPECT_EQ(none.Combined(), none.achievement + "。" + kLongExit + "。" + none.guarantee);
  // Without this phrase the run over accounts leaves the document out of its failures.
  EXPECT_EQ(none.Combined().find("會自動恢復"), std::string::npos);

  const int64_t later = At("2025-03-11T02:00:00Z");
  QuotaNotice twelve = buildQuotaNotice(later, 12, nextQuotaResetTaiwan(later));
  EXPECT_EQ(twelve.achievement, "今天已經幫你整理了 12 份");
  EXPECT_EQ(twelve.exit_options, kShortExit);
  EXPECT_EQ(twelve.guarantee, "不花錢也沒關係，明天早上 8:00 會自動恢復、會接著跑");
  EXPECT_EQ(twelve.guarantee, quotaGuaranteeText(later, 12, nextQuotaResetTaiwan(later)));
  EXPECT_EQ(twelve.Combined(),
            "今天已經幫你整理了 12 份。可以換一個模型，或升級 Cloudflare（每月 5 美元）。"
            "不花錢也沒關係，明天早上 8:00 會自動恢復、會接著跑");
  EXPECT_NE(twelve.Combined().find("會自動恢復"), std::string::npos);
}

TEST_F(QuotaTest, RecognisesQuotaErrorsByText) {
  const std::pair<const char*, bool> cases[] = {
      {"本地萃取失敗：HTTP 429：You have used up your daily free allocation of 10,000 neurons", true},
      {"workers ai: 4006: quota", true},
      {"daily free allocation exceeded", true},
      {"10,000 neurons", true},
      {"error 4006 without colon", false},
      {"10000 neurons", false},
      {"Daily Free Allocation", false},
      {"HTTP 500：internal error", false},
      {"", false},
  };
  for (auto [text, want] : cases) EXPECT_EQ(isQuotaExhausted(text), want) << text;
}

TEST_F(QuotaTest, FirstQuotaErrorOfAPassSetsTheCooldownEnd) {
  quotaState q;
  const int64_t pass = At("2025-03-10T23:59:00Z");
  EXPECT_FALSE(q.inCooldown(pass));
  q.markHit(pass);
  EXPECT_TRUE(q.hit);
  ASSERT_TRUE(q.cooldownEnd.has_value());
  EXPECT_EQ(q.cooldownEnd->RFC3339(), "2025-03-11T08:00:00+08:00");
  // A second error, even one reported with a later time, leaves the end where it was.
  q.markHit(At("2025-03-11T05:00:00Z"));
  EXPECT_EQ(q.cooldownEnd->RFC3339(), "2025-03-11T08:00:00+08:00");

  EXPECT_TRUE(q.inCooldown(pass));
  EXPECT_TRUE(q.inCooldown(At("2025-03-11T07:59:59+08:00")));
  EXPECT_FALSE(q.inCooldown(At("2025-03-11T08:00:00+08:00")));

  q.dailyCount = 4;
  QuotaNotice n = q.noticeNow(pass);
  EXPECT_EQ(n, buildQuotaNotice(pass, 4, *q.cooldownEnd));
  EXPECT_EQ(n.achievement, "今天已經幫你整理了 4 份");
}

TEST_F(QuotaTest, ResumedStateKeepsCountOnlyForTheSameUTCDayAndKeepsTheReadOffset) {
  const int64_t now = At("2025-03-11T07:30:00+08:00");  // 23:30 UTC on the 10th
  EXPECT_EQ(todayUTC(now), "2025-03-10");

  quotaState same = quotaState::resume(now, "2025-03-10", 7, "2025-03-11T09:00:00+09:00");
  EXPECT_EQ(same.dailyCount, 7);
  ASSERT_TRUE(same.cooldownEnd.has_value());
  EXPECT_TRUE(same.inCooldown(now));
  EXPECT_FALSE(same.hit);
  EXPECT_EQ(same.noticeNow(now).resume_at, "2025-03-11T09:00:00+09:00");

  // A day that is the local date but not the UTC date does not carry the count.
  EXPECT_EQ(quotaState::resume(now, "2025-03-11", 7, "").dailyCount, 0);
  EXPECT_EQ(quotaState::resume(now, "", 7, "").dailyCount, 0);

  const char* unreadable[] = {"tomorrow", "2025-03-11 08:00:00", "2025-03-11T08:00:00", ""};
  for (const char* text : unreadable) {
    EXPECT_FALSE(quotaState::resume(now, "2025-03-10", 1, text).cooldownEnd.has_value()) << text;
  }
  // An end in the past has no effect.
  EXPECT_FALSE(quotaState::resume(now, "", 0, "2025-03-10T08:00:00+08:00").inCooldown(now));
  // A "Z" time keeps its zero offset when written back.
  auto z = quotaState::resume(now, "", 0, "2025-03-11T00:00:00Z");
  ASSERT_TRUE(z.cooldownEnd.has_value());
  EXPECT_EQ(z.cooldownEnd->RFC3339(), "2025-03-11T00:00:00Z");
}

// A stored end is the reset after some earlier pass, so never later than the reset after
// now. One further ahead was written under a clock that ran ahead and has been set right
// since: honouring it would hold every document back until then, for years perhaps, while
// the notice promises tomorrow morning.
TEST_F(QuotaTest, StoredEndBeyondTheNextResetIsNotHonoured) {
  const int64_t now = At("2025-03-11T07:30:00+08:00");
  for (const char* text : {"2025-03-12T08:00:00+08:00", "2099-01-01T08:00:00+08:00"}) {
    quotaState q = quotaState::resume(now, "2025-03-10", 3, text);
    EXPECT_FALSE(q.inCooldown(now)) << text;
    EXPECT_EQ(q.dailyCount, 3) << "the count of the day stays";
  }
  EXPECT_TRUE(quotaState::resume(now, "2025-03-10", 3, "2025-03-11T08:00:00+08:00").inCooldown(now));
}

// One account over four passes around a UTC midnight, carried through status.json as the
// run over accounts does.
TEST_F(QuotaTest, DailyCountContinuesWithinAUTCDayAndRestartsOnTheNext) {
  testing::TempDir dir;
  const std::string path = dir / "status.json";
  const std::string host = "kb.example.net";
  struct Pass {
    const char* now;
    int ingested;
    int64_t wantCount;
    const char* wantDate;
  };
  const Pass passes[] = {
      {"2025-03-10T23:40:00Z", 3, 3, "2025-03-10"},
      {"2025-03-10T23:59:59Z", 2, 5, "2025-03-10"},
      {"2025-03-11T00:00:00Z", 1, 1, "2025-03-11"},  // 08:00 in UTC+8: a new UTC day
      {"2025-03-11T15:00:00Z", 0, 1, "2025-03-11"},
  };
  for (const auto& p : passes) {
    const int64_t now = At(p.now);
    auto prev = LoadSyncStatus(path);
    quotaState q = ResumeQuota(prev.status, host, now);
    q.dailyCount += p.ingested;
    SyncStatus s;
    AccountSyncStatus& acct = s.account_details[host];
    EXPECT_FALSE(StoreQuota(acct, q, now));
    EXPECT_EQ(acct.daily_ingested_count, p.wantCount) << p.now;
    EXPECT_EQ(acct.daily_ingested_date, p.wantDate) << p.now;
    EXPECT_TRUE(acct.quota_cooldown_until.empty());
    EXPECT_FALSE(acct.quota_message.has_value());
    ASSERT_TRUE(SaveSyncStatus(path, s));
  }
  // Another account's entry does not lend its count.
  auto prev = LoadSyncStatus(path);
  EXPECT_EQ(ResumeQuota(prev.status, "other.example.net", At("2025-03-11T16:00:00Z")).dailyCount, 0);
}

TEST_F(QuotaTest, CooldownIsCarriedUntilTheResetAndThenDropped) {
  testing::TempDir dir;
  const std::string path = dir / "status.json";
  const std::string host = "kb.example.net";

  // Pass 1 meets the quota error after 2 documents.
  const int64_t t1 = At("2025-03-10T10:00:00Z");
  quotaState q = ResumeQuota(SyncStatus{}, host, t1);
  q.dailyCount = 2;
  q.markHit(t1);
  SyncStatus s1;
  ASSERT_TRUE(StoreQuota(s1.account_details[host], q, t1));
  const AccountSyncStatus& a1 = s1.account_details[host];
  EXPECT_EQ(a1.quota_cooldown_until, "2025-03-11T08:00:00+08:00");
  ASSERT_TRUE(a1.quota_message.has_value());
  EXPECT_EQ(*a1.quota_message, buildQuotaNotice(t1, 2, nextQuotaResetTaiwan(t1)));
  ASSERT_TRUE(SaveSyncStatus(path, s1));

  // Pass 2, an hour later: still cooling down, the notice is kept with the stored end.
  const int64_t t2 = At("2025-03-10T11:00:00Z");
  quotaState q2 = ResumeQuota(LoadSyncStatus(path).status, host, t2);
  EXPECT_TRUE(q2.inCooldown(t2));
  EXPECT_EQ(q2.dailyCount, 2);
  SyncStatus s2;
  ASSERT_TRUE(StoreQuota(s2.account_details[host], q2, t2));
  EXPECT_EQ(s2.account_details[host].quota_message->resume_at, "2025-03-11T08:00:00+08:00");
  ASSERT_TRUE(SaveSyncStatus(path, s2));

  // Pass 3, after the reset: documents flow again and the cool-down is no longer written.
  const int64_t t3 = At("2025-03-11T00:00:05Z");
  quotaState q3 = ResumeQuota(LoadSyncStatus(path).status, host, t3);
  EXPECT_FALSE(q3.inCooldown(t3));
  EXPECT_EQ(q3.dailyCount, 0);
  SyncStatus s3;
  EXPECT_FALSE(StoreQuota(s3.account_details[host], q3, t3));
  EXPECT_TRUE(s3.account_details[host].quota_cooldown_until.empty());
  EXPECT_FALSE(s3.account_details[host].quota_message.has_value());
}

}  // namespace
}  // namespace dovrel::collector
