// File trees compiled into the executable (cmake/Embed.cmake writes the data).
#pragma once

#include <span>
#include <string_view>

namespace dovrel {

struct EmbeddedFile {
  std::string_view path;  // relative, "/"-separated
  std::string_view data;
};

// Sorted by path, byte order.
using EmbeddedTree = std::span<const EmbeddedFile>;

namespace embedded {
EmbeddedTree templatefs();
// The desktop app's page (src/app/frontend/dist), in the shell library.
EmbeddedTree frontend();
}  // namespace embedded

}  // namespace dovrel
