// Object-storage upload and the trigger, against a fake storage service and a fake trigger
// receiver on loopback.
#include "collector/sync/upload.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/hash.h"
#include "collector/sync/trigger.h"
#include "support/fake_worker.h"
#include "support/support.h"
#include "sync/folder_tree.h"

namespace dovrel::collector {
namespace {

using testing::FakeWorker;
using testing::Reply;
using testing::ScopedEnv;
using testing::TempDir;

// The token is distinctive so that tests can search any error text for it; finding it anywhere
// means the error exposed the token.
constexpr const char* kToken = "tok-SECRET-123";
// The trailing ** matches any object path under account acc and bucket bkt. One scripted reply or
// one RequestsTo query then covers every key.
constexpr const char* kObjects = "/accounts/acc/r2/buckets/bkt/objects/**";

// Builds a plain-text reply with the given status and body. The body defaults to empty.
Reply Status(int status, std::string body = "") { return testing::TextReply(status, std::move(body)); }

// Points a client at the worker with account acc and bucket bkt, so each request path comes out as
// ObjectPath of the escaped key. It sends the test token and uses a 10-second HTTP timeout.
R2Client ClientFor(const FakeWorker& fake) {
  return R2Client(R2Config{"acc", kToken, "bkt", fake.BaseURL()}, HttpClient{std::chrono::seconds(10)});
}

// A base URL nothing listens on.
std::string DeadBaseURL() {
  // Starts a worker only to learn a loopback address, then destroys it so the port stops
  // listening. Calls to the returned URL fail at the transport level rather than with an HTTP
  // status.
  auto fake = std::make_unique<FakeWorker>();
  std::string url = fake->BaseURL();
  fake.reset();
  return url;
}

// Builds the event a scan would produce for the given bytes: their content hash, their size, and
// the key "raw/" plus their SHA-256 hex, so the key names the content. Passing bytes that differ
// from the file on disk reproduces a file edited after the scan.
Event Content(const std::string& type, const std::string& path, const std::string& content) {
  Event e;
  e.type = type;
  e.path = path;
  e.source_hash = hash::ContentHash(content);
  e.size = static_cast<int64_t>(content.size());
  e.r2_key = "raw/" + hash::Sha256Hex(content);
  return e;
}

std::string ObjectPath(const std::string& key) { return "/accounts/acc/r2/buckets/bkt/objects/" + key; }

// The missing variables are named in a fixed order, joined by ", ". CF_API_BASE is emptied in
// every case so that it stays empty in the loaded config.
TEST(R2Config, ReadsTheEnvironmentAndNamesEveryMissingVariable) {
  struct Case {
    const char *account, *token, *bucket;
    std::string missing;  // "" when it loads
  };
  const Case cases[] = {
      {"", "", "", "CF_ACCOUNT_ID, CF_API_TOKEN, R2_BUCKET"},
      {"acc", "", "", "CF_API_TOKEN, R2_BUCKET"},
      {"", "t", "b", "CF_ACCOUNT_ID"},
      {"acc", "t", "", "R2_BUCKET"},
      {" acc ", " t ", " b ", ""},
  };
  // Each ScopedEnv holds for one iteration only, so no case sees another case's variables.
  for (const Case& c : cases) {
    ScopedEnv a("CF_ACCOUNT_ID", c.account), t("CF_API_TOKEN", c.token), b("R2_BUCKET", c.bucket),
        base("CF_API_BASE", "");
    auto cfg = LoadR2ConfigFromEnv();
    if (c.missing.empty()) {
      ASSERT_TRUE(cfg) << cfg.error().text();
      // Values are taken as they stand.
      EXPECT_EQ(cfg->AccountID, " acc ");
      EXPECT_EQ(cfg->APIToken, " t ");
      EXPECT_EQ(cfg->Bucket, " b ");
      EXPECT_EQ(cfg->APIBase, "");
    } else {
      ASSERT_FALSE(cfg) << c.missing;
      EXPECT_EQ(cfg.error().text(),
                "R2 上傳缺環境變數：" + c.missing + "（設定只走環境變數，絕不寫進 repo/code）");
    }
  }
}

// Account and bucket are each escaped as a single segment, so "b/c?" becomes "b%2Fc%3F". The key
// is split on '/' and each piece is escaped on its own, which keeps its slashes, including empty
// segments as in "a//b/". Non-ASCII bytes are percent-encoded as UTF-8, while + = @ : $ & ~ pass
// through. A trailing slash on the base does not double.
TEST(R2Client, EscapesEachPathSegment) {
  struct Case {
    std::string base, account, bucket, key, want;
  };
  const Case cases[] = {
      {"https://x.test/v4", "acc", "bkt", "raw/0af", "https://x.test/v4/accounts/acc/r2/buckets/bkt/objects/raw/0af"},
      {"https://x.test/v4/", "acc", "bkt", "raw/k", "https://x.test/v4/accounts/acc/r2/buckets/bkt/objects/raw/k"},
      {"https://x.test", "a b", "b/c?", "raw/k", "https://x.test/accounts/a%20b/r2/buckets/b%2Fc%3F/objects/raw/k"},
      {"https://x.test", "acc", "bkt", "raw/my file/報告.md",
       "https://x.test/accounts/acc/r2/buckets/bkt/objects/raw/my%20file/%E5%A0%B1%E5%91%8A.md"},
      {"https://x.test", "acc", "bkt", "a#b%c;d,e/f?g", "https://x.test/accounts/acc/r2/buckets/bkt/objects/a%23b%25c%3Bd%2Ce/f%3Fg"},
      {"https://x.test", "acc", "bkt", "a+b=c@d:e$f&g~h", "https://x.test/accounts/acc/r2/buckets/bkt/objects/a+b=c@d:e$f&g~h"},
      // Dot segments could walk the request elsewhere once a server resolves them.
      {"https://x.test", "..", "bkt", "../../x/./y", "https://x.test/accounts/%2E%2E/r2/buckets/bkt/objects/%2E%2E/%2E%2E/x/%2E/y"},
      {"https://x.test", "acc", "bkt", "a//b/", "https://x.test/accounts/acc/r2/buckets/bkt/objects/a//b/"},
  };
  for (const Case& c : cases) {
    // Building the URL needs no HTTP client, so only the config is passed.
    R2Client client(R2Config{c.account, "t", c.bucket, c.base});
    EXPECT_EQ(client.objectURL(c.key), c.want) << c.key;
  }
}

// Statuses 200 and 206 mean present and 404 means absent. Any other status is an error that names
// the key as given, unescaped, along with the status.
TEST(R2Client, ExistsAsksForOneByteAndReadsTheStatus) {
  struct Case {
    int status;
    bool exists;
    std::string error;  // "" when no error
  };
  const Case cases[] = {
      {200, true, ""},
      {206, true, ""},
      {404, false, ""},
      {403, false, "存在檢查 GET raw/my file 非預期狀態 403"},
      {500, false, "存在檢查 GET raw/my file 非預期狀態 500"},
  };
  FakeWorker fake;
  const R2Client client = ClientFor(fake);
  for (const Case& c : cases) {
    // Clearing the recorded requests lets each iteration check exactly the one request its Exists
    // call made.
    fake.ClearRequests();
    // A big reply is read only up to the cap and is no error.
    fake.Enqueue("GET", kObjects, Status(c.status, std::string(1 << 20, 'x')));
    auto got = client.Exists("raw/my file");
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.exists) << c.status;
    } else {
      ASSERT_FALSE(got) << c.status;
      EXPECT_EQ(got.error().text(), c.error);
    }
    // The key goes out escaped ("my file" becomes "my%20file") with a one-byte Range and bearer
    // authorisation.
    auto reqs = fake.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].path, ObjectPath("raw/my%20file"));
    EXPECT_EQ(reqs[0].header("Range"), "bytes=0-0");
    EXPECT_EQ(reqs[0].header("Authorization"), std::string("Bearer ") + kToken);
  }
}

