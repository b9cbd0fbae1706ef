// The Windows encoder as far as a machine without a graphics card's encoder allows (wine has
// none): creation reports the missing encoder with the user's text, the availability probe
// answers false, and the HDR-to-SDR shader source compiles with the system's compiler when
// one is installed. On a machine with a hardware encoder, a few pictures go through it.
#if defined(_WIN32)

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "capture/gpu_device_win.h"
#include "encode/hdr_to_sdr_shader_win.h"
#include "encode/hw_encoder.h"
#include "capture/picture.h"
#include "capture/picture_upload.h"
#include "base/system_library_win.h"

namespace kq {
namespace {

std::shared_ptr<GpuDevice> device_or_empty() {
  auto device = create_gpu_device();
  // Without a hardware device the encoder search still runs; it needs the adapter id only.
  return device ? *device : std::make_shared<GpuDevice>();
}

TEST(VideoEncoderWindows, CreationWithoutAHardwareEncoderNamesTheCodec) {
  struct Case {
    std::uint8_t codec;
    const char* text;
  };
  const Case cases[] = {
      {kCodecHevc, "No hay codificador por hardware para H.265 (HEVC)"},
      {kCodecH264, "No hay codificador por hardware para H.264 (AVC)"},
      {kCodecAv1, "No hay codificador por hardware para AV1"},
  };
  int checked = 0;
  for (const Case& c : cases) {
    if (hw_encoder_available(c.codec)) continue;  // a real machine with this encoder
    for (const bool hdr : {false, true}) {
      auto encoder =
          create_hw_encoder(device_or_empty(), {1920, 1080, 1920, 1080, 60, 40, c.codec, hdr});
      ASSERT_FALSE(encoder);
      EXPECT_EQ(encoder.error_text(), c.text);
    }
    ++checked;
  }
  if (checked == 0) GTEST_SKIP() << "this machine has a hardware encoder for every codec";
}

TEST(VideoEncoderWindows, HardwareEncoderEncodesUploadedPictures) {
  if (!hw_encoder_available(kCodecH264)) GTEST_SKIP() << "MFTEnumEx found no hardware H.264 encoder";
  auto device = create_gpu_device();
  if (!device) GTEST_SKIP() << "D3D11CreateDevice refused: " << device.error_text();
  auto encoder = create_hw_encoder(*device, {640, 360, 640, 360, 30, 10, kCodecH264, false});
  ASSERT_TRUE(encoder) << encoder.error_text();
  std::size_t bytes = 0;
  for (int n = 0; n < 10; ++n) {
    auto picture = upload_bgra_picture(**device, 640, 360,
                                       std::vector<std::uint8_t>(640 * 360 * 4,
                                                                 static_cast<std::uint8_t>(n * 20)));
    ASSERT_TRUE(picture) << picture.error_text();
    auto unit = (*encoder)->encode(*picture, n * 333'333, n == 5, false, 1.0f);
    ASSERT_TRUE(unit) << unit.error_text();
    bytes += unit->bytes.size();
  }
  EXPECT_GT(bytes, 0u);
}

TEST(VideoEncoderWindows, HdrToSdrShaderCompilesWhenTheCompilerIsThere) {
  HMODULE compiler = load_system_library(kShaderCompilerDll);
  if (compiler == nullptr) {
    auto vs = compile_hdr_to_sdr_shader("VSMain", "vs_5_0");
    ASSERT_FALSE(vs);
    EXPECT_EQ(vs.error_text(), "No se pudo cargar d3dcompiler_47.dll");
    return;
  }
  // Wine's compiler library may be a stub that answers E_NOTIMPL for everything.
  if (auto probe = compile_hdr_to_sdr_shader("VSMain", "vs_5_0");
      !probe && probe.error_text() == "D3DCompile falló: 0x80004001") {
    GTEST_SKIP() << "D3DCompile refused: E_NOTIMPL (0x80004001) from this d3dcompiler_47.dll";
  }
  for (const auto& [entry, target] :
       std::vector<std::pair<const char*, const char*>>{{"VSMain", "vs_5_0"},
                                                        {"PSMain", "ps_5_0"}}) {
    auto code = compile_hdr_to_sdr_shader(entry, target);
    ASSERT_TRUE(code) << entry << ": " << code.error_text();
    ASSERT_GE(code->size(), 4u);
    EXPECT_EQ(std::string(code->begin(), code->begin() + 4), "DXBC") << entry;
  }
  auto missing = compile_hdr_to_sdr_shader("NoSuchEntry", "ps_5_0");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error_text().rfind("D3DCompile falló: 0x", 0), 0u) << missing.error_text();
  EXPECT_EQ(missing.error_text().size(), std::string("D3DCompile falló: 0x").size() + 8);
}

}  // namespace
}  // namespace kq

#endif  // _WIN32
