// Secrets inside texts that come from outside. A reply from a worker, a model or a storage
// service may echo a key it was sent; such a text is masked before any piece of it is quoted
// in an error or a result. Our own texts (paths, times, dates, counts, keys of records) are
// never passed through here: they are built without secrets in the first place.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel::redact {

// What stands in for a secret.
inline constexpr std::string_view kMasked = "***";

// A leading part of a secret left at the very end of a text by a cut is masked from this
// many characters on; a shorter piece says too little to matter and would mangle words.
inline constexpr size_t kMinTrailingPiece = 4;

// outside with every occurrence of each non-blank secret masked (longer secrets first, so
// one holding another goes whole), and a leading part of a secret (kMinTrailingPiece
// characters or more) at the end of the text masked as well: a reply cut at a byte or
// character limit may end in the middle of an echoed secret.
std::string Mask(std::string_view outside, std::vector<std::string> secrets);

// At most maxChars characters (code points) of outside, masked as Mask does after the cut.
std::string Quote(std::string_view outside, size_t maxChars, std::vector<std::string> secrets);

}  // namespace dovrel::redact
