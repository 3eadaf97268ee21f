// The status item's icon, drawn by us: a double chevron pointing right, in an accent blue
// with a light rim so it reads on light and dark panels alike.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdint>
#include <vector>

namespace dovrel::shell {

struct IconImage {
  int size = 0;
  // size×size pixels, ARGB, straight (not premultiplied) alpha, one uint32 per pixel.
  std::vector<uint32_t> argb;
};

IconImage DrawChevronIcon(int size);
// The same image as a pixbuf (a new reference): the status item's fallback icon and the
// window's own icon.
GdkPixbuf* ChevronPixbuf(int size);

}  // namespace dovrel::shell
