/*
 * Converts between Unix seconds and text. Formatting shifts the seconds by a fixed offset and
 * renders them as UTC, so no zone database is needed except for LocalOffset. Parsing checks an RFC
 * 3339 string at fixed positions and turns the date into a day count. DurationText writes compact
 * unit strings.
 */
#include "base/timeutil.h"

#include <ctime>

#include <fmt/format.h>

namespace dovrel::timeutil {

TimePoint SystemNow() { return std::chrono::system_clock::now(); }

int64_t UnixSeconds(TimePoint t) {
  // The seconds are floored, not truncated: duration_cast rounds -1.5s toward zero to -1, and the
  // nonzero fraction then subtracts one more, giving -2.
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count() -
         (t.time_since_epoch() < std::chrono::system_clock::duration::zero() &&
                  t.time_since_epoch() % std::chrono::seconds(1) != std::chrono::system_clock::duration::zero()
              ? 1
              : 0);
}

TimePoint FromUnix(int64_t sec, int64_t nsec) {
  // The nanoseconds are simply added, so a value of a second or more carries into the seconds.
  return TimePoint(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(sec) + std::chrono::nanoseconds(nsec)));
}

int LocalOffset(int64_t unixSec) {
  const time_t t = static_cast<time_t>(unixSec);
  struct tm tm;
  // tm_gmtoff gives the zone's offset east of UTC at that instant, daylight saving included.
  localtime_r(&t, &tm);
  return static_cast<int>(tm.tm_gmtoff);
}

std::string FormatAt(int64_t unixSec, int offsetSec, const char* layout) {
  // Adding the offset and formatting with gmtime_r shows the wall time at that fixed offset.
  const time_t t = static_cast<time_t>(unixSec + offsetSec);
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[128];
  // strftime returns 0 when the text does not fit in 128 bytes, which yields an empty string.
  const size_t n = strftime(buf, sizeof buf, layout, &tm);
  return std::string(buf, n);
}

std::string RFC3339(int64_t unixSec, int offsetSec) {
  std::string out = FormatAt(unixSec, offsetSec, "%Y-%m-%dT%H:%M:%S");
  if (offsetSec == 0) return out + "Z";
  const char sign = offsetSec < 0 ? '-' : '+';
  const int a = offsetSec < 0 ? -offsetSec : offsetSec;
  // An offset of 19800 gives "+05:30", and -12600 gives "-03:30".
  return out + fmt::format("{}{:02}:{:02}", sign, a / 3600, (a / 60) % 60);
}

std::string RFC3339UTC(int64_t unixSec) { return RFC3339(unixSec, 0); }
std::string RFC3339Local(int64_t unixSec) { return RFC3339(unixSec, LocalOffset(unixSec)); }

std::string UTCDate(int64_t unixSec) { return FormatAt(unixSec, 0, "%Y-%m-%d"); }
std::string LocalDate(int64_t unixSec) { return FormatAt(unixSec, LocalOffset(unixSec), "%Y-%m-%d"); }
std::string DateAt(int64_t unixSec, int offsetSec) { return FormatAt(unixSec, offsetSec, "%Y-%m-%d"); }

namespace {
// Reads exactly n ASCII digits at pos; a short string or any non-digit fails.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Counts days from 1970-01-01 in the Gregorian calendar. The year is shifted to start in March so
// a leap day falls last, and then split into 400-year eras of 146097 days each. For 1970-01-01,
// era 4 and doe 135080 give 584388+135080-719468=0.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}
}  // namespace

Result<int64_t> ParseRFC3339(std::string_view s) {
  int Y, M, D, h, m, sec;
  auto bad = [&] { return Fail("cannot parse \"" + std::string(s) + "\" as RFC 3339 time"); };
  // Digits checks its own bounds, and size()<20 runs before the separator reads, because the
  // shortest form "YYYY-MM-DDTHH:MM:SSZ" has 20 characters.
  if (!Digits(s, 0, 4, Y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, M) || s[7] != '-' ||
      !Digits(s, 8, 2, D) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, h) || s[13] != ':' ||
      !Digits(s, 14, 2, m) || s[16] != ':' || !Digits(s, 17, 2, sec)) {
    return bad();
  }
  // Second 60 is allowed for a leap second, which lands on the first second of the next minute.
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 60) return bad();
  size_t i = 19;
  // Fraction digits must be present after the dot, but they are skipped, so the result keeps whole
  // seconds only.
  if (i < s.size() && s[i] == '.') {
    ++i;
    const size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return bad();
  }
  int offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    // The offset must be exactly "±HH:MM"; the i+3 check keeps the colon read inside the string.
    if (!Digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !Digits(s, i + 4, 2, om)) {
      return bad();
    }
    // Local time minus the offset gives UTC, so "…T08:00:00+08:00" is midnight UTC.
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  // Anything after the zone, such as a trailing space, is rejected.
  if (i != s.size()) return bad();
  return DaysFromCivil(Y, static_cast<unsigned>(M), static_cast<unsigned>(D)) * 86400 + h * 3600 +
         m * 60 + sec - offset;
}

std::string DurationText(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  const bool neg = n < 0;
  // The magnitude is computed as -(n+1)+1 so that the most negative count does not overflow when
  // negated.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  // Fraction digits of v below `prec` decimal places, trailing zeros dropped.
  auto frac = [](uint64_t v, int prec) {
    std::string digits;  // collected backwards
    bool print = false;
    // For v=1500000 and prec 6, five zeros are skipped and a 5 is kept, giving ".5" with 1 left
    // over, so the output reads "1.5ms".
    for (int i = 0; i < prec; ++i) {
      const uint64_t digit = v % 10;
      print = print || digit != 0;
      if (print) digits.push_back(static_cast<char>('0' + digit));
      v /= 10;
    }
    if (print) digits.push_back('.');
    return std::make_pair(std::string(digits.rbegin(), digits.rend()), v);
  };
  // Under one second, the unit follows the size, with 0, 3 or 6 fraction places.
  if (u < 1000000000ULL) {
    int prec;
    const char* unit;
    if (u < 1000) {
      prec = 0, unit = "ns";
    } else if (u < 1000000) {
      prec = 3, unit = "µs";
    } else {
      prec = 6, unit = "ms";
    }
    auto [f, whole] = frac(u, prec);
    out = std::to_string(whole) + f + unit;
  } else {
    // From one second up, seconds keep up to nine fraction places, and minutes and hours are
    // prefixed. Minutes are always shown once hours are, so 3600s gives "1h0m0s" and 299s gives
    // "4m59s".
    auto [f, secs] = frac(u, 9);
    out = std::to_string(secs % 60) + f + "s";
    const uint64_t mins = secs / 60;
    if (mins > 0) {
      out = std::to_string(mins % 60) + "m" + out;
      const uint64_t hours = mins / 60;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  if (neg) out = std::string("-").append(out);
  return out;
}

}  // namespace dovrel::timeutil
