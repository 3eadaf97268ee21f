/*
 * Tests the manifest that keeps per-document sync state, read and written as JSON. It covers
 * byte-exact saving, fresh ids when the file is absent, and strict rejection of badly shaped input
 * without touching the file. It also covers lenient reading of unknown and duplicate keys, retry
 * backoff, ingest marks, the takedown queue, owed wiki removals and UUIDs from an injected random
 * source. LoadManifest takes a path, a root that replaces the stored one when non-empty, and
 * optionally a random source.
 */
#include "collector/sync/manifest.h"

#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "support/support.h"

namespace dovrel::collector {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// DOVREL_SOURCE_DIR is a compile-time definition; the golden file is both the input and the exact
// expected output of Save.
const std::string kGolden = std::string(DOVREL_SOURCE_DIR) + "/tests/fixtures/manifest/golden.json";

TEST(Manifest, GoldenRoundTripIsByteExact) {
  TempDir d;
  auto m = LoadManifest(kGolden, "");
  ASSERT_TRUE(m.has_value()) << m.error().text();
  EXPECT_EQ(m->root, "/w");
  // Entry keys may be non-ASCII paths.
  EXPECT_EQ(m->entries.at("docs/報告.docx").fail_count, 2);
  ASSERT_TRUE(m->Save(d / "out/m.json"));  // the folder does not exist yet
  EXPECT_EQ(ReadFile(d / "out/m.json"), ReadFile(kGolden));
  struct stat st;
  stat((d / "out/m.json").c_str(), &st);
  // The saved file is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(fs::ReadDir(d / "out")->size(), 1u) << "no temporary file left behind";
}

TEST(Manifest, MissingFileGivesFreshIdsAndEmptyEntries) {
  TempDir d;
  // Two loads of the same missing path draw two different folder ids, and neither writes the file.
  auto a = LoadManifest(d / "m.json", "/w");
  auto b = LoadManifest(d / "m.json", "/w");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->folder_id, b->folder_id);
  EXPECT_EQ(a->root, "/w");
  EXPECT_FALSE(fs::Exists(d / "m.json"));
  ASSERT_TRUE(a->Save(d / "m.json"));
  // Once saved, the folder id persists, while a non-empty root argument still replaces the stored
  // root.
  auto c = LoadManifest(d / "m.json", "/elsewhere");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->folder_id, a->folder_id);
  EXPECT_EQ(c->root, "/elsewhere");
  // An empty entries map is still written.
  EXPECT_NE(ReadFile(d / "m.json").find("\"entries\": {}"), std::string::npos);

  // A file holding only a root still loads, with empty entries, a fresh 36-character UUID and its
  // own root, since the argument is empty.
  WriteFile(d / "bare.json", R"({"root":"/x"})");
  auto bare = LoadManifest(d / "bare.json", "");
  ASSERT_TRUE(bare.has_value());
  EXPECT_TRUE(bare->entries.empty());
  EXPECT_EQ(bare->folder_id.size(), 36u);
  EXPECT_EQ(bare->root, "/x");
}

