// A small always-on-top picture over the screen that never takes the focus and lets the mouse
// through: an overlay window. The library owns the window, its thread, its timer and the text
// tools; the application owns what is drawn through a paint callback, which the overlay thread
// calls on every timer tick and whenever a repaint is requested. Windows: a layered, topmost,
// click-through tool window painted with GDI+. Linux: an override-redirect X window with a
// 32-bit ARGB visual and an empty input shape, painted with cairo; without a display no window
// is made and the program goes on.
#pragma once

#include <atomic>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kq {

// The platform's font family for overlay texts (a family the system ships).
#ifdef _WIN32
inline constexpr const char* kOverlayFontFamily = "Segoe UI";
#else
inline constexpr const char* kOverlayFontFamily = "DejaVu Sans";
#endif

inline constexpr std::uint8_t kFontRegular = 0;
inline constexpr std::uint8_t kFontBold = 1;

// A font request: family name, em size in pixels, style (0 regular, 1 bold; other style bits
// pass through).
struct FontSpec {
  std::string family;
  float size = 0;
  std::uint8_t style = kFontRegular;
};

// Cache key of a request: the family as asked, the size in tenths of a pixel (truncated,
// saturating; negative and not-a-number give 0) and the style. Requests in the same tenth share
// one font.
struct FontKey {
  std::string family;
  std::uint32_t tenths = 0;
  std::uint8_t style = 0;
  auto operator<=>(const FontKey&) const = default;
};

FontKey make_font_key(const FontSpec& spec);

// The em size a font is made at: max(requested, 1); not-a-number gives 1.
float font_em_size(float requested);

// One step of the fallback chain: a family name (none = the system's generic sans-serif) and
// the style to make it with. The requested family comes first with its own style; "Segoe UI",
// "Arial" and the generic family follow, always bold.
struct FontChoice {
  std::optional<std::string> family;
  std::uint8_t style = 0;
  bool operator==(const FontChoice&) const = default;
};
std::vector<FontChoice> font_fallback_chain(const FontSpec& spec);

// Fonts made once per key and kept for the cache's life. `make` is asked with each choice of the
// fallback chain in turn and returns a font or null; the generic choice must succeed.
template <class Font>
class FontCache {
 public:
  using Maker = std::function<std::unique_ptr<Font>(const FontChoice& choice, float em_size)>;

  Font& get(const FontSpec& spec, const Maker& make) {
    FontKey key = make_font_key(spec);
    if (auto found = fonts_.find(key); found != fonts_.end()) return *found->second;
    std::unique_ptr<Font> font;
    for (const FontChoice& choice : font_fallback_chain(spec)) {
      font = make(choice, font_em_size(spec.size));
      if (font) break;
    }
    Font& kept = *font;
    fonts_.emplace(std::move(key), std::move(font));
    return kept;
  }
  std::size_t size() const { return fonts_.size(); }

 private:
  std::map<FontKey, std::unique_ptr<Font>> fonts_;
};

struct TextSize {
  float width = 0;
  float height = 0;
  bool operator==(const TextSize&) const = default;
};

// A measured single line as reported: width rounded up to a whole pixel; height rounded up but
// at least 1.2 x the font size (the rounded height alone when that is not a number).
TextSize text_box_size(float raw_width, float raw_height, float font_size);

// Measures single lines of text. The overlay's own measurer uses the platform's fonts; tests
// and layout code may use another.
class TextMeasurer {
 public:
  virtual ~TextMeasurer() = default;
  // An empty text is (0, 1.2 x size) without touching any font.
  virtual TextSize measure_text(std::string_view text, const FontSpec& font) = 0;
};

// The surface a paint callback draws on; colours are 0xAARRGGBB.
class OverlayDrawing {
 public:
  virtual ~OverlayDrawing() = default;
  virtual void fill_rect(float x, float y, float w, float h, std::uint32_t argb) = 0;
  // A one-pixel outline along the rectangle's edges (pen centred on them).
  virtual void stroke_rect(float x, float y, float w, float h, std::uint32_t argb) = 0;
  // One line of text whose layout box's top-left corner is (x, y); an empty text draws nothing.
  virtual void draw_text(float x, float y, std::string_view text, const FontSpec& font,
                         std::uint32_t argb) = 0;
};

struct OverlayPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const OverlayPoint&) const = default;
};

struct OverlayPlatformCanvas;

// The drawing state handed to the paint callback, made by the overlay thread once the window
// exists and used on that thread only.
struct OverlayCanvas {
  std::uintptr_t window = 0;
  std::uint64_t paint_count = 0;  // left to the paint callback
  bool dragging = false;
  OverlayPoint drag_cursor_start;
  OverlayPoint drag_window_start;
  std::optional<OverlayPoint> position;  // the window's top-left corner as last placed
  std::optional<OverlayPoint> dropped_position;
  bool shown = false;  // left to the paint callback: whether it has shown the window
  bool locked = true;  // while true no drag starts (Windows; the Linux window takes no input)
  OverlayPlatformCanvas* platform = nullptr;
};

// Services for the paint callback, on the overlay thread.
// The window's DPI, 0 when it cannot be read.
std::uint32_t overlay_dpi(OverlayCanvas& canvas);
// The primary screen's width in pixels.
std::int32_t overlay_screen_width(OverlayCanvas& canvas);
// Text measured with the canvas's font cache (the same fonts draw_text uses).
TextMeasurer& overlay_text(OverlayCanvas& canvas);
// Shows the window without activating it and puts it on top; hides it.
void overlay_show(OverlayCanvas& canvas);
void overlay_hide(OverlayCanvas& canvas);
// Puts a shown window on top again.
void overlay_raise(OverlayCanvas& canvas);
// Draws a fresh transparent width x height picture with `draw` and puts it on the screen at
// `at` with per-pixel alpha. False when the picture could not be made (nothing changes).
bool overlay_present(OverlayCanvas& canvas, OverlayPoint at, std::int32_t width,
                     std::int32_t height, const std::function<void(OverlayDrawing&)>& draw);

using OverlayPaint = std::function<void(OverlayCanvas&)>;

// What spawn_overlay returns; the application keeps it for the life of the process.
class OverlayWindow {
 public:
  // The window handle (Windows HWND, X window id); 0 while there is no window, or never.
  std::uintptr_t handle() const { return handle_.load(); }
  // Has the overlay thread call the paint callback once more at once (Windows: posts
  // kOverlayRepaintMessage). Skipped while handle() is 0.
  void request_repaint();

  // Written by the overlay thread.
  std::atomic<std::uintptr_t> handle_{0};
  std::atomic<int> wake_fd_{-1};  // Linux: the write end of the thread's wake-up pipe
};

inline constexpr unsigned kOverlayRepaintMessage = 0x8007;  // WM_APP + 7

// Starts the overlay thread (window title, timer interval in milliseconds, paint callback) and
// returns once the thread reports the window, or after 3 seconds, whichever comes first. When
// the window cannot be made the handle stays 0 and the callback is never called.
std::shared_ptr<OverlayWindow> spawn_overlay(std::string title, std::uint32_t interval_ms,
                                             OverlayPaint paint);

}  // namespace kq
