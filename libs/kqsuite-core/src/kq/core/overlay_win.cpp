// The overlay window on Windows: a layered, topmost, click-through, non-activating tool window of
// class "KQSuiteLayered" on a thread of its own, painted by the application's callback on every
// timer tick and on WM_APP+7, and put on the screen with per-pixel alpha.
#include "kq/core/overlay.h"
#include "kq/core/overlay_thread.h"

#include <windows.h>
#include <objidl.h>
#include <gdiplus.h>

#include <chrono>
#include <future>
#include <thread>
#include <utility>

#include "kq/core/wide.h"

namespace kq {

namespace {

// The window class every overlay window is created with; registered once per process by the first
// overlay thread.
constexpr wchar_t kWindowClass[] = L"KQSuiteLayered";
// Side of the layout rectangle given to MeasureString and DrawString; with the no-wrap format, a
// rectangle this large lets a line run on without being wrapped or cut.
constexpr float kLayoutBox = 10000.0f;

// Called on the overlay thread only.
std::unique_ptr<Gdiplus::Font> make_gdiplus_font(const FontChoice& choice, float em) {
  // The FontChoice style value is handed to GDI+ as its style bits unchanged.
  const auto style = static_cast<INT>(choice.style);
  if (!choice.family) {
    // The generic family belongs to GDI+ and is not deleted.
    return std::make_unique<Gdiplus::Font>(Gdiplus::FontFamily::GenericSansSerif(), em, style,
                                           Gdiplus::UnitPixel);
  }
  const std::wstring name = to_wide(*choice.family);
  Gdiplus::FontFamily family(name.c_str());
  // A family name GDI+ cannot find gives null here, and so does a font it cannot build.
  if (family.GetLastStatus() != Gdiplus::Ok) return nullptr;
  auto font = std::make_unique<Gdiplus::Font>(&family, em, style, Gdiplus::UnitPixel);
  if (font->GetLastStatus() != Gdiplus::Ok) return nullptr;
  return font;
}

// GDI+ is started on the overlay thread before any GDI+ object is made there; the token is dropped
// because nothing calls GdiplusShutdown.
void start_gdiplus_for_thread() {
  Gdiplus::GdiplusStartupInput input;  // version 1, no debug callback, background thread on
  ULONG_PTR token = 0;
  (void)Gdiplus::GdiplusStartup(&token, &input, nullptr);  // never shut down
}

// The packed value is read as GDI+ ARGB, alpha in the top byte.
Gdiplus::Color colour(std::uint32_t argb) { return Gdiplus::Color(static_cast<Gdiplus::ARGB>(argb)); }

}  // namespace

// Per-window state, reached from the window's user data and used on the overlay thread; it also
// serves as the TextMeasurer that overlay_text hands out, so measuring and drawing share one font
// cache and one string format.
struct OverlayPlatformCanvas : TextMeasurer {
  HWND hwnd = nullptr;
  OverlayCanvas canvas;
  OverlayPaint paint;
  FontCache<Gdiplus::Font> fonts;
  // A 1×1 bitmap exists only to give measure_graphics a surface; it uses the same text rendering
  // hint as overlay_present, so measured sizes match drawn text.
  std::unique_ptr<Gdiplus::Bitmap> measure_bitmap;
  std::unique_ptr<Gdiplus::Graphics> measure_graphics;
  std::unique_ptr<Gdiplus::StringFormat> format;

  Gdiplus::Font& font(const FontSpec& spec) { return fonts.get(spec, make_gdiplus_font); }

