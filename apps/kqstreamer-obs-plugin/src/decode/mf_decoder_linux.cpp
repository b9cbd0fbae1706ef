#include "decode/mf_decoder.h"

namespace kq {

DecoderResult open_media_foundation_decoder(std::uint8_t codec, std::uint16_t, std::uint16_t, bool) {
  return make_error("Sin decodificador Media Foundation para " + codec_display_name(codec));
}

}  // namespace kq