// Both calls fail against the closed port. The error texts must not contain the token, and Exists
// must not show the base address either.
TEST(R2Client, TransportFailureNamesNeitherTokenNorAddress) {
  const std::string base = DeadBaseURL();
  R2Client client(R2Config{"acc", kToken, "bkt", base}, HttpClient{std::chrono::seconds(5)});
  auto got = client.Exists("raw/k");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text().find(kToken), std::string::npos);
  EXPECT_EQ(got.error().text().find(base), std::string::npos);
  // Put takes the key, a reader that fills a buffer and returns the byte count (0 ends the body),
  // the length, and a content type.
  auto put = client.Put("raw/k", [](char*, size_t) -> size_t { return 0; }, 0, "");
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().text().find(kToken), std::string::npos);
}

TEST(R2Client, PutStreamsTheBodyWithItsType) {
  FakeWorker fake;
  const R2Client client = ClientFor(fake);
  const std::string content(200000, 'q');
  size_t at = 0;
  // Copies up to max bytes from offset at and advances it. Once the content is used up it returns
  // 0, which ends the body, so 200000 bytes may arrive over several calls.
  auto stream = [&](char* buf, size_t max) {
    const size_t n = std::min(max, content.size() - at);
    std::copy_n(content.data() + at, n, buf);
    at += n;
    return n;
  };
  ASSERT_TRUE(client.Put("raw/k", stream, static_cast<int64_t>(content.size()), "text/markdown; charset=utf-8"));
  // An empty content type goes out as application/octet-stream, as the second request shows.
  ASSERT_TRUE(client.Put("raw/empty", [](char*, size_t) -> size_t { return 0; }, 0, ""));
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].path, ObjectPath("raw/k"));
  EXPECT_EQ(reqs[0].body, content);
  EXPECT_EQ(reqs[0].header("Content-Length"), "200000");
  EXPECT_EQ(reqs[0].header("Content-Type"), "text/markdown; charset=utf-8");
  EXPECT_EQ(reqs[0].header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(reqs[1].body, "");
  EXPECT_EQ(reqs[1].header("Content-Type"), "application/octet-stream");

  for (int status : {403, 500}) {
    // The body is two spaces, "no room" and a newline (10 bytes) followed by 2000 'z'. A 512-byte
    // read therefore keeps 502 of the z's, and trimming removes only the leading spaces.
    fake.Enqueue("PUT", kObjects, Status(status, "  no room\n" + std::string(2000, 'z')));
    auto put = client.Put("raw/x y", [](char*, size_t) -> size_t { return 0; }, 0, "");
    ASSERT_FALSE(put);
    // The reply is read up to 512 bytes, then trimmed.
    EXPECT_EQ(put.error().text(), fmt::format("PUT raw/x y 失敗（HTTP {}）：no room\n{}", status, std::string(502, 'z')));
  }
}

