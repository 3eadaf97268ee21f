/*
 * Checks PDF text extraction with a real engine on documents built by PdfWriter, and an encrypted
 * copy made with the qpdf tool. It then shows PdfPool's rules with a scripted engine. Script holds
 * state shared by a FakeEngine and each FakeDoc it opens: Open counts opens and can stall the
 * first one, and Close counts closes. PdfPool creates its engine once through the factory it is
 * given and keeps a failed start. It lends the single engine to one extraction at a time, closes
 * each document, and gives up after a configurable wait when the engine is busy.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "collector/cards/convert.h"
#include "collector/cards/convert_pdf.h"
#include "support/pdf_writer.h"
#include "support/support.h"

namespace dovrel::collector {
namespace {

using testing::PdfWriter;

TEST(PdfConversion, PagesInOrderEachEndedByALineBreak) {
  const std::string pdf = PdfWriter()
                              .AddTextPage({"First page line"})
                              .AddTextPage({"Second page line", "and its second line"})
                              .AddTextPage({"Third page"})
                              .Build();
  // Every page's text ends with a newline, including the last one.
  auto raw = extractPDF(pdf);
  ASSERT_TRUE(raw.has_value()) << raw.error().text();
  EXPECT_EQ(*raw, "First page line\nSecond page line\nand its second line\nThird page\n");
  // The extension matches without regard to case, and conversion drops the final newline.
  auto text = ConvertToText("docs/Report.PDF", pdf);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "First page line\nSecond page line\nand its second line\nThird page");
}

TEST(PdfConversion, ColumnsComeInReadingOrderWithoutPadding) {
  const std::string pdf = PdfWriter()
                              .AddPage({{72, 700, "Left one"},
                                        {72, 684, "Left two"},
                                        {320, 700, "Right one"},
                                        {320, 684, "Right two"}})
                              .Build();
  auto text = ConvertToText("cols.pdf", pdf);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "Left one\nLeft two\n\nRight one\nRight two");
}

TEST(PdfConversion, UnopenableDocumentsName) {
  testing::TempDir dir;
  const std::string plain = PdfWriter().AddTextPage({"secret words"}).Build();
  testing::WriteFile(dir / "plain.pdf", plain);
  // qpdf writes a copy encrypted with a 256-bit key and a user password, so the engine cannot open
  // it without the password.
  const std::string cmd = "qpdf --encrypt user owner 256 -- '" + (dir / "plain.pdf") + "' '" +
                          (dir / "locked.pdf") + "' 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "qpdf is needed (scripts/setup installs it)";
  const std::string locked = testing::ReadFile(dir / "locked.pdf");

  // An encrypted file, bytes that are not a PDF, and an empty string all fail under the same
  // open-failure prefix, followed by the engine's own cause.
  for (const std::string& bytes : {locked, std::string("not a pdf at all"), std::string()}) {
    auto r = ConvertToText("x.pdf", bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().text().starts_with("PDF 打不開（可能損壞或有密碼保護）："))
        << r.error().text();
    EXPECT_GT(r.error().text().size(), std::string("PDF 打不開（可能損壞或有密碼保護）：").size());
  }
}

TEST(PdfConversion, ScanWithoutTextLayerHasNoText) {
  const std::string pdf = PdfWriter().AddImagePage().AddImagePage().Build();
  auto raw = extractPDF(pdf);
  ASSERT_TRUE(raw.has_value());
  // Image-only pages give no text but still give one newline each.
  EXPECT_EQ(*raw, "\n\n");
  auto r = ConvertToText("scan.pdf", pdf);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrorKind::NoText));
}

TEST(PdfConversion, UnreadablePageLeavesANoteAndEngineStaysQuiet) {
  // The page tree promises three pages but one entry leads nowhere: the engine finds two, and
  // the third index cannot be loaded.
  const std::string pdf =
      PdfWriter().AddTextPage({"page one"}).AddBrokenPage().AddTextPage({"page three"}).Build();
  ::testing::internal::CaptureStderr();
  auto raw = extractPDF(pdf);
  // A copy with its cross-reference table cut off is parsed too, so that any engine warning it
  // prints would be caught. Its result is not checked.
  auto damaged = extractPDF(pdf.substr(0, pdf.size() - 60));  // xref cut off
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(raw.has_value());
  // The failed page leaves a note after the pages that were read, with a blank line before it. The
  // raw note uses full-width parentheses, and ConvertToText folds them to ASCII.
  EXPECT_EQ(*raw, "page one\npage three\n\n（第 3 頁讀取失敗）\n");
  auto text = ConvertToText("x.pdf", pdf);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "page one\npage three\n\n(第 3 頁讀取失敗)");
  // The engine printed nothing to stderr for the broken or the damaged document.
  EXPECT_EQ(err, "");
  (void)damaged;
}

TEST(PdfConversion, TwoAtOnceBothConvert) {
  const std::string a = PdfWriter().AddTextPage({"alpha"}).AddTextPage({"beta"}).Build();
  const std::string b = PdfWriter().AddTextPage({"gamma"}).Build();
  std::string ra, rb;
  // Two extractions run at once on separate threads, and each must get its own document's text.
  std::thread t1([&] { ra = extractPDF(a).value_or("failed"); });
  std::thread t2([&] { rb = extractPDF(b).value_or("failed"); });
  t1.join();
  t2.join();
  EXPECT_EQ(ra, "alpha\nbeta\n");
  EXPECT_EQ(rb, "gamma\n");
  EXPECT_TRUE(initPDFPool().has_value());
}

// ---- the pool's rules, shown with a scripted engine ----

struct Script {
  // Scripted result for each page index, returned as given, including failures.
  std::vector<Result<std::string>> pages;
  // Guards the counters below and goes with cv, so FakeEngine::Open and FakeDoc::Close can run on
  // different threads.
  std::mutex mu;
  std::condition_variable cv;
  // Documents opened and not yet closed; max_open records the highest value it reached.
  int open_now = 0;
  int max_open = 0;
  int opens = 0;
  int closes = 0;
  // When set, the first Open waits for a second Open to begin, which shows whether the pool lets
  // conversions overlap.
  bool first_waits_for_second = false;
};

class FakeDoc : public PdfDocument {
 public:
  explicit FakeDoc(Script* s) : s_(s) {}
  Result<int> PageCount() override { return static_cast<int>(s_->pages.size()); }
  // Indexes the script without a bounds check, so it relies on the caller staying below PageCount.
  Result<std::string> PageText(int i) override { return s_->pages[static_cast<size_t>(i)]; }
  Status Close() override {
    std::lock_guard<std::mutex> lock(s_->mu);
    // Lowers open_now under the lock, so max_open in FakeEngine::Open sees the right count.
    --s_->open_now;
    ++s_->closes;
    return {};
  }

 private:
  Script* s_;
};

class FakeEngine : public PdfEngine {
 public:
  explicit FakeEngine(Script* s) : s_(s) {}
  Result<std::unique_ptr<PdfDocument>> Open(std::string_view bytes) override {
    // Fails before any counter changes, so a refused document is never counted as open and needs
    // no Close.
    if (bytes == "locked") return Fail("password required");
    std::unique_lock<std::mutex> lock(s_->mu);
    ++s_->opens;
    ++s_->open_now;
    s_->max_open = std::max(s_->max_open, s_->open_now);
    s_->cv.notify_all();
    // If the pool is serialized, the second thread cannot call Open while the first document is
    // out. The wait then times out after 300 ms with max_open still 1.
    if (s_->first_waits_for_second && s_->opens == 1) {
      // Were conversions not taking turns, the second would open meanwhile.
      s_->cv.wait_for(lock, std::chrono::milliseconds(300), [&] { return s_->opens >= 2; });
    }
    return std::unique_ptr<PdfDocument>(new FakeDoc(s_));
  }

 private:
  Script* s_;
};

TEST(PdfPool, PageThatFailsGivesItsNoteAndTheRestGoOn) {
  Script script;
  // The second page fails, and the pool still reads the third.
  script.pages = {std::string("one"), Fail("bad page"), std::string("three")};
  PdfPool pool([&] { return Result<std::unique_ptr<PdfEngine>>(std::make_unique<FakeEngine>(&script)); });
  auto raw = pool.Extract("pdf");
  ASSERT_TRUE(raw.has_value());
  // The failed page becomes a note line with a blank line before it. normalizeText later folds the
  // parentheses and trims the final newline.
  EXPECT_EQ(*raw, "one\n\n（第 2 頁讀取失敗）\nthree\n");
  EXPECT_EQ(normalizeText(*raw), "one\n\n(第 2 頁讀取失敗)\nthree");
  // One extraction closes its document exactly once.
  EXPECT_EQ(script.closes, 1);
}

TEST(PdfPool, FailedStartIsKeptForTheProcess) {
  // Counts factory calls, to show that the start is tried only once.
  int starts = 0;
  PdfPool pool([&]() -> Result<std::unique_ptr<PdfEngine>> {
    ++starts;
    return Fail("library missing");
  });
  for (int i = 0; i < 3; ++i) {
    auto r = pool.Extract("pdf");
    ASSERT_FALSE(r.has_value());
    // Extract puts the engine-start prefix before the cached cause, each time.
    EXPECT_EQ(r.error().text(), "PDF 引擎啟動失敗：library missing");
  }
  auto init = pool.Init();
  ASSERT_FALSE(init.has_value());
  // Init returns the bare cause, without the prefix.
  EXPECT_EQ(init.error().text(), "library missing");
  EXPECT_EQ(starts, 1);
}

TEST(PdfPool, ConversionsTakeTurns) {
  Script script;
  script.pages = {std::string("p")};
  script.first_waits_for_second = true;
  // Both threads extract the same one-page document.
  PdfPool pool([&] { return Result<std::unique_ptr<PdfEngine>>(std::make_unique<FakeEngine>(&script)); });
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      if (pool.Extract("pdf").value_or("") == "p\n") ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 2);
  // The peak of one open document shows that the second conversion waited for the first.
  EXPECT_EQ(script.max_open, 1);
  EXPECT_EQ(script.closes, 2);
}

TEST(PdfPool, ErrorsOnTheWayReleaseWhatWasTaken) {
  Script script;
  script.pages = {std::string(600, 'x'), std::string(600, 'y')};
  PdfPool pool([&] { return Result<std::unique_ptr<PdfEngine>>(std::make_unique<FakeEngine>(&script)); },
               std::chrono::milliseconds(20));
  // The open fails before any document exists, so closes does not change.
  auto locked = pool.Extract("locked");
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(locked.error().text(), "PDF 打不開（可能損壞或有密碼保護）：password required");

  // 1200 characters of page text against a 1000-byte cap gives TooLarge, and the opened document
  // is still closed once.
  auto big = pool.Extract("pdf", 1000);
  ASSERT_FALSE(big.has_value());
  EXPECT_TRUE(big.error().is(ErrorKind::TooLarge));
  EXPECT_EQ(script.closes, 1);

  // The instance came back every time: it can be taken, and while it is out a conversion
  // gives up after the wait.
  ASSERT_TRUE(pool.Take().has_value());
  auto busy = pool.Extract("pdf");
  ASSERT_FALSE(busy.has_value());
  EXPECT_TRUE(busy.error().text().starts_with("PDF 引擎取用失敗：")) << busy.error().text();
  // Returns the engine, so the next extraction can take it.
  pool.Give();
  script.pages = {std::string("fine")};
  EXPECT_EQ(pool.Extract("pdf").value_or(""), "fine\n");
}

}  // namespace
}  // namespace dovrel::collector
