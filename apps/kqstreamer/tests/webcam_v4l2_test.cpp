// The Linux camera path: which /dev/video* nodes are listed (against a fake folder and a fake
// VIDIOC_QUERYCAP), and the YUYV and Motion-JPEG pictures a camera delivers turned into B8G8R8A8,
// checked against the standard BT.601 colours and against FFmpeg's own MJPEG encoder.
#ifndef _WIN32

#include <gtest/gtest.h>
#include <linux/videodev2.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

#include <cerrno>
#include <deque>
#include <poll.h>
#include <sys/mman.h>

#include "webcam/camera_decoder_linux.h"
#include "webcam/v4l2_camera_linux.h"
#include "webcam/synthetic_camera.h"
#include "webcam/v4l2_devices_linux.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The folder holds plain files named like device nodes, and the lambda stands in for opening a
// node and asking VIDIOC_QUERYCAP. The expected `asked` list shows that only names of "video"
// followed by digits are probed, and in numeric order: video10 comes after video3, not after
// video1 as a text sort would put it. videoX, video and media0 are never asked.
TEST(WebcamV4l2, CaptureNodesListedInNumberOrderWithTheirCardNames) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("kq_v4l2_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (const char* name : {"video0", "video1", "video2", "video3", "video10", "videoX", "video", "media0"}) {
    // The files only need to exist; the callback, not the file content, supplies each node's
    // capabilities.
    std::ofstream(dir / name).put('\n');
  }
  const std::uint32_t capture = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
  // video1 has metadata capture but no video capture, video3 captures without STREAMING, and
  // video10 has an output bit beside capture plus a UTF-8 name. video2 is absent from the map, so
  // the callback answers nullopt, as for a node that cannot be opened.
  const std::map<std::string, kq::V4l2NodeCaps> nodes = {
      {"video0", {"HD Webcam C920", capture}},
      {"video1", {"HD Webcam C920", V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING}},  // metadata node
      {"video3", {"Capture only by read()", V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_READWRITE}},
      {"video10", {"USB Cam \xC3\xB1", capture | V4L2_CAP_VIDEO_OUTPUT}},
      // video2: cannot be opened (nothing answered)
  };
  std::vector<std::string> asked;
  const auto entries = kq::v4l2_capture_entries(dir, [&](const std::string& path) -> std::optional<kq::V4l2NodeCaps> {
    const std::string name = std::filesystem::path(path).filename().string();
    asked.push_back(name);
    auto found = nodes.find(name);
    if (found == nodes.end()) return std::nullopt;
    return found->second;
  });
  EXPECT_EQ(asked, (std::vector<std::string>{"video0", "video1", "video2", "video3", "video10"}));
  // Only video0 and video10 survive, so a listed node needs both VIDEO_CAPTURE and STREAMING, an
  // extra VIDEO_OUTPUT bit does not exclude it, and the card name bytes come through unchanged.
  const auto list = kq::webcam_list_from_entries(entries);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (kq::WebcamInfo{(dir / "video0").string(), "HD Webcam C920"}));
  EXPECT_EQ(list[1], (kq::WebcamInfo{(dir / "video10").string(), "USB Cam \xC3\xB1"}));

  // A folder that does not exist gives an empty list rather than a failure.
  EXPECT_TRUE(kq::v4l2_capture_entries(dir / "missing", [](const std::string&) {
                return std::optional<kq::V4l2NodeCaps>{};
              }).empty());
  std::filesystem::remove_all(dir);
}

