/*
 * Builds small Office documents and a PDF in memory for tests, and writes one of each supported
 * kind into a folder. The three Office builders put each caller string, escaped, into the XML part
 * that holds that format's text and pack the parts with ZipBuilder. The PDF goes through
 * PdfWriter. WriteDocumentSet passes one tag into every file's name and content, so files from
 * different sets in the same folder never collide and can be told apart.
 */
#include "support/documents.h"

#include "support/pdf_writer.h"
#include "support/support.h"
#include "support/zip_builder.h"

namespace dovrel::testing {

namespace {
// Only '<' and '&' are replaced, which is enough for text placed between tags; none of the callers
// put this output in an attribute. For example, "a<b&c" becomes "a&lt;b&amp;c".
std::string Escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '<') {
      out += "&lt;";
    } else if (c == '&') {
      out += "&amp;";
    } else {
      out += c;
    }
  }
  return out;
}
}  // namespace

std::string MinimalDocx(const std::vector<std::string>& paragraphs) {
  std::string body;
  // Each paragraph becomes one w:p holding a single run. An empty list gives an empty body.
  for (const auto& p : paragraphs) body += "<w:p><w:r><w:t>" + Escape(p) + "</w:t></w:r></w:p>";
  return ZipBuilder()
      .Add("[Content_Types].xml", "<Types/>")
      .Add("word/document.xml",
           "<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:document "
           "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>" +
               body + "</w:body></w:document>")
      .Build();
}

std::string MinimalPptx(const std::vector<std::string>& slides) {
  ZipBuilder z;
  z.Add("[Content_Types].xml", "<Types/>");
  // Slide parts are numbered from 1, so slides[0] goes to slide1.xml and slides[2] goes to
  // slide3.xml.
  for (size_t i = 0; i < slides.size(); ++i) {
    z.Add("ppt/slides/slide" + std::to_string(i + 1) + ".xml",
          "<p:sld xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\" "
          "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\"><p:cSld><p:spTree><p:sp><p:txBody>"
          "<a:p><a:r><a:t>" +
              Escape(slides[i]) + "</a:t></a:r></a:p></p:txBody></p:sp></p:spTree></p:cSld></p:sld>");
  }
  return z.Build();
}

std::string MinimalXlsx(const std::vector<std::vector<std::string>>& rows) {
  std::string data;
  for (const auto& row : rows) {
    data += "<row>";
    // Inline-string cells carry their text inside the cell, so the package needs no shared-strings
    // part.
    for (const auto& c : row) data += "<c t=\"inlineStr\"><is><t>" + Escape(c) + "</t></is></c>";
    data += "</row>";
  }
  const std::string ns = "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
                         "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"";
  return ZipBuilder()
      .Add("[Content_Types].xml", "<Types/>")
      .Add("xl/workbook.xml", "<workbook " + ns + "><sheets><sheet name=\"表一\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>")
      .Add("xl/_rels/workbook.xml.rels",
           "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
           "<Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/></Relationships>")
      .Add("xl/worksheets/sheet1.xml", "<worksheet " + ns + "><sheetData>" + data + "</sheetData></worksheet>")
      .Build();
}

std::string MinimalPdf(const std::vector<std::string>& lines) { return PdfWriter().AddTextPage(lines).Build(); }

std::vector<std::string> WriteDocumentSet(const std::string& folder, const std::string& tag) {
  const std::string t = tag;
  WriteFile(folder + "/筆記-" + t + ".md", "# 筆記 " + t + "\n\n團隊每週檢討交付流程，記錄改進事項。\n編號 " + t + "。\n");
  WriteFile(folder + "/說明-" + t + ".txt", "說明文件 " + t + "：新進同事先讀完這份。\n");
  WriteFile(folder + "/報告-" + t + ".docx", MinimalDocx({"季度報告 " + t, "營收成長，成本下降。"}));
  WriteFile(folder + "/簡報-" + t + ".pptx", MinimalPptx({"簡報第一頁 " + t, "結論與下一步"}));
  WriteFile(folder + "/預算-" + t + ".xlsx", MinimalXlsx({{"項目", "金額"}, {"人事 " + t, "100"}}));
  WriteFile(folder + "/清單-" + t + ".csv", "名稱,數量\n蘋果 " + t + ",3\n");
  WriteFile(folder + "/manual-" + t + ".pdf", MinimalPdf({"Manual " + t, "Step one: read the guide."}));
  // These are bare names relative to folder. They are listed in a fixed order that differs from
  // the order the files were written in.
  return {"manual-" + t + ".pdf", "清單-" + t + ".csv", "筆記-" + t + ".md", "簡報-" + t + ".pptx",
          "報告-" + t + ".docx",  "說明-" + t + ".txt", "預算-" + t + ".xlsx"};
}

}  // namespace dovrel::testing
