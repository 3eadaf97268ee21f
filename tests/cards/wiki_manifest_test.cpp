#include "collector/cards/wiki_manifest.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/fsat.h"
#include "base/utf8.h"
#include "support/support.h"
#include "wiki_test_util.h"

namespace dovrel::collector {
namespace {

namespace fsys = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
using wikitest::Exists;

using wikitest::Fixture;

wikiManifest SampleManifest() {
  wikiManifest m;
  wikiDoc c;
  c.node = "a/b";
  c.path = "c.md";
  c.doc_id = docIDOf(c.node, c.path);
  c.sha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  c.status = "extracted";
  c.card = "C 卡";
  c.gloss = "一句 \"引號\" 說明";
  c.tags = {"甲", "乙"};
  c.created = "2024-03-02";
  c.updated = "2024-04-02";
  c.concepts = {"概念一"};
  c.cards = {"a/b/.wiki/C 卡.md", "a/b/.wiki/概念一.md"};
  wikiDoc x;
  x.node = "(根)";
  x.path = "x.md";
  x.doc_id = docIDOf(x.node, x.path);
  x.status = "no_concept";
  x.reason = "純紀錄";
  x.created = "2024-03-02";
  x.updated = "2024-03-02";
  m.docs = {c, x};  // saved sorted: "(根)" before "a/b"
  return m;
}

// Cleanup recognises a wiki folder by these very bytes, so a one-word change is a fault: the
// fixture holds the exact text.
TEST(WikiIgnoreMarker, IsTheExactThreeLineText) {
  EXPECT_EQ(wikiIgnoreMarker, ReadFile(std::string(DOVREL_SOURCE_DIR) + "/tests/fixtures/markers/wiki-gitignore.txt"));
  EXPECT_EQ(wikiIgnoreMarker.size(), 169u);
  EXPECT_TRUE(utf8::Valid(wikiIgnoreMarker));
  EXPECT_EQ(std::count(wikiIgnoreMarker.begin(), wikiIgnoreMarker.end(), '\n'), 3);
  EXPECT_TRUE(wikiIgnoreMarker.ends_with("\n*\n"));
  EXPECT_NE(wikiIgnoreMarker.find("# `*` 讓它對 git 隱形"), std::string_view::npos);
}

TEST(WikiManifestCodec, GoldenTextSortedWithEmptyFieldsLeftOut) {
  const std::string text = encodeWikiManifest(SampleManifest());
  EXPECT_EQ(text, Fixture("manifest_golden.json"));

  auto back = parseWikiManifest(text);
  ASSERT_TRUE(back) << back.error().text();
  ASSERT_EQ(back->docs.size(), 2u);
  EXPECT_EQ(back->docs[0].node, "(根)");
  EXPECT_EQ(back->docs[1].gloss, "一句 \"引號\" 說明");
  EXPECT_EQ(back->docs[1].cards, SampleManifest().docs[0].cards);
  EXPECT_EQ(encodeWikiManifest(*back), text);
}

TEST(WikiManifestCodec, EmptyManifestKeepsTheDocsList) {
  EXPECT_EQ(encodeWikiManifest(wikiManifest{}), "{\n  \"version\": 1,\n  \"docs\": []\n}\n");
}

TEST(WikiManifestCodec, VersionZeroOrMissingBecomesOneOtherValuesStay) {
  const std::pair<std::string, int64_t> cases[] = {
      {"{}", 1}, {"null", 1}, {R"({"version":0})", 1}, {R"({"version":2,"docs":null})", 2},
      {R"({"version":1,"docs":[]})", 1}, {R"({"version":7,"extra":{"x":1}})", 7},
  };
  for (const auto& [text, want] : cases) {
    auto m = parseWikiManifest(text);
    ASSERT_TRUE(m) << text << ": " << m.error().text();
    EXPECT_EQ(m->version, want) << text;
    EXPECT_NE(encodeWikiManifest(*m).find("\"version\": " + std::to_string(want)),
              std::string::npos);
  }
}

TEST(WikiManifestCodec, WrongTypesAndBrokenTextFail) {
  const std::string cases[] = {
      "", "not json", "{", "[]", R"({"version":"1"})", R"({"version":1.5})",
      R"({"docs":{}})", R"({"docs":["x"]})", R"({"docs":[{"tags":"a"}]})",
      R"({"docs":[{"node":1}]})", R"({"docs":[{"cards":[1]}]})", R"({"docs":[]} trailing)",
  };
  for (const std::string& text : cases) EXPECT_FALSE(parseWikiManifest(text)) << text;
}

// The manifest is read without a tree of the whole text; whatever form the text takes, what
// comes out is what the general JSON reader makes of it: each case's encoded result (or
// failure) is written out in full.
TEST(WikiManifestCodec, ReadsAnyLayoutAsTheGeneralReaderDoes) {
  const std::string head = "{\n  \"version\": 1,\n  \"docs\": [\n    {\n";
  struct Case {
    std::string text;
    std::string encoded;  // empty: the text fails to decode
    std::vector<std::string> ignored = {};
  };
  const Case cases[] = {
      // Keys in another order, other spacing, keys we do not know with values of every kind,
      // escapes of every kind, a null entry and null list items.
      {" { \"extra\" : [1, -2, true, false, null, {\"x\": [{}]}, \"s\"],\r\n\t\"docs\":[null,"
       R"({"path":"a\u00e9\/b\n.md","node":"n\ud83d\ude00","tags":[null,"t\"q"],"x":{"y":0},)"
       R"("card_ids":null,"cards":[]}],"version":3})",
       "{\n  \"version\": 3,\n  \"docs\": [\n    {\n      \"node\": \"\",\n      \"path\": \"\",\n"
       "      \"doc_id\": \"\",\n      \"status\": \"\"\n    },\n    {\n      \"node\": \"n\xF0\x9F\x98\x80\",\n"
       "      \"path\": \"a\xC3\xA9/b\\n.md\",\n      \"doc_id\": \"\",\n      \"status\": \"\",\n"
       "      \"tags\": [\n        \"\",\n        \"t\\\"q\"\n      ]\n    }\n  ]\n}\n"},
      // A key given twice: the last one counts.
      {R"({"docs":[{"node":"a","node":"b","cards":["b/.wiki/x.md"],"card_ids":{"b/.wiki/x.md":5,"b/.wiki/x.md":"h:1:2:3"}}]})",
       head + "      \"node\": \"b\",\n      \"path\": \"\",\n      \"doc_id\": \"\",\n      \"status\": \"\",\n"
              "      \"cards\": [\n        \"b/.wiki/x.md\"\n      ],\n      \"card_ids\": {\n"
              "        \"b/.wiki/x.md\": \"h:1:2:3\"\n      }\n    }\n  ]\n}\n"},
      // Identities or a list of our own in a form we cannot use are left out, and said so.
      {R"({"docs":[{"node":"a","card_ids":{"a/.wiki/x.md":5}}],"loose_cards":[],"cards_left":["d.md",7]})",
       head + "      \"node\": \"a\",\n      \"path\": \"\",\n      \"doc_id\": \"\",\n      \"status\": \"\"\n"
              "    }\n  ]\n}\n",
       {"card_ids", "loose_cards", "cards_left"}},
      {R"({"loose_cards":{"a/.wiki/x.md":"h:1:2:3","a/.wiki/y.md":"h"},"cards_left":[null,"d.md"]})",
       "{\n  \"version\": 1,\n  \"docs\": [],\n  \"loose_cards\": {\n    \"a/.wiki/x.md\": \"h:1:2:3\"\n  },\n"
       "  \"cards_left\": [\n    \"\",\n    \"d.md\"\n  ]\n}\n"},
      {R"({"version":-0})", "{\n  \"version\": 1,\n  \"docs\": []\n}\n"},
      {"\xEF\xBB\xBF{\"version\":2}", "{\n  \"version\": 2,\n  \"docs\": []\n}\n"},
      // What the general reader refuses.
      {"{\"docs\":[{\"node\":\"\xC3\"}]}", ""},           // a cut UTF-8 sequence
      {"{\"docs\":[{\"node\":\"\xED\xA0\x80\"}]}", ""},   // a surrogate written as UTF-8
      {R"({"docs":[{"node":"\ud800"}]})", ""},             // a lone surrogate
      {"{\"docs\":[{\"node\":\"a\tb\"}]}", ""},           // a raw control character
      {R"({"version":01})", ""},
      {R"({"version":1e2})", ""},
      {R"({"docs":[{"node":"a",}]})", ""},
      {R"({"docs":[] "x":1})", ""},
  };
  for (const Case& c : cases) {
    auto m = parseWikiManifest(c.text);
    if (c.encoded.empty()) {
      EXPECT_FALSE(m) << c.text;
      continue;
    }
    ASSERT_TRUE(m) << c.text << ": " << m.error().text();
    EXPECT_EQ(encodeWikiManifest(*m), c.encoded) << c.text;
    EXPECT_EQ(m->ignored, c.ignored) << c.text;
  }
}

