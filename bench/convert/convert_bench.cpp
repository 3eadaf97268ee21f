// dovrel_convert_bench convert FILE...   converts each file and prints its text to stdout
// dovrel_convert_bench gen DIR            writes book.xlsx and book.pdf into DIR
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "collector/cards/convert.h"
#include "support/pdf_writer.h"
#include "support/zip_builder.h"

namespace {

// Reads the whole file in binary mode, so the converter sees the exact bytes on disk. It returns
// false only when the file cannot be opened.
bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return true;
}

// Truncates any existing file and writes the bytes unchanged, so a second gen into the same
// directory replaces the earlier output.
void Write(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

// Twelve words, two of them multibyte UTF-8, so the workbook's text exercises non-ASCII decoding.
// Pdf takes indices modulo 6, so it uses only the first six, all ASCII.
const char* const kWords[] = {"alpha", "budget", "region", "north", "quarter", "revenue",
                              "清單", "顧客", "order", "shipment", "pending", "closed"};

std::string Workbook(int rows) {
  // Shared strings for the text columns, numbers inline: the shape of an exported ledger.
  std::string sst = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
                    "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">";
  // Data rows reference shared strings by index modulo kStrings, which keeps every index inside
  // the 0..4999 range of entries written below.
  const int kStrings = 5000;
  for (int i = 0; i < kStrings; ++i) {
    // Each entry pairs two words and ends in its own number, so all entries differ. For example, i
    // = 13 gives kWords[1], kWords[1] and 13, which is "budget budget 13".
    sst += "<si><t>" + std::string(kWords[i % 12]) + " " + kWords[(i / 12) % 12] + " " +
           std::to_string(i) + "</t></si>";
  }
  sst += "</sst>";
  std::string sheet =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
      "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheetData>";
  // The header cells are inline strings, so they need no entries in the shared string table.
  sheet += "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>id</t></is></c><c r=\"B1\" "
           "t=\"inlineStr\"><is><t>name</t></is></c><c r=\"C1\" t=\"inlineStr\"><is><t>amount</t>"
           "</is></c><c r=\"D1\" t=\"inlineStr\"><is><t>status</t></is></c><c r=\"E1\" "
           "t=\"inlineStr\"><is><t>date</t></is></c></row>";
  // Row 1 is the header, so data rows run from 2 to rows+1 and column A holds r-1, giving ids
  // 1..rows. B and D are shared-string indices and C is a decimal built from two parts. For r = 2
  // this gives A=1, B=14, C="74.2", D=26 and E=44002.
  for (int r = 2; r <= rows + 1; ++r) {
    const std::string n = std::to_string(r);
    sheet += "<row r=\"" + n + "\"><c r=\"A" + n + "\"><v>" + std::to_string(r - 1) +
             "</v></c><c r=\"B" + n + "\" t=\"s\"><v>" + std::to_string((r * 7) % kStrings) +
             "</v></c><c r=\"C" + n + "\"><v>" + std::to_string((r * 37) % 100000) + "." +
             std::to_string(r % 100) + "</v></c><c r=\"D" + n + "\" t=\"s\"><v>" +
             std::to_string((r * 13) % kStrings) + "</v></c><c r=\"E" + n + "\"><v>" +
             std::to_string(44000 + r % 1000) + "</v></c></row>";
  }
  sheet += "</sheetData></worksheet>";
  // The parts must agree: the workbook's r:id "rId1" has to match the Id that
  // xl/_rels/workbook.xml.rels maps to sheet1.xml, and rId2 there points at the shared strings.
  // The root .rels points the package at xl/workbook.xml.
  return dovrel::testing::ZipBuilder()
      .Add("[Content_Types].xml",
           "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<Types "
           "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Default "
           "Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
           "<Default Extension=\"xml\" ContentType=\"application/xml\"/><Override PartName=\"/xl/workbook.xml\" "
           "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
           "<Override PartName=\"/xl/worksheets/sheet1.xml\" "
           "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>"
           "<Override PartName=\"/xl/sharedStrings.xml\" "
           "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml\"/>"
           "</Types>")
      .Add("_rels/.rels",
           "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<Relationships "
           "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship "
           "Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
           "Target=\"xl/workbook.xml\"/></Relationships>")
      .Add("xl/workbook.xml",
           "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<workbook "
           "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
           "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheets>"
           "<sheet name=\"Ledger\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>")
      .Add("xl/_rels/workbook.xml.rels",
           "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<Relationships "
           "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship "
           "Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" "
           "Target=\"worksheets/sheet1.xml\"/><Relationship Id=\"rId2\" "
           "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings\" "
           "Target=\"sharedStrings.xml\"/></Relationships>")
      .Add("xl/sharedStrings.xml", sst)
      .Add("xl/worksheets/sheet1.xml", sheet)
      .Build();
}

// Each page holds 44 lines at x = 56, stepping down 16 units from y = 750 to 62 on the last line.
// Each line is a "Page p line n:" label followed by nine words.
std::string Pdf(int pages) {
  dovrel::testing::PdfWriter w;
  for (int p = 1; p <= pages; ++p) {
    std::vector<dovrel::testing::PdfWriter::Text> texts;
    for (int line = 0; line < 44; ++line) {
      std::string s = "Page " + std::to_string(p) + " line " + std::to_string(line + 1) + ":";
      for (int k = 0; k < 9; ++k) s += std::string(" ") + kWords[(p + line + k) % 6];
      texts.push_back({56, 750.0 - line * 16, s});
    }
    w.AddPage(std::move(texts));
  }
  return w.Build();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "gen" && argc == 3) {
    const std::string dir = argv[2];
    // These fixed sizes are the inputs the convert mode is timed on: 100000 ledger rows and 400
    // PDF pages.
    Write(dir + "/book.xlsx", Workbook(100000));
    Write(dir + "/book.pdf", Pdf(400));
    return 0;
  }
  // Files are handled one at a time. A file that cannot be read or converted is reported on stderr
  // and skipped, and the exit status becomes 1, but the remaining files are still converted.
  if (mode == "convert" && argc >= 3) {
    int status = 0;
    for (int i = 2; i < argc; ++i) {
      std::string bytes;
      if (!ReadFile(argv[i], bytes)) {
        std::cerr << argv[i] << ": cannot read\n";
        status = 1;
        continue;
      }
      auto text = dovrel::collector::ConvertToText(argv[i], bytes);
      if (!text) {
        std::cerr << argv[i] << ": " << text.error().text() << "\n";
        status = 1;
        continue;
      }
      // fwrite copies size() bytes, so converted text containing NUL bytes reaches stdout whole.
      // The newline separates one file's text from the next.
      std::fwrite(text->data(), 1, text->size(), stdout);
      std::fputc('\n', stdout);
    }
    return status;
  }
  std::cerr << "usage: dovrel_convert_bench convert FILE... | gen DIR\n";
  return 2;
}
