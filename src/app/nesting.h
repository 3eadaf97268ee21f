// How deep JSON text nests. The JSON library reads any depth, but copying and writing a tree
// recurse once per level, so text another program wrote (a file, a worker's reply) is measured
// before it is parsed and refused beyond what its records could ever need.
#pragma once

#include <cstddef>
#include <string_view>

namespace dovrel::app {

// The deepest nesting of arrays and objects in the text, counted outside strings.
size_t jsonNestingDepth(std::string_view text);

}  // namespace dovrel::app
