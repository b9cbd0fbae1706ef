/*
 * Converts one camera buffer per call into a BGRA CameraPicture. decode refuses an empty buffer
 * and dispatches on the four-character code. YUYV rows are checked against the announced size and
 * copied into padded_. MJPEG goes through a libavcodec decoder created on the first MJPEG frame
 * and kept. Both paths end in to_bgra, which converts through a cached libswscale context. The
 * codec context, frame, packet, scaler and padded buffer persist across calls and are freed by the
 * destructor.
 */
#include "webcam/camera_decoder_linux.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <cstring>
#include <string>
#include <vector>

namespace kq {
namespace {

// Turns a libav error code into its message for the returned error.
std::string av_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

// The JPEG ("full range") formats under the names libswscale prefers, with their range.
AVPixelFormat plain_format(AVPixelFormat format, bool& full_range) {
  // For example, AV_PIX_FMT_YUVJ422P becomes AV_PIX_FMT_YUV422P with full_range true. Any other
  // format, YUYV included, comes back unchanged with full_range false.
  full_range = true;
  switch (format) {
    case AV_PIX_FMT_YUVJ420P: return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P: return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P: return AV_PIX_FMT_YUV444P;
    case AV_PIX_FMT_YUVJ440P: return AV_PIX_FMT_YUV440P;
    default: full_range = false; return format;
  }
}

}  // namespace

CameraDecoder::~CameraDecoder() {
  sws_freeContext(scaler_);
  av_packet_free(&packet_);
  av_frame_free(&frame_);
  avcodec_free_context(&mjpeg_);
}

Status CameraDecoder::decode(std::uint32_t fourcc, const std::uint8_t* data, std::size_t size,
                             std::uint32_t width, std::uint32_t height,
                             std::uint32_t bytes_per_line, CameraPicture& out) {
  // A null or empty buffer is refused before the format is looked at, so neither decoder sees it.
  if (data == nullptr || size == 0) return Error{"cuadro de webcam vacío"};
  switch (fourcc) {
    case kFourccYuyv: return decode_yuyv(data, size, width, height, bytes_per_line, out);
    case kFourccMjpeg: return decode_mjpeg(data, size, out);
    default: return Error{"formato de webcam no admitido"};
  }
}

Status CameraDecoder::decode_yuyv(const std::uint8_t* data, std::size_t size, std::uint32_t width,
                                  std::uint32_t height, std::uint32_t bytes_per_line,
                                  CameraPicture& out) {
  // Two pixels share one 4-byte group, so the width is even.
  if (width == 0 || height == 0 || width % 2 != 0 || width > kMaxCameraSide ||
      height > kMaxCameraSide) {
    return Error{"tamaño de webcam no válido"};
  }
  // A zero or too-small bytes_per_line falls back to two bytes a pixel; for example, width 640
  // with bytes_per_line 0 gives pitch 1280.
  const std::uint64_t pitch = std::max<std::uint64_t>(bytes_per_line, std::uint64_t{width} * 2);
  // Compared by division so that pitch × height cannot overflow. At 640×480 with pitch 1280, the
  // frame needs 614400 bytes; a size of 614399 gives 614399/480 = 1279, which is less than 1280,
  // so it is refused.
  if (pitch > size / height) {
    return Error{"cuadro de webcam incompleto: " + std::to_string(size) + " bytes"};
  }
  // libswscale's vector code may read a little past the end of a row; a camera buffer can end
  // right at a page boundary, so the rows are converted from a padded copy.
  const std::size_t used = static_cast<std::size_t>(pitch) * height;
  // padded_ keeps its capacity between frames, so frames of the same size reuse it.
  padded_.resize(used + AV_INPUT_BUFFER_PADDING_SIZE);
  std::memcpy(padded_.data(), data, used);
  std::memset(padded_.data() + used, 0, AV_INPUT_BUFFER_PADDING_SIZE);
  const std::uint8_t* planes[4] = {padded_.data(), nullptr, nullptr, nullptr};
  const int strides[4] = {static_cast<int>(pitch), 0, 0, 0};
  return to_bgra(planes, strides, AV_PIX_FMT_YUYV422, width, height, out);
}

Status CameraDecoder::decode_mjpeg(const std::uint8_t* data, std::size_t size, CameraPicture& out) {
  // The limit also keeps size within an int for the av_new_packet call below.
  if (size > std::size_t{64} * 1024 * 1024) return Error{"cuadro de webcam demasiado grande"};
  // Created on the first MJPEG frame and kept. When opening fails, the context is freed, so the
  // next MJPEG frame tries again.
  if (mjpeg_ == nullptr) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
    if (codec == nullptr) return Error{"Sin decodificador MJPEG"};
    mjpeg_ = avcodec_alloc_context3(codec);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (mjpeg_ == nullptr || frame_ == nullptr || packet_ == nullptr) {
      return Error{"Sin memoria para el decodificador MJPEG"};
    }
    // With one thread the decoder does not hold frames back, so a packet's frame can be received
    // right after it is sent. A receive that finds nothing is returned as an error.
    mjpeg_->thread_count = 1;
    if (int rc = avcodec_open2(mjpeg_, codec, nullptr); rc < 0) {
      avcodec_free_context(&mjpeg_);
      return make_error("avcodec_open2 MJPEG", av_text(rc));
    }
  }
  // The decoder reads a little past the data it is given: hand it a padded copy.
  int rc = av_new_packet(packet_, static_cast<int>(size));
  if (rc < 0) return make_error("av_new_packet", av_text(rc));
  std::memcpy(packet_->data, data, size);
  rc = avcodec_send_packet(mjpeg_, packet_);
  // The packet is emptied right after sending, so the next call can refill it.
  av_packet_unref(packet_);
  if (rc < 0) return make_error("MJPEG", av_text(rc));
  rc = avcodec_receive_frame(mjpeg_, frame_);
  if (rc < 0) return make_error("MJPEG", av_text(rc));
  // The size here comes from the JPEG data itself, so it is held to the same limits as an
  // announced YUYV size.
  if (frame_->width <= 0 || frame_->height <= 0 ||
      frame_->width > static_cast<int>(kMaxCameraSide) ||
      frame_->height > static_cast<int>(kMaxCameraSide)) {
    av_frame_unref(frame_);
    return Error{"tamaño de webcam no válido"};
  }
  const std::uint8_t* planes[4] = {frame_->data[0], frame_->data[1], frame_->data[2],
                                   frame_->data[3]};
  Status status = to_bgra(planes, frame_->linesize, frame_->format,
                          static_cast<std::uint32_t>(frame_->width),
                          static_cast<std::uint32_t>(frame_->height), out);
  // The frame's buffers are released once converted; out holds its own copy of the pixels.
  av_frame_unref(frame_);
  return status;
}

