#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <optional>
#include <vector>

#include "capture/hdr_display.h"
#include "capture/monitor_capture.h"
#include "capture/x11_device_linux.h"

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
  if (randr == nullptr || randr->present == 0) return monitors;
  xcb_randr_query_version_reply_t* version = xcb_randr_query_version_reply(
      device.connection, xcb_randr_query_version(device.connection, 1, 5), nullptr);
  if (version == nullptr) return monitors;
  const bool has_monitors = version->major_version > 1 || version->minor_version >= 5;
  std::free(version);
  if (!has_monitors) return monitors;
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
  if (!monitors.empty()) area = index < monitors.size() ? monitors[index] : monitors.front();
  const int right = std::min<int>(area.x + area.width, device.screen->width_in_pixels);
  const int bottom = std::min<int>(area.y + area.height, device.screen->height_in_pixels);
  area.x = static_cast<std::int16_t>(std::max<int>(area.x, 0));
  area.y = static_cast<std::int16_t>(std::max<int>(area.y, 0));
  area.width = static_cast<std::uint16_t>(std::max(right - area.x, 1));
  area.height = static_cast<std::uint16_t>(std::max(bottom - area.y, 1));
  return area;
}

// Rows [top, bottom) of a picture.
struct RowSpan {
  int top = 0;
  int bottom = 0;
  bool empty() const { return bottom <= top; }
};

// Tells whether anything was drawn on the screen since the last capture, and where, from the X
// server's damage reports on the root window (its own connection, so that no other user of the
// device's connection sees or loses these events). Without the DAMAGE extension every tick
// counts as changed; without XFIXES the place of a drawing is not known.
class ScreenDamage {
 public:
  explicit ScreenDamage(const GpuDevice& device) {
    connection_ = xcb_connect(device.display_name.empty() ? nullptr : device.display_name.c_str(), nullptr);
    if (connection_ == nullptr || xcb_connection_has_error(connection_) != 0) return;
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection_, &xcb_damage_id);
    if (extension == nullptr || extension->present == 0) return;
    xcb_damage_query_version_reply_t* version = xcb_damage_query_version_reply(
        connection_, xcb_damage_query_version(connection_, 1, 1), nullptr);
    if (version == nullptr) return;
    std::free(version);
    const xcb_window_t root = device.screen->root;
    const xcb_damage_damage_t damage = xcb_generate_id(connection_);
    xcb_generic_error_t* error = xcb_request_check(
        connection_, xcb_damage_create_checked(connection_, damage, root,
                                               XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY));
    if (error != nullptr) {
      std::free(error);
      return;
    }
    damage_ = damage;
    notify_event_ = static_cast<std::uint8_t>(extension->first_event + XCB_DAMAGE_NOTIFY);
    open_region();
  }
  ~ScreenDamage() {
    if (connection_ != nullptr) xcb_disconnect(connection_);
  }
  ScreenDamage(const ScreenDamage&) = delete;
  ScreenDamage& operator=(const ScreenDamage&) = delete;

  bool available() const {
    return damage_ != 0 && xcb_connection_has_error(connection_) == 0;
  }

  // Whether something was drawn since the last `rearm`. A round trip first, so every report of
  // a drawing the server finished before this call has arrived.
  bool changed() {
    if (!available()) return true;
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    bool damaged = false;
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
      damaged |= (event->response_type & 0x7F) == notify_event_;
      std::free(event);
    }
    return damaged || !available();
  }

  // Empties the damage before the screen is read, and waits until the server has done it, so
  // that any drawing from here on is reported (reports already on their way are read by the
  // next `changed` and only cost one capture more). Gives the screen rows drawn on since the
  // last `rearm`, when known.
  std::optional<RowSpan> rearm() {
    if (!available()) return std::nullopt;
    if (region_ == 0) {
      std::free(xcb_request_check(connection_, xcb_damage_subtract_checked(connection_, damage_,
                                                                           XCB_NONE, XCB_NONE)));
      return std::nullopt;
    }
    xcb_damage_subtract(connection_, damage_, XCB_NONE, region_);
    xcb_xfixes_fetch_region_reply_t* reply = xcb_xfixes_fetch_region_reply(
        connection_, xcb_xfixes_fetch_region(connection_, region_), nullptr);
    if (reply == nullptr) return std::nullopt;
    RowSpan rows;
    if (xcb_xfixes_fetch_region_rectangles_length(reply) > 0) {
      rows.top = reply->extents.y;
      rows.bottom = reply->extents.y + reply->extents.height;
    }
    std::free(reply);
    return rows;
  }

 private:
  // The region that each `rearm` moves the damage into, to read its extents.
  void open_region() {
    const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(connection_, &xcb_xfixes_id);
    if (xfixes == nullptr || xfixes->present == 0) return;
    xcb_xfixes_query_version_reply_t* version = xcb_xfixes_query_version_reply(
        connection_, xcb_xfixes_query_version(connection_, 2, 0), nullptr);
    if (version == nullptr) return;
    const bool regions = version->major_version >= 2;
    std::free(version);
    if (!regions) return;
    const xcb_xfixes_region_t region = xcb_generate_id(connection_);
    xcb_generic_error_t* error = xcb_request_check(
        connection_, xcb_xfixes_create_region_checked(connection_, region, 0, nullptr));
    if (error != nullptr) {
      std::free(error);
      return;
    }
    region_ = region;
  }

  xcb_connection_t* connection_ = nullptr;
  xcb_damage_damage_t damage_ = 0;
  xcb_xfixes_region_t region_ = 0;
  std::uint8_t notify_event_ = 0;
};