TEST(Manifest, UndecodableFileIsReportedAndLeftAlone) {
  TempDir d;
  // A syntax error, a size given as a string or as 5.0, entries as a list, an entry that is no
  // object, a root that is no string, a non-string id, a takedown value that is no string, a
  // top-level array and trailing text are all rejected.
  const char* bad[] = {"{not json",
                       R"({"entries":{"a":{"size":"12"}}})",
                       R"({"entries":[]})",
                       R"({"entries":{"a":{"size":5.0}}})",
                       R"({"entries":{"a":"x"}})",
                       R"({"root":{"x":1}})",
                       R"({"folder_id":7})",
                       R"({"pending_takedowns":{"a":1}})",
                       R"([1,2])",
                       R"({"entries":{}} trailing)"};
  for (const char* text : bad) {
    WriteFile(d / "m.json", text);
    auto m = LoadManifest(d / "m.json", "/w");
    ASSERT_FALSE(m.has_value()) << text;
    // The error starts with a fixed prefix naming the path; only the start is compared because the
    // cause varies here.
    EXPECT_TRUE(m.error().text().starts_with("manifest " + (d / "m.json") + " 解析失敗（不覆寫、直接報錯）: "))
        << m.error().text();
    // The file is left byte for byte as it was.
    EXPECT_EQ(ReadFile(d / "m.json"), text);
  }

  // A map or list the manifest keeps, found as something else, is no empty one: read as
  // empty, the entries would send every document to the model again and the queue and the
  // owed removals would be dropped unsent.
  const std::pair<std::string, std::string> wrongForm[] = {
      {R"({"entries": 0})", "cannot unmarshal number into field entries"},
      {R"({"entries": "a.md"})", "cannot unmarshal string into field entries"},
      {R"({"entries": true})", "cannot unmarshal bool into field entries"},
      {R"({"entries": {"a.md": {"size": 1}}, "entries": 1.5})", "cannot unmarshal number into field entries"},
      {R"({"folder_card_hashes": "x"})", "cannot unmarshal string into field folder_card_hashes"},
      {R"({"folder_card_hashes": ["x"]})", "cannot unmarshal array into field folder_card_hashes"},
      {R"({"pending_takedowns": 7})", "cannot unmarshal number into field pending_takedowns"},
      {R"({"pending_takedowns": false})", "cannot unmarshal bool into field pending_takedowns"},
      {R"({"wiki_removals_owed": "a.md"})", "cannot unmarshal string into field wiki_removals_owed"},
      {R"({"wiki_removals_owed": {"a.md": 1}})", "cannot unmarshal object into field wiki_removals_owed"},
      {R"({"wiki_removals_owed": 7})", "cannot unmarshal number into field wiki_removals_owed"},
      {R"({"wiki_removals_owed": ["a.md", 7]})", "cannot unmarshal number into field wiki_removals_owed[]"},
      {R"({"wiki_removals_owed": ["a.md", ["b.md"]]})", "cannot unmarshal array into field wiki_removals_owed[]"},
      {R"({"wiki_removals_owed": [{"c": "d.md"}]})", "cannot unmarshal object into field wiki_removals_owed[]"},
      {R"({"wiki_removals_owed": ["a.md"], "wiki_removals_owed": true})",
       "cannot unmarshal bool into field wiki_removals_owed"},
      // Null is no empty map either, nor an empty entry or page name.
      {R"(null)", "cannot unmarshal null into field manifest"},
      {R"({"entries": null})", "cannot unmarshal null into field entries"},
      {R"({"entries": {"a.md": null}})", "cannot unmarshal null into field entries[a.md]"},
      {R"({"folder_card_hashes": null})", "cannot unmarshal null into field folder_card_hashes"},
      {R"({"pending_takedowns": null})", "cannot unmarshal null into field pending_takedowns"},
      {R"({"pending_takedowns": {"x.md": null}})", "cannot unmarshal null into field x.md"},
      {R"({"wiki_removals_owed": null})", "cannot unmarshal null into field wiki_removals_owed"},
  };
  // Here the whole text is pinned: the cause names the JSON kind found and the field, with [] for
  // a list element and [key] for an entry. For a duplicated key the last value decides, as the 1.5
  // and true cases show.
  for (const auto& [text, cause] : wrongForm) {
    WriteFile(d / "m.json", text);
    auto m = LoadManifest(d / "m.json", "/w");
    ASSERT_FALSE(m.has_value()) << text;
    EXPECT_EQ(m.error().text(), "manifest " + (d / "m.json") + " 解析失敗（不覆寫、直接報錯）: " + cause);
    EXPECT_EQ(ReadFile(d / "m.json"), text);
  }
  // A missing file needs a new folder id, so a failing random source makes the load fail.
  auto failing = LoadManifest(d / "absent.json", "/w",
                              [](unsigned char*, size_t) -> Status { return Fail("no entropy"); });
  EXPECT_FALSE(failing.has_value());
}

