/*
 * Tests loading of the direct-mode config. LoadDirectConfig reads a JSON file, reports each kind
 * of failure as one error sentence, fills in defaults and expands "~" against HOME. When a
 * one-time extractor migration is needed, it writes the file back with the known keys first and
 * unknown keys kept. Later tests cover the per-account sub-config and the helpers for library
 * names, hosts, page names, home expansion and manifest paths. The fixture points HOME at a fresh
 * temporary folder for each test, and every Load writes config.json into the fixture's own folder
 * before reading it, so a test can read back what was written.
 */
#include "collector/sync/config.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/hash.h"
#include "base/json.h"
#include "support/support.h"

namespace dovrel::collector {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::make_unique<TempDir>();
    // An unset HOME is restored as an empty string, not as unset.
    oldHome_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", home_->path().c_str(), 1);
  }
  void TearDown() override { setenv("HOME", oldHome_.c_str(), 1); }

  // Writes config.json with the given text and loads it.
  Result<DirectConfig> Load(const std::string& text) {
    // Each call overwrites the same file, so path_ always names the file the last Load read and
    // may have rewritten.
    path_ = dir_ / "config.json";
    WriteFile(path_, text);
    return LoadDirectConfig(path_);
  }
  // stat's result is not checked. Comparing the inode before and after a second load shows whether
  // the path still names the same file.
  static ino_t Inode(const std::string& p) {
    struct stat st;
    stat(p.c_str(), &st);
    return st.st_ino;
  }

  std::unique_ptr<TempDir> home_;
  std::string oldHome_;
  TempDir dir_;
  std::string path_;
};

TEST_F(ConfigTest, LoadFailuresCarryTheirSentence) {
  struct Case {
    const char* name;
    const char* text;
    const char* want;  // the whole error text, or its beginning when it ends in "…"
  };
  // The cases expect a fractional number for an integer, a string for a list and a non-object
  // account to fail as parse errors. Missing fields are named with their account index, and two
  // missing fields are joined by ", ". A blank extractor that needs no migration, or a value in
  // the wrong letter case, is refused with the value quoted.
  const Case cases[] = {
      {"not json", "{", "config JSON 解析失敗：…"},
      {"fractional int", R"({"manifest":"m.json","cypher_url":"http://h","namespace":"n","poll_interval_sec":2.5})",
       "config JSON 解析失敗：…"},
      {"string for list", R"({"manifest":"m.json","cypher_url":"http://h","namespace":"n","watch_folders":"x"})",
       "config JSON 解析失敗：…"},
      {"account not object", R"({"manifest":"m","accounts":[1]})", "config JSON 解析失敗：…"},
      {"nothing", "{}", "config 缺必填欄位：manifest, accounts（或 cypher_url 連線設定）"},
      {"second account without namespace",
       R"({"manifest":"m.json","accounts":[{"cypher_url":"http://a","namespace":"x"},{"cypher_url":"http://b"}]})",
       "config 缺必填欄位：accounts[1] 缺 namespace"},
      {"account without both", R"({"manifest":"m.json","accounts":[{}]})",
       "config 缺必填欄位：accounts[0] 缺 cypher_url, accounts[0] 缺 namespace"},
      {"blank extractor not migrated",
       R"({"manifest":"m.json","cypher_url":"http://h","namespace":"n","extractor":"  "})",
       "extractor 只能是 workers-ai / gemma（或留空走預設），got \"  \""},
      {"letter case counts",
       R"({"manifest":"m.json","cypher_url":"http://h","namespace":"n","extractor":"Gemma","extractor_explicit":true})",
       "extractor 只能是 workers-ai / gemma（或留空走預設），got \"Gemma\""},
  };
  for (const auto& c : cases) {
    auto r = Load(c.text);
    ASSERT_FALSE(r.has_value()) << c.name;
    std::string want = c.want;
    if (want.ends_with("…")) {
      // The ellipsis is three bytes in UTF-8, so it is removed by its byte length and not as one
      // character.
      want.resize(want.size() - std::string("…").size());
      EXPECT_TRUE(r.error().text().starts_with(want)) << c.name << ": " << r.error().text();
    } else {
      EXPECT_EQ(r.error().text(), want) << c.name;
    }
  }
  auto missing = LoadDirectConfig(dir_ / "absent.json");
  ASSERT_FALSE(missing.has_value());
  // A missing file fails with the read-error prefix, not as a parse error.
  EXPECT_TRUE(missing.error().text().starts_with("讀 config 失敗：")) << missing.error().text();
}

