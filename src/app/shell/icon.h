// The status item's icon, drawn by us: a double chevron pointing right, in an accent blue
// with a light rim so it reads on light and dark panels alike.
#pragma once

#include <cstdint>
#include <vector>

namespace dovrel::shell {

struct IconImage {
  int size = 0;
  // size×size pixels, ARGB, straight (not premultiplied) alpha, one uint32 per pixel.
  std::vector<uint32_t> argb;
};

IconImage DrawChevronIcon(int size);

}  // namespace dovrel::shell