// The type comes from the last extension after lower-casing, so ".DOCX" in "x.tar.DOCX" counts and
// ".tar" does not. A dot in a directory name gives no extension, and an unknown extension gives
// "".
TEST(ContentType, ByLowerCasedExtension) {
  EXPECT_EQ(contentTypeFor("a/b/Notes.MD"), "text/markdown; charset=utf-8");
  EXPECT_EQ(contentTypeFor("x.pdf"), "application/pdf");
  EXPECT_EQ(contentTypeFor("x.tar.DOCX"), "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
  EXPECT_EQ(contentTypeFor("x.unknownext"), "");
  EXPECT_EQ(contentTypeFor("dir.md/noext"), "");
}

// The temp directory holds the files UploadChanged reads, and the worker serves the storage API.
// Puts lists the PUT requests made to object paths.
class UploadChangedTest : public ::testing::Test {
 protected:
  void Write(const std::string& rel, const std::string& content) { testing::WriteFile(dir / rel, content); }
  std::vector<testing::RecordedRequest> Puts() const { return fake.RequestsTo(kObjects, "PUT"); }

  TempDir dir;
  FakeWorker fake;
};

// Every content event yields one result, in event order. The renamed first event and the removed
// last one yield none, which is why results and events are offset by one.
TEST_F(UploadChangedTest, EachContentEventGetsOneResultInOrder) {
  Write("new.md", "# new\n");
  Write("there.pdf", "%PDF already stored");
  Write("deny.txt", "forbidden");
  Write("full.csv", "a,b\n");
  Write("edited.md", "edited after the scan");
  Write("sub/dir/報告 1.md", "nested");
  const std::vector<Event> events = {
      Event{"renamed", "moved.md", "old.md", hash::ContentHash("m"), std::nullopt, ""},
      Content("added", "new.md", "# new\n"),
      Content("added", "there.pdf", "%PDF already stored"),
      Content("modified", "deny.txt", "forbidden"),
      Content("added", "full.csv", "a,b\n"),
      Content("modified", "edited.md", "what the scan saw"),
      Content("added", "gone.md", "vanished"),
      Content("added", "sub/dir/報告 1.md", "nested"),
      Event{"removed", "old2.md", "", hash::ContentHash("r"), std::nullopt, ""},
  };
  // Unscripted GETs answer 404 (absent), so those files go on to a PUT. there.pdf answers 206,
  // meaning stored, so it is skipped. deny.txt answers 403, which fails the existence check.
  // full.csv's PUT answers 507, which fails the upload.
  fake.SetDefault("GET", kObjects, Status(404));
  fake.Enqueue("GET", ObjectPath(events[2].r2_key), Status(206, "%"));
  fake.Enqueue("GET", ObjectPath(events[3].r2_key), Status(403, "denied"));
  fake.Enqueue("PUT", ObjectPath(events[4].r2_key), Status(507, " bucket full "));

  const auto results = UploadChanged(dir.path(), events, ClientFor(fake));

  struct Want {
    std::string path, status, error;
  };
  const std::vector<Want> want = {
      {"new.md", "uploaded", ""},
      {"there.pdf", "skipped_exists", ""},
      {"deny.txt", "failed", "存在檢查 GET " + events[3].r2_key + " 非預期狀態 403"},
      {"full.csv", "failed", "PUT " + events[4].r2_key + " 失敗（HTTP 507）：bucket full"},
      {"edited.md", "failed", "檔案在掃描後被改動（hash 不符 key），本輪不上傳；下輪重掃會帶新 hash"},
      {"gone.md", "failed", "讀檔失敗：open " + (dir / "gone.md") + ": no such file or directory"},
      {"sub/dir/報告 1.md", "uploaded", ""},
  };
  // edited.md fails because its file no longer hashes to its key. gone.md was never written, so
  // opening it fails.
  ASSERT_EQ(results.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(results[i].path, want[i].path);
    EXPECT_EQ(results[i].status, want[i].status) << want[i].path;
    EXPECT_EQ(results[i].error, want[i].error) << want[i].path;
  }
  EXPECT_EQ(results[0].r2_key, events[1].r2_key);

  // Only content that was looked up gets a GET; a file that changed or vanished gets none.
  EXPECT_EQ(fake.RequestsTo(kObjects, "GET").size(), 5u);
  // There are three PUTs, in order: new.md, full.csv (which then fails) and the nested file. The
  // GET count above shows the hash check runs before the existence check, so edited.md and gone.md
  // reach neither.
  auto puts = Puts();
  ASSERT_EQ(puts.size(), 3u);
  EXPECT_EQ(puts[0].path, ObjectPath(events[1].r2_key));
  EXPECT_EQ(puts[0].body, "# new\n");
  EXPECT_EQ(puts[0].header("Content-Type"), "text/markdown; charset=utf-8");
  EXPECT_EQ(puts[1].header("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(puts[2].path, ObjectPath("raw/" + hash::Sha256Hex("nested")));
  EXPECT_EQ(puts[2].body, "nested");

  // The error field is left out when empty and written last when set, after path, r2_key and
  // status.
  EXPECT_EQ(ToJson(results[0]).dump(), R"({"path":"new.md","r2_key":")" + events[1].r2_key + R"(","status":"uploaded"})");
  EXPECT_EQ(ToJson(results[2]).dump(),
            R"({"path":"deny.txt","r2_key":")" + events[3].r2_key + R"(","status":"failed","error":"存在檢查 GET )" +
                events[3].r2_key + R"( 非預期狀態 403"})");
}

// A symlink to a regular file and a named pipe both fail with a read error. No request is made at
// all, so neither reaches the existence check.
TEST_F(UploadChangedTest, LinksAndOtherNonRegularFilesAreNotRead) {
  Write("real.md", "secret elsewhere");
  std::filesystem::create_symlink(dir / "real.md", dir / "link.md");
  // Creates a named pipe at pipe.md, readable and writable by the owner only.
  ASSERT_EQ(mkfifo((dir / "pipe.md").c_str(), 0600), 0);
  const auto results = UploadChanged(
      dir.path(), {Content("added", "link.md", "secret elsewhere"), Content("added", "pipe.md", "")},
      ClientFor(fake));
  ASSERT_EQ(results.size(), 2u);
  for (const auto& r : results) {
    EXPECT_EQ(r.status, "failed") << r.path;
    EXPECT_TRUE(r.error.starts_with("讀檔失敗：")) << r.error;
  }
  EXPECT_TRUE(fake.Requests().empty());
}

// The file is edited while the upload waits on the storage service: the content stored
// under a key is always the content that key names.
TEST_F(UploadChangedTest, AnEditDuringTheUploadNeverStoresOtherContentUnderTheKey) {
  // 300 KiB with a varying letter every seventh byte. The edit changes only the final byte to '!',
  // so the key of the edited content differs from the original key.
  std::string original(300 * 1024, 'a');
  for (size_t i = 0; i < original.size(); i += 7) original[i] = static_cast<char>('a' + i % 26);
  std::string edited = original;
  edited.back() = '!';

  struct Case {
    const char* name;
    bool inPlace;  // written into the same file, or a new file renamed over it
    std::string status;
  };
  // An in-place write changes the bytes behind the upload's open file, so the result fails and
  // nothing is PUT. A rename leaves the original file's bytes under a descriptor already open, so
  // the original content is stored under its own key.
  const Case cases[] = {{"in place", true, "failed"}, {"replaced by rename", false, "uploaded"}};
  for (const Case& c : cases) {
    // Drops any reply still queued from the previous case.
    fake.ClearScript();
    fake.ClearRequests();
    Write("doc.md", original);
    // The existence check waits until the file has been edited.
    Reply gated = Status(404);
    // The 404 is held back until the latch opens, which keeps the upload paused inside its
    // existence check.
    gated.latch = std::make_shared<testing::Latch>();
    fake.Enqueue("GET", kObjects, gated);
    std::thread editor([&] {
      // The destructor opens the latch even when an ASSERT returns early from the thread. Without
      // it the held GET would never answer, and join would wait forever.
      struct OpenOnExit {
        testing::Latch& latch;
        ~OpenOnExit() { latch.Open(); }
      } opener{*gated.latch};
      // Editing starts only once the GET has arrived, that is, once the upload has opened and
      // hashed the file and is waiting on storage.
      ASSERT_TRUE(fake.WaitForRequests(1, std::chrono::seconds(30)));
      if (c.inPlace) {
        const int fd = ::open((dir / "doc.md").c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        // Writes '!' at offset size - 1, replacing only the last byte, so the file now matches
        // edited.
        ASSERT_EQ(::pwrite(fd, "!", 1, static_cast<off_t>(edited.size() - 1)), 1);
        ::close(fd);
      } else {
        Write("doc.md.tmp", edited);
        std::filesystem::rename(dir / "doc.md.tmp", dir / "doc.md");
      }
    });
    const auto results = UploadChanged(dir.path(), {Content("modified", "doc.md", original)}, ClientFor(fake));
    editor.join();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].status, c.status) << c.name;
    // In both cases, anything that was PUT must hash to the original content.
    for (const auto& put : Puts()) {
      EXPECT_EQ(hash::Sha256Hex(put.body), hash::Sha256Hex(original)) << c.name;
    }
    if (c.inPlace) {
      EXPECT_EQ(results[0].error, "檔案在掃描後被改動（hash 不符 key），本輪不上傳；下輪重掃會帶新 hash");
      EXPECT_TRUE(Puts().empty());
    } else {
      EXPECT_EQ(Puts().size(), 1u);
    }
  }
}

