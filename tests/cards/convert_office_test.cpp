/*
 * Checks Word and PowerPoint text extraction against zip archives built in memory with ZipBuilder,
 * some of them then altered with SetDeclaredSize or RenameEntry. Each test compares the raw
 * extractor output (extractDocx, extractPPTX, docxXMLText, pptxXMLText) with what ConvertToText or
 * convertWithLimits returns after normalizing it. The raw text keeps a leading newline and
 * full-width characters, and the converted text drops that newline and folds those characters.
 * Failure tests check the start of the error text and its ErrorKind for broken archives, broken
 * XML, entity expansion, oversized entries, too many entries and text caps.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "collector/cards/convert.h"
#include "collector/cards/convert_parts.h"
#include "support/zip_builder.h"

namespace dovrel::collector {
namespace {

using testing::ZipBuilder;

// Namespace declaration shared by every Word part built below, so each w: prefix is bound.
const char kW[] = "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"";

// Wraps body markup in a complete document.xml, with an XML declaration and a w:document/w:body
// root.
std::string Document(const std::string& body) {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<w:document ") +
         kW + "><w:body>" + body + "</w:body></w:document>";
}

// The styles part and the footer both hold w:t text, and no expected output contains "style text"
// or "footer". So these tests also show that only word/document.xml is read for text.
std::string Docx(const std::string& document_xml) {
  return ZipBuilder()
      .Add("[Content_Types].xml", "<Types/>")
      .Add("word/styles.xml", "<w:styles " + std::string(kW) + "><w:t>style text</w:t></w:styles>")
      .Add("word/document.xml", document_xml)
      .Add("word/footer1.xml", "<w:ftr " + std::string(kW) + "><w:p><w:t>footer</w:t></w:p></w:ftr>")
      .Build();
}

// Each entity refers to the one before it ten times, so lol9 would expand to 10^9 copies of "lol",
// about 3 GB. The tests put &lol9; in a document and expect a parse failure, not an expansion.
const std::string kBillionLaughs =
    "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">"
    "<!ENTITY lol1 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">"
    "<!ENTITY lol2 \"&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;\">"
    "<!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">"
    "<!ENTITY lol4 \"&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;\">"
    "<!ENTITY lol5 \"&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;\">"
    "<!ENTITY lol6 \"&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;\">"
    "<!ENTITY lol7 \"&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;\">"
    "<!ENTITY lol8 \"&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;\">"
    "<!ENTITY lol9 \"&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;\">]>";

TEST(Docx, ParagraphsBreaksTabsAndEveryPieceOfText) {
  const std::string doc = Document(
      "<w:p><w:r><w:t>Name</w:t></w:r><w:r><w:tab/><w:t>Value</w:t></w:r></w:p>"
      "<w:p><w:r><w:t>line one</w:t><w:br/><w:t>line two</w:t></w:r></w:p>"
      "<w:p><w:del><w:r><w:delText>removed words</w:delText></w:r></w:del></w:p>"
      "<w:p><w:r><w:t xml:space=\"preserve\">a &amp; b &lt;c&gt; &#x4E2D;</w:t></w:r></w:p>");
  // Every w:p emits a newline before its text, so four paragraphs give a leading newline plus
  // three separators. w:tab becomes a tab, w:br becomes a newline, deleted text (w:delText) counts
  // as text, and entity and character references are decoded.
  auto raw = extractDocx(Docx(doc));
  ASSERT_TRUE(raw.has_value()) << raw.error().text();
  EXPECT_EQ(*raw, "\nName\tValue\nline one\nline two\nremoved words\na & b <c> 中");
  // The extension is matched without regard to case ("Notes.DOCX"), and the converted text loses
  // the leading newline.
  auto text = ConvertToText("a/Notes.DOCX", Docx(doc));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "Name\tValue\nline one\nline two\nremoved words\na & b <c> 中");
}

TEST(Docx, CombiningMarkInTheNextRunComposes) {
  // The combining mark opens the second run, so it can compose with the last letter of "Cafe" only
  // if normalization sees the runs joined. The full-width letters fold to plain ASCII.
  const std::string doc =
      Document("<w:p><w:r><w:t>Cafe</w:t></w:r><w:r><w:t>\xCC\x81 ＡＢ</w:t></w:r></w:p>");
  auto text = ConvertToText("x.docx", Docx(doc));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "Caf\xC3\xA9 AB");
}

TEST(Docx, Failures) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string prefix;
  };
  // Five failures: bytes that are not a zip archive, an archive without word/document.xml,
  // truncated XML, the entity bomb, and an entity naming an external file. Only the start of each
  // message is fixed, because the cause text that follows comes from the archive reader or the
  // parser.
  const Case cases[] = {
      {"old .doc", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(600, '\0'),
       "docx 解壓失敗（可能是舊版 .doc 或檔案損壞）："},
      {"no document part", ZipBuilder().Add("word/other.xml", "<a/>").Build(),
       "docx 缺少 word/document.xml"},
      {"broken xml", Docx(Document("<w:p><w:t>cut")), "解析 document.xml 失敗："},
      {"billion laughs", Docx(kBillionLaughs + "<lolz>&lol9;</lolz>"), "解析 document.xml 失敗："},
      {"external entity",
       Docx("<!DOCTYPE d [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><d>&x;</d>"),
       "解析 document.xml 失敗："},
  };
  for (const Case& c : cases) {
    auto r = ConvertToText("x.docx", c.bytes);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().text().starts_with(c.prefix)) << c.name << ": " << r.error().text();
    EXPECT_GE(r.error().text().size(), c.prefix.size()) << c.name;
  }
  // The archive reader's own cause follows the sentence.
  auto old = extractDocx(cases[0].bytes);
  EXPECT_GT(old.error().text().size(), cases[0].prefix.size());
}

TEST(Docx, ArchiveCapsFailThatDocumentAlone) {
  // A size field that claims nearly 4 GiB is refused before anything is inflated.
  std::string lying = Docx(Document("<w:p><w:t>x</w:t></w:p>"));
  // Rewrites the size recorded for the entry so that it claims nearly 4 GiB, while the compressed
  // data stays small.
  ASSERT_EQ(testing::SetDeclaredSize(lying, "word/document.xml", 0xFFFFFFF0u), 2);
  auto r = ConvertToText("x.docx", lying);
  ASSERT_FALSE(r.has_value());
  // With default ConvertLimits the entry cap shows as 1024 MiB, and the check happens before
  // inflating, so it fails at once.
  EXPECT_EQ(r.error().text(), "讀 word/document.xml 失敗：解壓後的大小超過上限（1024 MiB）");
  EXPECT_TRUE(r.error().is(ErrorKind::TooLarge));

  // Caps each entry at 1 MiB and the archive at 8 entries, so small inputs can reach both limits.
  ConvertLimits small;
  small.max_entry_bytes = 1u << 20;
  small.max_zip_entries = 8;
  // A bomb: a few KiB that inflate far past the cap, while its header tells the truth.
  const std::string bomb = Docx(Document("<w:p><w:t>" + std::string(8u << 20, 'A') + "</w:t></w:p>"));
  ASSERT_LT(bomb.size(), 64u << 10);
  auto b = convertWithLimits("bomb.docx", bomb, small);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().text(), "讀 word/document.xml 失敗：解壓後的大小超過上限（1 MiB）");
  EXPECT_TRUE(b.error().is(ErrorKind::TooLarge));

  // Its header says the entry is small; the bytes it inflates to are what count.
  std::string liar = bomb;
  // Declares 100 bytes for data that inflates to 8 MiB. Either the entry reader or the XML parser
  // may be the one to report the overrun, so both prefixes are accepted.
  testing::SetDeclaredSize(liar, "word/document.xml", 100);
  auto l = convertWithLimits("liar.docx", liar, small);
  ASSERT_FALSE(l.has_value());
  EXPECT_TRUE(l.error().text().starts_with("讀 word/document.xml 失敗：") ||
              l.error().text().starts_with("解析 document.xml 失敗："))
      << l.error().text();

  ZipBuilder many;
  // Nine media entries plus document.xml make 10 entries against a cap of 8. The message reports
  // both numbers under the unzip-failure prefix.
  for (int i = 0; i < 9; ++i) many.Add("word/media/" + std::to_string(i), "x");
  many.Add("word/document.xml", Document("<w:p><w:t>x</w:t></w:p>"));
  auto m = convertWithLimits("many.docx", many.Build(), small);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().text(),
            "docx 解壓失敗（可能是舊版 .doc 或檔案損壞）：壓縮檔內的項目太多（10 個，上限 8 個）");
  EXPECT_TRUE(m.error().is(ErrorKind::TooLarge));

  ConvertLimits tight;
  // 5000 characters of text against a 1000-byte text cap fails with TooLarge even though every
  // entry is small.
  tight.max_text_bytes = 1000;
  auto t = convertWithLimits("t.docx", Docx(Document("<w:p><w:t>" + std::string(5000, 'x') +
                                                     "</w:t></w:p>")), tight);
  ASSERT_FALSE(t.has_value());
  EXPECT_TRUE(t.error().is(ErrorKind::TooLarge));
}

TEST(Docx, StreamedPartEndsWithTheStream) {
  const std::string doc = Document("<w:p><w:r><w:t>streamed</w:t></w:r></w:p>");
  // Handed over a byte at a time, the part reads the same as whole.
  auto whole = docxXMLText([&](const std::function<bool(std::string_view)>& sink) -> Status {
    for (size_t i = 0; i < doc.size(); ++i) {
      if (!sink(std::string_view(doc).substr(i, 1))) break;
    }
    // An empty Status is success, so the fed bytes alone decide the result.
    return {};
  });
  ASSERT_TRUE(whole.has_value());
  // The single paragraph still brings its leading newline.
  EXPECT_EQ(*whole, "\nstreamed");
  // A read that fails half way fails the part.
  auto broken = docxXMLText([&](const std::function<bool(std::string_view)>& sink) -> Status {
    // Feeds only part of the XML and then fails. The reader's failure text is kept after the
    // parse-failure prefix, not replaced by an XML error.
    sink(std::string_view(doc).substr(0, 40));
    return Fail("inflate: data error");
  });
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().text(), "解析 document.xml 失敗：inflate: data error");
}

// ---- PowerPoint ----

const char kA[] = "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
                  "xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\"";

// Wraps paragraphs in a slide with a single shape text body. Notes slides reuse it, because the
// extractor only looks for a:p text.
std::string Slide(const std::string& paragraphs) {
  return std::string("<?xml version=\"1.0\"?>\n<p:sld ") + kA +
         "><p:cSld><p:spTree><p:sp><p:txBody>" + paragraphs +
         "</p:txBody></p:sp></p:spTree></p:cSld></p:sld>";
}

// One paragraph holding one run with the given text.
std::string Para(const std::string& text) { return "<a:p><a:r><a:t>" + text + "</a:t></a:r></a:p>"; }

TEST(Pptx, SlidesByNumberWithNotes) {
  // Slides are ordered by their number, so slide2 comes before slide10 whatever the archive order.
  // Slide 2 has only a blank run and still appears because it has notes, while slide 3, with no
  // text and no notes, is left out. Notes for slide 7 have no slide and are dropped. A slide in a
  // sub-folder, a .bak entry and the rels part are ignored.
  const std::string pptx =
      ZipBuilder()
          .Add("ppt/presentation.xml", "<p:presentation/>")
          .Add("ppt/slides/slide10.xml", Slide(Para("Tenth")))
          .Add("ppt/slides/slide2.xml", Slide("<a:p><a:r><a:t> </a:t></a:r></a:p>"))
          .Add("ppt/slides/slide1.xml",
               Slide(Para("Title ０１２") + "<a:p><a:r><a:t>A</a:t></a:r><a:r><a:tab/>"
                                          "<a:t>B</a:t><a:br/><a:t>C</a:t></a:r></a:p>"))
          .Add("ppt/slides/slide3.xml", Slide(""))
          .Add("ppt/notesSlides/notesSlide2.xml", Slide(Para("notes for two")))
          .Add("ppt/notesSlides/notesSlide7.xml", Slide(Para("orphan notes")))
          .Add("ppt/notesSlides/notesSlide10.xml", Slide(Para("ten notes")))
          .Add("ppt/slides/extra/slide4.xml", Slide(Para("in a sub-folder")))
          .Add("ppt/slides/slide5.xml.bak", Slide(Para("backup")))
          .Add("ppt/slides/_rels/slide1.xml.rels", "<Relationships/>")
          .Build();
  auto text = ConvertToText("deck.pptx", pptx);
  ASSERT_TRUE(text.has_value()) << text.error().text();
  // Each slide gets a heading and a blank line, and its notes follow after their own marker line.
  // The full-width digits in the title fold to ASCII.
  EXPECT_EQ(*text,
            "## 投影片 1\n\nTitle 012\nA\tB\nC\n\n"
            "## 投影片 2\n\n（備註）\nnotes for two\n\n"
            "## 投影片 10\n\nTenth\n\n（備註）\nten notes");
}

TEST(Pptx, TextRunsFoldWholeAndBrokenPartsKeepTheirStart) {
  // The run's text reaches the reader in pieces (a character reference splits it); folded
  // whole, the base letter and its combining mark compose.
  const std::string pptx =
      ZipBuilder()
          .Add("ppt/slides/slide1.xml", Slide(Para("Cafe&#x301; ｘ")))
          .Add("ppt/slides/slide2.xml", Slide(Para("kept before the fault") + "<a:p><a:t>lost"))
          // The text read just before a fault counts too, wherever the fault stands.
          .Add("ppt/slides/slide3.xml",
               Slide(Para("完整的一段") + "<a:p><a:t>被截斷的最後一段</a:t></a:x>"))
          .Add("ppt/slides/slide4.xml", Slide(Para("一段") + "<a:p><a:t>斷在標記前<a:t a=></a:p>"))
          .Build();
  auto text = ConvertToText("x.pptx", pptx);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "## 投影片 1\n\nCaf\xC3\xA9 x\n\n## 投影片 2\n\nkept before the fault\nlost\n\n"
            "## 投影片 3\n\n完整的一段\n被截斷的最後一段\n\n## 投影片 4\n\n一段\n斷在標記前");
  // pptxXMLText puts no newline before the first paragraph, unlike docxXMLText. Paragraphs are
  // only separated from each other.
  EXPECT_EQ(pptxXMLText("\n\n<a:p xmlns:a=\"urn:a\"><a:t>x</a:t></a:p>"), "x");
}

TEST(Pptx, LaterEntryOfTheSameNumberWins) {
  std::string pptx = ZipBuilder()
                         .Add("ppt/slides/slide1.xml", Slide(Para("first copy")))
                         .Add("ppt/slides/slide9.xml", Slide(Para("second copy")))
                         .Add("ppt/slides/slide01.xml", Slide(Para("leading zero")))
                         .Build();
  // After the rename the archive holds two entries named slide1.xml, and slide01.xml also parses
  // as number 1. The expected text shows that the entry of number 1 coming last in the archive,
  // slide01, is the one kept.
  ASSERT_EQ(testing::RenameEntry(pptx, "ppt/slides/slide9.xml", "ppt/slides/slide1.xml"), 2);
  auto text = ConvertToText("x.pptx", pptx);
  ASSERT_TRUE(text.has_value()) << text.error().text();
  EXPECT_EQ(*text, "## 投影片 1\n\nleading zero");
}

TEST(Pptx, NoTextCases) {
  // Notes with no slide to attach to give no text.
  const std::string notes_only =
      ZipBuilder().Add("ppt/notesSlides/notesSlide1.xml", Slide(Para("notes"))).Build();
  const std::string all_blank = ZipBuilder()
                                    .Add("ppt/slides/slide1.xml", Slide(""))
                                    .Add("ppt/slides/slide2.xml", kBillionLaughs + "<l>&lol9;</l>")
                                    .Build();
  for (const std::string& bytes : {notes_only, all_blank}) {
    auto r = ConvertToText("x.pptx", bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "檔案裡沒有可抽取的文字");
    // extractPPTX reports the same no-text message itself, without ConvertToText.
    EXPECT_EQ(extractPPTX(bytes).error().text(), "檔案裡沒有可抽取的文字");
  }
}

TEST(Pptx, Failures) {
  // Starts with the zip signature bytes but is no archive, so it fails under the pptx unzip
  // prefix.
  auto bad = ConvertToText("x.pptx", "PK but not really");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().text().starts_with("pptx 解壓失敗（可能是檔案損壞）：")) << bad.error().text();

  std::string lying = ZipBuilder()
                          .Add("ppt/slides/slide1.xml", Slide(Para("x")))
                          .Add("ppt/notesSlides/notesSlide1.xml", Slide(Para("n")))
                          .Build();
  // Copied before the slide size is altered, so only the notes entry gets the false size.
  std::string lying_notes = lying;
  testing::SetDeclaredSize(lying, "ppt/slides/slide1.xml", 0xFFFFFFF0u);
  auto r = ConvertToText("x.pptx", lying);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text().starts_with("讀 ppt/slides/slide1.xml 失敗：解壓後的大小超過上限"))
      << r.error().text();
  EXPECT_TRUE(r.error().is(ErrorKind::TooLarge));

  // Notes that cannot be read are left out; the slide still converts.
  testing::SetDeclaredSize(lying_notes, "ppt/notesSlides/notesSlide1.xml", 0xFFFFFFF0u);
  EXPECT_EQ(ConvertToText("x.pptx", lying_notes).value_or(""), "## 投影片 1\n\nx");

  ConvertLimits small;
  // Caps the extracted text held at 64 KiB. Twenty slides of 8000 characters, about 160000 bytes,
  // pass that cap, though each slide is small alone.
  small.max_held_bytes = 64u << 10;
  ZipBuilder many;
  for (int i = 1; i <= 20; ++i) {
    many.Add("ppt/slides/slide" + std::to_string(i) + ".xml", Slide(Para(std::string(8000, 'x'))));
  }
  auto m = convertWithLimits("x.pptx", many.Build(), small);
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(m.error().is(ErrorKind::TooLarge));
  EXPECT_NE(m.error().text().find("上限"), std::string::npos);
}

}  // namespace
}  // namespace dovrel::collector
