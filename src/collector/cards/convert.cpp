#include "collector/cards/convert.h"

#include <utf8proc.h>

#include <fmt/format.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <stdexcept>

#include "base/fs.h"
#include "base/utf8.h"
#include "collector/cards/convert_parts.h"
#include "collector/cards/convert_pdf.h"

namespace dovrel::collector {

namespace {

using Converter = Result<std::string> (*)(const DocumentSource&, const ConvertLimits&);

Result<std::string> pdfConverter(const DocumentSource& data, const ConvertLimits& limits) {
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
  return utf8::Lower(base.substr(dot));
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

// Steps 3 to 5: control characters up to U+00FF dropped (tab and line break kept), runs of
// line breaks cut to two, white space trimmed.
std::string finish(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  int breaks = 0;
  size_t kept_end = 0;  // end of the last character that is not white space
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      if (b == '\n') {
        if (breaks < 2 && !out.empty()) out.push_back('\n');
        ++breaks;
        continue;
      }
      if ((b < 0x20 && b != '\t') || b == 0x7F) continue;
      breaks = 0;
      if (b == ' ' || b == '\t' || b == '\v' || b == '\f') {
        if (!out.empty()) out.push_back(static_cast<char>(b));
        continue;
      }
      out.push_back(static_cast<char>(b));
      kept_end = out.size();
      continue;
    }
    const size_t from = i;
    const char32_t c = utf8::Decode(s, i);
    if (c >= 0x80 && c <= 0x9F) continue;
    breaks = 0;
    if (utf8::IsSpace(c)) {
      if (!out.empty()) out.append(s.substr(from, i - from));
      continue;
    }
    if (c == utf8::kReplacement && i - from == 1) {
      utf8::Append(out, utf8::kReplacement);
    } else {
      out.append(s.substr(from, i - from));
    }
    kept_end = out.size();
  }
  // Leading white space never entered; trailing white space goes now.
  out.resize(kept_end);
  return out;
}

Result<std::string> normalize(std::string_view s, bool fold, size_t cap) {
  std::string unified = unifyBreaks(s);
  if (!fold) return finish(unified);
  std::string folded;
  folded.reserve(unified.size());
  if (!nfkcAppend(folded, unified, cap)) return std::unexpected(textTooLarge(cap));
  unified = std::string();
  return finish(folded);
}

Result<std::string> runConverter(Converter conv, const DocumentSource& content, bool fold,
                                 const ConvertLimits& limits, const ConvertTimer& timer) {
  auto raw = conv(content, limits);
  if (!raw) return raw;
  if (raw->size() > limits.max_text_bytes) return std::unexpected(textTooLarge(limits.max_text_bytes));
  auto text = normalize(*raw, fold, limits.max_text_bytes);
  if (!text) return text;
  if (auto late = timer.Check(); !late) return std::unexpected(late.error());
  if (text->empty()) return std::unexpected(ErrNoText());  // normalising trimmed it
  return text;
}

Result<std::string> convertAny(std::string_view path, const DocumentSource& content,
                               const ConvertLimits& limits) {
  const ConvertTimer timer(limits);
  if (IsPlainText(path)) {
    std::string storage;
    bool more = false;
    auto head = content.Head(limits.max_text_bytes, storage, &more);
    if (!head) return std::unexpected(head.error());
    if (more) return std::unexpected(textTooLarge(limits.max_text_bytes));
    auto text = normalize(*head, true, limits.max_text_bytes);
    if (auto late = timer.Check(); text && !late) return std::unexpected(late.error());
    return text;
  }
  const std::string ext = lowerExt(path);
  if (auto it = formattingTable().find(ext); it != formattingTable().end()) {
    return runConverter(it->second, content, false, limits, timer);
  }
  if (auto it = textTable().find(ext); it != textTable().end()) {
    return runConverter(it->second, content, true, limits, timer);
  }
  return Fail(Error(ErrUnsupported().text() + "：" + ext, ErrUnsupported().kind()));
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

namespace {

std::string nfkcWhole(std::string_view s) {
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

// A code point NFKC leaves as it is and that never joins what stands before it: no
// decomposition, a starter, not the second half of any composition (Hangul jamo compose by
// rule rather than by table, so they never count). Text splits before such a character into
// pieces that fold independently.
bool foldsAlone(char32_t c) {
  if (c < 0x80) return true;
  if ((c >= 0x1100 && c <= 0x11FF) || (c >= 0xAC00 && c <= 0xD7A3)) return false;
  const utf8proc_property_t* p = utf8proc_get_property(static_cast<utf8proc_int32_t>(c));
  return p->decomp_seqindex == UINT16_MAX && p->combining_class == 0 &&
         (p->comb_index == UINT16_MAX || p->comb_index < 0x8000);
}

bool joinsNothingBefore(const utf8proc_property_t* p) {
  return p->combining_class == 0 && (p->comb_index == UINT16_MAX || p->comb_index < 0x8000);
}

// Hangul jamo (and the compatibility jamo that fold into them) compose by rule with what
// stands before them.
bool hangulJamo(char32_t c) {
  return (c >= 0x1100 && c <= 0x11FF) || (c >= 0x3130 && c <= 0x318F) ||
         (c >= 0xA960 && c <= 0xA97F) || (c >= 0xD7B0 && c <= 0xD7FF) ||
         (c >= 0xFFA0 && c <= 0xFFDF);
}

}  // namespace

bool nfkcBoundaryBefore(char32_t c) {
  if (c < 0x80) return true;
  if (hangulJamo(c)) return false;
  const utf8proc_property_t* p = utf8proc_get_property(static_cast<utf8proc_int32_t>(c));
  if (!joinsNothingBefore(p)) return false;
  if (p->decomp_seqindex == UINT16_MAX) return true;
  // What it folds into must not join what stands before it either.
  utf8proc_int32_t first[32];
  int boundclass = UTF8PROC_BOUNDCLASS_START;
  const utf8proc_ssize_t n = utf8proc_decompose_char(
      static_cast<utf8proc_int32_t>(c), first, 32,
      static_cast<utf8proc_option_t>(UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT), &boundclass);
  if (n <= 0 || n > 32) return false;
  const char32_t f = static_cast<char32_t>(first[0]);
  return !hangulJamo(f) && joinsNothingBefore(utf8proc_get_property(first[0]));
}

bool nfkcAppend(std::string& out, std::string_view s, size_t cap) {
  // Most text (ASCII, CJK ideographs) is already in NFKC; only the stretches around the
  // characters that can change go through the library, in pieces cut where folding cannot
  // reach across, so the cap is checked as the text grows and the library never sees more
  // than a few KiB at once. A stretch that offers no such cut for kNfkcMaxStretch bytes (a
  // long run of combining marks, never real text) is cut there anyway.
  static constexpr size_t kPiece = 4096;
  size_t copied = 0;     // s[..copied) is in out
  size_t boundary = 0;   // start of the pending stretch
  size_t last_cut = 0;   // start of the last character the pending stretch may be cut before
  bool dirty = false;    // s[boundary..i) holds a character that may change
  auto fold = [&](size_t end) {
    out.append(nfkcWhole(s.substr(boundary, end - boundary)));
    copied = end;
    return out.size() <= cap;
  };
  for (size_t i = 0; i < s.size();) {
    const size_t at = i;
    const auto b = static_cast<unsigned char>(s[i]);
    const char32_t c = b < 0x80 ? (++i, b) : utf8::Decode(s, i);
    if (foldsAlone(c)) {
      if (dirty) {
        if (!fold(at)) return false;
        dirty = false;
      }
      boundary = at;
      last_cut = at;
      continue;
    }
    const bool cut = nfkcBoundaryBefore(c);
    if (cut) last_cut = at;
    if (!dirty) {
      out.append(s.substr(copied, boundary - copied));
      if (out.size() > cap) return false;
      copied = boundary;
      dirty = true;
      continue;
    }
    if ((cut && at - boundary >= kPiece) || at - last_cut >= kNfkcMaxStretch) {
      if (!fold(at)) return false;
      boundary = at;
      last_cut = at;
    }
  }
  if (dirty) {
    if (!fold(s.size())) return false;
  } else {
    out.append(s.substr(copied));
  }
  return out.size() <= cap;
}

std::string nfkc(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  nfkcAppend(out, s, SIZE_MAX);
  return out;
}

std::string normalizeText(std::string_view s) { return *normalize(s, true, SIZE_MAX); }

std::string normalizeFormatting(std::string_view s) { return *normalize(s, false, SIZE_MAX); }

Result<std::string> convertWithLimits(std::string_view path, const DocumentSource& content,
                                      const ConvertLimits& limits) {
  // However a document manages to outgrow memory, it fails alone: the collector goes on with
  // the next one.
  try {
    return convertAny(path, content, limits);
  } catch (const std::bad_alloc&) {
    return Fail(std::string(kOutOfMemoryText), ErrorKind::TooLarge);
  } catch (const std::length_error&) {
    return Fail(std::string(kOutOfMemoryText), ErrorKind::TooLarge);
  }
}

size_t ConvertReadLimit(std::string_view) { return ConvertLimits{}.max_text_bytes + 1; }

Result<std::string> ConvertToText(std::string_view path, const DocumentSource& content) {
  return convertWithLimits(path, content, ConvertLimits{});
}

DocumentSource DocumentSource::File(int fd, std::string shown) {
  DocumentSource src;
  src.fd_ = fd;
  src.shown_ = std::move(shown);
  return src;
}

Result<std::string_view> DocumentSource::Head(size_t max_bytes, std::string& storage,
                                              bool* more) const {
  if (!isFile()) {
    *more = bytes_.size() > max_bytes;
    return bytes_.substr(0, max_bytes);
  }
  // One byte past the window tells whether the file goes on.
  auto read = fs::ReadFdUpTo(fd_, shown_, max_bytes == SIZE_MAX ? max_bytes : max_bytes + 1);
  if (!read) return std::unexpected(read.error());
  storage = std::move(*read);
  *more = storage.size() > max_bytes;
  if (*more) storage.resize(max_bytes);
  return std::string_view(storage);
}

Status ConvertTimer::Check() const {
  if (limits_.now() <= deadline_) return {};
  return Fail(fmt::format("轉檔超過 {} 秒仍未完成，這份檔案不轉換",
                          static_cast<double>(limits_.max_time.count()) / 1000.0),
              ErrorKind::Timeout);
}

Result<std::unique_ptr<zip::Archive>> openArchive(const DocumentSource& src, size_t max_entries) {
  if (src.isFile()) return zip::Archive::OpenFd(src.fd(), max_entries);
  return zip::Archive::Open(src.bytes(), max_entries);
}

Status streamZipFile(const zip::Archive& archive, size_t index, uint64_t max_bytes,
                     const ConvertTimer& timer, const std::function<bool(std::string_view)>& sink,
                     bool* named) {
  bool open_failed = false;
  Status late;
  if (named != nullptr) *named = true;
  auto read = archive.Stream(index, max_bytes, [&](std::string_view piece) {
    late = timer.Check();
    return late.has_value() && sink(piece);
  }, &open_failed);
  if (!late) return late;
  // A size cap names the entry too, wherever it was hit, so the user knows which part it was.
  if (!read && (open_failed || read.error().is(ErrorKind::TooLarge))) {
    return std::unexpected(Wrap(fmt::format("讀 {} 失敗：", archive.Name(index)), read.error()));
  }
  if (named != nullptr) *named = false;
  return read;
}

Result<std::string> readZipFile(const zip::Archive& archive, size_t index, uint64_t max_bytes,
                                const ConvertTimer& timer, bool* named) {
  std::string out;
  // The declared size may lie; reserve no more than a modest amount on its word.
  if (auto info = archive.Info(index); info && info->declaredSize <= max_bytes) {
    out.reserve(static_cast<size_t>(std::min<uint64_t>(info->declaredSize, 64u << 20)));
  }
  auto read = streamZipFile(archive, index, max_bytes, timer, [&](std::string_view piece) {
    out.append(piece);
    return true;
  }, named);
  if (!read) return std::unexpected(read.error());
  return out;
}

}  // namespace dovrel::collector
