#include "collector/cards/convert.h"

#include <utf8proc.h>

#include <fmt/format.h>

#include <cstdlib>
#include <map>

#include "base/utf8.h"
#include "collector/cards/convert_parts.h"
#include "collector/cards/convert_pdf.h"

namespace dovrel::collector {

namespace {

using Converter = Result<std::string> (*)(std::string_view, const ConvertLimits&);

Result<std::string> pdfConverter(std::string_view data, const ConvertLimits& limits) {
  return extractPDF(data, limits.max_text_bytes);
}

// PowerPoint folds each run of slide text itself, so its headings and notes marker keep
// their full-width form; everything else is folded as a whole afterwards.
const std::map<std::string, Converter, std::less<>>& formattingTable() {
  static const std::map<std::string, Converter, std::less<>> table = {
      {".pptx", &extractPPTX},
  };
  return table;
}

const std::map<std::string, Converter, std::less<>>& textTable() {
  static const std::map<std::string, Converter, std::less<>> table = {
      {".docx", &extractDocx},
      {".csv", &extractCSV},
      {".xlsx", &extractXLSX},
      {".pdf", &pdfConverter},
  };
  return table;
}

// The extension from the last "." of the last path element, in lower case; a dot in a
// folder name never counts.
std::string lowerExt(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return {};
  const std::string_view ext = base.substr(dot);
  std::string out;
  out.reserve(ext.size());
  for (size_t i = 0; i < ext.size();) {
    const size_t from = i;
    const char32_t c = utf8::Decode(ext, i);
    if (c == utf8::kReplacement && i - from == 1) {
      out.push_back(ext[from]);  // an invalid byte stays as it is
    } else {
      utf8::Append(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
    }
  }
  return out;
}

bool isAscii(std::string_view s) {
  for (const char ch : s) {
    if (static_cast<unsigned char>(ch) >= 0x80) return false;
  }
  return true;
}

// Step 1 of both normalisations: CRLF and lone CR become LF; each invalid byte becomes U+FFFD
// here already, so NFKC always sees valid UTF-8.
std::string unifyBreaks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b == '\r') {
        out.push_back('\n');
        i += (i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
      } else {
        out.push_back(static_cast<char>(b));
        ++i;
      }
      continue;
    }
    const size_t from = i;
    const char32_t c = utf8::Decode(s, i);
    if (c == utf8::kReplacement && i - from == 1) {
      utf8::Append(out, utf8::kReplacement);
    } else {
      out.append(s.substr(from, i - from));
    }
  }
  return out;
}

// NFKC in slices cut just after a line break: a line break neither composes nor decomposes,
// so the slices fold independently, and the working buffers of the library stay small.
Result<std::string> nfkcCapped(std::string_view s, size_t cap) {
  static constexpr size_t kSlice = 1u << 20;
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    size_t n = s.size();
    if (n > kSlice) {
      const size_t nl = s.find('\n', kSlice);
      n = nl == std::string_view::npos ? s.size() : nl + 1;
    }
    const std::string_view slice = s.substr(0, n);
    if (isAscii(slice)) {
      out.append(slice);
    } else {
      out.append(nfkc(slice));
    }
    if (out.size() > cap) return std::unexpected(textTooLarge(cap));
    s.remove_prefix(n);
  }
  return out;
}

// Steps 3 to 5: control characters up to U+00FF dropped (tab and line break kept), runs of
// line breaks cut to two, white space trimmed.
std::string finish(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  int breaks = 0;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b == '\n') {
      if (breaks < 2) out.push_back('\n');
      ++breaks;
      ++i;
      continue;
    }
    if (b < 0x80) {
      ++i;
      if ((b < 0x20 && b != '\t') || b == 0x7F) continue;
      out.push_back(static_cast<char>(b));
      breaks = 0;
      continue;
    }
    const size_t from = i;
    const char32_t c = utf8::Decode(s, i);
    if (c >= 0x80 && c <= 0x9F) continue;
    if (c == utf8::kReplacement && i - from == 1) {
      utf8::Append(out, utf8::kReplacement);
    } else {
      out.append(s.substr(from, i - from));
    }
    breaks = 0;
  }
  const std::string_view trimmed = utf8::TrimSpace(out);
  if (trimmed.size() == out.size()) return out;
  return std::string(trimmed);
}

