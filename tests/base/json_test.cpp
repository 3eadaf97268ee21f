#include "base/json.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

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

// For a file the user keeps, the error says what is wrong in Traditional Chinese, with the
// line and column of the byte that stopped the reader (counted in bytes), never the library's
// English nor the text read. Text that is not UTF-8 is placed at its first byte that is not,
// where the library reads on to the byte after a lead byte that promised more.
TEST(JsonDecodeErrors, InTheUsersWords) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"{\"key\":\"tok-SECRET", "字串沒有結尾的引號（第 1 行第 19 欄）"},
      {"{\n  \"a\": 1,\n  \"b\": SECRETword\n}", "有看不懂的字（引號外只能是數字、true、false 或 null）（第 3 行第 8 欄）"},
      {"[1, 2", "內容沒寫完就結束了（第 1 行第 6 欄）"},
      {"{\"a\":1} 2", "完整的 JSON 之後還有多出來的內容（第 1 行第 9 欄）"},
      {"{\"a\" 1}", "符號的位置不對（可能少了逗號、冒號、引號或括號）（第 1 行第 6 欄）"},
      {"", "內容是空的"},
      {" \n\t", "內容是空的"},
      {"[1e999999]", "數字太大了（第 1 行第 9 欄）"},
      {"[-]", "數字的寫法不對（第 1 行第 3 欄）"},
      // A Big5 folder name: B8 is no lead byte at all.
      {"{\n  \"w\": [\"/docs/\xb8\xea\xae\xc6\"]\n}", "有不是 UTF-8 的位元組，可能是用別的編碼存的，請改存成 UTF-8（第 2 行第 16 欄）"},
      // E4 promises two more bytes and "A" is not one: the fault is the E4.
      {"[\"ab\xe4\x41\"]", "有不是 UTF-8 的位元組，可能是用別的編碼存的，請改存成 UTF-8（第 1 行第 5 欄）"},
      {"[\"a\nb\"]", "字串裡有換行或其他控制字元，要寫成跳脫字元（例如 \\n）（第 1 行第 4 欄）"},
      {"[\"C:\\Users\"]", "字串裡的反斜線後面接了不能接的字元（反斜線本身要寫成 \\\\）（第 1 行第 6 欄）"},
      {"[\"\\u12\"]", "字串裡的 \\u 後面要接 4 個十六進位數字（第 1 行第 7 欄）"},
      {"[\"\\ud800x\"]", "字串裡的 \\u 代理字元沒有成對（第 1 行第 9 欄）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = Parse(c.text, kAnyDepth, Wording::kUser);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().text(), c.want);
    auto o = ParseOrdered(c.text, kAnyDepth, Wording::kUser);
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

// An object of OrderedJson keeps its keys in the order first given, and a key given twice
// keeps its first place and takes its last value, however many keys the object holds (past a
// few, keys are found through a table that every change must keep in step).
TEST(OrderedJsonObjects, KeepFirstPlaceAndLastValueAtAnySize) {
  for (const int n : {3, 15, 16, 17, 40, 5000}) {
    SCOPED_TRACE(n);
    // Keys neither sorted nor in the order of their numbers, then the first, a middle and the
    // last key again.
    std::string text = "{", want = "{";
    auto key = [&](int i) { return "k" + std::to_string((i * 7919) % n); };
    for (int i = 0; i < n; ++i) {
      text += "\"" + key(i) + "\":" + std::to_string(i) + ",";
      const bool again = i == 0 || i == n / 2 || i == n - 1;
      want += "\"" + key(i) + "\":" + std::to_string(again ? -i : i) + (i + 1 < n ? "," : "}");
    }
    std::set<int> repeated = {0, n / 2, n - 1};
    std::string tail;
    for (int i : repeated) tail += "\"" + key(i) + "\":" + std::to_string(-i) + ",";
    text += tail;
    text.back() = '}';
    auto v = ParseOrdered(text);
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(Compact(*v), want);
    ASSERT_EQ(v->size(), static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(v->contains(key(i))) << key(i);
      EXPECT_EQ((*v)[key(i)], repeated.contains(i) ? -i : i);
    }
    EXPECT_FALSE(v->contains("k" + std::to_string(n)));
    EXPECT_EQ(v->find("absent"), v->end());
  }
}

// Removing, adding, copying and moving keep every key found where it is.
TEST(OrderedJsonObjects, EveryKeyIsFoundAfterEachChange) {
  for (const int n : {10, 100}) {
    SCOPED_TRACE(n);
    OrderedJson o = OrderedJson::object();
    std::vector<std::string> order;
    for (int i = n; i > 0; --i) {
      o["k" + std::to_string(i)] = i;
      order.push_back("k" + std::to_string(i));
    }
    auto check = [](const OrderedJson& j, const std::vector<std::string>& keys) {
      ASSERT_EQ(j.size(), keys.size());
      size_t at = 0;
      for (auto it = j.begin(); it != j.end(); ++it, ++at) EXPECT_EQ(it.key(), keys[at]);
      for (const auto& k : keys) {
        ASSERT_TRUE(j.contains(k)) << k;
        EXPECT_EQ(j.at(k), std::stoi(k.substr(1))) << k;
      }
    };
    // A key removed from the middle, from the front, by iterator; one set again stays put.
    EXPECT_EQ(o.erase("k" + std::to_string(n / 2)), 1u);
    std::erase(order, "k" + std::to_string(n / 2));
    EXPECT_EQ(o.erase("absent"), 0u);
    o.erase(o.begin());
    order.erase(order.begin());
    o[order[3]] = std::stoi(order[3].substr(1));
    check(o, order);
    EXPECT_FALSE(o.contains("k" + std::to_string(n / 2)));
    // A key added after removals goes last and is found.
    o["k" + std::to_string(n / 2)] = n / 2;
    order.push_back("k" + std::to_string(n / 2));
    check(o, order);
    // A copy is found alike and changes alone; a move takes the keys along.
    OrderedJson copy = o;
    copy.erase(order.front());
    check(o, order);
    OrderedJson moved = std::move(copy);
    check(moved, std::vector<std::string>(order.begin() + 1, order.end()));
    // Emptied and filled again.
    moved.clear();
    EXPECT_FALSE(moved.contains(order.back()));
    moved["k1"] = 1;
    check(moved, {"k1"});
  }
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
