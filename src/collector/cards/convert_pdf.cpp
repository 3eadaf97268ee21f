#include "collector/cards/convert_pdf.h"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "collector/cards/convert_parts.h"

namespace dovrel::collector {

namespace {

void quietPoppler(const std::string&, void*) {}

// The text of one page, in reading order without the column padding of the physical layout:
// the same text a reader gets from the usual command-line extraction.
std::string popplerPageText(poppler::page& page) {
  const poppler::byte_array utf8 =
      page.text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
  std::string text(utf8.begin(), utf8.end());
  // The closing line breaks and form feed separate pages; the converter puts its own
  // separator after each page.
  while (!text.empty() && (text.back() == '\f' || text.back() == '\n' || text.back() == '\r')) {
    text.pop_back();
  }
  return text;
}

// ---- the reading process ----
//
// The parent sends a page index (int32); the child answers with a header (int32 outcome,
// uint64 length) and that many bytes: the page's text, or the reason it cannot be read. The
// first answer, to opening the document, carries the page count as its text.

enum Outcome : int32_t {
  kOk = 0,
  kFailed = 1,      // this page cannot be read; the child goes on
  kFailedExit = 2,  // as kFailed, and the child ends (its state after the fault is unknown)
};

bool writeAll(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool answer(int fd, Outcome outcome, std::string_view body) {
  const int32_t code = outcome;
  const uint64_t len = body.size();
  char head[12];
  std::memcpy(head, &code, 4);
  std::memcpy(head + 4, &len, 8);
  return writeAll(fd, head, sizeof head) && writeAll(fd, body.data(), body.size());
}

uint64_t addressSpaceNow() {
  unsigned long pages = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Closes every descriptor from 3 on but the ones kept (-1 keeps nothing).
void closeAllBut(int a, int b) {
  if (a > b) std::swap(a, b);
  unsigned from = 3;
  for (const int keep : {a, b}) {
    if (keep < 3) continue;
    if (static_cast<unsigned>(keep) > from) ::close_range(from, static_cast<unsigned>(keep) - 1, 0);
    from = static_cast<unsigned>(keep) + 1;
  }
  ::close_range(from, ~0U, 0);
}

// The document from its bytes, or from the file open as fd (read by the library as it needs,
// through the descriptor's own name, so a file of gigabytes is never held).
poppler::document* loadDocument(std::string_view bytes, int fd) {
  if (fd >= 0) return poppler::document::load_from_file(fmt::format("/proc/self/fd/{}", fd));
  return poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size()));
}

[[noreturn]] void serveDocument(int sock, std::string_view bytes, int fd, uint64_t memory) {
  // Nothing of the parent's stays open here but the document and the socket; the library's
  // complaints go nowhere; a fault leaves no core file.
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, 0), ::dup2(null, 1), ::dup2(null, 2);
  }
  closeAllBut(sock, fd);
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  const uint64_t limit = addressSpaceNow() + memory;
  const rlimit as{limit, limit};
  ::setrlimit(RLIMIT_AS, &as);

  std::unique_ptr<poppler::document> doc;
  try {
    doc.reset(loadDocument(bytes, fd));
    if (!doc) {
      answer(sock, kFailedExit, "不是可讀的 PDF 文件");
      ::_exit(0);
    }
    if (doc->is_locked()) {
      answer(sock, kFailedExit, "文件需要密碼");
      ::_exit(0);
    }
    const int n = doc->pages();
    if (n < 0) {
      answer(sock, kFailedExit, "頁數無法判讀");
      ::_exit(0);
    }
    if (!answer(sock, kOk, std::to_string(n))) ::_exit(0);
  } catch (const std::exception& e) {
    answer(sock, kFailedExit, e.what());
    ::_exit(0);
  }
  while (true) {
    int32_t index = 0;
    size_t got = 0;
    while (got < sizeof index) {
      const ssize_t r = ::read(sock, reinterpret_cast<char*>(&index) + got, sizeof index - got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) ::_exit(0);
      got += static_cast<size_t>(r);
    }
    try {
      std::unique_ptr<poppler::page> page(doc->create_page(index));
      if (!page) {
        if (!answer(sock, kFailed, fmt::format("第 {} 頁無法載入", index + 1))) ::_exit(0);
        continue;
      }
      if (!answer(sock, kOk, popplerPageText(*page))) ::_exit(0);
    } catch (const std::exception& e) {
      answer(sock, kFailedExit, e.what());
      ::_exit(0);
    }
  }
}

