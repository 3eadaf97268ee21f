#include "base/json.h"

#include <gtest/gtest.h>

#include <string>

namespace dovrel::json {
namespace {

// A decode error says what failed and where, and never quotes what it read: a token can be
// megabytes long or a secret.
TEST(JsonDecodeErrors, SayWhatAndWhereWithoutTheTextRead) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"{\"key\":\"tok-SECRET", "syntax error while parsing value - invalid string: missing closing quote at line 1, column 19"},
      {"{\n  \"a\": 1,\n  \"b\": SECRETword\n}", "syntax error while parsing value - invalid literal at line 3, column 8"},
      {"[1, 2", "syntax error while parsing array - unexpected end of input; expected ']' at line 1, column 6"},
      {"{\"a\":1} SECRET", "syntax error while parsing value - invalid literal at line 1, column 9"},
      {"", "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1, column 1"},
      {"[1e999999]", "number overflow at line 1, column 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = Parse(c.text);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().text(), c.want);
    auto o = ParseOrdered(c.text);
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().text(), c.want);
  }
  // A string that never ends, megabytes long: the error stays one short line.
  const std::string huge = "{\"x\":\"" + std::string(4 << 20, 'q');
  auto v = Parse(huge);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text(), "syntax error while parsing value - invalid string: missing closing quote at line 1, column 4194311");
}

// A bounded read refuses text nesting deeper than its bound before anything is built, and says
// where the first level too deep opens; brackets inside strings are text, not levels.
TEST(JsonDecodeErrors, NestingPastABoundIsRefusedWhereItBegins) {
  struct Case {
    std::string text;
    size_t bound;
    std::string want;  // empty: read
  } cases[] = {
      {"[[1]]", 2, ""},
      {"[[[1]]]", 2, "JSON 巢狀超過 2 層（第 1 行第 3 欄）"},
      {"{\"a\": [{}], \"b\": {\"c\": []}}", 2, "JSON 巢狀超過 2 層（第 1 行第 8 欄）"},
      {"[\"[[[{{{\"]", 1, ""},
      {"[\"\\\"[[\", {}]", 1, "JSON 巢狀超過 1 層（第 1 行第 10 欄）"},
      {"{\n  \"a\": [\n    [1]\n  ]\n}", 2, "JSON 巢狀超過 2 層（第 3 行第 5 欄）"},
      // Too deep comes first, whatever follows.
      {"[[[ SECRET", 2, "JSON 巢狀超過 2 層（第 1 行第 3 欄）"},
      {std::string(65000, '[') + std::string(65000, ']'), 100, "JSON 巢狀超過 100 層（第 1 行第 101 欄）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    auto v = Parse(c.text, c.bound);
    auto o = ParseOrdered(c.text, c.bound);
    if (c.want.empty()) {
      EXPECT_TRUE(v) << v.error().text();
      EXPECT_TRUE(o) << o.error().text();
      continue;
    }
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().text(), c.want);
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().text(), c.want);
  }
}

TEST(JsonDecodeErrors, TheFirstValueIsReadAndWhatFollowsIsNot) {
  auto v = ParseFirst("{\"a\":1} trailing garbage {");
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(Compact(*v), "{\"a\":1}");
  auto bad = ParseFirst("{\"a\":\"cut-SECRET");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "syntax error while parsing value - invalid string: missing closing quote at line 1, column 17");
}

// Every byte of a quoted text, as a reader of our files gets it back: escapes for quotes,
// backslashes and controls, valid UTF-8 kept, and each byte of a broken sequence replaced.
TEST(JsonQuote, EveryKindOfByte) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {std::string("\x01\x1f\x7f\b\f\n\r\t\0", 9), "\"\\u0001\\u001f\x7f\\b\\f\\n\\r\\t\\u0000\""},
      {"中文 😀 é", "\"中文 😀 é\""},
      {"x\xFFy", "\"x\xEF\xBF\xBDy\""},
      {"\xE4\xB8", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
      {"end\\", "\"end\\\\\""},
  };
  for (const auto& [in, want] : cases) {
    std::string out = "<";
    AppendQuoted(out, in);
    EXPECT_EQ(out, "<" + want) << in;
  }
}

}  // namespace
}  // namespace dovrel::json
