#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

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

TEST(RotatingLog, ProblemsDropTheBytesSilently) {
  TempDir dir;
  testing::WriteFile(dir / "file", "x");
  rotatingLog blocked(dir / "file/collector.log", 0);  // the folder cannot be made
  blocked.Write("lost");
  rotatingLog none("", 0);
  none.Write("lost");
  EXPECT_EQ(ReadFile(dir / "file"), "x");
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