// The check is case-sensitive on the scheme: uppercase HTTPS is refused. A refused value is shown
// only through "://" followed by an ellipsis, and a value with no scheme is shown only as its byte
// count, 25 for "h/webhooks/named/SECRETNS". A leading space is kept and reported.
TEST(Trigger, LoadTriggerURLFromEnv) {
  struct Case {
    std::string value, error;  // error "" when accepted
  };
  const std::string missing =
      "sync 缺環境變數：DOVREL_TRIGGER_URL（named-webhook 觸發完整 URL，設定只走環境變數，絕不寫進 repo/code）";
  const Case cases[] = {
      {"", missing},
      {"http://h/webhooks/named/ns/wf/trigger", ""},
      {"https://h:8443/x?y=1", ""},
      {"HTTPS://h/webhooks/named/SECRETNS/wf/trigger", "DOVREL_TRIGGER_URL 必須是完整 URL（http/https），得到：HTTPS://…"},
      {"ftp://h/SECRETNS", "DOVREL_TRIGGER_URL 必須是完整 URL（http/https），得到：ftp://…"},
      {"h/webhooks/named/SECRETNS", "DOVREL_TRIGGER_URL 必須是完整 URL（http/https），得到：（不顯示內容，25 個位元組）"},
      {" https://h/SECRETNS", "DOVREL_TRIGGER_URL 必須是完整 URL（http/https），得到： https://…"},
  };
  for (const Case& c : cases) {
    ScopedEnv env("DOVREL_TRIGGER_URL", c.value);
    auto got = LoadTriggerURLFromEnv();
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.value;
      EXPECT_EQ(*got, c.value);
    } else {
      ASSERT_FALSE(got) << c.value;
      EXPECT_EQ(got.error().text(), c.error);
      EXPECT_EQ(got.error().text().find("SECRETNS"), std::string::npos);
    }
  }
}

