#include <gtest/gtest.h>

#include <string>

#include "base/utf8.h"
#include "collector/cards/convert.h"
#include "collector/cards/convert_parts.h"
#include "support/zip_builder.h"

namespace dovrel::collector {
namespace {

TEST(ConvertToText, PlainTextByExtensionInAnyCase) {
  for (const char* path : {"a.md", "notes/READ.MD", "x.Markdown", "t.txt", "doc.rst", "todo.org",
                           "c.YAML", "c.yml", "login.feature"}) {
    auto r = ConvertToText(path, "  hello\r\n");
    ASSERT_TRUE(r.has_value()) << path;
    EXPECT_EQ(*r, "hello") << path;
    EXPECT_TRUE(IsPlainText(path)) << path;
  }
  EXPECT_FALSE(IsPlainText("a.json"));
  EXPECT_FALSE(IsPlainText("md"));
}

TEST(ConvertToText, BlankPlainTextIsNoErrorButBlankDocumentIs) {
  auto empty = ConvertToText("a.txt", "");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "");
  auto blank = ConvertToText("a.txt", " \n\t\r\n\xE3\x80\x80");
  ASSERT_TRUE(blank.has_value());
  EXPECT_EQ(*blank, "");

  const std::string docx =
      testing::ZipBuilder()
          .Add("word/document.xml",
               "<w:document xmlns:w=\"urn:w\"><w:body><w:p><w:r><w:t>  </w:t></w:r></w:p>"
               "</w:body></w:document>")
          .Build();
  auto r = ConvertToText("blank.docx", docx);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "檔案裡沒有可抽取的文字");
  EXPECT_TRUE(r.error().is(ErrorKind::NoText));
}

TEST(ConvertToText, UnsupportedNamesTheLowerCasedExtension) {
  struct Case {
    const char* path;
    const char* text;
  };
  const Case cases[] = {
      {"talk.key", "尚未支援的檔案格式：.key"},
      {"Talk.KEY", "尚未支援的檔案格式：.key"},
      {"Makefile", "尚未支援的檔案格式："},
      {"v1.2/README", "尚未支援的檔案格式："},  // a dot in a folder name is no extension
      {"archive.tar.GZ", "尚未支援的檔案格式：.gz"},
  };
  for (const Case& c : cases) {
    auto r = ConvertToText(c.path, "whatever");
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().text(), c.text) << c.path;
    EXPECT_TRUE(r.error().is(ErrorKind::Unsupported)) << c.path;
  }
  EXPECT_EQ(ErrUnsupported().text(), "尚未支援的檔案格式");
}

TEST(NormalizeText, Table) {
  struct Case {
    std::string in, text, formatting;
  };
  const Case cases[] = {
      // line breaks: CRLF and CR unify, three or more collapse to two
      {"a\r\n\r\n\r\n\r\nb", "a\n\nb", "a\n\nb"},
      {"a\r\rb", "a\n\nb", "a\n\nb"},
      {"a\n\n\n\n\n\nb", "a\n\nb", "a\n\nb"},
      {"a\n \nb", "a\n \nb", "a\n \nb"},  // a line holding a space is not empty
      // a dropped control between breaks lets the breaks meet
      {"a\n\x07\n\nb", "a\n\nb", "a\n\nb"},
      // controls up to U+00FF go, tab stays, format characters above stay
      {"a\x07" "b\x0c" "c\td\x7f" "e\xC2\x85" "f\xE2\x80\x8Bg", "abc\tde" "f\xE2\x80\x8Bg",
       "abc\tde" "f\xE2\x80\x8Bg"},
      // NFKC folds full-width forms and the ellipsis, not in the formatting form
      {"ＡＢＣ１２３（註）：…", "ABC123(註):...", "ＡＢＣ１２３（註）：…"},
      // NFKC composes a base letter with its combining mark
      {"e\xCC\x81", "\xC3\xA9", "e\xCC\x81"},
      // each invalid byte is one replacement character
      {"a\xff\xfe" "b", "a\xEF\xBF\xBD\xEF\xBF\xBD" "b", "a\xEF\xBF\xBD\xEF\xBF\xBD" "b"},
      // an embedded NUL is dropped and never cuts the text
      {std::string("a\0ｂ\0c", 7), "abc", "aｂc"},
      // Unicode white space trimmed at both ends
      {"\xE3\x80\x80 \n x \xC2\xA0\n", "x", "x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalizeText(c.in), c.text) << utf8::Quote(c.in);
    EXPECT_EQ(normalizeFormatting(c.in), c.formatting) << utf8::Quote(c.in);
  }
}

TEST(NormalizeText, LongTextFoldsLikeOneWholeString) {
  // Long enough to be folded in slices; every slice boundary follows a line break, and lines
  // begin with combining marks that must not be torn from anything.
  std::string s;
  while (s.size() < (3u << 20)) s += "\xCC\x81" "ｆｕｌｌ ｗｉｄｔｈ e\xCC\x81 ﬁ ㍿\n";
  s += std::string(2u << 20, 'x');  // one long line past a slice
  s += "Ａ";
  std::string expected;
  for (size_t i = 0; i < s.size();) {
    const size_t nl = s.find('\n', i);
    const size_t end = nl == std::string::npos ? s.size() : nl + 1;
    expected += nfkc(s.substr(i, end - i));
    i = end;
  }
  EXPECT_EQ(normalizeText(s), std::string(utf8::TrimSpace(expected)));
  EXPECT_EQ(nfkc(s), expected);
}

TEST(ConvertToText, ConverterTextPastTheCapFailsThatDocument) {
  ConvertLimits limits;
  limits.max_text_bytes = 4096;
  std::string csv;
  for (int i = 0; i < 400; ++i) csv += "some cell,another cell\n";
  auto r = convertWithLimits("big.csv", csv, limits);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrorKind::TooLarge));
  EXPECT_NE(r.error().text().find("上限"), std::string::npos) << r.error().text();
  // The same file within the cap converts.
  limits.max_text_bytes = 1u << 20;
  EXPECT_TRUE(convertWithLimits("big.csv", csv, limits).has_value());
}

}  // namespace
}  // namespace dovrel::collector