// A document listed twice by a hand edit is read as one entry, its first; a card only the
// other entries list stays recorded as ours while it has an identity (a loose card, for the
// usual rules to settle), and one without an identity is no longer claimed. Both readers
// (the entry reader, and the general one a number it does not take sends the text to) read
// the same.
TEST(WikiManifestCodec, DocumentListedTwiceKeepsItsFirstEntry) {
  const std::string docs =
      R"j({"version":1,"docs":[)j"
      R"j({"node":"p","path":"d.md","status":"extracted","cards":["p/.wiki/d.md","p/.wiki/a.md"],)j"
      R"j("card_ids":{"p/.wiki/d.md":"h:1:2:3","p/.wiki/a.md":"h:4:2:3"}},)j"
      R"j({"node":"p","path":"e.md","status":"extracted","cards":["p/.wiki/e.md"],"card_ids":{"p/.wiki/e.md":"h:9:2:3"}},)j"
      R"j({"node":"p","path":"d.md","status":"no_concept",)j"
      R"j("cards":["p/.wiki/d.md","p/.wiki/b.md","p/.wiki/c.md","p/.wiki/e.md","p/.wiki/x.md"],)j"
      R"j("card_ids":{"p/.wiki/d.md":"h:1:2:3","p/.wiki/b.md":"h:5:2:3","p/.wiki/e.md":"h:7:2:3","p/.wiki/x.md":"h:10:2:3"}},)j"
      R"j({"node":"(根)","path":"r.md","cards":[".wiki/r.md"],"card_ids":{".wiki/r.md":"h:11:2:3"}},)j"
      R"j({"node":"p","path":"d.md","cards":["p/.wiki/b.md"],"card_ids":{"p/.wiki/b.md":"h:6:2:3"}},)j"
      R"j({"node":"(根)","path":"r.md","cards":[".wiki/r2.md"],"card_ids":{".wiki/r2.md":"h:12:2:3"}},)j"
      R"j(null,null],"loose_cards":{"p/.wiki/x.md":"h:8:2:3"})j";
  std::string first;
  for (const std::string& text : {docs + "}", docs + R"j(,"unknown":1.5})j"}) {
    auto m = parseWikiManifest(text);
    ASSERT_TRUE(m) << text << ": " << m.error().text();
    ASSERT_EQ(m->docs.size(), 5u) << text;
    EXPECT_EQ(m->docs[0].path, "d.md");
    EXPECT_EQ(m->docs[0].status, "extracted");
    EXPECT_EQ(m->docs[0].cards, (std::vector<std::string>{"p/.wiki/d.md", "p/.wiki/a.md"}));
    EXPECT_EQ(m->docs[1].path, "e.md");
    EXPECT_EQ(m->docs[2].cards, std::vector<std::string>{".wiki/r.md"});
    EXPECT_EQ(m->docs[3].path + m->docs[4].path, "") << "the entries that name no document both stay";
    EXPECT_EQ(m->loose_cards, (std::map<std::string, std::string>{{".wiki/r2.md", "h:12:2:3"},
                                                                  {"p/.wiki/b.md", "h:5:2:3"},
                                                                  {"p/.wiki/x.md", "h:8:2:3"}}))
        << "an entry's own identity wins over a later entry's, a loose record over an entry's";
    EXPECT_EQ(m->twice, (std::vector<std::string>{"p/d.md", "r.md"}));
    if (first.empty()) {
      first = encodeWikiManifest(*m);
    } else {
      EXPECT_EQ(encodeWikiManifest(*m), first) << "the general reader reads it the same";
    }
  }
  auto once = parseWikiManifest(first);
  ASSERT_TRUE(once);
  EXPECT_EQ(once->twice, std::vector<std::string>{}) << "saved, it lists each document once";
  EXPECT_EQ(encodeWikiManifest(*once), first);
}

