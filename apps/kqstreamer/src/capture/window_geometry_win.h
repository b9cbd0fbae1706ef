// Where a window's client area lies on screen against its visible bounds (DWM's extended frame
// bounds), read from the live window. The window capture cuts its frames with this.
#pragma once

#include <windows.h>

#include <optional>

#include "capture/window_list.h"

namespace kq {

// Nothing when the window is gone or the system cannot tell its bounds.
std::optional<ClientGeometry> client_geometry(HWND window);

}  // namespace kq
