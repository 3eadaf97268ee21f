/*
 * Table and edge-case tests for the UTF-8 helpers: Sanitize puts one U+FFFD in place of each
 * invalid byte, Count counts code points with each invalid byte as one, Valid holds exactly when
 * Sanitize changes nothing, and Cut, TrimSpace, Quote and Split are checked on their boundary
 * cases.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

namespace dovrel::utf8 {
namespace {

TEST(Utf8, EachInvalidByteIsOneReplacement) {
  struct Case {
    std::string in;
    std::string sanitized;
    size_t count;
  };
  // Overlong forms and encoded surrogates are judged byte by byte, so "\xed\xa0\x80" yields three
  // marks and three counts, while an embedded NUL is valid and kept as is.
  const Case cases[] = {
      {"abc", "abc", 3},
      {"中文", "中文", 2},
      {"a\xff" "b", "a\xEF\xBF\xBD" "b", 3},
      {"\xe4\xb8", "\xEF\xBF\xBD\xEF\xBF\xBD", 2},          // truncated sequence: two bytes, two marks
      {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD", 2},          // overlong
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", 3},  // surrogate
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD", 1},                  // a real U+FFFD stays one
      {std::string("a\0b", 3), std::string("a\0b", 3), 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Sanitize(c.in), c.sanitized) << Quote(c.in);
    EXPECT_EQ(Count(c.in), c.count) << Quote(c.in);
    EXPECT_EQ(Valid(c.in), c.in == c.sanitized) << Quote(c.in);
  }
}

TEST(Utf8, CutCountsCodePoints) {
  EXPECT_EQ(Cut("中文字", 2), "中文");
  EXPECT_EQ(Cut("ab", 5), "ab");
  // Cut counts each invalid byte as one code point, so two stray 0xff bytes fill a cut of two and
  // the "a" is dropped.
  EXPECT_EQ(Cut("\xff\xff" "a", 2), "\xff\xff");
  EXPECT_EQ(Cut("abc", 0), "");
}

TEST(Utf8, TrimUsesUnicodeWhiteSpace) {
  EXPECT_EQ(TrimSpace("\xE3\x80\x80 x y\t\n\xC2\xA0"), "x y");  // U+3000 and U+00A0
  EXPECT_EQ(TrimSpace("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");  // U+200B is not white space
  EXPECT_TRUE(IsBlank(" \xE3\x80\x80\r\n"));
  EXPECT_FALSE(IsBlank(" . "));
  EXPECT_EQ(TrimRightSpace("x\xff "), "x\xff");
}

TEST(Utf8, QuoteEscapesLikeGo) {
  EXPECT_EQ(Quote("  "), "\"  \"");
  EXPECT_EQ(Quote("a\"b\\c\n\t"), "\"a\\\"b\\\\c\\n\\t\"");
  EXPECT_EQ(Quote("中文"), "\"中文\"");
  EXPECT_EQ(Quote("\x01\x7f"), "\"\\x01\\x7f\"");
  EXPECT_EQ(Quote("\xff"), "\"\\xff\"");
  EXPECT_EQ(Quote("\xE2\x80\x8B"), "\"\\u200b\"");
}

TEST(Utf8, SplitKeepsEveryPiece) {
  using Pieces = std::vector<std::string_view>;
  EXPECT_EQ(Split("a,,b,", ','), (Pieces{"a", "", "b", ""}));
  EXPECT_EQ(Split("", ','), (Pieces{""}));
  EXPECT_EQ(Split("中\n文", '\n'), (Pieces{"中", "文"}));
  EXPECT_EQ(Split("\n", '\n'), (Pieces{"", ""}));
}

}  // namespace
}  // namespace dovrel::utf8
