// The standalone folder commands and the card check as whole processes: `scan`, `upload`,
// `sync` and `lint` run from the built executable on temporary folders, with a fake object
// storage and a fake trigger receiver on loopback.
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "base/hash.h"
#include "base/json.h"
#include "collector/sync/ingestplan.h"
#include "office_cards.h"
#include "support/fake_worker.h"
#include "support/process.h"
#include "support/support.h"
#include "sync/folder_tree.h"

namespace dovrel::collector {
namespace {

using testing::FakeWorker;
using testing::Reply;
using testing::TempDir;

using Env = std::vector<std::pair<std::string, std::string>>;

// Wraps a command's outcome. json() parses standard output with key order kept. When the output is
// not JSON it returns an empty value, so a test's later checks on fields fail there and the test
// still reaches its own assertions.
struct Outcome : testing::CommandOutcome {
  json::OrderedJson json() const {
    auto v = json::ParseOrdered(out);
    return v ? *v : json::OrderedJson();
  }
};

// Every path and argument pasted into the shell command line goes through this quoting, so blanks
// and odd bytes in temporary paths reach the executable unchanged.
const auto& Quote = testing::ShellQuote;

// Runs "dovrel --collector <args>" in cwd with only the given environment (and a PATH).
// launcher, when given, runs the executable (a trailing blank included).
Outcome Collector(const std::vector<std::string>& args, const Env& env = {}, const std::string& cwd = "",
                  const std::string& launcher = "") {
  // A fresh folder that lives only for this call serves as HOME. Whatever the executable would
  // read or write under the home directory starts empty on every run.
  TempDir d;
  std::string cmd;
  if (!cwd.empty()) cmd += "cd " + Quote(cwd) + " && ";
  // env -i starts the child with an empty environment. Only PATH, this HOME, UTC as the time zone
  // and the pairs given below reach it, so the developer's own CF_* or DOVREL_* variables can
  // never leak into a case.
  cmd += "env -i PATH=/usr/bin:/bin HOME=" + Quote(d.path()) + " TZ=UTC";
  for (const auto& [k, v] : env) cmd += " " + k + "=" + Quote(v);
  // The launcher is pasted in raw, before the quoted binary, so it must end in a blank of its own
  // (as "unshare --user " does). The default empty launcher leaves just the binary.
  cmd += " " + launcher + Quote(DOVREL_BINARY) + " --collector";
  for (const auto& a : args) cmd += " " + Quote(a);
  return Outcome{testing::RunCommand(cmd)};
}

bool Exists(const std::string& p) { return std::filesystem::exists(p); }

// Objects are keyed by the SHA-256 of their content, so two files with the same bytes share one
// key: "fresh content" in new.md and twin.md is a single object.
std::string Key(const std::string& content) { return "raw/" + hash::Sha256Hex(content); }

// The first line every folder command writes to standard error when the plan reads everything.
// Tests compare standard error to it exactly, so any other line on stderr makes them fail.
const std::string kPlanLine = "收檔策略：all — " + std::string(kPlanReasonAll) + "\n";
// Both secrets are checked by ExpectNoSecrets against stdout and stderr. The hook secret lives
// only in the URL path, not in a header.
constexpr const char* kToken = "tok-SECRET-9f8e";
// A pattern that matches every object path in the fake bucket. Used as a default reply for all
// lookups and to collect every request that touched storage.
constexpr const char* kObjects = "/accounts/acc/r2/buckets/bkt/objects/**";
constexpr const char* kHookPath = "/webhooks/named/HOOKSECRET/ingest/trigger";

Reply Status(int status, std::string body = "") { return testing::TextReply(status, std::move(body)); }

// Output is the record indented by two spaces with one line break after it.
void ExpectLayout(const Outcome& o) {
  // Parsing and indenting again must give back the exact text. That holds only if the command
  // prints the record with two-space indentation, in its own key order, and nothing else but one
  // trailing line break.
  auto v = json::ParseOrdered(o.out);
  ASSERT_TRUE(v) << o.out;
  EXPECT_EQ(o.out, json::Indent(*v) + "\n");
}

// Events as "type path" texts.
std::vector<std::string> Events(const json::OrderedJson& payload) {
  std::vector<std::string> out;
  // Events keep the payload's order, so the comparisons also pin the order in which the command
  // reports them.
  for (const auto& e : payload.at("events")) out.push_back(e.at("type").get<std::string>() + " " + e.at("path").get<std::string>());
  return out;
}

using Strings = std::vector<std::string>;

class StandaloneTest : public ::testing::Test {
 protected:
  // With no argument this is the watched folder itself. The JSON's "root" is compared with this
  // absolute path even when the command was given ".".
  std::string Root(const std::string& rel = "") const { return rel.empty() ? root.path() : root / rel; }
  // The manifest lives in a separate temporary folder, outside the watched one, so it is never
  // scanned as a document unless a test puts it inside on purpose.
  std::string ManifestPath() const { return state / "manifest.json"; }
  void Write(const std::string& rel, const std::string& content) { testing::WriteFile(root / rel, content); }
  Strings Folder(const std::string& cmd, Strings extra = {}) const {
    Strings a = {cmd, "--root", Root(), "--manifest", ManifestPath()};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  // The trailing slash on CF_API_BASE is part of the value the executable is given. The fake
  // storage then receives paths starting at /accounts/.
  Env StorageEnv() const {
    return {{"CF_ACCOUNT_ID", "acc"}, {"CF_API_TOKEN", kToken}, {"R2_BUCKET", "bkt"}, {"CF_API_BASE", fake.BaseURL() + "/"}};
  }
  Env SyncEnv() const {
    Env e = StorageEnv();
    e.emplace_back("DOVREL_TRIGGER_URL", fake.BaseURL() + kHookPath);
    return e;
  }
  // Gives an empty value when the manifest is missing or unparseable, so field checks fail rather
  // than the helper.
  json::Json SavedManifest() const {
    auto v = json::Parse(testing::ReadFile(ManifestPath()));
    return v ? *v : json::Json();
  }
  // Neither the token nor the trigger's secret may show up anywhere.
  static void ExpectNoSecrets(const Outcome& o) {
    for (const char* secret : {kToken, "HOOKSECRET"}) {
      EXPECT_EQ(o.out.find(secret), std::string::npos) << secret;
      EXPECT_EQ(o.err.find(secret), std::string::npos) << secret;
    }
  }

  TempDir root;
  TempDir state;
  // One fake server plays both object storage and the trigger receiver. Requests are told apart by
  // path, and every test can assert on everything the process sent over the network.
  FakeWorker fake;
};

TEST_F(StandaloneTest, ScanPrintsTheChangesAndRecordsThemUnlessDryRun) {
  Write("a.md", "alpha");
  // A first scan with no manifest yet: a.md is reported as added and the manifest is created.
  Outcome o = Collector(Folder("scan"));
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, kPlanLine);
  ExpectLayout(o);
  const auto p = o.json();
  EXPECT_EQ(Events(p), Strings{"added a.md"});
  EXPECT_EQ(p.at("root"), Root());
  EXPECT_EQ(p.at("events")[0].at("r2_key"), Key("alpha"));
  const json::Json m = SavedManifest();
  EXPECT_EQ(m.at("folder_id"), p.at("folder_id"));
  EXPECT_EQ(m.at("entries").at("a.md").at("content_hash"), "sha256:" + hash::Sha256Hex("alpha"));
  // A scan records content hashes only. Nothing is marked ingested, so the same file keeps being
  // reported as added until a sync succeeds.
  EXPECT_FALSE(m.at("entries").at("a.md").contains("ingested_hash"));