Result<std::string> normalize(std::string_view s, bool fold, size_t cap) {
  std::string unified = unifyBreaks(s);
  if (!fold) return finish(unified);
  auto folded = nfkcCapped(unified, cap);
  if (!folded) return folded;
  unified = std::string();
  return finish(*folded);
}

Result<std::string> runConverter(Converter conv, std::string_view content, bool fold,
                                 const ConvertLimits& limits) {
  auto raw = conv(content, limits);
  if (!raw) return raw;
  if (raw->size() > limits.max_text_bytes) return std::unexpected(textTooLarge(limits.max_text_bytes));
  auto text = normalize(*raw, fold, limits.max_text_bytes);
  if (!text) return text;
  if (utf8::IsBlank(*text)) return std::unexpected(ErrNoText());
  return text;
}

}  // namespace

const Error& ErrNoText() {
  static const Error e("檔案裡沒有可抽取的文字", ErrorKind::NoText);
  return e;
}

const Error& ErrUnsupported() {
  static const Error e("尚未支援的檔案格式", ErrorKind::Unsupported);
  return e;
}

Error textTooLarge(size_t cap) {
  return Error(fmt::format("轉出的文字超過上限（{} MiB），這份檔案不轉換", cap >> 20),
               ErrorKind::TooLarge);
}

bool IsPlainText(std::string_view path) {
  static const char* const kPlain[] = {".md",  ".markdown", ".txt",  ".rst",
                                       ".org", ".yml",      ".yaml", ".feature"};
  const std::string ext = lowerExt(path);
  for (const char* p : kPlain) {
    if (ext == p) return true;
  }
  return false;
}

std::string nfkc(std::string_view s) {
  utf8proc_uint8_t* mapped = nullptr;
  const utf8proc_ssize_t n = utf8proc_map(
      reinterpret_cast<const utf8proc_uint8_t*>(s.data()), static_cast<utf8proc_ssize_t>(s.size()),
      &mapped,
      static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT));
  if (n < 0) return utf8::Sanitize(s);
  std::string out(reinterpret_cast<const char*>(mapped), static_cast<size_t>(n));
  std::free(mapped);
  return out;
}

std::string normalizeText(std::string_view s) { return *normalize(s, true, SIZE_MAX); }

std::string normalizeFormatting(std::string_view s) { return *normalize(s, false, SIZE_MAX); }

Result<std::string> convertWithLimits(std::string_view path, std::string_view content,
                                      const ConvertLimits& limits) {
  if (IsPlainText(path)) return normalizeText(content);
  const std::string ext = lowerExt(path);
  if (auto it = formattingTable().find(ext); it != formattingTable().end()) {
    return runConverter(it->second, content, false, limits);
  }
  if (auto it = textTable().find(ext); it != textTable().end()) {
    return runConverter(it->second, content, true, limits);
  }
  return Fail(Error(ErrUnsupported().text() + "：" + ext, ErrUnsupported().kind()));
}

Result<std::string> ConvertToText(std::string_view path, std::string_view content) {
  return convertWithLimits(path, content, ConvertLimits{});
}

Result<std::string> readZipFile(const zip::Archive& archive, size_t index, uint64_t max_bytes) {
  bool open_failed = false;
  auto data = archive.ReadAll(index, max_bytes, &open_failed);
  // A size cap names the entry too, wherever it was hit, so the user knows which part it was.
  if (!data && (open_failed || data.error().is(ErrorKind::TooLarge))) {
    return std::unexpected(Wrap(fmt::format("讀 {} 失敗：", archive.Name(index)), data.error()));
  }
  return data;
}

}  // namespace dovrel::collector