// One YUYV group (two pixels) per colour, in BT.601 limited range.
TEST(WebcamV4l2, YuyvPicturesBecomeTheirColours) {
  // Y, U and V go in, and B, G and R are expected out. Limited range puts white at Y 235 and black
  // at Y 16, with U = V = 128 meaning no colour.
  struct Colour {
    std::uint8_t y, u, v;
    int b, g, r;
  };
  const std::vector<Colour> colours = {
      {235, 128, 128, 255, 255, 255},  // white
      {16, 128, 128, 0, 0, 0},         // black
      {81, 90, 240, 0, 0, 255},        // red
      {145, 54, 34, 0, 255, 0},        // green
      {41, 240, 110, 255, 0, 0},       // blue
  };
  // 10 x 2 pixels, rows padded to 24 bytes.
  const std::uint32_t pitch = 24;
  // A row of 10 pixels uses 20 bytes of YUYV, so each 24-byte row ends in 4 zero bytes. A decoder
  // that ignored the pitch would read those bytes as pixels and shift row 2.
  Bytes buffer(pitch * 2, 0);
  for (std::uint32_t row = 0; row < 2; ++row) {
    for (std::size_t i = 0; i < colours.size(); ++i) {
      // Each 4-byte group Y0 U Y1 V covers two pixels that share U and V. Group i starts at byte i
      // * 4 of its row.
      std::uint8_t* g = buffer.data() + row * pitch + i * 4;
      g[0] = colours[i].y;
      g[1] = colours[i].u;
      g[2] = colours[i].y;
      g[3] = colours[i].v;
    }
  }
  kq::CameraDecoder decoder;
  kq::CameraPicture out;
  // Width 10, height 2 and pitch 24 describe the padded input. The output is packed at 4 bytes per
  // pixel with no padding, so 10 * 2 * 4 = 80 bytes.
  const kq::Status status = decoder.decode(kq::kFourccYuyv, buffer.data(), buffer.size(), 10, 2, pitch, out);
  ASSERT_TRUE(status.ok()) << status.error_text();
  ASSERT_EQ(out.width, 10u);
  ASSERT_EQ(out.height, 2u);
  ASSERT_EQ(out.bgra.size(), 10u * 2 * 4);
  for (std::uint32_t row = 0; row < 2; ++row) {
    for (std::uint32_t x = 0; x < 10; ++x) {
      // Pixel x comes from group x / 2; for example, x 7 reads group 3, which is green.
      const Colour& c = colours[x / 2];
      const std::uint8_t* p = out.bgra.data() + (row * 10 + x) * 4;
      // A tolerance of 4 leaves room for rounding in the colour conversion.
      EXPECT_NEAR(p[0], c.b, 4) << "x " << x;
      EXPECT_NEAR(p[1], c.g, 4) << "x " << x;
      EXPECT_NEAR(p[2], c.r, 4) << "x " << x;
    }
  }

  struct Bad {
    const char* what;
    std::size_t size;
    std::uint32_t width, height, pitch;
  };
  // The first case holds 47 bytes against the 2 * 24 = 48 the picture spans, so the full pitch
  // times height is required, including the last row's padding. The second needs 2 * 48 = 96 bytes
  // and the third 3 * 24 = 72, both more than the 48 given. An odd width splits a YUYV pair, and a
  // zero width is refused.
  const std::vector<Bad> bad = {
      {"one byte short of the last padded row", pitch * 2 - 1, 10, 2, pitch},
      {"a row announced longer than the buffer", pitch * 2, 10, 2, pitch * 2},
      {"more rows than the buffer holds", pitch * 2, 10, 3, pitch},
      {"odd width", pitch * 2, 9, 2, pitch},
      {"no size", pitch * 2, 0, 2, pitch},
  };
  for (const Bad& b : bad) {
    // An exact-length copy, so that a read past it would be a read past the allocation.
    Bytes exact(buffer.begin(), buffer.begin() + static_cast<long>(std::min(b.size, buffer.size())));
    EXPECT_FALSE(decoder.decode(kq::kFourccYuyv, exact.data(), b.size, b.width, b.height, b.pitch, out).ok()) << b.what;
  }
  EXPECT_FALSE(decoder.decode(0x34363248 /* "H264" */, buffer.data(), buffer.size(), 10, 2, pitch, out).ok());
}

// A V4L2 driver in memory: YUYV only, 64 x 48 whatever is asked, two buffers of exactly one
// picture. The test decides what the next dequeue gives.
struct FakeDriver : kq::V4l2Io {
  // YUYV takes 2 bytes per pixel, so the pitch is 128 and one picture is 128 * 48 = 6144 bytes.
  static constexpr std::uint32_t kWidth = 64, kHeight = 48, kPitch = kWidth * 2;
  static constexpr std::size_t kLength = std::size_t{kPitch} * kHeight;
  // Each Delivery is the outcome of one poll and the DQBUF after it. luma paints the buffer grey:
  // 235 gives white and 16 gives black.
  struct Delivery {
    std::uint32_t index = 0;
    std::uint32_t bytesused = kLength;
    std::uint32_t flags = 0;
    std::uint8_t luma = 235;
    int dq_errno = 0;      // DQBUF fails with this
    short revents = POLLIN;
  };
  std::uint32_t caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
  std::vector<Bytes> buffers = std::vector<Bytes>(2, Bytes(kLength));
  std::deque<Delivery> next;
  std::vector<std::uint32_t> queued;  // indexes given back with QBUF, in order
  // mapped goes up on map and down on unmap, so it is back at 0 only if every mapping was undone.
  int mapped = 0, closed = 0, stream_off = 0;
  // Only the first S_FMT request is recorded; later requests leave it alone.
  std::uint32_t asked_fourcc_first = 0;