// The folder, root and time are fixed so that the serialized JSON can be compared as a literal.
TriggerPayload Payload(std::vector<Event> events) {
  TriggerPayload p;
  p.folder_id = "fid";
  p.root = "/r";
  p.generated_at = 1700000000;
  p.events = std::move(events);
  return p;
}

// Renamed and removed events pass through. A content event stays only when its result is uploaded
// or skipped_exists. failed and planned results are dropped, and their paths are listed in event
// order.
TEST(Trigger, SendablePayloadKeepsWhatWasStored) {
  const TriggerPayload p = Payload({
      Event{"renamed", "r.md", "q.md", "sha256:r", std::nullopt, ""},
      Content("added", "up.md", "1"),
      Content("added", "fail.md", "2"),
      Content("modified", "exists.md", "3"),
      Content("modified", "nores.md", "4"),
      Event{"removed", "gone.md", "", "sha256:g", std::nullopt, ""},
  });
  const std::vector<UploadResult> uploads = {
      {"up.md", "raw/1", "uploaded", ""},
      {"fail.md", "raw/2", "failed", "x"},
      {"exists.md", "raw/3", "skipped_exists", ""},
      {"nores.md", "raw/4", "planned", ""},
  };
  const SendablePayload s = BuildSendablePayload(p, uploads);
  std::vector<std::string> kept;
  for (const auto& e : s.payload.events) kept.push_back(e.type + " " + e.path);
  EXPECT_EQ(kept, (std::vector<std::string>{"renamed r.md", "added up.md", "modified exists.md", "removed gone.md"}));
  EXPECT_EQ(s.droppedPaths, (std::vector<std::string>{"fail.md", "nores.md"}));
  EXPECT_EQ(s.payload.folder_id, "fid");
  EXPECT_EQ(p.events.size(), 6u);  // the original is untouched

  // Nothing left: an empty event list, still written.
  const SendablePayload none = BuildSendablePayload(Payload({Content("added", "a.md", "1")}), {});
  EXPECT_EQ(none.droppedPaths, std::vector<std::string>{"a.md"});
  EXPECT_EQ(json::Compact(ToJson(none.payload)),
            R"({"schema_version":1,"folder_id":"fid","root":"/r","generated_at":1700000000,"events":[]})");
}

