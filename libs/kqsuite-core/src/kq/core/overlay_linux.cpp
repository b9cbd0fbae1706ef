// The overlay window on X11: an override-redirect window (no window manager decorates, moves or
// focuses it) with a 32-bit ARGB visual when the server has one, an empty input shape so every
// click goes to the windows below, painted with cairo into an image that is put on the window.
#include "kq/core/overlay.h"
#include "kq/core/overlay_thread.h"

#include <cairo.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <future>
#include <thread>
#include <utility>

namespace kq {

namespace {

// Owns one cairo toy font face reference and the em size it is set at. It lives as long as the
// FontCache that holds it.
struct CairoFont {
  cairo_font_face_t* face = nullptr;
  double em = 1;
  ~CairoFont() {
    if (face != nullptr) cairo_font_face_destroy(face);
  }
};

// No family means cairo's generic "sans-serif". Only the bold bit of the style is used, and the
// slant is always normal. A face in an error state gives null, so FontCache tries the next choice.
std::unique_ptr<CairoFont> make_cairo_font(const FontChoice& choice, float em) {
  const char* family = choice.family ? choice.family->c_str() : "sans-serif";
  cairo_font_face_t* face = cairo_toy_font_face_create(
      family, CAIRO_FONT_SLANT_NORMAL,
      (choice.style & kFontBold) != 0 ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
  if (cairo_font_face_status(face) != CAIRO_STATUS_SUCCESS) {
    cairo_font_face_destroy(face);
    return nullptr;
  }
  auto font = std::make_unique<CairoFont>();
  font->face = face;
  font->em = em;
  return font;
}

void set_source_argb(cairo_t* cr, std::uint32_t argb) {
  // 0xAARRGGBB is split into channels from 0 to 1. Example: 0x80FF0000 gives red 1, green 0, blue
  // 0 and alpha 128/255 ≈ 0.502.
  cairo_set_source_rgba(cr, ((argb >> 16) & 0xFF) / 255.0, ((argb >> 8) & 0xFF) / 255.0,
                        (argb & 0xFF) / 255.0, ((argb >> 24) & 0xFF) / 255.0);
}

}  // namespace

// The X connection, window and cairo state of one overlay thread, used on that thread only. It is
// also the canvas's TextMeasurer, so measuring uses the same font cache as draw_text.
struct OverlayPlatformCanvas : TextMeasurer {
  xcb_connection_t* conn = nullptr;
  xcb_screen_t* screen = nullptr;
  xcb_window_t window = 0;
  xcb_gcontext_t gc = 0;
  // Replaced in open_window by the root depth, or by 32 with an ARGB visual. put_picture sends
  // images at this depth.
  std::uint8_t depth = 24;
  FontCache<CairoFont> fonts;
  // A 1×1 surface that only exists to give a cairo context for measuring outside any paint.
  cairo_surface_t* measure_surface = nullptr;
  cairo_t* measure = nullptr;
  cairo_surface_t* shown_picture = nullptr;  // what is on the window, put again on exposure
  bool map_pending = false;  // shown, to be mapped once its first picture is there

  CairoFont& font(const FontSpec& spec) { return fonts.get(spec, make_cairo_font); }

  TextSize measure_text(std::string_view text, const FontSpec& spec) override {
    // An empty text returns before any font is made.
    if (text.empty()) return {0.0f, spec.size * 1.2f};
    CairoFont& f = font(spec);
    const std::string line(text);
    cairo_set_font_face(measure, f.face);
    cairo_set_font_size(measure, f.em);
    cairo_text_extents_t te{};
    cairo_text_extents(measure, line.c_str(), &te);
    cairo_font_extents_t fe{};
    cairo_font_extents(measure, &fe);
    // Width is the advance, not the ink box. Height is the font's ascent plus descent whatever the
    // text, so every line of a font measures equally tall.
    return text_box_size(static_cast<float>(te.x_advance), static_cast<float>(fe.ascent + fe.descent),
                         spec.size);
  }
};

namespace {

class CairoDrawing final : public OverlayDrawing {
 public:
  CairoDrawing(cairo_t* cr, OverlayPlatformCanvas& canvas) : cr_(cr), canvas_(canvas) {}
  void fill_rect(float x, float y, float w, float h, std::uint32_t argb) override {
    set_source_argb(cr_, argb);
    cairo_rectangle(cr_, x, y, w, h);
    cairo_fill(cr_);
  }
  void stroke_rect(float x, float y, float w, float h, std::uint32_t argb) override {
    set_source_argb(cr_, argb);
    cairo_set_line_width(cr_, 1.0);
    cairo_rectangle(cr_, x, y, w, h);
    cairo_stroke(cr_);
  }
  void draw_text(float x, float y, std::string_view text, const FontSpec& spec,
                 std::uint32_t argb) override {
    if (text.empty()) return;
    CairoFont& f = canvas_.font(spec);
    const std::string line(text);
    cairo_set_font_face(cr_, f.face);
    cairo_set_font_size(cr_, f.em);
    cairo_font_extents_t fe{};
    cairo_font_extents(cr_, &fe);
    set_source_argb(cr_, argb);
    // Cairo places text on its baseline, so the ascent is added to turn y into the top of the
    // layout box.
    cairo_move_to(cr_, x, y + fe.ascent);
    cairo_show_text(cr_, line.c_str());
  }