// Nesting is bounded at 100 levels of arrays and objects, the bound the app reads the same
// file with: a config at the bound loads and is written back whole; one level more, or a
// value nested 65,000 deep, is refused as undecodable where it first goes too deep (never a
// crash), and the file is left as it was.
TEST_F(ConfigTest, NestingPastTheBoundIsRefusedNeverACrash) {
  // The top-level object is the first level; "x" opens the rest.
  auto nested = [](size_t levels, const char* tail = "") {
    // The top object is level one, so levels - 1 brackets make the depth: nested(100) puts 99 "["
    // after "x":.
    return R"({"x":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + tail +
           R"(,"manifest":"m.json","cypher_url":"http://h","namespace":"n","extractor":"claude"})";
  };
  const std::string atBound = nested(100);
  // The extractor value in the tail needs migration, so even this deep file is written back,
  // letting the test check that the deep value survives.
  auto c = Load(atBound);
  ASSERT_TRUE(c.has_value()) << c.error().text();
  auto saved = json::Parse(ReadFile(path_));
  ASSERT_TRUE(saved.has_value()) << "the migration wrote it back";
  EXPECT_EQ((*saved)["extractor"], "workers-ai");
  // The 99 brackets must come back in compact form exactly as given.
  EXPECT_EQ(json::Compact((*saved)["x"]), std::string(99, '[') + std::string(99, ']'));
  ASSERT_TRUE(LoadDirectConfig(path_).has_value()) << "what it wrote reads back";

  const struct {
    const char* name;
    std::string text;
  } refused[] = {
      {"one level past", nested(101)},
      {"65,000 deep", nested(65000)},
      {"65,000 deep, never closed", R"({"x":)" + std::string(65000, '[')},
      {"past the bound inside an account",
       R"({"manifest":"m.json","accounts":[{"cypher_url":"http://h","namespace":"n","y":)" + std::string(98, '[') +
           std::string(98, ']') + "}]}"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    auto bad = Load(r.text);
    EXPECT_FALSE(bad.has_value());
    if (bad.has_value()) continue;
    // The 101st level opens at byte 105 in the first three, at byte 176 in the last.
    const std::string column = r.text.starts_with(R"({"x")") ? "105" : "176";
    EXPECT_EQ(bad.error().text(), "config JSON 解析失敗：JSON 巢狀超過 100 層（第 1 行第 " + column + " 欄）");
    EXPECT_EQ(ReadFile(path_), r.text) << "left as it was";
  }
}

// Text that is no JSON is refused in the user's words, saying what is wrong and at which line
// and column (in bytes) as the nesting bound does, and the file is left as it was: a folder
// saved by a Big5 editor, a Windows path with single backslashes, a file cut short, an empty
// one, a second value after the first.
TEST_F(ConfigTest, TextThatIsNoJsonIsRefusedInTheUsersWords) {
  const struct {
    const char* name;
    std::string text;
    std::string cause;
  } cases[] = {
      {"Big5 folder name",
       "{\"manifest\": \"m.json\", \"cypher_url\": \"http://h\", \"namespace\": \"n\",\n"
       "  \"watch_folders\": [\"/docs/\xb8\xea\xae\xc6\"]\n}",
       "有不是 UTF-8 的位元組，可能是用別的編碼存的，請改存成 UTF-8（第 2 行第 28 欄）"},
      {"single backslashes", R"({"manifest":"C:\Users\m.json"})",
       "字串裡的反斜線後面接了不能接的字元（反斜線本身要寫成 \\\\）（第 1 行第 17 欄）"},
      {"cut short", R"({"manifest":"m)", "字串沒有結尾的引號（第 1 行第 15 欄）"},
      {"empty", "", "內容是空的"},
      {"a second value", R"({"manifest":"m.json"} x)", "完整的 JSON 之後還有多出來的內容（第 1 行第 23 欄）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bad = Load(c.text);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().text(), "config JSON 解析失敗：" + c.cause);
    EXPECT_EQ(ReadFile(path_), c.text) << "left as it was";
  }
}

// Keys the collector does not know are written back where and as they were read, however many
// one object holds: after the known keys, in the file's order, and a key given twice in its
// first place with its last value.
TEST_F(ConfigTest, UnknownKeysGoBackInTheirOrderWithTheirLastValue) {
  auto keys = [](const char* prefix, int n, const std::string& sep, bool pretty) {
    std::string out;
    for (int i = 0; i < n; ++i) {
      // 7919 is prime and shares no factor with 2000 or 500, so k runs through every number below
      // n exactly once, in a scrambled order: for n=2000, i=1 gives 1919. The same lambda builds
      // both the input and the expected text.
      const int k = (i * 7919) % n;  // neither sorted nor in the order of their numbers
      out += (i ? sep : "") + "\"" + prefix + std::to_string(k) + (pretty ? "\": " : "\":") + std::to_string(k);
    }
    return out;
  };
  // z_dup appears before and after the 2000 unknown top-level keys, and a_dup before namespace and
  // again after the 500 account keys. The two values tell first place from last value.
  const std::string text = R"({"manifest":"/m.json","extractor":"claude","z_dup":1,)" + keys("u", 2000, ",", false) +
                           R"(,"z_dup":2,"accounts":[{"cypher_url":"http://h","a_dup":1,"namespace":"n",)" +
                           keys("a", 500, ",", false) + R"(,"a_dup":"two"}]})";
  ASSERT_TRUE(Load(text).has_value());
  // Accounts come first, and inside one the known keys come in fixed order, then a_dup in its
  // first place with "two". The top-level known keys follow with defaults written as empty strings
  // and zeros, then z_dup as 2, then the u keys. The text uses two-space indents and has no final
  // newline.
  const std::string want = "{\n  \"accounts\": [\n    {\n      \"cypher_url\": \"http://h\",\n"
                           "      \"namespace\": \"n\",\n      \"extractor\": \"workers-ai\",\n"
                           "      \"a_dup\": \"two\",\n      " +
                           keys("a", 500, ",\n      ", true) +
                           "\n    }\n  ],\n  \"manifest\": \"/m.json\",\n  \"library\": \"\",\n"
                           "  \"ingest_workflow\": \"\",\n  \"removed_workflow\": \"\",\n"
                           "  \"extractor\": \"workers-ai\",\n  \"poll_interval_sec\": 0,\n"
                           "  \"max_removed_ratio\": 0,\n  \"z_dup\": 2,\n  " +
                           keys("u", 2000, ",\n  ", true) + "\n}";
  // Comparing with == keeps a failure from printing both multi-kilobyte texts.
  EXPECT_TRUE(ReadFile(path_) == want) << "written back otherwise";
}

TEST_F(ConfigTest, DefaultsAndSingleSpaceManifest) {
  // A single-space manifest is kept. A negative poll interval and a zero ratio fall back to 5 and
  // 0.4. Repeated trailing slashes of the address collapse to one. The namespace doubles as the
  // API key, and the top-level connection fields become the only account.
  auto c = Load(R"({"manifest":" ","cypher_url":"http://h//","namespace":"ns","poll_interval_sec":-1,
                    "max_removed_ratio":0})");
  ASSERT_TRUE(c.has_value()) << c.error().text();
  EXPECT_EQ(c->manifest, " ");
  EXPECT_EQ(c->poll_interval_sec, 5);
  EXPECT_DOUBLE_EQ(c->max_removed_ratio, 0.4);
  EXPECT_EQ(c->cypher_url, "http://h/");
  EXPECT_EQ(c->accounts.at(0).cypher_url, "http://h/");
  EXPECT_EQ(c->api_key, "ns");
  EXPECT_EQ(c->accounts.at(0).api_key, "ns");
  EXPECT_EQ(c->library, "kb");
  EXPECT_EQ(c->ingest_workflow, "rag_ingest_direct");
  EXPECT_EQ(c->removed_workflow, "rag_takedown_direct");
  EXPECT_EQ(c->card_ingest_workflow, "rag_ingest_card");
  EXPECT_EQ(c->llm_model, "gemma-4-31b-it");
  EXPECT_EQ(c->effectiveMaxEventsPerRun(), 25);

  // A ratio above 1 is kept as given, and an explicit events limit replaces the default 25.
  auto ratio = Load(R"({"manifest":"m","cypher_url":"http://h","namespace":"n","max_removed_ratio":1.5,
                        "max_events_per_run":3})");
  ASSERT_TRUE(ratio.has_value());
  EXPECT_DOUBLE_EQ(ratio->max_removed_ratio, 1.5);
  EXPECT_EQ(ratio->effectiveMaxEventsPerRun(), 3);
}