  // This follows the system-call convention of returning -1 with errno set.
  int fail(int error) { errno = error; return -1; }
  int open(const std::string&) override { return 7; }
  int close(int) override { ++closed; return 0; }
  void* map(int, std::size_t length, off_t offset) override {
    // The index is recovered from the offset that QUERYBUF hands out, index * 4096. An unknown
    // index or a length other than one picture gives MAP_FAILED.
    const auto index = static_cast<std::size_t>(offset / 4096);
    if (index >= buffers.size() || length != kLength) return MAP_FAILED;
    ++mapped;
    return buffers[index].data();
  }
  int unmap(void*, std::size_t) override { --mapped; return 0; }
  int poll(int, int, short& revents) override {
    // An empty queue acts as a poll timeout: it returns 0 with no events.
    if (next.empty()) { revents = 0; return 0; }
    revents = next.front().revents;
    return 1;
  }
  int ioctl(int, unsigned long request, void* arg) override {
    switch (request) {
      case VIDIOC_QUERYCAP: {
        auto* cap = static_cast<v4l2_capability*>(arg);
        // Setting V4L2_CAP_DEVICE_CAPS marks device_caps as filled in, per the V4L2 convention.
        cap->capabilities = caps | V4L2_CAP_DEVICE_CAPS;
        cap->device_caps = caps;
        return 0;
      }
      case VIDIOC_S_FMT: {
        auto* fmt = static_cast<v4l2_format*>(arg);
        if (asked_fourcc_first == 0) asked_fourcc_first = fmt->fmt.pix.pixelformat;
        // Whatever is asked for, the answer is YUYV at 64 x 48, the way a driver adjusts a request
        // to what it supports.
        fmt->fmt.pix.pixelformat = V4L2_PIX_FMT_YUYV;  // the only format: offered instead
        fmt->fmt.pix.width = kWidth;
        fmt->fmt.pix.height = kHeight;
        fmt->fmt.pix.bytesperline = kPitch;
        return 0;
      }
      case VIDIOC_S_PARM: return 0;
      // Two buffers are granted whatever count was asked.
      case VIDIOC_REQBUFS: static_cast<v4l2_requestbuffers*>(arg)->count = 2; return 0;
      case VIDIOC_QUERYBUF: {
        auto* buf = static_cast<v4l2_buffer*>(arg);
        buf->length = kLength;
        buf->m.offset = buf->index * 4096;
        return 0;
      }
      case VIDIOC_QBUF: {
        auto* buf = static_cast<v4l2_buffer*>(arg);
        if (buf->index >= buffers.size()) return fail(EINVAL);
        queued.push_back(buf->index);
        return 0;
      }
      case VIDIOC_STREAMON: return 0;
      case VIDIOC_STREAMOFF: ++stream_off; return 0;
      case VIDIOC_DQBUF: {
        // With nothing queued, DQBUF fails with EAGAIN, as a non-blocking dequeue does when no
        // buffer is ready.
        if (next.empty()) return fail(EAGAIN);
        const Delivery d = next.front();
        next.pop_front();
        // The delivery is used up even when it fails, so each read in the test meets exactly one
        // outcome.
        if (d.dq_errno != 0) return fail(d.dq_errno);
        auto* buf = static_cast<v4l2_buffer*>(arg);
        // An out-of-range index, such as 9 in one case, skips the painting but is still reported
        // in buf.
        if (d.index < buffers.size()) {
          Bytes& b = buffers[d.index];
          for (std::size_t i = 0; i < b.size(); i += 2) { b[i] = d.luma; b[i + 1] = 128; }
        }
        buf->index = d.index;
        buf->bytesused = d.bytesused;
        buf->flags = d.flags;
        return 0;
      }
      default: return fail(ENOTTY);
    }
  }
};

