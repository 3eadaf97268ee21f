/*
 * Checks conversion of CSV and Excel workbooks into Markdown tables, along with the helpers
 * clampCell and rowsToMarkdown. CSV text goes straight to extractCSV. Workbooks are zip archives
 * built with Sheet, Row, Workbook and Rels and read by extractXLSX or ConvertToText. The tests
 * cover the 500-row cap and its note, cell escaping and cutting, sheet order and titles, how each
 * cell type is shown, and failures that end a conversion or only drop a sheet.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/utf8.h"
#include "collector/cards/convert.h"
#include "collector/cards/convert_parts.h"
#include "support/zip_builder.h"

namespace dovrel::collector {
namespace {

using testing::ZipBuilder;

// Builds n records: a header and n-1 data rows, so Records(500) ends with row 499.
std::string Records(int n) {
  std::string s = "id,name\n";
  for (int i = 1; i < n; ++i) s += std::to_string(i) + ",row" + std::to_string(i) + "\n";
  return s;
}

TEST(Csv, RowCapAndNote) {
  const std::string note = "\n（表格過大，只取前 500 列）\n";
  // Exactly 500 records, counting the header, fit under the cap with no note.
  auto exact = extractCSV(Records(500));
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->find("表格過大"), std::string::npos);
  EXPECT_NE(exact->find("| 499 | row499 |\n"), std::string::npos);

  // With 501 records, record 501 ("row500") is dropped and the note follows the last kept row.
  auto over = extractCSV(Records(501));
  ASSERT_TRUE(over.has_value());
  EXPECT_TRUE(over->ends_with("| 499 | row499 |\n" + note));
  EXPECT_EQ(over->find("row500"), std::string::npos);

  auto text = ConvertToText("t.csv", Records(501));
  ASSERT_TRUE(text.has_value());
  // Conversion folds the full-width punctuation in the note and drops the trailing newline.
  EXPECT_TRUE(text->ends_with("| 499 | row499 |\n\n(表格過大,只取前 500 列)")) << text->substr(text->size() - 80);
}

TEST(Csv, ShapesOfTables) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // A lone record gets no separator line under it. A byte-order mark is removed, short rows are
  // padded to the widest row, and stray quotes are kept as text. A line break inside quotes
  // becomes a space, a pipe is escaped, and blank lines alone give an empty table.
  const Case cases[] = {
      {"one record, no separator", "a,b\n", "| a | b |\n"},
      {"byte-order mark dropped", "\xEF\xBB\xBFh1,h2\nx,y\n", "| h1 | h2 |\n| --- | --- |\n| x | y |\n"},
      {"ragged rows padded", "a,b,c\nd\ne,f\n",
       "| a | b | c |\n| --- | --- | --- |\n| d |  |  |\n| e | f |  |\n"},
      {"lazy quotes", "say \"hi\",\"he said \"no\" twice\"\n",
       "| say \"hi\" | he said \"no\" twice |\n"},
      {"quoted break and pipe", "\"multi\nline\",a|b\n", "| multi line | a\\|b |\n"},
      {"only blank lines", "\n\n\n", ""},
  };
  for (const Case& c : cases) {
    auto r = extractCSV(c.in);
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(*r, c.out) << c.name;
  }
  auto blank = ConvertToText("x.csv", "\n\n");
  ASSERT_FALSE(blank.has_value());
  EXPECT_TRUE(blank.error().is(ErrorKind::NoText));
}

TEST(Csv, WideRecordFailsWithinTheCap) {
  ConvertLimits limits;
  limits.max_text_bytes = 1u << 20;
  // Two short records and one of very many empty fields: rendered, every row would take a
  // cell per column.
  const std::string wide = "a\nb\n" + std::string(200000, ',') + "\n";
  auto r = extractCSV(wide, limits);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrorKind::TooLarge));
  // 2 MiB of commas is over the cap as input. It fails under the CSV parse prefix, still as
  // TooLarge.
  const std::string wider = std::string(2u << 20, ',');
  auto w = extractCSV(wider, limits);
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(w.error().text().starts_with("CSV 解析失敗：")) << w.error().text();
  EXPECT_TRUE(w.error().is(ErrorKind::TooLarge));
}

TEST(ClampCell, EscapesFoldsTrimsAndCuts) {
  const std::string long600(600, 'x');
  // Pipes are escaped, and carriage returns and line feeds become spaces.
  EXPECT_EQ(clampCell("a|b\nc\rd"), "a\\|b c d");
  // Leading and trailing whitespace is trimmed, including the multibyte character after "padded".
  EXPECT_EQ(clampCell("  \n padded \xE3\x80\x80"), "padded");
  // The escaped pipe counts as two of the 500 characters kept, leaving 498 x's before the cut
  // marker.
  EXPECT_EQ(clampCell("|" + long600), "\\|" + std::string(498, 'x') + "…（截斷）");
  // Exactly 500 characters stay whole, because the cut starts only above 500.
  EXPECT_EQ(clampCell(std::string(500, 'y')), std::string(500, 'y'));
  std::string wide;
  for (int i = 0; i < 501; ++i) wide += "中";
  // Length counts characters, not bytes: 500 kept characters plus the five-character marker give
  // 505.
  EXPECT_EQ(utf8::Count(clampCell(wide)), 500u + 5u);
}

TEST(RowsToMarkdown, Basics) {
  // No rows give an empty string.
  EXPECT_EQ(rowsToMarkdown({}, false), "");
  TableRow empty;
  TableRow one;
  one.Add("x");
  // The empty row is padded to the width of the widest row, and the separator follows the first
  // row.
  EXPECT_EQ(rowsToMarkdown({one, empty}, false), "| x |\n| --- |\n|  |\n");
  // A lone empty row has no cells, so only the opening pipe is left.
  EXPECT_EQ(rowsToMarkdown({empty}, false), "|\n");
}

// ---- Spreadsheets ----

const char kMain[] = "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
                     "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"";

// A worksheet part whose dimension tag is fixed at A1, whatever rows are passed in.
std::string Sheet(const std::string& rows) {
  return std::string("<?xml version=\"1.0\"?>\n<worksheet ") + kMain +
         "><dimension ref=\"A1\"/><sheetData>" + rows + "</sheetData></worksheet>";
}

// Cells carry no reference or type attribute, so each value is taken as a plain value.
std::string Row(const std::vector<std::string>& cells) {
  std::string s = "<row>";
  for (const std::string& c : cells) s += "<c><v>" + c + "</v></c>";
  return s + "</row>";
}

// Gives every sheet the same sheetId, so only r:id links a name to its part.
std::string Workbook(const std::vector<std::pair<std::string, std::string>>& sheets) {
  std::string s = std::string("<workbook ") + kMain + "><sheets>";
  for (const auto& [name, rid] : sheets) s += "<sheet name=\"" + name + "\" sheetId=\"1\" r:id=\"" + rid + "\"/>";
  return s + "</sheets></workbook>";
}

std::string Rels(const std::vector<std::pair<std::string, std::string>>& rels) {
  std::string s = "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  for (const auto& [id, target] : rels) s += "<Relationship Id=\"" + id + "\" Target=\"" + target + "\"/>";
  return s + "</Relationships>";
}

// Eleven sheets come out in byte order of their entry names, so sheet10 and sheet11 come before
// sheet2. Without a workbook, each title is the entry name without ".xml".
TEST(Xlsx, SheetsInByteOrderOfEntryNames) {
  ZipBuilder z;
  for (int i = 1; i <= 11; ++i) {
    z.Add("xl/worksheets/sheet" + std::to_string(i) + ".xml", Sheet(Row({"v" + std::to_string(i)})));
  }
  auto r = extractXLSX(z.Build());
  ASSERT_TRUE(r.has_value()) << r.error().text();
  std::string order;
  // Collects each title, the text between "\n## " and the next newline.
  for (size_t at = 0; (at = r->find("\n## ", at)) != std::string::npos; ++at) {
    order += r->substr(at + 4, r->find('\n', at + 4) - at - 4) + " ";
  }
  EXPECT_EQ(order,
            "sheet1 sheet10 sheet11 sheet2 sheet3 sheet4 sheet5 sheet6 sheet7 sheet8 sheet9 ");
  EXPECT_TRUE(r->starts_with("\n## sheet1\n\n| v1 |\n\n\n## sheet10\n\n| v10 |\n\n"));
}

TEST(Xlsx, TitlesThroughRelationshipsAndCellTexts) {
  // The rich string's runs are joined and its phonetic text (rPh) is left out. The full-width
  // entry stays in the raw output and folds only in ConvertToText.
  const std::string sst =
      "<sst " + std::string(kMain) +
      "><si><t>plain</t></si>"
      "<si><r><t>rich </t></r><r><rPr/><t>text</t></r><rPh><t>ふりがな</t></rPh></si>"
      "<si><t>ＦＵＬＬ</t><phoneticPr/></si></sst>";
  // Cells take columns in the order they appear, not from their references, so C2 and D2 show in
  // the second and third columns. Shared-string indexes 9, "x" and -1 are out of range or not
  // numbers and show empty. The boolean shows 1, and the formula shows its stored value. Inline
  // strings join their pieces, an error value shows as written, and the empty row 4 is padded to
  // five columns.
  const std::string sheet1 = Sheet(
      "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v>1</v></c>"
      "<c r=\"C1\" t=\"s\"><v>2</v></c></row>"
      "<row r=\"2\"><c r=\"A2\"><v>1.5</v></c><c r=\"C2\" t=\"b\"><v>1</v></c>"
      "<c r=\"D2\"><f>A2*2</f><v>3</v></c></row>"
      "<row r=\"3\"><c t=\"s\"><v>9</v></c><c t=\"s\"><v>x</v></c><c t=\"s\"><v>-1</v></c>"
      "<c t=\"inlineStr\"><is><t>in</t><r><t>line</t></r></is></c><c t=\"e\"><v>#DIV/0!</v></c></row>"
      "<row r=\"4\"/>");
  const std::string book =
      ZipBuilder()
          .Add("[Content_Types].xml", "<Types/>")
          .Add("xl/worksheets/sheet1.xml", sheet1)
          .Add("xl/worksheets/sheet2.xml", Sheet(Row({"second"})))
          .Add("xl/worksheets/sheet3.xml", Sheet(Row({"third"})))
          .Add("xl/workbook.xml", Workbook({{"Budget 預算", "rId1"}, {"Notes", "rId2"}, {"", "rId3"}}))
          .Add("xl/_rels/workbook.xml.rels",
               Rels({{"rId1", "worksheets/sheet1.xml"}, {"rId2", "/xl/worksheets/sheet2.xml"},
                     {"rId3", "xl/worksheets/sheet3.xml"}, {"rId4", "styles.xml"}}))
          .Add("xl/sharedStrings.xml", sst)
          .Build();
  auto r = extractXLSX(book);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r,
            "\n## Budget 預算\n\n"
            "| plain | rich text | ＦＵＬＬ |  |  |\n"
            "| --- | --- | --- | --- | --- |\n"
            "| 1.5 | 1 | 3 |  |  |\n"
            "|  |  |  | inline | #DIV/0! |\n"
            "|  |  |  |  |  |\n"
            "\n"
            "\n## Notes\n\n| second |\n\n"
            "\n## sheet3\n\n| third |\n\n");
  auto text = ConvertToText("book.xlsx", book);
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("| plain | rich text | FULL |"), std::string::npos);
}

TEST(Xlsx, WithoutWorkbookTitlesComeFromEntryNames) {
  // workbook.xml is truncated, so every title comes from the entry name, and sheet1 comes first
  // despite the archive order.
  const std::string bytes = ZipBuilder()
                                .Add("xl/worksheets/sheet2.xml", Sheet(Row({"b"})))
                                .Add("xl/worksheets/sheet1.xml", Sheet(Row({"a"})))
                                .Add("xl/_rels/workbook.xml.rels", Rels({{"rId1", "worksheets/sheet1.xml"}}))
                                .Add("xl/workbook.xml", "<workbook><sheets><sheet name=\"broken")
                                .Build();
  auto r = extractXLSX(bytes);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "\n## sheet1\n\n| a |\n\n\n## sheet2\n\n| b |\n\n");
}

TEST(Xlsx, RowCapPerSheet) {
  std::string rows500, rows501;
  // The cap of 500 applies to each sheet separately. Here no row is a header, so sheet 1's 500
  // rows fit and sheet 2 loses row 501.
  for (int i = 1; i <= 501; ++i) {
    if (i <= 500) rows500 += Row({std::to_string(i)});
    rows501 += Row({std::to_string(i)});
  }
  const std::string bytes = ZipBuilder()
                                .Add("xl/worksheets/sheet1.xml", Sheet(rows500))
                                .Add("xl/worksheets/sheet2.xml", Sheet(rows501))
                                .Build();
  auto r = extractXLSX(bytes);
  ASSERT_TRUE(r.has_value());
  const size_t second = r->find("\n## sheet2");
  ASSERT_NE(second, std::string::npos);
  EXPECT_EQ(r->substr(0, second).find("表格過大"), std::string::npos);
  EXPECT_TRUE(r->ends_with("| 500 |\n\n（表格過大，只取前 500 列）\n\n"));
  EXPECT_EQ(r->find("| 501 |"), std::string::npos);
}

TEST(Xlsx, BrokenAndEmptySheets) {
  // The first 100 bytes stop before any row, so this sheet is not well-formed XML.
  const std::string broken_late = Sheet(Row({"early"})).substr(0, 100);
  const std::string mixed = ZipBuilder()
                                .Add("xl/worksheets/sheet1.xml", Sheet(""))
                                .Add("xl/worksheets/sheet2.xml", broken_late)
                                .Add("xl/worksheets/sheet3.xml", Sheet(Row({"kept"})))
                                .Build();
  // The empty sheet and the broken one both drop out without failing the workbook.
  auto r = extractXLSX(mixed);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "\n## sheet3\n\n| kept |\n\n");

  const std::string none_left = ZipBuilder()
                                    .Add("xl/worksheets/sheet1.xml", Sheet(""))
                                    .Add("xl/worksheets/sheet2.xml", "<worksheet><sheetData><row>")
                                    .Build();
  // When no sheet is left with text, conversion fails with the no-text message.
  auto n = ConvertToText("x.xlsx", none_left);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().text(), "檔案裡沒有可抽取的文字");
}

TEST(Xlsx, Failures) {
  // The expansion would be only 100 bytes. The case expects failure anyway, so the shared strings
  // must be refused because they declare entities, not because of the size.
  const std::string laughs =
      "<!DOCTYPE l [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">]>"
      "<sst><si><t>&b;</t></si></sst>";
  std::string lying_sheet = ZipBuilder().Add("xl/worksheets/sheet1.xml", Sheet(Row({"1"}))).Build();
  testing::SetDeclaredSize(lying_sheet, "xl/worksheets/sheet1.xml", 0xFFFFFFF0u);
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;  // whole text, or prefix when it ends in "："
  };
  const Case cases[] = {
      {"old .xls", std::string(512, '\x01'), "xlsx 解壓失敗（可能是舊版 .xls 或檔案損壞）："},
      {"no worksheet", ZipBuilder().Add("xl/workbook.xml", Workbook({})).Build(),
       "xlsx 找不到任何工作表"},
      {"shared strings not XML",
       ZipBuilder().Add("xl/sharedStrings.xml", "<sst><si>").Add("xl/worksheets/sheet1.xml", Sheet("")).Build(),
       "讀 sharedStrings 失敗："},
      {"shared strings with entities",
       ZipBuilder().Add("xl/sharedStrings.xml", laughs).Add("xl/worksheets/sheet1.xml", Sheet("")).Build(),
       "讀 sharedStrings 失敗："},
      {"lying sheet size", lying_sheet,
       "讀 xl/worksheets/sheet1.xml 失敗：解壓後的大小超過上限（1024 MiB）"},
  };
  for (const Case& c : cases) {
    auto r = ConvertToText("book.xlsx", c.bytes);
    ASSERT_FALSE(r.has_value()) << c.name;
    // A message ending in the full-width colon is taken as a prefix that must be followed by a
    // cause.
    if (c.text.ends_with("：")) {
      EXPECT_TRUE(r.error().text().starts_with(c.text)) << c.name << ": " << r.error().text();
      EXPECT_GT(r.error().text().size(), c.text.size()) << c.name;
    } else {
      EXPECT_EQ(r.error().text(), c.text) << c.name;
    }
  }
}

TEST(Xlsx, BombSheetFailsWhileStreamed) {
  ConvertLimits small;
  small.max_entry_bytes = 1u << 20;
  std::string rows;
  while (rows.size() < (4u << 20)) rows += "<row><c><v>0</v></c></row>";
  const std::string bytes = ZipBuilder().Add("xl/worksheets/sheet1.xml", Sheet(rows)).Build();
  auto r = convertWithLimits("bomb.xlsx", bytes, small);
  ASSERT_FALSE(r.has_value());
  // The entry's inflated size passes the cap while the sheet is being streamed, and the error
  // names the entry and the 1 MiB limit.
  EXPECT_EQ(r.error().text(), "讀 xl/worksheets/sheet1.xml 失敗：解壓後的大小超過上限（1 MiB）");
  EXPECT_TRUE(r.error().is(ErrorKind::TooLarge));
}

}  // namespace
}  // namespace dovrel::collector
