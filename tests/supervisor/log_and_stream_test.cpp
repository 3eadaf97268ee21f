#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/support.h"
#include "supervisor/rotating_log.h"
#include "supervisor/round_stream.h"

namespace dovrel::supervisor {
namespace {

using testing::ReadFile;
using testing::TempDir;

TEST(RotatingLog, RenamesBeforeAWriteWouldCrossTheLimit) {
  TempDir dir;
  const std::string p = dir / "sub/collector.log";
  rotatingLog log(p, 10);
  log.Write("12345");
  log.Write("67890");  // exactly at the limit: stays
  EXPECT_EQ(ReadFile(p), "1234567890");
  log.Write("a");  // would cross: the file becomes .old
  EXPECT_EQ(ReadFile(p + ".old"), "1234567890");
  EXPECT_EQ(ReadFile(p), "a");
  log.Write(std::string(25, 'b'));  // larger than the limit: whole, into a fresh file
  EXPECT_EQ(ReadFile(p + ".old"), "a");
  EXPECT_EQ(ReadFile(p), std::string(25, 'b'));
}

TEST(RotatingLog, LimitIsFiveMebibytesUnlessSetAbove0) {
  for (const int64_t max : {0, -1, -5'242'880}) {
    TempDir dir;
    const std::string p = dir / "collector.log";
    rotatingLog log(p, max);
    log.Write(std::string(5'242'879, 'a'));
    log.Write("b");  // 5,242,880 bytes: exactly at the limit, stays
    EXPECT_EQ(std::filesystem::file_size(p), 5'242'880u) << max;
    EXPECT_FALSE(std::filesystem::exists(p + ".old")) << max;
    log.Write("c");  // one byte past it: rotates
    EXPECT_EQ(std::filesystem::file_size(p + ".old"), 5'242'880u) << max;
    EXPECT_EQ(ReadFile(p), "c") << max;
  }
}

TEST(RotatingLog, ProblemsDropTheBytesSilently) {
  TempDir dir;
  testing::WriteFile(dir / "file", "x");
  rotatingLog blocked(dir / "file/collector.log", 0);  // the folder cannot be made
  blocked.Write("lost");
  rotatingLog none("", 0);
  none.Write("lost");
  EXPECT_EQ(ReadFile(dir / "file"), "x");
}

TEST(RotatingLog, NeverWritesThroughAnotherName) {
  // Whatever was put at the log's name is replaced by a fresh file of the log's own: a link
  // to a file elsewhere, a second name of such a file, a FIFO nobody reads (where a plain
  // open would wait forever).
  struct Case {
    std::string name;
    std::function<void(const std::string& log, const std::string& outside)> plant;
  };
  const std::vector<Case> cases = {
      {"symlink", [](const std::string& log, const std::string& outside) {
         std::filesystem::create_symlink(outside, log);
       }},
      {"dangling symlink", [](const std::string& log, const std::string& outside) {
         std::filesystem::create_symlink(outside + ".none", log);
       }},
      {"hard link", [](const std::string& log, const std::string& outside) {
         std::filesystem::create_hard_link(outside, log);
       }},
      {"fifo", [](const std::string& log, const std::string&) { ASSERT_EQ(::mkfifo(log.c_str(), 0644), 0); }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string p = dir / "logs/collector.log";
    testing::WriteFile(dir / "outside.txt", "keep");
    rotatingLog log(p, 0);
    log.Write("first\n");
    std::filesystem::remove(p);
    c.plant(p, dir / "outside.txt");
    auto done = std::async(std::launch::async, [&] { log.Write("x"); });
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << c.name << ": the write is stuck";
      const int unblock = ::open(p.c_str(), O_RDONLY | O_NONBLOCK);
      done.wait();
      ::close(unblock);
    }
    EXPECT_EQ(ReadFile(dir / "outside.txt"), "keep") << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir / "outside.txt.none")) << c.name;
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(p))) << c.name;
    EXPECT_EQ(ReadFile(p), "x") << c.name;
  }
}

TEST(RotatingLog, StaysBoundedWhenItCannotRotateAndComesBackWithItsFolder) {
  TempDir dir;
  const std::string p = dir / "logs/collector.log";
  rotatingLog log(p, 10);
  // A folder at the old name makes the rename fail: the file starts over instead of growing.
  testing::WriteFile(p + ".old/keep", "");
  log.Write("12345678");
  log.Write("abcde");
  EXPECT_EQ(ReadFile(p), "abcde");
  // The folder removed while the app runs: the next write makes it again.
  std::filesystem::remove_all(dir / "logs");
  log.Write("back");
  EXPECT_EQ(ReadFile(p), "back");
}

