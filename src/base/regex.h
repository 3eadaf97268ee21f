// RE2 is the program's only regular-expression engine (linear time, no back-references).
// Patterns are built quiet: a pattern that does not compile must never print to standard
// error, where every line would become the app's "last error".
#pragma once

#include <memory>
#include <string_view>

#include <re2/re2.h>

namespace dovrel {

// A compiled pattern; check ok() when the pattern comes from outside.
inline std::unique_ptr<const RE2> CompileRegex(std::string_view pattern) {
  return std::make_unique<const RE2>(re2::StringPiece(pattern.data(), pattern.size()), RE2::Quiet);
}

}  // namespace dovrel
