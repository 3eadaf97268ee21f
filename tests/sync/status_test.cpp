/*
 * Tests the status record the collector writes for the app. They check that its encoding matches a
 * golden JSON file byte for byte and that it survives a save and load round trip. They also cover
 * file modes and atomic replacement under a concurrent reader, and decoding that drops only the
 * keys it cannot read. The rest test the helpers for file paths, short error text, carrying
 * activity forward, manifest progress counts and grouped failure reasons. FullStatus builds one
 * record that fills every key and is reused by the golden, mode and concurrency tests; each test
 * works in its own TempDir.
 */
#include "collector/sync/sync_status.h"

#include <sys/stat.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/json.h"
#include "collector/sync/progress.h"
#include "support/support.h"

namespace dovrel::collector {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// The first test compares exact bytes against this file, so key order, indentation and the missing
// trailing newline all matter; any change to how FullStatus encodes must be mirrored here.
const std::string kGolden = std::string(DOVREL_SOURCE_DIR) + "/tests/fixtures/status/golden.json";

// Every key of the record filled, two accounts (one cooling down), a retiring folder and a
// plan; maps are filled out of order to show they are written sorted.
SyncStatus FullStatus() {
  SyncStatus s;
  s.last_sync = "2025-03-10T18:30:05+08:00";
  s.extracted_ok = 3;
  s.extract_failed = 2;
  s.failures = {{"docs/壞掉.pdf", "本地萃取失敗：HTTP 500：boom"},
                {"notes/a.md", "已暫停自動重試（失敗 8 次）"}};
  s.extractor_ok = false;
  s.extractor_error = "今天已經幫你整理了 3 份。可以換一個模型，或升級 Cloudflare（每月 5 美元）。"
                      "不花錢也沒關係，明天早上 8:00 會自動恢復、會接著跑";
  s.last_activity_at = "2025-03-10T18:30:05+08:00";
  s.last_activity_ok = 3;
  s.last_activity_failed = 2;
  s.last_activity_failed_by_folder = {{"/Users/me/old", 1}, {"/Users/me/docs", 1}};
  s.cloud_version = "1.4.2";
  s.cloud_check_ok = true;

  AccountSyncStatus b;
  b.last_sync = "2025-03-10T18:30:01+08:00";
  b.cloud_check_ok = false;
  b.cloud_latest = "1.5.0";
  b.cloud_ai_ready = true;
  b.daily_ingested_date = "2025-03-10";
  s.account_details["zeta.example.net"] = b;

  AccountSyncStatus a;
  a.last_sync = "2025-03-10T18:30:00+08:00";
  a.cloud_version = "1.4.2";
  a.cloud_check_ok = true;
  a.cloud_update_known = true;
  a.cloud_update_stale = true;
  a.cloud_latest = "1.5.0";
  a.extracted_ok = 3;
  a.extract_failed = 2;
  a.cloud_ai_ready = false;
  a.cloud_ai_note = "雲端 AI 暫時有狀況（HTTP 503），稍後會自動再試";
  a.daily_ingested_date = "2025-03-10";
  a.daily_ingested_count = 3;
  a.quota_cooldown_until = "2025-03-11T08:00:00+08:00";
  a.quota_message = QuotaNotice{"今天已經幫你整理了 3 份", "可以換一個模型，或升級 Cloudflare（每月 5 美元）",
                                "不花錢也沒關係，明天早上 8:00 會自動恢復、會接著跑",
                                "2025-03-11T08:00:00+08:00"};
  s.account_details["kb.example.net:8443"] = a;

  s.retiring["/Users/me/old"] = {4, false, "HTTP 502：bad gateway"};
  s.retiring["/Users/me/gone"] = {0, true, ""};
  s.skipped_docs = {{"a.doc", ".doc"}, {"slides/old.ppt", ".ppt"}};
  s.skipped_doc_count = 2;
  s.skipped_other_count = 7;
  s.skipped_other_names = {"bin/tool.exe", "photo.heic"};
  FolderPlanStatus plan;
  plan.mode = "curated-wiki";
  plan.reason = "找到整理過的 wiki，只收它";
  plan.excluded_files = 12;
  plan.excluded_dirs = {{"src", "程式碼"}, {"node_modules", "套件"}};
  plan.excluded_dir_count = 5;
  plan.other_wiki_dirs = {"old/wiki"};
  s.folder_plans["/Users/me/notes"] = plan;
  FolderPlanStatus all;
  all.mode = "all";
  all.reason = "一般資料夾";
  s.folder_plans["/Users/me/docs"] = all;
  // Fields are positional in the order total, done, pending, stuck, unreadable, the same order the
  // encoder writes them; here 5 + 2 + 1 + 2 = 10.
  s.progress = {10, 5, 2, 1, 2};
  // The total of 3 is the sum of the two group counts, 2 + 1.
  s.failure_breakdown = {3, {{"格式不支援", 2}, {"其他", 1}}};
  return s;
}

TEST(StatusFile, GoldenEncodingAndRoundTrip) {
  const SyncStatus s = FullStatus();
  EXPECT_EQ(EncodeSyncStatus(s), ReadFile(kGolden));

  TempDir d;
  // SaveSyncStatus must create the missing parent folder itself, or this assert fails before
  // anything is compared.
  ASSERT_TRUE(SaveSyncStatus(d / "app/status.json", s));  // the folder does not exist yet
  EXPECT_EQ(ReadFile(d / "app/status.json"), ReadFile(kGolden));
  auto back = LoadSyncStatus(d / "app/status.json");
  // The streamed text is only evaluated when the expectation fails, which is exactly when error
  // holds a value, so the dereference is reached only then.
  EXPECT_FALSE(back.error.has_value()) << back.error->text();
  // This equality needs every field to survive decoding; a field that is encoded but not read back
  // fails here even when the golden bytes match.
  EXPECT_EQ(back.status, s);
}

TEST(StatusFile, EmptyRecordWritesOnlyTheAlwaysKeys) {
  // Only these keys are written for a default record: empty strings, maps and unset optionals are
  // left out, and empty failure groups are written as null.
  const std::string want = R"({
  "extracted_ok": 0,
  "extract_failed": 0,
  "extractor_ok": false,
  "last_activity_ok": 0,
  "last_activity_failed": 0,
  "cloud_check_ok": false,
  "skipped_doc_count": 0,
  "skipped_other_count": 0,
  "progress": {
    "total": 0,
    "done": 0,
    "pending": 0,
    "stuck": 0,
    "unreadable": 0
  },
  "failure_breakdown": {
    "total": 0,
    "groups": null
  }
})";
  EXPECT_EQ(EncodeSyncStatus(SyncStatus{}), want);
  // Decoding the same text must give back the default record, so a null groups value has to decode
  // to an empty list.
  EXPECT_EQ(DecodeSyncStatus(want).status, SyncStatus{});
}