TEST(WebcamV4l2, CameraReadsThroughMappedBuffersAndNeverPastThem) {
  FakeDriver driver;
  {
    // The camera asks for 1280 x 720 at 30 fps, and the fake answers 64 x 48 YUYV, yet opening is
    // expected to succeed.
    auto camera = kq::open_v4l2_camera("/dev/video0", 1280, 720, 30, driver);
    ASSERT_TRUE(camera.ok()) << camera.error_text();
    EXPECT_EQ(driver.asked_fourcc_first, kq::kFourccMjpeg);  // Motion-JPEG asked first
    // Both buffers are mapped and queued, in index order, before any read.
    EXPECT_EQ(driver.mapped, 2);
    EXPECT_EQ(driver.queued, (std::vector<std::uint32_t>{0, 1}));
    // Clearing the list lets each case check only its own requeues.
    driver.queued.clear();

    using S = kq::CameraReadStatus;
    struct Case {
      const char* what;
      FakeDriver::Delivery delivery;
      bool wanted;
      S status;
      std::vector<std::uint32_t> requeued;
    };
    const std::uint32_t whole = FakeDriver::kLength;
    // The delivery fields are index, bytesused, flags, luma, errno and revents. A dequeued buffer
    // is always given back, even when dropped or not wanted. A bad index fails without a requeue,
    // and errno or poll errors take no buffer at all: EAGAIN gives nothing, EINVAL a failure, and
    // ENODEV or POLLERR a lost device.
    const std::vector<Case> cases = {
        {"a whole picture", {0, whole, 0, 235, 0, POLLIN}, true, S::picture, {0}},
        {"bytesused beyond the buffer: read up to the buffer only", {1, whole * 4, 0, 16, 0, POLLIN}, true, S::picture, {1}},
        {"a short picture is dropped", {0, whole - 1, 0, 235, 0, POLLIN}, true, S::nothing, {0}},
        {"a buffer the driver marks bad is dropped", {1, whole, V4L2_BUF_FLAG_ERROR, 235, 0, POLLIN}, true, S::nothing, {1}},
        {"a picture not wanted is not decoded", {0, whole, 0, 235, 0, POLLIN}, false, S::nothing, {0}},
        {"an index the driver never gave", {9, whole, 0, 235, 0, POLLIN}, true, S::failed, {}},
        {"nothing ready: EAGAIN", {0, whole, 0, 235, EAGAIN, POLLIN}, true, S::nothing, {}},
        {"a busy moment: EINVAL", {0, whole, 0, 235, EINVAL, POLLIN}, true, S::failed, {}},
        {"unplugged: ENODEV", {0, whole, 0, 235, ENODEV, POLLIN}, true, S::lost, {}},
        {"unplugged: poll reports an error", {0, whole, 0, 235, 0, POLLERR}, true, S::lost, {}},
    };
    for (const Case& c : cases) {
      // Exactly one delivery is queued, so the poll and the dequeue inside read() both see this
      // case.
      driver.next = {c.delivery};
      driver.queued.clear();
      int asked = 0;
      kq::CameraPicture out;
      // The callback tells read() whether the caller wants this picture; the unwanted case expects
      // nothing to be decoded.
      const kq::CameraRead read = (*camera)->read(out, [&] { ++asked; return c.wanted; });
      EXPECT_EQ(read.status, c.status) << c.what << ": " << read.error;
      EXPECT_EQ(driver.queued, c.requeued) << c.what;
      if (c.status == S::picture) {
        ASSERT_EQ(out.width, FakeDriver::kWidth) << c.what;
        ASSERT_EQ(out.height, FakeDriver::kHeight) << c.what;
        // bgra[0] is the first pixel's blue and size - 2 is the last pixel's red, so both ends of
        // the mapped buffer are checked.
        const int expected = c.delivery.luma == 235 ? 255 : 0;
        EXPECT_NEAR(out.bgra[0], expected, 4) << c.what;
        EXPECT_NEAR(out.bgra[out.bgra.size() - 2], expected, 4) << c.what;
      }
      if (c.status == S::lost) {
        EXPECT_FALSE(read.error.empty()) << c.what;
      }
    }
    driver.next.clear();
    kq::CameraPicture out;
    // With the queue empty, the fake poll times out and read reports nothing.
    EXPECT_EQ((*camera)->read(out, [] { return true; }).status, S::nothing);  // poll time-out
  }
  // Leaving the block destroys the camera, which is expected to stream off once, unmap both
  // buffers and close the descriptor once.
  EXPECT_EQ(driver.stream_off, 1);
  EXPECT_EQ(driver.mapped, 0);
  EXPECT_EQ(driver.closed, 1);

  FakeDriver output_only;
  output_only.caps = V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_STREAMING;
  auto refused = kq::open_v4l2_camera("/dev/video9", 1280, 720, 30, output_only);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error_text(), "/dev/video9 no captura video");
  // Even a refused node has its descriptor closed.
  EXPECT_EQ(output_only.closed, 1);
}

