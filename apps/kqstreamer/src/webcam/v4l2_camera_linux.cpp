/*
 * Opens a V4L2 capture node and streams from it through memory-mapped buffers, with every system
 * call going through a V4l2Io. open_v4l2_camera builds a V4l2Camera and runs its open, which must
 * succeed before read is used: capabilities, pixel format, rate, then buffers requested, mapped
 * and queued, then streaming started. Each read polls, dequeues one filled buffer, decodes it into
 * the caller's picture when wanted, and queues it back. The destructor undoes whatever open
 * reached, so a failed open is cleaned up by discarding the camera.
 */
#include "webcam/v4l2_camera_linux.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "kq/os_error.h"
#include "webcam/camera_decoder_linux.h"

namespace kq {
namespace {

// The driver may grant a different count; open maps whatever it grants.
constexpr std::uint32_t kBufferCount = 4;

class SystemV4l2Io final : public V4l2Io {
 public:
  int open(const std::string& path) override {
    // O_NONBLOCK makes VIDIOC_DQBUF answer EAGAIN rather than block, which read treats as no
    // picture yet.
    return ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  }
  int close(int fd) override { return ::close(fd); }
  int ioctl(int fd, unsigned long request, void* arg) override {
    int rc;
    // Retried on EINTR so that a signal does not surface as a failed request.
    do {
      rc = ::ioctl(fd, request, arg);
    } while (rc == -1 && errno == EINTR);
    return rc;
  }
  void* map(int fd, std::size_t length, off_t offset) override {
    return ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset);
  }
  int unmap(void* start, std::size_t length) override { return ::munmap(start, length); }
  int poll(int fd, int timeout_ms, short& revents) override {
    pollfd p{fd, POLLIN, 0};
    const int rc = ::poll(&p, 1, timeout_ms);
    revents = p.revents;
    return rc;
  }
};

// errno is read here, so this must run straight after the failing call.
Error errno_error(const std::string& step) { return Error{step + ": " + os_error_text(errno)}; }

// A device error that means the camera is gone rather than busy for a moment.
bool camera_gone(int error) { return error == ENODEV || error == ENXIO || error == EIO; }

class V4l2Camera final : public CameraSource {
 public:
  explicit V4l2Camera(V4l2Io& io) : io_(io) {}
  // The steps run in reverse of open and each one checks how far open got: STREAMOFF only once
  // streaming started, unmapping only of the buffers recorded, closing only a descriptor that
  // opened.
  ~V4l2Camera() override {
    if (streaming_) {
      v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      (void)io_.ioctl(fd_, VIDIOC_STREAMOFF, &type);
    }
    for (const Mapping& m : mappings_) io_.unmap(m.start, m.length);
    if (fd_ >= 0) io_.close(fd_);
  }

  Status open(const std::string& path, std::uint32_t width, std::uint32_t height,
              std::uint32_t fps) {
    fd_ = io_.open(path);
    if (fd_ < 0) return errno_error("open " + path);
    v4l2_capability cap{};
    if (io_.ioctl(fd_, VIDIOC_QUERYCAP, &cap) != 0) return errno_error("VIDIOC_QUERYCAP");
    // device_caps describes this node rather than the whole device, but only when the driver sets
    // V4L2_CAP_DEVICE_CAPS.
    const std::uint32_t caps =
        (cap.capabilities & V4L2_CAP_DEVICE_CAPS) != 0 ? cap.device_caps : cap.capabilities;
    if ((caps & V4L2_CAP_VIDEO_CAPTURE) == 0 || (caps & V4L2_CAP_STREAMING) == 0) {
      return Error{path + " no captura video"};
    }
    if (Status s = choose_format(width, height); !s) return s;

    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    parm.parm.capture.timeperframe.numerator = 1;
    parm.parm.capture.timeperframe.denominator = fps;
    (void)io_.ioctl(fd_, VIDIOC_S_PARM, &parm);  // a camera with a fixed rate is paced by the stream

    v4l2_requestbuffers req{};
    req.count = kBufferCount;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    if (io_.ioctl(fd_, VIDIOC_REQBUFS, &req) != 0) return errno_error("VIDIOC_REQBUFS");
    // A count of zero leaves nothing to stream with, even though the request itself succeeded.
    if (req.count == 0) return Error{"VIDIOC_REQBUFS: sin búferes"};
    for (std::uint32_t i = 0; i < req.count; ++i) {
      v4l2_buffer buf{};
      buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      buf.memory = V4L2_MEMORY_MMAP;
      buf.index = i;
      if (io_.ioctl(fd_, VIDIOC_QUERYBUF, &buf) != 0) return errno_error("VIDIOC_QUERYBUF");
      // The driver's offset for the buffer is what mmap needs to map that buffer.
      void* start = io_.map(fd_, buf.length, static_cast<off_t>(buf.m.offset));
      if (start == MAP_FAILED) return errno_error("mmap");
      // Recorded before VIDIOC_QBUF so that the destructor unmaps it even when queueing fails.
      mappings_.push_back({start, buf.length});
      if (io_.ioctl(fd_, VIDIOC_QBUF, &buf) != 0) return errno_error("VIDIOC_QBUF");
    }
    v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (io_.ioctl(fd_, VIDIOC_STREAMON, &type) != 0) return errno_error("VIDIOC_STREAMON");
    // Set only after STREAMON succeeds, so the destructor stops only a stream that started.
    streaming_ = true;
    return ok_status();
  }

