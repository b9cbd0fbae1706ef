// The overlay's portable text tools: font keys, the fallback chain, the font cache and the
// measured-size rule.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "kq/core/overlay.h"

namespace kq {
namespace {

// Sizes become whole tenths: 13.55 still gives 135 like 13.5. Zero, negatives and NaN give 0,
// while 1e12 and infinity saturate at the uint32 maximum.
TEST(OverlayFonts, KeysCountTenthsOfAPixel) {
  struct Case {
    float size;
    std::uint32_t tenths;
  };
  for (const Case& c : {Case{13.5f, 135}, Case{13.55f, 135}, Case{13.6f, 136}, Case{0.5f, 5},
                        Case{0.0f, 0}, Case{-3.0f, 0}, Case{NAN, 0},
                        Case{1e12f, std::numeric_limits<std::uint32_t>::max()},
                        Case{INFINITY, std::numeric_limits<std::uint32_t>::max()}}) {
    EXPECT_EQ(make_font_key(FontSpec{"Segoe UI", c.size, 1}).tenths, c.tenths) << c.size;
  }
  // 0.5 and NaN both become 1.0, while 20.25 is kept as it is.
  EXPECT_FLOAT_EQ(font_em_size(0.5f), 1.0f);
  EXPECT_FLOAT_EQ(font_em_size(NAN), 1.0f);
  EXPECT_FLOAT_EQ(font_em_size(20.25f), 20.25f);
}

struct FakeFont {
  std::string family;
  std::uint8_t style;
  float em;
};

// Requests whose sizes share a tenth share one cached font, built at the first request's size.
TEST(OverlayFonts, CacheSharesATenthAndFallsBackToBold) {
  FontCache<FakeFont> cache;
  std::vector<std::string> tried;
  const FontCache<FakeFont>::Maker make = [&](const FontChoice& c, float em) {
    tried.push_back(c.family.value_or("<generic>"));
    const std::string family = c.family.value_or("sans-serif");
    if (family == "Nope" || family == "Segoe UI") return std::unique_ptr<FakeFont>();
    return std::make_unique<FakeFont>(FakeFont{family, c.style, em});
  };
  FakeFont& a = cache.get({"Real", 13.5f, 0}, make);
  FakeFont& b = cache.get({"Real", 13.55f, 0}, make);
  FakeFont& c = cache.get({"Real", 13.6f, 0}, make);
  EXPECT_EQ(&a, &b);
  EXPECT_NE(&a, &c);
  EXPECT_EQ(a.em, 13.5f);  // made at the first request's size
  EXPECT_EQ(cache.size(), 2u);

  tried.clear();
  // The maker fails for Nope and Segoe UI, so the chain moves on to Arial, built bold. The result
  // is cached under the original request, so asking again returns it without retrying the chain.
  FakeFont& missing = cache.get({"Nope", 10.0f, 0}, make);
  EXPECT_EQ(tried, (std::vector<std::string>{"Nope", "Segoe UI", "Arial"}));
  EXPECT_EQ(missing.family, "Arial");
  EXPECT_EQ(missing.style, kFontBold);
  EXPECT_EQ(&cache.get({"Nope", 10.0f, 0}, make), &missing);  // cached under the request

  // The key keeps 5 tenths, but the font is built at 1.0 by font_em_size.
  FakeFont& tiny = cache.get({"Real", 0.5f, 0}, make);
  EXPECT_EQ(tiny.em, 1.0f);
  EXPECT_EQ(make_font_key({"Real", 0.5f, 0}).tenths, 5u);

  // The chain starts with the requested family and style and ends with a generic bold choice that
  // has no family.
  const auto chain = font_fallback_chain({"X", 9.0f, 0});
  ASSERT_EQ(chain.size(), 4u);
  EXPECT_EQ(chain[0], (FontChoice{std::string("X"), 0}));
  EXPECT_EQ(chain[3], (FontChoice{std::nullopt, kFontBold}));
}

// Width is rounded up. Height is the larger of the measured height and 1.2 times the size, rounded
// up: 9.1 against 12 gives 12, and 15.01 against 12 gives 16. With a NaN size only the measured
// 7.5 counts, giving 8.
TEST(OverlayFonts, MeasuredSizeRule) {
  EXPECT_EQ(text_box_size(10.2f, 9.1f, 10.0f), (TextSize{11.0f, 12.0f}));  // at least 1.2 x size
  EXPECT_EQ(text_box_size(10.0f, 15.01f, 10.0f), (TextSize{10.0f, 16.0f}));
  const TextSize nan_size = text_box_size(3.0f, 7.5f, NAN);
  EXPECT_EQ(nan_size, (TextSize{3.0f, 8.0f}));
}

}  // namespace
}  // namespace kq