// Unknown keys, however nested, are skipped. The last duplicate wins at the top level and inside
// entries, where the later a.md replaces the whole entry, so mtime reads 0. An empty entry object
// equals a default ManifestEntry, a null last_error is accepted, and a null root reads as empty.
TEST(Manifest, ReaderSkipsUnknownKeysAndLetsTheLastDuplicateWin) {
  TempDir d;
  WriteFile(d / "m.json", R"({
    "future": {"nested": [1, {"deep": [null, true]}], "s": "x"},
    "folder_id": "first", "folder_id": "second",
    "entries": {"old": {"size": 1}},
    "entries": {
      "a.md": {"content_hash": "sha256:aa", "size": 3, "mtime": 9, "later": [1, 2, {"x": null}],
               "size": 4, "last_error": null},
      "b.md": {},
      "a.md": {"content_hash": "sha256:bb", "size": 5}
    },
    "pending_takedowns": {"x.md": "x"},
    "inventory_next_retry": 12, "root": null
  })");
  auto m = LoadManifest(d / "m.json", "");
  ASSERT_TRUE(m.has_value()) << m.error().text();
  EXPECT_EQ(m->folder_id, "second");
  ASSERT_EQ(m->entries.size(), 2u);
  EXPECT_EQ(m->entries.at("a.md").content_hash, "sha256:bb");
  EXPECT_EQ(m->entries.at("a.md").size, 5);
  EXPECT_EQ(m->entries.at("a.md").mtime, 0) << "a later duplicate replaces the whole entry";
  EXPECT_EQ(m->entries.at("b.md"), ManifestEntry{});
  EXPECT_EQ(m->pending_takedowns.at("x.md"), "x");
  EXPECT_EQ(m->inventory_next_retry, 12);
  EXPECT_EQ(m->root, "");
}

TEST(Manifest, RetryBackoffAndGate) {
  Manifest m;
  m.entries["a"] = {};
  const int64_t T = 1000;
  // The wait after the n-th failure is 60, 300, 900, 3600, then 21600 seconds from the fifth on;
  // next_retry is the failure time plus that wait.
  const std::pair<int, int64_t> waits[] = {{1, 60}, {2, 300}, {3, 900}, {4, 3600}, {5, 21600}, {10, 21600}};
  int failures = 0;
  for (auto [n, wait] : waits) {
    while (failures < n) {
      ASSERT_TRUE(m.MarkFailed("a", T, "boom"));
      ++failures;
    }
    EXPECT_EQ(m.entries["a"].next_retry, T + wait) << "failure " << n;
  }
  // Ten failures: automatic retries have stopped, only a forced pass tries again.
  EXPECT_FALSE(m.ShouldRetry("a", T + 100000, false));
  EXPECT_TRUE(m.ShouldRetry("a", T + 100000, true));

  m.entries["b"] = {};
  m.MarkFailed("b", T, "first");
  // The gate opens exactly at next_retry, T + 60 here.
  EXPECT_FALSE(m.ShouldRetry("b", T + 59, false));
  EXPECT_TRUE(m.ShouldRetry("b", T + 60, false));
  // A blank error message does not replace the stored one.
  m.MarkFailed("b", T, "  ");
  EXPECT_EQ(m.entries["b"].last_error, "first");
  // A path with no entry is always retryable.
  EXPECT_TRUE(m.ShouldRetry("unknown", T, false));

  // Two failures plus six make eight; even at next_retry there is no automatic retry, so the
  // cutoff comes at or before the eighth failure.
  for (int i = 0; i < 6; ++i) m.MarkFailed("b", T, "");
  EXPECT_EQ(m.entries["b"].fail_count, 8);
  EXPECT_FALSE(m.ShouldRetry("b", T + 21600, false));
}

TEST(Manifest, MarksAndTakedownQueue) {
  Manifest m;
  // Marks on a path with no entry fail and create nothing.
  EXPECT_FALSE(m.MarkIngested("nope", "sha256:x", 5));
  EXPECT_FALSE(m.MarkFailed("nope", 5, "x"));
  EXPECT_TRUE(m.entries.empty());

  m.entries["a"] = {};
  m.MarkFailed("a", 5, "bad");
  // A successful ingest clears the failure count, the retry time and the last error set just
  // before.
  ASSERT_TRUE(m.MarkIngestedBy("a", "sha256:x", 9, "gemma"));
  const ManifestEntry& e = m.entries["a"];
  EXPECT_EQ(e.ingested_hash, "sha256:x");
  EXPECT_EQ(e.ingested_at, 9);
  EXPECT_EQ(e.extracted_by, "gemma");
  EXPECT_EQ(e.fail_count, 0);
  EXPECT_EQ(e.next_retry, 0);
  EXPECT_EQ(e.last_error, "");
  ASSERT_TRUE(m.MarkIngested("a", "sha256:y", 10));
  // MarkIngested without an extractor name clears the one recorded earlier.
  EXPECT_EQ(m.entries["a"].extracted_by, "");

  m.QueueTakedown("x/y.md", "y");
  // Queuing the same path again keeps only the latest value.
  m.QueueTakedown("x/y.md", "y2");
  EXPECT_EQ(m.pending_takedowns.at("x/y.md"), "y2");
  m.ClearTakedown("x/y.md");
  EXPECT_TRUE(m.pending_takedowns.empty());
}

