// The privacy curtain's shader source (HLSL, vertex stage VSMain and pixel stage PSMain): the
// formulas and constants of curtain_pixel.cpp on the GPU. Compiled at run time on Windows.
#pragma once

namespace kq {

extern const char kPrivacyCurtainHlsl[];

}  // namespace kq