  // A dry run reports the same way and leaves the manifest alone.
  Write("b.md", "beta");
  const std::string before = testing::ReadFile(ManifestPath());
  o = Collector(Folder("scan", {"--dry-run"}));
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, kPlanLine);
  // a.md is reported again alongside b.md because it was never marked ingested.
  EXPECT_EQ(Events(o.json()), (Strings{"added a.md", "added b.md"}));
  EXPECT_EQ(testing::ReadFile(ManifestPath()), before);

  // Nor is a missing manifest created.
  o = Collector({"scan", "--dry-run", "--root", Root(), "--manifest", state / "new.json"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_FALSE(Exists(state / "new.json"));
}

TEST_F(StandaloneTest, RelativePathsAndAManifestInsideTheFolder) {
  // ".yaml" is a tracked document type: the manifest must still never track itself.
  Write("a.md", "alpha");
  // Single-dash flags and the "=value" form are accepted. The relative root is resolved against
  // the working directory before it is reported.
  Outcome o = Collector({"scan", "-root", ".", "-manifest=state.yaml"}, {}, Root());
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(Events(o.json()), Strings{"added a.md"});
  EXPECT_EQ(o.json().at("root"), Root());
  // The second scan still reports only a.md. The manifest written as state.yaml inside the folder
  // was not picked up as a new document, although ".yaml" files are tracked.
  o = Collector({"scan", "--root", ".", "--manifest", "state.yaml"}, {}, Root());
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(Events(o.json()), Strings{"added a.md"});
  EXPECT_FALSE(Exists(ManifestPath()));
  EXPECT_TRUE(Exists(Root("state.yaml")));
}

TEST_F(StandaloneTest, WrongUsage) {
  const std::string required = "錯誤：--root 與 --manifest 皆為必填\n";
  struct Case {
    Strings args;
    int status;
    std::string err;  // exact when not empty
  };
  // Usage errors exit with status 2 and help exits with 0. An empty err leaves stderr unchecked
  // for cases whose wording comes from the flag parser.
  const Case cases[] = {
      {{"scan"}, 2, required},
      {{"upload", "--root", Root()}, 2, required},
      {{"sync", "--manifest", ManifestPath()}, 2, required},
      {{"scan", "--root", "", "--manifest", ManifestPath()}, 2, required},
      {{"scan", "--bogus"}, 2, ""},
      {{"scan", "--root", Root(), "--manifest", ManifestPath(), "--max-removed-ratio", "lots"}, 2, ""},
      {{"sync", "-h"}, 0, ""},
      {{"lint"}, 2, "用法：collector lint <卡片.md> [--source <原稿>] [--strict]\n"},
      {{"lint", "--strict"}, 2, "用法：collector lint <卡片.md> [--source <原稿>] [--strict]\n"},
      {{"lint", "--nope", "c.md"}, 2, ""},
  };
  for (const Case& c : cases) {
    const Outcome o = Collector(c.args);
    EXPECT_EQ(o.status, c.status) << c.args[0] << " " << o.err;
    // No case, help included, writes to standard output. Help and errors go to standard error
    // only.
    EXPECT_EQ(o.out, "");
    if (!c.err.empty()) {
      EXPECT_EQ(o.err, c.err);
    }
  }
  // The flag list names the folder commands' flags with their help texts.
  const Outcome help = Collector({"scan", "--help"});
  EXPECT_NE(help.err.find("-max-removed-ratio float"), std::string::npos) << help.err;
  EXPECT_NE(help.err.find("大量刪除防呆門檻（removed 數 > manifest 條目 × 本值 → 全部不下架、只發警告） (default 0.4)"),
            std::string::npos)
      << help.err;
  // None of the failed invocations got far enough to write a manifest.
  EXPECT_FALSE(Exists(ManifestPath()));
}

TEST_F(StandaloneTest, MissingEnvironmentEndsBeforeAnyWork) {
  const std::string storage = "（設定只走環境變數，絕不寫進 repo/code）\n";
  const std::string trigger =
      "collector: sync 缺環境變數：DOVREL_TRIGGER_URL（named-webhook 觸發完整 URL，設定只走環境變數，絕不寫進 repo/code）\n";
  Env storageOnly = StorageEnv();
  Env capitalScheme = StorageEnv();
  // An upper-case scheme is rejected like any non-http URL. The expected message cuts the URL
  // after its scheme, so the secret in the path never appears.
  capitalScheme.emplace_back("DOVREL_TRIGGER_URL", "HTTPS://example.test/webhooks/named/HOOKSECRET/x/trigger");
  struct Case {
    std::string cmd;
    Env env;
    std::string err;
  };
  // Missing variable names are listed in a fixed order. Storage variables are checked before the
  // trigger URL: the third case lacks only storage variables and gets the storage message, not the
  // trigger one.
  const Case cases[] = {
      {"upload", {}, "collector: R2 上傳缺環境變數：CF_ACCOUNT_ID, CF_API_TOKEN, R2_BUCKET" + storage},
      {"upload", {{"CF_ACCOUNT_ID", "acc"}}, "collector: R2 上傳缺環境變數：CF_API_TOKEN, R2_BUCKET" + storage},
      {"sync", {{"CF_API_TOKEN", kToken}, {"DOVREL_TRIGGER_URL", "https://x.test/"}},
       "collector: R2 上傳缺環境變數：CF_ACCOUNT_ID, R2_BUCKET" + storage},
      {"sync", storageOnly, trigger},
      {"sync", capitalScheme, "collector: DOVREL_TRIGGER_URL 必須是完整 URL（http/https），得到：HTTPS://…\n"},
  };
  Write("a.md", "alpha");
  for (const Case& c : cases) {
    const Outcome o = Collector(Folder(c.cmd), c.env);
    EXPECT_EQ(o.status, 2) << c.err;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err);
    ExpectNoSecrets(o);
  }
  EXPECT_FALSE(Exists(ManifestPath()));
  // Every case ends before any request. No storage lookup is made until the whole environment
  // checks out.
  EXPECT_TRUE(fake.Requests().empty());
}

TEST_F(StandaloneTest, DryRunsPlanWithoutEnvironmentOrNetwork) {
  Write("a.md", "alpha");
  Write("sub/b.txt", "beta");
  // Run once with no environment and once with the full one. A dry run needs neither, and neither
  // sends anything.
  for (const Env& env : {Env{}, SyncEnv()}) {
    Outcome o = Collector(Folder("upload", {"--dry-run"}), env);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, kPlanLine);
    ExpectLayout(o);
    auto v = o.json();
    EXPECT_EQ(Events(v.at("trigger")), (Strings{"added a.md", "added sub/b.txt"}));
    EXPECT_EQ(json::Compact(v.at("uploads")),
              R"([{"path":"a.md","r2_key":")" + Key("alpha") + R"(","status":"planned"},{"path":"sub/b.txt","r2_key":")" +
                  Key("beta") + R"(","status":"planned"}])");
    // upload has no dispatch step, so its record carries no "dispatch" key at all. sync adds one,
    // planned with nothing marked.
    EXPECT_FALSE(v.contains("dispatch"));

    o = Collector(Folder("sync", {"-dry-run"}), env);
    ASSERT_EQ(o.status, 0) << o.err;
    v = o.json();
    EXPECT_EQ(v.at("uploads").size(), 2u);
    EXPECT_EQ(json::Compact(v.at("dispatch")), R"({"status":"planned","marked_count":0})");
  }
  EXPECT_FALSE(Exists(ManifestPath()));
  EXPECT_TRUE(fake.Requests().empty());
}

