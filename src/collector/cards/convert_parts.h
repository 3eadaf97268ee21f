// The converters behind ConvertToText and the pieces they share. Only the conversion code
// and its tests include this header.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/zip.h"
#include "collector/cards/convert.h"

namespace dovrel::collector {

// ConvertToText with explicit caps.
Result<std::string> convertWithLimits(std::string_view path, const DocumentSource& content,
                                      const ConvertLimits& limits);

// The converters: the document in, text out (not yet normalised).
Result<std::string> extractDocx(const DocumentSource& data, const ConvertLimits& limits = {});
Result<std::string> extractPPTX(const DocumentSource& data, const ConvertLimits& limits = {});
Result<std::string> extractCSV(const DocumentSource& data, const ConvertLimits& limits = {});
Result<std::string> extractXLSX(const DocumentSource& data, const ConvertLimits& limits = {});

// The time bound of one conversion, counted from when the timer is made.
class ConvertTimer {
 public:
  explicit ConvertTimer(const ConvertLimits& limits)
      : limits_(limits), deadline_(limits.now() + limits.max_time) {}
  // The Timeout error once the bound has passed.
  Status Check() const;

 private:
  const ConvertLimits& limits_;
  std::chrono::steady_clock::time_point deadline_;
};

// The document opened as an archive (from its file, or from the bytes held), entries capped.
Result<std::unique_ptr<zip::Archive>> openArchive(const DocumentSource& src, size_t max_entries);

// A source of bytes read piece by piece: it hands each piece to the sink (which may ask it to
// stop by returning false) and returns how the read ended.
using ByteStream =
    std::function<Status(const std::function<bool(std::string_view)>& sink)>;

// The text of a Word document part read from the stream; a read or parse error fails.
Result<std::string> docxXMLText(const ByteStream& stream, size_t max_text = 64u << 20);
// The text of one slide or notes part, each run of text in NFKC; a parse error ends the text
// quietly.
std::string pptxXMLText(std::string_view xml);
// The same, failing with kind TooLarge instead of letting the text pass max_text bytes.
Result<std::string> pptxXMLText(std::string_view xml, size_t max_text);

// Unicode NFKC of valid UTF-8.
std::string nfkc(std::string_view s);
// NFKC of s appended to out, piece by piece; false, with out past cap, as soon as out passes
// cap bytes. Stretches of more than kNfkcMaxStretch bytes that folding could join (runs of
// combining marks no real text has) are folded in pieces, which keeps the work linear.
bool nfkcAppend(std::string& out, std::string_view s, size_t cap);
inline constexpr size_t kNfkcMaxStretch = 1024;
// True when NFKC never joins c with anything before it, so text may be folded in pieces cut
// just before c.
bool nfkcBoundaryBefore(char32_t c);

// A list of strings packed in one buffer, so many short strings cost little: a table row's
// cells, a workbook's shared strings.
class PackedStrings {
 public:
  size_t size() const { return ends_.size(); }
  std::string_view operator[](size_t i) const {
    const size_t from = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(from, ends_[i] - from);
  }
  void Add(std::string_view s) {
    text_.append(s);
    ends_.push_back(static_cast<uint32_t>(text_.size()));
  }
  size_t bytes() const { return text_.size() + ends_.size() * sizeof(uint32_t); }
  size_t text_bytes() const { return text_.size(); }

 private:
  // Offsets fit in 32 bits: every list of these stays far below the 256 MiB held cap.
  std::string text_;
  std::vector<uint32_t> ends_;
};

using TableRow = PackedStrings;

inline constexpr size_t kMaxTableRows = 500;
inline constexpr size_t kMaxCellChars = 500;

// The rows as a Markdown table, every cell through clampCell; the note of a cut table when
// truncated.
std::string rowsToMarkdown(const std::vector<TableRow>& rows, bool truncated);
// The same appended to out for rows whose cells went through clampCell already; fails with
// kind TooLarge instead of letting out pass max_bytes, checked cell by cell.
Status appendClampedRows(std::string& out, const std::vector<TableRow>& rows, bool truncated,
                         size_t max_bytes);
// A cell escaped for a table and cut to 500 characters.
std::string clampCell(std::string_view cell);

// clampCell of a text that arrives in pieces, holding no more than the 500 characters it
// keeps: a cell is cut while it is read, however long its source.
class CellClamp {
 public:
  // The next piece; pieces are cut between characters.
  void Add(std::string_view piece);
  // Continues with everything other was given, as if it had been added here.
  void Append(const CellClamp& other);
  // True when no byte at all was added (a blank text is not empty).
  bool empty() const { return !fed_; }
  // clampCell of everything added.
  std::string Take() const;
  void Clear() { *this = CellClamp(); }

 private:
  void put(std::string_view ch, bool space);
  void putEscaped(std::string_view s);

  std::string lead_;      // the white space before the first other character, up to 500
  size_t lead_chars_ = 0;
  std::string kept_;      // from the first other character on, at most 500 characters
  size_t chars_ = 0;      // characters in kept_
  size_t solid_end_ = 0;  // end of the last character in kept_ that is not white space
  bool cut_ = false;      // a character that is not white space follows the 500 kept
  bool fed_ = false;
};
// A worksheet cell's text from its type, stored value and inline string.
std::string xlsxCellText(std::string_view type, std::string_view value,
                         std::string_view inline_text, const PackedStrings& sst);

// One archive entry whole: "讀 <name> 失敗：<cause>" when it cannot be opened (or is too large
// to be held); a failure while reading comes back as it is. Reading stops as soon as the
// entry passes max_bytes, or the conversion its time bound.
Result<std::string> readZipFile(const zip::Archive& archive, size_t index, uint64_t max_bytes,
                                const ConvertTimer& timer, bool* named = nullptr);
// The same entry fed to sink in pieces (zip::Archive::Stream), with the same failure texts;
// named, when given (here and above), tells whether the failure is one of those (or the time
// bound) rather than a fault of the bytes read.
Status streamZipFile(const zip::Archive& archive, size_t index, uint64_t max_bytes,
                     const ConvertTimer& timer, const std::function<bool(std::string_view)>& sink,
                     bool* named = nullptr);

}  // namespace dovrel::collector