// Every save leaves the entries sorted, and a sorted list is read without a search for
// twins. A duplicate pasted right beside its twin keeps the list sorted, and is still one
// document listed twice: it is read as the same entries in another order are.
TEST(WikiManifestCodec, DuplicateBesideItsTwinInASortedListIsReadAsAnyOtherDuplicate) {
  const std::string first =
      R"j({"node":"p","path":"d.md","status":"extracted","cards":["p/.wiki/d.md"],"card_ids":{"p/.wiki/d.md":"h:1:2:3"}})j";
  const std::string twin =
      R"j({"node":"p","path":"d.md","status":"no_concept","cards":["p/.wiki/d.md","p/.wiki/b.md"],)j"
      R"j("card_ids":{"p/.wiki/d.md":"h:4:2:3","p/.wiki/b.md":"h:5:2:3"}})j";
  const std::string other =
      R"j({"node":"q","path":"e.md","status":"extracted","cards":["q/.wiki/e.md"],"card_ids":{"q/.wiki/e.md":"h:9:2:3"}})j";
  // The first entry is the document's; the card only its twin lists stays ours while it has
  // an identity, as a loose card.
  const std::string read =
      "{\n  \"version\": 1,\n  \"docs\": [\n"
      "    {\n      \"node\": \"p\",\n      \"path\": \"d.md\",\n      \"doc_id\": \"\",\n"
      "      \"status\": \"extracted\",\n      \"cards\": [\n        \"p/.wiki/d.md\"\n      ],\n"
      "      \"card_ids\": {\n        \"p/.wiki/d.md\": \"h:1:2:3\"\n      }\n    },\n"
      "    {\n      \"node\": \"q\",\n      \"path\": \"e.md\",\n      \"doc_id\": \"\",\n"
      "      \"status\": \"extracted\",\n      \"cards\": [\n        \"q/.wiki/e.md\"\n      ],\n"
      "      \"card_ids\": {\n        \"q/.wiki/e.md\": \"h:9:2:3\"\n      }\n    }\n  ],\n"
      "  \"loose_cards\": {\n    \"p/.wiki/b.md\": \"h:5:2:3\"\n  }\n}\n";
  const std::pair<const char*, std::string> orders[] = {
      {"sorted, the twin beside it", first + "," + twin + "," + other},
      {"unsorted", first + "," + other + "," + twin},
  };
  for (const auto& [order, docs] : orders) {
    // The entry reader, and the general one a number it does not take sends the text to.
    for (const std::string end : {"}", R"j(,"unknown":1.5})j"}) {
      const std::string text = R"j({"version":1,"docs":[)j" + docs + "]" + end;
      auto m = parseWikiManifest(text);
      ASSERT_TRUE(m) << order << ": " << text << ": " << m.error().text();
      EXPECT_EQ(encodeWikiManifest(*m), read) << order << ": " << text;
      EXPECT_EQ(m->twice, std::vector<std::string>{"p/d.md"}) << order << ": " << text;
    }
  }
}