Status CameraDecoder::to_bgra(const std::uint8_t* const planes[], const int strides[], int format,
                              std::uint32_t width, std::uint32_t height, CameraPicture& out) {
  bool full_range = false;
  const AVPixelFormat source = plain_format(static_cast<AVPixelFormat>(format), full_range);
  const int w = static_cast<int>(width);
  const int h = static_cast<int>(height);
  // The cached context is reused while size and formats stay the same, and is replaced otherwise.
  // Source and destination sizes are equal, so SWS_POINT only converts colour.
  scaler_ = sws_getCachedContext(scaler_, w, h, source, w, h, AV_PIX_FMT_BGRA, SWS_POINT, nullptr,
                                 nullptr, nullptr);
  if (scaler_ == nullptr) return Error{"sws_getCachedContext webcam"};
  const int* coefficients = sws_getCoefficients(SWS_CS_ITU601);
  // BT.601 on both sides, the input range from plain_format and full-range output. Brightness is
  // 0, and contrast and saturation are 1<<16, which is 1.0 in 16.16 fixed point.
  sws_setColorspaceDetails(scaler_, coefficients, full_range ? 1 : 0, coefficients, 1, 0,
                           1 << 16, 1 << 16);
  out.width = width;
  out.height = height;
  // Room after the last row for the scaler's vector writes; cut off afterwards.
  const std::size_t bytes = std::size_t{width} * height * 4;
  out.bgra.resize(bytes + AV_INPUT_BUFFER_PADDING_SIZE);
  std::uint8_t* dst[4] = {out.bgra.data(), nullptr, nullptr, nullptr};
  const int dst_strides[4] = {w * 4, 0, 0, 0};
  const int rows = sws_scale(scaler_, planes, strides, 0, h, dst, dst_strides);
  out.bgra.resize(bytes);
  // sws_scale reports how many rows it wrote; fewer than h means the picture is incomplete.
  if (rows != h) return Error{"sws_scale webcam"};
  return ok_status();
}

}  // namespace kq
