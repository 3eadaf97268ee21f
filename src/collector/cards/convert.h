// Conversion of a document to plain text for the model. The converter is chosen by the
// extension of the file name; the whole file is converted from memory and nothing is written
// to disk. Plain-text formats pass through the text normalisation; Word, PowerPoint, CSV,
// spreadsheets and PDF have converters of their own.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace dovrel::collector {

// "檔案裡沒有可抽取的文字": the document yields no text (kind NoText).
const Error& ErrNoText();
// "尚未支援的檔案格式": no converter for the extension (kind Unsupported); returned as
// "尚未支援的檔案格式：<extension>".
const Error& ErrUnsupported();

// The document's text. The path serves only for its extension; content is the whole file.
Result<std::string> ConvertToText(std::string_view path, std::string_view content);

// How many leading bytes of a file ConvertToText needs: one more than the text cap for plain
// text (a longer one fails whatever follows), the whole file for every other format.
size_t ConvertReadLimit(std::string_view path);

// The error of a converted text past the cap (kind TooLarge).
Error textTooLarge(size_t cap);

// True for the plain-text extensions (.md .markdown .txt .rst .org .yml .yaml .feature), in
// any letter case.
bool IsPlainText(std::string_view path);

// Line breaks unified, NFKC, control characters up to U+00FF dropped (tab and line break
// kept), each invalid byte as U+FFFD, runs of three or more line breaks cut to two, white
// space trimmed.
std::string normalizeText(std::string_view s);
// As normalizeText, without NFKC.
std::string normalizeFormatting(std::string_view s);

// Caps that keep one huge or hostile document from exhausting memory; far above real
// documents. Passing one fails that document with kind TooLarge. The text cap counts the
// converted text of every format, plain text included, as it is produced.
struct ConvertLimits {
  size_t max_zip_entries = 100'000;        // entries in one archive
  uint64_t max_entry_bytes = 1ull << 30;   // one archive entry, declared or actual size
  uint64_t max_held_bytes = 256ull << 20;  // archive entries held in memory together
  size_t max_text_bytes = 64u << 20;       // converted text of one document
};

}  // namespace dovrel::collector