TEST_F(ConfigTest, OneAccountFormListsFoldersOnce) {
  // watch_folder and watch_folders merge into one list: "~" is expanded, the empty entry dropped,
  // and the repeated "~/a" kept only in its first place.
  auto c = Load(R"({"manifest":"~/m.json","cypher_url":"http://h","namespace":"ns",
                    "watch_folder":"~/a","watch_folders":["~/b","~/a",""],"retiring_folders":["~/old"]})");
  ASSERT_TRUE(c.has_value()) << c.error().text();
  const std::string h = home_->path();
  EXPECT_EQ(c->manifest, h + "/m.json");
  ASSERT_EQ(c->accounts.size(), 1u);
  EXPECT_EQ(c->accounts[0].watch_folders, (std::vector<std::string>{h + "/a", h + "/b"}));
  EXPECT_EQ(c->retiring_folders, (std::vector<std::string>{"~/old"}));  // stays as written
  EXPECT_EQ(c->accounts[0].retiring_folders, (std::vector<std::string>{h + "/old"}));
  EXPECT_EQ(c->Folders(), (std::vector<std::string>{h + "/a", h + "/b"}));
  EXPECT_EQ(c->RetiringRoots(), (std::vector<std::string>{h + "/old"}));
}

// The migrated value is rewritten both at the top and in the account. The written file keeps the
// unknown keys, including the nested future_key.
TEST_F(ConfigTest, ClaudeMigratesOnceAndKeepsForeignKeys) {
  auto c = Load(R"({"manifest":"~/m.json","extractor":"claude","future_key":{"x":1},
    "accounts":[{"cypher_url":"http://h/","namespace":"ns","extractor":"claude",
                 "portal_session":"tok","portal_session_exp":123}]})");
  ASSERT_TRUE(c.has_value()) << c.error().text();
  EXPECT_EQ(c->extractor, "workers-ai");
  EXPECT_EQ(c->accounts[0].extractor, "workers-ai");

  auto saved = json::Parse(ReadFile(path_));
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ((*saved)["extractor"], "workers-ai");
  EXPECT_EQ((*saved)["manifest"], home_->path() + "/m.json");
  EXPECT_EQ((*saved)["future_key"]["x"], 1);
  EXPECT_EQ((*saved)["accounts"][0]["portal_session"], "tok");
  EXPECT_EQ((*saved)["accounts"][0]["portal_session_exp"], 123);
  EXPECT_EQ((*saved)["accounts"][0]["cypher_url"], "http://h/");  // written before the trim
  EXPECT_EQ((*saved)["library"], "");                             // completed only later
  EXPECT_EQ((*saved)["poll_interval_sec"], 0);
  EXPECT_FALSE(ReadFile(path_).ends_with("\n"));
  struct stat st;
  stat(path_.c_str(), &st);
  // The written file is readable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const ino_t first = Inode(path_);
  ASSERT_TRUE(LoadDirectConfig(path_).has_value());
  EXPECT_EQ(Inode(path_), first) << "a migrated file must not be written again";
}

