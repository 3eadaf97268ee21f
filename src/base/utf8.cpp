/*
 * Processes UTF-8 text code point by code point through Decode. A replacement character with a
 * one-byte advance marks a byte that starts no valid sequence. Validation, sanitizing, counting,
 * cutting, trimming, quoting and lowering all walk the text this way, each treating that
 * invalid-byte case in its own way. Character classes come from utf8proc for printability and
 * case, and from a fixed list for white space.
 */
#include "base/utf8.h"

#include <utf8proc.h>

namespace dovrel::utf8 {

void Append(std::string& out, char32_t c) {
  // Values beyond U+10FFFF and surrogate halves cannot be encoded, so they are written as U+FFFD.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
  // The byte count follows the value: U+00E9 becomes C3 A9, with 0xE9>>6=3 in the lead byte and
  // 0x29 in the continuation byte.
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

namespace {
// Length of the valid sequence at s[i], or 0 when the byte there starts no valid sequence.
size_t ValidLen(std::string_view s, size_t i) {
  size_t j = i;
  const char32_t c = Decode(s, j);
  if (c == kReplacement && j - i == 1) {
    // U+FFFD itself is three bytes; a one-byte advance means the byte was invalid.
    return 0;
  }
  return j - i;
}
}  // namespace

bool Valid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = ValidLen(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string Sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const size_t n = ValidLen(s, i);
    // Each invalid byte becomes its own U+FFFD, and valid sequences are copied unchanged.
    if (n == 0) {
      Append(out, kReplacement);
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

size_t Count(std::string_view s) {
  size_t n = 0;
  // Each Decode step counts once, so an invalid byte counts as one character.
  for (size_t i = 0; i < s.size(); ++n) Decode(s, i);
  return n;
}

std::string_view Cut(std::string_view s, size_t n) {
  size_t i = 0;
  // The cut falls after at most n decode steps, so a valid sequence is never split.
  for (size_t k = 0; k < n && i < s.size(); ++k) Decode(s, i);
  return s.substr(0, i);
}

bool IsSpace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // Covers U+2000 through U+200A, the run of spaces of various widths.
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view TrimLeftSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i;
    if (!IsSpace(Decode(s, j))) break;
    i = j;
  }
  return s.substr(i);
}

namespace {
// The encodings of the non-ASCII white-space code points. A lead byte can never be read as
// part of an earlier sequence, so a suffix equal to one of these is exactly that code point.
constexpr std::string_view kWideSpaces[] = {
    "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
}  // namespace

// The scan runs from the end by bytes, because a suffix cannot be decoded backward; ASCII white
// space is the space and 0x09 through 0x0D.
std::string_view TrimRightSpace(std::string_view s) {
  while (!s.empty()) {
    const auto last = static_cast<unsigned char>(s.back());
    if (last < 0x80) {
      if (last != ' ' && (last < 0x09 || last > 0x0D)) break;
      s.remove_suffix(1);
      continue;
    }
    bool trimmed = false;
    for (std::string_view w : kWideSpaces) {
      if (s.ends_with(w)) {
        s.remove_suffix(w.size());
        trimmed = true;
        break;
      }
    }
    // A non-ASCII final byte that ends no listed space stops the trim.
    if (!trimmed) break;
  }
  return s;
}

std::string_view TrimSpace(std::string_view s) { return TrimRightSpace(TrimLeftSpace(s)); }

// A string trimmed from the left to nothing is all white space, so the right trim is not needed.
bool IsBlank(std::string_view s) { return TrimLeftSpace(s).empty(); }

// Letters, marks, numbers, punctuation and symbols print, and the only separator that prints is
// the ASCII space; controls, format characters, other separators and unassigned code points do
// not.
bool IsPrint(char32_t c) {
  if (c == ' ') return true;
  if (c < 0x20 || c == 0x7F) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC: case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE: case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC: case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

std::string QuoteUnlessPrintable(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t at = i;
    const char32_t c = Decode(s, i);
    const bool invalid = c == kReplacement && i - at == 1;
    // The first invalid byte or unprintable code point makes the whole string quoted.
    if (invalid || !IsPrint(c)) return Quote(s);
  }
  return std::string(s);
}

std::string Quote(std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const size_t start = i;
    const char32_t c = Decode(s, i);
    if (c == kReplacement && i - start == 1) {
      const auto b = static_cast<unsigned char>(s[start]);
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
      continue;
    }
    switch (c) {
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      default: break;
    }
    if (IsPrint(c)) {
      out.append(s.substr(start, i - start));
    } else if (c < 0x80) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      const int digits = c < 0x10000 ? 4 : 8;
      out += digits == 4 ? "\\u" : "\\U";
      for (int d = digits - 1; d >= 0; --d) out.push_back(kHex[(c >> (4 * d)) & 15]);
    }
  }
  out.push_back('"');
  return out;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    // Only A to Z change; other bytes, including non-ASCII ones, stay as they are.
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

std::string Lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const size_t from = i;
    const char32_t c = Decode(s, i);
    // Invalid bytes are copied as they are rather than replaced, so the text is otherwise left
    // untouched.
    if (c == kReplacement && i - from == 1) {
      out.push_back(s[from]);
    } else {
      Append(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
    }
  }
  return out;
}

// The result always has at least one element: "" gives {""}, and "a,,b" gives "a", "" and "b".
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t from = 0;
  for (;;) {
    const size_t at = s.find(sep, from);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(from));
      return out;
    }
    out.push_back(s.substr(from, at - from));
    from = at + 1;
  }
}

}  // namespace dovrel::utf8
