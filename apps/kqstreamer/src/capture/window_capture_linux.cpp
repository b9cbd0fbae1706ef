/*
 * Captures one X window by copying its on-screen part through the shared-memory buffer each time
 * the pipeline asks for the newest picture. The last successful picture is kept and handed out
 * again whenever the window is not viewable or a read fails. start_window_capture checks the
 * connection and the window before it builds the capture. Both closed() and newest_picture() look
 * at the window's state, and once it reads Gone the flag stays set, so no further reads are tried.
 */
#include <algorithm>
#include <cstdlib>

#include "capture/window_capture.h"
#include "capture/x11_device_linux.h"

namespace kq {
namespace {

// Reads the window's visible part straight from the server on every call; the pixels are a
// fresh copy owned by the caller. An unmapped (minimised) window keeps its last picture.
class X11WindowCapture final : public WindowCapture {
 public:
  // Members are initialised in declaration order, so device_ copies the pointer before shm_ takes
  // it by move.
  X11WindowCapture(std::shared_ptr<GpuDevice> device, xcb_window_t window)
      : device_(device), window_(window), shm_(std::move(device)) {}

  bool closed() override {
    // Only asks the server while the window is not yet known to be gone; a Gone answer latches.
    if (!closed_) closed_ = x11_window_state(device_->connection, window_) == XWindowState::Gone;
    return closed_;
  }

  bool newest_picture(Picture& out) override {
    if (!closed_) grab();
    if (last_.empty()) return false;
    out = last_;
    return true;
  }

 private:
  void grab() {
    const XWindowState state = x11_window_state(device_->connection, window_);
    if (state == XWindowState::Gone) {
      closed_ = true;
      return;
    }
    // Mapped but not viewable, for example an unmapped ancestor: last_ is left as it was.
    if (state != XWindowState::Viewable) return;
    xcb_connection_t* c = device_->connection;
    xcb_get_geometry_reply_t* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, window_), nullptr);
    if (geometry == nullptr) return;
    const int width = geometry->width;
    const int height = geometry->height;
    std::free(geometry);
    xcb_translate_coordinates_reply_t* origin = xcb_translate_coordinates_reply(
        c, xcb_translate_coordinates(c, window_, device_->screen->root, 0, 0), nullptr);
    if (origin == nullptr) return;
    const int root_x = origin->dst_x;
    const int root_y = origin->dst_y;
    std::free(origin);
    // Only the part of the window that lies on the screen can be read.
    const int left = std::max(0, -root_x);
    const int top = std::max(0, -root_y);
    const int right = std::min(width, device_->screen->width_in_pixels - root_x);
    const int bottom = std::min(height, device_->screen->height_in_pixels - root_y);
    // The window lies wholly off screen.
    if (right - left < 1 || bottom - top < 1) return;
    auto pixels = std::make_shared<std::vector<std::uint8_t>>();
    const auto w = static_cast<std::uint16_t>(right - left);
    const auto h = static_cast<std::uint16_t>(bottom - top);
    if (!shm_.read(window_, static_cast<std::int16_t>(left), static_cast<std::int16_t>(top), w, h,
                   *pixels)) {
      return;
    }
    Picture picture;
    picture.width = w;
    picture.height = h;
    picture.format = PixelFormat::Bgra8;
    picture.stride = static_cast<std::uint32_t>(w) * 4;
    picture.pixels = std::move(pixels);
    last_ = std::move(picture);
  }

  std::shared_ptr<GpuDevice> device_;
  xcb_window_t window_;
  ShmBuffer shm_;
  Picture last_;
  bool closed_ = false;
};

}  // namespace

Result<std::unique_ptr<WindowCapture>> start_window_capture(
    const std::shared_ptr<GpuDevice>& device, std::uint64_t window, std::uint32_t /*fps*/) {
  if (!device || device->connection == nullptr || xcb_connection_has_error(device->connection)) {
    return Error{"Sin pantalla X"};
  }
  const auto id = static_cast<xcb_window_t>(window);
  // X window ids are 32 bits, and a wider value would be truncated by the cast above, so it is
  // refused.
  if (window > 0xFFFFFFFFu || x11_window_state(device->connection, id) == XWindowState::Gone) {
    return Error{"La ventana ya no existe"};
  }
  return std::unique_ptr<WindowCapture>(new X11WindowCapture(device, id));
}

}  // namespace kq
