// Linux: a PNG held in memory decoded by cairo (the overlay windows, the tray icon).
#pragma once

#include <cairo.h>

#include <cstring>
#include <string_view>

namespace kq {

// A new image surface; check cairo_surface_status, and destroy it in every case.
inline cairo_surface_t* cairo_surface_from_png(std::string_view png) {
  struct Reader {
    std::string_view bytes;
    std::size_t at = 0;
  } reader{png, 0};
  auto read = [](void* closure, unsigned char* out, unsigned int length) {
    auto* r = static_cast<Reader*>(closure);
    if (r->bytes.size() - r->at < length) return CAIRO_STATUS_READ_ERROR;
    std::memcpy(out, r->bytes.data() + r->at, length);
    r->at += length;
    return CAIRO_STATUS_SUCCESS;
  };
  return cairo_image_surface_create_from_png_stream(read, &reader);
}

}  // namespace kq
