/*
 * Tests for the round records a sync pass prints: StartRecord and DoneRecord build indented JSON
 * stamped with local time and offset, DirectResultJson and WriteDirectResult must give the same
 * bytes for one result, and PrintRoundRecord writes a record plus newline and flushes it. Because
 * each record spans several lines, a consumer has to read a stream of JSON values, not lines. The
 * Pacer cases check that a pass waits only for a positive delay and only when a sleeper is set.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/timeutil.h"
#include "collector/sync/direct_pacing.h"

namespace dovrel::collector {
namespace {

class RoundRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fixed +05:30 zone with no daylight rule makes the printed local time predictable:
    // 04:00:00Z is written as 09:30:00+05:30.
    setenv("TZ", "<+0530>-5:30", 1);
    tzset();
  }
  void TearDown() override {
    // Putting TZ back to UTC keeps this zone from leaking into tests that run afterwards.
    setenv("TZ", "UTC", 1);
    tzset();
  }
  const int64_t at = timeutil::ParseRFC3339("2025-03-10T04:00:00Z").value();
};

TEST_F(RoundRecords, StartRecordCarriesLocalTimeAndPhase) {
  EXPECT_EQ(StartRecord(at), "{\n  \"at\": \"2025-03-10T09:30:00+05:30\",\n  \"phase\": \"start\"\n}");
}

TEST_F(RoundRecords, DoneRecordLayout) {
  // The rows show which fields are dropped. An empty account, root or error is left out, and an
  // http_status of 0 is left out. Type, path and status are always written, even when empty.
  std::vector<DirectResult> results = {
      {"kb.example.net:8443", "/w/notes", "added", "a/報告.md", "ingested", 200, ""},
      {"kb.example.net", "", "", "", "failed", 0, "manifest 存檔失敗：disk full"},
      {"", "", "", "", "skipped", 0, ""},
  };
  const std::string want = R"({
  "at": "2025-03-10T09:30:00+05:30",
  "phase": "done",
  "folders": [
    "/w/notes",
    "/w/papers"
  ],
  "results": [
    {
      "account": "kb.example.net:8443",
      "root": "/w/notes",
      "type": "added",
      "path": "a/報告.md",
      "status": "ingested",
      "http_status": 200
    },
    {
      "account": "kb.example.net",
      "type": "",
      "path": "",
      "status": "failed",
      "error": "manifest 存檔失敗：disk full"
    },
    {
      "type": "",
      "path": "",
      "status": "skipped"
    }
  ]
})";
  // The folders come out in the order they are given.
  EXPECT_EQ(DoneRecord(at, {"/w/notes", "/w/papers"}, results), want);
  for (const auto& r : results) {
    json::Writer w;
    WriteDirectResult(w, r);
    // Indent of the tree form has to match the streamed form byte for byte.
    EXPECT_EQ(json::Indent(DirectResultJson(r)), w.Take()) << "tree and streamed forms agree";
  }
}

TEST_F(RoundRecords, EmptyPassHasNullFoldersAndAnEmptyResultArray) {
  // No folders gives null, while no results gives an empty array.
  EXPECT_EQ(DoneRecord(at, {}, {}),
            "{\n  \"at\": \"2025-03-10T09:30:00+05:30\",\n  \"phase\": \"done\",\n"
            "  \"folders\": null,\n  \"results\": []\n}");
}

// Records span several lines; only a reader of a stream of JSON values gets them back.
TEST_F(RoundRecords, StreamOfRecordsDecodesAsValuesNotLines) {
  // Adding 3 to at shows up as 09:30:03 in the second record.
  const std::string out = StartRecord(at) + "\n" +
                          DoneRecord(at + 3, {"/w"}, {{"", "", "removed", "x.md", "removed", 204, ""}}) +
                          "\n";
  std::istringstream lines(out);
  std::string line;
  std::getline(lines, line);
  // The first line is only "{", which does not parse by itself.
  EXPECT_FALSE(json::Parse(line).has_value()) << "a single line is not a record";

  std::istringstream stream(out);
  std::vector<json::Json> values;
  // Whitespace between records is skipped before each value, and the loop ends at end of input.
  while (stream >> std::ws && stream.peek() != EOF) {
    json::Json v;
    stream >> v;
    values.push_back(v);
  }
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0]["phase"], "start");
  EXPECT_EQ(values[1]["phase"], "done");
  EXPECT_EQ(values[1]["at"], "2025-03-10T09:30:03+05:30");
  EXPECT_EQ(values[1]["results"][0]["http_status"], 204);
}

// The supervisor learns that a pass started from the start record, so it must leave the
// process at once even when standard output is a pipe (fully buffered).
TEST(RoundRecordOutput, EachRecordIsFlushedAsItIsPrinted) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::FILE* out = fdopen(fds[1], "w");
  ASSERT_NE(out, nullptr);
  // A full 64 KiB buffer means bytes reach the pipe only on an explicit flush.
  setvbuf(out, nullptr, _IOFBF, 1 << 16);
  // With the read end non-blocking, an unflushed record makes read return -1 at once, so the
  // ASSERT_GT fails instead of hanging.
  fcntl(fds[0], F_SETFL, O_NONBLOCK);

  PrintRoundRecord(out, "{\n  \"phase\": \"start\"\n}");
  char buf[256];
  ssize_t n = read(fds[0], buf, sizeof buf);
  ASSERT_GT(n, 0) << "nothing reached the pipe";
  // PrintRoundRecord appends a single newline after the record.
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "{\n  \"phase\": \"start\"\n}\n");

  PrintRoundRecord(out, "{}");
  n = read(fds[0], buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "{}\n");
  std::fclose(out);
  close(fds[0]);
}

TEST(Pacing, PausesForTheDelayOnlyWhenAboveZero) {
  std::vector<std::chrono::milliseconds> slept;
  Sleeper record = [&](std::chrono::milliseconds d) { slept.push_back(d); };

  Pacer real;
  // A default-built Pacer waits 700 ms on each pace call.
  EXPECT_EQ(real.delay, std::chrono::milliseconds(700));
  real.sleep = record;
  real.pace();
  real.pace();
  EXPECT_EQ(slept, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(700),
                                                            std::chrono::milliseconds(700)}));

  slept.clear();
  // Zero and negative delays cause no sleep call.
  Pacer{std::chrono::milliseconds(0), record}.pace();
  Pacer{std::chrono::milliseconds(-5), record}.pace();
  Pacer{std::chrono::milliseconds(10), nullptr}.pace();  // no sleeper: nothing to call
  EXPECT_TRUE(slept.empty());
}

}  // namespace
}  // namespace dovrel::collector