// A config.json the user keeps elsewhere and links into place stays linked after the
// one-time write-back, and the file it points to is the one that changes.
TEST_F(ConfigTest, WriteBackThroughALinkKeepsTheLink) {
  const std::string text =
      R"({"manifest":"/m.json","extractor":"claude","cypher_url":"http://h","namespace":"n"})";
  struct Case {
    const char* name;
    const char* target;  // as the link names it; relative to the link's folder
  };
  // A relative target is resolved against the link's folder; the absolute case links straight to
  // real.
  const Case cases[] = {{"relative link", "kept/real.json"}, {"absolute link", nullptr}};
  for (const auto& c : cases) {
    TempDir d;
    const std::string real = d / "kept/real.json";
    WriteFile(real, text);
    const std::string link = d / "config.json";
    std::filesystem::create_symlink(c.target ? std::string(c.target) : real, link);
    ASSERT_TRUE(LoadDirectConfig(link).has_value()) << c.name;
    EXPECT_TRUE(std::filesystem::is_symlink(link)) << c.name;
    auto saved = json::Parse(ReadFile(real));
    ASSERT_TRUE(saved.has_value()) << c.name;
    EXPECT_EQ((*saved)["extractor"], "workers-ai") << c.name;
  }
}

TEST_F(ConfigTest, WriteBackKeepsTableKeyOrder) {
  // The input lists an unknown key first and the known keys out of order.
  ASSERT_TRUE(Load(R"({"lint_strict":true,"manifest":"/m.json","extractor":"gemma","cypher_url":"http://h",
                       "namespace":"n"})").has_value());
  const std::string saved = ReadFile(path_);
  // Known keys come in fixed order, accounts even though the input had none, and the unknown key
  // comes after all of them. Searching after a newline and exactly two spaces matches only
  // top-level keys.
  const char* order[] = {"\"accounts\"", "\"manifest\"", "\"cypher_url\"", "\"namespace\"",
                         "\"library\"", "\"ingest_workflow\"", "\"removed_workflow\"",
                         "\"extractor\"", "\"poll_interval_sec\"", "\"max_removed_ratio\"",
                         "\"lint_strict\""};
  size_t last = 0;
  for (const char* k : order) {
    const size_t at = saved.find(std::string("\n  ") + k);
    ASSERT_NE(at, std::string::npos) << k << "\n" << saved;
    EXPECT_GT(at, last) << k;
    last = at;
  }
}