// Picture numbers unique in the process, so that no two captures' pictures are taken for one.
std::uint64_t next_picture_serial() {
  static std::atomic<std::uint64_t> last{0};
  return ++last;
}

class X11MonitorCapture final : public MonitorCapture {
 public:
  X11MonitorCapture(std::shared_ptr<GpuDevice> device, MonitorArea area)
      : device_(device), area_(area), segments_(device), shm_(device), damage_(*device) {}

  Grab grab(Picture& kept) override {
    // A still screen: the kept picture is still what the monitor shows.
    const bool kept_is_current = serial_ != 0 && kept.serial == serial_ &&
                                 (kept.pixels || kept.native) &&
                                 kept.width == area_.width && kept.height == area_.height;
    if (kept_is_current && !damage_.changed()) return Grab::Unchanged;
    // The monitor's rows drawn on since the last read (on another monitor: none).
    std::optional<RowSpan> drawn = damage_.rearm();
    if (drawn) {
      drawn->top = std::clamp(drawn->top - area_.y, 0, static_cast<int>(area_.height));
      drawn->bottom = std::clamp(drawn->bottom - area_.y, 0, static_cast<int>(area_.height));
      if (kept_is_current && drawn->empty()) return Grab::Unchanged;
    }

    // Straight into shared memory that the picture then borrows; a copy when no segment is
    // free. The last read's segment, when nobody else holds it, is read into again, and then
    // only the rows drawn on.
    const std::size_t stride = static_cast<std::size_t>(area_.width) * 4;
    const std::size_t bytes = stride * area_.height;
    std::shared_ptr<ShmSegment> last = last_segment_.lock();
    kept.native.reset();
    std::shared_ptr<ShmSegment> segment = segments_.free_segment(bytes, last);
    RowSpan rows{0, static_cast<int>(area_.height)};
    const bool in_place = kept_is_current && drawn && segment && segment == last;
    if (in_place) rows = *drawn;
    last.reset();
    if (segment) {
      if (!segment->read(device_->screen->root, area_.x,
                         static_cast<std::int16_t>(area_.y + rows.top), area_.width,
                         static_cast<std::uint16_t>(rows.bottom - rows.top),
                         static_cast<std::size_t>(rows.top) * stride)) {
        last_segment_.reset();
        return Grab::Failed;
      }
      kept.pixels.reset();
      last_segment_ = segment;
      kept.native = std::move(segment);
    } else {
      last_segment_.reset();
      std::shared_ptr<std::vector<std::uint8_t>> pixels;
      // Reuse the kept picture's storage when nobody else holds it.
      if (kept.pixels && kept.pixels.use_count() == 1) {
        pixels = std::const_pointer_cast<std::vector<std::uint8_t>>(kept.pixels);
      } else {
        pixels = std::make_shared<std::vector<std::uint8_t>>();
      }
      if (!shm_.read(device_->screen->root, area_.x, area_.y, area_.width, area_.height, *pixels)) {
        return Grab::Failed;
      }
      kept.pixels = std::move(pixels);
    }
    kept.width = area_.width;
    kept.height = area_.height;
    kept.format = PixelFormat::Bgra8;
    kept.stride = static_cast<std::uint32_t>(stride);
    kept.base_serial = in_place ? serial_ : 0;
    kept.changed_top = static_cast<std::uint32_t>(rows.top);
    kept.changed_bottom = static_cast<std::uint32_t>(rows.bottom);
    serial_ = next_picture_serial();
    kept.serial = serial_;
    return Grab::New;
  }

  PictureSize size() const override { return {area_.width, area_.height}; }
  float sdr_white() const override { return sdr_white_level({}); }
  bool hdr() const override { return false; }

 private:
  std::shared_ptr<GpuDevice> device_;
  MonitorArea area_;
  ShmSegmentPool segments_;
  std::weak_ptr<ShmSegment> last_segment_;  // holds the last read
  ShmBuffer shm_;
  ScreenDamage damage_;
  std::uint64_t serial_ = 0;  // of the last picture read
};

}  // namespace

Result<std::unique_ptr<MonitorCapture>> open_monitor_capture(
    const std::shared_ptr<GpuDevice>& device, std::uint64_t monitor_index, bool /*want_hdr*/) {
  if (!device || device->connection == nullptr || xcb_connection_has_error(device->connection)) {
    return Error{"Sin pantalla X"};
  }
  return std::unique_ptr<MonitorCapture>(
      new X11MonitorCapture(device, monitor_area(*device, monitor_index)));
}

}  // namespace kq