TEST(WikiManifestFile, AbsentLoadsEmptyAndSaveWritesMarkerAtomically) {
  TempDir root;
  auto m = loadWikiManifest(root.path());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->version, 1);
  EXPECT_TRUE(m->docs.empty());
  EXPECT_FALSE(Exists(root / ".wiki"));

  wikiManifest s = SampleManifest();
  ASSERT_TRUE(saveWikiManifest(root.path(), s));
  EXPECT_EQ(s.docs[0].node, "(根)");  // sorted in place as well
  EXPECT_EQ(ReadFile(root / ".wiki/manifest.json"), Fixture("manifest_golden.json"));
  EXPECT_EQ(ReadFile(root / ".wiki/.gitignore"), wikiIgnoreMarker);
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(fsys::status(root / ".wiki/manifest.json").permissions() & fsys::perms::all,
            fsys::perms(0644 & ~mask));
  // Nothing but the manifest and the marker: no temporary file stays behind.
  std::vector<std::string> names;
  for (const auto& e : fsys::directory_iterator(root / ".wiki")) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".gitignore", "manifest.json"}));

  auto again = loadWikiManifest(root.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(encodeWikiManifest(*again), Fixture("manifest_golden.json"));
}

// A card found elsewhere is ours only when it is the card recorded: its bytes are one of the
// recorded contents and, once its inode is recorded, it is that very file (renamed along).
TEST(WikiCardIdentity, OnlyTheRecordedCardMatches) {
  TempDir root;
  WriteFile(root / "a/.wiki/卡.md", "card text\n");
  ASSERT_TRUE(writeWikiFile(root.path(), root / "a/.wiki/寫.md", "written\n"));
  std::string written;
  ASSERT_TRUE(writeWikiFile(root.path(), root / "a/.wiki/寫.md", "written\n", &written));
  const auto id = wikiFileIdAt(root.path(), "a/.wiki/卡.md");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->substr(0, 64), "28cb2fffa63a8f7945ada853b10c44a51da3f2cd5fa8846e53312f243d20c08d");
  EXPECT_EQ(written, wikiFileIdAt(root.path(), "a/.wiki/寫.md"));
  const std::string moved = "b/.wiki/卡.md";
  fsys::create_directories(root / "b/.wiki");
  fsys::rename(root / "a/.wiki/卡.md", root / moved);
  WriteFile(root / "c/.wiki/卡.md", "card text\n");                 // a copy, byte for byte
  WriteFile(root / "d/.wiki/卡.md", "card text\n- my own line\n");  // a copy made one's own

  const std::string contentOnly = wikiCardId("card text\n");
  const std::string inodeOnly = id->substr(0, id->find(':', 65));  // sha256:inode, of an earlier version
  struct Case {
    std::string at, id;
    bool ours;
  };
  // Only the recorded stamp proves: bytes prove nothing, whatever the name.
  const std::vector<Case> cases = {
      {moved, *id, true},
      {"c/.wiki/卡.md", *id, false},
      {"d/.wiki/卡.md", *id, false},
      {moved, contentOnly, false},
      {"c/.wiki/卡.md", contentOnly, false},
      {moved, inodeOnly, false},
      {moved, wikiCardId("new text\n") + "," + *id, true},  // two contents, one stamp: the stamp proves
      {"b/.wiki/none.md", contentOnly, false},
      {moved, "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isRecordedWikiCard(root.path(), c.at, c.id), c.ours) << c.at << " " << c.id;

  // The user adds a line to the moved card: still that file, still ours.
  WriteFile(root / moved, "card text\n- 我加的一行\n");
  ASSERT_EQ(wikiFileIdAt(root.path(), moved)->substr(65), id->substr(65)) << "rewritten in place";
  EXPECT_TRUE(isRecordedWikiCard(root.path(), moved, *id));
}

// What tells a card file apart from another that took its place: its inode, its device and
// its birth time, each on its own. A record from before birth times were kept, or made on a
// disk without them, goes by the rest.
TEST(WikiCardIdentity, InodeAndBirthTellFilesApartNotTheDeviceNumber) {
  TempDir root;
  WriteFile(root / "a/.wiki/卡.md", "card text\n");
  const auto id = wikiFileIdAt(root.path(), "a/.wiki/卡.md");
  ASSERT_TRUE(id.has_value());
  const auto stamp = wikiIdStamp(*id);
  ASSERT_TRUE(stamp.has_value());
  const std::string content = id->substr(0, 64);
  auto with = [&](uint64_t ino, uint64_t dev, const std::string& born) {
    return content + ":" + std::to_string(ino) + ":" + std::to_string(dev) + ":" + born;
  };
  struct Case {
    std::string what, id;
    bool ours;
  };
  const std::vector<Case> cases = {
      {"the same file", with(stamp->ino, stamp->dev, stamp->born), true},
      {"another inode", with(stamp->ino + 1, stamp->dev, stamp->born), false},
      {"another device number (the disk remounted)", with(stamp->ino, stamp->dev + 1, stamp->born), true},
      {"born at another time", with(stamp->ino, stamp->dev, stamp->born + "1"), false},
      {"recorded without a proof of its life", with(stamp->ino, stamp->dev, ""), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isRecordedWikiCard(root.path(), "a/.wiki/卡.md", c.id), c.ours) << c.what;
    const auto recorded = wikiIdStamp(c.id);
    ASSERT_TRUE(recorded.has_value()) << c.what;
    EXPECT_EQ(fs::IsSameFile(*recorded, *stamp), c.ours) << c.what;
  }
  EXPECT_FALSE(stamp->born.empty()) << "this disk keeps birth times, or the birth row shows nothing";
}

TEST(WikiManifestFile, ExistingGitignoreIsNeverRewritten) {
  TempDir root;
  WriteFile(root / ".wiki/.gitignore", "mine\n");
  wikiManifest m;
  ASSERT_TRUE(saveWikiManifest(root.path(), m));
  EXPECT_EQ(ReadFile(root / ".wiki/.gitignore"), "mine\n");

  // A link named .gitignore counts as existing and is not written through.
  TempDir other;
  fsys::create_directories(other / ".wiki");
  fsys::create_symlink(root / "target", other / ".wiki/.gitignore");
  ensureWikiIgnored(other / ".wiki");
  EXPECT_FALSE(Exists(root / "target"));
}

TEST(WikiManifestFile, UndecodableOrUnreadableManifestFailsToLoad) {
  TempDir root;
  WriteFile(root / ".wiki/manifest.json", "{ broken");
  auto m = loadWikiManifest(root.path());
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().text().find("解析失敗"), std::string::npos) << m.error().text();
  EXPECT_NE(m.error().text().find(root / ".wiki/manifest.json"), std::string::npos);
  EXPECT_EQ(ReadFile(root / ".wiki/manifest.json"), "{ broken");

  // A link in place of the manifest is not read through.
  TempDir linked;
  WriteFile(root / "elsewhere.json", "{}");
  fsys::create_directories(linked / ".wiki");
  fsys::create_symlink(root / "elsewhere.json", linked / ".wiki/manifest.json");
  EXPECT_FALSE(loadWikiManifest(linked.path()));
}