TEST(StatusFile, SaveModesFolderAndFailures) {
  TempDir d;
  const std::string path = d / "status.json";
  ASSERT_TRUE(SaveSyncStatus(path, SyncStatus{}));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // A newly created file gets mode 0644 and, as the next check shows, no trailing newline.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_NE(ReadFile(path).back(), '\n');

  // A mode the user chose survives the replacement.
  chmod(path.c_str(), 0600);
  // Replacing a file the user set to 0600 must keep 0600, and the directory count below shows any
  // temporary file used for the replacement is removed.
  ASSERT_TRUE(SaveSyncStatus(path, FullStatus()));
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(fs::ReadDir(d.path())->size(), 1u) << "no temporary file left behind";

  // The folder cannot be made: a file stands where it should be. Nothing is written.
  WriteFile(d / "blocked", "x");
  // A regular file sits where the parent folder would go, so the folder cannot be created; the
  // save must report failure and leave that file's content untouched.
  EXPECT_FALSE(SaveSyncStatus(d / "blocked/status.json", SyncStatus{}));
  EXPECT_EQ(ReadFile(d / "blocked"), "x");

  // The target is a folder: the save fails and leaves no temporary file.
  fs::MkdirAll(d / "sub/status.json");
  EXPECT_FALSE(SaveSyncStatus(d / "sub/status.json", SyncStatus{}));
  // The sub folder holds only the directory named status.json, so a failed save left no stray file
  // beside it.
  EXPECT_EQ(fs::ReadDir(d / "sub")->size(), 1u);
}

