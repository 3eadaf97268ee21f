// A whole collector against a fake worker: an app folder with config.json, a watched folder,
// and the built executable started as the desktop app starts it.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "support/fake_worker.h"
#include "support/process.h"
#include "support/support.h"

namespace dovrel::e2e {

inline constexpr const char* kNamespace = "ns-e2e-Secret";

// The model's extract for every document: one document card and one concept card.
inline nlohmann::json Extract() {
  return {
      {"gloss", "團隊交付流程的整理。"},
      {"tags", {"流程"}},
      {"summary", "文件說明團隊如何檢討交付流程。"},
      {"points", {"每週檢討一次"}},
      {"entities", nlohmann::json::array()},
      {"concepts",
       {{{"name", "交付檢討"},
         {"gloss", "定期回顧交付成果的會議。"},
         {"tags", {"會議"}},
         {"summary", "大家一起回顧本週的交付。"},
         {"points", {"找出可以改進的地方"}},
         {"entities", nlohmann::json::array()},
         {"facts", nlohmann::json::array()},
         {"relations", nlohmann::json::array()}}}}};
}

// The worker's answer carrying that extract.
inline std::string ExtractReply() { return nlohmann::json{{"success", true}, {"output", Extract().dump()}}.dump(); }

// One collector's world: the fake worker, the app folder and the watched folder. Several can
// live side by side (the crash test runs a few at once).
class World {
 public:
  World() {
    worker_.SetDefault("POST", testing::kExtractPath, testing::Reply{200, ExtractReply(), "application/json", {}, {}});
    WriteConfig();
  }

  void WriteConfig(int pollSeconds = 5) {
    nlohmann::json cfg = {
        {"manifest", app_ / "manifest.json"},
        {"extractor", "workers-ai"},
        {"extractor_explicit", true},
        {"poll_interval_sec", pollSeconds},
        {"accounts",
         {{{"cypher_url", worker_.BaseURL()}, {"namespace", kNamespace}, {"watch_folders", {folder_.path()}}}}}};
    testing::WriteFile(app_ / "config.json", cfg.dump(2));
  }

  std::vector<std::string> Env() const {
    return {"HOME=" + app_.path(), "TZ=UTC", "DOVREL_RELEASE_URL=" + worker_.BaseURL(), "http_proxy=", "https_proxy=",
            "HTTP_PROXY=", "HTTPS_PROXY="};
  }

  // Runs one pass; returns the exit status and leaves the round records in records_.
  int Once() {
    testing::ChildProcess p({"--collector", "direct", "--config", app_ / "config.json", "--once"}, Env());
    const int status = p.Wait();
    records_ = testing::JsonValues(p.Out());
    err_ = p.Err();
    return status;
  }

  // "type:path:status" of the done record's results, generated cards left out.
  std::vector<std::string> Results() const {
    std::vector<std::string> out;
    if (records_.size() < 2) return out;
    for (const auto& r : records_[1]["results"]) {
      const std::string type = r.value("type", "");
      if (type == "inventory" || type == "folder") continue;
      out.push_back(type + ":" + r.value("path", "") + ":" + r.value("status", ""));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  testing::FakeWorker worker_;
  testing::TempDir app_;
  testing::TempDir folder_;
  std::vector<nlohmann::json> records_;
  std::string err_;
};

class E2E : public ::testing::Test, public World {};

}  // namespace dovrel::e2e
