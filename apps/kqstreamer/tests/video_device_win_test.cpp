// The Direct3D 11 paths that run on any Windows display, wine's software renderer included:
// pictures uploaded into textures read back byte for byte, the video processor where the
// device offers one, and the client-area crop of a real window. Each case that the system
// refuses skips and names the refused call.
#if defined(_WIN32)

#include <gtest/gtest.h>
#include <windows.h>
#include <d3d11.h>
#include <wrl/client.h>

#include <cstring>
#include <string>
#include <vector>

#include "capture/gpu_device_win.h"
#include "capture/picture_upload.h"
#include "capture/window_geometry_win.h"
#include "capture/window_list.h"

namespace kq {
namespace {

using Microsoft::WRL::ComPtr;

// The bytes of a texture, row after row without padding, through a staging copy.
std::vector<std::uint8_t> read_back(GpuDevice& gpu, ID3D11Texture2D* texture) {
  D3D11_TEXTURE2D_DESC desc{};
  texture->GetDesc(&desc);
  desc.Usage = D3D11_USAGE_STAGING;
  desc.BindFlags = 0;
  desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
  desc.MiscFlags = 0;
  ComPtr<ID3D11Texture2D> staging;
  if (FAILED(gpu.device->CreateTexture2D(&desc, nullptr, staging.GetAddressOf()))) return {};
  gpu.context->CopyResource(staging.Get(), texture);
  D3D11_MAPPED_SUBRESOURCE mapped{};
  if (FAILED(gpu.context->Map(staging.Get(), 0, D3D11_MAP_READ, 0, &mapped))) return {};
  std::vector<std::uint8_t> bytes(std::size_t{desc.Width} * desc.Height * 4);
  for (UINT y = 0; y < desc.Height; ++y) {
    std::memcpy(bytes.data() + std::size_t{y} * desc.Width * 4,
                static_cast<const std::uint8_t*>(mapped.pData) + std::size_t{y} * mapped.RowPitch,
                std::size_t{desc.Width} * 4);
  }
  gpu.context->Unmap(staging.Get(), 0);
  return bytes;
}

TEST(VideoDeviceWindows, UploadedPictureReadsBackByteForByte) {
  auto gpu = create_gpu_device();
  if (!gpu) GTEST_SKIP() << "D3D11CreateDevice refused: " << gpu.error_text();
  // An odd size, so that a row pitch wider than the picture shows up as a shifted pattern.
  const std::uint32_t width = 37;
  const std::uint32_t height = 19;
  std::vector<std::uint8_t> bytes(std::size_t{width} * height * 4);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 148);
  auto picture = upload_bgra_picture(**gpu, width, height, bytes);
  ASSERT_TRUE(picture) << picture.error_text();
  EXPECT_EQ(picture->width, width);
  EXPECT_EQ(picture->height, height);
  EXPECT_EQ(picture->format, PixelFormat::Bgra8);
  ID3D11Texture2D* texture = picture_texture(*picture);
  ASSERT_NE(texture, nullptr);
  EXPECT_EQ(read_back(**gpu, texture), bytes);
}

TEST(VideoDeviceWindows, UploadRefusesTooFewBytesAndEmptySizes) {
  auto gpu = create_gpu_device();
  if (!gpu) GTEST_SKIP() << "D3D11CreateDevice refused: " << gpu.error_text();
  struct Case {
    std::uint32_t width, height;
    std::size_t bytes;
  };
  for (const Case& c : {Case{0, 4, 64}, Case{4, 0, 64}, Case{4, 4, 63}}) {
    auto picture = upload_bgra_picture(**gpu, c.width, c.height, std::vector<std::uint8_t>(c.bytes));
    ASSERT_FALSE(picture) << c.width << "x" << c.height;
    EXPECT_EQ(picture.error_text(), "Sin textura privacidad");
  }
}

TEST(VideoDeviceWindows, VideoProcessorTurnsBgraIntoStudioRangeNv12) {
  auto gpu = create_gpu_device();
  if (!gpu) GTEST_SKIP() << "D3D11CreateDevice refused: " << gpu.error_text();
  ComPtr<ID3D11VideoDevice> video;
  HRESULT hr = (*gpu)->device.As(&video);
  if (FAILED(hr) || !video) {
    GTEST_SKIP() << "ID3D11Device::QueryInterface(ID3D11VideoDevice) refused: "
                 << com_error_text(hr);
  }
  ComPtr<ID3D11VideoContext> video_context;
  hr = (*gpu)->context.As(&video_context);
  if (FAILED(hr) || !video_context) {
    GTEST_SKIP() << "ID3D11DeviceContext::QueryInterface(ID3D11VideoContext) refused: "
                 << com_error_text(hr);
  }
  D3D11_VIDEO_PROCESSOR_CONTENT_DESC content{};
  content.InputFrameFormat = D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE;
  content.InputFrameRate = {60, 1};
  content.InputWidth = 64;
  content.InputHeight = 64;
  content.OutputFrameRate = {60, 1};
  content.OutputWidth = 64;
  content.OutputHeight = 64;
  content.Usage = D3D11_VIDEO_USAGE_OPTIMAL_SPEED;
  ComPtr<ID3D11VideoProcessorEnumerator> enumerator;
  hr = video->CreateVideoProcessorEnumerator(&content, enumerator.GetAddressOf());
  if (FAILED(hr)) GTEST_SKIP() << "CreateVideoProcessorEnumerator refused: " << com_error_text(hr);
  ComPtr<ID3D11VideoProcessor> processor;
  hr = video->CreateVideoProcessor(enumerator.Get(), 0, processor.GetAddressOf());
  if (FAILED(hr)) GTEST_SKIP() << "CreateVideoProcessor refused: " << com_error_text(hr);

  // White in, NV12 out: luma 235 and neutral chroma in studio range.
  auto picture = upload_bgra_picture(**gpu, 64, 64, std::vector<std::uint8_t>(64 * 64 * 4, 255));
  ASSERT_TRUE(picture) << picture.error_text();
  D3D11_TEXTURE2D_DESC desc{};
  desc.Width = 64;
  desc.Height = 64;
  desc.MipLevels = 1;
  desc.ArraySize = 1;
  desc.Format = DXGI_FORMAT_NV12;
  desc.SampleDesc.Count = 1;
  desc.Usage = D3D11_USAGE_DEFAULT;
  desc.BindFlags = D3D11_BIND_RENDER_TARGET;
  ComPtr<ID3D11Texture2D> output;
  ASSERT_TRUE(SUCCEEDED((*gpu)->device->CreateTexture2D(&desc, nullptr, output.GetAddressOf())));
  D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC out_view{};
  out_view.ViewDimension = D3D11_VPOV_DIMENSION_TEXTURE2D;
  ComPtr<ID3D11VideoProcessorOutputView> out;
  hr = video->CreateVideoProcessorOutputView(output.Get(), enumerator.Get(), &out_view,
                                             out.GetAddressOf());
  if (FAILED(hr)) GTEST_SKIP() << "CreateVideoProcessorOutputView refused: " << com_error_text(hr);
  D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC in_view{};
  in_view.ViewDimension = D3D11_VPIV_DIMENSION_TEXTURE2D;
  ComPtr<ID3D11VideoProcessorInputView> in;
  hr = video->CreateVideoProcessorInputView(picture_texture(*picture), enumerator.Get(), &in_view,
                                            in.GetAddressOf());
  if (FAILED(hr)) GTEST_SKIP() << "CreateVideoProcessorInputView refused: " << com_error_text(hr);
  D3D11_VIDEO_PROCESSOR_STREAM stream{};
  stream.Enable = TRUE;
  stream.pInputSurface = in.Get();
  hr = video_context->VideoProcessorBlt(processor.Get(), out.Get(), 0, 1, &stream);
  ASSERT_TRUE(SUCCEEDED(hr)) << com_error_text(hr);

  desc.Usage = D3D11_USAGE_STAGING;
  desc.BindFlags = 0;
  desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
  ComPtr<ID3D11Texture2D> staging;
  ASSERT_TRUE(SUCCEEDED((*gpu)->device->CreateTexture2D(&desc, nullptr, staging.GetAddressOf())));
  (*gpu)->context->CopyResource(staging.Get(), output.Get());
  D3D11_MAPPED_SUBRESOURCE mapped{};
  ASSERT_TRUE(SUCCEEDED((*gpu)->context->Map(staging.Get(), 0, D3D11_MAP_READ, 0, &mapped)));
  const auto* luma = static_cast<const std::uint8_t*>(mapped.pData);
  const auto* chroma = luma + std::size_t{mapped.RowPitch} * 64;
  EXPECT_NEAR(luma[32 * mapped.RowPitch + 32], 235, 2);
  EXPECT_NEAR(chroma[16 * mapped.RowPitch + 32], 128, 2);
  EXPECT_NEAR(chroma[16 * mapped.RowPitch + 33], 128, 2);
  (*gpu)->context->Unmap(staging.Get(), 0);
}

LRESULT CALLBACK plain_window_proc(HWND hwnd, UINT msg, WPARAM w, LPARAM l) {
  return DefWindowProcW(hwnd, msg, w, l);
}

TEST(VideoDeviceWindows, ClientAreaCropOfARealFramedWindow) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = plain_window_proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"KqCropTestWindow";
  RegisterClassW(&wc);
  // A client area of 300x150, whatever the frame around it measures.
  RECT frame{0, 0, 300, 150};
  AdjustWindowRectEx(&frame, WS_OVERLAPPEDWINDOW, FALSE, 0);
  HWND window = CreateWindowExW(0, wc.lpszClassName, L"Recorte", WS_OVERLAPPEDWINDOW, 40, 30,
                                frame.right - frame.left, frame.bottom - frame.top, nullptr,
                                nullptr, wc.hInstance, nullptr);
  if (window == nullptr) GTEST_SKIP() << "CreateWindowExW refused: no window station";
  ShowWindow(window, SW_SHOWNOACTIVATE);
  const auto geometry = client_geometry(window);
  RECT bounds{};
  GetWindowRect(window, &bounds);
  DestroyWindow(window);
  if (!geometry) GTEST_SKIP() << "DwmGetWindowAttribute(DWMWA_EXTENDED_FRAME_BOUNDS) refused";
  EXPECT_EQ(geometry->client_width, 300);
  EXPECT_EQ(geometry->client_height, 150);
  // A frame of the visible bounds holds the client area below the title bar, inside it.
  const std::uint32_t frame_width = static_cast<std::uint32_t>(bounds.right - bounds.left);
  const std::uint32_t frame_height = static_cast<std::uint32_t>(bounds.bottom - bounds.top);
  const CropBox box = client_area_box(frame_width, frame_height, geometry);
  EXPECT_EQ(box.width, 300u);
  EXPECT_EQ(box.height, 150u);
  EXPECT_GT(box.y, 0u);
  EXPECT_LE(box.x + box.width, frame_width);
  EXPECT_LE(box.y + box.height, frame_height);
}

}  // namespace
}  // namespace kq

#endif  // _WIN32
