// PDF text. One engine instance serves the whole process: it is started by the first PDF
// conversion (a failed start is kept and never retried), and conversions take turns on it,
// one at a time. The engine is an interface so the pool's rules can be shown with a fake.
// The poppler engine reads each document in a child process with its own time and memory
// bounds, so one hostile page costs at most its bounds and never the collector itself.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "collector/cards/convert.h"

namespace dovrel::collector {

// One open document.
class PdfDocument {
 public:
  virtual ~PdfDocument() = default;
  virtual Result<int> PageCount() = 0;
  // The plain text of the page at index (from 0), in reading order.
  virtual Result<std::string> PageText(int index) = 0;
  virtual Status Close() = 0;
};

class PdfEngine {
 public:
  virtual ~PdfEngine() = default;
  // Opens a document from bytes that outlive it, with no password.
  virtual Result<std::unique_ptr<PdfDocument>> Open(std::string_view bytes) = 0;
  // Opens the document in the regular file open as fd (which stays open while the document
  // is), read as the engine needs it rather than held whole; an engine that cannot fails.
  virtual Result<std::unique_ptr<PdfDocument>> OpenFile(int fd) {
    (void)fd;
    return Fail("這個引擎不能直接讀檔");
  }
};

// How much one page may cost. A page past its bound is a page that cannot be read; the
// document goes on with the next page.
struct PdfPageBounds {
  std::chrono::milliseconds time = std::chrono::seconds(10);  // also for opening the document
  uint64_t memory = 512ull << 20;  // address space the reading process may add
  size_t text = 64u << 20;         // one page's text; more fails the document (kind TooLarge)
};

// The engine on poppler. Starting it keeps poppler's own messages off standard error.
Result<std::unique_ptr<PdfEngine>> StartPopplerEngine(const PdfPageBounds& bounds = {});

// Exactly one engine instance, started on first use, handed to one conversion at a time.
class PdfPool {
 public:
  using Starter = std::function<Result<std::unique_ptr<PdfEngine>>()>;
  // document_time bounds one document's page loop; past it the document fails.
  explicit PdfPool(Starter start,
                   std::chrono::milliseconds take_wait = std::chrono::seconds(30),
                   std::chrono::milliseconds document_time = std::chrono::seconds(120));

  // Starts the engine on the first call; every call returns that first outcome.
  Status Init();
  // The document's text: each page's text and "\n", a note in place of a page that cannot be
  // read. Text past max_text bytes fails with kind TooLarge, a page loop past the document
  // time with kind Timeout.
  Result<std::string> Extract(const DocumentSource& document, size_t max_text = 64u << 20);

  // Takes the instance, waiting at most the pool's wait; Give hands it back.
  Result<PdfEngine*> Take();
  void Give();

 private:
  Starter start_;
  std::chrono::milliseconds take_wait_;
  std::chrono::milliseconds document_time_;
  std::once_flag started_;
  Status start_result_;
  std::unique_ptr<PdfEngine> engine_;
  std::mutex convert_mu_;  // held by a conversion from before it takes the instance until it is back
  std::mutex slot_mu_;
  std::condition_variable slot_cv_;
  bool taken_ = false;
};

// The process's pool: its start-up error, none once the engine runs.
Status initPDFPool();
// The ".pdf" converter on the process's pool.
Result<std::string> extractPDF(const DocumentSource& document, size_t max_text = 64u << 20);

}  // namespace dovrel::collector
