// The FFmpeg layouts and values the plug-in declares itself, against FFmpeg's own headers
// (Debian's libavcodec-dev / libavutil-dev).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <type_traits>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include "decode/ffmpeg_api.h"

namespace {

// Checks at compile time that the plug-in's own declarations of FFmpeg packet and frame members,
// pixel-format and error constants, and function pointer types agree with FFmpeg's headers, so any
// mismatch stops the build with the offending name as the message. KQ_SAME_MEMBER compares each
// member's offset and size, KQ_SAME_ARITY compares each declared function type with FFmpeg's, and
// a runtime test reads a real AVFrame through the plug-in's view.
#define KQ_SAME_MEMBER(ours, theirs, member)                                   \
  static_assert(offsetof(ours, member) == offsetof(theirs, member), #member); \
  static_assert(sizeof(ours::member) == sizeof(theirs::member), #member)

KQ_SAME_MEMBER(kq::av::Packet, AVPacket, buf);
KQ_SAME_MEMBER(kq::av::Packet, AVPacket, pts);
KQ_SAME_MEMBER(kq::av::Packet, AVPacket, dts);
KQ_SAME_MEMBER(kq::av::Packet, AVPacket, data);
KQ_SAME_MEMBER(kq::av::Packet, AVPacket, size);
KQ_SAME_MEMBER(kq::av::Frame, AVFrame, data);
KQ_SAME_MEMBER(kq::av::Frame, AVFrame, linesize);
KQ_SAME_MEMBER(kq::av::Frame, AVFrame, extended_data);
KQ_SAME_MEMBER(kq::av::Frame, AVFrame, width);
KQ_SAME_MEMBER(kq::av::Frame, AVFrame, height);
KQ_SAME_MEMBER(kq::av::Frame, AVFrame, nb_samples);
KQ_SAME_MEMBER(kq::av::Frame, AVFrame, format);
static_assert(kq::av::kNumDataPointers == AV_NUM_DATA_POINTERS);
static_assert(kq::av::kPixFmtYuv420p == AV_PIX_FMT_YUV420P);
static_assert(kq::av::kPixFmtYuvj420p == AV_PIX_FMT_YUVJ420P);
static_assert(kq::av::kPixFmtNv12 == AV_PIX_FMT_NV12);
static_assert(kq::av::kPixFmtYuv420p10le == AV_PIX_FMT_YUV420P10LE);
static_assert(kq::av::kPixFmtYuv420p12le == AV_PIX_FMT_YUV420P12LE);
static_assert(kq::av::kPixFmtP010le == AV_PIX_FMT_P010LE);
static_assert(kq::av::kPixFmtP016le == AV_PIX_FMT_P016LE);
// AVERROR turns a positive errno into a negative code, so on Linux, where EAGAIN is 11, both sides
// must be -11.
static_assert(kq::av::kErrorAgain == AVERROR(EAGAIN));

// Every declared function type against FFmpeg's declaration: arity, and a result of the same kind.
template <class F>
struct Arity;
// Only function pointers have a specialization, so a slot type that is not a function pointer
// names the undefined primary template and fails to compile.
template <class R, class... A>
struct Arity<R (*)(A...)> {
  static constexpr std::size_t value = sizeof...(A);
  using Result = R;
};

// The is_void and is_integral checks catch a slot declared to return, say, void or a pointer where
// FFmpeg returns int; the size check goes through Result* so that void results still compile.
#define KQ_SAME_ARITY(name)                                                                   \
  static_assert(Arity<kq::av::fn::name>::value == Arity<decltype(&::name)>::value, #name);     \
  static_assert(sizeof(typename Arity<kq::av::fn::name>::Result*) ==                          \
                    sizeof(typename Arity<decltype(&::name)>::Result*),                        \
                #name);                                                                        \
  static_assert(std::is_void_v<typename Arity<kq::av::fn::name>::Result> ==                   \
                    std::is_void_v<typename Arity<decltype(&::name)>::Result>,                 \
                #name);                                                                        \
  static_assert(std::is_integral_v<typename Arity<kq::av::fn::name>::Result> ==               \
                    std::is_integral_v<typename Arity<decltype(&::name)>::Result>,             \
                #name);

// Each slot list hands KQ_SAME_ARITY one name at a time, which must also be a global FFmpeg
// function.
KQ_FFMPEG_AVCODEC_SLOTS(KQ_SAME_ARITY)
KQ_FFMPEG_AVUTIL_SLOTS(KQ_SAME_ARITY)

TEST(FfmpegAbi, DeclaredLayoutsMatchFfmpegsHeaders) {
  // Value-initialized so every unset field is zero; writing through FFmpeg's type and reading
  // through the plug-in's checks that both see the same bytes.
  AVFrame frame{};
  frame.width = 640;
  frame.format = AV_PIX_FMT_NV12;
  const auto* ours = reinterpret_cast<const kq::av::Frame*>(&frame);
  EXPECT_EQ(ours->width, 640);
  EXPECT_EQ(ours->format, kq::av::kPixFmtNv12);
}

}  // namespace
