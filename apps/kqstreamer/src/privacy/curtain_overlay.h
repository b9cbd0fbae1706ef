// The curtain's overlay: the emblem with the title "VOLVEMOS ENSEGUIDA" and the product's line
// under it, drawn once per output size into straight-alpha B8G8R8A8 bytes (GDI+ on Windows,
// cairo on Linux) that the curtain blends over its animated background.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kq/result.h"

namespace kq {

inline constexpr const char* kCurtainTitle = "VOLVEMOS ENSEGUIDA";
// The product's web address shown under the title.
inline constexpr const char* kProductWebAddress = "kqstreamer.example";
inline constexpr std::uint32_t kCurtainShadowColour = 0xAA000000;
inline constexpr std::uint32_t kCurtainTitleColour = 0xFFF0F9FF;
inline constexpr std::uint32_t kCurtainLineColour = 0xFF7DD3FC;

// "KQ STREAMER", two spaces, a middle dot, two spaces and the web address.
std::string curtain_second_line();

struct CurtainOverlayLayout {
  float m = 0;              // min(width, height)
  std::int32_t emblem = 0;  // the emblem's side
  std::int32_t emblem_x = 0;
  std::int32_t emblem_y = 0;
  std::int32_t centre_y = 0;  // the emblem's centre line
  float title_size = 0;       // em sizes in pixels: title (bold) and second line (regular)
  float line_size = 0;
  float title_top = 0;  // tops of the layout boxes (the texts are centred across the width)
  float line_top = 0;
};

CurtainOverlayLayout curtain_overlay_layout(std::uint32_t width, std::uint32_t height);

// The overlay of a width x height curtain: width x height x 4 bytes B, G, R, A with straight
// alpha, transparent where nothing is drawn. A missing emblem or font leaves that part out; an
// error only when no picture at all can be made.
Result<std::vector<std::uint8_t>> draw_curtain_overlay(std::uint32_t width, std::uint32_t height);

}  // namespace kq