TEST_F(StandaloneTest, UploadStoresNewContentOnce) {
  Write("new.md", "fresh content");
  Write("same.pdf", "%PDF stored before");
  Write("twin.md", "fresh content");  // same content, one object
  // By default every lookup answers 404, "not stored yet". The queued replies below override that
  // for specific keys, in the order they are enqueued.
  fake.SetDefault("GET", kObjects, Status(404));
  // A 206 with one byte counts as "already stored", so same.pdf is skipped without a PUT.
  fake.Enqueue("GET", std::string("/accounts/acc/r2/buckets/bkt/objects/") + Key("%PDF stored before"), Status(206, "%"));
  // The twin's lookup comes after the first upload: by then the object is there.
  fake.Enqueue("GET", std::string("/accounts/acc/r2/buckets/bkt/objects/") + Key("fresh content"), Status(404));
  // Content-addressed dedup within one run: new.md's lookup takes the 404 and uploads, then
  // twin.md's lookup of the same key takes the 200 and is skipped.
  fake.Enqueue("GET", std::string("/accounts/acc/r2/buckets/bkt/objects/") + Key("fresh content"), Status(200, "f"));

  Outcome o = Collector(Folder("upload"), StorageEnv());
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, kPlanLine);
  ExpectLayout(o);
  ExpectNoSecrets(o);
  const auto v = o.json();
  EXPECT_EQ(Events(v.at("trigger")), (Strings{"added new.md", "added same.pdf", "added twin.md"}));
  EXPECT_EQ(json::Compact(v.at("uploads")),
            R"([{"path":"new.md","r2_key":")" + Key("fresh content") + R"(","status":"uploaded"},)" +
                R"({"path":"same.pdf","r2_key":")" + Key("%PDF stored before") + R"(","status":"skipped_exists"},)" +
                R"({"path":"twin.md","r2_key":")" + Key("fresh content") + R"(","status":"skipped_exists"}])");
  auto puts = fake.RequestsTo(kObjects, "PUT");
  // Three documents, one PUT: only the first copy of new content is sent.
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].path, std::string("/accounts/acc/r2/buckets/bkt/objects/") + Key("fresh content"));
  EXPECT_EQ(puts[0].body, "fresh content");
  // Storage calls authenticate with the token as a bearer header. ExpectNoSecrets still requires
  // that the token never shows in the output.
  EXPECT_EQ(puts[0].header("Authorization"), std::string("Bearer ") + kToken);
  // Upload alone never marks anything ingested.
  const json::Json m = SavedManifest();
  EXPECT_EQ(m.at("entries").size(), 3u);
  EXPECT_FALSE(m.at("entries").at("new.md").contains("ingested_hash"));
}

