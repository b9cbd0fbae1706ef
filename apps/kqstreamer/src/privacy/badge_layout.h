// The privacy badge's card: an accent bar, a blinking square, "MODO PRIVACIDAD ACTIVO" and the
// line naming the hotkey, in the top right corner of the main screen. Its size and place follow
// the window's DPI and the measured texts; drawing goes to any OverlayDrawing surface.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kq/core/overlay.h"

namespace kq {

inline constexpr const char* kBadgeTitle = "MODO PRIVACIDAD ACTIVO";
inline constexpr std::uint32_t kBadgeCardColour = 0xEE060B0E;
inline constexpr std::uint32_t kBadgeAccentColour = 0xFF00D4FF;
inline constexpr std::uint32_t kBadgeOutlineColour = 0xAA00D4FF;
inline constexpr std::uint32_t kBadgeSquareBright = 0xFF00D4FF;
inline constexpr std::uint32_t kBadgeSquareDark = 0xFF0078A8;
inline constexpr std::uint32_t kBadgeTitleColour = 0xFFF0F9FF;
inline constexpr std::uint32_t kBadgeLineColour = 0xFF7DD3FC;

// DPI / 96, or 1 when the DPI is unknown (0).
float badge_scale(std::uint32_t dpi);

// "Presiona " + the hotkey setting as stored + " para desactivar"; an empty or white-space-only
// setting reads "Ctrl+Shift+P".
std::string badge_hotkey_line(std::string_view hotkey_setting);

// Rounding to the nearest integer, halves away from zero; saturating, not-a-number gives 0.
std::int32_t badge_round(float value);

struct BadgeLayout {
  float scale = 1;
  FontSpec title_font;
  FontSpec line_font;
  std::string line_text;
  TextSize title;
  TextSize line;
  std::int32_t margin_x = 0;  // px
  std::int32_t margin_y = 0;  // py
  std::int32_t bar = 0;       // accent bar width
  std::int32_t square = 0;    // blinking square's side
  std::int32_t width = 1;     // window size
  std::int32_t height = 1;
  std::int32_t right_margin = 0;
  OverlayPoint at;  // window's top-left corner on the screen
};

// The card for a window at `dpi` on a primary screen `screen_width` pixels wide (taken as at
// least 800), with texts measured by `measurer`.
BadgeLayout layout_privacy_badge(std::uint32_t dpi, std::int32_t screen_width,
                                 std::string_view hotkey_setting, TextMeasurer& measurer);

// Whether the square is bright at paint number `tick` (it changes every second paint).
bool badge_square_bright(std::int32_t tick);

// Draws the card (card, accent bar, outline, square, title, line) in that order.
void draw_privacy_badge(OverlayDrawing& drawing, const BadgeLayout& layout, std::int32_t tick);

}  // namespace kq
