// A watched folder, an app folder and an account pointed at a fake worker, for the tests of
// the direct pass. Pauses are counted, never slept; the clock is fixed; the model is a fake
// that writes one well-formed card per document (or what a test asks for).
#pragma once

#include <sys/time.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/path.h"
#include "collector/engine/direct.h"
#include "collector/sync/cloud_latest.h"
#include "collector/sync/cloud_version.h"
#include "support/fake_worker.h"
#include "support/support.h"

namespace dovrel::collector::direct_test {

// A card the quality gate passes against kSource (no anchors, few claims, its own words).
inline constexpr const char* kGoodCard =
    "---\ntags: [測試]\ngloss: 一份說明測試流程的文件。\ncreated: 2024-01-01\nupdated: 2024-01-01\n---\n"
    "# 測試文件\n\n## 摘要\n這份文件說明團隊的測試流程。\n\n## 重點\n- 每天都要測試\n\n"
    "## 實體\n- **測試**（概念）— 檢查程式是否正確。\n\n## 關聯\n";
// The same card without its entities section: a hard finding.
inline constexpr const char* kBlockedCard =
    "---\ntags: [測試]\ngloss: 一份說明測試流程的文件。\ncreated: 2024-01-01\nupdated: 2024-01-01\n---\n"
    "# 測試文件\n\n## 摘要\n這份文件說明團隊的測試流程。\n\n## 重點\n- 每天都要測試\n\n## 關聯\n";
// Thirteen points: only a soft finding.
inline std::string SoftCard() {
  std::string c = "---\ntags: [測試]\ngloss: 一份說明測試流程的文件。\ncreated: 2024-01-01\nupdated: 2024-01-01\n---\n"
                  "# 測試文件\n\n## 摘要\n這份文件說明團隊的測試流程。\n\n## 重點\n";
  for (int i = 0; i < 13; ++i) c += "- 每天都要測試第" + std::string(1, static_cast<char>('a' + i)) + "項\n";
  return c + "\n## 實體\n- **測試**（概念）— 檢查程式是否正確。\n\n## 關聯\n";
}
inline const std::string kSource =
    "測試流程說明。\n我們每天都要測試。\n測試可以檢查程式是否正確。\n團隊一起維護測試。\n"
    "新進同事第一週先熟悉整套流程，再開始撰寫自己的案例。\n"
    "每次修改之前先跑一遍既有案例，修改之後再跑一遍，確認沒有弄壞別的地方。\n"
    "案例要短小、清楚，一個案例只檢查一件事，失敗時才看得出原因。\n"
    "遇到偶爾失敗的案例，不要直接重跑了事，要找出不穩定的根源並修好。\n"
    "每週五下午大家一起回顧本週新增的案例，互相提出改進建議。\n"
    "文件放在共用資料夾，任何人都可以補充說明或修正錯字。\n";

inline constexpr const char* kNamespace = "ns-Secret-42";

inline ManifestEntry EntryWithHash(const std::string& hash) {
  ManifestEntry e;
  e.content_hash = hash;
  return e;
}


class DirectFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    oldHome_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", app_.path().c_str(), 1);
    cfg_.manifest = app_ / "manifest.json";
    cfg_.cypher_url = worker_.BaseURL();
    cfg_.namespace_ = kNamespace;
    cfg_.api_key = kNamespace;
    cfg_.extractor = "gemma";
    cfg_.extractor_explicit = true;
    cfg_.gemini_api_key = "gkey";
    cfg_.ingest_workflow = "rag_ingest_direct";
    cfg_.removed_workflow = "rag_takedown_direct";
    cfg_.card_ingest_workflow = "rag_ingest_card";
    cfg_.max_removed_ratio = 0.4;
    cfg_.machineCache = MachineIdentity{"u@box", "box", "box", "u"};
    env_.clock = [this] { return timeutil::FromUnix(now_); };
    env_.pacer = Pacer{pacingDelay, [this](std::chrono::milliseconds) { ++pauses_; }};
    env_.extract = [this](DirectConfig&, const std::string& root, const std::string& rel,
                          std::vector<std::string>* warnings) {
      warnings_ = warnings;
      return extract_(root, rel);
    };
    extract_ = [this](const std::string& root, const std::string& rel) { return WriteCards(root, rel, {kGoodCard}); };
    prevRelease_ = SetLatestReleaseFetcher([] { return VersionLookup{"1.2.0", true}; });
    prevBundle_ = SetBundleVersionFetcher([](const std::string&) { return VersionLookup{"1.2.0", true}; });
  }
  void TearDown() override {
    SetLatestReleaseFetcher(prevRelease_);
    SetBundleVersionFetcher(prevBundle_);
    setenv("HOME", oldHome_.c_str(), 1);
  }

  // Writes the cards into root/.wiki and returns their relative paths.
  static Result<std::vector<std::string>> WriteCards(const std::string& root, const std::string& rel,
                                                     std::vector<std::string> texts) {
    std::vector<std::string> out;
    for (size_t i = 0; i < texts.size(); ++i) {
      const std::string card = ".wiki/" + pageNameOf(rel) + (i == 0 ? "" : "-" + std::to_string(i)) + ".md";
      testing::WriteFile(path::Join(root, card), texts[i]);
      out.push_back(card);
    }
    return out;
  }

  void Write(const std::string& rel, const std::string& text, int64_t mtime = 0) {
    testing::WriteFile(folder_ / rel, text);
    if (mtime != 0) {
      struct timeval tv[2] = {{mtime, 0}, {mtime, 0}};
      utimes((folder_ / rel).c_str(), tv);
    }
  }

  FolderOutcome Pass(bool dryRun = false) {
    return runDirectOnceRoot(cfg_, folder_.path(), dryRun, quota_, timeutil::FromUnix(now_), env_);
  }

  Manifest Stored() {
    auto m = LoadManifest(cfg_.manifestPathFor(folder_.path()), folder_.path());
    EXPECT_TRUE(m.has_value());
    return m ? *m : Manifest{};
  }

  // type:path:status of each result, in order, generated cards left out.
  static std::vector<std::string> Summary(const std::vector<DirectResult>& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs) {
      if (r.type == "inventory" || r.type == "folder") continue;
      out.push_back(r.type + ":" + r.path + ":" + r.status);
    }
    return out;
  }

  // Requests to one workflow.
  std::vector<testing::RecordedRequest> Posts(const std::string& workflow) {
    return worker_.RequestsTo(std::string("/webhooks/named/") + kNamespace + "/" + workflow + "/trigger", "POST");
  }
  // Card posts of documents (the generated folder and inventory cards carry the mark).
  std::vector<nlohmann::json> DocCardPosts() {
    std::vector<nlohmann::json> out;
    for (const auto& r : Posts("rag_ingest_card")) {
      auto j = r.json();
      if (!IsMarked(path::Base(j.value("path", "")))) out.push_back(j);
    }
    return out;
  }

  testing::FakeWorker worker_;
  testing::TempDir app_;
  testing::TempDir folder_;
  DirectConfig cfg_;
  DirectEnv env_;
  quotaState quota_;
  int64_t now_ = 1765000000;  // 2025-12-06T05:46:40Z
  int pauses_ = 0;
  std::function<Result<std::vector<std::string>>(const std::string&, const std::string&)> extract_;
  std::vector<std::string>* warnings_ = nullptr;  // where the extraction under way reports its warnings
  std::string oldHome_;
  ReleaseFetcher prevRelease_;
  BundleVersionFetcher prevBundle_;
};

}  // namespace dovrel::collector::direct_test
