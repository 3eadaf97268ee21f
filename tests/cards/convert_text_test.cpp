#include <gtest/gtest.h>

#include <utf8proc.h>

#include <cstdlib>
#include <iterator>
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

// The library's own answer for the whole string at once.
std::string LibraryNfkc(const std::string& s) {
  utf8proc_uint8_t* out = nullptr;
  const auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                              static_cast<utf8proc_ssize_t>(s.size()), &out,
                              static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE |
                                                             UTF8PROC_COMPAT));
  EXPECT_GE(n, 0);
  std::string r(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  std::free(out);
  return r;
}

TEST(NormalizeText, FoldsLikeTheWholeStringAtOnce) {
  // Pieces that fold only together with their neighbours: combining marks after ASCII and
  // after ideographs, marks out of canonical order, Hangul jamo, compatibility forms.
  const std::string pieces[] = {"e\xCC\x81", "\xCC\x81", "中\xCC\x81", "a\xCC\xA3\xCC\x87",
                                "a\xCC\x87\xCC\xA3", "\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8",
                                "가\xE1\x86\xA8", "ｶﾞ", "か\xE3\x82\x99", "ﬁ", "㍿", "①",
                                "Ａ", " ", "\nx", "清單", "\xE0\xB3\x86\xE0\xB3\x95"};
  std::string s;
  unsigned seed = 7;
  while (s.size() < (3u << 20)) {
    seed = seed * 1103515245u + 12345u;
    s += pieces[(seed >> 16) % std::size(pieces)];
  }
  s += std::string(2u << 20, 'x');  // one long line past a slice
  s += "Ａ";
  const std::string expected = LibraryNfkc(s);
  EXPECT_TRUE(nfkc(s) == expected);
  EXPECT_TRUE(normalizeText(s) == std::string(utf8::TrimSpace(expected)));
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
