// Frames per second through the Linux encoder at 1920 x 1080, 60 fps, 40 Mbps: conversion
// (B8G8R8A8 to 4:2:0: the own conversion, libswscale for 10-bit) and encoding, one call per
// picture as the pipeline makes them. Eight different pictures are made beforehand and
// cycled, so drawing costs nothing.
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <vector>

#include "encode/encoder.h"
#include "encode/hw_encoder.h"
#include "encode/picture_converter_linux.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace {

// Builds one picture of w × h × 4 bytes with a stride of w × 4: byte 0 ramps across x, byte 1
// ramps down y, byte 2 is x XOR y shifted by n × 16, and byte 3 is 255. A square where bytes 0 and
// 1 are 230 sits at x from n × 100 to n × 100 + 299, rows 200 to 499, so each n gives different
// content; n = 7, for example, puts it at x 700 to 999.
kq::Picture make_picture(int w, int h, int n) {
  auto px = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = &(*px)[(static_cast<std::size_t>(y) * w + x) * 4];
      const bool square = x >= n * 100 && x < n * 100 + 300 && y >= 200 && y < 500;
      // Integer division keeps the ramp in range: at w = 1920, x = 1919 gives 489345 / 1920 = 254.
      p[0] = square ? 230 : static_cast<std::uint8_t>(x * 255 / w);
      p[1] = square ? 230 : static_cast<std::uint8_t>(y * 255 / h);
      p[2] = static_cast<std::uint8_t>(((x ^ y) + n * 16) & 0xFF);
      p[3] = 255;
    }
  }
  kq::Picture picture;
  picture.width = static_cast<std::uint32_t>(w);
  picture.height = static_cast<std::uint32_t>(h);
  picture.stride = static_cast<std::uint32_t>(w) * 4;
  picture.pixels = std::move(px);
  return picture;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr int kW = 1920, kH = 1080, kFps = 60;
  // A non-numeric argument gives atoi 0, so no pictures are timed and the rate prints as 0.
  const int frames = argc > 1 ? std::atoi(argv[1]) : 600;
  std::vector<kq::Picture> pictures;
  for (int n = 0; n < 8; ++n) pictures.push_back(make_picture(kW, kH, n));

  // The conversion alone, into the layouts the libraries read.
  for (const auto format : {kq::ConvertedFormat::Nv12, kq::ConvertedFormat::Yuv420p,
                            kq::ConvertedFormat::Yuv420p10}) {
    AVFrame* frame = av_frame_alloc();
    frame->format = kq::converted_av_format(format);
    frame->width = kW;
    frame->height = kH;
    if (av_frame_get_buffer(frame, 0) < 0) return 1;
    kq::PictureConverter converter;
    // The converter writes straight into the frame's own planes and line sizes, so the timing
    // includes no copy.
    const kq::ConvertTarget target{format, kW, kH, frame->data, frame->linesize};
    const int rounds = 120;
    const auto start = std::chrono::steady_clock::now();
    // 120 rounds cycle the eight pictures fifteen times each; the total time divided by the rounds
    // gives milliseconds per picture.
    for (int n = 0; n < rounds; ++n) (void)converter.convert(pictures[n % 8], target, false, 1.0f);
    const double ms = std::chrono::duration<double, std::milli>(
                          std::chrono::steady_clock::now() - start).count() / rounds;
    const char* names[] = {"NV12", "YUV 4:2:0", "10-bit PQ 4:2:0"};
    std::printf("convert to %-16s %6.2f ms a picture\n", names[static_cast<int>(format)], ms);
    av_frame_free(&frame);
  }

  for (const std::uint8_t codec : {kq::kCodecH264, kq::kCodecHevc, kq::kCodecAv1}) {
    const auto name = kq::codec_display_name(codec);
    if (!kq::hw_encoder_available(codec)) {
      std::printf("%-14s not available in this FFmpeg\n", name.data());
      continue;
    }
    auto encoder = kq::create_hw_encoder(nullptr, {kW, kH, kW, kH, kFps, 40, codec, false});
    if (!encoder) {
      std::printf("%-14s %s\n", name.data(), encoder.error_text().c_str());
      continue;
    }
    // Warm-up: the libraries start their threads and fill their pipelines.
    for (int n = 0; n < 30; ++n) (void)(*encoder)->encode(pictures[n % 8], 0, false, false, 1.0f);
    std::size_t bytes = 0;
    int units = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int n = 0; n < frames; ++n) {
      // Timestamps step by 166,666 each picture, which is 10,000,000 / 60 truncated.
      auto unit = (*encoder)->encode(pictures[n % 8], n * 166'666LL, false, false, 1.0f);
      if (!unit) {
        std::printf("%-14s error %s\n", name.data(), unit.error_text().c_str());
        break;
      }
      bytes += unit->bytes.size();
      // A call can return no bytes while the pipeline holds pictures back; those calls add nothing
      // to either count.
      units += unit->bytes.empty() ? 0 : 1;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The bit rate is the mean access-unit size in bits times 60 fps. For example, 83,333 bytes a
    // unit gives 83,333 × 8 × 60 / 1e6 = 40.0 Mbit/s. With no units it prints 0 rather than
    // dividing by zero.
    std::printf("%-14s %7.1f frames/s  (%d pictures in %.2f s, %d access units, %.1f Mbit/s "
                "at 60 fps)\n",
                name.data(), frames / seconds, frames, seconds, units,
                units > 0 ? bytes * 8.0 / units * kFps / 1e6 : 0.0);
  }
  return 0;
}