  TextSize measure_text(std::string_view text, const FontSpec& spec) override {
    // Empty text has no width but keeps a line height of 1.2 × size, e.g. size 20 gives 0 × 24.
    if (text.empty()) return {0.0f, spec.size * 1.2f};
    Gdiplus::Font& f = font(spec);
    const std::wstring wide = to_wide(text);
    Gdiplus::RectF box;
    (void)measure_graphics->MeasureString(wide.c_str(), static_cast<INT>(wide.size()), &f,
                                          Gdiplus::RectF(0, 0, kLayoutBox, kLayoutBox),
                                          format.get(), &box);
    return text_box_size(box.Width, box.Height, spec.size);
  }
};

namespace {

// Carries OverlayDrawing calls onto the Graphics of the frame bitmap in overlay_present, taking
// fonts and the string format from the platform canvas so drawn text matches measure_text.
class GdiplusDrawing final : public OverlayDrawing {
 public:
  GdiplusDrawing(Gdiplus::Graphics& g, OverlayPlatformCanvas& p) : g_(g), p_(p) {}
  void fill_rect(float x, float y, float w, float h, std::uint32_t argb) override {
    Gdiplus::SolidBrush brush(colour(argb));
    (void)g_.FillRectangle(&brush, x, y, w, h);
  }
  void stroke_rect(float x, float y, float w, float h, std::uint32_t argb) override {
    // A 1-pixel pen centred on the outline, so half of it falls on each side of the rectangle's
    // edge.
    Gdiplus::Pen pen(colour(argb), 1.0f);
    (void)pen.SetAlignment(Gdiplus::PenAlignmentCenter);
    (void)g_.DrawRectangle(&pen, x, y, w, h);
  }
  void draw_text(float x, float y, std::string_view text, const FontSpec& spec,
                 std::uint32_t argb) override {
    // Empty text draws nothing, so no font is looked up for it.
    if (text.empty()) return;
    Gdiplus::Font& f = p_.font(spec);
    const std::wstring wide = to_wide(text);
    Gdiplus::SolidBrush brush(colour(argb));
    (void)g_.DrawString(wide.c_str(), static_cast<INT>(wide.size()), &f,
                        Gdiplus::RectF(x, y, kLayoutBox, kLayoutBox), p_.format.get(), &brush);
  }

