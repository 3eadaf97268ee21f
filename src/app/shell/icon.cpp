/*
 * Draws the status icon with cairo into an ARGB32 surface, then copies it out as straight-alpha
 * ARGB words, one per pixel. ChevronPixbuf takes that result and writes it byte by byte into a new
 * RGBA pixbuf.
 */
#include "app/shell/icon.h"

#include <cairo.h>

#include <cstddef>

namespace dovrel::shell {

IconImage DrawChevronIcon(int size) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  const double s = size;
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  // The lambda only builds the path, and each cairo_stroke consumes it, so it is called twice: a
  // wide light stroke (0.2 of size) and then a narrower blue one (0.12). That leaves a rim of 0.04
  // of size on each side.
  auto chevrons = [&] {
    for (double x0 : {0.16, 0.48}) {
      cairo_move_to(cr, s * x0, s * 0.2);
      // At size 32 the first chevron runs from (5.12, 6.4) to (14.72, 16) and back to (5.12,
      // 25.6).
      cairo_line_to(cr, s * (x0 + 0.3), s * 0.5);
      cairo_line_to(cr, s * x0, s * 0.8);
    }
  };
  // The rim first, then the chevrons over it.
  chevrons();
  cairo_set_source_rgba(cr, 1, 1, 1, 0.9);
  cairo_set_line_width(cr, s * 0.2);
  cairo_stroke(cr);
  chevrons();
  cairo_set_source_rgb(cr, 0.12, 0.44, 0.86);
  cairo_set_line_width(cr, s * 0.12);
  cairo_stroke(cr);
  cairo_destroy(cr);
  cairo_surface_flush(surface);

  IconImage out;
  out.size = size;
  out.argb.resize(static_cast<std::size_t>(size) * size);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < size; ++y) {
    // Rows are addressed by stride, which may exceed size * 4.
    const auto* row = reinterpret_cast<const uint32_t*>(data + y * stride);
    for (int x = 0; x < size; ++x) {
      uint32_t p = row[x];  // premultiplied, native order
      uint32_t a = p >> 24;
      // Undoes premultiplication with rounding; for example a = 128 and c = 64 gives (16320 + 64)
      // / 128 = 128. A pixel with zero alpha becomes 0.
      auto un = [a](uint32_t c) { return a ? (c * 255 + a / 2) / a : 0; };
      uint32_t r = un((p >> 16) & 0xff), g = un((p >> 8) & 0xff), b = un(p & 0xff);
      out.argb[static_cast<std::size_t>(y) * size + x] = (a << 24) | (r << 16) | (g << 8) | b;
    }
  }
  cairo_surface_destroy(surface);
  return out;
}

GdkPixbuf* ChevronPixbuf(int size) {
  IconImage img = DrawChevronIcon(size);
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size);
  guchar* px = gdk_pixbuf_get_pixels(pb);
  const int stride = gdk_pixbuf_get_rowstride(pb);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      uint32_t p = img.argb[static_cast<size_t>(y) * size + x];
      // Pixbuf rows may be padded, so rowstride is used; bytes go in R, G, B, A order.
      guchar* d = px + y * stride + x * 4;
      d[0] = (p >> 16) & 0xff;
      d[1] = (p >> 8) & 0xff;
      d[2] = p & 0xff;
      d[3] = p >> 24;
    }
  }
  return pb;
}

}  // namespace dovrel::shell