// The app reads the file whenever its page asks; it must never meet half a record.
TEST(StatusFile, ConcurrentReaderNeverSeesAPartialFile) {
  TempDir d;
  const std::string path = d / "status.json";
  SyncStatus big = FullStatus();
  // Three hundred copies of the notes plan make the big record large enough that a write which was
  // not atomic would likely be caught half done.
  for (int i = 0; i < 300; ++i) {
    big.folder_plans["/folder/" + std::to_string(i)] = big.folder_plans["/Users/me/notes"];
  }
  const SyncStatus small;
  ASSERT_TRUE(SaveSyncStatus(path, small));

  std::atomic<bool> stop{false};
  std::atomic<int> reads{0}, bad{0};
  std::thread reader([&] {
    while (!stop.load()) {
      auto text = fs::ReadFile(path);
      // A missing file also counts as bad, so each replacement must never leave the path absent,
      // even for a moment.
      if (!text || !json::Parse(*text)) ++bad;
      ++reads;
    }
  });
  // Odd passes write the small record and even passes the big one, so the file size changes on
  // every save.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(SaveSyncStatus(path, i % 2 ? small : big));
  while (reads.load() < 50) std::this_thread::yield();
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0) << "of " << reads.load() << " reads";
}

TEST(StatusFile, LoadReadsWhatItCan) {
  TempDir d;
  // A missing file is reported as an error and leaves the default record.
  auto missing = LoadSyncStatus(d / "absent.json");
  EXPECT_TRUE(missing.error.has_value());
  EXPECT_EQ(missing.status, SyncStatus{});

  // Truncated JSON cannot be parsed, so an error is reported.
  WriteFile(d / "broken.json", R"({"last_sync": "2025-03-10T10:00:00Z", "extracted_ok": )");
  auto broken = LoadSyncStatus(d / "broken.json");
  EXPECT_TRUE(broken.error.has_value());

  // One key of the wrong type costs that key only; unknown keys are ignored.
  WriteFile(d / "typed.json", R"({
    "last_sync": "2025-03-10T10:00:00Z",
    "extracted_ok": "three",
    "future_key": {"x": 1},
    "last_activity_ok": 4,
    "account_details": {
      "kb.example.net": {"daily_ingested_date": "2025-03-10", "daily_ingested_count": 1.5,
                         "quota_cooldown_until": "2025-03-11T08:00:00+08:00",
                         "quota_message": null}
    },
    "failure_breakdown": {"total": 2, "groups": null},
    "progress": []
  })");
  auto typed = LoadSyncStatus(d / "typed.json");
  // An error is still reported even though most keys decode, and its text names the key that
  // failed.
  ASSERT_TRUE(typed.error.has_value());
  EXPECT_NE(typed.error->text().find("extracted_ok"), std::string::npos) << typed.error->text();
  EXPECT_EQ(typed.status.last_sync, "2025-03-10T10:00:00Z");
  // The string "three" cannot be read as a count, so the field keeps its default of 0 while the
  // keys around it still load.
  EXPECT_EQ(typed.status.extracted_ok, 0);
  EXPECT_EQ(typed.status.last_activity_ok, 4);
  const AccountSyncStatus& a = typed.status.account_details.at("kb.example.net");
  EXPECT_EQ(a.daily_ingested_date, "2025-03-10");
  // 1.5 is not a whole number, so the count stays 0, and the null quota_message below decodes as
  // unset.
  EXPECT_EQ(a.daily_ingested_count, 0);
  EXPECT_EQ(a.quota_cooldown_until, "2025-03-11T08:00:00+08:00");
  EXPECT_FALSE(a.quota_message.has_value());
  EXPECT_EQ(typed.status.failure_breakdown.total, 2);
  EXPECT_TRUE(typed.status.failure_breakdown.groups.empty());

  // The top level must be a JSON object; an array gives an error and the default record.
  auto notObject = DecodeSyncStatus("[1,2]");
  EXPECT_TRUE(notObject.error.has_value());
  EXPECT_EQ(notObject.status, SyncStatus{});
}