TEST_F(StandaloneTest, AFailedUploadFailsTheCommandButKeepsTheScan) {
  Write("a.md", "alpha");
  Write("b.md", "beta");
  fake.SetDefault("GET", kObjects, Status(404));
  // Only a.md's PUT fails. b.md falls through to the fake's default reply and is uploaded, showing
  // that one failure does not stop the others.
  fake.Enqueue("PUT", std::string("/accounts/acc/r2/buckets/bkt/objects/") + Key("alpha"), Status(500, "  disk on fire \n"));
  const Outcome o = Collector(Folder("upload"), StorageEnv());
  EXPECT_EQ(o.status, 1);
  ExpectLayout(o);
  const auto uploads = o.json().at("uploads");
  EXPECT_EQ(uploads[0].at("status"), "failed");
  // The error names the key and the HTTP status, with the reply body trimmed of its surrounding
  // blanks.
  EXPECT_EQ(uploads[0].at("error"), "PUT " + Key("alpha") + " 失敗（HTTP 500）：disk on fire");
  EXPECT_EQ(uploads[1].at("status"), "uploaded");
  // The scan part is saved even though the command exits with 1, so both files are in the
  // manifest.
  EXPECT_EQ(SavedManifest().at("entries").size(), 2u);
}

TEST_F(StandaloneTest, SyncSendsStoredChangesAndMarksThem) {
  Write("a.md", "alpha");
  Write("b.md", "beta");
  fake.SetDefault("GET", kObjects, Status(404));
  fake.Enqueue("POST", kHookPath, Status(202, "queued"));

  Outcome o = Collector(Folder("sync"), SyncEnv());
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, kPlanLine);
  ExpectLayout(o);
  ExpectNoSecrets(o);
  auto v = o.json();
  // Both changes were stored and sent, and the 202 counts as sent, so both entries are marked
  // ingested.
  EXPECT_EQ(json::Compact(v.at("dispatch")), R"({"status":"sent","http_status":202,"marked_count":2})");
  auto posts = fake.RequestsTo(kHookPath, "POST");
  ASSERT_EQ(posts.size(), 1u);
  // The trigger body is exactly the compact form of the "trigger" record printed on stdout.
  EXPECT_EQ(posts[0].body, json::Compact(v.at("trigger")));
  EXPECT_EQ(posts[0].header("Content-Type"), "application/json");
  // The trigger carries no credential header. Its secret is only in the URL.
  EXPECT_FALSE(posts[0].hasHeader("Authorization"));
  EXPECT_EQ(SavedManifest().at("entries").at("a.md").at("ingested_hash"), "sha256:" + hash::Sha256Hex("alpha"));

  // Nothing changed: nothing is sent.
  fake.ClearRequests();
  o = Collector(Folder("sync"), SyncEnv());
  ASSERT_EQ(o.status, 0) << o.err;
  v = o.json();
  EXPECT_EQ(Events(v.at("trigger")), Strings{});
  EXPECT_EQ(json::Compact(v.at("uploads")), "[]");
  EXPECT_EQ(json::Compact(v.at("dispatch")), R"({"status":"skipped_no_changes","marked_count":0})");
  // With nothing changed, not even a storage lookup is made.
  EXPECT_TRUE(fake.Requests().empty());

  // A move is sent without any upload.
  std::filesystem::rename(Root("b.md"), Root("c.md"));
  fake.Enqueue("POST", kHookPath, Status(200, "{}"));
  o = Collector(Folder("sync"), SyncEnv());
  ASSERT_EQ(o.status, 0) << o.err;
  v = o.json();
  // A rename of unchanged content is one event carrying the old path. Its object is already
  // stored, so storage is not touched.
  EXPECT_EQ(Events(v.at("trigger")), Strings{"renamed c.md"});
  EXPECT_EQ(v.at("trigger").at("events")[0].at("old_path"), "b.md");
  EXPECT_EQ(json::Compact(v.at("dispatch")), R"({"status":"sent","http_status":200,"marked_count":1})");
  EXPECT_TRUE(fake.RequestsTo(kObjects).empty());
}

