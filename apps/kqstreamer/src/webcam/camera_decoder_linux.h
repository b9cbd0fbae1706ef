// Turns what a V4L2 camera delivers (packed YUYV 4:2:2 or Motion-JPEG) into the packed B8G8R8A8
// picture the webcam stream encodes, through libavcodec's MJPEG decoder and libswscale. The
// buffer's length is checked before anything is read from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kq/result.h"
#include "webcam/camera_source.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace kq {

// The four-character codes of the two formats (V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_MJPEG).
inline constexpr std::uint32_t kFourccYuyv = 0x56595559;   // "YUYV"
inline constexpr std::uint32_t kFourccMjpeg = 0x47504A4D;  // "MJPG"

// The largest picture a camera buffer may describe.
inline constexpr std::uint32_t kMaxCameraSide = 8192;

class CameraDecoder {
 public:
  CameraDecoder() = default;
  CameraDecoder(const CameraDecoder&) = delete;
  CameraDecoder& operator=(const CameraDecoder&) = delete;
  ~CameraDecoder();

  // `width` x `height` and `bytes_per_line` are what the camera announced for YUYV; an MJPEG
  // picture brings its own size.
  Status decode(std::uint32_t fourcc, const std::uint8_t* data, std::size_t size,
                std::uint32_t width, std::uint32_t height, std::uint32_t bytes_per_line,
                CameraPicture& out);

 private:
  Status decode_yuyv(const std::uint8_t* data, std::size_t size, std::uint32_t width,
                     std::uint32_t height, std::uint32_t bytes_per_line, CameraPicture& out);
  Status decode_mjpeg(const std::uint8_t* data, std::size_t size, CameraPicture& out);
  Status to_bgra(const std::uint8_t* const planes[], const int strides[], int format,
                 std::uint32_t width, std::uint32_t height, CameraPicture& out);

  AVCodecContext* mjpeg_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  SwsContext* scaler_ = nullptr;
  std::vector<std::uint8_t> padded_;  // the YUYV rows with room after them
};

}  // namespace kq