TEST(WikiManifest, FindAndRemoveWorkOnLabelAndPath) {
  wikiManifest m = SampleManifest();
  wikiDoc dup = m.docs[0];
  dup.card = "second";
  m.docs.push_back(dup);
  ASSERT_NE(m.find("a/b", "c.md"), nullptr);
  EXPECT_EQ(m.find("a/b", "c.md")->card, "C 卡");
  EXPECT_EQ(m.find("a", "b/c.md"), nullptr);
  auto removed = m.removeDoc("a/b", "c.md");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->card, "C 卡");
  EXPECT_EQ(m.find("a/b", "c.md")->card, "second");
  EXPECT_FALSE(m.removeDoc("(根)", "nothing.md"));
}

TEST(WikiNodes, NodesLabelsAndIds) {
  const std::pair<std::string, std::string> nodes[] = {
      {"x.md", ""}, {"a/x.md", "a"}, {"a/b/x.md", "a/b"}, {"./x.md", ""}, {"/x.md", ""},
  };
  for (const auto& [rel, want] : nodes) EXPECT_EQ(nodeOf(rel), want) << rel;
  EXPECT_EQ(nodeLabel(""), "(根)");
  EXPECT_EQ(nodeLabel("a/b"), "a/b");
  EXPECT_EQ(labelNode("(根)"), "");
  EXPECT_EQ(docIDOf("(根)", "x.md"), "47d5483ac0d7bdf3");
  EXPECT_EQ(docIDOf("a/b", "c.md"), "5397406b27f15793");
  EXPECT_EQ(wikiDirFor("/w", ""), "/w/.wiki");
  EXPECT_EQ(wikiDirFor("/w", "財務/報表"), "/w/財務/報表/.wiki");
  EXPECT_EQ(wikiCardPath("財務/報表", "交易流程"), "財務/報表/.wiki/交易流程.md");
  EXPECT_EQ(wikiCardPath("", "交易流程"), ".wiki/交易流程.md");
}

