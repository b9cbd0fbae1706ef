// Linux: the first DRM card's vendor and driver from sysfs. Monitors are not listed here (the
// X11 capture side has its own view of the screen).
#include <filesystem>
#include <fstream>
#include <string>

#include "video/encoder.h"
#include "video/hw_encoder.h"
#include "web/system_info.h"

namespace kq {

namespace {

std::string read_line(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

JsonValue gpu_info_json() {
  std::string name = kDefaultGpuName;
  bool nvidia = false;
  std::error_code ec;
  for (int card = 0; card < 8; ++card) {
    std::filesystem::path device = "/sys/class/drm/card" + std::to_string(card) + "/device";
    std::string vendor = read_line(device / "vendor");
    if (vendor.empty()) continue;
    std::string driver = std::filesystem::read_symlink(device / "driver", ec).filename().string();
    std::string maker = vendor == "0x10de" ? "NVIDIA" : vendor == "0x1002" ? "AMD"
                        : vendor == "0x8086" ? "Intel" : "GPU " + vendor;
    name = driver.empty() || ec ? maker : maker + " (" + driver + ")";
    nvidia = vendor == "0x10de";
    break;
  }
  JsonValue gpu = JsonValue::object();
  gpu.append_member("gpu_name", name);
  gpu.append_member("is_nvidia", nvidia);
  gpu.append_member("hevc", hw_encoder_available(kCodecHevc));
  gpu.append_member("h264", hw_encoder_available(kCodecH264));
  gpu.append_member("av1", hw_encoder_available(kCodecAv1));
  return gpu;
}

JsonValue monitors_json() { return JsonValue::array(); }

}  // namespace kq
