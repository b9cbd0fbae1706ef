// Decoding with a Media Foundation video decoder transform (synchronous or asynchronous,
// hardware included), one compressed frame in and at most one NV12 or P010 picture out.
#pragma once

#include <cstdint>

#include "decode/video_decoder.h"

namespace kq {

// Opens a transform for codec 0 (HEVC), 1 (H.264) or 2 (AV1) of the given frame size, with P010
// output when asked (NV12 otherwise). On a system without Media Foundation (and always on
// Linux) the error "Sin decodificador Media Foundation para " and the codec's name; so too,
// without enumerating again, for a codec and output format the system offered no transform for
// earlier in the process.
DecoderResult open_media_foundation_decoder(std::uint8_t codec, std::uint16_t width, std::uint16_t height,
                                            bool p010);

}  // namespace kq
