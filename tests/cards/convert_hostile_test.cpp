// Small documents that expand into huge work. Each must fail alone, or keep what the rules
// keep, within bounded memory and time; the pieces that would take gigabytes without the
// bounds run in a child process with a memory limit of their own, so a fault ends that piece
// and never the test binary.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "base/fs.h"
#include "collector/cards/convert.h"
#include "collector/cards/convert_parts.h"
#include "collector/cards/convert_pdf.h"
#include "collector/cards/extract.h"
#include "support/hostile.h"
#include "support/pdf_writer.h"
#include "support/support.h"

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
  EXPECT_EQ(ConvertReadLimit("x/notes.MD"), (64u << 20) + 1);
  EXPECT_EQ(ConvertReadLimit("x/book.xlsx"), SIZE_MAX);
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
