// AV1 on the Linux sender through SVT-AV1's own interface: low-delay prediction at a constant
// rate, no look-ahead, two tile columns, every finished unit taken as soon as the library has
// it. A still picture goes out as a 5-byte repeat (av1_repeat_pictures.h) once the library has
// refined it, and a key frame is served for the very picture it is asked of.
#pragma once

#include <memory>

#include "kq/result.h"
#include "encode/encoder.h"

namespace kq {

// The FFmpeg encoder name this encoder stands in for among the Linux encoder candidates.
inline constexpr const char* kSvtAv1LibraryName = "libsvtav1";

Result<std::unique_ptr<VideoEncoder>> create_svt_av1_encoder(const EncoderParams& params);

}  // namespace kq
