// The daily quota cool-down of an account's cloud model service. When an extraction fails
// because the free daily allocation is used up, the rest of the account's changed documents
// wait until the allocation resets at 00:00 UTC (08:00 in the fixed UTC+8 zone the notices
// speak in), and the user is told what happened, what they can do and what happens by itself.
//
// Times are Unix seconds; a time that is written back to the status file keeps the offset it
// was made or read with (ZonedTime).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timeutil.h"

namespace dovrel::collector {

// An instant and the UTC offset (seconds east) it is written with.
struct ZonedTime {
  int64_t unix = 0;
  int offset = 0;

  // "2006-01-02T15:04:05+08:00" ("Z" for a zero offset).
  std::string RFC3339() const;
  bool operator==(const ZonedTime&) const = default;
};

// Reads an RFC 3339 time, keeping its offset.
Result<ZonedTime> ParseZonedTime(std::string_view text);

// The fixed zone in which reset times are shown; no zone database is consulted.
struct FixedZone {
  std::string_view name;
  int offset;
};
inline constexpr FixedZone taipeiZone{timeutil::kTaipeiName, timeutil::kTaipeiOffset};

// The notice shown while an account is in the cool-down (kept in status.json).
struct QuotaNotice {
  std::string achievement;
  std::string exit_options;
  std::string guarantee;
  std::string resume_at;

  // achievement, "。", exit_options, "。", guarantee.
  std::string Combined() const;
  bool operator==(const QuotaNotice&) const = default;
};

// True when an error text says the daily allocation is used up.
bool isQuotaExhausted(std::string_view errText);

// 00:00 UTC of the UTC day after t's, in taipeiZone (so it reads 08:00+08:00).
ZonedTime nextQuotaResetTaiwan(int64_t t);

// The notice for `count` documents ingested today, resetting at `reset`.
QuotaNotice buildQuotaNotice(int64_t now, int64_t count, const ZonedTime& reset);

// "今天" when now and reset fall on the same calendar day in taipeiZone, else "明天".
std::string quotaResetDayWord(int64_t now, const ZonedTime& reset);

// The promise that work resumes by itself at the reset.
std::string quotaGuaranteeText(int64_t now, int64_t count, const ZonedTime& reset);

// t's UTC calendar date, "2006-01-02".
std::string todayUTC(int64_t t);

// One account's quota state for one pass, shared by all its folder passes.
struct quotaState {
  std::optional<ZonedTime> cooldownEnd;  // unset: no cool-down
  bool hit = false;                      // a quota error was met in this pass
  int64_t dailyCount = 0;                // documents ingested on the current UTC day

  // The cool-down end is set and now lies before it.
  bool inCooldown(int64_t now) const;
  // The first quota error of the pass starts the cool-down; later ones change nothing.
  void markHit(int64_t passTime);
  // The notice for the state as it stands (asked for during a cool-down; an unset end
  // would read as the Unix epoch).
  QuotaNotice noticeNow(int64_t passTime) const;

  // The state at the start of a pass, carried over from the account's previous status: the
  // daily count only when it was counted on the same UTC day as now, the cool-down end only
  // when it reads as an RFC 3339 time.
  static quotaState resume(int64_t now, std::string_view prevDate, int64_t prevCount,
                           std::string_view prevCooldownUntil);
};

}  // namespace dovrel::collector
