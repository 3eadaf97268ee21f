// The collector on the disks users keep documents on. This binary runs with
// support/disk_shim.c preloaded (preload.cpp sees to it), so a test turns a kind of disk on
// for a few steps with a Disk and the collector code it runs in-process, or the collector it
// starts as a child, meets the disk as that kind of disk.
#pragma once

#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/path.h"
#include "collector/cards/extract.h"
#include "collector/cards/wiki_manifest.h"
#include "collector/cards/wikibuild.h"
#include "e2e/e2e_fixture.h"
#include "engine/direct_fixture.h"

namespace dovrel::disks {

using Strings = std::vector<std::string>;

// What a disk lacks, as the shim's settings.
inline const Strings kNoBirth = {"DOVREL_TEST_NO_BIRTH=1"};
inline const Strings kNoBirthNoGeneration = {"DOVREL_TEST_NO_BIRTH=1", "DOVREL_TEST_NO_GENERATION=1"};
// Rename flags and unnamed files refused, hard links still made: the link fallback (NFS).
inline const Strings kLinkFallback = {"DOVREL_TEST_NO_TMPFILE=1", "DOVREL_TEST_NO_RENAME_FLAGS=1"};
// Neither unnamed files, rename flags nor hard links (some FUSE and SMB mounts).
inline const Strings kAllRefused = {"DOVREL_TEST_NO_TMPFILE=1", "DOVREL_TEST_NO_RENAME_FLAGS=1",
                                    "DOVREL_TEST_NO_LINKS=1"};

// The shim's settings ("NAME=value") in force while it lives; what was there before comes back.
class Disk {
 public:
  explicit Disk(const Strings& settings) {
    for (const std::string& s : settings) {
      const size_t eq = s.find('=');
      const std::string name = s.substr(0, eq);
      if (!was_.contains(name)) {
        const char* v = std::getenv(name.c_str());
        was_[name] = v ? std::optional<std::string>(v) : std::nullopt;
      }
      setenv(name.c_str(), eq == std::string::npos ? "" : s.substr(eq + 1).c_str(), 1);
    }
  }
  ~Disk() {
    for (const auto& [name, v] : was_) {
      if (v) {
        setenv(name.c_str(), v->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  Disk(const Disk&) = delete;
  Disk& operator=(const Disk&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> was_;
};

// A document the fake model's extract grounds in.
inline std::string Doc(const std::string& tag) {
  return "# 筆記 " + tag + "\n\n團隊每週檢討交付流程，記錄改進事項。\n編號 " + tag + "。\n";
}

// Passes of the direct engine in this process, with the real wiki filing of the fake
// model's extract (e2e::Extract: a document card and one concept card per document).
class DiskFixture : public collector::direct_test::DirectFixture {
 protected:
  void SetUp() override {
    DirectFixture::SetUp();
    extract_ = [this](const std::string& root, const std::string& rel) -> Result<Strings> {
      auto text = fs::ReadFile(path::Join(root, rel));
      if (!text) return Fail(text.error());
      const auto reply = nlohmann::json::parse(e2e::ExtractReply());
      auto x = collector::parseWikiExtractJSON(reply["output"].get<std::string>());
      if (!x) return Fail(x.error());
      return collector::BuildWikiDoc(root, rel, *text, &*x, timeutil::FromUnix(now_), warnings_);
    };
  }

  // The wiki manifest of the watched folder: document path → its card paths.
  std::map<std::string, Strings> Filed() {
    std::map<std::string, Strings> out;
    auto m = collector::loadWikiManifest(folder_.path());
    EXPECT_TRUE(m.has_value());
    if (!m) return out;
    for (const auto& d : m->docs) out[d.node == collector::kRootNodeLabel ? d.path : d.node + "/" + d.path] = d.cards;
    return out;
  }

  static Strings Failures(const std::vector<collector::DirectResult>& rs) {
    Strings out;
    for (const auto& r : rs) {
      if (r.status == "failed") out.push_back(r.type + ":" + r.path + ": " + r.error);
    }
    return out;
  }
  static Strings WarningsWith(const std::vector<collector::DirectResult>& rs, std::string_view needle) {
    Strings out;
    for (const auto& r : rs) {
      if (r.type == "warning" && r.error.find(needle) != std::string::npos) out.push_back(r.error);
    }
    return out;
  }
};

// Whether a name has the shape of a temporary file of our writes: one of our prefixes, then
// anything, then ".tmp" (a proven name, a first random one, a private name of a delete).
inline bool OursByShape(const std::string& name) {
  for (const char* prefix :
       {".card-", ".manifest-", ".manifest.json.", ".status.json.", ".machine-", ".gitignore.", ".removing-"}) {
    if (name.starts_with(prefix) && name.ends_with(".tmp")) return true;
  }
  return false;
}

// The files below dir (absolute) shaped like our temporary files, relative to dir.
inline std::set<std::string> TempFilesBelow(const std::string& dir) {
  std::set<std::string> out;
  (void)fs::Walk(dir, [&](const fs::WalkEntry& e) {
    if (e.type == fs::FileType::Regular && OursByShape(path::Base(e.rel))) out.insert(e.rel);
    return fs::WalkAction::Continue;
  });
  return out;
}

// Waits until the child stops or ends, without reaping it; true when it stopped.
inline bool StoppedOrEnded(pid_t pid) {
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return false;
  }
  return info.si_code == CLD_STOPPED;
}

}  // namespace dovrel::disks
