// A V4L2 camera node read through memory-mapped buffers: Motion-JPEG when the node offers it,
// packed YUYV otherwise, at the size and rate asked (or the nearest the driver gives, which the
// encoder then scales).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "kq/result.h"
#include "webcam/camera_source.h"

namespace kq {

// The system calls the camera makes (a test stands in for the driver with its own). Failures
// answer -1 (MAP_FAILED for map) with errno set, as the system calls do.
class V4l2Io {
 public:
  virtual ~V4l2Io() = default;
  virtual int open(const std::string& path) = 0;
  virtual int close(int fd) = 0;
  virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
  virtual void* map(int fd, std::size_t length, off_t offset) = 0;
  virtual int unmap(void* start, std::size_t length) = 0;
  // Waits for the node to be readable; the poll result, with the events in `revents`.
  virtual int poll(int fd, int timeout_ms, short& revents) = 0;
};

// The real system calls.
V4l2Io& system_v4l2_io();

// `io` must outlive the camera.
Result<std::unique_ptr<CameraSource>> open_v4l2_camera(const std::string& path,
                                                       std::uint32_t width, std::uint32_t height,
                                                       std::uint32_t fps,
                                                       V4l2Io& io = system_v4l2_io());

}  // namespace kq