TEST_F(ConfigTest, ExtractorInheritanceAndClaudeRunsAsGemma) {
  struct Case {
    const char* text;
    const char* wantSub;
  };
  // A blank account extractor inherits an explicit top-level "gemma". Without extractor_explicit,
  // the top-level "gemma" gives "workers-ai". The migrated value runs as "gemma" when explicit,
  // whether it is set at the top or in the account.
  const Case cases[] = {
      {R"({"manifest":"m","extractor":"gemma","extractor_explicit":true,"gemini_api_key":"k",
           "accounts":[{"cypher_url":"http://h","namespace":"n","extractor":" "}]})", "gemma"},
      {R"({"manifest":"m","extractor":"gemma",
           "accounts":[{"cypher_url":"http://h","namespace":"n"}]})", "workers-ai"},
      {R"({"manifest":"m","extractor":"claude","extractor_explicit":true,
           "accounts":[{"cypher_url":"http://h","namespace":"n"}]})", "gemma"},
      {R"({"manifest":"m","extractor_explicit":true,
           "accounts":[{"cypher_url":"http://h","namespace":"n","extractor":"claude"}]})", "gemma"},
  };
  for (const auto& c : cases) {
    auto cfg = Load(c.text);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
    EXPECT_EQ(cfg->makeAccountSubConfig(cfg->accounts[0]).extractor, c.wantSub) << c.text;
  }
}

