// An App living in a temp home folder, with a fixed zone, an injectable clock and, when a
// test asks for one, a fake collector child.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "app/app.h"
#include "support/fake_child.h"
#include "support/support.h"

namespace dovrel::app {

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The supervisor's default log path follows HOME; every time text follows TZ.
    setenv("HOME", home.path().c_str(), 1);
    setenv("TZ", "Asia/Taipei", 1);
    tzset();
  }

  // A new App; binBody empty means no executable path (no engine can start).
  std::unique_ptr<App> MakeApp(const std::string& binBody = "") {
    AppOptions o;
    const std::string h = home.path();
    o.paths.home = [h] { return h; };
    o.now = [this] { return timeutil::FromUnix(now); };
    o.engineBackoff = std::chrono::hours(1);
    std::string bin;
    if (!binBody.empty()) bin = testing::WriteScript(home / "bin/dovrel", binBody);
    o.binPath = [bin] { return bin; };
    o.version = "0.18.36";
    o.net = net;
    return std::make_unique<App>(std::move(o));
  }

  Paths paths() const {
    Paths p;
    const std::string h = home.path();
    p.home = [h] { return h; };
    return p;
  }
  std::string AppDir() const { return home / ".dovrel-rag"; }
  std::string ConfigPath() const { return home / ".dovrel-rag/config.json"; }
  void WriteConfig(const std::string& text) { testing::WriteFile(ConfigPath(), text); }
  std::string ReadConfig() const { return testing::ReadFile(ConfigPath()); }
  void WriteStatus(const std::string& text) {
    // As the collector does: a new file by rename.
    testing::WriteFile(AppDir() + "/status.json.new", text);
    std::rename((AppDir() + "/status.json.new").c_str(), (AppDir() + "/status.json").c_str());
  }
  std::string AppLog() const { return testing::ReadFileOr(AppDir() + "/app.log"); }
  int CountInLog(const std::string& needle) const {
    const std::string log = AppLog();
    int n = 0;
    for (size_t p = log.find(needle); p != std::string::npos; p = log.find(needle, p + 1)) ++n;
    return n;
  }

  testing::TempDir home;
  NetOptions net;  // worker time-outs and CA bundle handed to every new App
  int64_t now = 1740792600;  // 2025-03-01T09:30:00+08:00
};

// One account with the given watched folders, as config.json text.
inline std::string OneAccountConfig(const std::string& watchJson = "[]") {
  return R"({"accounts":[{"cypher_url":"https://api.example.com","namespace":"ns1","watch_folders":)" +
         watchJson + R"(}],"manifest":"/m/manifest.json"})";
}

}  // namespace dovrel::app