 private:
  Gdiplus::Graphics& g_;
  OverlayPlatformCanvas& p_;
};

// Null until overlay_thread stores the platform canvas, so messages sent during CreateWindowExW
// reach DefWindowProcW at the top of overlay_wnd_proc.
OverlayPlatformCanvas* platform_of(HWND hwnd) {
  return reinterpret_cast<OverlayPlatformCanvas*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
}

OverlayPoint cursor_position() {
  POINT p{};
  (void)GetCursorPos(&p);
  return {static_cast<std::int32_t>(p.x), static_cast<std::int32_t>(p.y)};
}

LRESULT CALLBACK overlay_wnd_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  OverlayPlatformCanvas* p = platform_of(hwnd);
  if (p == nullptr) return DefWindowProcW(hwnd, message, wparam, lparam);
  OverlayCanvas& c = p->canvas;
  switch (message) {
    case WM_SETCURSOR:
      // Locked: default handling shows the class arrow cursor; unlocked: the size-all cursor marks
      // the window as draggable.
      if (c.locked) break;
      SetCursor(LoadCursorW(nullptr, IDC_SIZEALL));
      return 1;
    case WM_MOUSEACTIVATE:
      // A click never activates the overlay, so the focus stays where it was.
      return MA_NOACTIVATE;
    case WM_TIMER:
    case kOverlayRepaintMessage:
      // Timer ticks and repaint requests both run the paint callback on this thread, and only when
      // one was given.
      if (p->paint) p->paint(c);
      return 0;
    case WM_MOUSEMOVE:
      if (c.dragging) {
        const OverlayPoint now = cursor_position();
        // The window keeps its offset from the cursor: window start (100,50), cursor start
        // (130,60), cursor now (200,90) gives (170,80).
        const OverlayPoint to{now.x + c.drag_window_start.x - c.drag_cursor_start.x,
                              now.y + c.drag_window_start.y - c.drag_cursor_start.y};
        SetWindowPos(hwnd, nullptr, to.x, to.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        c.position = to;
      }
      return 0;
    case WM_LBUTTONDOWN:
      if (c.locked) break;
      // A drag starts only once a present has recorded a position to start from.
      if (c.position) {
        c.dragging = true;
        c.drag_cursor_start = cursor_position();
        c.drag_window_start = *c.position;
        // The capture keeps mouse moves coming while the cursor is outside the window.
        SetCapture(hwnd);
      }
      return 0;
    case WM_LBUTTONUP:
      if (c.dragging) {
        c.dragging = false;
        ReleaseCapture();
        // The drag's end position is kept apart from position for the application to read.
        c.dropped_position = c.position;
      }
      // Also cleared for a button release that ended no drag.
      c.dragging = false;
      return 0;
    default:
      break;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

// SetThreadDpiAwarenessContext is looked up at run time; where user32 lacks it, the thread keeps
// its default DPI awareness.
void make_thread_dpi_aware() {
  using SetContext = HANDLE(WINAPI*)(HANDLE);
  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  if (user32 == nullptr) return;
  const auto set = reinterpret_cast<SetContext>(
      reinterpret_cast<void*>(GetProcAddress(user32, "SetThreadDpiAwarenessContext")));
  // DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2: all coordinates are physical pixels.
  if (set != nullptr) (void)set(reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-4)));
}

// Order matters: DPI awareness and GDI+ first, then the window, the platform canvas stored in its
// user data, the published handle, `ready`, and last the timer and the message loop, which runs
// until WM_QUIT or an error.
void overlay_thread(std::string title, std::uint32_t interval_ms, OverlayPaint paint,
                    std::shared_ptr<OverlayWindow> handle, std::promise<void> ready) {
  make_thread_dpi_aware();
  start_gdiplus_for_thread();
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSW wc{};
  wc.lpfnWndProc = overlay_wnd_proc;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.lpszClassName = kWindowClass;
  (void)RegisterClassW(&wc);  // a second overlay finds the class registered
  const std::wstring wide_title = to_wide(title);
  HWND hwnd = CreateWindowExW(
      WS_EX_NOACTIVATE | WS_EX_LAYERED | WS_EX_TOOLWINDOW | WS_EX_TRANSPARENT | WS_EX_TOPMOST,
      kWindowClass, wide_title.c_str(), WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, instance, nullptr);
  if (hwnd == nullptr) {
    ready.set_value();
    return;  // the handle stays 0 and the paint callback goes with this thread
  }
  auto platform = std::make_unique<OverlayPlatformCanvas>();
  platform->hwnd = hwnd;
  platform->paint = std::move(paint);
  platform->canvas.window = reinterpret_cast<std::uintptr_t>(hwnd);
  platform->canvas.platform = platform.get();
  platform->measure_bitmap = std::make_unique<Gdiplus::Bitmap>(1, 1, PixelFormat32bppPARGB);
  platform->measure_graphics = std::make_unique<Gdiplus::Graphics>(platform->measure_bitmap.get());
  (void)platform->measure_graphics->SetTextRenderingHint(Gdiplus::TextRenderingHintAntiAliasGridFit);
  // The shared generic format is cloned so that these flags change only this window's copy; NoWrap
  // keeps text on one line and MeasureTrailingSpaces counts trailing spaces in the width.
  platform->format.reset(Gdiplus::StringFormat::GenericTypographic()->Clone());
  (void)platform->format->SetFormatFlags(Gdiplus::StringFormatFlagsNoWrap |
                                         Gdiplus::StringFormatFlagsMeasureTrailingSpaces);
  OverlayPlatformCanvas* kept = platform.release();  // lives as long as the window
  SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(kept));
  // The handle is published only after the user data is set, so a repaint posted as soon as the
  // handle is non-zero finds the platform canvas.
  handle->handle_.exchange(reinterpret_cast<std::uintptr_t>(hwnd));
  // `ready` is fulfilled after publishing, so a waiter sees the handle already set.
  ready.set_value();
  // Timer id 1 sends WM_TIMER every interval_ms, and each one repaints.
  SetTimer(hwnd, 1, interval_ms, nullptr);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

}  // namespace

// Callable from any thread: the message is posted, so painting happens on the overlay thread;
// nothing is posted while the handle is 0.
void OverlayWindow::request_repaint() {
  const std::uintptr_t window = handle();
  if (window == 0) return;
  PostMessageW(reinterpret_cast<HWND>(window), kOverlayRepaintMessage, 0, 0);
}

void run_overlay_thread(std::string title, std::uint32_t interval_ms, OverlayPaint paint,
                        std::shared_ptr<OverlayWindow> handle, std::promise<void> ready) {
  overlay_thread(std::move(title), interval_ms, std::move(paint), std::move(handle),
                 std::move(ready));
}

// 0 when GetDpiForWindow is not in user32; otherwise the window's DPI.
std::uint32_t overlay_dpi(OverlayCanvas& canvas) {
  using GetDpi = UINT(WINAPI*)(HWND);
  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  const auto get = user32 == nullptr ? nullptr
                                     : reinterpret_cast<GetDpi>(reinterpret_cast<void*>(
                                           GetProcAddress(user32, "GetDpiForWindow")));
  if (get == nullptr) return 0;
  return get(canvas.platform->hwnd);
}

std::int32_t overlay_screen_width(OverlayCanvas& /*canvas*/) {
  // The primary screen's width in pixels.
  return GetSystemMetrics(SM_CXSCREEN);
}

TextMeasurer& overlay_text(OverlayCanvas& canvas) { return *canvas.platform; }

// Shown without taking the focus, then set topmost again.
void overlay_show(OverlayCanvas& canvas) {
  HWND hwnd = canvas.platform->hwnd;
  ShowWindow(hwnd, SW_SHOWNOACTIVATE);
  SetWindowPos(hwnd, HWND_TOPMOST, 0, 0, 0, 0,
               SWP_NOSIZE | SWP_NOMOVE | SWP_NOACTIVATE | SWP_SHOWWINDOW);
}

void overlay_hide(OverlayCanvas& canvas) { ShowWindow(canvas.platform->hwnd, SW_HIDE); }

void overlay_raise(OverlayCanvas& canvas) {
  SetWindowPos(canvas.platform->hwnd, HWND_TOPMOST, 0, 0, 0, 0,
               SWP_NOSIZE | SWP_NOMOVE | SWP_NOACTIVATE);
}

// Draws a frame into a top-down 32-bit DIB through GDI+, then hands it to UpdateLayeredWindow,
// which places, sizes and fills the window in one call; false, with position unchanged, for a size
// that is not positive or a DIB that cannot be made.
bool overlay_present(OverlayCanvas& canvas, OverlayPoint at, std::int32_t width,
                     std::int32_t height, const std::function<void(OverlayDrawing&)>& draw) {
  OverlayPlatformCanvas& p = *canvas.platform;
  if (width <= 0 || height <= 0) return false;
  HDC screen = GetDC(nullptr);
  HDC memory = CreateCompatibleDC(screen);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  // A negative height puts row 0 at the top, the row order GDI+ uses for the bitmap built on these
  // bits.
  info.bmiHeader.biHeight = -height;  // top-down
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP dib = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (dib == nullptr || bits == nullptr) {
    if (dib != nullptr) DeleteObject(dib);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    return false;
  }
  HGDIOBJ old = SelectObject(memory, dib);
  {
    // The GDI+ bitmap writes straight into the DIB's bits; 32-bit rows need no padding, so the
    // stride is 4 × width, and premultiplied alpha is the form AC_SRC_ALPHA expects.
    Gdiplus::Bitmap bitmap(width, height, 4 * width, PixelFormat32bppPARGB,
                           static_cast<BYTE*>(bits));
    Gdiplus::Graphics g(&bitmap);
    (void)g.SetSmoothingMode(Gdiplus::SmoothingModeAntiAlias);
    (void)g.SetTextRenderingHint(Gdiplus::TextRenderingHintAntiAliasGridFit);
    (void)g.SetInterpolationMode(Gdiplus::InterpolationModeHighQualityBicubic);
    (void)g.Clear(Gdiplus::Color(0, 0, 0, 0));
    // Every pixel starts fully transparent, so anything the callback leaves undrawn shows what
    // lies behind.
    GdiplusDrawing drawing(g, p);
    draw(drawing);
    (void)g.Flush(Gdiplus::FlushIntentionSync);
  }
  // The drawing block has ended by here, so the GDI+ objects over the bits are gone before the DIB
  // is handed over and deleted.
  POINT destination{at.x, at.y};
  SIZE size{width, height};
  POINT source{0, 0};
  // Constant alpha 255 leaves each pixel's own alpha to decide the blend.
  BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
  (void)UpdateLayeredWindow(p.hwnd, screen, &destination, &size, memory, &source, 0, &blend,
                            ULW_ALPHA);
  SelectObject(memory, old);
  DeleteObject(dib);
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  // Recorded only after a successful present; a drag starts from this position.
  canvas.position = at;
  return true;
}

}  // namespace kq
