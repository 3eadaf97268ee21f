// Small documents that expand into huge work. Each must fail alone, or keep what the rules
// keep, within bounded memory and time; the pieces that would take gigabytes without the
// bounds run in a child process with a memory limit of their own, so a fault ends that piece
// and never the test binary.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/fs.h"
#include "collector/cards/convert.h"
#include "collector/cards/convert_parts.h"
#include "collector/cards/convert_pdf.h"
#include "collector/cards/extract.h"
#include "support/documents.h"
#include "support/hostile.h"
#include "support/pdf_writer.h"
#include "support/support.h"
#include "support/zip_builder.h"

namespace dovrel::collector {
namespace {

using testing::RunBounded;

constexpr uint64_t kMiB = 1u << 20;

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(HostileDocuments, OneHugeSharedStringIsCutOncePerCell) {
  // 60 cells showing one 16 MiB string: copied per cell that is a gigabyte.
  const std::string book = testing::SharedStringWorkbook(16 * kMiB, 60);
  auto run = RunBounded(384 * kMiB, 60, [&] {
    auto text = ConvertToText("book.xlsx", book);
    if (!text) return false;
    const std::string cell = "| " + std::string(500, 'x') + "...(截斷) |";
    return Occurrences(*text, cell) == 60 && text->size() < 60 * 600;
  });
  EXPECT_TRUE(run.passed) << run.how;
}

TEST(HostileDocuments, TablesPastTheTextCapFailWhileTheyGrow) {
  // One row of 150,000 references to a 500-letter string renders to 75 MB; a CSV of 500 rows
  // of 300 long fields to 75 MB too. Both fail at the cap (4 MiB here) without holding the
  // rest.
  ConvertLimits limits;
  limits.max_text_bytes = 4 * kMiB;
  const std::string wide = testing::WideRowWorkbook(150'000);
  std::string line;
  for (int i = 0; i < 300; ++i) line += std::string(600, 'c') + ",";
  std::string csv;
  for (int i = 0; i < 500; ++i) csv += line + "\n";
  const std::pair<std::string, const std::string*> cases[] = {{"wide.xlsx", &wide},
                                                               {"long.csv", &csv}};
  for (const auto& c : cases) {
    const std::string& path = c.first;
    const std::string& bytes = *c.second;
    auto run = RunBounded(64 * kMiB, 60, [&] {
      auto r = convertWithLimits(path, bytes, limits);
      return !r && r.error().is(ErrorKind::TooLarge);
    });
    EXPECT_TRUE(run.passed) << path << ": " << run.how;
  }
}

TEST(HostileDocuments, TextThatGrowsUnderFoldingFailsAtTheCap) {
  // U+FDFA folds into eighteen characters: 15 MB of slide text becomes 165 MB.
  ConvertLimits limits;
  limits.max_text_bytes = 4 * kMiB;
  const std::string deck = testing::FoldingPresentation(100'000, 50);
  std::string plain;
  for (int i = 0; i < 1'000'000; ++i) plain += "\xEF\xB7\xBA";
  const std::pair<std::string, const std::string*> cases[] = {{"deck.pptx", &deck},
                                                               {"notes.txt", &plain}};
  for (const auto& c : cases) {
    const std::string& path = c.first;
    const std::string& bytes = *c.second;
    auto run = RunBounded(128 * kMiB, 60, [&] {
      auto r = convertWithLimits(path, bytes, limits);
      return !r && r.error().is(ErrorKind::TooLarge) &&
             r.error().text() == "轉出的文字超過上限（4 MiB），這份檔案不轉換";
    });
    EXPECT_TRUE(run.passed) << path << ": " << run.how;
  }
}

TEST(HostileDocuments, NestingPastTheBoundIsAParseError) {
  // Word fails as for broken XML; a slide keeps the text read before the fault.
  auto doc = ConvertToText("deep.docx", testing::DeepDocx(20'000));
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error().text(), "解析 document.xml 失敗：XML 巢狀超過 10000 層");
  auto deck = ConvertToText("deep.pptx", testing::DeepPresentation(20'000));
  ASSERT_TRUE(deck.has_value()) << deck.error().text();
  EXPECT_EQ(*deck, "## 投影片 1\n\nbefore");
  // Real depths read as before.
  auto fine = ConvertToText("fine.docx", testing::DeepDocx(200));
  ASSERT_TRUE(fine.has_value());
  EXPECT_EQ(*fine, "before\n\nafter");
}

TEST(HostileDocuments, PlainTextHasTheTextCap) {
  ConvertLimits limits;
  limits.max_text_bytes = 1 * kMiB;
  const std::string at_cap(kMiB, 'a');
  auto fits = convertWithLimits("a.md", at_cap, limits);
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(fits->size(), kMiB);
  auto over = convertWithLimits("a.md", at_cap + "a", limits);
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(over.error().is(ErrorKind::TooLarge));
  // Nothing beside the conversion ever holds more of a file than that, whatever its format.
  EXPECT_EQ(ConvertReadLimit("x/notes.MD"), (64u << 20) + 1);
  EXPECT_EQ(ConvertReadLimit("x/book.xlsx"), (64u << 20) + 1);
}

TEST(HostileDocuments, AHugePlainFileIsReadNoFurtherThanTheCap) {
  // 1 GiB of NUL bytes (sparse, so it costs no disk): reading it whole, or even three copies
  // of the cap, does not fit the limit.
  testing::TempDir dir;
  const std::string path = dir / "huge.md";
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 1ll << 30), 0);
    ::close(fd);
  }
  auto run = RunBounded(160 * kMiB, 60, [&] {
    auto r = prepareExtraction(dir.path(), "huge.md");
    return !r && r.error().text() ==
                     "轉檔失敗（huge.md）：轉出的文字超過上限（64 MiB），這份檔案不轉換";
  });
  EXPECT_TRUE(run.passed) << run.how;
  auto head = fs::ReadFileNoFollow(path, 10);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(*head, std::string(10, '\0'));
}

// A file of size bytes holding only a hole (sparse: it costs no disk).
void WriteHole(const std::string& path, off_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

TEST(HostileDocuments, AHugeFileIsReadOnlyAsFarAsItsFormatNeeds) {
  // Each file is a GiB or more, far past the memory its conversion may take here: an archive
  // is read through its directory and the parts that hold text (its media part never), a CSV
  // no further than the text cap.
  testing::TempDir dir;
  const std::string deck = testing::ZipBuilder()
                               .Add("ppt/slides/slide1.xml",
                                    "<p:sld xmlns:p=\"urn:p\" xmlns:a=\"urn:a\"><a:p><a:t>big deck"
                                    "</a:t></a:p></p:sld>")
                               .Add("ppt/media/video.mp4", "v", testing::ZipBuilder::Method::Store)
                               .Build();
  testing::WriteSparseArchive(dir / "deck.pptx", deck, "ppt/media/video.mp4", 2000ull << 20);
  WriteHole(dir / "export.csv", 1ll << 30);
  auto run = RunBounded(256 * kMiB, 60, [&] {
    auto pptx = prepareExtraction(dir.path(), "deck.pptx");
    auto csv = prepareExtraction(dir.path(), "export.csv");
    return pptx && pptx->text == "## 投影片 1\n\nbig deck" && !csv &&
           csv.error().text() ==
               "轉檔失敗（export.csv）：CSV 的前 500 列超過 64 MiB，這份檔案不轉換";
  });
  EXPECT_TRUE(run.passed) << run.how;
}

TEST(HostileDocuments, ACsvShowsItsFirstRowsWhateverFollowsThem) {
  // 501 rows, then more than the text cap of anything: only the head is read.
  ConvertLimits limits;
  limits.max_text_bytes = 1 * kMiB;
  std::string csv;
  for (int i = 0; i < 501; ++i) csv += "a,b\n";
  csv += std::string(2 * kMiB, 'z');
  auto text = convertWithLimits("t.csv", csv, limits);
  ASSERT_TRUE(text.has_value()) << text.error().text();
  EXPECT_TRUE(text->ends_with("| a | b |\n\n(表格過大,只取前 500 列)")) << text->substr(text->size() - 80);
  // Rows that do not end within the cap fail instead of being read on.
  auto cut = convertWithLimits("t.csv", "a,b\n" + std::string(2 * kMiB, 'z'), limits);
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(cut.error().is(ErrorKind::TooLarge));
  EXPECT_EQ(cut.error().text(), "CSV 的前 500 列超過 1 MiB，這份檔案不轉換");
}

TEST(HostileDocuments, ArchivesWithOverlappingEntriesAreRefused) {
  // 40 notes parts or sheets all unpacking one stored blob: the directory gives it away
  // before anything is unpacked, read from bytes or from the file.
  const std::string deck = testing::SharedBlobPresentation(40, 1 * kMiB);
  const std::string book = testing::SharedBlobWorkbook(40, 1 * kMiB);
  testing::TempDir dir;
  testing::WriteFile(dir / "deck.pptx", deck);
  testing::WriteFile(dir / "book.xlsx", book);
  const std::string overlap = "壓縮檔的項目互相重疊（不是正常的檔案）";
  const struct {
    std::string path, bytes, error;
  } cases[] = {
      {"deck.pptx", deck, "pptx 解壓失敗（可能是檔案損壞）：" + overlap},
      {"book.xlsx", book, "xlsx 解壓失敗（可能是舊版 .xls 或檔案損壞）：" + overlap},
  };
  for (const auto& c : cases) {
    auto held = ConvertToText(c.path, c.bytes);
    ASSERT_FALSE(held.has_value()) << c.path;
    EXPECT_EQ(held.error().text(), c.error);
    auto read = prepareExtraction(dir.path(), c.path);
    ASSERT_FALSE(read.has_value()) << c.path;
    EXPECT_EQ(read.error().text(), "轉檔失敗（" + c.path + "）：" + c.error);
  }
  // The same parts, each with data of its own, convert.
  auto fine = ConvertToText("fine.pptx", testing::MinimalPptx({"one", "two"}));
  ASSERT_TRUE(fine.has_value()) << fine.error().text();
  EXPECT_EQ(*fine, "## 投影片 1\n\none\n\n## 投影片 2\n\ntwo");
}

TEST(HostileDocuments, APartThatCannotBeHeldStopsUnpackingAtOnce) {
  // Two 60 MiB notes parts beside a 64 MiB budget: the second one may only take what is left,
  // and must not be unpacked whole before it is dropped.
  ConvertLimits limits;
  limits.max_held_bytes = 64 * kMiB;
  const std::string notes = testing::EmptyElements(
      "<p:notes xmlns:p=\"urn:p\" xmlns:a=\"urn:a\">", 60 * kMiB, "</p:notes>");
  const std::string deck =
      testing::ZipBuilder()
          .Add("ppt/slides/slide1.xml",
               "<p:sld xmlns:p=\"urn:p\" xmlns:a=\"urn:a\"><a:p><a:t>kept</a:t></a:p></p:sld>")
          .Add("ppt/notesSlides/notesSlide1.xml", notes)
          .Add("ppt/notesSlides/notesSlide2.xml", notes)
          .Build();
  auto run = RunBounded(100 * kMiB, 60, [&] {
    auto text = convertWithLimits("deck.pptx", deck, limits);
    return text && *text == "## 投影片 1\n\nkept";
  });
  EXPECT_TRUE(run.passed) << run.how;
}

TEST(HostileDocuments, ASheetIsReadNoFurtherThanTheRowsItShows) {
  // What follows the 501st row (here broken XML) is never read.
  std::string rows;
  for (int i = 0; i < 501; ++i) rows += "<row><c><v>" + std::to_string(i) + "</v></c></row>";
  const std::string book =
      testing::ZipBuilder()
          .Add("xl/worksheets/sheet1.xml",
               "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
               "<sheetData>" + rows + "<row><<<")
          .Build();
  auto text = ConvertToText("book.xlsx", book);
  ASSERT_TRUE(text.has_value()) << text.error().text();
  EXPECT_TRUE(text->starts_with("## sheet1\n\n| 0 |\n| --- |\n| 1 |")) << text->substr(0, 80);
  EXPECT_TRUE(text->ends_with("| 499 |\n\n(表格過大,只取前 500 列)")) << text->substr(text->size() - 80);
}

// A clock that moves on by step at every reading.
std::function<std::chrono::steady_clock::time_point()> SteppingClock(std::chrono::seconds step) {
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  return [now, step] { return *now += step; };
}

TEST(HostileDocuments, EveryFormatHasATimeBound) {
  // Long reads are checked as they go: a clock that moves a second at each look passes the
  // 30-second bound long before these documents are read through.
  const std::string body = testing::EmptyElements("", 8 * kMiB, "");
  std::string csv;
  for (int i = 0; i < 400; ++i) csv += "a,b\n";
  const std::pair<std::string, std::string> slow[] = {
      {"a.docx", testing::ZipBuilder()
                     .Add("word/document.xml", "<w:document xmlns:w=\"urn:w\" xmlns:a=\"urn:a\">" +
                                                   body + "<w:p><w:t>x</w:t></w:p></w:document>")
                     .Build()},
      {"a.pptx", testing::ZipBuilder()
                     .Add("ppt/slides/slide1.xml", "<p:sld xmlns:p=\"urn:p\" xmlns:a=\"urn:a\">" +
                                                       body + "<a:t>x</a:t></p:sld>")
                     .Build()},
      {"a.xlsx", testing::ZipBuilder()
                     .Add("xl/worksheets/sheet1.xml",
                          "<worksheet xmlns:a=\"urn:a\"><sheetPr>" + body +
                              "</sheetPr><sheetData><row><c><v>1</v></c></row></sheetData></worksheet>")
                     .Build()},
      {"a.csv", csv},
  };
  for (const auto& [path, bytes] : slow) {
    ConvertLimits limits;
    limits.max_time = std::chrono::seconds(30);
    limits.now = SteppingClock(std::chrono::seconds(1));
    auto r = convertWithLimits(path, bytes, limits);
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_TRUE(r.error().is(ErrorKind::Timeout)) << path << ": " << r.error().text();
    EXPECT_TRUE(r.error().text().ends_with("轉檔超過 30 秒仍未完成，這份檔案不轉換"))
        << path << ": " << r.error().text();
    // Within the bound they convert.
    limits.now = [] { return std::chrono::steady_clock::time_point(); };
    EXPECT_TRUE(convertWithLimits(path, bytes, limits).has_value()) << path;
  }
  // A plain text or a PDF that took longer than the bound fails too.
  const std::string pdf = testing::PdfWriter().AddTextPage({"a page"}).Build();
  for (const auto& [path, bytes] : {std::pair<std::string, std::string>{"a.md", "text"},
                                    std::pair<std::string, std::string>{"a.pdf", pdf}}) {
    ConvertLimits limits;
    limits.now = SteppingClock(std::chrono::seconds(200));
    auto r = convertWithLimits(path, bytes, limits);
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_EQ(r.error().text(), "轉檔超過 120 秒仍未完成，這份檔案不轉換") << path;
  }
}

TEST(HostileDocuments, RunningOutOfMemoryFailsTheDocumentAlone) {
  // A cap far above what the memory left allows: the allocation that fails ends this
  // document's conversion with an error, not the process.
  ConvertLimits limits;
  limits.max_text_bytes = 1ull << 30;
  const std::string text(96 * kMiB, 'a');
  auto run = RunBounded(32 * kMiB, 60, [&] {
    auto r = convertWithLimits("big.txt", text, limits);
    return !r && r.error().text() == "轉檔時記憶體不足，這份檔案不轉換";
  });
  EXPECT_TRUE(run.passed) << run.how;
}

TEST(HostilePdf, APdfIsReadFromItsFile) {
  testing::TempDir dir;
  testing::WriteFile(dir / "doc.pdf", testing::PdfWriter().AddTextPage({"from the file"}).Build());
  auto r = prepareExtraction(dir.path(), "doc.pdf");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->text, "from the file");
}

// ---- PDF pages past their bounds ----

PdfPool BoundedPool(PdfPageBounds bounds, std::chrono::milliseconds document_time) {
  return PdfPool([bounds] { return StartPopplerEngine(bounds); }, std::chrono::seconds(30),
                 document_time);
}

TEST(HostilePdf, APagePastItsTimeOrMemoryGetsItsNoteAndTheRestGoOn) {
  // 100,000 text draws from a few hundred bytes: minutes of work and a growing heap.
  const std::string pdf = testing::PdfWriter()
                              .AddTextPage({"first page"})
                              .AddNestedFormPage(10, 6)
                              .AddTextPage({"third page"})
                              .Build();
  // Bounds far above what an ordinary page takes, even on a busy machine, and far below what
  // the hostile page would.
  PdfPageBounds by_time;
  by_time.time = std::chrono::seconds(2);
  PdfPageBounds by_memory;
  by_memory.memory = 48 * kMiB;
  for (const PdfPageBounds& bounds : {by_time, by_memory}) {
    PdfPool pool = BoundedPool(bounds, std::chrono::seconds(60));
    const auto began = std::chrono::steady_clock::now();
    auto text = pool.Extract(pdf);
    ASSERT_TRUE(text.has_value()) << text.error().text();
    EXPECT_EQ(*text, "first page\n\n（第 2 頁讀取失敗）\nthird page\n");
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
  }
}

TEST(HostilePdf, ADocumentPastItsTimeFails) {
  const std::string pdf = testing::PdfWriter()
                              .AddTextPage({"first page"})
                              .AddNestedFormPage(10, 6)
                              .AddNestedFormPage(10, 6)
                              .AddNestedFormPage(10, 6)
                              .Build();
  PdfPageBounds bounds;
  bounds.time = std::chrono::seconds(1);
  PdfPool pool = BoundedPool(bounds, std::chrono::milliseconds(1500));
  auto text = pool.Extract(pdf);
  ASSERT_FALSE(text.has_value());
  EXPECT_TRUE(text.error().is(ErrorKind::Timeout));
  EXPECT_TRUE(text.error().text().starts_with("讀 PDF 超過 1.5 秒仍未讀完（停在第 "))
      << text.error().text();
  EXPECT_TRUE(text.error().text().ends_with(" 頁），這份檔案不轉換")) << text.error().text();
}

}  // namespace
}  // namespace dovrel::collector
