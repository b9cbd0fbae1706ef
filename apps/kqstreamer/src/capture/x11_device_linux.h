// The Linux capture device: one XCB connection to the display and its default screen, with the
// MIT-SHM shared-memory segment used to read pictures from the server.
#pragma once

#include <xcb/xcb.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kq/result.h"

namespace kq {

struct GpuDevice {
  xcb_connection_t* connection = nullptr;
  xcb_screen_t* screen = nullptr;
  bool has_shm = false;
  std::string display_name;  // the display connected to, for further connections to it

  GpuDevice() = default;
  GpuDevice(const GpuDevice&) = delete;
  GpuDevice& operator=(const GpuDevice&) = delete;
  ~GpuDevice();
};

// An X connection to DISPLAY (or to `display_name` when given).
Result<std::shared_ptr<GpuDevice>> open_x11_device(const char* display_name = nullptr);

// A System V shared-memory segment attached here and on the X server, which the server reads
// pictures into: 32-bit B8G8R8X8 rows (the fourth byte is the server's padding, not alpha).
class ShmSegment {
 public:
  // `ok()` tells whether the segment could be made and attached on both sides.
  ShmSegment(std::shared_ptr<GpuDevice> device, std::size_t bytes);
  ShmSegment(const ShmSegment&) = delete;
  ShmSegment& operator=(const ShmSegment&) = delete;
  ~ShmSegment();

  bool ok() const { return memory_ != nullptr; }
  // Reads a rectangle of a drawable (rows of width x 4 bytes) to `offset` bytes into the
  // segment. False when the server refuses (window gone, rectangle off the screen) or the
  // segment is too small.
  bool read(xcb_drawable_t drawable, std::int16_t x, std::int16_t y, std::uint16_t width,
            std::uint16_t height, std::size_t offset = 0);
  const std::uint8_t* data() const { return memory_; }
  std::size_t size() const { return size_; }

 private:
  std::shared_ptr<GpuDevice> device_;
  std::uint8_t* memory_ = nullptr;
  std::size_t size_ = 0;
  std::uint32_t segment_ = 0;
};

// Reads rectangles into a copy of their own: through a shared-memory segment grown on demand,
// or through the connection when the server has no MIT-SHM.
class ShmBuffer {
 public:
  explicit ShmBuffer(std::shared_ptr<GpuDevice> device) : device_(std::move(device)) {}
  ShmBuffer(const ShmBuffer&) = delete;
  ShmBuffer& operator=(const ShmBuffer&) = delete;

  // Reads a rectangle of a drawable as 32-bit BGRX pixels into `out` (rows of width x 4 bytes,
  // alpha set to 0xFF). False when the server refuses (window gone, rectangle off the screen).
  bool read(xcb_drawable_t drawable, std::int16_t x, std::int16_t y, std::uint16_t width,
            std::uint16_t height, std::vector<std::uint8_t>& out);

 private:
  bool read_plain(xcb_drawable_t drawable, std::int16_t x, std::int16_t y, std::uint16_t width,
                  std::uint16_t height, std::vector<std::uint8_t>& out);

  std::shared_ptr<GpuDevice> device_;
  std::unique_ptr<ShmSegment> segment_;
};

// Shared-memory segments that pictures borrow: a picture read into one keeps it until the
// picture is dropped, and the server never reads into a segment a picture still holds.
class ShmSegmentPool {
 public:
  explicit ShmSegmentPool(std::shared_ptr<GpuDevice> device) : device_(std::move(device)) {}

  // A segment of at least `bytes` that no picture holds, `preferred` when it is one; none when
  // the server has no MIT-SHM, refuses the segment, or every one of the pool's segments is held.
  std::shared_ptr<ShmSegment> free_segment(std::size_t bytes,
                                           const std::shared_ptr<ShmSegment>& preferred = nullptr);

  static constexpr std::size_t kMaxSegments = 3;

 private:
  std::shared_ptr<GpuDevice> device_;
  std::vector<std::shared_ptr<ShmSegment>> segments_;
};

// The window's map state, or none when the window no longer exists.
enum class XWindowState { Gone, Unmapped, Viewable };
XWindowState x11_window_state(xcb_connection_t* connection, xcb_window_t window);

}  // namespace kq
