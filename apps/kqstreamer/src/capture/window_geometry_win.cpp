/*
 * Reads the client rectangle's size, the client origin in screen coordinates and DWM's extended
 * frame bounds for a live window. If any of the three calls fails, it returns nothing, and
 * client_area_box then keeps the whole frame.
 */
#include "capture/window_geometry_win.h"

#include <dwmapi.h>

namespace kq {

std::optional<ClientGeometry> client_geometry(HWND window) {
  RECT client{};
  RECT bounds{};
  POINT origin{0, 0};
  if (!GetClientRect(window, &client) ||
      FAILED(DwmGetWindowAttribute(window, DWMWA_EXTENDED_FRAME_BOUNDS, &bounds, sizeof bounds)) ||
      !ClientToScreen(window, &origin)) {
    return std::nullopt;
  }
  ClientGeometry g;
  g.client_left = origin.x;
  g.client_top = origin.y;
  g.bounds_left = bounds.left;
  g.bounds_top = bounds.top;
  g.client_width = client.right - client.left;
  g.client_height = client.bottom - client.top;
  return g;
}

}  // namespace kq
