/*
 * Opens an XCB connection to an X display, checks that its screen keeps pixels as 32-bit words,
 * and reads rectangles of drawables into memory, through MIT-SHM segments when the server offers
 * them and through GetImage replies otherwise. Every ShmSegment, ShmBuffer and ShmSegmentPool
 * keeps the GpuDevice, and so the connection, alive through a shared_ptr. ShmBuffer grows one
 * private segment and copies each picture out with alpha forced to 0xFF, while the pool lends
 * segments that stay held as long as a picture holds them.
 */
#include "capture/x11_device_linux.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "capture/gpu_device.h"

namespace kq {

GpuDevice::~GpuDevice() {
  if (connection != nullptr) xcb_disconnect(connection);
}

Result<std::shared_ptr<GpuDevice>> open_x11_device(const char* display_name) {
  int screen_number = 0;
  xcb_connection_t* connection = xcb_connect(display_name, &screen_number);
  auto device = std::make_shared<GpuDevice>();
  device->connection = connection;
  if (const char* name = display_name != nullptr ? display_name : std::getenv("DISPLAY")) {
    device->display_name = name;
  }
  if (connection == nullptr || xcb_connection_has_error(connection) != 0) {
    const char* name = display_name != nullptr ? display_name : std::getenv("DISPLAY");
    return make_error("Sin pantalla X", name != nullptr ? name : "DISPLAY sin definir");
  }
  const xcb_setup_t* setup = xcb_get_setup(connection);
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
  // The roots iterator starts at screen 0 and is advanced to the screen xcb_connect chose; running
  // out of screens is an error.
  for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) return Error{"Sin pantalla X"};
  device->screen = it.data;

  bool format_ok = false;
  xcb_format_iterator_t formats = xcb_setup_pixmap_formats_iterator(setup);
  for (; formats.rem > 0; xcb_format_next(&formats)) {
    // The copy code reads 4 bytes per pixel, so the root depth needs a pixmap format with 32 bits
    // per pixel.
    if (formats.data->depth == device->screen->root_depth && formats.data->bits_per_pixel == 32) {
      format_ok = true;
    }
  }
  // Only depths 24 and 32 pass; any other depth gives an error that names it.
  if (!format_ok || (device->screen->root_depth != 24 && device->screen->root_depth != 32)) {
    return make_error("Formato de pantalla X no soportado",
                      "profundidad " + std::to_string(device->screen->root_depth));
  }

  const xcb_query_extension_reply_t* shm = xcb_get_extension_data(connection, &xcb_shm_id);
  // Without MIT-SHM, ShmBuffer reads through read_plain and the pool hands out nothing.
  device->has_shm = shm != nullptr && shm->present != 0;
  return device;
}

Result<std::shared_ptr<GpuDevice>> create_gpu_device() { return open_x11_device(nullptr); }

ShmSegment::ShmSegment(std::shared_ptr<GpuDevice> device, std::size_t bytes)
    : device_(std::move(device)) {
  // Every early return leaves memory_ null and size_ 0, which ok() and the callers read as
  // failure.
  if (!device_ || !device_->has_shm || bytes == 0) return;
  const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (id < 0) return;
  void* memory = shmat(id, nullptr, 0);
  // shmat reports failure as (void*)-1; the unattached segment is removed at once.
  if (memory == reinterpret_cast<void*>(-1)) {
    shmctl(id, IPC_RMID, nullptr);
    return;
  }
  const std::uint32_t segment = xcb_generate_id(device_->connection);
  // The checked request waits for the server, so a refused attach is known here rather than at the
  // first read.
  xcb_generic_error_t* error = xcb_request_check(
      device_->connection, xcb_shm_attach_checked(device_->connection, segment,
                                                  static_cast<std::uint32_t>(id), 0));
  // Marked for removal at once: the segment goes away when both sides have detached.
  shmctl(id, IPC_RMID, nullptr);
  // Only the local mapping is dropped; because the segment is already marked for removal, the
  // system then frees it.
  if (error != nullptr) {
    std::free(error);
    shmdt(memory);
    return;
  }
  memory_ = static_cast<std::uint8_t*>(memory);
  size_ = bytes;
  segment_ = segment;
}

ShmSegment::~ShmSegment() {
  if (memory_ == nullptr) return;
  // The detach is flushed so that the server lets go of the segment too.
  xcb_shm_detach(device_->connection, segment_);
  xcb_flush(device_->connection);
  shmdt(memory_);
}

bool ShmSegment::read(xcb_drawable_t drawable, std::int16_t x, std::int16_t y,
                      std::uint16_t width, std::uint16_t height, std::size_t offset) {
  const std::size_t bytes = static_cast<std::size_t>(width) * height * 4;
  // offset is compared with size_ before size_ - offset is taken, so the subtraction cannot wrap;
  // the request carries the offset in 32 bits. Example: 1920 x 1080 needs 8,294,400 bytes.
  if (memory_ == nullptr || width == 0 || height == 0 || offset > size_ ||
      bytes > size_ - offset || offset > UINT32_MAX) {
    return false;
  }
  xcb_shm_get_image_cookie_t cookie =
      xcb_shm_get_image(device_->connection, drawable, x, y, width, height, ~0u,
                        XCB_IMAGE_FORMAT_Z_PIXMAP, segment_, static_cast<std::uint32_t>(offset));
  // Waiting for the reply means the server has written the pixels into the segment by the time
  // this returns true.
  xcb_shm_get_image_reply_t* reply = xcb_shm_get_image_reply(device_->connection, cookie, nullptr);
  if (reply == nullptr) return false;
  std::free(reply);
  return true;
}

