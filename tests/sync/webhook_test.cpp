#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "collector/sync/config.h"
#include "support/fake_worker.h"

namespace dovrel::collector {
namespace {

using testing::FakeWorker;
using testing::Reply;

// The namespace is fixed so that tests can check it never appears in an error text. cypher_url is
// the base that triggerURL builds on.
DirectConfig Account(const std::string& base, const std::string& apiKey) {
  DirectConfig c;
  c.cypher_url = base;
  c.namespace_ = "ns-secret-123";
  c.api_key = apiKey;
  return c;
}

TEST(Webhook, PostsCompactSortedBodyWithKeyHeader) {
  FakeWorker w;
  DirectConfig c = Account(w.BaseURL(), "");
  // Keys come out sorted at every depth with no whitespace, and non-ASCII text is sent as raw
  // UTF-8 rather than escaped.
  json::Json body = {{"zeta", 1}, {"alpha", "中文"}, {"mid", {{"b", 2}, {"a", 1}}}};
  PostResult r = c.postJSON(c.triggerURL("rag_ingest_card"), body);
  ASSERT_TRUE(r.ok()) << r.error->text();
  EXPECT_EQ(r.status, 200);
  auto reqs = w.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/webhooks/named/ns-secret-123/rag_ingest_card/trigger");
  EXPECT_EQ(reqs[0].body, R"({"alpha":"中文","mid":{"a":1,"b":2},"zeta":1})");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_TRUE(reqs[0].hasHeader("X-Dovrel-Api-Key")) << "sent even when empty";
  EXPECT_EQ(reqs[0].header("X-Dovrel-Api-Key"), "");
  // Names are case-insensitive, but they go out in canonical capitalisation.
  std::vector<std::string> names;
  // Collects the header names exactly as received, so the check sees their capitalisation.
  for (const auto& h : reqs[0].headers) names.push_back(h.name);
  EXPECT_NE(std::find(names.begin(), names.end(), "X-Dovrel-Api-Key"), names.end()) << fmt::format("{}", names);
}

TEST(Webhook, StatusesReplyCapAndErrors) {
  struct Case {
    int status;
    std::string body;
    std::string wantReply;
    std::string wantError;  // "" for success
  };
  // big starts with two spaces. The reply is capped at 1024 bytes (2 spaces plus 1022 x), and the
  // error trims it, keeping the 1022 x. A 302 is not followed, since its Location points at port
  // 1, and it counts as an error. 204 and 202 succeed.
  const std::string big = "  " + std::string(5000, 'x');
  const Case cases[] = {
      {404, " not found \n", " not found \n", "HTTP 404：not found"},
      {500, big, big.substr(0, 1024), "HTTP 500：" + big.substr(2, 1022)},
      {204, "", "", ""},
      {202, "accepted", "accepted", ""},
      {302, "moved", "moved", "HTTP 302：moved"},
  };
  for (const auto& c : cases) {
    FakeWorker w;
    Reply reply;
    reply.status = c.status;
    reply.body = c.body;
    reply.contentType = "text/plain";
    if (c.status == 302) reply.headers = {{"Location", "http://127.0.0.1:1/elsewhere"}};
    w.Enqueue("POST", testing::kTriggerPath, reply);
    DirectConfig cfg = Account(w.BaseURL(), "key");
    PostResult r = cfg.postJSON(cfg.triggerURL("wf"), json::Json::object());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.reply, c.wantReply) << c.status;
    if (c.wantError.empty()) {
      EXPECT_TRUE(r.ok()) << c.status;
    } else {
      ASSERT_FALSE(r.ok()) << c.status;
      EXPECT_EQ(r.error->text(), c.wantError);
    }
    // The lookup uses a different capitalisation from the one sent, which works because header
    // names match without regard to case.
    EXPECT_EQ(w.Requests().at(0).header("X-Dovrel-API-Key"), "key");
  }
}

TEST(Webhook, TransportFailuresGiveStatusZeroAndHideTheNamespace) {
  FakeWorker w;
  Reply slow;
  // The 5-second delay outlasts the 200 ms timeout, so the call ends with a Timeout error and
  // status 0.
  slow.delay = std::chrono::seconds(5);
  w.Enqueue("POST", testing::kTriggerPath, slow);
  DirectConfig c = Account(w.BaseURL(), "k");
  c.webhookTimeout = std::chrono::milliseconds(200);
  PostResult timedOut = c.postJSON(c.triggerURL("wf"), json::Json::object());
  ASSERT_FALSE(timedOut.ok());
  EXPECT_EQ(timedOut.status, 0);
  EXPECT_EQ(timedOut.reply, "");
  EXPECT_TRUE(timedOut.error->is(ErrorKind::Timeout));
  EXPECT_EQ(timedOut.error->text().find("ns-secret-123"), std::string::npos);

  DirectConfig dead = Account("http://127.0.0.1:1", "k");
  PostResult refused = dead.postJSON(dead.triggerURL("wf"), json::Json::object());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status, 0);
  EXPECT_EQ(refused.error->text().find("ns-secret-123"), std::string::npos) << refused.error->text();

  // A non-HTTP scheme fails as well.
  DirectConfig bad = Account("ftp://127.0.0.1", "k");
  EXPECT_FALSE(bad.postJSON(bad.triggerURL("wf"), json::Json::object()).ok());
}

// A refusal that echoes the key header is cut at the read limit, here 20 characters into
// the key: the whole key and what is left of it stay out of the error; the status is ours
// and stays as it is even when it reads like a secret.
TEST(Webhook, ReplyEchoingTheKeyAcrossTheCutIsMasked) {
  const std::string key = "kb_live_0123456789abcdefg";  // 25 characters
  struct Case {
    const char* name;
    std::string ns;
    std::string body;
    std::string want;
  };
  // 1004 filler bytes plus 20 key characters fill the 1024-byte read.
  const std::string filler(1004, 'x');
  const Case cases[] = {
      {"cut inside the key", "ns-secret-123", filler + key + " is not valid", "HTTP 401：" + filler + "***"},
      {"whole key and namespace", "ns-secret-123", "key " + key + " for ns-secret-123", "HTTP 401：key *** for ***"},
      {"namespace that reads like the status", "401", "refused", "HTTP 401：refused"},
  };
  for (const Case& c : cases) {
    FakeWorker w;
    Reply reply;
    reply.status = 401;
    reply.body = c.body;
    reply.contentType = "text/plain";
    w.Enqueue("POST", testing::kTriggerPath, reply);
    DirectConfig cfg = Account(w.BaseURL(), key);
    cfg.namespace_ = c.ns;
    PostResult r = cfg.postJSON(cfg.triggerURL("wf"), json::Json::object());
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error->text(), c.want) << c.name;
    // Not even the first four characters of the key may appear.
    EXPECT_EQ(r.error->text().find(key.substr(0, 4)), std::string::npos) << c.name;
  }
}

TEST(Webhook, InvalidUtf8InPayloadIsReplacedNotThrown) {
  FakeWorker w;
  DirectConfig c = Account(w.BaseURL(), "k");
  // The lone 0xFF byte is not valid UTF-8. It goes out as U+FFFD (EF BF BD) and the post still
  // succeeds.
  PostResult r = c.postJSON(c.triggerURL("wf"), json::Json{{"t", std::string("a\xff" "b")}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(w.Requests().at(0).body, "{\"t\":\"a\xEF\xBF\xBD" "b\"}");
}

}  // namespace
}  // namespace dovrel::collector