TEST(WikiNodes, DocumentBelowAVaultIsFiledAtTheRoot) {
  TempDir root;
  fsys::create_directories(root / "notes/.obsidian");
  fsys::create_directories(root / "plain/sub");
  const DocPlace inVault = docNodeAndPath(root.path(), "notes/daily/x.md");
  EXPECT_EQ(inVault.node, "");
  EXPECT_EQ(inVault.path, "notes/daily/x.md");
  EXPECT_EQ(inVault.label(), "(根)");
  const DocPlace plain = docNodeAndPath(root.path(), "plain/sub/y.md");
  EXPECT_EQ(plain.node, "plain/sub");
  EXPECT_EQ(plain.path, "y.md");
  const DocPlace top = docNodeAndPath(root.path(), "z.md");
  EXPECT_EQ(top.label(), "(根)");
  EXPECT_EQ(top.path, "z.md");
}

TEST(WikiPaths, CardPathsMustStayInTheirOwnWikiFolder) {
  struct Case {
    std::string label, card;
    bool ok;
  };
  const Case cases[] = {
      {"(根)", ".wiki/甲.md", true},
      {"a/b", "a/b/.wiki/甲.md", true},
      {"(根)", "a/.wiki/甲.md", false},    // another node's folder
      {"a/b", "a/.wiki/甲.md", false},
      {"a", "a/.wiki/sub/甲.md", false},   // below the folder, not in it
      {"(根)", "../.wiki/甲.md", false},
      {"(根)", ".wiki/../../etc/passwd.md", false},
      {"(根)", "/etc/.wiki/x.md", false},
      {"(根)", ".wiki/x.txt", false},
      {"(根)", ".wiki/.gitignore", false},
      {"(根)", ".wiki/manifest.json", false},
      {"(根)", ".wiki/.md", false},
      {"(根)", ".wiki//x.md", false},
      {"(根)", std::string(".wiki/a\0b.md", 12), false},
      {"(根)", ".wiki/a\nb.md", false},
      {"(根)", ".wiki/a\xC2\x85" "b.md", false},
      {"../x", "../x/.wiki/a.md", false},
      {"a/../b", "b/.wiki/a.md", false},
      {".git", ".git/.wiki/a.md", false},
      {"a\tb", "a\tb/.wiki/a.md", false},
      {"/abs", "/abs/.wiki/a.md", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bool(checkWikiCardPath(c.label, c.card)), c.ok)
        << utf8::Quote(c.label) << " " << utf8::Quote(c.card);
  }
}