// 200 and 202 succeed. Other statuses give an error that carries the status and the reply, trimmed
// and capped at 512 bytes, so 4000 'e' shows as 512. No API key or Authorization header is sent.
TEST(Trigger, SendTriggerPostsThePayloadAndReadsTheStatus) {
  struct Case {
    int status;
    std::string body, error;  // error "" for success
  };
  const Case cases[] = {
      {200, "{}", ""},
      {202, "accepted", ""},
      {404, "  no such hook \n", "觸發回 HTTP 404（不回寫 manifest，下輪自然重試）：no such hook"},
      {500, std::string(4000, 'e'), "觸發回 HTTP 500（不回寫 manifest，下輪自然重試）：" + std::string(512, 'e')},
  };
  FakeWorker fake;
  const std::string url = fake.BaseURL() + "/webhooks/named/SECRETNS/ingest/trigger";
  const TriggerPayload p = Payload({Content("added", "a.md", "1")});
  const HttpClient client{std::chrono::seconds(10)};
  for (const Case& c : cases) {
    fake.ClearRequests();
    fake.Enqueue("POST", testing::kTriggerPath, Status(c.status, c.body));
    const TriggerReply r = SendTrigger(url, p, &client);
    EXPECT_EQ(r.status, c.status);
    if (c.error.empty()) {
      EXPECT_FALSE(r.error) << r.error->text();
    } else {
      ASSERT_TRUE(r.error);
      EXPECT_EQ(r.error->text(), c.error);
    }
    auto reqs = fake.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, "/webhooks/named/SECRETNS/ingest/trigger");
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    EXPECT_FALSE(reqs[0].hasHeader("X-Dovrel-API-Key"));
    EXPECT_FALSE(reqs[0].hasHeader("Authorization"));
    EXPECT_EQ(reqs[0].body, json::Compact(ToJson(p)));
  }
  // The body starts with schema_version, folder_id and root, in that order, rather than in sorted
  // key order.
  EXPECT_EQ(fake.Requests()[0].body.find(R"({"schema_version":1,"folder_id":"fid","root":"/r")"), 0u);

  const std::string dead = DeadBaseURL() + "/webhooks/named/SECRETNS/ingest/trigger";
  // A refused connection gives status 0 and an error with a fixed prefix, and the URL's namespace
  // segment is kept out of it.
  const TriggerReply r = SendTrigger(dead, p, &client);
  EXPECT_EQ(r.status, 0);
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->text().starts_with("觸發 POST 失敗（不回寫 manifest，下輪自然重試）：")) << r.error->text();
  EXPECT_EQ(r.error->text().find("SECRETNS"), std::string::npos);
}

