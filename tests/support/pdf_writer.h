// Writes small, valid PDF files for tests: pages of text in a standard font, pages holding only
// an image (a scan without a text layer), and page-tree entries that lead nowhere.
#pragma once

#include <string>
#include <vector>

namespace dovrel::testing {

class PdfWriter {
 public:
  // Text placed at (x, y) points from the bottom-left corner of a US Letter page.
  struct Text {
    double x, y;
    std::string text;  // Latin-1 range only (the standard font's encoding)
  };

  PdfWriter& AddPage(std::vector<Text> texts);
  // One line per entry, from the top of the page down.
  PdfWriter& AddTextPage(const std::vector<std::string>& lines);
  // A page whose only content is a small image.
  PdfWriter& AddImagePage();
  // A page-tree entry that points at an object which is not a page.
  PdfWriter& AddBrokenPage();
  // A page that draws a form, which draws the next form fan times, depth levels down, the
  // last drawing a line of text: a few hundred bytes that cost fan^depth text draws.
  PdfWriter& AddNestedFormPage(int fan, int depth);

  // Page content streams deflated (/FlateDecode), as most real PDF files hold them: their
  // text then never stands in the file's bytes as written.
  PdfWriter& Compressed();

  std::string Build() const;

 private:
  bool compressed_ = false;
  enum class Kind { Text, Image, Broken, Forms };
  struct Page {
    Kind kind;
    std::vector<Text> texts;
    int fan = 0, depth = 0;
  };
  std::vector<Page> pages_;
};

}  // namespace dovrel::testing
