// The capture's name in the stream statistics ("capture_mode"): what this build captures with
// (DXGI desktop duplication or Windows.Graphics.Capture; the X server on Linux).
#pragma once

namespace kq {

#ifdef _WIN32
inline constexpr const char* kMonitorCaptureName = "DXGI";
inline constexpr const char* kWindowCaptureName = "WGC";
#else
inline constexpr const char* kMonitorCaptureName = "X11";
inline constexpr const char* kWindowCaptureName = "X11 (ventana)";
#endif

}  // namespace kq