// Storage and trigger receivers that echo what they were sent: the token of the
// authorisation header and the secret the trigger URL carries (its namespace segment, its
// query value) never reach the error that upload and sync print, whole or cut by the read.
TEST(Trigger, RepliesEchoingTheTokenOrTheURLSecretAreMasked) {
  FakeWorker storage;
  const R2Client client = ClientFor(storage);
  struct PutCase {
    std::string body, want;
  };
  // In the second case, 500 'p' plus " Bearer " is 508 bytes, so the 512-byte read keeps only four
  // characters of the token. That fragment is still masked.
  const PutCase puts[] = {
      {std::string("invalid header Authorization: Bearer ") + kToken, "invalid header Authorization: Bearer ***"},
      {std::string(500, 'p') + " Bearer " + kToken, std::string(500, 'p') + " Bearer ***"},
  };
  for (const PutCase& c : puts) {
    storage.Enqueue("PUT", kObjects, Status(403, c.body));
    auto put = client.Put("raw/k", [](char*, size_t) -> size_t { return 0; }, 0, "");
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().text(), "PUT raw/k 失敗（HTTP 403）：" + c.want);
  }

  FakeWorker receiver;
  // The query value is percent-encoded in the URL. Replies may echo it encoded or decoded, and
  // both forms are masked, as is the namespace segment.
  const std::string url = receiver.BaseURL() + "/webhooks/named/ns-77aa09/ingest/trigger?token=s3cr%2Bt-value";
  const HttpClient http{std::chrono::seconds(10)};
  struct TriggerCase {
    std::string body, want;
  };
  // In the last case, 500 'r' plus " token=" is 507 bytes, so the cut keeps five characters of the
  // encoded value. "token=" and that fragment together come out as ***.
  const TriggerCase triggers[] = {
      {"no hook at /webhooks/named/ns-77aa09/ingest/trigger?token=s3cr%2Bt-value", "no hook at ***"},
      {"token s3cr+t-value revoked for ns-77aa09", "token *** revoked for ***"},
      {std::string(500, 'r') + " token=s3cr%2Bt-value", std::string(500, 'r') + " ***"},  // cut at 512 bytes
  };
  for (const TriggerCase& c : triggers) {
    receiver.Enqueue("POST", testing::kTriggerPath, Status(401, c.body));
    const TriggerReply r = SendTrigger(url, Payload({Content("added", "a.md", "1")}), &http);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->text(), "觸發回 HTTP 401（不回寫 manifest，下輪自然重試）：" + c.want);
  }
  // A URL whose only path segment is this short yields no secrets to mask.
  EXPECT_EQ(TriggerURLSecrets("https://hooks.example/t"), (std::vector<std::string>{}))
      << "a path this short is no secret";
}

