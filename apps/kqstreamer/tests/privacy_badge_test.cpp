// The privacy badge's card: metrics at several DPIs, its place on the screen, the hotkey line,
// the blink and the drawing order, with a measurer of fixed text sizes.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "privacy/badge_layout.h"

namespace kq {
namespace {

// Reports fixed sizes: the title and the line as given, and records the requests.
class FixedMeasurer : public TextMeasurer {
 public:
  TextSize title{180.0f, 17.0f};
  TextSize line{212.0f, 14.0f};
  std::vector<FontSpec> asked;
  TextSize measure_text(std::string_view text, const FontSpec& font) override {
    asked.push_back(font);
    return text == kBadgeTitle ? title : line;
  }
};

TEST(PrivacyBadge, MetricsFollowTheDpi) {
  struct Case {
    std::uint32_t dpi;
    float title_size, line_size;
    std::int32_t px, py, bar, square, y, right;
  };
  const Case cases[] = {
      {96, 13.5f, 11.5f, 14, 10, 4, 7, 76, 20},
      {144, 20.25f, 17.25f, 21, 15, 6, 11, 114, 30},  // 10.5 rounds away from zero
      {48, 6.75f, 5.75f, 7, 5, 3, 5, 38, 10},         // bar and square at their minimum
      {0, 13.5f, 11.5f, 14, 10, 4, 7, 76, 20},        // unknown DPI counts as 96
  };
  for (const Case& c : cases) {
    FixedMeasurer measurer;
    const BadgeLayout l = layout_privacy_badge(c.dpi, 1920, "", measurer);
    EXPECT_FLOAT_EQ(l.title_font.size, c.title_size) << c.dpi;
    EXPECT_FLOAT_EQ(l.line_font.size, c.line_size) << c.dpi;
    EXPECT_EQ(l.title_font.style, kFontBold);
    EXPECT_EQ(l.line_font.style, kFontRegular);
    EXPECT_EQ(l.title_font.family, kOverlayFontFamily);
    EXPECT_EQ(l.margin_x, c.px) << c.dpi;
    EXPECT_EQ(l.margin_y, c.py) << c.dpi;
    EXPECT_EQ(l.bar, c.bar) << c.dpi;
    EXPECT_EQ(l.square, c.square) << c.dpi;
    EXPECT_EQ(l.at.y, c.y) << c.dpi;
    EXPECT_EQ(l.right_margin, c.right) << c.dpi;
    // The window's right edge sits the right margin from the screen's right edge (6 pixels of
    // the window lie beyond the content width).
    EXPECT_EQ(l.at.x + (l.width - 6) + c.right + 6, 1920) << c.dpi;
  }
}

TEST(PrivacyBadge, WindowSizeFromTheMeasuredTexts) {
  FixedMeasurer m;  // title 180 x 17, line 212 x 14
  BadgeLayout l = layout_privacy_badge(96, 1920, "", m);
  // ceil(212 + 3*14 + 4) + 6 and ceil(2*10 + 17 + 3 + 14) + 2
  EXPECT_EQ(l.width, 264);
  EXPECT_EQ(l.height, 56);
  EXPECT_EQ(l.at, (OverlayPoint{1920 - 258 - 20 - 6, 76}));
  m.line = {212.4f, 14.2f};
  l = layout_privacy_badge(144, 2560, "", m);
  // ceil(212.4 + 63 + 6) = 282 -> 288; ceil(30 + 17 + 4.5 + 14.2) = 66 -> 68
  EXPECT_EQ(l.width, 288);
  EXPECT_EQ(l.height, 68);
  EXPECT_EQ(l.at.x, 2560 - 282 - 30 - 6);
}

TEST(PrivacyBadge, ScreenWidthAndPlacementLimits) {
  FixedMeasurer m;
  EXPECT_EQ(layout_privacy_badge(96, 640, "", m).at.x, 800 - 258 - 20 - 6);  // taken as 800 wide
  m.line.width = 5000.0f;                                                    // wider than the screen
  EXPECT_EQ(layout_privacy_badge(96, 1920, "", m).at.x, 8);
  m.line = {NAN, NAN};
  m.title = {NAN, NAN};
  const BadgeLayout broken = layout_privacy_badge(96, 1920, "", m);
  EXPECT_EQ(broken.width, 6);  // NaN converts to 0
  EXPECT_EQ(broken.height, 2);
}

TEST(PrivacyBadge, HotkeyLine) {
  struct Case {
    const char* setting;
    const char* line;
  };
  for (const Case& c : {Case{"", "Presiona Ctrl+Shift+P para desactivar"},
                        Case{"   ", "Presiona Ctrl+Shift+P para desactivar"},
                        Case{"\t \n", "Presiona Ctrl+Shift+P para desactivar"},
                        Case{"F9", "Presiona F9 para desactivar"},
                        Case{" F9 ", "Presiona  F9  para desactivar"}}) {
    EXPECT_EQ(badge_hotkey_line(c.setting), c.line) << c.setting;
  }
}

TEST(PrivacyBadge, BlinkChangesEverySecondPaint) {
  std::string pattern;
  for (int tick = 1; tick <= 12; ++tick) pattern += badge_square_bright(tick) ? 'B' : 'd';
  EXPECT_EQ(pattern, "BddBBddBBddB");
  EXPECT_TRUE(badge_square_bright(0));
}

// A surface that records what is drawn.
class RecordingDrawing : public OverlayDrawing {
 public:
  std::vector<std::string> ops;
  void fill_rect(float x, float y, float w, float h, std::uint32_t argb) override {
    ops.push_back(text("fill", x, y, w, h, argb));
  }
  void stroke_rect(float x, float y, float w, float h, std::uint32_t argb) override {
    ops.push_back(text("stroke", x, y, w, h, argb));
  }
  void draw_text(float x, float y, std::string_view s, const FontSpec& f, std::uint32_t argb) override {
    ops.push_back(text("text", x, y, f.size, 0, argb) + " " + std::string(s));
  }
  static std::string text(const char* op, float a, float b, float c, float d, std::uint32_t argb) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "%s %g %g %g %g %08X", op, a, b, c, d, argb);
    return buf;
  }
};

TEST(PrivacyBadge, DrawsTheCardInOrder) {
  FixedMeasurer m;
  const BadgeLayout l = layout_privacy_badge(96, 1920, "F9", m);
  RecordingDrawing bright;
  draw_privacy_badge(bright, l, 1);
  EXPECT_EQ(bright.ops, (std::vector<std::string>{
                            "fill 0 0 264 56 EE060B0E",
                            "fill 0 0 4 56 FF00D4FF",
                            "stroke 0.5 0.5 263 55 AA00D4FF",
                            "fill 18 15 7 7 FF00D4FF",  // (17 - 7) / 2 + 10
                            "text 32 10 13.5 0 FFF0F9FF MODO PRIVACIDAD ACTIVO",
                            "text 18 30 11.5 0 FF7DD3FC Presiona F9 para desactivar",
                        }));
  RecordingDrawing dark;
  draw_privacy_badge(dark, l, 2);
  EXPECT_EQ(dark.ops[3], "fill 18 15 7 7 FF0078A8");
}

}  // namespace
}  // namespace kq
