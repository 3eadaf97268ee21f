/*
 * Tests two diagnostics helpers. redactLocalPaths shortens absolute local paths inside a message
 * to "…/" plus their last segment and leaves URLs alone. fetchCloudDiagnostics asks the worker's
 * diagnostics route with the API key and turns each kind of failure into a user-facing message.
 * The cases pin exactly which preceding characters let a path be recognised and how HTTP, parse
 * and connection failures are worded.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/diagnostics.h"
#include "support/fake_worker.h"

namespace dovrel::app {
namespace {

// Windows drive paths are cut too, and a bare "/" becomes a placeholder; a trailing slash is
// dropped before the last segment is taken.
TEST(RedactLocalPaths, CutsAbsolutePathsToTheirLastSegmentAndKeepsAddresses) {
  const std::pair<std::string, std::string> cases[] = {
      {"open /Users/amy/Documents/report.pdf: permission denied",
       "open …/report.pdf: permission denied"},
      {"讀取 C:\\Users\\amy\\notes.docx 失敗", "讀取 …/notes.docx 失敗"},
      {"D:/data/x.csv", "…/x.csv"},
      {"/", "…/本機路徑"},
      {"/a/b/", "…/b"},
      {"檔案（/tmp/a/b.txt）壞了", "檔案（…/b.txt）壞了"},
      {"(/tmp/a/b.txt)", "(…/b.txt)"},
      {"原因：/Users/a/b.pdf", "原因：/Users/a/b.pdf"},
      {"~/Documents/a.pdf", "~/Documents/a.pdf"},
      {"x/Users/a", "x/Users/a"},
      {"/Users/my docs/a.pdf", "…/my docs/a.pdf"},
      {"see https://api.example.com:8443/a/b, /Users/x/y.pdf", "see https://api.example.com:8443/a/b, …/y.pdf"},
      {"http://127.0.0.1:9/x→/srv/k/z.md", "http://127.0.0.1:9/x→…/z.md"},
      {"a:/etc/passwd;'/var/log/x'", "…/passwd;'…/x'"},  // a drive-letter form
      {"ab:/etc/passwd", "ab:…/passwd"},
      {"掃描、/home/u/a.txt，/home/u/b.txt；\"/c/d\"<\n/e/f>\t/g\r/h",
       "掃描、…/a.txt，…/b.txt；\"…/d\"<\n…/f>\t…/g\r…/h"},
      {"", ""},
      {"沒有路徑", "沒有路徑"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(redactLocalPaths(in), want) << in;
}

// 100000 paths in one string check that the work is done in one pass; the invalid bytes 0xff and
// 0xfe are copied unchanged.
TEST(RedactLocalPaths, ManyPathsInOnePassAndInvalidBytesPassThrough) {
  std::string in, want;
  for (int i = 0; i < 100000; ++i) {
    in += "/u/p" + std::to_string(i) + " ";
    want += "…/p" + std::to_string(i) + " ";
  }
  EXPECT_EQ(redactLocalPaths(in), want);
  EXPECT_EQ(redactLocalPaths(std::string("\xff /a/\xfe")), std::string("\xff …/\xfe"));
}

TEST(CloudDiagnostics, AnswersAndFailuresPerReply) {
  unsetenv("http_proxy");
  testing::FakeWorker w;
  NetOptions net;
  net.timeout = std::chrono::seconds(5);
  w.Enqueue("GET", testing::kDiagnosticsPath, testing::JsonReply(200, {{"docs", 3}}));
  // Blanks and a trailing slash around the URL do not change the request path.
  auto got = fetchCloudDiagnostics(" " + w.BaseURL() + "/ ", " key ", net);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ((*got)["docs"], 3);
  ASSERT_EQ(w.Requests().size(), 1u);
  // Sent as stored; the blanks around a header value are not part of it on the wire.
  EXPECT_EQ(w.Requests()[0].header("X-Dovrel-API-Key"), "key");
  EXPECT_EQ(w.Requests()[0].path, "/portal/daemon/diagnostics");

  // 299 ASCII bytes, then one three-byte character, then 50 more: the expected error keeps that
  // character whole and drops what follows.
  const std::string longBody = std::string(299, 'x') + "界" + std::string(50, 'y');
  struct Case {
    testing::Reply reply;
    std::string want;
  } cases[] = {
      {testing::TextReply(404), "你的知識庫還是舊版（沒有雲端診斷功能）⇒ 請到 portal 按「立即更新」重裝一次"},
      {testing::TextReply(500, longBody), "雲端診斷查詢失敗（HTTP 500）：" + std::string(299, 'x') + "界"},
      {testing::TextReply(200, "[1]"), "雲端回應解析失敗：expected an object, got array"},
      {testing::TextReply(200, std::string(2 << 20, '{')), ""},
  };
  for (const auto& c : cases) {
    w.Enqueue("GET", testing::kDiagnosticsPath, c.reply);
    auto r = fetchCloudDiagnostics(w.BaseURL(), "k", net);
    ASSERT_FALSE(r) << c.want;
    if (!c.want.empty()) {
      EXPECT_EQ(r.error().text(), c.want);
    }
    EXPECT_TRUE(r.error().text().starts_with("雲端") || r.error().text().starts_with("你的")) << r.error().text();
  }
  // A blank URL, a blank key and a plain-http URL each fail without a request, and the key never
  // appears in the message.
  const size_t before = w.Requests().size();
  EXPECT_EQ(fetchCloudDiagnostics("  ", "k", net).error().text(), "這個帳號還沒設定知識庫網址");
  EXPECT_EQ(fetchCloudDiagnostics(w.BaseURL(), " ", net).error().text(), "這個帳號還沒有連線金鑰");
  auto plain = fetchCloudDiagnostics("http://api.example.com", "secret-key", net);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().text().find("secret-key"), std::string::npos);
  EXPECT_EQ(w.Requests().size(), before);
  // Port 1 is expected to refuse the connection, giving the unreachable-server prefix.
  auto down = fetchCloudDiagnostics("https://127.0.0.1:1", "k", net);
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().text().starts_with("連不上你的知識庫：")) << down.error().text();
}

}  // namespace
}  // namespace dovrel::app