// A name that is not UTF-8 is passed over and told on standard error, never sent: with
// nothing else changed, `sync` sends nothing.
TEST_F(StandaloneTest, UnspellableNamesAreToldNotSent) {
  Write("a.md", "alpha");
  // "\xff" makes the name invalid UTF-8.
  Write("bad\xff.md", "beta");
  fake.SetDefault("GET", kObjects, Status(404));
  fake.Enqueue("POST", kHookPath, Status(200, "{}"));
  // The notice spells the bad byte as an escape, so the raw byte never reaches the terminal, and
  // gives the full path.
  const std::string notice = "檔名不是有效的 UTF-8，已略過：\"" + Root() + "/bad\\xff.md\"\n";

  Outcome o = Collector(Folder("sync"), SyncEnv());
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, kPlanLine + notice);
  auto v = o.json();
  EXPECT_EQ(Events(v.at("trigger")), Strings{"added a.md"});
  // The skipped name is reported only on stderr, never as a warning inside the payload that would
  // be sent.
  EXPECT_FALSE(v.at("trigger").contains("warnings"));

  fake.ClearRequests();
  o = Collector(Folder("sync"), SyncEnv());
  ASSERT_EQ(o.status, 0) << o.err;
  // The notice comes again on every run, since the name is never recorded in the manifest.
  EXPECT_EQ(o.err, kPlanLine + notice);
  v = o.json();
  EXPECT_EQ(json::Compact(v.at("trigger")).find("warnings"), std::string::npos);
  EXPECT_EQ(json::Compact(v.at("dispatch")), R"({"status":"skipped_no_changes","marked_count":0})");
  EXPECT_TRUE(fake.Requests().empty());
}

TEST_F(StandaloneTest, SyncLeavesOutWhatWasNotStored) {
  Write("a.md", "alpha");
  Write("b.md", "beta");
  fake.SetDefault("GET", kObjects, Status(404));
  // Every upload fails, so nothing may be announced: unstored changes are dropped from the trigger
  // and listed under "dropped_paths".
  fake.SetDefault("PUT", kObjects, Status(503, "busy"));
  Outcome o = Collector(Folder("sync"), SyncEnv());
  // The dropped uploads make the command fail even though dispatch was skipped.
  EXPECT_EQ(o.status, 1);
  ExpectLayout(o);
  auto v = o.json();
  EXPECT_EQ(Events(v.at("trigger")), Strings{});
  EXPECT_EQ(json::Compact(v.at("dispatch")),
            R"({"status":"skipped_no_changes","marked_count":0,"dropped_paths":["a.md","b.md"]})");
  EXPECT_TRUE(fake.RequestsTo(kHookPath).empty());

  // One stored, one not: the stored one goes out alone and only it is marked.
  fake.ClearRequests();
  // A queued success for alpha only. b.md still gets the default 503.
  fake.Enqueue("PUT", std::string("/accounts/acc/r2/buckets/bkt/objects/") + Key("alpha"), Status(200));
  fake.Enqueue("POST", kHookPath, Status(200));
  o = Collector(Folder("sync"), SyncEnv());
  EXPECT_EQ(o.status, 1);
  v = o.json();
  EXPECT_EQ(Events(v.at("trigger")), Strings{"added a.md"});
  EXPECT_EQ(json::Compact(v.at("dispatch")),
            R"({"status":"sent","http_status":200,"marked_count":1,"dropped_paths":["b.md"]})");
  auto posts = fake.RequestsTo(kHookPath, "POST");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body, json::Compact(v.at("trigger")));
  const json::Json entries = SavedManifest().at("entries");
  EXPECT_TRUE(entries.at("a.md").contains("ingested_hash"));
  // Only the change that was stored and sent is marked. b.md stays unmarked and will be reported
  // again.
  EXPECT_FALSE(entries.at("b.md").contains("ingested_hash"));
}