  CameraRead read(CameraPicture& out, const std::function<bool()>& wanted) override {
    short revents = 0;
    // A 200 ms time-out keeps the caller's loop responsive; a result of 0 is returned as an empty
    // read.
    const int ready = io_.poll(fd_, 200, revents);
    if (ready == 0) return {};
    if (ready < 0) {
      // poll is not retried on EINTR by V4l2Io, so an interrupted wait counts as no picture.
      if (errno == EINTR) return {};
      return {CameraReadStatus::failed, os_error_text(errno)};
    }
    // Error or hang-up bits mean the camera is lost only when no data is readable alongside them.
    if ((revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (revents & POLLIN) == 0) {
      return {CameraReadStatus::lost, "la cámara dejó de responder"};
    }
    v4l2_buffer buf{};
    buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buf.memory = V4L2_MEMORY_MMAP;
    if (io_.ioctl(fd_, VIDIOC_DQBUF, &buf) != 0) {
      const int error = errno;
      // EAGAIN: poll woke but no buffer was ready.
      if (error == EAGAIN) return {};
      return {camera_gone(error) ? CameraReadStatus::lost : CameraReadStatus::failed,
              "VIDIOC_DQBUF: " + os_error_text(error)};
    }
    CameraRead result;
    // An out-of-range index, a buffer the driver flagged as bad or a picture the caller does not
    // want is skipped, but the buffer is still queued back below; a failed decode gives nothing,
    // not failed.
    if (buf.index < mappings_.size() && (buf.flags & V4L2_BUF_FLAG_ERROR) == 0 && wanted()) {
      const Mapping& m = mappings_[buf.index];
      // Never more than the mapping, whatever the driver says it filled.
      const std::size_t used = std::min<std::size_t>(
          buf.bytesused != 0 ? buf.bytesused : m.length, m.length);
      Status decoded = decoder_.decode(fourcc_, static_cast<const std::uint8_t*>(m.start), used,
                                       width_, height_, bytes_per_line_, out);
      result.status = decoded ? CameraReadStatus::picture : CameraReadStatus::nothing;
    }
    // The buffer is queued back only after decoding, because once queued the driver may write into
    // the memory the decoder reads.
    if (io_.ioctl(fd_, VIDIOC_QBUF, &buf) != 0) {
      const int error = errno;
      return {camera_gone(error) ? CameraReadStatus::lost : CameraReadStatus::failed,
              "VIDIOC_QBUF: " + os_error_text(error)};
    }
    return result;
  }

 private:
  // One mapped buffer, at the position of its driver index in mappings_.
  struct Mapping {
    void* start;
    std::size_t length;
  };

  // Motion-JPEG first (USB cameras give their large sizes at full rate only so), then YUYV.
  Status choose_format(std::uint32_t width, std::uint32_t height) {
    int refused = 0;  // the driver's error, when it refused rather than offered another format
    for (std::uint32_t fourcc : {kFourccMjpeg, kFourccYuyv}) {
      v4l2_format fmt{};
      fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      fmt.fmt.pix.width = width;
      fmt.fmt.pix.height = height;
      fmt.fmt.pix.pixelformat = fourcc;
      fmt.fmt.pix.field = V4L2_FIELD_NONE;
      // A refusal is remembered and the next format tried.
      if (io_.ioctl(fd_, VIDIOC_S_FMT, &fmt) != 0) {
        refused = errno;
        continue;
      }
      // The driver answered with another format instead of refusing; that format is not used.
      if (fmt.fmt.pix.pixelformat != fourcc) continue;
      // The driver may settle on a size other than the one asked; it is taken if it is nonzero and
      // within kMaxCameraSide.
      if (fmt.fmt.pix.width == 0 || fmt.fmt.pix.height == 0 ||
          fmt.fmt.pix.width > kMaxCameraSide || fmt.fmt.pix.height > kMaxCameraSide) {
        continue;
      }
      fourcc_ = fourcc;
      width_ = fmt.fmt.pix.width;
      height_ = fmt.fmt.pix.height;
      // Kept for the decoder because rows may be longer than width times the bytes per pixel.
      bytes_per_line_ = fmt.fmt.pix.bytesperline;
      return ok_status();
    }
    // The errno of the last refusal is reported only when no format was accepted; when the driver
    // only substituted formats, the generic text is used.
    if (refused != 0) return Error{"VIDIOC_S_FMT: " + os_error_text(refused)};
    return Error{"la webcam no ofrece MJPEG ni YUYV"};
  }

  V4l2Io& io_;
  int fd_ = -1;
  bool streaming_ = false;
  std::vector<Mapping> mappings_;
  std::uint32_t fourcc_ = 0;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint32_t bytes_per_line_ = 0;
  CameraDecoder decoder_;
};

}  // namespace

V4l2Io& system_v4l2_io() {
  static SystemV4l2Io io;
  return io;
}

Result<std::unique_ptr<CameraSource>> open_v4l2_camera(const std::string& path,
                                                       std::uint32_t width, std::uint32_t height,
                                                       std::uint32_t fps, V4l2Io& io) {
  // The camera exists before open runs, so a failed open releases its descriptor and mappings when
  // the unique_ptr goes out of scope.
  auto camera = std::make_unique<V4l2Camera>(io);
  if (Status opened = camera->open(path, width, height, fps); !opened) return opened.error();
  return std::unique_ptr<CameraSource>(std::move(camera));
}

}  // namespace kq
