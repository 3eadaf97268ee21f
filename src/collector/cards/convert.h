// Conversion of a document to plain text for the model. The converter is chosen by the
// extension of the file name; the document is read from its file as far as the format needs
// (or from bytes the caller holds) and nothing is written to disk. Plain-text formats pass
// through the text normalisation; Word, PowerPoint, CSV, spreadsheets and PDF have converters
// of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace dovrel::collector {

// A document's bytes as a converter reads them: held in memory by the caller, or a regular
// file open for reading of which only what the format needs is read (an archive's directory
// and the parts that hold text, the head of a text or table file), never the whole of it.
class DocumentSource {
 public:
  DocumentSource(std::string_view bytes) : bytes_(bytes) {}  // NOLINT: bytes convert freely
  DocumentSource(const std::string& bytes) : bytes_(bytes) {}  // NOLINT
  DocumentSource(const char* bytes) : bytes_(bytes) {}  // NOLINT
  // The file open as fd, which stays the caller's to close; shown names it in errors.
  static DocumentSource File(int fd, std::string shown);

  bool isFile() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // The bytes of a source held in memory.
  std::string_view bytes() const { return bytes_; }
  // The first max_bytes bytes (all when there are fewer), read into storage for a file;
  // *more tells whether anything follows them.
  Result<std::string_view> Head(size_t max_bytes, std::string& storage, bool* more) const;

 private:
  DocumentSource() = default;
  std::string_view bytes_;
  int fd_ = -1;
  std::string shown_;
};

// "檔案裡沒有可抽取的文字": the document yields no text (kind NoText).
const Error& ErrNoText();
// "尚未支援的檔案格式": no converter for the extension (kind Unsupported); returned as
// "尚未支援的檔案格式：<extension>".
const Error& ErrUnsupported();

// The document's text. The path serves only for its extension. An allocation that fails
// while converting fails this document alone.
Result<std::string> ConvertToText(std::string_view path, const DocumentSource& content);

// How many leading bytes of a document are ever held whole besides its conversion (the
// source the card check compares with, a raw post): one more than the text cap, so a plain
// text past the cap is known to be past it.
size_t ConvertReadLimit(std::string_view path);

// The error of a converted text past the cap (kind TooLarge).
Error textTooLarge(size_t cap);
// The error of a document whose conversion ran out of memory (kind TooLarge).
inline constexpr std::string_view kOutOfMemoryText = "轉檔時記憶體不足，這份檔案不轉換";

// True for the plain-text extensions (.md .markdown .txt .rst .org .yml .yaml .feature), in
// any letter case.
bool IsPlainText(std::string_view path);

// Line breaks unified, NFKC, control characters up to U+00FF dropped (tab and line break
// kept), each invalid byte as U+FFFD, runs of three or more line breaks cut to two, white
// space trimmed.
std::string normalizeText(std::string_view s);
// As normalizeText, without NFKC.
std::string normalizeFormatting(std::string_view s);

// Caps that keep one huge or hostile document from exhausting memory or time; far above real
// documents. Passing a size cap fails that document with kind TooLarge, the time bound with
// kind Timeout. The text cap counts the converted text of every format, plain text included,
// as it is produced; a plain text or CSV file is read no further than it.
struct ConvertLimits {
  size_t max_zip_entries = 100'000;        // entries in one archive
  uint64_t max_entry_bytes = 1ull << 30;   // one archive entry, declared or actual size
  uint64_t max_held_bytes = 256ull << 20;  // archive entries held in memory together
  size_t max_text_bytes = 64u << 20;       // converted text of one document
  std::chrono::milliseconds max_time = std::chrono::seconds(120);  // one document's conversion
  // The clock max_time is measured on; tests step it instead of waiting.
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
};

}  // namespace dovrel::collector
