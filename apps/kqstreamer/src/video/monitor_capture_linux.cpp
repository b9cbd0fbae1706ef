/*
 * Captures one monitor of an X11 screen as CPU pictures in BGRA layout. The monitor rectangle is
 * worked out from the RandR monitor list once, when the capture opens, and clipped to the screen.
 * Each grab then reads that fixed rectangle through the device's shared-memory buffer into a
 * reference-counted pixel vector. HDR is always reported as off.
 */
#include <xcb/randr.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "video/hdr_display.h"
#include "video/monitor_capture.h"
#include "video/x11_device_linux.h"

namespace kq {
namespace {

struct MonitorArea {
  std::int16_t x = 0;
  std::int16_t y = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
};

// The RandR monitors of the screen in the server's order (primary monitor not moved forward).
std::vector<MonitorArea> randr_monitors(const GpuDevice& device) {
  std::vector<MonitorArea> monitors;
  const xcb_query_extension_reply_t* randr =
      xcb_get_extension_data(device.connection, &xcb_randr_id);
  // Without the RandR extension the list stays empty, and monitor_area then falls back to the
  // whole screen.
  if (randr == nullptr || randr->present == 0) return monitors;
  xcb_randr_query_version_reply_t* version = xcb_randr_query_version_reply(
      device.connection, xcb_randr_query_version(device.connection, 1, 5), nullptr);
  if (version == nullptr) return monitors;
  // The monitor list needs protocol 1.5; the server answers with the version it actually supports.
  const bool has_monitors = version->major_version > 1 || version->minor_version >= 5;
  // xcb replies are malloc'ed and owned by the caller, hence std::free.
  std::free(version);
  if (!has_monitors) return monitors;
  // The last argument asks for active monitors only.
  xcb_randr_get_monitors_reply_t* reply = xcb_randr_get_monitors_reply(
      device.connection, xcb_randr_get_monitors(device.connection, device.screen->root, 1),
      nullptr);
  if (reply == nullptr) return monitors;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(reply); it.rem > 0;
       xcb_randr_monitor_info_next(&it)) {
    monitors.push_back({it.data->x, it.data->y, it.data->width, it.data->height});
  }
  std::free(reply);
  return monitors;
}

// The monitor's area clipped to the screen, each side at least 1.
MonitorArea monitor_area(const GpuDevice& device, std::uint64_t index) {
  const std::vector<MonitorArea> monitors = randr_monitors(device);
  MonitorArea area{0, 0, device.screen->width_in_pixels, device.screen->height_in_pixels};
  // An index past the list picks the first monitor, and an empty list means the whole screen.
  // Example: index 3 with two monitors captures monitor 0.
  if (!monitors.empty()) area = index < monitors.size() ? monitors[index] : monitors.front();
  const int right = std::min<int>(area.x + area.width, device.screen->width_in_pixels);
  const int bottom = std::min<int>(area.y + area.height, device.screen->height_in_pixels);
  area.x = static_cast<std::int16_t>(std::max<int>(area.x, 0));
  area.y = static_cast<std::int16_t>(std::max<int>(area.y, 0));
  // Example: a 1920-wide monitor at x = -100 on a 2560-wide screen gives right 1820, x 0 and width
  // 1820. A monitor starting past the right edge still gets width 1.
  area.width = static_cast<std::uint16_t>(std::max(right - area.x, 1));
  area.height = static_cast<std::uint16_t>(std::max(bottom - area.y, 1));
  return area;
}

class X11MonitorCapture final : public MonitorCapture {
 public:
  X11MonitorCapture(std::shared_ptr<GpuDevice> device, MonitorArea area)
      : device_(device), area_(area), shm_(std::move(device)) {}

  Grab grab(Picture& kept) override {
    std::shared_ptr<std::vector<std::uint8_t>> pixels;
    // Reuse the kept picture's storage when nobody else holds it.
    if (kept.pixels && kept.pixels.use_count() == 1 && kept.width == area_.width &&
        kept.height == area_.height) {
      // The const cast is taken only when use_count is 1, so the write that follows touches no
      // other holder's picture.
      pixels = std::const_pointer_cast<std::vector<std::uint8_t>>(kept.pixels);
    } else {
      pixels = std::make_shared<std::vector<std::uint8_t>>();
    }
    if (!shm_.read(device_->screen->root, area_.x, area_.y, area_.width, area_.height, *pixels)) {
      return Grab::Failed;
    }
    kept.width = area_.width;
    kept.height = area_.height;
    kept.format = PixelFormat::Bgra8;
    kept.stride = static_cast<std::uint32_t>(area_.width) * 4;
    kept.pixels = std::move(pixels);
    // The picture now carries CPU pixels only, so any native handle left from an earlier grab is
    // dropped.
    kept.native.reset();
    return Grab::New;
  }

  PictureSize size() const override { return {area_.width, area_.height}; }
  float sdr_white() const override { return sdr_white_level({}); }
  bool hdr() const override { return false; }

 private:
  std::shared_ptr<GpuDevice> device_;
  MonitorArea area_;
  ShmBuffer shm_;
};

}  // namespace

Result<std::unique_ptr<MonitorCapture>> open_monitor_capture(
    const std::shared_ptr<GpuDevice>& device, std::uint64_t monitor_index, bool /*want_hdr*/) {
  // A missing device, a null connection or a broken connection all end here, before any RandR
  // query is made.
  if (!device || device->connection == nullptr || xcb_connection_has_error(device->connection)) {
    return Error{"Sin pantalla X"};
  }
  return std::unique_ptr<MonitorCapture>(
      new X11MonitorCapture(device, monitor_area(*device, monitor_index)));
}

}  // namespace kq