// A failed trigger leaves the manifest as it was, so the next run reports the same changes,
// deletions included, instead of forgetting them.
TEST_F(StandaloneTest, AFailedTriggerKeepsTheManifestForTheNextRun) {
  Write("a.md", "alpha");
  Write("b.md", "beta");
  // Enough files that one deletion stays below the mass-delete guard.
  for (const char* f : {"d.md", "e.md", "f.md"}) Write(f, f);
  fake.SetDefault("GET", kObjects, Status(404));
  fake.Enqueue("POST", kHookPath, Status(200));
  // The first sync marks all five files, so the next run sees only the three changes made below.
  ASSERT_EQ(Collector(Folder("sync"), SyncEnv()).status, 0);
  const std::string before = testing::ReadFile(ManifestPath());

  std::filesystem::remove(Root("b.md"));
  Write("a.md", "alpha, edited");
  Write("c.md", "gamma");
  struct Failure {
    Reply reply;
    std::string dispatch;
  };
  // A 500 is checked field by field, including the trimmed body in the error. The 403 checks only
  // that the status is "failed".
  const Failure failures[] = {
      {Status(500, " receiver down \n"),
       R"({"status":"failed","http_status":500,"error":"觸發回 HTTP 500（不回寫 manifest，下輪自然重試）：receiver down","marked_count":0})"},
      {Status(403, "forbidden"), ""},
  };
  for (const Failure& f : failures) {
    fake.Enqueue("POST", kHookPath, f.reply);
    const Outcome o = Collector(Folder("sync"), SyncEnv());
    EXPECT_EQ(o.status, 1);
    ExpectLayout(o);
    const auto v = o.json();
    EXPECT_EQ(Events(v.at("trigger")), (Strings{"added c.md", "modified a.md", "removed b.md"}));
    if (!f.dispatch.empty()) {
      EXPECT_EQ(json::Compact(v.at("dispatch")), f.dispatch);
    }
    EXPECT_EQ(v.at("dispatch").at("status"), "failed");
    ExpectNoSecrets(o);
    // After each failed trigger the manifest is byte for byte what it was, so the three changes,
    // the removal included, come back on the next run.
    EXPECT_EQ(testing::ReadFile(ManifestPath()), before);
  }

  // A receiver that cannot be reached: the error names neither its address nor its secret.
  std::string deadURL;
  {
    // The fake lives only inside this block, so deadURL names a server that is no longer there.
    FakeWorker gone;
    deadURL = gone.BaseURL() + kHookPath;
  }
  Env env = StorageEnv();
  env.emplace_back("DOVREL_TRIGGER_URL", deadURL);
  Outcome o = Collector(Folder("sync"), env);
  EXPECT_EQ(o.status, 1);
  ExpectNoSecrets(o);
  const auto dispatch = o.json().at("dispatch");
  EXPECT_EQ(dispatch.at("status"), "failed");
  // No reply was received, so there is no HTTP status to report.
  EXPECT_FALSE(dispatch.contains("http_status"));
  EXPECT_TRUE(dispatch.at("error").get<std::string>().starts_with("觸發 POST 失敗（不回寫 manifest，下輪自然重試）："));
  // The part before "/webhooks" is scheme, host and port. The error must not contain it, and
  // ExpectNoSecrets covers the path's secret.
  EXPECT_EQ(dispatch.at("error").get<std::string>().find(deadURL.substr(0, deadURL.find("/webhooks"))), std::string::npos);
  EXPECT_EQ(testing::ReadFile(ManifestPath()), before);

  // Once the trigger works, the same changes go out and the deletion leaves the manifest.
  fake.Enqueue("POST", kHookPath, Status(200));
  o = Collector(Folder("sync"), SyncEnv());
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(Events(o.json().at("trigger")), (Strings{"added c.md", "modified a.md", "removed b.md"}));
  // marked_count counts a.md and c.md only. The removed b.md is not marked but dropped from the
  // entries.
  EXPECT_EQ(json::Compact(o.json().at("dispatch")), R"({"status":"sent","http_status":200,"marked_count":2})");
  const json::Json entries = SavedManifest().at("entries");
  EXPECT_FALSE(entries.contains("b.md"));
  EXPECT_EQ(entries.at("a.md").at("ingested_hash"), "sha256:" + hash::Sha256Hex("alpha, edited"));
}

TEST_F(StandaloneTest, RemovedRatioReachesTheScan) {
  // Ten entries in the manifest; five of them are removed below.
  for (int i = 0; i < 10; ++i) Write(fmt::format("f{}.md", i), fmt::format("file {}", i));
  ASSERT_EQ(Collector(Folder("scan")).status, 0);
  for (int i = 0; i < 5; ++i) std::filesystem::remove(Root(fmt::format("f{}.md", i)));
  struct Case {
    Strings flags;
    size_t removed;
    bool guard;
  };
  // The guard fires when removals exceed entries × ratio. When it fires, no removal is reported
  // and the payload gains "warnings". Each run is a dry run, so every case sees the same five
  // removals against the manifest of ten.
  const Case cases[] = {
      {{}, 0, true},                                  // 5 > 10 × 0.4
      {{"--max-removed-ratio", "0.5"}, 5, false},     // 5 is not above 5
      {{"--max-removed-ratio=0.45"}, 0, true},
      {{"-max-removed-ratio", "0"}, 0, true},         // the scan's own floor
  };
  for (const Case& c : cases) {
    Strings flags = c.flags;
    flags.push_back("--dry-run");
    // Dry-run scans need no environment, so an empty one is passed.
    const Outcome o = Collector(Folder("scan", flags), {});
    ASSERT_EQ(o.status, 0) << o.err;
    const auto v = o.json();
    size_t removed = 0;
    for (const auto& e : v.at("events")) removed += e.at("type") == "removed" ? 1 : 0;
    EXPECT_EQ(removed, c.removed) << fmt::format("{}", fmt::join(c.flags, " "));
    EXPECT_EQ(v.contains("warnings"), c.guard);
  }
}

