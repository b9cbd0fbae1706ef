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

// A System V shared-memory segment attached here and on the X server, grown on demand.
class ShmBuffer {
 public:
  explicit ShmBuffer(std::shared_ptr<GpuDevice> device) : device_(std::move(device)) {}
  ShmBuffer(const ShmBuffer&) = delete;
  ShmBuffer& operator=(const ShmBuffer&) = delete;
  ~ShmBuffer();

  // Reads a rectangle of a drawable as 32-bit BGRX pixels into `out` (rows of width x 4 bytes,
  // alpha set to 0xFF). False when the server refuses (window gone, rectangle off the screen).
  bool read(xcb_drawable_t drawable, std::int16_t x, std::int16_t y, std::uint16_t width,
            std::uint16_t height, std::vector<std::uint8_t>& out);

 private:
  bool ensure(std::size_t bytes);
  void release();
  bool read_plain(xcb_drawable_t drawable, std::int16_t x, std::int16_t y, std::uint16_t width,
                  std::uint16_t height, std::vector<std::uint8_t>& out);

  std::shared_ptr<GpuDevice> device_;
  int shm_id_ = -1;
  std::uint8_t* memory_ = nullptr;
  std::size_t size_ = 0;
  std::uint32_t segment_ = 0;
};

// The window's map state, or none when the window no longer exists.
enum class XWindowState { Gone, Unmapped, Viewable };
XWindowState x11_window_state(xcb_connection_t* connection, xcb_window_t window);

}  // namespace kq