// One document read by a child process: opened there, each page asked for in turn and waited
// for at most the page time. A child that runs out of time, memory or luck is ended and the
// next page starts a fresh one.
class IsolatedDocument final : public PdfDocument {
 public:
  IsolatedDocument(std::string_view bytes, int fd, const PdfPageBounds& bounds)
      : bytes_(bytes), fd_(fd), bounds_(bounds) {}
  ~IsolatedDocument() override { stop(); }

  // Starts the reading process and opens the document there.
  Status Start() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      return Fail(fmt::format("無法建立讀取程序：{}", std::strerror(errno)));
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
      const int e = errno;
      ::close(fds[0]), ::close(fds[1]);
      return Fail(fmt::format("無法建立讀取程序：{}", std::strerror(e)));
    }
    if (pid == 0) {
      ::close(fds[0]);
      serveDocument(fds[1], bytes_, fd_, bounds_.memory);
    }
    ::close(fds[1]);
    pid_ = pid;
    sock_ = fds[0];
    auto opened = receive(Clock::now() + bounds_.time, "開啟文件");
    if (!opened) {
      stop();
      return Fail(opened.error());
    }
    count_ = std::atoi(opened->c_str());
    return {};
  }

  Result<int> PageCount() override {
    if (count_ < 0) return Fail("文件已關閉");
    return count_;
  }

  Result<std::string> PageText(int index) override {
    if (count_ < 0) return Fail("文件已關閉");
    if (pid_ < 0) {
      if (auto s = Start(); !s) return Fail(s.error());
    }
    const int32_t i = index;
    if (!writeAll(sock_, &i, sizeof i)) {
      stop();
      return Fail(fmt::format("第 {} 頁：讀取程序已結束", index + 1));
    }
    return receive(Clock::now() + bounds_.time, fmt::format("第 {} 頁", index + 1));
  }

  Status Close() override {
    stop();
    count_ = -1;
    return {};
  }

 private:
  using Clock = std::chrono::steady_clock;

  // Reads exactly n bytes by the deadline; false when the time ran out or the child is gone.
  enum class Read { Done, Late, Gone };
  Read readBy(Clock::time_point deadline, char* out, size_t n) {
    while (n > 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return Read::Late;
      pollfd p{sock_, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return Read::Gone;
      if (ready == 0) return Read::Late;
      const ssize_t r = ::read(sock_, out, n);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return Read::Gone;
      out += r;
      n -= static_cast<size_t>(r);
    }
    return Read::Done;
  }

  Result<std::string> receive(Clock::time_point deadline, const std::string& what) {
    auto lost = [&](Read r) -> Result<std::string> {
      stop();
      if (r == Read::Late) {
        return Fail(fmt::format("{}讀取超過 {} 秒", what, bounds_.time.count() / 1000.0),
                    ErrorKind::Timeout);
      }
      return Fail(fmt::format("{}讀取中斷（用盡記憶體上限或文件損壞）", what));
    };
    char head[12];
    if (Read r = readBy(deadline, head, sizeof head); r != Read::Done) return lost(r);
    int32_t code = 0;
    uint64_t len = 0;
    std::memcpy(&code, head, 4);
    std::memcpy(&len, head + 4, 8);
    if (len > bounds_.text) {
      stop();
      return Fail(fmt::format("{}的文字超過上限（{} MiB）", what, bounds_.text >> 20),
                  ErrorKind::TooLarge);
    }
    std::string body(static_cast<size_t>(len), '\0');
    if (Read r = readBy(deadline, body.data(), body.size()); r != Read::Done) return lost(r);
    if (code == kOk) return body;
    if (code != kFailed) stop();
    return Fail(std::move(body));
  }

  void stop() {
    if (sock_ >= 0) {
      ::close(sock_);
      sock_ = -1;
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
    }
  }

  std::string_view bytes_;
  int fd_ = -1;  // the document's file when it is read from one
  PdfPageBounds bounds_;
  pid_t pid_ = -1;
  int sock_ = -1;
  int count_ = -1;
};