 private:
  cairo_t* cr_;
  OverlayPlatformCanvas& canvas_;
};

// Puts the last drawn picture on the window: premultiplied 32-bit pixels, the layout of a
// depth-32 (and depth-24) ZPixmap, sent in bands that fit the server's request size.
void put_picture(OverlayPlatformCanvas& p) {
  cairo_surface_t* surface = p.shown_picture;
  if (surface == nullptr) return;
  const int width = cairo_image_surface_get_width(surface);
  const int height = cairo_image_surface_get_height(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  const std::uint8_t* pixels = cairo_image_surface_get_data(surface);
  // The maximum request length is counted in 4-byte units, and 64 bytes are left for the request's
  // own header. Example: 65535 units give 262076 bytes, and a 400-pixel-wide picture (stride 1600)
  // then goes in bands of 163 rows.
  const std::uint32_t max_bytes = xcb_get_maximum_request_length(p.conn) * 4u - 64u;
  // At least one row per band, even when one row exceeds the limit.
  const int rows_per_band =
      std::max(1, static_cast<int>(max_bytes / static_cast<std::uint32_t>(stride)));
  for (int y = 0; y < height; y += rows_per_band) {
    const int rows = std::min(rows_per_band, height - y);
    xcb_put_image(p.conn, XCB_IMAGE_FORMAT_Z_PIXMAP, p.window, p.gc,
                  static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(rows), 0,
                  static_cast<std::int16_t>(y), 0, p.depth,
                  static_cast<std::uint32_t>(stride * rows),
                  pixels + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride));
  }
  xcb_flush(p.conn);
}

// A TrueColor visual of depth 32 (alpha in the top byte), or none.
xcb_visualtype_t* argb_visual(xcb_screen_t* screen) {
  // Returns the first TrueColor visual found among the screen's depth-32 visuals.
  for (auto depths = xcb_screen_allowed_depths_iterator(screen); depths.rem;
       xcb_depth_next(&depths)) {
    if (depths.data->depth != 32) continue;
    for (auto v = xcb_depth_visuals_iterator(depths.data); v.rem; xcb_visualtype_next(&v)) {
      if (v.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR) return v.data;
    }
  }
  return nullptr;
}

void set_title(xcb_connection_t* conn, xcb_window_t window, const std::string& title) {
  // The title bytes go into WM_NAME unchanged. _NET_WM_NAME gets the same bytes as UTF-8 only when
  // both of its atoms can be interned.
  xcb_change_property(conn, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                      static_cast<std::uint32_t>(title.size()), title.data());
  const char* names[2] = {"_NET_WM_NAME", "UTF8_STRING"};
  xcb_atom_t atoms[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    // With only_if_exists 0 the server creates a missing atom. A failed reply leaves 0, and the
    // UTF-8 name is then skipped.
    auto cookie = xcb_intern_atom(conn, 0, static_cast<std::uint16_t>(std::strlen(names[i])), names[i]);
    if (auto* reply = xcb_intern_atom_reply(conn, cookie, nullptr)) {
      atoms[i] = reply->atom;
      std::free(reply);
    }
  }
  if (atoms[0] != 0 && atoms[1] != 0) {
    xcb_change_property(conn, XCB_PROP_MODE_REPLACE, window, atoms[0], atoms[1], 8,
                        static_cast<std::uint32_t>(title.size()), title.data());
  }
}

// Makes the window; false (and nothing kept) when there is no display or it cannot be made.
bool open_window(OverlayPlatformCanvas& p, const std::string& title) {
  int screen_number = 0;
  p.conn = xcb_connect(nullptr, &screen_number);
  // xcb_connect returns a connection object even when it fails, so its error state has to be
  // checked. With a null name it uses the DISPLAY environment variable.
  if (p.conn == nullptr || xcb_connection_has_error(p.conn) != 0) return false;
  auto roots = xcb_setup_roots_iterator(xcb_get_setup(p.conn));
  for (int i = 0; i < screen_number && roots.rem; ++i) xcb_screen_next(&roots);
  // On this and later false returns p.conn stays set, and overlay_thread disconnects it.
  if (roots.rem == 0) return false;
  p.screen = roots.data;

  xcb_visualid_t visual = p.screen->root_visual;
  xcb_colormap_t colormap = p.screen->default_colormap;
  p.depth = p.screen->root_depth;
  // A window whose visual differs from the root's needs a colormap made for that visual. Without a
  // depth-32 visual, the window takes the root's visual and depth and has no per-pixel alpha.
  if (xcb_visualtype_t* argb = argb_visual(p.screen)) {
    visual = argb->visual_id;
    p.depth = 32;
    colormap = xcb_generate_id(p.conn);
    xcb_create_colormap(p.conn, XCB_COLORMAP_ALLOC_NONE, colormap, p.screen->root, visual);
  }
  p.window = xcb_generate_id(p.conn);
  const std::uint32_t mask = XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_OVERRIDE_REDIRECT |
                             XCB_CW_EVENT_MASK | XCB_CW_COLORMAP;
  // Values follow the mask's bit order: background 0, border 0, override-redirect on, only
  // exposure events, then the colormap. A border pixel must be given for a visual that differs
  // from the parent's, or creation fails.
  const std::uint32_t values[] = {0, 0, 1, XCB_EVENT_MASK_EXPOSURE, colormap};
  // The window starts at 1×1. overlay_present gives it its real place and size.
  auto created = xcb_create_window_checked(p.conn, p.depth, p.window, p.screen->root, 0, 0, 1, 1,
                                           0, XCB_WINDOW_CLASS_INPUT_OUTPUT, visual, mask, values);
  // The checked request lets a creation failure be seen here rather than as a later event.
  if (xcb_generic_error_t* error = xcb_request_check(p.conn, created)) {
    std::free(error);
    return false;
  }
  set_title(p.conn, p.window, title);
  // An empty input shape: the window never receives a click; clicks reach what lies below.
  if (const xcb_query_extension_reply_t* shape = xcb_get_extension_data(p.conn, &xcb_shape_id);
      shape != nullptr && shape->present) {
    // Zero rectangles of kind input make an empty input region. Without the shape extension the
    // window keeps its normal input region.
    xcb_shape_rectangles(p.conn, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT,
                         XCB_CLIP_ORDERING_UNSORTED, p.window, 0, 0, 0, nullptr);
  }
  p.gc = xcb_generate_id(p.conn);
  xcb_create_gc(p.conn, p.gc, p.window, 0, nullptr);
  xcb_flush(p.conn);
  p.measure_surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
  p.measure = cairo_create(p.measure_surface);
  return true;
}

void overlay_thread(std::string title, std::uint32_t interval_ms, OverlayPaint paint,
                    std::shared_ptr<OverlayWindow> handle, std::promise<void> ready) {
  OverlayPlatformCanvas platform;
  int wake[2] = {-1, -1};
  // Either failure releases the connection and reports at once, so spawn_overlay does not wait its
  // full 3 s. The paint callback is then never called.
  if (!open_window(platform, title) || pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    if (platform.conn != nullptr) xcb_disconnect(platform.conn);
    ready.set_value();
    return;  // the handle stays 0; the paint callback goes with this thread
  }
  OverlayCanvas canvas;
  canvas.window = platform.window;
  canvas.platform = &platform;
  // The pipe is stored before the handle. A request_repaint that sees a non-zero handle therefore
  // also finds the pipe.
  handle->wake_fd_.store(wake[1]);
  handle->handle_.exchange(platform.window);
  ready.set_value();

  using Clock = std::chrono::steady_clock;
  // An interval of 0 is treated as 1 ms, so the loop does not spin.
  const auto interval = std::chrono::milliseconds(interval_ms == 0 ? 1 : interval_ms);
  auto next_tick = Clock::now() + interval;
  const int x_fd = xcb_get_file_descriptor(platform.conn);
  for (;;) {
    const auto now = Clock::now();
    bool run = false;
    if (now >= next_tick) {
      run = true;
      // The next tick counts from now, not from the missed tick, so a late tick never causes a
      // burst of paints.
      next_tick = now + interval;
    } else {
      pollfd fds[2] = {{x_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      // The wait is truncated to whole milliseconds, and one is added so poll does not return just
      // short of the tick. Example: 2.7 ms left gives 2, and poll waits 3.
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - now);
      (void)poll(fds, 2, static_cast<int>(wait.count()) + 1);
      if ((fds[1].revents & POLLIN) != 0) {
        char drain[64];
        // The pipe is non-blocking, so this drains every pending byte. Several requests then give
        // a single paint.
        while (read(wake[0], drain, sizeof drain) > 0) {
        }
        run = true;  // a repaint request
      }
    }
    // Events are drained on every pass, because xcb may already hold events read from the socket
    // that poll cannot see.
    while (xcb_generic_event_t* event = xcb_poll_for_event(platform.conn)) {
      // The top bit marks events sent by another client and is masked out. An exposure puts the
      // kept picture on the window again.
      if ((event->response_type & 0x7F) == XCB_EXPOSE) put_picture(platform);
      std::free(event);
    }
    if (xcb_connection_has_error(platform.conn) != 0) {
      // The display went away: the overlay stops for good; requests become no-ops.
      handle->handle_.store(0);
      return;
    }
    // At most one paint per pass, whether a tick or a request triggered it.
    if (run) paint(canvas);
  }
}

}  // namespace

void OverlayWindow::request_repaint() {
  if (handle() == 0) return;
  const int fd = wake_fd_.load();
  if (fd < 0) return;
  const char byte = 1;
  (void)!write(fd, &byte, 1);
}

void run_overlay_thread(std::string title, std::uint32_t interval_ms, OverlayPaint paint,
                        std::shared_ptr<OverlayWindow> handle, std::promise<void> ready) {
  overlay_thread(std::move(title), interval_ms, std::move(paint), std::move(handle),
                 std::move(ready));
}

std::uint32_t overlay_dpi(OverlayCanvas& canvas) {
  const xcb_screen_t* s = canvas.platform->screen;
  // The screen's width in pixels and in millimetres give the DPI. Example: 1920 px over 508 mm
  // gives 96. A reported width of 0 mm gives 0.
  if (s->width_in_millimeters == 0) return 0;
  return static_cast<std::uint32_t>(
      std::lround(s->width_in_pixels * 25.4 / s->width_in_millimeters));
}

std::int32_t overlay_screen_width(OverlayCanvas& canvas) {
  return canvas.platform->screen->width_in_pixels;
}

TextMeasurer& overlay_text(OverlayCanvas& canvas) { return *canvas.platform; }

// The window is mapped once it has its picture (an unpainted window would flash), and the
// picture is put again on the exposure that mapping brings.
void overlay_show(OverlayCanvas& canvas) { canvas.platform->map_pending = true; }

void overlay_hide(OverlayCanvas& canvas) {
  OverlayPlatformCanvas& p = *canvas.platform;
  p.map_pending = false;
  xcb_unmap_window(p.conn, p.window);
  xcb_flush(p.conn);
}

void overlay_raise(OverlayCanvas& canvas) {
  OverlayPlatformCanvas& p = *canvas.platform;
  const std::uint32_t above = XCB_STACK_MODE_ABOVE;
  xcb_configure_window(p.conn, p.window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
  xcb_flush(p.conn);
}

bool overlay_present(OverlayCanvas& canvas, OverlayPoint at, std::int32_t width,
                     std::int32_t height, const std::function<void(OverlayDrawing&)>& draw) {
  OverlayPlatformCanvas& p = *canvas.platform;
  // Sizes are capped at 0x7FFF because X passes window and image sizes as 16-bit values.
  if (width <= 0 || height <= 0 || width > 0x7FFF || height > 0x7FFF) return false;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return false;
  }
  cairo_t* cr = cairo_create(surface);
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_GOOD);
  CairoDrawing drawing(cr, p);
  draw(drawing);
  // The context is destroyed and the surface flushed before put_picture reads its pixel data.
  cairo_destroy(cr);
  cairo_surface_flush(surface);

  // Negative coordinates keep their two's-complement bits through the cast, and the server reads
  // them as signed. A window can therefore sit partly off screen.
  const std::uint32_t geometry[] = {static_cast<std::uint32_t>(at.x),
                                    static_cast<std::uint32_t>(at.y),
                                    static_cast<std::uint32_t>(width),
                                    static_cast<std::uint32_t>(height)};
  xcb_configure_window(p.conn, p.window,
                       XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                           XCB_CONFIG_WINDOW_HEIGHT,
                       geometry);
  // From here on the new surface is owned as the shown picture until the next successful present.
  if (p.shown_picture != nullptr) cairo_surface_destroy(p.shown_picture);
  p.shown_picture = surface;
  put_picture(p);
  // The first present after overlay_show maps the window only now that it has a picture, then
  // raises it. The exposure that mapping brings puts the picture on again.
  if (p.map_pending) {
    p.map_pending = false;
    xcb_map_window(p.conn, p.window);
    overlay_raise(canvas);
  }
  canvas.position = at;
  return true;
}

}  // namespace kq
