// UTF-8 toolkit. Invalid input is never an error here: each invalid byte reads as one
// U+FFFD, so counts, cuts and replacements agree everywhere in the program.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace dovrel::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes the code point at s[i] and advances i. An invalid or truncated sequence (overlong,
// surrogate, above U+10FFFF) yields U+FFFD and advances by exactly one byte.
char32_t Decode(std::string_view s, size_t& i);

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

// Graphic per Unicode categories L, M, N, P, S and the ASCII space.
bool IsPrint(char32_t c);

// ASCII-only case mapping; other bytes pass through.
std::string AsciiLower(std::string_view s);

}  // namespace dovrel::utf8
