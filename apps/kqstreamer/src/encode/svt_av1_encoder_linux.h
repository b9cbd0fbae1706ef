// AV1 on the Linux sender through SVT-AV1's own interface: low-delay prediction at a constant
// rate, no look-ahead, two tile columns, every finished unit taken as soon as the library has
// it. A still picture goes out as a 5-byte repeat (av1_repeat_pictures.h) once the library has
// refined it, and a key frame is served for the very picture it is asked of.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "kq/result.h"
#include "encode/encoder.h"

namespace kq {

// The FFmpeg encoder name this encoder stands in for among the Linux encoder candidates.
inline constexpr const char* kSvtAv1LibraryName = "libsvtav1";

// What a test holds in the encoder's hands; the program leaves it empty.
struct SvtAv1TestHooks {
  // Runs on the thread that opens an instance ahead for the next key frame, before it opens
  // it: a test holds it there to stand for a machine on which opening one takes long.
  std::function<void()> before_opening_ahead;
  // Least time a call waits for a unit the library is still working on (the program waits up
  // to a frame interval, or 2 s for a new instance's key frame): a test sets a long one to stand
  // for a machine that keeps up with the library, so that which unit each call gives follows
  // the pictures and the requests, not the machine's speed.
  std::chrono::milliseconds least_unit_wait{0};
};

Result<std::unique_ptr<VideoEncoder>> create_svt_av1_encoder(const EncoderParams& params,
                                                              SvtAv1TestHooks hooks = {});

// For tests, called between pictures on the thread that encodes: whether the instance for the
// next key frame that `encoder` (one create_svt_av1_encoder made) opens ahead is open, waiting
// up to `wait` for it. One is started first if none is opening, as the next picture would.
// False for any other encoder.
bool svt_av1_next_key_instance_open(VideoEncoder& encoder, std::chrono::milliseconds wait);

}  // namespace kq