// The synthetic pattern as a JPEG from FFmpeg's own MJPEG encoder.
Bytes mjpeg_of_pattern(int width, int height) {
  kq::CameraPicture pattern;
  // Going by the probes in the next test, the pattern at frame 0 has red, green, blue and white
  // quadrants.
  kq::draw_synthetic_pattern(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), 0, pattern);
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->width = width;
  ctx->height = height;
  ctx->pix_fmt = AV_PIX_FMT_YUVJ422P;
  ctx->time_base = AVRational{1, 30};
  // A fixed quantizer of 2 (global_quality 2 * FF_QP2LAMBDA) keeps compression loss small, so
  // colours stay within the test's tolerance of 10.
  ctx->flags |= AV_CODEC_FLAG_QSCALE;
  ctx->global_quality = 2 * FF_QP2LAMBDA;
  Bytes jpeg;
  // If the encoder cannot open, the function returns empty, which the caller's size check catches.
  if (avcodec_open2(ctx, codec, nullptr) == 0) {
    AVFrame* frame = av_frame_alloc();
    frame->format = ctx->pix_fmt;
    frame->width = width;
    frame->height = height;
    av_frame_get_buffer(frame, 0);
    // Source and destination sizes are equal, so this only turns packed BGRA into planar
    // full-range 4:2:2.
    SwsContext* sws = sws_getContext(width, height, AV_PIX_FMT_BGRA, width, height, AV_PIX_FMT_YUVJ422P,
                                     SWS_POINT, nullptr, nullptr, nullptr);
    const std::uint8_t* src[1] = {pattern.bgra.data()};
    const int src_stride[1] = {width * 4};
    sws_scale(sws, src, src_stride, 0, height, frame->data, frame->linesize);
    sws_freeContext(sws);
    AVPacket* packet = av_packet_alloc();
    // MJPEG codes each frame alone, so one frame sent gives one packet back without flushing.
    if (avcodec_send_frame(ctx, frame) == 0 && avcodec_receive_packet(ctx, packet) == 0) {
      jpeg.assign(packet->data, packet->data + packet->size);
    }
    av_packet_free(&packet);
    av_frame_free(&frame);
  }
  avcodec_free_context(&ctx);
  return jpeg;
}

TEST(WebcamV4l2, MotionJpegPicturesDecodeAtTheirOwnSize) {
  const Bytes jpeg = mjpeg_of_pattern(320, 240);
  ASSERT_GT(jpeg.size(), 100u);
  kq::CameraDecoder decoder;
  kq::CameraPicture out;
  // The size the camera announced does not matter: the JPEG brings its own.
  const kq::Status status = decoder.decode(kq::kFourccMjpeg, jpeg.data(), jpeg.size(), 640, 480, 0, out);
  ASSERT_TRUE(status.ok()) << status.error_text();
  ASSERT_EQ(out.width, 320u);
  ASSERT_EQ(out.height, 240u);
  struct Probe {
    std::uint32_t x, y;
    int b, g, r;
  };
  // Each probe sits at the centre of one quadrant of the 320 x 240 picture.
  for (const Probe& p : {Probe{80, 60, 0, 0, 255}, Probe{240, 60, 0, 255, 0}, Probe{80, 180, 255, 0, 0},
                         Probe{240, 180, 255, 255, 255}}) {
    const std::uint8_t* px = out.bgra.data() + (std::size_t{p.y} * 320 + p.x) * 4;
    EXPECT_NEAR(px[0], p.b, 10) << p.x << "," << p.y;
    EXPECT_NEAR(px[1], p.g, 10) << p.x << "," << p.y;
    EXPECT_NEAR(px[2], p.r, 10) << p.x << "," << p.y;
  }

  // Damaged pictures end in an error or a picture, never past the buffer: cut short, garbage.
  const Bytes half(jpeg.begin(), jpeg.begin() + static_cast<long>(jpeg.size() / 2));
  (void)decoder.decode(kq::kFourccMjpeg, half.data(), half.size(), 320, 240, 0, out);
  // These are fixed, repeatable bytes, not a JPEG.
  Bytes garbage(4096);
  for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<std::uint8_t>(i * 131 + 7);
  EXPECT_FALSE(decoder.decode(kq::kFourccMjpeg, garbage.data(), garbage.size(), 320, 240, 0, out).ok());
  // The decoder is still usable afterwards.
  EXPECT_TRUE(decoder.decode(kq::kFourccMjpeg, jpeg.data(), jpeg.size(), 320, 240, 0, out).ok());
  // After the failed calls, the size is set again from the JPEG itself.
  EXPECT_EQ(out.width, 320u);
}

}  // namespace

#endif
