// The Windows side of the Media Foundation decoder: a decoder around a transform already made.
#pragma once

#include <mftransform.h>

#include <cstdint>

#include "decode/mf_decoder.h"

namespace kq {

// Sets up `transform` (asynchronous unlock and low latency, the input type, the output type,
// streaming) and wraps it; the decoder keeps its own reference. open_media_foundation_decoder
// calls this with the transform the enumeration found.
DecoderResult media_foundation_decoder_for(IMFTransform* transform, std::uint8_t codec, std::uint16_t width,
                                          std::uint16_t height, bool p010);

}  // namespace kq
