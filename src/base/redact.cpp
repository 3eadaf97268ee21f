/*
 * Hides secrets inside outside text before it is quoted. Mask replaces whole occurrences, longest
 * secret first, then masks a trailing prefix of any secret. Quote cuts to a code-point limit
 * first, so the new cut end is checked too.
 */
#include "base/redact.h"

#include <algorithm>

#include "base/utf8.h"

namespace dovrel::redact {

std::string Mask(std::string_view outside, std::vector<std::string> secrets) {
  // Blank secrets are removed so an empty secret never matches at every position; each survivor
  // has at least one byte, which the size()-1 below needs.
  std::erase_if(secrets, [](const std::string& s) { return utf8::IsBlank(s); });
  std::sort(secrets.begin(), secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::string out(outside);
  for (const auto& secret : secrets) {
    size_t pos = 0;
    while ((pos = out.find(secret, pos)) != std::string::npos) {
      out.replace(pos, secret.size(), kMasked);
      // The search resumes after the inserted mask, so the mask text is never searched again.
      pos += kMasked.size();
    }
  }
  // The longest leading part of any secret that the text ends with.
  size_t cut = 0;
  for (const auto& secret : secrets) {
    // A whole secret is already masked, so only proper prefixes longer than the best cut so far
    // are tried, longest first. For secret "abcdefgh" and text "key=abcde", n=5 matches with 5
    // code points, at least 4, giving "key=***".
    for (size_t n = std::min(secret.size() - 1, out.size()); n > cut; --n) {
      const std::string_view piece = std::string_view(secret).substr(0, n);
      if (std::string_view(out).ends_with(piece) && utf8::Count(piece) >= kMinTrailingPiece) {
        cut = n;
        break;
      }
    }
  }
  if (cut > 0) out.replace(out.size() - cut, cut, kMasked);
  return out;
}

std::string Quote(std::string_view outside, size_t maxChars, std::vector<std::string> secrets) {
  // The cut comes first so that a secret split by it is still masked at the new end.
  return Mask(utf8::Cut(outside, maxChars), std::move(secrets));
}

}  // namespace dovrel::redact