TEST(StatusFile, PathsBesideTheManifest) {
  // The status file and the sync-now signal sit in the manifest's folder; a bare file name gives a
  // bare name back.
  EXPECT_EQ(StatusFilePath("/home/me/.dovrel/manifest.json"), "/home/me/.dovrel/status.json");
  EXPECT_EQ(SyncNowSignalPath("/home/me/.dovrel/manifest.json"), "/home/me/.dovrel/sync-now");
  EXPECT_EQ(StatusFilePath("manifest.json"), "status.json");
}

TEST(StatusFile, ShortErrorCutsAt240CodePoints) {
  // Each of these characters is three bytes in UTF-8, so 240 of them are 720 bytes; the limit
  // counts code points, not bytes.
  const std::string han240 = [] {
    std::string s;
    for (int i = 0; i < 240; ++i) s += "錯";
    return s;
  }();
  EXPECT_EQ(shortError(han240), han240);
  // 241 code points keep the first 240 and add an ellipsis; exactly 240 is returned unchanged.
  EXPECT_EQ(shortError(han240 + "誤"), han240 + "…");
  EXPECT_EQ(shortError(std::string(241, 'x')), std::string(240, 'x') + "…");
  EXPECT_EQ(shortError(std::string(240, 'x')), std::string(240, 'x'));
  EXPECT_EQ(shortError(""), "");
}

TEST(StatusFile, LastActivityIsThisPassOnlyWhenItCountedSomething) {
  SyncStatus prev;
  prev.last_activity_at = "2025-03-09T10:00:00+08:00";
  prev.last_activity_ok = 4;
  prev.last_activity_failed = 1;
  prev.last_activity_failed_by_folder = {{"/docs", 1}};

  SyncStatus idle;
  idle.last_sync = "2025-03-10T10:00:00+08:00";
  // The idle pass counted nothing, so all four activity fields are copied over from prev.
  CarryForwardActivity(idle, prev);
  EXPECT_EQ(idle.last_activity_at, "2025-03-09T10:00:00+08:00");
  EXPECT_EQ(idle.last_activity_ok, 4);
  EXPECT_EQ(idle.last_activity_failed, 1);
  EXPECT_EQ(idle.last_activity_failed_by_folder, (std::map<std::string, int64_t>{{"/docs", 1}}));

  SyncStatus failedOnly;
  failedOnly.last_sync = "2025-03-10T10:00:00+08:00";
  failedOnly.extract_failed = 2;
  failedOnly.last_activity_failed_by_folder = {{"/notes", 2}};
  // Failures alone count as activity: the time comes from last_sync, the counts from extracted_ok
  // and extract_failed, and the current folder map is kept.
  CarryForwardActivity(failedOnly, prev);
  EXPECT_EQ(failedOnly.last_activity_at, "2025-03-10T10:00:00+08:00");
  EXPECT_EQ(failedOnly.last_activity_ok, 0);
  EXPECT_EQ(failedOnly.last_activity_failed, 2);
  EXPECT_EQ(failedOnly.last_activity_failed_by_folder, (std::map<std::string, int64_t>{{"/notes", 2}}));
}

ManifestEntry Entry(const char* content, const char* ingested, int64_t fails) {
  ManifestEntry e;
  e.content_hash = content;
  e.ingested_hash = ingested;
  e.fail_count = fails;
  return e;
}

