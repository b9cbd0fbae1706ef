/*
 * Lays out and draws the privacy badge. layout_privacy_badge scales fonts, margins and minimum
 * sizes by DPI/96, measures both texts, and derives the window size and its top-right position
 * from them. draw_privacy_badge paints that layout, and badge_square_bright makes the square blink
 * from the paint counter. All float-to-pixel conversions go through saturate_i32, so huge or NaN
 * values cannot overflow.
 */
#include "privacy/badge_layout.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kq {
namespace {

// Float to integer as the card's arithmetic wants it: saturating, not-a-number gives 0.
std::int32_t saturate_i32(double value) {
  // NaN is tested first: every comparison with NaN is false, so it would otherwise reach the cast.
  if (std::isnan(value)) return 0;
  // Out-of-range values clamp to the limits, because casting them would be undefined. In-range
  // values truncate toward zero.
  if (value >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  if (value <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<std::int32_t>(value);
}

// An empty view passes all_of, so an empty setting also counts as blank.
bool is_white_space_only(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  });
}

}  // namespace

float badge_scale(std::uint32_t dpi) {
  // Example: 144 DPI gives 1.5 and 120 DPI gives 1.25.
  return dpi == 0 ? 1.0f : static_cast<float>(dpi) / 96.0f;
}

std::string badge_hotkey_line(std::string_view hotkey_setting) {
  const std::string hotkey =
      is_white_space_only(hotkey_setting) ? std::string("Ctrl+Shift+P") : std::string(hotkey_setting);
  return "Presiona " + hotkey + " para desactivar";
}

// std::round sends halves away from zero: 2.5 becomes 3 and -2.5 becomes -3.
std::int32_t badge_round(float value) { return saturate_i32(std::round(static_cast<double>(value))); }

BadgeLayout layout_privacy_badge(std::uint32_t dpi, std::int32_t screen_width,
                                 std::string_view hotkey_setting, TextMeasurer& measurer) {
  BadgeLayout l;
  const float d = badge_scale(dpi);
  l.scale = d;
  l.title_font = FontSpec{kOverlayFontFamily, 13.5f * d, kFontBold};
  l.line_font = FontSpec{kOverlayFontFamily, 11.5f * d, kFontRegular};
  l.line_text = badge_hotkey_line(hotkey_setting);
  l.title = measurer.measure_text(kBadgeTitle, l.title_font);
  l.line = measurer.measure_text(l.line_text, l.line_font);
  l.margin_x = badge_round(14.0f * d);
  l.margin_y = badge_round(10.0f * d);
  // The floors matter at low DPI. At 48 DPI (d = 0.5), the bar rounds to 2 and is raised to 3, and
  // the square rounds from 3.5 to 4 and is raised to 5.
  l.bar = std::max(badge_round(4.0f * d), 3);
  l.square = std::max(badge_round(7.0f * d), 5);
  // Width is the wider text plus three horizontal margins and the bar. Example at d = 1 with texts
  // 180 and 150 wide: 180 + 42 + 4 = 226.
  const float content_w =
      std::ceil(std::max(l.title.width, l.line.width) + 3.0f * static_cast<float>(l.margin_x) +
                static_cast<float>(l.bar));
  // Height is two vertical margins, the title, a 3·d gap and the line. Example with heights 18 and
  // 15: 20 + 18 + 3 + 15 = 56.
  const float content_h = std::ceil(2.0f * static_cast<float>(l.margin_y) + l.title.height +
                                    3.0f * d + l.line.height);
  const std::int32_t a = saturate_i32(content_w);
  const std::int32_t b = saturate_i32(content_h);
  // The window adds 6 px of width and 2 px of height unless the addition would overflow, and is at
  // least 1. Example: 226 by 56 becomes 232 by 58.
  l.width = std::max(a > std::numeric_limits<std::int32_t>::max() - 6 ? a : a + 6, 1);
  l.height = std::max(b > std::numeric_limits<std::int32_t>::max() - 2 ? b : b + 2, 1);
  l.right_margin = badge_round(20.0f * d);
  const std::int64_t screen = std::max<std::int64_t>(screen_width, 800);
  // Computed in 64 bits so the subtraction cannot overflow. Example: 1920 − 226 − 20 − 6 = 1668.
  // Any result below 9 pins the window at x = 8.
  const std::int64_t x = screen - a - l.right_margin - 6;
  l.at.x = x < 9 ? 8 : static_cast<std::int32_t>(x);
  // 76 px below the top at 96 DPI, or 114 px at 144 DPI.
  l.at.y = badge_round(76.0f * d);
  return l;
}

// Ticks 0 and 1 are bright, 2 and 3 are dark, 4 and 5 bright again.
bool badge_square_bright(std::int32_t tick) { return (tick & 2) == 0; }

void draw_privacy_badge(OverlayDrawing& g, const BadgeLayout& l, std::int32_t tick) {
  const auto w = static_cast<float>(l.width);
  const auto h = static_cast<float>(l.height);
  const auto px = static_cast<float>(l.margin_x);
  const auto py = static_cast<float>(l.margin_y);
  const auto bar = static_cast<float>(l.bar);
  const auto q = static_cast<float>(l.square);
  // The order is the layering: card, then the accent bar over its left edge, then the outline. The
  // outline is inset half a pixel and one pixel smaller so it stays inside the window.
  g.fill_rect(0, 0, w, h, kBadgeCardColour);
  g.fill_rect(0, 0, bar, h, kBadgeAccentColour);
  g.stroke_rect(0.5f, 0.5f, w - 1.0f, h - 1.0f, kBadgeOutlineColour);
  // The square sits one margin right of the bar, centred vertically on the title's height. The
  // title starts one margin further right.
  g.fill_rect(bar + px, (l.title.height - q) / 2.0f + py, q, q,
              badge_square_bright(tick) ? kBadgeSquareBright : kBadgeSquareDark);
  g.draw_text(bar + 2.0f * px, py, kBadgeTitle, l.title_font, kBadgeTitleColour);
  // The second line starts under the title after the same 3·scale gap that content_h reserved.
  g.draw_text(bar + px, py + l.title.height + 3.0f * l.scale, l.line_text, l.line_font,
              kBadgeLineColour);
}

}  // namespace kq
