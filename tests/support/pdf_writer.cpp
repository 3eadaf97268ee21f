/*
 * Builds a PDF file in memory from pages recorded by the Add calls. Build numbers the objects,
 * writes them in order, and ends with a cross-reference table of byte offsets and a trailer. The
 * four shared objects (catalog, page tree, font, image) take numbers 1 to 4, and each page appends
 * its own objects after them. Compressed sets one flag that Build applies to every page's content
 * stream.
 */
#include "pdf_writer.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace dovrel::testing {

namespace {

// Puts a backslash before the three characters that would end or alter a PDF literal string, so
// a(b) becomes a\(b\).
std::string Escape(const std::string& s) {
  std::string out;
  for (const char c : s) {
    if (c == '(' || c == ')' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// zlib's format, which /FlateDecode names.
std::string Deflate(const std::string& data) {
  // compressBound gives worst-case room, and compress2 then sets size to the bytes written. Any
  // failure aborts the process.
  uLongf size = compressBound(data.size());
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                data.size(), Z_BEST_COMPRESSION) != Z_OK) {
    std::abort();
  }
  out.resize(size);
  return out;
}

std::string Num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

}  // namespace

PdfWriter& PdfWriter::AddPage(std::vector<Text> texts) {
  pages_.push_back({Kind::Text, std::move(texts)});
  return *this;
}

PdfWriter& PdfWriter::AddTextPage(const std::vector<std::string>& lines) {
  std::vector<Text> texts;
  // Lines start at x 72, with the first at y 740 and each next one 16 points lower: three lines
  // land at 740, 724 and 708.
  double y = 740;
  for (const std::string& line : lines) {
    texts.push_back({72, y, line});
    y -= 16;
  }
  return AddPage(std::move(texts));
}

PdfWriter& PdfWriter::AddImagePage() {
  pages_.push_back({Kind::Image, {}});
  return *this;
}

PdfWriter& PdfWriter::AddBrokenPage() {
  pages_.push_back({Kind::Broken, {}});
  return *this;
}

PdfWriter& PdfWriter::AddNestedFormPage(int fan, int depth) {
  pages_.push_back({Kind::Forms, {}, fan, depth});
  return *this;
}

PdfWriter& PdfWriter::Compressed() {
  compressed_ = true;
  return *this;
}

std::string PdfWriter::Build() const {
  // Objects: 1 catalog, 2 page tree, 3 font, 4 image, then per page its page object and its
  // content stream; a broken page's entry points at an object that does not exist.
  std::vector<std::string> objects(4);
  std::string kids;
  for (const Page& page : pages_) {
    if (page.kind == Kind::Broken) {
      // Object 999 is never written, so this reference resolves to nothing, and no objects are
      // added for such a page.
      kids += "999 0 R ";
      continue;
    }
    std::string content;
    std::string forms;  // the page's own form resource, when it draws one
    if (page.kind == Kind::Forms) {
      // Forms are built from the innermost outward. Level 0 draws the text, and each later level
      // draws the previous form fan times, shifted i units right. inner is the number of the form
      // just pushed, which is objects.size() because numbering starts at 1. With fan 10 and depth
      // 3, the page draws level 2 once, which gives 10 level-1 draws and 100 text draws.
      size_t inner = 0;
      for (int level = 0; level < page.depth; ++level) {
        std::string body, res;
        if (level == 0) {
          body = "BT /F1 1 Tf 0 0 Td (hostile words here) Tj ET";
          res = "/Font << /F1 3 0 R >>";
        } else {
          for (int i = 0; i < page.fan; ++i) body += "q 1 0 0 1 " + std::to_string(i) + " 0 cm /X Do Q ";
          res = "/XObject << /X " + std::to_string(inner) + " 0 R >>";
        }
        objects.push_back("<< /Type /XObject /Subtype /Form /BBox [0 0 612 792] /Resources << " +
                          res + " >> /Length " + std::to_string(body.size()) + " >>\nstream\n" +
                          body + "\nendstream");
        inner = objects.size();
      }
      forms = " /Fm " + std::to_string(inner) + " 0 R";
      content = "/Fm Do\n";
    } else if (page.kind == Kind::Image) {
      content = "q 200 0 0 200 100 400 cm /Im1 Do Q\n";
    } else {
      for (const Text& t : page.texts) {
        content += "BT /F1 12 Tf " + Num(t.x) + " " + Num(t.y) + " Td (" + Escape(t.text) +
                   ") Tj ET\n";
      }
    }
    // The page object and its content stream take the next two numbers, so the page can name its
    // stream before the stream is pushed.
    const size_t page_num = objects.size() + 1;
    const size_t content_num = page_num + 1;
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font "
                      "<< /F1 3 0 R >> /XObject << /Im1 4 0 R" + forms + " >> >> /Contents " +
                      std::to_string(content_num) + " 0 R >>");
    std::string filter;
    if (compressed_) {
      content = Deflate(content);
      filter = " /Filter /FlateDecode";
    }
    objects.push_back("<< /Length " + std::to_string(content.size()) + filter + " >>\nstream\n" + content +
                      "endstream");
    kids += std::to_string(page_num) + " 0 R ";
  }
  objects[0] = "<< /Type /Catalog /Pages 2 0 R >>";
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages_.size()) +
               " >>";
  objects[2] = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>";
  objects[3] =
      "<< /Type /XObject /Subtype /Image /Width 2 /Height 2 /ColorSpace /DeviceGray "
      "/BitsPerComponent 8 /Length 4 >>\nstream\n\x10\x80\xC0\xF0\nendstream";

  std::string out = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = out.size();
  // The table starts with object 0, the free-list head, so it has one entry more than there are
  // objects. Offsets are written as ten digits, which fills the fixed 20-byte lines the table
  // format requires.
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (const size_t off : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

}  // namespace dovrel::testing