TEST(WriteWikiFile, WritesWithFoldersAndMarker) {
  TempDir root;
  fsys::create_directories(root / "a/b");
  ASSERT_TRUE(writeWikiFile(root.path(), root / "a/b/.wiki/卡.md", "text"));
  EXPECT_EQ(ReadFile(root / "a/b/.wiki/卡.md"), "text");
  EXPECT_EQ(ReadFile(root / "a/b/.wiki/.gitignore"), wikiIgnoreMarker);
  ASSERT_TRUE(writeWikiFile(root.path(), root / "a/b/.wiki/卡.md", "t2"));
  EXPECT_EQ(ReadFile(root / "a/b/.wiki/卡.md"), "t2");
}

TEST(WriteWikiFile, RefusesVaultsLinksAndPathsOutsideAWikiFolder) {
  TempDir root;
  TempDir outside;
  fsys::create_directories(root / "notes/.obsidian");
  auto vault = writeWikiFile(root.path(), root / "notes/.wiki/x.md", "x");
  ASSERT_FALSE(vault);
  EXPECT_NE(vault.error().text().find("筆記庫"), std::string::npos) << vault.error().text();
  EXPECT_FALSE(Exists(root / "notes/.wiki"));

  EXPECT_FALSE(writeWikiFile(root.path(), root / "plain/x.md", "x"));
  EXPECT_FALSE(writeWikiFile(root.path(), outside / ".wiki/x.md", "x"));
  EXPECT_FALSE(writeWikiFile(root.path(), root / ".git/.wiki/x.md", "x"));
  EXPECT_FALSE(writeWikiFile(root.path(), root / ".wiki/a\nb.md", "x"));

  // A linked folder on the way, and a link at the file itself.
  fsys::create_directory_symlink(outside.path(), root / "linked");
  EXPECT_FALSE(writeWikiFile(root.path(), root / "linked/.wiki/x.md", "x"));
  fsys::create_directories(root / "d");
  fsys::create_directory_symlink(outside.path(), root / "d/.wiki");
  EXPECT_FALSE(writeWikiFile(root.path(), root / "d/.wiki/x.md", "x"));
  WriteFile(outside / "victim.md", "keep");
  fsys::create_directories(root / "e/.wiki");
  fsys::create_symlink(outside / "victim.md", root / "e/.wiki/x.md");
  EXPECT_FALSE(writeWikiFile(root.path(), root / "e/.wiki/x.md", "x"));
  EXPECT_EQ(ReadFile(outside / "victim.md"), "keep");
  EXPECT_FALSE(Exists(outside / ".wiki"));
  EXPECT_FALSE(Exists(outside / ".gitignore"));
}

TEST(WriteWikiFile, FolderCreationFailureIsNamed) {
  TempDir root;
  WriteFile(root / "a", "a file where a folder should be");
  auto st = writeWikiFile(root.path(), root / "a/.wiki/x.md", "x");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("建立 wiki 目錄失敗：")) << st.error().text();
}