TEST_F(ConfigTest, AccountSubConfig) {
  // The account sets its own llm_model and leaves the key and library to the top level.
  auto c = Load(R"({"manifest":"/x/m.json","library":"","gemini_api_key":"top","llm_model":"m1",
    "accounts":[{"cypher_url":"http://a:8080/","namespace":"ns","email":"e","instance_name":"i",
                 "watch_folders":["/w"],"libraries":{"/w":" Lib "},"llm_model":"m2"}]})");
  ASSERT_TRUE(c.has_value()) << c.error().text();
  c->ForceSync = true;
  // The sub-config has no accounts of its own. Its address loses the trailing slash, the empty
  // library becomes "kb", the top-level key is inherited, the account's model wins, ForceSync
  // carries over and the library name for a folder is trimmed.
  DirectConfig sub = c->makeAccountSubConfig(c->accounts[0]);
  EXPECT_TRUE(sub.accounts.empty());
  EXPECT_EQ(sub.cypher_url, "http://a:8080");
  EXPECT_EQ(sub.api_key, "ns");
  EXPECT_EQ(sub.library, "kb");
  EXPECT_EQ(sub.gemini_api_key, "top");
  EXPECT_EQ(sub.llm_model, "m2");
  EXPECT_TRUE(sub.ForceSync);
  EXPECT_EQ(sub.Folders(), std::vector<std::string>{"/w"});
  EXPECT_EQ(sub.libraryFor("/w"), "Lib");
  // The trigger address is the base, then /webhooks/named/, the namespace, the workflow and
  // /trigger.
  EXPECT_EQ(sub.triggerURL("rag_ingest_card"), "http://a:8080/webhooks/named/ns/rag_ingest_card/trigger");
}

TEST_F(ConfigTest, LibraryKeysAreNotExpanded) {
  // The watch folder is expanded but the libraries key is not, so the lookup misses and falls back
  // to the slug of the folder's name.
  auto c = Load(R"({"manifest":"m","accounts":[{"cypher_url":"http://h","namespace":"n",
    "watch_folders":["~/My Notes"],"libraries":{"~/My Notes":"mine"}}]})");
  ASSERT_TRUE(c.has_value());
  DirectConfig sub = c->makeAccountSubConfig(c->accounts[0]);
  EXPECT_EQ(sub.libraryFor(sub.Folders()[0]), "my_notes");
}

