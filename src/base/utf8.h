// UTF-8 toolkit. Invalid input is never an error here: each invalid byte reads as one
// U+FFFD, so counts, cuts and replacements agree everywhere in the program.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes the code point at s[i] and advances i. An invalid or truncated sequence (overlong,
// surrogate, above U+10FFFF) yields U+FFFD and advances by exactly one byte.
inline char32_t Decode(std::string_view s, size_t& i);

// Appends the UTF-8 encoding of c (surrogates and values past U+10FFFF become U+FFFD).
void Append(std::string& out, char32_t c);

bool Valid(std::string_view s);

// The text with each invalid byte replaced by U+FFFD.
std::string Sanitize(std::string_view s);

// Number of code points, an invalid byte counting as one.
size_t Count(std::string_view s);

// The first n code points (invalid bytes count as one each and stay as they are).
std::string_view Cut(std::string_view s, size_t n);

// Unicode White_Space (includes U+0085, U+00A0, U+1680, U+2000–U+200A, U+2028, U+2029,
// U+202F, U+205F and U+3000).
bool IsSpace(char32_t c);

// Trims Unicode white space at both ends / at one end.
std::string_view TrimSpace(std::string_view s);
std::string_view TrimLeftSpace(std::string_view s);
std::string_view TrimRightSpace(std::string_view s);

// True when the text is empty after trimming white space.
bool IsBlank(std::string_view s);

// A double-quoted literal with Go-style escapes (\a \b \f \n \r \t \v \\ \"), non-printable
// code points as \xNN, \uNNNN or \UNNNNNNNN, and each invalid byte as \xNN. Printable
// non-ASCII text stays as it is.
std::string Quote(std::string_view s);

// s itself when every code point is printable (IsPrint) and valid, else Quote(s): a name
// shown on a terminal can then never carry an escape sequence or a line break into it.
std::string QuoteUnlessPrintable(std::string_view s);

// Graphic per Unicode categories L, M, N, P, S and the ASCII space.
bool IsPrint(char32_t c);

// ASCII-only case mapping; other bytes pass through.
std::string AsciiLower(std::string_view s);
// Every letter in lower case by its simple (one code point to one) mapping; an invalid byte
// stays as it is.
std::string Lower(std::string_view s);

// The pieces of s between the ASCII separator byte sep, empty ones kept: "a,,b," gives
// "a", "", "b", "" and "" gives one empty piece. Never splits a multi-byte sequence.
std::vector<std::string_view> Split(std::string_view s, char sep);

// Inline: every scan over a whole document goes through it.
inline char32_t Decode(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  size_t need;
  char32_t c;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, c = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, c = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, c = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return kReplacement;
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      ++i;
      return kReplacement;
    }
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return kReplacement;
    }
    c = (c << 6) | (b & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++i;
    return kReplacement;
  }
  i += need + 1;
  return c;
}

}  // namespace dovrel::utf8
