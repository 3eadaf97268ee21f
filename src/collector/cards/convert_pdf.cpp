#include "collector/cards/convert_pdf.h"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <fmt/format.h>

#include <climits>
#include <exception>

#include "collector/cards/convert_parts.h"

namespace dovrel::collector {

namespace {

void quietPoppler(const std::string&, void*) {}

class PopplerDocument final : public PdfDocument {
 public:
  explicit PopplerDocument(poppler::document* doc) : doc_(doc) {}

  Result<int> PageCount() override {
    if (!doc_) return Fail("文件已關閉");
    const int n = doc_->pages();
    if (n < 0) return Fail("頁數無法判讀");
    return n;
  }

  Result<std::string> PageText(int index) override {
    if (!doc_) return Fail("文件已關閉");
    try {
      std::unique_ptr<poppler::page> page(doc_->create_page(index));
      if (!page) return Fail(fmt::format("第 {} 頁無法載入", index + 1));
      // Reading order without the column padding of the physical layout: the same text a
      // reader gets from the usual command-line extraction.
      const poppler::byte_array utf8 =
          page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
      std::string text(utf8.begin(), utf8.end());
      // The closing line breaks and form feed separate pages; the converter puts its own
      // separator after each page.
      while (!text.empty() && (text.back() == '\f' || text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
      }
      return text;
    } catch (const std::exception& e) {
      return Fail(e.what());
    }
  }

  Status Close() override {
    doc_.reset();
    return {};
  }

 private:
  std::unique_ptr<poppler::document> doc_;
};

class PopplerEngine final : public PdfEngine {
 public:
  Result<std::unique_ptr<PdfDocument>> Open(std::string_view bytes) override {
    if (bytes.size() > static_cast<size_t>(INT_MAX)) return Fail("檔案大於 2 GiB");
    try {
      std::unique_ptr<poppler::document> doc(
          poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
      if (!doc) return Fail("不是可讀的 PDF 文件");
      if (doc->is_locked()) return Fail("文件需要密碼");
      return std::unique_ptr<PdfDocument>(new PopplerDocument(doc.release()));
    } catch (const std::exception& e) {
      return Fail(e.what());
    }
  }
};

}  // namespace

Result<std::unique_ptr<PdfEngine>> StartPopplerEngine() {
  try {
    poppler::set_debug_error_function(&quietPoppler, nullptr);
    return std::unique_ptr<PdfEngine>(new PopplerEngine());
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

PdfPool::PdfPool(Starter start, std::chrono::milliseconds take_wait)
    : start_(std::move(start)), take_wait_(take_wait) {}

Status PdfPool::Init() {
  std::call_once(started_, [this] {
    auto engine = start_();
    if (!engine) {
      start_result_ = std::unexpected(engine.error());
    } else if (!*engine) {
      start_result_ = Fail("引擎沒有建立");
    } else {
      engine_ = std::move(*engine);
    }
  });
  return start_result_;
}

Result<PdfEngine*> PdfPool::Take() {
  if (!engine_) return Fail("引擎沒有啟動");
  std::unique_lock<std::mutex> lock(slot_mu_);
  if (!slot_cv_.wait_for(lock, take_wait_, [this] { return !taken_; })) {
    return Fail(fmt::format("等候 {} 秒仍沒有可用的引擎", take_wait_.count() / 1000.0));
  }
  taken_ = true;
  return engine_.get();
}

void PdfPool::Give() {
  {
    std::lock_guard<std::mutex> lock(slot_mu_);
    taken_ = false;
  }
  slot_cv_.notify_one();
}

Result<std::string> PdfPool::Extract(std::string_view bytes, size_t max_text) {
  if (auto s = Init(); !s) return std::unexpected(Wrap("PDF 引擎啟動失敗：", s.error()));

  std::lock_guard<std::mutex> turn(convert_mu_);
  auto engine = Take();
  if (!engine) return std::unexpected(Wrap("PDF 引擎取用失敗：", engine.error()));
  struct GiveBack {
    PdfPool* pool;
    ~GiveBack() { pool->Give(); }
  } give_back{this};

  auto doc = (*engine)->Open(bytes);
  if (!doc) {
    return std::unexpected(Wrap("PDF 打不開（可能損壞或有密碼保護）：", doc.error()));
  }
  struct CloseDoc {
    PdfDocument* doc;
    ~CloseDoc() { (void)doc->Close(); }
  } close_doc{doc->get()};

  auto count = (*doc)->PageCount();
  if (!count) return std::unexpected(Wrap("讀 PDF 頁數失敗：", count.error()));

  std::string out;
  for (int i = 0; i < *count; ++i) {
    auto text = (*doc)->PageText(i);
    if (text) {
      out.append(*text);
      out.push_back('\n');
    } else {
      out.append(fmt::format("\n（第 {} 頁讀取失敗）\n", i + 1));
    }
    if (out.size() > max_text) return std::unexpected(textTooLarge(max_text));
  }
  return out;
}

namespace {
PdfPool& processPool() {
  static PdfPool pool(&StartPopplerEngine);
  return pool;
}
}  // namespace

Status initPDFPool() { return processPool().Init(); }

Result<std::string> extractPDF(std::string_view bytes, size_t max_text) {
  return processPool().Extract(bytes, max_text);
}

}  // namespace dovrel::collector
