// Time texts: RFC 3339 with the offset kept ("Z" for a zero offset), calendar dates, the
// fixed UTC+8 zone, and durations written like "4m59s". The clock itself is injected by
// callers (Clock), so nothing here reads the wall clock except SystemNow.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace dovrel::timeutil {

using TimePoint = std::chrono::system_clock::time_point;
using Clock = std::function<TimePoint()>;
TimePoint SystemNow();

int64_t UnixSeconds(TimePoint t);
TimePoint FromUnix(int64_t sec, int64_t nsec = 0);

// The fixed zone in which quota reset times are shown.
inline constexpr int kTaipeiOffset = 8 * 3600;
inline constexpr std::string_view kTaipeiName = "Asia/Taipei";

// Offset of the local zone (TZ) at that instant, in seconds east of UTC.
int LocalOffset(int64_t unixSec);

// "2006-01-02T15:04:05+08:00"; "Z" in place of a zero offset.
std::string RFC3339(int64_t unixSec, int offsetSec);
std::string RFC3339UTC(int64_t unixSec);
std::string RFC3339Local(int64_t unixSec);
// Parses an RFC 3339 time (fractional seconds allowed) into Unix seconds.
Result<int64_t> ParseRFC3339(std::string_view text);

// "2006-01-02" in UTC / in the local zone / at a fixed offset.
std::string UTCDate(int64_t unixSec);
std::string LocalDate(int64_t unixSec);
std::string DateAt(int64_t unixSec, int offsetSec);
// Any strftime layout at a fixed offset.
std::string FormatAt(int64_t unixSec, int offsetSec, const char* layout);

// "4m59s", "1h0m0s", "1.5s", "300ms", "0s".
std::string DurationText(std::chrono::nanoseconds d);

}  // namespace dovrel::timeutil