std::shared_ptr<ShmSegment> ShmSegmentPool::free_segment(std::size_t bytes,
                                                         const std::shared_ptr<ShmSegment>& preferred) {
  if (!device_->has_shm) return nullptr;
  // Held here, by the caller's `preferred` and by nobody else.
  if (preferred && preferred.use_count() == 2 && preferred->size() >= bytes &&
      std::find(segments_.begin(), segments_.end(), preferred) != segments_.end()) {
    return preferred;
  }
  for (std::shared_ptr<ShmSegment>& segment : segments_) {
    if (segment.use_count() != 1) continue;  // a picture holds it
    if (segment->size() < bytes) {
      // Only the pool held it, so assigning destroys the old one; a failed replacement keeps size
      // 0 and is replaced again on the next request.
      segment = std::make_shared<ShmSegment>(device_, bytes);
      if (!segment->ok()) return nullptr;
    }
    return segment;
  }
  if (segments_.size() >= kMaxSegments) return nullptr;
  auto segment = std::make_shared<ShmSegment>(device_, bytes);
  if (!segment->ok()) return nullptr;
  segments_.push_back(segment);
  return segment;
}

namespace {

// One pass over the pixels: each copied whole with its alpha byte set (the server leaves the
// padding byte of a 24-bit screen at 0). The loop is vectorised and runs at memory speed.
static_assert(std::endian::native == std::endian::little, "pixel words are read little-endian");

// __restrict lets the compiler assume the buffers don't overlap, and memcpy reads words at any
// alignment. Example: 0x00336699 becomes 0xFF336699.
inline __attribute__((always_inline)) void copy_opaque_words(const std::uint8_t* __restrict source,
                                                             std::uint8_t* __restrict target,
                                                             std::size_t pixels) {
  for (std::size_t i = 0; i < pixels; ++i) {
    std::uint32_t word;
    std::memcpy(&word, source + 4 * i, 4);
    word |= 0xFF000000u;  // little-endian B, G, R, A
    std::memcpy(target + 4 * i, &word, 4);
  }
}

void copy_opaque_plain(const std::uint8_t* source, std::uint8_t* target, std::size_t pixels) {
  copy_opaque_words(source, target, pixels);
}

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2"))) void copy_opaque_avx2(const std::uint8_t* source,
                                                      std::uint8_t* target, std::size_t pixels) {
  copy_opaque_words(source, target, pixels);
}
#endif

void copy_opaque(const std::uint8_t* source, std::size_t pixels, std::vector<std::uint8_t>& out) {
  using Copy = void (*)(const std::uint8_t*, std::uint8_t*, std::size_t);
#if defined(__x86_64__) && defined(__GNUC__)
  // Chosen once, on the first call (static initialisation is thread-safe), from what the CPU
  // reports.
  static const Copy copy = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? Copy{copy_opaque_avx2} : Copy{copy_opaque_plain};
  }();
#else
  const Copy copy = copy_opaque_plain;
#endif
  out.resize(pixels * 4);
  copy(source, out.data(), pixels);
}

}  // namespace

bool ShmBuffer::read_plain(xcb_drawable_t drawable, std::int16_t x, std::int16_t y,
                           std::uint16_t width, std::uint16_t height,
                           std::vector<std::uint8_t>& out) {
  xcb_get_image_cookie_t cookie = xcb_get_image(device_->connection, XCB_IMAGE_FORMAT_Z_PIXMAP,
                                                drawable, x, y, width, height, ~0u);
  xcb_get_image_reply_t* reply = xcb_get_image_reply(device_->connection, cookie, nullptr);
  if (reply == nullptr) return false;
  const std::size_t pixels = static_cast<std::size_t>(width) * height;
  // The data length is in bytes; a reply with fewer than 4 bytes per pixel is refused.
  const bool ok = static_cast<std::size_t>(xcb_get_image_data_length(reply)) >= pixels * 4;
  if (ok) copy_opaque(xcb_get_image_data(reply), pixels, out);
  std::free(reply);
  return ok;
}

bool ShmBuffer::read(xcb_drawable_t drawable, std::int16_t x, std::int16_t y, std::uint16_t width,
                     std::uint16_t height, std::vector<std::uint8_t>& out) {
  if (width == 0 || height == 0) return false;
  const std::size_t pixels = static_cast<std::size_t>(width) * height;
  // The segment only grows: a smaller rectangle reuses a larger one, and a failed one (size 0) is
  // made again on the next call.
  if (device_->has_shm && (!segment_ || segment_->size() < pixels * 4)) {
    segment_ = std::make_unique<ShmSegment>(device_, pixels * 4);
  }
  // Without MIT-SHM, or when no segment could be made, this read goes through the connection
  // instead.
  if (!segment_ || !segment_->ok()) return read_plain(drawable, x, y, width, height, out);
  if (!segment_->read(drawable, x, y, width, height)) return false;
  copy_opaque(segment_->data(), pixels, out);
  return true;
}

XWindowState x11_window_state(xcb_connection_t* connection, xcb_window_t window) {
  xcb_get_window_attributes_reply_t* reply = xcb_get_window_attributes_reply(
      connection, xcb_get_window_attributes(connection, window), nullptr);
  // Any error in place of a reply, such as for a destroyed window, reads as Gone.
  if (reply == nullptr) return XWindowState::Gone;
  // Both unmapped and unviewable (mapped under an unmapped ancestor) count as Unmapped.
  const bool viewable = reply->map_state == XCB_MAP_STATE_VIEWABLE;
  std::free(reply);
  return viewable ? XWindowState::Viewable : XWindowState::Unmapped;
}

}  // namespace kq