// Each sent event whose path is not dropped and already has an entry sets that entry's
// ingested_hash to the event's source_hash and its ingested_at to the given time, and resets
// fail_count to 0. Removed events, dropped paths and paths with no entry are left alone, and no
// entry is created. Here that gives r.md, both.md twice, a.md and mod.md, so 5.
TEST(Trigger, MarkIngestedEventsMarksWhatWasSent) {
  Manifest m;
  for (const char* p : {"a.md", "r.md", "mod.md", "drop.md", "gone.md", "both.md"}) {
    ManifestEntry e;
    e.content_hash = "sha256:old";
    e.fail_count = 3;
    e.last_error = "x";
    m.entries[p] = e;
  }
  const std::vector<Event> events = {
      Event{"renamed", "r.md", "q.md", "sha256:r", std::nullopt, ""},
      Event{"renamed", "both.md", "was.md", "sha256:b", std::nullopt, ""},
      Event{"added", "a.md", "", "sha256:a", 1, "raw/a"},
      Event{"added", "both.md", "", "sha256:b", 1, "raw/b"},
      Event{"added", "noentry.md", "", "sha256:n", 1, "raw/n"},
      Event{"added", "drop.md", "", "sha256:d", 1, "raw/d"},
      Event{"modified", "mod.md", "", "sha256:m", 1, "raw/m"},
      Event{"removed", "gone.md", "", "sha256:g", std::nullopt, ""},
  };
  // Every marked event counts: both.md's "renamed" and "added" are two.
  EXPECT_EQ(MarkIngestedEvents(m, events, {"drop.md"}, 1234), 5);
  const std::pair<const char*, const char*> marked[] = {
      {"a.md", "sha256:a"}, {"r.md", "sha256:r"}, {"mod.md", "sha256:m"}, {"both.md", "sha256:b"}};
  for (const auto& [p, h] : marked) {
    EXPECT_EQ(m.entries[p].ingested_hash, h) << p;
    EXPECT_EQ(m.entries[p].ingested_at, 1234) << p;
    EXPECT_EQ(m.entries[p].fail_count, 0) << p;
  }
  for (const char* p : {"drop.md", "gone.md"}) {
    EXPECT_EQ(m.entries[p].ingested_hash, "") << p;
    EXPECT_EQ(m.entries[p].fail_count, 3) << p;
  }
  EXPECT_FALSE(m.entries.contains("noentry.md"));
}

}  // namespace
}  // namespace dovrel::collector
