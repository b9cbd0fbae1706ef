// The overlay drawn with cairo: the emblem decoded from the built-in PNG, the texts in the
// platform's overlay font family.
#include "privacy/curtain_overlay.h"

#include <cairo.h>

#include <string_view>

#include "kq/core/cairo_png_linux.h"
#include "kq/core/overlay.h"
#include "resources/assets.h"

namespace kq {
namespace {

// Splits an 0xAARRGGBB word into cairo's 0..1 channels; the shadow colour 0xAA000000 becomes black
// at alpha 170/255.
void set_argb(cairo_t* cr, std::uint32_t argb) {
  cairo_set_source_rgba(cr, ((argb >> 16) & 0xFF) / 255.0, ((argb >> 8) & 0xFF) / 255.0,
                        (argb & 0xFF) / 255.0, ((argb >> 24) & 0xFF) / 255.0);
}

void draw_emblem(cairo_t* cr, const CurtainOverlayLayout& l) {
  const auto png = embedded_asset("emblema.png");
  if (!png) return;
  // The PNG is decoded into its own surface, which is destroyed at the end whether or not decoding
  // succeeded.
  cairo_surface_t* emblem = cairo_surface_from_png(*png);
  if (cairo_surface_status(emblem) == CAIRO_STATUS_SUCCESS) {
    const int w = cairo_image_surface_get_width(emblem);
    const int h = cairo_image_surface_get_height(emblem);
    if (w > 0 && h > 0) {
      cairo_save(cr);
      cairo_translate(cr, l.emblem_x, l.emblem_y);
      // The scale maps the image's w x h pixels onto the emblem's square side, so the rectangle
      // below is given in image pixels and a non-square image is stretched.
      cairo_scale(cr, static_cast<double>(l.emblem) / w, static_cast<double>(l.emblem) / h);
      cairo_set_source_surface(cr, emblem, 0, 0);
      cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BEST);
      cairo_rectangle(cr, 0, 0, w, h);
      cairo_fill(cr);
      cairo_restore(cr);
    }
  }
  cairo_surface_destroy(emblem);
}

// One line centred across [x, x + width) with its box's top at `top`.
void draw_centred(cairo_t* cr, const std::string& text, double x, double width, double top,
                  double size, bool bold, std::uint32_t argb) {
  cairo_select_font_face(cr, kOverlayFontFamily, CAIRO_FONT_SLANT_NORMAL,
                         bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, size);
  cairo_text_extents_t te{};
  cairo_text_extents(cr, text.c_str(), &te);
  cairo_font_extents_t fe{};
  cairo_font_extents(cr, &fe);
  set_argb(cr, argb);
  // Centres the text by its advance width and puts the baseline one font ascent below the box top,
  // so `top` is the top of the line rather than its baseline.
  cairo_move_to(cr, x + (width - te.x_advance) / 2.0, top + fe.ascent);
  cairo_show_text(cr, text.c_str());
}

}  // namespace

Result<std::vector<std::uint8_t>> draw_curtain_overlay(std::uint32_t width, std::uint32_t height) {
  // The 16384 bound keeps both sides within int for cairo and keeps the byte count width x height
  // x 4 at no more than 1 GiB.
  if (width == 0 || height == 0 || width > 16384 || height > 16384) {
    return Error{"Tamaño de overlay privacidad no válido"};
  }
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32,
                                                        static_cast<int>(width),
                                                        static_cast<int>(height));
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return Error{"Sin superficie overlay privacidad"};
  }
  cairo_t* cr = cairo_create(surface);
  const CurtainOverlayLayout l = curtain_overlay_layout(width, height);
  draw_emblem(cr, l);
  const double w = width;
  // The shadow is the title drawn first, 2 pixels right and down, so the title covers all of it
  // except its offset edge.
  draw_centred(cr, kCurtainTitle, 2.0, w, l.title_top + 2.0, l.title_size, true, kCurtainShadowColour);
  draw_centred(cr, kCurtainTitle, 0.0, w, l.title_top, l.title_size, true, kCurtainTitleColour);
  draw_centred(cr, curtain_second_line(), 0.0, w, l.line_top, l.line_size, false, kCurtainLineColour);
  // Cairo latches drawing errors in the context's status, so this single check after all drawing
  // covers every call above.
  const cairo_status_t drawn = cairo_status(cr);
  cairo_destroy(cr);
  // Flushing makes the surface's pixel data current before it is read directly.
  cairo_surface_flush(surface);
  if (drawn != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return Error{std::string("Overlay privacidad: ") + cairo_status_to_string(drawn)};
  }

  // Cairo keeps premultiplied native-endian ARGB words (B, G, R, A in memory here); the curtain
  // blends straight alpha.
  std::vector<std::uint8_t> bytes(std::size_t{width} * height * 4);
  const int stride = cairo_image_surface_get_stride(surface);
  const std::uint8_t* data = cairo_image_surface_get_data(surface);
  for (std::uint32_t y = 0; y < height; ++y) {
    const auto* src = reinterpret_cast<const std::uint32_t*>(data + std::size_t{y} * static_cast<std::size_t>(stride));
    std::uint8_t* dst = bytes.data() + std::size_t{y} * width * 4;
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint32_t px = src[x];
      // Pixels with alpha 0 are skipped; they stay zero from the vector's initialisation, which is
      // also transparent.
      const std::uint32_t a = px >> 24;
      if (a != 0) {
        const auto un = [a](std::uint32_t c) {
          // Un-premultiplies with rounding and a cap at 255; for a = 128 and a stored 64 it gives
          // (16320 + 64) / 128 = 128.
          return static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (c * 255 + a / 2) / a));
        };
        dst[0] = un(px & 0xFF);
        dst[1] = un((px >> 8) & 0xFF);
        dst[2] = un((px >> 16) & 0xFF);
        dst[3] = static_cast<std::uint8_t>(a);
      }
      dst += 4;
    }
  }
  cairo_surface_destroy(surface);
  return bytes;
}

}  // namespace kq