TEST_F(StandaloneTest, ProgressNamesWhatThePlanLeftOut) {
  const std::string dependency = "這是工具產生的（別人的套件、快取或建置產物），不是你寫的東西";
  Write("a.md", "alpha");
  Write("yarn.lock", "lock");
  // Twenty-one dependency folders, one more than the listing shows, which tests the cut-off line
  // that gives the total.
  for (int i = 1; i <= 21; ++i) std::filesystem::create_directories(Root(fmt::format("p{:02}/node_modules", i)));
  // yarn.lock is the single file the plan skipped; the node_modules folders are counted as whole
  // folders skipped.
  std::string want = kPlanLine + "依這個策略跳過了 1 個檔案。\n整個跳過了 21 個資料夾：\n";
  for (int i = 1; i <= 20; ++i) want += fmt::format("  · p{:02}/node_modules — {}\n", i, dependency);
  want += "  …等 21 個。\n";
  Outcome o = Collector(Folder("scan", {"--dry-run"}));
  ASSERT_EQ(o.status, 0);
  EXPECT_EQ(o.err, want);

  // A software project: the plan reads its documents only and names the other wikis.
  TempDir project;
  // A project marker plus 20 source files switch the plan to reading documents only. The two
  // nested wikis are not collected but named at the end.
  testing::MakeTree(project.path(), {"package.json={}", "docs/r.md", "pkg/wiki/p.md", "tools/wiki/p.md", "node_modules/"});
  for (int i = 0; i < 20; ++i) testing::WriteFile(project / fmt::format("src/f{}.ts", i), "x");
  o = Collector({"scan", "--dry-run", "--root", project.path(), "--manifest", state / "p.json"});
  ASSERT_EQ(o.status, 0);
  const std::string outside = "這是一個開發專案，這次只讀文件區，不讀程式碼";
  // Skipped folders are listed in name order, each with its reason: node_modules as a dependency,
  // the others as code areas outside the docs.
  EXPECT_EQ(o.err,
            "收檔策略：docs-only — 這是一個開發專案（我看到 package.json 這類專案檔，還有 20 個原始碼檔），"
            "我只讀文件（docs）與根目錄的說明檔，不讀程式碼。\n"
            "整個跳過了 4 個資料夾：\n"
            "  · node_modules — " + dependency + "\n"
            "  · pkg — " + outside + "\n"
            "  · src — " + outside + "\n"
            "  · tools — " + outside + "\n"
            "這個資料夾底下還有 2 個子專案有自己的知識庫，我沒有收（要收請個別加進看守清單）：[pkg/wiki tools/wiki]\n");
}

TEST_F(StandaloneTest, ScanFailuresAreErrorLines) {
  Write("a.md", "alpha");
  // A manifest that is not JSON stops the scan before any output, and the broken file is left as
  // it was.
  testing::WriteFile(ManifestPath(), "{not json");
  Outcome o = Collector(Folder("scan"));
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(o.err.starts_with("collector: manifest ")) << o.err;
  EXPECT_EQ(testing::ReadFile(ManifestPath()), "{not json");

  // A root that does not exist fails without creating the manifest named beside it.
  o = Collector({"scan", "--root", state / "absent", "--manifest", state / "m2.json"});
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(o.err.starts_with("collector: ")) << o.err;
  EXPECT_FALSE(Exists(state / "m2.json"));
}

// A legacy card with every section, whose relations are too few: soft findings only.
const std::string kSoftCard =
    "# 標題\n\n## 一句話定義\n一個簡短的定義。\n\n## 要點\n- 第一點\n- 第二點\n- 第三點\n\n"
    "## 關鍵實體\n- **甲**：第一個\n\n## 關聯\n- 甲 >> 包含 >> 乙\n";

TEST(StandaloneLint, FlagsBeforeOrAfterTheCard) {
  TempDir d;
  testing::WriteFile(d / "card.md", kSoftCard);
  testing::WriteFile(d / "doc.txt", "甲 包含 乙。");
  // The card's soft findings (H4) are expected as printed. Soft findings alone block only under
  // strict.
  const std::string soft =
      R"({"soft":[{"code":"H4","message":"關聯端點「乙」不在關鍵實體清單（會長出無 gloss 的孤兒節點）"},)"
      R"({"code":"H4","message":"關聯 1 條合法三元組（應 3–8 條）"}]})";
  struct Case {
    Strings args;
    bool strict;
  };
  // Flags may come before or after the card. The last strict flag wins, and an extra positional
  // after the card is ignored.
  const Case cases[] = {
      {{"lint", "card.md"}, false},
      {{"lint", "--strict", "card.md"}, true},
      {{"lint", "card.md", "--strict"}, true},
      {{"lint", "card.md", "-strict=true"}, true},
      {{"lint", "card.md", "--strict", "ignored.md"}, true},
      {{"lint", "-strict", "card.md", "--strict=false"}, false},
  };
  for (const Case& c : cases) {
    const Outcome o = Collector(c.args, {}, d.path());
    // Exit status follows blocking: 1 exactly when strict turns the soft findings into a block.
    EXPECT_EQ(o.status, c.strict ? 1 : 0) << fmt::format("{}", fmt::join(c.args, " "));
    EXPECT_EQ(o.err, "");
    json::OrderedJson want = json::OrderedJson::object();
    want["card"] = "card.md";
    want["strict"] = c.strict;
    // Not blocked without strict, blocked with it, so "blocked" equals "strict" for this card.
    want["blocked"] = c.strict;
    // The result is rebuilt in key order so that the whole printed record, indentation included,
    // is compared as text.
    want["result"] = *json::ParseOrdered(soft);
    EXPECT_EQ(o.out, json::Indent(want) + "\n");
  }

  // The source may come before or after the card as well, and gives the same result.
  const Outcome before = Collector({"lint", "--source", "doc.txt", "card.md"}, {}, d.path());
  const Outcome after = Collector({"lint", "card.md", "--source=doc.txt"}, {}, d.path());
  EXPECT_EQ(before.out, after.out);
  EXPECT_EQ(before.status, after.status);
}

