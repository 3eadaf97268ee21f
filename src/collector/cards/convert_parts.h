// The converters behind ConvertToText and the pieces they share. Only the conversion code
// and its tests include this header.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/zip.h"
#include "collector/cards/convert.h"

namespace dovrel::collector {

// ConvertToText with explicit caps.
Result<std::string> convertWithLimits(std::string_view path, std::string_view content,
                                      const ConvertLimits& limits);

// The converters: the whole file in, text out (not yet normalised).
Result<std::string> extractDocx(std::string_view data, const ConvertLimits& limits = {});
Result<std::string> extractPPTX(std::string_view data, const ConvertLimits& limits = {});
Result<std::string> extractCSV(std::string_view data, const ConvertLimits& limits = {});
Result<std::string> extractXLSX(std::string_view data, const ConvertLimits& limits = {});

// A source of bytes read piece by piece: it hands each piece to the sink (which may ask it to
// stop by returning false) and returns how the read ended.
using ByteStream =
    std::function<Status(const std::function<bool(std::string_view)>& sink)>;

// The text of a Word document part read from the stream; a read or parse error fails.
Result<std::string> docxXMLText(const ByteStream& stream, size_t max_text = 64u << 20);
// The text of one slide or notes part, each run of text in NFKC; a parse error ends the text
// quietly.
std::string pptxXMLText(std::string_view xml);

// Unicode NFKC of valid UTF-8.
std::string nfkc(std::string_view s);

// The error of a converted text past the cap.
Error textTooLarge(size_t cap);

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
    ends_.push_back(text_.size());
  }
  size_t bytes() const { return text_.size() + ends_.size() * sizeof(size_t); }

 private:
  std::string text_;
  std::vector<size_t> ends_;
};

using TableRow = PackedStrings;

inline constexpr size_t kMaxTableRows = 500;
inline constexpr size_t kMaxCellChars = 500;

// The rows as a Markdown table, every cell through clampCell; the note of a cut table when
// truncated.
std::string rowsToMarkdown(const std::vector<TableRow>& rows, bool truncated);
// The same appended to out; fails with kind TooLarge instead of letting out pass max_bytes.
Status appendRowsMarkdown(std::string& out, const std::vector<TableRow>& rows, bool truncated,
                          size_t max_bytes);
// A cell escaped for a table and cut to 500 characters.
std::string clampCell(std::string_view cell);
// A worksheet cell's text from its type, stored value and inline string.
std::string xlsxCellText(std::string_view type, std::string_view value,
                         std::string_view inline_text, const PackedStrings& sst);

// One archive entry whole: "讀 <name> 失敗：<cause>" when it cannot be opened (or is too large
// to be held); a failure while reading comes back as it is.
Result<std::string> readZipFile(const zip::Archive& archive, size_t index, uint64_t max_bytes);
// The same entry fed to sink in pieces (zip::Archive::Stream), with the same failure texts.
Status streamZipFile(const zip::Archive& archive, size_t index, uint64_t max_bytes,
                     const std::function<bool(std::string_view)>& sink);

}  // namespace dovrel::collector
