// What the generated-card tests share: an account pointed at a fake worker with a fixed
// machine identity, a pacer that counts instead of waiting, manifests from (path, mtime)
// lists, and the zone pinned so that dates do not depend on the machine.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <initializer_list>
#include <string>
#include <utility>

#include "collector/sync/config.h"
#include "collector/sync/direct_pacing.h"
#include "collector/sync/manifest.h"
#include "support/fake_worker.h"
#include "support/support.h"

namespace dovrel::collector::gencards_test {

inline constexpr const char* kRoot = "/data/專案A";
inline constexpr const char* kNamespace = "ns-Secret-42";
inline constexpr const char* kApiKey = "key-Secret-77";

inline DirectConfig AccountFor(const testing::FakeWorker& w) {
  DirectConfig c;
  c.cypher_url = w.BaseURL();
  c.namespace_ = kNamespace;
  c.api_key = kApiKey;
  c.libraries[kRoot] = "mylib";
  c.machineCache = MachineIdentity{"u@box", "Box 的電腦", "box", "u"};
  return c;
}

inline Manifest ManifestOf(std::initializer_list<std::pair<std::string, int64_t>> files) {
  Manifest m;
  for (const auto& [rel, mtime] : files) {
    ManifestEntry e;
    e.content_hash = "sha256:" + std::string(64, '0');
    e.mtime = mtime;
    m.entries[rel] = e;
  }
  return m;
}

inline void AddFile(Manifest& m, const std::string& rel, int64_t mtime) {
  ManifestEntry e;
  e.mtime = mtime;
  m.entries[rel] = e;
}

// Counts pauses; never sleeps.
struct CountingPacer {
  int calls = 0;
  Pacer pacer() {
    return Pacer{pacingDelay, [this](std::chrono::milliseconds d) {
                   EXPECT_EQ(d, pacingDelay);
                   ++calls;
                 }};
  }
};

// The text as the compact JSON encoding carries it inside a string: only line feeds need
// escaping in the cards these tests build.
inline std::string JsonEscaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out;
}

inline std::string Fixture(const std::string& name) {
  return testing::ReadFile(std::string(DOVREL_SOURCE_DIR) + "/tests/fixtures/gencards/" + name);
}

// Dates in UTC unless a test picks another zone.
class GenCardsTest : public ::testing::Test {
 protected:
  void SetUp() override { SetZone("UTC"); }
  void TearDown() override { SetZone("UTC"); }
  static void SetZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
};

}  // namespace dovrel::collector::gencards_test