TEST(Progress, CountsOfAManifest) {
  Manifest m;
  // An entry is done when both hashes match and are not empty; eight failures mark stuck.md as
  // stuck, and an empty ingested hash marks new.md as pending, which gives {3, 1, 1, 1, 0}.
  m.entries["done.md"] = Entry("sha256:aa", "sha256:aa", 0);
  m.entries["stuck.md"] = Entry("sha256:bb", "sha256:b0", 8);
  m.entries["new.md"] = Entry("sha256:cc", "", 0);
  EXPECT_EQ(Progress(m), (SyncProgress{3, 1, 1, 1, 0}));

  Manifest edge;
  // Seven failures still count as pending while eight count as stuck, and a matching hash counts
  // as done whatever the fail count, which gives {3, 1, 2, 0, 0}.
  edge.entries["never-hashed.md"] = {};  // empty hashes are equal but not done
  edge.entries["seven.md"] = Entry("sha256:dd", "", 7);
  edge.entries["done-despite-failures.md"] = Entry("sha256:ee", "sha256:ee", 12);
  EXPECT_EQ(Progress(edge), (SyncProgress{3, 1, 2, 0, 0}));
  EXPECT_EQ(Progress(Manifest{}), SyncProgress{});

  // Add sums the two values field by field.
  EXPECT_EQ(SyncProgress({1, 2, 3, 4, 5}).Add({10, 20, 30, 40, 50}), (SyncProgress{11, 22, 33, 44, 55}));
}

TEST(FailureBreakdownTest, Categories) {
  const std::pair<const char*, std::string_view> cases[] = {
      {"本地萃取失敗：HTTP 500：internal error", "其他"},
      {"", "其他"},
      {"open /w/a.md: permission denied", "其他"},
      {"萃取器未設定，已跳過（不直送原文）", "其他"},
      {"workers ai: you used 10,000 neurons today", "今天的 AI 額度用完了"},
      {"error 4006", "今天的 AI 額度用完了"},
      {"今天已經幫你整理了 0 份。…", "今天的 AI 額度用完了"},
      {"會自動恢復", "今天的 AI 額度用完了"},
      {"額度不支援", "今天的 AI 額度用完了"},
      {"檔案裡沒有可抽取的文字", "檔案讀不出文字"},
      {"沒有可抽取的文字（不支援掃描檔）", "檔案讀不出文字"},
      {"尚未支援的檔案格式", "格式不支援"},
      {"這種檔案不支援", "格式不支援"},
  };
  // Anything that matches no known wording, including empty text, falls into the catch-all group.
  for (auto [text, want] : cases) EXPECT_EQ(ClassifyFailure(text), want) << text;
}

TEST(FailureBreakdownTest, GroupsInFixedOrder) {
  EXPECT_EQ(BuildFailureBreakdown({}), (FailureBreakdown{0, {}}));
  // Groups come out in a fixed category order, not sorted by count or by input order, and
  // categories with no entries are left out.
  EXPECT_EQ(BuildFailureBreakdown({"檔案裡沒有可抽取的文字", "尚未支援的檔案格式", "尚未支援的檔案格式"}),
            (FailureBreakdown{3, {{"格式不支援", 2}, {"檔案讀不出文字", 1}}}));
  EXPECT_EQ(BuildFailureBreakdown({"", "boom", "4006:", "尚未支援的檔案格式"}),
            (FailureBreakdown{4, {{"格式不支援", 1}, {"今天的 AI 額度用完了", 1}, {"其他", 2}}}));

  SyncStatus none;
  none.failure_breakdown = BuildFailureBreakdown({});
  // An empty breakdown is written with groups as null rather than an empty array.
  EXPECT_NE(EncodeSyncStatus(none).find("\"failure_breakdown\": {\n    \"total\": 0,\n    \"groups\": null\n  }"),
            std::string::npos);
}

}  // namespace
}  // namespace dovrel::collector
