#include "video/hw_encoder.h"

#include <string>

namespace kq {

// The encoder of this build arrives with its own change; until then creation reports that none
// is available, which ends a session with a readable text.
Result<std::unique_ptr<VideoEncoder>> create_hw_encoder(const std::shared_ptr<GpuDevice>& /*device*/,
                                                        const EncoderParams& params) {
  return Error{"No hay codificador por hardware para " + std::string(codec_display_name(params.codec))};
}

bool hw_encoder_available(std::uint8_t /*codec*/) { return false; }

}  // namespace kq
