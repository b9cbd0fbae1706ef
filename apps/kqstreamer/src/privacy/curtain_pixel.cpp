/*
 * Computes the curtain on the CPU with the same constants as the HLSL pixel shader.
 * make_curtain_frame runs once per frame and folds the size and clock into a CurtainFrame.
 * curtain_background then runs per pixel with that frame, adding seven layers in order.
 * curtain_blend and curtain_unorm8 turn the background and an overlay pixel into output bytes.
 * Layers after the first are skipped wherever their contribution is zero or negligible.
 */
#include "privacy/curtain_pixel.h"

#include <algorithm>
#include <cmath>

namespace kq {
namespace {

float saturate(float v) { return std::clamp(v, 0.0f, 1.0f); }

float smoothstep(float e0, float e1, float x) {
  const float t = saturate((x - e0) / (e1 - e0));
  return t * t * (3.0f - 2.0f * t);
}

float frac(float v) { return v - std::floor(v); }

CurtainRgb lerp(CurtainRgb a, CurtainRgb b, float s) {
  return {a.r + (b.r - a.r) * s, a.g + (b.g - a.g) * s, a.b + (b.b - a.b) * s};
}

// Adds only to green and blue, because every light colour this file layers on has a red of zero.
void add(CurtainRgb& c, float g, float b, float k) {
  c.g += g * k;
  c.b += b * k;
}

// Beyond these distances the exponential terms are below 1e-6 and change no output byte.
constexpr float kNegligibleExponent = 14.0f;

}  // namespace

CurtainFrame make_curtain_frame(std::uint32_t width, std::uint32_t height, float time_sec) {
  CurtainFrame f;
  f.width = static_cast<float>(width);
  f.height = static_cast<float>(height);
  f.time = time_sec;
  // A side of 0 must not divide by zero: the scale is at least one pixel.
  f.m = std::max(std::min(f.width, f.height), 1.0f);
  f.cx = 0.5f * f.width;
  f.cy = 0.41f * f.height;
  f.grid = std::max(0.048f * f.m, 28.0f);
  f.pulse = 0.85f + 0.15f * std::sin(2.1f * time_sec);
  f.ring_a = 1.65f * time_sec;
  // The faint arc uses cos(a + ring_b), so it turns against the bright arc's cos(a - ring_a);
  // adding pi starts it on the opposite side.
  f.ring_b = 1.1f * time_sec + 3.14159f;
  f.bar_cy = f.cy + 0.245f * f.m;
  f.bar_w = 0.34f * f.m;
  f.bar_h = std::max(0.0045f * f.m, 3.0f);
  f.bar_head = 0.5f * f.width + std::sin(1.7f * time_sec) * 0.38f * f.bar_w;
  f.overlay_shift = std::sin(1.8f * time_sec) * 4.0f;
  return f;
}

CurtainRgb curtain_background(const CurtainFrame& f, float px, float py) {
  const float dx = (px - f.cx) / f.m;
  const float dy = (py - f.cy) / f.m;
  const float r2 = dx * dx + dy * dy;
  const float r = std::sqrt(r2);

  // 1. Background, darker outwards.
  CurtainRgb bg = lerp({0.035f, 0.075f, 0.11f}, {0.018f, 0.032f, 0.045f}, saturate(1.15f * r));

  // 2. Breathing grid (lines at whole multiples of the spacing).
  const float gx = std::fabs(frac(px / f.grid - 0.5f) - 0.5f) * f.grid;
  // gx and gy are distances in pixels to the nearest grid line; with a grid of 28 and px of 29,
  // frac(0.536) - 0.5 gives 0.036, which times 28 is 1 pixel.
  const float gy = std::fabs(frac(py / f.grid - 0.5f) - 0.5f) * f.grid;
  const float line = 1.0f - smoothstep(0.0f, 1.35f, std::min(gx, gy));
  const float fade = 1.0f - saturate(0.85f * r);
  if (line > 0.0f && fade > 0.0f) {
    const float breath = 0.45f + 0.55f * std::sin(0.9f * f.time + 3.0f * r);
    add(bg, 0.55f, 0.78f, line * 0.055f * breath * fade);
  }

  // 3. Halo behind the emblem.
  if (16.0f * r2 < kNegligibleExponent) add(bg, 0.78f, 1.0f, std::exp(-16.0f * r2) * 0.38f * f.pulse);

  // 4. Rotating ring with a bright arc one way and a faint one the other way.
  const float k1 = (r - 0.155f) * 95.0f;
  // exp(-14) is about 8.3e-7, so outside this band the ring is not computed at all, which also
  // skips atan2 for most pixels.
  if (k1 * k1 < kNegligibleExponent) {
    const float ring = std::exp(-k1 * k1);
    const float a = std::atan2(dy, dx);
    const float s1 = 0.5f + 0.5f * std::cos(a - f.ring_a);
    const float s2 = 0.5f + 0.5f * std::cos(a + f.ring_b);
    // The powers are built from products to match the shader's pow(s, 4) and pow(s, 6).
    const float s1_2 = s1 * s1;
    const float s2_3 = s2 * s2 * s2;
    const float sweep = 0.35f + 0.65f * s1_2 * s1_2;
    const float sweep2 = 0.35f * s2_3 * s2_3;
    add(bg, 0.83f, 1.0f, ring * (sweep + sweep2) * 0.95f);
  }

  // 5. Thin outer ring.
  const float k2 = (r - 0.183f) * 130.0f;
  if (k2 * k2 < kNegligibleExponent) add(bg, 0.58f, 1.0f, std::exp(-k2 * k2) * 0.25f * f.pulse);

  // 6. Light bar under the title with its moving glow.
  const float bx = std::fabs(px - 0.5f * f.width);
  const float by = std::fabs(py - f.bar_cy);
  // Only pixels inside the bar's box, up to 1.6 bar heights from its centre line, are touched. The
  // track fades between 0.4 and 1 bar height from the centre line, and over the last 0.04 bar
  // widths at each end.
  if (bx < 0.5f * f.bar_w && by < 1.6f * f.bar_h) {
    const float track = (1.0f - smoothstep(0.4f * f.bar_h, f.bar_h, by)) *
                        (1.0f - smoothstep(0.46f * f.bar_w, 0.5f * f.bar_w, bx));
    bg = lerp(bg, {0.05f, 0.16f, 0.22f}, 0.85f * track);
    const float q = (px - f.bar_head) / (0.14f * f.bar_w);
    const float glow = std::exp(-q * q) * track;
    add(bg, 0.88f, 1.0f, glow * 1.15f);
  }

  // 7. Thin border.
  const float e = std::min(std::min(px, f.width - px), std::min(py, f.height - py));
  const float border = 1.0f - smoothstep(1.5f, 4.0f, e);
  if (border > 0.0f) bg = lerp(bg, {0.0f, 0.72f, 0.95f}, 0.45f * border);
  return bg;
}

CurtainRgb curtain_blend(CurtainRgb background, CurtainRgb overlay, float alpha) {
  const CurtainRgb c = lerp(background, overlay, alpha);
  return {saturate(c.r), saturate(c.g), saturate(c.b)};
}

std::uint8_t curtain_unorm8(float value) {
  // Rounds to nearest: a value of 0.5 gives 127.5, which lround turns into 128.
  return static_cast<std::uint8_t>(std::lround(saturate(value) * 255.0f));
}

}  // namespace kq
