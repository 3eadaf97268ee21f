// Helpers shared by the wiki tests: a watched folder in a temp dir with a fixed local zone.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <string>

#include "base/timeutil.h"
#include "support/support.h"

namespace dovrel::collector::wikitest {

// Local time is UTC+8 for every wiki test: 2024-03-01 20:00 UTC is already 2024-03-02 here,
// so a date taken in UTC shows up as wrong.
inline void FixZone() {
  setenv("TZ", "CST-8", 1);
  tzset();
}
inline timeutil::TimePoint Day1() { return timeutil::FromUnix(1709323200); }  // 2024-03-02 local
inline timeutil::TimePoint Day2() { return timeutil::FromUnix(1712001600); }  // 2024-04-02 local

// A file of tests/fixtures/wiki.
inline std::string Fixture(const std::string& name) {
  return testing::ReadFile(std::string(DOVREL_SOURCE_DIR) + "/tests/fixtures/wiki/" + name);
}

inline bool Exists(const std::string& p) {
  std::error_code ec;
  return std::filesystem::symlink_status(p, ec).type() != std::filesystem::file_type::not_found;
}

}  // namespace dovrel::collector::wikitest