class PopplerEngine final : public PdfEngine {
 public:
  explicit PopplerEngine(const PdfPageBounds& bounds) : bounds_(bounds) {}

  Result<std::unique_ptr<PdfDocument>> Open(std::string_view bytes) override {
    if (bytes.size() > static_cast<size_t>(INT_MAX)) return Fail("檔案大於 2 GiB");
    return start(std::make_unique<IsolatedDocument>(bytes, -1, bounds_));
  }

  Result<std::unique_ptr<PdfDocument>> OpenFile(int fd) override {
    return start(std::make_unique<IsolatedDocument>(std::string_view(), fd, bounds_));
  }

 private:
  static Result<std::unique_ptr<PdfDocument>> start(std::unique_ptr<IsolatedDocument> doc) {
    if (auto s = doc->Start(); !s) return Fail(s.error());
    return std::unique_ptr<PdfDocument>(std::move(doc));
  }

  PdfPageBounds bounds_;
};

}  // namespace

Result<std::unique_ptr<PdfEngine>> StartPopplerEngine(const PdfPageBounds& bounds) {
  try {
    poppler::set_debug_error_function(&quietPoppler, nullptr);
    return std::unique_ptr<PdfEngine>(new PopplerEngine(bounds));
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

PdfPool::PdfPool(Starter start, std::chrono::milliseconds take_wait,
                 std::chrono::milliseconds document_time)
    : start_(std::move(start)), take_wait_(take_wait), document_time_(document_time) {}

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

Result<std::string> PdfPool::Extract(const DocumentSource& document, size_t max_text) {
  if (auto s = Init(); !s) return std::unexpected(Wrap("PDF 引擎啟動失敗：", s.error()));

  std::lock_guard<std::mutex> turn(convert_mu_);
  auto engine = Take();
  if (!engine) return std::unexpected(Wrap("PDF 引擎取用失敗：", engine.error()));
  struct GiveBack {
    PdfPool* pool;
    ~GiveBack() { pool->Give(); }
  } give_back{this};

  auto doc = document.isFile() ? (*engine)->OpenFile(document.fd()) : (*engine)->Open(document.bytes());
  if (!doc) {
    return std::unexpected(Wrap("PDF 打不開（可能損壞或有密碼保護）：", doc.error()));
  }
  struct CloseDoc {
    PdfDocument* doc;
    ~CloseDoc() { (void)doc->Close(); }
  } close_doc{doc->get()};

  auto count = (*doc)->PageCount();
  if (!count) return std::unexpected(Wrap("讀 PDF 頁數失敗：", count.error()));

  const auto began = std::chrono::steady_clock::now();
  std::string out;
  for (int i = 0; i < *count; ++i) {
    if (std::chrono::steady_clock::now() - began > document_time_) {
      return Fail(fmt::format("讀 PDF 超過 {} 秒仍未讀完（停在第 {} 頁），這份檔案不轉換",
                              document_time_.count() / 1000.0, i + 1),
                  ErrorKind::Timeout);
    }
    auto text = (*doc)->PageText(i);
    if (text) {
      out.append(*text);
      out.push_back('\n');
    } else if (text.error().is(ErrorKind::TooLarge)) {
      return std::unexpected(textTooLarge(max_text));
    } else {
      out.append(fmt::format("\n（第 {} 頁讀取失敗）\n", i + 1));
    }
    if (out.size() > max_text) return std::unexpected(textTooLarge(max_text));
  }
  return out;
}

namespace {
PdfPool& processPool() {
  static PdfPool pool([] { return StartPopplerEngine(); });
  return pool;
}
}  // namespace

Status initPDFPool() { return processPool().Init(); }

Result<std::string> extractPDF(const DocumentSource& document, size_t max_text) {
  return processPool().Extract(document, max_text);
}

}  // namespace dovrel::collector
