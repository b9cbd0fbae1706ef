// A camera without hardware: a moving test pattern at a chosen size and rate. It serves the tests
// and any check of the stream on a machine without a camera; it is never listed as a device.
//
// The pattern: four quadrants, red (top left), green (top right), blue (bottom left) and white
// (bottom right), and a black square one eighth of the height wide that moves along the middle
// row by 8 pixels a picture.
#pragma once

#include <cstdint>
#include <memory>

#include "webcam/camera_source.h"

namespace kq {

// Draws picture number `index` of the pattern.
void draw_synthetic_pattern(std::uint32_t width, std::uint32_t height, std::uint64_t index,
                            CameraPicture& out);

// A camera that delivers the pattern at `fps` pictures a second, each read waiting for the next
// picture's time.
std::unique_ptr<CameraSource> make_synthetic_camera(std::uint32_t width, std::uint32_t height,
                                                    std::uint32_t fps);

}  // namespace kq