std::vector<std::string> Decode(const std::vector<std::string>& chunks, bool* stopped = nullptr,
                                size_t max = RoundStream::kDefaultMaxValueBytes) {
  RoundStream s(max);
  std::vector<std::string> out;
  for (const auto& c : chunks) {
    s.Feed(c, [&](const round& r) { out.push_back(r.phase + "@" + r.at); });
  }
  if (stopped) *stopped = s.stopped();
  return out;
}

std::vector<std::string> Bytes(const std::string& s) {
  std::vector<std::string> out;
  for (char c : s) out.emplace_back(1, c);
  return out;
}

TEST(RoundStream, DecodesRecordsWhateverTheChunks) {
  const std::string stream =
      "{\n  \"at\": \"T1\",\n  \"phase\": \"start\"\n}\n"
      "  {\"phase\":\"done\",\"at\":\"T2\",\"results\":[{\"path\":\"a\\\"}{\\\\\",\"n\":[1,{}]}],"
      "\"folders\":null}"
      "{\"at\":null}\r\n\t{\"phase\":\"start\",\"nested\":{\"phase\":\"inner\",\"at\":1}}\n";
  const std::vector<std::string> want = {"start@T1", "done@T2", "@", "start@"};
  EXPECT_EQ(Decode({stream}), want);
  EXPECT_EQ(Decode(Bytes(stream)), want);
}

TEST(RoundStream, ABadValueStopsDecodingForGood) {
  struct Case {
    std::string stream;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"{\"phase\":\"start\"}\nnot json {\"phase\":\"done\"}", {"start@"}},
      {"{\"phase\":\"start\"}[{\"phase\":\"done\"}]{\"phase\":\"done\"}", {"start@"}},
      {"{\"phase\":3}{\"phase\":\"done\"}", {}},
      {"{\"phase\":\"done\",\"at\":{\"x\":1}}{\"phase\":\"done\"}", {}},
      {"{\"phase\":\"done\",}{\"phase\":\"done\"}", {}},
      {"{\"phase\":\"done\"]{\"phase\":\"done\"}", {}},
      {"{\"phase\":\"start\"}\"text\"", {"start@"}},
      {"{\"phase\":\"st\xff\"}", {}},
  };
  for (const auto& c : cases) {
    bool stopped = false;
    EXPECT_EQ(Decode({c.stream}, &stopped), c.want) << c.stream;
    EXPECT_TRUE(stopped) << c.stream;
  }
}

// What the stream should give, worked out with the JSON library itself: a record ends at the
// first "}" that closes a whole value the library accepts; a value the library refuses, one
// that is not an object, or a non-string `at` or `phase` ends decoding.
std::vector<std::string> Expected(std::string_view s, bool* stopped) {
  std::vector<std::string> out;
  *stopped = false;
  for (;;) {
    while (!s.empty() && (s[0] == ' ' || s[0] == '\n' || s[0] == '\r' || s[0] == '\t')) s.remove_prefix(1);
    if (s.empty()) return out;
    size_t end = 0;
    if (s[0] == '{') {
      for (size_t k = 1; k <= s.size() && !end; ++k) {
        if (s[k - 1] == '}' && nlohmann::json::accept(s.substr(0, k))) end = k;
      }
    }
    if (!end) {
      *stopped = true;
      return out;
    }
    const auto j = nlohmann::json::parse(s.substr(0, end));
    std::string got[2];
    const char* keys[2] = {"phase", "at"};
    for (int i = 0; i < 2; ++i) {
      if (!j.contains(keys[i]) || j[keys[i]].is_null()) continue;
      if (!j[keys[i]].is_string()) {
        *stopped = true;
        return out;
      }
      got[i] = j[keys[i]].get<std::string>();
    }
    out.push_back(got[0] + "@" + got[1]);
    s.remove_prefix(end);
  }
}

