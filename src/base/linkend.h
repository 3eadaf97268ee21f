// Where a write of a path lands when the path is a symbolic link that a person made on
// purpose (a config.json kept elsewhere and linked into place): the file at the end of its
// chain of links. A write-then-rename over the link itself would turn the link into a file
// of its own, and the place it points to would never see another change.
#pragma once

#include <string>

namespace dovrel::fs {

// path itself when it is no symbolic link (or cannot be examined); otherwise the path the
// chain of links ends at, each relative link read from the folder it lies in. A chain too
// long to be real (a loop) gives path itself.
std::string LinkEnd(const std::string& path);

}  // namespace dovrel::fs
