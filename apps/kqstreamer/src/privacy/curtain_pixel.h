// The privacy curtain's picture, one pixel at a time: a dark background that darkens outwards,
// a breathing grid, a pulsing halo, a rotating ring of cyan light around the emblem, a light bar
// under the title, a thin border, and the floating overlay (emblem and texts) blended on top.
// The GPU pass (curtain_shader_win.cpp) carries the same formulas and constants in HLSL; the CPU
// renderer runs this function over every pixel.
#pragma once

#include <cstdint>

namespace kq {

struct CurtainRgb {
  float r = 0;
  float g = 0;
  float b = 0;
};

// What is the same for every pixel of one frame: sizes, clock and the values derived from them.
struct CurtainFrame {
  float width = 0;
  float height = 0;
  float time = 0;
  float m = 1;          // min(width, height), at least 1
  float cx = 0;         // centre of the halo and ring
  float cy = 0;
  float grid = 28;      // grid spacing in pixels
  float pulse = 1;      // 0.85 + 0.15 sin(2.1 t)
  float ring_a = 0;     // 1.65 t
  float ring_b = 0;     // 1.1 t + pi
  float bar_cy = 0;     // light bar: centre line, width, height, glowing head
  float bar_w = 0;
  float bar_h = 3;
  float bar_head = 0;
  float overlay_shift = 0;  // the overlay floats by this many pixels (down when positive)
};

CurtainFrame make_curtain_frame(std::uint32_t width, std::uint32_t height, float time_sec);

// The background at pixel position (px, py) (a pixel's centre is at x + 0.5, y + 0.5), before the
// overlay is blended in.
CurtainRgb curtain_background(const CurtainFrame& frame, float px, float py);

// Straight-alpha blend of the overlay colour (0..1 per channel) with alpha a, then clamped.
CurtainRgb curtain_blend(CurtainRgb background, CurtainRgb overlay, float alpha);

// A 0..1 channel as a UNORM byte (round to nearest, clamped).
std::uint8_t curtain_unorm8(float value);

}  // namespace kq