TEST(RoundStream, DecidesEveryValueAsTheJsonLibraryDoes) {
  // A record with every kind of token, then each one-byte change of it: replaced by a byte
  // that matters to JSON, dropped, or doubled. Each stream ends with a record that only
  // comes out when decoding went on.
  const std::string base =
      "{\"at\": \"2025-03-01T09:30:00+08:00\", \"ph\\u0061se\":\"d\\u00f6ne\",\n"
      "  \"results\": [{\"path\": \"a/\\\"}{\\\\/b\\ud83d\\ude00\", \"n\": -12.5e+3, \"k\": 0,\n"
      "    \"ok\": true, \"no\": false, \"none\": null, \"t\": \"\xe6\x9c\x83\xf0\x9f\x98\x80\"}],\n"
      "  \"empty\": {}, \"list\": [], \"big\": 123456789012345678901234567890}";
  const std::string more = "\n{\"phase\":\"end\"}";
  const std::string swaps = "\"\\{}[],: xu0e-.+9\n\t\x01\x7f\x80\xbf\xc0\xe0\xed\xf4\xf5\xff";
  std::vector<std::string> streams = {
      base,
      "{\"at\":\"\\ud800\"}", "{\"at\":\"\\udc00\"}", "{\"at\":\"\\ud800\\u0041\"}", "{\"at\":\"\\ud800x\"}",
      "{\"at\":\"\\u12G4\"}", "{\"n\":1e400}", "{\"n\":-1e-400}", "{\"n\":01}", "{\"n\":1.}", "{\"n\":-}",
      "{\"n\":1E+2,\"m\":-0}", "{\"at\":\"\xed\xa0\x80\"}", "{\"at\":\"\xf4\x90\x80\x80\"}", "{\"at\":\"\xe0\x9f\xbf\"}",
      "{\"at\":\"\xc1\xbf\"}", "{\"at\":\"\xf0\x90\x80\x80\"}", "{\"at\":tru}", "{\"x\":nulll}", "{\"at\":\"\\/\\b\\f\\n\\r\\t\"}",
      "{\"at\":true}", "{\"phase\":[]}", "{\"phase\":\"a\",\"phase\":\"b\"}", "{\"\\u0070hase\":\"start\"}", "{}",
  };
  // As the collector prints it: indented, with long plain runs that end in an escape, a
  // multi-byte character or a quote well past the first sixty-four bytes of a value.
  const std::string plain(70, 'p');
  const std::string pretty =
      "{\n  \"at\": \"2025-03-01T09:30:05+08:00\",\n  \"phase\": \"done\",\n  \"results\": [\n    {\n"
      "      \"" + plain + "\": \"" + plain + "\\\"x\",\n      \"path\": \"" + plain + "\xe6\x9c\x83.md\",\n"
      "      \"" + plain + "\xc3\xa9\": 200,\n      \"error\": \"" + plain + "\"\n    }\n  ]\n}";
  for (const std::string& b : {base, pretty}) {
    for (size_t i = 0; i < b.size(); ++i) {
      for (char c : swaps) streams.push_back(b.substr(0, i) + c + b.substr(i + 1));
      streams.push_back(b.substr(0, i) + b.substr(i + 1));
      streams.push_back(b.substr(0, i + 1) + b.substr(i));
    }
  }
  streams.push_back(pretty);
  for (const auto& text : streams) {
    const std::string stream = text + more;
    bool wantStopped = false;
    const auto want = Expected(stream, &wantStopped);
    bool stopped = false;
    EXPECT_EQ(Decode({stream}, &stopped), want) << text;
    EXPECT_EQ(stopped, wantStopped) << text;
    // Every split of a token across reads: one byte at a time for the hand-made streams,
    // seven and a hundred for the changed ones.
    const bool handMade = &text - streams.data() < 25 || &text == &streams.back();
    for (size_t size : handMade ? std::vector<size_t>{1, 100} : std::vector<size_t>{7, 100}) {
      std::vector<std::string> chunks;
      for (size_t at = 0; at < stream.size(); at += size) chunks.push_back(stream.substr(at, size));
      EXPECT_EQ(Decode(chunks), want) << size << ": " << text;
    }
  }
}

TEST(RoundStream, TheFieldsAfterAHugeOrDeepValueStillCount) {
  // 16 MB of result text full of braces and escaped quotes, then 100,000 levels of nesting,
  // and only then the two fields; read in pipe-sized chunks.
  std::string text;
  for (int i = 0; i < 400000; ++i) text += R"({\"a\": [1, \"}\\\"]} 會議紀錄 )";
  std::string stream = "{\"results\": \"" + text + "\",\n \"deep\": ";
  for (int i = 0; i < 50000; ++i) stream += "[{\"k\":";
  stream += "null";
  for (int i = 0; i < 50000; ++i) stream += "}]";
  stream += ",\n \"phase\": \"done\", \"at\": \"T1\"}\n{\"phase\": \"start\"}";
  std::vector<std::string> chunks;
  for (size_t at = 0; at < stream.size(); at += 65536) chunks.push_back(stream.substr(at, 65536));
  bool stopped = true;
  EXPECT_EQ(Decode(chunks, &stopped), (std::vector<std::string>{"done@T1", "start@"}));
  EXPECT_FALSE(stopped);
}

TEST(RoundStream, AValueThatNeverEndsStopsAtTheCap) {
  bool stopped = false;
  std::vector<std::string> chunks = {"{\"phase\":\"start\"}{\"phase\":\"done\",\"x\":\""};
  for (int i = 0; i < 100; ++i) chunks.push_back(std::string(1000, 'a'));
  chunks.push_back("\"}{\"phase\":\"done\"}");
  EXPECT_EQ(Decode(chunks, &stopped, 50000), std::vector<std::string>{"start@"});
  EXPECT_TRUE(stopped);
}

}  // namespace
}  // namespace dovrel::supervisor