TEST(ConfigHelpers, LibrarySlug) {
  // The slug is the last path component in lower case. Each run of characters other than ASCII
  // letters, digits, "-" and "_" becomes one "_", and "_" is trimmed at both ends, while inner
  // "__" is kept.
  const std::pair<const char*, const char*> cases[] = {
      {"/a/My Notes", "my_notes"}, {"/a/x (copy)", "x_copy"}, {"/a/報告 2024", "2024"},
      {"/a/報告", ""},             {"/a/b/", "b"},            {"__a__b_", "a__b"},
      {"/a/A-b_C", "a-b_c"},       {"/a/é.x!!y", "x_y"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(librarySlug(in), want) << in;
  DirectConfig c;
  // When the slug is empty, the name is "lib_" plus the first 6 hex digits of the path's SHA-256.
  EXPECT_EQ(c.libraryFor("/a/報告"), "lib_" + hash::Sha256Hex("/a/報告").substr(0, 6));
}

TEST(ConfigHelpers, InstanceHostPageNameExpandHome) {
  // A URL gives its host, with the port kept and credentials dropped. Text without a scheme, or
  // with a space, comes back unchanged.
  const std::pair<const char*, const char*> hosts[] = {
      {"https://x.example.com/a", "x.example.com"}, {"http://h:8787", "h:8787"},
      {"http://u:p@h/x", "h"},                      {"not a url", "not a url"},
      {"example.com", "example.com"},               {"http://a b/", "http://a b/"},
      {"", ""},
  };
  for (auto [in, want] : hosts) EXPECT_EQ(instanceHostOf(in), want) << in;

  // The last path component with its final extension removed. A name that is only a leading-dot
  // extension gives "", and a dot in a folder name is ignored.
  const std::pair<const char*, const char*> pages[] = {
      {"a/b/report.tar.gz", "report.tar"}, {"notes/readme", "readme"}, {".bashrc", ""},
      {"x.md", "x"},                       {"dir.d/file", "file"},
  };
  for (auto [in, want] : pages) EXPECT_EQ(pageNameOf(in), want) << in;

  const std::string old = std::getenv("HOME") ? std::getenv("HOME") : "";
  setenv("HOME", "/home/u", 1);
  // Only "~" alone or a "~/" prefix expands. The expanded path loses a trailing slash and repeated
  // slashes. "~bob" and a "~" later in the path stay as written.
  EXPECT_EQ(expandHome("~"), "/home/u");
  EXPECT_EQ(expandHome("~/"), "/home/u");
  EXPECT_EQ(expandHome("~/x//y"), "/home/u/x/y");
  EXPECT_EQ(expandHome("~bob/x"), "~bob/x");
  EXPECT_EQ(expandHome("/a/~"), "/a/~");
  setenv("HOME", "", 1);
  // An empty HOME leaves the path unexpanded.
  EXPECT_EQ(expandHome("~/x"), "~/x");
  setenv("HOME", old.c_str(), 1);
}

TEST(ConfigHelpers, ManifestNames) {
  DirectConfig a;
  a.manifest = "/app/manifest.json";
  a.cypher_url = "https://one.example";
  DirectConfig b = a;
  b.cypher_url = "https://two.example";
  // An eight-character tag goes before ".json", or at the end when there is no extension. It
  // differs by folder and by instance address.
  const std::string p1 = a.manifestPathFor("/w/1");
  EXPECT_TRUE(p1.starts_with("/app/manifest-")) << p1;
  EXPECT_TRUE(p1.ends_with(".json")) << p1;
  EXPECT_EQ(p1.size(), std::string("/app/manifest-12345678.json").size());
  EXPECT_NE(p1, a.manifestPathFor("/w/2"));
  EXPECT_NE(p1, b.manifestPathFor("/w/1"));
  DirectConfig noExt = a;
  noExt.manifest = "/app.d/state";
  // The dot in "app.d" is a folder's, not an extension, so the tag is appended at the end.
  EXPECT_TRUE(noExt.manifestPathFor("/w").starts_with("/app.d/state-"));
  EXPECT_EQ(noExt.manifestPathFor("/w").size(), std::string("/app.d/state-12345678").size());
  // Index 1 of the older names is the bare manifest path.
  EXPECT_EQ(a.oldManifestPaths("/w/1").at(1), "/app/manifest.json");
}

TEST(ConfigHelpers, ManifestMigrationAdoptsOlderNames) {
  TempDir d;
  DirectConfig c;
  c.manifest = d / "manifest.json";
  c.cypher_url = "http://h";
  const std::string target = c.manifestPathFor("/w");
  WriteFile(c.manifest, "bare");
  WriteFile(c.oldManifestPaths("/w")[0], "per-folder");
  // The per-folder older name (index 0) wins over the bare manifest, and the bare file stays in
  // place.
  c.migrateManifestIfNeeded("/w", target);
  EXPECT_EQ(ReadFile(target), "per-folder");
  EXPECT_EQ(ReadFile(c.manifest), "bare");
  // The next folder without its own manifest adopts the bare one.
  const std::string other = c.manifestPathFor("/w2");
  c.migrateManifestIfNeeded("/w2", other);
  EXPECT_EQ(ReadFile(other), "bare");
  // An existing manifest is never replaced.
  WriteFile(c.manifest, "again");
  c.migrateManifestIfNeeded("/w2", other);
  EXPECT_EQ(ReadFile(other), "bare");
}

}  // namespace
}  // namespace dovrel::collector
