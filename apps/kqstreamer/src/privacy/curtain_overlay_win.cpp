// The overlay drawn with GDI+: the emblem decoded from the built-in PNG, the title and the second
// line in "Segoe UI" (without that family the texts are left out).
#include "privacy/curtain_overlay.h"

#include <windows.h>
#include <objidl.h>
#include <gdiplus.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "kq/core/overlay.h"
#include "kq/core/wide.h"
#include "resources/assets.h"

namespace kq {
namespace {

// GDI+ for the process, started once and never shut down.
void start_gdiplus_once() {
  // The startup token is dropped, so GdiplusShutdown is never called; call_once ensures that
  // concurrent first calls start GDI+ only once.
  static std::once_flag once;
  std::call_once(once, [] {
    Gdiplus::GdiplusStartupInput input;  // version 1, no debug callback, external codecs on
    ULONG_PTR token = 0;
    (void)Gdiplus::GdiplusStartup(&token, &input, nullptr);
  });
}

std::unique_ptr<Gdiplus::Bitmap> load_emblem() {
  const auto png = embedded_asset("emblema.png");
  if (!png) return nullptr;
  // The PNG is copied into movable global memory because CreateStreamOnHGlobal builds its stream
  // over such a block.
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, png->size());
  if (block == nullptr) return nullptr;
  void* bytes = GlobalLock(block);
  if (bytes == nullptr) {
    GlobalFree(block);
    return nullptr;
  }
  std::memcpy(bytes, png->data(), png->size());
  GlobalUnlock(block);
  IStream* stream = nullptr;
  // Passing TRUE makes the stream free the block when its last reference goes; only when no stream
  // was made is the block freed here.
  if (FAILED(CreateStreamOnHGlobal(block, TRUE, &stream)) || stream == nullptr) {
    GlobalFree(block);
    return nullptr;
  }
  auto image = std::make_unique<Gdiplus::Bitmap>(stream);
  stream->Release();  // the bitmap keeps its own reference while it needs the bytes
  // On a failed decode this returns null, and the unique_ptr deletes the bitmap.
  if (image->GetLastStatus() != Gdiplus::Ok) return nullptr;
  return image;
}

// The curtain's colour constants use the same 0xAARRGGBB layout as Gdiplus::ARGB, so they pass
// through unchanged.
Gdiplus::Color colour(std::uint32_t argb) { return Gdiplus::Color(static_cast<Gdiplus::ARGB>(argb)); }

}  // namespace

Result<std::vector<std::uint8_t>> draw_curtain_overlay(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0 || width > 16384 || height > 16384) {
    return Error{"Tamaño de overlay privacidad no válido"};
  }
  start_gdiplus_once();
  const auto w = static_cast<INT>(width);
  const auto h = static_cast<INT>(height);
  // PixelFormat32bppARGB keeps straight alpha with B, G, R, A bytes in memory, which is the format
  // the curtain expects, so the pixels are copied out without conversion.
  Gdiplus::Bitmap bitmap(w, h, PixelFormat32bppARGB);
  if (bitmap.GetLastStatus() != Gdiplus::Ok) return Error{"Sin bitmap overlay privacidad"};
  {
    // The Graphics lives inside this block so that it is destroyed before LockBits reads the
    // bitmap.
    Gdiplus::Graphics g(&bitmap);
    if (g.GetLastStatus() != Gdiplus::Ok) return Error{"Sin gráficos overlay privacidad"};
    (void)g.SetSmoothingMode(Gdiplus::SmoothingModeAntiAlias);
    (void)g.SetInterpolationMode(Gdiplus::InterpolationModeHighQualityBicubic);
    (void)g.SetTextRenderingHint(Gdiplus::TextRenderingHintAntiAlias);
    (void)g.Clear(Gdiplus::Color(0, 0, 0, 0));
    const CurtainOverlayLayout l = curtain_overlay_layout(width, height);
    // Without an emblem the texts are still drawn; when present, the image is stretched to the
    // emblem's square.
    if (auto emblem = load_emblem()) {
      (void)g.DrawImage(emblem.get(), l.emblem_x, l.emblem_y, l.emblem, l.emblem);
    }
    const std::wstring family_name = to_wide(kOverlayFontFamily);
    Gdiplus::FontFamily family(family_name.c_str());
    // An unknown family fails here and all three texts are left out, leaving only the emblem.
    if (family.GetLastStatus() == Gdiplus::Ok) {
      Gdiplus::StringFormat format;
      (void)format.SetAlignment(Gdiplus::StringAlignmentCenter);
      // UnitPixel makes the layout's sizes pixel em heights, the same unit the cairo path passes
      // as its font size.
      Gdiplus::Font title(&family, l.title_size, Gdiplus::FontStyleBold, Gdiplus::UnitPixel);
      Gdiplus::Font line(&family, l.line_size, Gdiplus::FontStyleRegular, Gdiplus::UnitPixel);
      Gdiplus::SolidBrush shadow(colour(kCurtainShadowColour));
      Gdiplus::SolidBrush title_brush(colour(kCurtainTitleColour));
      Gdiplus::SolidBrush line_brush(colour(kCurtainLineColour));
      const std::wstring title_text = to_wide(kCurtainTitle);
      const std::wstring line_text = to_wide(curtain_second_line());
      // Each text is centred in a full-width box 1.6 em tall; the shadow's box is offset 2 pixels
      // right and down and drawn first.
      const auto fw = static_cast<Gdiplus::REAL>(width);
      (void)g.DrawString(title_text.c_str(), static_cast<INT>(title_text.size()), &title,
                         Gdiplus::RectF(2.0f, l.title_top + 2.0f, fw, 1.6f * l.title_size), &format,
                         &shadow);
      (void)g.DrawString(title_text.c_str(), static_cast<INT>(title_text.size()), &title,
                         Gdiplus::RectF(0.0f, l.title_top, fw, 1.6f * l.title_size), &format,
                         &title_brush);
      (void)g.DrawString(line_text.c_str(), static_cast<INT>(line_text.size()), &line,
                         Gdiplus::RectF(0.0f, l.line_top, fw, 1.6f * l.line_size), &format,
                         &line_brush);
    }
  }
  Gdiplus::BitmapData data{};
  Gdiplus::Rect whole(0, 0, w, h);
  if (bitmap.LockBits(&whole, Gdiplus::ImageLockModeRead, PixelFormat32bppARGB, &data) !=
      Gdiplus::Ok) {
    return Error{"Sin pixeles overlay privacidad"};
  }
  // B, G, R, A in memory, straight alpha; the stride may be negative (bottom-up rows).
  std::vector<std::uint8_t> bytes(std::size_t{width} * height * 4);
  const auto* base = static_cast<const std::uint8_t*>(data.Scan0);
  for (std::uint32_t y = 0; y < height; ++y) {
    // Stride is signed, so the multiplication is done in ptrdiff_t; a negative stride then steps
    // backwards from Scan0 instead of wrapping.
    const std::uint8_t* row = base + static_cast<std::ptrdiff_t>(y) * data.Stride;
    // Only width x 4 bytes of each row are copied, which drops any row padding so the output rows
    // are tightly packed.
    std::memcpy(bytes.data() + std::size_t{y} * width * 4, row, std::size_t{width} * 4);
  }
  (void)bitmap.UnlockBits(&data);
  return bytes;
}

}  // namespace kq