// A build stages a file for every index that changed before it places any: thousands in a
// large tree, far more than the descriptors a process may hold (256 by default on some
// systems). Staged, a file holds none; a folder moved away before the placing keeps its
// temporary file, and nothing is made again at the old path.
TEST(StageWikiFile, HoldsNoDescriptorWhileItWaits) {
  TempDir root;
  auto openFds = [] {
    return std::distance(fsys::directory_iterator("/proc/self/fd"), fsys::directory_iterator{});
  };
  for (int i = 0; i < 300; ++i) fsys::create_directories(root / ("n" + std::to_string(i)));
  const auto before = openFds();
  std::vector<StagedWikiFile> staged;
  for (int i = 0; i < 300; ++i) {
    auto s = stageWikiFile(root.path(), root / ("n" + std::to_string(i) + "/.wiki/卡.md"),
                           "card " + std::to_string(i) + "\n", /*replace=*/true);
    ASSERT_TRUE(s) << s.error().text();
    staged.push_back(std::move(*s));
  }
  EXPECT_EQ(openFds(), before);
  for (StagedWikiFile& s : staged) ASSERT_TRUE(s.place());
  EXPECT_EQ(ReadFile(root / "n0/.wiki/卡.md"), "card 0\n");
  EXPECT_EQ(ReadFile(root / "n299/.wiki/卡.md"), "card 299\n");

  auto moved = stageWikiFile(root.path(), root / "n7/.wiki/新.md", "new\n", /*replace=*/true);
  ASSERT_TRUE(moved);
  fsys::rename(root / "n7", root / "away");
  EXPECT_FALSE(moved->place());
  EXPECT_FALSE(Exists(root / "n7"));
  std::vector<std::string> left;
  for (const auto& e : fsys::directory_iterator(root / "away/.wiki")) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  ASSERT_EQ(left.size(), 3u);
  EXPECT_EQ(left[0], ".card-" + left[0].substr(6, 16) + ".tmp") << "its temporary file went with the folder";
  EXPECT_EQ(left[1], ".gitignore");
  EXPECT_EQ(left[2], "卡.md");
}

TEST(RemoveWikiCard, DeletesOnlyRegularFilesInTheEntrysOwnFolder) {
  TempDir root;
  TempDir outside;
  WriteFile(root / "a/.wiki/own.md", "x");
  WriteFile(root / "b/.wiki/other.md", "x");
  WriteFile(outside / "victim.md", "keep");
  fsys::create_symlink(outside / "victim.md", root / "a/.wiki/link.md");
  fsys::create_directories(root / "c");
  fsys::create_directory_symlink(outside.path(), root / "c/.wiki");
  WriteFile(outside / "v2.md", "keep");

  WikiWarnings warnings;
  removeWikiCard(root.path(), "a", "a/.wiki/own.md", nullptr, &warnings);
  removeWikiCard(root.path(), "a", "a/.wiki/gone.md", nullptr, &warnings);
  EXPECT_TRUE(warnings.empty());
  EXPECT_FALSE(Exists(root / "a/.wiki/own.md"));

  removeWikiCard(root.path(), "a", "b/.wiki/other.md", nullptr, &warnings);
  removeWikiCard(root.path(), "a", "a/.wiki/link.md", nullptr, &warnings);
  removeWikiCard(root.path(), "c", "c/.wiki/v2.md", nullptr, &warnings);
  removeWikiCard(root.path(), "(根)", "../" + fsys::path(outside.path()).filename().string() +
                                         "/victim.md", nullptr, &warnings);
  EXPECT_EQ(warnings.size(), 4u);
  EXPECT_TRUE(Exists(root / "b/.wiki/other.md"));
  EXPECT_TRUE(Exists(root / "a/.wiki/link.md"));
  EXPECT_EQ(ReadFile(outside / "victim.md"), "keep");
  EXPECT_EQ(ReadFile(outside / "v2.md"), "keep");
}

// A recorded card is deleted only as the very file recorded: the user's file put at its name
// after the record was judged (renamed over it) stays, byte for byte.
TEST(RemoveWikiCard, OnlyTheRecordedFileGoes) {
  TempDir root;
  WriteFile(root / "a/.wiki/card.md", "ours");
  WriteFile(root / "a/.wiki/other.md", "ours too");
  fs::UniqueFd dir(::open((root / "a/.wiki").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  const std::optional<WikiFileStamp> card = fs::StampAt(dir.get(), "card.md");
  const std::optional<WikiFileStamp> other = fs::StampAt(dir.get(), "other.md");
  ASSERT_TRUE(card && other);

  WikiWarnings warnings;
  removeWikiCard(root.path(), "a", "a/.wiki/other.md", &*other, &warnings);
  EXPECT_FALSE(Exists(root / "a/.wiki/other.md")) << "the recorded file itself goes";

  WriteFile(root / "mine.md", "the user's own words\n");
  fsys::rename(root / "mine.md", root / "a/.wiki/card.md");
  removeWikiCard(root.path(), "a", "a/.wiki/card.md", &*card, &warnings);
  EXPECT_EQ(ReadFile(root / "a/.wiki/card.md"), "the user's own words\n");
  EXPECT_TRUE(warnings.empty());
  std::vector<std::string> left;
  for (const auto& e : fsys::directory_iterator(root / "a/.wiki")) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"card.md"}) << "nothing left under a private name";
}

}  // namespace
}  // namespace dovrel::collector