// The owed wiki removals are ours alone: saved as a list of paths beside the design's keys.
// A path that is not a plain relative path below the folder (or none at all) is left out and
// noted, the rest of the list and of the manifest read as usual. (A list of the wrong type
// fails the load like any other; see above.)
TEST(Manifest, OwedWikiRemovalsAreSavedAndOnlyPlainPathsRead) {
  TempDir d;
  Manifest m;
  m.folder_id = "id";
  m.root = "/w";
  m.wiki_removals_owed = {"old/doc.md", "a.md"};
  ASSERT_TRUE(m.Save(d / "m.json"));
  // The list is written sorted, one indented path per line, as the last key.
  EXPECT_NE(ReadFile(d / "m.json").find("\"wiki_removals_owed\": [\n    \"a.md\",\n    \"old/doc.md\"\n  ]\n}"),
            std::string::npos)
      << ReadFile(d / "m.json");
  auto back = LoadManifest(d / "m.json", "/w");
  ASSERT_TRUE(back.has_value()) << back.error().text();
  // Loading the saved file gives back an equal manifest.
  EXPECT_EQ(*back, m);

  struct Case {
    std::string owed;  // the value of the key as the file holds it
    std::set<std::string> read;
    bool noted;
  };
  // Duplicates collapse. Null elements, absolute paths, any ".." step, "./", doubled slashes,
  // empty or dot names and an embedded NUL are dropped, and any drop notes the key.
  const std::vector<Case> cases = {
      {R"(["a.md", "x/b.md", "a.md"])", {"a.md", "x/b.md"}, false},
      {R"([])", {}, false},
      {R"(["a.md", null, "e.md"])", {"a.md", "e.md"}, true},
      {R"(["/etc/passwd", "../up.md", "x/../../up.md", "./a.md", "x//b.md", "", ".", "..", "ok.md"])",
       {"ok.md"}, true},
      {"[\"a\\u0000b.md\", \"c.md\"]", {"c.md"}, true},
      // A later duplicate replaces the list.
      {R"(["a.md"], "wiki_removals_owed": ["b.md"])", {"b.md"}, false},
  };
  for (const Case& c : cases) {
    // The list sits between other keys, so the keys after it show the reader carries on past it.
    WriteFile(d / "m.json", R"({"folder_id": "id", "entries": {"k.md": {"size": 2}}, "wiki_removals_owed": )" + c.owed +
                                R"(, "takedown_next": "k.md"})");
    auto read = LoadManifest(d / "m.json", "/w");
    ASSERT_TRUE(read.has_value()) << c.owed << ": " << read.error().text();
    EXPECT_EQ(read->wiki_removals_owed, c.read) << c.owed;
    // The key is noted once, however many elements were dropped.
    EXPECT_EQ(read->ignored, c.noted ? std::vector<std::string>{"wiki_removals_owed"} : std::vector<std::string>{})
        << c.owed;
    EXPECT_EQ(read->entries.at("k.md").size, 2) << c.owed << ": the rest reads as usual";
    EXPECT_EQ(read->takedown_next, "k.md") << c.owed;
  }
}

TEST(Manifest, UUIDShape) {
  unsigned char fixed = 0xFF;
  auto id = newUUID([&](unsigned char* b, size_t n) -> Status {
    for (size_t i = 0; i < n; ++i) b[i] = fixed;
    return {};
  });
  ASSERT_TRUE(id.has_value());
  // All-0xFF bytes show the version nibble forced to 4 and the variant bits to binary 10, giving
  // "b"; all-zero bytes give 4 and 8.
  EXPECT_EQ(*id, "ffffffff-ffff-4fff-bfff-ffffffffffff");
  fixed = 0;
  EXPECT_EQ(*newUUID([&](unsigned char* b, size_t n) -> Status {
    for (size_t i = 0; i < n; ++i) b[i] = fixed;
    return {};
  }),
            "00000000-0000-4000-8000-000000000000");
}

}  // namespace
}  // namespace dovrel::collector
