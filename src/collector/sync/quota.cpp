#include "collector/sync/quota.h"

#include <fmt/format.h>

namespace dovrel::collector {

namespace {

constexpr std::string_view kQuotaMarkers[] = {"10,000 neurons", "daily free allocation", "4006:"};

constexpr std::string_view kAchievement = "今天已經幫你整理了 {} 份";
// With nothing ingested today the allocation was spent elsewhere on the account (the cloud
// knowledge base's own work), so another model cannot help and the wall may come back.
constexpr std::string_view kExitOptionsNothingDone =
    "換一個模型救不了這個：你的雲端知識庫本身也在用同一份免費額度做別的事（例如重新整理索引），"
    "額度是在那邊被用光的，不是被這次的整理用掉的。真正能解除限制的只有升級 Cloudflare"
    "（每月 5 美元，移除每日免費上限）";
constexpr std::string_view kGuaranteeNothingDone =
    "額度會在{}早上 8:00 重置，但如果同一件事還在佔用額度，你可能會再撞到同一面牆——"
    "不是保證接下來就會一路處理完";
constexpr std::string_view kExitOptions = "可以換一個模型，或升級 Cloudflare（每月 5 美元）";
constexpr std::string_view kGuarantee = "不花錢也沒關係，{}早上 8:00 會自動恢復、會接著跑";

constexpr int64_t kDay = 86400;

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

std::string ZonedTime::RFC3339() const { return timeutil::RFC3339(unix, offset); }

Result<ZonedTime> ParseZonedTime(std::string_view text) {
  auto unix = timeutil::ParseRFC3339(text);
  if (!unix) return Fail(unix.error());
  ZonedTime t{*unix, 0};
  // A valid text ends in "Z" or in "±hh:mm"; the parser has checked the digits.
  if (text.size() >= 6) {
    const std::string_view tail = text.substr(text.size() - 6);
    if (tail[0] == '+' || tail[0] == '-') {
      const int h = (tail[1] - '0') * 10 + (tail[2] - '0');
      const int m = (tail[4] - '0') * 10 + (tail[5] - '0');
      t.offset = (h * 3600 + m * 60) * (tail[0] == '-' ? -1 : 1);
    }
  }
  return t;
}

std::string QuotaNotice::Combined() const {
  return achievement + "。" + exit_options + "。" + guarantee;
}

bool isQuotaExhausted(std::string_view errText) {
  for (std::string_view m : kQuotaMarkers) {
    if (errText.find(m) != std::string_view::npos) return true;
  }
  return false;
}

ZonedTime nextQuotaResetTaiwan(int64_t t) {
  return ZonedTime{(FloorDiv(t, kDay) + 1) * kDay, taipeiZone.offset};
}

std::string quotaResetDayWord(int64_t now, const ZonedTime& reset) {
  const bool sameDay =
      timeutil::DateAt(now, taipeiZone.offset) == timeutil::DateAt(reset.unix, taipeiZone.offset);
  return sameDay ? "今天" : "明天";
}

std::string quotaGuaranteeText(int64_t now, int64_t /*count*/, const ZonedTime& reset) {
  return fmt::format(fmt::runtime(kGuarantee), quotaResetDayWord(now, reset));
}

QuotaNotice buildQuotaNotice(int64_t now, int64_t count, const ZonedTime& reset) {
  QuotaNotice n;
  n.achievement = fmt::format(fmt::runtime(kAchievement), count);
  if (count == 0) {
    n.exit_options = std::string(kExitOptionsNothingDone);
    n.guarantee = fmt::format(fmt::runtime(kGuaranteeNothingDone), quotaResetDayWord(now, reset));
  } else {
    n.exit_options = std::string(kExitOptions);
    n.guarantee = quotaGuaranteeText(now, count, reset);
  }
  n.resume_at = reset.RFC3339();
  return n;
}

std::string todayUTC(int64_t t) { return timeutil::UTCDate(t); }

bool quotaState::inCooldown(int64_t now) const {
  return cooldownEnd.has_value() && now < cooldownEnd->unix;
}

void quotaState::markHit(int64_t passTime) {
  if (hit) return;
  hit = true;
  cooldownEnd = nextQuotaResetTaiwan(passTime);
}

QuotaNotice quotaState::noticeNow(int64_t passTime) const {
  return buildQuotaNotice(passTime, dailyCount, cooldownEnd.value_or(ZonedTime{}));
}

quotaState quotaState::resume(int64_t now, std::string_view prevDate, int64_t prevCount,
                              std::string_view prevCooldownUntil) {
  quotaState q;
  if (!prevDate.empty() && prevDate == todayUTC(now)) q.dailyCount = prevCount;
  if (!prevCooldownUntil.empty()) {
    // A stored end is the reset after some earlier pass, never later than the one after now;
    // a later one was written under a clock that ran ahead, and would hold every document
    // back until then.
    auto end = ParseZonedTime(prevCooldownUntil);
    if (end && end->unix <= nextQuotaResetTaiwan(now).unix) q.cooldownEnd = *end;
  }
  return q;
}

}  // namespace dovrel::collector
