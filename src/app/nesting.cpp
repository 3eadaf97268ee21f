/*
 * Scans the text once without parsing it, so malformed text still yields a depth; [{"a":"]"}]
 * gives 2.
 */
#include "app/nesting.h"

#include <algorithm>

namespace dovrel::app {

size_t jsonNestingDepth(std::string_view text) {
  size_t depth = 0, most = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Skips the escaped character, so \" does not end the string.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      most = std::max(most, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return most;
}

}  // namespace dovrel::app