TEST(StandaloneLint, OfficeAndPdfSourcesAreJudgedByTheirText) {
  TempDir d;
  testing::WriteFile(d / "grounded.md", office_cards::GroundedCard());
  testing::WriteFile(d / "ungrounded.md", office_cards::UngroundedCard());
  for (const std::string ext : {".docx", ".pptx", ".pdf"}) {
    testing::WriteFile(d / ("doc" + ext), office_cards::Document(ext));
    // Each format is converted to text before grounding. The grounded card passes strict with an
    // empty result, which shows that the deflated container bytes were not what was searched.
    const Outcome ok = Collector({"lint", "--strict", "grounded.md", "--source", "doc" + ext}, {}, d.path());
    EXPECT_EQ(ok.status, 0) << ext << ": " << ok.out << ok.err;
    EXPECT_EQ(ok.json().at("result"), json::OrderedJson::object()) << ext;

    const Outcome caught = Collector({"lint", "--strict", "ungrounded.md", "--source", "doc" + ext}, {}, d.path());
    // Terraform is absent from the document's text, so strict lint blocks the ungrounded card with
    // the H7 finding.
    EXPECT_EQ(caught.status, 1) << ext;
    EXPECT_EQ(caught.json().at("result"),
              *json::ParseOrdered(R"({"soft":[{"code":"H7","message":"卡上有 1 個原文查不到的具體指稱：terraform（改寫可以換措辭，但不會憑空長出專名或數量）"}]})"))
        << ext;
  }
  // A document that cannot be converted is a failure to read the source.
  testing::WriteFile(d / "broken.docx", "not a zip");
  // A source that fails conversion is an error on stderr with exit 1 and no JSON record.
  const Outcome broken = Collector({"lint", "grounded.md", "--source", "broken.docx"}, {}, d.path());
  EXPECT_EQ(broken.status, 1);
  EXPECT_TRUE(broken.err.starts_with("collector: 轉檔失敗（broken.docx）：")) << broken.err;
  EXPECT_EQ(broken.out, "");
}

TEST(StandaloneLint, ResultsAndFailures) {
  TempDir d;
  testing::WriteFile(d / "empty.md", "");
  testing::WriteFile(d / "card.md", kSoftCard);
  // A card without its sections is blocked even without --strict.
  Outcome o = Collector({"lint", d / "empty.md"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.json().at("card"), d / "empty.md");
  EXPECT_EQ(o.json().at("blocked"), true);
  EXPECT_EQ(o.json().at("strict"), false);
  EXPECT_FALSE(o.json().at("result").at("hard").empty());

  o = Collector({"lint", d / "missing.md"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  // A missing card fails with the open error on stderr and nothing on stdout.
  EXPECT_EQ(o.err, "collector: open " + (d / "missing.md") + ": no such file or directory\n");

  o = Collector({"lint", d / "card.md", "--source", d / "nosource.txt"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "collector: open " + (d / "nosource.txt") + ": no such file or directory\n");

  // A folder is not a card.
  o = Collector({"lint", d.path()});
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(o.err.starts_with("collector: ")) << o.err;
}

// A file the command cannot read fails alone, and the run says it failed. CI runs as root, who
// reads anything; in a user namespace of its own the process keeps root's identity but not
// its power over files, so a file with no permissions cannot be read there.
TEST_F(StandaloneTest, AFileThatCannotBeReadFailsTheScanAlone) {
  Write("a.md", "alpha");
  Write("b.md", "beta");
  ASSERT_EQ(Collector(Folder("scan")).status, 0);
  Write("a.md", "alpha, edited");
  Write("c.md", "gamma");
  // With no permissions, a.md can be read only by a process holding root's power over files.
  ASSERT_EQ(::chmod(Root("a.md").c_str(), 0), 0);

  // The launcher runs the binary in a user namespace of its own, where the chmod takes effect even
  // when the tests run as root.
  Outcome o = Collector(Folder("scan"), {}, "", "unshare --user ");
  EXPECT_EQ(o.status, 1) << o.err;
  // The unreadable file is reported on stderr and the run exits 1, yet the other files are still
  // scanned.
  EXPECT_NE(o.err.find("讀不了這個檔案，這輪先略過（帳本裡它的紀錄不動）："), std::string::npos) << o.err;
  // b.md was never sent, so a scan reports it again; a.md gives no event at all.
  EXPECT_EQ(Events(o.json()), (Strings{"added b.md", "added c.md"}));
  const json::Json entries = SavedManifest().at("entries");
  // a.md keeps the hash of its first content, so once it can be read again the edit shows up as a
  // change.
  EXPECT_EQ(entries.at("a.md").at("content_hash"), "sha256:" + hash::Sha256Hex("alpha"));
  EXPECT_TRUE(entries.contains("c.md"));
}

}  // namespace
}  // namespace dovrel::collector
